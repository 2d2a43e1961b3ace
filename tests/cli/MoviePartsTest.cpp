// A movie rendered in parts, as a farm's tasks render it (render --part), and
// joined by join-parts: the same frames, sound packets, timecode, chapters and tags
// as one render of the whole, whatever threads each part had; a part that is
// missing, damaged, out of order or of another render fails the join, which then
// writes nothing.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/cli/MovieFixture.h"

using namespace drelmo_test;

namespace {

class MovieParts : public MovieTool {
public:
    // 24 frames at 24 a second with alpha, sound, a timecode, two chapters and a title.
    void SetUp() override {
        MovieTool::SetUp();
        WriteText(Path("meta.txt"), ";FFMETADATA1\ntitle=Reel one\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=400\n"
                                    "title=Open\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=400\nEND=1000\ntitle=Close\n");
        Make("src.mov", "-f lavfi -i testsrc2=size=256x144:rate=24:duration=1,format=yuva444p10le -f lavfi -i "
                        "sine=frequency=440:duration=1 -i " + Quoted(Path("meta.txt")) +
                        " -map 0:v -map 1:a -map_metadata 2 -map_chapters 2 -timecode 01:00:00:00 -c:v prores_ks "
                        "-profile:v 4444 -c:a pcm_s16le");
    }
    // Renders each range into a part, on a different number of threads each.
    std::vector<std::string> RenderParts(const std::string& render, const std::vector<std::string>& ranges) {
        std::vector<std::string> parts;
        for (size_t i = 0; i < ranges.size(); ++i) {
            parts.push_back(Path("part" + std::to_string(i) + ".nut"));
            const ToolRun run = Drelmo(render + " --part " + Quoted(parts.back()) + " --part-frames " + ranges[i] +
                                       " --threads " + std::to_string(i + 1) + " -q");
            EXPECT_EQ(run.status, 0) << ranges[i] << ": " << run.err;
        }
        return parts;
    }
    ToolRun Join(const std::string& render, const std::vector<std::string>& parts, const std::vector<std::string>& ranges) {
        std::string args;
        for (size_t i = 0; i < parts.size(); ++i) args += " --part " + Quoted(parts[i]) + " --part-frames " + ranges[i];
        return Drelmo("join-parts" + render.substr(render.find(' ')) + args + " -q");
    }
    // Each stream's packets (times, sizes, checksums) as stored, but the video's,
    // whose frames are compared decoded; then the tags, chapters and timecode.
    std::string Stored(const std::string& name) {
        const std::string in = Quoted(Path(name));
        return Output("ffmpeg -v error -i " + in + " -map 0:v -f framemd5 -") +
               Output("ffmpeg -v error -i " + in + " -map 0:a -c copy -f framemd5 -") +
               Output("ffprobe -v error -show_entries format_tags:stream_tags:chapter -of compact " + in + " | "
                      "grep -v 'creation_time\\|DURATION\\|ENCODER\\|encoder'");
    }
};

// The table: a container and codec, the movie's own frames (or all), and how they
// are cut into parts.
TEST_F(MovieParts, JoinIntoTheSingleRender) {
    struct Case {
        const char* output;
        const char* options;
        std::vector<std::string> ranges;
    } cases[] = {
        {"prores.mov", "", {"1-7", "8-8", "9-24"}},
        {"trimmed.mov", "--frames 3-20", {"3-10", "11-20"}},
        {"ffv1.mkv", "--codec ffv1 --frames 2-23", {"2-9", "10-17", "18-23"}},
        {"png.mov", "--codec png", {"1-12", "13-24"}},
        {"rle.mov", "--codec qtrle", {"1-5", "6-24"}},
        {"mjpeg.avi", "--codec mjpeg --codec-opt flags=+qscale --codec-opt global_quality=354", {"1-11", "12-24"}},
        {"dnxhr.mov", "--codec dnxhd --codec-opt profile=dnxhr_444 --codec-opt pix_fmt=yuv444p10le", {"1-13", "14-24"}},
    };
    for (const Case& c : cases) {
        const std::string render = "render " + Quoted(Path("src.mov")) + " -o " + Quoted(Path(c.output)) +
                                   " --contrast 30 --pivot 90,100,110 " + c.options;
        const std::string single = std::string("single-") + c.output;
        const ToolRun one = Drelmo("render " + Quoted(Path("src.mov")) + " -o " + Quoted(Path(single)) +
                                   " --contrast 30 --pivot 90,100,110 " + c.options + " --threads 1 -q");
        ASSERT_EQ(one.status, 0) << c.output << ": " << one.err;
        const ToolRun joined = Join(render, RenderParts(render, c.ranges), c.ranges);
        ASSERT_EQ(joined.status, 0) << c.output << ": " << joined.err;
        EXPECT_EQ(Stored(c.output), Stored(single)) << c.output;
    }
}

// Damaged or wrong parts fail the join and name the part; the movie is not written.
TEST_F(MovieParts, WrongPartsFailTheJoin) {
    const std::string render = "render " + Quoted(Path("src.mov")) + " -o " + Quoted(Path("out.mov"));
    const std::vector<std::string> ranges = {"1-10", "11-24"};
    const std::vector<std::string> parts = RenderParts(render, ranges);
    const std::vector<std::string> other = {Path("other.nut")};
    ASSERT_EQ(Drelmo(render + " --codec-opt profile=2 --part " + Quoted(other[0]) + " --part-frames 11-24 -q").status, 0);
    std::filesystem::copy_file(parts[1], Path("cut.nut"));
    std::filesystem::resize_file(Path("cut.nut"), std::filesystem::file_size(parts[1]) / 2);
    struct Case {
        std::vector<std::string> parts, ranges;
        const char* said;
    } cases[] = {
        {{parts[0], Path("gone.nut")}, ranges, "gone.nut: the part is missing"},
        {{parts[1], parts[0]}, {"11-24", "1-10"}, "not after those of the part before it"},
        {{parts[0], other[0]}, ranges, "a part of another render"},
        {{parts[0], Path("cut.nut")}, ranges, "cut.nut"},
        {{parts[0], parts[1]}, {"1-10", "11-25"}, "holds 14 frames; frames 11-25 are 15"},
        {{parts[0]}, {"1-10"}, ""},  // joins: a movie of its first ten frames
    };
    for (const Case& c : cases) {
        std::filesystem::remove(Path("out.mov"));
        const ToolRun run = Join(render, c.parts, c.ranges);
        if (*c.said == '\0') {
            EXPECT_EQ(run.status, 0) << run.err;
            continue;
        }
        EXPECT_EQ(run.status, 1) << c.said;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(Path("out.mov"))) << c.said;
    }
    EXPECT_EQ(Files(), (std::vector<std::string>{"cut.nut", "meta.txt", "other.nut", "out.mov", "part0.nut", "part1.nut",
                                                 "src.mov"}));
}

