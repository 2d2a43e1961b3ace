// The MLT filter "drelmo": a host of the Drelmo module on the same runtime as the
// frei0r filter (a simulated Premiere Pro rendering 8-bit BGRA frames on a pool
// shared by the process), reading the effect's values from the filter's properties
// (Description.h) at each frame's position, so MLT's property animation animates
// them.
//
// MLT hands the filter RGBA frames; each is rendered through a BGRA copy back into
// MLT's own image. The filter keeps one simulated host for each render running at
// once (MLT renders frames on several threads) and reuses them while the frame
// size stays. A render that fails leaves the picture as it came and is logged once
// per filter, with the reason.
#pragma once

#include <memory>

extern "C" {
#include <framework/mlt.h>
}

#include "frei0r/Bridge.h"

namespace drelmo_mlt {

// A new filter with every property at the effect's default, or null (with the
// reason logged) when it cannot be made.
mlt_filter NewFilter(std::shared_ptr<const drelmo_frei0r::Library> library,
                     std::shared_ptr<hostsim::ThreadPool> pool);

// The values of the properties at position of length set into a host's store.
void ReadValues(mlt_properties properties, mlt_position position, mlt_position length,
                const std::vector<drelmo_frei0r::Frei0rParam>& params, hostsim::ParamStore& store);

}  // namespace drelmo_mlt
