// The curve builder against tables computed independently, step by step, from the
// sampling rules, and its properties over the declared parameter ranges.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ToneEngine.h"

namespace {

// Checks the curve table and the two end slopes that BuildCurve produces, and the two small
// conversions for quality and blend. Reference rows feed CurveFixture, which builds through Build
// into a table prefilled with a marker and compares bit by bit; WorkedShapes picks rows by name
// through CaseNamed. The other curve tests call BuildCurve directly with settings of their own and
// check order, range and bounds. Entries from numPoints upward are not part of a result, so they
// are read only to look for stray writes.
struct CurveCase {
    const char* name;
    int32_t numPoints;
    float red, green, blue;
    double contrast, width, shadowsRolloff, highlightsRolloff;
    bool clampBlack, clampWhite;
    float shadowSlope, highlightSlope;
    // Must hold exactly numPoints entries; the reference test asserts this before it indexes the
    // vector.
    std::vector<float> table;
};

// Tables computed independently by tests/engine/reference/curve_reference.py. Pivot
// greys are byte / 255 in single precision.
#define CURVE_CASE(name, points, red, green, blue, contrast, width, shadows, highlights, clampBlack, \
                   clampWhite, shadowSlope, highlightSlope, ...)                                     \
    {#name,    points,     red,        green,      blue,         contrast,       width, shadows,     \
     highlights, clampBlack, clampWhite, shadowSlope, highlightSlope, std::vector<float> __VA_ARGS__},
// A row's table arrives through __VA_ARGS__ because the commas inside its braces would otherwise
// count as separators between macro arguments.
const CurveCase CURVE_CASES[] = {
#include "tests/engine/CurveReferenceTables.h"
};
#undef CURVE_CASE

// GoogleTest finds this overload by argument type and prints the case's name in messages instead
// of the struct's raw bytes.
void PrintTo(const CurveCase& c, std::ostream* os) { *os << c.name; }

// The entries a build writes; the rest of the table is not part of the result.
template <size_t N>
std::vector<float> InUse(const std::array<float, N>& table, int32_t numPoints) {
    // numPoints must lie between 0 and N, as the range is not checked here.
    return {table.begin(), table.begin() + numPoints};
}

class CurveFixture : public ::testing::TestWithParam<CurveCase> {};

// One entry beyond the table's capacity shows a write past the end.
using GuardedTable = std::array<float, CURVE_TABLE_SIZE + 1>;

GuardedTable Build(const CurveCase& c, CurveSlopes& slopes) {
    GuardedTable table;
    // The marker is exact in single precision and lies far outside the 0 to 1 range of a curve, so
    // an entry that still equals it was not written.
    table.fill(-7.0f);
    slopes = BuildCurve(c.numPoints, c.red, c.green, c.blue, c.contrast, c.width, c.shadowsRolloff,
                        c.highlightsRolloff, c.clampBlack, c.clampWhite, std::sin, std::cos,
                        table.data());
    return table;
}

TEST_P(CurveFixture, MatchesReferenceBitForBit) {
    const CurveCase& c = GetParam();
    CurveSlopes slopes;
    const auto table = Build(c, slopes);
    ASSERT_EQ(c.table.size(), static_cast<size_t>(c.numPoints));
    for (int32_t i = 0; i < c.numPoints; ++i) {
        // Comparing bits makes a difference in the last place, or between 0 and -0, a failure.
        EXPECT_EQ(std::bit_cast<uint32_t>(table[i]), std::bit_cast<uint32_t>(c.table[i]))
            << "entry " << i << ": " << table[i] << " expected " << c.table[i];
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(slopes.shadowSlope), std::bit_cast<uint32_t>(c.shadowSlope));
    EXPECT_EQ(std::bit_cast<uint32_t>(slopes.highlightSlope), std::bit_cast<uint32_t>(c.highlightSlope));
    // With 1024 points this index is the extra entry of GuardedTable; a table of plain capacity
    // would be read out of bounds here.
    EXPECT_EQ(table[c.numPoints], -7.0f) << "wrote past the last entry";
}

// The row name becomes part of the test name, so it has to be unique and made of characters
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Curves, CurveFixture, ::testing::ValuesIn(CURVE_CASES),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Throws on an unknown name, so a renamed or mistyped row fails the test that asked for it.
const CurveCase& CaseNamed(const std::string& name) {
    for (const auto& c : CURVE_CASES)
        if (name == c.name) return c;
    throw std::runtime_error("no curve case " + name);
}

