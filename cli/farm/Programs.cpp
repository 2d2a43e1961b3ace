/*
 * Runs a child process with its output captured, and quotes words for scripts that a shell will
 * read. RunProgram gives the child one pipe for each output stream, closes its own write ends,
 * lets Drain read until both streams end, and only then collects the exit status.
 */
#include "cli/farm/Programs.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace drelmo_cli {

namespace {

// Reads both pipes to their ends, so that neither fills while the other waits.
void Drain(int outFd, int errFd, std::string& out, std::string& err) {
    // POLLHUP is reported without being asked for, so a pipe closed with nothing left in it still
    // wakes the loop, and its read then gives 0.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* texts[2] = {&out, &err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                close(fds[i].fd);
                // poll ignores a negative descriptor and sets its revents to 0, so the finished
                // pipe drops out while the other is still read.
                fds[i].fd = -1;
                --open;
            } else {
                texts[i]->append(buffer, size_t(got));
            }
        }
    }
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program; the copies made by dup2
    // below lack the flag and stay open as its 1 and 2.
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reading standard input gives end of file at once, so the program cannot wait for typing.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must hold at least the program's name.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The error number is the return value, not errno.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, the pipes would never report their end and Drain would
    // not return.
    close(outPipe[1]);
    close(errPipe[1]);
    ProgramRun run;
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error(argv[0] + ": cannot run it: " + std::strerror(spawned));
    }
    // This comes before waitpid because a child blocked on a full pipe would never exit.
    Drain(outPipe[0], errPipe[0], run.out, run.err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string ShellQuoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        // A single quote cannot appear inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting reopened: it's becomes 'it'\''s'. An empty word becomes '',
        // which still counts as an argument.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

}  // namespace drelmo_cli
