// Drelmo's module in the simulated host, and what the tests need around it: frames
// of varied colours, settings applied by slot, and the frame the engine's own pixel
// functions make from the same settings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>

#include "engine/ToneEngine.h"
#include "hostsim/Host.h"

namespace drelmo_test {

using namespace hostsim;

inline std::shared_ptr<const EffectModule> DrelmoModule() {
    static auto module = std::make_shared<const EffectModule>(DRELMO_MODULE, "DRLM Drelmo");
    return module;
}

inline std::unique_ptr<SimulatedHost> ReadyHost(HostApp app, int threads = 0) {
    auto host = std::make_unique<SimulatedHost>(app, DrelmoModule(), threads);
    EXPECT_EQ(host->GlobalSetup(), PF_Err_NONE);
    EXPECT_EQ(host->ParamsSetup(), PF_Err_NONE);
    return host;
}

struct Settings {
    int32_t quality = 3;
    double offset = 0, gamma = 1, gain = 1, contrast = 0;
    PF_Pixel pivot = {255, 128, 128, 128};
    double width = 1, shadowsRolloff = 0, highlightsRolloff = 0;
    PF_Fixed blend = 0;
    bool clampWhite = false, clampBlack = false;
    // After Effects: a floating-point pivot colour instead of the 8-bit one.
    std::optional<PF_PixelFloat> pivotFloat;

    // By the names the user sees, not by the plug-in's slot constants, so that a
    // value read from the wrong slot shows in the frame.
    void ApplyTo(ParamStore& params) const {
        params.SetPopup(ParamRef::Named("Quality"), quality);
        params.SetFloat(ParamRef::Named("Offset"), offset);
        params.SetFloat(ParamRef::Named("Gamma"), gamma);
        params.SetFloat(ParamRef::Named("Gain"), gain);
        params.SetFloat(ParamRef::Named("Contrast"), contrast);
        params.SetColor(ParamRef::Named("Pivot"), pivot);
        if (pivotFloat) params.SetFloatColor(ParamRef::Named("Pivot"), *pivotFloat);
        params.SetFloat(ParamRef::Named("Contrast width"), width);
        params.SetFloat(ParamRef::Named("Shadows Rolloff"), shadowsRolloff);
        params.SetFloat(ParamRef::Named("Highlights Rolloff"), highlightsRolloff);
        params.SetFixed(ParamRef::Named("Blend with original"), blend);
        params.SetCheckbox(ParamRef::Named("Clamp white on output"), clampWhite);
        params.SetCheckbox(ParamRef::Named("Clamp black on output"), clampBlack);
    }
};

// A settings record and curve from the parameter values, converted as a render
// converts them.
struct Expected {
    float table[CURVE_TABLE_SIZE];
    BlendInfo info{};

    explicit Expected(const Settings& s) {
        info.gamma = static_cast<float>(s.gamma);
        info.gain = static_cast<float>(s.gain);
        info.offset = static_cast<float>(s.offset);
        info.numPoints = CurvePointsForQuality(s.quality);
        const PF_PixelFloat p = s.pivotFloat.value_or(
            PF_PixelFloat{1, s.pivot.red / 255.0f, s.pivot.green / 255.0f, s.pivot.blue / 255.0f});
        const CurveSlopes slopes = BuildCurve(info.numPoints, p.red, p.green, p.blue, s.contrast, s.width, s.shadowsRolloff,
                                              s.highlightsRolloff, s.clampBlack, s.clampWhite, std::sin, std::cos, table);
        info.curve = table;
        info.contrast = static_cast<float>(s.contrast);
        info.amount = BlendAmount(s.blend);
        info.shadowSlope = slopes.shadowSlope;
        info.highlightSlope = slopes.highlightSlope;
    }

