// The integer adapters' chain compiled for AVX2: the three channels in one register
// of four doubles, and three-operand instructions throughout. The render hands
// these to the host's iteration where the processor and system support AVX2.
#include "engine/PixelAdapters.h"

#include "engine/PixelAdapterKernel.h"

namespace drelmo::avx2 {

PF_Err Blend_8(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_Pixel* in, PF_Pixel* out) {
    Adapt8(*static_cast<const BlendInfo*>(refcon), in, out);
    return PF_Err_NONE;
}

PF_Err Blend_16(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_Pixel16* in, PF_Pixel16* out) {
    Adapt16(*static_cast<const BlendInfo*>(refcon), in, out);
    return PF_Err_NONE;
}

PF_Err Blend_BGRA_4444_8u(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_Pixel* in, PF_Pixel* out) {
    AdaptBgra8(*static_cast<const BlendInfo*>(refcon), in, out);
    return PF_Err_NONE;
}

}  // namespace drelmo::avx2
