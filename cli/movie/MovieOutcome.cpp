/*
 * Decides how a movie's render ended and words the report. JudgeMovie settles on one cause, asking
 * MissingFrames whether the input stopped short of what it declares, and then turns it into a
 * status and text according to whether the output is a sequence or a single movie.
 */
#include "cli/movie/MovieOutcome.h"

#include <algorithm>
#include <cstdio>

namespace drelmo_cli {

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// Tests run from the most exact evidence to the least: the header's frame count, the video's
// duration, then the whole movie's. An empty result means nothing is known to be missing.
std::string MissingFrames(const Tally& t, const std::string& input) {
    const std::string at = "frame " + std::to_string(t.decoded + 1) + ": " + input;
    // Like is compared with like: if the header counts packets, 100 declared and 100 read is
    // complete even when 98 decoded.
    const int64_t counted = t.headerCountsPackets ? t.packets : t.decoded;
    if (t.headerFrames > 0 && counted < t.headerFrames)
        return at + " ends after frame " + std::to_string(t.decoded) + " of the " + std::to_string(t.headerFrames) +
               " it holds";
    if (t.frameSeconds <= 0) return "";
    // Half a frame absorbs rounding in timestamps: at 25 fps that is 0.02 s, so a 10 s video
    // ending at 9.985 s passes and one ending at 9.97 s is cut short.
    const double allowed = t.frameSeconds * 0.5;
    // A header that counts packets gives the video's duration from that count.
    if (t.videoSeconds > 0 && !(t.headerCountsPackets && t.headerFrames > 0) && t.videoEnd + allowed < t.videoSeconds)
        return at + " ends after frame " + std::to_string(t.decoded) + ", at " + Seconds(t.videoEnd) + " of the " +
               Seconds(t.videoSeconds) + " its video lasts";
    if (t.movieSeconds > 0 && t.readEnd + allowed < t.movieSeconds)
        return at + " ends at " + Seconds(t.readEnd) + " of the " + Seconds(t.movieSeconds) + " it lasts";
    return "";
}

namespace {

std::string Frames(int64_t count) { return std::to_string(count) + (count == 1 ? " frame" : " frames"); }

}  // namespace

// The first cause found wins, since each later test needs `failure` to be empty. The tests for
// missing frames also need read < last: once the last wanted frame is read, the rest of the file
// does not matter.
MovieOutcome JudgeMovie(const MovieEnd& e) {
    const int64_t read = e.tally.decoded;
    std::string failure = e.failure;
    // A movie read to its end that ends before what it declares is cut short.
    if (failure.empty() && read < e.last) failure = MissingFrames(e.tally, e.input);
    // The demuxer read past damage: whatever decoded is there, but the file is not whole.
    if (failure.empty() && read < e.last && !e.damage.empty())
        failure = "frame " + std::to_string(read + 1) + ": " + e.input + " is damaged after frame " +
                  std::to_string(read) + ": " + e.damage;
    // Frames asked for past the movie's end are missing, as missing frames of a
    // sequence are.
    std::string beyond;
    // INT64_MAX stands for no set end. With 100 frames read, asking for 90 to 120 reports 101 to
    // 120, and asking for 110 to 120 reports 110 to 120.
    if (failure.empty() && e.trimmed && e.last != INT64_MAX && read < e.last)
        beyond = "frames " + std::to_string(std::max(read + 1, e.first)) + " to " + std::to_string(e.last) +
                 " are past the end of " + e.input + ", which has " + std::to_string(read);
    // With no frame written or skipped, frames past the end become a full failure, so no empty
    // movie is reported as written.
    if (e.written + e.skipped == 0 && failure.empty()) {
        failure = !beyond.empty() ? beyond
                                  : e.input + ": no frames " + (e.trimmed ? "in " + e.frames : std::string("decode"));
    }
    if (e.sequence) {
        const std::string files = Frames(e.written - e.failedFiles);
        if (!failure.empty() || !beyond.empty()) return {1, (failure.empty() ? beyond : failure) + "; " + files + " written"};
        // Quiet drops the text but not the status: failed files still give 1.
        if (e.quiet) return {e.failedFiles ? 1 : 0, ""};
        return {e.failedFiles ? 1 : 0,
                files + " rendered into " + e.output +
                    (e.skipped ? ", " + std::to_string(e.skipped) + " there already (--skip-existing)" : "")};
    }
    if (!failure.empty() && (!e.keepPartial || e.written == 0)) return {1, failure + "; " + e.output + " is not written"};
    if (!failure.empty())
        return {1,
                failure + "; the " + std::to_string(e.written) +
                    (e.written == 1 ? " frame before it is in " : " frames before it are in ") + e.output,
                true};
    // Frames past the end still give status 1, but what was rendered stays, whatever keepPartial
    // says.
    if (!beyond.empty())
        return {1,
                beyond + "; the " + Frames(e.written) + (e.written == 1 ? " there is in " : " there are in ") + e.output,
                true};
    return {0, e.quiet ? "" : Frames(e.written) + " rendered into " + e.output, true};
}

}  // namespace drelmo_cli
