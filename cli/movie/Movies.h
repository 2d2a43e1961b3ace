// Movie files in and out of the tool, through FFmpeg's libraries.
//
// A movie's video is decoded frame by frame, converted to RGBA at the source's
// precision (8 bits per sample, or 16 for deeper sources) with the source's own
// matrix, range and chroma siting, rendered through the plug-in like an image, and
// converted back and encoded. Every other stream (sound, subtitles) is copied packet
// for packet; the container's and streams' metadata, the start timecode, rotation,
// field order and colour tags go along. The output appears whole or not at all, as
// every file the tool writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/media/Frames.h"
#include "cli/media/Images.h"
#include "cli/render/PluginSession.h"
#include "cli/render/Render.h"

namespace drelmo_cli {

// Whether the file name is a movie's: .mov, .mp4, .m4v, .mkv, .mxf, .avi, .webm.
bool IsMoviePath(const std::string& path);

// The frames a movie's render takes from --frames: one range A-B, numbered from 1;
// 1 to INT64_MAX where none is given. Throws UsageError.
void FrameRangeOf(const std::string& frames, int64_t& first, int64_t& last);

// Where a movie's frames go: a movie file, or a file for each frame (a movie into
// an image sequence), numbered as the movie's frames are.
struct MovieOutput {
    std::optional<FramePattern> sequence;
    OutputFormat frameFormat;
};

// The output of a movie's render, checked against the options. Throws UsageError
// for the user's mistakes.
MovieOutput OutputOf(const RenderRequest& request);

// A movie through the plug-in frame by frame.
int RunMovieRender(PluginSession& session, const RenderRequest& request);

}  // namespace drelmo_cli
