/*
 * Checks the sample type and compression a user asks for against per-format tables, then writes
 * them into the image's OpenImageIO spec. The tables also feed the help text and the error
 * messages, so a changed row changes what is accepted and what is told together.
 * CheckOutputOptions comes first, with the same output format: ApplyOutputOptions passes the
 * strings on without looking at them again. An empty option passes the check and leaves the
 * image's own setting in place.
 */
#include "cli/media/OutputOptions.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "cli/system/Usage.h"

namespace drelmo_cli {

namespace {

// The compressions each format offers, with the range of the number after the
// colon (a quality or a level) where it takes one.
struct Compression {
    const char* format;
    const char* name;
    int least, most;  // 0, 0: no number
};

// A row with `most` above 0 takes a number; `least` cannot tell, since png's zip starts at 0. Rows
// of one format are listed to the user in this order.
constexpr Compression COMPRESSIONS[] = {
    {"openexr", "none", 0, 0},  {"openexr", "rle", 0, 0},     {"openexr", "zip", 1, 9},
    {"openexr", "zips", 1, 9},  {"openexr", "piz", 0, 0},     {"openexr", "pxr24", 0, 0},
    {"openexr", "b44", 0, 0},   {"openexr", "b44a", 0, 0},    {"openexr", "dwaa", 1, 1000},
    {"openexr", "dwab", 1, 1000}, {"tiff", "none", 0, 0},     {"tiff", "lzw", 0, 0},
    {"tiff", "zip", 1, 9},      {"tiff", "packbits", 0, 0},   {"tiff", "jpeg", 1, 100},
    {"jpeg", "jpeg", 1, 100},   {"png", "zip", 0, 9},
};

const char* const DATA_TYPES[] = {"uint8", "uint16", "half", "float"};

// The sample types each format writes as asked; other formats are not checked.
struct Samples {
    const char* format;
    std::vector<std::string> types;
};
// A format without a row here passes with whichever of DATA_TYPES was asked for.
const Samples FORMAT_SAMPLES[] = {
    {"openexr", {"half", "float"}},   {"tiff", {"uint8", "uint16", "float"}}, {"png", {"uint8", "uint16"}},
    {"jpeg", {"uint8"}},              {"dpx", {"uint8", "uint16"}},           {"targa", {"uint8"}},
    {"bmp", {"uint8"}},
};

// The image format's name as users know it.
std::string Shown(const std::string& format) {
    if (format == "openexr") return "OpenEXR";
    if (format == "tiff" || format == "jpeg" || format == "png") {
        std::string upper;
        // Shifts ASCII lower case to upper, 't' to 'T'; it holds for the three names let in above,
        // which are lower-case letters throughout.
        for (char c : format) upper += char(c - 'a' + 'A');
        return upper;
    }
    return format;
}

// For tiff this gives "none, lzw, zip[:1-9], packbits, jpeg[:1-100]". A format without rows gives
// an empty string, which CheckOutputOptions takes to mean that there is no choice.
std::string ChoicesFor(const std::string& format) {
    std::string list;
    for (const Compression& c : COMPRESSIONS)
        if (format == c.format) {
            list += (list.empty() ? "" : ", ") + std::string(c.name);
            if (c.most > 0) list += "[:" + std::to_string(c.least) + "-" + std::to_string(c.most) + "]";
        }
    return list;
}

}  // namespace

std::string CompressionChoices() {
    std::string text;
    // A format given rows in COMPRESSIONS has to be named here too, or the help leaves it out.
    for (const char* format : {"openexr", "tiff", "jpeg", "png"})
        text += (text.empty() ? "" : "; ") + Shown(format) + ": " + ChoicesFor(format);
    return text;
}

void CheckOutputOptions(const OutputOptions& options, const std::string& format) {
    if (!options.dataType.empty()) {
        bool known = false;
        for (const char* type : DATA_TYPES) known = known || options.dataType == type;
        if (!known)
            throw UsageError("--data-type: '" + options.dataType + "' is no sample type; it takes uint8, uint16, half or float");
        for (const Samples& s : FORMAT_SAMPLES) {
            if (format != s.format) continue;
            if (std::find(s.types.begin(), s.types.end(), options.dataType) != s.types.end()) break;
            std::string list;
            // Three types read "uint8, uint16 or float": the last is joined by "or", and a single
            // type stands alone because the first never gets a separator.
            for (size_t i = 0; i < s.types.size(); ++i)
                list += (i == 0 ? "" : i + 1 == s.types.size() ? " or " : ", ") + s.types[i];
            throw UsageError("--data-type " + options.dataType + ": " + Shown(format) + " files hold " + list + " samples");
        }
    }
    if (options.compression.empty()) return;
    const std::string choices = ChoicesFor(format);
    if (choices.empty()) throw UsageError("--compression: " + Shown(format) + " files offer no choice of compression here");
    const size_t colon = options.compression.find(':');
    // Without a colon the position is npos, and substr then returns the whole text as the name.
    const std::string name = options.compression.substr(0, colon);
    for (const Compression& c : COMPRESSIONS) {
        if (format != c.format || name != c.name) continue;
        // A bare name is enough even where a number may follow.
        if (colon == std::string::npos) return;
        const std::string number = options.compression.substr(colon + 1);
        int value = 0;
        const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
        // The number must be read to its last character: "zip:6x" stops early, "zip:" has no
        // digits and a value too big for int sets an error, so all three are refused. "lzw:5"
        // fails on `most` being 0.
        if (c.most > 0 && parsed.ec == std::errc() && parsed.ptr == number.data() + number.size() && value >= c.least &&
            value <= c.most)
            return;
        throw UsageError("--compression: " + options.compression + ": " + Shown(format) + " files take " + choices);
    }
    throw UsageError("--compression: '" + name + "' is not offered for " + Shown(format) + " files; they take " + choices);
}

FileImage::Samples OutputSamples(const FileImage& input, const OutputOptions& options) {
    if (options.dataType.empty()) return input.samples;
    return SamplesFor(OIIO::TypeDesc(options.dataType));
}

void ApplyOutputOptions(FileImage& image, const OutputOptions& options, const std::string& inputFormat,
                        const std::string& outputFormat) {
    OIIO::ImageSpec& spec = image.spec;
    if (!options.dataType.empty()) {
        // set_format also clears the per-channel formats, so the type holds for all channels. The
        // input's bit count has to go with it, or a writer could still follow that count rather
        // than the type.
        spec.set_format(OIIO::TypeDesc(options.dataType));
        spec.erase_attribute("oiio:BitsPerSample");
    }
    // Another format's compression means nothing here: its own default applies.
    if (inputFormat != outputFormat) {
        spec.erase_attribute("compression");
        spec.erase_attribute("CompressionQuality");
    }
    if (options.compression.empty()) return;
    if (outputFormat == "png") {
        // The PNG writer takes its zip level from an attribute of its own.
        const size_t colon = options.compression.find(':');
        // "zip" alone means level 6 and "zip:0" level 0. std::stoi relies on the number having
        // passed CheckOutputOptions.
        spec.attribute("png:compressionLevel", colon == std::string::npos ? 6 : std::stoi(options.compression.substr(colon + 1)));
        return;
    }
    spec.attribute("compression", options.compression);
}

}  // namespace drelmo_cli
