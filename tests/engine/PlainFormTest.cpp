// The engine's faster paths against the transform written out plainly, step by
// step as the arithmetic rules state it (ceilf and floorf in the lookup, the
// division always, the quantiser with its two tests, bytes divided by 255 at run
// time), over frames of varied and hostile pixels in all four layouts.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/FloatRows.h"
#include "tests/engine/PlainForm.h"

namespace {

using namespace plain;

TEST(PlainForm, EveryAdapterGivesThePlainFormsBytes) {
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             -0.5f, -0.0f, 1.75f, 1e30f, -1e30f, 3e-42f};
    std::mt19937 random(23);
    for (const Record& record : Records()) {
        void* ref = const_cast<BlendInfo*>(&record.info);
        for (int i = 0; i < 40000; ++i) {
            const uint8_t b[4] = {uint8_t(random()), uint8_t(random()), uint8_t(random()), uint8_t(random())};
            // 8-bit ARGB and BGRA.
            PF_Pixel in8{b[0], b[1], b[2], b[3]}, out8;
            Blend_8(ref, 0, 0, &in8, &out8);
            const PF_PixelFloat w8 = PlainTransform(record.info, {b[0] / 255.0f, b[1] / 255.0f, b[2] / 255.0f, b[3] / 255.0f});
            ASSERT_EQ(out8.alpha, PlainQuantise(w8.alpha, 255));
            ASSERT_EQ(out8.red, PlainQuantise(w8.red, 255));
            ASSERT_EQ(out8.green, PlainQuantise(w8.green, 255));
            ASSERT_EQ(out8.blue, PlainQuantise(w8.blue, 255));
            PF_Pixel bgra{b[3], b[2], b[1], b[0]}, outBgra;
            Blend_BGRA_4444_8u(ref, 0, 0, &bgra, &outBgra);
            ASSERT_EQ(outBgra.alpha, out8.blue);
            ASSERT_EQ(outBgra.red, out8.green);
            ASSERT_EQ(outBgra.green, out8.red);
            ASSERT_EQ(outBgra.blue, out8.alpha);
            // 16-bit, codes up to a little past the maximum.
            const uint16_t h[4] = {uint16_t(random() % 33000), uint16_t(random() % 32769), uint16_t(random() % 32769),
                                   uint16_t(random() % 32769)};
            PF_Pixel16 in16{h[0], h[1], h[2], h[3]}, out16;
            Blend_16(ref, 0, 0, &in16, &out16);
            const PF_PixelFloat w16 =
                PlainTransform(record.info, {h[0] * 0x1p-15f, h[1] * 0x1p-15f, h[2] * 0x1p-15f, h[3] * 0x1p-15f});
            ASSERT_EQ(out16.alpha, PlainQuantise(w16.alpha, 32768));
            ASSERT_EQ(out16.red, PlainQuantise(w16.red, 32768));
            ASSERT_EQ(out16.green, PlainQuantise(w16.green, 32768));
            ASSERT_EQ(out16.blue, PlainQuantise(w16.blue, 32768));
            // Float BGRA with hostile values in any channel.
            float f[4];
            for (float& c : f) c = random() % 6 == 0 ? hostile[random() % 10] : float(random() % 2000) / 1500.0f - 0.1f;
            PF_PixelFloat inF, outF;
            std::memcpy(&inF, f, 16);
            Blend_BGRA_4444_32f(ref, 0, 0, &inF, &outF);
            float got[4];
            std::memcpy(got, &outF, 16);
            const PF_PixelFloat want = PlainTransform(record.info, {f[3], f[2], f[1], f[0]});
            ASSERT_TRUE(SameFloat(got[3], want.alpha) && SameFloat(got[2], want.red) && SameFloat(got[1], want.green) &&
                        SameFloat(got[0], want.blue))
                << f[0] << " " << f[1] << " " << f[2] << " " << f[3];
        }
    }
}

}  // namespace

