#include "cli/movie/Movies.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cli/media/Frames.h"
#include "cli/media/Images.h"
#include "cli/media/OutputOptions.h"
#include "cli/movie/Convert.h"
#include "cli/movie/Decode.h"
#include "cli/movie/Demux.h"
#include "cli/movie/Encode.h"
#include "cli/movie/FrameFiles.h"
#include "cli/movie/Handles.h"
#include "cli/movie/MovieLog.h"
#include "cli/movie/MovieOutcome.h"
#include "cli/movie/Parts.h"
#include "cli/movie/Mux.h"
#include "cli/movie/Pipe.h"
#include "cli/movie/RenderLoop.h"
#include "cli/movie/SequenceToMovie.h"
#include "cli/movie/Stage.h"
#include "cli/render/Render.h"
#include "cli/render/Sequences.h"
#include "cli/system/Console.h"
#include "cli/system/Signals.h"
#include "cli/system/Staging.h"
#include "cli/system/Text.h"
#include "cli/system/Usage.h"

namespace drelmo_cli {

namespace {

namespace fs = std::filesystem;

std::string MovieKinds() {
    std::string list;
    for (const char* e : MOVIE_EXTENSIONS) list += (list.empty() ? "" : ", ") + std::string(e);
    return list;
}

}  // namespace

bool IsMoviePath(const std::string& path) {
    const std::string extension = Lower(fs::path(path).extension().string());
    return std::find_if(std::begin(MOVIE_EXTENSIONS), std::end(MOVIE_EXTENSIONS),
                        [&](const char* e) { return extension == e; }) != std::end(MOVIE_EXTENSIONS);
}

void FrameRangeOf(const std::string& frames, int64_t& first, int64_t& last) {
    first = 1;
    last = INT64_MAX;
    if (frames.empty()) return;
    std::vector<int64_t> list;
    try {
        list = ParseFrameList(frames);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--frames: ") + e.what());
    }
    for (size_t i = 1; i < list.size(); ++i)
        if (list[i] != list[i - 1] + 1) throw UsageError("--frames: a movie takes one range of frames, A-B");
    if (list.front() < 1) throw UsageError("--frames: a movie's first frame is 1");
    first = list.front();
    last = list.back();
}

MovieOutput OutputOf(const RenderRequest& request) {
    if (!request.frameRate.empty())
        throw UsageError("--frame-rate is for movies made from an image sequence; a movie keeps its own");
    MovieOutput output;
    if (!IsMoviePath(request.output) && !IsFile(request.output)) output.sequence = FramePattern::Parse(request.output);
    if (!IsMoviePath(request.output) && !output.sequence)
        throw UsageError("the input is a movie, so the output is a movie file too (" + MovieKinds() +
                         ") or an image sequence with a frame number pattern, such as frames.####.exr");
    if (output.sequence) {
        if (!request.codec.empty() || !request.codecOptions.empty() || request.keepPartial)
            throw UsageError("--codec, --codec-opt and --keep-partial are for movies; image files take -d and --compression");
        try {
            output.frameFormat = OutputFormatFor(output.sequence->ForFrame(1));
        } catch (const std::invalid_argument& e) {
            throw UsageError(e.what());
        }
        CheckOutputOptions(request.written, output.frameFormat.name);
    } else if (!request.written.dataType.empty() || !request.written.compression.empty()) {
        throw UsageError("-d and --compression are for image files; a movie's encoder takes --codec and --codec-opt");
    }
    if (SameFile(request.input, request.output))
        throw UsageError(request.output + ": the output would overwrite the input");
    return output;
}

namespace {

// The file a render writes: the movie, or a farm task's part of it.
const std::string& WrittenPath(const RenderRequest& request) {
    return request.part.empty() ? request.output : request.part;
}

// The image sequence a movie is made from. Throws UsageError where the input is
// neither a movie nor a sequence.
FramePattern InputSequence(const RenderRequest& request) {
    const std::optional<FramePattern> frames = IsFile(request.input) ? std::nullopt : FramePattern::Parse(request.input);
    if (!frames)
        throw UsageError("the output is a movie, so the input is a movie too (" + MovieKinds() +
                         ") or an image sequence with a frame number pattern, such as shot.####.exr");
    return *frames;
}

// A movie output that --skip-existing finds there is left as it is, and said so.
bool LeftAsItIs(const RenderRequest& request, const MovieOutput& output) {
    std::error_code error;
    const std::string& written = WrittenPath(request);
    if (output.sequence || !request.skipExisting || !fs::exists(written, error)) return false;
    if (!request.quiet) Say(written + " is there; left as it is (--skip-existing)");
    return true;
}

// A farm's part: the frames of --part-frames, within those of the whole movie,
// timed as in it. Throws UsageError.
Window PartWindow(const Source& source, const Window& movie, const RenderRequest& request) {
    if (request.keepPartial) throw UsageError("--keep-partial: a farm's part is written whole or not at all");
    int64_t first, last;
    FrameRangeOf(request.partFrames, first, last);
    if (request.partFrames.empty() || first < movie.first || last > movie.last)
        throw UsageError("--part-frames: a range A-B within the movie's frames");
    Window part = WindowOf(source, true, first, last);
    part.origin = movie.origin;
    return part;
}

// The frames the render expects to reach, for its progress: those of the window
// that the movie says it holds, 0 where it does not say.
size_t FramesToRender(const Declared& declared, const Window& window) {
    const int64_t frames = declared.frames;
    return size_t(frames > 0 ? std::max<int64_t>(0, std::min(frames, window.last) - window.first + 1) : 0);
}

// The movie file opened under its temporary name, or, for an image sequence, the
// files' folder checked and no stream of the source's kept.
Destination OpenOutput(const PluginSession& session, const MovieOutput& output, const Source& source,
                       const RenderRequest& request, std::optional<StagedFile>& staged, int threads,
                       const Window& window) {
    SweepStaleTemporaries(output.sequence ? output.sequence->ForFrame(window.first) : WrittenPath(request), request.quiet);
    Destination out;
    if (!request.part.empty()) {
        staged.emplace(request.part);
        out = OpenPart(request.part, request.output, source, request, staged->TemporaryPath(), threads,
                       RenderFingerprint(session, request));
    } else if (output.sequence) {
        CheckFolders({output.sequence->ForFrame(window.first)});
        out.streamFor.assign(source.file->nb_streams, -1);
    } else {
        staged.emplace(request.output);
        out = OpenDestination(request.output, source, request, staged->TemporaryPath(), threads, window);
    }
    return out;
}

// Whatever happens in the render loop, the other two stages are stopped and joined.
struct Joined {
    Stage& reader;
    Stage& writer;
    Pipes& pipes;
    ~Joined() {
        pipes.Cancel();
        reader.Give(nullptr);
        writer.Give(nullptr);
        reader.Join();
        writer.Join();
    }
};

// The decoder's end, then the encoder's; a stop abandons both.
void JoinStages(Stage& reader, Stage& writer, Pipes& pipes) {
    if (StopSignal()) {
        pipes.cancel = true;
        pipes.decoded.Close();
    }
    reader.Join();
    pipes.encodable.Close();
    writer.Join();
    EndProgress();
}

// What became of the frames, for the judge.
MovieEnd EndOf(const RenderRequest& request, const MovieOutput& output, const Window& window, const DecodeStage& decode,
               const RenderLoop& loop, int64_t failedFiles, const MovieLog& log) {
    MovieEnd end;
    end.input = request.input;
    end.output = WrittenPath(request);
    end.frames = request.part.empty() ? request.frames : request.partFrames;
    end.sequence = bool(output.sequence);
    end.trimmed = window.trimmed;
    end.keepPartial = request.keepPartial;
    end.quiet = request.quiet;
    end.first = window.first;
    end.last = window.last;
    end.tally = decode.Read();
    end.written = loop.Written();
    end.skipped = loop.Skipped();
    end.failedFiles = failedFiles;
    end.failure = decode.Failure();
    end.damage = log.DemuxerDamage();
    return end;
}

// The render's end once every stage has ended: an interruption, a failure to
// write, or the judge's word on what was read and written, the movie finished
// where it says so.
int EndRender(const RenderRequest& request, const MovieOutput& output, const MovieEnd& end,
              const std::string& writeFailure, const DecodeStage& decode, const Source& source, Destination& out,
              std::optional<StagedFile>& staged) {
    if (const int signal = StopSignal()) {
        if (output.sequence)
            Say("interrupted; " + std::to_string(end.written - end.failedFiles) +
                " frames written whole, the rest not started");
        else
            Say("interrupted; " + WrittenPath(request) + " is not written");
        return 128 + signal;
    }
    if (!writeFailure.empty()) throw std::runtime_error(writeFailure);
    for (const auto& [index, packets] : decode.LateStreams())
        Say(std::to_string(packets) + (packets == 1 ? " packet" : " packets") + " of stream " + std::to_string(index) +
            " (" + avcodec_get_name(source.file->streams[index]->codecpar->codec_id) +
            "), which appeared after the movie was opened, are left out of " + WrittenPath(request));
    const MovieOutcome outcome = JudgeMovie(end);
    // A farm's part is whole or not there: the frames past the movie's end that
    // it was given are the farm's mistake, not frames to leave out.
    if (outcome.finish && (request.part.empty() || outcome.status == 0)) {
        FinishMovie(out, WrittenPath(request));
        CheckHeld(out, staged->TemporaryPath(), WrittenPath(request), end.written);
        staged->Commit();
    }
    if (!outcome.message.empty()) Say(outcome.message);
    return outcome.status;
}

}  // namespace

int RunMovieRender(PluginSession& session, const RenderRequest& request) {
    try {
        CheckHostAndDepth(request.host, request.depth);
        if (!request.part.empty() && (!IsMoviePath(request.input) || !IsMoviePath(request.output)))
            throw UsageError("--part: a farm's parts are of a movie rendered into a movie");
        if (!IsMoviePath(request.input)) return RunSequenceToMovie(session, request, InputSequence(request));
        const MovieOutput output = OutputOf(request);
        int64_t first, last;
        FrameRangeOf(request.frames, first, last);
        if (LeftAsItIs(request, output)) return 0;
        // The libraries' own chatter (encoder statistics, notices) is not for the
        // user; their errors are.
        av_log_set_level(AV_LOG_ERROR);
        MovieLog log;
        Stage reader("the decoder"), writer("the encoder");
        const int threads = session.Threads();
        Source source = OpenSource(request.input, threads);
        Window window = WindowOf(source, !request.frames.empty(), first, last);
        if (!request.part.empty()) window = PartWindow(source, window, request);
        std::optional<StagedFile> staged;
        Destination out = OpenOutput(session, output, source, request, staged, threads, window);
        const WorldChoice world = MovieWorld(source, request);
        const Conversions conversions(source, output.sequence ? nullptr : out.encoder.get(), world.layout, threads);
        std::optional<FrameFiles> files;
        if (output.sequence)
            files = FilesFor(*output.sequence, output.frameFormat, source, conversions.Kept(), conversions.Deep());
        Pictures pictures(conversions.Shape());
        const Declared declared = DeclaredOf(source);
        StartProgress(FramesToRender(declared, window), !request.quiet);
        // Three stages at once: a thread reads and decodes, this one converts and
        // renders, a third encodes and writes. Other streams' packets go through in
        // order with the frames, so the muxer sees them as they were read.
        Pipes pipes;
        DecodeStage decode(source, out, window, declared, conversions, pictures, pipes, log, request);
        EncodeStage encode(out, pipes, request);
        FileWriter fileWriter(pipes, request.output);
        RenderLoop loop(session, request, world.layout, conversions, pictures, pipes, source, out, window,
                        files ? &*files : nullptr);
        const Joined joined{reader, writer, pipes};
        reader.Give([&] { decode.Run(); });
        writer.Give([&] { files ? fileWriter.Run() : encode.Run(); });
        const AllowCleanStop cleanStop;
        loop.Run();
        JoinStages(reader, writer, pipes);
        const MovieEnd end = EndOf(request, output, window, decode, loop, fileWriter.FailedFiles(), log);
        return EndRender(request, output, end, files ? fileWriter.Failure() : encode.Failure(), decode, source, out,
                         staged);
    } catch (const std::exception&) {
        return RenderFailed();
    }
}

}  // namespace drelmo_cli
