#include "cli/movie/Mux.h"

extern "C" {
#include <libavutil/timecode.h>
}

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "cli/movie/Encode.h"
#include "cli/system/Console.h"
#include "cli/system/Usage.h"

namespace drelmo_cli {

namespace {

namespace fs = std::filesystem;

// The subtitle stream's conversion into the container's own text, or nothing where
// either kind is not text or no converter is here. The stream's parameters are set
// for the output's kind.
std::unique_ptr<SubtitleConversion> ConvertSubtitles(const AVStream& from, const AVOutputFormat& muxer, AVStream& to) {
    const AVCodecDescriptor* source = avcodec_descriptor_get(from.codecpar->codec_id);
    const AVCodecDescriptor* target = avcodec_descriptor_get(muxer.subtitle_codec);
    if (!source || !target || !(source->props & AV_CODEC_PROP_TEXT_SUB) || !(target->props & AV_CODEC_PROP_TEXT_SUB))
        return nullptr;
    const AVCodec* decoding = avcodec_find_decoder(source->id);
    const AVCodec* encoding = avcodec_find_encoder(target->id);
    if (!decoding || !encoding) return nullptr;
    Codec decoder(avcodec_alloc_context3(decoding)), encoder(avcodec_alloc_context3(encoding));
    if (!decoder || !encoder || avcodec_parameters_to_context(decoder.get(), from.codecpar) < 0) throw std::bad_alloc();
    decoder->pkt_timebase = from.time_base;
    if (avcodec_open2(decoder.get(), decoding, nullptr) < 0) return nullptr;
    encoder->time_base = from.time_base;
    if (decoder->subtitle_header_size > 0) {
        encoder->subtitle_header = static_cast<uint8_t*>(av_mallocz(size_t(decoder->subtitle_header_size) + 1));
        if (!encoder->subtitle_header) throw std::bad_alloc();
        std::memcpy(encoder->subtitle_header, decoder->subtitle_header, size_t(decoder->subtitle_header_size));
        encoder->subtitle_header_size = decoder->subtitle_header_size;
    }
    if (avcodec_open2(encoder.get(), encoding, nullptr) < 0 || avcodec_parameters_from_context(to.codecpar, encoder.get()) < 0)
        return nullptr;
    return std::make_unique<SubtitleConversion>(std::move(decoder), std::move(encoder));
}

// The timecode `frames` frames after the one given, at the frame rate; the same text
// where it is no timecode.
std::string LaterTimecode(const char* text, AVRational rate, int64_t frames) {
    AVTimecode timecode;
    if (frames <= 0 || av_timecode_init_from_string(&timecode, rate, text, nullptr) < 0) return text;
    char later[AV_TIMECODE_STR_SIZE];
    return av_timecode_make_string(&timecode, later, int(std::min<int64_t>(frames, INT32_MAX)));
}

void ShiftTimecode(AVDictionary** metadata, AVRational rate, int64_t frames) {
    if (const AVDictionaryEntry* tc = av_dict_get(*metadata, "timecode", nullptr, 0))
        av_dict_set(metadata, "timecode", LaterTimecode(tc->value, rate, frames).c_str(), 0);
}

// The chapters that fall within the window, moved to its start.
void CopyChapters(const AVFormatContext& input, AVFormatContext& output, const Window& window) {
    if (input.nb_chapters == 0) return;
    output.chapters = static_cast<AVChapter**>(av_calloc(input.nb_chapters, sizeof(AVChapter*)));
    if (!output.chapters) throw std::bad_alloc();
    for (unsigned i = 0; i < input.nb_chapters; ++i) {
        const AVChapter& from = *input.chapters[i];
        const int64_t shift = av_rescale_q(window.start, MICROSECONDS, from.time_base);
        const int64_t end = window.end == INT64_MAX ? INT64_MAX : av_rescale_q(window.end, MICROSECONDS, from.time_base);
        if (from.end <= shift || from.start >= end) continue;
        AVChapter* to = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (!to) throw std::bad_alloc();
        to->id = from.id;
        to->time_base = from.time_base;
        to->start = std::max(from.start, shift) - shift;
        to->end = std::min(from.end, end) - shift;
        av_dict_copy(&to->metadata, from.metadata, 0);
        output.chapters[output.nb_chapters++] = to;
    }
}

// The movie names whose container holds all the streams, for the advice when the
// one chosen cannot.
std::string ContainersHolding(const AVFormatContext& output) {
    std::string list;
    std::set<const AVOutputFormat*> seen;
    for (const char* extension : MOVIE_EXTENSIONS) {
        const AVOutputFormat* muxer = av_guess_format(nullptr, (std::string("movie") + extension).c_str(), nullptr);
        if (!muxer || muxer == output.oformat || !seen.insert(muxer).second) continue;
        bool all = true;
        for (unsigned i = 0; i < output.nb_streams && all; ++i)
            all = avformat_query_codec(muxer, output.streams[i]->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 1;
        if (all) list += (list.empty() ? "" : ", ") + std::string(extension);
    }
    return list;
}

// A cover picture (a video stream of one attached picture): MP4 keeps it as its
// cover, Matroska as an attachment its readers show as the cover again; other
// containers (QuickTime's among them) write none, so it is left out, and said so.
// The output stream its packet goes to, or -1 for none.
int AddCover(AVFormatContext& output, const AVStream& cover, unsigned index, const std::string& path) {
    const std::string muxer = output.oformat->name;
    const AVCodecID id = cover.codecpar->codec_id;
    const char* mime = id == AV_CODEC_ID_PNG ? "image/png" : id == AV_CODEC_ID_MJPEG ? "image/jpeg" : nullptr;
    const bool asCover = (muxer == "mp4" || muxer == "ipod") && mime;
    const bool asAttachment = muxer == "matroska" && mime && cover.attached_pic.size > 0;
    if (!asCover && !asAttachment) {
        Say(path + ": " + output.oformat->name + " files cannot hold the cover picture of stream " + std::to_string(index) +
            " (" + avcodec_get_name(id) + "); it is left out");
        return -1;
    }
    AVStream* copy = avformat_new_stream(&output, nullptr);
    if (!copy || avcodec_parameters_copy(copy->codecpar, cover.codecpar) < 0) throw std::bad_alloc();
    copy->codecpar->codec_tag = 0;
    copy->time_base = cover.time_base;
    copy->disposition = cover.disposition;
    av_dict_copy(&copy->metadata, cover.metadata, 0);
    if (asCover) return copy->index;
    // The picture itself is the attachment's data; it is written with the header.
    const int size = cover.attached_pic.size;
    copy->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    copy->disposition = 0;
    av_freep(&copy->codecpar->extradata);
    copy->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!copy->codecpar->extradata) throw std::bad_alloc();
    std::memcpy(copy->codecpar->extradata, cover.attached_pic.data, size_t(size));
    copy->codecpar->extradata_size = size;
    av_dict_set(&copy->metadata, "filename", id == AV_CODEC_ID_PNG ? "cover.png" : "cover.jpg", AV_DICT_DONT_OVERWRITE);
    av_dict_set(&copy->metadata, "mimetype", mime, AV_DICT_DONT_OVERWRITE);
    return -1;
}

// The encoded video's stream, with the source's rates, disposition, metadata and
// side data.
void AddVideoStream(Destination& out, const Source& source, const AVCodec& codec, const HdrLevels& levels,
                    AVRational aspect) {
    AVFormatContext* raw = out.file.get();
    out.video = avformat_new_stream(raw, nullptr);
    if (!out.video || avcodec_parameters_from_context(out.video->codecpar, out.encoder.get()) < 0) throw std::bad_alloc();
    out.video->time_base = out.encoder->time_base;
    out.video->avg_frame_rate = source.stream->avg_frame_rate;
    out.video->r_frame_rate = source.stream->r_frame_rate;
    out.video->sample_aspect_ratio = aspect;
    out.video->disposition = source.stream->disposition;
    av_dict_copy(&out.video->metadata, source.stream->metadata, 0);
    // The encoder tag names this encoder, as ffmpeg's does, not the source's.
    av_dict_set(&out.video->metadata, "encoder", (std::string(LIBAVCODEC_IDENT) + " " + codec.name).c_str(), 0);
    av_dict_copy(&raw->metadata, source.file->metadata, 0);
    // The stream's side data: the rotation the player is to show, HDR mastering
    // display and light levels.
    for (int i = 0; i < source.stream->nb_side_data; ++i) {
        const AVPacketSideData& data = source.stream->side_data[i];
        if (uint8_t* copy = av_stream_new_side_data(out.video, data.type, data.size))
            std::copy(data.data, data.data + data.size, copy);
    }
    // HDR10 metadata that only the frames carried goes to the container too.
    const auto add = [&](AVPacketSideDataType type, const auto& value) {
        if (value && !av_stream_get_side_data(out.video, type, nullptr))
            if (uint8_t* copy = av_stream_new_side_data(out.video, type, sizeof *value))
                std::memcpy(copy, &*value, sizeof *value);
    };
    add(AV_PKT_DATA_MASTERING_DISPLAY_METADATA, levels.display);
    add(AV_PKT_DATA_CONTENT_LIGHT_LEVEL, levels.light);
}

// A stream copied as it is. Another video the container cannot hold is left out,
// and said so, as is every stream of a container of pictures alone (.y4m); sound
// it cannot hold is refused when the muxer opens, with advice.
void AddCopiedStream(Destination& out, const Source& source, unsigned i, const std::string& path) {
    AVFormatContext* raw = out.file.get();
    const AVStream* stream = source.file->streams[i];
    const AVMediaType type = stream->codecpar->codec_type;
    const bool videoOnly = raw->oformat->audio_codec == AV_CODEC_ID_NONE && raw->oformat->subtitle_codec == AV_CODEC_ID_NONE;
    const bool held = Holds(*raw->oformat, stream->codecpar->codec_id);
    if (type != AVMEDIA_TYPE_ATTACHMENT && (videoOnly || (type == AVMEDIA_TYPE_VIDEO && !held))) {
        Say(path + ": " + raw->oformat->name + " files cannot hold stream " + std::to_string(i) + " (" +
            avcodec_get_name(stream->codecpar->codec_id) + " " + av_get_media_type_string(type) + "); it is left out");
        return;
    }
    AVStream* copy = avformat_new_stream(raw, nullptr);
    if (!copy || avcodec_parameters_copy(copy->codecpar, stream->codecpar) < 0) throw std::bad_alloc();
    copy->codecpar->codec_tag = 0;
    copy->time_base = stream->time_base;
    copy->disposition = stream->disposition;
    av_dict_copy(&copy->metadata, stream->metadata, 0);
    out.streamFor[i] = copy->index;
    if (type == AVMEDIA_TYPE_SUBTITLE && !held)
        if (auto conversion = ConvertSubtitles(*stream, *raw->oformat, *copy)) out.subtitles[int(i)] = std::move(conversion);
}

// Every other stream, copied as it is; a start timecode carried on a data track
// goes with the video, where the muxers look for it.
void AddCopiedStreams(Destination& out, const Source& source, const std::string& path) {
    const AVFormatContext& input = *source.file;
    out.streamFor.assign(input.nb_streams, -1);
    out.streamFor[size_t(source.stream->index)] = out.video->index;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream* stream = input.streams[i];
        if (stream == source.stream) continue;
        if (const AVDictionaryEntry* tc = av_dict_get(stream->metadata, "timecode", nullptr, 0))
            av_dict_set(&out.video->metadata, "timecode", tc->value, AV_DICT_DONT_OVERWRITE);
        const AVMediaType type = stream->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE &&
            type != AVMEDIA_TYPE_ATTACHMENT)
            continue;
        if (stream->codecpar->codec_id == AV_CODEC_ID_NONE && type != AVMEDIA_TYPE_ATTACHMENT)
            throw std::runtime_error(source.file->url + std::string(": its ") + av_get_media_type_string(type) +
                                     " stream " + std::to_string(i) + " names no codec; the movie is damaged");
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) {
            out.streamFor[i] = AddCover(*out.file, *stream, i, path);
            continue;
        }
        AddCopiedStream(out, source, i, path);
    }
}

