// The tool's conventions: checkbox values, output sample types and compression,
// sequences found on disk, the world a host offers, help, versions and messages.
#include <pty.h>
#include <sys/wait.h>

#include "cli/media/JpegQuality.h"
#include "tests/cli/ToolFixture.h"

using namespace drelmo_test;

namespace {

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// The CSV's output at an input, as written.
double OutputAt(const std::string& csv, double input) {
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const size_t comma = line.find(',');
        if (std::abs(std::stod(line.substr(0, comma)) - input) < 1e-6) return std::stod(line.substr(comma + 1));
    }
    ADD_FAILURE() << "no point at " << input;
    return 0;
}

// A clamp flattens the curve's continuation past its end; the plain continuation
// keeps climbing (falling) beyond white (black).
TEST_F(Tool, CheckboxesTakeOnAndOffValues) {
    struct Case {
        const char* value;
        int on;  // 1 on, 0 off, -1 refused
    };
    const Case cases[] = {{"", 1},     {"=true", 1}, {"=1", 1},   {"=on", 1},     {"=yes", 1}, {"=false", 0},
                          {"=0", 0},   {"=off", 0},  {"=no", 0},  {"=banana", -1}, {"=2", -1}};
    struct End {
        const char* flag;
        double beyond, end;
    };
    for (const End end : {End{"--clamp-white-on-output", 1.25, 1.0}, End{"--clamp-black-on-output", -0.25, 0.0}})
        for (const Case& c : cases) {
            const std::string csv = Path("points.csv");
            fs::remove(csv);
            const ToolRun run = Drelmo("curve --csv " + Quoted(csv) + " --contrast 30 " + end.flag + c.value);
            const std::string label = std::string(end.flag) + c.value;
            if (c.on < 0) {
                EXPECT_EQ(run.status, 2) << label;
                EXPECT_NE(run.err.find("is not on or off"), std::string::npos) << run.err;
                EXPECT_FALSE(fs::exists(csv));
                continue;
            }
            ASSERT_EQ(run.status, 0) << label << ": " << run.err;
            const std::string points = ReadText(csv);
            const bool flat = OutputAt(points, end.beyond) == OutputAt(points, end.end);
            EXPECT_EQ(flat, c.on == 1) << label;
        }
}

OIIO::ImageSpec Spec(int width, int height, int channels, OIIO::TypeDesc type, const char* compression = nullptr) {
    OIIO::ImageSpec spec(width, height, channels, type);
    if (compression) spec.attribute("compression", compression);
    if (channels == 4) spec.alpha_channel = 3;
    return spec;
}

// The value as half precision holds it.
float AsHalf(float value) {
    uint16_t half;
    float back;
    OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, &value, OIIO::TypeDesc::HALF, &half, 1);
    OIIO::convert_pixel_values(OIIO::TypeDesc::HALF, &half, OIIO::TypeDesc::FLOAT, &back, 1);
    return back;
}

std::vector<float> Ramp(int width, int height, int channels) {
    std::vector<float> pixels(size_t(width) * height * channels);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = float((i * 7919) % 1000) / 999.0f;
    return pixels;
}

