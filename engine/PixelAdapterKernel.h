// The integer adapters' pixel chain, written once and compiled in two files: for
// x86-64's SSE2 (PixelAdapters.cpp, the exported Blend_8, Blend_16 and
// Blend_BGRA_4444_8u) and for AVX2 (PixelAdaptersAVX2.cpp, the same functions in
// drelmo::avx2). Include it only there: everything here has internal linkage and it
// calls no inline function of a header but the intrinsics (pow and memcpy are the
// C library's), so no copy built for one instruction set can stand in for
// another's at link time.
//
// The adapters run one pixel per host call, so their cost is the latency of one
// pixel's chain and whether the processor can overlap it with the next call's. The
// chain has no branch on the pixel's values: both ends, the curve and the middle
// are all formed and one is selected by masks; the three colour channels are
// rebuilt, mixed, quantised and packed together in vectors, with the same IEEE
// operations in the same order as the transform of one pixel (PixelTransform.h),
// each lane on its own. A value that would have been skipped is formed from a
// harmless stand-in (a table position of 0 to the last, a divisor of 1).
//
// Alpha passes through the transform unchanged, and narrowing a widened code gives
// the code back (for every 8-bit value, and for every 16-bit value up to the
// maximum; above it the maximum), so the adapters store alpha without the round trip.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/BlendInfo.h"
#include "platform/EffectPixels.h"

namespace {

#define DRELMO_PIXEL_INLINE inline __attribute__((always_inline))

// Every byte as a fraction of 255, divided in single precision once, at compile
// time, and widened to double, exactly: what the transform's double steps read of
// a byte. A plain array, so that no library function is compiled here.
struct WideBytes {
    double values[256];
};
constexpr WideBytes WIDE_BYTE_FRACTIONS = [] {
    WideBytes wide{};
    for (int b = 0; b < 256; ++b)
        wide.values[b] = static_cast<double>(static_cast<float>(b) / static_cast<float>(PF_MAX_CHAN8));
    return wide;
}();

// The record's tests, made on the fields' bits: a field is 0 when every bit but
// the sign is clear (0 and -0) and 1 when its bits are 1's; NaN is neither.
struct Choices {
    bool neutralLevels, readCurve, unmixed;