    // Applies the layout's pixel function to every pixel of input into output, or
    // to those of its first `rows` rows.
    void Render(const World& input, World& output, A_long rows = std::numeric_limits<A_long>::max()) {
        for (A_long y = 0; y < std::min(rows, output.Height()); ++y)
            for (A_long x = 0; x < output.Width(); ++x) {
                auto* in = const_cast<uint8_t*>(input.PixelAddress(x, y));
                uint8_t* out = output.PixelAddress(x, y);
                switch (output.Layout()) {
                    case PixelLayout::ARGB8:
                        Blend_8(&info, x, y, reinterpret_cast<PF_Pixel*>(in), reinterpret_cast<PF_Pixel*>(out));
                        break;
                    case PixelLayout::ARGB16:
                        Blend_16(&info, x, y, reinterpret_cast<PF_Pixel16*>(in), reinterpret_cast<PF_Pixel16*>(out));
                        break;
                    case PixelLayout::BGRA8:
                        Blend_BGRA_4444_8u(&info, x, y, reinterpret_cast<PF_Pixel*>(in),
                                           reinterpret_cast<PF_Pixel*>(out));
                        break;
                    case PixelLayout::BGRA32F:
                        Blend_BGRA_4444_32f(&info, x, y, reinterpret_cast<PF_PixelFloat*>(in),
                                            reinterpret_cast<PF_PixelFloat*>(out));
                        break;
                }
            }
    }
};

// Values a float frame from a real host can carry, in any channel, alpha included.
inline constexpr float HOSTILE_FLOATS[] = {std::numeric_limits<float>::quiet_NaN(),
                                           -std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity(),
                                           -0.5f, -0.0f, 1.0f, 1.75f, 1e30f, -1e30f, 3e-42f};

// Varied colours: ramps, saturated and dark pixels, alpha of every kind. Float
// frames also carry values beyond 0 to 1 and, in one pixel of eight, the hostile
// values above in any channel.
inline void FillVaried(World& world, uint32_t seed = 7) {
    std::mt19937 random(seed);
    const bool isFloat = world.Layout() == PixelLayout::BGRA32F;
    const double max = world.Layout() == PixelLayout::ARGB16 ? 32768 : isFloat ? 1 : 255;
    for (A_long y = 0; y < world.Height(); ++y)
        for (A_long x = 0; x < world.Width(); ++x) {
            double argb[4];
            for (double& c : argb) {
                c = std::floor(std::uniform_real_distribution<double>(0, max + (isFloat ? 0 : 1))(random));
                if (isFloat) c = std::uniform_real_distribution<double>(-0.2, 1.3)(random);
            }
            if (x % 7 == 0) argb[1] = argb[2] = argb[3];  // greys
            if (isFloat && random() % 8 == 0)
                argb[random() % 4] = HOSTILE_FLOATS[random() % (sizeof HOSTILE_FLOATS / sizeof HOSTILE_FLOATS[0])];
            world.SetPixel(x, y, argb);
        }
}

inline World FilledWorld(PixelLayout layout, A_long width, A_long height, A_long padding = 0, uint32_t seed = 7) {
    World world(layout, width, height, padding);
    FillVaried(world, seed);
    return world;
}

// A world of the same layout and size holding the same pixels.
inline World CopyOf(const World& world, A_long padding = 0) {
    World copy(world.Layout(), world.Width(), world.Height(), padding);
    for (A_long y = 0; y < world.Height(); ++y)
        std::memcpy(copy.PixelAddress(0, y), world.PixelAddress(0, y), size_t(world.Width()) * BytesPerPixel(world.Layout()));
    return copy;
}

inline HostApp AppFor(PixelLayout layout) {
    return layout == PixelLayout::ARGB8 || layout == PixelLayout::ARGB16 ? HostApp::AfterEffects : HostApp::PremierePro;
}

}  // namespace drelmo_test

namespace hostsim {

inline void PrintTo(const ServiceCall& call, std::ostream* os) { *os << call.name << "(" << call.arguments << ")"; }

}  // namespace hostsim
