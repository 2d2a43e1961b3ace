/*
 * Reads an image file into 8-bit, 16-bit or float samples, converts these to and from the
 * four-channel pixels of a host world, and writes the result as a file. WithSamples picks the
 * sample type at run time, FileToWorld and WorldToFile pick the world's layout, and FillWorld and
 * FillFile walk the pixels with the conversion for that pair. The image read is needed again on
 * the way back, because FromWorld copies it for its spec and for the channels a world does not
 * hold. WriteImage encodes under a temporary name, which WriteInPlace then renames over the
 * target.
 */
#include "cli/Images.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <type_traits>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace drelmo_cli {

namespace {

using hostsim::PixelLayout;
using hostsim::World;

constexpr A_long ROW_ALIGNMENT = 64;  // hosts pad rows; so does the tool

uint32_t RoundedScale(float f, uint32_t maximum) {
    // The negated test also catches NaN, which compares false with everything and would otherwise
    // reach lround, where its result is unspecified.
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
    // With no alpha marked in the spec, the second of two channels or the fourth of four or more
    // is taken; one or three channels have none.
    if (alpha < 0 && (n == 2 || n >= 4)) alpha = n == 2 ? 1 : 3;
    // Grey names channel 0 three times, so FillWorld spreads it over red, green and blue without a
    // special case. FillFile does need one.
    if (n <= 2) return {0, 0, 0, alpha};
    return {0, 1, 2, alpha};
}

}  // namespace

FileImage ReadImage(const std::string& path) {
    OIIO::ImageSpec config;
    // By default the library multiplies colour by alpha when a file stores it unmultiplied; this
    // keeps the stored values. WriteImage sets the same attribute, so that both directions agree.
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
    // The code below allocates and walks rows by these sizes, so each must be at least 1. A depth
    // other than 1 is a volume, which a flat world cannot hold.
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0 || spec.depth != 1)
        throw std::runtime_error(path + ": not a 2D image with pixels");
    // The factors are widened before multiplying because the product can pass the range of int. An
    // image of exactly 2^30 samples is still accepted.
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
        // All three are kept as 32-bit float: half widens exactly, while double loses precision.
        case OIIO::TypeDesc::HALF:
        case OIIO::TypeDesc::FLOAT:
        case OIIO::TypeDesc::DOUBLE:
            image.samples = FileImage::Samples::F32;
            image.f32.resize(samples);
            ok = input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, image.f32.data());
            break;
        // Every remaining format, 32-bit and signed integers included, is converted by the library
        // to unsigned 16-bit.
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

namespace {

// The temporary file sits beside the target, so the rename stays within one file system. With
// process id 42, out/shot.png becomes out/.shot.drelmo-42.png; the extension stays last for
// writers that look at it. Within one process the name depends on the path alone, so two writes of
// the same path must not overlap.
std::filesystem::path TemporaryPathFor(const std::string& path) {
    const std::filesystem::path target(path);
    std::string name(".");
    name.append(target.stem().string()).append(".drelmo-").append(std::to_string(getpid()));
    name.append(target.extension().string());
    return target.parent_path() / name;
}

}  // namespace

void WriteInPlace(const std::string& path, const std::function<std::string(const std::string& temporary)>& write) {
    namespace fs = std::filesystem;
    const fs::path temporary = TemporaryPathFor(path);
    // The callback reports failure by returning a reason; an empty string means the temporary file
    // is complete and closed.
    const std::string why = write(temporary.string());
    std::error_code error;
    // The rename replaces an existing target in one step, so a reader sees the old file or the new
    // one. After a failed write it is skipped and the old file stays.
    if (why.empty()) fs::rename(temporary, path, error);
    if (!why.empty() || error) {
        // A separate error code keeps a failed removal from hiding the first reason, which is the
        // one thrown.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::runtime_error(path + ": " + (why.empty() ? error.message() : why));
    }
}

void WriteImage(const std::string& path, const FileImage& image) {
    // The format is chosen from the final path before anything is written, so an unsupported name
    // fails without leaving a temporary file.
    auto output = OIIO::ImageOutput::create(path);
    if (!output) throw std::runtime_error(path + ": no image format writes this file name");
    OIIO::ImageSpec spec = image.spec;
    const OIIO::TypeDesc type = image.samples == FileImage::Samples::U8    ? OIIO::TypeDesc::UINT8
                                : image.samples == FileImage::Samples::U16 ? OIIO::TypeDesc::UINT16
                                                                           : OIIO::TypeDesc::FLOAT;
    // The file is written in the type the samples are kept in, whatever the source had: an image
    // read from half goes out as 32-bit float if the format can hold it. This also clears any
    // per-channel formats in the copied spec.
    spec.set_format(type);
    spec.attribute("oiio:UnassociatedAlpha", 1);
    const void* data = image.samples == FileImage::Samples::U8    ? static_cast<const void*>(image.u8.data())
                       : image.samples == FileImage::Samples::U16 ? static_cast<const void*>(image.u16.data())
                                                                  : static_cast<const void*>(image.f32.data());
    WriteInPlace(path, [&](const std::string& temporary) {
        // Closing counts as part of the write, since buffered data may reach the disk only then
        // and can still fail. It must also come before the rename.
        if (output->open(temporary, spec) && output->write_image(type, data) && output->close()) return std::string();
        const std::string why = output->geterror();
        return why.empty() ? std::string("cannot be written") : why;
    });
}

