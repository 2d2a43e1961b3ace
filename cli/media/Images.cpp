#include "cli/media/Images.h"

#include <OpenImageIO/filesystem.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "cli/media/JpegQuality.h"
#include "cli/system/Staging.h"

namespace drelmo_cli {

namespace {

// 16384 x 16384 with four channels: beyond any frame a host renders.
constexpr size_t MAX_SAMPLES = size_t(1) << 30;


// The file as the system sees it, so that a missing file, a folder or a lack of
// permission is named with the system's reason.
void CheckReadable(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(path + ": " + SystemReason(errno));
    struct stat st;
    const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    if (folder) throw std::runtime_error(path + ": " + SystemReason(EISDIR));
}

// A DPX header gives the file's size, and the reader fills what a cut file lacks
// with black without a word, so a file shorter than its header says is refused.
void CheckDpxWhole(const std::string& path) {
    unsigned char header[20];
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return;  // the reader refuses it
    const bool big = std::equal(header, header + 4, "SDPX");
    if (!big && !std::equal(header, header + 4, "XPDS")) return;
    const auto word = [&](int at) {
        const unsigned char* b = header + at;
        return big ? uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3]
                   : uint64_t(b[3]) << 24 | uint64_t(b[2]) << 16 | uint64_t(b[1]) << 8 | b[0];
    };
    const uint64_t dataOffset = word(4), declared = word(16);
    std::error_code error;
    const uint64_t actual = std::filesystem::file_size(path, error);
    if (error) return;
    // 0 and all ones stand for "not given".
    const uint64_t expected = declared == 0 || declared == 0xFFFFFFFFu ? dataOffset : declared;
    if (actual < expected)
        throw std::runtime_error(path + ": the file is cut short: it has " + std::to_string(actual) +
                                 " bytes of the " + std::to_string(expected) + " its header gives");
}

// A library's error text in one line: its first few lines, and how many more.
std::string OneLine(const std::string& text, const char* otherwise) {
    constexpr int SHOWN = 3;
    std::string line;
    int lines = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            if (lines < SHOWN) line += (lines ? "; " : "") + text.substr(start, end - start);
            ++lines;
        }
        start = end + 1;
    }
    if (lines > SHOWN) line += " (and " + std::to_string(lines - SHOWN) + " more)";
    return line.empty() ? otherwise : line;
}

std::string ReaderError(OIIO::ImageInput& input, const char* otherwise) { return OneLine(input.geterror(), otherwise); }

}  // namespace

OIIO::TypeDesc TypeOf(FileImage::Samples samples) {
    switch (samples) {
        case FileImage::Samples::U8:
            return OIIO::TypeDesc::UINT8;
        case FileImage::Samples::U16:
            return OIIO::TypeDesc::UINT16;
        case FileImage::Samples::F32:
            break;
    }
    return OIIO::TypeDesc::FLOAT;
}

FileImage::Samples SamplesFor(OIIO::TypeDesc format) {
    switch (format.basetype) {
        case OIIO::TypeDesc::UINT8:
            return FileImage::Samples::U8;
        case OIIO::TypeDesc::HALF:
        case OIIO::TypeDesc::FLOAT:
        case OIIO::TypeDesc::DOUBLE:
            return FileImage::Samples::F32;
        default:
            return FileImage::Samples::U16;
    }
}

