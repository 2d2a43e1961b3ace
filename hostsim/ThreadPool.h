// Worker threads that live as long as the host, for splitting an iteration's rows.
// Run() hands out task numbers to the workers and the calling thread until all are
// done. One job runs at a time: a caller that finds the pool busy with another
// caller's job runs its tasks itself, so parallel renders never wait on each other.
//
// A job wakes the sleeping workers once. A worker that has just finished a job
// polls for a short while (SPIN_NS, yielding its core to any other thread that is
// ready to run) before it sleeps, so that iterations run back to back find it
// awake. The caller waits at the end only for the workers that
// joined its job, never for one still asleep or on its way in.
//
// A worker the system refuses to start (a limit on processes or tasks, such as
// RLIMIT_NPROC or a container's pids limit) is not an error: the pool runs with
// the workers it started before the refusal, at the least the caller's own thread,
// and keeps the system's reason. A task that calls Run on the pool running it gets
// its tasks run on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hostsim {

class ThreadPool {
public:
    // task(context, index, thread): thread is 0 on the calling thread and 1 to
    // Threads() - 1 on the workers; no two calls of one job run at once with the
    // same thread number, so it can index per-thread tallies without locks.
    using Task = void (*)(void* context, int index, int thread);

    // How long an idle worker keeps looking for the next job, and a caller for the
    // last workers of its own, before it sleeps.
    static constexpr int64_t SPIN_NS = 50000;

    // threads: all threads that share a job, the caller's included; 0 means one
    // per core. Never fails for want of threads (see above).
    explicit ThreadPool(int threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The threads that share a job, and the number asked for (0 resolved to the
    // cores). They differ only when the system refused a worker; StartFailure()
    // then gives its reason ("Resource temporarily unavailable"), else it is empty.
    int Threads() const { return static_cast<int>(workers_.size()) + 1; }
    int Asked() const { return asked_; }
    const std::string& StartFailure() const { return startFailure_; }
    // "rendering on 5 of 16 threads, the system refusing more: ..." for a pool that
    // got fewer threads than it asked for, else empty.
    std::string Shortfall() const;

    // A fault for tests: from now on the pools made in this process start at most
    // `workers` more worker threads between them, every further start refused as
    // the system refuses one (std::system_error, EAGAIN). Negative lifts the fault.
    static void RefuseWorkersAfter(int workers);

    // Calls task(context, i, thread) once for every i in 0 to count - 1 and returns
    // when all calls have returned.
    void Run(int count, Task task, void* context);

    // The same for a callable taking (index, thread).
    template <typename Function>
    void Run(int count, Function& function) {
        Run(
            count,
            [](void* context, int index, int thread) { (*static_cast<Function*>(context))(index, thread); },
            &function);
    }

private:
    // state_: the job's generation in the high 32 bits, JOB_CLOSED, and below it
    // the number of workers that joined the job.
    static constexpr uint64_t JOB_CLOSED = uint64_t(1) << 31;
    static uint32_t Generation(uint64_t state) { return uint32_t(state >> 32); }

    void Work(int thread);
    bool AwaitJob(uint32_t seen);
    void Drain(int thread);

    int asked_ = 1;
    std::string startFailure_;
    std::vector<std::thread> workers_;
    std::mutex busy_;  // held by the caller whose job the pool runs

    // The job, written by its caller before it is published in state_ and read
    // only by workers that joined it.
    Task task_ = nullptr;
    void* context_ = nullptr;
    int count_ = 0;

    alignas(64) std::atomic<uint64_t> state_{0};
    alignas(64) std::atomic<int> next_{0};   // the next task number to hand out
    alignas(64) std::atomic<int> left_{0};   // workers that joined and are done

    // Sleeping: workers wait on wake_ for a new generation, the caller on done_ for
    // the last worker of its job. The counts say whether anyone needs notifying.
    std::mutex sleep_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::atomic<int> sleepers_{0};
    std::atomic<bool> callerAsleep_{false};
    std::atomic<bool> stop_{false};
};

}  // namespace hostsim
