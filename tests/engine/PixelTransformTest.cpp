// Blend_Float on worked pixels whose results follow exactly from the arithmetic
// rules, including the non-finite ones.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/ToneEngine.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Default parameters; both ends continue with slope 1 unless a test says otherwise.
BlendInfo Neutral() {
    BlendInfo info{};
    info.gamma = 1.0f;
    info.gain = 1.0f;
    info.amount = 1.0f;
    info.shadowSlope = 1.0f;
    info.highlightSlope = 1.0f;
    info.numPoints = 32;
    info.curve = nullptr;  // never read while contrast is 0
    return info;
}

PF_PixelFloat Transform(const BlendInfo& info, PF_PixelFloat in) {
    PF_PixelFloat out{-9.0f, -9.0f, -9.0f, -9.0f};
    EXPECT_EQ(Blend_Float(const_cast<BlendInfo*>(&info), 3, 4, &in, &out), PF_Err_NONE);
    return out;
}

// Compares the bits, so that -0 differs from +0; any NaN matches a NaN, since the
// sign of a NaN made by arithmetic is the processor's.
void ExpectChannel(const char* name, float got, float want) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << name << " " << got << " want NaN";
    } else {
        EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << name << " " << got << " want " << want;
    }
}

void ExpectPixel(PF_PixelFloat got, PF_PixelFloat want) {
    ExpectChannel("alpha", got.alpha, want.alpha);
    ExpectChannel("red", got.red, want.red);
    ExpectChannel("green", got.green, want.green);
    ExpectChannel("blue", got.blue, want.blue);
}

TEST(BlendFloat, LevelsAndEnds) {
    BlendInfo info = Neutral();
    // Lightness 1 turns neutral at 1, whatever the colour.
    ExpectPixel(Transform(info, {1, 2, 0, 0}), {1, 1, 1, 1});

    // Lightness exactly 0 with an offset: grey at the offset.
    info.offset = 0.2f;
    ExpectPixel(Transform(info, {1, 0.5f, 0, -0.5f}), {1, 0.2f, 0.2f, 0.2f});

    // Gamma 0 makes every lightness 1 before the ends: white, black included.
    info = Neutral();
    info.gamma = 0.0f;
    ExpectPixel(Transform(info, {0.25f, 0.3f, 0.6f, 0.1f}), {0.25f, 1, 1, 1});
    ExpectPixel(Transform(info, {0.25f, 0, 0, 0}), {0.25f, 1, 1, 1});

    // With gamma 1 a negative lightness keeps its sign through gain; with any other
    // gamma it counts as black.
    info = Neutral();
    info.gain = 2.0f;
    ExpectPixel(Transform(info, {1, -0.5f, -0.5f, -0.5f}), {1, -1, -1, -1});
    info.gamma = 2.0f;
    ExpectPixel(Transform(info, {1, -0.5f, -0.5f, -0.5f}), {1, 0, 0, 0});

    // Continuations: 1 + (m - 1) * highlightSlope above, m * shadowSlope below.
    info = Neutral();
    info.gain = 2.0f;
    info.highlightSlope = 0.5f;
    ExpectPixel(Transform(info, {1, 0.75f, 0.75f, 0.75f}), {1, 1.25f, 1.25f, 1.25f});
    info.shadowSlope = 2.0f;
    ExpectPixel(Transform(info, {1, -0.25f, -0.25f, -0.25f}), {1, -1, -1, -1});

    // A zero slope clamps its end.
    info.highlightSlope = 0.0f;
    info.shadowSlope = 0.0f;
    ExpectPixel(Transform(info, {1, 0.75f, 0.75f, 0.75f}), {1, 1, 1, 1});
    ExpectPixel(Transform(info, {1, -0.25f, -0.25f, -0.25f}), {1, 0, 0, 0});
}

