// The four layout adapters: one suite over all layouts checks each against widening,
// Blend_Float and narrowing done by hand; exhaustive loops cover the integer codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/ToneEngine.h"

namespace {

// Each pixel adapter is held against a slower path spelled out here: widen the pixel to float
// ARGB, run Blend_Float, narrow the result. A layout struct supplies the pixel type, the adapter
// and both conversions, so one typed test body serves all four layouts. The untyped tests then
// walk integer codes, check Quantise alone, and compare the BGRA byte adapter with the ARGB one.
// The settings are function-local statics shared by the tests; each owns the curve table its
// record points into, so it has to outlive the calls that use it.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// A render's settings as the render command would fill them.
struct Settings {
    // Storage behind info.curve. The record holds only a pointer to it, so the two must live and
    // die together.
    std::array<float, CURVE_TABLE_SIZE> table{};
    BlendInfo info{};

    // Order matters: numPoints is set first because BuildCurve takes it. BuildCurve then fills the
    // table and returns the two end slopes, which are copied into the record last.
    Settings(int32_t quality, float pivot, double contrast, float offset, float gamma, float gain,
             int32_t blendFixed, bool clampBlack, bool clampWhite) {
        info.offset = offset;
        info.gamma = gamma;
        info.gain = gain;
        info.numPoints = CurvePointsForQuality(quality);
        const CurveSlopes slopes = BuildCurve(info.numPoints, pivot, pivot, pivot, contrast, 0.8, 0.2, 0.3,
                                              clampBlack, clampWhite, std::sin, std::cos, table.data());
        info.curve = table.data();
        info.contrast = static_cast<float>(contrast);
        info.amount = BlendAmount(blendFixed);
        info.shadowSlope = slopes.shadowSlope;
        info.highlightSlope = slopes.highlightSlope;
    }
    // A copied Settings would have an info.curve that still points into the source's table.
    // Deleting the copy also leaves the type without a move, so objects have to be constructed in
    // place.
    Settings(const Settings&) = delete;
};

// Offset 0, gamma 1, gain 1 and contrast 0 with neither end clamped: the settings at which
// in-range pixels must come back unchanged. Built on the first call and then shared, so a test
// that needs other values copies info, as FloatValuesPassUnchanged does.
Settings& NeutralSettings() {
    static Settings s(3, 0.5f, 0, 0, 1, 1, 0, false, false);
    return s;
}

// Settings that exercise every stage: levels, curve, partial mix and a clamp.
std::array<Settings, 4>& ShapingSettings() {
    // The elements are built directly in the array, which is what lets a type without copy or move
    // be stored here. The mix argument is a whole part shifted by 16 plus a fraction of 65536:
    // 21845 / 65536 is about 0.3333, so the third entry means 33.3333, and 19661 / 65536 makes the
    // fourth 71.3.
    static std::array<Settings, 4> all = {
        Settings(1, 0.18f, 45, 0.02f, 1.0f, 1.1f, 0, false, false),
        Settings(3, 0.5f, -30, -0.05f, 2.2f, 0.9f, 20 << 16, true, false),
        Settings(5, 0.7f, 80, 0.0f, 0.45f, 1.3f, (33 << 16) + 21845, false, true),
        Settings(4, 0.02f, 10, 0.3f, 1.0f, 2.0f, (71 << 16) + 19661, true, true),
    };
    return all;
}

// Each layout: its pixel type, its adapter, and how a test widens and narrows it.
struct Argb8 {
    using Pixel = PF_Pixel;
    static constexpr PF_Err (*Adapter)(void*, int32_t, int32_t, Pixel*, Pixel*) = Blend_8;
    static PF_PixelFloat Widen(const Pixel& p) { return {p.alpha / 255.0f, p.red / 255.0f, p.green / 255.0f, p.blue / 255.0f}; }
    static Pixel Narrow(const PF_PixelFloat& f) {
        // Quantise truncates and saturates, so 0.5 gives 127 (from 127.5) and the result always
        // fits the cast to a byte.
        auto q = [](float c) { return static_cast<uint8_t>(drelmo::Quantise(c, 255)); };
        return {q(f.alpha), q(f.red), q(f.green), q(f.blue)};
    }
    static Pixel Make(uint32_t bits) { return {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)}; }
};

