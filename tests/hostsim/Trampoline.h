// Runs test code inside an effect command: the trampoline module forwards every
// command to Trampoline::hook, so the host's services are live while it runs.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "hostsim/Host.h"

namespace trampoline {

using Hook = std::function<PF_Err(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef**, PF_LayerDef*)>;

// One hook for the whole program: the static in an inline function is shared by every source file
// that includes this header. It comes back by reference, so callers install a hook by assigning to
// it and remove it by assigning nullptr. No lock guards it.
inline Hook& Current() {
    static Hook hook;
    return hook;
}

// Looks the hook up on each command, so the module is given this one function pointer once, and
// later changes to Current() take effect without calling the module again. With no hook set, a
// command succeeds and does nothing.
inline PF_Err Forward(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef** params, PF_LayerDef* output) {
    return Current() ? Current()(cmd, in, out, params, output) : PF_Err_NONE;
}

// The module is loaded and wired to Forward on the first call; later calls share the same
// instance.
inline std::shared_ptr<const hostsim::EffectModule> Module() {
    static std::shared_ptr<const hostsim::EffectModule> module = [] {
        auto loaded = std::make_shared<const hostsim::EffectModule>(TRAMPOLINE_EFFECT);
        // RTLD_NOLOAD yields a handle only for a library already in the process, so this has to
        // follow the construction of `loaded`. The handle counts as one more reference, which the
        // dlclose below gives back.
        void* handle = dlopen(TRAMPOLINE_EFFECT, RTLD_NOW | RTLD_NOLOAD);
        auto set = reinterpret_cast<void (*)(decltype(&Forward))>(dlsym(handle, "TrampolineSetHook"));
        set(&Forward);
        dlclose(handle);
        return loaded;
    }();
    return module;
}

// A float slider, a popup, a colour, a checkbox and a fixed slider, identifiers 1 to 5.
inline PF_Err DeclareTestParams(PF_InData* in, PF_OutData* out) {
    // Reused for all five parameters, hence the memset before each one: no field of the previous
    // union member carries over. `add` fills in type, name and id afterwards.
    PF_ParamDef def;
    const auto add = [&](PF_ParamType type, const char* name, A_long id) {
        def.param_type = type;
        std::strcpy(def.name, name);
        def.uu.id = id;
        return in->inter.add_param(in->effect_ref, -1, &def);
    };
    std::memset(&def, 0, sizeof def);
    def.u.fs_d = {0.5, 0, "", 0.001f, 10, 0, 2, 1, 2, 0, 0, 0.05f};
    if (PF_Err err = add(PF_Param_FLOAT_SLIDER, "Amount", 1)) return err;
    std::memset(&def, 0, sizeof def);
    // Three choices, the second selected, counting from 1.
    def.u.pd = {2, 3, 2, "One|Two|Three"};
    if (PF_Err err = add(PF_Param_POPUP, "Mode", 2)) return err;
    std::memset(&def, 0, sizeof def);
    def.u.cd = {{255, 128, 64, 32}, {255, 128, 64, 32}};
    if (PF_Err err = add(PF_Param_COLOR, "Tint", 3)) return err;
    std::memset(&def, 0, sizeof def);
    if (PF_Err err = add(PF_Param_CHECKBOX, "Flip", 4)) return err;
    std::memset(&def, 0, sizeof def);
    // Fixed point with 16 fractional bits: 100 << 16 is 6553600, or 100.0. The minimums, value and
    // default stay 0 from the memset.
    def.u.fd.valid_max = def.u.fd.slider_max = 100 << 16;
    if (PF_Err err = add(PF_Param_FIX_SLIDER, "Mix", 5)) return err;
    // The five added here plus the input layer, which is parameter 0.
    out->num_params = 6;
    return PF_Err_NONE;
}

// A host of the trampoline after global and parameter set-up, with the flags of its
// registration and, under Premiere Pro, both BGRA formats registered; its threads
// its own, or those of a pool it shares.
inline std::unique_ptr<hostsim::SimulatedHost> ReadyHost(std::unique_ptr<hostsim::SimulatedHost> host) {
    // Replaces whatever hook was set, and is cleared again after set-up, so a test installs its
    // own hook after calling ReadyHost, not before.
    Current() = [](PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef**, PF_LayerDef*) -> PF_Err {
        if (cmd == PF_Cmd_GLOBAL_SETUP) {
            out->my_version = PF_VERSION(1, 0, 0, PF_Stage_DEVELOP, 1);
            out->out_flags = PF_OutFlag_DEEP_COLOR_AWARE;
            out->out_flags2 = 0;
            if (in->appl_id == PF_APPL_ID_PREMIERE_PRO) {
                const void* suite = nullptr;
                in->pica_basicP->AcquireSuite(PF_SUITE_PIXEL_FORMAT, 1, &suite);
                auto formats = static_cast<const PF_PixelFormatSuite1*>(suite);
                formats->ClearSupportedPixelFormats(in->effect_ref);
                formats->AddSupportedPixelFormat(in->effect_ref, PrPixelFormat_BGRA_4444_32f);
                formats->AddSupportedPixelFormat(in->effect_ref, PrPixelFormat_BGRA_4444_8u);
                in->pica_basicP->ReleaseSuite(PF_SUITE_PIXEL_FORMAT, 1);
            }
        }
        if (cmd == PF_Cmd_PARAMS_SETUP) return DeclareTestParams(in, out);
        return PF_Err_NONE;
    };
    EXPECT_EQ(host->GlobalSetup(), PF_Err_NONE);
    EXPECT_EQ(host->ParamsSetup(), PF_Err_NONE);
    Current() = nullptr;
    return host;
}
inline std::unique_ptr<hostsim::SimulatedHost> ReadyHost(hostsim::HostApp app, int threads = 0) {
    return ReadyHost(std::make_unique<hostsim::SimulatedHost>(app, Module(), threads));
}
inline std::unique_ptr<hostsim::SimulatedHost> ReadyHost(hostsim::HostApp app,
                                                         std::shared_ptr<hostsim::ThreadPool> pool) {
    return ReadyHost(std::make_unique<hostsim::SimulatedHost>(app, Module(), std::move(pool)));
}

}  // namespace trampoline