TEST(BlendFloat, HueKeptByOneCommonFactor) {
    BlendInfo info = Neutral();
    info.gain = 1.5f;
    // L = 0.25, m = 0.375, k = 1.5: each channel's distance from L scales by 1.5.
    ExpectPixel(Transform(info, {0.5f, 0.4f, 0.25f, 0.1f}), {0.5f, 0.6f, 0.375f, 0.15f});
}

TEST(BlendFloat, PowerAndOffsetUseTheSingleFields) {
    BlendInfo info = Neutral();
    info.offset = 0.05f;
    info.gamma = 2.2f;
    info.gain = 0.9f;
    const PF_PixelFloat in{1, 0.5f, 0.5f, 0.5f};
    const double m = double(0.05f) + double(0.9f) * std::pow(0.5, double(2.2f));
    const float grey = static_cast<float>(0.0 * (m / 0.5) + m);
    ExpectPixel(Transform(info, in), {1, grey, grey, grey});
}

// Pixels whose results were computed independently from the same rules, chosen so
// that each precision step shows: the lightness in double, the chroma offsets
// scaled and added to m (not channel times k), and the mix weight 1 - amount in
// double.
TEST(BlendFloat, ReferencePixels) {
    struct Case {
        float offset, gamma, gain, amount, shadowSlope, highlightSlope;
        PF_PixelFloat in, want;
    };
    const Case cases[] = {
        {-0.1f, 1.77f, 1.87f, 0.24f, 1, 1, {1, 0.606f, 0.909f, 0.469f}, {1, 0x1.498664p-1f, 0x1.ee4996p-1f, 0x1.fe0e8ap-2f}},
        {0.1f, 2.9f, 1.83f, 0.39f, 1, 1, {1, 0.12f, 0.245f, 0.035f}, {1, 0x1.bd1ecp-4f, 0x1.c664bcp-3f, 0x1.03a746p-5f}},
        {0.1f, 1.0f, 1.81f, 0.37f, 1, 1, {1, 0.888f, 0.0f, 0.889f}, {1, 0x1.3a6182p+0f, -0x1.7ae148p-55f, 0x1.3abc24p+0f}},
        {0.03f, 1.0f, 1.2f, 0.45f, 0.8f, 0.9f, {1, 0.61f, 0.13f, 0.27f}, {1, 0x1.5fd304p-1f, 0x1.2bea6ep-3f, 0x1.377374p-2f}},
        {-0.1f, 2.4f, 1.7f, 0.85f, 1.1f, 0, {1, 0.33f, 0.66f, 0.99f}, {1, 0x1.1817ccp-2f, 0x1.1817ccp-1f, 0x1.a423b2p-1f}},
        {0.2f, 0.45f, 0.8f, 0.1f, 0, 0.7f, {0.25f, 0.05f, 0.8f, 0.45f}, {0.25f, 0x1.b86052p-5f, 0x1.b86052p-1f, 0x1.ef6c5ap-2f}},
    };
    for (const Case& c : cases) {
        BlendInfo info = Neutral();
        info.offset = c.offset;
        info.gamma = c.gamma;
        info.gain = c.gain;
        info.amount = c.amount;
        info.shadowSlope = c.shadowSlope;
        info.highlightSlope = c.highlightSlope;
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " gamma " << c.gamma << " gain " << c.gain);
        ExpectPixel(Transform(info, c.in), c.want);
    }
}

TEST(BlendFloat, MixesThenClamps) {
    BlendInfo info = Neutral();
    info.gain = 3.0f;
    info.amount = 0.5f;
    info.highlightSlope = 0.0f;
    // Red mixes to exactly 1 and stays there; alpha above 1 is never clamped.
    ExpectPixel(Transform(info, {1.5f, 0.5f, 0.25f, 0.125f}), {1.5f, 1, 0.5f, 0.25f});
}

