// Every file the tool writes appears whole or not at all: under a full disk, a
// stop signal, through links and over files that are there already.
#include <signal.h>
#include <sys/stat.h>

#include "tests/cli/ToolFixture.h"

using namespace drelmo_test;

namespace {

const std::string EARLIER = "an earlier, good file at the target";

struct ShortCase {
    const char* name;
    const char* input;    // made by the test: in.png (16-bit RGBA) or in.exr (float RGBA)
    const char* command;  // {in} and {out} stand for the paths
    const char* output;
    bool systemReason;    // whether the write itself meets the failure (not a read-back)
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortWrites : public Tool, public ::testing::WithParamInterface<ShortCase> {};

std::string Substitute(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// A file size limit makes every write past a few kilobytes fail, as a full disk
// does, for any user: the earlier file stays, no temporary is left, the file is
// named with the system's reason.
TEST_P(ShortWrites, LeaveTheEarlierFileAndNoTemporary) {
    const ShortCase& c = GetParam();
    if (std::string(c.input) == "in.png")
        Write(Path("in.png"), 256, 256, OIIO::TypeDesc::UINT16, VariedSamples<uint16_t>(256, 256, 65535, false));
    else
        Write(Path("in.exr"), 256, 256, OIIO::TypeDesc::FLOAT, VariedSamples<float>(256, 256, 1, true));
    WriteText(Path(c.output), EARLIER);
    const std::string args = Substitute(Substitute(c.command, "{in}", Path(c.input)), "{out}", Path(c.output));
    // 16 blocks: 8 or 16 KiB, as the shell counts them; beyond it writes fail with
    // EFBIG instead of the signal.
    const ToolRun run = Shell("trap '' XFSZ; ulimit -f 16;", args + " --contrast 30");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(ReadText(Path(c.output)), EARLIER);
    EXPECT_EQ(TemporariesIn(dir_), std::vector<std::string>{});
    EXPECT_NE(run.err.find(Path(c.output)), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(".drelmo-"), std::string::npos) << "the temporary is named: " << run.err;
    if (c.systemReason) {
        EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ShortWrites,
    ::testing::Values(ShortCase{"png", "in.png", "render {in} -o {out}", "out.png", true},
                      ShortCase{"jpeg", "in.png", "render {in} -o {out}", "out.jpg", true},
                      ShortCase{"openexr", "in.exr", "render {in} -o {out}", "out.exr", true},
                      // The TIFF writer, too, opens files by name and says "Write error".
                      ShortCase{"tiff", "in.png", "render {in} -o {out}", "out.tif", false},
                      ShortCase{"dpx", "in.png", "render {in} -o {out}", "out.dpx", true},
                      // Its writer opens files by name: the file is read back.
                      ShortCase{"sgi", "in.png", "render {in} -o {out}", "out.sgi", false},
                      ShortCase{"plot", "in.png", "curve -o {out}", "plot.png", true},
                      ShortCase{"csv", "in.png", "curve --csv {out}", "points.csv", true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Every format the tool writes gives a file that reads back whole; lossless ones
// hold exactly the pixels of an 8-bit input at neutral settings.
TEST_F(Tool, EveryFormatWritesAWholeFile) {
    const int w = 97, h = 61;  // the JPEG 2000 writer wants a few tiles' worth
    const auto samples = VariedSamples<uint8_t>(w, h, 255, false);
    Write(Path("in.png"), w, h, OIIO::TypeDesc::UINT8, samples);
    struct Case {
        const char* extension;
        bool exact;
    };
    const Case cases[] = {{"png", true},  {"tif", true},  {"exr", true},  {"dpx", true},   {"tga", true},
                          {"bmp", true},  {"sgi", true},  {"iff", true},  {"rla", true},   {"jpg", false},
                          {"ppm", false}, {"hdr", false}, {"webp", false}, {"jp2", false}, {"gif", false}};
    for (const Case& c : cases) {
        const std::string out = Path(std::string("out.") + c.extension);
        const ToolRun run = Drelmo("render '" + Path("in.png") + "' -o '" + out + "'");
        ASSERT_EQ(run.status, 0) << c.extension << ": " << run.err;
        const auto parts = ReadParts(out);
        ASSERT_EQ(parts.size(), 1u) << c.extension << " cannot be read back";
        EXPECT_EQ(parts[0].spec.width, w) << c.extension;
        EXPECT_EQ(parts[0].spec.height, h) << c.extension;
        if (!c.exact) continue;
        const int n = parts[0].spec.nchannels;
        for (size_t p = 0; p < size_t(w) * h; ++p)
            for (int ch = 0; ch < std::min(n, 4); ++ch)
                ASSERT_EQ(std::lround(parts[0].pixels[p * n + ch] * 255.0f), samples[p * 4 + ch])
                    << c.extension << " pixel " << p << " channel " << ch;
    }
    EXPECT_EQ(TemporariesIn(dir_), std::vector<std::string>{});
}

// A real full disk in the middle of a sequence, with a good file at one of the
// targets: frames that fit are whole, the rest are named, and the earlier file
// survives. Needs root to mount a tiny filesystem.
TEST_F(Tool, FullDiskMidSequence) {
    const fs::path disk = dir_ / "disk";
    fs::create_directories(disk);
    if (geteuid() != 0 || std::system(("mount -t tmpfs -o size=600k tmpfs '" + disk.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no tiny filesystem can be mounted here";
    for (int frame = 1; frame <= 4; ++frame)
        Write(Path("in." + std::to_string(frame) + ".png"), 200, 200, OIIO::TypeDesc::UINT16,
              VariedSamples<uint16_t>(200, 200, 65535, false));
    WriteText(disk / "out.4.png", EARLIER);
    const ToolRun run = Drelmo("render '" + Path("in.%d.png") + "' -o '" + (disk / "out.%d.png").string() +
                               "' --frames 1-4 -q --contrast 10");
    std::vector<std::string> whole;
    for (const auto& entry : fs::directory_iterator(disk)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".drelmo-"), std::string::npos) << "temporary file left: " << name;
        if (name != "out.4.png") {
            EXPECT_EQ(Read<uint16_t>(entry.path().string(), OIIO::TypeDesc::UINT16).size(), 200u * 200u * 4u) << name;
            whole.push_back(name);
        }
    }
    const std::string kept = ReadText(disk / "out.4.png");
    std::system(("umount '" + disk.string() + "'").c_str());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(kept, EARLIER);
    EXPECT_LT(whole.size(), 3u) << "the disk was meant to fill up";
    EXPECT_NE(run.err.find("frame 4: " + (disk / "out.4.png").string() + ": No space left on device"), std::string::npos)
        << run.err;
}

// SIGINT, SIGTERM and SIGHUP mid-sequence: the frames in flight finish or are
// abandoned, the rest are not started, every output there is whole, no temporary
// is left, and the status is 128 + the signal. A second signal stops at once,
// with no temporary left either.
struct StopCase {
    const char* name;
    int signal;
    bool twice;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Stops : public Tool, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stops, LeaveWholeFramesOnly) {
    const StopCase& c = GetParam();
    // Frames large enough that each is a while on its way to disk.
    const int frames = 12, size = 1024;
    Write(Path("in.1.png"), size, size, OIIO::TypeDesc::UINT16, VariedSamples<uint16_t>(size, size, 65535, false));
    for (int frame = 2; frame <= frames; ++frame) fs::copy_file(Path("in.1.png"), Path("in." + std::to_string(frame) + ".png"));
    const std::string command = std::string("exec '") + DRELMO_TOOL + "' --plugin '" + DRELMO_MODULE + "' render '" +
                                Path("in.%d.png") + "' -o '" + Path("out.%d.png") + "' --frames 1-" +
                                std::to_string(frames) + " --contrast 30 -q 2> '" + Path("err.txt") + "'";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Signalled while a frame is being written: its temporary is on disk.
    for (int i = 0; i < 120000 && !(fs::exists(Path("out.1.png")) && !TemporariesIn(dir_).empty()); ++i) usleep(1000);
    kill(child, c.signal);
    if (c.twice) {
        usleep(20000);  // signals sent at once may arrive as one
        kill(child, c.signal);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WEXITSTATUS(raw), 128 + c.signal);
    if (!c.twice) {
        EXPECT_NE(ReadText(Path("err.txt")).find("interrupted by"), std::string::npos) << ReadText(Path("err.txt"));
    }
    EXPECT_EQ(TemporariesIn(dir_), std::vector<std::string>{});
    int written = 0;
    for (int frame = 1; frame <= frames; ++frame) {
        const std::string out = Path("out." + std::to_string(frame) + ".png");
        if (!fs::exists(out)) continue;
        ++written;
        EXPECT_EQ(Read<uint16_t>(out, OIIO::TypeDesc::UINT16).size(), size_t(size) * size * 4) << out;
    }
    EXPECT_GE(written, 1);
    EXPECT_LT(written, frames);
}

INSTANTIATE_TEST_SUITE_P(Signals, Stops,
                         ::testing::Values(StopCase{"Interrupt", SIGINT, false}, StopCase{"Terminate", SIGTERM, false},
                                           StopCase{"HangUp", SIGHUP, false}, StopCase{"TerminateTwice", SIGTERM, true},
                                           StopCase{"InterruptTwice", SIGINT, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A link is written through, a replaced file keeps its permissions, and a link to a
// file not yet there makes that file.
TEST_F(Tool, WritesThroughLinksAndKeepsPermissions) {
    Write(Path("in.png"), 8, 8, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(8, 8, 255, false));
    WriteText(Path("real.png"), EARLIER);
    fs::permissions(Path("real.png"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("real.png", Path("link.png"));
    fs::create_symlink("later.png", Path("dangling.png"));
    for (const char* target : {"link.png", "dangling.png"}) {
        const ToolRun run = Drelmo("render '" + Path("in.png") + "' -o '" + Path(target) + "' --contrast 20");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::is_symlink(Path(target))) << target;
    }
    EXPECT_EQ(Read<uint8_t>(Path("real.png"), OIIO::TypeDesc::UINT8).size(), 8u * 8u * 4u);
    EXPECT_EQ(Read<uint8_t>(Path("later.png"), OIIO::TypeDesc::UINT8).size(), 8u * 8u * 4u);
    struct stat st;
    ASSERT_EQ(stat(Path("real.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The plot and the points are committed together: when one cannot be written,
// neither is left.
TEST_F(Tool, CurveWritesBothFilesOrNeither) {
    const ToolRun run = Drelmo("curve -o '" + Path("plot.png") + "' --csv '" + Path("nowhere/points.csv") + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("nowhere/points.csv: No such file or directory"), std::string::npos) << run.err;
    EXPECT_EQ(Files(), std::vector<std::string>{});
    const ToolRun csvOnly = Drelmo("curve --csv '" + Path("points.csv") + "' --contrast 40");
    EXPECT_EQ(csvOnly.status, 0) << csvOnly.err;
    EXPECT_EQ(Files(), std::vector<std::string>{"points.csv"});
    EXPECT_EQ(Drelmo("curve --contrast 40").status, 2);
}

// DPX holds grey, RGB or RGBA: grey and alpha are written as RGBA with the grey in
// each colour, and of more channels colour and alpha are kept, found as the tool
// finds them. Values are those of a float input at neutral settings.
TEST_F(Tool, DpxHoldsGreyOrColour) {
    struct Case {
        std::vector<std::string> channels;
        int alpha;                          // the input's alpha channel, or -1
        std::vector<std::string> written;   // the DPX file's channels
        std::vector<int> from;              // the input channel each comes from
    };
    const Case cases[] = {
        {{"Y", "A"}, 1, {"R", "G", "B", "A"}, {0, 0, 0, 1}},
        {{"Y", "Z"}, -1, {"Y"}, {0}},
        {{"R", "G", "B", "A", "Z"}, 3, {"R", "G", "B", "A"}, {0, 1, 2, 3}},
        {{"R", "G", "B", "Z", "W"}, -1, {"R", "G", "B"}, {0, 1, 2}},
        {{"Z", "R", "G", "B", "A", "W"}, 4, {"R", "G", "B", "A"}, {1, 2, 3, 4}},
        {{"R", "G", "B", "A"}, 3, {"R", "G", "B", "A"}, {0, 1, 2, 3}},
    };
    const int w = 7, h = 5;
    for (const Case& c : cases) {
        const int n = int(c.channels.size());
        std::string shown;
        for (const std::string& name : c.channels) shown += name;
        OIIO::ImageSpec spec(w, h, n, OIIO::TypeDesc::FLOAT);
        spec.channelnames = c.channels;
        spec.alpha_channel = c.alpha;
        std::vector<float> pixels(size_t(w) * h * n);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = float((i * 37 + 11) % 256) / 255.0f;
        ASSERT_TRUE(WriteParts(Path("in.exr"), {spec}, {pixels})) << shown;
        const ToolRun run = Drelmo("render '" + Path("in.exr") + "' -o '" + Path("out.dpx") + "' -q");
        ASSERT_EQ(run.status, 0) << shown << ": " << run.err;
        const auto parts = ReadParts(Path("out.dpx"));
        ASSERT_EQ(parts.size(), 1u) << shown;
        const int m = parts[0].spec.nchannels;
        ASSERT_EQ(parts[0].spec.channelnames, c.written) << shown;
        for (size_t p = 0; p < size_t(w) * h; ++p)
            for (int k = 0; k < m; ++k)
                ASSERT_EQ(parts[0].pixels[p * m + k], pixels[p * n + size_t(c.from[size_t(k)])])
                    << shown << " pixel " << p << " channel " << c.written[size_t(k)];
        EXPECT_EQ(TemporariesIn(dir_), std::vector<std::string>{}) << shown;
    }
}

// The DPX header's file-name field names the file written, not its temporary; a
// name longer than the field is cut at a whole character.
TEST_F(Tool, DpxHeaderNamesTheTarget) {
    Write(Path("in.png"), 8, 8, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(8, 8, 255, false));
    const std::string longName = std::string(99, 'a') + "\xC3\xA9" + ".dpx";  // the 2-byte letter straddles byte 100
    const std::pair<std::string, std::string> cases[] = {{"out.dpx", "out.dpx"}, {longName, std::string(99, 'a')}};
    for (const auto& [name, field] : cases) {
        const ToolRun run = Drelmo("render '" + Path("in.png") + "' -o '" + Path(name) + "' -q --contrast 20");
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string bytes = ReadText(Path(name));
        ASSERT_GE(bytes.size(), 136u);
        EXPECT_EQ(bytes.substr(36, 100), field + std::string(100 - field.size(), '\0')) << name;
    }
}

}  // namespace
