/*
 * Turns the effect's declared parameters into frei0r ones, and frei0r values back into entries of
 * a host's store. Frei0rParams fills one record per parameter with its kind, range and default,
 * and the conversions read only that record. XOf takes a value in the effect's units to x and
 * ValueOf takes x back; Apply hands ValueOf's result to ApplyValue, which writes it to the
 * parameter's slot. Colours go another way, through ChannelByte and ApplyColour.
 */
#include "frei0r/Declarations.h"

// frei0r's header declares its functions without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include <algorithm>
#include <charconv>
#include <cmath>

namespace drelmo_frei0r {

namespace {

using hostsim::ParamKind;

std::string HexColour(const PF_Pixel& c) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "#";
    for (A_u_char v : {c.red, c.green, c.blue}) {
        // High four bits first: 200 is 12 and 8, written "c8". Alpha is left out.
        text += digits[v >> 4];
        text += digits[v & 15];
    }
    return text;
}

// A slider as a double in 0..1 over its valid range, in the effect's units.
void AsSlider(const hostsim::ParamDescription& d, Frei0rParam& p) {
    // The kind chosen here later decides whether ApplyValue stores a float or a fixed-point
    // number.
    p.kind = d.kind == ParamKind::FloatSlider ? Kind::Slider : Kind::Percent;
    p.frei0rType = F0R_PARAM_DOUBLE;
    p.min = d.valid.min;
    p.max = d.valid.max;
    p.dephault = d.dephault;
    p.precision = d.precision;
    const std::string unit = p.kind == Kind::Percent ? " %" : "";
    p.explanation = "0..1 for " + d.LimitText(p.min) + " to " + d.LimitText(p.max) + unit + "; default " +
                    d.LimitText(p.dephault) + unit;
}

void AsChoice(const hostsim::ParamDescription& d, Frei0rParam& p) {
    p.kind = Kind::Choice;
    p.frei0rType = F0R_PARAM_DOUBLE;
    p.choices = d.choiceNames;
    p.min = 1;
    // At least 1, the value of min, because the std::clamp in ApplyValue needs min <= max.
    p.max = std::max(1.0, d.valid.max);
    p.dephault = d.dephault;
    std::string list;
    // Lists each choice with the x that selects it: for three choices 0, 0.5 and 1.
    for (size_t i = 0; i < p.choices.size(); ++i)
        list += (i ? ", " : "") + hostsim::ShortestText(p.max > 1 ? double(i) / (p.max - 1) : 0) + " " + p.choices[i];
    p.explanation = "0..1 chooses: " + list;
}

}  // namespace

std::vector<Frei0rParam> Frei0rParams(const hostsim::ParamStore& declared) {
    std::vector<Frei0rParam> params;
    for (const hostsim::DeclaredParam& declaredParam : declared.All()) {
        const hostsim::ParamDescription& d = declaredParam.described;
        if (d.kind == ParamKind::Other) continue;  // nothing a frei0r host can show
        // This reference into the vector holds only until the next emplace_back, so it must not
        // outlive the loop pass.
        Frei0rParam& p = params.emplace_back();
        p.described = d;
        // Skipped parameters make the index in params differ from the slot, so the store is
        // addressed by this slot and not by the index.
        p.slot = d.slot;
        p.name = d.name;
        switch (d.kind) {
            case ParamKind::FloatSlider:
            case ParamKind::FixedSlider:
                AsSlider(d, p);
                break;
            case ParamKind::Popup:
                AsChoice(d, p);
                break;
            case ParamKind::Checkbox:
                p.kind = Kind::Switch;
                p.frei0rType = F0R_PARAM_BOOL;
                p.min = 0;
                p.max = 1;
                p.dephault = d.dephault;
                p.explanation = std::string("on or off; default ") + (d.dephault != 0 ? "on" : "off");
                break;
            case ParamKind::Colour:
                p.kind = Kind::Colour;
                p.frei0rType = F0R_PARAM_COLOR;
                p.defaultColour = d.defaultColour;
                p.explanation = "a colour; default " + HexColour(d.defaultColour);
                break;
            case ParamKind::Other:
                break;  // left out above
        }
        // Must follow the switch, which sets the kind, range and default that XOf reads. A popup
        // of 5 choices with default 3 gives (3 - 1) / 4 = 0.5.
        p.defaultX = XOf(p, p.dephault);
        p.defaultRgb[0] = p.defaultColour.red / 255.0f;
        p.defaultRgb[1] = p.defaultColour.green / 255.0f;
        p.defaultRgb[2] = p.defaultColour.blue / 255.0f;
    }
    return params;
}

