/*
 * Describes the effect's controls to the host by walking a constant table at parameter set-up. For
 * each row DeclareParams zeroes one reused PF_ParamDef, sets the common fields, lets FillSettings
 * write the union member that belongs to the row's type, and offers the result to the host. The
 * order of the rows decides the slots, because each definition is appended after the one before.
 */
#include "host/Params.h"

#include <cstring>

#include "host/Strings.h"

namespace {

// One row per declared parameter, in slot order. Slider limits are single
// precision; the fixed slider's are whole percents.
struct ParamSpec {
    // Read only to tell the two checkboxes apart; the row's position, not this value, decides the
    // slot.
    ParamSlot slot;
    StringNumber name;
    PF_ParamType type;
    // Independent of the slot: Quality sits in slot 1 with identifier 8.
    A_long id;
    PF_ParamFlags flags;
    // A popup uses just the default, and colours and checkboxes use none of the five.
    PF_FpShort validMin, validMax, sliderMin, sliderMax, dephault;
    A_short precision;
};

constexpr ParamSpec PARAM_TABLE[] = {
    {PARAM_QUALITY, STR_QUALITY, PF_Param_POPUP, 8, PF_ParamFlag_CANNOT_TIME_VARY, 1, 5, 1, 5, 3, 0},
    {PARAM_OFFSET, STR_OFFSET, PF_Param_FLOAT_SLIDER, 2, 0, -5, 5, -1, 1, 0, 4},
    {PARAM_GAMMA, STR_GAMMA, PF_Param_FLOAT_SLIDER, 3, 0, 0, 10, 0, 2, 1, 2},
    {PARAM_GAIN, STR_GAIN, PF_Param_FLOAT_SLIDER, 4, 0, 0, 10, 0, 2, 1, 2},
    {PARAM_CONTRAST, STR_CONTRAST, PF_Param_FLOAT_SLIDER, 5, 0, -100, 100, -100, 100, 0, 2},
    {PARAM_PIVOT, STR_PIVOT, PF_Param_COLOR, 6, 0, 0, 0, 0, 0, 0, 0},
    {PARAM_WIDTH, STR_WIDTH, PF_Param_FLOAT_SLIDER, 7, 0, 0.001f, 1, 0.001f, 1, 1, 2},
    {PARAM_SHADOWS_ROLLOFF, STR_SHADOWS_ROLLOFF, PF_Param_FLOAT_SLIDER, 9, 0, 0, 1, 0, 1, 0, 2},
    {PARAM_HIGHLIGHTS_ROLLOFF, STR_HIGHLIGHTS_ROLLOFF, PF_Param_FLOAT_SLIDER, 10, 0, 0, 1, 0, 1, 0, 2},
    {PARAM_BLEND, STR_BLEND, PF_Param_FIX_SLIDER, 11, 0, 0, 100, 0, 100, 0, 1},
    {PARAM_CLAMP_WHITE, STR_CLAMP_WHITE, PF_Param_CHECKBOX, 12, PF_ParamFlag_CANNOT_TIME_VARY, 0, 0, 0, 0, 0, 0},
    {PARAM_CLAMP_BLACK, STR_CLAMP_BLACK, PF_Param_CHECKBOX, 13, PF_ParamFlag_CANNOT_TIME_VARY, 0, 0, 0, 0, 0, 0},
};
// Twelve rows, as PARAM_COUNT is 13 with the input layer; the order of the rows is not checked
// here.
static_assert(sizeof PARAM_TABLE / sizeof PARAM_TABLE[0] == PARAM_COUNT - 1, "one row per declared slot");

// Labels shown beside the checkboxes: empty, one buffer each, alive while loaded.
constexpr A_char CLAMP_WHITE_LABEL[1] = "";
constexpr A_char CLAMP_BLACK_LABEL[1] = "";

constexpr PF_FpShort CURVE_TOLERANCE = 0.05f;
constexpr PF_Pixel MID_GREY = {255, 128, 128, 128};
// Has to equal the number of choices separated by bars in STR_QUALITY_CHOICES.
constexpr A_short QUALITY_CHOICES = 5;

// PF_Fixed has 16 fraction bits, so 100 becomes 100 * 65536 = 6553600; the cast drops a fractional
// part before the shift.
PF_Fixed WholeFixed(PF_FpShort percent) { return static_cast<PF_Fixed>(percent) << 16; }

void FillSettings(const ParamSpec& spec, PF_ParamDef& def) {
    switch (spec.type) {
        case PF_Param_FLOAT_SLIDER:
            def.u.fs_d.valid_min = spec.validMin;
            def.u.fs_d.valid_max = spec.validMax;
            def.u.fs_d.slider_min = spec.sliderMin;
            def.u.fs_d.slider_max = spec.sliderMax;
            def.u.fs_d.dephault = spec.dephault;
            def.u.fs_d.value = spec.dephault;
            def.u.fs_d.precision = spec.precision;
            def.u.fs_d.curve_tolerance = CURVE_TOLERANCE;
            break;
        case PF_Param_POPUP:
            def.u.pd.num_choices = QUALITY_CHOICES;
            // Choices count from 1, so the default 3 is Good (128 points).
            def.u.pd.dephault = static_cast<A_short>(spec.dephault);
            def.u.pd.value = static_cast<A_long>(spec.dephault);
            def.u.pd.namesptr = GetStringPtr(STR_QUALITY_CHOICES);
            break;
        case PF_Param_COLOR:
            def.u.cd.value = MID_GREY;
            def.u.cd.dephault = MID_GREY;
            break;
        case PF_Param_FIX_SLIDER:
            def.u.fd.valid_min = WholeFixed(spec.validMin);
            def.u.fd.valid_max = WholeFixed(spec.validMax);
            def.u.fd.slider_min = WholeFixed(spec.sliderMin);
            def.u.fd.slider_max = WholeFixed(spec.sliderMax);
            def.u.fd.dephault = WholeFixed(spec.dephault);
            def.u.fd.value = WholeFixed(spec.dephault);
            def.u.fd.precision = spec.precision;
            def.u.fd.display_flags = PF_ValueDisplayFlag_PERCENT;
            break;
        case PF_Param_CHECKBOX:
            def.u.bd.value = 0;
            def.u.bd.dephault = 0;
            def.u.bd.nameptr = spec.slot == PARAM_CLAMP_WHITE ? CLAMP_WHITE_LABEL : CLAMP_BLACK_LABEL;
            break;
        default:
            break;
    }
}

}  // namespace

PF_Err DeclareParams(PF_InData* in_data, PF_OutData* out_data) {
    PF_ParamDef def;
    for (const ParamSpec& spec : PARAM_TABLE) {
        // The definition is reused, so without this a row would inherit union bytes from the row
        // before it.
        std::memset(&def, 0, sizeof def);
        def.param_type = spec.type;
        def.flags = spec.flags;
        in_data->utils->ansi.strcpy(def.name, GetStringPtr(spec.name));
        FillSettings(spec, def);
        def.uu.id = spec.id;
        const PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def);
        if (err != PF_Err_NONE) return err;
    }
    // Counts the input layer too, so 13 for the twelve rows.
    out_data->num_params = PARAM_COUNT;
    return PF_Err_NONE;
}
