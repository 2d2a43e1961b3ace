// The effect's parameters as MLT sees them: a property of the filter "drelmo" for
// each declared parameter, named after it in lower case with underscores
// ("Contrast width" is contrast_width), holding its value in the effect's own units:
//   float sliders     the value, within the declared valid range
//   fixed sliders     the percentage, within the declared range
//   popups            the choice's number, 1 to n
//   checkboxes        0 or 1
//   colours           an MLT colour (#rrggbb, #aarrggbb or 0xrrggbbaa; alpha ignored)
// Sliders, popups and checkboxes may be animated (MLT's keyframe strings, such as
// "0=0;50=40"), as may the colour.
//
// From the same declarations come the module's metadata (MLT's YAML schema) and
// Kdenlive's description of the filter, so neither can drift from the effect.
#pragma once

#include <string>
#include <vector>

#include "frei0r/Declarations.h"

namespace drelmo_mlt {

using drelmo_frei0r::Frei0rParam;
using drelmo_frei0r::Kind;

inline constexpr const char* SERVICE = "drelmo";
inline constexpr const char* METADATA_FILE = "filter_drelmo.yml";

// The property's name for a declared parameter.
std::string PropertyName(const Frei0rParam& p);

// The default in the property's own text: "0", "1", "3", "#808080".
std::string DefaultText(const Frei0rParam& p);

// The metadata record of the filter, in MLT's YAML schema 7.0.
std::string MetadataYaml(const std::vector<Frei0rParam>& params);

// Kdenlive's effect description of the filter, every control in the effect's units.
std::string KdenliveXml(const std::vector<Frei0rParam>& params);

}  // namespace drelmo_mlt
