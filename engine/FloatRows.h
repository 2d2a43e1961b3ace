// Rows of float BGRA pixels, transformed several at a time.
//
// The Premiere Pro float walk is the plug-in's own loop, so it need not go one
// pixel per call: a row kernel loads a group of pixels, takes their channels apart
// into vectors and runs every step of the pixel transform on all of them at once,
// in double-precision vectors, with the same IEEE operations in the same order as
// the transform of one pixel and no fused multiply-add (pow stays one lane at a
// time). Data-dependent choices become selects between values that are all
// computed; a value that would have been skipped is computed from a harmless
// stand-in (a table position held inside the table, a divisor of 1), so no lane
// reads outside the table or divides by zero. Every kernel gives the one-pixel transform's
// bits, except which NaN survives where two NaNs meet in one operation: colour
// NaN payloads are not part of the result. Alpha is copied bit for bit.
//
// The kernels are compiled each for its own instruction set, and the walk asks the
// processor which it can run at every render: nothing is kept between renders.
#pragma once

#include <cstdint>

#include "engine/BlendInfo.h"
#include "platform/EffectPixels.h"

namespace drelmo {

enum class RowKernel : int32_t {
    Plain,  // one pixel at a time, through Blend_BGRA_4444_32f
    SSE2,   // 4 pixels a step, doubles two to a vector
    AVX2,   // 8 pixels a step, doubles four to a vector
    AVX512, // 16 pixels a step, doubles eight to a vector (AVX-512 F and DQ)
};

// Every kernel, slowest first.
inline constexpr RowKernel ROW_KERNELS[] = {RowKernel::Plain, RowKernel::SSE2, RowKernel::AVX2, RowKernel::AVX512};

const char* RowKernelName(RowKernel kernel);

// Whether this build holds the kernel and this processor and system can run it.
bool RowKernelRuns(RowKernel kernel);

// The fastest kernel that runs here, asked of the processor on each call.
RowKernel FastestRowKernel();

// Transforms count pixels of BGRA floats (slot 0 blue, 3 alpha) from in to out, as
// Blend_BGRA_4444_32f does each. in and out are the same row or rows that do not
// overlap. The kernel must be one that runs here (RowKernelRuns): asking the
// processor costs more than a short row, so the caller asks once per frame. A
// kernel this build does not hold is taken as Plain.
void BlendRow_BGRA_4444_32f(RowKernel kernel, const BlendInfo& info, const PF_PixelFloat* in, PF_PixelFloat* out,
                            int32_t count);

// The kernels themselves, for BlendRow_BGRA_4444_32f: count pixels of four floats.
namespace sse2 {
void TransformRow(const BlendInfo& info, const float* in, float* out, int32_t count);
}
namespace avx2 {
void TransformRow(const BlendInfo& info, const float* in, float* out, int32_t count);
}
namespace avx512 {
void TransformRow(const BlendInfo& info, const float* in, float* out, int32_t count);
}

}  // namespace drelmo
