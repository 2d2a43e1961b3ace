/*
 * Turns a numbered file name and a typed frame list into the files of a sequence. Parse splits a
 * path once around its frame number, ForFrame joins the two halves around a given number, and
 * ParseFrameList expands text such as 1-10x3 into the numbers 1, 4, 7 and 10.
 */
#include "cli/Frames.h"

#include <cctype>
#include <cstdio>
#include <regex>
#include <set>
#include <stdexcept>

namespace drelmo_cli {

std::optional<FramePattern> FramePattern::Parse(const std::string& path) {
    static const std::regex hashes("#+");
    static const std::regex printf("%0?([0-9]*)d");
    std::smatch match;
    FramePattern pattern;
    // A run of # wins over a %d form wherever each stands; just the first match is replaced, later
    // ones stay as text.
    if (std::regex_search(path, match, hashes)) {
        pattern.digits_ = static_cast<int>(match.length(0));
    } else if (std::regex_search(path, match, printf)) {
        // %04d gives 4; a bare %d gives 1, which adds no padding.
        pattern.digits_ = match[1].length() ? std::stoi(match[1].str()) : 1;
        if (pattern.digits_ > 18) throw std::invalid_argument("frame number padding is too wide in " + path);
    } else {
        return std::nullopt;
    }
    pattern.before_ = match.prefix().str();
    pattern.after_ = match.suffix().str();
    return pattern;
}

std::string FramePattern::ForFrame(int64_t frame) const {
    char number[48];
    // The width is a minimum and counts the sign: with 4 digits, 7 gives 0007, -7 gives -007 and
    // 12345 stays whole.
    std::snprintf(number, sizeof number, "%0*lld", digits_, static_cast<long long>(frame));
    return before_ + number + after_;
}

std::vector<int64_t> ParseFrameList(const std::string& list) {
    static const std::regex item("^(-?[0-9]{1,12})(?:-(-?[0-9]{1,12})(?:x([0-9]{1,12}))?)?$");
    std::vector<int64_t> frames;
    std::set<int64_t> seen;
    size_t start = 0;
    if (list.empty()) throw std::invalid_argument("the frame list is empty");
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string part = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::smatch match;
        // An empty part, as after a trailing comma, does not match. Twelve digits at most keep
        // stoll and the subtraction below within 64 bits.
        if (!std::regex_match(part, match, item))
            throw std::invalid_argument("'" + part + "' is not a frame, a range A-B or a range with a step A-BxN");
        const int64_t first = std::stoll(match[1].str());
        const int64_t last = match[2].matched ? std::stoll(match[2].str()) : first;
        const int64_t step = match[3].matched ? std::stoll(match[3].str()) : 1;
        if (last < first) throw std::invalid_argument("the range '" + part + "' ends before it starts");
        if (step < 1) throw std::invalid_argument("the step in '" + part + "' must be at least 1");
        if ((last - first) / step > 10000000) throw std::invalid_argument("the range '" + part + "' is too long");
        // Typed order is kept and repeats are dropped: 5,4-6 gives 5, 4, 6.
        for (int64_t f = first; f <= last; f += step)
            if (seen.insert(f).second) frames.push_back(f);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return frames;
}

}  // namespace drelmo_cli
