// Image buffers as a host makes them: one of the four pixel layouts, a chosen size,
// rows padded beyond their pixels, an extent hint, and guard bands. Every byte that
// an effect may not write (before the first row, after the last, and the padding at
// the end of each row) holds a known pattern that GuardsIntact() checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/EffectInterface.h"

namespace hostsim {

enum class PixelLayout {
    ARGB8,    // After Effects 8-bit, PF_Pixel
    ARGB16,   // After Effects 16-bit, PF_Pixel16 (0 to 32768)
    BGRA8,    // Premiere Pro PrPixelFormat_BGRA_4444_8u
    BGRA32F,  // Premiere Pro PrPixelFormat_BGRA_4444_32f
};

int BytesPerPixel(PixelLayout layout);
const char* LayoutName(PixelLayout layout);

// Premiere Pro's code for its 8-bit ARGB frames, which it hands to effects that
// registered no format of their own.
inline constexpr PrPixelFormat PrPixelFormat_ARGB_4444_8u = 0x62677261;  // 'a' 'r' 'g' 'b'

class World {
public:
    // rowPadding: bytes after each row's pixels. Padding that is not a multiple of
    // the channel size misaligns the rows of 16-bit and float worlds.
    World(PixelLayout layout, A_long width, A_long height, A_long rowPadding = 0);
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    World(World&&) = default;
    World& operator=(World&&) = default;

    // A world over pixels that its caller owns and keeps alive while the world is in
    // use, rows rowbytes apart: another application's frame buffer, rendered without a
    // copy. Nothing is allocated. It has no guard bands, so Damage() finds nothing.
    static World Over(PixelLayout layout, A_long width, A_long height, A_long rowbytes, void* pixels);

    PixelLayout Layout() const { return layout_; }
    A_long Width() const { return world_.width; }
    A_long Height() const { return world_.height; }
    A_long RowBytes() const { return world_.rowbytes; }

    PF_EffectWorld& Effect() { return world_; }
    const PF_EffectWorld& Effect() const { return world_; }
    void SetExtentHint(PF_LRect extent) { world_.extent_hint = extent; }
    // Flags as the host hands them. A host may set flags beyond the depth, or flag
    // the input layer unlike the output; the layout stays what it is.
    void SetWorldFlags(PF_WorldFlags flags) { world_.world_flags = flags; }

    // The half-height world of one field (parity 0: rows 0, 2, 4...; 1: rows 1, 3...),
    // sharing this world's pixels, with twice its rowbytes.
    PF_EffectWorld Field(int parity);
    // Rows top to top + rows - 1 as a world of their own, sharing these pixels.
    PF_EffectWorld Band(A_long top, A_long rows);

    uint8_t* PixelAddress(A_long x, A_long y);
    const uint8_t* PixelAddress(A_long x, A_long y) const;

    // Channels in alpha, red, green, blue order, whatever the layout's memory order;
    // integer layouts give their codes, float their values.
    void SetPixel(A_long x, A_long y, const double argb[4]);
    void GetPixel(A_long x, A_long y, double argb[4]) const;

    // Bytes of the pixel area, row by row, without padding.
    std::vector<uint8_t> PixelBytes() const;
    bool SamePixels(const World& other) const;

    // True while no byte outside the pixel area has changed; Damage() says where.
    bool GuardsIntact() const { return Damage().empty(); }
    std::string Damage() const;

    static constexpr size_t GUARD_BYTES = 256;
    static constexpr uint8_t GUARD_PATTERN = 0xA7;

private:
    explicit World(PixelLayout layout) : layout_(layout) {}

    PixelLayout layout_;
    std::vector<uint8_t> storage_;
    PF_EffectWorld world_{};
};

}  // namespace hostsim
