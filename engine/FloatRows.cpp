#include "engine/FloatRows.h"

#include "engine/PixelAdapters.h"

#if defined(DRELMO_X86_ROW_KERNELS)
#include <cpuid.h>
#endif

namespace drelmo {

namespace {

#if defined(DRELMO_X86_ROW_KERNELS)
// AVX2 needs the processor's AVX and AVX2, and a system that saves the 256-bit
// registers on a switch of threads (XCR0 bits 1 and 2, readable once OSXSAVE is set).
bool ProcessorHasAvx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool osSaves = (c & bit_OSXSAVE) != 0;
    const bool avx = (c & bit_AVX) != 0;
    if (!osSaves || !avx) return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 0x6u) != 0x6u) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_AVX2) != 0;
}
#endif

void TransformRowPlain(const BlendInfo& info, const PF_PixelFloat* in, PF_PixelFloat* out, int32_t count) {
    void* refcon = const_cast<BlendInfo*>(&info);
    for (int32_t x = 0; x < count; ++x)
        Blend_BGRA_4444_32f(refcon, x, 0, const_cast<PF_PixelFloat*>(in + x), out + x);
}

const float* Floats(const PF_PixelFloat* pixels) { return reinterpret_cast<const float*>(pixels); }
float* Floats(PF_PixelFloat* pixels) { return reinterpret_cast<float*>(pixels); }

}  // namespace

const char* RowKernelName(RowKernel kernel) {
    switch (kernel) {
        case RowKernel::Plain:
            return "plain";
        case RowKernel::SSE2:
            return "SSE2";
        case RowKernel::AVX2:
            return "AVX2";
    }
    return "unknown";
}

bool RowKernelRuns(RowKernel kernel) {
    switch (kernel) {
        case RowKernel::Plain:
            return true;
#if defined(DRELMO_X86_ROW_KERNELS)
        case RowKernel::SSE2:
            return true;
        case RowKernel::AVX2:
            return ProcessorHasAvx2();
#else
        case RowKernel::SSE2:
        case RowKernel::AVX2:
            return false;
#endif
    }
    return false;
}

RowKernel FastestRowKernel() {
    RowKernel fastest = RowKernel::Plain;
    for (RowKernel kernel : ROW_KERNELS)
        if (RowKernelRuns(kernel)) fastest = kernel;
    return fastest;
}

void BlendRow_BGRA_4444_32f(RowKernel kernel, const BlendInfo& info, const PF_PixelFloat* in, PF_PixelFloat* out,
                            int32_t count) {
    if (count <= 0) return;
    switch (kernel) {
#if defined(DRELMO_X86_ROW_KERNELS)
        case RowKernel::SSE2:
            sse2::TransformRow(info, Floats(in), Floats(out), count);
            return;
        case RowKernel::AVX2:
            avx2::TransformRow(info, Floats(in), Floats(out), count);
            return;
#else
        case RowKernel::SSE2:
        case RowKernel::AVX2:
            break;
#endif
        case RowKernel::Plain:
            break;
    }
    TransformRowPlain(info, in, out, count);
}

}  // namespace drelmo
