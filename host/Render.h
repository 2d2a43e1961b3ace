// The render command: reads the parameters, builds the curve, and produces the
// output frame by a copy (blend at 100 percent), by the host's 8-bit or 16-bit
// iteration, or, for Premiere Pro float frames, by its own walk over the rows.
#pragma once

#include "platform/EffectInterface.h"

// May throw the integer PF_Err_BAD_CALLBACK_PARAM when a suite cannot be had; every
// suite it acquired is released before that leaves the function.
PF_Err RenderFrame(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);