// The output's samples and compression are the input's unless chosen; chosen
// samples come straight from the world.
TEST_F(Tool, OutputKeepsOrTakesSampleTypeAndCompression) {
    ASSERT_TRUE(WriteParts(Path("half.exr"), {Spec(40, 30, 4, OIIO::TypeDesc::HALF, "piz")}, {Ramp(40, 30, 4)}));
    ASSERT_TRUE(WriteParts(Path("q85.jpg"), {Spec(64, 48, 3, OIIO::TypeDesc::UINT8, "jpeg:85")}, {Ramp(64, 48, 3)}));
    Write(Path("in16.png"), 40, 30, OIIO::TypeDesc::UINT16, VariedSamples<uint16_t>(40, 30, 65535, false));
    Write(Path("in8.png"), 40, 30, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(40, 30, 255, false));
    struct Case {
        const char* in;
        const char* out;
        const char* options;
        OIIO::TypeDesc format;
        const char* compression;  // as read back; nullptr: not checked
    };
    const Case cases[] = {
        {"half.exr", "a.exr", "--contrast 20", OIIO::TypeDesc::HALF, "piz"},
        {"half.exr", "b.exr", "-d float --compression zip", OIIO::TypeDesc::FLOAT, "zip"},
        {"half.exr", "c.exr", "--compression dwaa:45", OIIO::TypeDesc::HALF, "dwaa"},
        {"in16.png", "d.png", "-d uint8", OIIO::TypeDesc::UINT8, nullptr},
        {"in8.png", "e.exr", "--data-type half", OIIO::TypeDesc::HALF, nullptr},
        {"in8.png", "f.tif", "-d uint16 --compression lzw", OIIO::TypeDesc::UINT16, "lzw"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Drelmo("render " + Quoted(Path(c.in)) + " -o " + Quoted(Path(c.out)) + " " + c.options);
        ASSERT_EQ(run.status, 0) << c.options << ": " << run.err;
        const auto parts = ReadParts(Path(c.out));
        ASSERT_EQ(parts.size(), 1u) << c.out;
        EXPECT_EQ(parts[0].spec.format, c.format) << c.out;
        if (c.compression) {
            EXPECT_EQ(parts[0].spec.get_string_attribute("compression"), c.compression) << c.out;
        }
    }
    // 16-bit file to 8-bit file through the 16-bit world, at neutral settings.
    const auto in16 = Read<uint16_t>(Path("in16.png"), OIIO::TypeDesc::UINT16);
    const auto out8 = Read<uint8_t>(Path("d.png"), OIIO::TypeDesc::UINT8);
    ASSERT_EQ(out8.size(), in16.size());
    for (size_t i = 0; i < in16.size(); ++i) {
        const uint64_t world = (uint64_t(in16[i]) * 32768 + 32767) / 65535;
        ASSERT_EQ(out8[i], (world * 255 + 16384) / 32768) << "sample " << i;
    }
    // 8-bit file to half: b / 255, held in half precision.
    const auto in8 = Read<uint8_t>(Path("in8.png"), OIIO::TypeDesc::UINT8);
    const auto halves = ReadParts(Path("e.exr"));
    for (size_t i = 0; i < in8.size(); ++i)
        ASSERT_EQ(halves[0].pixels[i], AsHalf(float(in8[i]) / 255.0f)) << "sample " << i;

    // A JPEG is written back at the quality it was written at, or the one chosen.
    ASSERT_EQ(Drelmo("render " + Quoted(Path("q85.jpg")) + " -o " + Quoted(Path("kept.jpg"))).status, 0);
    ASSERT_EQ(Drelmo("render " + Quoted(Path("q85.jpg")) + " -o " + Quoted(Path("q60.jpg")) + " --compression jpeg:60").status, 0);
    EXPECT_EQ(drelmo_cli::EstimateJpegQuality(Path("q85.jpg")), 85);
    EXPECT_EQ(drelmo_cli::EstimateJpegQuality(Path("kept.jpg")), 85);
    EXPECT_EQ(drelmo_cli::EstimateJpegQuality(Path("q60.jpg")), 60);
}

TEST_F(Tool, RefusesOutputChoicesTheFormatLacks) {
    Write(Path("in.png"), 4, 4, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(4, 4, 255, false));
    struct Case {
        const char* out;
        const char* options;
        const char* says;
    };
    const Case cases[] = {
        {"out.exr", "-d int7", "--data-type: 'int7' is no sample type"},
        {"out.exr", "--compression bogus", "'bogus' is not offered for OpenEXR files"},
        {"out.jpg", "--compression jpeg:101", "JPEG files take jpeg[:1-100]"},
        {"out.bmp", "--compression zip", "offer no choice of compression"},
        {"out.xyz", "", "no image format writes files named *.xyz"},
        {"out.png", "-d half", "--data-type half: PNG files hold uint8 or uint16 samples"},
        {"out.jpg", "-d uint16", "JPEG files hold uint8 samples"},
        {"out.png", "--codec libx264", "--codec, --codec-opt and --keep-partial are for movies"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Drelmo("render " + Quoted(Path("in.png")) + " -o " + Quoted(Path(c.out)) + " " + c.options);
        EXPECT_EQ(run.status, 2) << c.options;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(Files(), std::vector<std::string>{"in.png"});
    }
    // The format is known before any frame is read: a missing input is not reached.
    const ToolRun early = Drelmo("render " + Quoted(Path("in.####.png")) + " --frames 1-3 -o " + Quoted(Path("o.####.xyz")));
    EXPECT_EQ(early.status, 2) << early.err;
}

// A pattern without --frames takes the frames on disk, in order; names the pattern
// would not make are left alone.
TEST_F(Tool, SequenceFramesAreFoundOnDisk) {
    for (const char* name : {"shot.0005.png", "shot.0001.png", "shot.10000.png", "shot.0002.png", "shot.12.png",
                             "shot.00004.png", "shots.0006.png"})
        Write(Path(name), 4, 4, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(4, 4, 255, false));
    WriteText(Path("shot.0003.png.bak"), "not a frame");
    const ToolRun run = Drelmo("render " + Quoted(Path("shot.####.png")) + " -o " + Quoted(Path("out.####.png")));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("found 4 frames of " + Path("shot.####.png") + ": 1 to 10000"), std::string::npos) << run.err;
    for (const char* name : {"out.0001.png", "out.0002.png", "out.0005.png", "out.10000.png"})
        EXPECT_TRUE(fs::exists(Path(name))) << name;
    EXPECT_FALSE(fs::exists(Path("out.0004.png")));
    EXPECT_FALSE(fs::exists(Path("out.0012.png")));
    const ToolRun none = Drelmo("render " + Quoted(Path("none.####.png")) + " -o " + Quoted(Path("o.####.png")));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no frames of"), std::string::npos) << none.err;
}

TEST_F(Tool, PatternsAndFilesAreTakenAsMeant) {
    Write(Path("take#1.png"), 4, 4, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(4, 4, 255, false));
    Write(Path("single.png"), 4, 4, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(4, 4, 255, false));
    // A file whose name looks like a pattern is that file, and so is its output.
    const ToolRun literal = Drelmo("render " + Quoted(Path("take#1.png")) + " -o " + Quoted(Path("graded#1.png")));
    EXPECT_EQ(literal.status, 0) << literal.err;
    EXPECT_TRUE(fs::exists(Path("graded#1.png")));
    // One file in, a sequence out: refused, nothing written.
    const ToolRun mixed = Drelmo("render " + Quoted(Path("single.png")) + " -o " + Quoted(Path("x.####.png")));
    EXPECT_EQ(mixed.status, 2);
    EXPECT_NE(mixed.err.find("names a sequence"), std::string::npos) << mixed.err;
    EXPECT_EQ(Files(), (std::vector<std::string>{"graded#1.png", "single.png", "take#1.png"}));
    // A missing output folder is said once, before any frame.
    for (int f = 1; f <= 3; ++f)
        Write(Path("s." + std::to_string(f) + ".png"), 4, 4, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(4, 4, 255, false));
    const ToolRun folder = Drelmo("render " + Quoted(Path("s.#.png")) + " --frames 1-3 -o " + Quoted(Path("nowhere/o.#.png")));
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, "drelmo: the output folder " + Path("nowhere") + ": No such file or directory\n");
}

