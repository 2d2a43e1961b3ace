// Error codes and pixel records of the host's effect interface, as the plug-in sees
// them. This is our own stand-in for what a host's interface headers provide; a
// build against a real host replaces the platform/ folder as a whole.
//
// Every pixel record keeps its channels in the order alpha, red, green, blue. The
// integer forms are straight (not premultiplied) colour:
//   PF_Pixel       8 bits a channel, 0 to PF_MAX_CHAN8 (255)
//   PF_Pixel16     16 bits a channel, 0 to PF_MAX_CHAN16 (32768, not 65535: the
//                  host's 16-bit worlds hold 15 bits plus one so that 1.0 is exact)
//   PF_PixelFloat  single precision, nominally 0 to 1 but any float may occur
#pragma once

#include <cstdint>

typedef int32_t PF_Err;

enum : PF_Err {
    PF_Err_NONE = 0,
};

typedef uint8_t A_u_char;
typedef uint16_t A_u_short;

struct PF_Pixel {
    A_u_char alpha;
    A_u_char red;
    A_u_char green;
    A_u_char blue;
};
typedef PF_Pixel PF_Pixel8;

struct PF_Pixel16 {
    A_u_short alpha;
    A_u_short red;
    A_u_short green;
    A_u_short blue;
};

struct PF_PixelFloat {
    float alpha;
    float red;
    float green;
    float blue;
};

static_assert(sizeof(PF_Pixel) == 4, "8-bit pixels are packed");
static_assert(sizeof(PF_Pixel16) == 8, "16-bit pixels are packed");
static_assert(sizeof(PF_PixelFloat) == 16, "float pixels are packed");

inline constexpr int32_t PF_MAX_CHAN8 = 255;
inline constexpr int32_t PF_MAX_CHAN16 = 32768;
