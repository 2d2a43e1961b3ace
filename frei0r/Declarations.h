// The effect's declared parameters as frei0r parameters. frei0r hosts know three
// kinds here: a double in 0..1, a bool (a double, on from 0.5) and a colour of three
// floats in 0..1. Each declared parameter becomes one of them, in slot order:
//   float and fixed sliders   x in 0..1 is min + x * (max - min) of the valid range
//   popup of n choices        x * (n - 1) rounded (halves up), plus 1
//   checkbox                  a bool
//   colour                    a colour; each channel becomes its nearest byte
// Values a host gives outside 0..1 are held to 0..1, NaN as the default.
#pragma once

#include <string>
#include <vector>

#include "hostsim/Parameters.h"

namespace drelmo_frei0r {

enum class Kind { Slider, Percent, Choice, Switch, Colour };

struct Frei0rParam {
    hostsim::ParamDescription described;  // the declared parameter, in the effect's units
    int32_t slot = 0;
    Kind kind = Kind::Slider;
    int frei0rType = 0;   // F0R_PARAM_DOUBLE, F0R_PARAM_BOOL or F0R_PARAM_COLOR
    std::string name;     // as declared
    std::string explanation;
    double min = 0, max = 1;  // sliders: the valid range; percent: in percent; choice: 1 to n
    double dephault = 0;      // in the same units; a switch 0 or 1
    int precision = 0;        // sliders: the decimals a host shows
    PF_Pixel defaultColour{};
    std::vector<std::string> choices;  // popup choices, trimmed
    // The default in frei0r's 0..1 terms; a colour's per channel.
    double defaultX = 0;
    float defaultRgb[3] = {0, 0, 0};
};

// One frei0r parameter per declared slider, popup, checkbox and colour, in slot order.
std::vector<Frei0rParam> Frei0rParams(const hostsim::ParamStore& declared);

// x held to 0..1, NaN as fallback.
double Held(double x, double fallback);
// A colour channel held to 0..1 and made its nearest byte, NaN as fallback.
A_u_char ChannelByte(float c, float fallback);

// The value in the parameter's own units for x in 0..1 (sliders and percent), or
// the choice number (choice), or 0/1 (switch). The default's own x gives the
// declared default exactly.
double ValueOf(const Frei0rParam& p, double x);

// x (already held) set into a host's store; the colour version takes three floats.
void Apply(hostsim::ParamStore& params, const Frei0rParam& p, double x);
// A value in the parameter's own units (as ValueOf gives) set into a host's store,
// held to the declared range, NaN as the default; a choice is rounded to the
// nearest, a switch is on when not 0.
void ApplyValue(hostsim::ParamStore& params, const Frei0rParam& p, double value);
void ApplyColour(hostsim::ParamStore& params, const Frei0rParam& p, const A_u_char rgb[3]);

// x for the nearest value a host can give (Kdenlive's descriptions, tests): for the
// parameter's value in its own units.
double XOf(const Frei0rParam& p, double value);

}  // namespace drelmo_frei0r
