// drelmo submit: the render's frames as a Slurm job array, and a job that checks them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cli/farm/Farm.h"
#include "cli/farm/Programs.h"
#include "cli/media/Frames.h"
#include "cli/movie/Movies.h"
#include "cli/movie/Parts.h"
#include "cli/render/Render.h"
#include "cli/system/Console.h"
#include "cli/system/Signals.h"
#include "cli/system/Staging.h"
#include "cli/system/Usage.h"

namespace drelmo_cli {

namespace {

namespace fs = std::filesystem;

// A scheduler command that must succeed: gives what it printed, or throws with
// what it said.
std::string Scheduler(const std::vector<std::string>& argv) {
    const ProgramRun run = RunProgram(argv);
    if (run.status != 0) {
        std::string said = run.err.empty() ? run.out : run.err;
        while (!said.empty() && said.back() == '\n') said.pop_back();
        throw std::runtime_error(argv[0] + " failed (status " + std::to_string(run.status) + "): " + said);
    }
    return run.out;
}

// The CPUs of the partition (or of the default ones), from sinfo's A/I/O/T counts.
int ClusterCpus(const std::string& partition) {
    std::vector<std::string> argv = {"sinfo", "-h", "-o", "%C"};
    if (!partition.empty()) argv.insert(argv.end(), {"-p", partition});
    std::istringstream lines(Scheduler(argv));
    int total = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t slash = line.rfind('/');
        if (slash != std::string::npos) total += std::atoi(line.c_str() + slash + 1);
    }
    return total;
}

// Frames a task: the request's, else as many tasks as the cluster runs at once.
size_t ChunkSize(const SubmitRequest& request, size_t frames) {
    if (request.chunk > 0) return size_t(request.chunk);
    const int cpus = ClusterCpus(request.partition);
    const size_t tasks = std::max<size_t>(1, size_t(std::max(1, cpus / request.cpusPerTask)));
    return std::max<size_t>(1, (frames + tasks - 1) / tasks);
}

std::string QuotedWords(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) {
        text += ' ';
        text += ShellQuoted(w);
    }
    return text;
}

// Task N renders chunk N. Every word of the user's is quoted; only the task's own
// variables are expanded.
std::string RenderScript(const SubmitRequest& request, const std::vector<std::string>& chunks) {
    std::string script = "#!/bin/bash\n# Written by drelmo submit: task N of the array renders chunk N.\nchunks=(";
    script += QuotedWords(chunks) + " )\n";
    script += "exec" + QuotedWords({request.tool, "--plugin", request.plugin, "render"}) +
              QuotedWords(request.renderArgs) +
              " --frames \"${chunks[$SLURM_ARRAY_TASK_ID]}\" --skip-existing --threads \"${SLURM_CPUS_PER_TASK:-1}\"\n";
    return script;
}

std::string CheckScript(const SubmitRequest& request, const std::string& frames) {
    return "#!/bin/bash\n# Written by drelmo submit: checks that every frame is there and reads whole.\nexec" +
           QuotedWords({request.tool, "--plugin", request.plugin, "check-frames", fs::absolute(request.render.output).string(),
                        "--frames", frames}) +
           " --threads \"${SLURM_CPUS_PER_TASK:-1}\"\n";
}

// A movie's render as its tasks and its join give it: the user's arguments and
// the movie's own frames, where --frames chose them.
std::vector<std::string> MovieArgs(const SubmitRequest& request) {
    std::vector<std::string> args = request.renderArgs;
    if (!request.render.frames.empty()) args.push_back("--frames=" + request.render.frames);
    return args;
}

// Task N renders chunk N of the movie into part N.
std::string MovieRenderScript(const SubmitRequest& request, const std::vector<MoviePart>& parts) {
    std::vector<std::string> chunks, files;
    for (const MoviePart& part : parts) {
        chunks.push_back(part.frames);
        files.push_back(part.path);
    }
    return "#!/bin/bash\n# Written by drelmo submit: task N of the array renders chunk N of the movie into part N.\n"
           "chunks=(" + QuotedWords(chunks) + " )\nparts=(" + QuotedWords(files) + " )\nexec" +
           QuotedWords({request.tool, "--plugin", request.plugin, "render"}) + QuotedWords(MovieArgs(request)) +
           " --part \"${parts[$SLURM_ARRAY_TASK_ID]}\" --part-frames \"${chunks[$SLURM_ARRAY_TASK_ID]}\""
           " --skip-existing --threads \"${SLURM_CPUS_PER_TASK:-1}\"\n";
}

