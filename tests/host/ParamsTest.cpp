// Parameter set-up: the twelve records exactly as offered, and a refusal at every
// position.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "host/Params.h"
#include "host/Strings.h"
#include "tests/host/DrelmoHost.h"

namespace {

using namespace drelmo_test;

// The records are compared with memcmp, so padding and unused union members count too. Zeroing the
// whole record before setting fields gives those bytes a known value. The name is copied without a
// length check and must fit the field with its terminator.
PF_ParamDef Blank(PF_ParamType type, const char* name, A_long id, PF_ParamFlags flags) {
    PF_ParamDef def;
    std::memset(&def, 0, sizeof def);
    def.param_type = type;
    std::strcpy(def.name, name);
    def.uu.id = id;
    def.flags = flags;
    return def;
}

PF_ParamDef Slider(const char* name, A_long id, float validMin, float validMax, float sliderMin, float sliderMax,
                   float dephault, A_short precision) {
    PF_ParamDef def = Blank(PF_Param_FLOAT_SLIDER, name, id, 0);
    def.u.fs_d.valid_min = validMin;
    def.u.fs_d.valid_max = validMax;
    def.u.fs_d.slider_min = sliderMin;
    def.u.fs_d.slider_max = sliderMax;
    def.u.fs_d.dephault = dephault;
    // A new slider starts at its default, so both fields take the same number.
    def.u.fs_d.value = dephault;
    def.u.fs_d.precision = precision;
    def.u.fs_d.curve_tolerance = 0.05f;
    return def;
}

// A text of the loaded module's own string table.
const A_char* ModuleString(int32_t number) {
    DrelmoModule();
    void* handle = dlopen(DRELMO_MODULE, RTLD_NOW | RTLD_NOLOAD);
    auto lookup = reinterpret_cast<const A_char* (*)(int32_t)>(dlsym(handle, "GetStringPtr"));
    // This gives back only the reference taken by dlopen above. DrelmoModule keeps the module
    // loaded, so the function and the text it returns remain usable after the close.
    dlclose(handle);
    return lookup(number);
}

// Each record as the host must receive it; every field not set here is zero.
std::vector<PF_ParamDef> ExpectedRecords(const std::vector<PF_ParamDef>& offered) {
    // The order of the pushes is the slot order, which is not the order of the identifiers:
    // Quality comes first but has identifier 8.
    std::vector<PF_ParamDef> want;
    PF_ParamDef quality = Blank(PF_Param_POPUP, "Quality", 8, PF_ParamFlag_CANNOT_TIME_VARY);
    // The current value and the default are both 3, and popup values count from 1, so the third of
    // the five choices, "Good (128 points)", is selected. The pointer must come from the loaded
    // module, because memcmp compares the address and not the text.
    quality.u.pd = {3, 5, 3, ModuleString(STR_QUALITY_CHOICES)};
    want.push_back(quality);
    // The first pair is the range that is accepted and the second the range the slider spans: an
    // offset can be typed up to 5 while the slider stops at 1.
    want.push_back(Slider("Offset", 2, -5, 5, -1, 1, 0, 4));
    want.push_back(Slider("Gamma", 3, 0, 10, 0, 2, 1, 2));
    want.push_back(Slider("Gain", 4, 0, 10, 0, 2, 1, 2));
    want.push_back(Slider("Contrast", 5, -100, 100, -100, 100, 0, 2));
    PF_ParamDef pivot = Blank(PF_Param_COLOR, "Pivot", 6, 0);
    // The first colour is the current value and the second the default, both an opaque mid grey
    // with alpha first.
    pivot.u.cd = {{255, 128, 128, 128}, {255, 128, 128, 128}};
    want.push_back(pivot);
    want.push_back(Slider("Contrast width", 7, 0.001f, 1, 0.001f, 1, 1, 2));
    want.push_back(Slider("Shadows Rolloff", 9, 0, 1, 0, 1, 0, 2));
    want.push_back(Slider("Highlights Rolloff", 10, 0, 1, 0, 1, 0, 2));
    PF_ParamDef blend = Blank(PF_Param_FIX_SLIDER, "Blend with original", 11, 0);
    // This is 100 percent in 16.16 fixed point: 100 * 65536 = 6553600. It is the same value as the
    // 100 << 16 at which a render copies its input. The minimums and the default stay at the zero
    // from Blank.
    blend.u.fd.valid_max = blend.u.fd.slider_max = 6553600;
    blend.u.fd.precision = 1;
    blend.u.fd.display_flags = PF_ValueDisplayFlag_PERCENT;
    want.push_back(blend);
    // The labels are the module's own empty buffers; the test takes their addresses
    // from what was offered and checks them apart.
    PF_ParamDef white = Blank(PF_Param_CHECKBOX, "Clamp white on output", 12, PF_ParamFlag_CANNOT_TIME_VARY);
    // Slot 11 is index 10. The size check keeps the index in range when fewer records were
    // offered, so the caller can still build its list.
    white.u.bd.nameptr = offered.size() > 10 ? offered[10].u.bd.nameptr : nullptr;
    want.push_back(white);
    PF_ParamDef black = Blank(PF_Param_CHECKBOX, "Clamp black on output", 13, PF_ParamFlag_CANNOT_TIME_VARY);
    black.u.bd.nameptr = offered.size() > 11 ? offered[11].u.bd.nameptr : nullptr;
    want.push_back(black);
    return want;
}

// Gives the offset of the first byte that differs, which can be matched to a field of the record,
// or the size of the record when the two are equal.
size_t FirstDifference(const PF_ParamDef& a, const PF_ParamDef& b) {
    const auto* x = reinterpret_cast<const unsigned char*>(&a);
    const auto* y = reinterpret_cast<const unsigned char*>(&b);
    for (size_t i = 0; i < sizeof a; ++i)
        if (x[i] != y[i]) return i;
    return sizeof a;
}

TEST(DeclareParams, TwelveRecordsInSlotOrder) {
    for (HostApp app : {HostApp::AfterEffects, HostApp::PremierePro}) {
        auto host = ReadyHost(app);
        const auto& offered = host->OfferedParams();
        // The checks below index up to 11, so a wrong count has to end the test here.
        ASSERT_EQ(offered.size(), 12u);
        // The input layer takes slot 0 and counts as a parameter, so twelve declared records make
        // 13.
        EXPECT_EQ(host->OutData().num_params, 13);
        const auto want = ExpectedRecords(offered);
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(std::memcmp(&offered[i], &want[i], sizeof want[i]), 0) << "slot " << i + 1 << " " << want[i].name << " first differing byte " << FirstDifference(offered[i], want[i]);
        // The popup's choices point into the module's string table, not at a copy.
        EXPECT_EQ(offered[0].u.pd.namesptr, ModuleString(STR_QUALITY_CHOICES));
        // The text is compared here because the lookup called directly need not return the address
        // that the module's own table has.
        EXPECT_STREQ(offered[0].u.pd.namesptr, GetStringPtr(STR_QUALITY_CHOICES));
        // Each checkbox has an empty label of its own.
        ASSERT_NE(offered[10].u.bd.nameptr, nullptr);
        ASSERT_NE(offered[11].u.bd.nameptr, nullptr);
        EXPECT_STREQ(offered[10].u.bd.nameptr, "");
        EXPECT_STREQ(offered[11].u.bd.nameptr, "");
        EXPECT_NE(offered[10].u.bd.nameptr, offered[11].u.bd.nameptr);
        // The host split the popup into its five choices.
        const auto& choices = host->Params().Find(ParamRef::Slot(PARAM_QUALITY)).choices;
        ASSERT_EQ(choices.size(), 5u);
        // The host splits at the bars only, so the space before the bar stays at the end of this
        // choice.
        EXPECT_EQ(choices[1], "Fair (64 points) ");
        EXPECT_EQ(choices[2], "Good (128 points)");
    }
}

// Names go into the records through the host's string copy, one call each.
TEST(DeclareParams, NamesAreCopiedWithTheHostsStrcpy) {
    // Global set-up calls no services under After Effects, so after ReadyHost the record holds
    // nothing but the calls of the parameter set-up, and the whole list can be compared in order.
    auto host = ReadyHost(HostApp::AfterEffects);
    std::vector<ServiceCall> want;
    for (const char* name : {"Quality", "Offset", "Gamma", "Gain", "Contrast", "Pivot", "Contrast width",
                             "Shadows Rolloff", "Highlights Rolloff", "Blend with original", "Clamp white on output",
                             "Clamp black on output"})
        want.push_back({"strcpy", name});
    EXPECT_EQ(host->ServiceCalls(), want);
}

// The slots a render reads, as the host numbered the declared parameters. Hosts
// keep values by these slots and identifiers in their projects.
TEST(DeclareParams, SlotConstantsAreWhereTheHostPutEachParameter) {
    // The number is written out as a literal beside the constant, so a changed constant and a
    // changed order of declaration each fail on their own.
    struct Slot {
        A_long number;
        ParamSlot constant;
        const char* name;
        A_long id;
    };
    // Slots and identifiers agree only from 2 to 7. After that the identifier is one ahead, as
    // with Shadows Rolloff in slot 8 with identifier 9, because Quality in slot 1 has taken 8.
    const Slot slots[] = {{1, PARAM_QUALITY, "Quality", 8},
                          {2, PARAM_OFFSET, "Offset", 2},
                          {3, PARAM_GAMMA, "Gamma", 3},
                          {4, PARAM_GAIN, "Gain", 4},
                          {5, PARAM_CONTRAST, "Contrast", 5},
                          {6, PARAM_PIVOT, "Pivot", 6},
                          {7, PARAM_WIDTH, "Contrast width", 7},
                          {8, PARAM_SHADOWS_ROLLOFF, "Shadows Rolloff", 9},
                          {9, PARAM_HIGHLIGHTS_ROLLOFF, "Highlights Rolloff", 10},
                          {10, PARAM_BLEND, "Blend with original", 11},
                          {11, PARAM_CLAMP_WHITE, "Clamp white on output", 12},
                          {12, PARAM_CLAMP_BLACK, "Clamp black on output", 13}};
    auto host = ReadyHost(HostApp::AfterEffects);
    for (const Slot& slot : slots) {
        // The parameter is found by name, since a lookup by slot would make the slot check below
        // true by itself.
        const DeclaredParam& p = host->Params().Find(ParamRef::Named(slot.name));
        EXPECT_EQ(p.slot, slot.number) << slot.name;
        EXPECT_EQ(slot.constant, slot.number) << slot.name;
        EXPECT_EQ(p.declared.uu.id, slot.id) << slot.name;
    }
    EXPECT_EQ(PARAM_INPUT, 0);
    EXPECT_EQ(PARAM_COUNT, 13);
}

TEST(DeclareParams, RefusalStopsAtTheRefusedParameter) {
    // Each position is refused once, on a new host, so that no parameter accepted in an earlier
    // pass is counted.
    for (int k = 1; k <= 12; ++k) {
        SimulatedHost host(HostApp::AfterEffects, DrelmoModule());
        ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
        host.FaultSettings().refuseParam = k;
        // Every position has its own code, so the result shows that the refusal itself was passed
        // on: refusing the fifth parameter must return 605.
        host.FaultSettings().refuseParamCode = 600 + k;
        PF_OutData before{};
        // A count that set-up would never write. It must still be there afterwards, because
        // num_params may be set only once all twelve parameters have been accepted.
        before.num_params = -77;
        host.PresetOutData(before);
        EXPECT_EQ(host.ParamsSetup(), 600 + k);
        // The refused record was offered but not kept. With k = 5 the host has seen 5 records and
        // holds 4, and nothing is offered after the refusal.
        EXPECT_EQ(host.OfferedParams().size(), size_t(k));
        EXPECT_EQ(host.Params().Count(), size_t(k - 1));
        EXPECT_EQ(host.OutData().num_params, -77);
        EXPECT_EQ(host.Message(), "");
        EXPECT_EQ(host.OpenSuites(), 0);
    }
}

}  // namespace
