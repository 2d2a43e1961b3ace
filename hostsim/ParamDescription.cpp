/*
 * Turns the record an effect declares into a ParamDescription and converts values between the
 * effect's units and stored fixed point. DescribeParam copies what the kinds share, then passes
 * the matching union member to a helper, or fills in a checkbox or colour itself. The kind and
 * scale set there steer the member functions, so they need a filled description.
 */
#include "hostsim/ParamDescription.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace hostsim {

namespace {

// Cuts at each '|' until count pieces exist or the text runs out, so the result can be shorter
// than count: "A|B|C" gives A and B for 2, and all three for 5.
std::vector<std::string> SplitChoices(const char* names, int count) {
    std::vector<std::string> choices;
    if (names == nullptr) return choices;
    std::string all(names, strnlen(names, 4096));
    size_t start = 0;
    while (static_cast<int>(choices.size()) < count) {
        const size_t bar = all.find('|', start);
        choices.push_back(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return choices;
}

std::string WithoutSpaces(const std::string& text) {
    const size_t start = text.find_first_not_of(' ');
    // Text of spaces alone ends here; substr would throw for a start of npos.
    if (start == std::string::npos) return {};
    return text.substr(start, text.find_last_not_of(' ') - start + 1);
}

void DescribeFloatSlider(const PF_FloatSliderDef& d, ParamDescription& p) {
    p.kind = ParamKind::FloatSlider;
    p.valid = {d.valid_min, d.valid_max};
    p.slider = {d.slider_min, d.slider_max};
    p.dephault = d.dephault;
    p.precision = d.precision;
    p.displayFlags = d.display_flags;
}

void DescribeFixedSlider(const PF_FixedSliderDef& d, ParamDescription& p) {
    p.kind = ParamKind::FixedSlider;
    p.scale = FIXED_ONE;
    p.valid = {FromFixed(d.valid_min), FromFixed(d.valid_max)};
    p.slider = {FromFixed(d.slider_min), FromFixed(d.slider_max)};
    p.dephault = FromFixed(d.dephault);
    p.precision = d.precision;
    p.displayFlags = d.display_flags;
}

void DescribePopup(const PF_PopupDef& d, ParamDescription& p) {
    p.kind = ParamKind::Popup;
    p.valid = p.slider = {1, double(d.num_choices)};
    p.dephault = d.dephault;
    p.choices = SplitChoices(d.namesptr, d.num_choices);
    for (const std::string& c : p.choices) p.choiceNames.push_back(WithoutSpaces(c));
}

}  // namespace

std::optional<PF_Fixed> ToFixed(double units) {
    const double steps = std::round(units * FIXED_ONE);
    // Negated so that NaN fails it too, and placed before the cast, which is undefined for values
    // that do not fit: 32768 gives 2147483648 steps, one too many.
    if (!(steps >= INT32_MIN && steps <= INT32_MAX)) return std::nullopt;
    return static_cast<PF_Fixed>(steps);
}

std::string ParamDescription::LimitText(double units) const {
    // A float slider's limits are single precision, and read as such.
    return kind == ParamKind::FloatSlider ? ShortestText(static_cast<float>(units)) : ShortestText(units);
}

double ParamDescription::LimitDecimal(double units) const {
    return kind == ParamKind::FloatSlider ? WrittenDecimal(static_cast<float>(units)) : units;
}

// The union member is picked by this description's kind, not by the record's own type, so the
// record must be of the same parameter.
double ParamDescription::ValueOf(const PF_ParamDef& record) const {
    switch (kind) {
        case ParamKind::FloatSlider:
            return record.u.fs_d.value;
        case ParamKind::FixedSlider:
            return FromFixed(record.u.fd.value);
        case ParamKind::Popup:
            return record.u.pd.value;
        case ParamKind::Checkbox:
            return record.u.bd.value != 0 ? 1 : 0;
        case ParamKind::Colour:
        case ParamKind::Other:
            return 0;
    }
    return 0;
}

PF_Fixed ParamDescription::HeldFixed(double units) const {
    // Clamping is done in stored steps, where a fixed slider's limits are whole numbers, so the
    // rounding below cannot leave the range. With limits 0 to 100, 250 becomes 6553600, which is
    // 100.
    const double steps = std::clamp(units * scale, valid.min * scale, valid.max * scale);
    return static_cast<PF_Fixed>(std::lround(steps));
}

ParamDescription DescribeParam(const PF_ParamDef& declared, int32_t slot) {
    ParamDescription p;
    p.slot = slot;
    p.id = declared.uu.id;
    p.type = declared.param_type;
    // The name may fill its array with no terminator, so the array's size bounds the search.
    p.name.assign(declared.name, strnlen(declared.name, sizeof declared.name));
    p.flags = declared.flags;
    const PF_ParamDefUnion& u = declared.u;
    switch (declared.param_type) {
        case PF_Param_FLOAT_SLIDER:
            DescribeFloatSlider(u.fs_d, p);
            break;
        case PF_Param_FIX_SLIDER:
            DescribeFixedSlider(u.fd, p);
            break;
        case PF_Param_POPUP:
            DescribePopup(u.pd, p);
            break;
        case PF_Param_CHECKBOX:
            p.kind = ParamKind::Checkbox;
            p.valid = p.slider = {0, 1};
            p.dephault = u.bd.dephault ? 1 : 0;
            break;
        case PF_Param_COLOR:
            p.kind = ParamKind::Colour;
            p.defaultColour = u.cd.dephault;
            break;
        default:
            break;
    }
    return p;
}

}  // namespace hostsim