struct Argb16 {
    using Pixel = PF_Pixel16;
    static constexpr PF_Err (*Adapter)(void*, int32_t, int32_t, Pixel*, Pixel*) = Blend_16;
    // Dividing by a power of two is exact in float for any 16-bit code, so widening adds no
    // rounding error. Codes above 32768 widen to more than 1.
    static float W(uint16_t v) { return static_cast<float>(v) / 32768.0f; }
    static PF_PixelFloat Widen(const Pixel& p) { return {W(p.alpha), W(p.red), W(p.green), W(p.blue)}; }
    static Pixel Narrow(const PF_PixelFloat& f) {
        auto q = [](float c) { return static_cast<uint16_t>(drelmo::Quantise(c, 32768)); };
        return {q(f.alpha), q(f.red), q(f.green), q(f.blue)};
    }
    static Pixel Make(uint32_t bits) {
        // Spread over 0 to 32768, low bits included.
        auto c = [&](int shift) {
            // A byte of 255 gives 255 * 129 = 32895 before the low bits are added, hence the cap
            // at 32768. The second term, 0 to 127, fills in codes between the multiples of 129.
            return static_cast<uint16_t>(std::min(32768u, ((bits >> shift) & 0xff) * 129u + ((bits >> (shift / 2)) & 127)));
        };
        return {c(0), c(8), c(16), c(24)};
    }
};

// In memory: blue, green, red, alpha, whatever the record's field names say.
struct Bgra8 {
    using Pixel = PF_Pixel;
    static constexpr PF_Err (*Adapter)(void*, int32_t, int32_t, Pixel*, Pixel*) = Blend_BGRA_4444_8u;
    static PF_PixelFloat Widen(const Pixel& p) {
        // The bytes are read by position because the field names mislead here: the field called
        // alpha is byte 0, which holds blue.
        uint8_t b[4];
        std::memcpy(b, &p, 4);
        return {b[3] / 255.0f, b[2] / 255.0f, b[1] / 255.0f, b[0] / 255.0f};
    }
    static Pixel Narrow(const PF_PixelFloat& f) {
        const uint8_t b[4] = {uint8_t(drelmo::Quantise(f.blue, 255)), uint8_t(drelmo::Quantise(f.green, 255)),
                              uint8_t(drelmo::Quantise(f.red, 255)), uint8_t(drelmo::Quantise(f.alpha, 255))};
        Pixel p;
        std::memcpy(&p, b, 4);
        return p;
    }
    // Any four bytes make a valid pixel, so the order in which they are filled does not matter.
    static Pixel Make(uint32_t bits) { return Argb8::Make(bits); }
};

struct Bgra32f {
    using Pixel = PF_PixelFloat;
    static constexpr PF_Err (*Adapter)(void*, int32_t, int32_t, Pixel*, Pixel*) = Blend_BGRA_4444_32f;
    static PF_PixelFloat Widen(const Pixel& p) {
        float f[4];
        std::memcpy(f, &p, 16);
        return {f[3], f[2], f[1], f[0]};
    }
    // Only the order changes. Nothing is rounded or clamped, so values outside 0 to 1 and NaN
    // reach the comparison as they are.
    static Pixel Narrow(const PF_PixelFloat& c) {
        const float f[4] = {c.blue, c.green, c.red, c.alpha};
        Pixel p;
        std::memcpy(&p, f, 16);
        return p;
    }
    // Mostly 0 to 1, with values beyond both ends and non-finite ones mixed in.
    static Pixel Make(uint32_t bits) {
        static const float hostile[] = {NaN, Inf, -Inf, -0.25f, 1.75f, 1e30f, -1e30f, 0.0f, -0.0f, 1.0f};
        float f[4];
        for (int i = 0; i < 4; ++i) {
            const uint32_t part = (bits >> (8 * i)) & 0xff;
            // Codes 0 to 19 pick each of the ten hostile values twice, about 8% of channels. The
            // rest map 20 to 0 and 250 to exactly 1, so 251 to 255 land just above white, up to
            // about 1.022.
            f[i] = part < 20 ? hostile[part % 10] : (part - 20) / 230.0f;
        }
        Pixel p;
        std::memcpy(&p, f, 16);
        return p;
    }
};

