// The row kernel, written once over a set of vector operations V and compiled in
// one source file per instruction set. Include it only there, after V's definition:
// everything here has internal linkage, so no copy built for one instruction set
// can stand in for another's at link time. For the same reason it calls no inline
// function of a header but the intrinsics (pow and memcpy are the C library's).
//
// V provides, for LANES pixels a step:
//   F          LANES floats;  D  LANES / 2 doubles, half a group
//   H          the floats of half a group;  I  its 32-bit integers
//   Load, Store             LANES pixels of 4 floats into four F, one per slot,
//                           and back; the lane order is V's own, the same both ways
//   SetF, MaxF(a, b), MinF(a, b)  a > b ? a : b and a < b ? a : b, lane by lane
//   Lo, Hi                  a half of an F widened to D;  Narrow(lo, hi)  back
//   SetD, Add, Sub, Mul, Div, MaxD(a, b) and MinD(a, b) as MaxF and MinF
//   M          a mask of D's lanes
//   Ge, Le, Eq              ordered comparisons (false with NaN); Ne unordered
//   Select(mask, a, b), Keep(mask, a) (0 elsewhere), Drop(mask, a) (0 where mask),
//   Or(mask, mask), MaskOf(bool) every lane alike
//   StoreD, LoadD           a half to and from memory, for pow one lane at a time
//   NarrowHalf(D) to H, WidenHalf(H) to D, TruncateHalf(H) to I, WidenInt(I) to
//   D, NextAtMost(I, n) the next integer but at most n, Fetch(table, I)
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/BlendInfo.h"

namespace {

enum class Levels { Neutral, Linear, Power };

// The record's choices, made once per row; every field is as the transform of one
// pixel reads it. The level mapping, whether the curve is read and whether the
// result is mixed choose the kernel's form; the rest are vectors of constants.
template <class V>
struct RowSettings {
    using D = typename V::D;
    using F = typename V::F;
    Levels levels;
    bool readCurve, unmixed;
    double gamma;
    int32_t lastEntry;
    const float* curve;
    D zero, one, half, offset, gain, entries, highlightSlope, shadowSlope, amount, remainder;
    // Every lane set where the end is clamped: its continuation is then the end.
    typename V::M clampWhite, clampBlack;
    // The final clamps as min(limit, x) and max(limit, x): a limit of +inf or -inf
    // leaves every value, NaN included, as it is.
    F whiteLimit, blackLimit;

