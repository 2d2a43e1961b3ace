// A peer: OpenColorIO's exposure-contrast CPU processor, contrast about a pivot,
// on the same float frame and thread as the float row walk.
#include <OpenColorIO/OpenColorIO.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace OCIO = OCIO_NAMESPACE;

namespace {

// Measures one thread applying the transform to a packed RGBA float frame. The processor is built
// before any timing, so only its work on pixels counts.
void OcioExposureContrast(benchmark::State& state, int width, int height) {
    std::vector<float> frame(size_t(width) * height * 4), copy(frame.size());
    std::mt19937 random(5);
    for (float& c : frame) c = std::uniform_real_distribution<float>(0, 1)(random);
    auto transform = OCIO::ExposureContrastTransform::Create();
    transform->setStyle(OCIO::EXPOSURE_CONTRAST_LINEAR);
    transform->setContrast(1.4);
    transform->setPivot(0.18);
    const OCIO::ConstCPUProcessorRcPtr cpu = OCIO::Config::CreateRaw()->getProcessor(transform)->getDefaultCPUProcessor();
    // The copy of the same frame on the same thread, for the ratio.
    double copySeconds = 1e9;
    // Keeps the fastest of five copies, because interruptions by other work can only make a copy
    // slower.
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), frame.data(), frame.size() * sizeof(float));
        copySeconds = std::min(copySeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // apply changes the image in place, so each iteration starts again from the untouched
        // frame; otherwise the contrast would pile up from one iteration to the next. This copy is
        // part of the measured time.
        std::memcpy(copy.data(), frame.data(), frame.size() * sizeof(float));
        OCIO::PackedImageDesc image(copy.data(), width, height, 4);
        cpu->apply(image);
        benchmark::ClobberMemory();
    }
    // Timed separately from the library, because the ratio needs the seconds per frame as a number
    // while the benchmark is still running.
    const double perFrame =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    state.counters["Mpix/s"] = benchmark::Counter(double(width) * height * 1e-6 * state.iterations(),
                                                  benchmark::Counter::kIsRate);
    // A frame of 35 ms against a copy of 10 ms gives 3.5, and that includes the copy made in each
    // iteration.
    state.counters["x_copy"] = perFrame / copySeconds;
}

BENCHMARK_CAPTURE(OcioExposureContrast, 1080p, 1920, 1080)
    ->Name("Peer/OpenColorIO_exposure_contrast/1080p/threads:1")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(OcioExposureContrast, 2160p, 3840, 2160)
    ->Name("Peer/OpenColorIO_exposure_contrast/2160p/threads:1")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
