/*
 * Holds each parameter as two records, the one the effect offered and a current one, and guards
 * changes to the second. Each setter goes through Lookup, which finds the entry with Find and
 * checks its type; values with a declared range are then tested against it. A refused request
 * throws HostError before anything is changed. A colour can also carry a floating-point copy,
 * which the two colour setters keep in step with the bytes and FloatColorOf reads.
 */
#include "hostsim/Parameters.h"

#include <cmath>

namespace hostsim {

namespace {

uint8_t NearestByte(float channel) {
    const double scaled = std::round(static_cast<double>(channel) * 255.0);
    // The negated test sends NaN to 0 along with negatives, so the cast below sees only 1 to 254:
    // 0.5 scales to 127.5 and rounds to 128.
    if (!(scaled > 0.0)) return 0;
    return scaled >= 255.0 ? 255 : static_cast<uint8_t>(scaled);
}

}  // namespace

const char* ParamKindName(PF_ParamType type) {
    switch (type) {
        case PF_Param_FLOAT_SLIDER:
            return "float slider";
        case PF_Param_FIX_SLIDER:
            return "fixed slider";
        case PF_Param_POPUP:
            return "popup";
        case PF_Param_CHECKBOX:
            return "checkbox";
        case PF_Param_COLOR:
            return "colour";
        default:
            return "other";
    }
}

std::string ParamRef::Describe() const {
    switch (by) {
        case By::Slot:
            return "slot " + std::to_string(number);
        case By::Id:
            return "identifier " + std::to_string(number);
        case By::Name:
            return "'" + name + "'";
    }
    return "?";
}

void ParamStore::Add(const PF_ParamDef& def) {
    DeclaredParam param;
    param.slot = static_cast<int32_t>(params_.size()) + 1;
    param.declared = def;
    // Until a setter runs, the current value is whatever the offered record held, which need not
    // be its default.
    param.current = def;
    param.described = DescribeParam(def, param.slot);
    param.name = param.described.name;
    param.choices = param.described.choices;
    params_.push_back(param);
}

// Searches in slot order, so the first entry wins when identifiers or names repeat. The reference
// points into params_ and must not be kept across Add or Clear.
const DeclaredParam& ParamStore::Find(const ParamRef& ref) const {
    for (const DeclaredParam& p : params_) {
        const bool match = (ref.by == ParamRef::By::Slot && p.slot == ref.number) ||
                           (ref.by == ParamRef::By::Id && p.declared.uu.id == ref.number) ||
                           (ref.by == ParamRef::By::Name && p.name == ref.name);
        if (match) return p;
    }
    throw HostError("no parameter at " + ref.Describe());
}

DeclaredParam& ParamStore::Lookup(const ParamRef& ref, PF_ParamType type) {
    DeclaredParam& p = const_cast<DeclaredParam&>(Find(ref));
    if (p.declared.param_type != type)
        throw HostError(p.name + " is a " + ParamKindName(p.declared.param_type) + ", not a " + ParamKindName(type));
    return p;
}

void ParamStore::SetFloat(const ParamRef& ref, double value) {
    DeclaredParam& p = Lookup(ref, PF_Param_FLOAT_SLIDER);
    const PF_FloatSliderDef& d = p.declared.u.fs_d;
    // The limits are declared in single precision; the value is checked at that
    // precision, so that the limit typed as a decimal is accepted.
    const float single = static_cast<float>(value);
    // A lower limit of 0.1 is about 0.1000000015 in single precision, so a typed 0.1 would fall
    // short of it as a double. NaN fails the negated test. The value kept is the one passed in,
    // not its rounded form.
    if (!(single >= d.valid_min && single <= d.valid_max))
        throw HostError(p.name + ": " + ShortestText(value) + " is outside its valid range " + ShortestText(d.valid_min) +
                        " to " + ShortestText(d.valid_max));
    p.current.u.fs_d.value = value;
}

void ParamStore::SetFixed(const ParamRef& ref, PF_Fixed value) {
    DeclaredParam& p = Lookup(ref, PF_Param_FIX_SLIDER);
    const PF_FixedSliderDef& d = p.declared.u.fd;
    if (value < d.valid_min || value > d.valid_max)
        throw HostError(p.name + ": " + ShortestText(FromFixed(value)) + " is outside its valid range " +
                        ShortestText(FromFixed(d.valid_min)) + " to " + ShortestText(FromFixed(d.valid_max)));
    p.current.u.fd.value = value;
}

void ParamStore::SetPopup(const ParamRef& ref, int32_t choice) {
    DeclaredParam& p = Lookup(ref, PF_Param_POPUP);
    // The bound is the declared count, not the number of names found in the popup's text.
    if (choice < 1 || choice > p.declared.u.pd.num_choices)
        throw HostError(p.name + ": choice " + std::to_string(choice) + " is outside its valid range 1 to " +
                        std::to_string(p.declared.u.pd.num_choices));
    p.current.u.pd.value = choice;
}

void ParamStore::SetCheckbox(const ParamRef& ref, bool on) {
    Lookup(ref, PF_Param_CHECKBOX).current.u.bd.value = on ? 1 : 0;
}

void ParamStore::SetColor(const ParamRef& ref, PF_Pixel colour) {
    DeclaredParam& p = Lookup(ref, PF_Param_COLOR);
    p.current.u.cd.value = colour;
    // Otherwise FloatColorOf would go on returning an earlier floating-point colour.
    p.floatColor.reset();
}

void ParamStore::SetFloatColor(const ParamRef& ref, PF_PixelFloat colour) {
    DeclaredParam& p = Lookup(ref, PF_Param_COLOR);
    p.current.u.cd.value = {NearestByte(colour.alpha), NearestByte(colour.red), NearestByte(colour.green),
                            NearestByte(colour.blue)};
    // Kept as given, not clamped: a red of 1.5 stays 1.5 here while its byte is 255.
    p.floatColor = colour;
}

std::optional<PF_PixelFloat> ParamStore::FloatColorOf(int32_t id) const {
    for (const DeclaredParam& p : params_) {
        // Both must match, so a parameter of another kind with the same identifier is passed over.
        if (p.declared.uu.id != id || p.declared.param_type != PF_Param_COLOR) continue;
        if (p.floatColor) return p.floatColor;
        const PF_Pixel& c = p.current.u.cd.value;
        return PF_PixelFloat{c.alpha / 255.0f, c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
    }
    return std::nullopt;
}

}  // namespace hostsim
