// The host's side of an effect's parameters: what the effect declared, slot by slot,
// and the current values that every render hands back. Values are checked against
// the declared valid range before they are kept.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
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

// A request the host refuses: an unknown parameter, a value out of range, a
// command out of order, a world the effect cannot take. what() is one line.
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "float slider", "fixed slider", "popup", "checkbox", "colour", or "other".
const char* ParamKindName(PF_ParamType type);

// Names a parameter by its slot, its identifier or its declared name.
struct ParamRef {
    enum class By { Slot, Id, Name } by;
    int32_t number = 0;
    std::string name;

    static ParamRef Slot(int32_t slot) { return {By::Slot, slot, {}}; }
    static ParamRef Id(int32_t id) { return {By::Id, id, {}}; }
    static ParamRef Named(std::string name) { return {By::Name, 0, std::move(name)}; }
    std::string Describe() const;
};

struct DeclaredParam {
    int32_t slot = 0;
    PF_ParamDef declared{};  // the record as the effect offered it
    PF_ParamDef current{};   // the value the next render receives
    std::string name;
    std::vector<std::string> choices;  // popup choices, numbered from 1
    std::optional<PF_PixelFloat> floatColor;  // set through SetFloatColor
};

class ParamStore {
public:
    void Clear() { params_.clear(); }
    // Keeps a copy of an offered definition in the next slot (slot 1 onwards).
    void Add(const PF_ParamDef& def);

    size_t Count() const { return params_.size(); }
    const std::vector<DeclaredParam>& All() const { return params_; }
    const DeclaredParam& Find(const ParamRef& ref) const;

    void SetFloat(const ParamRef& ref, double value);       // float slider
    void SetFixed(const ParamRef& ref, PF_Fixed value);     // fixed slider, 16.16
    void SetPopup(const ParamRef& ref, int32_t choice);     // popup, 1 to num_choices
    void SetCheckbox(const ParamRef& ref, bool on);         // checkbox
    void SetColor(const ParamRef& ref, PF_Pixel colour);    // colour, 8 bits a channel
    // A floating-point colour, which the colour suite then returns; the 8-bit value
    // becomes its nearest bytes.
    void SetFloatColor(const ParamRef& ref, PF_PixelFloat colour);

    // The floating-point colour of the colour parameter with this identifier: the
    // one set, or each byte / 255 in single precision.
    std::optional<PF_PixelFloat> FloatColorOf(int32_t id) const;

private:
    DeclaredParam& Lookup(const ParamRef& ref, PF_ParamType type);
    std::vector<DeclaredParam> params_;
};

}  // namespace hostsim
