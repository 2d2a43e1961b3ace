// The about, global set-up and unknown commands, in both hosts.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "host/Strings.h"
#include "tests/host/DrelmoHost.h"

namespace {

using namespace drelmo_test;

// What the host had in out_data before a command, so that a test can see what the
// command wrote.
PF_OutData Scribbled() {
    PF_OutData out;
    std::memset(&out, 0x5C, sizeof out);
    std::strcpy(out.return_msg, "left by the host");
    return out;
}

TEST(About, NameVersionCarriageReturnDescription) {
    for (HostApp app : {HostApp::AfterEffects, HostApp::PremierePro}) {
        SimulatedHost host(app, DrelmoModule());
        EXPECT_EQ(host.About(), PF_Err_NONE);
        EXPECT_EQ(host.Message(), std::string("Drelmo v1.0\r") + GetStringPtr(STR_DESCRIPTION));
        EXPECT_EQ(host.OutData().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
        EXPECT_EQ(host.OpenSuites(), 0);
    }
}

TEST(About, WithoutTheAnsiSuiteOrBasicSuite) {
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

TEST(GlobalSetup, VersionAndFlagsInBothHosts) {
    for (HostApp app : {HostApp::AfterEffects, HostApp::PremierePro}) {
        SimulatedHost host(app, DrelmoModule());
        host.PresetOutData(Scribbled());
        EXPECT_EQ(host.GlobalSetup(), PF_Err_NONE);
        EXPECT_EQ(host.OutData().my_version, 0x80001u);
        EXPECT_EQ(host.OutData().out_flags, 0x02000400);
        EXPECT_EQ(host.OutData().out_flags2, 0x40);
        EXPECT_EQ(host.Message(), "left by the host");
        EXPECT_TRUE(host.Warnings().empty());
        EXPECT_EQ(host.OpenSuites(), 0);
        if (app == HostApp::AfterEffects) {
            EXPECT_TRUE(host.SuiteLog().empty());
            EXPECT_FALSE(host.FormatsCleared());
        } else {
            EXPECT_TRUE(host.FormatsCleared());
            EXPECT_EQ(host.RegisteredFormats(),
                      (std::vector<PrPixelFormat>{PrPixelFormat_BGRA_4444_32f, PrPixelFormat_BGRA_4444_8u}));
        }
    }
}

TEST(GlobalSetup, PremiereWithoutThePixelFormatSuite) {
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
    for (PF_Cmd cmd : {2, 3, 5, 6, 7, 8, 9, 10, 12, 13, 40, 1000, -1, -11, INT_MIN, INT_MAX}) {
        const PF_OutData before = Scribbled();
        host.PresetOutData(before);
        EXPECT_EQ(host.Send(cmd), PF_Err_NONE) << cmd;
        EXPECT_EQ(std::memcmp(&host.OutData(), &before, sizeof before), 0) << cmd;
    }
    EXPECT_TRUE(host.SuiteLog().empty());
}

}  // namespace