TEST(BlendFloat, CurveLookup) {
    std::array<float, CURVE_TABLE_SIZE> table{};
    for (int32_t i = 0; i < CURVE_TABLE_SIZE; ++i) table[i] = 0.001f * static_cast<float>(i * i % 997);
    BlendInfo info = Neutral();
    info.contrast = 12.0f;
    info.curve = table.data();
    for (int32_t numPoints : QUALITY_CURVE_POINTS) {
        info.numPoints = numPoints;
        // An m of exactly i / (numPoints - 1) returns entry i.
        for (int32_t i = 1; i < numPoints - 1; ++i)
            ASSERT_EQ(drelmo::LookUpCurve(info, static_cast<double>(i) / (numPoints - 1)), double(table[i]))
                << numPoints << " points, entry " << i;
    }
    // Between entries, linear interpolation at the single-precision position.
    info.numPoints = 32;
    EXPECT_EQ(drelmo::LookUpCurve(info, 0.5), double(table[15]) * 0.5 + double(table[16]) * 0.5);
    const float t = static_cast<float>(0.3 * 31.0);
    EXPECT_EQ(drelmo::LookUpCurve(info, 0.3),
              double(table[9]) * (10.0 - double(t)) + double(table[10]) * (double(t) - 9.0));

    // Through the pixel: a mid grey maps to the interpolated value and stays grey.
    const float expected = static_cast<float>(double(table[15]) * 0.5 + double(table[16]) * 0.5);
    ExpectPixel(Transform(info, {1, 0.5f, 0.5f, 0.5f}), {1, expected, expected, expected});
}

// The lookup as the arithmetic rules state it, with ceilf and floorf; the engine's
// faster form must give the same bits for every position.
double PlainLookup(const float* curve, int32_t numPoints, double m) {
    const double n = static_cast<double>(numPoints - 1);
    const float t = static_cast<float>(m * n);
    const float u = std::ceil(t);
    if (static_cast<double>(u) > n) return 1.0;
    if (t == u) return static_cast<double>(curve[static_cast<int32_t>(t)]);
    const float v = std::floor(t);
    return static_cast<double>(curve[static_cast<int32_t>(v)]) * (static_cast<double>(u) - static_cast<double>(t)) +
           static_cast<double>(curve[static_cast<int32_t>(u)]) * (static_cast<double>(t) - static_cast<double>(v));
}

TEST(BlendFloat, LookupMatchesThePlainCeilAndFloorForm) {
    std::array<float, CURVE_TABLE_SIZE> table;
    std::mt19937 random(17);
    for (float& entry : table) entry = std::uniform_real_distribution<float>(-0.5f, 1.5f)(random);
    table[3] = Inf;
    table[4] = NaN;
    table[7] = -0.0f;
    BlendInfo info = Neutral();
    info.curve = table.data();
    for (int32_t numPoints : QUALITY_CURVE_POINTS) {
        info.numPoints = numPoints;
        std::vector<double> positions;
        for (int32_t i = 1; i < numPoints; ++i) {
            const double exact = static_cast<double>(i) / (numPoints - 1);
            positions.insert(positions.end(), {exact, std::nextafter(exact, 0.0), std::nextafter(exact, 1.0)});
        }
        for (int i = 0; i < 20000; ++i) positions.push_back(std::uniform_real_distribution<double>(0, 1)(random));
        positions.insert(positions.end(), {std::nextafter(0.0, 1.0), 1e-300, std::nextafter(1.0, 0.0)});
        for (const double m : positions) {
            if (!(m > 0.0 && m < 1.0)) continue;
            const double fast = drelmo::LookUpCurve(info, m), plain = PlainLookup(table.data(), numPoints, m);
            ASSERT_TRUE(std::bit_cast<uint64_t>(fast) == std::bit_cast<uint64_t>(plain) ||
                        (std::isnan(fast) && std::isnan(plain)))
                << numPoints << " points, m " << m << ": " << fast << " vs " << plain;
        }
    }
}

