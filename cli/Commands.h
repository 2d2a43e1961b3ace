// The drelmo tool's commands. Each returns the process exit status: 0 done, 1 a
// file or render failed, 2 a usage mistake (nothing written).
#pragma once

#include <string>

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
};

int RunRender(PluginSession& session, const RenderRequest& request);
int RunInfo(PluginSession& session, const std::string& host, bool json);
// Plots the transfer curve of the current values into a PNG, and its points into a CSV.
int RunCurve(PluginSession& session, const std::string& png, const std::string& csv, bool quiet);
int RunDemo(PluginSession& session, const std::string& folder, bool quiet);

}  // namespace drelmo_cli
