#include "cli/movie/FloatVideo.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <zimg.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace drelmo_cli {

namespace {

constexpr int BAND = 64;      // rows
constexpr size_t ALIGN = 64;  // bytes; zimg asks for 32 on x86, 64 with 512-bit code

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, AlignedFree>;

Buffer Allocate(size_t bytes) {
    void* p = std::aligned_alloc(ALIGN, std::max<size_t>(ALIGN, (bytes + ALIGN - 1) / ALIGN * ALIGN));
    if (!p) throw std::bad_alloc();
    return Buffer(static_cast<uint8_t*>(p));
}

struct FreeGraph {
    void operator()(zimg_filter_graph* g) const { zimg_filter_graph_free(g); }
};
struct FreeScaler {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct FreeFrame {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FreeFrame>;

Frame NewFrame(int width, int height, AVPixelFormat format) {
    Frame frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    frame->width = width;
    frame->height = height;
    frame->format = format;
    if (av_frame_get_buffer(frame.get(), int(ALIGN)) < 0) throw std::bad_alloc();
    return frame;
}

bool FrameAligned(const AVFrame& frame) {
    for (int p = 0; p < 4 && frame.data[p]; ++p)
        if (reinterpret_cast<uintptr_t>(frame.data[p]) % ALIGN != 0 || frame.linesize[p] % int(ALIGN) != 0) return false;
    return true;
}

// Bytes a sample takes in a planar format zimg reads; 0 for none it reads.
int SampleBytes(const AVPixFmtDescriptor& d) {
    if (d.flags & AV_PIX_FMT_FLAG_FLOAT) return d.comp[0].depth == 32 ? 4 : 0;
    return d.comp[0].depth <= 8 ? 1 : d.comp[0].depth <= 16 ? 2 : 0;
}

bool HasAlpha(const AVPixFmtDescriptor& d) { return d.flags & AV_PIX_FMT_FLAG_ALPHA; }
bool IsRgb(const AVPixFmtDescriptor& d) { return d.flags & AV_PIX_FMT_FLAG_RGB; }
int Colours(const AVPixFmtDescriptor& d) { return d.nb_components - (HasAlpha(d) ? 1 : 0); }

// A format zimg reads and writes in place: one plane per component, samples of one
// or two bytes (or 32-bit floats) in the machine's order, nothing shifted.
bool Planar(const AVPixFmtDescriptor& d) {
    if (d.flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_BE))
        return false;
    if (Colours(d) != 1 && Colours(d) != 3) return false;
    if (d.nb_components > 1 && !(d.flags & AV_PIX_FMT_FLAG_PLANAR)) return false;
    const int bytes = SampleBytes(d);
    if (bytes == 0) return false;
    unsigned planes = 0;
    for (int c = 0; c < d.nb_components; ++c) {
        const AVComponentDescriptor& comp = d.comp[c];
        if (comp.step != bytes || comp.offset != 0 || comp.shift != 0 || comp.depth != d.comp[0].depth) return false;
        if (planes & (1u << comp.plane)) return false;
        planes |= 1u << comp.plane;
    }
    return true;
}

// The planar format zimg takes for a video format: the format itself, else the one
// of its kind, chroma and alpha at the least depth that holds it.
AVPixelFormat PlanarFor(AVPixelFormat format) {
    const AVPixFmtDescriptor* from = av_pix_fmt_desc_get(format);
    if (!from || (from->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)))
        return AV_PIX_FMT_NONE;
    if (Planar(*from)) return format;
    AVPixelFormat best = AV_PIX_FMT_NONE;
    int bestDepth = 0;
    for (const AVPixFmtDescriptor* d = av_pix_fmt_desc_next(nullptr); d; d = av_pix_fmt_desc_next(d)) {
        if (!Planar(*d) || IsRgb(*d) != IsRgb(*from) || HasAlpha(*d) != HasAlpha(*from) || Colours(*d) != Colours(*from))
            continue;
        if ((d->flags & AV_PIX_FMT_FLAG_FLOAT) != (from->flags & AV_PIX_FMT_FLAG_FLOAT)) continue;
        if (d->log2_chroma_w != from->log2_chroma_w || d->log2_chroma_h != from->log2_chroma_h) continue;
        const int depth = d->comp[0].depth;
        if (depth < from->comp[0].depth || (best != AV_PIX_FMT_NONE && depth >= bestDepth)) continue;
        best = av_pix_fmt_desc_get_id(d);
        bestDepth = depth;
    }
    return best;
}

zimg_matrix_coefficients_e MatrixOf(AVColorSpace space) {
    static const std::pair<AVColorSpace, zimg_matrix_coefficients_e> MATRICES[] = {
        {AVCOL_SPC_BT709, ZIMG_MATRIX_BT709},
        {AVCOL_SPC_FCC, ZIMG_MATRIX_FCC},
        {AVCOL_SPC_BT470BG, ZIMG_MATRIX_BT470_BG},
        {AVCOL_SPC_SMPTE240M, ZIMG_MATRIX_ST240_M},
        {AVCOL_SPC_YCGCO, ZIMG_MATRIX_YCGCO},
        {AVCOL_SPC_BT2020_NCL, ZIMG_MATRIX_BT2020_NCL},
        {AVCOL_SPC_BT2020_CL, ZIMG_MATRIX_BT2020_CL},
        {AVCOL_SPC_CHROMA_DERIVED_NCL, ZIMG_MATRIX_CHROMATICITY_DERIVED_NCL},
        {AVCOL_SPC_CHROMA_DERIVED_CL, ZIMG_MATRIX_CHROMATICITY_DERIVED_CL},
        {AVCOL_SPC_ICTCP, ZIMG_MATRIX_ICTCP}};
    for (const auto& [av, zimg] : MATRICES)
        if (av == space) return zimg;
    // BT.601 otherwise, as FFmpeg's scaler takes an unknown matrix.
    return ZIMG_MATRIX_ST170_M;
}

// Where chroma sits on the axes it is subsampled on; left (MPEG-2's, H.264's and
// HEVC's own default) where the video does not say.
zimg_chroma_location_e SitingOf(AVChromaLocation location) {
    static const std::pair<AVChromaLocation, zimg_chroma_location_e> SITINGS[] = {
        {AVCHROMA_LOC_CENTER, ZIMG_CHROMA_CENTER},   {AVCHROMA_LOC_TOPLEFT, ZIMG_CHROMA_TOP_LEFT},
        {AVCHROMA_LOC_TOP, ZIMG_CHROMA_TOP},         {AVCHROMA_LOC_BOTTOMLEFT, ZIMG_CHROMA_BOTTOM_LEFT},
        {AVCHROMA_LOC_BOTTOM, ZIMG_CHROMA_BOTTOM}};
    for (const auto& [av, zimg] : SITINGS)
        if (av == location) return zimg;
    return ZIMG_CHROMA_LEFT;
}

std::string ZimgError() {
    char text[1024] = {};
    zimg_get_last_error(text, sizeof text);
    return text;
}

// A video format as zimg describes it, `height` rows of it. The float form of a
// colour (`floats`) has the same family, matrix, chroma and siting in 32-bit floats.
zimg_image_format Describe(AVPixelFormat planar, const AVCodecContext& colour, int width, int height, bool floats) {
    const AVPixFmtDescriptor& d = *av_pix_fmt_desc_get(planar);
    zimg_image_format f;
    zimg_image_format_default(&f, ZIMG_API_VERSION);
    f.width = unsigned(width);
    f.height = unsigned(height);
    const bool grey = Colours(d) == 1;
    f.pixel_type = floats || (d.flags & AV_PIX_FMT_FLAG_FLOAT) ? ZIMG_PIXEL_FLOAT
                   : SampleBytes(d) == 1                        ? ZIMG_PIXEL_BYTE
                                                                : ZIMG_PIXEL_WORD;
    f.depth = floats ? 32 : unsigned(d.comp[0].depth);
    f.subsample_w = d.log2_chroma_w;
    f.subsample_h = d.log2_chroma_h;
    f.color_family = grey ? ZIMG_COLOR_GREY : IsRgb(d) ? ZIMG_COLOR_RGB : ZIMG_COLOR_YUV;
    f.matrix_coefficients = grey ? ZIMG_MATRIX_UNSPECIFIED : IsRgb(d) ? ZIMG_MATRIX_RGB : MatrixOf(colour.colorspace);
    // The matrices made from the primaries or the transfer get the video's own.
    if (f.matrix_coefficients == ZIMG_MATRIX_BT2020_CL || f.matrix_coefficients == ZIMG_MATRIX_ICTCP ||
        f.matrix_coefficients == ZIMG_MATRIX_CHROMATICITY_DERIVED_NCL ||
        f.matrix_coefficients == ZIMG_MATRIX_CHROMATICITY_DERIVED_CL) {
        f.transfer_characteristics = zimg_transfer_characteristics_e(colour.color_trc);
        f.color_primaries = zimg_color_primaries_e(colour.color_primaries);
    }
    const char* name = av_get_pix_fmt_name(planar);
    const bool full = IsRgb(d) || colour.color_range == AVCOL_RANGE_JPEG || (name && std::strncmp(name, "yuvj", 4) == 0);
    f.pixel_range = full ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
    f.chroma_location = SitingOf(colour.chroma_sample_location);
    return f;
}

// Float RGB (or grey) of the same rows, no chroma subsampling, for the picture.
zimg_image_format PictureSide(const zimg_image_format& video) {
    zimg_image_format f = video;
    f.pixel_type = ZIMG_PIXEL_FLOAT;
    f.depth = 32;
    f.subsample_w = f.subsample_h = 0;
    f.pixel_range = ZIMG_RANGE_FULL;
    if (f.color_family != ZIMG_COLOR_GREY) {
        f.color_family = ZIMG_COLOR_RGB;
        f.matrix_coefficients = ZIMG_MATRIX_RGB;
    }
    return f;
}

struct Graph {
    std::unique_ptr<zimg_filter_graph, FreeGraph> graph;
    Buffer scratch;

