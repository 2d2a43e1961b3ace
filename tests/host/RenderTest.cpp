// The render command through the simulated host: every way of producing a frame,
// checked against the engine's own pixel functions and against the services it
// called with their arguments, and every failure, with its result, its message,
// what became of the output and the suite accounting.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/host/DrelmoHost.h"

namespace {

using namespace drelmo_test;

const PixelLayout ALL_LAYOUTS[] = {PixelLayout::ARGB8, PixelLayout::ARGB16, PixelLayout::BGRA8, PixelLayout::BGRA32F};

Settings Showcase() {
    Settings s;
    s.quality = 4;
    s.offset = 0.02;
    s.gamma = 1.3;
    s.gain = 1.1;
    s.contrast = 45;
    s.pivot = {255, 200, 90, 60};
    s.width = 0.7;
    s.shadowsRolloff = 0.2;
    s.highlightsRolloff = 0.35;
    s.blend = 30 << 16;
    return s;
}

Settings Clamped() {
    Settings s;
    s.quality = 1;
    s.contrast = -60;
    s.gain = 1.6;
    s.offset = -0.1;
    s.clampWhite = true;
    s.clampBlack = true;
    return s;
}

// An output world holding a pattern, so that untouched pixels show.
World BlankOutput(PixelLayout layout, A_long width, A_long height, A_long padding = 4) {
    return FilledWorld(layout, width, height, padding, 99);
}

World ExpectedFrame(const Settings& s, const World& input, const World& output) {
    World want = CopyOf(output);
    Expected(s).Render(input, want);
    return want;
}

// The angle that the curve builder hands the host's sine and cosine, in the
// service record's number form.
std::string AngleText(double contrast) {
    const double angle = ((contrast / -100.0) + 1.0) * 45.0 * 0.017453292519943295;
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, angle).ptr);
}

std::string IterationArguments(A_long rows) {
    char text[64];
    std::snprintf(text, sizeof text, "0, %d, input, null, output", rows);
    return text;
}

// What a render calls, in order: the Pivot's floating-point colour (not under
// Premiere Pro), the host's sine and cosine for the curve, then what makes the
// frame: a copy of the whole input, the pixel format query of Premiere Pro, an
// iteration over progress 0 to rows.
std::vector<ServiceCall> ExpectedCalls(HostApp app, PixelLayout layout, double contrast, A_long rows, bool copy,
                                       PF_Quality quality = PF_Quality_LO) {
    const bool premiere = app == HostApp::PremierePro;
    std::vector<ServiceCall> calls;
    if (!premiere) calls.push_back({"colour", "6"});
    calls.push_back({"sin", AngleText(contrast)});
    calls.push_back({"cos", AngleText(contrast)});
    if (copy) {
        calls.push_back({!premiere && quality == PF_Quality_HI ? "copy_hq" : "copy", "input, output, null, null"});
    } else if (premiere) {
        calls.push_back({"GetPixelFormat", "output"});
        if (layout == PixelLayout::BGRA8) calls.push_back({"iterate8", IterationArguments(rows)});
    } else {
        calls.push_back({layout == PixelLayout::ARGB16 ? "iterate16" : "iterate8", IterationArguments(rows)});
    }
    return calls;
}

struct Path {
    HostApp app;
    PixelLayout layout;
};

// Every way a host hands a frame, a host that is neither After Effects nor Premiere
// Pro included.
const Path ALL_PATHS[] = {{HostApp::AfterEffects, PixelLayout::ARGB8}, {HostApp::AfterEffects, PixelLayout::ARGB16},
                          {HostApp::OtherHost, PixelLayout::ARGB8},    {HostApp::OtherHost, PixelLayout::ARGB16},
                          {HostApp::PremierePro, PixelLayout::BGRA8},  {HostApp::PremierePro, PixelLayout::BGRA32F}};

