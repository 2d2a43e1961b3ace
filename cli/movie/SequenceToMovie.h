// An image sequence into a movie: each frame read, rendered as the image path
// renders it, converted and encoded at the frame rate asked for, with the codec
// asked for or the container's usual one (ProRes 4444 for QuickTime, FFV1 for
// Matroska) at the frames' depth.
#pragma once

#include "cli/media/Frames.h"
#include "cli/render/PluginSession.h"
#include "cli/render/Render.h"

namespace drelmo_cli {

int RunSequenceToMovie(PluginSession& session, const RenderRequest& request, const FramePattern& pattern);

}  // namespace drelmo_cli
