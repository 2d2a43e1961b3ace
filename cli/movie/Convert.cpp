/*
 * Converts video frames to the RGBA pictures an effect renders and turns the results into frames
 * for the encoder. Conversions picks the route once per movie: integer pictures go through
 * Converter, which splits a frame into bands of rows with a libswscale context each, while float
 * pictures and the output's change go through the VideoToFloat and VideoChange objects. Resizer
 * first brings frames of another size or format to the opened one, so the later steps can count on
 * fixed dimensions. CopyAlpha runs last on the way out, because it overwrites the alpha the
 * conversion wrote.
 */
#include "cli/movie/Convert.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "cli/render/Worlds.h"
#include "cli/system/Console.h"

namespace drelmo_cli {

namespace {

// Where chroma samples sit, in 1/256 of a luma sample, as the scaler takes it.
bool ChromaPosition(AVChromaLocation location, int& h, int& v) {
    struct Position {
        AVChromaLocation location;
        int h, v;
    };
    // LEFT sits on the luma column (0) and midway between two rows (128); BOTTOMLEFT sits on the
    // second row (256).
    static const Position POSITIONS[] = {{AVCHROMA_LOC_LEFT, 0, 128},     {AVCHROMA_LOC_CENTER, 128, 128},
                                         {AVCHROMA_LOC_TOPLEFT, 0, 0},    {AVCHROMA_LOC_TOP, 128, 0},
                                         {AVCHROMA_LOC_BOTTOMLEFT, 0, 256}, {AVCHROMA_LOC_BOTTOM, 128, 256}};
    for (const Position& p : POSITIONS)
        if (p.location == location) {
            h = p.h;
            v = p.v;
            return true;
        }
    // An unspecified location ends here with h and v untouched, and MakeScaler then leaves the
    // scaler's own default siting.
    return false;
}

// A converter between a video format and the RGBA the effect is given, with the
// video's matrix, range and chroma siting, for `height` rows.
Scaler MakeScaler(int width, int height, AVPixelFormat from, AVPixelFormat to, const AVCodecContext& video) {
    SwsContext* s = sws_alloc_context();
    if (!s) throw std::bad_alloc();
    Scaler scaler(s);
    // The RGBA side is known by the destination alone; the other side is the video, which gets the
    // siting, the matrix's range and the subsampling test below.
    const bool fromVideo = to == AV_PIX_FMT_RGBA || to == AV_PIX_FMT_RGBA64;
    // The context is filled option by option because the chroma positions must be in place before
    // sws_init_context, which builds its filters from them.
    av_opt_set_int(s, "srcw", width, 0);
    av_opt_set_int(s, "srch", height, 0);
    av_opt_set_int(s, "dstw", width, 0);
    av_opt_set_int(s, "dsth", height, 0);
    av_opt_set_pixel_fmt(s, "src_format", from, 0);
    av_opt_set_pixel_fmt(s, "dst_format", to, 0);
    // Same size: no scaling, chroma interpolated in full, rounding exact.
    av_opt_set_int(s, "sws_flags", SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_BITEXACT,
                   0);
    // The siting places chroma only on the axes it is subsampled on: a 4:4:4 video
    // that names one (x264 writes "left" for every chroma) has none to move.
    const AVPixFmtDescriptor* yuv = av_pix_fmt_desc_get(fromVideo ? from : to);
    int h = 0, v = 0;
    if (ChromaPosition(video.chroma_sample_location, h, v)) {
        // 4:2:0 is subsampled on both axes and gets both positions; 4:2:2 is halved only across,
        // so just the horizontal one is set.
        if (yuv->log2_chroma_w) av_opt_set_int(s, fromVideo ? "src_h_chr_pos" : "dst_h_chr_pos", h, 0);
        if (yuv->log2_chroma_h) av_opt_set_int(s, fromVideo ? "src_v_chr_pos" : "dst_v_chr_pos", v, 0);
    }
    if (sws_init_context(s, nullptr, nullptr) < 0)
        throw std::runtime_error(std::string("no conversion between ") + av_get_pix_fmt_name(from) + " and " +
                                 av_get_pix_fmt_name(to));
    const int* matrix = MatrixOf(video);
    const int videoFull = video.color_range == AVCOL_RANGE_JPEG;
    // The RGBA side is full range (1) and the video side follows its own flag. The last three
    // values are brightness 0, and contrast and saturation of 1.0 in 16.16 fixed point, so the
    // levels are not adjusted.
    sws_setColorspaceDetails(s, matrix, fromVideo ? videoFull : 1, matrix, fromVideo ? 1 : videoFull, 0, 1 << 16, 1 << 16);
    return scaler;
}

// A component's sample at (x, y) of a frame of a format's layout, and its change.
// Formats of samples of up to 16 bits in whole bytes or fewer, as alpha is.
struct Component {
    // A reference into libavutil's static descriptor table, so it stays valid without a copy.
    const AVComponentDescriptor& c;
    bool bigEndian;
    uint32_t mask;