struct RenderCase {
    std::string name;
    HostApp app;
    PixelLayout layout;
    Settings settings;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderWays : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderWays, MatchTheEnginesPixelFunctions) {
    const RenderCase& c = GetParam();
    auto host = ReadyHost(c.app, 3);
    c.settings.ApplyTo(host->Params());
    World input = FilledWorld(c.layout, 67, 41, 12);
    World output = BlankOutput(c.layout, 67, 41, 4);
    const World want = ExpectedFrame(c.settings, input, output);
    const World before = CopyOf(input);
    EXPECT_EQ(host->Render(input, output), PF_Err_NONE);
    EXPECT_TRUE(output.SamePixels(want));
    EXPECT_TRUE(input.SamePixels(before)) << "the input is read only";
    EXPECT_TRUE(input.GuardsIntact() && output.GuardsIntact()) << output.Damage();
    EXPECT_EQ(host->OpenSuites(), 0);
    EXPECT_EQ(host->ServiceCalls(), ExpectedCalls(c.app, c.layout, c.settings.contrast, 41, false));
}

std::vector<RenderCase> RenderCases() {
    // One clamp at a time, each with values beyond its end: a switch limits its own
    // end only.
    Settings clampWhite = Showcase();
    clampWhite.gain = 1.6;
    clampWhite.clampWhite = true;
    Settings clampBlack = Showcase();
    clampBlack.offset = -0.2;
    clampBlack.clampBlack = true;
    Settings floatPivot = Showcase();
    floatPivot.pivotFloat = PF_PixelFloat{1, 0.18f, 0.18f, 0.18f};
    Settings almostFull = Showcase();
    almostFull.blend = (100 << 16) - 1;  // any amount below 100 percent renders

    std::vector<RenderCase> cases;
    for (const Path& path : ALL_PATHS) {
        const std::string name = std::string(HostName(path.app)) + " " + LayoutName(path.layout);
        cases.push_back({name + " defaults", path.app, path.layout, Settings{}});
        cases.push_back({name + " showcase", path.app, path.layout, Showcase()});
        cases.push_back({name + " both clamps", path.app, path.layout, Clamped()});
        cases.push_back({name + " white clamp", path.app, path.layout, clampWhite});
        cases.push_back({name + " black clamp", path.app, path.layout, clampBlack});
        if (path.app != HostApp::PremierePro)
            cases.push_back({name + " float pivot", path.app, path.layout, floatPivot});
    }
    cases.push_back({"almost full blend", HostApp::AfterEffects, PixelLayout::ARGB8, almostFull});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Render, RenderWays, ::testing::ValuesIn(RenderCases()), [](const auto& testCase) {
    std::string name;
    for (char ch : testCase.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// At 100 percent the whole input is copied, whatever the extent hint, through the
// host's copy with no rectangles: copy_hq at high quality under After Effects and
// other hosts, utils->copy under Premiere Pro. The pivot is still read and the curve
// still built first.
TEST(Render, FullBlendCopiesTheInput) {
    for (const Path& path : ALL_PATHS) {
        for (PF_Quality quality : {PF_Quality_LO, PF_Quality_HI}) {
            for (const std::optional<PF_LRect> extent : {std::optional<PF_LRect>{}, std::optional(PF_LRect{3, 2, 20, 11})}) {
                SCOPED_TRACE(std::string(HostName(path.app)) + " " + LayoutName(path.layout) +
                             (quality == PF_Quality_HI ? " high quality" : "") + (extent ? " small extent" : ""));
                auto host = ReadyHost(path.app);
                Settings s = Showcase();
                s.blend = 100 << 16;
                s.ApplyTo(host->Params());
                World input = FilledWorld(path.layout, 33, 19, 8);
                World output = BlankOutput(path.layout, 33, 19);
                EXPECT_EQ(host->Render(input, output, {quality, false, extent}), PF_Err_NONE);
                EXPECT_TRUE(output.SamePixels(input));
                EXPECT_TRUE(output.GuardsIntact());
                EXPECT_EQ(host->OpenSuites(), 0);
                EXPECT_EQ(host->ServiceCalls(), ExpectedCalls(path.app, path.layout, s.contrast, 0, true, quality));
            }
        }
    }
}

// rows is the extent hint's bottom minus its top. The iterations get progress 0 to
// rows and cover the whole frame (the host iterates the destination); the float
// walk renders the first rows rows from the first row of each buffer, and nothing
// when rows is 0 or less.
TEST(Render, ExtentHintGivesTheRows) {
    const PF_LRect extents[] = {{0, 0, 37, 29}, {4, 3, 30, 20}, {0, 0, 37, 7}, {0, 22, 37, 9}, {5, 6, 5, 6},
                                {0, -4, 37, 46}};
    for (const Path& path : ALL_PATHS) {
        for (const PF_LRect& extent : extents) {
            const A_long rows = extent.bottom - extent.top;
            SCOPED_TRACE(std::string(HostName(path.app)) + " " + LayoutName(path.layout) + ", rows " +
                         std::to_string(rows));
            auto host = ReadyHost(path.app);
            Showcase().ApplyTo(host->Params());
            World input = FilledWorld(path.layout, 37, 29, 8);
            World output = BlankOutput(path.layout, 37, 29);
            World want = CopyOf(output);
            Expected(Showcase()).Render(input, want, path.layout == PixelLayout::BGRA32F ? rows : 29);
            EXPECT_EQ(host->Render(input, output, {PF_Quality_LO, false, extent}), PF_Err_NONE);
            EXPECT_TRUE(output.SamePixels(want));
            EXPECT_TRUE(input.GuardsIntact() && output.GuardsIntact()) << output.Damage();
            EXPECT_EQ(host->ServiceCalls(), ExpectedCalls(path.app, path.layout, Showcase().contrast, rows, false));
            EXPECT_EQ(host->OpenSuites(), 0);
        }
    }
}

// After Effects and other hosts choose the 16-bit or the 8-bit iteration by the
// deep flag of the output world alone, not by the input layer's flags nor by other
// flags beside it.
TEST(Render, DepthFollowsTheOutputWorldsDeepFlag) {
    struct Case {
        HostApp app;
        PixelLayout layout;
        PF_WorldFlags inputFlags, outputFlags;
    };
    const PF_WorldFlags OTHER_FLAG = 0x10;
    const Case cases[] = {
        {HostApp::AfterEffects, PixelLayout::ARGB16, 0, PF_WorldFlag_DEEP},
        {HostApp::AfterEffects, PixelLayout::ARGB8, PF_WorldFlag_DEEP, 0},
        {HostApp::AfterEffects, PixelLayout::ARGB16, OTHER_FLAG, PF_WorldFlag_DEEP | OTHER_FLAG},
        {HostApp::AfterEffects, PixelLayout::ARGB8, PF_WorldFlag_DEEP | OTHER_FLAG, OTHER_FLAG},
        {HostApp::OtherHost, PixelLayout::ARGB16, 0, PF_WorldFlag_DEEP},
        {HostApp::OtherHost, PixelLayout::ARGB8, PF_WorldFlag_DEEP, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(HostName(c.app)) + " " + LayoutName(c.layout) + ", flags " +
                     std::to_string(c.inputFlags) + " in, " + std::to_string(c.outputFlags) + " out");
        auto host = ReadyHost(c.app);
        Showcase().ApplyTo(host->Params());
        World input = FilledWorld(c.layout, 21, 13, 8);
        World output = BlankOutput(c.layout, 21, 13);
        input.SetWorldFlags(c.inputFlags);
        output.SetWorldFlags(c.outputFlags);
        const World want = ExpectedFrame(Showcase(), input, output);
        EXPECT_EQ(host->Render(input, output), PF_Err_NONE);
        EXPECT_TRUE(output.SamePixels(want));
        EXPECT_EQ(host->ServiceCalls(), ExpectedCalls(c.app, c.layout, Showcase().contrast, 13, false));
    }
}

struct FailureCase {
    const char* name;
    PixelLayout layout;
    PF_Fixed blend;
    std::function<void(Faults&)> fault;
    PF_Err result;
    const char* message;
    bool rendered;  // false: the output is untouched
    int openAfter;
    const char* calls;  // the services called, in order
    std::optional<HostApp> app = std::nullopt;  // the layout's host when not given
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::string Joined(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

class RenderFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RenderFailures, ReportedAndCleanedUp) {
    const FailureCase& c = GetParam();
    auto host = ReadyHost(c.app.value_or(AppFor(c.layout)), 2);
    Settings s = Showcase();
    s.blend = c.blend;
    s.ApplyTo(host->Params());
    c.fault(host->FaultSettings());
    World input = FilledWorld(c.layout, 29, 23, 4);
    World output = BlankOutput(c.layout, 29, 23);
    const World untouched = CopyOf(output);
    const World want = ExpectedFrame(s, input, output);
    EXPECT_EQ(host->Render(input, output), c.result);
    EXPECT_EQ(host->Message(), c.message);
    EXPECT_EQ((host->OutData().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) != 0, *c.message != '\0');
    EXPECT_TRUE(output.SamePixels(c.rendered ? want : untouched)) << (c.rendered ? "not rendered" : "touched");
    EXPECT_TRUE(output.GuardsIntact());
    EXPECT_EQ(host->OpenSuites(), c.openAfter);
    EXPECT_EQ(Joined(host->ServiceNames()), c.calls);
}

const PF_Fixed PARTIAL = 30 << 16;
const PF_Fixed FULL = 100 << 16;

const FailureCase FAILURE_CASES[] = {
    {"NoBasicSuiteAfterEffects", PixelLayout::ARGB8, PARTIAL, [](Faults& f) { f.nullBasicSuite = true; }, 516, "",
     false, 0, ""},
    {"NoBasicSuitePremiere", PixelLayout::BGRA8, PARTIAL, [](Faults& f) { f.nullBasicSuite = true; }, 516, "", false,
     0, ""},
    // The suite handler is made first, also when the copy needs no suite.
    {"NoBasicSuitePremiereAtFullBlend", PixelLayout::BGRA8, FULL, [](Faults& f) { f.nullBasicSuite = true; }, 516,
     "", false, 0, ""},
    {"NoColourSuite", PixelLayout::ARGB8, PARTIAL,
     [](Faults& f) { f.suites[PF_SUITE_COLOR_PARAM] = SuiteFault::AcquireFails; }, 516, "", false, 0, ""},
    {"NoWorldTransformSuite", PixelLayout::ARGB8, FULL,
     [](Faults& f) { f.suites[PF_SUITE_WORLD_TRANSFORM] = SuiteFault::ReturnsNull; }, 516, "", false, 0,
     "colour sin cos"},
    {"NoIterate8Suite", PixelLayout::ARGB8, PARTIAL,
     [](Faults& f) { f.suites[PF_SUITE_ITERATE8] = SuiteFault::AcquireFails; }, 516, "", false, 0, "colour sin cos"},
    {"NoIterate16Suite", PixelLayout::ARGB16, PARTIAL,
     [](Faults& f) { f.suites[PF_SUITE_ITERATE16] = SuiteFault::ReturnsNull; }, 516, "", false, 0, "colour sin cos"},
    // The pixel format suite is held when the iteration suite fails; it is released first.
    {"NoIterate8SuitePremiere", PixelLayout::BGRA8, PARTIAL,
     [](Faults& f) { f.suites[PF_SUITE_ITERATE8] = SuiteFault::AcquireFails; }, 516, "", false, 0,
     "sin cos GetPixelFormat"},
    // No curve is built from a colour that was not read.
    {"ColourReadFails", PixelLayout::ARGB16, PARTIAL, [](Faults& f) { f.colorReadError = 777; }, 777, "", false, 0,
     "colour"},
    {"ColourReadFailsAtFullBlend", PixelLayout::ARGB8, FULL, [](Faults& f) { f.colorReadError = 778; }, 778, "",
     false, 0, "colour"},
    {"ColourReadFailsInAnotherHost", PixelLayout::ARGB8, PARTIAL, [](Faults& f) { f.colorReadError = 779; }, 779, "",
     false, 0, "colour", HostApp::OtherHost},
    {"NoPixelFormatSuite", PixelLayout::BGRA32F, PARTIAL,
     [](Faults& f) { f.suites[PF_SUITE_PIXEL_FORMAT] = SuiteFault::ReturnsNull; }, 516,
     "Not able to acquire AEFX Suite.", false, 0, "sin cos sprintf"},
    {"UnknownPixelFormat", PixelLayout::BGRA8, PARTIAL,
     [](Faults& f) { f.reportPixelFormat = PrPixelFormat_ARGB_4444_8u; }, 514, "", false, 0,
     "sin cos GetPixelFormat"},
    // The host took the basic suite away, so the pixel format suite stays open.
    {"BasicSuiteGoneBeforeRelease", PixelLayout::BGRA32F, PARTIAL,
     [](Faults& f) { f.basicSuiteGoneAfter = PF_SUITE_PIXEL_FORMAT; }, 516, "Not able to release AEFX Suite.", true,
     1, "sin cos GetPixelFormat sprintf"},
    // A failure before the release stays the result; the release's message is shown.
    {"UnknownPixelFormatAndBasicSuiteGone", PixelLayout::BGRA8, PARTIAL,
     [](Faults& f) {
         f.reportPixelFormat = PrPixelFormat_ARGB_4444_8u;
         f.basicSuiteGoneAfter = PF_SUITE_PIXEL_FORMAT;
     },
     514, "Not able to release AEFX Suite.", false, 1, "sin cos GetPixelFormat sprintf"},
    {"PremiereIterationFailsAndBasicSuiteGone", PixelLayout::BGRA8, PARTIAL,
     [](Faults& f) {
         f.iterateError = 909;
         f.basicSuiteGoneAfter = PF_SUITE_PIXEL_FORMAT;
     },
     909, "Not able to release AEFX Suite.", false, 1, "sin cos GetPixelFormat iterate8 sprintf"},
    // The basic suite's own release result is not the plug-in's to report.
    {"ReleaseFailsAfterEffects", PixelLayout::ARGB16, PARTIAL, [](Faults& f) { f.releaseError = 45; }, 0, "", true, 0,
     "colour sin cos iterate16"},
    {"ReleaseFailsPremiere8u", PixelLayout::BGRA8, PARTIAL, [](Faults& f) { f.releaseError = 46; }, 0, "", true, 0,
     "sin cos GetPixelFormat iterate8"},
    {"ReleaseFailsPremiere32f", PixelLayout::BGRA32F, PARTIAL, [](Faults& f) { f.releaseError = 47; }, 0, "", true, 0,
     "sin cos GetPixelFormat"},
    {"CopyFails", PixelLayout::ARGB8, FULL, [](Faults& f) { f.copyError = 901; }, 901, "", false, 0,
     "colour sin cos copy"},
    {"PremiereCopyFails", PixelLayout::BGRA32F, FULL, [](Faults& f) { f.copyError = 903; }, 903, "", false, 0,
     "sin cos copy"},
    {"IterationFails", PixelLayout::ARGB8, PARTIAL, [](Faults& f) { f.iterateError = 904; }, 904, "", false, 0,
     "colour sin cos iterate8"},
    {"Iteration16Fails", PixelLayout::ARGB16, PARTIAL, [](Faults& f) { f.iterateError = 907; }, 907, "", false, 0,
     "colour sin cos iterate16"},
    {"PremiereIterationFails", PixelLayout::BGRA8, PARTIAL, [](Faults& f) { f.iterateError = 905; }, 905, "", false,
     0, "sin cos GetPixelFormat iterate8"},
    {"GetPixelFormatFails", PixelLayout::BGRA32F, PARTIAL, [](Faults& f) { f.getPixelFormatError = 906; }, 906, "",
     false, 0, "sin cos GetPixelFormat"},
    {"GetPixelFormatLeavesThePreset", PixelLayout::BGRA8, PARTIAL,
     [](Faults& f) { f.getPixelFormatLeavesCode = true; }, 0, "", true, 0, "sin cos GetPixelFormat iterate8"},
};

INSTANTIATE_TEST_SUITE_P(Render, RenderFailures, ::testing::ValuesIn(FAILURE_CASES),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(Render, CopyHqFailureAtHighQuality) {
    auto host = ReadyHost(HostApp::AfterEffects);
    Settings s;
    s.blend = FULL;
    s.ApplyTo(host->Params());
    host->FaultSettings().copyHqError = 902;
    World input = FilledWorld(PixelLayout::ARGB8, 8, 8), output = BlankOutput(PixelLayout::ARGB8, 8, 8);
    EXPECT_EQ(host->Render(input, output, {PF_Quality_HI}), 902);
    EXPECT_EQ(host->Render(input, output, {PF_Quality_LO}), PF_Err_NONE);
    EXPECT_EQ(host->OpenSuites(), 0);
}

TEST(Render, SmallExtentAndPaddedRowsStayInsideTheWorlds) {
    for (PixelLayout layout : {PixelLayout::ARGB8, PixelLayout::ARGB16}) {
        auto host = ReadyHost(HostApp::AfterEffects);
        Showcase().ApplyTo(host->Params());
        World input = FilledWorld(layout, 45, 31, 24);
        World output = BlankOutput(layout, 45, 31, 16);
        output.SetExtentHint({5, 3, 30, 20});
        const World want = ExpectedFrame(Showcase(), input, output);
        EXPECT_EQ(host->Render(input, output), PF_Err_NONE);
        EXPECT_TRUE(input.GuardsIntact() && output.GuardsIntact()) << output.Damage();
        EXPECT_TRUE(output.SamePixels(want));  // the host iterates the whole world
        EXPECT_EQ(host->LastIteration().progressFinal, 17);
    }
}

// Premiere Pro float frames with a smaller input: the walk covers only the pixels
// that both worlds have and leaves the rest of the output as it was.
TEST(Render, FloatWalkStaysInsideASmallerInput) {
    auto host = ReadyHost(HostApp::PremierePro);
    Showcase().ApplyTo(host->Params());
    World input = FilledWorld(PixelLayout::BGRA32F, 30, 20, 16);
    World output = BlankOutput(PixelLayout::BGRA32F, 40, 25, 32);
    World want = CopyOf(output);
    Expected expected(Showcase());
    for (A_long y = 0; y < 20; ++y)
        for (A_long x = 0; x < 30; ++x)
            Blend_BGRA_4444_32f(&expected.info, x, y, reinterpret_cast<PF_PixelFloat*>(input.PixelAddress(x, y)),
                                reinterpret_cast<PF_PixelFloat*>(want.PixelAddress(x, y)));
    EXPECT_EQ(host->Render(input, output), PF_Err_NONE);
    EXPECT_TRUE(input.GuardsIntact() && output.GuardsIntact()) << input.Damage() << output.Damage();
    EXPECT_TRUE(output.SamePixels(want));
    EXPECT_EQ(host->OpenSuites(), 0);
}

TEST(Render, PremiereFieldsGiveTheFrame) {
    for (PixelLayout layout : {PixelLayout::BGRA8, PixelLayout::BGRA32F}) {
        auto host = ReadyHost(HostApp::PremierePro);
        Showcase().ApplyTo(host->Params());
        World input = FilledWorld(layout, 24, 17, 8);
        World frame = BlankOutput(layout, 24, 17), fields = BlankOutput(layout, 24, 17);
        EXPECT_EQ(host->Render(input, frame), PF_Err_NONE);
        EXPECT_EQ(host->Render(input, fields, {PF_Quality_LO, true}), PF_Err_NONE);
        EXPECT_TRUE(fields.SamePixels(frame)) << LayoutName(layout);
        EXPECT_TRUE(fields.GuardsIntact());
    }
}

TEST(Render, EmptyFloatFrameReturnsTheRelease) {
    auto host = ReadyHost(HostApp::PremierePro);
    Showcase().ApplyTo(host->Params());
    World input(PixelLayout::BGRA32F, 6, 0), output(PixelLayout::BGRA32F, 6, 0);
    EXPECT_EQ(host->Render(input, output), PF_Err_NONE);
    EXPECT_EQ(host->OpenSuites(), 0);
}

}  // namespace
