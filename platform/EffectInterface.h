// The host's effect interface as the plug-in sees it: the records the host passes to
// the entry point, the command numbers, error codes, flags and parameter kinds. Our
// own stand-in, written from what the plug-in relies on; a build against a real
// host's headers replaces the platform/ folder as a whole.
//
// Contract of the entry point (PF_EntryPointFunc):
//   The host calls it with one command per call, on any thread, with records it
//   owns for the length of the call. in_data is read only; out_data is written by
//   the plug-in; params holds the current parameter values by slot (slot 0 is the
//   input layer) during a render; output is the world to render into. The result is
//   PF_Err_NONE or an error code that the host reports; when the plug-in also sets
//   PF_OutFlag_DISPLAY_ERROR_MESSAGE, the host shows return_msg to the user.
#pragma once

#include <cstdint>

#include "platform/EffectPixels.h"

typedef int32_t A_long;
typedef uint32_t A_u_long;
typedef int16_t A_short;
typedef char A_char;
typedef double PF_FpLong;
typedef float PF_FpShort;
typedef uint8_t PF_Boolean;

// Signed 16.16 fixed point: 65536 is 1.
typedef int32_t PF_Fixed;

// Opaque handle of the effect instance; the plug-in only passes it back to the host.
typedef struct _PF_ProgressInfo* PF_ProgPtr;

typedef A_long PF_Cmd;
enum : PF_Cmd {
    PF_Cmd_ABOUT = 0,         // write the about text into return_msg
    PF_Cmd_GLOBAL_SETUP = 1,  // report version and capabilities
    PF_Cmd_PARAMS_SETUP = 4,  // declare the parameters with inter.add_param
    PF_Cmd_RENDER = 11,       // render output from params[0] and the parameter values
};

enum : PF_Err {
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,  // also: a pixel format the effect does not know
    PF_Err_BAD_CALLBACK_PARAM = 516,       // a host service could not be had
};

typedef A_long PF_OutFlags;
enum : PF_OutFlags {
    PF_OutFlag_DISPLAY_ERROR_MESSAGE = 0x100,  // show return_msg to the user
    PF_OutFlag_PIX_INDEPENDENT = 0x400,        // each output pixel depends only on its input pixel
    PF_OutFlag_DEEP_COLOR_AWARE = 0x02000000,  // renders 16-bit worlds
};

typedef A_long PF_OutFlags2;
enum : PF_OutFlags2 {
    PF_OutFlag2_DOESNT_NEED_EMPTY_PIXELS = 0x40,  // the host may skip pixels outside extent_hint
};

// Version word: version in bits 19 to 21, subversion 15 to 18, fix level 11 to 14,
// stage 9 and 10, build 0 to 8.
enum : A_u_long {
    PF_Stage_DEVELOP = 0,
};
constexpr A_u_long PF_VERSION(A_u_long version, A_u_long subversion, A_u_long bugversion, A_u_long stage,
                              A_u_long build) {
    return ((version & 0x7) << 19) | ((subversion & 0xF) << 15) | ((bugversion & 0xF) << 11) |
           ((stage & 0x3) << 9) | (build & 0x1FF);
}

typedef A_long PF_Quality;
enum : PF_Quality {
    PF_Quality_LO = 0,
    PF_Quality_HI = 1,  // final renders: the host expects its best copies
};

typedef A_long PF_WorldFlags;
enum : PF_WorldFlags {
    PF_WorldFlag_DEEP = 1,  // 16 bits a channel
};

typedef A_long PF_ParamType;
enum : PF_ParamType {
    PF_Param_LAYER = 0,  // the input layer, supplied by the host in slot 0
    PF_Param_FIX_SLIDER = 2,
    PF_Param_CHECKBOX = 4,
    PF_Param_COLOR = 5,
    PF_Param_POPUP = 7,
    PF_Param_FLOAT_SLIDER = 10,
};

typedef A_long PF_ParamFlags;
enum : PF_ParamFlags {
    PF_ParamFlag_CANNOT_TIME_VARY = 2,  // the value cannot be animated
};

typedef A_short PF_ValueDisplayFlags;
enum : PF_ValueDisplayFlags {
    PF_ValueDisplayFlag_PERCENT = 1,  // show the value with a percent sign
};

typedef A_long PF_ParamIndex;
typedef A_long PF_ParamUIFlags;

// Premiere Pro pixel formats: four characters, the first in the lowest byte.
typedef A_u_long PrPixelFormat;
enum : PrPixelFormat {
    PrPixelFormat_BGRA_4444_8u = 0x61726762,   // 'b' 'g' 'r' 'a', 8 bits a channel
    PrPixelFormat_BGRA_4444_32f = 0x61724742,  // 'B' 'G' 'r' 'a', 32-bit float
};

