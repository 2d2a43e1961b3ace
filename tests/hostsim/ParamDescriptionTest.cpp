// The description of declared parameters: what each kind of record becomes in the
// effect's units, the conversions to and from the stored values, one host set-up
// and the module search.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/Host.h"
#include "tests/hostsim/Trampoline.h"

using namespace hostsim;

namespace {

// Zeroing the whole record first means a field that a builder leaves alone reads as 0 or null.
// FixedSlider depends on this: it sets no slider minimum, and the 0 that results is the lower end
// of its expected 0 to 50 range. The name must fit the record's fixed array with its terminator.
PF_ParamDef Record(PF_ParamType type, const char* name, A_long id) {
    PF_ParamDef def;
    std::memset(&def, 0, sizeof def);
    def.param_type = type;
    std::strcpy(def.name, name);
    def.uu.id = id;
    return def;
}

PF_ParamDef FloatSlider() {
    PF_ParamDef def = Record(PF_Param_FLOAT_SLIDER, "Width", 7);
    // The initialiser is positional: 0.5 is the current value, then after two unused fields come
    // the valid range 0.001 to 10, the slider range 0.1 to 2, the default 1 and the precision 2.
    // The value differs from the default, so mixing them up shows.
    def.u.fs_d = {0.5, 0, "", 0.001f, 10, 0.1f, 2, 1, 2, PF_ValueDisplayFlag_PERCENT, 0, 0.05f};
    def.flags = PF_ParamFlag_CANNOT_TIME_VARY;
    return def;
}

PF_ParamDef FixedSlider() {
    PF_ParamDef def = Record(PF_Param_FIX_SLIDER, "Mix", 11);
    // -1 to 100 valid, 0 to 50 on the slider, 25.5 by default.
    def.u.fd.valid_min = -(1 << 16);
    def.u.fd.valid_max = 100 << 16;
    def.u.fd.slider_max = 50 << 16;
    // In 16.16 fixed point, 25 * 65536 + 32768 = 1671168, which divided by 65536 is 25.5.
    def.u.fd.dephault = (25 << 16) + (1 << 15);
    // 49152 / 65536 = 0.75, the record's current value.
    def.u.fd.value = 3 << 14;
    def.u.fd.precision = 1;
    def.u.fd.display_flags = PF_ValueDisplayFlag_PERCENT;
    return def;
}

// The current choice is 3 and the default 2, both counted from 1. The spaces around some names are
// deliberate: choices must keep them while choiceNames must lose them.
PF_ParamDef Popup() {
    PF_ParamDef def = Record(PF_Param_POPUP, "Mode", 2);
    // Only the declared number of choices counts.
    def.u.pd = {3, 3, 2, " One | Two|Three|Extra"};
    return def;
}

PF_ParamDef Checkbox() {
    PF_ParamDef def = Record(PF_Param_CHECKBOX, "Flip", 4);
    // The stored value is 7 rather than 1 to show that a nonzero checkbox reads as 1 in the
    // effect's units.
    def.u.bd = {7, 1, nullptr};
    return def;
}

PF_ParamDef Colour() {
    PF_ParamDef def = Record(PF_Param_COLOR, "Tint", 3);
    // Each pixel is alpha, red, green, blue. The first is the current colour and the second the
    // default, so the default's channels are 10, 20 and 30.
    def.u.cd = {{255, 1, 2, 3}, {255, 10, 20, 30}};
    return def;
}

// What each kind of record is described as.
struct Described {
    const char* what;
    PF_ParamDef record;
    ParamKind kind;
    ParamRange valid, slider;
    double dephault;
    A_short precision;
    PF_ValueDisplayFlags displayFlags;
    // Stored steps per unit: 65536 for the fixed slider, 1 for the other kinds.
    double scale;
    std::vector<std::string> choices, choiceNames;
    double value;  // the record's own value in the effect's units
};

TEST(ParamDescription, EachKindInTheEffectsUnits) {
    // Comparisons are exact, so the float slider's limits are float literals here too: 0.001f
    // widened to double is not the double 0.001.
    const Described cases[] = {
        {"float slider", FloatSlider(), ParamKind::FloatSlider, {0.001f, 10}, {0.1f, 2}, 1, 2,
         PF_ValueDisplayFlag_PERCENT, 1, {}, {}, 0.5},
        {"fixed slider", FixedSlider(), ParamKind::FixedSlider, {-1, 100}, {0, 50}, 25.5, 1,
         PF_ValueDisplayFlag_PERCENT, 65536, {}, {}, 0.75},
        {"popup", Popup(), ParamKind::Popup, {1, 3}, {1, 3}, 2, 0, 0, 1, {" One ", " Two", "Three"},
         {"One", "Two", "Three"}, 3},
        {"checkbox", Checkbox(), ParamKind::Checkbox, {0, 1}, {0, 1}, 1, 0, 0, 1, {}, {}, 1},
        {"colour", Colour(), ParamKind::Colour, {0, 0}, {0, 0}, 0, 0, 0, 1, {}, {}, 0},
    };
    for (const Described& c : cases) {
        SCOPED_TRACE(c.what);
        const ParamDescription d = DescribeParam(c.record, 5);
        // The slot comes from the caller's argument, while the id comes from the record.
        EXPECT_EQ(d.slot, 5);
        EXPECT_EQ(d.id, c.record.uu.id);
        EXPECT_EQ(d.type, c.record.param_type);
        EXPECT_EQ(d.name, c.record.name);
        EXPECT_EQ(d.flags, c.record.flags);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.valid.min, c.valid.min);
        EXPECT_EQ(d.valid.max, c.valid.max);
        EXPECT_EQ(d.slider.min, c.slider.min);
        EXPECT_EQ(d.slider.max, c.slider.max);
        EXPECT_EQ(d.dephault, c.dephault);
        EXPECT_EQ(d.precision, c.precision);
        EXPECT_EQ(d.displayFlags, c.displayFlags);
        EXPECT_EQ(d.scale, c.scale);
        EXPECT_EQ(d.choices, c.choices);
        EXPECT_EQ(d.choiceNames, c.choiceNames);
        EXPECT_EQ(d.ValueOf(c.record), c.value);
    }
    // A colour has no single number for its default, so its row expects 0 there and the channels
    // are checked separately.
    const ParamDescription colour = DescribeParam(Colour(), 1);
    EXPECT_EQ(colour.defaultColour.red, 10);
    EXPECT_EQ(colour.defaultColour.green, 20);
    EXPECT_EQ(colour.defaultColour.blue, 30);
}

