// Rendering through the plug-in: the request, the world a file's image renders
// in, and an image, a file or a world through the session's hosts.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/media/Images.h"
#include "cli/media/OutputOptions.h"
#include "cli/render/PluginSession.h"

namespace drelmo_cli {

struct RenderRequest {
    std::string input;
    std::string output;
    std::string host = "auto";   // auto, ae, premiere
    std::string depth = "auto";  // auto, 8, 16, 32f
    std::string frames;          // for sequences
    bool skipExisting = false;
    bool quiet = false;
    OutputOptions written;       // sample type and compression of the files written
    // Movies only:
    std::string codec;                      // the video encoder; empty: the source's family
    std::vector<std::string> codecOptions;  // key=value, for the encoder
    bool keepPartial = false;               // keep what was encoded of a movie that fails midway
    std::string frameRate;                  // of a movie made from a sequence; empty: 24
    // A farm's task: the frames partFrames of the movie above, into the file part.
    std::string part;
    std::string partFrames;
};

// A failure of one frame: the message is printed and the next frame goes on.
struct FrameError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Called in a handler of the exception that ended a render: ends the progress line,
// says why, and gives the exit status, 2 for a usage error and 1 for any other.
int RenderFailed();

// The world a file's image renders in, and why, where that is not the file's own
// depth.
struct WorldChoice {
    hostsim::PixelLayout layout;
    std::string note;
};

// Throws UsageError for a host and depth that no host offers together.
void CheckHostAndDepth(const std::string& host, const std::string& depth);
WorldChoice ChooseWorld(const FileImage& image, const std::string& host, const std::string& depth);
// The layout an image renders in, as the request chooses for it; `note` hears why,
// where that is not the image's own depth.
hostsim::PixelLayout LayoutFor(const RenderRequest& request, const FileImage& image,
                               const std::function<void(const std::string&)>& note);

// Renders one image through the plug-in into the output world, as `drelmo render`
// does; throws std::runtime_error naming `in` when the render fails.
void RenderWorld(PluginSession& session, const std::string& in, hostsim::World& input, hostsim::World& output);
// Renders every image of a file, each in its own world; the results are ready to
// be written in the output's format. `note` is told why a world was chosen.
std::vector<FileImage> RenderFile(PluginSession& session, const RenderRequest& request, const std::string& in,
                                  const ImageFile& file, const std::string& outputFormat,
                                  const std::function<void(const std::string&)>& note);
// One image through the plug-in, in the world that the request and the image
// choose; the result is in the given sample type, straight from the world. `note`
// hears why a world was chosen where it is not the image's own depth. Throws
// std::runtime_error when the render fails.
FileImage RenderImage(PluginSession& session, const RenderRequest& request, const std::string& label,
                      const FileImage& image, FileImage::Samples samples,
                      const std::function<void(const std::string&)>& note);

}  // namespace drelmo_cli
