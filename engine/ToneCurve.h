// The tone curve: two cubic Bézier segments from black (0, 0) through the pivot
// (Z, Z) towards white (1, 1), sampled once per render into a table of 32 to 1024
// single-precision entries that the pixel transform reads.
//
// The pivot Z is the HSL lightness of the Pivot colour. Contrast (-100 to 100) sets
// the tangent at the pivot (45 degrees at 0, vertical at +100, flat at -100), the
// width (0.001 to 1) how far the two handles at the pivot reach, and the rolloffs
// (0 to 1) how far the handles at black and white move in.
#pragma once

#include <cstdint>

// Curve table sizes for the Quality choices 1 to 5.
inline constexpr int32_t QUALITY_CURVE_POINTS[5] = {32, 64, 128, 256, 1024};

// Table size for a Quality choice. The host's popup only sends 1 to 5; any other
// value is taken as the nearer of the two ends.
inline int32_t CurvePointsForQuality(int32_t quality) {
    if (quality < 1) return QUALITY_CURVE_POINTS[0];
    if (quality > 5) return QUALITY_CURVE_POINTS[4];
    return QUALITY_CURVE_POINTS[quality - 1];
}

// Slopes of the curve's first and last segment, in output per unit of input, which
// the transform uses to continue the mapping below 0 and above 1. Exactly 0 means
// that end is clamped.
struct CurveSlopes {
    float shadowSlope;
    float highlightSlope;
};

// Fills table[0] to table[numPoints - 1] and returns the end slopes (0 where the
// clamp switch is on). `table` has room for CURVE_TABLE_SIZE entries; `sine` and
// `cosine` take radians (the host's maths callbacks).
//
// Inputs are expected within their declared ranges (numPoints one of the quality
// sizes, pivot channels 0 to 1). Outside them the build still never touches memory
// outside table[0] to table[min(numPoints, CURVE_TABLE_SIZE) - 1]: a pivot
// lightness outside 0 to 1 is brought into it (NaN as 0), sample positions are kept
// inside the table, and fewer than two points leave the table unwritten with both
// slopes 0.
CurveSlopes BuildCurve(int32_t numPoints, float pivotRed, float pivotGreen, float pivotBlue,
                       double contrast, double width, double shadowsRolloff,
                       double highlightsRolloff, bool clampBlack, bool clampWhite,
                       double (*sine)(double), double (*cosine)(double), float* table);
