// Frames and settings the benchmarks share.
#pragma once

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "hostsim/Host.h"

namespace bench {

using namespace hostsim;

// Varied pixels; float frames may carry hostile values in one pixel of `hostileEvery`.
inline void Fill(World& world, int hostileEvery = 0) {
    // The fixed seed makes repeated runs of one build time the same pixels, so results can be
    // compared.
    std::mt19937 random(5);
    const double max = world.Layout() == PixelLayout::ARGB16 ? 32768 : world.Layout() == PixelLayout::BGRA32F ? 1 : 255;
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), -0.5f, 1.75f, 1e30f};
    for (A_long y = 0; y < world.Height(); ++y)
        for (A_long x = 0; x < world.Width(); ++x) {
            double argb[4];
            for (double& c : argb) {
                c = std::uniform_real_distribution<double>(0, max)(random);
                // Integer layouts take whole codes only. The range is half open, so an 8-bit
                // channel gets 0 to 254: a draw of 254.9 becomes 254.
                if (world.Layout() != PixelLayout::BGRA32F) c = std::floor(c);
            }
            // With hostileEvery at 0 the test stops before drawing a number, so the ordinary
            // sequence is undisturbed. At 8, about one pixel in eight gets an odd value. The index
            // 1 to 3 leaves the alpha in argb[0] alone.
            if (hostileEvery && random() % unsigned(hostileEvery) == 0) argb[1 + random() % 3] = hostile[random() % 6];
            world.SetPixel(x, y, argb);
        }
}

enum class Look { Default, Contrast, Gamma, PartialBlend };

inline const char* LookName(Look look) {
    switch (look) {
        case Look::Default:
            return "default";
        case Look::Contrast:
            return "contrast";
        case Look::Gamma:
            return "gamma";
        case Look::PartialBlend:
            return "blend";
    }
    return "?";
}

// Writes the whole set for every look, because a host keeps its parameters between benchmarks and
// a value left by the previous look would change the next measurement. Gamma and PartialBlend keep
// the contrast at 40, so they add to the Contrast look.
inline void Apply(Look look, ParamStore& params) {
    params.SetFloat(ParamRef::Named("Contrast"), look == Look::Default ? 0.0 : 40.0);
    params.SetColor(ParamRef::Named("Pivot"), {255, 110, 100, 90});
    params.SetFloat(ParamRef::Named("Contrast width"), 0.8);
    params.SetFloat(ParamRef::Named("Gamma"), look == Look::Gamma ? 1.8 : 1.0);
    // The slider is 16.16 fixed point, so 35 << 16 is 35.0.
    params.SetFixed(ParamRef::Named("Blend with original"), look == Look::PartialBlend ? 35 << 16 : 0);
    params.SetPopup(ParamRef::Named("Quality"), 4);
}

}  // namespace bench