// The file's own timecode goes with the video too; trimmed, the timecode is the
// first rendered frame's.
void CarryTimecode(Destination& out, const AVFormatContext& input, const Window& window) {
    AVFormatContext* raw = out.file.get();
    if (const AVDictionaryEntry* tc = av_dict_get(input.metadata, "timecode", nullptr, 0))
        av_dict_set(&out.video->metadata, "timecode", tc->value, AV_DICT_DONT_OVERWRITE);
    // The QuickTime muxer names the timecode track it makes after the video's
    // handler; without the name it writes its own for each ("VideoHandler",
    // "TimeCodeHandler"), as ffmpeg's own copy has them.
    if (const AVDictionaryEntry* handler = av_dict_get(out.video->metadata, "handler_name", nullptr, 0))
        if (av_dict_get(out.video->metadata, "timecode", nullptr, 0) && std::string(handler->value) == "VideoHandler")
            av_dict_set(&out.video->metadata, "handler_name", nullptr, 0);
    // Trimmed, the timecode is the first rendered frame's.
    if (window.trimmed) {
        ShiftTimecode(&out.video->metadata, out.encoder->framerate, window.first - 1);
        ShiftTimecode(&raw->metadata, out.encoder->framerate, window.first - 1);
    }
}

// The file opened under its temporary name and the header written: the muxer says
// here, before any frame, whether it can hold every stream.
void OpenMuxer(AVFormatContext& output, const std::string& path, const std::string& temporary) {
    AVFormatContext* raw = &output;
    if (!(raw->oformat->flags & AVFMT_NOFILE))
        if (const int error = avio_open(&raw->pb, temporary.c_str(), AVIO_FLAG_WRITE); error < 0)
            throw std::runtime_error(path + ": " + AvError(error));
    if (const int error = avformat_write_header(raw, nullptr); error < 0) {
        for (unsigned i = 0; i < raw->nb_streams; ++i) {
            const AVCodecParameters* p = raw->streams[i]->codecpar;
            if (avformat_query_codec(raw->oformat, p->codec_id, FF_COMPLIANCE_NORMAL) == 0) {
                const std::string others = ContainersHolding(*raw);
                throw UsageError(path + ": " + raw->oformat->name + " files cannot hold " + avcodec_get_name(p->codec_id) +
                                 " " + av_get_media_type_string(p->codec_type) +
                                 (p->codec_type == AVMEDIA_TYPE_VIDEO ? "; choose another --codec" : "") +
                                 (others.empty() ? "; no other container here holds every stream"
                                                 : "; a container that holds every stream: " + others));
            }
        }
        throw std::runtime_error(path + ": the " + raw->oformat->name + " muxer refuses the streams: " + AvError(error));
    }
}

}  // namespace

