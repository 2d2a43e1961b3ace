// The entry point the host calls, and the two set-up commands it answers itself.
#pragma once

#include "platform/EffectInterface.h"
#include "platform/EffectRegistration.h"

// Dispatches one command; an integer thrown below it becomes its result.
PF_EXPORT PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                PF_LayerDef* output, void* extra);

// "Drelmo v1.0", a carriage return and the description, into return_msg.
PF_Err WriteAboutText(PF_InData* in_data, PF_OutData* out_data);

// Version word and capability flags; under Premiere Pro also the pixel formats.
PF_Err DeclareCapabilities(PF_InData* in_data, PF_OutData* out_data);
