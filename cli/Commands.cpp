/*
 * Carries out the two commands of the tool: rendering images through the plug-in in a simulated
 * host, and describing what the plug-in declares. A render request becomes a list of input and
 * output pairs, which pass through overlapping stages: one thread reads ahead, the calling thread
 * renders, another writes, with at most one read and one write under way. A FrameError costs only
 * its own frame, while other exceptions end the command. The interrupt flag, set by the signal
 * handler, is looked at between frames. Both commands turn their outcome into a process exit
 * status.
 */
#include "cli/Commands.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "cli/Frames.h"
#include "cli/Images.h"

namespace drelmo_cli {

using hostsim::HostApp;
using hostsim::PixelLayout;
using hostsim::World;

namespace {

// A failure of one frame: the message is printed and the next frame goes on.
struct FrameError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Settles depth first, because an automatic host depends on it. With both on auto, an 8-bit file
// becomes ARGB8 for After Effects and a float file becomes BGRA32F for Premiere Pro.
PixelLayout ChooseLayout(const FileImage& image, const std::string& host, const std::string& depth) {
    std::string d = depth;
    if (d == "auto") d = image.IsFloat() ? "32f" : image.samples == FileImage::Samples::U8 ? "8" : "16";
    std::string h = host;
    if (h == "auto") h = d == "32f" ? "premiere" : "ae";
    // These checks also apply to a depth chosen automatically, so a float file with host ae is
    // refused until a depth is named. UsageError is not a FrameError, so it ends the whole run
    // rather than one frame.
    if (h == "ae" && d == "32f") throw UsageError("--depth 32f: After Effects renders 8-bit and 16-bit worlds only");
    if (h == "premiere" && d == "16") throw UsageError("--depth 16: Premiere Pro renders 8-bit and float worlds only");
    if (h == "ae") return d == "8" ? PixelLayout::ARGB8 : PixelLayout::ARGB16;
    return d == "8" ? PixelLayout::BGRA8 : PixelLayout::BGRA32F;
}

// Recovers the application from the layout. This is unambiguous because ChooseLayout gives ARGB
// layouts only to After Effects and BGRA layouts only to Premiere Pro.
HostApp AppOf(PixelLayout layout) {
    return layout == PixelLayout::ARGB8 || layout == PixelLayout::ARGB16 ? HostApp::AfterEffects
                                                                         : HostApp::PremierePro;
}

bool SameFile(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code error;
    // When both files exist, the file system decides, so two links to one file count as the same.
    // An output that does not exist yet has no identity to compare, and the resolved paths are
    // compared instead.
    if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
    return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
}

// A frame read ahead of its render: the image, or why it could not be read.
struct LoadedFrame {
    // Meaningful only while error is empty.
    FileImage image;
    std::string error;
};

// Runs on a background thread and turns an exception into text. If it escaped, the future would
// throw it again in the render loop and one unreadable file would end the sequence.
LoadedFrame Load(const std::string& path) {
    LoadedFrame frame;
    try {
        frame.image = ReadImage(path);
    } catch (const std::exception& e) {
        frame.error = e.what();
    }
    return frame;
}

// Renders one frame through the plug-in; the result is in the image's own form.
FileImage RenderImage(PluginSession& session, const RenderRequest& request, const std::string& in,
                      const FileImage& image) {
    const PixelLayout layout = ChooseLayout(image, request.host, request.depth);
    World input = ToWorld(image, layout);
    // The last argument is the padding per row: the input's row bytes less its pixels. Giving the
    // output the same padding makes both worlds step alike.
    World output(layout, input.Width(), input.Height(), input.RowBytes() - input.Width() * hostsim::BytesPerPixel(layout));
    // Builds the error and leaves the throwing to the caller, so the host's own message is read
    // right after its failed render.
    const auto failed = [&](hostsim::SimulatedHost& host, PF_Err err) {
        return FrameError(in + ": render failed: " + ErrorName(err) + (host.Message().empty() ? "" : ": " + host.Message()));
    };
    if (layout != PixelLayout::BGRA32F) {
        // The host's iteration shares the frame among its threads.
        hostsim::SimulatedHost& host = session.Host(AppOf(layout));
        const PF_Err err = host.Render(input, output, {PF_Quality_HI});
        if (err != PF_Err_NONE) throw failed(host, err);
        return FromWorld(output, image);
    }
    // The effect walks float frames on the calling thread, so the frame is split
    // into bands of rows rendered at once, each by a host of its own.
    const int bands = std::max(1, std::min(session.Threads(), input.Height() / 8));
    std::vector<hostsim::SimulatedHost*> hosts;
    // The hosts are fetched here, on the calling thread, so the workers do not touch the session.
    for (int b = 0; b < bands; ++b) hosts.push_back(&session.BandHost(AppOf(layout), b));
    // Both lists have their full size before the threads start, and each band writes only its own
    // element, so no lock is needed.
    std::vector<PF_Err> results(static_cast<size_t>(bands), PF_Err_NONE);
    std::vector<std::string> errors(static_cast<size_t>(bands));
    const auto renderBand = [&](int b) {
        // A band ends exactly where the next one begins, so no row is missed or rendered twice.
        // For 1080 rows in 7 bands, band 1 covers rows 154 to 307 and band 6 rows 925 to 1079. The
        // 64-bit product keeps large heights from overflowing.
        const A_long top = A_long(int64_t(input.Height()) * b / bands);
        const A_long bottom = A_long(int64_t(input.Height()) * (b + 1) / bands);
        try {
            results[size_t(b)] = hosts[size_t(b)]->RenderBand(input, output, top, bottom - top, {PF_Quality_HI});
        } catch (const std::exception& e) {
            // An exception that left a thread's function would terminate the process, so its text
            // is kept for the calling thread.
            errors[size_t(b)] = e.what();
        }
    };
    std::vector<std::thread> workers;
    // Band 0 runs on the calling thread, so one thread fewer is started than there are bands.
    for (int b = 1; b < bands; ++b) workers.emplace_back(renderBand, b);
    renderBand(0);
    for (std::thread& w : workers) w.join();
    // Looked at only after every worker has been joined, so no thread still uses the worlds when
    // an error is thrown. The first failing band in order is the one reported.
    for (int b = 0; b < bands; ++b) {
        if (!errors[size_t(b)].empty()) throw FrameError(in + ": " + errors[size_t(b)]);
        if (results[size_t(b)] != PF_Err_NONE) throw failed(*hosts[size_t(b)], results[size_t(b)]);
    }
    return FromWorld(output, image);
}

// Ctrl-C during a sequence: the frame being written is finished and renamed into
// place, then the render stops. A second interrupt ends the process at once.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) {
    // Setting this flag and calling std::signal are among the few things a signal handler may do.
    // Printing and stopping are left to the render loop.
    g_interrupted = 1;
    std::signal(SIGINT, SIG_DFL);
}

// Catches Ctrl-C for the length of a render and puts back what was there before.
class InterruptGuard {
public:
    // Clears the flag so that an interrupt from an earlier render does not stop this one before
    // its first frame.
    InterruptGuard() : previous_(std::signal(SIGINT, OnInterrupt)) { g_interrupted = 0; }
    // SIG_ERR reports a failed call and is not a handler, so the default is installed in that
    // case.
    ~InterruptGuard() { std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    void (*previous_)(int);
};

void ShowProgress(size_t done, size_t total) {
    const int width = 30;
    // Whole characters only: 15 of 40 frames fill 30 * 15 / 40 = 11 places. A total of zero is
    // treated as 1 to avoid dividing by it.
    const int filled = static_cast<int>(width * done / (total ? total : 1));
    // The carriage return goes back to the start of the line, so each call draws over the previous
    // bar. The newline comes only with the last frame.
    std::fprintf(stderr, "\r[%s%s] %zu/%zu frames", std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(width - filled), ' ').c_str(), done, total);
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

// Returns 0 when no frame failed, 1 when a frame or the command failed, 2 for wrong usage and 130
// after an interrupt.
int RunRender(PluginSession& session, const RenderRequest& request) {
    try {
        const auto inPattern = FramePattern::Parse(request.input);
        const auto outPattern = FramePattern::Parse(request.output);
        struct Job {
            std::optional<int64_t> frame;
            std::string in, out;
        };
        std::vector<Job> jobs;
        // Input and frame list must agree: a pattern needs --frames, and a single file must not
        // have it. A single job carries no frame number, and its messages then leave the number
        // out.
        if (inPattern) {
            if (!outPattern) throw UsageError("the input is a sequence, so the output needs a frame number pattern too");
            if (request.frames.empty()) throw UsageError("--frames is needed to render a sequence such as " + request.input);
            std::vector<int64_t> frames;
            try {
                frames = ParseFrameList(request.frames);
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("--frames: ") + e.what());
            }
            for (int64_t f : frames) jobs.push_back({f, inPattern->ForFrame(f), outPattern->ForFrame(f)});
        } else {
            if (!request.frames.empty()) throw UsageError("--frames needs an input with a frame number pattern");
            jobs.push_back({std::nullopt, request.input, request.output});
        }
        // Checks the whole list before the first frame is rendered, so a clash late in a sequence
        // does not come to light after hours of work.
        for (const Job& job : jobs)
            if (SameFile(job.in, job.out)) throw UsageError(job.out + ": the output would overwrite the input");

        size_t failed = 0, rendered = 0, skipped = 0;
        if (request.skipExisting) {
            std::vector<Job> remaining;
            for (const Job& job : jobs) {
                std::error_code error;
                // Only the presence of the file counts; its contents are not examined. Skipped
                // jobs leave the list here, so the progress bar counts just the remaining ones.
                if (std::filesystem::exists(job.out, error))
                    ++skipped;
                else
                    remaining.push_back(job);
            }
            jobs.swap(remaining);
        }
        // The bar redraws its own line, which makes sense only on a terminal. For a single image
        // it is left out.
        const bool progress = !request.quiet && jobs.size() > 1 && isatty(STDERR_FILENO);
        const auto start = std::chrono::steady_clock::now();
        const auto report = [&](const Job& job, const std::string& message) {
            ++failed;
            // Moves off the line of the progress bar, so the message does not run into it.
            if (progress) std::fputc('\n', stderr);
            if (job.frame)
                std::fprintf(stderr, "drelmo: frame %lld: %s\n", static_cast<long long>(*job.frame), message.c_str());
            else
                std::fprintf(stderr, "drelmo: %s\n", message.c_str());
        };

        // File work overlaps pixel work: the next frame is read and the previous one
        // written while the current one renders.
        const InterruptGuard interrupts;
        // Both futures come from std::async, whose futures wait in their destructors. An exception
        // that leaves this function therefore does not leave a read or write running behind it.
        std::future<LoadedFrame> next;
        if (!jobs.empty()) next = std::async(std::launch::async, Load, jobs[0].in);
        std::future<std::string> writing;  // the error of the write in flight, if any
        // A write's error is collected only when a later frame is ready, so the job it belongs to
        // has to be remembered.
        size_t writingJob = 0;
        const auto finishWrite = [&] {
            // False before the first write and again after get, so a call with nothing pending
            // does nothing and no frame is counted twice.
            if (!writing.valid()) return;
            const std::string error = writing.get();
            if (error.empty())
                ++rendered;
            else
                report(jobs[writingJob], error);
        };
        for (size_t i = 0; i < jobs.size() && !g_interrupted; ++i) {
            LoadedFrame frame = next.get();
            // Started before the current frame is rendered or rejected, so the continue statements
            // below still leave a read for the next round to collect.
            if (i + 1 < jobs.size()) next = std::async(std::launch::async, Load, jobs[i + 1].in);
            if (!frame.error.empty()) {
                report(jobs[i], frame.error);
                continue;
            }
            FileImage result;
            try {
                result = RenderImage(session, request, jobs[i].in, frame.image);
            } catch (const FrameError& e) {
                report(jobs[i], e.what());
                continue;
            }
            // Waits for the previous write, which limits the run to one write at a time, and
            // collects its error before the future is replaced below.
            finishWrite();
            writingJob = i;
            // The task owns its path and image, so it does not depend on result, which goes out of
            // scope while the write may still be running.
            writing = std::async(std::launch::async, [path = jobs[i].out, image = std::move(result)] {
                try {
                    WriteImage(path, image);
                    return std::string();
                } catch (const std::exception& e) {
                    return std::string(e.what());
                }
            });
            // Counts frames that have been rendered; the write of this one may still be going on.
            if (progress) ShowProgress(i + 1, jobs.size());
        }
        // After an interrupt, a read may be under way that no frame will use. It is allowed to
        // finish first.
        if (next.valid()) next.wait();
        // The last write has no later frame to collect it. Without this call its outcome would be
        // missing from the counts and the exit status.
        finishWrite();
        if (g_interrupted) {
            std::fprintf(stderr, "drelmo: interrupted; %zu frames written whole, the rest not started\n", rendered);
            // 130 is the shell's convention for a process stopped by Ctrl-C: 128 plus the signal
            // number 2.
            return 130;
        }
        if (inPattern && !request.quiet) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::fprintf(stderr, "drelmo: %zu frames rendered, %zu skipped, %zu failed, %.2f frames/s\n", rendered,
                         skipped, failed, seconds > 0 ? rendered / seconds : 0.0);
        }
        return failed ? 1 : 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "drelmo: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "drelmo: %s\n", e.what());
        return 1;
    }
}

