#include "cli/movie/Demux.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

namespace drelmo_cli {

namespace {

// The video's duration in seconds, from the stream or the tag the Matroska muxer
// writes ("00:00:02.000000000"); 0 when unknown. The tag tells where the stream
// ends, counted from the file's zero: a video that starts later (B-frames held
// back beside another stream) lasts that much less.
double VideoSeconds(const AVStream& stream) {
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) return double(stream.duration) * av_q2d(stream.time_base);
    const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "DURATION", nullptr, 0);
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (!tag || std::sscanf(tag->value, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) return 0;
    const double start = stream.start_time != AV_NOPTS_VALUE ? double(stream.start_time) * av_q2d(stream.time_base) : 0;
    return std::max(0.0, hours * 3600.0 + minutes * 60.0 + seconds - start);
}

// The side data of the video's first frame, decoded from a second reading of the
// file: where a container keeps no HDR10 metadata of its own, the bitstream's SEI
// gives it to the frames. Nothing where that frame cannot be had.
HdrLevels FirstFrameLevels(const Source& source) {
    HdrLevels levels;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, source.file->url, nullptr, nullptr) < 0) return levels;
    const InputFile file(raw);
    const int index = source.stream->index;
    if (unsigned(index) >= raw->nb_streams) return levels;
    const AVCodec* codec = avcodec_find_decoder(source.stream->codecpar->codec_id);
    const Codec decoder(codec ? avcodec_alloc_context3(codec) : nullptr);
    const Packet packet(av_packet_alloc());
    const Frame frame(av_frame_alloc());
    if (!decoder || !packet || !frame || avcodec_parameters_to_context(decoder.get(), source.stream->codecpar) < 0) return levels;
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return levels;
    constexpr int MOST_PACKETS = 256;  // a first picture comes long before this
    bool got = false;
    for (int read = 0; !got && read < MOST_PACKETS && av_read_frame(raw, packet.get()) >= 0; ++read) {
        if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
            got = avcodec_receive_frame(decoder.get(), frame.get()) >= 0;
        av_packet_unref(packet.get());
    }
    if (!got && avcodec_send_packet(decoder.get(), nullptr) >= 0) got = avcodec_receive_frame(decoder.get(), frame.get()) >= 0;
    if (!got) return levels;
    if (const AVFrameSideData* d = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA))
        levels.display = *reinterpret_cast<const AVMasteringDisplayMetadata*>(d->data);
    if (const AVFrameSideData* d = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL))
        levels.light = *reinterpret_cast<const AVContentLightMetadata*>(d->data);
    return levels;
}

}  // namespace

Source OpenSource(const std::string& path, int threads) {
    Source source;
    AVFormatContext* raw = nullptr;
    if (const int e = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); e < 0)
        throw std::runtime_error(path + ": " + AvError(e));
    source.file.reset(raw);
    if (const int e = avformat_find_stream_info(raw, nullptr); e < 0) throw std::runtime_error(path + ": " + AvError(e));
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index == AVERROR_STREAM_NOT_FOUND) throw std::runtime_error(path + ": the movie has no video stream");
    if (index < 0 || !codec)
        throw std::runtime_error(path + ": no decoder here for its video (" +
                                 avcodec_get_name(raw->streams[index < 0 ? 0 : index]->codecpar->codec_id) + ")");
    source.stream = raw->streams[index];
    AVCodecContext* d = nullptr;
    const auto open = [&](int threadCount) {
        source.decoder.reset(avcodec_alloc_context3(codec));
        d = source.decoder.get();
        if (!d || avcodec_parameters_to_context(d, source.stream->codecpar) < 0) throw std::bad_alloc();
        d->pkt_timebase = source.stream->time_base;
        d->thread_count = threadCount;
        // A damaged frame is an error, not a picture patched up by concealment.
        d->err_recognition |= AV_EF_EXPLODE;
        return avcodec_open2(d, codec, nullptr);
    };
    // A decoder the system refuses its threads decodes on one.
    int opened = open(threads);
    if (opened == AVERROR(EAGAIN) && threads != 1) opened = open(1);
    if (opened < 0) throw std::runtime_error(path + ": " + AvError(opened));
    if (d->width <= 0 || d->height <= 0 || d->width > MAX_SIDE || d->height > MAX_SIDE)
        throw std::runtime_error(path + ": the video is " + std::to_string(d->width) + "x" + std::to_string(d->height) +
                                 "; the tool renders up to " + std::to_string(MAX_SIDE) + " a side");
    if (d->pix_fmt == AV_PIX_FMT_NONE) throw std::runtime_error(path + ": the video's pixel format is unknown");
    source.width = d->width;
    source.height = d->height;
    source.format = d->pix_fmt;
    return source;
}

