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

std::string Trim(const std::string& text) {
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) return {};
    return text.substr(start, text.find_last_not_of(' ') - start + 1);
}

std::string HexColour(const PF_Pixel& c) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "#";
    for (A_u_char v : {c.red, c.green, c.blue}) {
        text += digits[v >> 4];
        text += digits[v & 15];
    }
    return text;
}

std::vector<std::string> Choices(const hostsim::DeclaredParam& p) {
    std::vector<std::string> choices;
    for (const std::string& c : p.choices) choices.push_back(Trim(c));
    return choices;
}

}  // namespace

std::vector<Frei0rParam> Frei0rParams(const hostsim::ParamStore& declared) {
    std::vector<Frei0rParam> params;
    for (const hostsim::DeclaredParam& d : declared.All()) {
        Frei0rParam p;
        p.slot = d.slot;
        p.name = d.name;
        const PF_ParamDefUnion& u = d.declared.u;
        switch (d.declared.param_type) {
            case PF_Param_FLOAT_SLIDER:
                p.kind = Kind::Slider;
                p.frei0rType = F0R_PARAM_DOUBLE;
                p.min = u.fs_d.valid_min;
                p.max = u.fs_d.valid_max;
                p.dephault = u.fs_d.dephault;
                p.precision = u.fs_d.precision;
                // The limits are declared in single precision and read as such.
                p.explanation = "0..1 for " + hostsim::ShortestText(u.fs_d.valid_min) + " to " + hostsim::ShortestText(u.fs_d.valid_max) +
                                "; default " + hostsim::ShortestText(u.fs_d.dephault);
                break;
            case PF_Param_FIX_SLIDER:
                p.kind = Kind::Percent;
                p.frei0rType = F0R_PARAM_DOUBLE;
                p.min = u.fd.valid_min / 65536.0;
                p.max = u.fd.valid_max / 65536.0;
                p.dephault = u.fd.dephault / 65536.0;
                p.precision = u.fd.precision;
                p.explanation = "0..1 for " + hostsim::ShortestText(p.min) + " to " + hostsim::ShortestText(p.max) + " %; default " +
                                hostsim::ShortestText(p.dephault) + " %";
                break;
            case PF_Param_POPUP: {
                p.kind = Kind::Choice;
                p.frei0rType = F0R_PARAM_DOUBLE;
                p.choices = Choices(d);
                p.min = 1;
                p.max = std::max<A_long>(1, u.pd.num_choices);
                p.dephault = u.pd.dephault;
                std::string list;
                for (size_t i = 0; i < p.choices.size(); ++i)
                    list += (i ? ", " : "") + hostsim::ShortestText(p.max > 1 ? double(i) / (p.max - 1) : 0) + " " + p.choices[i];
                p.explanation = "0..1 chooses: " + list;
                break;
            }
            case PF_Param_CHECKBOX:
                p.kind = Kind::Switch;
                p.frei0rType = F0R_PARAM_BOOL;
                p.min = 0;
                p.max = 1;
                p.dephault = u.bd.dephault ? 1 : 0;
                p.explanation = std::string("on or off; default ") + (u.bd.dephault ? "on" : "off");
                break;
            case PF_Param_COLOR:
                p.kind = Kind::Colour;
                p.frei0rType = F0R_PARAM_COLOR;
                p.defaultColour = u.cd.dephault;
                p.explanation = "a colour; default " + HexColour(u.cd.dephault);
                break;
            default:
                continue;  // nothing a frei0r host can show
        }
        p.defaultX = XOf(p, p.dephault);
        p.defaultRgb[0] = p.defaultColour.red / 255.0f;
        p.defaultRgb[1] = p.defaultColour.green / 255.0f;
        p.defaultRgb[2] = p.defaultColour.blue / 255.0f;
        params.push_back(std::move(p));
    }
    return params;
}

double Held(double x, double fallback) {
    if (std::isnan(x)) return fallback;
    return std::clamp(x, 0.0, 1.0);
}

A_u_char ChannelByte(float c, float fallback) {
    const float held = std::isnan(c) ? fallback : std::clamp(c, 0.0f, 1.0f);
    return static_cast<A_u_char>(std::lround(held * 255.0f));
}

double XOf(const Frei0rParam& p, double value) {
    if (p.kind == Kind::Switch) return value >= 0.5 ? 1 : 0;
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
            return std::clamp(p.min + x * (p.max - p.min), p.min, p.max);
        case Kind::Choice:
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
    if (std::isnan(value)) value = p.dephault;
    switch (p.kind) {
        case Kind::Slider:
            params.SetFloat(ref, std::clamp(value, p.min, p.max));
            break;
        case Kind::Percent: {
            // Whole 16.16 steps, held inside the declared fixed-point limits.
            const PF_FixedSliderDef& d = params.Find(ref).declared.u.fd;
            const double fixed = std::clamp(value * 65536.0, double(d.valid_min), double(d.valid_max));
            params.SetFixed(ref, static_cast<PF_Fixed>(std::lround(fixed)));
            break;
        }
        case Kind::Choice:
            params.SetPopup(ref, static_cast<int32_t>(std::clamp(std::round(value), p.min, p.max)));
            break;
        case Kind::Switch:
            params.SetCheckbox(ref, value != 0);
            break;
        case Kind::Colour:
            break;
    }
}

void ApplyColour(hostsim::ParamStore& params, const Frei0rParam& p, const A_u_char rgb[3]) {
    params.SetColor(hostsim::ParamRef::Slot(p.slot), {255, rgb[0], rgb[1], rgb[2]});
}

}  // namespace drelmo_frei0r
