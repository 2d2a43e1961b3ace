#include "cli/render/PluginSession.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cli/system/Console.h"
#include "cli/system/Text.h"

namespace drelmo_cli {

using hostsim::HostApp;
using hostsim::ParamRef;
using hostsim::ParamStore;

namespace {

// A whole decimal number, finite, and nothing else.
bool ParseNumber(const std::string& text, double& value) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    const char* begin = t.c_str();
    char* end = nullptr;
    value = std::strtod(begin, &end);
    return end == begin + t.size() && std::isfinite(value) && t.find_first_of("xXpPnN") == std::string::npos;
}

bool ParseInteger(const std::string& text, long& value) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    const auto result = std::from_chars(t.data(), t.data() + t.size(), value);
    return result.ec == std::errc() && result.ptr == t.data() + t.size();
}

std::string ColourText(const PF_Pixel& c) {
    return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
}

}  // namespace

std::string OptionFlag(const std::string& declaredName) {
    std::string flag = "--";
    for (char c : Lower(Trim(declaredName))) flag += c == ' ' ? '-' : c;
    return flag;
}

std::vector<ParamOption> OptionsFor(const ParamStore& params) {
    std::vector<ParamOption> options;
    for (const hostsim::DeclaredParam& p : params.All()) {
        ParamOption o{OptionFlag(p.name), p.slot, p.declared.param_type, p.name, {}, {}};
        const PF_ParamDefUnion& u = p.declared.u;
        switch (o.type) {
            case PF_Param_FLOAT_SLIDER:
                o.accepts = "a number from " + hostsim::ShortestText(u.fs_d.valid_min) + " to " + hostsim::ShortestText(u.fs_d.valid_max);
                o.help = o.accepts + " (slider " + hostsim::ShortestText(u.fs_d.slider_min) + " to " + hostsim::ShortestText(u.fs_d.slider_max) +
                         "), default " + hostsim::ShortestText(u.fs_d.dephault);
                break;
            case PF_Param_FIX_SLIDER:
                o.accepts = "a percentage from " + hostsim::ShortestText(u.fd.valid_min / 65536.0) + " to " +
                            hostsim::ShortestText(u.fd.valid_max / 65536.0);
                o.help = o.accepts + ", default " + hostsim::ShortestText(u.fd.dephault / 65536.0);
                break;
            case PF_Param_POPUP: {
                std::string list;
                for (size_t i = 0; i < p.choices.size(); ++i)
                    list += (i ? ", " : "") + std::to_string(i + 1) + " \"" + Trim(p.choices[i]) + "\"";
                o.accepts = "a choice number from 1 to " + std::to_string(u.pd.num_choices) +
                            " or the start of a choice's name: " + list;
                o.help = o.accepts + "; default " + std::to_string(u.pd.dephault);
                break;
            }
            case PF_Param_COLOR:
                o.accepts = "R,G,B with whole numbers 0 to 255, #RRGGBB, or R,G,B with decimals for a "
                            "floating-point colour";
                o.help = o.accepts + "; default " + ColourText(u.cd.dephault);
                break;
            case PF_Param_CHECKBOX:
                o.accepts = "no value (on), or =true, =1, =on, =yes, =false, =0, =off, =no";
                o.help = std::string("on when given; =false etc. turns it off; default ") + (u.bd.dephault ? "on" : "off");
                break;
            default:
                continue;
        }
        options.push_back(o);
    }
    return options;
}

void ApplyOption(ParamStore& params, const ParamOption& option, const std::string& text) {
    const ParamRef ref = ParamRef::Slot(option.slot);
    const auto refuse = [&](const std::string& why) {
        throw UsageError(option.flag + ": " + why + "; it takes " + option.accepts);
    };
    try {
        switch (option.type) {
            case PF_Param_FLOAT_SLIDER: {
                double value;
                if (!ParseNumber(text, value)) refuse("'" + text + "' is not a number");
                params.SetFloat(ref, value);
                break;
            }
            case PF_Param_FIX_SLIDER: {
                double percent;
                if (!ParseNumber(text, percent)) refuse("'" + text + "' is not a number");
                const double fixed = std::round(percent * 65536.0);
                if (!(fixed >= INT32_MIN && fixed <= INT32_MAX)) refuse(text + " is outside its valid range");
                params.SetFixed(ref, static_cast<PF_Fixed>(fixed));
                break;
            }
            case PF_Param_POPUP: {
                long number;
                if (ParseInteger(text, number)) {
                    if (number < 1 || number > INT32_MAX) refuse("choice " + text + " does not exist");
                    params.SetPopup(ref, static_cast<int32_t>(number));
                    break;
                }
                const std::string wanted = Lower(Trim(text));
                const auto& choices = params.Find(ref).choices;
                int found = 0, matches = 0;
                for (size_t i = 0; i < choices.size(); ++i)
                    if (!wanted.empty() && Lower(Trim(choices[i])).rfind(wanted, 0) == 0) {
                        found = static_cast<int>(i) + 1;
                        ++matches;
                    }
                if (matches == 0) refuse("'" + text + "' is no choice");
                if (matches > 1) refuse("'" + text + "' matches more than one choice");
                params.SetPopup(ref, found);
                break;
            }
            case PF_Param_COLOR: {
                const std::string t = Trim(text);
                if (t.size() == 7 && t[0] == '#') {
                    long rgb;
                    const auto r = std::from_chars(t.data() + 1, t.data() + 7, rgb, 16);
                    if (r.ec != std::errc() || r.ptr != t.data() + 7) refuse("'" + text + "' is not a colour");
                    params.SetColor(ref, {255, A_u_char(rgb >> 16), A_u_char(rgb >> 8), A_u_char(rgb)});
                    break;
                }
                std::vector<std::string> parts;
                std::stringstream stream(t);
                for (std::string part; std::getline(stream, part, ',');) parts.push_back(part);
                if (parts.size() != 3 || t.back() == ',') refuse("'" + text + "' is not a colour");
                if (t.find('.') != std::string::npos) {
                    double c[3];
                    for (int i = 0; i < 3; ++i)
                        if (!ParseNumber(parts[i], c[i])) refuse("'" + text + "' is not a colour");
                    params.SetFloatColor(ref, {1.0f, float(c[0]), float(c[1]), float(c[2])});
                } else {
                    long c[3];
                    for (int i = 0; i < 3; ++i)
                        if (!ParseInteger(parts[i], c[i]) || c[i] < 0 || c[i] > 255)
                            refuse("'" + text + "' is not a colour");
                    params.SetColor(ref, {255, A_u_char(c[0]), A_u_char(c[1]), A_u_char(c[2])});
                }
                break;
            }
            case PF_Param_CHECKBOX: {
                const std::string value = Lower(Trim(text));
                if (value == "true" || value == "1" || value == "on" || value == "yes")
                    params.SetCheckbox(ref, true);
                else if (value == "false" || value == "0" || value == "off" || value == "no")
                    params.SetCheckbox(ref, false);
                else
                    refuse("'" + text + "' is not on or off");
                break;
            }
            default:
                break;
        }
    } catch (const hostsim::HostError& e) {
        // The host's own refusal names the parameter and its range.
        throw UsageError(option.flag + ": " + e.what());
    }
}

