// A program run under a real limit on tasks (RLIMIT_NPROC, as `ulimit -u` sets it),
// for tests of what a host does when the system refuses it threads.
//
// The limit counts every process and thread of the real user, machine-wide, and
// binds no one with root's powers; so a test run by root runs the program as
// `nobody`, and the limit is set that many tasks above what the user already runs,
// the program's own main thread included: 0 extra tasks allow the main thread
// alone. Tests that run such programs share the user, so ctest runs them one at a
// time (RESOURCE_LOCK nobody_tasks).
//
// A program still running after WATCHDOG_SECONDS is killed and shows as hung: a
// hang fails the test instead of blocking the run.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace task_limit {

inline constexpr unsigned WATCHDOG_SECONDS = 120;

struct LimitedRun {
    bool hung = false;     // killed by the watchdog
    int status = -1;       // exit status, or -1 when it did not exit
    int signal = 0;        // the signal that ended it, if one did
    std::string out, err;  // what it wrote
};

// The user the limit binds: nobody when run by root, else the caller.
inline uid_t LimitedUser(gid_t* group) {
    if (geteuid() != 0) {
        *group = getegid();
        return geteuid();
    }
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return geteuid();
    *group = nobody->pw_gid;
    return nobody->pw_uid;
}

// Tasks (processes and their threads) whose real user is uid.
inline int TasksOf(uid_t uid) {
    int tasks = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream status(entry.path() / "status");
        long realUid = -1, threads = 0;
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            if (key == "Uid:") fields >> realUid;
            if (key == "Threads:") fields >> threads;
        }
        if (realUid == long(uid)) tasks += int(threads);
    }
    return tasks;
}

inline std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs argv[0] with its arguments in `folder` (made the limited user's), its output
// in files there, under a limit of `extraTasks` tasks beyond its main thread.
inline LimitedRun RunUnderTaskLimit(const std::vector<std::string>& argv, int extraTasks,
                                    const std::filesystem::path& folder) {
    gid_t group = 0;
    const uid_t user = LimitedUser(&group);
    const bool switchUser = user != geteuid();
    if (switchUser && chown(folder.c_str(), user, group) != 0) return {};
    const std::filesystem::path outPath = folder / "limited-stdout.txt", errPath = folder / "limited-stderr.txt";
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The leak check of a sanitized build runs at exit on a task of its own, which
    // the limit refuses; the limited run goes without it.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) environment.push_back(*e);
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
    std::vector<char*> env;
    for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const rlim_t limit = rlim_t(TasksOf(user) + 1 + extraTasks);

    // Between fork and exec only calls that are safe in the child of a threaded
    // process.
    const pid_t child = fork();
    if (child == 0) {
        const rlimit tasks{limit, limit};
        if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(125);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull < 0 || dup2(devnull, STDIN_FILENO) < 0) _exit(125);
        if (switchUser && (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0)) _exit(125);
        if (setrlimit(RLIMIT_NPROC, &tasks) != 0 || chdir(folder.c_str()) != 0) _exit(125);
        alarm(WATCHDOG_SECONDS);  // kept across exec
        execve(args[0], args.data(), env.data());
        _exit(126);
    }
    close(out);
    close(err);
    LimitedRun run;
    int raw = 0;
    if (child < 0 || waitpid(child, &raw, 0) != child) return run;
    if (WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) run.signal = WTERMSIG(raw);
    run.hung = run.signal == SIGALRM;
    run.out = Slurp(outPath);
    run.err = Slurp(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return run;
}

}  // namespace task_limit
