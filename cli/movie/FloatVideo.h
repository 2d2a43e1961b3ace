// Video frames to and from the RGBA pictures the effect renders, through libzimg.
//
// Into the effect, VideoToFloat gives the frame as float RGBA without clipping:
// levels below black and above white (footroom, highlights above 100 %) reach the
// effect as values outside 0..1, with the video's matrix, range and chroma siting.
//
// Out of it, VideoChange makes the encoder's frame from the source frame and the
// effect's change to its picture: out = source + C(after - before), where C is the
// conversion from RGB to the output's colour (matrix, then chroma subsampled at the
// video's siting), which is linear. Where the effect changes nothing, the output
// is the source's codes exactly, whatever its siting or subsampling; where it
// changes a picture, the change is what the output gets. The conversion runs in
// floats, and the output is rounded once, to its own depth and range.
//
// Formats zimg cannot read or write in place (packed, semi-planar, big-endian) are
// repacked losslessly by libswscale to the planar format of the same depth and
// chroma. Alpha is the video's code over its maximum, and back rounded.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <memory>
#include <vector>

#include "cli/media/Images.h"
#include "hostsim/ThreadPool.h"

namespace drelmo_cli {

// Whether these conversions take this format (not palettes, bitstreams or
// hardware frames).
bool FloatVideoTakes(AVPixelFormat format);

class VideoToFloat {
public:
    // `colour` gives the video's matrix, range and siting (the decoder's context);
    // `threads` share the rows where no chroma is subsampled vertically, so the
    // result is the same at any count. Throws std::runtime_error where no
    // conversion exists.
    VideoToFloat(int width, int height, AVPixelFormat video, const AVCodecContext& colour, int threads);
    ~VideoToFloat();
    VideoToFloat(const VideoToFloat&) = delete;
    VideoToFloat& operator=(const VideoToFloat&) = delete;

    // The frame's pixels as R, G, B, A floats, rows of width * 4 without padding.
    void Convert(const AVFrame& frame, float* rgba) const;

    struct Band;
    struct Repack;

private:
    int width_;
    AVPixelFormat planar_;
    std::vector<std::unique_ptr<Band>> bands_;
    std::unique_ptr<Repack> repack_;
    mutable hostsim::ThreadPool pool_;
};

class VideoChange {
public:
    // From frames of the source's format (`decoder` its colour) to frames of the
    // output's (`encoder` its colour), both of one size. Throws std::runtime_error
    // where no conversion exists.
    VideoChange(int width, int height, AVPixelFormat source, const AVCodecContext& decoder, AVPixelFormat output,
                const AVCodecContext& encoder, int threads);
    ~VideoChange();
    VideoChange(const VideoChange&) = delete;
    VideoChange& operator=(const VideoChange&) = delete;

    // `out` (allocated at the output's format) from `source` and the effect's
    // picture of it before and after the render: RGBA of any sample type, rows of
    // width * 4. The output's alpha is the picture's after.
    void Apply(const AVFrame& source, const FileImage& before, const FileImage& after, AVFrame& out) const;
    // The source converted, alpha and all.
    void Convert(const AVFrame& source, AVFrame& out) const;

    struct Band;

private:
    void Run(const AVFrame& source, const FileImage* before, const FileImage* after, AVFrame& out) const;

    int width_, height_;
    AVPixelFormat sourcePlanar_, outputPlanar_;
    std::vector<std::unique_ptr<Band>> bands_;
    std::unique_ptr<VideoToFloat::Repack> in_, out_;
    mutable hostsim::ThreadPool pool_;
};

}  // namespace drelmo_cli
