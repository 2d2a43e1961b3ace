#include "cli/movie/Decode.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "cli/system/Console.h"
#include "cli/system/Signals.h"

namespace drelmo_cli {

DecodeStage::DecodeStage(Source& source, Destination& out, const Window& window, const Declared& declared,
                         const Conversions& conversions, Pictures& pictures, Pipes& pipes, const MovieLog& log,
                         const RenderRequest& request)
    : source_(source),
      out_(out),
      window_(window),
      constantRate_(declared.constantRate),
      conversions_(conversions),
      pictures_(pictures),
      pipes_(pipes),
      log_(log),
      request_(request),
      resizer_(source.width, source.height, source.format, *source.decoder),
      movieStart_(source.file->start_time == AV_NOPTS_VALUE ? 0 : source.file->start_time),
      videoStart_(source.stream->start_time == AV_NOPTS_VALUE ? 0 : source.stream->start_time),
      tally_(declared.tally) {}

void DecodeStage::Run() {
    try {
        Decode();
    } catch (const std::exception& e) {
        if (failure_.empty()) failure_ = "frame " + std::to_string(number_ + 1) + ": " + request_.input + ": " + e.what();
    }
    tally_.decoded = number_;
    pipes_.decoded.Close();
}

bool DecodeStage::Stop(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    return false;
}

void DecodeStage::Decode() {
    AVFormatContext& input = *source_.file;
    packet_.reset(av_packet_alloc());
    decoded_.reset(av_frame_alloc());
    bool decoding = packet_ && decoded_;
    if (!decoding) Stop("out of memory");
    while (decoding && !pipes_.cancel && !StopSignal()) {
        const int read = av_read_frame(&input, packet_.get());
        if (read == AVERROR_EOF) {
            // The end, or a read that failed on the way there.
            if (input.pb && input.pb->error < 0)
                decoding = Stop("frame " + std::to_string(number_ + 1) + ": " + request_.input + ": " +
                                AvError(input.pb->error));
            break;
        }
        if (read < 0) {
            decoding = Stop("frame " + std::to_string(number_ + 1) + ": " + request_.input + ": " + AvError(read));
            break;
        }
        decoding = Take(*packet_);
        av_packet_unref(packet_.get());
    }
    if (windowDone_ && failure_.empty() && !pipes_.cancel && !StopSignal()) CarryTail();
    if (decoding && !pipes_.cancel && !StopSignal()) {
        avcodec_send_packet(source_.decoder.get(), nullptr);
        decoding = Receive();
    }
    // Damage that a frame thread reported and no frame's error came with.
    if (decoding && !pipes_.cancel && !StopSignal())
        if (const std::string damage = log_.DecoderDamage(); !damage.empty())
            Stop("frame " + std::to_string(damagedFrame_ ? damagedFrame_ : number_ + 1) + ": damaged in " +
                 request_.input + ": " + damage);
}

// A packet read: the video's decoded, another stream's passed on where the output
// keeps it. False when decoding is to stop.
bool DecodeStage::Take(AVPacket& packet) {
    const AVStream* from = source_.file->streams[packet.stream_index];
    if (packet.pts != AV_NOPTS_VALUE) {
        const int64_t end = packet.pts + std::max<int64_t>(packet.duration, 0);
        tally_.readEnd = std::max(tally_.readEnd,
                                  double(av_rescale_q(end, from->time_base, MICROSECONDS) - movieStart_) / AV_TIME_BASE);
    }
    // A stream that appeared after opening (a programme of a transport stream
    // that starts midway) has no place in the output.
    if (size_t(packet.stream_index) >= out_.streamFor.size()) {
        ++lateStreams_[packet.stream_index];
        return true;
    }
    const int to = out_.streamFor[size_t(packet.stream_index)];
    if (packet.stream_index == source_.stream->index) return DecodePacket(packet);
    if (to >= 0) return PassPacket(packet, *from, to);
    return true;
}

bool DecodeStage::DecodePacket(AVPacket& packet) {
    tally_.packets = tally_.headerCountsPackets && packet.pts != AV_NOPTS_VALUE
                         ? std::max(tally_.packets, packet.pts - videoStart_ + 1)
                         : tally_.packets + 1;
    const int e = avcodec_send_packet(source_.decoder.get(), &packet);
    return e < 0 && e != AVERROR(EAGAIN)
               ? Stop("frame " + std::to_string(number_ + 1) + ": " + request_.input + ": " + AvError(e))
               : Receive();
}

bool DecodeStage::PassPacket(AVPacket& packet, const AVStream& from, int to) {
    try {
        if (!CarryPacket(packet, from, to, window_, out_)) return true;
    } catch (const std::runtime_error& e) {
        return Stop(request_.input + ": stream " + std::to_string(packet.stream_index) + ": " + e.what());
    }
    PipeItem item;
    item.packet.reset(av_packet_alloc());
    if (!item.packet) return Stop("out of memory");
    av_packet_move_ref(item.packet.get(), &packet);
    return pipes_.decoded.Push(std::move(item));
}

// Past the window's last frame, the other streams' packets that fall within it:
// files interleave them with the video, so some come after it. How far the file
// was read when the last frame came out of the decoder (its frame threads hold
// packets back) does not change what the output holds. Reading stops once every
// stream kept has gone past the window's end (or too far past it for a sparse one).
void DecodeStage::CarryTail() {
    AVFormatContext& input = *source_.file;
    std::set<int> open;
    for (size_t i = 0; i < out_.streamFor.size(); ++i)
        if (int(i) != source_.stream->index && out_.streamFor[i] >= 0 &&
            !(input.streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
            open.insert(int(i));
    while (!open.empty() && !pipes_.cancel && !StopSignal() && av_read_frame(&input, packet_.get()) >= 0) {
        const int index = packet_->stream_index;
        const AVStream& from = *input.streams[index];
        bool going = !PastWindow(*packet_, from, window_);
        if (going && open.count(index)) {
            const int64_t t = PacketTime(*packet_, from.time_base);
            if (t != AV_NOPTS_VALUE && t >= window_.end) open.erase(index);
            going = PassPacket(*packet_, from, out_.streamFor[size_t(index)]);
        }
        av_packet_unref(packet_.get());
        if (!going) return;
    }
}

// Passes on the frames the decoder has ready; false when decoding is to stop.
bool DecodeStage::Receive() {
    for (;;) {
        const int got = avcodec_receive_frame(source_.decoder.get(), decoded_.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
        if (got < 0) return Stop("frame " + std::to_string(number_ + 1) + ": " + request_.input + ": " + AvError(got));
        ++number_;
        if (!Check(*decoded_)) return false;
        NoteChange(*decoded_);
        if (number_ >= window_.first && number_ <= window_.last && !Pass(*decoded_)) return false;
        av_frame_unref(decoded_.get());
        if (number_ >= window_.last) {
            windowDone_ = true;
            return false;
        }
    }
}

// The frame is whole and follows the last without a gap; where it ends is noted.
bool DecodeStage::Check(const AVFrame& frame) {
    if (frame.decode_error_flags || (frame.flags & AV_FRAME_FLAG_CORRUPT))
        return Stop("frame " + std::to_string(number_) + ": damaged in " + request_.input);
    // A frame thread's damage may reach only the log; the frames decoded
    // meanwhile come before it, and its error may yet come in its place.
    if (damagedFrame_ == 0 && !log_.DecoderDamage().empty()) damagedFrame_ = number_;
    const int64_t at = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
    const double base = av_q2d(source_.stream->time_base);
    if (at != AV_NOPTS_VALUE && constantRate_ && previousAt_ != AV_NOPTS_VALUE && at > previousAt_ &&
        double(at - previousAt_) * base > 1.5 * tally_.frameSeconds)
        return Stop("frame " + std::to_string(number_) + ": missing from " + request_.input + ": no picture from " +
                    Seconds(double(previousAt_ - videoStart_) * base + tally_.frameSeconds) + " to " +
                    Seconds(double(at - videoStart_) * base));
    if (at != AV_NOPTS_VALUE) previousAt_ = std::max(previousAt_ == AV_NOPTS_VALUE ? at : previousAt_, at);
    if (at != AV_NOPTS_VALUE) {
        const double lasts = frame.pkt_duration > 0 ? double(frame.pkt_duration) * base : tally_.frameSeconds;
        tally_.videoEnd = std::max(tally_.videoEnd, double(at - videoStart_) * base + lasts);
    }
    return true;
}

// A picture that changes size or format midway is told of once for each it
// changes to.
void DecodeStage::NoteChange(const AVFrame& frame) {
    if (frame.width == source_.width && frame.height == source_.height && frame.format == source_.format) return;
    const char* format = av_get_pix_fmt_name(AVPixelFormat(frame.format));
    const std::string size = std::to_string(frame.width) + "x" + std::to_string(frame.height) + " " +
                             (format ? format : "of an unknown format");
    if (!request_.quiet && changes_.insert(size).second)
        Say("frame " + std::to_string(number_) + ": the picture changes to " + size + " in " + request_.input +
            "; scaled to " + std::to_string(source_.width) + "x" + std::to_string(source_.height) + " as the first");
}

// The frame into the effect's picture, on to the render loop.
bool DecodeStage::Pass(AVFrame& frame) {
    PipeItem item;
    item.picture = pictures_.Take();
    try {
        // The frame goes on at the opened size: its alpha is the output's.
        Frame fitted = resizer_.Fit(frame);
        conversions_.ToEffect(*fitted, *item.picture);
        item.frame = std::move(fitted);
    } catch (const std::runtime_error& e) {
        return Stop("frame " + std::to_string(number_) + ": " + request_.input + ": " + e.what());
    }
    return pipes_.decoded.Push(std::move(item));
}

}  // namespace drelmo_cli
