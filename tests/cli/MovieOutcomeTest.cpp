// What a movie render comes to, from its counts alone: the status, what the tool
// says and whether the movie is finished.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli/movie/MovieOutcome.h"

using drelmo_cli::JudgeMovie;
using drelmo_cli::MovieEnd;
using drelmo_cli::MovieOutcome;

namespace {

// Sets only the names and the two counts; the other fields keep their defaults, so each case below
// shows just what it changes.
MovieEnd Movie(int64_t decoded, int64_t written) {
    MovieEnd e;
    e.input = "in.mov";
    e.output = "out.mov";
    e.tally.decoded = decoded;
    e.written = written;
    return e;
}

// The same, with --frames first-last.
MovieEnd Trimmed(MovieEnd e, int64_t first, int64_t last) {
    // The text and the numbers of the range come from the same arguments, so a case cannot have
    // them disagree.
    e.trimmed = true;
    e.frames = std::to_string(first) + "-" + std::to_string(last);
    e.first = first;
    e.last = last;
    return e;
}

// Each end starts as a copy of a simpler one with a field or two changed, so rows that differ in
// outcome differ by little input. The table holds copies: change an end before the table is built,
// not after.
TEST(MovieOutcome, FromTheCounts) {
    struct Case {
        const char* what;
        MovieEnd end;
        int status;
        const char* message;
        bool finish;
    };
    MovieEnd whole = Movie(10, 10);
    MovieEnd quiet = whole;
    quiet.quiet = true;
    MovieEnd one = Movie(1, 1);
    // The 4 in the kept message comes from the frames written, not from the 10 decoded; the
    // failure's own text is passed through as it stands.
    MovieEnd failed = Movie(10, 4);
    failed.failure = "frame 5: cannot be encoded";
    MovieEnd kept = failed;
    kept.keepPartial = true;
    MovieEnd keptOne = kept;
    keptOne.written = 1;
    MovieEnd keptNone = kept;
    keptNone.written = 0;
    // 12 frames decoded of the header's 20 make frame 13 the first one missing.
    MovieEnd cut = Movie(12, 12);
    cut.tally.headerFrames = 20;
    MovieEnd damaged = Movie(8, 8);
    damaged.damage = "invalid packet";
    // Frames 5 to 20 exist, which makes 16 written, and 21 to 30 are reported as missing. The
    // status is 1, yet the movie is finished without keepPartial being set.
    const MovieEnd beyond = Trimmed(Movie(20, 16), 5, 30);
    const MovieEnd nothingThere = Trimmed(Movie(20, 0), 100, 110);
    const MovieEnd empty = Movie(0, 0);
    const MovieEnd emptyRange = Trimmed(Movie(4, 0), 3, 4);  // read to frame 4, none of them kept
    // Frames 5 to 30 are 26, and decoding reached the last of them, so nothing is past the end.
    const MovieEnd inRange = Trimmed(Movie(30, 26), 5, 30);
    MovieEnd frames = Movie(6, 6);
    frames.sequence = true;
    frames.output = "out.####.exr";
    // A failed file is still counted in written, so the messages say 6 - 1 = 5 frames; skipped
    // files are counted apart. No sequence row asks for a finish, not even a successful one.
    frames.failedFiles = 1;
    frames.skipped = 2;
    MovieEnd framesWhole = frames;
    framesWhole.failedFiles = 0;
    framesWhole.skipped = 0;
    MovieEnd framesSkippedOnly = framesWhole;
    // Having nothing to write because every file was there already is a success, unlike a movie
    // with no frames.
    framesSkippedOnly.written = 0;
    framesSkippedOnly.skipped = 6;
    MovieEnd framesFailed = frames;
    framesFailed.failure = "frame 7: cannot be read";
    const Case cases[] = {
        {"whole", whole, 0, "10 frames rendered into out.mov", true},
        {"whole, quiet", quiet, 0, "", true},
        {"one frame", one, 0, "1 frame rendered into out.mov", true},
        {"failed", failed, 1, "frame 5: cannot be encoded; out.mov is not written", false},
        {"failed, kept", kept, 1, "frame 5: cannot be encoded; the 4 frames before it are in out.mov", true},
        {"failed, one kept", keptOne, 1, "frame 5: cannot be encoded; the 1 frame before it is in out.mov", true},
        {"failed, nothing to keep", keptNone, 1, "frame 5: cannot be encoded; out.mov is not written", false},
        {"cut", cut, 1, "frame 13: in.mov ends after frame 12 of the 20 it holds; out.mov is not written", false},
        {"damaged", damaged, 1, "frame 9: in.mov is damaged after frame 8: invalid packet; out.mov is not written", false},
        {"past the end", beyond, 1, "frames 21 to 30 are past the end of in.mov, which has 20; the 16 frames there are in out.mov",
         true},
        {"all past the end", nothingThere, 1,
         "frames 100 to 110 are past the end of in.mov, which has 20; out.mov is not written", false},
        {"nothing decoded", empty, 1, "in.mov: no frames decode; out.mov is not written", false},
        {"nothing in the range", emptyRange, 1, "in.mov: no frames in 3-4; out.mov is not written", false},
        {"the range, whole", inRange, 0, "26 frames rendered into out.mov", true},
        {"files, one failed", frames, 1, "5 frames rendered into out.####.exr, 2 there already (--skip-existing)", false},
        {"files, whole", framesWhole, 0, "6 frames rendered into out.####.exr", false},
        {"files, all there already", framesSkippedOnly, 0,
         "0 frames rendered into out.####.exr, 6 there already (--skip-existing)", false},
        {"files, failed", framesFailed, 1, "frame 7: cannot be read; 5 frames written", false},
    };
    for (const Case& c : cases) {
        const MovieOutcome outcome = JudgeMovie(c.end);
        EXPECT_EQ(outcome.status, c.status) << c.what;
        EXPECT_EQ(outcome.message, c.message) << c.what;
        // Checked apart from the status, since a render with status 1 can still leave a finished
        // movie.
        EXPECT_EQ(outcome.finish, c.finish) << c.what;
    }
}

// The ways a movie tells that frames are missing: the header's frame or packet
// count, the video's duration, the movie's; durations allow half a frame.
TEST(MovieOutcome, MissingFramesAreToldByHeaderOrDuration) {
    // With no header count and no duration there is nothing to hold the 10 decoded frames against.
    drelmo_cli::Tally t;
    t.decoded = 10;
    EXPECT_EQ(drelmo_cli::MissingFrames(t, "a.avi"), "");
    t.headerFrames = 10;
    EXPECT_EQ(drelmo_cli::MissingFrames(t, "a.avi"), "");
    // The header's 10 is now held against the 9 packets instead of the decoded frames, though the
    // message still names the 10 decoded.
    t.headerCountsPackets = true;
    t.packets = 9;
    EXPECT_EQ(drelmo_cli::MissingFrames(t, "a.avi"), "frame 11: a.avi ends after frame 10 of the 10 it holds");
    // Clears the header's count, so that the durations alone decide from here on.
    t = {};
    t.decoded = 10;
    t.frameSeconds = 0.04;
    t.videoSeconds = 0.5;
    t.videoEnd = 0.4;
    EXPECT_EQ(drelmo_cli::MissingFrames(t, "a.mkv"), "frame 11: a.mkv ends after frame 10, at 0.400 s of the 0.500 s its video lasts");
    // 0.500 - 0.481 = 0.019 s, under half of the 0.04 s frame; the 0.1 s gap before was well over
    // it.
    t.videoEnd = 0.481;  // within half a frame
    EXPECT_EQ(drelmo_cli::MissingFrames(t, "a.mkv"), "");
    // The video's own end still passes, so it is the movie's 0.1 s gap that is told, in a message
    // without a frame count.
    t.movieSeconds = 1.0;
    t.readEnd = 0.9;
    EXPECT_EQ(drelmo_cli::MissingFrames(t, "a.mkv"), "frame 11: a.mkv ends at 0.900 s of the 1.000 s it lasts");
}

}  // namespace
