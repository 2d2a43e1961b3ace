// The frei0r entry points of drelmo.so. Each is a thin call into the library and
// its instances (Bridge.h); none lets an exception or a null pointer through.
//
// The library is loaded once, on first use, and kept while the bridge is loaded;
// f0r_init only loads it early, so a host that calls the info functions first is
// served too. A module that cannot be loaded leaves a filter that declares no
// parameters, says why in its explanation, and constructs no instance.
//
// Every instance iterates on one pool of one thread per core, made with the first
// instance and kept while the bridge is loaded, so instances add no threads. A
// system that refuses some of its threads (a limit on tasks) leaves a pool of
// those it started, down to the rendering thread alone; that is said once, with
// the system's reason. Any instance that cannot be made is said why and is null.
// frei0r's header declares its functions without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include <cstdio>
#include <memory>
#include <string>

#include "frei0r/Bridge.h"

#define DRELMO_FREI0R_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using drelmo_frei0r::Instance;
using drelmo_frei0r::Library;

void Report(const std::string& what) { std::fprintf(stderr, "drelmo (frei0r): %s\n", what.c_str()); }

drelmo_frei0r::Process& State() {
    static drelmo_frei0r::Process state(drelmo_frei0r::FolderOf(reinterpret_cast<const void*>(&Report)), Report);
    return state;
}

std::shared_ptr<const Library> TheLibrary() { return State().TheLibrary(); }

// The filter's explanation when the module cannot be loaded, kept while the bridge is.
const std::string& Unavailable() {
    static const std::string text = "Contrast around a pivot lightness, keeping hues; unavailable: " + State().Failure();
    return text;
}

}  // namespace

DRELMO_FREI0R_EXPORT int f0r_init(void) {
    if (TheLibrary()) return 1;
    Report(State().Failure());
    return 0;
}

DRELMO_FREI0R_EXPORT void f0r_deinit(void) {}

DRELMO_FREI0R_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    if (info == nullptr) return;
    const auto library = TheLibrary();
    info->name = "Drelmo";
    info->author = "The Drelmo developers";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_BGRA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = 1;
    info->minor_version = 0;
    info->num_params = library ? static_cast<int>(library->Params().size()) : 0;
    info->explanation = library ? "Contrast around a pivot lightness, keeping hues" : Unavailable().c_str();
}

DRELMO_FREI0R_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int index) {
    if (info == nullptr) return;
    const auto library = TheLibrary();
    if (!library || index < 0 || size_t(index) >= library->Params().size()) {
        *info = {"", F0R_PARAM_DOUBLE, ""};
        return;
    }
    // The library lives while the bridge is loaded, so its strings do too.
    const drelmo_frei0r::Frei0rParam& p = library->Params()[size_t(index)];
    *info = {p.name.c_str(), p.frei0rType, p.explanation.c_str()};
}

DRELMO_FREI0R_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    const auto library = TheLibrary();
    if (!library) {
        Report(State().Failure());
        return nullptr;
    }
    try {
        return new Instance(library, width, height, State().ThePool());
    } catch (const std::exception& e) {
        Report(e.what());
        return nullptr;
    }
}

DRELMO_FREI0R_EXPORT void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

DRELMO_FREI0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance != nullptr) static_cast<Instance*>(instance)->Set(index, param);
}

DRELMO_FREI0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance != nullptr) static_cast<const Instance*>(instance)->Get(index, param);
}

// A failed render leaves the output a copy of the input and says why once per
// instance. Without an instance or a frame nothing is written.
DRELMO_FREI0R_EXPORT void f0r_update(f0r_instance_t instance, double, const uint32_t* in, uint32_t* out) {
    if (instance == nullptr || in == nullptr || out == nullptr) return;
    auto* self = static_cast<Instance*>(instance);
    const bool reported = !self->Failure().empty();
    if (!self->Update(in, out) && !reported) Report(self->Failure());
}

DRELMO_FREI0R_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* in, const uint32_t*,
                                      const uint32_t*, uint32_t* out) {
    f0r_update(instance, time, in, out);
}
