// A movie into an image sequence: a file for each frame, numbered as the movie's
// frames are, each written whole by a thread of its own; and the timecode as
// image files hold it, both ways.
#pragma once

#include <cstdint>
#include <string>

#include "cli/media/Frames.h"
#include "cli/media/Images.h"
#include "cli/media/OutputOptions.h"
#include "cli/movie/Demux.h"
#include "cli/movie/Pipe.h"
#include "hostsim/ThreadPool.h"
#include "hostsim/World.h"

namespace drelmo_cli {

// The timecode of the frame `frames` after the start, as image files hold it
// (DPX and OpenEXR alike): hours, minutes, seconds and frames in binary-coded
// decimal, 0xHHMMSSFF, with the drop-frame flag in bit 6.
void SetTimecode(OIIO::ImageSpec& spec, const std::string& start, AVRational rate, int64_t frames);

// The timecode an image file holds, as text at the frame rate ("01:00:00:00", ';'
// before the frames where they drop); empty where it holds none.
std::string TimecodeOf(const OIIO::ImageSpec& spec, AVRational rate);

struct FrameFiles {
    FramePattern pattern;
    OutputFormat format;
    FileImage shape;            // of the files' images
    std::string startTimecode;  // the movie's, "" for none
    AVRational rate{0, 1};      // the movie's frame rate
};

// The files of a movie's frames: the video's colour, and alpha where it has one,
// with the frame rate; in 8 bits for 8-bit video, else in 16, or as floats in
// OpenEXR from the float world (-d chooses otherwise). `kept` are the samples
// the effect's pictures keep.
FrameFiles FilesFor(const FramePattern& pattern, const OutputFormat& format, const Source& source,
                    FileImage::Samples kept, bool deep);

// The file of the movie's frame `number` from the world the effect rendered, as
// the output options ask.
PipeItem FrameFile(const FrameFiles& files, const hostsim::World& rendered, int64_t number,
                   const OutputOptions& written, hostsim::ThreadPool* rows);

// The writing thread's stage for a sequence: a file that cannot be written fails
// its frame, and the others go on.
class FileWriter {
public:
    FileWriter(Pipes& pipes, const std::string& output) : pipes_(pipes), output_(output) {}

    // The thread's work; an exception of its own ends it and cancels the others.
    void Run();
    const std::string& Failure() const { return failure_; }
    int64_t FailedFiles() const { return failedFiles_; }

private:
    Pipes& pipes_;
    const std::string& output_;
    std::string failure_;
    int64_t failedFiles_ = 0;
};

}  // namespace drelmo_cli