// Joins the parts into the movie, then removes them.
std::string JoinScript(const SubmitRequest& request, const std::vector<MoviePart>& parts, const fs::path& folder) {
    std::vector<std::string> words = {request.tool, "--plugin", request.plugin, "join-parts"};
    const std::vector<std::string> args = MovieArgs(request);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> files;
    for (const MoviePart& part : parts) {
        words.insert(words.end(), {"--part", part.path, "--part-frames", part.frames});
        files.push_back(part.path);
    }
    return "#!/bin/bash\n# Written by drelmo submit: joins the parts into the movie, then removes them.\n" +
           QuotedWords(words).substr(1) + " --threads \"${SLURM_CPUS_PER_TASK:-1}\" || exit\nrm -f --" +
           QuotedWords(files) + "\n# The movie is whole; a folder that holds more than the parts stays.\nrmdir --" +
           QuotedWords({folder.string()}) + " 2> /dev/null\nexit 0\n";
}

// The job id that `sbatch --parsable` printed ("ID" or "ID;CLUSTER").
std::string JobId(const std::string& printed) {
    const std::string id = printed.substr(0, printed.find_first_of(";\n"));
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("sbatch printed no job id: " + printed);
    return id;
}

struct Submitted {
    std::string array, check;
};

// The array of `tasks` tasks running the first script, and the job after it
// running the second.
Submitted SubmitJobs(const SubmitRequest& request, size_t tasks, const std::string& r, const std::string& c,
                     const fs::path& logs) {
    const std::string stem = "drelmo-" + std::to_string(getpid()) + "-" +
                             std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    const std::string renderScript = (logs / (stem + "-render.sh")).string();
    const std::string checkScript = (logs / (stem + "-check.sh")).string();
    WriteFileWhole(renderScript, r.data(), r.size());
    WriteFileWhole(checkScript, c.data(), c.size());

    std::string array = "--array=0-" + std::to_string(tasks - 1);
    if (request.maxRunning > 0) array += "%" + std::to_string(request.maxRunning);
    std::vector<std::string> argv = {"sbatch", "--parsable", array, "--requeue", "--open-mode=append",
                                     "--cpus-per-task=" + std::to_string(request.cpusPerTask),
                                     "--job-name=drelmo-render", "--output=" + (logs / "render-%A_%a.log").string()};
    if (!request.partition.empty()) argv.push_back("--partition=" + request.partition);
    std::vector<std::string> own = argv;
    own.insert(own.end(), request.sbatchOptions.begin(), request.sbatchOptions.end());
    own.push_back(renderScript);
    Submitted jobs;
    try {
        jobs.array = JobId(Scheduler(own));
    } catch (const std::exception&) {
        // Nothing was submitted, so nothing of the submission is kept.
        std::error_code error;
        fs::remove(renderScript, error);
        fs::remove(checkScript, error);
        throw;
    }
    std::vector<std::string> check = {"sbatch", "--parsable", "--dependency=afterany:" + jobs.array,
                                      "--kill-on-invalid-dep=yes", "--job-name=drelmo-check",
                                      "--cpus-per-task=" + std::to_string(request.cpusPerTask),
                                      "--output=" + (logs / "check-%j.log").string()};
    if (!request.partition.empty()) check.push_back("--partition=" + request.partition);
    check.insert(check.end(), request.sbatchOptions.begin(), request.sbatchOptions.end());
    check.push_back(checkScript);
    try {
        jobs.check = JobId(Scheduler(check));
    } catch (const std::exception& e) {
        // An array that nothing would check or join is not left to run.
        RunProgram({"scancel", jobs.array});
        throw std::runtime_error(std::string(e.what()) + "; job " + jobs.array + " is cancelled");
    }
    return jobs;
}

// The tasks' logs and scripts: --log-dir, else drelmo-farm/ beside the output.
fs::path LogFolder(const SubmitRequest& request, const std::string& output) {
    return request.logFolder.empty() ? fs::absolute(output).parent_path() / "drelmo-farm"
                                     : fs::absolute(request.logFolder);
}

// The folders a failed submission made, where nothing else is in them.
void RemoveIfEmpty(const std::vector<fs::path>& folders) {
    std::error_code error;
    for (const fs::path& folder : folders)
        if (fs::is_empty(folder, error)) fs::remove(folder, error);
}