ImageFile ReadImageFile(const std::string& path) {
    CheckReadable(path);
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto input = OIIO::ImageInput::open(path, &config);
    if (!input) {
        throw std::runtime_error(path + ": " + OneLine(OIIO::geterror(), "cannot be opened"));
    }
    const std::string format = input->format_name();
    if (format == "dpx") CheckDpxWhole(path);
    const int jpegQuality = format == "jpeg" ? EstimateJpegQuality(path) : 0;
    const int declaredImages = input->spec().get_int_attribute("oiio:subimages", 1);

    ImageFile file;
    file.format = format;
    std::vector<FileImage>& images = file.images;
    size_t total = 0;
    for (int s = 0; input->seek_subimage(s, 0); ++s) {
        FileImage image;
        image.spec = input->spec();
        const OIIO::ImageSpec& spec = image.spec;
        const std::string which = s == 0 && declaredImages <= 1 ? path : path + " (image " + std::to_string(s + 1) + ")";
        if (spec.deep) throw std::runtime_error(which + ": deep images are not supported");
        if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0 || spec.depth != 1)
            throw std::runtime_error(which + ": not a 2D image with pixels");
        const size_t samples = size_t(spec.width) * size_t(spec.height) * size_t(spec.nchannels);
        total += samples;
        if (samples > MAX_SAMPLES || total > MAX_SAMPLES)
            throw std::runtime_error(which + ": too large: " + std::to_string(spec.width) + "x" +
                                     std::to_string(spec.height) + " with " + std::to_string(spec.nchannels) +
                                     (spec.nchannels == 1 ? " channel" : " channels") +
                                     "; the tool renders up to 2^30 samples a file (16384x16384 with 4 channels)");
        // The widest of the channels' formats holds them all.
        image.samples = SamplesFor(spec.format);
        for (const OIIO::TypeDesc& channel : spec.channelformats)
            image.samples = std::max(image.samples, SamplesFor(channel));
        bool ok = false;
        switch (image.samples) {
            case FileImage::Samples::U8:
                image.u8.resize(samples);
                ok = input->read_image(s, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT8, image.u8.data());
                break;
            case FileImage::Samples::U16:
                image.u16.resize(samples);
                ok = input->read_image(s, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT16, image.u16.data());
                break;
            case FileImage::Samples::F32:
                image.f32.resize(samples);
                ok = input->read_image(s, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, image.f32.data());
                break;
        }
        // Some readers finish a cut or damaged file and only report it.
        if (!ok || input->has_error()) throw std::runtime_error(which + ": " + ReaderError(*input, "unreadable pixels"));
        if (jpegQuality > 0) image.spec.attribute("compression", "jpeg:" + std::to_string(jpegQuality));
        images.push_back(std::move(image));
    }
    input->geterror();  // looking past the last image is no error
    if (images.empty() || int(images.size()) < declaredImages)
        throw std::runtime_error(path + ": " + std::to_string(images.size()) + " of its " +
                                 std::to_string(std::max(declaredImages, 1)) + " images can be read");
    input->close();
    return file;
}

namespace {

// Rewrites a writer's message about the temporary in terms of the file asked for.
std::string AboutTarget(std::string message, const std::string& temporary, const std::string& target) {
    for (size_t at = message.find(temporary); !temporary.empty() && at != std::string::npos;
         at = message.find(temporary, at + target.size()))
        message.replace(at, temporary.size(), target);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
}

// Reads every image of a file just written, to know it is whole.
std::string CheckWritten(const std::string& path, size_t images) {
    auto input = OIIO::ImageInput::open(path);
    if (!input) return "written file cannot be read back: " + OneLine(OIIO::geterror(), "cannot be opened");
    size_t read = 0;
    for (int s = 0; input->seek_subimage(s, 0); ++s, ++read) {
        const OIIO::ImageSpec spec = input->spec();
        std::vector<float> pixels(size_t(spec.width) * size_t(spec.height) * size_t(spec.nchannels));
        if (!input->read_image(s, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data()) || input->has_error())
            return "written file cannot be read back: " + ReaderError(*input, "unreadable pixels");
    }
    input->geterror();
    if (read != images) return "written file holds " + std::to_string(read) + " of " + std::to_string(images) + " images";
    return {};
}

// Notices that a writer gives about a file it wrote whole: the TIFF writer reports
// every file's (empty) Exif directory as failed with this version of the TIFF
// library, and goes on.
bool BenignWriterNotice(const std::string& message) {
    static const char* const BENIGN[] = {"failed TIFFWriteCustomDirectory() of the Exif data"};
    for (size_t start = 0; start < message.size();) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        const std::string line = message.substr(start, end - start);
        if (!line.empty() && std::find(std::begin(BENIGN), std::end(BENIGN), line) == std::end(BENIGN)) return false;
        start = end + 1;
    }
    return true;
}

// Writers whose output into memory is the file they write by name. Others are not
// trusted with it: this version's TIFF writer leaves a file without its image
// size, and the OpenEXR writer writes several parts by name whatever it is given.
bool EncodesInMemory(const std::string& format) {
    static const char* const FORMATS[] = {"png", "jpeg", "openexr", "dpx", "targa", "bmp"};
    return std::find(std::begin(FORMATS), std::end(FORMATS), format) != std::end(FORMATS);
}

// The file channels an image is written from, in order (-1: a channel of zeros),
// with their names where they are renamed, and which of them is alpha.
struct ChannelPick {
    std::vector<int> from;
    std::vector<std::string> names;  // empty: the channels keep theirs
    int alpha = -1;
};

// Writers that take grey, RGB or RGBA and nothing else: any other count of
// channels stops the DPX writer inside the image library.
bool TakesGreyOrColour(const std::string& format) { return format == "dpx"; }