    explicit RowSettings(const BlendInfo& info)
        : levels(info.offset == 0.0f && info.gamma == 1.0f && info.gain == 1.0f ? Levels::Neutral
                 : info.gamma == 1.0f                                            ? Levels::Linear
                                                                                 : Levels::Power),
          readCurve(info.contrast != 0.0f && info.numPoints >= 2),
          unmixed(info.amount == 1.0f),
          gamma(static_cast<double>(info.gamma)),
          // Used only when the curve is read, with 2 entries or more.
          lastEntry(info.numPoints < 2                  ? 1
                    : info.numPoints > CURVE_TABLE_SIZE ? CURVE_TABLE_SIZE - 1
                                                        : info.numPoints - 1),
          curve(info.curve),
          zero(V::SetD(0.0)),
          one(V::SetD(1.0)),
          half(V::SetD(0.5)),
          offset(V::SetD(static_cast<double>(info.offset))),
          gain(V::SetD(static_cast<double>(info.gain))),
          entries(V::SetD(static_cast<double>(lastEntry))),
          highlightSlope(V::SetD(static_cast<double>(info.highlightSlope))),
          shadowSlope(V::SetD(static_cast<double>(info.shadowSlope))),
          amount(V::SetD(static_cast<double>(info.amount))),
          remainder(V::SetD(1.0 - static_cast<double>(info.amount))),
          clampWhite(V::MaskOf(info.highlightSlope == 0.0f)),
          clampBlack(V::MaskOf(info.shadowSlope == 0.0f)),
          whiteLimit(V::SetF(info.highlightSlope == 0.0f ? 1.0f : INFINITY)),
          blackLimit(V::SetF(info.shadowSlope == 0.0f ? 0.0f : -INFINITY)) {}
};

template <class V>
__attribute__((noinline)) typename V::D PowerOfLanes(typename V::D base, double exponent) {
    alignas(64) double lanes[V::LANES / 2];
    V::StoreD(lanes, base);
    for (double& lane : lanes) lane = std::pow(lane, exponent);
    return V::LoadD(lanes);
}

// Every helper is inlined into the row loop: with the record's choices fixed for
// the loop, a group of pixels is one stretch of code without branches, which the
// compiler can schedule as a whole and the processor can overlap with the next.
#define DRELMO_ROW_INLINE inline __attribute__((always_inline))

// Table values for the lanes of m that lie strictly between 0 and 1; `held` is m
// there, and 0 to 1 elsewhere, where the value is not used. Both entries are read
// from the truncated position at once, the upper one as the next entry (held
// inside the table): where t is whole the lower entry is the result and the upper
// one is not used, elsewhere the upper entry is the next one, at lower + 1, and
// (lower + 1) - t is exactly 1 - (t - lower). The guard against an upper entry
// past the last is left out: for 0 < m < 1, t = single(m * n) is at most n, so a
// fractional t lies below n and its next entry is at most the last.
template <class V>
DRELMO_ROW_INLINE typename V::D LookUpHalf(const RowSettings<V>& s, typename V::D held) {
    using D = typename V::D;
    const auto t = V::NarrowHalf(V::Mul(held, s.entries));
    const auto lower = V::TruncateHalf(t);
    const D below = V::WidenHalf(V::Fetch(s.curve, lower));
    const D above = V::WidenHalf(V::Fetch(s.curve, V::NextAtMost(lower, s.lastEntry)));
    const D position = V::WidenHalf(t);
    const D fraction = V::Sub(position, V::WidenInt(lower));
    const D between = V::Add(V::Mul(below, V::Sub(s.one, fraction)), V::Mul(above, fraction));
    return V::Select(V::Eq(fraction, s.zero), below, between);
}

// Half of a group: the pixels' channels and their largest and smallest in double,
// the rebuilt (and mixed) channels out, still in double.
template <class V, Levels LEVELS, bool READ_CURVE, bool UNMIXED>
DRELMO_ROW_INLINE void TransformHalf(const RowSettings<V>& s, typename V::D (&rgb)[3], typename V::D hi,
                                     typename V::D lo) {
    using D = typename V::D;
    const D L = V::Mul(V::Add(hi, lo), s.half);

    D m = L;
    if constexpr (LEVELS == Levels::Linear) {
        m = V::Add(s.offset, V::Mul(s.gain, L));
    } else if constexpr (LEVELS == Levels::Power) {
        // A negative or NaN lightness counts as black: L > 0 ? L : 0.
        m = V::Add(s.offset, V::Mul(s.gain, PowerOfLanes<V>(V::MaxD(L, s.zero), s.gamma)));
    }

    const auto hiEnd = V::Ge(m, s.one);
    const auto loEnd = V::Le(m, s.zero);
    D level = m;
    if constexpr (READ_CURVE) {
        // Neither end, and not NaN: the lanes that read the curve.
        const auto inside = V::Drop(V::Or(hiEnd, loEnd), V::Eq(m, m));
        // MaxD gives m only when m > 0 (NaN as 0); MinD the value only below 1.
        const D held = V::MinD(V::MaxD(m, s.zero), s.one);
        level = V::Select(inside, LookUpHalf<V>(s, held), m);
    }
    const D highEnd = V::Select(s.clampWhite, s.one, V::Add(V::Mul(V::Sub(m, s.one), s.highlightSlope), s.one));
    const D lowEnd = V::Select(s.clampBlack, s.zero, V::Mul(m, s.shadowSlope));
    level = V::Select(hiEnd, highEnd, V::Select(loEnd, lowEnd, level));

    // At or beyond black and white the pixel turns grey.
    const auto grey = V::Or(V::Le(level, s.zero), V::Ge(level, s.one));
    // k = m / L, or 0 where L is 0 (NaN counts as not 0); the division is made by 1
    // there instead.
    const auto nonZero = V::Ne(L, s.zero);
    const D k = V::Keep(nonZero, V::Div(level, V::Select(nonZero, L, s.one)));
    for (D& channel : rgb) {
        const D rebuilt = V::Add(V::Mul(V::Drop(grey, V::Sub(channel, L)), k), level);
        if constexpr (UNMIXED) {
            channel = rebuilt;
        } else {
            channel = V::Add(V::Mul(s.remainder, channel), V::Mul(rebuilt, s.amount));
        }
    }
}

// LANES pixels from in to out; in and out may be the same.
template <class V, Levels LEVELS, bool READ_CURVE, bool UNMIXED>
DRELMO_ROW_INLINE void TransformLanes(const RowSettings<V>& s, const float* in, float* out) {
    using D = typename V::D;
    using F = typename V::F;
    F blue, green, red, alpha;
    V::Load(in, blue, green, red, alpha);

    // Largest and smallest channel, left to right in single precision.
    const F hi = V::MaxF(V::MaxF(red, green), blue);
    const F lo = V::MinF(V::MinF(red, green), blue);

    D low[3] = {V::Lo(red), V::Lo(green), V::Lo(blue)};
    TransformHalf<V, LEVELS, READ_CURVE, UNMIXED>(s, low, V::Lo(hi), V::Lo(lo));
    D high[3] = {V::Hi(red), V::Hi(green), V::Hi(blue)};
    TransformHalf<V, LEVELS, READ_CURVE, UNMIXED>(s, high, V::Hi(hi), V::Hi(lo));

    // 1 < x ? 1 : x and then 0 > x ? 0 : x where the ends are clamped.
    F channels[3];
    for (int c = 0; c < 3; ++c)
        channels[c] = V::MaxF(s.blackLimit, V::MinF(s.whiteLimit, V::Narrow(low[c], high[c])));
    V::Store(out, channels[2], channels[1], channels[0], alpha);
}

template <class V, Levels LEVELS, bool READ_CURVE, bool UNMIXED>
void TransformRowAs(const RowSettings<V>& settings, const float* in, float* out, int32_t count) {
    constexpr int32_t floats = 4 * V::LANES;
    int32_t done = 0;
    for (; count - done >= V::LANES; done += V::LANES)
        TransformLanes<V, LEVELS, READ_CURVE, UNMIXED>(settings, in + 4 * done, out + 4 * done);
    if (done < count) {
        // The last few pixels go through the same lanes, in a group padded with zeros.
        alignas(64) float group[floats] = {};
        const size_t bytes = size_t(count - done) * 4 * sizeof(float);
        std::memcpy(group, in + 4 * done, bytes);
        TransformLanes<V, LEVELS, READ_CURVE, UNMIXED>(settings, group, group);
        std::memcpy(out + 4 * done, group, bytes);
    }
}

template <class V, Levels LEVELS>
void TransformRowAs(const RowSettings<V>& settings, const float* in, float* out, int32_t count) {
    if (settings.readCurve) {
        if (settings.unmixed) return TransformRowAs<V, LEVELS, true, true>(settings, in, out, count);
        return TransformRowAs<V, LEVELS, true, false>(settings, in, out, count);
    }
    if (settings.unmixed) return TransformRowAs<V, LEVELS, false, true>(settings, in, out, count);
    return TransformRowAs<V, LEVELS, false, false>(settings, in, out, count);
}

template <class V>
void TransformRowWith(const BlendInfo& info, const float* in, float* out, int32_t count) {
    const RowSettings<V> settings(info);
    switch (settings.levels) {
        case Levels::Neutral:
            return TransformRowAs<V, Levels::Neutral>(settings, in, out, count);
        case Levels::Linear:
            return TransformRowAs<V, Levels::Linear>(settings, in, out, count);
        case Levels::Power:
            return TransformRowAs<V, Levels::Power>(settings, in, out, count);
    }
}

}  // namespace
