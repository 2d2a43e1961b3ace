// The integer adapters run one pixel per host call, so their cost is the latency of
// one pixel's chain and whether the processor can overlap it with the next call's.
// On x86-64 the chain is written without a branch on the pixel's values: both ends,
// the curve and the middle are all formed and one is selected by masks; the three
// colour channels are rebuilt, mixed, clamped, quantised and packed together in
// SSE2 vectors, with the same IEEE operations in the same order as the transform of
// one pixel (PixelTransform.h), each lane on its own. A value that would have been
// skipped is formed from a harmless stand-in (a table position of 0, a divisor of
// 1). Elsewhere the adapters widen, call the one-pixel transform and narrow.
//
// Alpha passes through the transform unchanged, and narrowing a widened code gives
// the code back (for every 8-bit value, and for every 16-bit value up to the
// maximum; above it the maximum), so the adapters store alpha without the round trip.
#include "engine/PixelAdapters.h"

#include <array>
#include <cmath>
#include <cstring>

#include "engine/PixelTransform.h"

namespace {

const BlendInfo& Settings(void* refcon) { return *static_cast<const BlendInfo*>(refcon); }

// Every byte as a fraction of 255, divided in single precision once, at compile time.
constexpr std::array<float, 256> BYTE_FRACTIONS = [] {
    std::array<float, 256> fractions{};
    for (int b = 0; b < 256; ++b) fractions[size_t(b)] = static_cast<float>(b) / static_cast<float>(PF_MAX_CHAN8);
    return fractions;
}();

#if defined(__SSE2__)

#define DRELMO_PIXEL_INLINE inline __attribute__((always_inline))

// The same fractions widened to double, exactly: what the transform's double steps
// read of a byte.
constexpr std::array<double, 256> WIDE_BYTE_FRACTIONS = [] {
    std::array<double, 256> wide{};
    for (size_t b = 0; b < 256; ++b) wide[b] = static_cast<double>(BYTE_FRACTIONS[b]);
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

    // The three channels, two doubles to a register, every lane alike from here.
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
DRELMO_PIXEL_INLINE __m128d Wide(A_u_char code) { return _mm_load_sd(&WIDE_BYTE_FRACTIONS[code]); }
DRELMO_PIXEL_INLINE __m128d Wide(A_u_char low, A_u_char high) {
    return _mm_loadh_pd(Wide(low), &WIDE_BYTE_FRACTIONS[high]);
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

#else

float Widen8(A_u_char value) { return BYTE_FRACTIONS[value]; }

// A 16-bit channel as a fraction of 32768; the power-of-two scale is exact.
float Widen16(A_u_short value) { return static_cast<float>(value) * 0x1p-15f; }

A_u_char Narrow8(float channel) { return static_cast<A_u_char>(drelmo::Quantise(channel, PF_MAX_CHAN8)); }

A_u_short Narrow16(float channel) {
    return static_cast<A_u_short>(drelmo::Quantise(channel, PF_MAX_CHAN16));
}

#endif

}  // namespace

#if defined(__SSE2__)

namespace {

// Each adapter in two forms: with a gamma other than 1 the pixel calls pow, and
// that form is kept out of line, so that the usual one calls nothing and keeps
// every value in registers.
template <bool POWER>
DRELMO_PIXEL_INLINE void Adapt8(const BlendInfo& info, const PF_Pixel* in, PF_Pixel* out) {
    const __m128 result = TransformLanes<POWER>(info, Lightness8(in->red, in->green, in->blue),
                                                Wide(in->red, in->green), Wide(in->blue));
    // Memory order alpha, red, green, blue: lane 3 is shifted out.
    const uint32_t word = static_cast<uint32_t>(in->alpha) | PackBytes(QuantiseLanes(result, 255.0f)) << 8;
    std::memcpy(out, &word, sizeof word);
}

template <bool POWER>
DRELMO_PIXEL_INLINE void Adapt16(const BlendInfo& info, const PF_Pixel16* in, PF_Pixel16* out) {
    const __m128 result = TransformLanes<POWER>(info, Lightness16(in->red, in->green, in->blue),
                                                Wide16(in->red, in->green), Wide16(in->blue, 0));
    const uint64_t alpha = in->alpha > PF_MAX_CHAN16 ? static_cast<uint64_t>(PF_MAX_CHAN16) : in->alpha;
    const uint64_t fields = alpha | PackShorts(QuantiseLanes(result, 32768.0f)) << 16;
    std::memcpy(out, &fields, sizeof fields);
}

// Memory slots 0 to 3 hold blue, green, red, alpha; the record's field names
// (alpha, red, green, blue) only name those slots.
template <bool POWER>
DRELMO_PIXEL_INLINE void AdaptBgra8(const BlendInfo& info, const PF_Pixel* in, PF_Pixel* out) {
    const A_u_char blue = in->alpha, green = in->red, red = in->green;
    const __m128 result =
        TransformLanes<POWER>(info, Lightness8(red, green, blue), Wide(blue, green), Wide(red));
    const uint32_t word = (PackBytes(QuantiseLanes(result, 255.0f)) & 0x00FFFFFFu) | static_cast<uint32_t>(in->blue) << 24;
    std::memcpy(out, &word, sizeof word);
}

__attribute__((noinline)) void Adapt8WithPower(const BlendInfo& info, const PF_Pixel* in, PF_Pixel* out) {
    Adapt8<true>(info, in, out);
}
__attribute__((noinline)) void Adapt16WithPower(const BlendInfo& info, const PF_Pixel16* in, PF_Pixel16* out) {
    Adapt16<true>(info, in, out);
}
__attribute__((noinline)) void AdaptBgra8WithPower(const BlendInfo& info, const PF_Pixel* in, PF_Pixel* out) {
    AdaptBgra8<true>(info, in, out);
}

bool GammaIsOne(const BlendInfo& info) { return info.gamma == 1.0f; }

}  // namespace

PF_Err Blend_8(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_Pixel* in, PF_Pixel* out) {
    const BlendInfo& info = Settings(refcon);
    if (GammaIsOne(info)) Adapt8<false>(info, in, out);
    else Adapt8WithPower(info, in, out);
    return PF_Err_NONE;
}

PF_Err Blend_16(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_Pixel16* in, PF_Pixel16* out) {
    const BlendInfo& info = Settings(refcon);
    if (GammaIsOne(info)) Adapt16<false>(info, in, out);
    else Adapt16WithPower(info, in, out);
    return PF_Err_NONE;
}

PF_Err Blend_BGRA_4444_8u(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_Pixel* in, PF_Pixel* out) {
    const BlendInfo& info = Settings(refcon);
    if (GammaIsOne(info)) AdaptBgra8<false>(info, in, out);
    else AdaptBgra8WithPower(info, in, out);
    return PF_Err_NONE;
}

#else

PF_Err Blend_8(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_Pixel* in, PF_Pixel* out) {
    const PF_PixelFloat wide{Widen8(in->alpha), Widen8(in->red), Widen8(in->green), Widen8(in->blue)};
    PF_PixelFloat result;
    drelmo::TransformPixel(Settings(refcon), wide, result);
    out->alpha = in->alpha;
    out->red = Narrow8(result.red);
    out->green = Narrow8(result.green);
    out->blue = Narrow8(result.blue);
    return PF_Err_NONE;
}

PF_Err Blend_16(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_Pixel16* in, PF_Pixel16* out) {
    const PF_PixelFloat wide{Widen16(in->alpha), Widen16(in->red), Widen16(in->green), Widen16(in->blue)};
    PF_PixelFloat result;
    drelmo::TransformPixel(Settings(refcon), wide, result);
    out->alpha = in->alpha > PF_MAX_CHAN16 ? static_cast<A_u_short>(PF_MAX_CHAN16) : in->alpha;
    out->red = Narrow16(result.red);
    out->green = Narrow16(result.green);
    out->blue = Narrow16(result.blue);
    return PF_Err_NONE;
}

PF_Err Blend_BGRA_4444_8u(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_Pixel* in, PF_Pixel* out) {
    const PF_PixelFloat wide{Widen8(in->blue), Widen8(in->green), Widen8(in->red), Widen8(in->alpha)};
    PF_PixelFloat result;
    drelmo::TransformPixel(Settings(refcon), wide, result);
    out->alpha = Narrow8(result.blue);
    out->red = Narrow8(result.green);
    out->green = Narrow8(result.red);
    out->blue = in->blue;
    return PF_Err_NONE;
}

#endif

PF_Err Blend_BGRA_4444_32f(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_PixelFloat* in,
                           PF_PixelFloat* out) {
    const PF_PixelFloat wide{in->blue, in->green, in->red, in->alpha};
    PF_PixelFloat result;
    drelmo::TransformPixel(Settings(refcon), wide, result);
    out->alpha = result.blue;
    out->red = result.green;
    out->green = result.red;
    out->blue = result.alpha;
    return PF_Err_NONE;
}
