/*
 * Loads an effect module from a shared library and finds where such a library may lie.
 * SearchModule builds an ordered candidate list, and Found picks the first path that exists. The
 * EffectModule constructor then opens a path, copies and checks its registration record, and only
 * then looks up the entry point that record names. The library stays open until the destructor,
 * since the entry point lies inside it.
 */
#include "hostsim/Module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace hostsim {

namespace {

// Looks for the zero within the N bytes only, so unterminated text is never read past its array:
// in a char[4], "abc" passes, while four letters without a zero, or "", fail.
template <size_t N>
bool Terminated(const char (&text)[N]) {
    return std::memchr(text, '\0', N) != nullptr && text[0] != '\0';
}

}  // namespace

EffectModule::EffectModule(const std::string& path, const std::string& expectedMatchName) : path_(path) {
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call; RTLD_LOCAL keeps
    // the module's symbols from resolving those of libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        throw ModuleError(path + ": not a loadable effect module (" + (why ? why : "unknown reason") + ")");
    }
    try {
        const void* record = dlsym(handle_, PF_REGISTRATION_SYMBOL);
        if (record == nullptr)
            throw ModuleError(path + ": no registration record " + PF_REGISTRATION_SYMBOL + " is exported");
        std::memcpy(&registration_, record, sizeof registration_);
        if (registration_.magic != PF_REGISTRATION_MAGIC || registration_.record_version != PF_REGISTRATION_VERSION)
            throw ModuleError(path + ": the registration record is not one this host reads (magic " +
                              std::to_string(registration_.magic) + ", version " +
                              std::to_string(registration_.record_version) + ")");
        // Must come before the lines below, which read match_name and entry_point as C strings.
        if (!Terminated(registration_.name) || !Terminated(registration_.match_name) ||
            !Terminated(registration_.category) || !Terminated(registration_.entry_point))
            throw ModuleError(path + ": the registration record has an empty or unterminated name");
        if (!expectedMatchName.empty() && expectedMatchName != registration_.match_name)
            throw ModuleError(path + ": registered as '" + registration_.match_name + "', not '" + expectedMatchName +
                              "'");
        entry_ = reinterpret_cast<PF_EntryPointFunc>(dlsym(handle_, registration_.entry_point));
        if (entry_ == nullptr)
            throw ModuleError(path + ": the entry point '" + registration_.entry_point +
                              "' named by its registration is not exported");
    } catch (...) {
        // A constructor that throws gets no destructor call, so the handle is closed here.
        dlclose(handle_);
        throw;
    }
}

EffectModule::~EffectModule() {
    if (handle_ != nullptr) dlclose(handle_);
}

ModuleSearch SearchModule(const std::vector<std::string>& folders) {
    ModuleSearch search;
    // A variable that is set but empty counts as unset. Otherwise its path goes first and wins
    // over the folders if it exists.
    if (const char* chosen = std::getenv("DRELMO_PLUGIN"); chosen && *chosen) {
        search.chosen = chosen;
        search.candidates.push_back(chosen);
    }
    for (const std::string& folder : folders)
        search.candidates.push_back((std::filesystem::path(folder) / MODULE_FILE).string());
    return search;
}

std::optional<std::string> ModuleSearch::Found() const {
    // With an error code, exists does not throw; a path that cannot be checked is passed over.
    std::error_code error;
    for (const std::string& candidate : candidates)
        if (std::filesystem::exists(candidate, error)) return candidate;
    return std::nullopt;
}

std::string ModuleSearch::Tried() const {
    std::string tried;
    for (const std::string& candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate;
    return tried;
}

}  // namespace hostsim