namespace {

std::string FormatName(PrPixelFormat format) {
    // Formats other than these two are shown as eight hexadecimal digits, so an unknown one still
    // appears in the listing.
    if (format == PrPixelFormat_BGRA_4444_8u) return "PrPixelFormat_BGRA_4444_8u";
    if (format == PrPixelFormat_BGRA_4444_32f) return "PrPixelFormat_BGRA_4444_32f";
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", format);
    return text;
}

// A single-precision limit as the decimal it was written as (0.001, not
// 0.0010000000474974513).
double Shortest(float value) {
    char text[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same float. It
    // writes no terminating zero, so the string is cut at the returned end before strtod parses
    // it.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::strtod(std::string(text, end).c_str(), nullptr);
}

// Turns one declared parameter into JSON whose keys keep the order in which they are added. The
// type decides which member of the union is valid, so values are read only inside the matching
// case.
nlohmann::ordered_json Describe(const hostsim::DeclaredParam& p) {
    nlohmann::ordered_json j;
    const PF_ParamDef& d = p.declared;
    j["slot"] = p.slot;
    j["id"] = d.uu.id;
    j["name"] = p.name;
    j["type"] = hostsim::ParamKindName(d.param_type);
    j["flags"] = d.flags;
    switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER:
            j["default"] = Shortest(d.u.fs_d.dephault);
            j["valid_min"] = Shortest(d.u.fs_d.valid_min);
            j["valid_max"] = Shortest(d.u.fs_d.valid_max);
            j["slider_min"] = Shortest(d.u.fs_d.slider_min);
            j["slider_max"] = Shortest(d.u.fs_d.slider_max);
            j["precision"] = d.u.fs_d.precision;
            break;
        case PF_Param_FIX_SLIDER:
            // Fixed sliders store 16.16 values: 2293760 / 65536 is 35.0.
            j["default"] = d.u.fd.dephault / 65536.0;
            j["valid_min"] = d.u.fd.valid_min / 65536.0;
            j["valid_max"] = d.u.fd.valid_max / 65536.0;
            j["slider_min"] = d.u.fd.slider_min / 65536.0;
            j["slider_max"] = d.u.fd.slider_max / 65536.0;
            j["precision"] = d.u.fd.precision;
            break;
        case PF_Param_POPUP:
            j["default"] = d.u.pd.dephault;
            j["choices"] = p.choices;
            break;
        case PF_Param_COLOR:
            // Red, green and blue only; the alpha of the default colour is left out.
            j["default"] = {d.u.cd.dephault.red, d.u.cd.dephault.green, d.u.cd.dephault.blue};
            break;
        case PF_Param_CHECKBOX:
            j["default"] = d.u.bd.dephault != 0;
            break;
        // Other kinds carry no values here and are described by the common fields alone.
        default:
            break;
    }
    return j;
}

}  // namespace

