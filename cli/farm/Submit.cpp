// drelmo submit: the render's frames as a Slurm job array, and a job that checks them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cli/farm/Farm.h"
#include "cli/farm/Programs.h"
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

Submitted SubmitJobs(const SubmitRequest& request, const std::vector<std::string>& chunks, const std::string& frames,
                     const fs::path& logs) {
    const std::string stem = "drelmo-" + std::to_string(getpid()) + "-" +
                             std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    const std::string renderScript = (logs / (stem + "-render.sh")).string();
    const std::string checkScript = (logs / (stem + "-check.sh")).string();
    const std::string r = RenderScript(request, chunks), c = CheckScript(request, frames);
    WriteFileWhole(renderScript, r.data(), r.size());
    WriteFileWhole(checkScript, c.data(), c.size());

    std::string array = "--array=0-" + std::to_string(chunks.size() - 1);
    if (request.maxRunning > 0) array += "%" + std::to_string(request.maxRunning);
    std::vector<std::string> argv = {"sbatch", "--parsable", array, "--requeue", "--open-mode=append",
                                     "--cpus-per-task=" + std::to_string(request.cpusPerTask),
                                     "--job-name=drelmo-render", "--output=" + (logs / "render-%A_%a.log").string()};
    if (!request.partition.empty()) argv.push_back("--partition=" + request.partition);
    std::vector<std::string> own = argv;
    own.insert(own.end(), request.sbatchOptions.begin(), request.sbatchOptions.end());
    own.push_back(renderScript);
    Submitted jobs;
    jobs.array = JobId(Scheduler(own));
    std::vector<std::string> check = {"sbatch", "--parsable", "--dependency=afterany:" + jobs.array,
                                      "--kill-on-invalid-dep=yes", "--job-name=drelmo-check",
                                      "--cpus-per-task=" + std::to_string(request.cpusPerTask),
                                      "--output=" + (logs / "check-%j.log").string()};
    if (!request.partition.empty()) check.push_back("--partition=" + request.partition);
    check.insert(check.end(), request.sbatchOptions.begin(), request.sbatchOptions.end());
    check.push_back(checkScript);
    jobs.check = JobId(Scheduler(check));
    return jobs;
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

// Waits for both jobs to leave the queue, saying the frames done when that changes.
// Gives 0, or 128 + the signal that stopped the wait (the jobs go on).
int WaitForJobs(const Submitted& jobs, const std::vector<PlannedFrame>& frames, bool quiet) {
    const AllowCleanStop cleanStop;
    size_t shown = size_t(-1);
    while (Queued(jobs)) {
        const size_t done = FramesOnDisk(frames);
        if (!quiet && done != shown) Say("frames done " + std::to_string(done) + " of " + std::to_string(frames.size()));
        shown = done;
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

}  // namespace

int RunSubmit(const SubmitRequest& request) {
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
    try {
        const std::vector<std::string> chunks = ChunkLists(missing, ChunkSize(request, missing.size()));
        const fs::path logs = request.logFolder.empty() ? fs::absolute(frames.front().output).parent_path() / "drelmo-farm"
                                                        : fs::absolute(request.logFolder);
        fs::create_directories(logs);
        const Submitted jobs = SubmitJobs(request, chunks, all, logs);
        std::printf("%s %s\n", jobs.array.c_str(), jobs.check.c_str());
        std::fflush(stdout);
        if (!request.render.quiet)
            Say("job " + jobs.array + ": " + std::to_string(chunks.size()) + " tasks for " +
                std::to_string(frames.size()) + " frames; job " + jobs.check + " checks them; logs in " +
                logs.string());
        if (!request.wait) return 0;
        if (const int stopped = WaitForJobs(jobs, frames, request.render.quiet)) return stopped;
        return Outcome(request, jobs, frames, all);
    } catch (const std::exception& e) {
        Say(e.what());
        return 1;
    }
}

}  // namespace drelmo_cli
