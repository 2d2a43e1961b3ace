#include "hostsim/ThreadPool.h"

#include <cerrno>
#include <chrono>
#include <system_error>

namespace hostsim {

namespace {

// One spin of a wait loop: tells the core that this thread only polls.
inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

// Polls ready() for up to SPIN_NS; reading the clock only every few spins keeps
// the poll itself cheap. After the first few microseconds each poll yields, so on
// a busy machine a thread that only waits hands its core to one that has work, and
// is not then taken off its own core in the middle of the next job.
template <typename Ready>
bool SpinUntil(Ready ready) {
    constexpr int PAUSED_SPINS = 64;
    const auto start = std::chrono::steady_clock::now();
    for (int spins = 1;; ++spins) {
        if (ready()) return true;
        if (spins < PAUSED_SPINS)
            Pause();
        else
            std::this_thread::yield();
        if (spins % 32 == 0 && std::chrono::steady_clock::now() - start > std::chrono::nanoseconds(ThreadPool::SPIN_NS))
            return ready();
    }
}

// Worker starts the test fault still allows; negative: no fault.
std::atomic<int> g_startsAllowed{-1};

// Throws as std::thread does when the system refuses a thread, if the fault says so.
void CheckStartAllowed() {
    int allowed = g_startsAllowed.load();
    while (allowed >= 0) {
        if (allowed == 0) throw std::system_error(EAGAIN, std::generic_category());
        if (g_startsAllowed.compare_exchange_weak(allowed, allowed - 1)) return;
    }
}

// The pool whose job this thread's tasks belong to, on a caller inside Run; such a
// task's own Run must not take the pool's busy_ a second time.
thread_local const ThreadPool* t_running = nullptr;

}  // namespace

void ThreadPool::RefuseWorkersAfter(int workers) { g_startsAllowed.store(workers < 0 ? -1 : workers); }

ThreadPool::ThreadPool(int threads) {
    if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
    if (threads <= 0) threads = 1;
    asked_ = threads;
    // Reserved first, so that a worker once started is always kept and joined.
    workers_.reserve(size_t(threads - 1));
    for (int i = 1; i < threads; ++i) {
        try {
            CheckStartAllowed();
            workers_.emplace_back([this, i] { Work(i); });
        } catch (const std::exception& e) {
            // Workers are numbered from 1 without gaps, so the rest are not tried.
            startFailure_ = e.what();
            break;
        }
    }
}

std::string ThreadPool::Shortfall() const {
    if (Threads() >= asked_) return "";
    return "rendering on " + std::to_string(Threads()) + " of " + std::to_string(asked_) +
           " threads, the system refusing more: " + startFailure_;
}

ThreadPool::~ThreadPool() {
    stop_.store(true);
    { std::lock_guard<std::mutex> lock(sleep_); }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::Drain(int thread) {
    for (int i = next_.fetch_add(1, std::memory_order_relaxed); i < count_;
         i = next_.fetch_add(1, std::memory_order_relaxed))
        task_(context_, i, thread);
}

void ThreadPool::Run(int count, Task task, void* context) {
    if (count <= 0) return;
    std::unique_lock<std::mutex> owner(busy_, std::defer_lock);
    if (count == 1 || workers_.empty() || t_running == this || !owner.try_lock()) {
        for (int i = 0; i < count; ++i) task(context, i, 0);
        return;
    }
    // Every worker of the last job has left it, so its fields are free to rewrite.
    task_ = task;
    context_ = context;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    left_.store(0, std::memory_order_relaxed);
    state_.store(uint64_t(Generation(state_.load(std::memory_order_relaxed)) + 1) << 32);
    // A worker counts itself a sleeper before it last looks at state_, so either it
    // sees the new generation or this sees it asleep.
    if (sleepers_.load() > 0) {
        { std::lock_guard<std::mutex> lock(sleep_); }
        wake_.notify_all();
    }
    const ThreadPool* const outer = t_running;
    t_running = this;
    Drain(0);
    t_running = outer;
    // No worker joins from here on; wait for those that did to finish their tasks.
    // Like sleepers_, callerAsleep_ and left_ are stored and read in one order on
    // every thread, so that the caller cannot sleep past the last worker's notice.
    const int joined = static_cast<int>(state_.fetch_or(JOB_CLOSED) & (JOB_CLOSED - 1));
    const auto finished = [&] { return left_.load() == joined; };
    if (!SpinUntil(finished)) {
        std::unique_lock<std::mutex> lock(sleep_);
        callerAsleep_.store(true);
        done_.wait(lock, finished);
        callerAsleep_.store(false, std::memory_order_relaxed);
    }
}

bool ThreadPool::AwaitJob(uint32_t seen) {
    const auto ready = [&] { return stop_.load(std::memory_order_relaxed) || Generation(state_.load()) != seen; };
    if (!SpinUntil(ready)) {
        std::unique_lock<std::mutex> lock(sleep_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, ready);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    return !stop_.load();
}

void ThreadPool::Work(int thread) {
    uint32_t seen = 0;
    while (AwaitJob(seen)) {
        uint64_t state = state_.load(std::memory_order_acquire);
        seen = Generation(state);
        bool joined = false;
        while (!joined && (state & JOB_CLOSED) == 0 && Generation(state) == seen)
            joined = state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire);
        if (!joined) continue;
        Drain(thread);
        left_.fetch_add(1);
        // Either the caller sees this worker done before it sleeps, or this sees the
        // caller asleep.
        if (callerAsleep_.load()) {
            { std::lock_guard<std::mutex> lock(sleep_); }
            done_.notify_one();
        }
    }
}

}  // namespace hostsim
