/*
 * Points three signals at one handler and puts the earlier actions back afterwards. The handler
 * and the run share two lock-free atomics: g_cleanStop tells whether a request to stop is
 * accepted, and g_signal keeps the first one for StopSignal().
 */
#include "cli/system/Signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

#include "cli/system/Staging.h"

namespace drelmo_cli {

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int COUNT = sizeof SIGNALS / sizeof SIGNALS[0];

std::atomic<int> g_signal{0};
std::atomic<bool> g_cleanStop{false};
struct sigaction g_previous[COUNT];

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read in a signal handler");

extern "C" void OnStop(int signal) {
    int none = 0;
    // The exchange succeeds only while g_signal is 0, so a later signal falls through: SIGINT (2),
    // then SIGTERM (15), leaves 2 stored and exits with 143.
    if (g_cleanStop.load() && g_signal.compare_exchange_strong(none, signal)) return;
    RemoveStagedFiles();
    _exit(128 + signal);
}

}  // namespace

StopSignals::StopSignals() {
    g_signal = 0;
    g_cleanStop = false;
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    // While one of the three is handled, the others wait on that thread.
    for (int s : SIGNALS) sigaddset(&action.sa_mask, s);
    for (int i = 0; i < COUNT; ++i) {
        sigaction(SIGNALS[i], nullptr, &g_previous[i]);
        // A signal the caller ignores (nohup's SIGHUP) stays ignored.
        if (g_previous[i].sa_handler != SIG_IGN) sigaction(SIGNALS[i], &action, nullptr);
    }
}

StopSignals::~StopSignals() {
    for (int i = 0; i < COUNT; ++i) sigaction(SIGNALS[i], &g_previous[i], nullptr);
    g_cleanStop = false;
}

AllowCleanStop::AllowCleanStop() { g_cleanStop = true; }
AllowCleanStop::~AllowCleanStop() { g_cleanStop = false; }

int StopSignal() { return g_signal.load(); }

}  // namespace drelmo_cli
