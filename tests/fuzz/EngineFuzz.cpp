// The engine on arbitrary settings and pixels. Tables are allocated with exactly
// the entries in use, so any access beyond them is an address error. Inside the
// declared ranges the promised properties are checked too.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/ToneEngine.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const bool declared = in.Bit();

    int32_t numPoints;
    float red, green, blue;
    double contrast, width, shadows, highlights;
    BlendInfo info{};
    if (declared) {
        numPoints = QUALITY_CURVE_POINTS[in.Pick(5)];
        red = static_cast<float>(in.Unit());
        green = static_cast<float>(in.Unit());
        blue = static_cast<float>(in.Unit());
        contrast = in.Between(-100, 100);
        width = in.Between(0.001f, 1);
        shadows = in.Unit();
        highlights = in.Unit();
        info.offset = static_cast<float>(in.Between(-5, 5));
        info.gamma = static_cast<float>(in.Between(0, 10));
        info.gain = static_cast<float>(in.Between(0, 10));
        info.amount = BlendAmount(static_cast<int32_t>(in.Pick(100 << 16)));
    } else {
        numPoints = in.Raw<int32_t>();
        red = in.Raw<float>();
        green = in.Raw<float>();
        blue = in.Raw<float>();
        contrast = in.Raw<double>();
        width = in.Raw<double>();
        shadows = in.Raw<double>();
        highlights = in.Raw<double>();
        info.offset = in.Raw<float>();
        info.gamma = in.Raw<float>();
        info.gain = in.Raw<float>();
        info.amount = in.Raw<float>();
    }
    const bool clampBlack = in.Bit(), clampWhite = in.Bit();

    const int32_t entries = numPoints < 1 ? 1 : numPoints > CURVE_TABLE_SIZE ? CURVE_TABLE_SIZE : numPoints;
    std::vector<float> table(size_t(entries), -7.0f);
    const CurveSlopes slopes = BuildCurve(numPoints, red, green, blue, contrast, width, shadows, highlights,
                                          clampBlack, clampWhite, std::sin, std::cos, table.data());
    if (declared) {
        for (int32_t i = 1; i < numPoints; ++i) FUZZ_CHECK(table[i - 1] <= table[i], "the table never decreases");
        FUZZ_CHECK(!clampBlack || slopes.shadowSlope == 0.0f, "clamp black gives slope 0");
        FUZZ_CHECK(!clampWhite || slopes.highlightSlope == 0.0f, "clamp white gives slope 0");
    }

    info.contrast = static_cast<float>(contrast);
    info.shadowSlope = slopes.shadowSlope;
    info.highlightSlope = slopes.highlightSlope;
    info.numPoints = numPoints;
    info.curve = table.data();
    if (!declared && in.Bit()) {
        info.shadowSlope = in.Raw<float>();
        info.highlightSlope = in.Raw<float>();
    }

    // The rest of the input is pixels, each through every adapter.
    while (in.Remaining() > 0) {
        PF_Pixel p8 = in.Raw<PF_Pixel>(), o8;
        Blend_8(&info, 0, 0, &p8, &o8);
        FUZZ_CHECK(o8.alpha == p8.alpha, "8-bit alpha unchanged");
        PF_Pixel b8 = p8, ob8;
        Blend_BGRA_4444_8u(&info, 0, 0, &b8, &ob8);
        FUZZ_CHECK(ob8.blue == b8.blue, "8-bit BGRA alpha unchanged");

        PF_Pixel16 p16 = in.Raw<PF_Pixel16>(), o16;
        Blend_16(&info, 0, 0, &p16, &o16);
        FUZZ_CHECK(o16.alpha == (p16.alpha > 32768 ? 32768 : p16.alpha), "16-bit alpha unchanged");
        FUZZ_CHECK(o16.red <= 32768 && o16.green <= 32768 && o16.blue <= 32768, "16-bit output within 0 to 32768");

        PF_PixelFloat pf = in.Raw<PF_PixelFloat>(), of;
        Blend_BGRA_4444_32f(&info, 0, 0, &pf, &of);
        uint32_t alphaIn, alphaOut;
        std::memcpy(&alphaIn, &pf.blue, 4);
        std::memcpy(&alphaOut, &of.blue, 4);
        FUZZ_CHECK(alphaIn == alphaOut, "float alpha unchanged, bit for bit");
        PF_PixelFloat argb{pf.blue, pf.green, pf.red, pf.alpha}, oargb;
        Blend_Float(&info, 0, 0, &argb, &oargb);
    }
    return 0;
}
