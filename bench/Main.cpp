// Runs the benchmarks and prints one short line each: time per run, megapixels per
// second and, for renders, the time as a multiple of a plain copy of the frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

class ShortTable : public benchmark::BenchmarkReporter {
public:
    // The library calls this before the first result, which makes it the place for the column
    // headings. Returning false would stop the run.
    bool ReportContext(const Context& context) override {
        std::printf("%d cores at %.0f MHz\n", context.cpu_info.num_cpus, context.cpu_info.cycles_per_second / 1e6);
        std::printf("%-62s %12s %10s %8s\n", "benchmark", "time", "Mpix/s", "x copy");
        return true;
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // A skipped or failed benchmark has no meaningful time, so it gets its message and the
            // table goes on.
            if (run.error_occurred) {
                std::printf("%-62s error: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
                continue;
            }
            // Wall-clock time per iteration, already in the benchmark's own unit.
            const double time = run.GetAdjustedRealTime();
            std::string unit = benchmark::GetTimeUnitString(run.time_unit);
            std::string rate = "", ratio = "";
            // A counter the benchmark did not set leaves its column blank rather than showing
            // zero.
            if (auto c = run.counters.find("Mpix/s"); c != run.counters.end()) rate = Format("%.1f", c->second.value);
            if (auto c = run.counters.find("x_copy"); c != run.counters.end()) ratio = Format("%.2f", c->second.value);
            // Looked up last, so it replaces the megapixel rate in the shared column when a
            // benchmark sets both.
            if (auto c = run.counters.find("ns/pixel"); c != run.counters.end())
                rate = Format("%.2f ns/px", c->second.value);
            std::printf("%-62s %9.3f %-2s %10s %8s\n", run.benchmark_name().c_str(), time, unit.c_str(), rate.c_str(),
                        ratio.c_str());
            // Shows each line as it is ready, even when the output goes to a pipe.
            std::fflush(stdout);
        }
    }

private:
    static std::string Format(const char* format, double value) {
        char text[32];
        std::snprintf(text, sizeof text, format, value);
        return text;
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize takes out the flags it knows, so whatever is left was mistyped or is not
    // supported.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ShortTable table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}
