// What one declared parameter is, read once from the record the effect offered at
// parameter set-up: its kind, name, ranges and default in the effect's own units,
// the choices of a popup, the display hints of its declaration, and the scale
// between those units and the value the host stores. Whoever shows or sets a
// parameter (the tool's options and info, the preview, the frei0r and MLT filters)
// reads it from here, and converts between the effect's units and the stored value
// with the functions below.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/EffectInterface.h"

namespace hostsim {

// The shortest text that reads back as the same value, at the value's own precision:
// a limit declared as the single nearest 0.001 shows as "0.001".
template <typename T>
std::string ShortestText(T value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// A single-precision value as the decimal it was written as (0.001, not
// 0.0010000000474974513).
inline double WrittenDecimal(float value) { return std::strtod(ShortestText(value).c_str(), nullptr); }

// A fixed slider stores its value in 16.16 fixed point: the effect's value times this.
inline constexpr double FIXED_ONE = 65536.0;

// The effect's value of a 16.16 stored value; exact.
inline double FromFixed(PF_Fixed stored) { return stored / FIXED_ONE; }
// The nearest 16.16 step of an effect's value, halves away from zero; none when it
// lies outside what PF_Fixed holds, or is NaN.
std::optional<PF_Fixed> ToFixed(double units);

enum class ParamKind { FloatSlider, FixedSlider, Popup, Checkbox, Colour, Other };

struct ParamRange {
    double min = 0, max = 0;
};

struct ParamDescription {
    int32_t slot = 0;
    int32_t id = 0;
    PF_ParamType type = PF_Param_LAYER;
    ParamKind kind = ParamKind::Other;
    std::string name;
    PF_ParamFlags flags = 0;
    // Sliders: in the effect's units, exactly the declared values (a float slider's
    // single-precision limits widened). A popup's valid range is 1 to the declared
    // number of choices, a checkbox's 0 to 1; colours have none.
    ParamRange valid, slider;
    // Sliders: in the effect's units; a popup's choice number; a checkbox 0 or 1.
    double dephault = 0;
    PF_Pixel defaultColour{};  // colours
    A_short precision = 0;     // sliders: the decimals a host shows
    PF_ValueDisplayFlags displayFlags = 0;  // sliders
    // The stored value is the effect's value times this: FIXED_ONE for fixed
    // sliders, 1 for float sliders and the kinds that store whole numbers.
    double scale = 1;
    std::vector<std::string> choices;      // a popup's, as declared, numbered from 1
    std::vector<std::string> choiceNames;  // the same without the spaces at either end

    // A limit or default in the effect's units as the shortest text that reads back
    // as the declared value, at the declaration's own precision: a float slider's
    // 0.001 is "0.001".
    std::string LimitText(double units) const;
    // The same as a number: the decimal a float slider's limit was written as.
    double LimitDecimal(double units) const;
    // The value a record of this parameter holds (its declared or its current one)
    // in the effect's units: a slider's value, a popup's choice, a checkbox's 0 or 1;
    // 0 for the other kinds.
    double ValueOf(const PF_ParamDef& record) const;
    // A fixed slider's stored value for a value in the effect's units: the nearest
    // 16.16 step within the valid range (NaN is not a value).
    PF_Fixed HeldFixed(double units) const;
};

// The description of a record as the effect offered it, kept in `slot`.
ParamDescription DescribeParam(const PF_ParamDef& declared, int32_t slot);

}  // namespace hostsim