    DRELMO_PIXEL_INLINE explicit Choices(const BlendInfo& info) {
        constexpr uint32_t ONE = 0x3F800000u, MAGNITUDE = 0x7FFFFFFFu;
        uint32_t offset, gamma, gain, contrast, amount;
        std::memcpy(&offset, &info.offset, 4);
        std::memcpy(&gamma, &info.gamma, 4);
        std::memcpy(&gain, &info.gain, 4);
        std::memcpy(&contrast, &info.contrast, 4);
        std::memcpy(&amount, &info.amount, 4);
        neutralLevels = ((offset & MAGNITUDE) | (gamma ^ ONE) | (gain ^ ONE)) == 0;
        readCurve = (contrast & MAGNITUDE) != 0 && info.numPoints >= 2;
        unmixed = amount == ONE;
    }
};

// A single-precision field widened, in the low lane.
DRELMO_PIXEL_INLINE __m128d Field(const float& field) { return _mm_cvtss_sd(_mm_setzero_pd(), _mm_load_ss(&field)); }

// The curve's value at m for 0 < m < 1, as the one-pixel lookup forms it; the
// position read is m held to 0 to 1 elsewhere, where the value is not used. Both
// entries are read from the truncated position at once, the upper one as the next
// entry (held inside the table): where t is whole the lower entry is the result
// and the upper one is not used, elsewhere the upper entry is the next one. The
// guard against an upper entry past the last is left out: for 0 < m < 1,
// t = single(m * n) is at most n, so a fractional t lies below n and its next
// entry is at most the last.
DRELMO_PIXEL_INLINE __m128d LookUp(const BlendInfo& info, __m128d held) {
    const int32_t lastEntry = (info.numPoints > CURVE_TABLE_SIZE ? CURVE_TABLE_SIZE : info.numPoints) - 1;
    const __m128 t = _mm_cvtsd_ss(_mm_setzero_ps(), _mm_mul_sd(held, _mm_cvtsi32_sd(_mm_setzero_pd(), lastEntry)));
    const int32_t lower = _mm_cvttss_si32(t);
    const int32_t next = lower + static_cast<int32_t>(lower < lastEntry);
    const __m128d below = _mm_cvtss_sd(_mm_setzero_pd(), _mm_load_ss(info.curve + lower));
    const __m128d above = _mm_cvtss_sd(_mm_setzero_pd(), _mm_load_ss(info.curve + next));
    const __m128d position = _mm_cvtss_sd(_mm_setzero_pd(), t);
    const __m128d lowerAt = _mm_cvtsi32_sd(_mm_setzero_pd(), lower);
    const __m128d upperAt = _mm_cvtsi32_sd(_mm_setzero_pd(), lower + 1);
    const __m128d whole = _mm_cmpeq_sd(lowerAt, position);
    const __m128d between = _mm_add_sd(_mm_mul_sd(below, _mm_sub_sd(upperAt, position)),
                                       _mm_mul_sd(above, _mm_sub_sd(position, lowerAt)));
    return _mm_or_pd(_mm_and_pd(whole, below), _mm_andnot_pd(whole, between));
}

// The transform of one pixel of an integer layout, given its lightness L and its
// three colour channels widened to double, two in `first` and one in the low lane
// of `second`, in the order the layout stores them. Returns the three output
// channels in lanes 0 to 2 in that order, rounded to single and ready to be
// quantised. The final clamps are left to the quantiser, which gives the same
// codes with or without them: it takes anything at or above 1 to the maximum and
// anything not above 0, NaN included, to 0.
template <bool POWER>
DRELMO_PIXEL_INLINE __m128 TransformLanes(const BlendInfo& info, __m128d L, __m128d first, __m128d second) {
    const Choices choices(info);
    const __m128d zero = _mm_setzero_pd(), one = _mm_set_sd(1.0);

    __m128d m = L;
    if constexpr (!POWER) {
        if (!choices.neutralLevels) m = _mm_add_sd(Field(info.offset), _mm_mul_sd(Field(info.gain), L));
    } else {
        // A negative or NaN lightness counts as black: maxsd gives L only when L > 0.
        const double base = _mm_cvtsd_f64(_mm_max_sd(L, zero));
        const double power = std::pow(base, static_cast<double>(info.gamma));
        m = _mm_add_sd(Field(info.offset), _mm_mul_sd(Field(info.gain), _mm_set_sd(power)));
    }

    // The ends, the curve and the rest (a NaN m, carried on) are exclusive: one
    // mask holds. What the ends give is formed while the curve is read, and joined
    // with it by one or.
    const __m128d hiEnd = _mm_cmple_sd(one, m);
    const __m128d loEnd = _mm_cmple_sd(m, zero);
    const __m128d highEnd =
        info.highlightSlope == 0.0f ? one : _mm_add_sd(_mm_mul_sd(_mm_sub_sd(m, one), Field(info.highlightSlope)), one);
    const __m128d lowEnd = info.shadowSlope == 0.0f ? zero : _mm_mul_sd(m, Field(info.shadowSlope));
    const __m128d ends = _mm_or_pd(_mm_and_pd(hiEnd, highEnd), _mm_and_pd(loEnd, lowEnd));
    const __m128d middle = _mm_andnot_pd(_mm_or_pd(hiEnd, loEnd), m);  // 0 < m < 1, or NaN
    __m128d level;
    if (choices.readCurve) {
        const __m128d inside = _mm_andnot_pd(_mm_or_pd(hiEnd, loEnd), _mm_cmpeq_sd(m, m));
        // maxsd gives m only when m > 0 (NaN as 0), minsd the value only below 1.
        const __m128d held = _mm_min_sd(_mm_max_sd(m, zero), one);
        level = _mm_or_pd(_mm_or_pd(ends, _mm_andnot_pd(inside, middle)), _mm_and_pd(inside, LookUp(info, held)));
    } else {
        level = _mm_or_pd(ends, middle);
    }

    // At or beyond black and white the pixel turns grey; k = m / L, or 0 where L is
    // 0, the division then made by 1.
    const __m128d grey = _mm_or_pd(_mm_cmple_sd(level, zero), _mm_cmple_sd(one, level));
    const __m128d nonZero = _mm_cmpneq_sd(L, zero);
    const __m128d divisor = _mm_or_pd(_mm_and_pd(nonZero, L), _mm_andnot_pd(nonZero, one));
    const __m128d k = _mm_and_pd(nonZero, _mm_div_sd(level, divisor));

    // The three channels, every lane alike from here: in one register of four
    // doubles with AVX, two to a register without.
#if defined(__AVX__)
    const __m256d channels = _mm256_set_m128d(second, first);
    const __m256d colour = _mm256_broadcastsd_pd(grey);  // all ones where grey
    __m256d n = _mm256_add_pd(
        _mm256_mul_pd(_mm256_andnot_pd(colour, _mm256_sub_pd(channels, _mm256_broadcastsd_pd(L))),
                      _mm256_broadcastsd_pd(k)),
        _mm256_broadcastsd_pd(level));
    if (!choices.unmixed) {
        const __m256d a = _mm256_set1_pd(static_cast<double>(info.amount));
        const __m256d w = _mm256_set1_pd(1.0 - static_cast<double>(info.amount));
        n = _mm256_add_pd(_mm256_mul_pd(w, channels), _mm256_mul_pd(n, a));
    }
    return _mm256_cvtpd_ps(n);
#else
    const __m128d colour = _mm_unpacklo_pd(grey, grey);  // all ones where grey
    const __m128d kk = _mm_unpacklo_pd(k, k), mm = _mm_unpacklo_pd(level, level), LL = _mm_unpacklo_pd(L, L);
    __m128d n0 = _mm_add_pd(_mm_mul_pd(_mm_andnot_pd(colour, _mm_sub_pd(first, LL)), kk), mm);
    __m128d n1 = _mm_add_pd(_mm_mul_pd(_mm_andnot_pd(colour, _mm_sub_pd(second, LL)), kk), mm);
    if (!choices.unmixed) {
        const __m128d a = _mm_set1_pd(static_cast<double>(info.amount));
        const __m128d w = _mm_set1_pd(1.0 - static_cast<double>(info.amount));
        n0 = _mm_add_pd(_mm_mul_pd(w, first), _mm_mul_pd(n0, a));
        n1 = _mm_add_pd(_mm_mul_pd(w, second), _mm_mul_pd(n1, a));
    }
    return _mm_movelh_ps(_mm_cvtpd_ps(n0), _mm_cvtpd_ps(n1));
#endif
}

// Q on every lane: the product in single precision, then x > 0 ? x : 0 (NaN and
// negatives give 0), then below the maximum or the maximum, then truncation.
DRELMO_PIXEL_INLINE __m128i QuantiseLanes(__m128 channels, float maximum) {
    const __m128 scaled = _mm_mul_ps(channels, _mm_set1_ps(maximum));
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(scaled, _mm_setzero_ps()), _mm_set1_ps(maximum)));
}

