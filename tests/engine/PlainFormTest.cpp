// The engine's faster paths against the transform written out plainly, step by
// step as the arithmetic rules state it (ceilf and floorf in the lookup, the
// division always, the quantiser with its two tests, bytes divided by 255 at run
// time), over frames of varied and hostile pixels in all four layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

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
