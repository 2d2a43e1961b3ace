/*
 * Runs the transform directly on one float ARGB pixel; refcon must point to a BlendInfo.
 */
#include "engine/PixelTransform.h"

PF_Err Blend_Float(void* refcon, int32_t /*x*/, int32_t /*y*/, PF_PixelFloat* in, PF_PixelFloat* out) {
    drelmo::TransformPixel(*static_cast<const BlendInfo*>(refcon), *in, *out);
    return PF_Err_NONE;
}
