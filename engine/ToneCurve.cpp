// Sampling of the two Bézier segments into the curve table. Every step is double
// precision unless noted; a value is rounded to single only where it is stored in
// the table or where a product is fixed as single below. The order of operations is
// part of the result: tables are compared bit for bit.
#include "engine/ToneCurve.h"

#include <cmath>

#include "engine/BlendInfo.h"

namespace {

// Lift given to an entry that would not rise above its predecessor, and to the tail
// beyond the last sample.
constexpr double GUARD_STEP = 0.00000001;

// Degrees to radians.
constexpr double RADIANS_PER_DEGREE = 0.017453292519943295;

struct Point {
    double x;
    double y;
};

struct CubicSegment {
    Point p0, p1, p2, p3;

    // Bernstein form; each weight is a plain left-to-right product.
    Point At(double t) const {
        const double u = 1.0 - t;
        const double b0 = u * u * u;
        const double b1 = 3.0 * t * u * u;
        const double b2 = 3.0 * t * t * u;
        const double b3 = t * t * t;
        return {b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x,
                b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y};
    }
};

// Places samples, in the order they are drawn, on the table entries nearest their x.
// Several samples on one entry are averaged; entries skipped between two samples
// are interpolated linearly.
class TableWriter {
public:
    TableWriter(float* table, int32_t lastEntry) : table_(table), lastEntry_(lastEntry) {}

    void Place(Point sample, bool risingGuard) {
        const int32_t j = EntryOf(sample.x);
        y_ = sample.y;
        if (j == entry_) {
            // The running mean; the stored entry times the count is a single product.
            y_ = (y_ + static_cast<double>(static_cast<float>(hits_) * table_[entry_])) /
                 static_cast<double>(hits_ + 1);
            ++hits_;
        } else {
            if (entry_ < 0) {
                // Within the declared ranges the first sample is (0, 0) on entry 0;
                // anything before a later first entry takes that sample's value.
                for (int32_t k = 0; k < j; ++k) table_[k] = static_cast<float>(y_);
            } else if (j - entry_ >= 2) {
                const int32_t d = j - entry_;
                const float from = table_[entry_];
                for (int32_t k = 1; k < d; ++k) {
                    const float near = static_cast<float>(d - k) * from;
                    table_[entry_ + k] = static_cast<float>(
                        (static_cast<double>(near) + static_cast<double>(k) * y_) /
                        static_cast<double>(d));
                }
            }
            entry_ = j;
            hits_ = 1;
        }
        // The highlights segment keeps the table rising; the stored entry changes,
        // the running value y_ does not.
        if (risingGuard && entry_ >= 1 && static_cast<double>(table_[entry_ - 1]) >= y_) {
            table_[entry_] = static_cast<float>(static_cast<double>(table_[entry_ - 1]) + GUARD_STEP);
        } else {
            table_[entry_] = static_cast<float>(y_);
        }
    }

    // Entries beyond the last sample take its value, averaged but unguarded, plus
    // the guard step.
    void FillTail() {
        if (entry_ >= lastEntry_) return;
        const float tail = static_cast<float>(y_ + GUARD_STEP);
        for (int32_t k = entry_ + 1; k <= lastEntry_; ++k) table_[k] = tail;
    }

private:
    // Nearest entry, halves away from zero. Within the declared ranges x lies in
    // 0 to 1; anything else (or NaN) is held to the table's ends.
    int32_t EntryOf(double x) const {
        const double position = std::round(x * static_cast<double>(lastEntry_));
        if (!(position >= 0.0)) return 0;
        if (position > static_cast<double>(lastEntry_)) return lastEntry_;
        return static_cast<int32_t>(position);
    }

    float* table_;
    int32_t lastEntry_;
    int32_t entry_ = -1;  // last entry written
    int32_t hits_ = 0;    // samples averaged into entry_
    double y_ = 0.0;      // value of the latest sample, after averaging
};

// HSL lightness of the pivot colour, brought into 0 to 1 (NaN as 0) so that every
// sample lands inside the table.
double PivotLightness(float red, float green, float blue) {
    float hi = red > green ? red : green;
    hi = hi > blue ? hi : blue;
    float lo = red < green ? red : green;
    lo = lo < blue ? lo : blue;
    const float sum = hi + lo;
    const double z = 0.5 * static_cast<double>(sum);
    if (!(z >= 0.0)) return 0.0;
    if (z > 1.0) return 1.0;
    return z;
}

// (last entry count) times (difference of two neighbouring entries), all single.
float SegmentSlope(int32_t lastEntry, float lower, float upper) {
    const float rise = upper - lower;
    return static_cast<float>(lastEntry) * rise;
}

}  // namespace

CurveSlopes BuildCurve(int32_t numPoints, float pivotRed, float pivotGreen, float pivotBlue,
                       double contrast, double width, double shadowsRolloff,
                       double highlightsRolloff, bool clampBlack, bool clampWhite,
                       double (*sine)(double), double (*cosine)(double), float* table) {
    if (numPoints < 2) return {0.0f, 0.0f};
    if (numPoints > CURVE_TABLE_SIZE) numPoints = CURVE_TABLE_SIZE;
    const int32_t lastEntry = numPoints - 1;

    const double z = PivotLightness(pivotRed, pivotGreen, pivotBlue);
    const double angle = ((contrast / -100.0) + 1.0) * 45.0 * RADIANS_PER_DEGREE;
    const double s = sine(angle);
    const double c = cosine(angle);

    // One sample fewer than entries: when both counts are positive the pivot is a
    // sample of both segments.
    const int32_t shadowSamples = static_cast<int32_t>(std::ceil(static_cast<double>(numPoints) * z));
    const int32_t highlightSamples = numPoints - shadowSamples - 1;

    const CubicSegment shadows{{0.0, 0.0},
                               {shadowsRolloff * z, 0.0},
                               {z - s * z * width, z - c * z * width},
                               {z, z}};
    const CubicSegment highlights{{z, z},
                                  {z + s * (1.0 - z) * width, z + c * (1.0 - z) * width},
                                  {1.0 - highlightsRolloff * (1.0 - z), 1.0},
                                  {1.0, 1.0}};

    TableWriter writer(table, lastEntry);
    if (shadowSamples == 1) {
        // A very dark pivot leaves the shadows a single sample: take it at black.
        writer.Place(shadows.At(0.0), false);
    } else {
        for (int32_t i = 0; i < shadowSamples; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(shadowSamples - 1);
            writer.Place(shadows.At(t), false);
        }
    }
    // Divided by the count, not the count minus one: white itself is never sampled,
    // the tail covers it.
    for (int32_t i = 0; i < highlightSamples; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(highlightSamples);
        writer.Place(highlights.At(t), true);
    }
    writer.FillTail();

    CurveSlopes slopes;
    slopes.shadowSlope = clampBlack ? 0.0f : SegmentSlope(lastEntry, table[0], table[1]);
    slopes.highlightSlope =
        clampWhite ? 0.0f : SegmentSlope(lastEntry, table[lastEntry - 1], table[lastEntry]);
    return slopes;
}
