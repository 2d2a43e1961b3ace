// The per-render settings record that every pixel function receives as its reference
// value. The render command fills it once, before the first pixel is processed; from
// then on it and the curve table behind it are only read, so pixel functions of one
// render may run on many threads at once.
//
// Units: offset, and the lightness the curve maps, are in lightness units (0 black,
// 1 white); gamma and gain are plain numbers; contrast is the host's -100 to 100.
#pragma once

#include <cstdint>

struct BlendInfo {
    float offset;          // added after the gain; -5 to 5
    float gamma;           // exponent on the lightness; 0 to 10
    float gain;            // factor after the exponent; 0 to 10
    float contrast;        // only compared with 0: at exactly 0 the curve is not read
    float amount;          // weight of the processed result in the mix; 1 = no mix
    float shadowSlope;     // continuation below 0; exactly 0 clamps black
    float highlightSlope;  // continuation above 1; exactly 0 clamps white
    int32_t numPoints;     // curve entries in use: 32, 64, 128, 256 or 1024
    const float* curve;    // entry i is the output for input i / (numPoints - 1)
};

// The curve table's capacity: room for the largest quality.
inline constexpr int32_t CURVE_TABLE_SIZE = 1024;

// Mix weight from "Blend with original", a signed 16.16 percentage (0 to 100).
// The subtraction is exact in double (the fixed value times 2^-16 is exact); only
// its rounding to single and the single-precision division by 100 shape the
// result, which is exactly 1 at 0 percent, 0.5 at 50 and 0 at 100.
inline float BlendAmount(int32_t blendFixed) {
    const float remaining = static_cast<float>(static_cast<double>(blendFixed) * -0x1p-16 + 100.0);
    return remaining / 100.0f;
}
