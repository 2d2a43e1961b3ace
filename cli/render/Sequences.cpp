#include "cli/render/Sequences.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "cli/system/Console.h"

namespace drelmo_cli {

namespace fs = std::filesystem;

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
    return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
}

bool IsFile(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

namespace {

std::string FrameRange(const std::vector<int64_t>& frames) {
    if (frames.empty()) return "none";
    return std::to_string(frames.front()) + (frames.size() > 1 ? " to " + std::to_string(frames.back()) : "");
}

}  // namespace

void CheckFolders(const std::vector<std::string>& outputs) {
    std::set<std::string> checked;
    for (const std::string& out : outputs) {
        const std::string folder = fs::path(out).parent_path().string();
        if (folder.empty() || !checked.insert(folder).second) continue;
        struct stat st;
        if (stat(folder.c_str(), &st) != 0) throw std::runtime_error("the output folder " + folder + ": " + SystemReason(errno));
        if (!S_ISDIR(st.st_mode)) throw std::runtime_error("the output folder " + folder + ": " + SystemReason(ENOTDIR));
    }
}

std::vector<int64_t> SequenceFrames(const FramePattern& pattern, const RenderRequest& request) {
    std::vector<int64_t> frames;
    if (!request.frames.empty()) {
        try {
            return ParseFrameList(request.frames);
        } catch (const std::invalid_argument& e) {
            throw UsageError(std::string("--frames: ") + e.what());
        }
    }
    try {
        frames = pattern.FramesOnDisk();
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    if (frames.empty()) throw std::runtime_error("no frames of " + request.input + " were found");
    if (!request.quiet)
        Say("found " + std::to_string(frames.size()) + " frame" + (frames.size() == 1 ? "" : "s") + " of " +
            request.input + ": " + FrameRange(frames));
    return frames;
}

}  // namespace drelmo_cli
