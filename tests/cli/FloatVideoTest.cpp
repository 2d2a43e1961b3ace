// The conversions between video frames and the effect's pictures, on frames made
// here: where chroma sits, levels beyond black and white, and the output as the
// source plus the effect's change.
#include "cli/movie/FloatVideo.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

namespace {

using drelmo_cli::FileImage;
using drelmo_cli::VideoChange;
using drelmo_cli::VideoToFloat;

struct FreeFrame {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FreeFrame>;

Frame NewFrame(int width, int height, AVPixelFormat format) {
    Frame frame(av_frame_alloc());
    frame->width = width;
    frame->height = height;
    frame->format = format;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    return frame;
}

uint16_t& Sample16(AVFrame& f, int plane, int x, int y) {
    return reinterpret_cast<uint16_t*>(f.data[plane] + ptrdiff_t(y) * f.linesize[plane])[x];
}

struct Colour {
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context{avcodec_alloc_context3(nullptr),
                                                                        [](AVCodecContext* c) { avcodec_free_context(&c); }};
    explicit Colour(AVChromaLocation siting, AVColorRange range = AVCOL_RANGE_MPEG) {
        context->colorspace = AVCOL_SPC_BT709;
        context->color_range = range;
        context->chroma_sample_location = siting;
    }
};

// A grey 10-bit frame with one chroma sample of blue raised: the blue of the
// picture peaks where the sample sits.
TEST(FloatVideo, ChromaSitsWhereTheVideoSays) {
    struct Case {
        AVPixelFormat format;
        AVChromaLocation siting;
        // Where the raised sample (column 4, row 2 of the chroma plane) falls in
        // luma samples: the columns and rows of the peak, two where it sits between.
        std::vector<int> columns, rows;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV444P10, AVCHROMA_LOC_LEFT, {4}, {2}},        // no axis subsampled: nothing moves
        {AV_PIX_FMT_YUV444P10, AVCHROMA_LOC_CENTER, {4}, {2}},
        {AV_PIX_FMT_YUV422P10, AVCHROMA_LOC_LEFT, {8}, {2}},        // on the luma sample to its left
        {AV_PIX_FMT_YUV422P10, AVCHROMA_LOC_CENTER, {8, 9}, {2}},   // between two
        {AV_PIX_FMT_YUV420P10, AVCHROMA_LOC_LEFT, {8}, {4, 5}},     // and between two rows
        {AV_PIX_FMT_YUV420P10, AVCHROMA_LOC_TOPLEFT, {8}, {4}},
        {AV_PIX_FMT_YUV420P10, AVCHROMA_LOC_BOTTOM, {8, 9}, {5}},
        {AV_PIX_FMT_YUV420P10, AVCHROMA_LOC_UNSPECIFIED, {8}, {4, 5}},  // left, as MPEG-2 and H.264 take it
    };
    const int width = 24, height = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.format)) + " " + av_chroma_location_name(c.siting));
        const AVPixFmtDescriptor& d = *av_pix_fmt_desc_get(c.format);
        Frame frame = NewFrame(width, height, c.format);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p ? height >> d.log2_chroma_h : height); ++y)
                for (int x = 0; x < (p ? width >> d.log2_chroma_w : width); ++x) Sample16(*frame, p, x, y) = 512;
        Sample16(*frame, 1, 4, 2) = 800;
        const Colour colour(c.siting);
        std::vector<float> picture(size_t(width) * height * 4);
        VideoToFloat(width, height, c.format, *colour.context, 1).Convert(*frame, picture.data());
        const auto blue = [&](int x, int y) { return picture[(size_t(y) * width + size_t(x)) * 4 + 2]; };
        float peak = -1;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) peak = std::max(peak, blue(x, y));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const bool at = std::count(c.columns.begin(), c.columns.end(), x) &&
                                std::count(c.rows.begin(), c.rows.end(), y);
                if (at) {
                    EXPECT_NEAR(blue(x, y), peak, 1e-5) << x << "," << y;
                } else {
                    EXPECT_LT(blue(x, y), peak - 1e-3) << x << "," << y;
                }
            }
    }
}

// Codes below black and above white come to the picture as values below 0 and
// above 1, as the range says, unclipped; full-range video takes its codes whole.
TEST(FloatVideo, LevelsBeyondBlackAndWhiteAreKept) {
    struct Case {
        AVColorRange range;
        int code;
        float expected;
    };
    const Case cases[] = {{AVCOL_RANGE_MPEG, 4, -60.0f / 876},   {AVCOL_RANGE_MPEG, 64, 0.0f},
                          {AVCOL_RANGE_MPEG, 940, 1.0f},         {AVCOL_RANGE_MPEG, 1019, 955.0f / 876},
                          {AVCOL_RANGE_JPEG, 0, 0.0f},           {AVCOL_RANGE_JPEG, 1023, 1.0f}};
    for (const Case& c : cases) {
        Frame frame = NewFrame(2, 2, AV_PIX_FMT_YUV444P10);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 2; ++x) Sample16(*frame, p, x, y) = uint16_t(p == 0 ? c.code : 512);
        const Colour colour(AVCHROMA_LOC_LEFT, c.range);
        std::vector<float> picture(16);
        VideoToFloat(2, 2, AV_PIX_FMT_YUV444P10, *colour.context, 1).Convert(*frame, picture.data());
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(picture[size_t(ch)], c.expected, 1e-6) << c.code;
        EXPECT_EQ(picture[3], 1.0f);
    }
}

