// The host's side of an effect's parameters: what the effect declared, slot by slot,
// and the current values that every render hands back. Values are checked against
// the declared valid range before they are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostsim/ParamDescription.h"
#include "platform/EffectInterface.h"

namespace hostsim {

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
    ParamDescription described;        // what the declared record is, in the effect's units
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
