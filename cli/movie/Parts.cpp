#include "cli/movie/Parts.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cli/movie/Demux.h"
#include "cli/movie/Encode.h"
#include "cli/movie/Handles.h"
#include "cli/movie/Movies.h"
#include "cli/movie/Mux.h"
#include "cli/system/Console.h"
#include "cli/system/Staging.h"
#include "cli/system/Usage.h"

namespace drelmo_cli {

namespace {

namespace fs = std::filesystem;

// Throws UsageError where either end is not a movie.
void CheckMovies(const RenderRequest& request, const char* what) {
    if (!IsMoviePath(request.input) || !IsMoviePath(request.output))
        throw UsageError(std::string(what) + " movies into movies (and sequences into sequences); " +
                         request.input + " into " + request.output + " renders on one machine");
}

// Whether frames of the codec decode the same when the movie is cut between any
// two of them: each is a picture of its own, or the codec is lossless and each part
// starts on a key frame.
bool JoinsFromParts(AVCodecID id) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(id);
    if (!descriptor) return false;
    const int props = descriptor->props;
    // H.264 and HEVC can be lossless too, and predict frames either way.
    const bool losslessOnly = (props & AV_CODEC_PROP_LOSSLESS) && !(props & AV_CODEC_PROP_LOSSY);
    return (props & AV_CODEC_PROP_INTRA_ONLY) || (losslessOnly && !(props & AV_CODEC_PROP_REORDER));
}

}  // namespace

MoviePlan PlanMovieParts(const RenderRequest& request) {
    CheckHostAndDepth(request.host, request.depth);
    CheckMovies(request, "a farm renders");
    if (request.keepPartial) throw UsageError("--keep-partial: a farm's movie is joined from whole parts");
    OutputOf(request);
    MoviePlan plan;
    int64_t last;
    FrameRangeOf(request.frames, plan.first, last);
    av_log_set_level(AV_LOG_ERROR);
    const Source source = OpenSource(request.input, 1);
    const Window window = WindowOf(source, !request.frames.empty(), plan.first, last);
    const int64_t declared = DeclaredOf(source).frames;
    if (last == INT64_MAX && declared <= 0)
        throw UsageError(request.input + " does not say how many frames it holds, so they cannot be shared out; "
                         "give them with --frames A-B");
    plan.last = declared > 0 ? std::min(last, declared) : last;
    if (plan.last < plan.first)
        throw UsageError("--frames: " + request.input + " has " + std::to_string(declared) + " frames");
    // The encoder as the render chooses it, refused before anything is opened.
    RenderRequest quiet = request;
    quiet.quiet = true;
    const OutputFile container = OutputFor(request.output);
    const AVCodec& codec = *ChooseEncoder(*container, *source.stream->codecpar, quiet, request.output).codec;
    plan.encoder = codec.name;
    if (!JoinsFromParts(codec.id))
        throw UsageError(std::string(codec.name) + " (" + avcodec_get_name(codec.id) +
                         ") predicts frames from one another, so parts of its movie cannot be joined without "
                         "encoding them again; choose an intra-frame codec with --codec (prores_ks, dnxhd, ffv1, "
                         "png, mjpeg, qtrle) or render the movie on one machine with drelmo render");
    // The encoder and the container opened as the render opens them, into a
    // temporary that is never kept.
    const StagedFile trial(request.output);
    const Destination out = OpenDestination(request.output, source, request, trial.TemporaryPath(), 1, window);
    // MJPEG at a bit rate shares it out over the frames: each frame's quality
    // follows those before it, which a part does not have.
    if (codec.id == AV_CODEC_ID_MJPEG && !(out.encoder->flags & AV_CODEC_FLAG_QSCALE))
        throw UsageError(std::string(codec.name) + " at a bit rate gives each frame a quality that follows the frames "
                         "before it, so parts would not join into a single render's frames; give it a fixed quality: "
                         "--codec-opt flags=+qscale --codec-opt global_quality=N (118 for each step of ffmpeg's -q:v)");
    return plan;
}

namespace {

// A file's size and time of change.
std::string Stamp(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    const auto time = fs::last_write_time(path, error).time_since_epoch().count();
    return std::to_string(size) + '@' + std::to_string(time);
}

}  // namespace

