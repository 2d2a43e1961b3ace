// The tool as a host: it loads the Drelmo module from its file, runs the set-up
// commands in each host persona it needs, and turns the parameters the module
// declares into command-line options.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/system/Usage.h"
#include "hostsim/Host.h"

namespace drelmo_cli {

// One declared parameter as a command-line option.
struct ParamOption {
    std::string flag;  // "--gamma"
    int32_t slot;
    hostsim::ParamKind kind;
    std::string name;    // as declared: "Gamma"
    std::string accepts;  // what values it takes, for messages and --help
    std::string help;     // range and default
};

// "Blend with original" becomes "--blend-with-original".
std::string OptionFlag(const std::string& declaredName);
std::vector<ParamOption> OptionsFor(const hostsim::ParamStore& params);

// Sets a parameter from its option text; throws UsageError naming the option and
// what it accepts.
void ApplyOption(hostsim::ParamStore& params, const ParamOption& option, const std::string& text);

// The module next to the tool: Drelmo.so in the tool's folder, or in ../lib/drelmo
// after installation (hostsim::SearchModule). DRELMO_PLUGIN overrides it.
std::string DefaultModulePath();

using hostsim::ErrorName;

class PluginSession {
public:
    // Throws hostsim::ModuleError when the module cannot be loaded, hostsim::HostError
    // when its set-up fails.
    PluginSession(const std::string& modulePath, int threads);

    // A host of this persona after global and parameter set-up, with every value
    // given so far. Throws std::runtime_error if its set-up fails.
    hostsim::SimulatedHost& Host(hostsim::HostApp app);
    // The index-th of several single-threaded hosts of this persona, for rendering
    // parts of a frame at once.
    hostsim::SimulatedHost& BandHost(hostsim::HostApp app, int index);
    int Threads() const;
    // The run's one pool: the hosts Host() makes iterate on it, and the tool's own
    // work runs on it, file pixels converted a band of rows at a time and float
    // frames rendered a band per host. Made on first use with Threads() threads,
    // or those of them the system lets it start (said once, with the system's
    // reason), down to the calling thread alone.
    hostsim::ThreadPool& WorkPool();
    // What the module declared, with the values given so far.
    const hostsim::ParamStore& Declared() const { return declarer_->Params(); }
    const std::vector<ParamOption>& Options() const { return options_; }
    const hostsim::EffectModule& Module() const { return *module_; }
    // Threads of the hosts and of the pool made from now on; 0 is one per core.
    void SetThreads(int threads) { threads_ = threads; }

    // Checks and keeps a value for every host, present and future.
    void SetValue(const ParamOption& option, const std::string& text);
    // The values given, "--flag=text" each, in the order of the parameters.
    std::string GivenValues() const;

private:
    std::shared_ptr<hostsim::ThreadPool> SharedPool();

    std::shared_ptr<const hostsim::EffectModule> module_;
    int threads_;
    std::shared_ptr<hostsim::ThreadPool> pool_;  // see WorkPool
    std::unique_ptr<hostsim::SimulatedHost> declarer_;
    std::map<hostsim::HostApp, std::unique_ptr<hostsim::SimulatedHost>> hosts_;
    std::map<std::pair<hostsim::HostApp, int>, std::unique_ptr<hostsim::SimulatedHost>> bandHosts_;
    std::vector<std::pair<ParamOption, std::string>> values_;
    std::vector<ParamOption> options_;
};

}  // namespace drelmo_cli