    Graph(const zimg_image_format& from, const zimg_image_format& to, const char* what) {
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        graph.reset(zimg_filter_graph_build(&from, &to, &params));
        if (!graph) throw std::runtime_error(std::string("no colour conversion for ") + what + ": " + ZimgError());
        size_t bytes = 0;
        if (zimg_filter_graph_get_tmp_size(graph.get(), &bytes) != ZIMG_ERROR_SUCCESS)
            throw std::runtime_error(std::string("no colour conversion for ") + what + ": " + ZimgError());
        scratch = Allocate(bytes);
    }
    bool Run(const zimg_image_buffer_const& from, const zimg_image_buffer& to) const {
        return zimg_filter_graph_process(graph.get(), &from, &to, scratch.get(), nullptr, nullptr, nullptr, nullptr) ==
               ZIMG_ERROR_SUCCESS;
    }
};

// Float planes of a band: the first at full size, the others at the chroma's.
struct Planes {
    Buffer data[3];
    ptrdiff_t stride[3] = {};
    int count = 0;

    Planes(int width, int height, int count_, unsigned subsampleW, unsigned subsampleH) : count(count_) {
        for (int p = 0; p < count; ++p) {
            const int w = p == 0 ? width : (width + (1 << subsampleW) - 1) >> subsampleW;
            const int h = p == 0 ? height : (height + (1 << subsampleH) - 1) >> subsampleH;
            stride[p] = ptrdiff_t((size_t(w) * sizeof(float) + ALIGN - 1) / ALIGN * ALIGN);
            data[p] = Allocate(size_t(stride[p]) * size_t(h));
        }
    }
    float* Row(int p, int y) const { return reinterpret_cast<float*>(data[p].get() + ptrdiff_t(y) * stride[p]); }
    // The planes from luma row `from` on (chroma rows `from` >> `subsampleH`).
    template <typename Buffer>
    void Into(Buffer& b, int from = 0, unsigned subsampleH = 0) const {
        for (int p = 0; p < count; ++p) {
            b.plane[p].data = data[p].get() + ptrdiff_t(p == 0 ? from : from >> subsampleH) * stride[p];
            b.plane[p].stride = stride[p];
            b.plane[p].mask = ZIMG_BUFFER_MAX;
        }
    }
};

template <typename Buffer>
Buffer Empty() {
    Buffer b;
    std::memset(&b, 0, sizeof b);
    b.version = ZIMG_API_VERSION;
    return b;
}

// A frame's colour planes from row `top` on, in zimg's order (R, G, B or Y, U, V).
template <typename Buffer, typename Data>
void FramePlanes(Buffer& b, Data* const data[], const int linesize[], AVPixelFormat format, int top) {
    const AVPixFmtDescriptor& d = *av_pix_fmt_desc_get(format);
    for (int c = 0; c < Colours(d); ++c) {
        const int plane = d.comp[c].plane;
        const int rows = c == 0 || IsRgb(d) ? top : top >> d.log2_chroma_h;
        b.plane[c].data = data[plane] + ptrdiff_t(rows) * linesize[plane];
        b.plane[c].stride = linesize[plane];
        b.plane[c].mask = ZIMG_BUFFER_MAX;
    }
}

// A band of rows, with the rows above and below it that its conversion reads
// where chroma is subsampled vertically: more than any of the filters reaches, so
// that the band's own rows come out as they do from the whole frame.
struct Rows {
    int top, height, above, below;
    int First() const { return top - above; }
    int Extent() const { return above + height + below; }
};

constexpr int MARGIN = 16;  // rows: a multiple of every vertical subsampling, as BAND is

// The bands a frame's rows are shared out in among the threads.
std::vector<Rows> Bands(int height, int threads, bool vertical) {
    const int bands = std::max(1, std::min(threads, (height + BAND - 1) / BAND));
    const int rows = bands == 1 ? height : (height / bands + BAND - 1) / BAND * BAND;
    std::vector<Rows> list;
    for (int top = 0; top < height; top += rows) {
        const int h = std::min(rows, height - top);
        list.push_back({top, h, vertical ? std::min(MARGIN, top) : 0, vertical ? std::min(MARGIN, height - top - h) : 0});
    }
    return list;
}

bool Vertical(AVPixelFormat format) { return av_pix_fmt_desc_get(format)->log2_chroma_h != 0; }

float Sample(const uint8_t* row, int x, int bytes, float maximum) {
    if (bytes == 4) return reinterpret_cast<const float*>(row)[x];
    return bytes == 1 ? float(row[x]) / maximum : float(reinterpret_cast<const uint16_t*>(row)[x]) / maximum;
}

// The alpha plane's row of a frame, or nullptr where the format has none.
uint8_t* AlphaRow(const AVFrame& frame, const AVPixFmtDescriptor& d, int y) {
    if (!HasAlpha(d)) return nullptr;
    const int plane = d.comp[d.nb_components - 1].plane;
    return frame.data[plane] + ptrdiff_t(y) * frame.linesize[plane];
}

// A picture's sample as a float: codes over their maximum, floats as they are.
float PictureSample(const FileImage& picture, size_t i) {
    switch (picture.samples) {
        case FileImage::Samples::U8:
            return float(picture.u8[i]) / 255.0f;
        case FileImage::Samples::U16:
            return float(picture.u16[i]) / 65535.0f;
        case FileImage::Samples::F32:
            break;
    }
    return picture.f32[i];
}

void Threw(std::atomic<bool>& failed) { failed = true; }

// The change from `before` to `after` in rows top to top + height of the planes,
// in the pictures' samples over their maximum.
template <typename Sample>
void ChangeRows(const Sample* before, const Sample* after, float scale, const Planes& planes, int top, int height,
                int width) {
    for (int y = 0; y < height; ++y) {
        const size_t at = size_t(top + y) * size_t(width) * 4;
        for (int c = 0; c < planes.count; ++c) {
            float* row = planes.Row(c, y);
            const Sample* from = before + at + size_t(c);
            const Sample* to = after + at + size_t(c);
            for (int x = 0; x < width; ++x) {
                const float change = (float(to[size_t(x) * 4]) - float(from[size_t(x) * 4])) * scale;
                row[x] = std::isfinite(change) ? change : 0.0f;
            }
        }
    }
}

void ChangeRows(const FileImage& before, const FileImage& after, const Planes& planes, int top, int height, int width) {
    switch (after.samples) {
        case FileImage::Samples::U8:
            return ChangeRows(before.u8.data(), after.u8.data(), 1.0f / 255.0f, planes, top, height, width);
        case FileImage::Samples::U16:
            return ChangeRows(before.u16.data(), after.u16.data(), 1.0f / 65535.0f, planes, top, height, width);
        case FileImage::Samples::F32:
            return ChangeRows(before.f32.data(), after.f32.data(), 1.0f, planes, top, height, width);
    }
}

}  // namespace

