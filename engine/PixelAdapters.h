// Pixel functions for the host's four pixel layouts. Each widens its pixel to float
// ARGB, runs the transform with the render's BlendInfo as reference value, and
// narrows the result back into the same layout:
//   Blend_8               8-bit ARGB     byte / 255 in, Quantise(c, 255) out
//   Blend_16              16-bit ARGB    value * 2^-15 in, Quantise(c, 32768) out
//   Blend_BGRA_4444_8u    8-bit BGRA     as Blend_8, bytes in memory order B, G, R, A
//   Blend_BGRA_4444_32f   float BGRA     floats passed through unchanged both ways
// The integer ones have the shape of the host's iteration callback and may be handed
// to it as they are. x and y are ignored; every function returns PF_Err_NONE.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "engine/FloatRows.h"
#include "platform/EffectPixels.h"

PF_Err Blend_8(void* refcon, int32_t x, int32_t y, PF_Pixel* in, PF_Pixel* out);
PF_Err Blend_16(void* refcon, int32_t x, int32_t y, PF_Pixel16* in, PF_Pixel16* out);
// Takes the 8-bit record type, but its bytes are blue, green, red, alpha.
PF_Err Blend_BGRA_4444_8u(void* refcon, int32_t x, int32_t y, PF_Pixel* in, PF_Pixel* out);
// Takes the float record type, but its floats are blue, green, red, alpha.
PF_Err Blend_BGRA_4444_32f(void* refcon, int32_t x, int32_t y, PF_PixelFloat* in, PF_PixelFloat* out);

namespace drelmo {

// The three integer adapters in one form, for one instruction set.
struct IntegerAdapters {
    PF_Err (*blend8)(void* refcon, int32_t x, int32_t y, PF_Pixel* in, PF_Pixel* out);
    PF_Err (*blend16)(void* refcon, int32_t x, int32_t y, PF_Pixel16* in, PF_Pixel16* out);
    PF_Err (*bgra8)(void* refcon, int32_t x, int32_t y, PF_Pixel* in, PF_Pixel* out);
};

// The form for an instruction set, named by its float row kernel: for AVX2 and
// wider, where this build holds them, Blend_8, Blend_16 and Blend_BGRA_4444_8u built
// for AVX2, which give the same codes for every pixel; otherwise the three
// themselves. The kernel must be one that runs here (RowKernelRuns).
IntegerAdapters IntegerAdaptersFor(RowKernel kernel);

// The form for this processor, asked of it on each call: once per frame is enough.
IntegerAdapters FastestIntegerAdapters();

namespace avx2 {
PF_Err Blend_8(void* refcon, int32_t x, int32_t y, PF_Pixel* in, PF_Pixel* out);
PF_Err Blend_16(void* refcon, int32_t x, int32_t y, PF_Pixel16* in, PF_Pixel16* out);
PF_Err Blend_BGRA_4444_8u(void* refcon, int32_t x, int32_t y, PF_Pixel* in, PF_Pixel* out);
}  // namespace avx2

// Narrows a float channel to 0..maximum in single precision: the scaled value is
// truncated, never rounded; zero, negatives and NaN give 0, and maximum or more
// gives maximum. The limits are applied before the integer cast, so no NaN or
// out-of-range value reaches it; written as selects, since contrasty frames hit
// both ends too often for a branch to be predicted.
inline int32_t Quantise(float channel, int32_t maximum) {
    const float scaled = channel * static_cast<float>(maximum);
#if defined(__SSE2__)
    // maxss gives its second operand unless the first is greater, so NaN, -0 and
    // negatives all give 0; minss likewise gives the maximum unless below it.
    const __m128 atLeastZero = _mm_max_ss(_mm_set_ss(scaled), _mm_setzero_ps());
    const __m128 inRange = _mm_min_ss(atLeastZero, _mm_set_ss(static_cast<float>(maximum)));
    return _mm_cvttss_si32(inRange);
#else
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= static_cast<float>(maximum)) return maximum;
    return static_cast<int32_t>(scaled);
#endif
}

}  // namespace drelmo
