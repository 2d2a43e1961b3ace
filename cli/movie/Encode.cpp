#include "cli/movie/Encode.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>

namespace drelmo_cli {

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
    if (pipes_.cancel) return;
    avcodec_send_frame(out_.encoder.get(), nullptr);
    Drain();
}

}  // namespace drelmo_cli