bool FloatVideoTakes(AVPixelFormat format) { return PlanarFor(format) != AV_PIX_FMT_NONE; }

// The lossless repacking between a format zimg cannot take and its planar twin.
struct VideoToFloat::Repack {
    std::unique_ptr<SwsContext, FreeScaler> scaler;
    Frame planar;

    Repack(int width, int height, AVPixelFormat from, AVPixelFormat to, AVPixelFormat planarFormat) {
        scaler.reset(sws_getContext(width, height, from, width, height, to, SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT,
                                    nullptr, nullptr, nullptr));
        if (!scaler)
            throw std::runtime_error(std::string("no conversion between ") + av_get_pix_fmt_name(from) + " and " +
                                     av_get_pix_fmt_name(to));
        // The same kind of video on both sides: only the samples' packing changes.
        const int* matrix = sws_getCoefficients(SWS_CS_DEFAULT);
        sws_setColorspaceDetails(scaler.get(), matrix, 1, matrix, 1, 0, 1 << 16, 1 << 16);
        planar = NewFrame(width, height, planarFormat);
    }
};

namespace {

AVPixelFormat PlanarOrThrow(AVPixelFormat format) {
    const AVPixelFormat planar = PlanarFor(format);
    if (planar == AV_PIX_FMT_NONE) {
        const char* name = av_get_pix_fmt_name(format);
        throw std::runtime_error(std::string("no colour conversion for ") + (name ? name : "this pixel format"));
    }
    return planar;
}

// The frame as zimg reads it: itself where it can, else repacked or copied to
// aligned memory.
const AVFrame& Readable(const AVFrame& frame, const VideoToFloat::Repack* repack, Frame& copy, AVPixelFormat planar) {
    if (repack) {
        sws_scale(repack->scaler.get(), frame.data, frame.linesize, 0, frame.height, repack->planar->data,
                  repack->planar->linesize);
        return *repack->planar;
    }
    if (FrameAligned(frame)) return frame;
    copy = NewFrame(frame.width, frame.height, planar);
    av_frame_copy(copy.get(), &frame);
    return *copy;
}

}  // namespace