// Compares bits, not values: a NaN equals a NaN with the same bits, and -0 differs from +0.
template <typename Pixel>
bool SameBytes(const Pixel& a, const Pixel& b) {
    return std::memcmp(&a, &b, sizeof(Pixel)) == 0;
}

template <typename Layout>
std::vector<typename Layout::Pixel> VariedPixels() {
    std::vector<typename Layout::Pixel> pixels;
    // The seed is fixed, so each run sees the same pixels and a failure can be repeated.
    std::mt19937 random(20261218);
    for (int i = 0; i < 4000; ++i) pixels.push_back(Layout::Make(random()));
    for (uint32_t corner : {0u, 0xffffffffu, 0xff000000u, 0x00ffffffu, 0x80808080u, 0xff0000ffu})
        pixels.push_back(Layout::Make(corner));
    return pixels;
}

// Holds no state; TypeParam alone selects the layout, and each TYPED_TEST is instantiated once per
// type in Layouts.
template <typename Layout>
class Adapter : public ::testing::Test {};
using Layouts = ::testing::Types<Argb8, Argb16, Bgra8, Bgra32f>;
class LayoutNames {
public:
    template <typename T>
    static std::string GetName(int) {
        if (std::is_same_v<T, Argb8>) return "Argb8";
        if (std::is_same_v<T, Argb16>) return "Argb16";
        if (std::is_same_v<T, Bgra8>) return "Bgra8u";
        return "Bgra32f";
    }
};
TYPED_TEST_SUITE(Adapter, Layouts, LayoutNames);

TYPED_TEST(Adapter, EqualsWidenTransformNarrow) {
    using Layout = TypeParam;
    const auto pixels = VariedPixels<Layout>();
    for (Settings& s : ShapingSettings()) {
        for (auto in : pixels) {
            PF_PixelFloat wide = Layout::Widen(in), result;
            ASSERT_EQ(Blend_Float(&s.info, 0, 0, &wide, &result), PF_Err_NONE);
            const auto want = Layout::Narrow(result);
            typename Layout::Pixel out;
            // The fill makes a channel that the adapter leaves unwritten show up as a mismatch
            // instead of as leftover stack data.
            std::memset(&out, 0xA5, sizeof out);
            // The position differs from the 0, 0 given to Blend_Float, so a result that depended
            // on the coordinates would fail.
            ASSERT_EQ(Layout::Adapter(&s.info, 7, -3, &in, &out), PF_Err_NONE);
            ASSERT_TRUE(SameBytes(out, want));
        }
    }
}

TYPED_TEST(Adapter, NeutralSettingsGiveTheInputBack) {
    using Layout = TypeParam;
    for (auto in : VariedPixels<Layout>()) {
        const PF_PixelFloat f = Layout::Widen(in);
        // Out-of-range float colours are legitimately changed (they turn grey at the
        // continued lightness); in-range ones and every integer pixel come back.
        const auto inRange = [](float c) { return c >= 0.0f && c <= 1.0f; };
        // A NaN colour fails both comparisons and is skipped too. Alpha is not part of the
        // condition, so hostile alphas are still checked.
        if (!(inRange(f.red) && inRange(f.green) && inRange(f.blue))) continue;
        typename Layout::Pixel out;
        Layout::Adapter(&NeutralSettings().info, 0, 0, &in, &out);
        const PF_PixelFloat g = Layout::Widen(out);
        // Colours compare as values (a -0 input channel comes back as +0), alpha as bits.
        EXPECT_TRUE(std::bit_cast<uint32_t>(f.alpha) == std::bit_cast<uint32_t>(g.alpha) && f.red == g.red &&
                    f.green == g.green && f.blue == g.blue)
            << f.alpha << " " << f.red << " " << f.green << " " << f.blue;
    }
}

