// The per-pixel effect on one float ARGB pixel.
//
// The pixel's HSL lightness L (mean of its largest and smallest colour channel) is
// mapped through offset + gain * L^gamma, then through the curve between 0 and 1
// (when contrast is not 0) or along the end slopes beyond them; the colour channels
// are rebuilt around the new lightness m by the common factor m / L, so the hue is
// kept; the result is mixed with the input by `amount`; ends whose slope is exactly
// 0 are clamped. Alpha passes through.
//
// Precision: the record and the pixels are single, every step in between is double
// with each product and sum rounded by itself (no fused multiply-add), and each
// output channel is rounded to single once. NaN and infinities follow IEEE rules:
// ordered comparisons with NaN are false, so a NaN lightness skips the curve and is
// carried to the output.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/BlendInfo.h"
#include "platform/EffectPixels.h"

PF_Err Blend_Float(void* refcon, int32_t x, int32_t y, PF_PixelFloat* in, PF_PixelFloat* out);

namespace drelmo {

// Curve value for 0 < m < 1, by linear interpolation between the two nearest
// entries. The position is rounded to single before the entries are chosen.
inline double LookUpCurve(const BlendInfo& info, double m) {
    // A record with no usable table leaves the lightness as it is; one that claims
    // more entries than a table holds is read only as far as the table goes.
    if (info.numPoints < 2) return m;
    const int32_t lastEntry =
        (info.numPoints > CURVE_TABLE_SIZE ? CURVE_TABLE_SIZE : info.numPoints) - 1;
    const float t = static_cast<float>(m * static_cast<double>(lastEntry));
    // 0 < m < 1 puts t in 0 to the last entry, where truncation is floorf and a
    // fractional t's ceilf is the next whole number: the same entries as ceilf and
    // floorf, with fewer conversions on the way.
    const int32_t lower = static_cast<int32_t>(t);
    // Integer frames land on entries about as often as between them, so both
    // results are formed and one is selected, rather than branching on it.
    const bool whole = static_cast<float>(lower) == t;
    const int32_t upper = lower + (whole ? 0 : 1);
    if (upper > lastEntry) return 1.0;
    const double position = static_cast<double>(t);
    const double lowerAt = static_cast<double>(lower);
    const double upperAt = static_cast<double>(upper);
    const double below = static_cast<double>(info.curve[lower]);
    const double between =
        below * (upperAt - position) + static_cast<double>(info.curve[upper]) * (position - lowerAt);
    // A mask rather than ?:, which the compiler turns back into a branch.
    const uint64_t keepBelow = 0 - static_cast<uint64_t>(whole);
    return std::bit_cast<double>((std::bit_cast<uint64_t>(below) & keepBelow) |
                                 (std::bit_cast<uint64_t>(between) & ~keepBelow));
}

// The transform itself, for the adapters to inline. `in` and `out` may be the same.
inline void TransformPixel(const BlendInfo& info, const PF_PixelFloat& in, PF_PixelFloat& out) {
    const float alpha = in.alpha;
    const float r = in.red;
    const float g = in.green;
    const float b = in.blue;

    // Largest and smallest channel, compared left to right in single precision.
    float hi = r > g ? r : g;
    hi = hi > b ? hi : b;
    float lo = r < g ? r : g;
    lo = lo < b ? lo : b;
    const double lightness = (static_cast<double>(hi) + static_cast<double>(lo)) * 0.5;

    double dr = static_cast<double>(r) - lightness;
    double dg = static_cast<double>(g) - lightness;
    double db = static_cast<double>(b) - lightness;

    double m;
    if (info.offset == 0.0f && info.gamma == 1.0f && info.gain == 1.0f) {
        m = lightness;
    } else if (info.gamma == 1.0f) {
        m = static_cast<double>(info.offset) + static_cast<double>(info.gain) * lightness;
    } else {
        // A negative or NaN lightness has no real power; it counts as black.
        const double base = lightness > 0.0 ? lightness : 0.0;
        m = static_cast<double>(info.offset) +
            static_cast<double>(info.gain) * std::pow(base, static_cast<double>(info.gamma));
    }

    if (m >= 1.0) {
        m = info.highlightSlope == 0.0f ? 1.0 : (m - 1.0) * static_cast<double>(info.highlightSlope) + 1.0;
    } else if (m <= 0.0) {
        m = info.shadowSlope == 0.0f ? 0.0 : m * static_cast<double>(info.shadowSlope);
    } else if (info.contrast != 0.0f && m == m) {
        // A NaN lightness never indexes the table; it is carried on.
        m = LookUpCurve(info, m);
    }

    // At or beyond black and white the pixel turns grey.
    if (m <= 0.0 || m >= 1.0) {
        dr = 0.0;
        dg = 0.0;
        db = 0.0;
    }

    // m / L is exactly 1 when m is L (finite and not 0), as at neutral settings:
    // the division, the slowest step of a pixel, is skipped then.
    double k = 0.0;
    if (lightness != 0.0) k = (m == lightness && std::isfinite(lightness)) ? 1.0 : m / lightness;
    const double nr = dr * k + m;
    const double ng = dg * k + m;
    const double nb = db * k + m;

    float outRed, outGreen, outBlue;
    if (info.amount == 1.0f) {
        outRed = static_cast<float>(nr);
        outGreen = static_cast<float>(ng);
        outBlue = static_cast<float>(nb);
    } else {
        const double a = static_cast<double>(info.amount);
        const double w = 1.0 - a;
        outRed = static_cast<float>(w * static_cast<double>(r) + nr * a);
        outGreen = static_cast<float>(w * static_cast<double>(g) + ng * a);
        outBlue = static_cast<float>(w * static_cast<double>(b) + nb * a);
    }

    // Clamps act on the final channels; NaN fails both tests and stays NaN.
    if (info.highlightSlope == 0.0f) {
        if (outRed > 1.0f) outRed = 1.0f;
        if (outGreen > 1.0f) outGreen = 1.0f;
        if (outBlue > 1.0f) outBlue = 1.0f;
    }
    if (info.shadowSlope == 0.0f) {
        if (outRed < 0.0f) outRed = 0.0f;
        if (outGreen < 0.0f) outGreen = 0.0f;
        if (outBlue < 0.0f) outBlue = 0.0f;
    }

    out.alpha = alpha;
    out.red = outRed;
    out.green = outGreen;
    out.blue = outBlue;
}

}  // namespace drelmo
