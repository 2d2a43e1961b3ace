// The drelmo executable on real files: exact round trips in every world, its
// options against what the plug-in declares, refusals, sequences and failures.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/render/Worlds.h"
#include "hostsim/Host.h"
#include "tests/cli/ToolFixture.h"

namespace fs = std::filesystem;
using namespace hostsim;
using namespace drelmo_test;

namespace {

// Has to stay in step with DirectHost, which sets the same seven parameters by name. Parameters
// left out here keep their defaults on both sides, so a value changed in one place alone makes the
// bit-for-bit comparison fail.
const char* SETTINGS = "--contrast 35 --pivot 100,90,80 --gamma 1.2 --contrast-width 0.7 "
                       "--highlights-rolloff 0.3 --blend-with-original 12.5 --quality 4";

// The same settings in a simulated host, for comparison.
std::unique_ptr<SimulatedHost> DirectHost(HostApp app) {
    // The setup calls are checked with EXPECT because gtest's ASSERT macros return void, which a
    // function returning a host cannot do. ParamsSetup has to come before the Set calls below,
    // which look parameters up by the names the plug-in declares.
    auto module = std::make_shared<const EffectModule>(DRELMO_MODULE);
    auto host = std::make_unique<SimulatedHost>(app, module, 2);
    EXPECT_EQ(host->GlobalSetup(), PF_Err_NONE);
    EXPECT_EQ(host->ParamsSetup(), PF_Err_NONE);
    ParamStore& p = host->Params();
    p.SetFloat(ParamRef::Named("Contrast"), 35);
    // Alpha comes first here: 255 is the opaque alpha, and 100, 90, 80 are the red, green and blue
    // of --pivot.
    p.SetColor(ParamRef::Named("Pivot"), {255, 100, 90, 80});
    p.SetFloat(ParamRef::Named("Gamma"), 1.2);
    p.SetFloat(ParamRef::Named("Contrast width"), 0.7);
    p.SetFloat(ParamRef::Named("Highlights Rolloff"), 0.3);
    // Fixed-point value with 16 fractional bits: 12.5 * 65536 = 819200.
    p.SetFixed(ParamRef::Named("Blend with original"), 819200);  // 12.5 percent
    // Choices count from 1, as on the command line, where --quality accepts 1 to 5.
    p.SetPopup(ParamRef::Named("Quality"), 4);
    return host;
}

// One way through the tool: `file` is the extension used for input and outputs, `args` the extra
// options that select a world, and `layout` the world the tool is expected to render in. With
// empty `args` the tool has to arrive at that layout from the input file by itself.
struct WorldCase {
    const char* name;
    const char* file;
    const char* args;
    PixelLayout layout;
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of the struct's
// raw bytes, so it has to stay in the same namespace as WorldCase.
void PrintTo(const WorldCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public Tool, public ::testing::WithParamInterface<WorldCase> {};

// File values to world values and back, as the tool documents them.
double ToWorldValue(PixelLayout layout, double v) {
    // Rounds 0..65535 to the nearest step of 0..32768: adding 32767, just under half the divisor,
    // before the floor does the rounding. So 65535 gives 32768 and 1 gives 65535 / 65535 = 1.
    // Other layouts take the file's value unchanged.
    return layout == PixelLayout::ARGB16 ? std::floor((v * 32768 + 32767) / 65535) : v;
}
double ToFileValue(PixelLayout layout, double h) {
    // The reverse, again to nearest: 32768 gives floor(65535.5) = 65535. It does not undo
    // ToWorldValue exactly, since 32769 world steps cannot hold 65536 file values: file value 1
    // becomes world 1, then floor(81919 / 32768) = 2.
    return layout == PixelLayout::ARGB16 ? std::floor((h * 65535 + 16384) / 32768) : h;
}

// Runs the tool twice on one input, with SETTINGS and with none, and rebuilds both results
// in-process through the simulated host. The file and world conversions are redone here
// independently, so a change to the tool's rounding or channel order shows up as a mismatch.
TEST_P(RoundTrip, MatchesTheSimulatedHostBitForBit) {
    const WorldCase& c = GetParam();
    const int w = 37, h = 23;
    const bool isFloat = c.layout == PixelLayout::BGRA32F;
    const bool is16 = c.layout == PixelLayout::ARGB16;
    const std::string in = Path(std::string("in.") + c.file), out = Path(std::string("out.") + c.file),
                      neutral = Path(std::string("neutral.") + c.file);
    // Doubles hold uint8, uint16 and float samples exactly, so one comparison serves the three
    // file types without adding rounding of its own.
    std::vector<double> source;
    if (isFloat) {
        // For floats the maximum is ignored: samples run from -0.1 to 1.4, so values below 0 and
        // above 1 are covered as well.
        auto s = VariedSamples<float>(w, h, 1, true);
        Write(in, w, h, OIIO::TypeDesc::FLOAT, s);
        source.assign(s.begin(), s.end());
    } else if (is16) {
        auto s = VariedSamples<uint16_t>(w, h, 65535, false);
        Write(in, w, h, OIIO::TypeDesc::UINT16, s);
        source.assign(s.begin(), s.end());
    } else {
        auto s = VariedSamples<uint8_t>(w, h, 255, false);
        Write(in, w, h, OIIO::TypeDesc::UINT8, s);
        source.assign(s.begin(), s.end());
    }

    const ToolRun run = Drelmo("render '" + in + "' -o '" + out + "' " + c.args + " " + SETTINGS);
    ASSERT_EQ(run.status, 0) << run.err;
    const ToolRun plain = Drelmo("render '" + in + "' -o '" + neutral + "' " + c.args);
    ASSERT_EQ(plain.status, 0) << plain.err;

    // The same frame through the simulated host.
    auto host = DirectHost(c.layout == PixelLayout::ARGB8 || is16 ? HostApp::AfterEffects : HostApp::PremierePro);
    World input(c.layout, w, h, 16), output(c.layout, w, h, 16);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double* s = &source[(size_t(y) * w + x) * 4];
            // Files store RGBA while SetPixel takes ARGB whatever the layout, hence alpha, s[3],
            // goes first.
            const double argb[4] = {ToWorldValue(c.layout, s[3]), ToWorldValue(c.layout, s[0]),
                                    ToWorldValue(c.layout, s[1]), ToWorldValue(c.layout, s[2])};
            input.SetPixel(x, y, argb);
        }
    ASSERT_EQ(host->Render(input, output, {PF_Quality_HI}), PF_Err_NONE);

    // An ASSERT in this lambda leaves the lambda, not the test, so a mismatch in the first file
    // still lets the neutral one be compared.
    const auto compare = [&](const std::string& file, const World& world) {
        std::vector<double> got;
        if (isFloat) {
            auto r = Read<float>(file, OIIO::TypeDesc::FLOAT);
            got.assign(r.begin(), r.end());
        } else if (is16) {
            auto r = Read<uint16_t>(file, OIIO::TypeDesc::UINT16);
            got.assign(r.begin(), r.end());
        } else {
            auto r = Read<uint8_t>(file, OIIO::TypeDesc::UINT8);
            got.assign(r.begin(), r.end());
        }
        // Guards the indexing below and also pins the channel count: 37 * 23 * 4 = 3404 samples,
        // so an output that lost its alpha fails here.
        ASSERT_EQ(got.size(), source.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double argb[4];
                world.GetPixel(x, y, argb);
                // Back from ARGB to the file's RGBA order, the mirror of the SetPixel step above.
                const double want[4] = {ToFileValue(c.layout, argb[1]), ToFileValue(c.layout, argb[2]),
                                        ToFileValue(c.layout, argb[3]), ToFileValue(c.layout, argb[0])};
                for (int ch = 0; ch < 4; ++ch) {
                    const double g = got[(size_t(y) * w + x) * 4 + ch];
                    // NaN is unequal to itself, so two NaNs are accepted explicitly; otherwise
                    // equality is exact, with no tolerance.
                    ASSERT_TRUE(g == want[ch] || (std::isnan(g) && std::isnan(want[ch])))
                        << file << " pixel " << x << "," << y << " channel " << ch << ": " << g << " want " << want[ch];
                }
            }
    };
    compare(out, output);
    // Neutral settings: integer files come back as their trip through the world
    // (exactly, for 8 bits). Float files carry values beyond 0 to 1, which the
    // effect continues along its end slopes, so they compare with a render at the
    // defaults.
    if (isFloat) {
        // No parameter is set after ParamsSetup, which leaves the plug-in's declared defaults, as
        // in the tool's run without SETTINGS.
        auto defaults = std::make_unique<SimulatedHost>(HostApp::PremierePro,
                                                        std::make_shared<const EffectModule>(DRELMO_MODULE), 1);
        ASSERT_EQ(defaults->GlobalSetup(), PF_Err_NONE);
        ASSERT_EQ(defaults->ParamsSetup(), PF_Err_NONE);
        World plainOutput(c.layout, w, h);
        ASSERT_EQ(defaults->Render(input, plainOutput, {PF_Quality_HI}), PF_Err_NONE);
        compare(neutral, plainOutput);
    } else {
        // The world before rendering is the expectation: compare applies ToFileValue to it, so
        // 16-bit samples are held to their rounded round trip rather than to the source file.
        compare(neutral, input);
    }
}

// The name function supplies the suffix of the test name, which gtest requires to be unique and
// free of punctuation. SetUp builds the scratch folder's name from it too.
INSTANTIATE_TEST_SUITE_P(Worlds, RoundTrip,
                         ::testing::Values(WorldCase{"AfterEffects8", "png", "", PixelLayout::ARGB8},
                                           WorldCase{"Premiere8", "tif", "--host premiere --depth 8", PixelLayout::BGRA8},
                                           WorldCase{"AfterEffects16", "png", "", PixelLayout::ARGB16},
                                           WorldCase{"Premiere32f", "exr", "", PixelLayout::BGRA32F}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(Tool, OptionsAreWhatThePluginDeclares) {
    const ToolRun info = Drelmo("info --json");
    ASSERT_EQ(info.status, 0) << info.err;
    const auto declared = nlohmann::json::parse(info.out);
    const ToolRun help = Drelmo("render --help");
    ASSERT_EQ(help.status, 0);
    std::vector<std::string> flags;
    for (const auto& p : declared["params"]) {
        std::string flag = "--";
        // A declared name becomes its flag by lowering letters and turning spaces into hyphens:
        // "Contrast width" gives --contrast-width.
        for (char ch : p["name"].get<std::string>()) flag += ch == ' ' ? '-' : char(std::tolower(ch));
        flags.push_back(flag);
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
    }
    // Vector equality checks order as well as content, so adding, renaming or moving a plug-in
    // parameter means updating this list.
    EXPECT_EQ(flags, (std::vector<std::string>{"--quality", "--offset", "--gamma", "--gain", "--contrast", "--pivot",
                                                "--contrast-width", "--shadows-rolloff", "--highlights-rolloff",
                                                "--blend-with-original", "--clamp-white-on-output",
                                                "--clamp-black-on-output"}));
    EXPECT_NE(help.out.find("0.001 to 1"), std::string::npos) << "ranges and defaults are shown";
    EXPECT_EQ(declared["my_version"], 0x80001);
}

TEST_F(Tool, RefusesBadValuesAndWritesNothing) {
    const std::string in = Path("in.png");
    Write(in, 4, 4, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(4, 4, 255, false));
    struct Case {
        const char* args;
        const char* says;
    };
    // Arguments pass through the shell, so a colour starting with # needs its quotes: unquoted,
    // the shell would take the rest of the line as a comment. `says` is matched as a substring of
    // stderr, and several rows ask just for the option's name.
    const Case cases[] = {
        {"--gamma 10.5", "--gamma: Gamma: 10.5 is outside its valid range 0 to 10"},
        {"--contrast-width 0", "--contrast-width"},
        {"--contrast lots", "--contrast: 'lots' is not a number"},
        {"--quality 6", "--quality: Quality: choice 6 is outside its valid range 1 to 5"},
        {"--quality f", "matches more than one choice"},
        {"--pivot 300,0,0", "--pivot: '300,0,0' is not a colour"},
        {"--pivot '#12345'", "--pivot: '#12345' is not a colour"},
        {"--blend-with-original 101", "--blend-with-original"},
        {"--no-such-option 1", "no-such-option"},
        {"--depth 12", "--depth"},
        {"--host ae --depth 32f", "After Effects renders 8-bit and 16-bit worlds only"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Drelmo("render '" + in + "' -o '" + Path("out.png") + "' " + c.args);
        // Status 2 marks a refused command line; the failures to read or write files tested
        // further down give 1.
        EXPECT_EQ(run.status, 2) << c.args;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.args << ": " << run.err;
        // The listing would show a stray temporary as well as an output. It relies on out.png not
        // existing yet, which is why the accepted forms run after this loop.
        EXPECT_EQ(Files(), std::vector<std::string>{"in.png"}) << c.args;
    }
    // Accepted forms: a choice by name, a colour as #RRGGBB or as floats, a checkbox.
    const ToolRun ok = Drelmo("render '" + in + "' -o '" + Path("out.png") +
                          "' --quality FAST --pivot '#806040' --clamp-white-on-output --blend-with-original 50");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(Drelmo("render '" + in + "' -o '" + Path("out.png") + "' --pivot 0.18,0.2,0.25").status, 0);
}

TEST_F(Tool, SequenceWithAMissingFrame) {
    // Frame 2 is left out on purpose; the frames on both sides of it show that rendering carries
    // on past the gap.
    for (int frame : {1, 3}) {
        char name[32];
        std::snprintf(name, sizeof name, "shot.%04d.png", frame);
        Write(Path(name), 6, 5, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(6, 5, 255, false));
    }
    // Input and output use different frame patterns, #### and %04d, and both have to give four
    // digits: frame 1 reads shot.0001.png and writes graded.0001.png.
    const ToolRun run = Drelmo("render '" + Path("shot.####.png") + "' -o '" + Path("graded.%04d.png") +
                           "' --frames 1-3 --contrast 20 --quiet");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("frame 2:"), std::string::npos) << run.err;
    EXPECT_EQ(Files(), (std::vector<std::string>{"graded.0001.png", "graded.0003.png", "shot.0001.png",
                                                 "shot.0003.png"}));
    // Rerun with --skip-existing once the frame is there: only frame 2 renders.
    Write(Path("shot.0002.png"), 6, 5, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(6, 5, 255, false));
    // Taken before the rerun: an unchanged modification time at the end shows that the existing
    // frame was skipped, not rendered again to the same pixels.
    const auto before = fs::last_write_time(Path("graded.0001.png"));
    const ToolRun rerun = Drelmo("render '" + Path("shot.####.png") + "' -o '" + Path("graded.%04d.png") +
                             "' --frames 1-3 --contrast 20 --skip-existing");
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_TRUE(fs::exists(Path("graded.0002.png")));
    EXPECT_EQ(fs::last_write_time(Path("graded.0001.png")), before);
}

TEST_F(Tool, CorruptInputAndUnwritableOutputLeaveNoFile) {
    const std::string good = Path("good.png");
    Write(good, 16, 16, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(16, 16, 255, false));
    // A PNG cut short, and bytes that are no image at all.
    const std::string bytes = ReadText(good);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(Path("cut.png"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    std::ofstream(Path("noise.png"), std::ios::binary) << "not an image at all";
    for (const char* bad : {"cut.png", "noise.png"}) {
        const ToolRun run = Drelmo("render '" + Path(bad) + "' -o '" + Path("out.png") + "'");
        EXPECT_EQ(run.status, 1) << bad;
        EXPECT_NE(run.err.find(bad), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(Path("out.png")));
    }
    fs::create_directories(dir_ / "locked");
    // Without write permission the folder can be listed and entered, but no file can be created in
    // it. Read permission is what lets is_empty look inside afterwards.
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const ToolRun run = Drelmo("render '" + good + "' -o '" + Path("locked/out.png") + "'");
    if (geteuid() != 0) {  // root writes anywhere
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(fs::is_empty(dir_ / "locked"));
    }
    // Restored before TearDown, because remove_all could not delete a file left inside a folder
    // without write permission.
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
    // The tool is expected to fail on a missing output folder rather than create it.
    const ToolRun missingDir = Drelmo("render '" + good + "' -o '" + Path("nowhere/out.png") + "'");
    EXPECT_EQ(missingDir.status, 1);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    // Built by hand because Drelmo() puts the real module's --plugin on each command line.
    const std::string noModule = std::string("'") + DRELMO_TOOL + "' --plugin /no/such/Drelmo.so info 2>/dev/null";
    const int raw = std::system(noModule.c_str());
    // A tool ended by a signal yields -1, which cannot be mistaken for an exit status.
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
}

// A sequence whose middle frame is cut short: the frame is named, the others are
// written whole, nothing is left at the cut frame's output.
TEST_F(Tool, TruncatedFrameMidSequence) {
    for (int frame = 1; frame <= 3; ++frame) {
        char name[32];
        std::snprintf(name, sizeof name, "in.%d.png", frame);
        Write(Path(name), 40, 30, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(40, 30, 255, false));
    }
    const std::string bytes = ReadText(Path("in.2.png"));
    // The bytes were read in full above, before trunc empties the file. Keeping two thirds leaves
    // the PNG's header in place, so the damage lies further in, unlike a file that is no image at
    // all.
    std::ofstream(Path("in.2.png"), std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() * 2 / 3);
    const ToolRun run = Drelmo("render '" + Path("in.%d.png") + "' -o '" + Path("out.%d.png") + "' --frames 1-3 -q");
    // One bad frame is enough for status 1, even though the other two are written.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("frame 2:"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Path("out.2.png")));
    for (const char* written : {"out.1.png", "out.3.png"})
        EXPECT_EQ(Read<uint8_t>(Path(written), OIIO::TypeDesc::UINT8).size(), 40u * 30u * 4u) << written;
}

}  // namespace
