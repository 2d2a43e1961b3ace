// The row kernel in SSE2, which every x86-64 processor has: four pixels a step,
// their doubles two to a register.
#include <emmintrin.h>

#include "engine/FloatRows.h"

namespace {

struct Sse2 {
    static constexpr int LANES = 4;
    using F = __m128;
    using D = __m128d;
    using I = __m128i;

    // After the transpose lane i of each slot belongs to pixel i, so the low half is pixels 0 and
    // 1. The loads are unaligned because a row may start at any pixel.
    static void Load(const float* p, F& s0, F& s1, F& s2, F& s3) {
        s0 = _mm_loadu_ps(p);
        s1 = _mm_loadu_ps(p + 4);
        s2 = _mm_loadu_ps(p + 8);
        s3 = _mm_loadu_ps(p + 12);
        _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
    }
    static void Store(float* p, F s0, F s1, F s2, F s3) {
        _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
        _mm_storeu_ps(p, s0);
        _mm_storeu_ps(p + 4, s1);
        _mm_storeu_ps(p + 8, s2);
        _mm_storeu_ps(p + 12, s3);
    }

    static F SetF(float x) { return _mm_set1_ps(x); }
    // With a NaN in either operand the second is returned, so operand order matters: MaxF(limit,
    // x) keeps a NaN x.
    static F MaxF(F a, F b) { return _mm_max_ps(a, b); }
    static F MinF(F a, F b) { return _mm_min_ps(a, b); }
    static D Lo(F v) { return _mm_cvtps_pd(v); }
    // The conversion widens only the two low lanes, so pixels 2 and 3 are moved down first.
    static D Hi(F v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
    static F Narrow(D lo, D hi) { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }

    static D SetD(double x) { return _mm_set1_pd(x); }
    static D Add(D a, D b) { return _mm_add_pd(a, b); }
    static D Sub(D a, D b) { return _mm_sub_pd(a, b); }
    static D Mul(D a, D b) { return _mm_mul_pd(a, b); }
    static D Div(D a, D b) { return _mm_div_pd(a, b); }
    // As the kernel calls it, MaxD(NaN, 0) gives 0; swapped operands would let the NaN through.
    static D MaxD(D a, D b) { return _mm_max_pd(a, b); }
    static D MinD(D a, D b) { return _mm_min_pd(a, b); }
    static D Ge(D a, D b) { return _mm_cmpge_pd(a, b); }
    static D Le(D a, D b) { return _mm_cmple_pd(a, b); }
    static D Eq(D a, D b) { return _mm_cmpeq_pd(a, b); }
    static D Ne(D a, D b) { return _mm_cmpneq_pd(a, b); }
    using M = __m128d;
    static M MaskOf(bool set) { return _mm_castsi128_pd(_mm_set1_epi32(set ? -1 : 0)); }
    // SSE2 has no blend instruction. The bitwise form needs each mask lane all ones or all zeros,
    // as the comparisons and MaskOf give.
    static D Select(D mask, D a, D b) { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); }
    static D Keep(D mask, D a) { return _mm_and_pd(mask, a); }
    static D Drop(D mask, D a) { return _mm_andnot_pd(mask, a); }
    static D Or(D a, D b) { return _mm_or_pd(a, b); }
    // Needs a 16-byte aligned address, which the 64-byte aligned buffer in PowerOfLanes provides.
    static void StoreD(double* p, D v) { _mm_store_pd(p, v); }
    static D LoadD(const double* p) { return _mm_load_pd(p); }

    // Half a group is two pixels: the low two lanes of an SSE register.
    using H = __m128;
    static H NarrowHalf(D v) { return _mm_cvtpd_ps(v); }
    static D WidenHalf(H v) { return _mm_cvtps_pd(v); }
    static I TruncateHalf(H v) { return _mm_cvttps_epi32(v); }
    static D WidenInt(I v) { return _mm_cvtepi32_pd(v); }
    // SSE2 lacks a signed 32-bit minimum, so a comparison mask picks the limit: with n = 255, 254
    // gives 255, and 255 gives 256, which is held to 255.
    static I NextAtMost(I v, int32_t n) {
        const I next = _mm_add_epi32(v, _mm_set1_epi32(1));
        const I limit = _mm_set1_epi32(n);
        const I over = _mm_cmpgt_epi32(next, limit);
        return _mm_or_si128(_mm_and_si128(over, limit), _mm_andnot_si128(over, next));
    }
    // Without a gather instruction, both indices go through general registers, the shuffle
    // bringing lane 1 down to be read. Both must lie inside the table, as nothing is checked here.
    static H Fetch(const float* table, I index) {
        const int32_t first = _mm_cvtsi128_si32(index);
        const int32_t second = _mm_cvtsi128_si32(_mm_shuffle_epi32(index, _MM_SHUFFLE(1, 1, 1, 1)));
        return _mm_unpacklo_ps(_mm_load_ss(table + first), _mm_load_ss(table + second));
    }
};

}  // namespace

#include "engine/FloatRowKernel.h"

namespace drelmo::sse2 {

// The template has internal linkage, so other source files reach this instantiation through this
// function.
void TransformRow(const BlendInfo& info, const float* in, float* out, int32_t count) {
    TransformRowWith<Sse2>(info, in, out, count);
}

}  // namespace drelmo::sse2
