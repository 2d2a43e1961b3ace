// Host services reached by name and version through the basic suite.
//
// SPBasicSuite::AcquireSuite(name, version, &suite) returns 0 and a non-null suite
// when the host offers it; the plug-in pairs every successful acquire with one
// ReleaseSuite(name, version) in the same call. Every suite here is version 1.
// Member functions return PF_Err: PF_Err_NONE, or a host error passed on unchanged.
#pragma once

#include <cstdint>

#include "platform/EffectInterface.h"

typedef int32_t SPErr;

struct SPBasicSuite {
    SPErr (*AcquireSuite)(const char* name, int32_t version, const void** suite);
    SPErr (*ReleaseSuite)(const char* name, int32_t version);
};

inline constexpr const char* PF_SUITE_ANSI = "PF ANSI Suite";
inline constexpr const char* PF_SUITE_PIXEL_FORMAT = "PF Pixel Format Suite";
inline constexpr const char* PF_SUITE_COLOR_PARAM = "PF ColorParamSuite";
inline constexpr const char* PF_SUITE_ITERATE8 = "PF Iterate8 Suite";
inline constexpr const char* PF_SUITE_ITERATE16 = "PF iterate16 Suite";
inline constexpr const char* PF_SUITE_WORLD_TRANSFORM = "PF World Transform Suite";
inline constexpr int32_t PF_SUITE_VERSION_1 = 1;

// "PF ANSI Suite": the C library's functions, as in PF_ANSICallbacks.
struct PF_ANSICallbacksSuite1 {
    PF_FpLong (*sin)(PF_FpLong radians);
    PF_FpLong (*cos)(PF_FpLong radians);
    A_char* (*strcpy)(A_char* destination, const A_char* source);
    A_long (*sprintf)(A_char* destination, const A_char* format, ...);
};

// "PF Pixel Format Suite" (Premiere Pro): the formats an effect renders, and the
// format of a world the host hands it.
struct PF_PixelFormatSuite1 {
    PF_Err (*ClearSupportedPixelFormats)(PF_ProgPtr effect_ref);
    PF_Err (*AddSupportedPixelFormat)(PF_ProgPtr effect_ref, PrPixelFormat pixel_format);
    PF_Err (*GetPixelFormat)(PF_EffectWorld* world, PrPixelFormat* pixel_format);
};

// "PF ColorParamSuite": a colour parameter's value in floating point, nominally
// 0 to 1 a channel.
struct PF_ColorParamSuite1 {
    PF_Err (*PF_GetFloatingPointColorFromColorDef)(PF_ProgPtr effect_ref, PF_ParamDef* color_def,
                                                   PF_PixelFloat* fp_color);
};

typedef PF_Err (*PF_IteratePixel8Func)(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out);
typedef PF_Err (*PF_IteratePixel16Func)(void* refcon, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16* out);

// "PF Iterate8 Suite" and "PF iterate16 Suite": run pix_fn once for every pixel of
// area (null: the whole destination where the source covers it) with the source
// pixel at the same place, possibly on several threads at once, reporting progress
// from progress_base to progress_final. The first non-zero pix_fn result stops the
// iteration and is returned.
struct PF_Iterate8Suite1 {
    PF_Err (*iterate)(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                      const PF_Rect* area, void* refcon, PF_IteratePixel8Func pix_fn, PF_EffectWorld* dst);
};

struct PF_iterate16Suite1 {
    PF_Err (*iterate)(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                      const PF_Rect* area, void* refcon, PF_IteratePixel16Func pix_fn, PF_EffectWorld* dst);
};

// "PF World Transform Suite" (After Effects): copies as utils->copy does; copy_hq
// is the host's best-quality copy.
struct PF_WorldTransformSuite1 {
    PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r,
                   PF_Rect* dst_r);
    PF_Err (*copy_hq)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r,
                      PF_Rect* dst_r);
};
