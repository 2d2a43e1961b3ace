/*
 * Writes frame numbers as compact lists and checks a sequence's outputs against the frames it
 * should hold. The list functions build on each other: ChunkLists cuts the frames into slices and
 * has FrameListText write each one. The check goes the other way, from a pattern and a list to one
 * path a frame, then to a complaint for each file that fails, and last to an exit status.
 */
#include "cli/farm/Farm.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "cli/media/Frames.h"
#include "cli/media/Images.h"
#include "cli/render/Sequences.h"
#include "cli/system/Console.h"
#include "cli/system/Usage.h"

namespace drelmo_cli {

namespace fs = std::filesystem;

std::string FrameListText(const std::vector<int64_t>& frames) {
    std::string text;
    for (size_t i = 0; i < frames.size();) {
        // Runs grow only while each frame is one more than the last, so 1,2,3,7,9,10 becomes
        // "1-3,7,9-10". A repeated or descending number starts a new run, which keeps the order
        // given.
        size_t end = i;
        while (end + 1 < frames.size() && frames[end + 1] == frames[end] + 1) ++end;
        if (!text.empty()) text += ",";
        text += std::to_string(frames[i]);
        if (end > i) {
            text += '-';
            text += std::to_string(frames[end]);
        }
        i = end + 1;
    }
    return text;
}

std::vector<std::string> ChunkLists(const std::vector<int64_t>& frames, size_t size) {
    std::vector<std::string> chunks;
    // The size must be at least 1, since 0 would never advance i. Seven frames with size 3 give
    // slices of 3, 3 and 1.
    for (size_t i = 0; i < frames.size(); i += size) {
        const auto end = frames.begin() + std::min(frames.size(), i + size);
        chunks.push_back(FrameListText(std::vector<int64_t>(frames.begin() + i, end)));
    }
    return chunks;
}

namespace {

// Each frame that is not on disk whole: missing, or not reading to its end.
std::vector<std::string> MissingFrames(const std::vector<PlannedFrame>& frames) {
    std::vector<std::string> missing;
    for (const PlannedFrame& f : frames) {
        // With an error code, exists returns false instead of throwing, so a path that cannot be
        // examined is listed as missing and the loop goes on.
        std::error_code error;
        if (!fs::exists(f.output, error)) {
            missing.push_back("frame " + std::to_string(f.frame) + ": " + f.output + " is missing");
            continue;
        }
        try {
            // The image itself is dropped; only whether reading it throws matters.
            ReadImageFile(f.output);
        } catch (const std::exception& e) {
            missing.push_back("frame " + std::to_string(f.frame) + ": " + f.output + " does not read: " + e.what());
        }
    }
    return missing;
}

// Says each missing frame and how many; gives the exit status.
int ReportMissing(const std::vector<std::string>& missing, size_t total, bool quiet) {
    for (const std::string& m : missing) Say(m);
    if (!missing.empty()) {
        Say(std::to_string(missing.size()) + " of " + std::to_string(total) + " frames missing");
        return 1;
    }
    if (!quiet) Say("all " + std::to_string(total) + " frames written whole");
    return 0;
}

}  // namespace

int RunCheckFrames(const std::string& pattern, const std::string& frames, bool quiet) {
    try {
        const auto parsed = FramePattern::Parse(pattern);
        if (!parsed) throw UsageError(pattern + ": not a sequence; give a frame number pattern such as out.####.exr");
        if (frames.empty()) throw UsageError("check-frames needs --frames, the frames that should be there");
        RenderRequest request;
        request.frames = frames;
        request.quiet = true;
        std::vector<PlannedFrame> planned;
        // The paths come from the pattern alone, so a frame that was never written still gets an
        // entry to be reported.
        for (int64_t f : SequenceFrames(*parsed, request)) planned.push_back({f, parsed->ForFrame(f)});
        return ReportMissing(MissingFrames(planned), planned.size(), quiet);
    } catch (const UsageError& e) {
        Say(e.what());
        return 2;
    }
}

}  // namespace drelmo_cli
