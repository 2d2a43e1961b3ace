// The files a render reads and writes: a sequence's frames, the output folders,
// whether two paths name one file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/media/Frames.h"
#include "cli/render/Render.h"

namespace drelmo_cli {

// The frames of a sequence to render: --frames, else every frame on disk (said,
// unless quiet). Throws UsageError for a malformed list, std::runtime_error where
// no frame is found.
std::vector<int64_t> SequenceFrames(const FramePattern& pattern, const RenderRequest& request);
// Whether a file is there at the path (a sequence's pattern may name one).
bool IsFile(const std::string& path);
// Every folder the outputs go into must be there: throws std::runtime_error naming
// the first that is not, with the system's reason.
void CheckFolders(const std::vector<std::string>& outputs);
// Whether the two paths name one file (or would, once written).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace drelmo_cli
