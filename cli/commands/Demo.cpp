// The built-in demonstration: a test chart rendered with a showcase setting in both
// hosts, written beside its curve plot and a side-by-side comparison.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "cli/commands/Commands.h"
#include "cli/commands/Plot.h"
#include "cli/media/Images.h"
#include "cli/render/Worlds.h"
#include "cli/system/Console.h"

namespace drelmo_cli {

using hostsim::PixelLayout;
using hostsim::World;

namespace {

// MakeChart places its bands at fixed rows, and the last one takes what is left from row 480, so a
// taller chart only lengthens the strip above white.
constexpr int CHART_WIDTH = 960;
constexpr int CHART_HEIGHT = 600;

// The showcase: more contrast around a slightly dark pivot, with soft ends.
const std::pair<const char*, const char*> SHOWCASE[] = {
    {"--quality", "4"},         {"--contrast", "40"},        {"--pivot", "107,107,107"},
    {"--contrast-width", "0.8"}, {"--shadows-rolloff", "0.15"}, {"--highlights-rolloff", "0.25"},
};

// The hue runs from 0 to 1 and is split into six sectors. For h 0.25 with s and v at 1, h * 6 is
// 1.5, so the sector is 1, c is 1 and x is 0.5, giving (0.5, 1, 0). Only three floats are written,
// which leaves the pixel's alpha alone.
void Hsv(float h, float s, float v, float rgb[3]) {
    const float c = v * s, x = c * (1 - std::fabs(std::fmod(h * 6, 2.0f) - 1)), m = v - c;
    const int sector = static_cast<int>(h * 6) % 6;
    const float table[6][3] = {{c, x, 0}, {x, c, 0}, {0, c, x}, {0, x, c}, {x, 0, c}, {c, 0, x}};
    for (int i = 0; i < 3; ++i) rgb[i] = table[sector][i] + m;
}

// Grey steps, a smooth ramp, saturated hues, skin-like tones, and a strip that goes
// above white (kept in float, held at white in integer worlds).
FileImage MakeChart() {
    FileImage chart;
    chart.spec = OIIO::ImageSpec(CHART_WIDTH, CHART_HEIGHT, 4, OIIO::TypeDesc::FLOAT);
    chart.spec.alpha_channel = 3;
    chart.samples = FileImage::Samples::F32;
    // Filling with 1 makes the chart opaque: the bands below set the three colour channels and
    // never the fourth.
    chart.f32.assign(size_t(CHART_WIDTH) * CHART_HEIGHT * 4, 1.0f);
    static const float skin[][3] = {{0.96f, 0.80f, 0.69f}, {0.91f, 0.71f, 0.58f}, {0.80f, 0.58f, 0.45f},
                                    {0.65f, 0.45f, 0.33f}, {0.48f, 0.32f, 0.23f}, {0.32f, 0.21f, 0.15f}};
    for (int y = 0; y < CHART_HEIGHT; ++y)
        for (int x = 0; x < CHART_WIDTH; ++x) {
            float* p = &chart.f32[(size_t(y) * CHART_WIDTH + x) * 4];
            // Dividing by the width less one makes the last column exactly 1.
            const float u = static_cast<float>(x) / (CHART_WIDTH - 1);
            if (y < 100) {
                // Eleven steps from 0 to 1. At the right edge 10.999 is floored to 10 and gives
                // 1.0, where a factor of 11 would add a sliver at 1.1.
                p[0] = p[1] = p[2] = std::floor(u * 10.999f) / 10.0f;
            } else if (y < 200) {
                p[0] = p[1] = p[2] = u;
            } else if (y < 340) {
                // Hue runs across, and brightness falls from 1 at row 200 to 0.305 at row 339. The
                // cap on the hue keeps the last column in the sixth sector instead of wrapping to
                // the first.
                Hsv(std::min(u, 0.9999f), 1.0f, 1.0f - (y - 200) / 200.0f, p);
            } else if (y < 480) {
                const int patch = std::min(5, x * 6 / CHART_WIDTH);
                // Each patch is 160 columns wide and brightens downwards from 0.85 to about 1.15
                // times its colour, so the red of the lightest patch ends near 1.10, above white.
                const float shade = 0.85f + 0.3f * (y - 340) / 140.0f;
                for (int c = 0; c < 3; ++c) p[c] = skin[patch][c] * shade;
            } else {
                // Passes white a quarter of the way across and reaches 4 at the right edge. Rows
                // from 540 down are tinted, so their channels pass 1 at different columns.
                const float over = 4.0f * u;
                p[0] = over;
                p[1] = y < 540 ? over : over * 0.6f;
                p[2] = y < 540 ? over : over * 0.3f;
            }
        }
    return chart;
}

// Gives FromWorld a model with the chart's size and channels but another sample type. Only the
// buffer for that type is filled, and the spec's format is set to agree with it.
FileImage Like(const FileImage& chart, FileImage::Samples samples) {
    FileImage like;
    like.spec = chart.spec;
    like.samples = samples;
    const size_t n = chart.f32.size();
    if (samples == FileImage::Samples::U8) like.u8.assign(n, 0);
    if (samples == FileImage::Samples::U16) like.u16.assign(n, 0);
    if (samples == FileImage::Samples::F32) like.f32.assign(n, 0);
    like.spec.set_format(samples == FileImage::Samples::U8    ? OIIO::TypeDesc::UINT8
                         : samples == FileImage::Samples::U16 ? OIIO::TypeDesc::UINT16
                                                              : OIIO::TypeDesc::FLOAT);
    return like;
}

// The output takes the input's layout and size. A render error becomes an exception, which RunDemo
// reports as status 1.
World Render(PluginSession& session, hostsim::HostApp app, World& input) {
    World output(input.Layout(), input.Width(), input.Height());
    const PF_Err err = session.Host(app).Render(input, output, {PF_Quality_HI});
    if (err != PF_Err_NONE) throw std::runtime_error("the demo's render failed: " + ErrorName(err));
    return output;
}

// Before on the left, after on the right, 8 bits.
FileImage SideBySide(const FileImage& before, const FileImage& after) {
    // Both images must hold 16-bit samples in four channels and be the same size, since the loops
    // read u16 directly and take their bounds from the first.
    FileImage both;
    both.spec = OIIO::ImageSpec(before.Width() * 2 + 16, before.Height(), 4, OIIO::TypeDesc::UINT8);
    both.spec.alpha_channel = 3;
    both.samples = FileImage::Samples::U8;
    // The fill of 255 is what shows as the opaque white gap, 16 pixels wide, between the halves.
    both.u8.assign(size_t(both.spec.width) * both.spec.height * 4, 255);
    for (int y = 0; y < before.Height(); ++y)
        for (int x = 0; x < before.Width(); ++x)
            for (int c = 0; c < 4; ++c) {
                const size_t from = (size_t(y) * before.Width() + x) * 4 + c;
                // Keeps the high byte of each sample: 65535 becomes 255 and 32768 becomes 128.
                both.u8[(size_t(y) * both.spec.width + x) * 4 + c] = uint8_t(before.u16[from] >> 8);
                // For the chart's width of 960 the right half starts at column 976, after the left
                // half and the gap.
                both.u8[(size_t(y) * both.spec.width + x + before.Width() + 16) * 4 + c] = uint8_t(after.u16[from] >> 8);
            }
    return both;
}

}  // namespace

int RunDemo(PluginSession& session, const std::string& folder, bool quiet) {
    try {
        // Set before anything is rendered, so the images and the curve show the same setting. The
        // values stay in the session afterwards.
        for (const auto& [flag, value] : SHOWCASE)
            for (const ParamOption& option : session.Options())
                if (option.flag == flag) session.SetValue(option, value);
        std::error_code error;
        if (std::filesystem::exists(folder, error) && !std::filesystem::is_directory(folder, error)) {
            Say(folder + " is a file, not a folder: demo -o names the folder to write the demo into");
            return 1;
        }
        // create_directories also gives false when the folder is already there, so only false
        // together with an error is a failure.
        if (!std::filesystem::create_directories(folder, error) && error)
            throw std::runtime_error(folder + ": " + error.message());
        const auto path = [&](const char* name) { return (std::filesystem::path(folder) / name).string(); };
        SweepStaleTemporaries(path("curve.png"), quiet);
        std::vector<std::string> written;
        // A name is listed only once its file is written, and the list is printed at the very end,
        // so a run that fails part way prints none.
        const auto write = [&](const char* name, const FileImage& image) {
            WriteImage(path(name), image);
            written.push_back(path(name));
        };

        const FileImage chart = MakeChart();
        // After Effects, 16 bits: the chart as a 16-bit PNG before and after.
        World chart16 = ToWorld(chart, PixelLayout::ARGB16);
        const World after16 = Render(session, hostsim::HostApp::AfterEffects, chart16);
        // The before image also goes through the 16-bit world, so it has the same rounding and the
        // same hold at white as the after image, and a comparison shows the effect alone.
        const FileImage before = FromWorld(chart16, Like(chart, FileImage::Samples::U16));
        const FileImage after = FromWorld(after16, Like(chart, FileImage::Samples::U16));
        write("before.png", before);
        write("after.png", after);
        write("compare.png", SideBySide(before, after));
        // Premiere Pro, float: the values above white survive.
        World chartFloat = ToWorld(chart, PixelLayout::BGRA32F);
        const World afterFloat = Render(session, hostsim::HostApp::PremierePro, chartFloat);
        // The float chart is written directly, without a trip through a world.
        write("before.exr", chart);
        write("after.exr", FromWorld(afterFloat, Like(chart, FileImage::Samples::F32)));

        const TransferCurve curve = MeasureCurve(session);
        // The title repeats the contrast and pivot from SHOWCASE as plain text, so a change there
        // needs one here. The plot takes its final name only at Commit.
        StageCurvePlot(curve, "Drelmo: contrast 40 around pivot 107/255", path("curve.png"))->Commit();
        written.push_back(path("curve.png"));
        if (!quiet)
            for (const std::string& file : written) std::printf("wrote %s\n", file.c_str());
        return 0;
    } catch (const std::exception& e) {
        Say(e.what());
        return 1;
    }
}

}  // namespace drelmo_cli
