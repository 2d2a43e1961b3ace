// Image files in and out of host worlds, exactly.
//
// Files are read and written with OpenImageIO, alpha unassociated and no colour
// conversion: values reach the effect as the file stores them. The conversions
// between a file's sample type and a world's channels are:
//
//   file \ world   8-bit                  16-bit (0..32768)           32-bit float
//   8-bit          same bytes             (v*32768 + 127) / 255       v / 255
//   16-bit         (v*255 + 32767)/65535  (v*32768 + 32767) / 65535   v / 65535
//   float, half    round(clamp(f)*255)    round(clamp(f)*32768)       same values
//
// and back from the world to the file's own sample type:
//
//   world \ file   8-bit                  16-bit                      float
//   8-bit          same bytes             b * 257                     b / 255
//   16-bit         (h*255 + 16384)/32768  (h*65535 + 16384) / 32768   h / 32768
//   32-bit float   round(clamp(f)*255)    round(clamp(f)*65535)       same values
//
// Integer files of other depths are read as 16-bit (OpenImageIO's conversion).
// Grey files fill red, green and blue alike and are written back from red; files
// without alpha get an opaque alpha, and the output keeps the input's channels.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostsim/World.h"

namespace drelmo_cli {

// An image as read from a file, in the sample type it is kept in.
struct FileImage {
    enum class Samples { U8, U16, F32 };
    OIIO::ImageSpec spec;
    Samples samples = Samples::U8;
    std::vector<uint8_t> u8;
    std::vector<uint16_t> u16;
    std::vector<float> f32;

    int Width() const { return spec.width; }
    int Height() const { return spec.height; }
    int Channels() const { return spec.nchannels; }
    bool IsFloat() const { return samples == Samples::F32; }
};

// Throws std::runtime_error with one line naming the file and the reason.
FileImage ReadImage(const std::string& path);

// Writes beside the target under a temporary name and renames it into place, so a
// failure never leaves a partial file at `path`. Throws std::runtime_error.
void WriteImage(const std::string& path, const FileImage& image);

// Writes `path` so that a failure never leaves a partial file there: `write` fills
// a hidden temporary file beside it (with the same extension, so the same format is
// chosen) and returns an empty text, or why it failed; the temporary file is then
// renamed into place, or removed. Throws std::runtime_error naming `path`.
void WriteInPlace(const std::string& path, const std::function<std::string(const std::string& temporary)>& write);

// The world of the given layout holding the file's pixels, with rows padded as a
// host pads them.
hostsim::World ToWorld(const FileImage& image, hostsim::PixelLayout layout);

// The file image with its colour and alpha channels taken from the world; other
// channels are kept.
FileImage FromWorld(const hostsim::World& world, const FileImage& like);

}  // namespace drelmo_cli
