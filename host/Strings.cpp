/*
 * Maps string numbers to fixed texts by array position, so the rows have to stay in the order of
 * StringNumber; the number stored in a row is not consulted.
 */
#include "host/Strings.h"

#include "host/Version.h"

const StringEntry g_strs[STR_COUNT] = {
    {STR_NONE, ""},
    {STR_NAME, DRELMO_DISPLAY_NAME},
    {STR_DESCRIPTION,
     DRELMO_DISPLAY_NAME " contrast plug-in for After Effects and Premiere Pro. Copyright 2026 The Drelmo developers."},
    {STR_GAMMA, "Gamma"},
    {STR_GAIN, "Gain"},
    {STR_OFFSET, "Offset"},
    {STR_QUALITY, "Quality"},
    {STR_QUALITY_CHOICES,
     "Fast (32 points)|Fair (64 points) |Good (128 points)|8-bit exact (256 points)|10-bit exact (1024 points)"},
    {STR_SHADOWS_ROLLOFF, "Shadows Rolloff"},
    {STR_HIGHLIGHTS_ROLLOFF, "Highlights Rolloff"},
    {STR_CONTRAST, "Contrast"},
    {STR_PIVOT, "Pivot"},
    {STR_WIDTH, "Contrast width"},
    {STR_BLEND, "Blend with original"},
    {STR_CLAMP_BLACK, "Clamp black on output"},
    {STR_CLAMP_WHITE, "Clamp white on output"},
};

const A_char* GetStringPtr(int32_t strNum) {
    // Valid numbers run from 0 to 15; -1 or 16 is turned into 0, which keeps the index inside the
    // table.
    if (strNum < 0 || strNum >= STR_COUNT) strNum = STR_NONE;
    return g_strs[strNum].text;
}