// A rectangle of pixels, right and bottom exclusive.
struct PF_LRect {
    A_long left;
    A_long top;
    A_long right;
    A_long bottom;
};
typedef PF_LRect PF_Rect;

typedef PF_Pixel* PF_PixelPtr;

// An image owned by the host. Row y starts rowbytes * y bytes after data; rowbytes
// may exceed width times the pixel size (padding), and is negative for a bottom-up
// image. The pixel layout is the host's: 8-bit ARGB, 16-bit ARGB (PF_WorldFlag_DEEP)
// or, under Premiere Pro, the format that GetPixelFormat reports.
struct PF_EffectWorld {
    PF_WorldFlags world_flags;
    PF_PixelPtr data;
    A_long rowbytes;
    A_long width;
    A_long height;
    PF_LRect extent_hint;  // where the non-empty pixels are
};
typedef PF_EffectWorld PF_LayerDef;

struct PF_FloatSliderDef {
    PF_FpLong value;
    PF_FpShort phase;
    A_char value_desc[32];
    PF_FpShort valid_min;  // the host accepts values in valid_min to valid_max
    PF_FpShort valid_max;
    PF_FpShort slider_min;  // the control spans slider_min to slider_max
    PF_FpShort slider_max;
    PF_FpShort dephault;
    A_short precision;  // decimal places shown
    PF_ValueDisplayFlags display_flags;
    A_long fs_flags;
    PF_FpShort curve_tolerance;
};

struct PF_FixedSliderDef {
    PF_Fixed value;
    A_char value_str[32];
    A_char value_desc[32];
    PF_Fixed valid_min;
    PF_Fixed valid_max;
    PF_Fixed slider_min;
    PF_Fixed slider_max;
    PF_Fixed dephault;
    A_short precision;
    PF_ValueDisplayFlags display_flags;
};

// Choices are numbered from 1; namesptr holds them separated by '|'.
struct PF_PopupDef {
    A_long value;
    A_short num_choices;
    A_short dephault;
    const A_char* namesptr;
};

struct PF_ColorDef {
    PF_Pixel value;
    PF_Pixel dephault;
};

struct PF_CheckBoxDef {
    A_long value;  // non-zero is on
    PF_Boolean dephault;
    const A_char* nameptr;  // label beside the box
};

union PF_ParamDefUnion {
    PF_LayerDef ld;
    PF_FloatSliderDef fs_d;
    PF_FixedSliderDef fd;
    PF_PopupDef pd;
    PF_ColorDef cd;
    PF_CheckBoxDef bd;
};

// One parameter: declared by the plug-in at parameter set-up (the host copies what
// it needs during inter.add_param), and handed back with its current value in every
// render.
struct PF_ParamDef {
    union {
        A_long id;  // identifier the host keeps the value under in its projects
    } uu;
    PF_ParamUIFlags ui_flags;
    A_short ui_width;
    A_short ui_height;
    PF_ParamType param_type;
    A_char name[32];
    PF_ParamFlags flags;
    PF_ParamDefUnion u;
};
typedef PF_ParamDef* PF_ParamDefPtr;
typedef PF_ParamDef** PF_ParamList;

// The C library's string and maths functions, as the host provides them.
struct PF_ANSICallbacks {
    PF_FpLong (*sin)(PF_FpLong radians);
    PF_FpLong (*cos)(PF_FpLong radians);
    A_char* (*strcpy)(A_char* destination, const A_char* source);
    A_long (*sprintf)(A_char* destination, const A_char* format, ...);
};

struct PF_UtilCallbacks {
    // Copies src into dst; null rectangles mean the whole worlds. Error code.
    PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r,
                   PF_Rect* dst_r);
    PF_ANSICallbacks ansi;
};

struct PF_InteractCallbacks {
    // Appends a parameter (index -1) in the next slot. 0 when declared.
    PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
};

struct SPBasicSuite;

// What the host tells the plug-in; read only to the plug-in.
struct PF_InData {
    A_long appl_id;  // four characters, first in the highest byte: 'FXTC', 'PrMr'
    PF_ProgPtr effect_ref;
    PF_Quality quality;
    PF_UtilCallbacks* utils;
    SPBasicSuite* pica_basicP;
    PF_InteractCallbacks inter;
};

// What the plug-in tells the host.
struct PF_OutData {
    A_u_long my_version;
    PF_OutFlags out_flags;
    PF_OutFlags2 out_flags2;
    A_long num_params;
    A_char return_msg[256];
};

// Application codes as hosts report them in appl_id.
inline constexpr A_long PF_APPL_ID_AFTER_EFFECTS = 0x46585443;  // 'FXTC'
inline constexpr A_long PF_APPL_ID_PREMIERE_PRO = 0x50724D72;   // 'PrMr'

typedef PF_Err (*PF_EntryPointFunc)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                    PF_LayerDef* output, void* extra);