// Where the chosen host has no world of the file's depth, the one that keeps the
// file's precision, said once; a depth typed for a host without it is refused.
TEST_F(Tool, HostsOfferTheWorldThatKeepsPrecision) {
    Write(Path("in16.png"), 33, 17, OIIO::TypeDesc::UINT16, VariedSamples<uint16_t>(33, 17, 65535, false));
    const ToolRun premiere = Drelmo("render " + Quoted(Path("in16.png")) + " -o " + Quoted(Path("p.png")) + " --host premiere");
    ASSERT_EQ(premiere.status, 0) << premiere.err;
    EXPECT_NE(premiere.err.find("Premiere Pro's float world"), std::string::npos) << premiere.err;
    // Premiere Pro carries 16-bit files through its float world exactly.
    EXPECT_EQ(Read<uint16_t>(Path("p.png"), OIIO::TypeDesc::UINT16), Read<uint16_t>(Path("in16.png"), OIIO::TypeDesc::UINT16));

    Write(Path("in.exr"), 8, 8, OIIO::TypeDesc::FLOAT, VariedSamples<float>(8, 8, 1, true));
    const ToolRun ae = Drelmo("render " + Quoted(Path("in.exr")) + " -o " + Quoted(Path("a.exr")) + " --host ae");
    ASSERT_EQ(ae.status, 0) << ae.err;
    EXPECT_NE(ae.err.find("After Effects' 16-bit world"), std::string::npos) << ae.err;
    const auto held = ReadParts(Path("a.exr"));
    ASSERT_EQ(held.size(), 1u);
    for (float v : held[0].pixels) EXPECT_TRUE(v >= 0 && v <= 1) << v;
    const ToolRun typed = Drelmo("render " + Quoted(Path("in16.png")) + " -o " + Quoted(Path("t.png")) + " --host premiere --depth 16");
    EXPECT_EQ(typed.status, 2);
    EXPECT_NE(typed.err.find("--depth 16: Premiere Pro renders 8-bit and float worlds only"), std::string::npos);
}