// Lanes 0 to 2 of codes 0 to 255 as the bytes 0 to 2 of a word; byte 3 is lane 3's.
DRELMO_PIXEL_INLINE uint32_t PackBytes(__m128i codes) {
    const __m128i words = _mm_packs_epi32(codes, codes);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
}

// Lanes 0 to 2 of codes 0 to 32768 as the 16-bit fields 0 to 2 of a 64-bit word;
// field 3 is lane 3's. The signed pack is exact after moving the codes down by
// 32768.
DRELMO_PIXEL_INLINE uint64_t PackShorts(__m128i codes) {
    const __m128i moved = _mm_sub_epi32(codes, _mm_set1_epi32(32768));
    const __m128i packed = _mm_add_epi16(_mm_packs_epi32(moved, moved), _mm_set1_epi16(static_cast<short>(-32768)));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(packed));
}

// The largest and smallest of three codes. Widening keeps the order of codes and
// gives equal codes equal values, so the largest and smallest channel of the
// widened pixel are the widened largest and smallest code.
template <typename Code>
DRELMO_PIXEL_INLINE Code Largest(Code a, Code b, Code c) {
    const Code ab = a > b ? a : b;
    return ab > c ? ab : c;
}
template <typename Code>
DRELMO_PIXEL_INLINE Code Smallest(Code a, Code b, Code c) {
    const Code ab = a < b ? a : b;
    return ab < c ? ab : c;
}

// 8-bit: the channels and L from the widened table; (hi + lo) * 0.5 as the
// transform forms it.
DRELMO_PIXEL_INLINE __m128d Wide(A_u_char code) { return _mm_load_sd(&WIDE_BYTE_FRACTIONS.values[code]); }
DRELMO_PIXEL_INLINE __m128d Wide(A_u_char low, A_u_char high) {
    return _mm_loadh_pd(Wide(low), &WIDE_BYTE_FRACTIONS.values[high]);
}
DRELMO_PIXEL_INLINE __m128d Lightness8(A_u_char a, A_u_char b, A_u_char c) {
    return _mm_mul_sd(_mm_add_sd(Wide(Largest(a, b, c)), Wide(Smallest(a, b, c))), _mm_set_sd(0.5));
}

