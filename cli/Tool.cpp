// The drelmo tool's command line: builds the options from what the plug-in module
// declares, parses them and runs the command.
#include "cli/Tool.h"

#include <CLI/CLI.hpp>
#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "cli/commands/Commands.h"
#include "cli/farm/Farm.h"
#include "cli/media/OutputOptions.h"
#include "cli/movie/Parts.h"
#include "cli/preview/Preview.h"
#include "cli/render/PluginSession.h"
#include "cli/system/Console.h"
#include "cli/system/Signals.h"

namespace {

using namespace drelmo_cli;

// The module is needed before the options can be built: they come from what it
// declares. So --plugin is looked for ahead of the parser.
std::string PluginPath(int argc, char** argv) {
    // Takes the first --plugin on the line, in either spelling, wherever it stands among the
    // arguments. A --plugin that is the last argument has no value to return, so the scan passes
    // over it and leaves the complaint to the parser.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc) return argv[i + 1];
        // The 9 is the length of "--plugin=", so "--plugin=/opt/m.so" gives "/opt/m.so".
        if (std::strncmp(argv[i], "--plugin=", 9) == 0) return argv[i] + 9;
    }
    return DefaultModulePath();
}

// The effect parameters of one command, both maps keyed by the option's flag. The parser keeps
// references into `text` and writes through them while parsing, so a filled ParamValues must stay
// where it is until then. A std::map suits this because adding an entry does not move the others.
struct ParamValues {
    // Owned by the CLI::App; kept so that TakeValues can ask whether an option was given, which
    // its text alone cannot tell.
    std::map<std::string, CLI::Option*> given;
    std::map<std::string, std::string> text;
};

// Gives the command one option for each parameter the module declares. TakeValues later walks
// session.Options() again and looks each flag up in `values`, so the session has to declare the
// same list both times.
void AddParamOptions(CLI::App& command, const PluginSession& session, ParamValues& values) {
    for (const ParamOption& o : session.Options()) {
        CLI::Option* option;
        // A checkbox is on when given alone; given a value, it takes the value.
        if (o.kind == hostsim::ParamKind::Checkbox)
            option = command.add_flag(o.flag, values.text[o.flag], o.name + ": " + o.help);
        else
            option = command.add_option(o.flag, values.text[o.flag], o.name + ": " + o.help)->type_name("VALUE");
        option->group("Effect parameters");
        values.given[o.flag] = option;
    }
}

// Options of the tool as a whole, taken before the command or after it.
struct CommonOptions {
    // Bound so that the parser accepts --plugin and lists it in the help. The module itself is
    // loaded from what PluginPath finds, before this is filled.
    std::string plugin;
    int threads = 0;
    bool quiet = false;
};

// Called for the app and again for each command with the same `common`, which is how an option
// works on either side of the command's name. An option that was not given leaves its variable
// alone, so the two registrations do not overwrite each other.
void AddCommonOptions(CLI::App& command, CommonOptions& common) {
    command.add_option("--plugin", common.plugin, "the Drelmo module to load (default: beside the tool, or $DRELMO_PLUGIN)");
    command.add_option("--threads", common.threads, "threads for rendering and file work, 1 to 256; 0, the default, is one per core")
        ->check(CLI::Range(0, 256));
    command.add_flag("-q,--quiet", common.quiet, "print nothing but errors");
}

// "1.0.0 (build 1)" from a version word.
std::string VersionText(A_u_long word) {
    // The word holds the major number in bits 19 to 21, the minor in 15 to 18, the bug-fix number
    // in 11 to 14 and the build in 0 to 8; bits 9 and 10, the release stage, are left out. For
    // example 0x91805 is 0x80000 + 0x10000 + 0x1800 + 5, which reads "1.2.3 (build 5)".
    return std::to_string((word >> 19) & 0x7) + "." + std::to_string((word >> 15) & 0xF) + "." +
           std::to_string((word >> 11) & 0xF) + " (build " + std::to_string(word & 0x1FF) + ")";
}

