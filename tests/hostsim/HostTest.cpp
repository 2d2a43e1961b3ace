// The simulated host on its own, through the trampoline module: loading, command
// order, parameters, worlds and guard bands, and the iteration suites.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hostsim/Host.h"
#include "platform/SuiteHandler.h"
#include "tests/hostsim/Trampoline.h"

using namespace hostsim;

namespace {

// Drives a simulated effect host with small entry functions in place of a real effect, and checks
// what the host passes, records and refuses. Host tests put a function in trampoline::Current(), a
// slot shared by the whole process, send commands through a SimulatedHost and then read results
// back from the host. The slot is emptied afterwards, because the next test's commands would
// otherwise reach a stale function. Pixel functions are plain functions, so the iteration tests
// hand them their state through globals set before the render. The pool tests at the end run jobs
// on a ThreadPool directly and count each task.
TEST(EffectModule, LoadsAndReadsTheRegistration) {
    const auto module = trampoline::Module();
    EXPECT_STREQ(module->Registration().name, "Trampoline");
    EXPECT_STREQ(module->Registration().match_name, "TEST Trampoline");
    EXPECT_NE(module->EntryPoint(), nullptr);
}

TEST(EffectModule, RefusesWhatIsNotAUsableModule) {
    const std::string text = testing::TempDir() + "not-a-module.so";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before anything tries to load it.
    std::ofstream(text) << "plain text\n";
    struct Case {
        std::string path, matchName, says;
    };
    // Each row breaks a different step: the first two cannot be loaded at all, the next two load
    // but fail on their entry point or registration record, and the last is a usable module
    // registered under another match name than the one asked for.
    const Case cases[] = {
        {text, "", "not a loadable effect module"},
        {testing::TempDir() + "missing.so", "", "not a loadable effect module"},
        {TRAMPOLINE_NO_ENTRY, "", "entry point 'EntryPointFunc' named by its registration is not exported"},
        {TRAMPOLINE_BAD_MAGIC, "", "registration record is not one this host reads"},
        {TRAMPOLINE_EFFECT, "ADBE Something Else", "registered as 'TEST Trampoline'"},
    };
    for (const Case& c : cases) {
        try {
            // Loading happens in the constructor, so a refusal has to arrive as an exception. A
            // type other than ModuleError is not caught here and fails the test by escaping.
            EffectModule module(c.path, c.matchName);
            ADD_FAILURE() << c.path << " loaded";
        } catch (const ModuleError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            // The path must be in the message too, so that a caller trying several modules can
            // tell which one was refused.
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
}

TEST(SimulatedHost, SendsCommandsInAHostsOrder) {
    SimulatedHost host(HostApp::AfterEffects, trampoline::Module());
    World world(PixelLayout::ARGB8, 2, 2);
    // With the slot empty a command still succeeds, as the About call below shows, so the
    // HostErrors expected here come from the host's own order checks and not from the module.
    trampoline::Current() = nullptr;
    EXPECT_THROW(host.ParamsSetup(), HostError);
    EXPECT_THROW(host.Render(world, world), HostError);
    EXPECT_EQ(host.About(), PF_Err_NONE);  // about whenever asked

    // Global set-up whose words differ from the registration: kept, with warnings.
    trampoline::Current() = [](PF_Cmd, PF_InData*, PF_OutData* out, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
        // Two words are changed here, the version and the flags, and two warnings are expected
        // below. The cleared flags also stay in force for the rest of the test: they are why the
        // 16-bit render at the end is refused.
        out->my_version = 7;
        out->out_flags = 0;
        return PF_Err_NONE;
    };
    EXPECT_EQ(host.GlobalSetup(), PF_Err_NONE);
    EXPECT_EQ(host.Warnings().size(), 2u);
    // Global set-up is accepted once per host. Its first success does not make a repeat harmless.
    EXPECT_THROW(host.GlobalSetup(), HostError);
    // Without deep colour, After Effects hands out no 16-bit worlds.
    trampoline::Current() = [](PF_Cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, PF_LayerDef*) {
        return trampoline::DeclareTestParams(in, out);
    };
    EXPECT_EQ(host.ParamsSetup(), PF_Err_NONE);
    World deep(PixelLayout::ARGB16, 2, 2);
    // Parameters are set up by now, so command order no longer explains a refusal and the pixel
    // layout is what the host objects to.
    EXPECT_THROW(host.Render(deep, deep), HostError);
    trampoline::Current() = nullptr;
}

// A failing global set-up is reported twice over: its error comes back unchanged as the result,
// and the host is marked as having dropped the module. From then on even About throws, although it
// is otherwise accepted before any set-up.
TEST(SimulatedHost, DropsAModuleWhoseGlobalSetupFails) {
    SimulatedHost host(HostApp::PremierePro, trampoline::Module());
    trampoline::Current() = [](PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef**, PF_LayerDef*) -> PF_Err { return 99; };
    EXPECT_EQ(host.GlobalSetup(), 99);
    EXPECT_TRUE(host.Dropped());
    EXPECT_THROW(host.About(), HostError);
    trampoline::Current() = nullptr;
}

// The entry function adds two parameters, the first with identifier 1, and then reports a count.
// The count includes the input layer, so 3 is the consistent value. The first case reports 2 with
// good identifiers; the others report 3 and spoil the second identifier, by repeating 1 or by
// using 0 or 10000.
TEST(SimulatedHost, RefusesInconsistentParameterSetups) {
    struct Case {
        const char* what;
        A_long numParams;
        A_long secondId;
    };
    const Case cases[] = {{"count without the input layer", 2, 2}, {"duplicate identifier", 3, 1},
                          {"identifier 0", 3, 0},                  {"identifier 10000", 3, 10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedHost host(HostApp::AfterEffects, trampoline::Module());
        EXPECT_EQ(host.GlobalSetup(), PF_Err_NONE);
        // A static can be read by a lambda that captures nothing. It is pointed at the current
        // case before ParamsSetup runs the function.
        static const Case* current;
        current = &c;
        trampoline::Current() = [](PF_Cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, PF_LayerDef*) {
            PF_ParamDef def{};
            def.param_type = PF_Param_CHECKBOX;
            def.uu.id = 1;
            // Index -1 appends the parameter after those already added. The same def is reused for
            // the second call with only its identifier changed.
            in->inter.add_param(in->effect_ref, -1, &def);
            def.uu.id = current->secondId;
            in->inter.add_param(in->effect_ref, -1, &def);
            out->num_params = current->numParams;
            return PF_Err_NONE;
        };
        EXPECT_THROW(host.ParamsSetup(), HostError);
        trampoline::Current() = nullptr;
    }
}

// Every service an effect calls is recorded with its arguments, failing calls
// included; calls from threads other than the command's are served unrecorded.
TEST(SimulatedHost, RecordsEveryServiceWithItsArguments) {
    auto host = trampoline::ReadyHost(HostApp::AfterEffects, 2);
    World input(PixelLayout::ARGB8, 8, 6), output(PixelLayout::ARGB8, 8, 6);
    trampoline::Current() = [](PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef** params,
                               PF_LayerDef* dst) -> PF_Err {
        // The calls are made for the render command alone, so any other command reaching this
        // function adds nothing to the record.
        if (cmd != PF_Cmd_RENDER) return PF_Err_NONE;
        PF_EffectWorld* src = &params[0]->u.ld;
        EXPECT_EQ(in->utils->ansi.sin(0.25), std::sin(0.25));
        // The hexadecimal literal is minus half of pi to the last bit. It is expected in the
        // record as -1.5707963267948966, so arguments must be written with enough digits to give
        // the same double back.
        in->utils->ansi.cos(-0x1.921fb54442d18p+0);
        // This call is made off the command's thread and has no entry in the expected list.
        // Joining at once keeps it inside the render and ends the thread before the captured
        // references go away.
        std::thread([&] { in->utils->ansi.sin(1.0); }).join();
        char name[32];
        in->utils->ansi.strcpy(name, "Amount");
        // The record keeps the format text and not the values put into it, so the 5 does not
        // appear in the expected entry.
        in->utils->ansi.sprintf(out->return_msg, "%d%%", 5);
        PF_Rect part{1, 2, 5, 6};
        in->utils->copy(in->effect_ref, src, dst, nullptr, &part);
        AEGP_SuiteHandler suites(in->pica_basicP);
        PF_PixelFloat colour;
        suites.ColorParamSuite1()->PF_GetFloatingPointColorFromColorDef(in->effect_ref, params[3], &colour);
        // The expected entry holds the progress range, source, area and destination. The null
        // reference pointer and the pixel function are left out of it.
        suites.Iterate8Suite1()->iterate(
            in, 3, 9, src, &part, nullptr, [](void*, A_long, A_long, PF_Pixel*, PF_Pixel*) -> PF_Err { return PF_Err_NONE; },
            dst);
        PrPixelFormat format;
        suites.PixelFormatSuite1()->GetPixelFormat(src, &format);
        PF_Pixel pixel{};
        // A world built here by hand, which the host did not hand out. The record can therefore
        // not call it input or output and names it other, and the copy from or to it is refused.
        PF_EffectWorld stranger{0, &pixel, 4, 1, 1, {0, 0, 1, 1}};
        EXPECT_EQ(suites.WorldTransformSuite1()->copy_hq(in->effect_ref, dst, &stranger, nullptr, nullptr),
                  PF_Err_BAD_CALLBACK_PARAM);
        return PF_Err_NONE;
    };
    EXPECT_EQ(host->Render(input, output), PF_Err_NONE);
    trampoline::Current() = nullptr;
    // Order matters as well as content, since entries are compared by position. Worlds appear by
    // their role in the render, rectangles by their four edges and a missing rectangle as null.
    const std::vector<ServiceCall> want = {{"sin", "0.25"},
                                           {"cos", "-1.5707963267948966"},
                                           {"strcpy", "Amount"},
                                           {"sprintf", "%d%%"},
                                           {"copy", "input, output, null, {1, 2, 5, 6}"},
                                           {"colour", "3"},
                                           {"iterate8", "3, 9, input, {1, 2, 5, 6}, output"},
                                           {"GetPixelFormat", "input"},
                                           {"copy_hq", "output, other, null, null"}};
    // The sizes must agree before the loop, which indexes the host's record with positions taken
    // from the expected list.
    ASSERT_EQ(host->ServiceCalls().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(host->ServiceCalls()[i].name, want[i].name);
        EXPECT_EQ(host->ServiceCalls()[i].arguments, want[i].arguments) << want[i].name;
    }
    EXPECT_EQ(host->About(), PF_Err_NONE);
    EXPECT_TRUE(host->ServiceCalls().empty()) << "the record is the last command's";
}

// The three injected errors have different values, so each result can be traced to its own
// setting. Global set-up itself still succeeds, because the entry function keeps the errors and
// returns none of them.
TEST(SimulatedHost, PixelFormatCallsAndReleasesFailOnRequest) {
    SimulatedHost host(HostApp::PremierePro, trampoline::Module());
    host.FaultSettings().clearFormatsError = 41;
    host.FaultSettings().addFormatError = 42;
    host.FaultSettings().releaseError = 43;
    // These start at zero, so a call that was not made or did not fail cannot pass for one that
    // returned its injected error.
    PF_Err cleared = 0, added = 0;
    SPErr released = 0;
    // This lambda holds references to locals of the test, so the slot has to be emptied before the
    // test returns.
    trampoline::Current() = [&](PF_Cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
        const void* suite = nullptr;
        in->pica_basicP->AcquireSuite(PF_SUITE_PIXEL_FORMAT, 1, &suite);
        const auto* formats = static_cast<const PF_PixelFormatSuite1*>(suite);
        cleared = formats->ClearSupportedPixelFormats(in->effect_ref);
        added = formats->AddSupportedPixelFormat(in->effect_ref, PrPixelFormat_BGRA_4444_32f);
        released = in->pica_basicP->ReleaseSuite(PF_SUITE_PIXEL_FORMAT, 1);
        return PF_Err_NONE;
    };
    EXPECT_EQ(host.GlobalSetup(), PF_Err_NONE);
    trampoline::Current() = nullptr;
    EXPECT_EQ(cleared, 41);
    EXPECT_EQ(added, 42);
    EXPECT_EQ(released, 43);
    // A call that fails on request has no effect on the host's state: the formats are not marked
    // cleared and none is registered, though both calls are still recorded below.
    EXPECT_FALSE(host.FormatsCleared());
    EXPECT_TRUE(host.RegisteredFormats().empty());
    EXPECT_EQ(host.OpenSuites(), 0) << "a failed release still releases";
    EXPECT_EQ(host.ServiceCalls(), (std::vector<ServiceCall>{{"ClearSupportedPixelFormats", ""},
                                                             {"AddSupportedPixelFormat", "0x61724742"}}));
}

// The host reports its own application code but follows After Effects in the rest: it offers the
// 16-bit iteration and transform suites, accepts a 16-bit render, and refuses both the BGRA layout
// and the render option that are tried afterwards.
TEST(SimulatedHost, AnotherHostIsAfterEffectsUnderItsOwnCode) {
    auto host = trampoline::ReadyHost(HostApp::OtherHost);
    EXPECT_STREQ(HostName(HostApp::OtherHost), "another host");
    static A_long s_appl;
    static bool s_offered;
    trampoline::Current() = [](PF_Cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
        s_appl = in->appl_id;
        // The suite handler gives back what it acquired when it goes out of scope at the end of
        // the command, which is what the zero count of open suites at the end relies on.
        AEGP_SuiteHandler suites(in->pica_basicP);
        s_offered = suites.Iterate16Suite1() != nullptr && suites.WorldTransformSuite1() != nullptr;
        return PF_Err_NONE;
    };
    World deep(PixelLayout::ARGB16, 4, 3), deepOut(PixelLayout::ARGB16, 4, 3);
    EXPECT_EQ(host->Render(deep, deepOut), PF_Err_NONE);
    EXPECT_EQ(s_appl, 0x4F544852);
    EXPECT_TRUE(s_offered);
    World bgra(PixelLayout::BGRA8, 4, 3), bgraOut(PixelLayout::BGRA8, 4, 3);
    EXPECT_THROW(host->Render(bgra, bgraOut), HostError);
    EXPECT_THROW(host->Render(deep, deepOut, {PF_Quality_LO, true}), HostError);
    trampoline::Current() = nullptr;
    EXPECT_EQ(host->OpenSuites(), 0);
}

// What the effect is handed: each world's own extent hint under After Effects, the
// whole frame under Premiere Pro, or the one the render asks for; and each world's
// flags as they were set.
TEST(SimulatedHost, HandsTheExtentHintAndWorldFlagsAsSet) {
    struct Seen {
        PF_LRect inExtent, outExtent;
        PF_WorldFlags inFlags, outFlags;
    };
    // The entry function copies the values out during the render, because the worlds it is handed
    // are looked at only there while the comparisons come after it has returned.
    static Seen s_seen;
    // PF_LRect is a plain C structure without a comparison of its own, so the edges are compared
    // one by one.
    const auto same = [](const PF_LRect& a, const PF_LRect& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    };
    for (HostApp app : {HostApp::AfterEffects, HostApp::PremierePro}) {
        SCOPED_TRACE(HostName(app));
        auto host = trampoline::ReadyHost(app);
        const PixelLayout layout = app == HostApp::AfterEffects ? PixelLayout::ARGB16 : PixelLayout::BGRA32F;
        World input(layout, 10, 8), output(layout, 10, 8);
        // Setting the flags replaces them. Under After Effects this input is a 16-bit world, yet
        // 0x8 alone is expected back, without the deep flag that the untouched output still
        // carries.
        input.SetWorldFlags(0x8);
        // Only the output gets a hint of its own. The input keeps the default, which covers its
        // whole 10 by 8 frame.
        output.SetExtentHint({1, 2, 7, 5});
        trampoline::Current() = [](PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef** params, PF_LayerDef* out) {
            s_seen = {params[0]->u.ld.extent_hint, out->extent_hint, params[0]->u.ld.world_flags, out->world_flags};
            return PF_Err_NONE;
        };
        EXPECT_EQ(host->Render(input, output), PF_Err_NONE);
        EXPECT_TRUE(same(s_seen.inExtent, {0, 0, 10, 8}));
        EXPECT_TRUE(same(s_seen.outExtent, app == HostApp::AfterEffects ? PF_LRect{1, 2, 7, 5} : PF_LRect{0, 0, 10, 8}));
        EXPECT_EQ(s_seen.inFlags, 0x8);
        EXPECT_EQ(s_seen.outFlags, app == HostApp::AfterEffects ? PF_WorldFlag_DEEP : 0);
        // Left lies beyond right and top below bottom, so the rectangle is empty by any reading.
        // It must still reach both worlds unchanged under both hosts, showing that a requested
        // hint is neither clipped nor put in order.
        const PF_LRect inverted{3, 9, 2, -4};
        EXPECT_EQ(host->Render(input, output, {PF_Quality_LO, false, inverted}), PF_Err_NONE);
        EXPECT_TRUE(same(s_seen.inExtent, inverted) && same(s_seen.outExtent, inverted));
        trampoline::Current() = nullptr;
    }
}

TEST(ParamStore, RefusesValuesOutsideTheValidRange) {
    auto host = trampoline::ReadyHost(HostApp::AfterEffects);
    ParamStore& params = host->Params();
    // The float nearest to 0.001 is about 0.00100000005, slightly more than the double 0.001. A
    // plain comparison in double precision would refuse the very limit that the messages below
    // print as 0.001.
    params.SetFloat(ParamRef::Named("Amount"), 0.001);  // the single-precision limit, typed as a decimal
    params.SetFloat(ParamRef::Slot(1), 10.0);
    params.SetPopup(ParamRef::Id(2), 3);
    // Fixed values carry 16 fractional bits, so 100 is stored as 100 * 65536 = 6553600, which is
    // exactly the upper limit.
    params.SetFixed(ParamRef::Named("Mix"), 100 << 16);
    // Name, slot and identifier lead to the same parameter: the value set through slot 1 replaced
    // the one set by name and is read back here through identifier 1.
    EXPECT_EQ(params.Find(ParamRef::Id(1)).current.u.fs_d.value, 10.0);

    struct Case {
        std::function<void()> set;
        std::string message;
    };
    // Not-a-number compares false against both limits, so a check that looks only for values below
    // the minimum or above the maximum would let it through. The fixed value -1 is one raw step
    // under zero, and -1 / 65536 gives the -1.52587890625e-05 in the message. The last two rows
    // fail before any range matters, on the parameter's type and on an unknown identifier.
    const Case cases[] = {
        {[&] { params.SetFloat(ParamRef::Named("Amount"), 10.5); }, "Amount: 10.5 is outside its valid range 0.001 to 10"},
        {[&] { params.SetFloat(ParamRef::Slot(1), 0.0); }, "Amount: 0 is outside its valid range 0.001 to 10"},
        {[&] { params.SetFloat(ParamRef::Slot(1), std::nan("")); }, "Amount: nan is outside its valid range"},
        {[&] { params.SetPopup(ParamRef::Named("Mode"), 4); }, "Mode: choice 4 is outside its valid range 1 to 3"},
        {[&] { params.SetFixed(ParamRef::Id(5), -1); }, "Mix: -1.52587890625e-05 is outside its valid range 0 to 100"},
        {[&] { params.SetFloat(ParamRef::Named("Mode"), 1); }, "Mode is a popup, not a float slider"},
        {[&] { params.SetCheckbox(ParamRef::Id(77), true); }, "no parameter at identifier 77"},
    };
    for (const Case& c : cases) {
        try {
            c.set();
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(params.Find(ParamRef::Id(1)).current.u.fs_d.value, 10.0) << "a refused value is not kept";
}

TEST(ParamStore, FloatingPointColour) {
    auto host = trampoline::ReadyHost(HostApp::AfterEffects);
    ParamStore& params = host->Params();
    // No floating-point colour has been set yet, so this one is derived from the parameter's
    // bytes, each divided by 255.
    const PF_PixelFloat fromBytes = *params.FloatColorOf(3);
    EXPECT_EQ(fromBytes.red, 128 / 255.0f);
    EXPECT_EQ(fromBytes.blue, 32 / 255.0f);
    // The members run alpha, red, green, blue. Green lies above 1 and blue below 0, and both must
    // come back unclamped in floating point.
    params.SetFloatColor(ParamRef::Named("Tint"), {1.0f, 0.18f, 1.5f, -0.25f});
    EXPECT_EQ(params.FloatColorOf(3)->red, 0.18f);
    EXPECT_EQ(params.FloatColorOf(3)->green, 1.5f);
    // Setting the floating-point colour also updates the 8-bit one, rounded and clamped: 0.18 *
    // 255 = 45.9 becomes 46, 1.5 becomes 255 and -0.25 becomes 0.
    const PF_Pixel bytes = params.Find(ParamRef::Id(3)).current.u.cd.value;
    EXPECT_EQ(bytes.red, 46);
    EXPECT_EQ(bytes.green, 255);
    EXPECT_EQ(bytes.blue, 0);
}

// Writes that stay within the pixels must leave the guards intact, and a single changed bit just
// outside must be noticed, in each of the four layouts.
TEST(World, GuardBandsShowEveryWriteOutsideThePixels) {
    for (PixelLayout layout : {PixelLayout::ARGB8, PixelLayout::ARGB16, PixelLayout::BGRA8, PixelLayout::BGRA32F}) {
        World world(layout, 5, 3, 12);
        EXPECT_TRUE(world.GuardsIntact());
        // Every pixel byte may be written.
        for (A_long y = 0; y < 3; ++y)
            for (int i = 0; i < 5 * BytesPerPixel(layout); ++i) world.PixelAddress(0, y)[i] = 0x11;
        EXPECT_TRUE(world.GuardsIntact()) << world.Damage();
        // The four offsets count from the first pixel: the byte before it, the first padding byte
        // after row 0, the last byte of the last row and the first byte past that row. With 4-byte
        // pixels the second of them is 5 * 4 = 20.
        for (const ptrdiff_t outside : {ptrdiff_t(-1), ptrdiff_t(5 * BytesPerPixel(layout)),
                                        ptrdiff_t(3 * world.RowBytes() - 1), ptrdiff_t(3 * world.RowBytes())}) {
            // Each offset gets a fresh world, since damage from an earlier one would hide a guard
            // that fails to notice its own.
            World probe(layout, 5, 3, 12);
            // Flipping a bit changes the byte whatever the guard pattern holds there. Writing a
            // fixed value could happen to match it.
            probe.PixelAddress(0, 0)[outside] ^= 1;
            EXPECT_FALSE(probe.GuardsIntact()) << LayoutName(layout) << " byte " << outside;
        }
    }
}

// Iteration through the 8-bit suite of a host with `threads` threads, from inside a
// render command.
struct IterationProbe {
    std::vector<std::atomic<int>> visits;
    World* input;
    World* output;
    std::atomic<int> wrongPixel{0};
    PF_Err failWith = PF_Err_NONE;
    // No row is numbered -1, so by default nothing fails.
    A_long failAtRow = -1;
};
// Points at a local of the running test. It must be set before the iteration starts and is not to
// be used after that test ends.
IterationProbe* g_probe;

// Checks the pointers it is given against addresses worked out from x and y, counts the visit,
// writes the output pixel and fails at column 3 of the chosen row. Problems are counted and not
// asserted here, which leaves the verdict to the test's own thread once the render is over.
PF_Err Visit(void*, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out) {
    IterationProbe& p = *g_probe;
    if (reinterpret_cast<uint8_t*>(in) != p.input->PixelAddress(x, y) ||
        reinterpret_cast<uint8_t*>(out) != p.output->PixelAddress(x, y))
        ++p.wrongPixel;
    // Visits are stored row by row at the output's width, so a test has to size the vector from
    // the output world.
    ++p.visits[size_t(y) * size_t(p.output->Width()) + size_t(x)];
    out->red = static_cast<A_u_char>(255 - in->red);
    return y == p.failAtRow && x == 3 ? p.failWith : PF_Err_NONE;
}

// Runs one render whose entry function iterates over the 8-bit suite, and returns the render's
// result. The iteration's error is passed on by the entry function, so it surfaces here unchanged.
// A null area asks for everything the two worlds share.
PF_Err RunIteration(SimulatedHost& host, World& input, World& output, const PF_Rect* area) {
    static const PF_Rect* s_area;
    s_area = area;
    trampoline::Current() = [](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef** params,
                               PF_LayerDef* out) -> PF_Err {
        if (cmd != PF_Cmd_RENDER) return PF_Err_NONE;
        AEGP_SuiteHandler suites(in->pica_basicP);
        return suites.Iterate8Suite1()->iterate(in, 0, 100, &params[0]->u.ld, s_area, nullptr, Visit, out);
    };
    const PF_Err result = host.Render(input, output);
    trampoline::Current() = nullptr;
    return result;
}

TEST(Iterate, VisitsEveryPixelOnceWithItsSourcePixel) {
    auto host = trampoline::ReadyHost(HostApp::AfterEffects, 4);
    // The two worlds have different padding and so different row lengths in bytes. Stepping
    // through one with the other's row length would show up as wrong pixel addresses from the
    // second row on.
    World input(PixelLayout::ARGB8, 300, 211, 20), output(PixelLayout::ARGB8, 300, 211, 4);
    IterationProbe probe{std::vector<std::atomic<int>>(300 * 211), &input, &output};
    g_probe = &probe;
    EXPECT_EQ(RunIteration(*host, input, output, nullptr), PF_Err_NONE);
    for (size_t i = 0; i < probe.visits.size(); ++i) ASSERT_EQ(probe.visits[i].load(), 1) << "pixel " << i;
    EXPECT_EQ(probe.wrongPixel.load(), 0);
    EXPECT_EQ(host->LastIteration().lastProgress, 100);
    EXPECT_TRUE(input.GuardsIntact() && output.GuardsIntact()) << output.Damage();
    EXPECT_EQ(host->OpenSuites(), 0);
}

// A frame of many bands is shared among the pool's threads. On a busy machine the
// calling thread may finish every band before a worker wakes, so a few frames are
// tried.
TEST(Iterate, SharesBandsAmongThreads) {
    auto host = trampoline::ReadyHost(HostApp::AfterEffects, 4);
    World input(PixelLayout::ARGB8, 512, 1024), output(PixelLayout::ARGB8, 512, 1024);
    IterationProbe probe{std::vector<std::atomic<int>>(512 * 1024), &input, &output};
    g_probe = &probe;
    int most = 0;
    // The loop ends with the first frame in which two threads took part. Visits add up over the
    // attempts and are not checked here.
    for (int attempt = 0; attempt < 50 && most < 2; ++attempt) {
        ASSERT_EQ(RunIteration(*host, input, output, nullptr), PF_Err_NONE);
        most = std::max(most, host->LastIteration().threadsUsed);
    }
    EXPECT_GE(most, 2);
}

// The source is 40 by 30 and the output 50 by 20, so without an area the shared part is 40 by 20,
// or 800 pixels. The area's right edge of 60 is cut to the source's 40, leaving columns 5 to 39
// and rows 2 to 14, or 35 * 13 = 455 pixels.
TEST(Iterate, CoversTheAreaOrWhereTheSourceOverlaps) {
    auto host = trampoline::ReadyHost(HostApp::AfterEffects, 3);
    World input(PixelLayout::ARGB8, 40, 30), output(PixelLayout::ARGB8, 50, 20, 8);
    for (const bool withArea : {false, true}) {
        IterationProbe probe{std::vector<std::atomic<int>>(50 * 20), &input, &output};
        g_probe = &probe;
        const PF_Rect area{5, 2, 60, 15};  // reaches past both worlds on the right
        EXPECT_EQ(RunIteration(*host, input, output, withArea ? &area : nullptr), PF_Err_NONE);
        for (A_long y = 0; y < 20; ++y)
            for (A_long x = 0; x < 50; ++x) {
                // Right and bottom edges are exclusive. Output columns from 40 on have no source
                // pixel and must stay unvisited in both passes.
                const bool inside = withArea ? (x >= 5 && x < 40 && y >= 2 && y < 15) : (x < 40);
                ASSERT_EQ(probe.visits[size_t(y) * 50 + size_t(x)].load(), inside ? 1 : 0) << x << "," << y;
            }
        EXPECT_TRUE(output.GuardsIntact()) << output.Damage();
    }
}

TEST(Iterate, StopsAtThePixelFunctionsError) {
    auto host = trampoline::ReadyHost(HostApp::PremierePro, 4);
    World input(PixelLayout::BGRA8, 64, 2000), output(PixelLayout::BGRA8, 64, 2000);
    IterationProbe probe{std::vector<std::atomic<int>>(64 * 2000), &input, &output};
    probe.failWith = 1234;
    probe.failAtRow = 700;
    g_probe = &probe;
    EXPECT_EQ(RunIteration(*host, input, output, nullptr), 1234);
    int visited = 0;
    for (auto& v : probe.visits) visited += v.load();
    // The exact number depends on how far other threads got before they saw the error. It is below
    // the total in any case, because the rest of row 700 after the failing pixel is not visited.
    EXPECT_LT(visited, 64 * 2000);
    EXPECT_EQ(host->OpenSuites(), 0);
}

// Either iteration suite from inside a render command, with a pixel function that
// records every pixel it is called for, the addresses it is handed and the threads
// it runs on, and fails at one pixel when asked.
struct Recorder {
    World* input;
    World* output;
    std::vector<std::atomic<int>> visits;  // one per output pixel
    // Both coordinates must match for a failure, and -1 matches no pixel, so a recorder fails
    // nowhere unless told to.
    A_long failX = -1, failY = -1;
    PF_Err failWith = PF_Err_NONE;
    std::atomic<int> wrongPixel{0};
    // Guards the set of thread identifiers below. The other members written during a render are
    // atomic and need no lock.
    std::mutex mutex{};
    std::set<std::thread::id> threads{};
};
Recorder* g_recorder;
std::atomic<int> g_recording{0};  // which recording a thread last joined

template <typename Pixel>
PF_Err Record(void*, A_long x, A_long y, Pixel* in, Pixel* out) {
    Recorder& r = *g_recorder;
    // Threads outlive a recording, so each one remembers the number of the recording it last
    // joined. It takes the lock once per recording instead of once per pixel, and the starting
    // value -1 differs from every number the counter gives out.
    thread_local int joined = -1;
    if (joined != g_recording.load()) {
        joined = g_recording.load();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.threads.insert(std::this_thread::get_id());
    }
    if (reinterpret_cast<uint8_t*>(in) != r.input->PixelAddress(x, y) ||
        reinterpret_cast<uint8_t*>(out) != r.output->PixelAddress(x, y))
        ++r.wrongPixel;
    ++r.visits[size_t(y) * size_t(r.output->Width()) + size_t(x)];
    return x == r.failX && y == r.failY ? r.failWith : PF_Err_NONE;
}

// The range starts above zero and ends above 100, so progress reported without the base, or as a
// bare percentage, does not match.
constexpr A_long PROGRESS_BASE = 10, PROGRESS_FINAL = 110;

// Runs one recorded render and returns its result. The recorder and the new recording number must
// both be in place before the render starts, because threads look at them from their first pixel
// on.
PF_Err RunRecorded(SimulatedHost& host, Recorder& recorder, const std::optional<PF_Rect>& area) {
    static std::optional<PF_Rect> s_area;
    s_area = area;
    g_recorder = &recorder;
    // A new number makes every thread register again. Without it, a thread that took part in an
    // earlier recording would be missing from this recorder's set.
    ++g_recording;
    trampoline::Current() = [](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef** params,
                               PF_LayerDef* out) -> PF_Err {
        if (cmd != PF_Cmd_RENDER) return PF_Err_NONE;
        AEGP_SuiteHandler suites(in->pica_basicP);
        const PF_Rect* rect = s_area ? &*s_area : nullptr;
        // The suite and the pixel type have to match the world: 16-bit pixels are twice the size
        // of 8-bit ones. Worlds without the deep flag, the BGRA one among them, go through the
        // 8-bit suite.
        if (out->world_flags & PF_WorldFlag_DEEP)
            return suites.Iterate16Suite1()->iterate(in, PROGRESS_BASE, PROGRESS_FINAL, &params[0]->u.ld, rect,
                                                     nullptr, Record<PF_Pixel16>, out);
        return suites.Iterate8Suite1()->iterate(in, PROGRESS_BASE, PROGRESS_FINAL, &params[0]->u.ld, rect, nullptr,
                                                Record<PF_Pixel>, out);
    };
    const PF_Err result = host.Render(*recorder.input, *recorder.output);
    trampoline::Current() = nullptr;
    return result;
}

struct IterationCase {
    const char* name;
    HostApp app;
    PixelLayout layout;
    A_long width, height, padding;
    std::optional<PF_Rect> area;
    int threads;
};

// The part of the frame an iteration should visit: the whole frame, or the area clipped to it. For
// the 301 by 90 case the area {-4, 3, 400, 500} becomes {0, 3, 301, 90}, which is 87 rows.
PF_Rect Covered(const IterationCase& c) {
    PF_Rect r{0, 0, c.width, c.height};
    if (c.area) r = {std::max<A_long>(c.area->left, 0), std::max<A_long>(c.area->top, 0),
                     std::min(c.area->right, c.width), std::min(c.area->bottom, c.height)};
    return r;
}

// How many bands the covered rows make, rounded up so that a short last band counts. With 87 rows
// and, say, 20 to a band, (87 + 19) / 20 gives 5.
int BandsOf(const IterationCase& c) {
    const PF_Rect r = Covered(c);
    const A_long rowsPerBand = IterationRowsPerBand(r.right - r.left, BytesPerPixel(c.layout));
    return int((r.bottom - r.top + rowsPerBand - 1) / rowsPerBand);
}

// Together the cases cover many bands and a single one, one thread and several, very wide rows,
// and areas that lie within the frame or reach past it.
const IterationCase ITERATIONS[] = {
    {"ManyBands8", HostApp::AfterEffects, PixelLayout::ARGB8, 300, 211, 20, std::nullopt, 4},
    {"ManyBands16", HostApp::AfterEffects, PixelLayout::ARGB16, 300, 211, 6, std::nullopt, 4},
    {"PremiereBGRA8", HostApp::PremierePro, PixelLayout::BGRA8, 257, 199, 12, std::nullopt, 3},
    {"RowsWiderThanABand", HostApp::AfterEffects, PixelLayout::ARGB16, A_long(ITERATION_BAND_BYTES / 16 + 3), 9, 0,
     std::nullopt, 4},
    {"AreaInside", HostApp::AfterEffects, PixelLayout::ARGB8, 300, 211, 0, PF_Rect{7, 13, 290, 200}, 4},
    {"AreaPastTheEdges", HostApp::AfterEffects, PixelLayout::ARGB16, 301, 90, 2, PF_Rect{-4, 3, 400, 500}, 2},
    {"OneBand", HostApp::AfterEffects, PixelLayout::ARGB8, 7, 5, 0, std::nullopt, 4},
    {"OneThread", HostApp::AfterEffects, PixelLayout::ARGB16, 300, 211, 0, std::nullopt, 1},
};

// Every pixel of the area once, on the pool's threads, band after band: each band
// finished is one progress report, the last at the final value, and threadsUsed
// is the number of threads the pixel function saw.
TEST(Iterate, EveryPixelOnceAndEveryBandReported) {
    for (const IterationCase& c : ITERATIONS) {
        SCOPED_TRACE(c.name);
        auto host = trampoline::ReadyHost(c.app, c.threads);
        // The output has 4 more units of padding than the input, so the two row lengths differ in
        // every case.
        World input(c.layout, c.width, c.height, c.padding), output(c.layout, c.width, c.height, c.padding + 4);
        Recorder recorder{&input, &output, std::vector<std::atomic<int>>(size_t(c.width) * size_t(c.height))};
        ASSERT_EQ(RunRecorded(*host, recorder, c.area), PF_Err_NONE);
        const PF_Rect r = Covered(c);
        for (A_long y = 0; y < c.height; ++y)
            for (A_long x = 0; x < c.width; ++x) {
                const bool inside = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
                ASSERT_EQ(recorder.visits[size_t(y) * size_t(c.width) + size_t(x)].load(), inside ? 1 : 0)
                    << x << "," << y;
            }
        EXPECT_EQ(recorder.wrongPixel.load(), 0);
        const IterationRecord& record = host->LastIteration();
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.progressBase, PROGRESS_BASE);
        EXPECT_EQ(record.progressFinal, PROGRESS_FINAL);
        EXPECT_EQ(record.lastProgress, PROGRESS_FINAL);
        EXPECT_EQ(record.progressReports, BandsOf(c));
        // The set is read without the lock because the render has returned and no pixel function
        // is running any more.
        EXPECT_EQ(record.threadsUsed, int(recorder.threads.size()));
        // A thread counts once it has worked on a band, so there can be no more of them than
        // bands, however large the pool is.
        EXPECT_LE(record.threadsUsed, std::min(c.threads, BandsOf(c)));
        EXPECT_TRUE(input.GuardsIntact() && output.GuardsIntact()) << output.Damage();
        EXPECT_EQ(host->OpenSuites(), 0);
    }
}

// A pixel function's error is the iteration's result wherever it comes: nothing
// after it in its band is called, its band is not reported, and on one thread the
// iteration stops right there, having reported exactly the bands before it.
TEST(Iterate, StopsAtTheFirstErrorAndReportsOnlyFinishedBands) {
    const A_long width = 300, height = 211;
    // The first pixel, one in the middle and the very last, so the error falls in the first band,
    // between bands and in the final one.
    const std::pair<A_long, A_long> failures[] = {{0, 0}, {150, 100}, {width - 1, height - 1}};
    for (const PixelLayout layout : {PixelLayout::ARGB8, PixelLayout::ARGB16})
        for (const int threads : {1, 4})
            for (const auto& [failX, failY] : failures) {
                SCOPED_TRACE(std::string(LayoutName(layout)) + " threads " + std::to_string(threads) + " at " +
                             std::to_string(failX) + "," + std::to_string(failY));
                auto host = trampoline::ReadyHost(HostApp::AfterEffects, threads);
                World input(layout, width, height), output(layout, width, height);
                Recorder recorder{&input, &output, std::vector<std::atomic<int>>(size_t(width) * size_t(height))};
                recorder.failX = failX;
                recorder.failY = failY;
                recorder.failWith = 4321;
                EXPECT_EQ(RunRecorded(*host, recorder, std::nullopt), 4321);
                const auto visits = [&](A_long x, A_long y) { return recorder.visits[size_t(y) * width + x].load(); };
                EXPECT_EQ(visits(failX, failY), 1);
                // A band is made of whole rows, so the rest of the failing row belongs to the
                // failing band and must stay untouched even while other threads work on other
                // bands.
                for (A_long x = failX + 1; x < width; ++x) ASSERT_EQ(visits(x, failY), 0) << x;
                int visited = 0;
                for (auto& v : recorder.visits) {
                    ASSERT_LE(v.load(), 1);
                    visited += v.load();
                }
                const A_long rowsPerBand = IterationRowsPerBand(width, BytesPerPixel(layout));
                const int bands = int((height + rowsPerBand - 1) / rowsPerBand);
                const IterationRecord& record = host->LastIteration();
                // The failing band goes unreported, so the count falls short of the total even
                // when the very last pixel fails.
                EXPECT_LT(record.progressReports, bands);
                EXPECT_LT(record.lastProgress, PROGRESS_FINAL);
                EXPECT_GE(record.lastProgress, PROGRESS_BASE);
                if (threads == 1) {
                    // One thread goes row by row from the top, so the count is exact: a failure at
                    // (150, 100) comes after 100 * 300 + 151 = 30151 calls.
                    EXPECT_EQ(visited, failY * width + failX + 1);
                    const int finished = int(failY / rowsPerBand);
                    EXPECT_EQ(record.progressReports, finished);
                    // Progress follows the rows finished, multiplied before the whole-number
                    // division. With, say, 40 rows to a band and a failure in row 100, two bands
                    // are done: 10 + 100 * 80 / 211 = 47. With no band finished it stays at the
                    // base of 10.
                    EXPECT_EQ(record.lastProgress, PROGRESS_BASE + (PROGRESS_FINAL - PROGRESS_BASE) *
                                                                       (finished * rowsPerBand) / height);
                    // A thread is counted when it finishes a band, so an error in the first band
                    // leaves the count at zero although the pixel function ran.
                    EXPECT_EQ(record.threadsUsed, finished > 0 ? 1 : 0);
                }
                EXPECT_EQ(host->OpenSuites(), 0);
            }
}

// The pool that the iteration suites share their bands out on. Runs of every size,
// back to back, after pauses longer than a worker spins, and of tasks that outlast
// the caller's own spin, so that workers and caller also sleep and are woken:
// every task once, thread numbers below Threads(), 0 on the caller's own thread,
// and each number on one thread only within a run.
TEST(IterateThreadPool, RunsEveryTaskOnceAndEachThreadNumberOnOneThread) {
    // The 4 includes the calling thread, which takes tasks as number 0 beside three workers.
    ThreadPool pool(4);
    ASSERT_EQ(pool.Threads(), 4);
    int run = 0;
    enum Pace { BackToBack, Paused, SlowTasks };
    for (const int count : {0, 1, 2, 3, 4, 5, 17, 64, 1000})
        for (const Pace pace : {BackToBack, Paused, SlowTasks})
            for (int repeat = 0; repeat < 10; ++repeat, ++run) {
                // Each slow task sleeps for three spin lengths, so the two largest counts are left
                // out. The loop still advances the run number for them.
                if (pace == SlowTasks && count > 17) continue;
                SCOPED_TRACE("count " + std::to_string(count) + " run " + std::to_string(run));
                const auto longerThanASpin = std::chrono::nanoseconds(3 * ThreadPool::SPIN_NS);
                if (pace == Paused) std::this_thread::sleep_for(longerThanASpin);
                std::vector<std::atomic<int>> calls(static_cast<size_t>(count));
                std::mutex mutex;
                std::map<int, std::set<std::thread::id>> threads;
                std::atomic<int> outOfRange{0}, callerElsewhere{0};
                const std::thread::id caller = std::this_thread::get_id();
                auto task = [&](int index, int thread) {
                    if (pace == SlowTasks) std::this_thread::sleep_for(longerThanASpin);
                    ++calls[size_t(index)];
                    if (thread < 0 || thread >= pool.Threads()) ++outOfRange;
                    // Number 0 belongs to the thread that called Run. A worker using it would
                    // share whatever callers keep per thread number.
                    if (thread == 0 && std::this_thread::get_id() != caller) ++callerElsewhere;
                    std::lock_guard<std::mutex> lock(mutex);
                    threads[thread].insert(std::this_thread::get_id());
                };
                // Run must not return before the last task has finished: the counters and the map
                // are locals of this pass, and they are read right below without a lock.
                pool.Run(count, task);
                for (int i = 0; i < count; ++i) ASSERT_EQ(calls[size_t(i)].load(), 1) << "task " << i;
                EXPECT_EQ(outOfRange.load(), 0);
                EXPECT_EQ(callerElsewhere.load(), 0);
                // A number may be missing when its worker got no task, so just the numbers that
                // were used are checked.
                for (const auto& [thread, ids] : threads) EXPECT_EQ(ids.size(), 1u) << "thread number " << thread;
            }
}

// Callers that share a pool never wait on each other's jobs: whoever finds it busy
// runs its own tasks, numbered as the caller's thread.
TEST(IterateThreadPool, CallersFindingItBusyRunTheirOwnTasks) {
    ThreadPool pool(4);
    std::atomic<int> wrong{0};
    // Both threads run this same function. Each run has counters of its own, so a task lost,
    // repeated or carried over to the other caller's job leaves some count different from 1.
    const auto caller = [&] {
        const std::thread::id self = std::this_thread::get_id();
        for (int run = 0; run < 200; ++run) {
            std::vector<std::atomic<int>> calls(50);
            auto task = [&](int index, int thread) {
                ++calls[size_t(index)];
                // The number 0 must mean this caller's thread even when the other caller holds the
                // pool and this one runs all its tasks itself.
                if (thread == 0 && std::this_thread::get_id() != self) ++wrong;
            };
            pool.Run(50, task);
            for (auto& c : calls)
                if (c.load() != 1) ++wrong;
        }
    };
    std::thread other(caller);
    caller();
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Linux lists each thread of the process as a directory under this path, so counting the
// directories counts the threads, the calling one included.
int ProcessThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) count += task.is_directory();
    return count;
}

// The same, once it is as expected or a second has passed: the system lists a
// thread for a moment after it has been joined.
int ThreadsSettledAt(int expected) {
    int count = ProcessThreads();
    for (int look = 0; look < 200 && count != expected; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = ProcessThreads();
    }
    // The last count is returned even if it is still not the expected one, so a failing check
    // shows the real number.
    return count;
}

// Workers the system refuses to start: the pool keeps those it started, gives the
// system's reason, runs every task on them and the caller, and joins them all
// when it goes.
TEST(IterateThreadPool, RunsOnTheWorkersStartedBeforeARefusal) {
    struct Case {
        int asked, allowed, threads;
    };
    // The caller is one of the threads asked for, so the outcome is the smaller of asked and
    // allowed + 1. Asking for 16 with 5 workers allowed gives 6, while 4 with 9 allowed stays at
    // 4. Asking for 1 needs no worker, so allowing none is no failure.
    const Case cases[] = {{4, 0, 1}, {4, 1, 2}, {4, 2, 3}, {4, 3, 4}, {4, 9, 4}, {1, 0, 1}, {16, 5, 6}};
    // EAGAIN is the error the system gives when it cannot start another thread. Its text is looked
    // up here because the wording depends on the C library.
    const std::string refused = std::error_code(EAGAIN, std::generic_category()).message();
    // A sanitizer starts a thread of its own with the process's first; one started
    // and joined here puts it among those counted before.
    std::thread([] {}).join();
    for (const Case& c : cases) {
        SCOPED_TRACE("asked " + std::to_string(c.asked) + ", " + std::to_string(c.allowed) + " allowed");
        const int before = ProcessThreads();
        {
            // The limit has to be set before the pool is built, since workers start in its
            // constructor. It is lifted with -1 straight afterwards, because it applies to every
            // pool and not to this one alone.
            ThreadPool::RefuseWorkersAfter(c.allowed);
            ThreadPool pool(c.asked);
            ThreadPool::RefuseWorkersAfter(-1);
            EXPECT_EQ(pool.Threads(), c.threads);
            EXPECT_EQ(pool.Asked(), c.asked);
            EXPECT_EQ(pool.StartFailure(), c.threads < c.asked ? refused : "");
            // The calling thread is already in the earlier count, so the pool adds one thread
            // fewer than it reports: 5 more when it has 6.
            EXPECT_EQ(ThreadsSettledAt(before + c.threads - 1), before + c.threads - 1);
            for (const int count : {1, 7, 500}) {
                std::vector<std::atomic<int>> calls(static_cast<size_t>(count));
                std::atomic<int> outOfRange{0};
                auto task = [&](int index, int thread) {
                    ++calls[size_t(index)];
                    if (thread < 0 || thread >= pool.Threads()) ++outOfRange;
                };
                pool.Run(count, task);
                for (int i = 0; i < count; ++i) ASSERT_EQ(calls[size_t(i)].load(), 1) << "task " << i;
                EXPECT_EQ(outOfRange.load(), 0);
            }
        }
        // The pool has gone out of scope by now, so its workers must have been joined and the
        // count must be back where it started.
        EXPECT_EQ(ThreadsSettledAt(before), before);
    }
}

// A task that runs a job of its own on the pool running it, from the caller's
// thread or a worker's: the inner tasks run on that task's thread, each once.
TEST(IterateThreadPool, ATasksOwnJobOnItsPoolRunsWhereTheTaskRuns) {
    ThreadPool pool(4);
    constexpr int OUTER = 24, INNER = 16;
    // One counter for each pair of outer and inner task, at i * 16 + j: outer task 2 with inner
    // task 5 uses slot 37.
    std::vector<std::atomic<int>> calls(OUTER * INNER);
    std::atomic<int> elsewhere{0};
    auto outer = [&](int i, int) {
        const std::thread::id self = std::this_thread::get_id();
        auto inner = [&](int j, int thread) {
            ++calls[size_t(i * INNER + j)];
            // Inner tasks see number 0 even when the outer task is on a worker, because numbers
            // are relative to whoever called Run.
            if (thread != 0 || std::this_thread::get_id() != self) ++elsewhere;
        };
        // The pool is busy with the outer job at this point. Waiting for it here would mean
        // waiting for a job that cannot end before this task does.
        pool.Run(INNER, inner);
    };
    pool.Run(OUTER, outer);
    for (auto& c : calls) ASSERT_EQ(c.load(), 1);
    EXPECT_EQ(elsewhere.load(), 0);
}

// The result depends on the source pixel alone, without shared state, so several renders can use
// it at once and the test can work out the expected pixel by calling it again.
PF_Err Scramble(void*, A_long, A_long, PF_Pixel* in, PF_Pixel* out) {
    *out = {in->alpha, static_cast<A_u_char>(255 - in->red), static_cast<A_u_char>(in->green ^ 0x5A), in->blue};
    return PF_Err_NONE;
}

// Hosts that share one pool render from several threads at once: whichever finds
// it busy iterates on its own thread, and each gets every pixel of its own frame.
TEST(IterateSharedPool, HostsRenderAtOnceOnOnePool) {
    // A host asked to share a pool must be given one. A null pointer is refused in the constructor
    // and not replaced by a pool of the host's own.
    EXPECT_THROW(SimulatedHost(HostApp::AfterEffects, trampoline::Module(), std::shared_ptr<ThreadPool>()),
                 HostError);
    auto pool = std::make_shared<ThreadPool>(4);
    constexpr int HOSTS = 3;
    constexpr A_long W = 97, H = 260;
    std::vector<std::unique_ptr<SimulatedHost>> hosts;
    std::vector<World> inputs, outputs;
    // Reserving first keeps the vectors from moving worlds that are already built as more are
    // added.
    inputs.reserve(HOSTS);
    outputs.reserve(HOSTS);
    for (int h = 0; h < HOSTS; ++h) {
        hosts.push_back(trampoline::ReadyHost(HostApp::AfterEffects, pool));
        EXPECT_EQ(&hosts.back()->Pool(), pool.get());
        inputs.emplace_back(PixelLayout::ARGB8, W, H, 8);
        outputs.emplace_back(PixelLayout::ARGB8, W, H, 4);
        // The host's number goes into two channels, so the frames differ and pixels taken from
        // another host's frame would be noticed. Values wrap at 256: host 2 at column 96 gives 2 *
        // 80 + 96 = 256, stored as 0.
        for (A_long y = 0; y < H; ++y)
            for (A_long x = 0; x < W; ++x)
                *reinterpret_cast<PF_Pixel*>(inputs.back().PixelAddress(x, y)) = {
                    A_u_char(h * 80 + x), A_u_char(x + y), A_u_char(x * 3 + h), A_u_char(y * 5)};
    }
    // All hosts reach this one function through the shared slot, so it is set before the threads
    // start and emptied after they have been joined. It finds its worlds through its arguments,
    // which keeps the renders apart.
    trampoline::Current() = [](PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef** params,
                               PF_LayerDef* out) -> PF_Err {
        if (cmd != PF_Cmd_RENDER) return PF_Err_NONE;
        AEGP_SuiteHandler suites(in->pica_basicP);
        return suites.Iterate8Suite1()->iterate(in, 0, 100, &params[0]->u.ld, nullptr, nullptr, Scramble, out);
    };
    std::atomic<int> wrong{0};
    const auto render = [&](int h) {
        for (int frame = 0; frame < 30; ++frame) {
            if (hosts[size_t(h)]->Render(inputs[size_t(h)], outputs[size_t(h)]) != PF_Err_NONE) ++wrong;
            for (A_long y = 0; y < H; ++y)
                for (A_long x = 0; x < W; ++x) {
                    PF_Pixel want;
                    Scramble(nullptr, x, y, reinterpret_cast<PF_Pixel*>(inputs[size_t(h)].PixelAddress(x, y)), &want);
                    const auto* got = reinterpret_cast<const PF_Pixel*>(outputs[size_t(h)].PixelAddress(x, y));
                    if (std::memcmp(got, &want, sizeof want) != 0) ++wrong;
                }
            // The output is wiped between frames so that a pixel the next render misses cannot
            // pass with its old value. It goes row by row over the pixel bytes alone, because
            // clearing the padding would damage the guards checked at the end.
            for (A_long y = 0; y < H; ++y) std::memset(outputs[size_t(h)].PixelAddress(0, y), 0, size_t(W) * 4);
        }
    };
    std::vector<std::thread> threads;
    // Hosts 1 and 2 render on threads of their own and host 0 on this one, so up to three callers
    // compete for the pool at a time.
    for (int h = 1; h < HOSTS; ++h) threads.emplace_back(render, h);
    render(0);
    for (std::thread& t : threads) t.join();
    trampoline::Current() = nullptr;
    EXPECT_EQ(wrong.load(), 0);
    for (int h = 0; h < HOSTS; ++h) {
        EXPECT_TRUE(outputs[size_t(h)].GuardsIntact()) << outputs[size_t(h)].Damage();
        EXPECT_EQ(hosts[size_t(h)]->OpenSuites(), 0);
    }
}

}  // namespace