namespace {

// Memory slot of alpha, red, green and blue in a world's pixel.
const int* SlotsOf(PixelLayout layout) {
    // Indexed by channel, not by memory position: entry 0 is where alpha lies, then red, green and
    // blue. In BGRA, alpha is in slot 3 and red in slot 2.
    static const int argb[4] = {0, 1, 2, 3};
    static const int bgra[4] = {3, 2, 1, 0};
    return layout == PixelLayout::BGRA8 || layout == PixelLayout::BGRA32F ? bgra : argb;
}

// Rows are independent; a large frame's are shared among the cores.
template <typename Body>
void ForEachRow(int height, const Body& body) {
    // hardware_concurrency may return 0 when the count is unknown.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Each thread gets at least 64 rows, so that starting it pays off: 1080 rows allow up to 16
    // threads, and fewer than 128 rows stay on the calling thread.
    const int threads = std::max(1, std::min(cores, height / 64));
    if (threads == 1) {
        for (int y = 0; y < height; ++y) body(y);
        return;
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&body, t, threads, height] {
            // Rows are dealt out in turn: with 4 threads, thread 1 takes rows 1, 5, 9 and so on.
            // The body runs concurrently, so it must write to its own row alone and must not
            // throw, as an exception leaving a thread ends the process.
            for (int y = t; y < height; y += threads) body(y);
        });
    // The workers hold references to the body and what it captures, so all must finish before this
    // returns.
    for (std::thread& w : workers) w.join();
}

// File samples into a world's channels, one conversion for every channel.
template <typename Channel, typename Sample, typename Convert>
void FillWorld(const FileImage& image, const Sample* samples, World& world, Channel opaque, Convert convert) {
    const ChannelMap map = MapChannels(image.spec);
    const int* slot = SlotsOf(world.Layout());
    const size_t n = size_t(image.Channels());
    ForEachRow(world.Height(), [&](int y) {
        // World rows may be padded, so each row's start comes from the world, whereas file samples
        // are packed with no gaps. The world must have the image's width and height.
        Channel* out = reinterpret_cast<Channel*>(world.PixelAddress(0, y));
        const Sample* in = samples + size_t(y) * size_t(world.Width()) * n;
        for (A_long x = 0; x < world.Width(); ++x, in += n, out += 4) {
            out[slot[0]] = map.alpha >= 0 ? convert(in[map.alpha]) : opaque;
            out[slot[1]] = convert(in[map.red]);
            out[slot[2]] = convert(in[map.green]);
            out[slot[3]] = convert(in[map.blue]);
        }
    });
}

// A world's channels back into the file's samples; other channels are kept.
template <typename Channel, typename Sample, typename Convert>
void FillFile(const World& world, Sample* samples, const FileImage& image, Convert convert) {
    const ChannelMap map = MapChannels(image.spec);
    const int* slot = SlotsOf(world.Layout());
    const size_t n = size_t(image.Channels());
    // Grey maps all three colours to channel 0, so writing green and blue too would leave the
    // world's blue there instead of its red.
    const bool grey = image.Channels() <= 2;
    ForEachRow(world.Height(), [&](int y) {
        const Channel* in = reinterpret_cast<const Channel*>(world.PixelAddress(0, y));
        Sample* out = samples + size_t(y) * size_t(world.Width()) * n;
        for (A_long x = 0; x < world.Width(); ++x, out += n, in += 4) {
            out[map.red] = convert(in[slot[1]]);
            if (!grey) {
                out[map.green] = convert(in[slot[2]]);
                out[map.blue] = convert(in[slot[3]]);
            }
            if (map.alpha >= 0) out[map.alpha] = convert(in[slot[0]]);
        }
    });
}

