// The float row kernels against the plain form, pixel by pixel, over rows of every
// length around a vector's width, in place and not, for each kernel this build
// holds that this processor runs.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/FloatRows.h"
#include "tests/engine/PlainForm.h"

namespace {

using namespace plain;
using drelmo::RowKernel;

// Channels of every kind: in-range values, exact curve positions and 8-bit codes,
// values just past the ends, the hostile values (NaN of both signs and with
// payloads, infinities, huge, tiny), and any bit pattern at all.
std::vector<PF_PixelFloat> MixedPixels(size_t count, int32_t numPoints, uint32_t seed) {
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                             std::bit_cast<float>(0x7FC12345u), std::bit_cast<float>(0xFF812345u),
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             -0.5f, -0.0f, 0.0f, 1.0f, 1.75f, 1e30f, -1e30f, 3e-42f, -3e-42f};
    std::mt19937 random(seed);
    const auto channel = [&](uint32_t kind) -> float {
        switch (kind) {
            case 0:
                return hostile[random() % (sizeof hostile / sizeof hostile[0])];
            case 1:
                return std::bit_cast<float>(static_cast<uint32_t>(random()));
            case 2:
                return static_cast<float>(random() % 256) / 255.0f;
            case 3:
                return static_cast<float>(random() % uint32_t(numPoints)) / static_cast<float>(numPoints - 1);
            default:
                return std::uniform_real_distribution<float>(-0.1f, 1.23f)(random);
        }
    };
    std::vector<PF_PixelFloat> pixels(count);
    for (PF_PixelFloat& p : pixels) {
        // Mostly ordinary pixels, so that each part of the curve is well covered;
        // one in four has a channel of another kind, one in eight is grey.
        const uint32_t roll = random() % 8;
        const uint32_t kind = roll == 0 ? random() % 4 : 4;
        p.alpha = std::bit_cast<float>(static_cast<uint32_t>(random()));  // slot 0: blue
        p.red = channel(kind);                                            // slot 1: green
        p.green = channel(roll == 1 ? random() % 4 : 4);                  // slot 2: red
        p.blue = std::bit_cast<float>(static_cast<uint32_t>(random()));   // slot 3: alpha
        p.alpha = channel(roll == 2 ? random() % 4 : 4);
        if (roll == 3) p.red = p.green = p.alpha;
    }
    // The first pixels: every combination of a few telling values in red, green and
    // blue (lightness exactly 0 with colour, at black and white, infinities and NaN).
    const float telling[] = {-0.5f, -0.0f, 0.0f, 0.5f, 1.0f, 2.0f, 1e30f, -1e30f,
                             std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    size_t at = 0;
    for (float r : telling)
        for (float g : telling)
            for (float b : telling)
                if (at < count) pixels[at++] = {b, g, r, 1.0f};
    return pixels;
}

// What the plain form gives for one BGRA pixel, in memory order.
PF_PixelFloat PlainBgra(const BlendInfo& info, const PF_PixelFloat& bgra) {
    const PF_PixelFloat argb{bgra.blue, bgra.green, bgra.red, bgra.alpha};
    const PF_PixelFloat result = PlainTransform(info, argb);
    return {result.blue, result.green, result.red, result.alpha};
}

std::string Show(const PF_PixelFloat& p) {
    char text[160];
    std::snprintf(text, sizeof text, "B %a (%08x) G %a (%08x) R %a (%08x) A %08x", p.alpha,
                  std::bit_cast<uint32_t>(p.alpha), p.red, std::bit_cast<uint32_t>(p.red), p.green,
                  std::bit_cast<uint32_t>(p.green), std::bit_cast<uint32_t>(p.blue));
    return text;
}

class RowKernels : public testing::TestWithParam<RowKernel> {};

TEST_P(RowKernels, GiveThePlainFormsBitsForEveryPixel) {
    const RowKernel kernel = GetParam();
    if (!drelmo::RowKernelRuns(kernel)) GTEST_SKIP() << drelmo::RowKernelName(kernel) << " does not run here";
    constexpr size_t PIXELS = 2'000'000;
    uint32_t seed = 41;
    for (const Record& record : Records()) {
        const std::vector<PF_PixelFloat> in = MixedPixels(PIXELS, record.info.numPoints, seed++);
        std::vector<PF_PixelFloat> out(PIXELS), inPlace = in;
        // Rows of 1 to 37 pixels, so that every remainder after whole groups occurs.
        size_t at = 0;
        for (int32_t length = 1; at < PIXELS; length = length % 37 + 1) {
            const int32_t count = static_cast<int32_t>(std::min<size_t>(size_t(length), PIXELS - at));
            drelmo::BlendRow_BGRA_4444_32f(kernel, record.info, &in[at], &out[at], count);
            drelmo::BlendRow_BGRA_4444_32f(kernel, record.info, &inPlace[at], &inPlace[at], count);
            at += size_t(count);
        }
        for (size_t i = 0; i < PIXELS; ++i) {
            const PF_PixelFloat want = PlainBgra(record.info, in[i]);
            ASSERT_TRUE(SamePixel(out[i], want)) << "pixel " << i << ": " << Show(in[i]) << "\n gave " << Show(out[i])
                                                 << "\n want " << Show(want);
            ASSERT_TRUE(SamePixel(inPlace[i], want)) << "in place, pixel " << i << ": " << Show(in[i]);
        }
    }
}

TEST_P(RowKernels, LeavePixelsBeyondTheCountAlone) {
    const RowKernel kernel = GetParam();
    if (!drelmo::RowKernelRuns(kernel)) GTEST_SKIP() << drelmo::RowKernelName(kernel) << " does not run here";
    const std::vector<Record> records = Records();
    const BlendInfo& info = records[1].info;
    const std::vector<PF_PixelFloat> in = MixedPixels(40, info.numPoints, 7);
    for (int32_t count : {0, -3, 1, 3, 4, 5, 8, 9, 17}) {
        std::vector<PF_PixelFloat> out(40, PF_PixelFloat{-7.0f, -7.0f, -7.0f, -7.0f});
        drelmo::BlendRow_BGRA_4444_32f(kernel, info, in.data(), out.data(), count);
        for (int32_t i = std::max(count, 0); i < 40; ++i)
            ASSERT_EQ(out[size_t(i)].blue, -7.0f) << "count " << count << ", pixel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(EachKernel, RowKernels, testing::ValuesIn(drelmo::ROW_KERNELS),
                         [](const testing::TestParamInfo<RowKernel>& kernel) {
                             return std::string(drelmo::RowKernelName(kernel.param));
                         });

TEST(RowKernelChoice, FollowsWhatTheProcessorReports) {
    EXPECT_TRUE(drelmo::RowKernelRuns(RowKernel::Plain));
#if defined(__x86_64__)
    EXPECT_TRUE(drelmo::RowKernelRuns(RowKernel::SSE2));
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    EXPECT_EQ(drelmo::RowKernelRuns(RowKernel::AVX2), avx2);
    EXPECT_EQ(drelmo::RowKernelRuns(RowKernel::AVX512), avx512);
    EXPECT_EQ(drelmo::FastestRowKernel(), avx512 ? RowKernel::AVX512 : avx2 ? RowKernel::AVX2 : RowKernel::SSE2);
#else
    EXPECT_EQ(drelmo::FastestRowKernel(), RowKernel::Plain);
#endif
}

}  // namespace
