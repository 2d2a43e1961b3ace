/*
 * Runs posted work one item at a time on a single thread, which sleeps on ready_ while the queue
 * is empty.
 */
#include "cli/system/Lane.h"

#include <system_error>

namespace drelmo_cli {

Lane::Lane() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // No thread: Post() defers the work to whoever waits for it.
    }
}

Lane::~Lane() {
    if (!Threaded()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
}

void Lane::Run() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            // Tests the queue, not stopping_, so work queued before the destructor ran is still
            // done and its futures become ready.
            if (work_.empty()) return;
            next = std::move(work_.front());
            work_.pop_front();
        }
        next();
    }
}

}  // namespace drelmo_cli
