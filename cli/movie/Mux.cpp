/*
 * Puts packets into an output movie whose streams are already set up. DrainEncoder writes the
 * encoded video; CarryPacket readies other streams' packets, dropping those outside a trimmed
 * window and converting subtitles that need it. Both bring times into the output stream's time
 * base. PastWindow needs source times, so it must be asked before CarryPacket changes them.
 * FinishMovie follows the last packet, and CheckHeld follows that, as it reopens the closed file.
 */
#include "cli/movie/Mux.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace drelmo_cli {

bool SubtitleConversion::Convert(AVPacket& packet) {
    AVSubtitle subtitle{};
    int got = 0;
    if (const int e = avcodec_decode_subtitle2(decoder_.get(), &subtitle, &got, &packet); e < 0)
        throw std::runtime_error("a subtitle does not decode: " + AvError(e));
    if (!got) return false;
    std::vector<uint8_t> text(MOST_BYTES);
    const int size = subtitle.num_rects > 0 ? avcodec_encode_subtitle(encoder_.get(), text.data(), int(text.size()), &subtitle) : 0;
    avsubtitle_free(&subtitle);
    if (size < 0) throw std::runtime_error("a subtitle cannot be converted: " + AvError(size));
    if (size == 0) return false;
    // av_packet_unref clears the times and stream index along with the data, so they are saved
    // first and put back on the new packet.
    const int64_t pts = packet.pts, dts = packet.dts, duration = packet.duration;
    const int index = packet.stream_index;
    av_packet_unref(&packet);
    if (av_new_packet(&packet, size) < 0) throw std::bad_alloc();
    std::memcpy(packet.data, text.data(), size_t(size));
    packet.pts = pts;
    packet.dts = dts;
    packet.duration = duration;
    packet.stream_index = index;
    return true;
}

bool CarryPacket(AVPacket& packet, const AVStream& from, int to, const Window& window, Destination& out) {
    const int64_t at = packet.pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(packet.pts, from.time_base, MICROSECONDS);
    // A cover picture belongs to the whole movie, trimmed or not.
    const bool cover = from.disposition & AV_DISPOSITION_ATTACHED_PIC;
    // The window is half-open and judged by a packet's start: sound beginning before window.start
    // is dropped even if it lasts into the window.
    if (window.trimmed && !cover && (at == AV_NOPTS_VALUE || at < window.start || at >= window.end)) return false;
    if (window.trimmed && !cover) {
        // With window.start at 2000000 and a time base of 1/48000, the shift is 96000, so a pts of
        // 97024 becomes 1024.
        const int64_t shift = av_rescale_q(window.start, MICROSECONDS, from.time_base);
        packet.pts -= shift;
        if (packet.dts != AV_NOPTS_VALUE) packet.dts -= shift;
    }
    const int index = packet.stream_index;
    // Conversion comes before the rescale because its codecs were opened with the source's time
    // base, and the lookup needs the input index.
    if (const auto c = out.subtitles.find(index); c != out.subtitles.end())
        if (!c->second->Convert(packet)) return false;
    av_packet_rescale_ts(&packet, from.time_base, out.file->streams[to]->time_base);
    packet.stream_index = to;
    packet.pos = -1;
    return true;
}

int64_t PacketTime(const AVPacket& packet, AVRational timeBase) {
    const int64_t t = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    return t == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(t, timeBase, MICROSECONDS);
}

bool PastWindow(const AVPacket& packet, const AVStream& from, const Window& window) {
    constexpr int64_t INTERLEAVED = 10 * AV_TIME_BASE;
    const int64_t t = PacketTime(packet, from.time_base);
    // An open end is ruled out before the sum below, which would overflow. With an end of 5000000,
    // packets are past it from 15000000.
    if (!window.trimmed || window.end == INT64_MAX || t == AV_NOPTS_VALUE) return false;
    return t >= window.end + INTERLEAVED;
}

Drained DrainEncoder(Destination& out, AVPacket& packet, int64_t& packets) {
    Drained drained;
    for (;;) {
        const int got = avcodec_receive_packet(out.encoder.get(), &packet);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return drained;
        if (got < 0) {
            drained.encoderError = got;
            return drained;
        }
        av_packet_rescale_ts(&packet, out.encoder->time_base, out.video->time_base);
        packet.stream_index = out.video->index;
        ++packets;
        // The muxer takes the packet's data and leaves it blank, even on failure, so one packet
        // serves every round.
        if (const int e = av_interleaved_write_frame(out.file.get(), &packet); e < 0) {
            drained.muxerError = e;
            return drained;
        }
    }
}

void FinishMovie(Destination& out, const std::string& path) {
    if (const int e = av_write_trailer(out.file.get()); e < 0) throw std::runtime_error(path + ": " + AvError(e));
    if (out.file->pb) {
        // A failed buffered write may surface only here, as pb keeps the error, so it is checked
        // before pb is closed.
        if (out.file->pb->error < 0) throw std::runtime_error(path + ": " + AvError(out.file->pb->error));
        if (const int e = avio_closep(&out.file->pb); e < 0) throw std::runtime_error(path + ": " + AvError(e));
    }
}

void CheckHeld(const Destination& out, const std::string& written, const std::string& path, int64_t frames) {
    if (std::string(out.file->oformat->name) != "mxf" || frames <= 0) return;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, written.c_str(), nullptr, nullptr) < 0) throw std::runtime_error(path + ": does not open");
    const InputFile file(raw);
    // Its index tells how long its video is, in the video's own frames.
    const AVRational rate = out.encoder->framerate;
    int64_t held = -1;
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVStream& s = *raw->streams[i];
        if (s.codecpar->codec_type == AVMEDIA_TYPE_VIDEO && s.duration > 0 && rate.num > 0 && rate.den > 0)
            held = av_rescale_q(s.duration, s.time_base, av_inv_q(rate));
    }
    // At 25 frames a second, a duration of 98 in a 1/25 time base gives 98 held, too few for 100.
    // With no usable duration, held stays -1 and the check passes.
    if (held >= 0 && held < frames)
        throw std::runtime_error(path + ": the mxf muxer kept " + std::to_string(held) + " of the " +
                                 std::to_string(frames) + " frames; it writes a frame only with its sound, and the "
                                 "source's sound has a gap (damaged)");
}

}  // namespace drelmo_cli