TEST_F(Tool, HelpVersionAndParserMessages) {
    const ToolRun help = Drelmo("render --help");
    EXPECT_EQ(help.status, 0);
    for (const char* shown : {"--threads", "0, the default, is one per core", "--quiet", "--plugin", "--data-type",
                              "--compression", "--compression jpeg:90", "--skip-existing"})
        EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
    const ToolRun version = Drelmo("--version");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find("drelmo 1.0"), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("version 1.0.0 (build 1), my_version 0x80001"), std::string::npos) << version.out;
    const ToolRun unknown = Drelmo("render --no-such-option");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err.rfind("drelmo: ", 0), 0u) << unknown.err;
    WriteText(Path("afile"), "x");
    const ToolRun demo = Drelmo("demo -o " + Quoted(Path("afile")));
    EXPECT_EQ(demo.status, 1);
    EXPECT_NE(demo.err.find("is a file, not a folder"), std::string::npos) << demo.err;
    const ToolRun threads = Drelmo("render in.png -o out.png --threads 300");
    EXPECT_EQ(threads.status, 2);
}

// In a terminal the progress line is redrawn in place; messages, the image
// libraries' among them, each stand on a line of their own, and a library's
// complaint that the tool's message repeats is shown once.
TEST_F(Tool, MessagesStandOutsideTheProgressLine) {
    for (int f = 1; f <= 4; ++f)
        Write(Path("in." + std::to_string(f) + ".png"), 64, 64, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(64, 64, 255, false));
    const std::string bytes = ReadText(Path("in.2.png"));
    WriteText(Path("in.2.png"), bytes.substr(0, bytes.size() / 2));
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Under the leak checker, its note of the suppressions it used is not the tool's.
        const char* leaks = std::getenv("LSAN_OPTIONS");
        setenv("LSAN_OPTIONS", (std::string(leaks ? leaks : "") + ":print_suppressions=0").c_str(), 1);
        execl(DRELMO_TOOL, "drelmo", "--plugin", DRELMO_MODULE, "render", Path("in.%d.png").c_str(), "-o",
              Path("out.%d.png").c_str(), "--frames", "1-4", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) seen.append(buffer, size_t(n));
    int raw = 0;
    waitpid(child, &raw, 0);
    close(terminal);
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1) << seen;
    EXPECT_NE(seen.find("frame 2: "), std::string::npos) << seen;
    size_t said = 0;
    for (size_t at = seen.find("IDAT: Read error"); at != std::string::npos; at = seen.find("IDAT: Read error", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << seen;
    // What each line shows last: a message, the progress line, or nothing.
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string shown = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
        const bool progress = shown.rfind("[", 0) == 0 && shown.find(" frames") != std::string::npos &&
                              shown.find("drelmo") == std::string::npos && shown.find("libpng") == std::string::npos;
        EXPECT_TRUE(shown.find_first_not_of(' ') == std::string::npos || progress || shown.rfind("drelmo: ", 0) == 0)
            << "[" << shown << "]\nin\n" << seen;
    }
}

}  // namespace
