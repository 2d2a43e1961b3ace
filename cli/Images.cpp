#include "cli/Images.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace drelmo_cli {

namespace {

using hostsim::PixelLayout;
using hostsim::World;

constexpr A_long ROW_ALIGNMENT = 64;  // hosts pad rows; so does the tool

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

uint32_t RoundedScale(float f, uint32_t maximum) {
    if (!(f > 0.0f)) return 0;
    if (f >= 1.0f) return maximum;
    return static_cast<uint32_t>(std::lround(static_cast<double>(f) * maximum));
}

// Which file channel holds red, green, blue and alpha (-1: none).
struct ChannelMap {
    int red, green, blue, alpha;
};

ChannelMap MapChannels(const OIIO::ImageSpec& spec) {
    const int n = spec.nchannels;
    int alpha = spec.alpha_channel;
    if (alpha < 0 && (n == 2 || n >= 4)) alpha = n == 2 ? 1 : 3;
    if (n <= 2) return {0, 0, 0, alpha};
    return {0, 1, 2, alpha};
}

// One sample of the file, in the world's terms.
double FileToWorld(const FileImage& image, size_t index, PixelLayout layout) {
    const bool world8 = layout == PixelLayout::ARGB8 || layout == PixelLayout::BGRA8;
    const bool world16 = layout == PixelLayout::ARGB16;
    switch (image.samples) {
        case FileImage::Samples::U8: {
            const uint32_t v = image.u8[index];
            if (world8) return v;
            if (world16) return (v * 32768u + 127u) / 255u;
            return static_cast<float>(v) / 255.0f;
        }
        case FileImage::Samples::U16: {
            const uint64_t v = image.u16[index];
            if (world8) return static_cast<double>((v * 255u + 32767u) / 65535u);
            if (world16) return static_cast<double>((v * 32768u + 32767u) / 65535u);
            return static_cast<float>(v) / 65535.0f;
        }
        case FileImage::Samples::F32: {
            const float f = image.f32[index];
            if (world8) return RoundedScale(f, 255);
            if (world16) return RoundedScale(f, 32768);
            return f;
        }
    }
    return 0;
}

double OpaqueAlpha(PixelLayout layout) {
    if (layout == PixelLayout::ARGB16) return 32768;
    return layout == PixelLayout::BGRA32F ? 1 : 255;
}

// One world channel, in the file's sample type.
void WorldToFile(double value, PixelLayout layout, FileImage& image, size_t index) {
    const bool world8 = layout == PixelLayout::ARGB8 || layout == PixelLayout::BGRA8;
    const bool world16 = layout == PixelLayout::ARGB16;
    switch (image.samples) {
        case FileImage::Samples::U8: {
            uint32_t v;
            if (world8)
                v = static_cast<uint32_t>(value);
            else if (world16)
                v = static_cast<uint32_t>((static_cast<uint64_t>(Clamp(int64_t(value), 0, 32768)) * 255u + 16384u) / 32768u);
            else
                v = RoundedScale(static_cast<float>(value), 255);
            image.u8[index] = static_cast<uint8_t>(v);
            break;
        }
        case FileImage::Samples::U16: {
            uint32_t v;
            if (world8)
                v = static_cast<uint32_t>(value) * 257u;
            else if (world16)
                v = static_cast<uint32_t>((static_cast<uint64_t>(Clamp(int64_t(value), 0, 32768)) * 65535u + 16384u) / 32768u);
            else
                v = RoundedScale(static_cast<float>(value), 65535);
            image.u16[index] = static_cast<uint16_t>(v);
            break;
        }
        case FileImage::Samples::F32: {
            if (world8)
                image.f32[index] = static_cast<float>(value) / 255.0f;
            else if (world16)
                image.f32[index] = static_cast<float>(value) / 32768.0f;
            else
                image.f32[index] = static_cast<float>(value);
            break;
        }
    }
}

}  // namespace

