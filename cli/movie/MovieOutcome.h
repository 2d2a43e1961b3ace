// What a movie render comes to, judged from what was read and written: whether
// frames are missing, what the tool says, its exit status and whether the output
// file is finished. Pure functions of the counts, apart from ffmpeg.
#pragma once

#include <cstdint>
#include <string>

namespace drelmo_cli {

// What a movie says it holds and what was read of it to its end: the ways a file
// can tell that frames are missing. A cut file keeps the counts its header gave;
// a damaged one ends its frames or packets early.
struct Tally {
    int64_t decoded = 0;       // frames the decoder gave
    int64_t packets = 0;       // the video's packets read; in an AVI, the places they fill
    int64_t headerFrames = 0;  // the video's frame count in the header, 0 where none
    // The header counts packets, not frames: an AVI's counts the empty chunks that
    // stand for frames repeated, which the demuxer skips, and each packet's time is
    // its place among them.
    bool headerCountsPackets = false;
    double frameSeconds = 0;   // one frame at the frame rate, 0 where unknown
    double videoSeconds = 0;   // the video's declared duration, 0 where unknown
    double videoEnd = 0;       // where the last decoded frame ends, from the video's start
    double movieSeconds = 0;   // the movie's declared duration, 0 where unknown
    double readEnd = 0;        // where the last packet of any stream ends, from the movie's start
};

// Seconds as the tool writes them, to the millisecond.
std::string Seconds(double seconds);

// Why frames are missing, naming the first, or "" when the movie was read whole.
// Durations allow half a frame, as timestamps round.
std::string MissingFrames(const Tally& t, const std::string& input);

// A render's end: the names its messages use, the frames asked for, and what
// became of them.
struct MovieEnd {
    std::string input, output, frames;  // frames as asked for with --frames
    bool sequence = false;              // the output is a file per frame
    bool trimmed = false;               // --frames chose a range
    bool keepPartial = false;
    bool quiet = false;
    int64_t first = 1, last = INT64_MAX;  // the range asked for; INT64_MAX to the end
    Tally tally;                          // what was read
    int64_t written = 0, skipped = 0, failedFiles = 0;
    std::string failure;  // what went wrong while reading or writing, "" if nothing
    std::string damage;   // what the demuxer said of damage it read past, "" if nothing
};

struct MovieOutcome {
    int status = 0;
    std::string message;  // what the tool says, "" for nothing
    bool finish = false;  // the movie file is to be finished and put in place
};

MovieOutcome JudgeMovie(const MovieEnd& end);

}  // namespace drelmo_cli
