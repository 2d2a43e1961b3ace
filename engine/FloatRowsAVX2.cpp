// The row kernel in AVX2: eight pixels a step, their doubles four to a register.
// This file alone is compiled for AVX2; the walk runs it only where the processor
// and the system support it.
#include <immintrin.h>

#include "engine/FloatRows.h"

namespace {

struct Avx2 {
    static constexpr int LANES = 8;
    using F = __m256;
    using D = __m256d;

    // Eight pixels, two to a register; the four-by-four transpose within each
    // 128-bit half puts pixels 0, 2, 4, 6 in the low half and 1, 3, 5, 7 in the
    // high half of every slot. The same transpose undoes itself on the way out.
    static void Transpose(F& s0, F& s1, F& s2, F& s3) {
        const F t0 = _mm256_unpacklo_ps(s0, s1);
        const F t1 = _mm256_unpackhi_ps(s0, s1);
        const F t2 = _mm256_unpacklo_ps(s2, s3);
        const F t3 = _mm256_unpackhi_ps(s2, s3);
        s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    }
    static void Load(const float* p, F& s0, F& s1, F& s2, F& s3) {
        s0 = _mm256_loadu_ps(p);
        s1 = _mm256_loadu_ps(p + 8);
        s2 = _mm256_loadu_ps(p + 16);
        s3 = _mm256_loadu_ps(p + 24);
        Transpose(s0, s1, s2, s3);
    }
    static void Store(float* p, F s0, F s1, F s2, F s3) {
        Transpose(s0, s1, s2, s3);
        _mm256_storeu_ps(p, s0);
        _mm256_storeu_ps(p + 8, s1);
        _mm256_storeu_ps(p + 16, s2);
        _mm256_storeu_ps(p + 24, s3);
    }

    static F SetF(float x) { return _mm256_set1_ps(x); }
    static F MaxF(F a, F b) { return _mm256_max_ps(a, b); }
    static F MinF(F a, F b) { return _mm256_min_ps(a, b); }
    static D Lo(F v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
    static D Hi(F v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
    static F Narrow(D lo, D hi) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
    }

    static D SetD(double x) { return _mm256_set1_pd(x); }
    static D Add(D a, D b) { return _mm256_add_pd(a, b); }
    static D Sub(D a, D b) { return _mm256_sub_pd(a, b); }
    static D Mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D Div(D a, D b) { return _mm256_div_pd(a, b); }
    static D MaxD(D a, D b) { return _mm256_max_pd(a, b); }
    static D MinD(D a, D b) { return _mm256_min_pd(a, b); }
    static D Ge(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static D Le(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static D Eq(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static D Ne(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_NEQ_UQ); }
    using M = __m256d;
    static M MaskOf(bool set) { return _mm256_castsi256_pd(_mm256_set1_epi32(set ? -1 : 0)); }
    static D Select(D mask, D a, D b) { return _mm256_blendv_pd(b, a, mask); }
    static D Keep(D mask, D a) { return _mm256_and_pd(mask, a); }
    static D Drop(D mask, D a) { return _mm256_andnot_pd(mask, a); }
    static D Or(D a, D b) { return _mm256_or_pd(a, b); }
    static void StoreD(double* p, D v) { _mm256_store_pd(p, v); }
    static D LoadD(const double* p) { return _mm256_load_pd(p); }

    // Half a group is four pixels: an SSE register.
    using H = __m128;
    static H NarrowHalf(D v) { return _mm256_cvtpd_ps(v); }
    static D WidenHalf(H v) { return _mm256_cvtps_pd(v); }
    static __m128i TruncateHalf(H v) { return _mm_cvttps_epi32(v); }
    static D WidenInt(__m128i v) { return _mm256_cvtepi32_pd(v); }
    static __m128i NextAtMost(__m128i v, int32_t n) {
        return _mm_min_epi32(_mm_add_epi32(v, _mm_set1_epi32(1)), _mm_set1_epi32(n));
    }
    static H Fetch(const float* table, __m128i index) { return _mm_i32gather_ps(table, index, 4); }
};

}  // namespace

#include "engine/FloatRowKernel.h"

namespace drelmo::avx2 {

void TransformRow(const BlendInfo& info, const float* in, float* out, int32_t count) {
    TransformRowWith<Avx2>(info, in, out, count);
}

}  // namespace drelmo::avx2
