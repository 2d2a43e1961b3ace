// Image files, read and written exactly.
//
// Files are read and written with OpenImageIO, alpha unassociated and no colour
// conversion: samples are kept in the type the file stores them in (see
// cli/render/Worlds.h for their way into a host's worlds and back).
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

#include "cli/system/Staging.h"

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
// cli/system/Staging.h): encoded in memory, or, for the few formats that write only by
// name, written under the temporary name and read back before it is renamed into
// place. Each image is written in its spec's sample format. Throws
// std::runtime_error naming `path` with the reason.
void WriteImageFile(const std::string& path, const std::vector<FileImage>& images);
// The same file encoded and on disk under its temporary name, for the caller to
// commit with others.
std::unique_ptr<StagedFile> StageImageFile(const std::string& path, const std::vector<FileImage>& images);
void WriteImage(const std::string& path, const FileImage& image);

// Which file channel holds red, green, blue and alpha (-1: none), found by name,
// else by position, as described above.
struct ChannelMap {
    int red, green, blue, alpha;
    bool Grey() const { return red == green && green == blue; }
};
ChannelMap MapChannels(const OIIO::ImageSpec& spec);

// Which of the image's channels hold red, green, blue and alpha, found as the
// conversions find them (-1: none; grey gives its channel for each colour).
std::array<int, 4> ColourChannels(const FileImage& image);

// The sample type that holds a file format's samples: 8 or 16 bits, or float.
FileImage::Samples SamplesFor(OIIO::TypeDesc format);

}  // namespace drelmo_cli
