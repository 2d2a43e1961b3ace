// A simulated host: loads nothing itself, but drives an EffectModule the way After
// Effects or Premiere Pro does. It sends commands in a host's order (about when
// asked; global set-up once; parameter set-up once; then a render per frame),
// offers the services each host offers, keeps the declared parameters and their
// values, accounts for every suite acquired and released, and records every
// service called with its arguments. Faults can be switched on to make any service
// fail.
//
// One host runs one command at a time. For parallel renders, give each thread its
// own host; hosts may share one EffectModule and one thread pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/Module.h"
#include "hostsim/Parameters.h"
#include "hostsim/ThreadPool.h"
#include "hostsim/World.h"
#include "platform/EffectSuites.h"

namespace hostsim {

enum class HostApp {
    AfterEffects,  // appl_id 'FXTC': 8-bit and 16-bit ARGB, world transform suite
    PremierePro,   // appl_id 'PrMr': BGRA formats when registered, no 16-bit iteration
    // Any other application of this interface (appl_id APPL_ID_OTHER_HOST): the
    // worlds and suites of After Effects under an application code of its own.
    OtherHost,
};
const char* HostName(HostApp app);

inline constexpr A_long APPL_ID_OTHER_HOST = 0x4F544852;  // 'OTHR'

enum class SuiteFault {
    None,
    AcquireFails,   // AcquireSuite returns an error and no suite
    ReturnsNull,    // AcquireSuite returns 0 but no suite
};

// Each fault is off by default. Codes are returned unchanged by the service.
struct Faults {
    bool nullBasicSuite = false;                // in_data->pica_basicP is null
    std::map<std::string, SuiteFault> suites;   // by suite name
    int refuseParam = 0;                        // inter.add_param refuses the k-th call (from 1)
    PF_Err refuseParamCode = PF_Err_BAD_CALLBACK_PARAM;
    PF_Err colorReadError = PF_Err_NONE;        // PF_GetFloatingPointColorFromColorDef
    PF_Err iterateError = PF_Err_NONE;          // both iterate suites, before any pixel
    PF_Err copyError = PF_Err_NONE;             // utils->copy and the world transform copy
    PF_Err copyHqError = PF_Err_NONE;           // world transform copy_hq
    PF_Err getPixelFormatError = PF_Err_NONE;   // returned without writing the format
    bool getPixelFormatLeavesCode = false;      // returns 0 without writing the format
    std::optional<PrPixelFormat> reportPixelFormat;  // GetPixelFormat reports this code
    PF_Err clearFormatsError = PF_Err_NONE;     // ClearSupportedPixelFormats, which then clears nothing
    PF_Err addFormatError = PF_Err_NONE;        // AddSupportedPixelFormat, which then adds nothing
    SPErr releaseError = 0;                     // every ReleaseSuite; the suite is released all the same
    // The basic suite is taken away (pica_basicP set to null in in_data) right after
    // this suite is handed out.
    std::string basicSuiteGoneAfter;
};

struct SuiteEvent {
    bool acquire;  // false: a release
    std::string name;
    int32_t version;
    bool granted;  // acquire: a suite was handed out; release: it was held
};

struct RenderOptions {
    PF_Quality quality = PF_Quality_LO;
    // Premiere Pro: render the frame as two fields, each a world of half the height
    // with twice the rowbytes.
    bool fieldByField = false;
    // The extent_hint handed with both worlds, in place of each world's own (After
    // Effects) or the whole frame (Premiere Pro). Any rectangle: smaller than the
    // worlds, reaching past them, empty or upside down.
    std::optional<PF_LRect> extentHint = std::nullopt;
};

// One service the effect called, with its arguments as text, separated by ", ":
// worlds by their part in the render ("input", "output", "null", or "other" for a
// world the host did not hand out), rectangles as "{left, top, right, bottom}" or
// "null", numbers in the shortest form that reads back as the same value.
//   sin, cos                     the angle
//   strcpy                       the source text
//   sprintf                      the format
//   colour                       the colour parameter's identifier
//   copy, copy_hq                source, destination, source and destination rectangles
//   iterate8, iterate16          progress base and final, source, area, destination
//   GetPixelFormat               the world
//   ClearSupportedPixelFormats   nothing
//   AddSupportedPixelFormat      the code, in hexadecimal
struct ServiceCall {
    std::string name;
    std::string arguments;
    bool operator==(const ServiceCall&) const = default;
};

// The iteration suites split the area into bands of whole rows, handed out to the
// host's threads one at a time. A band holds about ITERATION_BAND_BYTES of input
// and output pixels together: a small part of a core's own cache, so its pixels
// stay there while its pixel function runs, and short enough (some 20 us of
// 8-bit pixels at a few nanoseconds each) that the last band of a frame keeps no
// thread waiting long. A band is at least one row.
inline constexpr int64_t ITERATION_BAND_BYTES = 64 * 1024;
// Rows of each band for an area `width` pixels wide, at bytesPerPixel in each world.
A_long IterationRowsPerBand(A_long width, int bytesPerPixel);

// What the last iteration reported. Every band finished is a progress report of the
// rows finished so far; threadsUsed counts the threads that finished a band.
struct IterationRecord {
    int calls = 0;
    A_long progressBase = 0;
    A_long progressFinal = 0;
    A_long lastProgress = 0;
    int progressReports = 0;
    int threadsUsed = 0;
};

class SimulatedHost {
public:
    // threads: for the iteration suites; 0 means one per core.
    SimulatedHost(HostApp app, std::shared_ptr<const EffectModule> module, int threads = 0);
    // The iteration suites share their bands out on a pool that other hosts may
    // share too (from any threads: see ThreadPool).
    SimulatedHost(HostApp app, std::shared_ptr<const EffectModule> module, std::shared_ptr<ThreadPool> pool);
    ~SimulatedHost();
    SimulatedHost(const SimulatedHost&) = delete;
    SimulatedHost& operator=(const SimulatedHost&) = delete;