struct VideoToFloat::Band {
    Rows rows;
    Graph graph;
    Planes planes;
};

VideoToFloat::VideoToFloat(int width, int height, AVPixelFormat video, const AVCodecContext& colour, int threads)
    : width_(width),
      planar_(PlanarOrThrow(video)),
      pool_(int(Bands(height, threads, Vertical(planar_)).size())) {
    if (planar_ != video) repack_ = std::make_unique<Repack>(width, height, video, planar_, planar_);
    const bool grey = Colours(*av_pix_fmt_desc_get(planar_)) == 1;
    for (const Rows& rows : Bands(height, threads, Vertical(planar_))) {
        const zimg_image_format from = Describe(planar_, colour, width, rows.Extent(), false);
        bands_.push_back(std::unique_ptr<Band>(new Band{rows, Graph(from, PictureSide(from), av_get_pix_fmt_name(video)),
                                                        Planes(width, rows.Extent(), grey ? 1 : 3, 0, 0)}));
    }
}

VideoToFloat::~VideoToFloat() = default;

void VideoToFloat::Convert(const AVFrame& frame, float* rgba) const {
    Frame copy;
    const AVFrame& planar = Readable(frame, repack_.get(), copy, planar_);
    const AVPixFmtDescriptor& d = *av_pix_fmt_desc_get(planar_);
    const int bytes = SampleBytes(d);
    const float maximum = bytes == 4 ? 1.0f : float((1 << d.comp[0].depth) - 1);
    std::atomic<bool> failed{false};
    auto run = [&](int b, int) {
        const Band& band = *bands_[size_t(b)];
        zimg_image_buffer_const from = Empty<zimg_image_buffer_const>();
        zimg_image_buffer to = Empty<zimg_image_buffer>();
        const Rows& rows = band.rows;
        FramePlanes(from, planar.data, planar.linesize, planar_, rows.First());
        band.planes.Into(to);
        if (!band.graph.Run(from, to)) return Threw(failed);
        for (int y = 0; y < rows.height; ++y) {
            float* picture = rgba + size_t(rows.top + y) * size_t(width_) * 4;
            for (int c = 0; c < 3; ++c) {
                const float* row = band.planes.Row(band.planes.count == 1 ? 0 : c, rows.above + y);
                for (int x = 0; x < width_; ++x) picture[size_t(x) * 4 + size_t(c)] = row[x];
            }
            const uint8_t* alpha = AlphaRow(planar, d, rows.top + y);
            for (int x = 0; x < width_; ++x) picture[size_t(x) * 4 + 3] = alpha ? Sample(alpha, x, bytes, maximum) : 1.0f;
        }
    };
    pool_.Run(int(bands_.size()), run);
    if (failed) throw std::runtime_error("the colour conversion failed: " + ZimgError());
}

