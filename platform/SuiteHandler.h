// Suite-handling helpers that a plug-in compiles in beside its own code.
//
// AEGP_SuiteHandler serves one call: made from the host's basic suite, it acquires
// each suite the first time it is asked for and keeps it, and releases every suite
// it holds when it is destroyed, also while an exception unwinds. It throws the
// integer PF_Err_BAD_CALLBACK_PARAM (516) when the basic suite is null, when an
// acquire fails, or when the host returns no suite; the plug-in's entry point
// catches that integer and returns it.
//
// AEFX_AcquireSuite and AEFX_ReleaseSuite handle one suite at a time and report by
// result code instead: on failure they set PF_OutFlag_DISPLAY_ERROR_MESSAGE, write
// the given message (or a standard one) into return_msg and return 516.
#pragma once

#include <cstdint>

#include "platform/EffectInterface.h"
#include "platform/EffectSuites.h"

class AEGP_SuiteHandler {
public:
    explicit AEGP_SuiteHandler(SPBasicSuite* basic);
    ~AEGP_SuiteHandler();
    AEGP_SuiteHandler(const AEGP_SuiteHandler&) = delete;
    AEGP_SuiteHandler& operator=(const AEGP_SuiteHandler&) = delete;

    const PF_ANSICallbacksSuite1* ANSICallbacksSuite1() const;
    const PF_PixelFormatSuite1* PixelFormatSuite1() const;
    const PF_ColorParamSuite1* ColorParamSuite1() const;
    const PF_Iterate8Suite1* Iterate8Suite1() const;
    const PF_iterate16Suite1* Iterate16Suite1() const;
    const PF_WorldTransformSuite1* WorldTransformSuite1() const;

private:
    enum Slot { ANSI, PIXEL_FORMAT, COLOR_PARAM, ITERATE8, ITERATE16, WORLD_TRANSFORM, SLOT_COUNT };

    const void* Acquire(Slot slot) const;
    void ReleaseAllSuites();

    SPBasicSuite* basic_;
    // Suites are acquired lazily from const accessors, as a cache of the host's.
    mutable const void* held_[SLOT_COUNT] = {};
};

PF_Err AEFX_AcquireSuite(PF_InData* in_data, PF_OutData* out_data, const char* name, int32_t version,
                         const char* error_stringPC0, void** suitePP);

PF_Err AEFX_ReleaseSuite(PF_InData* in_data, PF_OutData* out_data, const char* name, int32_t version,
                         const char* error_stringPC0);
