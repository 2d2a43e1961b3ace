// A look at the tone engine without a host: builds the curve for a showcase setting,
// prints a sketch of it, and maps a few colours through the 8-bit adapter.
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/ToneEngine.h"

int main() {
    const float pivot = 0.42f;  // pivot grey, as a fraction of white
    const double contrast = 40.0;

    float table[CURVE_TABLE_SIZE];
    BlendInfo info{};
    info.gamma = 1.0f;
    info.gain = 1.0f;
    info.numPoints = CurvePointsForQuality(3);
    const CurveSlopes slopes = BuildCurve(info.numPoints, pivot, pivot, pivot, contrast, 0.8, 0.1, 0.1,
                                          false, false, std::sin, std::cos, table);
    info.curve = table;
    info.contrast = static_cast<float>(contrast);
    info.amount = BlendAmount(0);
    info.shadowSlope = slopes.shadowSlope;
    info.highlightSlope = slopes.highlightSlope;

    std::printf("Drelmo tone curve: contrast %.0f around a pivot of %.2f, %d points\n", contrast, pivot,
                info.numPoints);
    std::printf("slope below black %.4f, above white %.4f\n\n", slopes.shadowSlope, slopes.highlightSlope);
    for (int row = 0; row <= 16; ++row) {
        const int entry = row * (info.numPoints - 1) / 16;
        const float in = static_cast<float>(entry) / static_cast<float>(info.numPoints - 1);
        const float out = table[entry];
        std::string bar(static_cast<size_t>(std::lround(out * 50)), '#');
        std::printf("  in %.3f -> %.3f  |%s\n", in, out, bar.c_str());
    }

    std::printf("\n8-bit ARGB colours, before -> after:\n");
    const PF_Pixel colours[] = {{255, 30, 30, 30}, {255, 107, 107, 107}, {255, 200, 200, 200},
                                {255, 220, 150, 120}, {255, 40, 90, 200}, {128, 250, 20, 60}};
    for (PF_Pixel in : colours) {
        PF_Pixel out;
        Blend_8(&info, 0, 0, &in, &out);
        std::printf("  a%3d r%3d g%3d b%3d -> a%3d r%3d g%3d b%3d\n", in.alpha, in.red, in.green, in.blue,
                    out.alpha, out.red, out.green, out.blue);
    }
    return 0;
}
