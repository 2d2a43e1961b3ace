/*
 * Maps between frame numbers and file names, and reads frame lists. Parse splits a path into the
 * text before the number, a minimum width and the text after it; ForFrame puts a number back
 * between them. FramesOnDisk reverses this for the names in a folder and uses ForFrame to confirm
 * each match. ReadNumber serves both the folder scan and ParseFrameList, so both accept the same
 * numbers.
 */
#include "cli/media/Frames.h"

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace drelmo_cli {

namespace {

// The cast is needed because isdigit is undefined for a negative char, which a non-ASCII byte can
// be.
bool Digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// A whole number of at most 12 digits, optionally negative, at text[pos]; advances pos.
bool ReadNumber(const std::string& text, size_t& pos, int64_t& value) {
    // Works on a copy, so that pos and value are unchanged when it returns false.
    size_t p = pos;
    const bool negative = p < text.size() && text[p] == '-';
    if (negative) ++p;
    const size_t digits = p;
    int64_t v = 0;
    while (p < text.size() && Digit(text[p]) && p - digits < 12) v = v * 10 + (text[p++] - '0');
    // A 13th digit makes the whole number fail instead of leaving the rest as following text. The
    // limit also keeps v far inside int64_t.
    if (p == digits || (p < text.size() && Digit(text[p]))) return false;
    value = negative ? -v : v;
    pos = p;
    return true;
}

}  // namespace

std::optional<FramePattern> FramePattern::Parse(const std::string& path) {
    // The last run in the name is the frame number: take#1.####.png numbers its
    // frames with the four.
    std::optional<FramePattern> found;
    // Where the chosen number field starts, so that a % field replaces a # field only if it comes
    // later in the path.
    size_t foundAt = 0;
    const size_t hashEnd = path.rfind('#');
    if (hashEnd != std::string::npos) {
        size_t start = hashEnd;
        while (start > 0 && path[start - 1] == '#') --start;
        FramePattern pattern;
        // For take#1.####.png this gives 4 digits, with "take#1." before and ".png" after.
        pattern.digits_ = static_cast<int>(hashEnd + 1 - start);
        pattern.before_ = path.substr(0, start);
        pattern.after_ = path.substr(hashEnd + 1);
        found = pattern;
        foundAt = start;
    }
    // Both forms compete by position: in a.##.%03d.png the %03d wins, while in %04d/out.##.png the
    // hashes do.
    for (size_t percent = path.find('%'); percent != std::string::npos; percent = path.find('%', percent + 1)) {
        size_t p = percent + 1;
        int width = 0;
        while (p < path.size() && Digit(path[p]) && width < 100) width = width * 10 + (path[p++] - '0');
        if (p < path.size() && path[p] == 'd' && (!found || percent > foundAt)) {
            if (width > 18) throw std::invalid_argument("frame number padding is too wide in " + path);
            FramePattern pattern;
            // A plain %d has width 0 and becomes 1, which pads nothing.
            pattern.digits_ = width ? width : 1;
            pattern.before_ = path.substr(0, percent);
            pattern.after_ = path.substr(p + 1);
            found = pattern;
            foundAt = percent;
        }
    }
    return found;
}

std::string FramePattern::ForFrame(int64_t frame) const {
    char number[48];
    // The width is a minimum: with 4 digits, 7 gives 0007, 12345 stays whole, and -7 gives -007
    // because the sign counts.
    std::snprintf(number, sizeof number, "%0*lld", digits_, static_cast<long long>(frame));
    return before_ + number + after_;
}

std::vector<int64_t> FramePattern::FramesOnDisk() const {
    namespace fs = std::filesystem;
    // Only one folder is listed below, so a number in a folder's name cannot be searched for.
    if (after_.find('/') != std::string::npos)
        throw std::invalid_argument("--frames is needed where the frame number is part of a folder's name");
    const size_t slash = before_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : before_.substr(0, slash + 1);
    const std::string prefix = slash == std::string::npos ? before_ : before_.substr(slash + 1);
    std::vector<int64_t> frames;
    std::error_code error;
    // A folder that cannot be opened gives an empty list, not an exception.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // The name must be longer than both fixed parts together, which leaves at least one
        // character for the number and stops them from overlapping.
        if (name.size() <= prefix.size() + after_.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - after_.size(), after_.size(), after_) != 0)
            continue;
        const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - after_.size());
        size_t pos = 0;
        int64_t frame;
        // The name must be exactly what the pattern makes of its number.
        if (!ReadNumber(number, pos, frame) || pos != number.size()) continue;
        // With four digits, 7 and 00007 both read as 7 but would be written 0007, so they are
        // skipped. Each frame number thus matches one name only.
        if (ForFrame(frame) != before_ + number + after_) continue;
        std::error_code kind;
        if (entry->is_directory(kind)) continue;
        frames.push_back(frame);
    }
    // Directory iteration has no defined order.
    std::sort(frames.begin(), frames.end());
    return frames;
}

std::vector<int64_t> ParseFrameList(const std::string& list) {
    std::vector<int64_t> frames;
    // Keeps the first place of a repeated frame, so the result follows the list's order:
    // "1-10x3,4,2" gives 1,4,7,10,2.
    std::set<int64_t> seen;
    if (list.empty()) throw std::invalid_argument("the frame list is empty");
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string part = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto malformed = [&] {
            return std::invalid_argument("'" + part + "' is not a frame, a range A-B or a range with a step A-BxN");
        };
        size_t pos = 0;
        int64_t first, last, step = 1;
        if (!ReadNumber(part, pos, first)) throw malformed();
        last = first;
        if (pos < part.size()) {
            // The first '-' after a number separates the range and a second one is a sign, so
            // "-5--2" runs from -5 to -2.
            if (part[pos++] != '-' || !ReadNumber(part, pos, last)) throw malformed();
            if (pos < part.size()) {
                // A negative step is malformed here, while a step of 0 reads as a number and is
                // refused below, before the division that it would break.
                if (part[pos++] != 'x' || pos >= part.size() || part[pos] == '-' || !ReadNumber(part, pos, step) ||
                    pos != part.size())
                    throw malformed();
            }
        }
        if (last < first) throw std::invalid_argument("the range '" + part + "' ends before it starts");
        if (step < 1) throw std::invalid_argument("the step in '" + part + "' must be at least 1");
        // Checked before the loop so that a mistyped range does not fill memory. It bounds each
        // part by itself, not the whole list.
        if ((last - first) / step > 10000000) throw std::invalid_argument("the range '" + part + "' is too long");
        for (int64_t f = first; f <= last; f += step)
            if (seen.insert(f).second) frames.push_back(f);
        // After a trailing comma the loop runs once more on an empty part, so "1," is refused as
        // malformed.
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return frames;
}

}  // namespace drelmo_cli
