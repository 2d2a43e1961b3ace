// What a host does at scale: several frames rendered at once from several threads,
// each with its own host state, worlds and parameters, and long runs of renders.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/host/DrelmoHost.h"

namespace {

using namespace drelmo_test;

struct Job {
    PixelLayout layout;
    Settings settings;
    uint32_t seed;
};

std::vector<Job> Jobs() {
    std::vector<Job> jobs;
    const PixelLayout layouts[] = {PixelLayout::ARGB8, PixelLayout::ARGB16, PixelLayout::BGRA8, PixelLayout::BGRA32F};
    for (int i = 0; i < 8; ++i) {
        Settings s;
        s.quality = 1 + i % 5;
        s.contrast = -80 + 23 * i;
        s.gamma = 0.6 + 0.2 * i;
        s.pivot = {255, A_u_char(40 + 25 * i), A_u_char(90 + 10 * i), A_u_char(200 - 20 * i)};
        s.blend = (i % 3) * (20 << 16);
        s.clampWhite = i % 2;
        jobs.push_back({layouts[i % 4], s, uint32_t(100 + i)});
    }
    return jobs;
}

// Renders the job's frame `repeat` times on a host of its own.
std::vector<uint8_t> RenderJob(const Job& job, int repeat, int threads) {
    auto host = ReadyHost(AppFor(job.layout), threads);
    job.settings.ApplyTo(host->Params());
    World input = FilledWorld(job.layout, 160, 120, 8, job.seed);
    World output(job.layout, 160, 120, 4);
    std::vector<uint8_t> first;
    for (int r = 0; r < repeat; ++r) {
        EXPECT_EQ(host->Render(input, output), PF_Err_NONE);
        if (r == 0) first = output.PixelBytes();
        EXPECT_EQ(output.PixelBytes(), first) << "repeat " << r;
    }
    EXPECT_TRUE(output.GuardsIntact());
    EXPECT_EQ(host->OpenSuites(), 0);
    return first;
}

TEST(Concurrency, ParallelRendersMatchSequentialOnes) {
    const auto jobs = Jobs();
    std::vector<std::vector<uint8_t>> sequential;
    for (const Job& job : jobs) sequential.push_back(RenderJob(job, 1, 1));

    std::vector<std::vector<uint8_t>> parallel(jobs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); ++i)
        threads.emplace_back([&, i] { parallel[i] = RenderJob(jobs[i], 3, 3); });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(parallel[i], sequential[i]) << "job " << i;
}

// Hundreds of renders through every path; the address build's leak checker sees
// anything a render keeps.
TEST(Concurrency, LongRunsOfRendersKeepNothing) {
    const auto jobs = Jobs();
    for (const Job& job : jobs) {
        auto host = ReadyHost(AppFor(job.layout), 2);
        job.settings.ApplyTo(host->Params());
        World input = FilledWorld(job.layout, 24, 16, 4, job.seed), output(job.layout, 24, 16);
        for (int r = 0; r < 60; ++r) ASSERT_EQ(host->Render(input, output), PF_Err_NONE);
        EXPECT_EQ(host->OpenSuites(), 0);
    }
}

}  // namespace
