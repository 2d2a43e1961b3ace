// The queues between a movie's stages: the decoding thread, the render loop and
// the encoding (or file-writing) thread, and the pictures of the frames in flight.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/media/Images.h"
#include "cli/movie/Handles.h"

namespace drelmo_cli {

// A frame to render or encode, or another stream's packet to pass on.
struct PipeItem {
    Frame frame;
    Packet packet;
    std::unique_ptr<FileImage> picture;  // the frame's RGBA, as the effect sees it
    Frame source;                        // for an encoder's frame, the decoded one it was made from
    std::unique_ptr<FileImage> rendered; // and the effect's picture, where `picture` is the one it was given
    std::vector<FileImage> images;       // or, for an image sequence, the frame's file
    std::string path;
    int64_t number = 0;
};

// Pictures for the frames in flight, used again and again: a 4K frame is tens of
// megabytes to fault in afresh.
class Pictures {
public:
    explicit Pictures(const FileImage& shape) : shape_(shape) {}
    std::unique_ptr<FileImage> Take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return std::make_unique<FileImage>(shape_);
        std::unique_ptr<FileImage> picture = std::move(spare_.back());
        spare_.pop_back();
        return picture;
    }
    void Give(std::unique_ptr<FileImage> picture) {
        const std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(picture));
    }

private:
    const FileImage& shape_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<FileImage>> spare_;
};

// A short queue between two stages: Push waits while it is full, Pop while it is
// empty; once closed, Push refuses and Pop gives what is left, then nothing.
class Pipe {
public:
    bool Push(PipeItem item) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || items_.size() < DEPTH; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }
    std::optional<PipeItem> Pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        PipeItem item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return item;
    }
    void Close() {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    static constexpr size_t DEPTH = 2;  // frames: enough to keep each stage busy
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PipeItem> items_;
    bool closed_ = false;
};

// The two pipes of a movie's render: the decoder's frames (and other streams'
// packets, in the order read) to the render loop, and the render loop's to the
// encoder or the files. Either end may cancel the whole.
struct Pipes {
    Pipe decoded, encodable;
    std::atomic<bool> cancel{false};

    // Every stage stops: the pipes refuse and give what is left.
    void Cancel() {
        cancel = true;
        decoded.Close();
        encodable.Close();
    }
};

}  // namespace drelmo_cli