TEST(Quantise, TruncatesAndSaturates) {
    struct Case {
        float channel;
        int32_t to8, to16;
    };
    // The values show truncation, not rounding: 0.999 * 255 = 254.745 gives 254, and 0.99999994,
    // the largest float below 1, gives 254 and 32767. NaN must give 0.
    const Case cases[] = {
        {0.999f, 254, 32735}, {0.5f, 127, 16384}, {1.0f, 255, 32768},   {1.5f, 255, 32768},
        {-0.2f, 0, 0},        {NaN, 0, 0},        {Inf, 255, 32768},     {-Inf, 0, 0},
        {0.0f, 0, 0},         {-0.0f, 0, 0},      {1e-30f, 0, 0},        {0.99999994f, 254, 32767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(drelmo::Quantise(c.channel, PF_MAX_CHAN8), c.to8) << c.channel;
        EXPECT_EQ(drelmo::Quantise(c.channel, PF_MAX_CHAN16), c.to16) << c.channel;
    }
}

// Truncation makes this worth checking for 8 bits: v / 255 is rounded, and a product just under v
// would drop to v - 1. For 16 bits the factor is 2 to the power -15, so both steps are exact.
TEST(Quantise, EveryIntegerCodeSurvivesWidening) {
    for (int32_t v = 0; v <= PF_MAX_CHAN8; ++v)
        ASSERT_EQ(drelmo::Quantise(static_cast<float>(v) / 255.0f, PF_MAX_CHAN8), v);
    for (int32_t v = 0; v <= PF_MAX_CHAN16; ++v)
        ASSERT_EQ(drelmo::Quantise(static_cast<float>(v) * 0x1p-15f, PF_MAX_CHAN16), v);
}

// The adapters store alpha without narrowing it, and widen bytes from a table made
// at compile time: both must match the plain division and quantiser for every code.
TEST(Adapters, AlphaAndWideningShortcutsMatchThePlainForm) {
    BlendInfo* info = &ShapingSettings()[1].info;
    for (int b = 0; b < 256; ++b) {
        const A_u_char code = static_cast<A_u_char>(b);
        PF_Pixel in{code, code, A_u_char(255 - b), A_u_char(b / 2)}, out;
        Blend_8(info, 0, 0, &in, &out);
        EXPECT_EQ(out.alpha, drelmo::Quantise(b / 255.0f, 255));
        PF_PixelFloat wide{b / 255.0f, b / 255.0f, (255 - b) / 255.0f, (b / 2) / 255.0f}, result;
        Blend_Float(info, 0, 0, &wide, &result);
        EXPECT_EQ(out.red, drelmo::Quantise(result.red, 255)) << b;
        EXPECT_EQ(out.green, drelmo::Quantise(result.green, 255)) << b;
    }
    // Steps by 1 through the valid codes and a little past 32768, then by 97. Above the maximum
    // the expected alpha is 32768, so a shortcut that merely copied the code would fail.
    for (uint32_t v = 0; v <= 65535; v += (v < 33000 ? 1 : 97)) {
        PF_Pixel16 in{A_u_short(v), 100, 200, 300}, out;
        Blend_16(info, 0, 0, &in, &out);
        ASSERT_EQ(out.alpha, drelmo::Quantise(static_cast<float>(v) * 0x1p-15f, 32768)) << v;
    }
}

TEST(Blend8, EveryColourComesBackAtNeutralSettings) {
    BlendInfo* info = &NeutralSettings().info;
    for (uint32_t rgb = 0; rgb < (1u << 24); ++rgb) {
        // Alpha wraps modulo 256, and as 7 is odd it runs through all 256 codes while blue does.
        // Colour 37, for example, gets alpha 259 - 256 = 3.
        PF_Pixel in{static_cast<uint8_t>(rgb * 7u), static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                    static_cast<uint8_t>(rgb)};
        PF_Pixel out;
        Blend_8(info, 0, 0, &in, &out);
        // Only a mismatch reaches gtest, so the 16,777,216 passing colours cost no assertion each.
        if (!SameBytes(in, out)) FAIL() << "colour " << std::hex << rgb;
    }
}

TEST(Blend16, EveryCodeComesBackAtNeutralSettings) {
    BlendInfo* info = &NeutralSettings().info;
    for (uint32_t v = 0; v <= 32768; ++v) {
        // Each code in every channel, beside two others that move at other rates.
        const uint16_t a = static_cast<uint16_t>(v), b = static_cast<uint16_t>((v * 7919u) % 32769u),
                       c = static_cast<uint16_t>((v * 104729u) % 32769u);
        // Across the three pixels, a stands in alpha and red, then green, then blue.
        for (PF_Pixel16 in : {PF_Pixel16{a, a, b, c}, PF_Pixel16{b, c, a, b}, PF_Pixel16{c, b, c, a}}) {
            PF_Pixel16 out;
            Blend_16(info, 0, 0, &in, &out);
            ASSERT_TRUE(SameBytes(in, out)) << v;
        }
    }
}

TEST(Blend16, CodesAboveTheMaximumSaturate) {
    // Green at 32769 is the first code past the maximum, red at 65535 the last one possible.
    PF_Pixel16 in{40000, 65535, 32769, 100}, out;
    Blend_16(&NeutralSettings().info, 0, 0, &in, &out);
    EXPECT_EQ(out.alpha, 32768);
    EXPECT_EQ(out.red, 32768);
    EXPECT_EQ(out.green, 32768);
}

TEST(BgraAdapters, ByteOrderIsTheOnlyDifference) {
    for (Settings& s : ShapingSettings()) {
        for (const PF_Pixel argb : VariedPixels<Argb8>()) {
            // Reversing the four fields puts blue in byte 0. The same reversal undoes itself, so
            // it also turns the output back into ARGB order.
            PF_Pixel bgra{argb.blue, argb.green, argb.red, argb.alpha}, outArgb, outBgra;
            PF_Pixel inArgb = argb;
            Blend_8(&s.info, 0, 0, &inArgb, &outArgb);
            Blend_BGRA_4444_8u(&s.info, 0, 0, &bgra, &outBgra);
            const PF_Pixel reordered{outBgra.blue, outBgra.green, outBgra.red, outBgra.alpha};
            ASSERT_TRUE(SameBytes(outArgb, reordered));
        }
    }
}

TEST(BgraAdapters, FloatValuesPassUnchanged) {
    // A copy, so the shared neutral record keeps its own slopes. The copied curve pointer stays
    // valid because the static table is never destroyed during the tests.
    BlendInfo info = NeutralSettings().info;
    info.shadowSlope = 1.0f;
    info.highlightSlope = 1.0f;
    // Memory order blue, green, red, alpha: a grey of 1.7 above white and -0.3 below
    // black, alpha 1.5, with both ends continued.
    for (const float grey : {1.7f, -0.3f}) {
        float in[4] = {grey, grey, grey, 1.5f}, out[4];
        Blend_BGRA_4444_32f(&info, 0, 0, reinterpret_cast<PF_PixelFloat*>(in),
                            reinterpret_cast<PF_PixelFloat*>(out));
        // The comparison is exact: with slope 1 the upper end gives 1 + (1.7 - 1) * 1 and the
        // lower -0.3 * 1. Since the three colours are equal, it is the 1.5 in the last slot that
        // shows where alpha is read and written.
        EXPECT_EQ(out[0], grey);
        EXPECT_EQ(out[1], grey);
        EXPECT_EQ(out[2], grey);
        EXPECT_EQ(out[3], 1.5f);
    }
}

}  // namespace
