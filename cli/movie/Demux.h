// A movie's video opened for decoding, and what the file declares of it: its
// frame rate, duration and frame count, start timecode and HDR10 metadata.
#pragma once

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

#include <cstdint>
#include <optional>
#include <string>

#include "cli/movie/Handles.h"
#include "cli/movie/MovieOutcome.h"

namespace drelmo_cli {

// The video of a movie, decoding.
struct Source {
    InputFile file;
    AVStream* stream = nullptr;
    Codec decoder;
    // The picture as opened: every frame is rendered and encoded at this size and
    // format (the decoder's own fields follow the stream as it changes).
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
};

// Opens the movie and its video's decoder on `threads`. Throws std::runtime_error
// naming the file where it cannot.
Source OpenSource(const std::string& path, int threads);

// The frames asked for, as numbers and as a window of time (in microseconds) that
// the other streams and the chapters keep too.
struct Window {
    bool trimmed = false;
    int64_t first = 1, last = INT64_MAX;
    int64_t start = 0, end = INT64_MAX;
    // Where the output's video times count from: the first frame's time where
    // trimmed, else 0. A farm's part keeps its whole movie's, not its own start.
    int64_t origin = 0;
};

// The window of the frames first to last of the video (`trimmed` where --frames
// chose them), at its frame rate.
Window WindowOf(const Source& source, bool trimmed, int64_t first, int64_t last);

// What the movie declares before it is read: the counts and durations of a Tally
// (see cli/movie/MovieOutcome.h) that reading does not give, whether its frames
// come at a constant rate, and how many it says it holds (0 where it does not).
struct Declared {
    Tally tally;
    bool constantRate = false;
    int64_t frames = 0;
};
Declared DeclaredOf(const Source& source);

// The movie's start timecode: its video's, a timecode track's or the file's; empty
// where it has none.
std::string StartTimecode(const AVFormatContext& input, const AVStream& video);

// HDR10 metadata: the mastering display and the content light levels.
struct HdrLevels {
    std::optional<AVMasteringDisplayMetadata> display;
    std::optional<AVContentLightMetadata> light;
};

// The source's HDR10 metadata: the stream's, else, for video of a high dynamic
// range transfer, its first frame's.
HdrLevels SourceLevels(const Source& source);

}  // namespace drelmo_cli
