// The tool under a real limit on tasks (see tests/hostsim/TaskLimit.h), some
// threads above what the image libraries start for themselves: a PNG is rendered
// as without the limit, on the threads there are, or the run exits 1 naming the
// system's reason; it ends, and leaves neither a partial output nor a temporary.
#include <gtest/gtest.h>

#include <thread>

#include "tests/cli/ToolFixture.h"
#include "tests/hostsim/TaskLimit.h"

namespace {

namespace fs = std::filesystem;
using drelmo_test::Tool;

class TaskLimit : public Tool {};

TEST_F(TaskLimit, ARenderEndsWholeOrExitsNamingTheReason) {
    const int width = 640, height = 2000;  // rows for many bands of the run's pool
    drelmo_test::Write(Path("in.png"), width, height, OIIO::TypeDesc::UINT8,
                       drelmo_test::VariedSamples<uint8_t>(width, height, 255, false));
    const std::vector<std::string> render = {DRELMO_TOOL, "--plugin", DRELMO_MODULE, "render", "in.png",
                                             "-o",        "out.png",  "--contrast",  "40"};
    const task_limit::LimitedRun free = task_limit::RunUnderTaskLimit(render, 4096, dir_);
    ASSERT_EQ(free.status, 0) << free.err;
    const auto expected = drelmo_test::Read<uint8_t>(Path("out.png"), OIIO::TypeDesc::UINT8);
    fs::remove(Path("out.png"));

    // The image libraries start a pool of one thread per core of their own at
    // start-up, and end the process when the system refuses one; so the limits
    // lie above that, leaving the tool a few threads or none of those it asks for.
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    for (const int extra : {cores + 4, cores + 6, cores + 8, cores + 10, cores + 12}) {
        SCOPED_TRACE(std::to_string(extra) + " tasks beyond the main thread");
        const task_limit::LimitedRun run = task_limit::RunUnderTaskLimit(render, extra, dir_);
        ASSERT_FALSE(run.hung) << run.err;
        ASSERT_TRUE(run.status == 0 || run.status == 1) << "signal " << run.signal << ": " << run.err;
        if (run.status == 0) {
            EXPECT_EQ(drelmo_test::Read<uint8_t>(Path("out.png"), OIIO::TypeDesc::UINT8), expected);
        } else {
            EXPECT_NE(run.err.find("Resource temporarily unavailable"), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(Path("out.png")));
        }
        if (run.err.find("warning: rendering on") != std::string::npos) {
            EXPECT_NE(run.err.find(" of " + std::to_string(cores) +
                                   " threads, the system refusing more: Resource temporarily unavailable"),
                      std::string::npos)
                << run.err;
        }
        EXPECT_EQ(drelmo_test::TemporariesIn(dir_), std::vector<std::string>{});
        fs::remove(Path("out.png"));
    }
}

// A movie needs threads of its own for its stages: they are started first, and
// the codecs and pools run on what is left, down to one thread each; or the run
// exits 1 naming the system's reason, leaving nothing at the target.
TEST_F(TaskLimit, AMovieEndsWholeOrExitsNamingTheReason) {
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=10 -frames:v 6 -c:v prores_ks '" +
                             Path("in.mov") + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::vector<std::string> render = {DRELMO_TOOL, "--plugin", DRELMO_MODULE, "render", "in.mov",
                                             "-o",        "out.mov",  "--contrast",  "40"};
    const std::string decode = "ffmpeg -v error -i '" + Path("out.mov") + "' -f rawvideo -pix_fmt rgb48le - > '" +
                               Path("frames.raw") + "'";
    const task_limit::LimitedRun free = task_limit::RunUnderTaskLimit(render, 4096, dir_);
    ASSERT_EQ(free.status, 0) << free.err;
    ASSERT_EQ(std::system(decode.c_str()), 0);
    const std::string expected = drelmo_test::ReadText(Path("frames.raw"));
    ASSERT_FALSE(expected.empty());
    fs::remove(Path("out.mov"));

    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    for (const int extra : {cores + 4, cores + 8, cores + 12, 2 * cores + 8}) {
        SCOPED_TRACE(std::to_string(extra) + " tasks beyond the main thread");
        const task_limit::LimitedRun run = task_limit::RunUnderTaskLimit(render, extra, dir_);
        ASSERT_FALSE(run.hung) << run.err;
        ASSERT_TRUE(run.status == 0 || run.status == 1) << "signal " << run.signal << ": " << run.err;
        if (run.status == 0) {
            ASSERT_EQ(std::system(decode.c_str()), 0);
            EXPECT_EQ(drelmo_test::ReadText(Path("frames.raw")), expected);
        } else {
            EXPECT_NE(run.err.find("Resource temporarily unavailable"), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(Path("out.mov")));
        }
        EXPECT_EQ(drelmo_test::TemporariesIn(dir_), std::vector<std::string>{});
        fs::remove(Path("out.mov"));
    }
}

}  // namespace
