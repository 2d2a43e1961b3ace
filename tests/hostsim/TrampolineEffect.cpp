// A test effect module with no behaviour of its own: every command goes to a hook
// that the test installs, so a test can run code inside a command, where the host's
// services are live. Built in variants whose registration is broken on purpose.
#include "platform/EffectInterface.h"
#include "platform/EffectRegistration.h"

typedef PF_Err (*TrampolineHook)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                 PF_LayerDef* output);

namespace {
TrampolineHook g_hook = nullptr;
}

PF_EXPORT void TrampolineSetHook(TrampolineHook hook) { g_hook = hook; }

#ifndef TRAMPOLINE_WITHOUT_ENTRY
PF_EXPORT PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                PF_LayerDef* output, void*) {
    return g_hook ? g_hook(cmd, in_data, out_data, params, output) : PF_Err_NONE;
}
#endif

#ifndef TRAMPOLINE_MAGIC
#define TRAMPOLINE_MAGIC PF_REGISTRATION_MAGIC
#endif

PF_EXPORT const PF_Registration PF_EffectRegistration = {
    TRAMPOLINE_MAGIC, PF_REGISTRATION_VERSION, "Trampoline", "TEST Trampoline", "Test", "EntryPointFunc",
    PF_VERSION(1, 0, 0, PF_Stage_DEVELOP, 1), PF_OutFlag_DEEP_COLOR_AWARE, 0};
