/*
 * Turns the option texts of a command line or a page into checked plug-in parameter values, and
 * keeps the simulated hosts of one loaded module in step with them. Loading the module yields the
 * declared parameters, from which the option list with its flags and help is built. A text then
 * goes through ApplyOption, which picks a parser by the parameter's kind and turns a refusal into
 * a UsageError naming the flag. The session remembers accepted texts, so a host made later on
 * demand gets the values set before it existed. The host maps, the value list and the shared pool
 * are changed without a lock here, so callers must not use a session's methods concurrently.
 */
#include "cli/render/PluginSession.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/system/Console.h"
#include "cli/system/Text.h"

namespace drelmo_cli {

using hostsim::HostApp;
using hostsim::ParamKind;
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
    // strtod also reads hexadecimal and the words inf and nan, so the letters are ruled out:
    // "0x10" would otherwise pass as 16. The end check refuses "12abc", and "1e999" overflows to
    // infinity and fails isfinite.
    return end == begin + t.size() && std::isfinite(value) && t.find_first_of("xXpPnN") == std::string::npos;
}

bool ParseInteger(const std::string& text, long& value) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    // from_chars takes no leading plus sign and reports overflow as an error, so "+2" and a number
    // too long for a long both fail. "2.0" fails too, because reading stops at the point.
    const auto result = std::from_chars(t.data(), t.data() + t.size(), value);
    return result.ec == std::errc() && result.ptr == t.data() + t.size();
}

std::string ColourText(const PF_Pixel& c) {
    return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
}

// What an option of this parameter takes, for messages and --help.
std::string AcceptsText(const hostsim::ParamDescription& d) {
    // The text is used twice: in refusals and as the start of most help lines. Popup choices are
    // numbered from 1, so the names Soft and Hard are listed as 1 "Soft", 2 "Hard".
    switch (d.kind) {
        case ParamKind::FloatSlider:
            return "a number from " + d.LimitText(d.valid.min) + " to " + d.LimitText(d.valid.max);
        case ParamKind::FixedSlider:
            return "a percentage from " + d.LimitText(d.valid.min) + " to " + d.LimitText(d.valid.max);
        case ParamKind::Popup: {
            std::string list;
            for (size_t i = 0; i < d.choices.size(); ++i)
                list += (i ? ", " : "") + std::to_string(i + 1) + " \"" + Trim(d.choices[i]) + "\"";
            return "a choice number from 1 to " + std::to_string(static_cast<int>(d.valid.max)) +
                   " or the start of a choice's name: " + list;
        }
        case ParamKind::Colour:
            return "R,G,B with whole numbers 0 to 255, #RRGGBB, or R,G,B with decimals for a floating-point colour";
        case ParamKind::Checkbox:
            return "no value (on), or =true, =1, =on, =yes, =false, =0, =off, =no";
        case ParamKind::Other:
            return {};
    }
    return {};
}

// Its --help: what it takes, the slider's range and the default.
std::string HelpText(const hostsim::ParamDescription& d, const std::string& accepts) {
    switch (d.kind) {
        case ParamKind::FloatSlider:
            return accepts + " (slider " + d.LimitText(d.slider.min) + " to " + d.LimitText(d.slider.max) +
                   "), default " + d.LimitText(d.dephault);
        case ParamKind::FixedSlider:
            return accepts + ", default " + d.LimitText(d.dephault);
        case ParamKind::Popup:
            // The cast to int makes to_string print "2", where a floating-point value would print
            // as "2.000000".
            return accepts + "; default " + std::to_string(static_cast<int>(d.dephault));
        case ParamKind::Colour:
            return accepts + "; default " + ColourText(d.defaultColour);
        case ParamKind::Checkbox:
            return std::string("on when given; =false etc. turns it off; default ") + (d.dephault != 0 ? "on" : "off");
        case ParamKind::Other:
            return {};
    }
    return {};
}

// Throws the option's refusal of a value: why, and what the option takes.
struct Refusal {
    const ParamOption& option;
    // Being noreturn, a call ends the parse: the setters below go on to use their parsed values
    // without an else branch.
    [[noreturn]] void operator()(const std::string& why) const {
        throw UsageError(option.flag + ": " + why + "; it takes " + option.accepts);
    }
};

void SetNumber(ParamStore& params, const ParamRef& ref, const std::string& text, const Refusal& refuse) {
    double value;
    if (!ParseNumber(text, value)) refuse("'" + text + "' is not a number");
    params.SetFloat(ref, value);
}

