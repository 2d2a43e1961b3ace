// The pixel transform written out plainly, step by step as the arithmetic rules
// state it (ceilf and floorf in the lookup, the division always, the quantiser with
// its two tests), and a set of records that reach every branch of it: what the
// engine's faster forms are held to.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/ToneEngine.h"

namespace plain {


// Works out one float pixel with scalar arithmetic and compares pixels, so that tests have a
// result to measure the engine against. PlainTransform reduces the colour to a lightness, maps it,
// and rescales the channels around the mapped value; it calls PlainCurve only when contrast is on
// and the mapped lightness lies strictly between 0 and 1. PlainQuantise then turns a channel into
// an integer code. Records supplies the settings, each with a table that its BlendInfo points
// into, so the records must outlive any use of that BlendInfo.
inline double PlainCurve(const BlendInfo& info, double m) {
    const double n = static_cast<double>(info.numPoints - 1);
    const float t = static_cast<float>(m * n);
    const float u = std::ceil(t);
    if (static_cast<double>(u) > n) return 1.0;
    // On a whole position both weights below would be 0 and the result 0, so the entry is returned
    // directly. Otherwise, with 32 points, m = 0.5 gives t = 15.5 and half each of entries 15 and
    // 16.
    if (t == u) return static_cast<double>(info.curve[static_cast<int32_t>(t)]);
    const float v = std::floor(t);
    return static_cast<double>(info.curve[static_cast<int32_t>(v)]) * (static_cast<double>(u) - static_cast<double>(t)) +
           static_cast<double>(info.curve[static_cast<int32_t>(u)]) * (static_cast<double>(t) - static_cast<double>(v));
}

inline PF_PixelFloat PlainTransform(const BlendInfo& info, PF_PixelFloat p) {
    // A comparison with NaN is false and takes the second operand, so a NaN in red or green drops
    // out of hi and lo, while one in blue stays. The operand order is therefore part of the
    // result.
    float hi = p.red > p.green ? p.red : p.green;
    hi = hi > p.blue ? hi : p.blue;
    float lo = p.red < p.green ? p.red : p.green;
    lo = lo < p.blue ? lo : p.blue;
    const double L = (double(hi) + double(lo)) * 0.5;
    double dr = double(p.red) - L, dg = double(p.green) - L, db = double(p.blue) - L;
    double m;
    if (info.offset == 0 && info.gamma == 1 && info.gain == 1) m = L;
    else if (info.gamma == 1) m = double(info.offset) + double(info.gain) * L;
    else m = double(info.offset) + double(info.gain) * std::pow(L > 0 ? L : 0.0, double(info.gamma));
    // A continued end runs on along its slope: m = 1.2 with slope 0.5 becomes 1.1. NaN fails both
    // range tests and must also skip the curve, where it would be converted to an index.
    if (m >= 1) m = info.highlightSlope == 0 ? 1.0 : (m - 1) * double(info.highlightSlope) + 1;
    else if (m <= 0) m = info.shadowSlope == 0 ? 0.0 : m * double(info.shadowSlope);
    else if (info.contrast != 0 && !std::isnan(m)) m = PlainCurve(info, m);
    if (m <= 0 || m >= 1) dr = dg = db = 0;
    // Scaling the differences by m / L keeps the channel ratios: for 0.8, 0.4, 0.2, L is 0.5, and
    // m = 0.6 gives k = 1.2 and red 0.3 * 1.2 + 0.6 = 0.96. An L of 0 gives plain grey m.
    const double k = L != 0 ? m / L : 0.0;
    const double nr = dr * k + m, ng = dg * k + m, nb = db * k + m;
    PF_PixelFloat out{p.alpha, 0, 0, 0};
    // Mixing with w = 0 would not be the same, since 0 times an infinite input is NaN.
    if (info.amount == 1) {
        out.red = float(nr), out.green = float(ng), out.blue = float(nb);
    } else {
        const double a = info.amount, w = 1 - a;
        out.red = float(w * p.red + nr * a), out.green = float(w * p.green + ng * a), out.blue = float(w * p.blue + nb * a);
    }
    // Clamping follows the mix because the input's share, or a channel's distance from the
    // lightness, can pass 1 even when m does not. NaN passes through.
    if (info.highlightSlope == 0) {
        if (out.red > 1) out.red = 1;
        if (out.green > 1) out.green = 1;
        if (out.blue > 1) out.blue = 1;
    }
    if (info.shadowSlope == 0) {
        if (out.red < 0) out.red = 0;
        if (out.green < 0) out.green = 0;
        if (out.blue < 0) out.blue = 0;
    }
    return out;
}

// Truncates, so 0.5 at 255 gives 127. NaN fails the first test and becomes 0; the second keeps
// large values away from an out-of-range conversion.
inline int32_t PlainQuantise(float c, int32_t max) {
    const float x = c * float(max);
    if (!(x > 0)) return 0;
    if (x >= float(max)) return max;
    return int32_t(x);
}

inline bool SameFloat(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// Two BGRA float pixels in memory order: colours as values with every NaN alike,
// alpha (slot 3, the record's `blue`) as bits.
inline bool SamePixel(const PF_PixelFloat& got, const PF_PixelFloat& want) {
    return SameFloat(got.alpha, want.alpha) && SameFloat(got.red, want.red) && SameFloat(got.green, want.green) &&
           std::bit_cast<uint32_t>(got.blue) == std::bit_cast<uint32_t>(want.blue);
}

// A copied Record's info still points at the table of the record it was copied from.
struct Record {
    std::array<float, CURVE_TABLE_SIZE> table{};
    BlendInfo info{};
};

inline std::vector<Record> Records() {
    struct Look {
        int32_t quality;
        float pivot, offset, gamma, gain;
        double contrast;
        int32_t blend;
        bool clampBlack, clampWhite;
    };
    const Look looks[] = {{3, 0.5f, 0, 1, 1, 0, 0, false, false},       {4, 0.42f, 0, 1, 1, 40, 0, false, false},
                          {4, 0.3f, 0.02f, 1, 1.2f, -35, 20 << 16, true, false}, {5, 0.7f, -0.1f, 1.8f, 1, 70, 0, false, true},
                          {1, 0.1f, 0, 0.45f, 2, 15, 71 << 16, true, true},  {2, 0.9f, 0.3f, 1, 0.5f, 99, 0, false, false},
                          // Continued ends mixed with the input; a gain alone.
                          {3, 0.55f, -0.2f, 1, 1.1f, 25, 45 << 16, false, false}, {4, 0.35f, 0, 1, 1.3f, 50, 0, false, false}};
    // Sized once, before any pointer is taken: growing the vector later would move the tables away
    // from info.curve. Returning it leaves the elements where they are.
    std::vector<Record> records(sizeof looks / sizeof looks[0]);
    for (size_t i = 0; i < records.size(); ++i) {
        const Look& l = looks[i];
        BlendInfo& info = records[i].info;
        info.offset = l.offset, info.gamma = l.gamma, info.gain = l.gain;
        info.numPoints = CurvePointsForQuality(l.quality);
        const CurveSlopes s = BuildCurve(info.numPoints, l.pivot, l.pivot, l.pivot, l.contrast, 0.8, 0.2, 0.3,
                                         l.clampBlack, l.clampWhite, std::sin, std::cos, records[i].table.data());
        info.curve = records[i].table.data();
        info.contrast = float(l.contrast);
        info.amount = BlendAmount(l.blend);
        info.shadowSlope = s.shadowSlope, info.highlightSlope = s.highlightSlope;
    }
    return records;
}

}  // namespace plain