std::string DefaultModulePath() {
    if (const char* chosen = std::getenv("DRELMO_PLUGIN"); chosen && *chosen) return chosen;
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const fs::path folder = error ? fs::current_path() : self.parent_path();
    for (const fs::path& candidate : {folder / "Drelmo.so", folder / ".." / "lib" / "drelmo" / "Drelmo.so"})
        if (fs::exists(candidate, error)) return candidate.string();
    return (folder / "Drelmo.so").string();
}

std::string ErrorName(PF_Err err) {
    switch (err) {
        case PF_Err_NONE:
            return "PF_Err_NONE (0)";
        case PF_Err_UNRECOGNIZED_PARAM_TYPE:
            return "PF_Err_UNRECOGNIZED_PARAM_TYPE (514)";
        case PF_Err_BAD_CALLBACK_PARAM:
            return "PF_Err_BAD_CALLBACK_PARAM (516)";
        default:
            return "error " + std::to_string(err);
    }
}

PluginSession::PluginSession(const std::string& modulePath, int threads)
    : module_(std::make_shared<const hostsim::EffectModule>(modulePath)), threads_(threads) {
    declarer_ = MakeHost(HostApp::AfterEffects, std::make_shared<hostsim::ThreadPool>(1));
    options_ = OptionsFor(Declared());
}

std::unique_ptr<hostsim::SimulatedHost> PluginSession::MakeHost(HostApp app,
                                                                std::shared_ptr<hostsim::ThreadPool> pool) {
    auto made = std::make_unique<hostsim::SimulatedHost>(app, module_, std::move(pool));
    PF_Err err = made->GlobalSetup();
    if (err == PF_Err_NONE) err = made->ParamsSetup();
    if (err != PF_Err_NONE)
        throw std::runtime_error(std::string("the plug-in's set-up failed in ") + hostsim::HostName(app) + ": " +
                                 ErrorName(err) + (made->Message().empty() ? "" : ": " + made->Message()));
    return made;
}

hostsim::SimulatedHost& PluginSession::Host(HostApp app) {
    auto& host = hosts_[app];
    if (!host) {
        auto made = MakeHost(app, SharedPool());
        for (const auto& [option, text] : values_) ApplyOption(made->Params(), option, text);
        host = std::move(made);
    }
    return *host;
}

hostsim::SimulatedHost& PluginSession::BandHost(HostApp app, int index) {
    auto& host = bandHosts_[{app, index}];
    if (!host) {
        auto made = MakeHost(app, std::make_shared<hostsim::ThreadPool>(1));
        for (const auto& [option, text] : values_) ApplyOption(made->Params(), option, text);
        host = std::move(made);
    }
    return *host;
}

int PluginSession::Threads() const {
    return threads_ > 0 ? threads_ : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::shared_ptr<hostsim::ThreadPool> PluginSession::SharedPool() {
    if (!pool_) {
        pool_ = std::make_shared<hostsim::ThreadPool>(Threads());
        if (const std::string shortfall = pool_->Shortfall(); !shortfall.empty()) Say("warning: " + shortfall);
    }
    return pool_;
}

hostsim::ThreadPool& PluginSession::WorkPool() { return *SharedPool(); }

void PluginSession::SetValue(const ParamOption& option, const std::string& text) {
    ApplyOption(declarer_->Params(), option, text);
    for (auto& [app, host] : hosts_) ApplyOption(host->Params(), option, text);
    for (auto& [key, host] : bandHosts_) ApplyOption(host->Params(), option, text);
    // Hosts made later replay the values, so a value set again replaces its last.
    const auto same = std::find_if(values_.begin(), values_.end(),
                                   [&](const auto& v) { return v.first.slot == option.slot; });
    if (same != values_.end())
        same->second = text;
    else
        values_.emplace_back(option, text);
}

}  // namespace drelmo_cli