void SetPercentage(ParamStore& params, const ParamRef& ref, const std::string& text, const Refusal& refuse) {
    double percent;
    if (!ParseNumber(text, percent)) refuse("'" + text + "' is not a number");
    // ToFixed gives no value for a percentage it cannot convert, which is refused here, before the
    // store sees it.
    const std::optional<PF_Fixed> fixed = hostsim::ToFixed(percent);
    if (!fixed) refuse(text + " is outside its valid range");
    params.SetFixed(ref, *fixed);
}

// A choice by its number, or by the start of its name when only one name starts so.
void SetChoice(ParamStore& params, const ParamRef& ref, const std::string& text, const Refusal& refuse) {
    long number;
    // A text that reads as a whole number is taken as a choice number, even if a choice's name
    // starts with those digits. The lower bound and the fit into int32_t are checked here, before
    // the cast; whether the plug-in has that many choices is left to SetPopup.
    if (ParseInteger(text, number)) {
        if (number < 1 || number > INT32_MAX) refuse("choice " + text + " does not exist");
        params.SetPopup(ref, static_cast<int32_t>(number));
        return;
    }
    const std::string wanted = Lower(Trim(text));
    const auto& choices = params.Find(ref).described.choices;
    int found = 0, matches = 0;
    for (size_t i = 0; i < choices.size(); ++i)
        if (!wanted.empty() && Lower(Trim(choices[i])).rfind(wanted, 0) == 0) {
            found = static_cast<int>(i) + 1;
            ++matches;
        }
    if (matches == 0) refuse("'" + text + "' is no choice");
    if (matches > 1) refuse("'" + text + "' matches more than one choice");
    params.SetPopup(ref, found);
}

// #RRGGBB, R,G,B in whole numbers 0 to 255, or R,G,B with decimals for a
// floating-point colour.
void SetColour(ParamStore& params, const ParamRef& ref, const std::string& text, const Refusal& refuse) {
    const std::string t = Trim(text);
    if (t.size() == 7 && t[0] == '#') {
        long rgb;
        const auto r = std::from_chars(t.data() + 1, t.data() + 7, rgb, 16);
        if (r.ec != std::errc() || r.ptr != t.data() + 7) refuse("'" + text + "' is not a colour");
        // The cast keeps the low eight bits of each shift: #FF8000 gives 255, then 128 from
        // 0xFF80, then 0. The leading 255 is alpha, opaque.
        params.SetColor(ref, {255, A_u_char(rgb >> 16), A_u_char(rgb >> 8), A_u_char(rgb)});
        return;
    }
    std::vector<std::string> parts;
    std::stringstream stream(t);
    for (std::string part; std::getline(stream, part, ',');) parts.push_back(part);
    // getline drops an empty last piece, so "1,2,3," also yields three parts and needs the check
    // for a closing comma. An empty text has no parts, which settles the condition before back()
    // is called on it.
    if (parts.size() != 3 || t.back() == ',') refuse("'" + text + "' is not a colour");
    // One point anywhere makes the whole colour floating-point: "1.0,0,0" is full red, while
    // "1,0,0" is an 8-bit red of 1. The decimals are not held to 0 to 1 here.
    if (t.find('.') != std::string::npos) {
        double c[3];
        for (int i = 0; i < 3; ++i)
            if (!ParseNumber(parts[i], c[i])) refuse("'" + text + "' is not a colour");
        params.SetFloatColor(ref, {1.0f, float(c[0]), float(c[1]), float(c[2])});
    } else {
        long c[3];
        for (int i = 0; i < 3; ++i)
            if (!ParseInteger(parts[i], c[i]) || c[i] < 0 || c[i] > 255) refuse("'" + text + "' is not a colour");
        params.SetColor(ref, {255, A_u_char(c[0]), A_u_char(c[1]), A_u_char(c[2])});
    }
}

void SetSwitch(ParamStore& params, const ParamRef& ref, const std::string& text, const Refusal& refuse) {
    // An empty text is refused like any unknown word, so for a bare flag the caller has to pass a
    // word such as "true".
    const std::string value = Lower(Trim(text));
    if (value == "true" || value == "1" || value == "on" || value == "yes")
        params.SetCheckbox(ref, true);
    else if (value == "false" || value == "0" || value == "off" || value == "no")
        params.SetCheckbox(ref, false);
    else
        refuse("'" + text + "' is not on or off");
}

}  // namespace

std::string OptionFlag(const std::string& declaredName) {
    std::string flag = "--";
    // A declared name "Edge Width" becomes --edge-width. Characters other than spaces are kept,
    // lowercased where they are letters.
    for (char c : Lower(Trim(declaredName))) flag += c == ' ' ? '-' : c;
    return flag;
}