Window WindowOf(const Source& source, bool trimmed, int64_t first, int64_t last) {
    const AVRational rate = av_guess_frame_rate(source.file.get(), source.stream, nullptr);
    const int64_t streamStart = source.stream->start_time == AV_NOPTS_VALUE
                                    ? 0
                                    : av_rescale_q(source.stream->start_time, source.stream->time_base, MICROSECONDS);
    const auto frameTime = [&](int64_t frames) {
        return rate.num > 0 ? streamStart + av_rescale_q(frames, av_inv_q(rate), MICROSECONDS) : streamStart;
    };
    Window window;
    window.trimmed = trimmed;
    window.first = first;
    window.last = last;
    window.start = window.trimmed ? frameTime(first - 1) : 0;
    window.end = window.trimmed && last != INT64_MAX ? frameTime(last) : INT64_MAX;
    window.origin = window.start;
    return window;
}

// Durations estimated from the bit rate are guesses, not declarations. An AVI's
// header counts a frame more than the file holds when its last frame is empty.
Declared DeclaredOf(const Source& source) {
    const AVFormatContext& input = *source.file;
    const AVRational rate = av_guess_frame_rate(source.file.get(), source.stream, nullptr);
    Declared declared;
    Tally& tally = declared.tally;
    tally.headerFrames = source.stream->nb_frames > 0 ? source.stream->nb_frames : 0;
    tally.headerCountsPackets = std::string(input.iformat->name) == "avi";
    // At a constant frame rate a frame follows the last one frame later; a longer
    // gap is frames lost in the file (a damaged or dropped packet), where the
    // movie declares no count (transport streams) or its count is intact. An
    // AVI's times are its packets' places, and an empty packet is a frame
    // repeated, not lost; its count tells instead.
    declared.constantRate = !tally.headerCountsPackets && source.stream->r_frame_rate.num > 0 &&
                            source.stream->avg_frame_rate.num > 0 &&
                            av_cmp_q(source.stream->r_frame_rate, source.stream->avg_frame_rate) == 0;
    tally.frameSeconds = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 0;
    if (input.duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        tally.videoSeconds = VideoSeconds(*source.stream);
        // Matroska declares where the movie ends, counted from zero, not how long
        // it lasts from its start.
        const bool declaresEnd = std::string(input.iformat->name).find("matroska") != std::string::npos;
        const double start = declaresEnd && input.start_time != AV_NOPTS_VALUE ? double(input.start_time) / AV_TIME_BASE : 0;
        if (input.duration != AV_NOPTS_VALUE && input.duration > 0)
            tally.movieSeconds = std::max(0.0, double(input.duration) / AV_TIME_BASE - start);
    }
    declared.frames = tally.headerFrames;
    if (declared.frames == 0 && tally.frameSeconds > 0 && tally.videoSeconds > 0)
        declared.frames = std::llround(tally.videoSeconds / tally.frameSeconds);
    return declared;
}

std::string StartTimecode(const AVFormatContext& input, const AVStream& video) {
    if (const AVDictionaryEntry* tc = av_dict_get(video.metadata, "timecode", nullptr, 0)) return tc->value;
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (const AVDictionaryEntry* tc = av_dict_get(input.streams[i]->metadata, "timecode", nullptr, 0))
            return tc->value;
    if (const AVDictionaryEntry* tc = av_dict_get(input.metadata, "timecode", nullptr, 0)) return tc->value;
    return "";
}

HdrLevels SourceLevels(const Source& source) {
    HdrLevels levels;
    size_t size = 0;
    if (const uint8_t* d = av_stream_get_side_data(source.stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
        d && size >= sizeof(AVMasteringDisplayMetadata))
        levels.display = *reinterpret_cast<const AVMasteringDisplayMetadata*>(d);
    if (const uint8_t* d = av_stream_get_side_data(source.stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
        d && size >= sizeof(AVContentLightMetadata))
        levels.light = *reinterpret_cast<const AVContentLightMetadata*>(d);
    const AVColorTransferCharacteristic transfer = source.decoder->color_trc;
    if (!levels.display && !levels.light && (transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67))
        return FirstFrameLevels(source);
    return levels;
}

}  // namespace drelmo_cli
