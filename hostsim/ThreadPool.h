// Worker threads that live as long as the host, for splitting an iteration's rows.
// Run() hands out task numbers to the workers and the calling thread until all are
// done. One job runs at a time: a caller that finds the pool busy with another
// caller's job runs its tasks itself, so parallel renders never wait on each other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hostsim {

class ThreadPool {
public:
    // threads: all threads that share a job, the caller's included; 0 means one
    // per core.
    explicit ThreadPool(int threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int Threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls task(i) once for every i in 0 to count - 1 and returns when all calls
    // have returned.
    void Run(int count, const std::function<void(int)>& task);

private:
    void Work();
    void Drain();

    std::vector<std::thread> workers_;
    std::mutex busy_;  // held by the caller whose job the pool runs

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    uint64_t generation_ = 0;
    int unfinished_ = 0;  // workers still on the current generation
    bool stop_ = false;

    const std::function<void(int)>* task_ = nullptr;
    int count_ = 0;
    std::atomic<int> next_{0};
};

}  // namespace hostsim
