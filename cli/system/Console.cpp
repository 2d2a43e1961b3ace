#include "cli/system/Console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace drelmo_cli {

namespace {

using Clock = std::chrono::steady_clock;

// A library line is held this long for the tool's own report of the same failure,
// which comes once the library call has returned.
constexpr auto HOLD = std::chrono::milliseconds(150);
// Lines of libraries that print their own errors and warnings.
const char* const LIBRARY_PREFIXES[] = {"libpng "};
constexpr int PROGRESS_WIDTH = 30;

std::mutex g_lock;
int g_out = STDERR_FILENO;  // the real standard error
int g_pipe = -1;            // what others write to standard error, while captured
std::string g_partial;      // the start of a line not yet ended
struct HeldLine {
    std::string text;
    Clock::time_point at;
};
std::deque<HeldLine> g_held;
std::thread g_relay;
std::atomic<bool> g_stop{false};

bool g_progressOn = false, g_progressShown = false;
size_t g_total = 0, g_done = 0;
Clock::time_point g_started;

void WriteAll(const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(g_out, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to say it
        p += n;
        left -= size_t(n);
    }
}

void ClearProgress() {
    if (!g_progressShown) return;
    WriteAll("\r" + std::string(PROGRESS_WIDTH + 70, ' ') + "\r");
    g_progressShown = false;
}

void Redraw() {
    if (!g_progressOn) return;
    const size_t done = std::min(g_done, g_total);
    const size_t filled = PROGRESS_WIDTH * done / (g_total ? g_total : 1);
    const double seconds = std::chrono::duration<double>(Clock::now() - g_started).count();
    const double rate = seconds > 0 ? double(g_done) / seconds : 0;
    char counts[96];
    if (rate > 0 && done < g_total)
        std::snprintf(counts, sizeof counts, "] %zu/%zu frames, %.1f fps, %.0f s left", g_done, g_total, rate,
                      double(g_total - done) / rate);
    else
        std::snprintf(counts, sizeof counts, "] %zu/%zu frames", g_done, g_total);
    WriteAll("\r[" + std::string(filled, '#') + std::string(PROGRESS_WIDTH - filled, ' ') + counts);
    g_progressShown = true;
}

void Emit(const std::string& line) {
    ClearProgress();
    WriteAll(line + "\n");
}

bool IsLibraryLine(const std::string& line) {
    for (const char* prefix : LIBRARY_PREFIXES)
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

// Takes in what the pipe holds now, without waiting. Called with g_lock held.
void Drain() {
    if (g_pipe < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(g_pipe, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        g_partial.append(buffer, size_t(n));
    }
    for (size_t end = g_partial.find('\n'); end != std::string::npos; end = g_partial.find('\n')) {
        std::string line = g_partial.substr(0, end);
        g_partial.erase(0, end + 1);
        if (IsLibraryLine(line))
            g_held.push_back({std::move(line), Clock::now()});
        else
            Emit(line);
    }
}

// Shows the held lines, all or those held long enough. Called with g_lock held.
bool Release(bool all) {
    bool shown = false;
    while (!g_held.empty() && (all || Clock::now() - g_held.front().at >= HOLD)) {
        Emit(g_held.front().text);
        g_held.pop_front();
        shown = true;
    }
    return shown;
}

void Relay() {
    for (;;) {
        pollfd p{g_pipe, POLLIN, 0};
        poll(&p, 1, 50);
        const std::lock_guard<std::mutex> hold(g_lock);
        Drain();
        const bool stopping = g_stop.load();
        if (Release(stopping)) Redraw();
        if (stopping) return;
    }
}

}  // namespace

void Say(const std::string& message) {
    std::string text = "drelmo: ";
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '\n')
            text += message[i];
        else if (i + 1 < message.size())
            text += "; ";
    }
    const std::lock_guard<std::mutex> hold(g_lock);
    Drain();
    // A library's line that this message repeats is not shown: "libpng error: X"
    // beside a message that says X.
    for (auto line = g_held.begin(); line != g_held.end();) {
        const size_t colon = line->text.find(": ");
        const std::string said = colon == std::string::npos ? line->text : line->text.substr(colon + 2);
        if (!said.empty() && text.find(said) != std::string::npos)
            line = g_held.erase(line);
        else
            ++line;
    }
    Release(true);
    Emit(text);
    Redraw();
}

void StartProgress(size_t total, bool wanted) {
    const std::lock_guard<std::mutex> hold(g_lock);
    g_progressOn = wanted && total > 1 && isatty(g_out);
    g_total = total;
    g_done = 0;
    g_started = Clock::now();
}

void ShowProgress(size_t done) {
    const std::lock_guard<std::mutex> hold(g_lock);
    g_done = done;
    Redraw();
}

void EndProgress() {
    const std::lock_guard<std::mutex> hold(g_lock);
    if (g_progressShown) WriteAll("\n");
    g_progressShown = false;
    g_progressOn = false;
}

StderrCapture::StderrCapture() {
    const std::lock_guard<std::mutex> hold(g_lock);
    int ends[2];
    const int real = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (real < 0 || pipe2(ends, O_CLOEXEC) != 0) {
        if (real >= 0) close(real);
        return;  // no capture: everything goes straight to standard error
    }
    fflush(stderr);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    g_out = real;
    g_pipe = ends[0];
    g_stop = false;
    try {
        g_relay = std::thread(Relay);
    } catch (const std::system_error&) {
        // No thread to spare (a limit on processes): standard error as it was.
        dup2(real, STDERR_FILENO);
        close(real);
        close(g_pipe);
        g_out = STDERR_FILENO;
        g_pipe = -1;
    }
}

StderrCapture::~StderrCapture() {
    if (g_pipe < 0) return;
    fflush(stderr);
    {
        // Standard error back where it was; the pipe then ends with what was written.
        const std::lock_guard<std::mutex> hold(g_lock);
        dup2(g_out, STDERR_FILENO);
    }
    g_stop = true;
    g_relay.join();
    const std::lock_guard<std::mutex> hold(g_lock);
    if (!g_partial.empty()) Emit(g_partial);
    g_partial.clear();
    close(g_pipe);
    close(g_out);
    g_pipe = -1;
    g_out = STDERR_FILENO;
}

}  // namespace drelmo_cli