    HostApp App() const { return app_; }
    const EffectModule& Module() const { return *module_; }
    Faults& FaultSettings() { return faults_; }

    // The commands. Each returns the entry point's result; a request the host itself
    // refuses (out of order, a dropped module, a world the effect cannot take)
    // throws HostError instead.
    PF_Err About();
    PF_Err GlobalSetup();
    PF_Err ParamsSetup();
    PF_Err Render(World& input, World& output, const RenderOptions& options = {});
    // Renders only rows top to top + rows - 1, handed to the effect as worlds of
    // that height, as a host does that splits a frame among several renders.
    PF_Err RenderBand(World& input, World& output, A_long top, A_long rows, const RenderOptions& options = {});
    // Any command number, with no parameters and no output world.
    PF_Err Send(PF_Cmd cmd);

    // The out-data record of the last command. Before each command the host clears
    // return_msg and the message flag, unless PresetOutData gave the next record.
    const PF_OutData& OutData() const { return out_; }
    void PresetOutData(const PF_OutData& next);
    std::string Message() const;

    bool Dropped() const { return dropped_; }
    // The out-data record as global set-up left it.
    const PF_OutData& GlobalSetupData() const { return global_; }
    const std::vector<std::string>& Warnings() const { return warnings_; }
    const std::vector<PrPixelFormat>& RegisteredFormats() const { return formats_; }
    bool FormatsCleared() const { return formatsCleared_; }

    ParamStore& Params() { return params_; }
    const ParamStore& Params() const { return params_; }
    // Every record offered to inter.add_param, accepted or not, as offered.
    const std::vector<PF_ParamDef>& OfferedParams() const { return offered_; }

    // Suite accounting over the host's life.
    int OpenSuites() const;
    const std::vector<SuiteEvent>& SuiteLog() const { return suiteLog_; }
    void ClearSuiteLog() { suiteLog_.clear(); }
    const IterationRecord& LastIteration() const { return iteration_; }
    // Services called during the last command, in order, from the command's own
    // thread (services called on other threads are served but not recorded).
    const std::vector<ServiceCall>& ServiceCalls() const { return services_; }
    std::vector<std::string> ServiceNames() const;

    ThreadPool& Pool() { return *pool_; }

    // Entry points of the services, for the suite tables; not for callers.
    struct Services;

private:
    friend struct Services;
    PF_Err Call(PF_Cmd cmd, PF_ParamDef** params, PF_LayerDef* output);
    void RequireAlive() const;
    void CheckLayout(PixelLayout layout) const;
    void PrepareRender(World& input, World& output, const RenderOptions& options);
    PF_Err RenderWorlds(World& input, World& output, PF_EffectWorld in, PF_EffectWorld out,
                        const RenderOptions& options);
    void Record(std::string name, std::string arguments);

    HostApp app_;
    std::shared_ptr<const EffectModule> module_;
    std::shared_ptr<ThreadPool> pool_;
    Faults faults_;

    PF_InData in_{};
    PF_OutData out_{};
    bool presetOut_ = false;
    bool globalDone_ = false;
    bool paramsDone_ = false;
    bool dropped_ = false;
    PF_OutData global_{};  // what global set-up reported

    std::vector<std::string> warnings_;
    std::vector<PrPixelFormat> formats_;
    bool formatsCleared_ = false;
    ParamStore params_;
    std::vector<PF_ParamDef> offered_;
    bool collectingParams_ = false;

    mutable std::mutex accounting_;
    std::map<std::string, int> open_;
    std::vector<SuiteEvent> suiteLog_;
    IterationRecord iteration_;
    std::vector<ServiceCall> services_;

    // Worlds of the current render, by their pixel address.
    struct HandedWorld {
        PixelLayout layout;
        const char* part;  // "input" or "output"
    };
    std::map<const void*, HandedWorld> worlds_;
};

// "PF_Err_BAD_CALLBACK_PARAM (516)".
std::string ErrorName(PF_Err err);

// A host of `app` driving `module` on `pool`, after global and parameter set-up.
// Throws HostError when either fails, naming the host, the error and the effect's
// message.
std::unique_ptr<SimulatedHost> SetUpHost(HostApp app, std::shared_ptr<const EffectModule> module,
                                         std::shared_ptr<ThreadPool> pool);

// The module at `path`, loaded, and a host of `app` set up for it on one thread of
// its own, which holds what the module declares. Throws ModuleError when the module
// cannot be loaded, HostError when its set-up fails.
struct LoadedEffect {
    std::shared_ptr<const EffectModule> module;
    std::unique_ptr<SimulatedHost> host;
};
LoadedEffect LoadEffect(const std::string& path, HostApp app);

}  // namespace hostsim