// Whether a muxer can hold a codec. Those that cannot say are taken at their word
// for sound and subtitles, as ffmpeg takes them; for video, MPEG's systems carry the
// kinds their players read (others become private data nothing decodes), and a
// muxer of decoded pictures (yuv4mpegpipe) its own.
bool Holds(const AVOutputFormat& muxer, AVCodecID id) {
    const int answer = avformat_query_codec(&muxer, id, FF_COMPLIANCE_NORMAL);
    // QuickTime's muxer writes video it has no tag for under its AVI tag (FFV1 in
    // .mov), which its own list does not tell.
    static const AVCodecTag* const RIFF[] = {avformat_get_riff_video_tags(), nullptr};
    if (answer == 0 && std::string(muxer.name) == "mov" && av_codec_get_tag(RIFF, id) != 0) return true;
    if (answer >= 0) return answer == 1;
    if (avcodec_get_type(id) != AVMEDIA_TYPE_VIDEO) return true;
    static const std::set<AVCodecID> TRANSPORT = {AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG4,
                                                  AV_CODEC_ID_H264,       AV_CODEC_ID_HEVC,       AV_CODEC_ID_VC1,
                                                  AV_CODEC_ID_DIRAC,      AV_CODEC_ID_CAVS};
    static const std::set<AVCodecID> PROGRAM = {AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG4,
                                                AV_CODEC_ID_H264};
    const std::string name = muxer.name;
    if (name == "mpegts") return TRANSPORT.count(id) > 0;
    if (name == "mpeg" || name == "vob" || name == "dvd" || name == "svcd" || name == "vcd") return PROGRAM.count(id) > 0;
    return muxer.video_codec != AV_CODEC_ID_WRAPPED_AVFRAME || id == AV_CODEC_ID_WRAPPED_AVFRAME;
}

