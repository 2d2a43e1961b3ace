// The engine on its own: building the curve, and the transform per pixel.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/ToneEngine.h"

namespace {

void BuildCurveAtQuality(benchmark::State& state) {
    // The benchmark's argument is a quality setting, not a point count. The engine maps it to
    // points, and the label shows the result.
    const int32_t points = CurvePointsForQuality(static_cast<int32_t>(state.range(0)));
    float table[CURVE_TABLE_SIZE];
    for (auto _ : state) {
        const CurveSlopes slopes =
            BuildCurve(points, 0.42f, 0.40f, 0.38f, 40, 0.8, 0.15, 0.25, false, false, std::sin, std::cos, table);
        // Nothing reads the slopes or the table afterwards. These two calls keep the optimiser
        // from treating the work as dead and dropping it from the loop.
        benchmark::DoNotOptimize(slopes);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(points) + " points");
}
BENCHMARK(BuildCurveAtQuality)->Name("BuildCurve/quality")->DenseRange(1, 5);

// A filled-in BlendInfo together with the curve table it points to. Since info.curve holds the
// address of this object's own table, a copied Record would still point into the one it came from.
// Build it in place and pass only the address of info.
struct Record {
    float table[CURVE_TABLE_SIZE];
    BlendInfo info{};
    Record(double contrast, float gamma, int32_t blend) {
        info.gamma = gamma;
        info.gain = 1.0f;
        // Must equal the point count given to BuildCurve below, since the table is filled for that
        // many points.
        info.numPoints = 256;
        const CurveSlopes s = BuildCurve(256, 0.42f, 0.42f, 0.42f, contrast, 0.8, 0.1, 0.1, false, false, std::sin,
                                         std::cos, table);
        info.curve = table;
        info.contrast = static_cast<float>(contrast);
        info.amount = BlendAmount(blend);
        // The slopes come from the same BuildCurve call as the table, so curve and slopes describe
        // one contrast setting. Changing the contrast means building all of them again.
        info.shadowSlope = s.shadowSlope;
        info.highlightSlope = s.highlightSlope;
    }
};

// Times Blend_Float over a block of 4096 pixels, calling it once per pixel with the position fixed
// at 0, 0. The record and the input are made before the loop, so neither is part of the time.
void BlendFloatPerPixel(benchmark::State& state, double contrast, float gamma, int32_t blend, bool hostile) {
    Record record(contrast, gamma, blend);
    std::vector<PF_PixelFloat> in(4096), out(4096);
    std::mt19937 random(3);
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), -0.3f, 1.7f, 1e30f};
    for (auto& p : in) {
        p = {1.0f, float(random() % 1000) / 999.0f, float(random() % 1000) / 999.0f, float(random() % 1000) / 999.0f};
        // About a quarter of the pixels get a NaN, an infinity or an out-of-range red, which makes
        // any slower path for such values show in the average.
        if (hostile && random() % 4 == 0) p.red = odd[random() % 6];
    }
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); ++i) Blend_Float(&record.info, 0, 0, &in[i], &out[i]);
        benchmark::ClobberMemory();
    }
    // The counter holds pixels in units of 1e9. kIsRate divides it by the measured seconds and
    // kInvert turns it over, which leaves nanoseconds per pixel. For example, 4096 pixels over
    // 1000 iterations give 0.004096; in 0.02 s that is a rate of 0.2048, and its inverse is 4.88
    // ns.
    state.counters["ns/pixel"] = benchmark::Counter(double(in.size()) * state.iterations() * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BlendFloatPerPixel, default, 0.0, 1.0f, 0, false)->Name("Blend_Float/default");
BENCHMARK_CAPTURE(BlendFloatPerPixel, contrast, 40.0, 1.0f, 0, false)->Name("Blend_Float/contrast");
// Contrast stays at 40 here, so the difference from the contrast case is the price of the gamma
// step.
BENCHMARK_CAPTURE(BlendFloatPerPixel, gamma, 40.0, 1.8f, 0, false)->Name("Blend_Float/gamma");
// The blend is 16.16 fixed point, 35.0 here, and Record passes it through BlendAmount.
BENCHMARK_CAPTURE(BlendFloatPerPixel, blend, 40.0, 1.0f, 35 << 16, false)->Name("Blend_Float/blend");
BENCHMARK_CAPTURE(BlendFloatPerPixel, hostile, 40.0, 1.0f, 0, true)->Name("Blend_Float/hostile");

}  // namespace

namespace {

// The 8-bit adapter on its own, called directly rather than through a host.
void Blend8PerPixel(benchmark::State& state, double contrast, float gamma) {
    Record record(contrast, gamma, 0);
    std::vector<PF_Pixel> in(1 << 16), out(1 << 16);
    std::mt19937 random(3);
    // The conversion keeps the low eight bits of each draw, so all codes from 0 to 255 occur.
    // Alpha is fixed at 255.
    for (auto& p : in) p = {255, A_u_char(random()), A_u_char(random()), A_u_char(random())};
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); ++i) Blend_8(&record.info, 0, 0, &in[i], &out[i]);
        benchmark::ClobberMemory();
    }
    state.counters["ns/pixel"] = benchmark::Counter(double(in.size()) * state.iterations() * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(Blend8PerPixel, default, 0.0, 1.0f)->Name("Blend_8/default");
BENCHMARK_CAPTURE(Blend8PerPixel, contrast, 40.0, 1.0f)->Name("Blend_8/contrast");

}  // namespace

