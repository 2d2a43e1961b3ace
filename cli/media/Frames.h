// Image sequences as render farms name them: a file pattern with a run of '#'
// (one digit each, zero padded) or a printf-style %0Nd, and a frame list such as
// "1-100", "1-100x2" or "1-3,5,7-20x2".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drelmo_cli {

class FramePattern {
public:
    // Nothing to substitute: a single file.
    static std::optional<FramePattern> Parse(const std::string& path);
    std::string ForFrame(int64_t frame) const;
    // The frames whose files exist, in frame order. Throws std::invalid_argument
    // when the frame number stands in a folder's name.
    std::vector<int64_t> FramesOnDisk() const;

private:
    std::string before_, after_;
    int digits_ = 1;
};

// Frames in the order listed, each once. Throws std::invalid_argument with the
// reason for a malformed list.
std::vector<int64_t> ParseFrameList(const std::string& list);

}  // namespace drelmo_cli
