// FFmpeg's objects as the movie stages hold them: owners that free them, and the
// few constants every stage uses.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

namespace drelmo_cli {

inline constexpr const char* MOVIE_EXTENSIONS[] = {".mov", ".mp4", ".m4v", ".mkv", ".mxf", ".avi", ".webm",
                                                    ".ts",  ".mts", ".m2ts", ".mpg", ".mpeg", ".y4m"};
inline constexpr int MAX_SIDE = 16384;  // as for image files
// FFmpeg's own time base, written out: its macro is a C compound literal.
inline constexpr AVRational MICROSECONDS{1, AV_TIME_BASE};

inline std::string AvError(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

struct CloseInput {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct FreeOutput {
    void operator()(AVFormatContext* c) const {
        if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
// A decoder or an encoder; an SVT-AV1 encoder that was opened and never given a
// frame is first given a blank one, whose packets are dropped (see Encode.cpp).
struct FreeCodec {
    void operator()(AVCodecContext* c) const;
};
struct FreeFrame {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct FreePacket {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FreeScaler {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using InputFile = std::unique_ptr<AVFormatContext, CloseInput>;
using OutputFile = std::unique_ptr<AVFormatContext, FreeOutput>;
using Codec = std::unique_ptr<AVCodecContext, FreeCodec>;
using Frame = std::unique_ptr<AVFrame, FreeFrame>;
using Packet = std::unique_ptr<AVPacket, FreePacket>;
using Scaler = std::unique_ptr<SwsContext, FreeScaler>;

}  // namespace drelmo_cli