    // A depth of 10 gives the mask 1023, a depth of 16 gives 65535.
    Component(const AVPixFmtDescriptor& d, int index)
        : c(d.comp[index]), bigEndian(d.flags & AV_PIX_FMT_FLAG_BE), mask((uint32_t(1) << c.depth) - 1) {}
    uint8_t* At(uint8_t* const data[], const int linesize[], int x, int y) const {
        // For alpha in RGBA64 the step is 8 and the offset 6, so x = 2 lies 22 bytes into the row.
        // The signed arithmetic also allows a negative line size.
        return data[c.plane] + ptrdiff_t(y) * linesize[c.plane] + ptrdiff_t(x) * c.step + c.offset;
    }
    // Tells whether the sample lies within one byte; otherwise Get and Set work on a two-byte word
    // in the format's byte order.
    bool Byte() const { return c.shift + c.depth <= 8; }
    uint32_t Get(const uint8_t* p) const {
        const uint32_t word = Byte() ? p[0] : bigEndian ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
        return (word >> c.shift) & mask;
    }
    // Bits of the word outside the sample are kept, since other data may share it. The value must
    // already fit the mask: it is not cut here, and a larger one would spill into those bits.
    void Set(uint8_t* p, uint32_t v) const {
        if (Byte()) {
            p[0] = uint8_t((p[0] & ~(mask << c.shift)) | (v << c.shift));
            return;
        }
        uint32_t word = bigEndian ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
        word = (word & ~(mask << c.shift)) | (v << c.shift);
        p[bigEndian ? 0 : 1] = uint8_t(word >> 8);
        p[bigEndian ? 1 : 0] = uint8_t(word);
    }
};

}  // namespace

// The video's matrix, as the scaler takes it; FFmpeg's default where unknown.
const int* MatrixOf(const AVCodecContext& video) {
    // The table returned belongs to libswscale, so callers never free it.
    return sws_getCoefficients(video.colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : video.colorspace);
}

Converter::Converter(int width, int height, AVPixelFormat from, AVPixelFormat to, const AVCodecContext& video,
                     int threads)
    : pool_(Bands(height, from, to, threads)) {
    const int bands = Bands(height, from, to, threads);
    const AVPixFmtDescriptor* in = av_pix_fmt_desc_get(from);
    // Margins are needed only where a band edge would cut through chroma interpolation. Bands
    // allows several bands for such a video only into a packed output, so the scratch picture
    // needs one plane.
    const bool margins = bands > 1 && in->log2_chroma_h > 0;
    log2ChromaHeight_ = in->log2_chroma_h;
    rowBytes_ = av_image_get_linesize(to, width, 0);
    // Rounded up to whole BANDs: 1080 rows in 4 bands give 270, rounded to 320, so the bands hold
    // 320, 320, 320 and 120 rows. The loop can make more bands than threads: 129 rows for 2
    // threads give 64, 64 and 1.
    const int rows = bands == 1 ? height : (height / bands + BAND - 1) / BAND * BAND;
    for (int top = 0; top < height; top += rows) {
        const int h = std::min(rows, height - top);
        // Clipped at the picture's edges. With 1080 rows in bands of 320, the first converts 0 +
        // 320 + 16 rows, the second 16 + 320 + 16 and the last 16 + 120 + 0.
        const int above = margins ? std::min(MARGIN, top) : 0, below = margins ? std::min(MARGIN, height - top - h) : 0;
        tops_.push_back(top);
        heights_.push_back(h);
        above_.push_back(above);
        below_.push_back(below);
        // An empty scratch picture tells ConvertBand to write straight into the output.
        scratch_.emplace_back(margins ? size_t(rowBytes_) * size_t(h + above + below) : 0);
        // One context for each band, because a context is set up for a fixed height and cannot
        // serve two threads at once.
        scalers_.push_back(MakeScaler(width, h + above + below, from, to, video));
    }
}

void Converter::ConvertBand(size_t b, const uint8_t* const from[], const int fromStride[], uint8_t* const to[],
                            const int toStride[]) const {
    const int first = tops_[b] - above_[b], rows = heights_[b] + above_[b] + below_[b];
    const uint8_t* source[4] = {};
    uint8_t* destination[4] = {};
    for (int p = 0; p < 4; ++p) {
        // The chroma planes of a video subsampled across rows start at its row.
        const int shift = (p == 1 || p == 2) ? log2ChromaHeight_ : 0;
        // The first row is a multiple of MARGIN, so the shift loses nothing: for 4:2:0, luma row
        // 624 is chroma row 312.
        if (from[p]) source[p] = from[p] + ptrdiff_t(first >> shift) * fromStride[p];
        // No chroma shift is needed on this side: an output subsampled across rows is converted as
        // a single band, which starts at row 0.
        if (to[p]) destination[p] = to[p] + ptrdiff_t(tops_[b]) * toStride[p];
    }
    if (scratch_[b].empty()) {
        // The band's context knows only its own rows, so the slice starts at 0 and the plane
        // pointers carry the position in the frame.
        sws_scale(scalers_[b].get(), source, fromStride, 0, rows, destination, toStride);
        return;
    }
    uint8_t* scratch[4] = {scratch_[b].data()};
    const int scratchStride[4] = {rowBytes_};
    sws_scale(scalers_[b].get(), source, fromStride, 0, rows, scratch, scratchStride);
    // Skips the margin above and stops before the one below, so bands running side by side never
    // write the same output row.
    for (int y = 0; y < heights_[b]; ++y)
        std::memcpy(destination[0] + ptrdiff_t(y) * toStride[0], scratch[0] + ptrdiff_t(above_[b] + y) * rowBytes_,
                    size_t(rowBytes_));
}

// Though const, it uses the shared scratch pictures and contexts, so two calls on one Converter
// must not overlap. The number of tasks is that of the scalers, which can exceed the number of
// threads.
void Converter::Convert(const uint8_t* const from[], const int fromStride[], uint8_t* const to[],
                        const int toStride[]) const {
    auto task = [&](int b, int) { ConvertBand(size_t(b), from, fromStride, to, toStride); };
    pool_.Run(int(scalers_.size()), task);
}

bool Converter::Banded(AVPixelFormat to) {
    const AVPixFmtDescriptor* out = av_pix_fmt_desc_get(to);
    return out->log2_chroma_h == 0 && !(out->flags & AV_PIX_FMT_FLAG_PLANAR);
}

// 1080 rows of 4:2:0 into RGBA with 8 threads give min(8, 17) = 8 bands; RGBA into 4:2:0 gives 1,
// as its chroma rows draw on neighbouring luma rows. A thread count of 0 still gives one band.
int Converter::Bands(int height, AVPixelFormat from, AVPixelFormat to, int threads) {
    const bool vertical = av_pix_fmt_desc_get(from)->log2_chroma_h || av_pix_fmt_desc_get(to)->log2_chroma_h;
    if (vertical && !Banded(to)) return 1;
    return std::max(1, std::min(threads, (height + BAND - 1) / BAND));
}

void CopyAlpha(const AVFrame& from, AVFrame& to, hostsim::ThreadPool* rows) {
    const AVPixFmtDescriptor* in = av_pix_fmt_desc_get(AVPixelFormat(from.format));
    const AVPixFmtDescriptor* out = av_pix_fmt_desc_get(AVPixelFormat(to.format));
    if (!in || !out || !(in->flags & out->flags & AV_PIX_FMT_FLAG_ALPHA)) return;
    // Component reads integers at whole-byte steps, which float, palette and bitstream formats do
    // not offer.
    if ((in->flags | out->flags) & (AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)) return;
    // FFmpeg's descriptors put alpha last among the components.
    const Component a(*in, in->nb_components - 1), b(*out, out->nb_components - 1);
    if (a.c.depth > 16 || b.c.depth > 16) return;
    const int height = std::min(from.height, to.height), width = std::min(from.width, to.width);
    // A plane of the same samples on both sides is copied row by row; other
    // samples are scaled one by one, in bands of rows on the pool where given.
    const int bytes = a.Byte() ? 1 : 2;
    // The samples must also lie side by side with nothing between them, so packed RGBA, with a
    // step of 4, goes sample by sample even at equal depth.
    const bool same = a.c.depth == b.c.depth && a.bigEndian == b.bigEndian && a.c.step == bytes &&
                      b.c.step == bytes && a.c.offset == 0 && b.c.offset == 0 && a.c.shift == 0 && b.c.shift == 0;
    const auto row = [&](int y) {
        if (same) {
            std::memcpy(b.At(to.data, to.linesize, 0, y), a.At(from.data, from.linesize, 0, y),
                        size_t(width) * size_t(bytes));
            return;
        }
        for (int x = 0; x < width; ++x) {
            // Adding half the divisor rounds to nearest: 8-bit 128 becomes (128 * 1023 + 127) /
            // 255 = 514 in 10 bits, and 255 becomes exactly 1023.
            const uint32_t v = a.Get(a.At(from.data, from.linesize, x, y));
            b.Set(b.At(to.data, to.linesize, x, y),
                  a.mask == b.mask ? v : uint32_t((uint64_t(v) * b.mask + a.mask / 2) / a.mask));
        }
    };
    ForEachRow(same ? nullptr : rows, height, row);
}

Frame Resizer::Fit(AVFrame& frame) {
    Frame fitted(av_frame_alloc());
    if (!fitted) throw std::bad_alloc();
    if (frame.width == width_ && frame.height == height_ && frame.format == format_) {
        // The move leaves the caller's frame empty; on the scaling path below it keeps its
        // picture.
        av_frame_move_ref(fitted.get(), &frame);
        return fitted;
    }
    const AVPixelFormat from = AVPixelFormat(frame.format);
    if (frame.width <= 0 || frame.height <= 0 || frame.width > MAX_SIDE || frame.height > MAX_SIDE ||
        !av_pix_fmt_desc_get(from))
        throw std::runtime_error("a picture of " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                                 " cannot be scaled");
    // The scaler is kept while frames arrive in one shape and built again when the size or format
    // differs from the last one scaled.
    if (frame.width != fromWidth_ || frame.height != fromHeight_ || from != fromFormat_) {
        scaler_.reset(sws_getContext(frame.width, frame.height, from, width_, height_, format_,
                                     SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr));
        if (!scaler_)
            throw std::runtime_error(std::string("no conversion from ") + av_get_pix_fmt_name(from) + " to " +
                                     av_get_pix_fmt_name(format_));
        const int* matrix = MatrixOf(video_);
        const int full = video_.color_range == AVCOL_RANGE_JPEG;
        // Both sides get the same matrix and range, so scaling does not shift colours or levels.
        sws_setColorspaceDetails(scaler_.get(), matrix, full, matrix, full, 0, 1 << 16, 1 << 16);
        fromWidth_ = frame.width;
        fromHeight_ = frame.height;
        fromFormat_ = from;
    }
    // av_frame_get_buffer sizes its planes from these three fields, so they are set first.
    fitted->width = width_;
    fitted->height = height_;
    fitted->format = format_;
    if (const int e = av_frame_get_buffer(fitted.get(), 0); e < 0) throw std::runtime_error(AvError(e));
    // This also brings over the frame's own sample aspect ratio, so the opened video's must be set
    // afterwards.
    if (const int e = av_frame_copy_props(fitted.get(), &frame); e < 0) throw std::runtime_error(AvError(e));
    // Scaled to the first picture, it takes the first picture's shape of pixel.
    fitted->sample_aspect_ratio = video_.sample_aspect_ratio;
    sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, fitted->data, fitted->linesize);
    return fitted;
}

