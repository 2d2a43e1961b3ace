// The render command through the simulated host: every way of producing a frame,
// checked against the engine's own pixel functions, and every failure, with its
// result, its message, what became of the output and the suite accounting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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

struct RenderCase {
    const char* name;
    PixelLayout layout;
    Settings settings;
    const char* service;  // the host service that produced the pixels
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderWays : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderWays, MatchTheEnginesPixelFunctions) {
    const RenderCase& c = GetParam();
    auto host = ReadyHost(AppFor(c.layout), 3);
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
    const auto calls = host->ServiceNames();
    if (*c.service) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), c.service), calls.end()) << c.service;
    }
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "iterate8") + std::count(calls.begin(), calls.end(), "iterate16"),
              *c.service ? 1 : 0);
}

std::vector<RenderCase> RenderCases() {
    std::vector<RenderCase> cases;
    const char* services[] = {"iterate8", "iterate16", "iterate8", ""};
    const char* names[] = {"AfterEffects8", "AfterEffects16", "Premiere8u", "Premiere32f"};
    for (int i = 0; i < 4; ++i) {
        cases.push_back({names[i], ALL_LAYOUTS[i], Settings{}, services[i]});
        cases.push_back({names[i], ALL_LAYOUTS[i], Showcase(), services[i]});
        cases.push_back({names[i], ALL_LAYOUTS[i], Clamped(), services[i]});
    }
    Settings floatPivot = Showcase();
    floatPivot.pivotFloat = PF_PixelFloat{1, 0.18f, 0.18f, 0.18f};
    cases.push_back({"AfterEffectsFloatPivot", PixelLayout::ARGB16, floatPivot, "iterate16"});
    Settings almostFull = Showcase();
    almostFull.blend = (100 << 16) - 1;  // any amount below 100 percent renders
    cases.push_back({"AfterEffectsAlmostFullBlend", PixelLayout::ARGB8, almostFull, "iterate8"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Render, RenderWays, ::testing::ValuesIn(RenderCases()), [](const auto& testCase) {
    static int n = 0;
    return std::string(testCase.param.name) + "_" + std::to_string(n++);
});

TEST(Render, FullBlendCopiesTheInput) {
    for (PixelLayout layout : ALL_LAYOUTS) {
        for (PF_Quality quality : {PF_Quality_LO, PF_Quality_HI}) {
            auto host = ReadyHost(AppFor(layout));
            Settings s = Showcase();
            s.blend = 100 << 16;
            s.ApplyTo(host->Params());
            World input = FilledWorld(layout, 33, 19, 8);
            World output = BlankOutput(layout, 33, 19);
            EXPECT_EQ(host->Render(input, output, {quality}), PF_Err_NONE);
            EXPECT_TRUE(output.SamePixels(input)) << LayoutName(layout);
            EXPECT_TRUE(output.GuardsIntact());
            EXPECT_EQ(host->OpenSuites(), 0);
            // The pivot is still read and the curve still built.
            std::vector<std::string> want;
            if (AppFor(layout) == HostApp::AfterEffects)
                want = {"colour", "sin", "cos", quality == PF_Quality_HI ? "copy_hq" : "copy"};
            else
                want = {"sin", "cos", "copy"};
            EXPECT_EQ(host->ServiceNames(), want) << LayoutName(layout);
        }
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
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RenderFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RenderFailures, ReportedAndCleanedUp) {
    const FailureCase& c = GetParam();
    auto host = ReadyHost(AppFor(c.layout), 2);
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
}

const PF_Fixed PARTIAL = 30 << 16;
const PF_Fixed FULL = 100 << 16;

const FailureCase FAILURE_CASES[] = {
    {"NoBasicSuiteAfterEffects", PixelLayout::ARGB8, PARTIAL, [](Faults& f) { f.nullBasicSuite = true; }, 516, "", false, 0},
    {"NoBasicSuitePremiere", PixelLayout::BGRA8, PARTIAL, [](Faults& f) { f.nullBasicSuite = true; }, 516, "", false, 0},
    {"NoColourSuite", PixelLayout::ARGB8, PARTIAL,
     [](Faults& f) { f.suites[PF_SUITE_COLOR_PARAM] = SuiteFault::AcquireFails; }, 516, "", false, 0},
    {"NoWorldTransformSuite", PixelLayout::ARGB8, FULL,
     [](Faults& f) { f.suites[PF_SUITE_WORLD_TRANSFORM] = SuiteFault::ReturnsNull; }, 516, "", false, 0},
    {"NoIterate8Suite", PixelLayout::ARGB8, PARTIAL,
     [](Faults& f) { f.suites[PF_SUITE_ITERATE8] = SuiteFault::AcquireFails; }, 516, "", false, 0},
    {"NoIterate16Suite", PixelLayout::ARGB16, PARTIAL,
     [](Faults& f) { f.suites[PF_SUITE_ITERATE16] = SuiteFault::ReturnsNull; }, 516, "", false, 0},
    // The pixel format suite is held when the iteration suite fails; it is released first.
    {"NoIterate8SuitePremiere", PixelLayout::BGRA8, PARTIAL,
     [](Faults& f) { f.suites[PF_SUITE_ITERATE8] = SuiteFault::AcquireFails; }, 516, "", false, 0},
    {"ColourReadFails", PixelLayout::ARGB16, PARTIAL, [](Faults& f) { f.colorReadError = 777; }, 777, "", false, 0},
    {"ColourReadFailsAtFullBlend", PixelLayout::ARGB8, FULL, [](Faults& f) { f.colorReadError = 778; }, 778, "",
     false, 0},
    {"NoPixelFormatSuite", PixelLayout::BGRA32F, PARTIAL,
     [](Faults& f) { f.suites[PF_SUITE_PIXEL_FORMAT] = SuiteFault::ReturnsNull; }, 516,
     "Not able to acquire AEFX Suite.", false, 0},
    {"UnknownPixelFormat", PixelLayout::BGRA8, PARTIAL,
     [](Faults& f) { f.reportPixelFormat = PrPixelFormat_ARGB_4444_8u; }, 514, "", false, 0},
    // The host took the basic suite away, so the pixel format suite stays open.
    {"BasicSuiteGoneBeforeRelease", PixelLayout::BGRA32F, PARTIAL,
     [](Faults& f) { f.basicSuiteGoneAfter = PF_SUITE_PIXEL_FORMAT; }, 516, "Not able to release AEFX Suite.", true,
     1},
    {"CopyFails", PixelLayout::ARGB8, FULL, [](Faults& f) { f.copyError = 901; }, 901, "", false, 0},
    {"PremiereCopyFails", PixelLayout::BGRA32F, FULL, [](Faults& f) { f.copyError = 903; }, 903, "", false, 0},
    {"IterationFails", PixelLayout::ARGB8, PARTIAL, [](Faults& f) { f.iterateError = 904; }, 904, "", false, 0},
    {"Iteration16Fails", PixelLayout::ARGB16, PARTIAL, [](Faults& f) { f.iterateError = 907; }, 907, "", false, 0},
    {"PremiereIterationFails", PixelLayout::BGRA8, PARTIAL, [](Faults& f) { f.iterateError = 905; }, 905, "", false,
     0},
    {"GetPixelFormatFails", PixelLayout::BGRA32F, PARTIAL, [](Faults& f) { f.getPixelFormatError = 906; }, 906, "",
     false, 0},
    {"GetPixelFormatLeavesThePreset", PixelLayout::BGRA8, PARTIAL,
     [](Faults& f) { f.getPixelFormatLeavesCode = true; }, 0, "", true, 0},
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
