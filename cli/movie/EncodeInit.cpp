#include "cli/movie/Encode.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "cli/system/Console.h"
#include "cli/system/Usage.h"

namespace drelmo_cli {

namespace {

// The encoder of the source's codec family, at its depth and chroma.
const char* FamilyEncoder(AVCodecID source) {
    static const std::pair<AVCodecID, const char*> FAMILIES[] = {{AV_CODEC_ID_H264, "libx264"},
                                                                 {AV_CODEC_ID_HEVC, "libx265"},
                                                                 {AV_CODEC_ID_PRORES, "prores_ks"},
                                                                 {AV_CODEC_ID_DNXHD, "dnxhd"},
                                                                 {AV_CODEC_ID_FFV1, "ffv1"},
                                                                 {AV_CODEC_ID_AV1, "libsvtav1"}};
    for (const auto& [id, encoder] : FAMILIES)
        if (id == source) return encoder;
    return nullptr;
}

std::string FormatList(const AVPixelFormat* formats) {
    std::string list;
    for (const AVPixelFormat* f = formats; f && *f != AV_PIX_FMT_NONE; ++f)
        list += (list.empty() ? "" : ", ") + std::string(av_get_pix_fmt_name(*f));
    return list;
}

// The source's video bit rate in bits a second: the stream's own, else what the
// container's leaves after the other streams'; 0 where neither is known.
int64_t SourceVideoRate(const AVFormatContext& file, const AVStream& video) {
    if (video.codecpar->bit_rate > 0) return video.codecpar->bit_rate;
    if (file.bit_rate <= 0) return 0;
    int64_t others = 0;
    for (unsigned i = 0; i < file.nb_streams; ++i)
        if (file.streams[i] != &video) others += std::max<int64_t>(file.streams[i]->codecpar->bit_rate, 0);
    return file.bit_rate > others ? file.bit_rate - others : 0;
}

bool Lossy(AVCodecID id) {
    const AVCodecDescriptor* described = avcodec_descriptor_get(id);
    return described && (described->props & AV_CODEC_PROP_LOSSY);
}

// A `key=value:key=value` list of an encoder's own parameters (x265-params) with
// ours added where the user's list lacks the key: the user's keys win.
std::string MergedParams(const std::string& user, const std::vector<std::pair<std::string, std::string>>& ours) {
    std::set<std::string> keys;
    for (size_t start = 0; start < user.size();) {
        const size_t end = std::min(user.find(':', start), user.size());
        const std::string item = user.substr(start, end - start);
        keys.insert(item.substr(0, item.find('=')));
        start = end + 1;
    }
    std::string merged = user;
    for (const auto& [key, value] : ours)
        if (!keys.count(key)) merged += (merged.empty() ? "" : ":") + key + "=" + value;
    return merged;
}

// Whether the user's options choose the rate or the quality themselves, in the
// context's options or within an encoder's own parameter list.
bool RateChosen(const std::vector<std::pair<std::string, std::string>>& options) {
    static const std::set<std::string> RATE_KEYS = {"b", "crf", "qp", "q", "qscale", "global_quality", "cq", "lossless"};
    for (const auto& [key, value] : options) {
        if (RATE_KEYS.count(key)) return true;
        if (key == "x265-params" || key == "svtav1-params" || key == "aom-params")
            for (const char* inner : {"crf=", "qp=", "bitrate=", "tbr=", "lossless", "cq-level="})
                if (value.find(inner) != std::string::npos) return true;
    }
    return false;
}

// x265's own parameters for HDR10 metadata: primaries and white point in units of
// 0.00002, luminances in units of 0.0001 cd/m², as its master-display takes them.
std::vector<std::pair<std::string, std::string>> X265Levels(const HdrLevels& levels) {
    std::vector<std::pair<std::string, std::string>> params;
    const auto units = [](AVRational q, double per) { return std::to_string(std::llround(av_q2d(q) * per)); };
    const auto point = [&](const char* name, const AVRational xy[2]) {
        std::string text = name;
        text += "(";
        text += units(xy[0], 50000);
        text += ",";
        text += units(xy[1], 50000);
        return text + ")";
    };
    if (levels.display && levels.display->has_primaries && levels.display->has_luminance) {
        const AVMasteringDisplayMetadata& m = *levels.display;
        // FFmpeg keeps the primaries red, green, blue; x265 takes them green, blue, red.
        params.emplace_back("master-display", point("G", m.display_primaries[1]) + point("B", m.display_primaries[2]) +
                                                  point("R", m.display_primaries[0]) + point("WP", m.white_point) +
                                                  "L(" + units(m.max_luminance, 10000) + "," +
                                                  units(m.min_luminance, 10000) + ")");
    }
    if (levels.light)
        params.emplace_back("max-cll", std::to_string(levels.light->MaxCLL) + "," + std::to_string(levels.light->MaxFALL));
    if (!params.empty()) {
        params.emplace_back("hdr10", "1");
        // Every keyframe carries the metadata, so a player that seeks finds it.
        params.emplace_back("repeat-headers", "1");
    }
    return params;
}

// The encoder's picture: the source's size, rate, colour and fields.
void SetPicture(AVCodecContext& e, const AVCodec& codec, AVPixelFormat format, const Source& source, AVRational aspect) {
    const AVCodecParameters& in = *source.stream->codecpar;
    const AVCodecContext& decoder = *source.decoder;
    e.width = source.width;
    e.height = source.height;
    e.pix_fmt = format;
    // The container's aspect where it states one, as players show it.
    e.sample_aspect_ratio = aspect;
    e.framerate = av_guess_frame_rate(source.file.get(), source.stream, nullptr);
    // Encoders count in frames where the rate is constant, as their rate control
    // assumes (libvpx takes a container's 1/1000 for a thousand frames a
    // second); those of a fixed set of frame rates (MPEG-1 and -2) always do.
    const bool constant = e.framerate.num > 0 && e.framerate.den > 0 && source.stream->avg_frame_rate.num > 0 &&
                          av_cmp_q(source.stream->r_frame_rate, source.stream->avg_frame_rate) == 0;
    e.time_base = codec.supported_framerates || constant ? av_inv_q(e.framerate) : source.stream->time_base;
    e.color_primaries = decoder.color_primaries;
    e.color_trc = decoder.color_trc;
    e.colorspace = decoder.colorspace;
    e.color_range = decoder.color_range;
    e.chroma_sample_location = decoder.chroma_sample_location;
    e.field_order = in.field_order;
    // Interlaced pictures are coded as fields, as they came.
    if (in.field_order != AV_FIELD_PROGRESSIVE && in.field_order != AV_FIELD_UNKNOWN)
        e.flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
}

// What the encoder is opened with besides the user's options.
struct Tuning {
    int64_t rate = 0;  // the source's bit rate, for a lossy encoder of a lossy source; 0 for the encoder's own
    std::vector<std::pair<std::string, std::string>> x265;  // x265's own parameters
};

// The user's options, the source's profile and rate, and the encoders' own
// defaults for `threadCount` threads, into `chosen`.
void ChooseOptions(AVDictionary*& chosen, const EncoderChoice& choice,
                   const std::vector<std::pair<std::string, std::string>>& options, const AVCodecParameters& in,
                   const RenderRequest& request, const Tuning& tuning, int threadCount) {
    const std::string encoderName = choice.codec->name;
    av_dict_free(&chosen);
    for (const auto& [key, value] : options) av_dict_set(&chosen, key.c_str(), value.c_str(), 0);
    // The same profile as the source's, within its family (ProRes 4444 stays 4444).
    if (request.codec.empty() && choice.family && in.profile >= 0 &&
        (in.codec_id == AV_CODEC_ID_PRORES || in.codec_id == AV_CODEC_ID_DNXHD))
        av_dict_set_int(&chosen, "profile", in.profile, AV_DICT_DONT_OVERWRITE);
    if (tuning.rate > 0) av_dict_set_int(&chosen, "b", tuning.rate, 0);
    // AV1 at a preset that keeps up with the other stages: 1080p at tens of
    // frames a second on a workstation; libaom, where chosen, likewise.
    if (encoderName == "libsvtav1") av_dict_set(&chosen, "preset", "8", AV_DICT_DONT_OVERWRITE);
    if (encoderName == "libaom-av1") {
        av_dict_set(&chosen, "cpu-used", "6", AV_DICT_DONT_OVERWRITE);
        av_dict_set(&chosen, "row-mt", "1", AV_DICT_DONT_OVERWRITE);
        av_dict_set(&chosen, "tiles", "2x2", AV_DICT_DONT_OVERWRITE);
    }
    if (encoderName == "libx265") {
        std::vector<std::pair<std::string, std::string>> params = tuning.x265;
        params.emplace_back("pools", std::to_string(threadCount));
        const AVDictionaryEntry* user = av_dict_get(chosen, "x265-params", nullptr, 0);
        av_dict_set(&chosen, "x265-params", MergedParams(user ? user->value : "", params).c_str(), 0);
    }
}

// The source's quality: a lossy encoder is given the lossy source's bit rate
// unless the user chose a rate or quality. ProRes and DNxHD choose theirs by
// profile (DNxHD's own profile by one of its table's nominal rates, which the
// user gives).
Tuning TuningFor(const AVCodec& codec, const std::vector<std::pair<std::string, std::string>>& options,
                 const Source& source, const HdrLevels& levels) {
    const AVCodecParameters& in = *source.stream->codecpar;
    const std::string encoderName = codec.name;
    Tuning tuning;
    const bool byProfile = codec.id == AV_CODEC_ID_PRORES || codec.id == AV_CODEC_ID_DNXHD;
    tuning.rate = Lossy(in.codec_id) && Lossy(codec.id) && !byProfile && !RateChosen(options)
                      ? SourceVideoRate(*source.file, *source.stream)
                      : 0;
    if (encoderName == "libx265") {
        tuning.x265 = X265Levels(levels);
        // x265 prints its own report unless told otherwise.
        tuning.x265.emplace_back("log-level", "error");
    }
    // SVT-AV1 prints its configuration unless its log says otherwise.
    if (encoderName == "libsvtav1") setenv("SVT_LOG", "1", 0);
    return tuning;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> CodecOptions(const std::vector<std::string>& texts) {
    std::vector<std::pair<std::string, std::string>> options;
    for (const std::string& text : texts) {
        const size_t equals = text.find('=');
        if (equals == std::string::npos || equals == 0)
            throw UsageError("--codec-opt: '" + text + "' is not key=value");
        options.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    return options;
}

AVPixelFormat EncoderFormat(const AVCodec& codec, std::vector<std::pair<std::string, std::string>>& options,
                            AVPixelFormat source) {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    for (auto it = options.begin(); it != options.end();) {
        if (it->first != "pix_fmt") {
            ++it;
            continue;
        }
        format = av_get_pix_fmt(it->second.c_str());
        if (format == AV_PIX_FMT_NONE) throw UsageError("--codec-opt: pix_fmt=" + it->second + " is no pixel format");
        it = options.erase(it);
    }
    const AVPixelFormat* formats = codec.pix_fmts;
    const bool known = [&] {
        for (const AVPixelFormat* f = formats; f && *f != AV_PIX_FMT_NONE; ++f)
            if (*f == format) return true;
        return !formats;
    }();
    if (format != AV_PIX_FMT_NONE && !known)
        throw UsageError(std::string("--codec-opt: ") + codec.name + " cannot take pix_fmt=" + av_get_pix_fmt_name(format) +
                         "; it takes " + FormatList(formats));
    if (format == AV_PIX_FMT_NONE) {
        format = source;
        bool taken = !formats;
        for (const AVPixelFormat* f = formats; f && *f != AV_PIX_FMT_NONE; ++f) taken = taken || *f == format;
        if (!taken) {
            const bool alpha = av_pix_fmt_desc_get(source)->flags & AV_PIX_FMT_FLAG_ALPHA;
            format = avcodec_find_best_pix_fmt_of_list(formats, source, alpha, nullptr);
        }
    }
    return format;
}

EncoderChoice ChooseEncoder(const AVFormatContext& output, const AVCodecParameters& in, const RenderRequest& request,
                            const std::string& path) {
    const char* family = FamilyEncoder(in.codec_id);
    const std::string name = !request.codec.empty() ? request.codec : family ? family : "";
    const AVCodec* codec = name.empty() ? avcodec_find_encoder(in.codec_id) : avcodec_find_encoder_by_name(name.c_str());
    // A container that cannot hold the source's codec takes its own default
    // (MPEG-2 in a transport stream, decoded pictures in .y4m), as does raw video
    // (from .y4m) in a container of coded video.
    const bool rawSource = in.codec_id == AV_CODEC_ID_RAWVIDEO || in.codec_id == AV_CODEC_ID_WRAPPED_AVFRAME;
    const AVCodecID own = output.oformat->video_codec;
    const bool rawOutput = own == AV_CODEC_ID_RAWVIDEO || own == AV_CODEC_ID_WRAPPED_AVFRAME;
    if (request.codec.empty() && (!codec || !Holds(*output.oformat, codec->id) || (rawSource && !rawOutput)))
        if (const AVCodec* ownEncoder = avcodec_find_encoder(own); ownEncoder && ownEncoder->type == AVMEDIA_TYPE_VIDEO) {
            if (!request.quiet && codec && ownEncoder != codec)
                Say(path + ": the source's " + avcodec_get_name(in.codec_id) + " video goes into " + output.oformat->name +
                    " files as " + ownEncoder->name + " (--codec chooses another)");
            codec = ownEncoder;
            family = nullptr;
        }
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) {
        if (!request.codec.empty()) throw UsageError("--codec: no video encoder named '" + request.codec + "' here");
        throw UsageError(std::string("no encoder here for the source's ") + avcodec_get_name(in.codec_id) +
                         (name.empty() ? "" : " (" + name + " is missing)") + "; choose one with --codec");
    }
    return {codec, family};
}

Codec OpenEncoder(const EncoderChoice& choice, AVPixelFormat format,
                  const std::vector<std::pair<std::string, std::string>>& options, const Source& source,
                  const RenderRequest& request, const HdrLevels& levels, AVRational aspect, const AVOutputFormat& muxer,
                  int threads) {
    const AVCodec& codec = *choice.codec;
    const Tuning tuning = TuningFor(codec, options, source, levels);
    AVDictionary* chosen = nullptr;
    std::unique_ptr<AVDictionary*, void (*)(AVDictionary**)> owner(&chosen, av_dict_free);
    Codec encoder;
    const auto open = [&](int threadCount) {
        encoder.reset(avcodec_alloc_context3(&codec));
        AVCodecContext* e = encoder.get();
        if (!e) throw std::bad_alloc();
        SetPicture(*e, codec, format, source, aspect);
        // x265 takes the context's threads as frames coded at once, which costs a
        // short clip decibels; its pool of that many threads picks fewer. x264
        // keeps its cores busy with half as many frames again in flight, as its own
        // automatic choice (and so ffmpeg's) has it.
        const std::string name = codec.name;
        e->thread_count = name == "libx265" ? 0 : name == "libx264" && threadCount > 1 ? threadCount * 3 / 2 : threadCount;
        if (muxer.flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ChooseOptions(chosen, choice, options, *source.stream->codecpar, request, tuning, threadCount);
        return avcodec_open2(e, &codec, &chosen);
    };
    // An encoder the system refuses its threads encodes on one; one that cannot have
    // even that is no mistake of the user's.
    int opened = open(threads);
    if (opened == AVERROR(EAGAIN) && threads != 1) opened = open(1);
    if (opened == AVERROR(EAGAIN) || opened == AVERROR(ENOMEM))
        throw std::runtime_error(std::string(codec.name) + " cannot start: " + AvError(opened));
    if (opened < 0)
        throw UsageError(std::string(codec.name) + " cannot encode " + std::to_string(encoder->width) + "x" +
                         std::to_string(encoder->height) + " " + av_get_pix_fmt_name(format) +
                         " video with these options: " + AvError(opened));
    if (const AVDictionaryEntry* left = av_dict_get(chosen, "", nullptr, AV_DICT_IGNORE_SUFFIX))
        throw UsageError(std::string("--codec-opt: ") + codec.name + " has no option '" + left->key + "'");
    return encoder;
}

}  // namespace drelmo_cli