// A band's graphs: the change from picture RGB to the output's colour, the source
// to the output's colour, and that colour to the output's codes; with the planes
// of the change and of the sum.
struct VideoChange::Band {
    Rows rows;
    std::unique_ptr<Graph> change;  // none for grey output: the change is red's
    Graph source, output;           // output: the band's own rows only
    Planes picture, delta, sum;
};

namespace {

// The band of the source in the output's colour, plus the effect's change to the
// picture where there is one (`after`), in the band's sum; false where zimg fails.
bool SumBand(const VideoChange::Band& band, const FileImage* before, const FileImage* after, const AVFrame& input,
             AVPixelFormat sourcePlanar, const AVPixFmtDescriptor& o, int width) {
    const Rows& rows = band.rows;
    // The effect's change to the picture; none where it gave no number.
    if (after) ChangeRows(*before, *after, band.picture, rows.First(), rows.Extent(), width);
    zimg_image_buffer_const from = Empty<zimg_image_buffer_const>();
    zimg_image_buffer to = Empty<zimg_image_buffer>();
    const Planes& delta = band.change ? band.delta : band.picture;
    if (band.change && after) {
        band.picture.Into(from);
        band.delta.Into(to);
        if (!band.change->Run(from, to)) return false;
    }
    from = Empty<zimg_image_buffer_const>();
    to = Empty<zimg_image_buffer>();
    FramePlanes(from, input.data, input.linesize, sourcePlanar, rows.First());
    band.sum.Into(to);
    if (!band.source.Run(from, to)) return false;
    for (int p = 0; after && p < band.sum.count; ++p) {
        const int lines = p == 0 || IsRgb(o) ? rows.Extent() : AV_CEIL_RSHIFT(rows.Extent(), o.log2_chroma_h);
        const int columns = p == 0 || IsRgb(o) ? width : AV_CEIL_RSHIFT(width, o.log2_chroma_w);
        for (int y = 0; y < lines; ++y) {
            float* sum = band.sum.Row(p, y);
            const float* change = delta.Row(p, y);
            for (int x = 0; x < columns; ++x) sum[x] += change[x];
        }
    }
    return true;
}

// The band's own rows of the sum, rounded into the output's codes; false where
// zimg fails.
bool OutputBand(const VideoChange::Band& band, AVFrame& target, AVPixelFormat outputPlanar, const AVPixFmtDescriptor& o) {
    const Rows& rows = band.rows;
    zimg_image_buffer_const from = Empty<zimg_image_buffer_const>();
    zimg_image_buffer to = Empty<zimg_image_buffer>();
    band.sum.Into(from, rows.above, IsRgb(o) ? 0 : o.log2_chroma_h);
    FramePlanes(to, target.data, target.linesize, outputPlanar, rows.top);
    return band.output.Run(from, to);
}

// Alpha from the picture after, else from the source, else opaque, for the
// band's rows of an output that has alpha.
void AlphaBand(const Rows& rows, AVFrame& target, const AVPixFmtDescriptor& o, const AVFrame& input,
               const AVPixFmtDescriptor& in, const FileImage* after, int width) {
    const int bytes = SampleBytes(o);
    const float maximum = bytes == 4 ? 1.0f : float((1 << o.comp[0].depth) - 1);
    const int inBytes = SampleBytes(in);
    const float inMaximum = inBytes == 4 ? 1.0f : float((1 << in.comp[0].depth) - 1);
    for (int y = 0; y < rows.height; ++y) {
        uint8_t* alpha = AlphaRow(target, o, rows.top + y);
        if (!alpha) break;
        const size_t at = size_t(rows.top + y) * size_t(width) * 4 + 3;
        const uint8_t* sourceAlpha = AlphaRow(input, in, rows.top + y);
        for (int x = 0; x < width; ++x) {
            const float v = after         ? PictureSample(*after, at + size_t(x) * 4)
                            : sourceAlpha ? Sample(sourceAlpha, x, inBytes, inMaximum)
                                          : 1.0f;
            if (bytes == 4) {
                reinterpret_cast<float*>(alpha)[x] = v;
                continue;
            }
            // NaN is transparent; the clamp keeps any other value a code.
            const float code = std::nearbyint(std::clamp(v == v ? v : 0.0f, 0.0f, 1.0f) * maximum);
            if (bytes == 1)
                alpha[x] = uint8_t(code);
            else
                reinterpret_cast<uint16_t*>(alpha)[x] = uint16_t(code);
        }
    }
}

}  // namespace

