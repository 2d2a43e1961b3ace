// The one way to address a pixel of a world: origin plus the signed row stride,
// in 64-bit arithmetic, so that large or bottom-up worlds cannot overflow.
#pragma once

#include <cstdint>

#include "platform/EffectInterface.h"

template <typename Pixel>
inline Pixel* PixelAt(const PF_EffectWorld& world, A_long x, A_long y) {
    return reinterpret_cast<Pixel*>(reinterpret_cast<uint8_t*>(world.data) + int64_t(y) * world.rowbytes +
                                    int64_t(x) * int64_t(sizeof(Pixel)));
}