std::string RenderFingerprint(const PluginSession& session, const RenderRequest& request) {
    const std::string tool = fs::read_symlink("/proc/self/exe").string(), module = session.Module().Path();
    std::string text = fs::absolute(request.input).string() + '\n' + Stamp(request.input) + '\n' + tool + '\n' +
                       Stamp(tool) + '\n' + module + '\n' + Stamp(module) + '\n' + fs::absolute(request.output).string() +
                       '\n' + request.host + '\n' + request.depth + '\n' + request.frames + '\n' + request.codec + '\n';
    for (const std::string& option : request.codecOptions) text += option + '\n';
    text += session.GivenValues();
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : text) {
        hash ^= uint8_t(c);
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

namespace {

// The parts' video, packet after packet, in the joined movie's time base.
class PartPackets {
public:
    // The packets go to the movie's video stream: `video`.
    PartPackets(const std::vector<MoviePart>& parts, const AVStream& video) : parts_(parts), video_(video) {}

    // Opens every part and checks that each is of the render `fingerprint` names
    // and holds one video stream of the movie's codec, size and set-up (extradata).
    // Throws std::runtime_error.
    void Open(const std::string& fingerprint, const AVCodecParameters& movie) {
        for (const MoviePart& part : parts_) {
            std::error_code error;
            if (!fs::exists(part.path, error)) throw std::runtime_error(part.path + ": the part is missing");
            AVFormatContext* raw = nullptr;
            if (const int e = avformat_open_input(&raw, part.path.c_str(), nullptr, nullptr); e < 0)
                throw std::runtime_error(part.path + ": " + AvError(e));
            files_.emplace_back(raw);
            const AVDictionaryEntry* of = av_dict_get(raw->metadata, PART_OF, nullptr, 0);
            if (raw->nb_streams != 1 || raw->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || !of)
                throw std::runtime_error(part.path + ": not a part of a farm's movie");
            if (of->value != fingerprint)
                throw std::runtime_error(part.path + ": a part of another render (its input, output, encoder, frames "
                                         "or the effect's values differ)");
            const AVCodecParameters& p = *raw->streams[0]->codecpar;
            if (p.codec_id != movie.codec_id || p.width != movie.width || p.height != movie.height ||
                p.extradata_size != movie.extradata_size ||
                (p.extradata_size > 0 && std::memcmp(p.extradata, movie.extradata, size_t(p.extradata_size)) != 0))
                throw std::runtime_error(part.path + ": " + avcodec_get_name(p.codec_id) + " " + std::to_string(p.width) +
                                         "x" + std::to_string(p.height) + " encoded otherwise than the movie's " +
                                         avcodec_get_name(movie.codec_id) + " " + std::to_string(movie.width) + "x" +
                                         std::to_string(movie.height));
        }
    }

    // The next packet into `packet`, for the movie's video stream and in its time
    // base; false at the end of the last part. Throws std::runtime_error where a
    // part does not read, holds other than its frames, or overlaps the part before.
    bool Next(AVPacket& packet) {
        while (index_ < files_.size()) {
            AVFormatContext& file = *files_[index_];
            const int read = av_read_frame(&file, &packet);
            if (read == 0) {
                av_packet_rescale_ts(&packet, file.streams[0]->time_base, video_.time_base);
                packet.stream_index = video_.index;
                if (packet.dts == AV_NOPTS_VALUE || (lastDts_ != AV_NOPTS_VALUE && packet.dts <= lastDts_))
                    throw std::runtime_error(Path() + ": its frames are not after those of the part before it");
                lastDts_ = packet.dts;
                ++inPart_;
                return true;
            }
            if (read != AVERROR_EOF || (file.pb && file.pb->error < 0))
                throw std::runtime_error(Path() + ": " + AvError(read == AVERROR_EOF ? file.pb->error : read));
            EndPart();
        }
        return false;
    }

    int64_t Frames() const { return frames_; }

private:
    const std::string& Path() const { return parts_[index_].path; }

    // A part read to its end holds exactly its frames.
    void EndPart() {
        int64_t first, last;
        FrameRangeOf(parts_[index_].frames, first, last);
        if (inPart_ != last - first + 1)
            throw std::runtime_error(Path() + ": holds " + std::to_string(inPart_) + " frames; frames " +
                                     parts_[index_].frames + " are " + std::to_string(last - first + 1));
        frames_ += inPart_;
        inPart_ = 0;
        ++index_;
    }

    const std::vector<MoviePart>& parts_;
    const AVStream& video_;
    std::vector<InputFile> files_;
    size_t index_ = 0;
    int64_t inPart_ = 0, frames_ = 0;
    int64_t lastDts_ = AV_NOPTS_VALUE;
};

// The time a packet for the output is written at, in microseconds; one without a
// time (AV_NOPTS_VALUE, the least of all) goes before every other.
int64_t WrittenAt(const AVPacket& packet, const AVFormatContext& output) {
    return PacketTime(packet, output.streams[packet.stream_index]->time_base);
}

void Write(Destination& out, AVPacket& packet, const std::string& path) {
    if (const int e = av_interleaved_write_frame(out.file.get(), &packet); e < 0)
        throw std::runtime_error(path + ": writing a packet of stream " + std::to_string(packet.stream_index) + ": " +
                                 AvError(e));
}

// The parts' video and the source's other streams, merged in time order as the
// muxer takes them.
void JoinPackets(Source& source, Destination& out, const Window& window, PartPackets& parts,
                 const RenderRequest& request) {
    Packet video(av_packet_alloc()), other(av_packet_alloc());
    if (!video || !other) throw std::bad_alloc();
    bool more = parts.Next(*video);
    const auto writeVideoUntil = [&](int64_t until) {
        while (more && WrittenAt(*video, *out.file) <= until) {
            Write(out, *video, request.output);
            more = parts.Next(*video);
        }
    };
    AVFormatContext& input = *source.file;
    // The source's video and the streams the movie leaves out are not read at all
    // where the demuxer can skip them (QuickTime's and MP4's can).
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (int(i) == source.stream->index || i >= out.streamFor.size() || out.streamFor[i] < 0)
            input.streams[i]->discard = AVDISCARD_ALL;
    for (int read; (read = av_read_frame(&input, other.get())) != AVERROR_EOF; av_packet_unref(other.get())) {
        if (read < 0) throw std::runtime_error(request.input + ": " + AvError(read));
        const int index = other->stream_index;
        if (PastWindow(*other, *input.streams[index], window)) break;
        const int to = size_t(index) < out.streamFor.size() ? out.streamFor[size_t(index)] : -1;
        if (index == source.stream->index || to < 0) continue;
        try {
            if (!CarryPacket(*other, *input.streams[index], to, window, out)) continue;
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(request.input + ": stream " + std::to_string(index) + ": " + e.what());
        }
        writeVideoUntil(WrittenAt(*other, *out.file));
        Write(out, *other, request.output);
    }
    if (input.pb && input.pb->error < 0) throw std::runtime_error(request.input + ": " + AvError(input.pb->error));
    writeVideoUntil(INT64_MAX);
}

}  // namespace

int RunJoinParts(const PluginSession& session, const RenderRequest& request, const std::vector<MoviePart>& parts) {
    const int threads = session.Threads();
    try {
        CheckMovies(request, "join-parts joins");
        if (parts.empty()) throw UsageError("join-parts needs the parts, in order: --part FILE --part-frames A-B …");
        OutputOf(request);
        int64_t first, last;
        FrameRangeOf(request.frames, first, last);
        av_log_set_level(AV_LOG_ERROR);
        Source source = OpenSource(request.input, threads);
        const Window window = WindowOf(source, !request.frames.empty(), first, last);
        SweepStaleTemporaries(request.output, request.quiet);
        StagedFile staged(request.output);
        Destination out = OpenDestination(request.output, source, request, staged.TemporaryPath(), threads, window);
        PartPackets packets(parts, *out.video);
        packets.Open(RenderFingerprint(session, request), *out.video->codecpar);
        JoinPackets(source, out, window, packets, request);
        FinishMovie(out, request.output);
        staged.Commit();
        if (!request.quiet)
            Say(std::to_string(packets.Frames()) + " frames joined from " + std::to_string(parts.size()) + " parts into " +
                request.output);
        return 0;
    } catch (const std::exception&) {
        return RenderFailed();
    }
}

}  // namespace drelmo_cli
