// The integer adapters: on x86-64 the chain of PixelAdapterKernel.h, built here for
// SSE2; elsewhere they widen, call the one-pixel transform and narrow. The float
// adapter passes its floats through the one-pixel transform.
#include "engine/PixelAdapters.h"

#include <array>

#include "engine/PixelTransform.h"

namespace {

const BlendInfo& Settings(void* refcon) { return *static_cast<const BlendInfo*>(refcon); }

}  // namespace

#if defined(__SSE2__)

#include "engine/PixelAdapterKernel.h"

PF_Err Blend_8(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_Pixel* in, PF_Pixel* out) {
    Adapt8(Settings(refcon), in, out);
    return PF_Err_NONE;
}

PF_Err Blend_16(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_Pixel16* in, PF_Pixel16* out) {
    Adapt16(Settings(refcon), in, out);
    return PF_Err_NONE;
}

PF_Err Blend_BGRA_4444_8u(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_Pixel* in, PF_Pixel* out) {
    AdaptBgra8(Settings(refcon), in, out);
    return PF_Err_NONE;
}

#else

namespace {

// Every byte as a fraction of 255, divided in single precision once, at compile time.
constexpr std::array<float, 256> BYTE_FRACTIONS = [] {
    std::array<float, 256> fractions{};
    for (int b = 0; b < 256; ++b) fractions[size_t(b)] = static_cast<float>(b) / static_cast<float>(PF_MAX_CHAN8);
    return fractions;
}();

float Widen8(A_u_char value) { return BYTE_FRACTIONS[value]; }

// A 16-bit channel as a fraction of 32768; the power-of-two scale is exact.
float Widen16(A_u_short value) { return static_cast<float>(value) * 0x1p-15f; }

A_u_char Narrow8(float channel) { return static_cast<A_u_char>(drelmo::Quantise(channel, PF_MAX_CHAN8)); }

A_u_short Narrow16(float channel) {
    return static_cast<A_u_short>(drelmo::Quantise(channel, PF_MAX_CHAN16));
}

}  // namespace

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

namespace drelmo {

IntegerAdapters IntegerAdaptersFor(RowKernel kernel) {
#if defined(DRELMO_X86_ROW_KERNELS)
    if (kernel == RowKernel::AVX2 || kernel == RowKernel::AVX512)
        return {avx2::Blend_8, avx2::Blend_16, avx2::Blend_BGRA_4444_8u};
#else
    (void)kernel;
#endif
    return {::Blend_8, ::Blend_16, ::Blend_BGRA_4444_8u};
}

IntegerAdapters FastestIntegerAdapters() { return IntegerAdaptersFor(FastestRowKernel()); }

}  // namespace drelmo
