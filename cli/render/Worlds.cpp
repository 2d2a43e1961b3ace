#include "cli/render/Worlds.h"

#include <OpenImageIO/imagebufalgo_util.h>

#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace drelmo_cli {

using hostsim::PixelLayout;
using hostsim::World;

namespace {

constexpr A_long ROW_ALIGNMENT = 64;  // hosts pad rows; so does the tool

uint32_t RoundedScale(float f, uint32_t maximum) {
    if (!(f > 0.0f)) return 0;
    if (f >= 1.0f) return maximum;
    return static_cast<uint32_t>(std::lround(static_cast<double>(f) * maximum));
}

}  // namespace

namespace {

// Memory slot of alpha, red, green and blue in a world's pixel.
const int* SlotsOf(PixelLayout layout) {
    static const int argb[4] = {0, 1, 2, 3};
    static const int bgra[4] = {3, 2, 1, 0};
    return layout == PixelLayout::BGRA8 || layout == PixelLayout::BGRA32F ? bgra : argb;
}

// File samples into a world's channels, one conversion for every channel.
template <typename Channel, typename Sample, typename Convert>
void FillWorld(const FileImage& image, const Sample* samples, World& world, hostsim::ThreadPool* rows, Channel opaque,
               Convert convert) {
    const ChannelMap map = MapChannels(image.spec);
    const int* slot = SlotsOf(world.Layout());
    const size_t n = size_t(image.Channels());
    ForEachRow(rows, world.Height(), [&](int y) {
        Channel* out = reinterpret_cast<Channel*>(world.PixelAddress(0, y));
        const Sample* in = samples + size_t(y) * size_t(world.Width()) * n;
        // A colour channel the file lacks reads as 0.
        const auto colour = [&](const Sample* pixel, int channel) {
            return channel >= 0 ? convert(pixel[channel]) : Channel(0);
        };
        for (A_long x = 0; x < world.Width(); ++x, in += n, out += 4) {
            out[slot[0]] = map.alpha >= 0 ? convert(in[map.alpha]) : opaque;
            out[slot[1]] = colour(in, map.red);
            out[slot[2]] = colour(in, map.green);
            out[slot[3]] = colour(in, map.blue);
        }
    });
}

// A world's channels back into the file's samples; other channels are kept.
template <typename Channel, typename Sample, typename Convert>
void FillFile(const World& world, Sample* samples, const FileImage& image, hostsim::ThreadPool* rows, Convert convert) {
    const ChannelMap map = MapChannels(image.spec);
    const int* slot = SlotsOf(world.Layout());
    const size_t n = size_t(image.Channels());
    const bool grey = map.Grey();
    ForEachRow(rows, world.Height(), [&](int y) {
        const Channel* in = reinterpret_cast<const Channel*>(world.PixelAddress(0, y));
        Sample* out = samples + size_t(y) * size_t(world.Width()) * n;
        for (A_long x = 0; x < world.Width(); ++x, out += n, in += 4) {
            if (map.red >= 0) out[map.red] = convert(in[slot[1]]);
            if (!grey) {
                if (map.green >= 0) out[map.green] = convert(in[slot[2]]);
                if (map.blue >= 0) out[map.blue] = convert(in[slot[3]]);
            }
            if (map.alpha >= 0) out[map.alpha] = convert(in[slot[0]]);
        }
    });
}

template <typename Sample>
void FileToWorld(const FileImage& image, const Sample* samples, World& world, hostsim::ThreadPool* rows) {
    switch (world.Layout()) {
        case PixelLayout::ARGB8:
        case PixelLayout::BGRA8:
            FillWorld<uint8_t>(image, samples, world, rows, uint8_t(255), [](Sample v) {
                if constexpr (std::is_same_v<Sample, uint8_t>) return v;
                else if constexpr (std::is_same_v<Sample, uint16_t>) return uint8_t((uint32_t(v) * 255u + 32767u) / 65535u);
                else return uint8_t(RoundedScale(v, 255));
            });
            break;
        case PixelLayout::ARGB16:
            FillWorld<uint16_t>(image, samples, world, rows, uint16_t(32768), [](Sample v) {
                if constexpr (std::is_same_v<Sample, uint8_t>) return uint16_t((uint32_t(v) * 32768u + 127u) / 255u);
                else if constexpr (std::is_same_v<Sample, uint16_t>) return uint16_t((uint64_t(v) * 32768u + 32767u) / 65535u);
                else return uint16_t(RoundedScale(v, 32768));
            });
            break;
        case PixelLayout::BGRA32F:
            FillWorld<float>(image, samples, world, rows, 1.0f, [](Sample v) {
                if constexpr (std::is_same_v<Sample, uint8_t>) return static_cast<float>(v) / 255.0f;
                else if constexpr (std::is_same_v<Sample, uint16_t>) return static_cast<float>(v) / 65535.0f;
                else return v;
            });
            break;
    }
}

template <typename Sample>
void WorldToFile(const World& world, Sample* samples, const FileImage& image, hostsim::ThreadPool* rows) {
    switch (world.Layout()) {
        case PixelLayout::ARGB8:
        case PixelLayout::BGRA8:
            FillFile<uint8_t>(world, samples, image, rows, [](uint8_t b) {
                if constexpr (std::is_same_v<Sample, uint8_t>) return b;
                else if constexpr (std::is_same_v<Sample, uint16_t>) return uint16_t(b * 257u);
                else return static_cast<float>(b) / 255.0f;
            });
            break;
        case PixelLayout::ARGB16:
            FillFile<uint16_t>(world, samples, image, rows, [](uint16_t h) {
                const uint64_t v = h > 32768 ? 32768 : h;
                if constexpr (std::is_same_v<Sample, uint8_t>) return uint8_t((v * 255u + 16384u) / 32768u);
                else if constexpr (std::is_same_v<Sample, uint16_t>) return uint16_t((v * 65535u + 16384u) / 32768u);
                else return static_cast<float>(h) / 32768.0f;
            });
            break;
        case PixelLayout::BGRA32F:
            FillFile<float>(world, samples, image, rows, [](float f) {
                if constexpr (std::is_same_v<Sample, uint8_t>) return uint8_t(RoundedScale(f, 255));
                else if constexpr (std::is_same_v<Sample, uint16_t>) return uint16_t(RoundedScale(f, 65535));
                else return f;
            });
            break;
    }
}

}  // namespace