int RunInfo(PluginSession& session, const std::string& hostName, bool json) {
    try {
        // Any name other than premiere, auto included, selects After Effects.
        const HostApp app = hostName == "premiere" ? HostApp::PremierePro : HostApp::AfterEffects;
        hostsim::SimulatedHost& host = session.Host(app);
        const PF_OutData global = host.GlobalSetupData();
        const PF_Err about = host.About();
        // A failed About call leaves the text empty and does not end the command, so the declared
        // parameters can still be listed.
        const std::string aboutText = about == PF_Err_NONE ? host.Message() : "";
        std::vector<std::string> formats;
        for (PrPixelFormat f : host.RegisteredFormats()) formats.push_back(FormatName(f));

        // The JSON keeps the about text exactly as the plug-in returned it and is the only output
        // in this mode, so it can be parsed directly.
        if (json) {
            nlohmann::ordered_json j;
            j["about"] = aboutText;
            j["my_version"] = global.my_version;
            j["out_flags"] = global.out_flags;
            j["out_flags2"] = global.out_flags2;
            j["pixel_formats"] = formats;
            j["params"] = nlohmann::ordered_json::array();
            for (const auto& p : host.Params().All()) j["params"].push_back(Describe(p));
            std::cout << j.dump(2) << "\n";
            return 0;
        }
        std::string shown = aboutText;
        // The text may separate its lines with carriage returns, which on a terminal would make
        // them overwrite each other.
        for (char& c : shown)
            if (c == '\r') c = '\n';
        std::printf("%s\n\n", shown.c_str());
        std::printf("host          %s\n", hostsim::HostName(app));
        std::printf("my_version    0x%X\nout_flags     0x%08X\nout_flags2    0x%X\n", global.my_version,
                    static_cast<unsigned>(global.out_flags), static_cast<unsigned>(global.out_flags2));
        if (app == HostApp::PremierePro) {
            std::printf("pixel formats");
            for (const auto& f : formats) std::printf(" %s", f.c_str());
            std::printf("\n");
        }
        std::printf("\n%-4s %-4s %-22s %-13s %-5s %s\n", "slot", "id", "name", "kind", "flags", "values");
        for (const auto& p : host.Params().All()) {
            std::string values;
            // The help text comes from the command-line option for the same slot. A parameter
            // without an option keeps an empty column.
            for (const ParamOption& o : session.Options())
                if (o.slot == p.slot) values = o.help;
            if (p.declared.param_type == PF_Param_FLOAT_SLIDER || p.declared.param_type == PF_Param_FIX_SLIDER) {
                // The two slider kinds keep their precision in different members of the union, so
                // the type has to be tested before reading it.
                const A_short precision = p.declared.param_type == PF_Param_FLOAT_SLIDER ? p.declared.u.fs_d.precision
                                                                                         : p.declared.u.fd.precision;
                values += "; shown with " + std::to_string(precision) + " decimals";
            }
            std::printf("%-4d %-4d %-22s %-13s %-5d %s\n", p.slot, p.declared.uu.id, p.name.c_str(),
                        hostsim::ParamKindName(p.declared.param_type), p.declared.flags, values.c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "drelmo: %s\n", e.what());
        return 1;
    }
}

}  // namespace drelmo_cli
