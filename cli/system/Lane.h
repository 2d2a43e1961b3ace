// A thread of its own for work done beside the caller's, in the order it is handed
// in: reading the next frame while this one renders, writing the last one. The
// thread starts with the lane and lives as long as it, so a run of frames starts
// none per frame. Where the system refuses the thread (a limit on processes), the
// work is done on the caller's thread when its result is asked for.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace drelmo_cli {

class Lane {
public:
    Lane();
    // Does the work handed in and not yet done, then ends the thread.
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Whether the lane has its own thread.
    bool Threaded() const { return thread_.joinable(); }

    template <typename Function>
    auto Post(Function function) -> std::future<std::invoke_result_t<Function>> {
        using Result = std::invoke_result_t<Function>;
        if (!Threaded()) return std::async(std::launch::deferred, std::move(function));
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(function));
        std::future<Result> result = task->get_future();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            work_.emplace_back([task] { (*task)(); });
        }
        ready_.notify_one();
        return result;
    }

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace drelmo_cli