double Held(double x, double fallback) {
    // Tested first because std::clamp would pass NaN through; infinities are clamped to 0 or 1.
    if (std::isnan(x)) return fallback;
    return std::clamp(x, 0.0, 1.0);
}

A_u_char ChannelByte(float c, float fallback) {
    const float held = std::isnan(c) ? fallback : std::clamp(c, 0.0f, 1.0f);
    return static_cast<A_u_char>(std::lround(held * 255.0f));
}

double XOf(const Frei0rParam& p, double value) {
    if (p.kind == Kind::Switch) return value >= 0.5 ? 1 : 0;
    // Written as a negation so that an empty range, or a NaN limit, gives 0 and not a division by
    // zero.
    if (p.kind == Kind::Colour || !(p.max > p.min)) return 0;
    return std::clamp((value - p.min) / (p.max - p.min), 0.0, 1.0);
}

double ValueOf(const Frei0rParam& p, double x) {
    switch (p.kind) {
        case Kind::Slider:
        case Kind::Percent:
            // The default's x maps back onto the default itself, whatever the rounding
            // of (default - min) / (max - min); a host that reads the defaults and sets
            // them back changes nothing.
            if (x == p.defaultX) return p.dephault;
            // For a range of -100 to 100, x 0.7 gives -100 + 0.7 * 200 = 40. The clamp catches
            // rounding that would step past an end.
            return std::clamp(p.min + x * (p.max - p.min), p.min, p.max);
        case Kind::Choice:
            // With 5 choices, x from 0.125 to just under 0.375 gives choice 2. The first and last
            // choices get half as wide a span, as x stops at 0 and 1.
            return std::round(x * (p.max - 1)) + 1;
        case Kind::Switch:
            return x >= 0.5 ? 1 : 0;
        case Kind::Colour:
            return 0;
    }
    return 0;
}

void Apply(hostsim::ParamStore& params, const Frei0rParam& p, double x) { ApplyValue(params, p, ValueOf(p, x)); }

void ApplyValue(hostsim::ParamStore& params, const Frei0rParam& p, double value) {
    const hostsim::ParamRef ref = hostsim::ParamRef::Slot(p.slot);
    // Replaced before the switch, since neither the clamps nor the cast to int32_t can deal with
    // NaN.
    if (std::isnan(value)) value = p.dephault;
    switch (p.kind) {
        case Kind::Slider:
            params.SetFloat(ref, std::clamp(value, p.min, p.max));
            break;
        case Kind::Percent:
            // Whole 16.16 steps, held inside the declared fixed-point limits.
            params.SetFixed(ref, params.Find(ref).described.HeldFixed(value));
            break;
        case Kind::Choice:
            // Rounded and clamped before the cast, so the number stored lies within 1 to p.max.
            params.SetPopup(ref, static_cast<int32_t>(std::clamp(std::round(value), p.min, p.max)));
            break;
        case Kind::Switch:
            // Any value but 0 is on here, unlike x in ValueOf: 0.3 passed directly switches on,
            // while x 0.3 through Apply switches off.
            params.SetCheckbox(ref, value != 0);
            break;
        // Colours are ignored, so Apply on one changes nothing; they must go through ApplyColour.
        case Kind::Colour:
            break;
    }
}

void ApplyColour(hostsim::ParamStore& params, const Frei0rParam& p, const A_u_char rgb[3]) {
    // Alpha is set to 255, as a frei0r colour has only three channels.
    params.SetColor(hostsim::ParamRef::Slot(p.slot), {255, rgb[0], rgb[1], rgb[2]});
}

}  // namespace drelmo_frei0r
