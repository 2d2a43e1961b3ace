// The bridge in a host process whose user may start only a few more tasks, or
// none: instances render as they do without the limit, on fewer threads, or are
// null with the system's reason said; nothing hangs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostsim/TaskLimit.h"

namespace {

namespace fs = std::filesystem;

// Runs the small frei0r host under different task limits and compares what it prints, split into
// lines, with a reference. The reference comes first, from a run with room for 4096 tasks, and is
// itself checked before anything is measured against it. Each tighter run must then finish without
// hanging and print, for each instance, either the reference line or null.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Frei0rTaskLimit, InstancesRenderOnTheThreadsThereAreOrAreNullWithTheReason) {
    const fs::path folder = fs::path(testing::TempDir()) / ("frei0r-limit-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::vector<std::string> host = {DRELMO_LIMITED_HOST, DRELMO_FREI0R};
    const task_limit::LimitedRun free = task_limit::RunUnderTaskLimit(host, 4096, folder);
    ASSERT_EQ(free.status, 0) << free.err;
    const std::vector<std::string> expected = Lines(free.out);
    ASSERT_EQ(expected.size(), 2u) << free.out;
    for (const std::string& line : expected) ASSERT_EQ(line.find("null"), std::string::npos) << line;
    // The first 12 characters are "instance N: ", so this compares only the hashes. Both instances
    // get the same frame and setting and must agree.
    ASSERT_EQ(expected[1].substr(12), expected[0].substr(12));
    // The host adds this note when the output equals its input. A render that changed nothing
    // would be a poor reference.
    ASSERT_EQ(expected[0].find("the input"), std::string::npos) << expected[0];

    // hardware_concurrency may return 0 when the count is unknown.
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    for (const int extra : {0, 1, 3}) {
        SCOPED_TRACE(std::to_string(extra) + " tasks beyond the main thread");
        const task_limit::LimitedRun run = task_limit::RunUnderTaskLimit(host, extra, folder);
        ASSERT_FALSE(run.hung) << run.err;
        ASSERT_EQ(run.status, 0) << "signal " << run.signal << ": " << run.err;
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_EQ(lines.size(), 2u) << run.out;
        for (size_t i = 0; i < 2; ++i) {
            // The hash must not depend on how many threads rendered the frame.
            if (lines[i] != expected[i]) {
                EXPECT_EQ(lines[i], "instance " + std::to_string(i) + ": null");
                EXPECT_NE(run.err.find("Resource temporarily unavailable"), std::string::npos) << run.err;
            }
        }
        // The main thread renders too, so one extra task on eight cores must be reported as "2 of
        // 8". With enough tasks for every core no message is required.
        if (extra + 1 < cores) {
            EXPECT_NE(run.err.find("drelmo (frei0r): rendering on " + std::to_string(extra + 1) + " of " +
                                   std::to_string(cores) +
                                   " threads, the system refusing more: Resource temporarily unavailable"),
                      std::string::npos)
                << run.err;
        }
    }
    fs::remove_all(folder);
}

}  // namespace
