// A thread of a movie's stages (the decoder's, the encoder's), started once for
// the movie.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace drelmo_cli {

// A stage's thread, started before anything else of the movie's so that where the
// system limits threads (as containers and farms do) the pools and codecs, which
// run on fewer, are the ones left short. It waits for its work, runs it once and
// ends; one never given work ends when it is destroyed.
class Stage {
public:
    // Throws std::runtime_error naming the system's reason where no thread starts.
    explicit Stage(const char* name) {
        try {
            thread_ = std::thread([this] {
                std::unique_lock<std::mutex> lock(mutex_);
                given_.wait(lock, [&] { return work_ || ended_; });
                if (!work_) return;
                lock.unlock();
                work_();
            });
        } catch (const std::system_error& e) {
            throw std::runtime_error(std::string("cannot start a thread for ") + name + ": " + e.code().message());
        }
    }
    ~Stage() {
        Give(nullptr);
        Join();
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // The work, once; nullptr ends a stage that has none.
    void Give(std::function<void()> work) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (work_ || ended_) return;
        work_ = std::move(work);
        ended_ = !work_;
        given_.notify_one();
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable given_;
    std::function<void()> work_;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace drelmo_cli
