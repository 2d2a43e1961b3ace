// Rendering on a Slurm cluster: the frames split into chunks, one task of a job
// array for each chunk, and a job after the array. For a sequence, each task is a
// `drelmo render` of its frames with --skip-existing (so a task that is requeued
// renders only what is missing), and the job after checks every frame. For a movie
// of an intra-frame codec, each task renders its frames into a part
// (cli/movie/Parts.h) and the job after joins the parts into the movie.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands/Commands.h"
#include "cli/render/PluginSession.h"

namespace drelmo_cli {

struct SubmitRequest {
    RenderRequest render;                 // as drelmo render would take it
    std::vector<std::string> renderArgs;  // the render's own arguments, paths absolute
    std::string tool;                     // this tool's absolute path, which every node runs
    std::string plugin;                   // the module's absolute path
    int chunk = 0;                        // frames a task; 0: enough tasks for the cluster's CPUs
    int maxRunning = 0;                   // tasks running at once; 0: as many as fit
    int cpusPerTask = 1;
    std::string partition;
    std::vector<std::string> sbatchOptions;
    std::string logFolder;                // empty: drelmo-farm/ beside the outputs
    bool wait = false;
};

// Checks the render as drelmo render would, then submits the array and its check
// (or join). Gives the exit status: 0 submitted (with --wait: every frame written
// whole, the movie joined), 1 a submission failed or frames or parts are missing
// (named), 2 a usage mistake (nothing submitted).
int RunSubmit(const PluginSession& session, const SubmitRequest& request);

// Reads every frame of the output pattern that the list names; names each one that
// is missing or does not read whole. Gives 0 when all read, 1 otherwise, 2 for a
// usage mistake.
int RunCheckFrames(const std::string& pattern, const std::string& frames, bool quiet);

// The frames written as a --frames list: runs of consecutive frames as A-B.
std::string FrameListText(const std::vector<int64_t>& frames);
// The frames split, in order, into chunks of `size` frames (the last may have
// fewer), each as a --frames list.
std::vector<std::string> ChunkLists(const std::vector<int64_t>& frames, size_t size);

}  // namespace drelmo_cli
