// The about, global set-up and unknown commands, in both hosts and in a host that
// is neither.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/Strings.h"
#include "tests/host/DrelmoHost.h"

namespace {

using namespace drelmo_test;

// What the host had in out_data before a command, so that a test can see what the
// command wrote.
PF_OutData Scribbled() {
    // The fill comes first and the text second, so the bytes behind the text's terminator hold
    // 0x5C as well and a stray write there also shows in a byte comparison.
    PF_OutData out;
    std::memset(&out, 0x5C, sizeof out);
    std::strcpy(out.return_msg, "left by the host");
    return out;
}

const HostApp ALL_APPS[] = {HostApp::AfterEffects, HostApp::PremierePro, HostApp::OtherHost};

// The about text through the ANSI suite's sprintf; nothing of out_data but
// return_msg is written.
TEST(About, NameVersionCarriageReturnDescription) {
    for (HostApp app : ALL_APPS) {
        SimulatedHost host(app, DrelmoModule());
        const PF_OutData before = Scribbled();
        host.PresetOutData(before);
        EXPECT_EQ(host.About(), PF_Err_NONE);
        EXPECT_EQ(host.Message(), std::string("Drelmo v1.0\r") + GetStringPtr(STR_DESCRIPTION));
        // The message is the one field the command may change, so it is put back from before and
        // the whole structure is then compared byte by byte. A write to a field this test does not
        // name still fails it.
        PF_OutData rest = host.OutData();
        std::memcpy(rest.return_msg, before.return_msg, sizeof rest.return_msg);
        EXPECT_EQ(std::memcmp(&rest, &before, sizeof before), 0) << HostName(app);
        // For sprintf the host records the format string, not the finished text, so this pins the
        // format while the message check above covers the result.
        EXPECT_EQ(host.ServiceCalls(), (std::vector<ServiceCall>{{"sprintf", "%s v%d.%d\r%s"}}));
        EXPECT_EQ(host.OpenSuites(), 0);
    }
}

TEST(About, WithoutTheAnsiSuiteOrBasicSuite) {
    // The ANSI suite can be lost in two ways: there is no basic suite to ask, or the basic suite
    // is there and refuses this one. Both must end in the same error with the host's message left
    // alone.
    for (const bool noBasic : {false, true}) {
        SimulatedHost host(HostApp::AfterEffects, DrelmoModule());
        if (noBasic)
            host.FaultSettings().nullBasicSuite = true;
        else
            host.FaultSettings().suites[PF_SUITE_ANSI] = SuiteFault::AcquireFails;
        host.PresetOutData(Scribbled());
        EXPECT_EQ(host.About(), PF_Err_BAD_CALLBACK_PARAM);
        EXPECT_EQ(host.Message(), "left by the host");
        EXPECT_EQ(host.OpenSuites(), 0);
    }
}

TEST(GlobalSetup, VersionAndFlagsInEveryHost) {
    for (HostApp app : ALL_APPS) {
        SimulatedHost host(app, DrelmoModule());
        host.PresetOutData(Scribbled());
        EXPECT_EQ(host.GlobalSetup(), PF_Err_NONE);
        EXPECT_EQ(host.OutData().my_version, 0x80001u);
        EXPECT_EQ(host.OutData().out_flags, 0x02000400);
        EXPECT_EQ(host.OutData().out_flags2, 0x40);
        EXPECT_EQ(host.Message(), "left by the host");
        EXPECT_TRUE(host.Warnings().empty());
        EXPECT_EQ(host.OpenSuites(), 0);
        // Outside Premiere Pro, set-up may not even ask for a suite, so the whole suite log must
        // be empty, not just balanced.
        if (app != HostApp::PremierePro) {
            EXPECT_TRUE(host.SuiteLog().empty());
            EXPECT_FALSE(host.FormatsCleared());
            EXPECT_TRUE(host.ServiceCalls().empty());
        } else {
            EXPECT_TRUE(host.FormatsCleared());
            // The vectors compare in order: the float format has to be registered before the 8-bit
            // one.
            EXPECT_EQ(host.RegisteredFormats(),
                      (std::vector<PrPixelFormat>{PrPixelFormat_BGRA_4444_32f, PrPixelFormat_BGRA_4444_8u}));
        }
    }
}

// Premiere Pro: clearing, both registrations and the release are tried in that
// order whatever each returns, and none of their results is the command's.
TEST(GlobalSetup, PremiereIgnoresWhatTheFormatCallsAndTheReleaseReturn) {
    // One fault is set per case. The message is what return_msg must hold afterwards, and the
    // host's own text there means that nothing was reported.
    struct Case {
        const char* what;
        std::function<void(Faults&)> fault;
        const char* message;
    };
    const Case cases[] = {
        {"clearing fails", [](Faults& f) { f.clearFormatsError = 601; }, "left by the host"},
        {"registering fails", [](Faults& f) { f.addFormatError = 602; }, "left by the host"},
        {"the release fails", [](Faults& f) { f.releaseError = 603; }, "left by the host"},
        {"the basic suite is gone at the release", [](Faults& f) { f.basicSuiteGoneAfter = PF_SUITE_PIXEL_FORMAT; },
         "Not able to release AEFX Suite."},
    };
    // These are the two formats of the test above in the same order, float first, as the service
    // record writes their codes.
    const std::vector<ServiceCall> tried = {{"ClearSupportedPixelFormats", ""},
                                            {"AddSupportedPixelFormat", "0x61724742"},
                                            {"AddSupportedPixelFormat", "0x61726762"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedHost host(HostApp::PremierePro, DrelmoModule());
        c.fault(host.FaultSettings());
        host.PresetOutData(Scribbled());
        EXPECT_EQ(host.GlobalSetup(), PF_Err_NONE);
        EXPECT_FALSE(host.Dropped());
        EXPECT_EQ(host.Message(), c.message);
        // Only a reported message adds the display flag: 0x02000400 with
        // PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0x100, gives 0x02000500. The command's result stays
        // PF_Err_NONE either way.
        const bool shown = std::string(c.message) != "left by the host";
        EXPECT_EQ(host.OutData().out_flags, shown ? 0x02000500 : 0x02000400);
        std::vector<ServiceCall> calls = host.ServiceCalls();
        if (shown) {
            // Reporting a message costs one more sprintf at the end of the record. It is checked
            // and taken off so that the rest can be compared with the three format calls; back()
            // needs a vector that is not empty, hence the assertion.
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back(), (ServiceCall{"sprintf", "%s"}));
            calls.pop_back();
        }
        EXPECT_EQ(calls, tried);
        // A release that returns an error still counts as one attempt. With the basic suite gone
        // there is nothing to call the release through, so the count is 0.
        int releases = 0;
        for (const SuiteEvent& e : host.SuiteLog()) releases += !e.acquire && e.name == PF_SUITE_PIXEL_FORMAT;
        EXPECT_EQ(releases, shown ? 0 : 1);
    }
}

TEST(GlobalSetup, PremiereWithoutThePixelFormatSuite) {
    // An acquire can fail with an error or succeed with a null pointer, and set-up must treat both
    // alike. Unlike the about command without its suite, this is not an error of the command: the
    // user sees a message and no format is registered.
    for (SuiteFault fault : {SuiteFault::AcquireFails, SuiteFault::ReturnsNull}) {
        SimulatedHost host(HostApp::PremierePro, DrelmoModule());
        host.FaultSettings().suites[PF_SUITE_PIXEL_FORMAT] = fault;
        EXPECT_EQ(host.GlobalSetup(), PF_Err_NONE);
        EXPECT_EQ(host.OutData().out_flags, 0x02000500);
        EXPECT_EQ(host.Message(), "Not able to acquire AEFX Suite.");
        EXPECT_TRUE(host.RegisteredFormats().empty());
        EXPECT_FALSE(host.Dropped());
    }
}

TEST(OtherCommands, ReturnZeroAndTouchNothing) {
    SimulatedHost host(HostApp::AfterEffects, DrelmoModule());
    // The list leaves out 0, 1, 4 and 11, which are about, global set-up, parameter set-up and
    // render. The negative and extreme values check that a number outside the known range falls
    // through to the same empty answer.
    for (PF_Cmd cmd : {2, 3, 5, 6, 7, 8, 9, 10, 12, 13, 40, 1000, -1, -11, INT_MIN, INT_MAX}) {
        const PF_OutData before = Scribbled();
        host.PresetOutData(before);
        EXPECT_EQ(host.Send(cmd), PF_Err_NONE) << cmd;
        EXPECT_EQ(std::memcmp(&host.OutData(), &before, sizeof before), 0) << cmd;
    }
    // One host serves the whole loop, so this single check covers every command sent.
    EXPECT_TRUE(host.SuiteLog().empty());
}

}  // namespace
