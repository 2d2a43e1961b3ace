/*
 * Allocates or wraps pixel buffers and describes them to an effect as a PF_EffectWorld. A world
 * with its own storage lays it out as guard band, padded rows, guard band, and Damage later looks
 * for guard and padding bytes that lost their pattern. A world made by Over borrows the caller's
 * pixels, so Damage has nothing to check there. Pixel access goes through PixelAddress and
 * SlotsOf, which hide the row length and channel order. Field and Band return views that share the
 * world's pixels.
 */
#include "hostsim/World.h"

#include <cstring>
#include <stdexcept>

namespace hostsim {

int BytesPerPixel(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::ARGB8:
        case PixelLayout::BGRA8:
            return 4;
        case PixelLayout::ARGB16:
            return 8;
        case PixelLayout::BGRA32F:
            return 16;
    }
    return 4;
}

const char* LayoutName(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::ARGB8:
            return "8-bit ARGB";
        case PixelLayout::ARGB16:
            return "16-bit ARGB";
        case PixelLayout::BGRA8:
            return "8-bit BGRA";
        case PixelLayout::BGRA32F:
            return "32-bit float BGRA";
    }
    return "?";
}

World::World(PixelLayout layout, A_long width, A_long height, A_long rowPadding) : layout_(layout) {
    if (width < 0 || height < 0 || rowPadding < 0) throw std::invalid_argument("world size must not be negative");
    // Computed in 64 bits so that an overlong row is refused below rather than wrapping. The limit
    // of half INT32_MAX leaves Field room to double the row length.
    const int64_t rowbytes = int64_t(width) * BytesPerPixel(layout) + rowPadding;
    if (rowbytes > INT32_MAX / 2) throw std::invalid_argument("world rows too long");
    storage_.assign(GUARD_BYTES * 2 + size_t(rowbytes) * size_t(height), GUARD_PATTERN);
    world_.world_flags = layout == PixelLayout::ARGB16 ? PF_WorldFlag_DEEP : 0;
    world_.data = reinterpret_cast<PF_PixelPtr>(storage_.data() + GUARD_BYTES);
    world_.rowbytes = static_cast<A_long>(rowbytes);
    world_.width = width;
    world_.height = height;
    world_.extent_hint = {0, 0, width, height};
    // Pixels start black and transparent; only padding and guards hold the pattern.
    for (A_long y = 0; y < height; ++y) std::memset(PixelAddress(0, y), 0, size_t(width) * BytesPerPixel(layout));
}

// The caller keeps ownership, and the pixels must outlive the world and its views. They are left
// as they are, not cleared.
World World::Over(PixelLayout layout, A_long width, A_long height, A_long rowbytes, void* pixels) {
    if (width < 0 || height < 0) throw std::invalid_argument("world size must not be negative");
    // Null is accepted only when there is no pixel to reach.
    if (pixels == nullptr && width > 0 && height > 0) throw std::invalid_argument("world has no pixels");
    if (int64_t(rowbytes) < int64_t(width) * BytesPerPixel(layout)) throw std::invalid_argument("world rows overlap");
    World world(layout);
    world.world_.world_flags = layout == PixelLayout::ARGB16 ? PF_WorldFlag_DEEP : 0;
    world.world_.data = static_cast<PF_PixelPtr>(pixels);
    world.world_.rowbytes = rowbytes;
    world.world_.width = width;
    world.world_.height = height;
    world.world_.extent_hint = {0, 0, width, height};
    return world;
}

// A view of every second row, starting at row 0 or 1 by the lowest bit of parity. Five rows split
// into (5 - 0 + 1) / 2 = 3 even ones and (5 - 1 + 1) / 2 = 2 odd ones.
PF_EffectWorld World::Field(int parity) {
    PF_EffectWorld field = world_;
    field.data = reinterpret_cast<PF_PixelPtr>(PixelAddress(0, parity & 1));
    field.rowbytes = world_.rowbytes * 2;
    field.height = (world_.height - (parity & 1) + 1) / 2;
    field.extent_hint = {0, 0, field.width, field.height};
    return field;
}

// The caller keeps top + rows within the height. With top 4 and rows 3 the view covers rows 4 to
// 6, and its own row 0 is row 4.
PF_EffectWorld World::Band(A_long top, A_long rows) {
    PF_EffectWorld band = world_;
    band.data = reinterpret_cast<PF_PixelPtr>(PixelAddress(0, top));
    band.height = rows;
    band.extent_hint = {0, 0, band.width, rows};
    return band;
}

uint8_t* World::PixelAddress(A_long x, A_long y) {
    // Widened before multiplying, as a row offset can pass 32 bits in a tall world.
    return reinterpret_cast<uint8_t*>(world_.data) + int64_t(y) * world_.rowbytes + int64_t(x) * BytesPerPixel(layout_);
}

