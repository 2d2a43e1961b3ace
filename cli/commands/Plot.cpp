/*
 * Measures how the effect maps grey by rendering a one-row float ramp in the Premiere Pro host,
 * and turns the samples into a plot and a table of points. The measured curve is plain data, so
 * both outputs can share a single render. Each output is staged under a temporary name and handed
 * back to the caller, who commits it. The curve command uses this to finish both files before
 * either one appears.
 */
#include "cli/commands/Plot.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "cli/commands/Commands.h"
#include "cli/media/Images.h"
#include "cli/system/Console.h"

namespace drelmo_cli {

using hostsim::PixelLayout;
using hostsim::World;

namespace {

constexpr float RAMP_LOW = -0.25f;
constexpr float RAMP_HIGH = 1.25f;
// The spacing is 1.5 / 1200 = 0.00125, which puts 0 at sample 200 and 1 at sample 1000.
constexpr int RAMP_STEPS = 1200;  // samples between the ends, 800 per unit of lightness

constexpr int PLOT_SIZE = 900;
constexpr int MARGIN = 80;
// Without this font the plot is still made, but has no text.
constexpr const char* FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The lightness of the effect's colour parameter, the pivot, as Premiere Pro hands
// it over: its bytes / 255.
float PivotLightness(const hostsim::SimulatedHost& host) {
    // Stands in when there is no colour parameter: mid grey, a lightness of about 0.502. Otherwise
    // the first colour parameter is used.
    PF_Pixel c{255, 128, 128, 128};
    for (const auto& p : host.Params().All())
        if (p.declared.param_type == PF_Param_COLOR) {
            c = p.current.u.cd.value;
            break;
        }
    const float r = c.red / 255.0f, g = c.green / 255.0f, b = c.blue / 255.0f;
    // Halfway between the largest and smallest channel: 200, 100, 50 gives 125 / 255, about 0.490.
    return 0.5f * (std::max({r, g, b}) + std::min({r, g, b}));
}

// The plot as an 8-bit file image.
FileImage PlotImage(const OIIO::ImageBuf& buffer) {
    FileImage image;
    image.spec = OIIO::ImageSpec(buffer.spec().width, buffer.spec().height, buffer.nchannels(), OIIO::TypeDesc::UINT8);
    image.samples = FileImage::Samples::U8;
    // Must be sized before get_pixels, which writes width times height times channels bytes into
    // it and converts the float plot to 8 bits.
    image.u8.resize(size_t(image.Width()) * size_t(image.Height()) * size_t(image.Channels()));
    if (!buffer.get_pixels(buffer.roi(), OIIO::TypeDesc::UINT8, image.u8.data()))
        throw std::runtime_error("the plot cannot be drawn: " + buffer.geterror());
    return image;
}

}  // namespace

TransferCurve MeasureCurve(PluginSession& session) {
    hostsim::SimulatedHost& host = session.Host(hostsim::HostApp::PremierePro);
    // One pixel more than the number of steps, so both ends of the range are sampled.
    World ramp(PixelLayout::BGRA32F, RAMP_STEPS + 1, 1), mapped(PixelLayout::BGRA32F, RAMP_STEPS + 1, 1);
    for (int i = 0; i <= RAMP_STEPS; ++i) {
        const double grey = RAMP_LOW + (RAMP_HIGH - RAMP_LOW) * i / RAMP_STEPS;
        // Alpha comes first in these arrays, so index 1 below is red.
        const double argb[4] = {1, grey, grey, grey};
        ramp.SetPixel(i, 0, argb);
    }
    const PF_Err err = host.Render(ramp, mapped, {PF_Quality_HI});
    if (err != PF_Err_NONE) throw std::runtime_error("the curve's render failed: " + ErrorName(err));
    TransferCurve curve;
    curve.pivot = PivotLightness(host);
    for (int i = 0; i <= RAMP_STEPS; ++i) {
        double in[4], out[4];
        ramp.GetPixel(i, 0, in);
        mapped.GetPixel(i, 0, out);
        // The input is read back from the ramp, so it is the value the render was given after
        // storage as float. The pixels are grey, and the red channel alone stands for the output.
        curve.points.push_back({static_cast<float>(in[1]), static_cast<float>(out[1])});
    }
    return curve;
}

std::unique_ptr<StagedFile> StageCurveCsv(const TransferCurve& curve, const std::string& csv) {
    std::string text = "input,output\n";
    char line[64];
    for (const CurvePoint& p : curve.points) {
        // Nine significant digits are enough to read back the same float.
        std::snprintf(line, sizeof line, "%.9g,%.9g\n", p.input, p.output);
        text += line;
    }
    // Finished here but not committed: the caller decides when the file takes its place.
    auto staged = std::make_unique<StagedFile>(csv);
    staged->Write(text.data(), text.size());
    staged->Finish();
    return staged;
}

std::unique_ptr<StagedFile> StageCurvePlot(const TransferCurve& curve, const std::string& title, const std::string& png) {
    // Starting from the ramp's own range keeps the diagonal in view even for a flat curve. Outputs
    // that are not finite are passed over, as an infinity would stretch the scale.
    float low = RAMP_LOW, high = RAMP_HIGH;
    for (const CurvePoint& p : curve.points)
        if (std::isfinite(p.output)) {
            low = std::min(low, p.output);
            high = std::max(high, p.output);
        }
    // Limits the widened range to -1 to 2. The span is still at least 1.5, so the division in py
    // cannot be by zero.
    low = std::max(low, -1.0f);
    high = std::min(high, 2.0f);

    OIIO::ImageBuf plot(OIIO::ImageSpec(PLOT_SIZE, PLOT_SIZE, 3, OIIO::TypeDesc::FLOAT));
    const float background[3] = {0.11f, 0.11f, 0.12f};
    OIIO::ImageBufAlgo::fill(plot, background);
    const int span = PLOT_SIZE - 2 * MARGIN;
    // The plot area is 740 pixels wide, so an input of 0 falls at column 203 and 1 at column 697.
    const auto px = [&](float x) { return MARGIN + int(std::lround((x - RAMP_LOW) / (RAMP_HIGH - RAMP_LOW) * span)); };
    // Rows count downwards, so the value is subtracted: low falls at row 820 and high at row 80.
    const auto py = [&](float y) { return PLOT_SIZE - MARGIN - int(std::lround((y - low) / (high - low) * span)); };
    const auto line = [&](float x0, float y0, float x1, float y1, std::array<float, 3> colour) {
        OIIO::ImageBufAlgo::render_line(plot, px(x0), py(y0), px(x1), py(y1), colour);
    };

    // The 0 to 1 square, a grid every quarter, the axes and the diagonal.
    OIIO::ImageBufAlgo::render_box(plot, px(0), py(1), px(1), py(0), {0.16f, 0.16f, 0.18f}, true);
    // A quarter is exact in binary, so the repeated addition meets 0 and 1 without drift, and the
    // grid lies under the axes drawn next.
    for (float g = -1.0f; g <= 2.0f; g += 0.25f) {
        if (g >= RAMP_LOW && g <= RAMP_HIGH) line(g, low, g, high, {0.22f, 0.22f, 0.24f});
        if (g >= low && g <= high) line(RAMP_LOW, g, RAMP_HIGH, g, {0.22f, 0.22f, 0.24f});
    }
    line(0, low, 0, high, {0.5f, 0.5f, 0.5f});
    line(RAMP_LOW, 0, RAMP_HIGH, 0, {0.5f, 0.5f, 0.5f});
    line(1, low, 1, high, {0.35f, 0.35f, 0.35f});
    line(RAMP_LOW, 1, RAMP_HIGH, 1, {0.35f, 0.35f, 0.35f});
    // The diagonal marks output equal to input, so the curve's distance from it is the effect's
    // change.
    line(std::max(RAMP_LOW, low), std::max(RAMP_LOW, low), std::min(RAMP_HIGH, high), std::min(RAMP_HIGH, high),
         {0.45f, 0.45f, 0.5f});

    // The pivot, where the curve turns.
    float atPivot = curve.pivot;
    // Inputs rise, so this finds the first sample at or past the pivot. For 107 / 255, about
    // 0.4196, that is sample 536 at 0.42. If none reaches the pivot, the marker stays on the
    // diagonal.
    for (size_t i = 1; i < curve.points.size(); ++i)
        if (curve.points[i].input >= curve.pivot) {
            atPivot = curve.points[i].output;
            break;
        }
    // Dashes of 0.02 with gaps of 0.02, the last one cut at the top of the range.
    for (float y = low; y < high; y += 0.04f) line(curve.pivot, y, curve.pivot, std::min(y + 0.02f, high), {0.2f, 0.7f, 0.9f});
    OIIO::ImageBufAlgo::render_box(plot, px(curve.pivot) - 5, py(atPivot) - 5, px(curve.pivot) + 5, py(atPivot) + 5,
                                   {0.2f, 0.7f, 0.9f}, true);

    // The curve, two pixels wide; values beyond the plot are held at its edge.
    for (size_t i = 1; i < curve.points.size(); ++i) {
        const CurvePoint a = curve.points[i - 1], b = curve.points[i];
        // Leaves a gap in the curve where either end is not a finite number; this has to come
        // before the clamp and the conversion to whole pixels.
        if (!std::isfinite(a.output) || !std::isfinite(b.output)) continue;
        const float ya = std::clamp(a.output, low, high), yb = std::clamp(b.output, low, high);
        // The second pass draws the same segment one pixel lower.
        for (int d = 0; d < 2; ++d)
            OIIO::ImageBufAlgo::render_line(plot, px(a.input), py(ya) + d, px(b.input), py(yb) + d, {1.0f, 0.62f, 0.15f});
    }

    std::error_code error;
    // A failed lookup counts as a missing font, so labels are left out and the plot still goes
    // ahead.
    if (std::filesystem::exists(FONT, error)) {
        const float text[3] = {0.85f, 0.85f, 0.85f};
        OIIO::ImageBufAlgo::render_text(plot, MARGIN, MARGIN - 40, title, 22, FONT, text);
        OIIO::ImageBufAlgo::render_text(plot, PLOT_SIZE / 2, PLOT_SIZE - 25, "input lightness", 18, FONT, text,
                                        OIIO::ImageBufAlgo::TextAlignX::Center);
        OIIO::ImageBufAlgo::render_text(plot, 12, MARGIN + 18, "output", 18, FONT, text);
        for (float t : {0.0f, 0.5f, 1.0f}) {
            char label[24];
            std::snprintf(label, sizeof label, "%g", t);
            OIIO::ImageBufAlgo::render_text(plot, px(t), PLOT_SIZE - MARGIN + 22, label, 16, FONT, text,
                                            OIIO::ImageBufAlgo::TextAlignX::Center);
            OIIO::ImageBufAlgo::render_text(plot, MARGIN - 10, py(t) + 6, label, 16, FONT, text,
                                            OIIO::ImageBufAlgo::TextAlignX::Right);
        }
        char pivot[32];
        // Three decimals: a pivot of 107 / 255 reads "pivot 0.420".
        std::snprintf(pivot, sizeof pivot, "pivot %.3f", curve.pivot);
        OIIO::ImageBufAlgo::render_text(plot, px(curve.pivot) + 8, py(atPivot) + 24, pivot, 16, FONT,
                                        {0.2f, 0.7f, 0.9f});
    }
    return StageImageFile(png, {PlotImage(plot)});
}

int RunCurve(PluginSession& session, const std::string& png, const std::string& csv, bool quiet) {
    try {
        // Called only for its exception: a name with no usable format returns status 2 before
        // anything is swept or measured.
        if (!png.empty()) OutputFormatFor(png);
    } catch (const std::invalid_argument& e) {
        Say(e.what());
        return 2;
    }
    try {
        for (const std::string& out : {png, csv})
            if (!out.empty()) SweepStaleTemporaries(out, quiet);
        // Measured once for both files, so the plot and the table show the same points.
        const TransferCurve curve = MeasureCurve(session);
        // Both files are on disk under temporary names before either takes its
        // place, so a failure leaves neither.
        std::unique_ptr<StagedFile> plot, points;
        if (!png.empty()) plot = StageCurvePlot(curve, "Drelmo transfer curve", png);
        if (!csv.empty()) points = StageCurveCsv(curve, csv);
        // An exception while staging skips both commits. An empty name leaves its pointer null,
        // and that file is passed over.
        if (plot) plot->Commit();
        if (points) points->Commit();
        if (!quiet) {
            if (!png.empty()) std::printf("wrote %s\n", png.c_str());
            if (!csv.empty()) std::printf("wrote %s\n", csv.c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        Say(e.what());
        return 1;
    }
}

}  // namespace drelmo_cli