int PrintVersion(const std::string& modulePath) {
    // Printed before the module is loaded, so the tool's own version appears even when the module
    // fails and the status is 1.
    std::printf("drelmo %s\n", DRELMO_TOOL_VERSION);
    try {
        PluginSession session(modulePath, 1);
        const hostsim::SimulatedHost& host = session.Host(hostsim::HostApp::AfterEffects);
        std::printf("plug-in %s: version %s, my_version 0x%X\n", modulePath.c_str(),
                    VersionText(host.GlobalSetupData().my_version).c_str(), host.GlobalSetupData().my_version);
        return 0;
    } catch (const std::exception& e) {
        Say(e.what());
        return 1;
    }
}

// Compares whole arguments and knows nothing of options and their values, so it can run before
// there is a parser.
bool Asked(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return true;
    return false;
}

// The commands and what each was given on the command line.
struct ToolCommands {
    CommonOptions common;
    bool version = false;  // answered before parsing; listed for --help

    // The app owns this and the other commands here. Tested as a bool, as in `if (*c.render)`, a
    // command tells whether the command line named it. The options are bound to the members of
    // this struct, so it must not be moved or copied between adding them and reading the values.
    CLI::App* render = nullptr;
    RenderRequest request;
    ParamValues renderValues;

    CLI::App* info = nullptr;
    std::string infoHost = "ae";
    bool json = false;

    CLI::App* curve = nullptr;
    std::string curvePng, curveCsv;
    ParamValues curveValues;

    CLI::App* preview = nullptr;
    PreviewRequest previewRequest;
    // Kept as text because the parser has no WIDTHxHEIGHT type; TakeValues splits it into the
    // request's two numbers.
    std::string proxySize = "1920x1080";
    ParamValues previewValues;
    // Every integer is a possible frame number, so no value here can mean "not given";
    // frameOption's count tells that.
    int64_t previewFrame = 0;
    CLI::Option* frameOption = nullptr;

    CLI::App* demo = nullptr;
    std::string demoFolder = "drelmo-demo";

    CLI::App* submit = nullptr;
    SubmitRequest submitRequest;
    ParamValues submitValues;

    CLI::App* check = nullptr;
    std::string checkPattern, checkFrames;

    CLI::App* join = nullptr;
    RenderRequest joinRequest;
    ParamValues joinValues;
    // Parallel lists: the frames at index i belong to the part at index i. OptionsFitTogether
    // checks that they are equally long before RunCommand pairs them.
    std::vector<std::string> joinParts, joinPartFrames;
};

// Runs before the commands are added, because a subcommand copies the footer and the fallthrough
// setting from its parent when it is created; set later, they would apply to the app alone.
void DescribeTool(CLI::App& app) {
    // The number added before each integer division is about half the divisor, which turns
    // truncation into rounding to nearest. An 8-bit 128 becomes (128*32768+127)/255 = 16448 in the
    // 16-bit world, and back (16448*255+16384)/32768 = 128. The text repeats what the conversion
    // code does, so a change there has to be made here too.
    app.footer(
        "Conversions, file to world (integer divisions truncate):\n"
        "  8-bit file:   8-bit world same bytes; 16-bit (v*32768+127)/255; float v/255\n"
        "  16-bit file:  8-bit (v*255+32767)/65535; 16-bit (v*32768+32767)/65535; float v/65535\n"
        "  float file:   8-bit round(clamp(f)*255); 16-bit round(clamp(f)*32768); float same values\n"
        "and world to file:\n"
        "  8-bit world:  8-bit file same bytes; 16-bit b*257; float b/255\n"
        "  16-bit world: 8-bit (h*255+16384)/32768; 16-bit (h*65535+16384)/32768; float h/32768\n"
        "  float world:  8-bit round(clamp(f)*255); 16-bit round(clamp(f)*65535); float same values\n"
        "Exit status: 0 done, 1 a file or render failed, 2 a usage mistake (nothing written),\n"
        "128 + the signal's number when stopped by SIGINT, SIGTERM or SIGHUP.");
    // Exactly one command: none or two is a parse error. RunCommand relies on this when it takes
    // demo as the case that remains.
    app.require_subcommand(1);
    // An option that a command does not know is tried on the app before it is refused.
    app.fallthrough();
}

