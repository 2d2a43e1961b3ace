// A movie's frames converted to the RGBA pictures the effect renders and back to
// the encoder's frames: libswscale at the video's precision for the integer
// worlds, libzimg (cli/movie/FloatVideo.h) for the float world and for the
// output's change.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <optional>
#include <vector>

#include "cli/media/Images.h"
#include "cli/movie/Demux.h"
#include "cli/movie/FloatVideo.h"
#include "cli/movie/Handles.h"
#include "cli/render/Render.h"
#include "hostsim/ThreadPool.h"

namespace drelmo_cli {

// The video's matrix, as the scaler takes it; FFmpeg's default where unknown.
const int* MatrixOf(const AVCodecContext& video);

// A frame's conversion, shared among the cores in bands of rows where rows convert
// independently: without vertical chroma subsampling nothing crosses a row, and
// bands start at multiples of the dither pattern's height, so the result is the
// whole frame's conversion whatever the number of bands.
class Converter {
public:
    Converter(int width, int height, AVPixelFormat from, AVPixelFormat to, const AVCodecContext& video, int threads);

    void Convert(const uint8_t* const from[], const int fromStride[], uint8_t* const to[], const int toStride[]) const;

private:
    static constexpr int BAND = 64;    // rows; a multiple of the dither's 8
    static constexpr int MARGIN = 16;  // rows; a multiple of every vertical subsampling, as BAND is

    // Whether a video subsampled across rows can be converted in bands into this:
    // a packed output, whose rows a band keeps to itself.
    static bool Banded(AVPixelFormat to);
    static int Bands(int height, AVPixelFormat from, AVPixelFormat to, int threads);
    void ConvertBand(size_t b, const uint8_t* const from[], const int fromStride[], uint8_t* const to[],
                     const int toStride[]) const;

    // Threads of its own, started once for the movie: the stages convert at once.
    mutable hostsim::ThreadPool pool_;
    // Each band's rows, and the rows above and below them it converts as well:
    // chroma subsampled across rows is interpolated from its neighbours, so a band
    // of such a video is converted with MARGIN rows on either side into a scratch
    // picture of its own, and only its own rows are kept, exactly as the whole
    // frame's.
    std::vector<int> tops_, heights_, above_, below_;
    int log2ChromaHeight_ = 0;
    int rowBytes_ = 0;  // of the output, which is packed where there are margins
    mutable std::vector<std::vector<uint8_t>> scratch_;
    std::vector<Scaler> scalers_;
};

// The source frame's alpha into the encoder's frame, which has the same size: the
// same codes where the depths match, else scaled to the output's depth and rounded.
// Frames without alpha on either side are left alone, as are float samples, which
// the float conversion carries exactly.
void CopyAlpha(const AVFrame& from, AVFrame& to, hostsim::ThreadPool* rows = nullptr);

// Frames whose picture differs from the one the movie opened with (streams from
// screen and video calls change size midway) are scaled to it, as ffmpeg does,
// keeping the source's matrix and range: both sides are the source's own kind of
// video.
class Resizer {
public:
    Resizer(int width, int height, AVPixelFormat format, const AVCodecContext& video)
        : width_(width), height_(height), format_(format), video_(video) {}
    Resizer(const Resizer&) = delete;
    Resizer& operator=(const Resizer&) = delete;

    // The frame at the opened size and format, with its times and side data: a
    // reference to `frame` where it is already. Throws std::runtime_error where no
    // conversion exists.
    Frame Fit(AVFrame& frame);

private:
    const int width_, height_;
    const AVPixelFormat format_;
    const AVCodecContext& video_;
    int fromWidth_ = 0, fromHeight_ = 0;
    AVPixelFormat fromFormat_ = AV_PIX_FMT_NONE;
    Scaler scaler_;
};

// The world a movie renders in: deep video in Premiere Pro's float world, which
// keeps its levels below black and above white, 8-bit video in the 8-bit world;
// --host and --depth choose otherwise.
WorldChoice MovieWorld(const Source& source, const RenderRequest& request);

// The conversions of one movie's frames, made once for the movie. Into the effect:
// the float world takes the video through libzimg unclipped, the integer worlds
// take RGBA at the video's precision from libswscale. Out of it: the source plus
// the effect's change to the world (see cli/movie/FloatVideo.h), so that what the
// effect leaves alone keeps its codes; else, for formats that conversion does not
// take, the picture converted. An image sequence takes the picture itself.
class Conversions {
public:
    // `encoder` is nullptr where the output is an image sequence.
    Conversions(const Source& source, const AVCodecContext* encoder, hostsim::PixelLayout layout, int threads);
    Conversions(const Conversions&) = delete;
    Conversions& operator=(const Conversions&) = delete;

    // The fitted frame into the effect's picture, of `shape`'s kind.
    void ToEffect(const AVFrame& frame, FileImage& picture) const;
    // The encoder's frame from the source frame, the picture the effect was given
    // and, where the output is the change, the one it rendered; alpha is the source's.
    void ToEncoder(const AVFrame& source, const FileImage& picture, const FileImage* rendered, AVFrame& out,
                   hostsim::ThreadPool* rows = nullptr) const;

    bool Deep() const { return deep_; }
    // The output is the change between the picture given and the one rendered.
    bool Changes() const { return bool(change_); }
    FileImage::Samples Kept() const { return kept_; }
    // The world gives back the picture it was given, sample for sample, where they
    // are of one kind; otherwise the picture before is read back from it.
    bool SameSamples() const { return sameSamples_; }
    // The pictures the effect is given: the frame's size, RGBA of the kept samples.
    const FileImage& Shape() const { return shape_; }

private:
    bool deep_;
    std::optional<VideoChange> change_;
    std::optional<VideoToFloat> toFloat_;
    FileImage::Samples kept_;
    std::optional<Converter> toEffect_, toEncoder_;
    bool sameSamples_;
    FileImage shape_;
    int strides_[4] = {};
};

}  // namespace drelmo_cli