// The output is the source where the picture did not change, for planar, packed
// and semi-planar formats at any siting; and a change of lightness in the picture
// reaches the output's luma, its chroma left as it was.
TEST(FloatVideo, TheOutputIsTheSourcePlusTheChange) {
    const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P10, AV_PIX_FMT_YUV422P, AV_PIX_FMT_P010,    AV_PIX_FMT_YUYV422,
                                     AV_PIX_FMT_YUVA444P12, AV_PIX_FMT_RGB48BE, AV_PIX_FMT_GBRP10, AV_PIX_FMT_GRAY10};
    const int width = 32, height = 140;  // three bands of rows
    std::mt19937 random(5);
    for (const AVPixelFormat format : formats) {
        SCOPED_TRACE(av_get_pix_fmt_name(format));
        Frame source = NewFrame(width, height, format);
        size_t sizes[4] = {};
        const ptrdiff_t linesizes[4] = {source->linesize[0], source->linesize[1], source->linesize[2], source->linesize[3]};
        ASSERT_GE(av_image_fill_plane_sizes(sizes, format, height, linesizes), 0);
        for (int p = 0; p < 4 && source->data[p]; ++p)
            for (size_t i = 0; i < sizes[p]; ++i) source->data[p][i] = uint8_t(random());
        // Every code of every component, from 0 to the greatest, and nothing in
        // the bits beside them (P010 keeps its codes in the high bits of a word).
        Frame tidy = NewFrame(width, height, format);
        for (int p = 0; p < 4 && tidy->data[p]; ++p)
            std::memset(tidy->data[p], 0, sizes[p]);  // written by OR
        const AVPixFmtDescriptor& d = *av_pix_fmt_desc_get(format);
        for (int c = 0; c < d.nb_components; ++c)
            for (int y = 0; y < (c == 1 || c == 2 ? AV_CEIL_RSHIFT(height, d.log2_chroma_h) : height); ++y) {
                std::vector<uint16_t> row(static_cast<size_t>(width));
                const int w = c == 1 || c == 2 ? AV_CEIL_RSHIFT(width, d.log2_chroma_w) : width;
                av_read_image_line2(row.data(), const_cast<const uint8_t**>(source->data), source->linesize, &d, 0, y, c, w, 0, 2);
                av_write_image_line2(row.data(), tidy->data, tidy->linesize, &d, 0, y, c, w, 2);
            }
        for (int siting : {AVCHROMA_LOC_LEFT, AVCHROMA_LOC_CENTER, AVCHROMA_LOC_TOPLEFT}) {
            const Colour colour{AVChromaLocation(siting)};
            FileImage before;
            before.samples = FileImage::Samples::F32;
            before.f32.resize(size_t(width) * height * 4);
            VideoToFloat(width, height, format, *colour.context, 3).Convert(*tidy, before.f32.data());
            const VideoChange change(width, height, format, *colour.context, format, *colour.context, 3);
            Frame out = NewFrame(width, height, format);
            change.Apply(*tidy, before, before, *out);
            for (int p = 0; p < 4 && tidy->data[p]; ++p) {
                const int rows = int(sizes[p] / size_t(tidy->linesize[p]));
                const int bytes = av_image_get_linesize(format, width, p);
                for (int y = 0; y < rows; ++y)
                    ASSERT_EQ(std::memcmp(out->data[p] + ptrdiff_t(y) * out->linesize[p],
                                          tidy->data[p] + ptrdiff_t(y) * tidy->linesize[p], size_t(bytes)),
                              0)
                        << "plane " << p << " row " << y << " siting " << siting;
            }
        }
    }

    // Grey made lighter by 100 codes of 876 (a tenth of the range and a bit).
    const Colour colour(AVCHROMA_LOC_LEFT);
    Frame source = NewFrame(16, 4, AV_PIX_FMT_YUV420P10);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 2 : 4); ++y)
            for (int x = 0; x < (p ? 8 : 16); ++x) Sample16(*source, p, x, y) = uint16_t(p ? 512 + x : 300 + x);
    FileImage before, after;
    before.samples = after.samples = FileImage::Samples::F32;
    before.f32.resize(16 * 4 * 4);
    VideoToFloat(16, 4, AV_PIX_FMT_YUV420P10, *colour.context, 1).Convert(*source, before.f32.data());
    after = before;
    for (size_t i = 0; i < after.f32.size(); ++i)
        if (i % 4 != 3) after.f32[i] += 100.0f / 876;
    Frame out = NewFrame(16, 4, AV_PIX_FMT_YUV420P10);
    VideoChange(16, 4, AV_PIX_FMT_YUV420P10, *colour.context, AV_PIX_FMT_YUV420P10, *colour.context, 1)
        .Apply(*source, before, after, *out);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(Sample16(*out, 0, x, y), Sample16(*source, 0, x, y) + 100);
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 8; ++x) EXPECT_EQ(Sample16(*out, p, x, y), Sample16(*source, p, x, y));
}

}  // namespace