bool OnDisk(const PlannedFrame& frame) {
    std::error_code error;
    return fs::exists(frame.output, error);
}

size_t FramesOnDisk(const std::vector<PlannedFrame>& frames) {
    return size_t(std::count_if(frames.begin(), frames.end(), OnDisk));
}

// Whether squeue still lists either job (a job it no longer knows is over).
bool Queued(const Submitted& jobs) {
    const ProgramRun run = RunProgram({"squeue", "-h", "-o", "%i", "--jobs=" + jobs.array + "," + jobs.check});
    if (run.status != 0) {
        if (run.err.find("Invalid job id") != std::string::npos) return false;
        throw std::runtime_error("squeue failed: " + run.err);
    }
    return run.out.find_first_not_of(" \n") != std::string::npos;
}

// Waits for both jobs to leave the queue, saying the frames done (as `done` counts
// them on disk) when that changes. Gives 0, or 128 + the signal that stopped the
// wait (the jobs go on).
int WaitForJobs(const Submitted& jobs, const std::function<size_t()>& done, size_t total, bool quiet) {
    const AllowCleanStop cleanStop;
    size_t shown = size_t(-1);
    while (Queued(jobs)) {
        const size_t now = done();
        if (!quiet && now != shown) Say("frames done " + std::to_string(now) + " of " + std::to_string(total));
        shown = now;
        for (int i = 0; i < 10; ++i) {
            if (const int signal = StopSignal()) {
                Say("stopped waiting; jobs " + jobs.array + " and " + jobs.check + " go on");
                return 128 + signal;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return 0;
}

// Whether the check job ended with every frame read whole.
bool CheckPassed(const std::string& check) {
    const ProgramRun run = RunProgram({"scontrol", "-o", "show", "job", check});
    return run.status == 0 && run.out.find("JobState=COMPLETED") != std::string::npos;
}

// After the jobs: where the check job read every frame, that they are still all
// there; otherwise every frame is read here, and the missing ones named.
int Outcome(const SubmitRequest& request, const Submitted& jobs, const std::vector<PlannedFrame>& frames,
            const std::string& list) {
    if (CheckPassed(jobs.check) && FramesOnDisk(frames) == frames.size()) {
        if (!request.render.quiet) Say("all " + std::to_string(frames.size()) + " frames written whole");
        return 0;
    }
    return RunCheckFrames(fs::absolute(request.render.output).string(), list, request.render.quiet);
}

// The folder of a movie's parts, named after the render they are of: a later
// submission of the same render finds the parts that a stopped one left, and no
// other render ever takes them.
fs::path PartsFolder(const PluginSession& session, const SubmitRequest& request, const fs::path& logs) {
    return logs / (fs::path(request.render.output).filename().string() + ".parts-" +
                   RenderFingerprint(session, request.render));
}

// The movie's frames in chunks, each with its part's file.
std::vector<MoviePart> MovieParts(const SubmitRequest& request, const MoviePlan& plan, const fs::path& folder) {
    std::vector<int64_t> numbers;
    for (int64_t f = plan.first; f <= plan.last; ++f) numbers.push_back(f);
    std::vector<MoviePart> parts;
    for (const std::string& chunk : ChunkLists(numbers, ChunkSize(request, numbers.size()))) {
        char name[32];
        std::snprintf(name, sizeof name, "part-%05zu.nut", parts.size() + 1);
        parts.push_back({(folder / name).string(), chunk});
    }
    return parts;
}

size_t FramesOf(const MoviePart& part) { return ParseFrameList(part.frames).size(); }

// The frames of the parts on disk.
size_t PartFramesOnDisk(const std::vector<MoviePart>& parts) {
    size_t frames = 0;
    std::error_code error;
    for (const MoviePart& part : parts)
        if (fs::exists(part.path, error)) frames += FramesOf(part);
    return frames;
}

// After the jobs: the movie joined, or the parts that are missing named.
int MovieOutcome(const SubmitRequest& request, const Submitted& jobs, const std::vector<MoviePart>& parts,
                 size_t frames, const fs::path& logs) {
    std::error_code error;
    const std::string& output = request.render.output;
    if (CheckPassed(jobs.check) && fs::exists(output, error)) {
        if (!request.render.quiet)
            Say(output + ": " + std::to_string(frames) + " frames joined from " + std::to_string(parts.size()) + " parts");
        return 0;
    }
    size_t missing = 0;
    for (const MoviePart& part : parts)
        if (!fs::exists(part.path, error)) {
            Say("frames " + part.frames + ": " + part.path + " is missing");
            ++missing;
        }
    Say(output + " is not written: " +
        (missing ? std::to_string(missing) + " of " + std::to_string(parts.size()) + " parts are missing"
                 : std::string("the parts did not join")) +
        "; the logs are in " + logs.string());
    return 1;
}

// drelmo submit for a movie: its frames in parts, and a job that joins them.
int SubmitMovie(const PluginSession& session, const SubmitRequest& request) {
    const RenderRequest& render = request.render;
    MoviePlan plan;
    try {
        plan = PlanMovieParts(render);
    } catch (const std::exception&) {
        return RenderFailed();
    }
    std::error_code error;
    if (fs::exists(render.output, error)) {
        if (!render.skipExisting) {
            Say(render.output + " is there already; give --skip-existing to keep it, or remove it");
            return 2;
        }
        if (!render.quiet) Say(render.output + " is there; left as it is (--skip-existing)");
        return 0;
    }
    const fs::path logs = LogFolder(request, render.output);
    const fs::path folder = PartsFolder(session, request, logs);
    try {
        fs::create_directories(folder);
        const std::vector<MoviePart> parts = MovieParts(request, plan, folder);
        const size_t frames = size_t(plan.last - plan.first + 1);
        const Submitted jobs =
            SubmitJobs(request, parts.size(), MovieRenderScript(request, parts), JoinScript(request, parts, folder), logs);
        std::printf("%s %s\n", jobs.array.c_str(), jobs.check.c_str());
        std::fflush(stdout);
        if (!render.quiet)
            Say("job " + jobs.array + ": " + std::to_string(parts.size()) + " tasks for " + std::to_string(frames) +
                " frames of " + render.output + " (" + plan.encoder + "); job " + jobs.check +
                " joins them; logs in " + logs.string());
        if (!request.wait) return 0;
        const auto done = [&] { return PartFramesOnDisk(parts); };
        if (const int stopped = WaitForJobs(jobs, done, frames, render.quiet)) return stopped;
        return MovieOutcome(request, jobs, parts, frames, logs);
    } catch (const std::exception& e) {
        Say(e.what());
        RemoveIfEmpty({folder, logs});
        return 1;
    }
}

}  // namespace

int RunSubmit(const PluginSession& session, const SubmitRequest& request) {
    if (IsMoviePath(request.render.input) || IsMoviePath(request.render.output)) return SubmitMovie(session, request);
    std::vector<PlannedFrame> frames;
    try {
        frames = PlanSequence(request.render);
    } catch (const std::exception&) {
        return RenderFailed();
    }
    std::vector<int64_t> numbers, missing;
    for (const PlannedFrame& f : frames) {
        numbers.push_back(f.frame);
        if (!OnDisk(f)) missing.push_back(f.frame);
    }
    const std::string all = FrameListText(numbers);
    if (missing.size() != frames.size() && !request.render.skipExisting) {
        Say(std::to_string(frames.size() - missing.size()) + " of the outputs are there already (" + all +
            "); give --skip-existing to keep them, or remove them");
        return 2;
    }
    if (missing.empty()) return RunCheckFrames(fs::absolute(request.render.output).string(), all, request.render.quiet);
    const fs::path logs = LogFolder(request, frames.front().output);
    try {
        const std::vector<std::string> chunks = ChunkLists(missing, ChunkSize(request, missing.size()));
        fs::create_directories(logs);
        const Submitted jobs =
            SubmitJobs(request, chunks.size(), RenderScript(request, chunks), CheckScript(request, all), logs);
        std::printf("%s %s\n", jobs.array.c_str(), jobs.check.c_str());
        std::fflush(stdout);
        if (!request.render.quiet)
            Say("job " + jobs.array + ": " + std::to_string(chunks.size()) + " tasks for " +
                std::to_string(frames.size()) + " frames; job " + jobs.check + " checks them; logs in " +
                logs.string());
        if (!request.wait) return 0;
        const auto done = [&] { return FramesOnDisk(frames); };
        if (const int stopped = WaitForJobs(jobs, done, frames.size(), request.render.quiet)) return stopped;
        return Outcome(request, jobs, frames, all);
    } catch (const std::exception& e) {
        Say(e.what());
        RemoveIfEmpty({logs});
        return 1;
    }
}

}  // namespace drelmo_cli
