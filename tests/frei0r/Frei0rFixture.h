// The bridge as frei0r hosts see it: drelmo.so opened with dlopen and its entry
// points looked up, beside the effect's own declarations read through hostsim/.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

extern "C" {
#include <frei0r.h>
}

#include <memory>
#include <string>

#include "hostsim/Host.h"

namespace frei0r_test {

struct Frei0rApi {
    void* handle = nullptr;
    int (*init)() = nullptr;
    void (*deinit)() = nullptr;
    void (*pluginInfo)(f0r_plugin_info_t*) = nullptr;
    void (*paramInfo)(f0r_param_info_t*, int) = nullptr;
    f0r_instance_t (*construct)(unsigned, unsigned) = nullptr;
    void (*destruct)(f0r_instance_t) = nullptr;
    void (*setParam)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*getParam)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;
    void (*update2)(f0r_instance_t, double, const uint32_t*, const uint32_t*, const uint32_t*, uint32_t*) = nullptr;

    // Every entry point of the module at path, or a failed assertion.
    explicit Frei0rApi(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(dlerror());
        Find(init, "f0r_init");
        Find(deinit, "f0r_deinit");
        Find(pluginInfo, "f0r_get_plugin_info");
        Find(paramInfo, "f0r_get_param_info");
        Find(construct, "f0r_construct");
        Find(destruct, "f0r_destruct");
        Find(setParam, "f0r_set_param_value");
        Find(getParam, "f0r_get_param_value");
        Find(update, "f0r_update");
        Find(update2, "f0r_update2");
    }
    ~Frei0rApi() { dlclose(handle); }
    Frei0rApi(const Frei0rApi&) = delete;
    Frei0rApi& operator=(const Frei0rApi&) = delete;

    template <typename F>
    void Find(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (f == nullptr) throw std::runtime_error(std::string("no ") + name);
    }
};

// The bridge of the build, loaded once for the whole run.
inline Frei0rApi& Bridge() {
    static Frei0rApi api(DRELMO_FREI0R);
    return api;
}

// What the effect declares, read the way the bridge reads it.
inline const hostsim::ParamStore& Declared() {
    static auto host = [] {
        auto made = std::make_unique<hostsim::SimulatedHost>(
            hostsim::HostApp::PremierePro, std::make_shared<const hostsim::EffectModule>(DRELMO_MODULE), 1);
        made->GlobalSetup();
        made->ParamsSetup();
        return made;
    }();
    return host->Params();
}

}  // namespace frei0r_test