// Limits are shown at the precision they were declared in.
TEST(ParamDescription, LimitsAsTheyWereWritten) {
    const ParamDescription floats = DescribeParam(FloatSlider(), 1);
    const ParamDescription fixed = DescribeParam(FixedSlider(), 1);
    struct Case {
        // A reference, so the descriptions must outlive the table; both are locals declared before
        // it.
        const ParamDescription& d;
        double units;
        const char* text;
        double decimal;
    };
    const Case cases[] = {
        {floats, floats.valid.min, "0.001", 0.001},
        {floats, floats.slider.min, "0.1", 0.1},
        {floats, floats.valid.max, "10", 10},
        {fixed, fixed.valid.min, "-1", -1},
        {fixed, fixed.dephault, "25.5", 25.5},
        {fixed, FromFixed(1), "1.52587890625e-05", 1.52587890625e-05},
    };
    // Widened to double, 0.001f is about 0.0010000000475, yet the text and decimal must come back
    // as 0.001. A fixed limit needs its full digits instead: one step is 1/65536, and a shortest
    // float spelling would cut it to 1.5258789e-05.
    for (const Case& c : cases) {
        EXPECT_EQ(c.d.LimitText(c.units), c.text);
        EXPECT_EQ(c.d.LimitDecimal(c.units), c.decimal) << c.text;
    }
}

