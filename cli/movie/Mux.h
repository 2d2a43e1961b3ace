// The movie file a render writes: its streams (the video encoded, every other
// stream copied), set up before the first frame (cli/movie/MuxInit.cpp), and the
// packets written into it as they come (cli/movie/Mux.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/movie/Demux.h"
#include "cli/movie/Handles.h"
#include "cli/render/Render.h"

namespace drelmo_cli {

// Text subtitles carried into a container that holds another kind of text
// (QuickTime's mov_text into Matroska's ASS), one packet at a time, as ffmpeg
// converts them.
class SubtitleConversion {
public:
    SubtitleConversion(Codec decoder, Codec encoder) : decoder_(std::move(decoder)), encoder_(std::move(encoder)) {}

    // The packet's text in the output's kind, keeping its times; false where it
    // holds no text (an empty cue). Throws std::runtime_error where it does not decode.
    bool Convert(AVPacket& packet);

private:
    static constexpr size_t MOST_BYTES = 1 << 20;  // of one cue's text, as ffmpeg allows
    Codec decoder_, encoder_;
};

struct Destination {
    OutputFile file;
    Codec encoder;
    AVStream* video = nullptr;
    std::vector<int> streamFor;  // input stream index to output stream index, -1 for none
    std::map<int, std::unique_ptr<SubtitleConversion>> subtitles;  // by input stream index
};

// Whether a muxer can hold a codec.
bool Holds(const AVOutputFormat& muxer, AVCodecID id);

// The encoder and the file it writes into (under `temporary`), ready for the first
// frame: everything the user may have chosen wrongly is found here, before
// anything is decoded. Throws UsageError for the user's mistakes.
Destination OpenDestination(const std::string& path, const Source& source, const RenderRequest& request,
                            const std::string& temporary, int threads, const Window& window);

// The output for a file at `path`, of the container its name says (or `format`).
// Throws UsageError where no container writes such files.
OutputFile OutputFor(const std::string& path, const char* format = nullptr);

// The container of a farm's parts: it keeps any codec's packets with their times
// exactly, in the video's own time base.
constexpr const char* PART_FORMAT = "nut";
// The part's metadata that names the render it is of.
constexpr const char* PART_OF = "drelmo_part_of";

// A part of a movie rendered on a farm: the video alone, encoded as the whole
// movie at `path` would be and timed as in it, written into `part` (under
// `temporary`), tagged (PART_OF) as of the render `fingerprint` names. Throws
// UsageError for the user's mistakes.
Destination OpenPart(const std::string& part, const std::string& path, const Source& source,
                     const RenderRequest& request, const std::string& temporary, int threads,
                     const std::string& fingerprint);

// Another stream's packet made ready for output stream `to`, as every render
// carries it: kept where it falls within the window (and moved to its start), a
// subtitle converted into the container's own text, its times in the output's time
// base. False where it is left out. Throws std::runtime_error where a subtitle
// does not convert.
bool CarryPacket(AVPacket& packet, const AVStream& from, int to, const Window& window, Destination& out);

// A packet's time in microseconds, by its decoding time where it has one (`timeBase`
// is its stream's); AV_NOPTS_VALUE where it has neither.
int64_t PacketTime(const AVPacket& packet, AVRational timeBase);

// Whether a packet read after a trimmed window's last frame is so far past the
// window's end that nothing of the window comes after it: muxers interleave the
// streams within 10 seconds of one another, as ffmpeg's do.
bool PastWindow(const AVPacket& packet, const AVStream& from, const Window& window);

// Why the encoder's packets stopped going into the file: its own error or the
// muxer's, each 0 for none.
struct Drained {
    int encoderError = 0;
    int muxerError = 0;
};

// The packets the encoder has ready, written into the file; `packets` counts the
// video's packets given to the muxer.
Drained DrainEncoder(Destination& out, AVPacket& packet, int64_t& packets);

// The file's trailer written and the file closed. Throws std::runtime_error
// naming `path` where either fails.
void FinishMovie(Destination& out, const std::string& path);

// Once finished, that the file (written at `written`) holds the `frames` frames
// given to it, where its muxer may keep fewer: MXF's writes whole edit units only,
// so a frame whose sound the source lost is left out without an error. Throws
// std::runtime_error naming `path` where the file holds fewer.
void CheckHeld(const Destination& out, const std::string& written, const std::string& path, int64_t frames);

}  // namespace drelmo_cli