// The sample type is fixed at compile time and the layout is chosen at run time. Adding half the
// divisor before an integer division rounds to nearest: 8-bit 128 becomes (128*32768 + 127) / 255
// = 16448 in a 16-bit world.
template <typename Sample>
void FileToWorld(const FileImage& image, const Sample* samples, World& world) {
    switch (world.Layout()) {
        case PixelLayout::ARGB8:
        case PixelLayout::BGRA8:
            FillWorld<uint8_t>(image, samples, world, uint8_t(255), [](Sample v) {
                if constexpr (std::is_same_v<Sample, uint8_t>) return v;
                else if constexpr (std::is_same_v<Sample, uint16_t>) return uint8_t((uint32_t(v) * 255u + 32767u) / 65535u);
                else return uint8_t(RoundedScale(v, 255));
            });
            break;
        case PixelLayout::ARGB16:
            FillWorld<uint16_t>(image, samples, world, uint16_t(32768), [](Sample v) {
                // Full scale here is 32768, not 65535, so a 16-bit file loses its finest steps:
                // values 1 and 2 both become 1, and WorldToFile turns that into 2.
                if constexpr (std::is_same_v<Sample, uint8_t>) return uint16_t((uint32_t(v) * 32768u + 127u) / 255u);
                else if constexpr (std::is_same_v<Sample, uint16_t>) return uint16_t((uint64_t(v) * 32768u + 32767u) / 65535u);
                else return uint16_t(RoundedScale(v, 32768));
            });
            break;
        case PixelLayout::BGRA32F:
            // Float samples pass through unclamped, so negatives and values above 1 reach the
            // world; the integer layouts clamp them.
            FillWorld<float>(image, samples, world, 1.0f, [](Sample v) {
                if constexpr (std::is_same_v<Sample, uint8_t>) return static_cast<float>(v) / 255.0f;
                else if constexpr (std::is_same_v<Sample, uint16_t>) return static_cast<float>(v) / 65535.0f;
                else return v;
            });
            break;
    }
}

template <typename Sample>
void WorldToFile(const World& world, Sample* samples, const FileImage& image) {
    switch (world.Layout()) {
        case PixelLayout::ARGB8:
        case PixelLayout::BGRA8:
            FillFile<uint8_t>(world, samples, image, [](uint8_t b) {
                // Multiplying by 257 repeats the byte in both halves, so 255 reaches exactly
                // 65535.
                if constexpr (std::is_same_v<Sample, uint8_t>) return b;
                else if constexpr (std::is_same_v<Sample, uint16_t>) return uint16_t(b * 257u);
                else return static_cast<float>(b) / 255.0f;
            });
            break;
        case PixelLayout::ARGB16:
            FillFile<uint16_t>(world, samples, image, [](uint16_t h) {
                // A 16-bit channel can hold more than full scale. Unclamped, 65535 would scale to
                // 510 for an 8-bit file and wrap to 254. The float branch uses the raw value, so
                // there it comes out above 1.
                const uint64_t v = h > 32768 ? 32768 : h;
                if constexpr (std::is_same_v<Sample, uint8_t>) return uint8_t((v * 255u + 16384u) / 32768u);
                else if constexpr (std::is_same_v<Sample, uint16_t>) return uint16_t((v * 65535u + 16384u) / 32768u);
                else return static_cast<float>(h) / 32768.0f;
            });
            break;
        case PixelLayout::BGRA32F:
            FillFile<float>(world, samples, image, [](float f) {
                if constexpr (std::is_same_v<Sample, uint8_t>) return uint8_t(RoundedScale(f, 255));
                else if constexpr (std::is_same_v<Sample, uint16_t>) return uint16_t(RoundedScale(f, 65535));
                else return f;
            });
            break;
    }
}

}  // namespace

// Calls visit with the image's samples, in the type they are kept in.
template <typename Image, typename Visit>
void WithSamples(Image& image, Visit visit) {
    // The visitor is compiled for all three sample types, so it must be generic; a const image
    // hands it a const pointer.
    switch (image.samples) {
        case FileImage::Samples::U8:
            visit(image.u8.data());
            break;
        case FileImage::Samples::U16:
            visit(image.u16.data());
            break;
        case FileImage::Samples::F32:
            visit(image.f32.data());
            break;
    }
}

World ToWorld(const FileImage& image, PixelLayout layout) {
    const int bpp = hostsim::BytesPerPixel(layout);
    const A_long rowLength = A_long(image.Width()) * bpp;
    // The outer remainder turns a padding of 64 into 0 when the row already fits. A row of 101
    // pixels at 4 bytes is 404 bytes, 20 past a multiple of 64, so 44 are added to make 448.
    const A_long padding = (ROW_ALIGNMENT - rowLength % ROW_ALIGNMENT) % ROW_ALIGNMENT;
    World world(layout, image.Width(), image.Height(), padding);
    WithSamples(image, [&](const auto* samples) { FileToWorld(image, samples, world); });
    return world;
}

FileImage FromWorld(const World& world, const FileImage& like) {
    // The copy brings the spec, the sample type and the extra channels, and the world's colour and
    // alpha then overwrite theirs. The world must have the same width and height as this image.
    FileImage image = like;
    WithSamples(image, [&](auto* samples) { WorldToFile(world, samples, image); });
    return image;
}

}  // namespace drelmo_cli
