// A movie rendered in parts, as a farm renders it: each task renders a range of
// the frames into a part (`drelmo render … --part FILE --part-frames A-B`), the
// video alone, encoded and timed as the whole movie's would be; the parts are then
// joined into the movie without encoding again, with the source's sound,
// subtitles, timecode, chapters and metadata as a single render carries them.
//
// Only video whose frames decode apart from one another joins so: intra-frame
// codecs (ProRes, DNxHR, MJPEG, PNG) and lossless ones whose parts each start on a
// key frame (FFV1, QuickTime Animation). A long-GOP encoder (H.264, HEVC, VP9, AV1)
// predicts frames across the parts' edges, so its parts would not join into the
// single render's frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/render/PluginSession.h"
#include "cli/render/Render.h"

namespace drelmo_cli {

// What a farm needs to know of a movie's render before it shares it out.
struct MoviePlan {
    int64_t first = 1, last = 0;  // the frames the movie's render writes
    std::string encoder;          // the video encoder's name
};

// Checks the render as drelmo render would (options, input, encoder and its
// options, the container's streams), then that its encoder's frames can be joined
// from parts; writes nothing. Throws UsageError for the user's mistakes and
// std::runtime_error for a movie that does not open.
MoviePlan PlanMovieParts(const RenderRequest& request);

// What makes a render's frames what they are: its input, this tool and the module
// (each as it is on disk), its output, encoder and frames, and the effect's values.
// A part carries its render's, and joins only into the same.
std::string RenderFingerprint(const PluginSession& session, const RenderRequest& request);

// One part: its file and the frames it holds.
struct MoviePart {
    std::string path;
    std::string frames;  // A-B
};

// Joins the parts, in order, into the request's output, which appears whole or not
// at all. Gives 0 when joined, 1 when a part is missing, damaged or does not
// hold its frames (named), 2 for a usage mistake.
int RunJoinParts(const PluginSession& session, const RenderRequest& request, const std::vector<MoviePart>& parts);

}  // namespace drelmo_cli
