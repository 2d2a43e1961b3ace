// The render loop, on the tool's own thread between the decoding and encoding
// stages: each decoded picture rendered through the plug-in in worlds made once
// for the movie, and passed on as the encoder's frame or as a frame's file.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "cli/movie/Convert.h"
#include "cli/movie/Demux.h"
#include "cli/movie/FrameFiles.h"
#include "cli/movie/Mux.h"
#include "cli/movie/Pipe.h"
#include "cli/render/PluginSession.h"
#include "cli/render/Render.h"
#include "hostsim/World.h"

namespace drelmo_cli {

class RenderLoop {
public:
    // `files` is nullptr where the output is a movie.
    RenderLoop(PluginSession& session, const RenderRequest& request, hostsim::PixelLayout layout,
               const Conversions& conversions, Pictures& pictures, Pipes& pipes, const Source& source,
               const Destination& out, const Window& window, const FrameFiles* files);

    // Until the decoded pipe ends or a stop is asked for.
    void Run();

    int64_t Written() const { return written_; }
    int64_t Skipped() const { return skipped_; }  // frames whose file is there (--skip-existing)

private:
    bool Render(PipeItem& item);
    bool ToEncoder(PipeItem& item);

    PluginSession& session_;
    const RenderRequest& request_;
    const hostsim::PixelLayout layout_;
    const Conversions& conversions_;
    Pictures& pictures_;
    Pipes& pipes_;
    const Source& source_;
    const Destination& out_;
    const FrameFiles* files_;
    const int64_t first_;
    const int64_t videoShift_;  // the window's origin, in the video's time base
    std::optional<std::pair<hostsim::World, hostsim::World>> worlds_;
    int64_t frameNumber_;  // the movie's number of the frame in hand
    int64_t written_ = 0, skipped_ = 0;
};

}  // namespace drelmo_cli
