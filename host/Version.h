// What Drelmo reports about itself, in one place for the entry point and the
// registration record.
#pragma once

#include "platform/EffectInterface.h"

#define DRELMO_DISPLAY_NAME "Drelmo"
#define DRELMO_MATCH_NAME "DRLM Drelmo"
#define DRELMO_CATEGORY "Color Correction"

inline constexpr A_long DRELMO_MAJOR_VERSION = 1;
inline constexpr A_long DRELMO_MINOR_VERSION = 0;
inline constexpr A_u_long DRELMO_VERSION_WORD =
    PF_VERSION(DRELMO_MAJOR_VERSION, DRELMO_MINOR_VERSION, 0, PF_Stage_DEVELOP, 1);
inline constexpr PF_OutFlags DRELMO_OUT_FLAGS = PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_PIX_INDEPENDENT;
inline constexpr PF_OutFlags2 DRELMO_OUT_FLAGS2 = PF_OutFlag2_DOESNT_NEED_EMPTY_PIXELS;