TEST(BuildCurve, WorkedShapes) {
    CurveSlopes slopes;
    // Neutral curve: entry 0 is the mean of the samples near black, slightly above 0.
    auto neutral = Build(CaseNamed("NeutralGrey128"), slopes);
    EXPECT_GT(neutral[0], 0.0059f);
    EXPECT_LT(neutral[0], 0.0063f);
    // With 32 points one step of input is 1/31, so the slope is the rise between the two end
    // entries times 31. A rise of 1/31 would give slope 1. The equality is exact, so the builder's
    // arithmetic must round the same way.
    EXPECT_EQ(slopes.shadowSlope, 31.0f * (neutral[1] - neutral[0]));
    EXPECT_EQ(slopes.highlightSlope, 31.0f * (neutral[31] - neutral[30]));

    // A bright pivot with few points leaves the top flat: white clamps with the switch off.
    auto bright = Build(CaseNamed("BrightPivotFlatTop"), slopes);
    // Equal last entries make the rise 0, and so the slope: the same value that the white switch
    // produces.
    EXPECT_EQ(bright[31], bright[30]);
    EXPECT_EQ(slopes.highlightSlope, 0.0f);

    // Black pivot: the highlights segment starts at (0, 0).
    auto black = Build(CaseNamed("BlackPivotClamped"), slopes);
    EXPECT_EQ(black[0], 0.0f);
    EXPECT_EQ(slopes.shadowSlope, 0.0f);

    // White pivot: the shadows segment alone ends on (1, 1) at the last entry.
    auto white = Build(CaseNamed("WhitePivot"), slopes);
    EXPECT_EQ(white[31], 1.0f);

    // A pivot so dark that the shadows get one sample: that sample is black.
    auto dark = Build(CaseNamed("OneShadowSample"), slopes);
    // Only the order of the first two entries is checked here, not that the first is exactly 0.
    EXPECT_GE(dark[1], dark[0]);
}

TEST(BuildCurve, NeutralCurveStaysWithinHalfAStepOfTheDiagonal) {
    // Pivots low enough that no flat tail forms above them.
    for (int32_t numPoints : QUALITY_CURVE_POINTS) {
        // The highest pivot reached is 200 / 255, about 0.78.
        for (int grey = 0; grey <= 200; grey += 8) {
            const float p = static_cast<float>(grey) / 255.0f;
            std::array<float, CURVE_TABLE_SIZE> table;
            BuildCurve(numPoints, p, p, p, 0.0, 1.0, 0.0, 0.0, false, false, std::sin, std::cos,
                       table.data());
            // For 32 points the step is about 0.0323, so an entry may be up to about 0.0161 off
            // the diagonal. The added 1e-6 leaves room for single-precision rounding.
            const double step = 1.0 / (numPoints - 1);
            for (int32_t i = 0; i < numPoints; ++i)
                ASSERT_LE(std::fabs(table[i] - i * step), 0.5 * step + 1e-6)
                    << numPoints << " points, grey " << grey << ", entry " << i;
        }
    }
}

TEST(BuildCurve, NeverDecreasesWithinTheDeclaredRanges) {
    const double contrasts[] = {-100, -73.5, -20, 0, 0.01, 35, 80, 100};
    // The smallest width is the single-precision 0.001 widened to double, which is not the same
    // number as the double 0.001.
    const double widths[] = {0.001f, 0.25, 1};
    const double rolloffs[] = {0, 0.5, 1};
    const float pivots[][3] = {{0, 0, 0}, {1, 1, 1}, {0.02f, 0.02f, 0.02f}, {0.18f, 0.18f, 0.18f},
                               {0.9f, 0.1f, 0.4f}, {1, 0, 0}, {0.99f, 0.97f, 0.995f}};
    for (int32_t numPoints : QUALITY_CURVE_POINTS)
        for (double contrast : contrasts)
            for (double width : widths)
                for (double shadows : rolloffs)
                    for (double highlights : rolloffs)
                        for (const auto& p : pivots) {
                            // Left uninitialised, so only entries below numPoints may be read.
                            std::array<float, CURVE_TABLE_SIZE> table;
                            BuildCurve(numPoints, p[0], p[1], p[2], contrast, width, shadows, highlights,
                                       false, false, std::sin, std::cos, table.data());
                            // Once neighbours are in order, the two end checks below bound the
                            // whole table. A NaN entry fails as well, since comparisons with it
                            // are false.
                            for (int32_t i = 1; i < numPoints; ++i)
                                ASSERT_LE(table[i - 1], table[i])
                                    << numPoints << " points, contrast " << contrast << ", width " << width
                                    << ", rolloffs " << shadows << "/" << highlights << ", pivot " << p[0]
                                    << "," << p[1] << "," << p[2] << ", entry " << i;
                            ASSERT_GE(table[0], 0.0f);
                            // The top may pass 1 by a rounding error; the bottom has no such
                            // allowance.
                            ASSERT_LE(table[numPoints - 1], 1.0f + 1e-6f);
                        }
}