// For such a writer: grey stays grey, grey and alpha become RGBA with the grey in
// each colour, and of more channels only colour and alpha are kept, all read as
// the tool reads them (see MapChannels).
ChannelPick GreyOrColour(const OIIO::ImageSpec& spec) {
    const ChannelMap map = MapChannels(spec);
    if (map.Grey() && map.alpha < 0) return {{map.red}, {}, -1};
    if (map.alpha < 0) return {{map.red, map.green, map.blue}, {"R", "G", "B"}, -1};
    return {{map.red, map.green, map.blue, map.alpha}, {"R", "G", "B", "A"}, 3};
}

// No alpha where the format has none, and no channels beyond colour and alpha
// where it takes no others.
ChannelPick HeldChannels(const OIIO::ImageSpec& spec, OIIO::ImageOutput& output) {
    const bool alpha = output.supports("alpha"), others = output.supports("nchannels");
    ChannelPick pick;
    int colours = 0;
    for (int c = 0; c < spec.nchannels; ++c) {
        if (c == spec.alpha_channel) {
            if (!alpha) continue;
            pick.alpha = int(pick.from.size());
            pick.from.push_back(c);
        } else if (others || colours < 3) {
            pick.from.push_back(c);
            ++colours;
        }
    }
    return pick;
}

// A DPX header records the name of its file, and the writer knows only the
// temporary's: the target's name is put in its place, cut to the field's 100 bytes
// at a whole UTF-8 character.
void NameInDpxHeader(std::vector<unsigned char>& bytes, const std::string& target) {
    constexpr size_t AT = 36, FIELD = 100;
    if (bytes.size() < AT + FIELD) return;
    std::string name = std::filesystem::path(target).filename().string();
    if (name.size() > FIELD) {
        size_t cut = FIELD;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    std::fill(bytes.begin() + AT, bytes.begin() + AT + FIELD, 0);
    std::copy(name.begin(), name.end(), bytes.begin() + AT);
}

// The image with only the channels the writer takes, or nothing where it takes
// them all as they are.
std::optional<FileImage> Fitted(const FileImage& image, OIIO::ImageOutput& output) {
    const OIIO::ImageSpec& spec = image.spec;
    const int n = spec.nchannels;
    const bool greyOrColour = TakesGreyOrColour(output.format_name()) && n != 1 && n != 3 && n != 4;
    const ChannelPick pick = greyOrColour ? GreyOrColour(spec) : HeldChannels(spec, output);
    if (!greyOrColour && int(pick.from.size()) == n) return std::nullopt;
    const std::vector<int>& kept = pick.from;
    FileImage fitted;
    fitted.samples = image.samples;
    fitted.spec = spec;
    fitted.spec.nchannels = int(kept.size());
    fitted.spec.channelnames.clear();
    fitted.spec.channelformats.clear();
    fitted.spec.alpha_channel = pick.alpha;
    for (size_t k = 0; k < kept.size(); ++k) {
        const size_t from = size_t(kept[k]);
        if (!pick.names.empty())
            fitted.spec.channelnames.push_back(pick.names[k]);
        else if (from < spec.channelnames.size())
            fitted.spec.channelnames.push_back(spec.channelnames[from]);
        if (!spec.channelformats.empty())
            fitted.spec.channelformats.push_back(kept[k] >= 0 && from < spec.channelformats.size()
                                                     ? spec.channelformats[from]
                                                     : spec.format);
    }
    const size_t pixels = size_t(spec.width) * size_t(spec.height), stride = size_t(n);
    const auto copy = [&](const auto& from, auto& to) {
        to.assign(pixels * kept.size(), 0);
        for (size_t p = 0; p < pixels; ++p)
            for (size_t k = 0; k < kept.size(); ++k)
                if (kept[k] >= 0) to[p * kept.size() + k] = from[p * stride + size_t(kept[k])];
    };
    switch (image.samples) {
        case FileImage::Samples::U8:
            copy(image.u8, fitted.u8);
            break;
        case FileImage::Samples::U16:
            copy(image.u16, fitted.u16);
            break;
        case FileImage::Samples::F32:
            copy(image.f32, fitted.f32);
            break;
    }
    return fitted;
}

}  // namespace

OutputFormat OutputFormatFor(const std::string& path) {
    auto output = OIIO::ImageOutput::create(path);
    if (!output) {
        OIIO::geterror();
        const std::string extension = std::filesystem::path(path).extension().string();
        throw std::invalid_argument(path + ": no image format writes files named " +
                                    (extension.empty() ? std::string("without an extension") : "*" + extension));
    }
    return {output->format_name(), output->supports("multiimage") != 0};
}

