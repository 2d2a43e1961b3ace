/*
 * Turns rendered frames into image files and carries the movie's timecode into their metadata.
 * FilesFor settles once what the files of a movie share, FrameFile joins that with one rendered
 * world into a queue item, and FileWriter::Run takes such items from the encodable queue and
 * writes them. SetTimecode and TimecodeOf pack and unpack the same attribute, so a change to its
 * bit layout has to be made in both.
 */
#include "cli/movie/FrameFiles.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/timecode.h>
}

#include <algorithm>
#include <cstdio>
#include <exception>

#include "cli/render/Worlds.h"
#include "cli/system/Console.h"

namespace drelmo_cli {

// A start that is empty, or that FFmpeg cannot parse at this rate, leaves the spec as it was.
void SetTimecode(OIIO::ImageSpec& spec, const std::string& start, AVRational rate, int64_t frames) {
    AVTimecode timecode;
    if (start.empty() || av_timecode_init_from_string(&timecode, rate, start.c_str(), nullptr) < 0) return;
    char text[AV_TIMECODE_STR_SIZE];
    // FFmpeg adds the frames to the start and skips the numbers that drop-frame counting leaves
    // out. It takes an int, so a larger count is clamped before the cast.
    av_timecode_make_string(&timecode, text, int(std::min<int64_t>(frames, INT32_MAX)));
    unsigned hh = 0, mm = 0, ss = 0, ff = 0;
    char separator = 0;
    if (std::sscanf(text, "%u:%u:%u%c%u", &hh, &mm, &ss, &separator, &ff) != 5) return;
    const auto bcd = [](unsigned v) { return ((v / 10) % 10) << 4 | v % 10; };
    // Two digits fill a byte: 01:02:03;04 packs to 0x01020304, and the drop flag then makes it
    // 0x01020344.
    uint32_t packed[2] = {bcd(hh) << 24 | bcd(mm) << 16 | bcd(ss) << 8 | bcd(ff), 0};
    if (timecode.flags & AV_TIMECODE_FLAG_DROPFRAME) packed[0] |= 1u << 6;
    spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, packed);
}

// The timecode an image file holds, as text at the frame rate ("01:00:00:00", ';'
// before the frames where they drop); empty where it holds none.
std::string TimecodeOf(const OIIO::ImageSpec& spec, AVRational rate) {
    const OIIO::ParamValue* value = spec.find_attribute("smpte:TimeCode", OIIO::TypeTimeCode);
    if (!value) return "";
    const uint32_t packed = static_cast<const uint32_t*>(value->data())[0];
    // The tens are masked because flags can share their byte: the last byte of 0x01020344 gives
    // 04, as the mask 0x3 leaves bit 6 out.
    const auto digits = [&](int shift, unsigned tensMask) {
        return ((packed >> (shift + 4)) & tensMask) * 10 + ((packed >> shift) & 0xf);
    };
    char text[AV_TIMECODE_STR_SIZE];
    const bool drop = packed & (1u << 6);
    std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", digits(24, 0x3), digits(16, 0x7), digits(8, 0x7),
                  drop ? ';' : ':', digits(0, 0x3));
    AVTimecode timecode;
    // Parsed just as a check, so text that FFmpeg refuses at this rate comes back empty.
    return av_timecode_init_from_string(&timecode, rate, text, nullptr) < 0 ? "" : text;
}

FrameFiles FilesFor(const FramePattern& pattern, const OutputFormat& format, const Source& source,
                    FileImage::Samples kept, bool deep) {
    FrameFiles files{pattern, format, {}, StartTimecode(*source.file, *source.stream),
                     av_guess_frame_rate(source.file.get(), source.stream, nullptr)};
    FileImage& shape = files.shape;
    const AVRational rate = files.rate;
    const bool alpha = av_pix_fmt_desc_get(source.format)->flags & AV_PIX_FMT_FLAG_ALPHA;
    // The file's type is chosen apart from the samples in memory: floats kept for a format other
    // than openexr are declared as 16 or 8 bits, as `deep` says.
    const OIIO::TypeDesc type = kept == FileImage::Samples::F32 && format.name == "openexr" ? OIIO::TypeDesc::FLOAT
                                : deep                                                      ? OIIO::TypeDesc::UINT16
                                                                                            : OIIO::TypeDesc::UINT8;
    shape.spec = OIIO::ImageSpec(source.width, source.height, alpha ? 4 : 3, type);
    shape.spec.attribute("oiio:UnassociatedAlpha", 1);
    if (rate.num > 0 && rate.den > 0) {
        const int fps[2] = {rate.num, rate.den};
        shape.spec.attribute("FramesPerSecond", OIIO::TypeRational, fps);
    }
    shape.samples = kept;
    // The buffer that matches `kept` is the one given a size; 1920x1080 without alpha takes
    // 6,220,800 samples.
    const size_t n = size_t(source.width) * size_t(source.height) * size_t(shape.spec.nchannels);
    if (kept == FileImage::Samples::F32)
        shape.f32.resize(n);
    else if (kept == FileImage::Samples::U16)
        shape.u16.resize(n);
    else
        shape.u8.resize(n);
    return files;
}

PipeItem FrameFile(const FrameFiles& files, const hostsim::World& rendered, int64_t number,
                   const OutputOptions& written, hostsim::ThreadPool* rows) {
    PipeItem file;
    file.number = number;
    file.path = files.pattern.ForFrame(number);
    file.images.push_back(FromWorld(rendered, files.shape, OutputSamples(files.shape, written), rows));
    ApplyOutputOptions(file.images.back(), written, "", files.format.name);
    // Movie frames count from 1, so frame 1 carries the start timecode itself.
    SetTimecode(file.images.back().spec, files.startTimecode, files.rate, number - 1);
    return file;
}

// The results have no lock, so read them after the thread has ended. `output_` is a reference and
// must outlive the run.
void FileWriter::Run() {
    try {
        for (std::optional<PipeItem> item; (item = pipes_.encodable.Pop());) {
            try {
                WriteImageFile(item->path, item->images);
            } catch (const std::exception& e) {
                // Counted before the message, so the failure is on record even if printing throws.
                ++failedFiles_;
                Say("frame " + std::to_string(item->number) + ": " + e.what());
            }
        }
    } catch (const std::exception& e) {
        if (failure_.empty()) failure_ = output_ + ": " + e.what();
        // The cancel flag is set before the queue closes, so a stage that sees it closed can tell
        // cancelling from a normal end.
        pipes_.cancel = true;
        pipes_.decoded.Close();
    }
    pipes_.encodable.Close();
}

}  // namespace drelmo_cli
