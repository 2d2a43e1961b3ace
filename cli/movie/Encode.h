// The video's encoder: chosen, given its pixel format and options and opened
// before the first frame (cli/movie/EncodeInit.cpp), and the stage that encodes
// the rendered frames on a thread of its own (cli/movie/Encode.cpp).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/movie/Convert.h"
#include "cli/movie/Demux.h"
#include "cli/movie/Handles.h"
#include "cli/movie/Mux.h"
#include "cli/movie/Pipe.h"
#include "cli/render/Render.h"

namespace drelmo_cli {

// An encoder's options as --codec-opt gives them, key=value. Throws UsageError for
// one that is not.
std::vector<std::pair<std::string, std::string>> CodecOptions(const std::vector<std::string>& texts);

// The pixel format an encoder is given: the one --codec-opt pix_fmt names (taken
// out of the options), else the source's where the encoder takes it, else the
// nearest it takes. Throws UsageError for one the encoder cannot take.
AVPixelFormat EncoderFormat(const AVCodec& codec, std::vector<std::pair<std::string, std::string>>& options,
                            AVPixelFormat source);

// The encoder for a movie's video: --codec's, else the one of the source's codec
// family, else the container's own.
struct EncoderChoice {
    const AVCodec* codec = nullptr;
    const char* family = nullptr;  // the family's encoder, where that is the one chosen
};
// Says where the container's own replaces the source's codec; throws UsageError
// where no encoder is here.
EncoderChoice ChooseEncoder(const AVFormatContext& output, const AVCodecParameters& in, const RenderRequest& request,
                            const std::string& path);

// The encoder opened for the source's pictures at `format`, with the user's
// options and the source's quality, colour and fields, on `threads`. Throws
// UsageError where the user's choices cannot encode, std::runtime_error where the
// encoder cannot start.
Codec OpenEncoder(const EncoderChoice& choice, AVPixelFormat format,
                  const std::vector<std::pair<std::string, std::string>>& options, const Source& source,
                  const RenderRequest& request, const HdrLevels& levels, AVRational aspect, const AVOutputFormat& muxer,
                  int threads);

// An empty frame for the encoder, with the decoded frame's time (in `timeBase`,
// less `shift`), fields, shape of pixel and HDR side data, tagged with the
// encoder's colour.
Frame EncoderFrame(const AVCodecContext& encoder, const AVFrame& decoded, AVRational timeBase, int64_t shift);

// The encoding thread's stage: the rendered frames, already converted for the
// encoder, encoded and written with the other streams' packets, in the order they
// come. A failure cancels the
// other stages.
class EncodeStage {
public:
    EncodeStage(Destination& out, Pipes& pipes, const RenderRequest& request)
        : out_(out), pipes_(pipes), request_(request) {}

    // The thread's work; an exception of its own ends it as a failure does.
    void Run();
    // Why encoding or writing failed, "" if it did not.
    const std::string& Failure() const { return failure_; }

private:
    void Encode();
    void Fail(const std::string& why);
    bool Drain();
    bool Write(PipeItem& item);

    Destination& out_;
    Pipes& pipes_;
    const RenderRequest& request_;
    Packet encoded_;
    int64_t packetsOut_ = 0;
    std::string failure_;
};

}  // namespace drelmo_cli
