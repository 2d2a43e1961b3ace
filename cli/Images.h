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
// Colour and alpha channels are found by their names (R, G, B, A; Y for grey);
// where the names say nothing, by position: one or two channels are grey and
// alpha, three or more are red, green, blue and alpha. A missing colour channel is
// read as 0, a missing alpha as opaque; grey files fill red, green and blue alike
// and are written back from red, and every other channel is kept as it was.
//
// A file may hold several images (the parts of a multi-part OpenEXR, the pages of
// a TIFF); each is read and written with its own size, channels and attributes.
#pragma once

#include <OpenImageIO/imageio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/Staging.h"
#include "hostsim/ThreadPool.h"
#include "hostsim/World.h"

namespace drelmo_cli {

// One image of a file, its samples in the type they are kept in. Its ImageSpec is
// the file's: size, channel names, attributes, and the sample format (per channel
// where they differ) that it is written in.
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

// The image library's type for samples kept as these.
OIIO::TypeDesc TypeOf(FileImage::Samples samples);

// Calls visit with the image's samples, in the type they are kept in.
template <typename Image, typename Visit>
void WithSamples(Image& image, Visit visit) {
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

// A file as read: every image it holds, in order, and the name of its format
// ("openexr", "png", ...).
struct ImageFile {
    std::string format;
    std::vector<FileImage> images;
};

// Throws std::runtime_error with one line naming the file and the reason; a
// reader's report of missing or damaged data is a failure, not a warning.
ImageFile ReadImageFile(const std::string& path);

// The format that writes files of this name, and whether it holds several images.
// Throws std::invalid_argument when no format writes such files.
struct OutputFormat {
    std::string name;  // "openexr", "png", ...
    bool multiImage = false;
};
OutputFormat OutputFormatFor(const std::string& path);

// Writes the images as one file that appears whole or not at all (see
// cli/Staging.h): encoded in memory, or, for the few formats that write only by
// name, written under the temporary name and read back before it is renamed into
// place. Each image is written in its spec's sample format. Throws
// std::runtime_error naming `path` with the reason.
void WriteImageFile(const std::string& path, const std::vector<FileImage>& images);
// The same file encoded and on disk under its temporary name, for the caller to
// commit with others.
std::unique_ptr<StagedFile> StageImageFile(const std::string& path, const std::vector<FileImage>& images);
void WriteImage(const std::string& path, const FileImage& image);

// The pixel conversions below share a large image's rows out on `rows` when given
// one (see PluginSession::WorkPool), else convert on the calling thread; the
// result is the same either way.

// The world of the given layout holding the file's pixels, with rows padded as a
// host pads them.
hostsim::World ToWorld(const FileImage& image, hostsim::PixelLayout layout, hostsim::ThreadPool* rows = nullptr);
// The same in two steps, for a run of images of one size that reuse their worlds:
// a world of the image's size (black), and the image's pixels put into it.
hostsim::World WorldFor(const FileImage& image, hostsim::PixelLayout layout);
void FillWorld(const FileImage& image, hostsim::World& world, hostsim::ThreadPool* rows = nullptr);
// The world's colour and alpha into the image's own samples, in place.
void FillImage(const hostsim::World& world, FileImage& image, hostsim::ThreadPool* rows = nullptr);

// The file image with its colour and alpha channels taken from the world, in the
// given sample type; other channels are those of `like`, converted.
FileImage FromWorld(const hostsim::World& world, const FileImage& like, FileImage::Samples samples,
                    hostsim::ThreadPool* rows = nullptr);
FileImage FromWorld(const hostsim::World& world, const FileImage& like, hostsim::ThreadPool* rows = nullptr);

// Which of the image's channels hold red, green, blue and alpha, found as the
// conversions find them (-1: none; grey gives its channel for each colour).
std::array<int, 4> ColourChannels(const FileImage& image);

// The sample type that holds a file format's samples: 8 or 16 bits, or float.
FileImage::Samples SamplesFor(OIIO::TypeDesc format);

}  // namespace drelmo_cli