std::unique_ptr<StagedFile> StageImageFile(const std::string& path, const std::vector<FileImage>& images) {
    auto output = OIIO::ImageOutput::create(path);
    if (!output) {
        OIIO::geterror();
        throw std::runtime_error(path + ": no image format writes this file name");
    }
    if (images.empty()) throw std::logic_error("no image to write");
    if (images.size() > 1 && !output->supports("multiimage"))
        throw std::runtime_error(path + ": the input holds " + std::to_string(images.size()) +
                                 " images, and " + output->format_name() +
                                 " files hold one; write to a format that holds several, such as .exr or .tif");
    // Each image as written: the caller's own where the writer takes its channels.
    std::vector<std::optional<FileImage>> refitted;
    std::vector<const FileImage*> fitted;
    refitted.reserve(images.size());
    for (const FileImage& image : images) {
        refitted.push_back(Fitted(image, *output));
        fitted.push_back(refitted.back() ? &*refitted.back() : &image);
    }
    std::vector<OIIO::ImageSpec> specs;
    size_t rawBytes = 0;
    for (const FileImage* image : fitted) {
        specs.push_back(image->spec);
        specs.back().attribute("oiio:UnassociatedAlpha", 1);
        rawBytes += image->spec.image_bytes();
    }
    const auto data = [](const FileImage& image) -> const void* {
        switch (image.samples) {
            case FileImage::Samples::U8:
                return image.u8.data();
            case FileImage::Samples::U16:
                return image.u16.data();
            case FileImage::Samples::F32:
                break;
        }
        return image.f32.data();
    };
    // Returns why the encoder failed, or nothing.
    const auto encode = [&](const std::string& name) -> std::string {
        bool ok = specs.size() == 1 ? output->open(name, specs[0]) : output->open(name, int(specs.size()), specs.data());
        for (size_t i = 0; ok && i < fitted.size(); ++i) {
            if (i > 0) ok = output->open(name, specs[i], OIIO::ImageOutput::AppendSubimage);
            ok = ok && output->write_image(TypeOf(fitted[i]->samples), data(*fitted[i]));
        }
        ok = output->close() && ok;
        const std::string why = output->geterror();
        if (ok && (why.empty() || BenignWriterNotice(why))) return {};
        return OneLine(why, "cannot be written");
    };

    // A single image of a format whose writer is known to encode into memory
    // faithfully is encoded there, where no write can fall short unseen, and its
    // bytes go to disk through checked writes. Everything else is written by name
    // and read back before it may take the target's place. Either way the writer is
    // given the temporary's name, never the target's.
    auto staged = std::make_unique<StagedFile>(path);
    // Room for the samples as they are: the encoded file is rarely larger, and what
    // of the room it does not fill is never touched.
    std::vector<unsigned char> bytes;
    bytes.reserve(rawBytes + 64 * 1024);
    OIIO::Filesystem::IOVecOutput memory(bytes);
    const bool inMemory = images.size() == 1 && EncodesInMemory(output->format_name()) && output->supports("ioproxy") &&
                          output->set_ioproxy(&memory);
    std::string why = encode(staged->TemporaryPath());
    if (why.empty() && inMemory && !bytes.empty()) {
        if (output->format_name() == std::string("dpx")) NameInDpxHeader(bytes, path);
        staged->Write(bytes.data(), bytes.size());
        staged->Finish();
    } else if (why.empty()) {
        staged->Finish();
        why = CheckWritten(staged->TemporaryPath(), images.size());
    }
    if (!why.empty()) throw std::runtime_error(path + ": " + AboutTarget(why, staged->TemporaryPath(), path));
    return staged;
}

void WriteImageFile(const std::string& path, const std::vector<FileImage>& images) {
    StageImageFile(path, images)->Commit();
}

void WriteImage(const std::string& path, const FileImage& image) { WriteImageFile(path, {image}); }

ChannelMap MapChannels(const OIIO::ImageSpec& spec) {
    const int n = spec.nchannels;
    const auto named = [&](const char* name) {
        for (int c = 0; c < n && c < int(spec.channelnames.size()); ++c)
            if (spec.channelnames[size_t(c)] == name) return c;
        return -1;
    };
    int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < n ? spec.alpha_channel : named("A");
    const int r = named("R"), g = named("G"), b = named("B"), y = named("Y");
    if (r >= 0 || g >= 0 || b >= 0) return {r, g, b, alpha};
    if (y >= 0) return {y, y, y, alpha};
    // Names that say nothing: by position.
    if (alpha < 0 && (n == 2 || n >= 4)) alpha = n == 2 ? 1 : 3;
    if (n <= 2) return {0, 0, 0, alpha};
    return {0, 1, 2, alpha};
}

std::array<int, 4> ColourChannels(const FileImage& image) {
    const ChannelMap map = MapChannels(image.spec);
    return {map.red, map.green, map.blue, map.alpha};
}

}  // namespace drelmo_cli
