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

#include <string>

#include "cli/render/PluginSession.h"
#include "cli/render/Render.h"

namespace drelmo_cli {

// Whether the file name is a movie's: .mov, .mp4, .m4v, .mkv, .mxf, .avi, .webm.
bool IsMoviePath(const std::string& path);

// A movie through the plug-in frame by frame.
int RunMovieRender(PluginSession& session, const RenderRequest& request);

}  // namespace drelmo_cli