namespace {

// The video's encoder chosen and opened for a file of `container`'s kind, and its
// stream added to the destination.
void AddEncodedVideo(Destination& out, const AVFormatContext& container, const Source& source,
                     const RenderRequest& request, const std::string& path, int threads) {
    const EncoderChoice choice = ChooseEncoder(container, *source.stream->codecpar, request, path);
    std::vector<std::pair<std::string, std::string>> options = CodecOptions(request.codecOptions);
    const AVPixelFormat format = EncoderFormat(*choice.codec, options, source.decoder->pix_fmt);
    const HdrLevels levels = SourceLevels(source);
    const AVRational aspect = av_guess_sample_aspect_ratio(source.file.get(), source.stream, nullptr);
    out.encoder = OpenEncoder(choice, format, options, source, request, levels, aspect, *container.oformat, threads);
    AddVideoStream(out, source, *choice.codec, levels, aspect);
}

}  // namespace

OutputFile OutputFor(const std::string& path, const char* format) {
    AVFormatContext* raw = nullptr;
    avformat_alloc_output_context2(&raw, nullptr, format, path.c_str());
    if (!raw) throw UsageError(path + ": no container format writes files named *" + fs::path(path).extension().string());
    return OutputFile(raw);
}

Destination OpenDestination(const std::string& path, const Source& source, const RenderRequest& request,
                            const std::string& temporary, int threads, const Window& window) {
    Destination out;
    out.file = OutputFor(path);
    AVFormatContext* raw = out.file.get();
    AddEncodedVideo(out, *raw, source, request, path, threads);
    AddCopiedStreams(out, source, path);
    CarryTimecode(out, *source.file, window);
    CopyChapters(*source.file, *raw, window);
    OpenMuxer(*raw, path, temporary);
    return out;
}

