// Whole frames through the plug-in module in the simulated host, every layout, at
// 1, 2, 4 and all threads, beside a plain copy of the same frame on the same
// threads: the floor for any render that reads and writes every pixel. Beside them
// the host's own floor: frames through a module whose pixel function only copies,
// so that what it costs is the iteration suite's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/BenchFrames.h"

namespace {

using namespace bench;

struct FrameSize {
    const char* name;
    A_long width, height;
};
// The caches below use the name pointer itself as a key, not its text. That works because the
// benchmarks pass on copies of these entries, which carry the same pointers.
const FrameSize SIZES[] = {{"1080p", 1920, 1080}, {"2160p", 3840, 2160}};

struct Path {
    const char* name;
    PixelLayout layout;
    HostApp app;
};
// Each layout is paired with the application whose worlds use it, and HostFor starts a host of
// that kind.
const Path PATHS[] = {{"AE_8", PixelLayout::ARGB8, HostApp::AfterEffects},
                      {"AE_16", PixelLayout::ARGB16, HostApp::AfterEffects},
                      {"PPro_BGRA_8u", PixelLayout::BGRA8, HostApp::PremierePro},
                      {"PPro_BGRA_32f", PixelLayout::BGRA32F, HostApp::PremierePro}};

// Loads a module once per path. The static map holds a reference until the program ends, so hosts
// with different thread counts share one loaded module.
std::shared_ptr<const EffectModule> Module(const char* path) {
    static std::map<std::string, std::shared_ptr<const EffectModule>> modules;
    auto& module = modules[path];
    if (!module) module = std::make_shared<const EffectModule>(path);
    return module;
}

// Keeps one host for each application, thread count and module, set up on first use, global setup
// before parameters. The reference stays valid because entries are not removed. Parameters also
// persist in the host, which is why a render benchmark has to apply its look first.
SimulatedHost& HostFor(HostApp app, int threads, const char* module = DRELMO_MODULE) {
    static std::map<std::tuple<HostApp, int, std::string>, std::unique_ptr<SimulatedHost>> hosts;
    auto& host = hosts[{app, threads, module}];
    if (!host) {
        host = std::make_unique<SimulatedHost>(app, Module(module), threads);
        host->GlobalSetup();
        host->ParamsSetup();
    }
    return *host;
}

// Frames are made once and kept; filling 8 million pixels takes longer than
// rendering them.
World& Frame(PixelLayout layout, const FrameSize& size, bool hostile, bool output) {
    static std::map<std::tuple<int, const char*, bool, bool>, std::unique_ptr<World>> frames;
    auto& frame = frames[{int(layout), size.name, hostile, output}];
    if (!frame) {
        // The 64 adds padding bytes after each row, so a row is longer than its pixels and code
        // has to step by row address.
        frame = std::make_unique<World>(layout, size.width, size.height, 64);
        // An output frame is left unfilled, since the render or copy overwrites it. A hostile
        // input has odd values in about one pixel of eight.
        if (!output) Fill(*frame, hostile ? 8 : 0);
    }
    return *frame;
}

// A plain copy of every row, split into bands of whole rows and at least 16384
// pixels on the pool's threads.
void CopyFrame(ThreadPool& pool, const World& in, World& out) {
    // The division rounds down: at 1920 pixels wide a band is 8 rows, or 15360 pixels, and a
    // 1080-row frame makes 135 bands. The maximum keeps one row per band for frames wider than
    // 16384.
    const A_long rowsPerBand = std::max<A_long>(1, 16384 / in.Width());
    const int bands = int((in.Height() + rowsPerBand - 1) / rowsPerBand);
    const size_t rowLength = size_t(in.Width()) * BytesPerPixel(in.Layout());
    auto band = [&](int index, int) {
        // The band count is rounded up, so the last band may reach past the frame and is cut off
        // at its height.
        const A_long top = A_long(index) * rowsPerBand, bottom = std::min(top + rowsPerBand, in.Height());
        for (A_long y = top; y < bottom; ++y) std::memcpy(out.PixelAddress(0, y), in.PixelAddress(0, y), rowLength);
    };
    pool.Run(bands, band);
}

// Measures the plain copy once for each layout, size and thread count, and returns the stored
// value afterwards, so all benchmarks of a group are divided by the same figure.
double CopySeconds(const Path& path, const FrameSize& size, int threads) {
    static std::map<std::tuple<int, const char*, int>, double> measured;
    double& seconds = measured[{int(path.layout), size.name, threads}];
    // A new map entry starts at zero, which stands for not measured yet.
    if (seconds == 0) {
        ThreadPool& pool = HostFor(path.app, threads).Pool();
        World& in = Frame(path.layout, size, false, false);
        World& out = Frame(path.layout, size, false, true);
        // An untimed copy comes first, so that touching the memory for the first time and waking
        // the threads stay out of the figures.
        CopyFrame(pool, in, out);
        double best = 1e9;
        for (int i = 0; i < 7; ++i) {
            const auto start = std::chrono::steady_clock::now();
            CopyFrame(pool, in, out);
            // The fastest of seven is kept, as disturbances only add time. A steady floor matters
            // because every ratio depends on it.
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        seconds = best;
    }
    return seconds;
}

void SetCounters(benchmark::State& state, const FrameSize& size, double perFrame, double copy) {
    state.counters["Mpix/s"] = benchmark::Counter(double(size.width) * size.height * 1e-6 * state.iterations(),
                                                  benchmark::Counter::kIsRate);
    // A render of 6 ms beside a copy of 2 ms shows as 3.00.
    state.counters["x_copy"] = perFrame / copy;
}

// Renders the frame as long as the benchmark runs; the seconds per frame.
double SecondsPerRender(benchmark::State& state, SimulatedHost& host, World& in, World& out) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (host.Render(in, out) != PF_Err_NONE) state.SkipWithError("render failed");
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           double(state.iterations());
}

void RenderFrameBench(benchmark::State& state, Path path, FrameSize size, int threads, Look look, bool hostile) {
    SimulatedHost& host = HostFor(path.app, threads);
    // Has to come before the render: the host is shared by all looks with this thread count and
    // still holds the values of the last one.
    Apply(look, host.Params());
    World& in = Frame(path.layout, size, hostile, false);
    World& out = Frame(path.layout, size, false, true);
    // Taken before the timed loop, so a first measurement of the copy does not count towards the
    // render. It uses the ordinary frame even for a hostile run.
    const double copy = CopySeconds(path, size, threads);
    SetCounters(state, size, SecondsPerRender(state, host, in, out), copy);
}

// The copy-only module: time per frame beside the plain copy, and per pixel.
void HostFloorBench(benchmark::State& state, Path path, FrameSize size, int threads) {
    // Naming the other module gives a separate host from the plug-in's, with the same application
    // and thread count.
    SimulatedHost& host = HostFor(path.app, threads, COPY_MODULE);
    World& in = Frame(path.layout, size, false, false);
    World& out = Frame(path.layout, size, false, true);
    const double copy = CopySeconds(path, size, threads);
    const double perFrame = SecondsPerRender(state, host, in, out);
    SetCounters(state, size, perFrame, copy);
    // Wall time over the whole frame, not the work of one thread: 4.1472 ms for the 8294400 pixels
    // of 2160p is 0.5 ns, however many threads shared it.
    state.counters["ns/pixel"] = perFrame * 1e9 / (double(size.width) * size.height);
}

void CopyBench(benchmark::State& state, Path path, FrameSize size, int threads) {
    // Borrows the pool of the host that renders the same path, so copy and render run on the same
    // threads.
    ThreadPool& pool = HostFor(path.app, threads).Pool();
    World& in = Frame(path.layout, size, false, false);
    World& out = Frame(path.layout, size, false, true);
    for (auto _ : state) {
        CopyFrame(pool, in, out);
        benchmark::ClobberMemory();
    }
    state.counters["Mpix/s"] = benchmark::Counter(double(size.width) * size.height * 1e-6 * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}

// hardware_concurrency may return 0 when the count is unknown, and a host needs at least one
// thread.
int AllThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

std::vector<int> ThreadCounts() {
    std::vector<int> counts = {1, 2, 4};
    // Adds the full count only when it is new, as a repeat would register the same benchmark
    // twice. With 16 threads the list is 1, 2, 4, 16; with 4 it stays 1, 2, 4.
    if (std::find(counts.begin(), counts.end(), AllThreads()) == counts.end()) counts.push_back(AllThreads());
    return counts;
}

// Builds the full set of combinations during static initialisation, before main runs the
// benchmarks. The value itself carries no information.
const bool registered = [] {
    for (const FrameSize& size : SIZES)
        for (const Path& path : PATHS) {
            // The float row walk runs on the calling thread, whatever the host has.
            const bool walk = path.layout == PixelLayout::BGRA32F;
            for (int threads : walk ? std::vector<int>{1} : ThreadCounts()) {
                const std::string suffix = std::string(path.name) + "/" + size.name + "/threads:" + std::to_string(threads);
                benchmark::RegisterBenchmark(("Copy/" + suffix).c_str(), CopyBench, path, size, threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
                std::vector<Look> looks = {Look::Default, Look::Contrast};
                // The two extra looks run on one thread only, which keeps the list short while
                // still showing their cost per pixel.
                if (threads == 1) looks.insert(looks.end(), {Look::Gamma, Look::PartialBlend});
                for (Look look : looks)
                    benchmark::RegisterBenchmark(("Render/" + suffix + "/" + LookName(look)).c_str(), RenderFrameBench,
                                                 path, size, threads, look, false)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                // Fill can place NaN and infinity only where the channels are floats, so the
                // hostile case is limited to the float path.
                if (walk)
                    benchmark::RegisterBenchmark(("Render/" + suffix + "/hostile").c_str(), RenderFrameBench, path,
                                                 size, threads, Look::Contrast, true)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                // The copy module registers only BGRA 8-bit under Premiere Pro, so the float path
                // has no host floor. For the others the two ends of the thread range are measured.
                if (!walk && (threads == 1 || threads == AllThreads()))
                    benchmark::RegisterBenchmark(("HostFloor/" + suffix).c_str(), HostFloorBench, path, size, threads)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
            }
        }
    return true;
}();

}  // namespace
