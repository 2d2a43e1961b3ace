// Every text Drelmo hands the host for display, by number. Nothing writes the table;
// pointers into it stay valid while the module is loaded.
#pragma once

#include <cstdint>

#include "platform/EffectInterface.h"
#include "platform/EffectRegistration.h"

enum StringNumber : int32_t {
    STR_NONE = 0,
    STR_NAME,
    STR_DESCRIPTION,
    STR_GAMMA,
    STR_GAIN,
    STR_OFFSET,
    STR_QUALITY,
    STR_QUALITY_CHOICES,
    STR_SHADOWS_ROLLOFF,
    STR_HIGHLIGHTS_ROLLOFF,
    STR_CONTRAST,
    STR_PIVOT,
    STR_WIDTH,
    STR_BLEND,
    STR_CLAMP_BLACK,
    STR_CLAMP_WHITE,
    STR_COUNT
};

struct StringEntry {
    int64_t number;  // the entry's own position
    A_char text[256];
};

extern const StringEntry g_strs[STR_COUNT];

// The text of a string number; a number outside the table gives the empty text.
PF_EXPORT const A_char* GetStringPtr(int32_t strNum);