VideoChange::VideoChange(int width, int height, AVPixelFormat source, const AVCodecContext& decoder, AVPixelFormat output,
                         const AVCodecContext& encoder, int threads)
    : width_(width),
      height_(height),
      sourcePlanar_(PlanarOrThrow(source)),
      outputPlanar_(PlanarOrThrow(output)),
      pool_(int(Bands(height, threads, Vertical(sourcePlanar_) || Vertical(outputPlanar_)).size())) {
    if (sourcePlanar_ != source)
        in_ = std::make_unique<VideoToFloat::Repack>(width, height, source, sourcePlanar_, sourcePlanar_);
    if (outputPlanar_ != output)
        out_ = std::make_unique<VideoToFloat::Repack>(width, height, outputPlanar_, output, outputPlanar_);
    const AVPixFmtDescriptor& o = *av_pix_fmt_desc_get(outputPlanar_);
    const bool grey = Colours(o) == 1;
    for (const Rows& rows : Bands(height, threads, Vertical(sourcePlanar_) || Vertical(outputPlanar_))) {
        const int extent = rows.Extent();
        const zimg_image_format colour = Describe(outputPlanar_, encoder, width, extent, true);
        const char* name = av_get_pix_fmt_name(output);
        auto band = std::unique_ptr<Band>(new Band{
            rows, grey ? nullptr : std::make_unique<Graph>(PictureSide(colour), colour, name),
            Graph(Describe(sourcePlanar_, decoder, width, extent, false), colour, av_get_pix_fmt_name(source)),
            Graph(Describe(outputPlanar_, encoder, width, rows.height, true),
                  Describe(outputPlanar_, encoder, width, rows.height, false), name),
            Planes(width, extent, grey ? 1 : 3, 0, 0),
            Planes(width, extent, grey ? 1 : 3, colour.subsample_w, colour.subsample_h),
            Planes(width, extent, grey ? 1 : 3, colour.subsample_w, colour.subsample_h)});
        bands_.push_back(std::move(band));
    }
}