namespace {

// The float row kernels on their own, each that this processor runs, over rows of
// a 2160p frame's width.
void BlendRowKernel(benchmark::State& state, drelmo::RowKernel kernel, double contrast, float gamma, bool hostile) {
    // Asked before anything is allocated or run, because a kernel the processor does not support
    // must not be called. The benchmark then shows as an error line instead of a time.
    if (!drelmo::RowKernelRuns(kernel)) {
        state.SkipWithError("this processor does not run it");
        return;
    }
    Record record(contrast, gamma, 0);
    constexpr size_t WIDTH = 3840;
    // Sixteen rows of 3840 pixels, 61440 in all, stored without gaps, so that row and row + WIDTH
    // are neighbours.
    std::vector<PF_PixelFloat> in(WIDTH * 16), out(in.size());
    std::mt19937 random(3);
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), -0.3f, 1.7f, 1e30f};
    for (auto& p : in) {
        // The kernel reads these structs as BGRA, so the 1.0 for alpha goes last, unlike in
        // BlendFloatPerPixel, where it goes first. By the same shift the member called green,
        // third in the struct, is the red channel to the kernel.
        p = {float(random() % 1000) / 999.0f, float(random() % 1000) / 999.0f, float(random() % 1000) / 999.0f, 1.0f};
        if (hostile && random() % 4 == 0) p.green = odd[random() % 6];
    }
    for (auto _ : state) {
        // One kernel call covers a full row, so the cost of entering the kernel is spread over
        // 3840 pixels.
        for (size_t row = 0; row < in.size(); row += WIDTH)
            drelmo::BlendRow_BGRA_4444_32f(kernel, record.info, &in[row], &out[row], int32_t(WIDTH));
        benchmark::ClobberMemory();
    }
    state.counters["ns/pixel"] = benchmark::Counter(double(in.size()) * state.iterations() * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The kernels are listed in an array, which the BENCHMARK macros cannot loop over, so they are
// registered by hand. The constant exists to run this lambda during static initialisation, before
// main starts the benchmarks.
const bool rowKernelsRegistered = [] {
    for (drelmo::RowKernel kernel : drelmo::ROW_KERNELS) {
        const std::string name = std::string("BlendRow_BGRA_4444_32f/") + drelmo::RowKernelName(kernel);
        benchmark::RegisterBenchmark((name + "/default").c_str(), BlendRowKernel, kernel, 0.0, 1.0f, false);
        benchmark::RegisterBenchmark((name + "/contrast").c_str(), BlendRowKernel, kernel, 40.0, 1.0f, false);
        benchmark::RegisterBenchmark((name + "/gamma").c_str(), BlendRowKernel, kernel, 40.0, 1.8f, false);
        benchmark::RegisterBenchmark((name + "/hostile").c_str(), BlendRowKernel, kernel, 40.0, 1.0f, true);
    }
    return true;
}();

// The other two integer adapters, as Blend_8 above.
template <typename Pixel, PF_Err (*Adapter)(void*, int32_t, int32_t, Pixel*, Pixel*)>
void AdapterPerPixel(benchmark::State& state, double contrast, uint32_t maximum) {
    Record record(contrast, 1.0f, 0);
    std::vector<Pixel> in(1 << 16), out(1 << 16);
    std::mt19937 random(3);
    for (auto& p : in) {
        using Code = decltype(p.red);
        // The remainder is taken by maximum + 1 so that the top code can occur: 32768 gives 0 to
        // 32768, and 255 gives 0 to 255.
        p = {Code(maximum), Code(random() % (maximum + 1)), Code(random() % (maximum + 1)), Code(random() % (maximum + 1))};
    }
    for (auto _ : state) {
        // Adapter is a template argument, so the call target is known at compile time and no
        // function pointer is loaded for each pixel.
        for (size_t i = 0; i < in.size(); ++i) Adapter(&record.info, 0, 0, &in[i], &out[i]);
        benchmark::ClobberMemory();
    }
    state.counters["ns/pixel"] = benchmark::Counter(double(in.size()) * state.iterations() * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Registered through an initialiser like the row kernels. The last argument is the largest channel
// code of the pixel type and has to match it.
const bool adaptersRegistered = [] {
    benchmark::RegisterBenchmark("Blend_16/contrast", AdapterPerPixel<PF_Pixel16, Blend_16>, 40.0, 32768u);
    benchmark::RegisterBenchmark("Blend_BGRA_4444_8u/contrast", AdapterPerPixel<PF_Pixel, Blend_BGRA_4444_8u>, 40.0,
                                 255u);
    return true;
}();

}  // namespace
