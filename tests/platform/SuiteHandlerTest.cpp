// The suite helpers inside a real command of the simulated host: lazy acquisition,
// the thrown 516 for every way a suite can fail, release on destruction and while
// unwinding, and the messages of AEFX_AcquireSuite and AEFX_ReleaseSuite.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hostsim/Host.h"
#include "platform/SuiteHandler.h"
#include "tests/hostsim/Trampoline.h"

using namespace hostsim;

namespace {

// Runs body inside the about command and returns what it returned or threw.
PF_Err InsideCommand(SimulatedHost& host, std::function<PF_Err(PF_InData*, PF_OutData*)> body) {
    // The lambda below captures nothing and reaches the body through this static pointer, which is
    // set again on each call. It points at a parameter that is gone once this function returns, so
    // the trampoline entry is cleared before that. Calls must not nest or overlap, as the inner
    // one would replace the pointer.
    static std::function<PF_Err(PF_InData*, PF_OutData*)>* s_body;
    s_body = &body;
    trampoline::Current() = [](PF_Cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
        // By the time the catch runs, unwinding has already destroyed the locals of the body, so a
        // suite handler in it has let go of its suites before the command returns. The thrown code
        // then comes back like a returned one.
        try {
            return (*s_body)(in, out);
        } catch (PF_Err thrown) {
            return thrown;
        }
    };
    const PF_Err result = host.About();
    trampoline::Current() = nullptr;
    return result;
}

// Each comparison adds 0 or 1, so releases and other suites leave the count alone.
int Acquires(const SimulatedHost& host, const std::string& name) {
    int n = 0;
    for (const SuiteEvent& e : host.SuiteLog()) n += e.acquire && e.name == name;
    return n;
}

TEST(SuiteHandler, AcquiresOnFirstUseKeepsAndReleases) {
    SimulatedHost host(HostApp::AfterEffects, trampoline::Module());
    const PF_Err result = InsideCommand(host, [&](PF_InData* in, PF_OutData*) {
        // The handler is local to the command, so its destructor has run by the time About()
        // returns and the checks after it see the releases.
        AEGP_SuiteHandler suites(in->pica_basicP);
        EXPECT_TRUE(host.SuiteLog().empty()) << "nothing acquired before first use";
        const auto* first = suites.Iterate8Suite1();
        EXPECT_EQ(suites.Iterate8Suite1(), first);
        suites.WorldTransformSuite1();
        EXPECT_EQ(Acquires(host, PF_SUITE_ITERATE8), 1);
        // Iterate8 and WorldTransform are open; the repeated Iterate8 call added nothing.
        EXPECT_EQ(host.OpenSuites(), 2);
        return PF_Err_NONE;
    });
    EXPECT_EQ(result, PF_Err_NONE);
    EXPECT_EQ(host.OpenSuites(), 0);
    // Two acquires and two releases make four events.
    EXPECT_EQ(host.SuiteLog().size(), 4u);
}

TEST(SuiteHandler, Throws516AndReleasesWhatItHolds) {
    struct Case {
        const char* what;
        HostApp app;
        std::function<void(Faults&)> fault;
        // The call that has to throw, made after the fault is in place.
        std::function<void(AEGP_SuiteHandler&)> use;
    };
    const Case cases[] = {
        {"acquire fails", HostApp::AfterEffects,
         [](Faults& f) { f.suites[PF_SUITE_COLOR_PARAM] = SuiteFault::AcquireFails; },
         [](AEGP_SuiteHandler& s) { s.ColorParamSuite1(); }},
        {"no suite returned", HostApp::AfterEffects,
         [](Faults& f) { f.suites[PF_SUITE_ITERATE16] = SuiteFault::ReturnsNull; },
         [](AEGP_SuiteHandler& s) { s.Iterate16Suite1(); }},
        {"not offered by the host", HostApp::PremierePro, [](Faults&) {},
         [](AEGP_SuiteHandler& s) { s.WorldTransformSuite1(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedHost host(c.app, trampoline::Module());
        c.fault(host.FaultSettings());
        const PF_Err result = InsideCommand(host, [&](PF_InData* in, PF_OutData*) {
            AEGP_SuiteHandler suites(in->pica_basicP);
            suites.ANSICallbacksSuite1();  // held while the failing acquire throws
            c.use(suites);
            // Reached only if the use did not throw, and then the expected 516 is missed.
            return PF_Err_NONE;
        });
        EXPECT_EQ(result, PF_Err_BAD_CALLBACK_PARAM);
        EXPECT_EQ(host.OpenSuites(), 0);
        // Shows that the ANSI suite really was acquired, so that the zero above comes from a
        // release and not from nothing having been opened.
        EXPECT_EQ(Acquires(host, PF_SUITE_ANSI), 1);
    }

    SimulatedHost host(HostApp::AfterEffects, trampoline::Module());
    // Here the constructor itself has to throw, since the body asks for no suite at all.
    host.FaultSettings().nullBasicSuite = true;
    EXPECT_EQ(InsideCommand(host, [](PF_InData* in, PF_OutData*) {
                  AEGP_SuiteHandler suites(in->pica_basicP);
                  return PF_Err_NONE;
              }),
              PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_TRUE(host.SuiteLog().empty());
}

TEST(AEFXSuites, AcquireAndReleaseReportFailuresToTheUser) {
    struct Case {
        const char* what;
        std::function<void(Faults&)> fault;
        const char* message;  // for the acquire; null uses the standard one
        PF_Err acquired, released;
        // The text left after both calls. When both fail, the release runs second and its message
        // is the one expected.
        const char* shown;
    };
    // A failed acquire does not make the release fail as long as the basic suite is there, so the
    // acquire message stays. The text with percent signs must come out unchanged, which it would
    // not if it were used as a format string.
    const Case cases[] = {
        {"available", [](Faults&) {}, nullptr, PF_Err_NONE, PF_Err_NONE, ""},
        {"acquire fails", [](Faults& f) { f.suites[PF_SUITE_PIXEL_FORMAT] = SuiteFault::AcquireFails; }, nullptr,
         PF_Err_BAD_CALLBACK_PARAM, PF_Err_NONE, "Not able to acquire AEFX Suite."},
        {"no suite", [](Faults& f) { f.suites[PF_SUITE_PIXEL_FORMAT] = SuiteFault::ReturnsNull; },
         "Pixel formats unavailable: 100% %s %n", PF_Err_BAD_CALLBACK_PARAM, PF_Err_NONE,
         "Pixel formats unavailable: 100% %s %n"},
        {"no basic suite", [](Faults& f) { f.nullBasicSuite = true; }, nullptr, PF_Err_BAD_CALLBACK_PARAM,
         PF_Err_BAD_CALLBACK_PARAM, "Not able to release AEFX Suite."},
        {"basic suite gone before the release", [](Faults& f) { f.basicSuiteGoneAfter = PF_SUITE_PIXEL_FORMAT; },
         nullptr, PF_Err_NONE, PF_Err_BAD_CALLBACK_PARAM, "Not able to release AEFX Suite."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedHost host(HostApp::PremierePro, trampoline::Module());
        c.fault(host.FaultSettings());
        // Neither call is expected to give -1, so a command that never ran its body fails the
        // checks.
        PF_Err acquired = -1, released = -1;
        InsideCommand(host, [&](PF_InData* in, PF_OutData* out) {
            // A non-null start value that is never dereferenced: it shows that a failed acquire
            // writes null rather than leaving the pointer as it was.
            void* suite = reinterpret_cast<void*>(1);
            acquired = AEFX_AcquireSuite(in, out, PF_SUITE_PIXEL_FORMAT, 1, c.message, &suite);
            EXPECT_EQ(suite == nullptr, acquired != PF_Err_NONE);
            released = AEFX_ReleaseSuite(in, out, PF_SUITE_PIXEL_FORMAT, 1, nullptr);
            return PF_Err_NONE;
        });
        EXPECT_EQ(acquired, c.acquired);
        EXPECT_EQ(released, c.released);
        EXPECT_EQ(host.Message(), c.shown);
        // The flag must be set exactly when a message is expected; an empty text starts with '\0'
        // and so expects it clear.
        EXPECT_EQ((host.OutData().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) != 0, *c.shown != '\0');
    }
}

}  // namespace
