/*
 * Hands a row of float pixels to the kernel the caller names, and tells the caller which kernels
 * can run here. The support queries share one processor probe, repeated on each call, while the
 * row function takes its kernel argument as given and probes nothing. A caller therefore picks a
 * kernel first and then passes it with each row. In a build without the x86 kernels, every row
 * goes through the one-pixel loop.
 */
#include "engine/FloatRows.h"

#include "engine/PixelAdapters.h"

#if defined(DRELMO_X86_ROW_KERNELS)
#include <cpuid.h>
#endif

namespace drelmo {

namespace {

#if defined(DRELMO_X86_ROW_KERNELS)
// What the processor offers and the system saves on a switch of threads: AVX2
// needs the processor's AVX and AVX2 and the system saving the SSE and AVX
// registers (XCR0 bits 1 and 2, readable once OSXSAVE is set); AVX-512 needs its F
// and DQ parts besides, and the mask and upper ZMM registers saved (bits 5 to 7).
struct Instructions {
    bool avx2 = false;
    bool avx512 = false;
};

Instructions ProcessorInstructions() {
    Instructions found;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return found;
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return found;
    unsigned low = 0, high = 0;
    // With ecx 0 this reads XCR0. The instruction faults unless OSXSAVE is set, so the test above
    // must come first.
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 0x6u) != 0x6u) return found;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return found;
    found.avx2 = (b & bit_AVX2) != 0;
    // By now b holds leaf 7's feature bits, while low still holds XCR0: low = 0x07 passes the 0x6
    // test but not 0xE0, which leaves AVX2 alone.
    found.avx512 = found.avx2 && (b & bit_AVX512F) != 0 && (b & bit_AVX512DQ) != 0 && (low & 0xE0u) == 0xE0u;
    return found;
}
#endif

void TransformRowPlain(const BlendInfo& info, const PF_PixelFloat* in, PF_PixelFloat* out, int32_t count) {
    void* refcon = const_cast<BlendInfo*>(&info);
    for (int32_t x = 0; x < count; ++x)
        Blend_BGRA_4444_32f(refcon, x, 0, const_cast<PF_PixelFloat*>(in + x), out + x);
}

// The kernels step four floats per pixel, so this view relies on PF_PixelFloat being exactly four
// packed floats.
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
        case RowKernel::AVX512:
            return "AVX512";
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
            return ProcessorInstructions().avx2;
        case RowKernel::AVX512:
            return ProcessorInstructions().avx512;
#else
        case RowKernel::SSE2:
        case RowKernel::AVX2:
        case RowKernel::AVX512:
            return false;
#endif
    }
    return false;
}

RowKernel FastestRowKernel() {
#if defined(DRELMO_X86_ROW_KERNELS)
    const Instructions found = ProcessorInstructions();
    // The widest set is tested first, because avx512 is set only together with avx2.
    return found.avx512 ? RowKernel::AVX512 : found.avx2 ? RowKernel::AVX2 : RowKernel::SSE2;
#else
    return RowKernel::Plain;
#endif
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
        case RowKernel::AVX512:
            avx512::TransformRow(info, Floats(in), Floats(out), count);
            return;
#else
        case RowKernel::SSE2:
        case RowKernel::AVX2:
        case RowKernel::AVX512:
            break;
#endif
        case RowKernel::Plain:
            break;
    }
    // Plain, a kernel this build lacks and a value outside the enum all end up here.
    TransformRowPlain(info, in, out, count);
}

}  // namespace drelmo