std::vector<ParamOption> OptionsFor(const ParamStore& params) {
    std::vector<ParamOption> options;
    for (const hostsim::DeclaredParam& p : params.All()) {
        const hostsim::ParamDescription& d = p.described;
        if (d.kind == ParamKind::Other) continue;
        ParamOption o{OptionFlag(d.name), d.slot, d.kind, d.name, AcceptsText(d), {}};
        // Set after the option is built, because the help text is composed from its accepts text.
        o.help = HelpText(d, o.accepts);
        options.push_back(o);
    }
    return options;
}

void ApplyOption(ParamStore& params, const ParamOption& option, const std::string& text) {
    const ParamRef ref = ParamRef::Slot(option.slot);
    const Refusal refuse{option};
    try {
        switch (option.kind) {
            case ParamKind::FloatSlider:
                return SetNumber(params, ref, text, refuse);
            case ParamKind::FixedSlider:
                return SetPercentage(params, ref, text, refuse);
            case ParamKind::Popup:
                return SetChoice(params, ref, text, refuse);
            case ParamKind::Colour:
                return SetColour(params, ref, text, refuse);
            case ParamKind::Checkbox:
                return SetSwitch(params, ref, text, refuse);
            case ParamKind::Other:
                return;
        }
    } catch (const hostsim::HostError& e) {
        // The host's own refusal names the parameter and its range.
        throw UsageError(option.flag + ": " + e.what());
    }
}

std::string DefaultModulePath() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    // If the link to the running executable cannot be read, the search starts from the current
    // directory.
    const fs::path folder = error ? fs::current_path() : self.parent_path();
    const hostsim::ModuleSearch search = hostsim::SearchModule({folder.string(), (folder / ".." / "lib" / "drelmo").string()});
    // A module chosen by name is the one loaded, found or not.
    if (!search.chosen.empty()) return search.chosen;
    // With nothing found, the first candidate is returned, so the caller still has a path to try
    // and to name. value_or evaluates its argument in either case, so candidates must not be empty
    // here.
    return search.Found().value_or(search.candidates.front());
}

PluginSession::PluginSession(const std::string& modulePath, int threads) : threads_(threads) {
    hostsim::LoadedEffect loaded = hostsim::LoadEffect(modulePath, HostApp::AfterEffects);
    module_ = std::move(loaded.module);
    declarer_ = std::move(loaded.host);
    options_ = OptionsFor(Declared());
}

hostsim::SimulatedHost& PluginSession::Host(HostApp app) {
    auto& host = hosts_[app];
    if (!host) {
        // The host is stored after its values are replayed. If setup or a value throws, the map
        // entry stays null and the next call starts afresh, instead of returning a host with some
        // values missing.
        auto made = hostsim::SetUpHost(app, module_, SharedPool());
        for (const auto& [option, text] : values_) ApplyOption(made->Params(), option, text);
        host = std::move(made);
    }
    return *host;
}

hostsim::SimulatedHost& PluginSession::BandHost(HostApp app, int index) {
    auto& host = bandHosts_[{app, index}];
    if (!host) {
        // Unlike the hosts above, which share one pool, each band host gets its own pool of a
        // single thread, so its work does not occupy the shared threads.
        auto made = hostsim::SetUpHost(app, module_, std::make_shared<hostsim::ThreadPool>(1));
        for (const auto& [option, text] : values_) ApplyOption(made->Params(), option, text);
        host = std::move(made);
    }
    return *host;
}

int PluginSession::Threads() const {
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    return threads_ > 0 ? threads_ : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::shared_ptr<hostsim::ThreadPool> PluginSession::SharedPool() {
    // Made on first use and then kept, so a shortfall of threads is reported once per session.
    if (!pool_) {
        pool_ = std::make_shared<hostsim::ThreadPool>(Threads());
        if (const std::string shortfall = pool_->Shortfall(); !shortfall.empty()) Say("warning: " + shortfall);
    }
    return pool_;
}

hostsim::ThreadPool& PluginSession::WorkPool() { return *SharedPool(); }

void PluginSession::SetValue(const ParamOption& option, const std::string& text) {
    // The declaring host goes first as a check: a text it refuses throws before another host or
    // the remembered values have changed.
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

std::string PluginSession::GivenValues() const {
    std::vector<std::pair<ParamOption, std::string>> given = values_;
    // Sorts a copy by slot, so the text does not depend on the order in which values were set:
    // slot 5 set before slot 2 still comes second. Values are joined as given, without shell
    // quoting.
    std::sort(given.begin(), given.end(), [](const auto& a, const auto& b) { return a.first.slot < b.first.slot; });
    std::string text;
    for (const auto& [option, value] : given) {
        if (!text.empty()) text += ' ';
        text += option.flag;
        text += '=';
        text += value;
    }
    return text;
}

}  // namespace drelmo_cli
