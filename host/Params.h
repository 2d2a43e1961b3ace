// Drelmo's twelve parameters: their slots in the parameter array of every render,
// and the declaration the host receives at parameter set-up. Slots and identifiers
// are kept in the host's projects and never change.
#pragma once

#include "platform/EffectInterface.h"

enum ParamSlot : A_long {
    PARAM_INPUT = 0,  // the input layer, supplied by the host
    PARAM_QUALITY,
    PARAM_OFFSET,
    PARAM_GAMMA,
    PARAM_GAIN,
    PARAM_CONTRAST,
    PARAM_PIVOT,
    PARAM_WIDTH,
    PARAM_SHADOWS_ROLLOFF,
    PARAM_HIGHLIGHTS_ROLLOFF,
    PARAM_BLEND,
    PARAM_CLAMP_WHITE,
    PARAM_CLAMP_BLACK,
    PARAM_COUNT
};

// Declares slots 1 to 12 in order with inter.add_param and sets num_params. The
// first refusal is returned as it came, with num_params left alone.
PF_Err DeclareParams(PF_InData* in_data, PF_OutData* out_data);