const uint8_t* World::PixelAddress(A_long x, A_long y) const {
    return const_cast<World*>(this)->PixelAddress(x, y);
}

namespace {

// Memory slot of alpha, red, green and blue in each layout.
const int* SlotsOf(PixelLayout layout) {
    static const int argb[4] = {0, 1, 2, 3};
    static const int bgra[4] = {3, 2, 1, 0};
    return layout == PixelLayout::BGRA8 || layout == PixelLayout::BGRA32F ? bgra : argb;
}

}  // namespace

// Values are in the layout's own units and are not scaled: the integer layouts drop the fraction,
// so 127.9 is stored as 127, and the caller keeps them within the channel's range.
void World::SetPixel(A_long x, A_long y, const double argb[4]) {
    uint8_t* p = PixelAddress(x, y);
    const int* slot = SlotsOf(layout_);
    for (int c = 0; c < 4; ++c) {
        switch (layout_) {
            case PixelLayout::ARGB8:
            case PixelLayout::BGRA8:
                p[slot[c]] = static_cast<uint8_t>(argb[c]);
                break;
            case PixelLayout::ARGB16: {
                const uint16_t v = static_cast<uint16_t>(argb[c]);
                // Copied as bytes because a caller's pixels need not be aligned for the channel
                // type.
                std::memcpy(p + 2 * slot[c], &v, 2);
                break;
            }
            case PixelLayout::BGRA32F: {
                const float v = static_cast<float>(argb[c]);
                std::memcpy(p + 4 * slot[c], &v, 4);
                break;
            }
        }
    }
}

void World::GetPixel(A_long x, A_long y, double argb[4]) const {
    const uint8_t* p = PixelAddress(x, y);
    const int* slot = SlotsOf(layout_);
    for (int c = 0; c < 4; ++c) {
        switch (layout_) {
            case PixelLayout::ARGB8:
            case PixelLayout::BGRA8:
                argb[c] = p[slot[c]];
                break;
            case PixelLayout::ARGB16: {
                uint16_t v;
                std::memcpy(&v, p + 2 * slot[c], 2);
                argb[c] = v;
                break;
            }
            case PixelLayout::BGRA32F: {
                float v;
                std::memcpy(&v, p + 4 * slot[c], 4);
                argb[c] = v;
                break;
            }
        }
    }
}

// Leaves out the padding, so worlds with different row lengths can be compared.
std::vector<uint8_t> World::PixelBytes() const {
    const size_t rowLength = size_t(world_.width) * BytesPerPixel(layout_);
    std::vector<uint8_t> bytes(rowLength * size_t(world_.height));
    for (A_long y = 0; y < world_.height; ++y) std::memcpy(bytes.data() + rowLength * y, PixelAddress(0, y), rowLength);
    return bytes;
}

// Compares bytes, so float 0.0 and -0.0 count as different. The cheap checks come first and spare
// the two copies on a mismatch.
bool World::SamePixels(const World& other) const {
    return layout_ == other.layout_ && Width() == other.Width() && Height() == other.Height() &&
           PixelBytes() == other.PixelBytes();
}

// Reports only the first changed byte, scanning front to back; an empty result means none was
// found. The offset counts from the start of the storage, front guard included.
std::string World::Damage() const {
    if (storage_.empty()) return {};  // a world over its caller's pixels
    const uint8_t* base = storage_.data();
    const size_t rowLength = size_t(world_.width) * BytesPerPixel(layout_);
    auto describe = [&](size_t offset, const char* where) {
        return std::string(where) + " changed at byte " + std::to_string(offset) + " of the buffer";
    };
    for (size_t i = 0; i < GUARD_BYTES; ++i)
        if (base[i] != GUARD_PATTERN) return describe(i, "guard band before the first row");
    for (A_long y = 0; y < world_.height; ++y) {
        const size_t rowStart = GUARD_BYTES + size_t(world_.rowbytes) * y;
        // Ten 8-bit pixels with 16 bytes of padding make a 56-byte row, of which this covers bytes
        // 40 to 55. The pixels themselves may change and are not looked at.
        for (size_t i = rowStart + rowLength; i < rowStart + size_t(world_.rowbytes); ++i)
            if (base[i] != GUARD_PATTERN) return describe(i, ("padding of row " + std::to_string(y)).c_str());
    }
    for (size_t i = storage_.size() - GUARD_BYTES; i < storage_.size(); ++i)
        if (base[i] != GUARD_PATTERN) return describe(i, "guard band after the last row");
    return {};
}

}  // namespace hostsim