TEST(BlendFloat, ContrastZeroNeverReadsTheCurve) {
    BlendInfo info = Neutral();
    info.curve = nullptr;
    ExpectPixel(Transform(info, {1, 0.6f, 0.3f, 0.2f}), {1, 0.6f, 0.3f, 0.2f});
}

TEST(BlendFloat, NonFiniteChannels) {
    BlendInfo info = Neutral();
    struct Case {
        const char* what;
        PF_PixelFloat in;
        float shadowSlope, highlightSlope;
        PF_PixelFloat want;
    };
    const Case cases[] = {
        // NaN in red or green loses every comparison, so L comes from the others.
        {"NaN red", {1, NaN, 0.2f, 0.6f}, 1, 1, {1, NaN, 0.2f, 0.6f}},
        {"NaN green", {1, 0.2f, NaN, 0.6f}, 1, 1, {1, 0.2f, NaN, 0.6f}},
        // NaN in blue wins the last comparison: L is NaN and so is every channel.
        {"NaN blue", {1, 0.2f, 0.6f, NaN}, 1, 1, {1, NaN, NaN, NaN}},
        {"+inf, white clamped", {1, Inf, 0.5f, 0.5f}, 1, 0, {1, 1, 1, 1}},
        {"+inf, white continued", {1, Inf, 0.5f, 0.5f}, 1, 1, {1, NaN, NaN, NaN}},
        {"-inf, black clamped", {1, -Inf, 0.5f, 0.5f}, 0, 1, {1, 0, 0, 0}},
        {"-inf, black continued", {1, -Inf, 0.5f, 0.5f}, 1, 1, {1, NaN, NaN, NaN}},
        {"NaN alpha", {NaN, 0.3f, 0.3f, 0.3f}, 1, 1, {NaN, 0.3f, 0.3f, 0.3f}},
        {"negative NaN alpha", {-NaN, 0.3f, 0.3f, 0.3f}, 1, 1, {-NaN, 0.3f, 0.3f, 0.3f}},
        {"inf alpha", {-Inf, 0.3f, 0.3f, 0.3f}, 1, 1, {-Inf, 0.3f, 0.3f, 0.3f}},
        {"huge", {1e30f, 1e30f, 1e30f, 1e30f}, 1, 1, {1e30f, 1e30f, 1e30f, 1e30f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        info.shadowSlope = c.shadowSlope;
        info.highlightSlope = c.highlightSlope;
        ExpectPixel(Transform(info, c.in), c.want);
    }
    // A NaN lightness with contrast on must not index the table: there is none.
    info.contrast = 50.0f;
    info.curve = nullptr;
    ExpectPixel(Transform(info, {1, 0.2f, 0.6f, NaN}), {1, NaN, NaN, NaN});

    // Alpha is copied, not computed: a NaN keeps its sign and payload.
    const float payload = std::bit_cast<float>(0xFFC01234u);
    const PF_PixelFloat out = Transform(Neutral(), {payload, 0.5f, 0.5f, 0.5f});
    EXPECT_EQ(std::bit_cast<uint32_t>(out.alpha), 0xFFC01234u);
}

TEST(BlendFloat, RecordsThatNoRenderBuildsStayInsideTheTable) {
    std::array<float, CURVE_TABLE_SIZE> table;
    table.fill(0.25f);
    BlendInfo info = Neutral();
    info.contrast = 1.0f;
    info.curve = table.data();
    info.numPoints = 1;  // no usable table: the lightness passes unchanged
    ExpectPixel(Transform(info, {1, 0.5f, 0.5f, 0.5f}), {1, 0.5f, 0.5f, 0.5f});
    info.numPoints = std::numeric_limits<int32_t>::min();
    ExpectPixel(Transform(info, {1, 0.5f, 0.5f, 0.5f}), {1, 0.5f, 0.5f, 0.5f});
    info.numPoints = std::numeric_limits<int32_t>::max();  // read as the table's 1024
    EXPECT_EQ(drelmo::LookUpCurve(info, 1.0 - 1e-9), 0.25);
}

}  // namespace