// The options of a render, which drelmo submit takes as well.
void AddRenderOptions(CLI::App* render, const PluginSession& session, RenderRequest& request, ParamValues& values,
                      CommonOptions& common) {
    // The command's single positional argument. ForwardedRenderArgs recognises it by being
    // positional, not by its name.
    render->add_option("input", request.input,
                       "input file, or a sequence such as shot.####.exr or shot.%04d.exr (a file of that name is taken "
                       "as it is)")
        ->required();
    render->add_option("-o,--output", request.output, "output file; its extension chooses the format")->required();
    render->add_option("--host", request.host, "host persona: auto, ae or premiere")
        ->check(CLI::IsMember({"auto", "ae", "premiere"}));
    render->add_option("--depth", request.depth, "world depth: auto, 8, 16 or 32f")
        ->check(CLI::IsMember({"auto", "8", "16", "32f"}));
    render->add_option("--frames", request.frames,
                       "frames of a sequence: 1-100, 1-100x2, 1-3,5,7-20x2 (default: every frame found on disk)");
    render->add_flag("--skip-existing", request.skipExisting, "leave frames whose output exists");
    render->add_option("-d,--data-type", request.written.dataType,
                       "samples of the output: uint8, uint16, half or float (default: the input's)");
    render->add_option("--compression", request.written.compression,
                       "compression of the output, NAME[:QUALITY] (default: the input's, where the formats match; "
                       "JPEG quality is --compression jpeg:90). " + CompressionChoices());
    render->add_option("--codec", request.codec,
                       "movies: the video encoder (default: the source's family: libx264, libx265, prores_ks, dnxhd, "
                       "ffv1)");
    // An option bound to a vector would otherwise take every plain argument after it: in
    // `--codec-opt crf=16 shot.mov` the input would be read as a second encoder option. With extra
    // arguments off, each value needs its own --codec-opt.
    render->add_option("--codec-opt", request.codecOptions,
                       "movies: an encoder option key=value, such as crf=16, profile=4 or pix_fmt=yuv422p10le; repeatable")
        ->allow_extra_args(false);
    render->add_flag("--keep-partial", request.keepPartial,
                     "movies: when decoding fails midway, keep the frames rendered before it");
    render->add_option("--frame-rate", request.frameRate,
                       "movies made from an image sequence: frames a second, such as 25, 30000/1001 or 23.976 "
                       "(default: 24)");
    AddCommonOptions(*render, common);
    AddParamOptions(*render, session, values);
}

void AddRender(CLI::App& app, const PluginSession& session, ToolCommands& c) {
    c.render = app.add_subcommand("render", "render an image file or a sequence through the effect");
    // The tasks of a submit run this command, so the names that AddRenderOptions registers are
    // also the ones that ForwardedRenderArgs writes.
    AddRenderOptions(c.render, session, c.request, c.renderValues, c.common);
    // A farm's task renders a part of a movie; drelmo submit writes these.
    c.render->add_option("--part", c.request.part, "a farm's task: the part of the movie to write")->group("");
    c.render->add_option("--part-frames", c.request.partFrames, "a farm's task: the part's frames, A-B")->group("");
}