TEST(BuildCurve, ClampSwitchesZeroTheirSlopeOnly) {
    const float p = 0.3f;
    std::array<float, CURVE_TABLE_SIZE> free, clamped;
    const CurveSlopes open = BuildCurve(64, p, p, p, 25, 0.6, 0.1, 0.1, false, false, std::sin, std::cos, free.data());
    const CurveSlopes both = BuildCurve(64, p, p, p, 25, 0.6, 0.1, 0.1, true, true, std::sin, std::cos, clamped.data());
    // The open build must have positive slopes first, or the zeros below could come from a flat
    // curve instead of the switches.
    EXPECT_GT(open.shadowSlope, 0.0f);
    EXPECT_GT(open.highlightSlope, 0.0f);
    EXPECT_EQ(both.shadowSlope, 0.0f);
    EXPECT_EQ(both.highlightSlope, 0.0f);
    // The switches must leave the entries themselves alone. Both arrays hold indeterminate values
    // from entry 64 on, so only the first 64 are compared.
    EXPECT_EQ(InUse(free, 64), InUse(clamped, 64));
}

// Settings no host sends still keep every write inside the entries in use.
TEST(BuildCurve, StaysInsideTheTableForAnyInput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    struct Wild {
        int32_t numPoints;
        float red, green, blue;
        double contrast, width, shadows, highlights;
    };
    // The rows cover pivots below black, above white, NaN and infinite, contrast far past 100 or
    // NaN, and widths and rolloffs that are huge, negative or NaN. The last two use 2 and 3
    // points, where a segment has hardly any room for samples.
    const Wild wild[] = {
        {32, -1.0f, -2.0f, -0.5f, 0, 1, 0, 0},     {32, 2.0f, 3.0f, 1.5f, 50, 1, 0, 0},
        {64, nan, nan, nan, 10, 1, 0, 0},           {64, 0.5f, 0.5f, nan, 10, 1, 0, 0},
        {128, inf, -inf, 0.3f, 10, 1, 0, 0},        {256, 0.4f, 0.4f, 0.4f, 900, 1, 0, 0},
        {256, 0.4f, 0.4f, 0.4f, -900, 1, 0, 0},     {32, 0.4f, 0.4f, 0.4f, dnan, 1, 0, 0},
        {32, 0.4f, 0.4f, 0.4f, 10, 1e300, -1e300, 5}, {32, 0.4f, 0.4f, 0.4f, 10, dnan, dnan, dnan},
        {1024, 0.6f, 0.6f, 0.6f, 10, -3, 2, -2},    {2, 0.6f, 0.6f, 0.6f, 80, 1, 0, 0},
        {3, 0.01f, 0.01f, 0.01f, -80, 1, 0, 0},
    };
    for (const Wild& w : wild) {
        std::array<float, CURVE_TABLE_SIZE + 1> table;
        table.fill(-7.0f);
        BuildCurve(w.numPoints, w.red, w.green, w.blue, w.contrast, w.width, w.shadows, w.highlights,
                   false, false, std::sin, std::cos, table.data());
        // Runs up to and including index CURVE_TABLE_SIZE, the extra entry, so even the 1024-point
        // row has one entry to check.
        for (int32_t i = w.numPoints; i <= CURVE_TABLE_SIZE; ++i)
            ASSERT_EQ(table[i], -7.0f) << w.numPoints << " points: entry " << i << " written";
        // Shows only that each entry was written, not that its value is sensible: a NaN differs
        // from the marker and passes.
        for (int32_t i = 0; i < w.numPoints; ++i)
            ASSERT_NE(table[i], -7.0f) << w.numPoints << " points: entry " << i << " left unwritten";
    }

    // Too few points: nothing written, both ends clamped. Too many: the table's own size.
    for (int32_t numPoints : {std::numeric_limits<int32_t>::min(), -1, 0, 1, 1025,
                              std::numeric_limits<int32_t>::max()}) {
        // 1025 points is one too many, and its last entry would land exactly on the extra one,
        // where the marker shows it.
        std::array<float, CURVE_TABLE_SIZE + 1> table;
        table.fill(-7.0f);
        const CurveSlopes slopes = BuildCurve(numPoints, 0.5f, 0.5f, 0.5f, 10, 1, 0, 0, false, false,
                                              std::sin, std::cos, table.data());
        EXPECT_EQ(table[CURVE_TABLE_SIZE], -7.0f) << numPoints;
        if (numPoints < 2) {
            EXPECT_EQ(table[0], -7.0f) << numPoints;
            EXPECT_EQ(slopes.shadowSlope, 0.0f);
            EXPECT_EQ(slopes.highlightSlope, 0.0f);
        } else {
            // A written last entry shows that an oversized count still fills the table to its end
            // instead of being refused.
            EXPECT_NE(table[CURVE_TABLE_SIZE - 1], -7.0f) << numPoints;
        }
    }
}