World ToWorld(const FileImage& image, PixelLayout layout, hostsim::ThreadPool* rows) {
    World world = WorldFor(image, layout);
    FillWorld(image, world, rows);
    return world;
}

World WorldFor(const FileImage& image, PixelLayout layout) {
    const int bpp = hostsim::BytesPerPixel(layout);
    const A_long rowLength = A_long(image.Width()) * bpp;
    const A_long padding = (ROW_ALIGNMENT - rowLength % ROW_ALIGNMENT) % ROW_ALIGNMENT;
    return World(layout, image.Width(), image.Height(), padding);
}

void FillWorld(const FileImage& image, World& world, hostsim::ThreadPool* rows) {
    if (world.Width() != image.Width() || world.Height() != image.Height())
        throw std::logic_error("the world is not the image's size");
    WithSamples(image, [&](const auto* samples) { FileToWorld(image, samples, world, rows); });
}

void FillImage(const World& world, FileImage& image, hostsim::ThreadPool* rows) {
    if (world.Width() != image.Width() || world.Height() != image.Height())
        throw std::logic_error("the image is not the world's size");
    WithSamples(image, [&](auto* samples) { WorldToFile(world, samples, image, rows); });
}

FileImage FromWorld(const World& world, const FileImage& like, FileImage::Samples samples, hostsim::ThreadPool* rows) {
    if (samples == like.samples) return FromWorld(world, like, rows);
    FileImage image;
    image.spec = like.spec;
    image.samples = samples;
    const size_t n = size_t(like.Width()) * size_t(like.Height()) * size_t(like.Channels());
    switch (samples) {
        case FileImage::Samples::U8:
            image.u8.resize(n);
            break;
        case FileImage::Samples::U16:
            image.u16.resize(n);
            break;
        case FileImage::Samples::F32:
            image.f32.resize(n);
            break;
    }
    // The channels the world does not hold, converted as the image library does;
    // the colour and alpha channels then come straight from the world.
    WithSamples(like, [&](const auto* from) {
        WithSamples(image, [&](auto* to) {
            OIIO::convert_pixel_values(TypeOf(like.samples), from, TypeOf(samples), to, int(n));
        });
    });
    WithSamples(image, [&](auto* to) { WorldToFile(world, to, image, rows); });
    return image;
}

FileImage FromWorld(const World& world, const FileImage& like, hostsim::ThreadPool* rows) {
    FileImage image = like;
    WithSamples(image, [&](auto* samples) { WorldToFile(world, samples, image, rows); });
    return image;
}

}  // namespace drelmo_cli