// drelmo submit: a render's options and the farm's.
void AddSubmit(CLI::App& app, const PluginSession& session, ToolCommands& c) {
    SubmitRequest& farm = c.submitRequest;
    CLI::App* submit = c.submit = app.add_subcommand(
        "submit", "render a sequence or a movie on a Slurm cluster, then check the frames or join the movie");
    // Fills the RenderRequest inside the farm's request, so a mistake in a render option is found
    // here, before a task exists. Options added below this call belong to the farm and have to be
    // named in ForwardedRenderArgs' list of those left out.
    AddRenderOptions(submit, session, farm.render, c.submitValues, c.common);
    const std::string group = "Farm";
    submit->add_option("--chunk", farm.chunk, "frames a task (default: enough tasks for the cluster's CPUs)")
        ->check(CLI::Range(1, 1 << 30))->group(group);
    submit->add_option("--max-running", farm.maxRunning, "tasks running at once (default: as many as fit)")
        ->check(CLI::Range(1, 1 << 30))->group(group);
    submit->add_option("--cpus-per-task", farm.cpusPerTask, "CPUs of each task, its render's threads (default 1)")
        ->check(CLI::Range(1, 256))->group(group);
    submit->add_option("--partition", farm.partition, "the partition to run in (default: the cluster's)")->group(group);
    submit->add_option("--sbatch-opt", farm.sbatchOptions, "an option for sbatch, such as --time=1:00:00; repeatable")
        ->allow_extra_args(false)->group(group);
    submit->add_option("--log-dir", farm.logFolder, "folder for the tasks' logs and scripts (default: drelmo-farm/ "
                                                    "beside the outputs)")->group(group);
    submit->add_flag("--wait", farm.wait, "wait for the jobs, showing the frames done; exit 0 only when every frame "
                                          "is there")->group(group);

    c.join = app.add_subcommand("join-parts", "join the parts of a movie that a farm rendered, without encoding them "
                                              "again (drelmo submit runs it)");
    // A join takes the whole set of render options, input and output included, into a request of
    // its own, so a render's arguments can be passed to it unchanged.
    AddRenderOptions(c.join, session, c.joinRequest, c.joinValues, c.common);
    // Here --part is a list, while the render command's option of the same name holds one part.
    c.join->add_option("--part", c.joinParts, "a part, in the movie's order; repeatable")->required()->allow_extra_args(false);
    c.join->add_option("--part-frames", c.joinPartFrames, "the frames of each part, A-B, in the same order")
        ->required()->allow_extra_args(false);

    c.check = app.add_subcommand("check-frames", "check that every frame of a sequence is there and reads whole");
    c.check->add_option("pattern", c.checkPattern, "the frames, such as graded.####.exr")->required();
    c.check->add_option("--frames", c.checkFrames, "the frames that should be there: 1-100, 1-3,5")->required();
    AddCommonOptions(*c.check, c.common);
}

// The arguments of the submit's render as each task gives them: every render option
// given, in the form --name=VALUE, with paths made absolute. The farm's own options
// and --threads (a task takes its CPUs) stay out.
std::vector<std::string> ForwardedRenderArgs(const CLI::App& submit) {
    // Long names without their dashes. An option added to submit alone must be listed, or each
    // task would pass it to `drelmo render`, which refuses it. The module goes separately, in
    // farm.plugin, and --frames and --skip-existing stay readable in farm.render.
    static const std::set<std::string> left = {"chunk", "max-running", "cpus-per-task", "partition", "sbatch-opt",
                                               "log-dir", "wait", "threads", "plugin", "help", "frames",
                                               "skip-existing"};
    std::vector<std::string> args;
    // The options come in the order they were added, not the order typed, and those set on the app
    // ahead of the word submit are not among them.
    for (const CLI::Option* option : submit.get_options()) {
        if (option->count() == 0) continue;
        // An absolute path means the same file from any working folder and begins with a slash, so
        // it cannot be taken for an option in the task's command line.
        if (option->get_positional()) {
            for (const std::string& value : option->results()) args.push_back(std::filesystem::absolute(value));
            continue;
        }
        // The first long name stands for all spellings: -o becomes "output", -d becomes
        // "data-type".
        const std::string name = option->get_lnames().empty() ? "" : option->get_lnames().front();
        if (name.empty() || left.count(name) != 0) continue;
        // One argument for each value, so a repeated option stays repeated. The parser splits at
        // the first equals sign, so "--codec-opt=crf=16" still carries crf=16, and a value that
        // starts with a dash is not read as an option. A flag given alone holds the text "true"
        // and goes out as --quiet=true.
        for (const std::string& value : option->results())
            args.push_back("--" + name + "=" + (name == "output" ? std::filesystem::absolute(value).string() : value));
    }
    return args;
}

