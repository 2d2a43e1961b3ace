// An effect module opened the way a host opens one: the shared object is loaded,
// its registration record read and checked, and the entry point it names looked up.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/EffectInterface.h"
#include "platform/EffectRegistration.h"

namespace hostsim {

// A module that cannot be used; what() says which file and why, in one line.
class ModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EffectModule {
public:
    // Throws ModuleError for a file that is not a loadable module, a module without
    // a registration record or without the entry point it names, or a record that
    // this host cannot read. A non-empty expectedMatchName must equal the record's.
    explicit EffectModule(const std::string& path, const std::string& expectedMatchName = "");
    ~EffectModule();
    EffectModule(const EffectModule&) = delete;
    EffectModule& operator=(const EffectModule&) = delete;

    const std::string& Path() const { return path_; }
    const PF_Registration& Registration() const { return registration_; }
    PF_EntryPointFunc EntryPoint() const { return entry_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    PF_Registration registration_{};
    PF_EntryPointFunc entry_ = nullptr;
};

// Where a host finds the Drelmo module: the path in $DRELMO_PLUGIN when it is set,
// then Drelmo.so in each of the host's folders, in order.
inline constexpr const char* MODULE_FILE = "Drelmo.so";

struct ModuleSearch {
    std::string chosen;                   // $DRELMO_PLUGIN; empty when it is not set
    std::vector<std::string> candidates;  // the chosen path first, then one in each folder
    // The first candidate that exists.
    std::optional<std::string> Found() const;
    // Every candidate, separated by ", ".
    std::string Tried() const;
};

ModuleSearch SearchModule(const std::vector<std::string>& folders);

}  // namespace hostsim