// Compares each odd pivot with a build at exact black or white. A NaN in blue alone gives the
// black curve, although red and green are 0.2.
TEST(BuildCurve, OutOfRangePivotIsHeldToBlackOrWhite) {
    std::array<float, CURVE_TABLE_SIZE> heldLow, black, heldHigh, white, fromNan;
    BuildCurve(64, -0.4f, -0.2f, -0.3f, 40, 1, 0, 0, false, false, std::sin, std::cos, heldLow.data());
    BuildCurve(64, 0, 0, 0, 40, 1, 0, 0, false, false, std::sin, std::cos, black.data());
    BuildCurve(64, 1.5f, 4.0f, 2.0f, 40, 1, 0, 0, false, false, std::sin, std::cos, heldHigh.data());
    BuildCurve(64, 1, 1, 1, 40, 1, 0, 0, false, false, std::sin, std::cos, white.data());
    BuildCurve(64, 0.2f, 0.2f, std::numeric_limits<float>::quiet_NaN(), 40, 1, 0, 0, false, false,
               std::sin, std::cos, fromNan.data());
    EXPECT_EQ(InUse(heldLow, 64), InUse(black, 64));
    EXPECT_EQ(InUse(heldHigh, 64), InUse(white, 64));
    EXPECT_EQ(InUse(fromNan, 64), InUse(black, 64));
}

TEST(QualityTable, ChoicesAndOutOfRangeValues) {
    const int32_t expected[] = {32, 64, 128, 256, 1024};
    for (int32_t choice = 1; choice <= 5; ++choice) EXPECT_EQ(CurvePointsForQuality(choice), expected[choice - 1]);
    // Choices below 1 take the smallest count and those above 5 the largest. The extreme integers
    // matter because subtracting 1 from the smallest int32_t overflows, so the range has to be
    // settled before any such step.
    EXPECT_EQ(CurvePointsForQuality(0), 32);
    EXPECT_EQ(CurvePointsForQuality(std::numeric_limits<int32_t>::min()), 32);
    EXPECT_EQ(CurvePointsForQuality(6), 1024);
    EXPECT_EQ(CurvePointsForQuality(std::numeric_limits<int32_t>::max()), 1024);
}

// The input is a percentage in 16.16 fixed point, and the result is the share of the effect, not
// of the input: 50 << 16 gives (100 - 50) / 100 = 0.5.
TEST(BlendAmount, FromFixedPointPercent) {
    EXPECT_EQ(BlendAmount(0), 1.0f);
    EXPECT_EQ(BlendAmount(50 << 16), 0.5f);
    EXPECT_EQ(BlendAmount(100 << 16), 0.0f);
    // 33.3 percent, as the host's slider sends it: single(66.7000...) / 100 in single.
    const int32_t fixed = static_cast<int32_t>(std::lround(33.3 * 65536));
    EXPECT_EQ(BlendAmount(fixed), static_cast<float>(100.0 - fixed / 65536.0) / 100.0f);
    // The smallest step below 100 percent still leaves a non-zero amount.
    EXPECT_GT(BlendAmount((100 << 16) - 1), 0.0f);
}

}  // namespace