void AddInfoAndCurve(CLI::App& app, const PluginSession& session, ToolCommands& c) {
    c.info = app.add_subcommand("info", "show what the plug-in declares");
    // There is no auto here, since info has no input file whose samples could decide the host.
    c.info->add_option("--host", c.infoHost, "host persona: ae or premiere")->check(CLI::IsMember({"ae", "premiere"}));
    c.info->add_flag("--json", c.json, "as JSON");
    AddCommonOptions(*c.info, c.common);

    c.curve = app.add_subcommand("curve", "plot the effect's transfer curve for the given settings");
    // Neither output is required by the parser, because either one is enough; OptionsFitTogether
    // refuses a curve with neither.
    c.curve->add_option("-o,--output", c.curvePng, "PNG plot to write");
    c.curve->add_option("--csv", c.curveCsv, "the plotted points as CSV");
    AddCommonOptions(*c.curve, c.common);
    AddParamOptions(*c.curve, session, c.curveValues);
}

void AddPreview(CLI::App& app, const PluginSession& session, ToolCommands& c) {
    PreviewRequest& preview = c.previewRequest;
    CLI::App* command = c.preview = app.add_subcommand(
        "preview", "tune the effect on an image in a web browser and copy the render command line");
    command->add_option("input", preview.input,
                        "the image to show, or a sequence such as shot.####.exr (a file of that name is taken as "
                        "it is)")
        ->required();
    // The option is kept so that TakeValues can tell --frame 0 from no --frame.
    c.frameOption = command->add_option("--frame", c.previewFrame,
                                        "the frame of a sequence to show (default: the first on disk)");
    command->add_option("-o,--output", preview.output,
                        "the output the command line shown writes (default: INPUT-drelmo beside the input)");
    command->add_option("--bind", preview.bind, "address to serve on (default 127.0.0.1, this machine only)");
    command->add_option("--port", preview.port, "port to serve on (default: a free one)")->check(CLI::Range(0, 65535));
    command->add_option("--proxy", c.proxySize,
                        "WIDTHxHEIGHT that the image is scaled down to fit while you tune (default 1920x1080)");
    command->add_option("--host", preview.host, "host persona to start with: auto, ae or premiere")
        ->check(CLI::IsMember({"auto", "ae", "premiere"}));
    command->add_option("--depth", preview.depth, "world depth to start with: auto, 8, 16 or 32f")
        ->check(CLI::IsMember({"auto", "8", "16", "32f"}));
    AddCommonOptions(*command, c.common);
    AddParamOptions(*command, session, c.previewValues);
}

// Needs no session, as the demo takes no effect parameters from the command line.
void AddDemo(CLI::App& app, ToolCommands& c) {
    c.demo = app.add_subcommand("demo", "render a built-in test chart in both hosts and plot the curve");
    c.demo->add_option("-o,--output", c.demoFolder, "folder to write into (default drelmo-demo)");
    AddCommonOptions(*c.demo, c.common);
}

