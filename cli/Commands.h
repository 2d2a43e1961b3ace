// The drelmo tool's commands. Each returns the process exit status: 0 done, 1 a
// file or render failed, 2 a usage mistake (nothing written).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/Frames.h"
#include "cli/Images.h"
#include "cli/OutputOptions.h"
#include "cli/PluginSession.h"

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
};

int RunRender(PluginSession& session, const RenderRequest& request);
// A movie through the plug-in frame by frame (cli/Movies.cpp).
int RunMovieRender(PluginSession& session, const RenderRequest& request);
// Called in a handler of the exception that ended a render: ends the progress line,
// says why, and gives the exit status, 2 for a usage error and 1 for any other.
int RenderFailed();

// The world a file's image renders in, and why, where that is not the file's own
// depth.
struct WorldChoice {
    hostsim::PixelLayout layout;
    std::string note;
};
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
int RunInfo(PluginSession& session, const std::string& host, bool json);
// Plots the transfer curve of the current values into a PNG, and its points into a CSV.
int RunCurve(PluginSession& session, const std::string& png, const std::string& csv, bool quiet);
int RunDemo(PluginSession& session, const std::string& folder, bool quiet);

}  // namespace drelmo_cli