// 16-bit: a code is value * 2^-15, exact in single and in double, and the sum of
// the largest and smallest widened is exactly their integer sum times 2^-15, so
// L = (hi + lo) * 2^-16 from the integer sum.
DRELMO_PIXEL_INLINE __m128d Wide16(A_u_short low, A_u_short high) {
    return _mm_mul_pd(_mm_cvtepi32_pd(_mm_setr_epi32(low, high, 0, 0)), _mm_set1_pd(0x1p-15));
}
DRELMO_PIXEL_INLINE __m128d Lightness16(A_u_short a, A_u_short b, A_u_short c) {
    const int32_t sum = static_cast<int32_t>(Largest(a, b, c)) + static_cast<int32_t>(Smallest(a, b, c));
    return _mm_mul_sd(_mm_cvtsi32_sd(_mm_setzero_pd(), sum), _mm_set_sd(0x1p-16));
}

// Each adapter in two forms: with a gamma other than 1 the pixel calls pow, and
// that form is kept out of line, so that the usual one calls nothing and keeps
// every value in registers.
template <bool POWER>
DRELMO_PIXEL_INLINE void Adapt8As(const BlendInfo& info, const PF_Pixel* in, PF_Pixel* out) {
    const __m128 result = TransformLanes<POWER>(info, Lightness8(in->red, in->green, in->blue),
                                                Wide(in->red, in->green), Wide(in->blue));
    // Memory order alpha, red, green, blue: lane 3 is shifted out.
    const uint32_t word = static_cast<uint32_t>(in->alpha) | PackBytes(QuantiseLanes(result, 255.0f)) << 8;
    std::memcpy(out, &word, sizeof word);
}

template <bool POWER>
DRELMO_PIXEL_INLINE void Adapt16As(const BlendInfo& info, const PF_Pixel16* in, PF_Pixel16* out) {
    const __m128 result = TransformLanes<POWER>(info, Lightness16(in->red, in->green, in->blue),
                                                Wide16(in->red, in->green), Wide16(in->blue, 0));
    const uint64_t alpha = in->alpha > PF_MAX_CHAN16 ? static_cast<uint64_t>(PF_MAX_CHAN16) : in->alpha;
    const uint64_t fields = alpha | PackShorts(QuantiseLanes(result, 32768.0f)) << 16;
    std::memcpy(out, &fields, sizeof fields);
}

// Memory slots 0 to 3 hold blue, green, red, alpha; the record's field names
// (alpha, red, green, blue) only name those slots.
template <bool POWER>
DRELMO_PIXEL_INLINE void AdaptBgra8As(const BlendInfo& info, const PF_Pixel* in, PF_Pixel* out) {
    const A_u_char blue = in->alpha, green = in->red, red = in->green;
    const __m128 result =
        TransformLanes<POWER>(info, Lightness8(red, green, blue), Wide(blue, green), Wide(red));
    const uint32_t word = (PackBytes(QuantiseLanes(result, 255.0f)) & 0x00FFFFFFu) | static_cast<uint32_t>(in->blue) << 24;
    std::memcpy(out, &word, sizeof word);
}

__attribute__((noinline)) void Adapt8WithPower(const BlendInfo& info, const PF_Pixel* in, PF_Pixel* out) {
    Adapt8As<true>(info, in, out);
}
__attribute__((noinline)) void Adapt16WithPower(const BlendInfo& info, const PF_Pixel16* in, PF_Pixel16* out) {
    Adapt16As<true>(info, in, out);
}
__attribute__((noinline)) void AdaptBgra8WithPower(const BlendInfo& info, const PF_Pixel* in, PF_Pixel* out) {
    AdaptBgra8As<true>(info, in, out);
}

// The adapters as the exported functions call them.
DRELMO_PIXEL_INLINE void Adapt8(const BlendInfo& info, const PF_Pixel* in, PF_Pixel* out) {
    if (info.gamma == 1.0f) Adapt8As<false>(info, in, out);
    else Adapt8WithPower(info, in, out);
}
DRELMO_PIXEL_INLINE void Adapt16(const BlendInfo& info, const PF_Pixel16* in, PF_Pixel16* out) {
    if (info.gamma == 1.0f) Adapt16As<false>(info, in, out);
    else Adapt16WithPower(info, in, out);
}
DRELMO_PIXEL_INLINE void AdaptBgra8(const BlendInfo& info, const PF_Pixel* in, PF_Pixel* out) {
    if (info.gamma == 1.0f) AdaptBgra8As<false>(info, in, out);
    else AdaptBgra8WithPower(info, in, out);
}

}  // namespace