namespace {

// The integer adapters in every form this processor runs: the exported functions,
// and their AVX2 builds where it runs AVX2.
std::vector<drelmo::IntegerAdapters> AdapterForms() {
    std::vector<drelmo::IntegerAdapters> forms = {drelmo::IntegerAdaptersFor(drelmo::RowKernel::Plain)};
    if (drelmo::RowKernelRuns(drelmo::RowKernel::AVX2)) {
        forms.push_back(drelmo::IntegerAdaptersFor(drelmo::RowKernel::AVX2));
        EXPECT_NE(forms[1].blend8, forms[0].blend8);
    }
    return forms;
}

// Every 8-bit colour (alpha varied with it) through both 8-bit adapters, and as many
// 16-bit pixels (each 8-bit colour's codes scaled up, with low bits and a few codes
// past the maximum mixed in), for every record and every form of the adapters,
// against the plain form. The records are shared out among the processor's threads.
TEST(PlainForm, EveryEightBitColourAndSixteenBitPixelGivesThePlainFormsCodes) {
    const std::vector<Record> records = Records();
    const std::vector<drelmo::IntegerAdapters> forms = AdapterForms();
    std::vector<std::string> failures(records.size());
    std::vector<std::thread> threads;
    const auto check = [&](size_t index) {
        const Record& record = records[index];
        void* ref = const_cast<BlendInfo*>(&record.info);
        std::mt19937 random(uint32_t(index) + 101);
        const auto fail = [&](size_t form, const std::string& what) {
            failures[index] = "record " + std::to_string(index) + ", form " + std::to_string(form) + ", " + what;
        };
        for (uint32_t rgb = 0; rgb < (1u << 24); ++rgb) {
            const uint8_t r = uint8_t(rgb >> 16), g = uint8_t(rgb >> 8), b = uint8_t(rgb), a = uint8_t(rgb * 7u);
            const PF_PixelFloat want = PlainTransform(record.info, {a / 255.0f, r / 255.0f, g / 255.0f, b / 255.0f});
            const uint8_t wr = uint8_t(PlainQuantise(want.red, 255)), wg = uint8_t(PlainQuantise(want.green, 255)),
                          wb = uint8_t(PlainQuantise(want.blue, 255));
            const auto code = [&](uint8_t c) {
                const uint32_t roll = random();
                if (roll % 64 == 0) return uint16_t(32768 + roll % 300);  // past the maximum
                return uint16_t(std::min<uint32_t>(32768u, uint32_t(c) * 128u + (roll >> 8) % 128u));
            };
            const uint16_t h[4] = {code(a), code(r), code(g), code(b)};
            const PF_PixelFloat w16 =
                PlainTransform(record.info, {h[0] * 0x1p-15f, h[1] * 0x1p-15f, h[2] * 0x1p-15f, h[3] * 0x1p-15f});
            for (size_t form = 0; form < forms.size(); ++form) {
                PF_Pixel in8{a, r, g, b}, out8;
                forms[form].blend8(ref, 0, 0, &in8, &out8);
                PF_Pixel bgra{b, g, r, a}, outBgra;
                forms[form].bgra8(ref, 0, 0, &bgra, &outBgra);
                if (out8.alpha != a || out8.red != wr || out8.green != wg || out8.blue != wb || outBgra.alpha != wb ||
                    outBgra.red != wg || outBgra.green != wr || outBgra.blue != a)
                    return fail(form, "8-bit colour " + std::to_string(rgb));
                PF_Pixel16 in16{h[0], h[1], h[2], h[3]}, out16;
                forms[form].blend16(ref, 0, 0, &in16, &out16);
                if (out16.alpha != PlainQuantise(w16.alpha, 32768) || out16.red != PlainQuantise(w16.red, 32768) ||
                    out16.green != PlainQuantise(w16.green, 32768) || out16.blue != PlainQuantise(w16.blue, 32768))
                    return fail(form, "16-bit pixel " + std::to_string(h[0]) + " " + std::to_string(h[1]) + " " +
                                          std::to_string(h[2]) + " " + std::to_string(h[3]));
            }
        }
    };
    const size_t workers = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<size_t> next{0};
    for (size_t t = 0; t < std::min(workers, records.size()); ++t)
        threads.emplace_back([&] {
            for (size_t i = next++; i < records.size(); i = next++) check(i);
        });
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace

namespace {

// A table of 1024 entries filling a page of memory between two pages that may not
// be touched: a read before or after it stops the test, in any build.
class GuardedTable {
public:
    GuardedTable() {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        pages_ = 2 * page + RoundUp(sizeof(float) * CURVE_TABLE_SIZE, page);
        void* base = mmap(nullptr, pages_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<char*>(base);
        const size_t bytes = pages_ - 2 * page;
        mprotect(base_ + page, bytes, PROT_READ | PROT_WRITE);
        entries_ = reinterpret_cast<float*>(base_ + page + bytes) - CURVE_TABLE_SIZE;
    }
    ~GuardedTable() { munmap(base_, pages_); }
    GuardedTable(const GuardedTable&) = delete;
    GuardedTable& operator=(const GuardedTable&) = delete;
    // The last `points` entries of the page, so that the one after the last is guarded.
    float* Entries(int32_t points) { return entries_ + (CURVE_TABLE_SIZE - points); }

private:
    static size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }
    char* base_ = nullptr;
    size_t pages_ = 0;
    float* entries_ = nullptr;
};

// Lightness mapped far past both ends (and NaN and infinities in float frames) never
// reads outside the entries in use: each table ends where readable memory ends and
// the 1024-entry one also starts where it starts, so that reads past it stop the
// test; AddressSanitizer builds catch any other.
TEST(PlainForm, FasterFormsReadOnlyTheEntriesInUse) {
    GuardedTable guarded;
    for (int32_t points : {32, 1024}) {
        for (float offset : {-3.0f, 3.0f, 0.0f}) {
            float* table = guarded.Entries(points);
            BlendInfo info{};
            info.offset = offset, info.gamma = 1, info.gain = 5, info.numPoints = points;
            const CurveSlopes s = BuildCurve(points, 0.4f, 0.4f, 0.4f, 60, 0.8, 0.2, 0.3, false, false, std::sin,
                                             std::cos, table);
            info.curve = table, info.contrast = 60, info.amount = 1;
            info.shadowSlope = s.shadowSlope, info.highlightSlope = s.highlightSlope;
            std::vector<PF_PixelFloat> floats;
            const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 0.5f, 1.0f, 0.0f};
            for (float a : odd)
                for (float b : odd) floats.push_back({a, b, 0.25f, 1.0f});
            for (int v = 0; v < 256; ++v) {
                const uint8_t r = uint8_t(v), g = uint8_t(v / 2), b = uint8_t(255 - v);
                for (const drelmo::IntegerAdapters& form : AdapterForms()) {
                    PF_Pixel in8{255, r, g, b}, out8, outBgra;
                    form.blend8(&info, 0, 0, &in8, &out8);
                    form.bgra8(&info, 0, 0, &in8, &outBgra);
                    PF_Pixel16 in16{32768, uint16_t(v * 128), uint16_t(32768 - v), uint16_t(v)}, out16;
                    form.blend16(&info, 0, 0, &in16, &out16);
                    const PF_PixelFloat want = PlainTransform(info, {1, r / 255.0f, g / 255.0f, b / 255.0f});
                    ASSERT_EQ(out8.red, PlainQuantise(want.red, 255)) << v;
                    ASSERT_EQ(out8.blue, PlainQuantise(want.blue, 255)) << v;
                }
            }
            std::vector<PF_PixelFloat> out(floats.size());
            for (drelmo::RowKernel kernel : drelmo::ROW_KERNELS)
                if (drelmo::RowKernelRuns(kernel))
                    drelmo::BlendRow_BGRA_4444_32f(kernel, info, floats.data(), out.data(), int32_t(floats.size()));
            for (PF_PixelFloat& p : floats) Blend_BGRA_4444_32f(&info, 0, 0, &p, &out[0]);
        }
    }
}

}  // namespace

namespace {

// Settings outside every slider's range, which no host sends but a record can
// hold: infinite and NaN gain, offset, slopes and blend, a NaN contrast. Every
// faster form gives what the one-pixel transform gives, pixel for pixel.
TEST(PlainForm, FasterFormsFollowTheOnePixelTransformForAnySettings) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Odd {
        float offset, gamma, gain, contrast, amount, shadowSlope, highlightSlope;
    };
    const Odd odds[] = {{0, 1, inf, 40, 1, 1.5f, 1.5f},   {nan, 1, 1, 40, 1, 1.5f, 1.5f}, {0.1f, 1, 1, nan, 1, 1, 1},
                        {0, 1, 1, 40, nan, 1, 1},         {0, 1, 1, 40, 1, inf, -inf},    {-inf, 2, 1, 40, 0.5f, 0, 0},
                        {0, nan, 1, 40, 1, 1, 1},         {0, 1, -2, 40, 0.3f, nan, nan}};
    std::vector<PF_PixelFloat> floats;
    const float values[] = {-0.5f, 0.0f, 0.25f, 0.5f, 1.0f, 1.5f, inf, nan};
    for (float r : values)
        for (float g : values)
            for (float b : values) floats.push_back({b, g, r, 0.75f});
    std::vector<float> table(256);
    for (const Odd& odd : odds) {
        BlendInfo info{odd.offset, odd.gamma, odd.gain, odd.contrast, odd.amount, 0, 0, 256, table.data()};
        const CurveSlopes s =
            BuildCurve(256, 0.4f, 0.4f, 0.4f, 40, 0.8, 0.2, 0.3, false, false, std::sin, std::cos, table.data());
        info.shadowSlope = odd.shadowSlope == 1.5f ? s.shadowSlope : odd.shadowSlope;
        info.highlightSlope = odd.highlightSlope == 1.5f ? s.highlightSlope : odd.highlightSlope;
        for (const drelmo::IntegerAdapters& form : AdapterForms())
            for (uint32_t rgb = 0; rgb < (1u << 24); rgb += 4099) {
                const uint8_t r = uint8_t(rgb >> 16), g = uint8_t(rgb >> 8), b = uint8_t(rgb);
                PF_Pixel in{200, r, g, b}, out;
                form.blend8(&info, 0, 0, &in, &out);
                PF_PixelFloat wide{200 / 255.0f, r / 255.0f, g / 255.0f, b / 255.0f}, want;
                Blend_Float(&info, 0, 0, &wide, &want);
                ASSERT_TRUE(out.red == drelmo::Quantise(want.red, 255) && out.green == drelmo::Quantise(want.green, 255) &&
                            out.blue == drelmo::Quantise(want.blue, 255))
                    << "colour " << rgb << ", settings " << (&odd - odds);
            }
        std::vector<PF_PixelFloat> out(floats.size());
        for (drelmo::RowKernel kernel : drelmo::ROW_KERNELS) {
            if (!drelmo::RowKernelRuns(kernel)) continue;
            drelmo::BlendRow_BGRA_4444_32f(kernel, info, floats.data(), out.data(), int32_t(floats.size()));
            for (size_t i = 0; i < floats.size(); ++i) {
                PF_PixelFloat want;
                Blend_BGRA_4444_32f(&info, 0, 0, &floats[i], &want);
                ASSERT_TRUE(SamePixel(out[i], want))
                    << drelmo::RowKernelName(kernel) << ", pixel " << i << ", settings " << (&odd - odds);
            }
        }
    }
}

}  // namespace
