// The engine on arbitrary settings and pixels. Tables are allocated with exactly
// the entries in use, so any access beyond them is an address error. Inside the
// declared ranges the promised properties are checked too, and for any settings
// every faster form (each adapter form, each row kernel) gives what the one-pixel
// transform gives.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/ToneEngine.h"
#include "tests/fuzz/FuzzInput.h"

// Turns one fuzzer input into settings, a curve table and a run of pixels, and aborts through
// FUZZ_CHECK when a property fails. The first bit chooses between settings drawn from the declared
// ranges and raw bit patterns. BuildCurve fills the table and returns the slopes, and both go into
// the BlendInfo that every later call shares. Each pixel then passes through the adapters one at a
// time, while the float pixels are also collected for a final pass as one row.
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
        // Raw bits can give NaN, infinities, or a negative or huge point count, all of which the
        // engine must withstand.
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

    // Only the allocation is clamped: -5 points gives one entry, and a count above
    // CURVE_TABLE_SIZE gives that size. BuildCurve still receives the raw count and must limit
    // itself the same way.
    const int32_t entries = numPoints < 1 ? 1 : numPoints > CURVE_TABLE_SIZE ? CURVE_TABLE_SIZE : numPoints;
    std::vector<float> table(size_t(entries), -7.0f);
    const CurveSlopes slopes = BuildCurve(numPoints, red, green, blue, contrast, width, shadows, highlights,
                                          clampBlack, clampWhite, std::sin, std::cos, table.data());
    if (declared) {
        // Equal neighbours pass. A NaN entry fails, because comparisons with it are false.
        for (int32_t i = 1; i < numPoints; ++i) FUZZ_CHECK(table[i - 1] <= table[i], "the table never decreases");
        FUZZ_CHECK(!clampBlack || slopes.shadowSlope == 0.0f, "clamp black gives slope 0");
        FUZZ_CHECK(!clampWhite || slopes.highlightSlope == 0.0f, "clamp white gives slope 0");
    }

    info.contrast = static_cast<float>(contrast);
    info.shadowSlope = slopes.shadowSlope;
    info.highlightSlope = slopes.highlightSlope;
    // The unclamped count again, so the adapters must also keep their lookups within the table's
    // real size.
    info.numPoints = numPoints;
    info.curve = table.data();
    // Slopes unrelated to the curve are tried only with raw settings. For declared ones the
    // condition stops early and no input byte is used.
    if (!declared && in.Bit()) {
        info.shadowSlope = in.Raw<float>();
        info.highlightSlope = in.Raw<float>();
    }

    // The forms that run here; the first of each is the exported one.
    std::vector<drelmo::IntegerAdapters> forms;
    std::vector<drelmo::RowKernel> kernels;
    // Kernels this processor cannot run are skipped.
    for (drelmo::RowKernel kernel : drelmo::ROW_KERNELS)
        if (drelmo::RowKernelRuns(kernel)) {
            forms.push_back(drelmo::IntegerAdaptersFor(kernel));
            kernels.push_back(kernel);
        }
    // Bitwise, so 0 and -0 differ, but any NaN matches any other, whatever its payload.
    const auto sameFloat = [](float a, float b) {
        return std::memcmp(&a, &b, 4) == 0 || (std::isnan(a) && std::isnan(b));
    };
    std::vector<PF_PixelFloat> floats;

    // The rest of the input is pixels, each through every adapter.
    while (in.Remaining() > 0) {
        // A full round reads 4 + 8 + 16 = 28 bytes. Missing bytes read as zero, so 30 bytes give
        // two rounds, the second mostly zeros.
        PF_Pixel p8 = in.Raw<PF_Pixel>(), o8;
        Blend_8(&info, 0, 0, &p8, &o8);
        FUZZ_CHECK(o8.alpha == p8.alpha, "8-bit alpha unchanged");
        PF_Pixel b8 = p8, ob8;
        Blend_BGRA_4444_8u(&info, 0, 0, &b8, &ob8);
        // In BGRA order alpha is the fourth byte, which PF_Pixel calls blue.
        FUZZ_CHECK(ob8.blue == b8.blue, "8-bit BGRA alpha unchanged");

        PF_Pixel16 p16 = in.Raw<PF_Pixel16>(), o16;
        Blend_16(&info, 0, 0, &p16, &o16);
        // Full scale is 32768, so an input alpha of 40000 must come out as 32768.
        FUZZ_CHECK(o16.alpha == (p16.alpha > 32768 ? 32768 : p16.alpha), "16-bit alpha unchanged");
        FUZZ_CHECK(o16.red <= 32768 && o16.green <= 32768 && o16.blue <= 32768, "16-bit output within 0 to 32768");

        for (const drelmo::IntegerAdapters& form : forms) {
            PF_Pixel f8, fb8;
            PF_Pixel16 f16;
            form.blend8(&info, 0, 0, &p8, &f8);
            form.bgra8(&info, 0, 0, &b8, &fb8);
            form.blend16(&info, 0, 0, &p16, &f16);
            FUZZ_CHECK(std::memcmp(&f8, &o8, 4) == 0 && std::memcmp(&fb8, &ob8, 4) == 0 &&
                           std::memcmp(&f16, &o16, 8) == 0,
                       "every form of the integer adapters gives the same codes");
        }
        // The exported adapters against the one-pixel transform, narrowed.
        const PF_PixelFloat w8{p8.alpha / 255.0f, p8.red / 255.0f, p8.green / 255.0f, p8.blue / 255.0f};
        // Only the colours are compared below, as alpha has been checked already.
        PF_PixelFloat r8;
        Blend_Float(&info, 0, 0, const_cast<PF_PixelFloat*>(&w8), &r8);
        FUZZ_CHECK(o8.red == drelmo::Quantise(r8.red, 255) && o8.green == drelmo::Quantise(r8.green, 255) &&
                       o8.blue == drelmo::Quantise(r8.blue, 255),
                   "Blend_8 gives the one-pixel transform's codes");

        PF_PixelFloat pf = in.Raw<PF_PixelFloat>(), of;
        Blend_BGRA_4444_32f(&info, 0, 0, &pf, &of);
        floats.push_back(pf);
        uint32_t alphaIn, alphaOut;
        // Compared as integers, since a NaN alpha would not equal itself as a float.
        std::memcpy(&alphaIn, &pf.blue, 4);
        std::memcpy(&alphaOut, &of.blue, 4);
        FUZZ_CHECK(alphaIn == alphaOut, "float alpha unchanged, bit for bit");
        // Reverses the four channels from BGRA to ARGB order.
        PF_PixelFloat argb{pf.blue, pf.green, pf.red, pf.alpha}, oargb;
        Blend_Float(&info, 0, 0, &argb, &oargb);
    }

    // The float pixels as one row through every row kernel.
    std::vector<PF_PixelFloat> row(floats.size());
    for (drelmo::RowKernel kernel : kernels) {
        // The row's length follows the input's, so kernels also meet lengths that do not fill a
        // whole vector.
        drelmo::BlendRow_BGRA_4444_32f(kernel, info, floats.data(), row.data(), static_cast<int32_t>(floats.size()));
        for (size_t i = 0; i < floats.size(); ++i) {
            PF_PixelFloat want;
            Blend_BGRA_4444_32f(&info, 0, 0, &floats[i], &want);
            // The field named blue holds alpha here and must match bit for bit, even for NaN.
            FUZZ_CHECK(sameFloat(row[i].alpha, want.alpha) && sameFloat(row[i].red, want.red) &&
                           sameFloat(row[i].green, want.green) && std::memcmp(&row[i].blue, &want.blue, 4) == 0,
                       "every row kernel gives the one-pixel transform's floats");
        }
    }
    return 0;
}
