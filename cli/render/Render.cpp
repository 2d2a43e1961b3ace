#include "cli/render/Render.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cli/render/Worlds.h"
#include "cli/system/Console.h"

namespace drelmo_cli {

using hostsim::HostApp;
using hostsim::PixelLayout;
using hostsim::World;

// The file's own depth, unless --depth says otherwise; where the chosen host has no
// world of that depth, the one of its worlds that keeps the file's precision.
WorldChoice ChooseWorld(const FileImage& image, const std::string& host, const std::string& depth) {
    const std::string own = image.IsFloat() ? "32f" : image.samples == FileImage::Samples::U8 ? "8" : "16";
    std::string d = depth == "auto" ? own : depth;
    const std::string h = host == "auto" ? (d == "32f" ? "premiere" : "ae") : host;
    WorldChoice choice{PixelLayout::ARGB8, {}};
    if (h == "premiere" && d == "16") {
        d = "32f";
        choice.note = "16-bit images render in Premiere Pro's float world, which carries them exactly "
                      "(Premiere Pro has no 16-bit world)";
    }
    if (h == "ae" && d == "32f") {
        d = "16";
        choice.note = "float images render in After Effects' 16-bit world, where values are held to 0..1 "
                      "(After Effects has no float world)";
    }
    if (h == "ae")
        choice.layout = d == "8" ? PixelLayout::ARGB8 : PixelLayout::ARGB16;
    else
        choice.layout = d == "8" ? PixelLayout::BGRA8 : PixelLayout::BGRA32F;
    return choice;
}

namespace {

HostApp AppOf(PixelLayout layout) {
    return layout == PixelLayout::ARGB8 || layout == PixelLayout::ARGB16 ? HostApp::AfterEffects
                                                                         : HostApp::PremierePro;
}

}  // namespace

// Renders one image through the plug-in into the output world.
void RenderWorld(PluginSession& session, const std::string& in, World& input, World& output) {
    const PixelLayout layout = input.Layout();
    const auto failed = [&](hostsim::SimulatedHost& host, PF_Err err) {
        return FrameError(in + ": render failed: " + ErrorName(err) + (host.Message().empty() ? "" : ": " + host.Message()));
    };
    if (layout != PixelLayout::BGRA32F) {
        // The host's iteration shares the frame among its threads.
        hostsim::SimulatedHost& host = session.Host(AppOf(layout));
        const PF_Err err = host.Render(input, output, {PF_Quality_HI});
        if (err != PF_Err_NONE) throw failed(host, err);
        return;
    }
    // The effect walks float frames on the calling thread, so the frame is split
    // into bands of rows rendered at once on the session's pool, each by a host of
    // its own.
    const int bands = std::max(1, std::min(session.Threads(), input.Height() / 8));
    std::vector<hostsim::SimulatedHost*> hosts;
    for (int b = 0; b < bands; ++b) hosts.push_back(&session.BandHost(AppOf(layout), b));
    std::vector<PF_Err> results(static_cast<size_t>(bands), PF_Err_NONE);
    std::vector<std::string> errors(static_cast<size_t>(bands));
    auto renderBand = [&](int b, int) {
        const A_long top = A_long(int64_t(input.Height()) * b / bands);
        const A_long bottom = A_long(int64_t(input.Height()) * (b + 1) / bands);
        try {
            results[size_t(b)] = hosts[size_t(b)]->RenderBand(input, output, top, bottom - top, {PF_Quality_HI});
        } catch (const std::exception& e) {
            errors[size_t(b)] = e.what();
        }
    };
    session.WorkPool().Run(bands, renderBand);
    for (int b = 0; b < bands; ++b) {
        if (!errors[size_t(b)].empty()) throw FrameError(in + ": " + errors[size_t(b)]);
        if (results[size_t(b)] != PF_Err_NONE) throw failed(*hosts[size_t(b)], results[size_t(b)]);
    }
}

void CheckHostAndDepth(const std::string& host, const std::string& depth) {
    if (host == "ae" && depth == "32f") throw UsageError("--depth 32f: After Effects renders 8-bit and 16-bit worlds only");
    if (host == "premiere" && depth == "16") throw UsageError("--depth 16: Premiere Pro renders 8-bit and float worlds only");
}

PixelLayout LayoutFor(const RenderRequest& request, const FileImage& image,
                      const std::function<void(const std::string&)>& note) {
    const WorldChoice world = ChooseWorld(image, request.host, request.depth);
    if (!world.note.empty()) note(world.note);
    return world.layout;
}

FileImage RenderImage(PluginSession& session, const RenderRequest& request, const std::string& label,
                      const FileImage& image, FileImage::Samples samples,
                      const std::function<void(const std::string&)>& note) {
    const PixelLayout layout = LayoutFor(request, image, note);
    World input = ToWorld(image, layout, &session.WorkPool());
    World output(layout, input.Width(), input.Height(),
                 input.RowBytes() - input.Width() * hostsim::BytesPerPixel(layout));
    RenderWorld(session, label, input, output);
    return FromWorld(output, image, samples, &session.WorkPool());
}

// Renders every image of a file, each in its own world; the results are ready to
// be written in the output's format.
std::vector<FileImage> RenderFile(PluginSession& session, const RenderRequest& request, const std::string& in,
                                  const ImageFile& file, const std::string& outputFormat,
                                  const std::function<void(const std::string&)>& note) {
    std::vector<FileImage> rendered;
    for (const FileImage& image : file.images) {
        rendered.push_back(RenderImage(session, request, in, image, OutputSamples(image, request.written), note));
        ApplyOutputOptions(rendered.back(), request.written, file.format, outputFormat);
    }
    return rendered;
}

int RenderFailed() {
    EndProgress();
    try {
        throw;
    } catch (const UsageError& e) {
        Say(e.what());
        return 2;
    } catch (const std::exception& e) {
        Say(e.what());
        return 1;
    }
}

}  // namespace drelmo_cli
