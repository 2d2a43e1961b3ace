// The drelmo tool's commands. Each returns the process exit status: 0 done, 1 a
// file or render failed, 2 a usage mistake (nothing written).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/render/Render.h"
#include "cli/render/Sequences.h"

namespace drelmo_cli {

int RunRender(PluginSession& session, const RenderRequest& request);

// A frame of a sequence that a render writes, and its output.
struct PlannedFrame {
    int64_t frame;
    std::string output;
};
// The frames a render of a sequence would write, checked as RunRender checks them,
// touching no file (movies are planned by cli/movie/Parts.h). Throws UsageError
// for a usage mistake (a single file included), std::runtime_error for a missing
// folder or frames not found.
std::vector<PlannedFrame> PlanSequence(const RenderRequest& request);

int RunInfo(PluginSession& session, const std::string& host, bool json);
// Plots the transfer curve of the current values into a PNG, and its points into a CSV.
int RunCurve(PluginSession& session, const std::string& png, const std::string& csv, bool quiet);
int RunDemo(PluginSession& session, const std::string& folder, bool quiet);

}  // namespace drelmo_cli
