// The engine on its own: building the curve, and the transform per pixel.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/ToneEngine.h"

namespace {

void BuildCurveAtQuality(benchmark::State& state) {
    const int32_t points = CurvePointsForQuality(static_cast<int32_t>(state.range(0)));
    float table[CURVE_TABLE_SIZE];
    for (auto _ : state) {
        const CurveSlopes slopes =
            BuildCurve(points, 0.42f, 0.40f, 0.38f, 40, 0.8, 0.15, 0.25, false, false, std::sin, std::cos, table);
        benchmark::DoNotOptimize(slopes);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(points) + " points");
}
BENCHMARK(BuildCurveAtQuality)->Name("BuildCurve/quality")->DenseRange(1, 5);

struct Record {
    float table[CURVE_TABLE_SIZE];
    BlendInfo info{};
    Record(double contrast, float gamma, int32_t blend) {
        info.gamma = gamma;
        info.gain = 1.0f;
        info.numPoints = 256;
        const CurveSlopes s = BuildCurve(256, 0.42f, 0.42f, 0.42f, contrast, 0.8, 0.1, 0.1, false, false, std::sin,
                                         std::cos, table);
        info.curve = table;
        info.contrast = static_cast<float>(contrast);
        info.amount = BlendAmount(blend);
        info.shadowSlope = s.shadowSlope;
        info.highlightSlope = s.highlightSlope;
    }
};

void BlendFloatPerPixel(benchmark::State& state, double contrast, float gamma, int32_t blend, bool hostile) {
    Record record(contrast, gamma, blend);
    std::vector<PF_PixelFloat> in(4096), out(4096);
    std::mt19937 random(3);
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), -0.3f, 1.7f, 1e30f};
    for (auto& p : in) {
        p = {1.0f, float(random() % 1000) / 999.0f, float(random() % 1000) / 999.0f, float(random() % 1000) / 999.0f};
        if (hostile && random() % 4 == 0) p.red = odd[random() % 6];
    }
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); ++i) Blend_Float(&record.info, 0, 0, &in[i], &out[i]);
        benchmark::ClobberMemory();
    }
    state.counters["ns/pixel"] = benchmark::Counter(double(in.size()) * state.iterations() * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BlendFloatPerPixel, default, 0.0, 1.0f, 0, false)->Name("Blend_Float/default");
BENCHMARK_CAPTURE(BlendFloatPerPixel, contrast, 40.0, 1.0f, 0, false)->Name("Blend_Float/contrast");
BENCHMARK_CAPTURE(BlendFloatPerPixel, gamma, 40.0, 1.8f, 0, false)->Name("Blend_Float/gamma");
BENCHMARK_CAPTURE(BlendFloatPerPixel, blend, 40.0, 1.0f, 35 << 16, false)->Name("Blend_Float/blend");
BENCHMARK_CAPTURE(BlendFloatPerPixel, hostile, 40.0, 1.0f, 0, true)->Name("Blend_Float/hostile");

}  // namespace

namespace {

// The 8-bit adapter on its own, called directly rather than through a host.
void Blend8PerPixel(benchmark::State& state, double contrast, float gamma) {
    Record record(contrast, gamma, 0);
    std::vector<PF_Pixel> in(1 << 16), out(1 << 16);
    std::mt19937 random(3);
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
