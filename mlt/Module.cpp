// The MLT module libmltdrelmo.so: registers the filter "drelmo" (Filter.h) and its
// metadata. The effect is loaded once, on the first filter made, from the places
// frei0r/Bridge.h lists (Drelmo.so beside this module, ../drelmo/Drelmo.so from it,
// the installed one, or $DRELMO_PLUGIN), and every filter of the process renders
// on one shared pool. A filter asked for when the effect cannot be loaded is not
// made, and MLT's log says why.
//
// The metadata is the YAML file made from the effect's declarations at build time
// (Description.h), read from MLT's data folder, or beside the module in a build,
// or from the share/mlt-7 folder of the prefix the module is installed in.
#include <cstdio>
#include <filesystem>
#include <string>

extern "C" {
#include <framework/mlt.h>
}

#include "frei0r/Bridge.h"
#include "mlt/Description.h"
#include "mlt/Filter.h"

namespace {

namespace fs = std::filesystem;

void Report(const std::string& what) { mlt_log_warning(nullptr, "drelmo: %s\n", what.c_str()); }

drelmo_frei0r::Process& State() {
    static drelmo_frei0r::Process state(drelmo_frei0r::FolderOf(reinterpret_cast<const void*>(&Report)), Report);
    return state;
}

void* MakeFilter(mlt_profile, mlt_service_type, const char*, const void*) {
    try {
        const auto library = State().TheLibrary();
        if (!library) {
            mlt_log_error(nullptr, "drelmo: %s\n", State().Failure().c_str());
            return nullptr;
        }
        return drelmo_mlt::NewFilter(library, State().ThePool());
    } catch (const std::exception& e) {
        mlt_log_error(nullptr, "drelmo: the filter cannot be made: %s\n", e.what());
        return nullptr;
    }
}

mlt_properties Metadata(mlt_service_type, const char*, void*) {
    std::vector<fs::path> candidates;
    if (const char* data = mlt_environment("MLT_DATA"); data && *data)
        candidates.push_back(fs::path(data) / "drelmo" / drelmo_mlt::METADATA_FILE);
    const fs::path folder = drelmo_frei0r::FolderOf(reinterpret_cast<const void*>(&Report));
    candidates.push_back(folder / drelmo_mlt::METADATA_FILE);
    // lib/mlt-7 and Debian's lib/<architecture>/mlt-7 under the prefix.
    for (const char* up : {"../..", "../../.."})
        candidates.push_back(folder / up / "share/mlt-7/drelmo" / drelmo_mlt::METADATA_FILE);
    std::error_code error;
    for (const fs::path& candidate : candidates)
        if (fs::exists(candidate, error)) return mlt_properties_parse_yaml(candidate.c_str());
    return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) MLT_REPOSITORY {
    MLT_REGISTER(mlt_service_filter_type, drelmo_mlt::SERVICE, MakeFilter);
    MLT_REGISTER_METADATA(mlt_service_filter_type, drelmo_mlt::SERVICE, Metadata, nullptr);
}