TEST(ParamDescription, FixedPointConversions) {
    EXPECT_EQ(FromFixed(100 << 16), 100);
    // The shift is done before the negation, since shifting a negative number left is undefined
    // before C++20.
    EXPECT_EQ(FromFixed(-(3 << 14)), -0.75);
    struct ToCase {
        double units;
        std::optional<PF_Fixed> stored;
    };
    // 0.5 + 0.5 / 65536 is 32768.5 steps and rounds to 32769. 32767.99998 is about 2147483646.7
    // steps, which still rounds into 32 bits, but 32768 is 2147483648 steps, one too many. An
    // empty result keeps such input, and NaN, distinct from a stored 0.
    const ToCase to[] = {
        {1, 1 << 16},
        {-0.75, -(3 << 14)},
        {0.5 + 0.5 / 65536, 32769},      // halves away from zero
        {-(0.5 + 0.5 / 65536), -32769},
        {32767.99998, 2147483647},       // the largest step
        {32768, std::nullopt},
        {-32768, INT32_MIN},
        {-32768.0001, std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const ToCase& c : to) EXPECT_EQ(ToFixed(c.units), c.stored) << c.units;

    // Held to the valid range, -1 to 100.
    const ParamDescription d = DescribeParam(FixedSlider(), 1);
    struct HeldCase {
        double units;
        PF_Fixed stored;
    };
    // Unlike ToFixed, the result here is a plain value: 250 and even infinity give the upper limit
    // 6553600, and -7 gives the lower limit -65536.
    const HeldCase held[] = {
        {25, 25 << 16},        {0.5 + 0.5 / 65536, 32769}, {100, 100 << 16}, {250, 100 << 16},
        {-1, -(1 << 16)},      {-7, -(1 << 16)},           {HUGE_VAL, 100 << 16},
    };
    for (const HeldCase& c : held) EXPECT_EQ(d.HeldFixed(c.units), c.stored) << c.units;
}

// A host's store describes each record as the effect offered it.
TEST(ParamDescription, TheStoreDescribesWhatTheEffectDeclared) {
    const auto host = trampoline::ReadyHost(HostApp::AfterEffects);
    std::vector<ParamKind> kinds;
    for (const DeclaredParam& p : host->Params().All()) {
        EXPECT_EQ(p.described.slot, p.slot);
        EXPECT_EQ(p.described.name, p.name);
        kinds.push_back(p.described.kind);
    }
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. The order must match the order of declaration.
    EXPECT_EQ(kinds, (std::vector<ParamKind>{ParamKind::FloatSlider, ParamKind::Popup, ParamKind::Colour,
                                              ParamKind::Checkbox, ParamKind::FixedSlider}));
    const ParamDescription& mix = host->Params().Find(ParamRef::Named("Mix")).described;
    EXPECT_EQ(mix.valid.max, 100);
    EXPECT_EQ(host->Params().Find(ParamRef::Named("Mode")).described.choiceNames,
              (std::vector<std::string>{"One", "Two", "Three"}));
}

TEST(SetUpHost, GivesAHostAfterBothSetUpsOrSaysWhichFailed) {
    struct Case {
        PF_Cmd failing;
        PF_Err err;
        const char* says;
    };
    // An error with a known name is reported by name and number, one without, such as 99, by
    // number alone. Both end with the plug-in's own message.
    const Case cases[] = {
        {PF_Cmd_GLOBAL_SETUP, PF_Err_BAD_CALLBACK_PARAM,
         "the plug-in's set-up failed in Premiere Pro: PF_Err_BAD_CALLBACK_PARAM (516): refused"},
        {PF_Cmd_PARAMS_SETUP, 99, "the plug-in's set-up failed in Premiere Pro: error 99: refused"},
    };
    for (const Case& c : cases) {
        // Statics can be used by a lambda without a capture. They are assigned separately because
        // a static's initialiser would run on the first pass only.
        static PF_Cmd s_failing;
        static PF_Err s_err;
        s_failing = c.failing;
        s_err = c.err;
        trampoline::Current() = [](PF_Cmd cmd, PF_InData*, PF_OutData* out, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
            if (cmd != s_failing) return PF_Err_NONE;
            std::strcpy(out->return_msg, "refused");
            return s_err;
        };
        try {
            SetUpHost(HostApp::PremierePro, trampoline::Module(), std::make_shared<ThreadPool>(1));
            // Reached only if set-up did not throw, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << "set up: " << c.says;
        } catch (const HostError& e) {
            EXPECT_STREQ(e.what(), c.says);
        }
    }
    trampoline::Current() = [](PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
        return cmd == PF_Cmd_PARAMS_SETUP ? trampoline::DeclareTestParams(in, out) : PF_Err_NONE;
    };
    const auto host = SetUpHost(HostApp::AfterEffects, trampoline::Module(), std::make_shared<ThreadPool>(1));
    EXPECT_EQ(host->Params().Count(), 5u);
    EXPECT_FALSE(host->Dropped());
    // The entry point is shared state, so it is cleared for whatever runs next.
    trampoline::Current() = nullptr;
}

// The search in a folder of its own: the chosen path first, then each folder's
// Drelmo.so, the first that exists found.
TEST(SearchModule, ChosenFirstThenEachFolderInOrder) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's folder.
    const fs::path root = fs::path(testing::TempDir()) / ("module-search-" + std::to_string(getpid()));
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    // An empty file is enough, because the search looks for existence and loads nothing. The
    // temporary stream closes at the end of the statement.
    std::ofstream(root / "b" / "Drelmo.so") << "";
    const std::string a = (root / "a").string(), b = (root / "b").string();
    const char* before = std::getenv("DRELMO_PLUGIN");
    // Copied because later setenv calls may invalidate the pointer from getenv; afterwards that
    // pointer is used only to tell set from unset.
    const std::string saved = before ? before : "";
    struct Case {
        std::string chosen;  // DRELMO_PLUGIN, unset when empty
        std::vector<std::string> folders;
        std::vector<std::string> candidates;
        std::optional<std::string> found;
    };
    const std::string missing = (root / "missing.so").string();
    // The file exists in b alone. A chosen path that is missing stays first among the candidates,
    // and the search goes on to the folders.
    const Case cases[] = {
        {"", {a, b}, {a + "/Drelmo.so", b + "/Drelmo.so"}, b + "/Drelmo.so"},
        {"", {b, a}, {b + "/Drelmo.so", a + "/Drelmo.so"}, b + "/Drelmo.so"},
        {"", {a}, {a + "/Drelmo.so"}, std::nullopt},
        {missing, {a, b}, {missing, a + "/Drelmo.so", b + "/Drelmo.so"}, b + "/Drelmo.so"},
        {b + "/Drelmo.so", {a}, {b + "/Drelmo.so", a + "/Drelmo.so"}, b + "/Drelmo.so"},
    };
    for (const Case& c : cases) {
        if (c.chosen.empty())
            unsetenv("DRELMO_PLUGIN");
        else
            setenv("DRELMO_PLUGIN", c.chosen.c_str(), 1);
        const ModuleSearch search = SearchModule(c.folders);
        EXPECT_EQ(search.chosen, c.chosen);
        EXPECT_EQ(search.candidates, c.candidates);
        EXPECT_EQ(search.Found(), c.found);
    }
    setenv("DRELMO_PLUGIN", "", 1);  // set but empty is not set
    EXPECT_EQ(SearchModule({a}).candidates, std::vector<std::string>{a + "/Drelmo.so"});
    EXPECT_EQ(SearchModule({a, b}).Tried(), a + "/Drelmo.so, " + b + "/Drelmo.so");
    // A variable that was unset is removed again rather than left empty.
    if (before) setenv("DRELMO_PLUGIN", saved.c_str(), 1); else unsetenv("DRELMO_PLUGIN");
    fs::remove_all(root);
}

}  // namespace