VideoChange::~VideoChange() = default;

void VideoChange::Apply(const AVFrame& source, const FileImage& before, const FileImage& after, AVFrame& out) const {
    Run(source, &before, &after, out);
}

void VideoChange::Convert(const AVFrame& source, AVFrame& out) const { Run(source, nullptr, nullptr, out); }

void VideoChange::Run(const AVFrame& source, const FileImage* before, const FileImage* after, AVFrame& out) const {
    Frame copy;
    const AVFrame& input = Readable(source, in_.get(), copy, sourcePlanar_);
    AVFrame* target = &out;
    Frame aligned;
    if (out_)
        target = out_->planar.get();
    else if (!FrameAligned(out)) {
        aligned = NewFrame(width_, height_, outputPlanar_);
        target = aligned.get();
    }
    const AVPixFmtDescriptor& o = *av_pix_fmt_desc_get(outputPlanar_);
    std::atomic<bool> failed{false};
    auto run = [&](int b, int) {
        const Band& band = *bands_[size_t(b)];
        if (!SumBand(band, before, after, input, sourcePlanar_, o, width_)) return Threw(failed);
        if (!OutputBand(band, *target, outputPlanar_, o)) return Threw(failed);
        AlphaBand(band.rows, *target, o, input, *av_pix_fmt_desc_get(sourcePlanar_), after, width_);
    };
    pool_.Run(int(bands_.size()), run);
    if (failed) throw std::runtime_error("the colour conversion failed: " + ZimgError());
    if (out_)
        sws_scale(out_->scaler.get(), out_->planar->data, out_->planar->linesize, 0, height_, out.data, out.linesize);
    else if (aligned)
        av_frame_copy(&out, aligned.get());
}

}  // namespace drelmo_cli