Destination OpenPart(const std::string& part, const std::string& path, const Source& source,
                     const RenderRequest& request, const std::string& temporary, int threads,
                     const std::string& fingerprint) {
    // The encoder is set up for the movie's own container, as a single render's
    // is; the part's container keeps its packets and their times exactly.
    const OutputFile movie = OutputFor(path);
    Destination out;
    out.file = OutputFor(part, PART_FORMAT);
    AddEncodedVideo(out, *movie, source, request, path, threads);
    const AVCodecID id = out.video->codecpar->codec_id;
    if (av_codec_get_tag(out.file->oformat->codec_tag, id) == 0) {
        // A codec the part's container has no name for (QuickTime Animation) goes
        // under the movie's own name for it.
        out.video->codecpar->codec_tag = movie->oformat->codec_tag ? av_codec_get_tag(movie->oformat->codec_tag, id) : 0;
        if (out.video->codecpar->codec_tag == 0)
            throw UsageError(path + ": a farm cannot carry " + avcodec_get_name(id) + " video in parts");
    }
    av_dict_set(&out.file->metadata, PART_OF, fingerprint.c_str(), 0);
    out.streamFor.assign(source.file->nb_streams, -1);
    OpenMuxer(*out.file, part, temporary);
    return out;
}

}  // namespace drelmo_cli
