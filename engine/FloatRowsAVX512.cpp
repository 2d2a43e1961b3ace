// The row kernel in AVX-512 (F and DQ): sixteen pixels a step, their doubles
// eight to a register, choices made with mask registers. This file alone is
// compiled for AVX-512; the walk runs it only where the processor and the system
// support it. Products and sums stay separate operations, as everywhere in the
// engine: contraction into fused multiply-adds is off for every file.
#include <immintrin.h>

#include "engine/FloatRows.h"

namespace {

struct Avx512 {
    static constexpr int LANES = 16;
    using F = __m512;
    using D = __m512d;
    using M = __mmask8;

    // Sixteen pixels, four to a register; the four-by-four transpose within each
    // 128-bit quarter puts pixels k, 4 + k, 8 + k and 12 + k in quarter k of every
    // slot. The same transpose undoes itself on the way out.
    static void Transpose(F& s0, F& s1, F& s2, F& s3) {
        const F t0 = _mm512_unpacklo_ps(s0, s1);
        const F t1 = _mm512_unpackhi_ps(s0, s1);
        const F t2 = _mm512_unpacklo_ps(s2, s3);
        const F t3 = _mm512_unpackhi_ps(s2, s3);
        s0 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        s1 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        s2 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        s3 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    }
    static void Load(const float* p, F& s0, F& s1, F& s2, F& s3) {
        s0 = _mm512_loadu_ps(p);
        s1 = _mm512_loadu_ps(p + 16);
        s2 = _mm512_loadu_ps(p + 32);
        s3 = _mm512_loadu_ps(p + 48);
        Transpose(s0, s1, s2, s3);
    }
    static void Store(float* p, F s0, F s1, F s2, F s3) {
        Transpose(s0, s1, s2, s3);
        _mm512_storeu_ps(p, s0);
        _mm512_storeu_ps(p + 16, s1);
        _mm512_storeu_ps(p + 32, s2);
        _mm512_storeu_ps(p + 48, s3);
    }

    static F SetF(float x) { return _mm512_set1_ps(x); }
    static F MaxF(F a, F b) { return _mm512_max_ps(a, b); }
    static F MinF(F a, F b) { return _mm512_min_ps(a, b); }
    static D Lo(F v) { return _mm512_cvtps_pd(_mm512_castps512_ps256(v)); }
    static D Hi(F v) { return _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)); }
    static F Narrow(D lo, D hi) {
        return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)), _mm512_cvtpd_ps(hi), 1);
    }

    static D SetD(double x) { return _mm512_set1_pd(x); }
    static D Add(D a, D b) { return _mm512_add_pd(a, b); }
    static D Sub(D a, D b) { return _mm512_sub_pd(a, b); }
    static D Mul(D a, D b) { return _mm512_mul_pd(a, b); }
    static D Div(D a, D b) { return _mm512_div_pd(a, b); }
    static D MaxD(D a, D b) { return _mm512_max_pd(a, b); }
    static D MinD(D a, D b) { return _mm512_min_pd(a, b); }
    static M Ge(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static M Le(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static M Eq(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static M Ne(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_NEQ_UQ); }
    static M MaskOf(bool set) { return set ? M(0xFF) : M(0); }
    static D Select(M mask, D a, D b) { return _mm512_mask_blend_pd(mask, b, a); }
    static D Keep(M mask, D a) { return _mm512_maskz_mov_pd(mask, a); }
    static D Drop(M mask, D a) { return _mm512_maskz_mov_pd(static_cast<M>(~mask), a); }
    static M Drop(M mask, M a) { return static_cast<M>(~mask & a); }
    static M Or(M a, M b) { return static_cast<M>(a | b); }
    static void StoreD(double* p, D v) { _mm512_store_pd(p, v); }
    static D LoadD(const double* p) { return _mm512_load_pd(p); }

    // Half a group is eight pixels: an AVX register.
    using H = __m256;
    static H NarrowHalf(D v) { return _mm512_cvtpd_ps(v); }
    static D WidenHalf(H v) { return _mm512_cvtps_pd(v); }
    static __m256i TruncateHalf(H v) { return _mm256_cvttps_epi32(v); }
    static D WidenInt(__m256i v) { return _mm512_cvtepi32_pd(v); }
    static __m256i NextAtMost(__m256i v, int32_t n) {
        return _mm256_min_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(1)), _mm256_set1_epi32(n));
    }
    static H Fetch(const float* table, __m256i index) { return _mm256_i32gather_ps(table, index, 4); }
};

}  // namespace

#include "engine/FloatRowKernel.h"

namespace drelmo::avx512 {

void TransformRow(const BlendInfo& info, const float* in, float* out, int32_t count) {
    TransformRowWith<Avx512>(info, in, out, count);
}

}  // namespace drelmo::avx512