FileImage ReadImage(const std::string& path) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto input = OIIO::ImageInput::open(path, &config);
    if (!input) {
        std::string why = OIIO::geterror();
        if (why.empty()) why = "cannot be opened";
        throw std::runtime_error(path + ": " + why);
    }
    FileImage image;
    image.spec = input->spec();
    const OIIO::ImageSpec& spec = image.spec;
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0 || spec.depth != 1)
        throw std::runtime_error(path + ": not a 2D image with pixels");
    const size_t samples = size_t(spec.width) * size_t(spec.height) * size_t(spec.nchannels);
    // 16384 x 16384 with four channels: beyond any frame a host renders.
    if (samples > (size_t(1) << 30)) throw std::runtime_error(path + ": image too large");
    bool ok;
    switch (spec.format.basetype) {
        case OIIO::TypeDesc::UINT8:
            image.samples = FileImage::Samples::U8;
            image.u8.resize(samples);
            ok = input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT8, image.u8.data());
            break;
        case OIIO::TypeDesc::HALF:
        case OIIO::TypeDesc::FLOAT:
        case OIIO::TypeDesc::DOUBLE:
            image.samples = FileImage::Samples::F32;
            image.f32.resize(samples);
            ok = input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, image.f32.data());
            break;
        default:
            image.samples = FileImage::Samples::U16;
            image.u16.resize(samples);
            ok = input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT16, image.u16.data());
            break;
    }
    if (!ok) {
        std::string why = input->geterror();
        throw std::runtime_error(path + ": " + (why.empty() ? "unreadable pixels" : why));
    }
    input->close();
    return image;
}

std::filesystem::path TemporaryPathFor(const std::string& path) {
    const std::filesystem::path target(path);
    std::string name(".");
    name.append(target.stem().string()).append(".drelmo-").append(std::to_string(getpid()));
    name.append(target.extension().string());
    return target.parent_path() / name;
}

void WriteImage(const std::string& path, const FileImage& image) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path temporary = TemporaryPathFor(path);
    auto output = OIIO::ImageOutput::create(path);
    if (!output) throw std::runtime_error(path + ": no image format writes this file name");
    OIIO::ImageSpec spec = image.spec;
    const OIIO::TypeDesc type = image.samples == FileImage::Samples::U8    ? OIIO::TypeDesc::UINT8
                                : image.samples == FileImage::Samples::U16 ? OIIO::TypeDesc::UINT16
                                                                           : OIIO::TypeDesc::FLOAT;
    spec.set_format(type);
    spec.attribute("oiio:UnassociatedAlpha", 1);
    const void* data = image.samples == FileImage::Samples::U8    ? static_cast<const void*>(image.u8.data())
                       : image.samples == FileImage::Samples::U16 ? static_cast<const void*>(image.u16.data())
                                                                  : static_cast<const void*>(image.f32.data());
    const bool ok = output->open(temporary.string(), spec) && output->write_image(type, data) && output->close();
    if (!ok) {
        std::string why = output->geterror();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::runtime_error(path + ": " + (why.empty() ? "cannot be written" : why));
    }
    std::error_code renamed;
    fs::rename(temporary, target, renamed);
    if (renamed) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::runtime_error(path + ": " + renamed.message());
    }
}

World ToWorld(const FileImage& image, PixelLayout layout) {
    const int bpp = hostsim::BytesPerPixel(layout);
    const A_long rowLength = A_long(image.Width()) * bpp;
    const A_long padding = (ROW_ALIGNMENT - rowLength % ROW_ALIGNMENT) % ROW_ALIGNMENT;
    World world(layout, image.Width(), image.Height(), padding);
    const ChannelMap map = MapChannels(image.spec);
    const size_t n = size_t(image.Channels());
    for (A_long y = 0; y < world.Height(); ++y)
        for (A_long x = 0; x < world.Width(); ++x) {
            const size_t base = (size_t(y) * size_t(world.Width()) + size_t(x)) * n;
            const double argb[4] = {map.alpha >= 0 ? FileToWorld(image, base + size_t(map.alpha), layout)
                                                   : OpaqueAlpha(layout),
                                    FileToWorld(image, base + size_t(map.red), layout),
                                    FileToWorld(image, base + size_t(map.green), layout),
                                    FileToWorld(image, base + size_t(map.blue), layout)};
            world.SetPixel(x, y, argb);
        }
    return world;
}

FileImage FromWorld(const World& world, const FileImage& like) {
    FileImage image = like;
    const ChannelMap map = MapChannels(image.spec);
    const size_t n = size_t(image.Channels());
    const bool grey = image.Channels() <= 2;
    for (A_long y = 0; y < world.Height(); ++y)
        for (A_long x = 0; x < world.Width(); ++x) {
            double argb[4];
            world.GetPixel(x, y, argb);
            const size_t base = (size_t(y) * size_t(world.Width()) + size_t(x)) * n;
            WorldToFile(argb[1], world.Layout(), image, base + size_t(map.red));
            if (!grey) {
                WorldToFile(argb[2], world.Layout(), image, base + size_t(map.green));
                WorldToFile(argb[3], world.Layout(), image, base + size_t(map.blue));
            }
            if (map.alpha >= 0) WorldToFile(argb[0], world.Layout(), image, base + size_t(map.alpha));
        }
    return image;
}

}  // namespace drelmo_cli