// A part is of a movie rendered into a movie, its frames within the movie's, and
// whole or not there; --skip-existing leaves one that is there.
TEST_F(MovieParts, PartsAreWholeAndWithinTheMovie) {
    const std::string render = "render " + Quoted(Path("src.mov")) + " -o " + Quoted(Path("out.mov"));
    const std::string part = " --part " + Quoted(Path("p.nut"));
    struct Case {
        std::string args;
        int status;
        const char* said;
    } cases[] = {
        {render + part + " --part-frames 20-30", 1, "frames 25 to 30 are past the end"},
        {render + " --frames 5-10" + part + " --part-frames 1-6", 2, "--part-frames: a range A-B within"},
        {render + part, 2, "--part-frames"},
        {render + part + " --part-frames 1-4 --keep-partial", 2, "--keep-partial"},
        {"render " + Quoted(Path("src.mov")) + " -o " + Quoted(Path("f.####.png")) + part + " --part-frames 1-4", 2,
         "a movie rendered into a movie"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Drelmo(c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(Path("p.nut"))) << c.args;
    }
    ASSERT_EQ(Drelmo(render + part + " --part-frames 1-4 -q").status, 0);
    const ToolRun again = Drelmo(render + part + " --part-frames 1-4 --skip-existing");
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.err.find("left as it is"), std::string::npos) << again.err;
}

// A farm refuses, before it asks Slurm anything, an encoder whose frames depend on
// one another (SVT-AV1 among them, which is not even opened: it cannot be closed
// again without a frame).
TEST_F(MovieParts, FramesThatDependOnOthersAreNotSharedOut) {
    struct Case {
        const char* output;
        const char* options;
        const char* said;
    } cases[] = {
        {"h264.mov", "--codec libx264", "libx264 (h264) predicts frames from one another"},
        {"hevc.mkv", "--codec libx265 --codec-opt x265-params=lossless=1", "predicts frames from one another"},
        {"av1.mkv", "--codec libsvtav1", "predicts frames from one another"},
        {"mjpeg.avi", "--codec mjpeg", "give it a fixed quality"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Shell("timeout 120", "submit " + Quoted(Path("src.mov")) + " -o " + Quoted(Path(c.output)) +
                                                     " --chunk 4 " + c.options);
        EXPECT_EQ(run.status, 2) << c.output << "\n" << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
    EXPECT_EQ(Files(), (std::vector<std::string>{"meta.txt", "src.mov"}));
}

}  // namespace