// The parameter values and the preview's frame and proxy size, once parsed. Throws
// UsageError.
void TakeValues(PluginSession& session, ToolCommands& c) {
    // Passes on only the values given, in the order the module declares them; the other parameters
    // are left as the session has them. The lookup expects a non-null option for each flag, so it
    // may run only on values that AddParamOptions has filled.
    const auto apply = [&](ParamValues& values) {
        for (const ParamOption& o : session.Options())
            if (values.given[o.flag]->count() != 0) session.SetValue(o, values.text[o.flag]);
    };
    // One command at most was named, so one set of values at most reaches the session; info, demo
    // and check-frames have none.
    if (*c.render) apply(c.renderValues);
    if (*c.submit) apply(c.submitValues);
    if (*c.join) apply(c.joinValues);
    if (*c.curve) apply(c.curveValues);
    if (*c.preview) {
        apply(c.previewValues);
        PreviewRequest& preview = c.previewRequest;
        if (c.frameOption->count() != 0) preview.frame = c.previewFrame;
        const std::string& size = c.proxySize;
        // The scan alone would let through text after the second number, so the other two tests
        // look at the whole string. "1920x1080px" fails on the p, "-1920x1080" on the sign, and
        // "1920x1080x2" has only permitted characters but fails because its first and last x
        // differ.
        if (std::sscanf(size.c_str(), "%dx%d", &preview.proxyWidth, &preview.proxyHeight) != 2 ||
            size.find_first_not_of("0123456789x") != std::string::npos || size.find('x') != size.rfind('x'))
            throw UsageError("--proxy: '" + size + "' is not WIDTHxHEIGHT, such as 1920x1080");
    }
}

// Mistakes of options that parse alone but not together; says the first.
bool OptionsFitTogether(const ToolCommands& c) {
    // Asks whether the option was given, not what it holds: --threads 0 equals the default and is
    // refused all the same.
    if (*c.submit && c.submit->get_option("--threads")->count() != 0) {
        Say("submit: a task renders on the CPUs Slurm gives it; set them with --cpus-per-task, not --threads");
        return false;
    }
    // RunCommand indexes both lists with one counter, so unequal lengths must not get past this
    // point.
    if (*c.join && c.joinParts.size() != c.joinPartFrames.size()) {
        Say("join-parts: each --part has its --part-frames, in the same order");
        return false;
    }
    if (*c.curve && c.curvePng.empty() && c.curveCsv.empty()) {
        Say("curve: nothing to write; give -o PLOT.png, --csv POINTS.csv or both");
        return false;
    }
    return true;
}

// What the tasks of a submit run: this tool and module at their absolute paths, and
// the render's arguments.
void TakeSubmit(int argc, char** argv, ToolCommands& c) {
    SubmitRequest& farm = c.submitRequest;
    farm.render.quiet = c.common.quiet;
    farm.renderArgs = ForwardedRenderArgs(*c.submit);
    // The link names the running executable however it was started, be it through PATH or by a
    // relative name, so argv[0] is not needed.
    farm.tool = std::filesystem::read_symlink("/proc/self/exe").string();
    // The same scan that chose the session's module, so the tasks load the module whose parameters
    // were checked here.
    farm.plugin = std::filesystem::absolute(PluginPath(argc, argv)).string();
}

// Expects the values to be in the session and the requests already. The returned number becomes
// the tool's exit status.
int RunCommand(PluginSession& session, ToolCommands& c) {
    if (*c.render) return RunRender(session, c.request);
    if (*c.info) return RunInfo(session, c.infoHost, c.json);
    if (*c.curve) return RunCurve(session, c.curvePng, c.curveCsv, c.common.quiet);
    if (*c.preview) {
        c.previewRequest.quiet = c.common.quiet;
        return RunPreview(session, c.previewRequest);
    }
    if (*c.submit) return RunSubmit(session, c.submitRequest);
    if (*c.check) return RunCheckFrames(c.checkPattern, c.checkFrames, c.common.quiet);
    if (*c.join) {
        std::vector<MoviePart> parts;
        for (size_t i = 0; i < c.joinParts.size(); ++i) parts.push_back({c.joinParts[i], c.joinPartFrames[i]});
        c.joinRequest.quiet = c.common.quiet;
        return RunJoinParts(session, c.joinRequest, parts);
    }
    // What remains is demo. A new command needs its own test above, or it would run the demo.
    return RunDemo(session, c.demoFolder, c.common.quiet);
}

}  // namespace

