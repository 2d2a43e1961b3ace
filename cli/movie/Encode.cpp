#include "cli/movie/Encode.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace drelmo_cli {

namespace {

// The frames an encoder was given.
int64_t FramesGiven(const AVCodecContext& encoder) {
#if LIBAVCODEC_VERSION_MAJOR >= 60
    return encoder.frame_num;
#else
    return encoder.frame_number;
#endif
}

// SVT-AV1 waits forever, for a packet after the end of the stream and in its
// close, unless it was given a frame: one whose render failed or was stopped
// before its first frame is given a blank one, and what it makes of it dropped.
void SettleUnused(AVCodecContext& encoder) {
    if (!avcodec_is_open(&encoder) || !av_codec_is_encoder(encoder.codec) || FramesGiven(encoder) > 0 ||
        std::strcmp(encoder.codec->name, "libsvtav1") != 0)
        return;
    Frame blank(av_frame_alloc());
    Packet dropped(av_packet_alloc());
    if (!blank || !dropped) return;
    blank->format = encoder.pix_fmt;
    blank->width = encoder.width;
    blank->height = encoder.height;
    blank->pts = 0;
    if (av_frame_get_buffer(blank.get(), 0) < 0) return;
    for (const AVBufferRef* plane : blank->buf)
        if (plane) std::memset(plane->data, 0, plane->size);
    if (avcodec_send_frame(&encoder, blank.get()) < 0) return;
    avcodec_send_frame(&encoder, nullptr);
    while (avcodec_receive_packet(&encoder, dropped.get()) >= 0) av_packet_unref(dropped.get());
}

}  // namespace

void FreeCodec::operator()(AVCodecContext* c) const {
    if (c) SettleUnused(*c);
    avcodec_free_context(&c);
}

Frame EncoderFrame(const AVCodecContext& encoder, const AVFrame& decoded, AVRational timeBase, int64_t shift) {
    Frame frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    AVFrame& converted = *frame;
    converted.format = encoder.pix_fmt;
    converted.width = encoder.width;
    converted.height = encoder.height;
    if (const int e = av_frame_get_buffer(&converted, 0); e < 0) throw std::runtime_error(AvError(e));
    const int64_t pts = decoded.best_effort_timestamp != AV_NOPTS_VALUE ? decoded.best_effort_timestamp : decoded.pts;
    converted.pts = pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pts - shift, timeBase, encoder.time_base);
    converted.sample_aspect_ratio = decoded.sample_aspect_ratio;
    converted.interlaced_frame = decoded.interlaced_frame;
    converted.top_field_first = decoded.top_field_first;
    converted.color_primaries = encoder.color_primaries;
    converted.color_trc = encoder.color_trc;
    converted.colorspace = encoder.colorspace;
    converted.color_range = encoder.color_range;
    // HDR mastering display and light levels go with each frame.
    for (const AVFrameSideDataType type : {AV_FRAME_DATA_MASTERING_DISPLAY_METADATA, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL})
        if (const AVFrameSideData* data = av_frame_get_side_data(&decoded, type))
            if (AVFrameSideData* copy = av_frame_new_side_data(&converted, type, data->size))
                std::copy(data->data, data->data + data->size, copy->data);
    return frame;
}

void EncodeStage::Run() {
    try {
        Encode();
    } catch (const std::exception& e) {
        if (failure_.empty()) failure_ = request_.output + ": " + e.what();
        pipes_.cancel = true;
        pipes_.decoded.Close();
    }
    pipes_.encodable.Close();
}

void EncodeStage::Fail(const std::string& why) {
    failure_ = why;
    pipes_.Cancel();
}

bool EncodeStage::Drain() {
    const Drained drained = DrainEncoder(out_, *encoded_, packetsOut_);
    if (drained.encoderError)
        Fail(request_.output + ": encoding failed: " + AvError(drained.encoderError));
    else if (drained.muxerError)
        Fail(request_.output + ": writing the video's packet " + std::to_string(packetsOut_) + ": " +
             AvError(drained.muxerError));
    return !drained.encoderError && !drained.muxerError;
}

// Another stream's packet written, or the rendered frame encoded; false where
// that failed.
bool EncodeStage::Write(PipeItem& item) {
    if (item.packet) {
        const int stream = item.packet->stream_index;
        if (const int e = av_interleaved_write_frame(out_.file.get(), item.packet.get()); e < 0) {
            Fail(request_.output + ": writing a packet of stream " + std::to_string(stream) + ": " + AvError(e) +
                 " (its time stamps in " + request_.input + " may be damaged)");
            return false;
        }
        return true;
    }
    if (const int e = avcodec_send_frame(out_.encoder.get(), item.frame.get()); e < 0) {
        Fail(request_.output + ": encoding failed: " + AvError(e));
        return false;
    }
    return Drain();
}

void EncodeStage::Encode() {
    encoded_.reset(av_packet_alloc());
    if (!encoded_) return Fail("out of memory");
    for (std::optional<PipeItem> item; (item = pipes_.encodable.Pop());)
        if (!Write(*item)) return;
    // An encoder given no frame has nothing to give back (and SVT-AV1 would wait).
    if (pipes_.cancel || FramesGiven(*out_.encoder) == 0) return;
    avcodec_send_frame(out_.encoder.get(), nullptr);
    Drain();
}

}  // namespace drelmo_cli
