/*
 * Renders image files and sequences through a plugin session, and describes the plugin's
 * parameters as a table or as JSON. A render request first becomes a plan of input and output
 * pairs; jobs already written are then dropped if asked, and the rest go through a pipeline that
 * reads ahead on one lane, renders on the calling thread and writes on others. Results and errors
 * come back from the lanes through futures, so the tally is touched by the calling thread alone.
 * The planning step also serves callers that want just the list of frames. Movies branch off
 * before any of this.
 */
#include "cli/commands/Commands.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/media/Frames.h"
#include "cli/media/Images.h"
#include "cli/media/OutputOptions.h"
#include "cli/movie/Movies.h"
#include "cli/system/Console.h"
#include "cli/system/Lane.h"
#include "cli/system/Signals.h"
#include "cli/system/Staging.h"

namespace drelmo_cli {

using hostsim::HostApp;
using hostsim::PixelLayout;
using hostsim::World;

namespace {

namespace fs = std::filesystem;

// A frame read ahead of its render: the file, or why it could not be read.
struct LoadedFrame {
    ImageFile file;
    std::string error;
};

// Runs on the reader lane. A failure is kept as text so that the render loop can report it when
// that frame's turn comes.
LoadedFrame Load(const std::string& path) {
    LoadedFrame frame;
    try {
        frame.file = ReadImageFile(path);
    } catch (const std::exception& e) {
        frame.error = e.what();
    }
    return frame;
}

// Writes a rendered file; gives the error, or nothing.
std::string Write(const std::string& path, const std::vector<FileImage>& images) {
    // Runs on a writer lane. Returning the error as text lets finishWrite count the frame from the
    // future's value, with no handler of its own.
    try {
        WriteImageFile(path, images);
        return std::string();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace

namespace {

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace

namespace {

// One frame of a render of files: its number in a sequence, and its paths.
struct FileJob {
    // Empty for a single file, whose error messages then carry no frame prefix.
    std::optional<int64_t> frame;
    std::string in, out;
};

// What a render of files will do, checked before any file is touched.
struct FilePlan {
    // True when the input was a frame pattern; each job then has a frame number.
    bool sequence = false;
    std::vector<FileJob> jobs;
    // Taken from the first job's output and used for the whole run.
    OutputFormat format;
};

// The frames a request names, each with its input and output paths; throws
// UsageError where the input and output do not pair up.
std::vector<FileJob> JobsFor(const RenderRequest& request, bool& sequence) {
    // A path that exists as a file is a file, whatever characters it holds; then
    // so is the output.
    const bool inputIsFile = IsFile(request.input);
    const auto inPattern = inputIsFile ? std::nullopt : FramePattern::Parse(request.input);
    // The output is literal in two cases: the input is a real file whose own name looks like a
    // pattern, or the output already exists as a file. A plain input file with the output
    // out.####.exr is neither, so the output is parsed and then refused below as a sequence.
    const bool outputLiteral = (inputIsFile && FramePattern::Parse(request.input)) || IsFile(request.output);
    const auto outPattern = outputLiteral ? std::nullopt : FramePattern::Parse(request.output);
    std::vector<FileJob> jobs;
    sequence = inPattern.has_value();
    if (inPattern) {
        if (!outPattern) throw UsageError("the input is a sequence, so the output needs a frame number pattern too");
        // Both patterns are filled in with the same number, so frame 12 of the input becomes frame
        // 12 of the output.
        for (int64_t f : SequenceFrames(*inPattern, request)) jobs.push_back({f, inPattern->ForFrame(f), outPattern->ForFrame(f)});
        return jobs;
    }
    if (!request.frames.empty()) throw UsageError("--frames needs an input with a frame number pattern");
    if (outPattern)
        throw UsageError("the input is one file, so the output is one file too, but " + request.output +
                         " names a sequence");
    jobs.push_back({std::nullopt, request.input, request.output});
    return jobs;
}

// Sweeps the outputs' folders of stale temporaries only when `sweep` says so: a
// plan made for another machine to render touches nothing here.
FilePlan PlanFiles(const RenderRequest& request, bool sweep = true) {
    CheckHostAndDepth(request.host, request.depth);
    if (!request.codec.empty() || !request.codecOptions.empty() || request.keepPartial)
        throw UsageError("--codec, --codec-opt and --keep-partial are for movies; image files take -d and --compression");
    if (!request.frameRate.empty()) throw UsageError("--frame-rate is for movies made from an image sequence");
    FilePlan plan;
    plan.jobs = JobsFor(request, plan.sequence);
    try {
        // front() needs at least one job: a single file gives one, and a sequence relies on
        // SequenceFrames giving a frame. A format that is not accepted is turned into a usage
        // mistake here.
        plan.format = OutputFormatFor(plan.jobs.front().out);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    CheckOutputOptions(request.written, plan.format.name);
    // The whole list is compared before rendering starts, so a clash at the last frame stops the
    // run before the first is written.
    for (const FileJob& job : plan.jobs)
        if (SameFile(job.in, job.out)) throw UsageError(job.out + ": the output would overwrite the input");
    std::vector<std::string> outputs;
    for (const FileJob& job : plan.jobs) outputs.push_back(job.out);
    CheckFolders(outputs);
    // Comes after the checks, so a request refused above never gets as far as removing anything.
    if (sweep)
        for (const std::string& out : outputs) SweepStaleTemporaries(out, request.quiet);
    return plan;
}

// Leaves out the jobs whose output is there already; gives how many.
size_t SkipWritten(std::vector<FileJob>& jobs) {
    // If exists() itself fails it gives false and sets the error code, so a job whose output
    // cannot be examined is kept and rendered. The order of the jobs is kept too.
    std::vector<FileJob> remaining;
    for (const FileJob& job : jobs) {
        std::error_code error;
        if (!fs::exists(job.out, error)) remaining.push_back(job);
    }
    // Must be worked out before the swap, while jobs still holds the full list.
    const size_t skipped = jobs.size() - remaining.size();
    jobs.swap(remaining);
    return skipped;
}

// A frame counts as rendered once its write has come back without an error; failed covers reading,
// rendering and writing. RunRender fills in skipped.
struct FileTally {
    size_t rendered = 0, skipped = 0, failed = 0;
};

// Renders the jobs in order. File work overlaps pixel work: the next frame is read
// on one lane and the previous one written on another while the current one renders.
// A frame that fails is said and counted, and the next goes on; a stop signal ends
// the run after the frame in hand.
void RenderJobs(PluginSession& session, const RenderRequest& request, const FilePlan& plan, FileTally& tally) {
    const std::vector<FileJob>& jobs = plan.jobs;
    const auto report = [&](const FileJob& job, const std::string& message) {
        ++tally.failed;
        Say(job.frame ? "frame " + std::to_string(*job.frame) + ": " + message : message);
    };
    // Texts already shown: insert() reports true for a new text only, so a note raised by a
    // hundred frames is said once.
    std::set<std::string> noted;
    const auto note = [&](const std::string& text) {
        if (!request.quiet && noted.insert(text).second) Say(text);
    };
    Lane reader;
    // The path is copied into the task, which therefore holds no reference into the job list.
    const auto read = [&](size_t i) { return reader.Post([in = jobs[i].in] { return Load(in); }); };
    std::future<LoadedFrame> next;
    if (!jobs.empty()) next = read(0);
    // Encoding a frame keeps fewer cores busy than the render has, so on more than
    // one thread two frames are written at once, each on a lane of its own.
    std::vector<std::unique_ptr<Lane>> writers(session.Threads() > 1 ? 2 : 1);
    for (auto& writer : writers) writer = std::make_unique<Lane>();
    // Oldest write first. Write errors are reported in job order, but a read or render failure is
    // reported at once and can appear ahead of the write error of an earlier frame.
    std::deque<std::pair<size_t, std::future<std::string>>> writing;  // job, and the error of its write
    const auto finishWrite = [&] {
        // Blocks until the oldest write is done. The entry is popped last because its job index is
        // still needed for the report.
        const std::string error = writing.front().second.get();
        if (error.empty())
            ++tally.rendered;
        else
            report(jobs[writing.front().first], error);
        writing.pop_front();
    };
    for (size_t i = 0; i < jobs.size() && !StopSignal(); ++i) {
        // At this point next holds the read of jobs[i]: job 0 was posted before the loop, later
        // ones by the turn before.
        LoadedFrame frame = next.get();
        // Posted ahead of the error checks, because their continue would otherwise leave the next
        // turn calling get() on an empty future.
        if (i + 1 < jobs.size()) next = read(i + 1);
        if (!frame.error.empty()) {
            report(jobs[i], frame.error);
            continue;
        }
        std::vector<FileImage> result;
        // Only a FrameError is held to its own frame; another exception leaves this function and
        // ends the run.
        try {
            result = RenderFile(session, request, jobs[i].in, frame.file, plan.format.name, note);
        } catch (const FrameError& e) {
            report(jobs[i], e.what());
            continue;
        }
        // Limits how many finished images wait in memory. With two writers, a third frame waits
        // here until the oldest write is done.
        if (writing.size() == writers.size()) finishWrite();
        // With two lanes, jobs 0, 2 and 4 go to the first and jobs 1 and 3 to the second.
        Lane& writer = *writers[i % writers.size()];
        writing.emplace_back(i, writer.Post([path = jobs[i].out, images = std::move(result)] { return Write(path, images); }));
        // Counts jobs passed, not successes: a failed frame skips this call and is included at the
        // next frame that renders.
        ShowProgress(i + 1);
    }
    // After a stop signal a read ahead may still be running; it is waited for and its frame
    // dropped. After a full run the last get() has left next invalid. The queued writes are then
    // finished in both cases, so the count of frames written is complete.
    if (next.valid()) next.wait();
    while (!writing.empty()) finishWrite();
}

}  // namespace

std::vector<PlannedFrame> PlanSequence(const RenderRequest& request) {
    const FilePlan plan = PlanFiles(request, false);
    if (!plan.sequence)
        throw UsageError("the input is one file; a farm renders sequences, such as shot.####.exr");
    std::vector<PlannedFrame> frames;
    // The dereference relies on the sequence test above, as JobsFor numbers each job of a
    // sequence.
    for (const FileJob& job : plan.jobs) frames.push_back({*job.frame, job.out});
    return frames;
}

int RunRender(PluginSession& session, const RenderRequest& request) {
    // A part request goes to the movie renderer whatever the paths are.
    if (IsMoviePath(request.input) || IsMoviePath(request.output) || !request.part.empty())
        return RunMovieRender(session, request);
    try {
        FilePlan plan = PlanFiles(request);
        FileTally tally;
        // Done after planning, so the checks also cover frames that are then skipped. The list may
        // end up empty, which RenderJobs accepts.
        if (request.skipExisting) tally.skipped = SkipWritten(plan.jobs);
        StartProgress(plan.jobs.size(), !request.quiet);
        const auto start = std::chrono::steady_clock::now();
        // Must exist before RenderJobs starts, and lives to the end of the block, past the
        // StopSignal() test below.
        const AllowCleanStop cleanStop;
        RenderJobs(session, request, plan, tally);
        EndProgress();
        if (const int signal = StopSignal()) {
            Say(std::string("interrupted by ") + SignalName(signal) + "; " + std::to_string(tally.rendered) +
                " frames written whole, the rest not started");
            // The shell convention for a signal: SIGINT is 2, so the status is 130. It takes
            // precedence over the status for failed frames.
            return 128 + signal;
        }
        if (plan.sequence && !request.quiet) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            char summary[160];
            // The rate counts rendered frames only: 90 rendered in 12 seconds gives 7.50, however
            // many were skipped.
            std::snprintf(summary, sizeof summary, "%zu %s rendered, %zu skipped, %zu failed, %.2f frames/s",
                          tally.rendered, tally.rendered == 1 ? "frame" : "frames", tally.skipped, tally.failed,
                          seconds > 0 ? tally.rendered / seconds : 0.0);
            Say(summary);
        }
        return tally.failed ? 1 : 0;
    } catch (const std::exception&) {
        return RenderFailed();
    }
}

namespace {

// Formats other than these two are shown as 0x and eight hex digits, which with the terminator
// takes 11 of the 16 characters.
std::string FormatName(PrPixelFormat format) {
    if (format == PrPixelFormat_BGRA_4444_8u) return "PrPixelFormat_BGRA_4444_8u";
    if (format == PrPixelFormat_BGRA_4444_32f) return "PrPixelFormat_BGRA_4444_32f";
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", format);
    return text;
}

// The ordered JSON type keeps keys in the order they are set here. The first five are common to
// all kinds; the switch adds those that suit the kind.
nlohmann::ordered_json Describe(const hostsim::ParamDescription& d) {
    using hostsim::ParamKind;
    nlohmann::ordered_json j;
    j["slot"] = d.slot;
    j["id"] = d.id;
    j["name"] = d.name;
    j["type"] = hostsim::ParamKindName(d.type);
    j["flags"] = d.flags;
    switch (d.kind) {
        case ParamKind::FloatSlider:
        case ParamKind::FixedSlider:
            j["default"] = d.LimitDecimal(d.dephault);
            j["valid_min"] = d.LimitDecimal(d.valid.min);
            j["valid_max"] = d.LimitDecimal(d.valid.max);
            j["slider_min"] = d.LimitDecimal(d.slider.min);
            j["slider_max"] = d.LimitDecimal(d.slider.max);
            j["precision"] = d.precision;
            break;
        case ParamKind::Popup:
            j["default"] = static_cast<int>(d.dephault);
            j["choices"] = d.choices;
            break;
        case ParamKind::Colour:
            j["default"] = {d.defaultColour.red, d.defaultColour.green, d.defaultColour.blue};
            break;
        case ParamKind::Checkbox:
            j["default"] = d.dephault != 0;
            break;
        case ParamKind::Other:
            break;
    }
    return j;
}

// A row of the table of parameters: the option's help, and a slider's decimals.
void PrintParamRow(const hostsim::ParamDescription& d, const PluginSession& session) {
    // Options are matched by slot. A parameter with no option keeps an empty text, and if several
    // share a slot the last one's help is shown.
    std::string values;
    for (const ParamOption& o : session.Options())
        if (o.slot == d.slot) values = o.help;
    if (d.kind == hostsim::ParamKind::FloatSlider || d.kind == hostsim::ParamKind::FixedSlider)
        values += "; shown with " + std::to_string(d.precision) + " decimals";
    std::printf("%-4d %-4d %-22s %-13s %-5d %s\n", d.slot, d.id, d.name.c_str(), hostsim::ParamKindName(d.type),
                d.flags, values.c_str());
}

}  // namespace

int RunInfo(PluginSession& session, const std::string& hostName, bool json) {
    try {
        // Any name other than "premiere" selects After Effects.
        const HostApp app = hostName == "premiere" ? HostApp::PremierePro : HostApp::AfterEffects;
        hostsim::SimulatedHost& host = session.Host(app);
        const PF_OutData global = host.GlobalSetupData();
        const PF_Err about = host.About();
        // The message is read only after About succeeded; otherwise the text is empty and the rest
        // is still shown.
        const std::string aboutText = about == PF_Err_NONE ? host.Message() : "";
        std::vector<std::string> formats;
        for (PrPixelFormat f : host.RegisteredFormats()) formats.push_back(FormatName(f));

        if (json) {
            nlohmann::ordered_json j;
            j["about"] = aboutText;
            j["my_version"] = global.my_version;
            j["out_flags"] = global.out_flags;
            j["out_flags2"] = global.out_flags2;
            j["pixel_formats"] = formats;
            j["params"] = nlohmann::ordered_json::array();
            for (const auto& p : host.Params().All()) j["params"].push_back(Describe(p.described));
            std::cout << j.dump(2) << "\n";
            return 0;
        }
        std::string shown = aboutText;
        // On a terminal a bare carriage return goes back to the start of the line, and the next
        // text would cover it. The JSON above keeps the text unchanged.
        for (char& c : shown)
            if (c == '\r') c = '\n';
        std::printf("%s\n\n", shown.c_str());
        std::printf("host          %s\n", hostsim::HostName(app));
        std::printf("my_version    0x%X\nout_flags     0x%08X\nout_flags2    0x%X\n", global.my_version,
                    static_cast<unsigned>(global.out_flags), static_cast<unsigned>(global.out_flags2));
        if (app == HostApp::PremierePro) {
            std::printf("pixel formats");
            for (const auto& f : formats) std::printf(" %s", f.c_str());
            std::printf("\n");
        }
        // The widths repeat those in PrintParamRow, so the two must change together.
        std::printf("\n%-4s %-4s %-22s %-13s %-5s %s\n", "slot", "id", "name", "kind", "flags", "values");
        for (const auto& p : host.Params().All()) PrintParamRow(p.described, session);
        return 0;
    } catch (const std::exception& e) {
        Say(e.what());
        return 1;
    }
}

}  // namespace drelmo_cli