namespace drelmo_cli {

int RunTool(int argc, char** argv) {
    // This and the signals object are made before the module is loaded and last until the function
    // returns, so they cover loading, parsing and the command.
    const StderrCapture capture;
    const StopSignals signals;
    // Comes before the parser because `drelmo --version` names no command and would be refused
    // there.
    if (Asked(argc, argv, "--version")) return PrintVersion(PluginPath(argc, argv));
    std::unique_ptr<PluginSession> session;
    try {
        // The thread count is not parsed yet, so the session starts with 0; SetThreads gives it
        // the chosen number after parsing.
        session = std::make_unique<PluginSession>(PluginPath(argc, argv), 0);
    } catch (const std::exception& e) {
        // Parsing cannot go on without the module's parameters, so this ends even a --help, with
        // status 1 and not the 2 of a usage mistake.
        Say(e.what());
        return 1;
    }

    CLI::App app{"Applies the Drelmo contrast effect to image files, sequences and movies through its plug-in module,\n"
                 "as After Effects or Premiere Pro would. Integer files render in After Effects at their own\n"
                 "depth (8 or 16 bits; other integer depths at 16), float and half files in Premiere Pro's\n"
                 "float world. Values go in and out as the file stores them: 16-bit files become\n"
                 "(v*32768+32767)/65535 in the 16-bit world and (h*65535+16384)/32768 back; other\n"
                 "combinations scale to the world's range and round to nearest.",
                 "drelmo"};
    DescribeTool(app);
    // Declared outside the try block because the parser writes into it and the code after parsing
    // reads it.
    ToolCommands commands;
    AddCommonOptions(app, commands.common);
    app.add_flag("--version", commands.version, "print the tool's and the plug-in's versions");
    AddRender(app, *session, commands);
    AddInfoAndCurve(app, *session, commands);
    AddPreview(app, *session, commands);
    AddDemo(app, commands);
    AddSubmit(app, *session, commands);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help arrives as an exception derived from ParseError, so it is caught ahead of that
        // type; otherwise asking for help would be reported as a mistake with status 2. exit()
        // prints the text and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        Say(std::string(e.what()) + "; see drelmo --help");
        return 2;
    }
    // Comes after parsing, since it needs the counts and lists, and before anything is rendered or
    // written.
    if (!OptionsFitTogether(commands)) return 2;

    session->SetThreads(commands.common.threads);
    // Image files are compressed and decompressed on as many threads as pixels.
    // The image library starts its pool the first time it is asked anything, one
    // thread per core unless its variable says otherwise, so the variable is set
    // for that first call (and put back after it).
    const char* before = std::getenv("OPENIMAGEIO_THREADS");
    // Copied, because the pointer from getenv may no longer hold once setenv replaces the
    // variable. The optional keeps a variable that was set but empty apart from one that was not
    // set.
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("OPENIMAGEIO_THREADS", std::to_string(session->Threads()).c_str(), 1);
    OIIO::attribute("threads", session->Threads());
    // OpenEXR has a thread pool of its own, with a setting apart from the library's general one.
    OIIO::attribute("exr_threads", session->Threads());
    if (kept)
        setenv("OPENIMAGEIO_THREADS", kept->c_str(), 1);
    else
        unsetenv("OPENIMAGEIO_THREADS");
    // Covers the render command alone; TakeSubmit copies the flag for submit, and RunCommand does
    // so for preview and join-parts.
    commands.request.quiet = commands.common.quiet;
    if (*commands.submit) TakeSubmit(argc, argv, commands);
    try {
        // The parser has taken parameter values as plain text; here the session sees them for the
        // first time, and one it refuses with a UsageError ends with status 2 before the command
        // starts.
        TakeValues(*session, commands);
    } catch (const UsageError& e) {
        Say(e.what());
        return 2;
    }
    return RunCommand(*session, commands);
}

}  // namespace drelmo_cli