WorldChoice MovieWorld(const Source& source, const RenderRequest& request) {
    const bool deep = av_pix_fmt_desc_get(source.format)->comp[0].depth > 8;
    FileImage own;
    // An image without pixels, made only to tell ChooseWorld the kind of samples: a 10-bit video
    // counts as F32, an 8-bit one as U8.
    own.samples = deep ? FileImage::Samples::F32 : FileImage::Samples::U8;
    const WorldChoice world = ChooseWorld(own, request.host, request.depth);
    if (!request.quiet && deep && world.layout == hostsim::PixelLayout::ARGB16 && request.depth == "auto")
        Say("deep video renders in After Effects' 16-bit world, where the effect sees levels below black and above white "
            "held to them (After Effects has no float world)");
    return world;
}

Conversions::Conversions(const Source& source, const AVCodecContext* encoder, hostsim::PixelLayout layout, int threads)
    : deep_(av_pix_fmt_desc_get(source.format)->comp[0].depth > 8) {
    const AVCodecContext& decoder = *source.decoder;
    // A std::runtime_error means the format is not taken and leads to the fallback; other
    // exceptions, such as std::bad_alloc, leave the constructor.
    if (encoder) try {
            change_.emplace(source.width, source.height, source.format, decoder, encoder->pix_fmt, *encoder, threads);
        } catch (const std::runtime_error&) {
            change_.reset();
        }
    // Float pictures are used only with the change or with no encoder at all: the fallback
    // toEncoder_ reads 8- or 16-bit integers and could not take them.
    if ((change_ || !encoder) && layout == hostsim::PixelLayout::BGRA32F) try {
            toFloat_.emplace(source.width, source.height, source.format, decoder, threads);
        } catch (const std::runtime_error&) {
            toFloat_.reset();
        }
    kept_ = toFloat_ ? FileImage::Samples::F32 : deep_ ? FileImage::Samples::U16 : FileImage::Samples::U8;
    const AVPixelFormat working = deep_ ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA;
    if (!toFloat_) toEffect_.emplace(source.width, source.height, source.format, working, decoder, threads);
    if (!change_ && encoder) toEncoder_.emplace(source.width, source.height, working, encoder->pix_fmt, *encoder, threads);
    // U16 never counts as the same kind, not even in the ARGB16 world, because After Effects'
    // 16-bit white is 32768 rather than 65535.
    sameSamples_ = (kept_ == FileImage::Samples::F32 && layout == hostsim::PixelLayout::BGRA32F) ||
                   (kept_ == FileImage::Samples::U8 &&
                    (layout == hostsim::PixelLayout::ARGB8 || layout == hostsim::PixelLayout::BGRA8));
    shape_.spec = OIIO::ImageSpec(source.width, source.height, 4, TypeOf(kept_));
    shape_.spec.alpha_channel = 3;
    shape_.samples = kept_;
    // Only the buffer of the kept kind is sized, four samples to a pixel; the other two stay
    // empty.
    const size_t samples = size_t(source.width) * size_t(source.height) * 4;
    if (kept_ == FileImage::Samples::F32)
        shape_.f32.resize(samples);
    else if (kept_ == FileImage::Samples::U16)
        shape_.u16.resize(samples);
    else
        shape_.u8.resize(samples);
    // Bytes in a row of the integer picture: 1920 deep pixels take 1920 * 4 * 2 = 15360. The float
    // route does not use it.
    strides_[0] = source.width * 4 * (deep_ ? 2 : 1);
}

void Conversions::ToEffect(const AVFrame& frame, FileImage& picture) const {
    // The picture must be of Shape's kind and size. On the float route this integer pointer is
    // formed but not used.
    uint8_t* planes[4] = {deep_ ? reinterpret_cast<uint8_t*>(picture.u16.data()) : picture.u8.data()};
    if (toFloat_)
        toFloat_->Convert(frame, picture.f32.data());
    else
        toEffect_->Convert(frame.data, frame.linesize, planes, strides_);
}

void Conversions::ToEncoder(const AVFrame& source, const FileImage& picture, const FileImage* rendered, AVFrame& out,
                            hostsim::ThreadPool* rows) const {
    // Needs an encoder to have been given to the constructor, or neither route exists. Where
    // Changes() is true, `rendered` must not be null; otherwise it is ignored and `picture` itself
    // is converted, so that is the one to hold the final pixels.
    const uint8_t* from[4] = {deep_ ? reinterpret_cast<const uint8_t*>(picture.u16.data()) : picture.u8.data()};
    if (change_)
        change_->Apply(source, picture, *rendered, out);
    else
        toEncoder_->Convert(from, strides_, out.data, out.linesize);
    // The effect keeps alpha: the output's is the source's, exact where the depths
    // match.
    CopyAlpha(source, out, rows);
}

}  // namespace drelmo_cli
