// Sequence names and frame lists as render farms write them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/media/Frames.h"

namespace {

using drelmo_cli::FramePattern;
using drelmo_cli::ParseFrameList;

TEST(FramePattern, HashesAndPrintfStyle) {
    struct Case {
        const char* pattern;
        int64_t frame;
        const char* path;
    };
    // The number of hashes, or the printf width, is a minimum: 7 in four places gives 0007, while
    // 123456 keeps its six digits.
    const Case cases[] = {
        {"shot.####.exr", 7, "shot.0007.exr"},   {"shot.#.exr", 12, "shot.12.exr"},
        {"a/b.%04d.png", 42, "a/b.0042.png"},    {"b.%d.png", 42, "b.42.png"},
        {"shot.####.exr", 123456, "shot.123456.exr"},
        // The last run names the frame; earlier ones are part of the name.
        {"take#1.####.png", 3, "take#1.0003.png"}, {"take#1.%04d.png", 3, "take#1.0003.png"},
        {"take_%d.%04d.png", 3, "take_%d.0003.png"}, {"v%02d/f.##.png", 3, "v%02d/f.03.png"},
    };
    for (const Case& c : cases) {
        const auto pattern = FramePattern::Parse(c.pattern);
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->ForFrame(c.frame), c.path);
    }
    // A name with no run of hashes or printf field yields an empty result.
    EXPECT_FALSE(FramePattern::Parse("plain.exr"));
}

TEST(FrameList, RangesStepsAndLists) {
    EXPECT_EQ(ParseFrameList("1-5"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ParseFrameList("1-10x3"), (std::vector<int64_t>{1, 4, 7, 10}));
    // A step need not land on the end of its range: 7-12x2 gives 7, 9, 11 and stops, as 13 lies
    // past 12.
    EXPECT_EQ(ParseFrameList("1-3,5,7-12x2"), (std::vector<int64_t>{1, 2, 3, 5, 7, 9, 11}));
    // Frames keep the order of first mention and duplicates drop out: the second 4 adds nothing,
    // and 3-4 adds just 3.
    EXPECT_EQ(ParseFrameList("4,2,4,3-4"), (std::vector<int64_t>{4, 2, 3}));
    // Nothing is skipped or repaired: empty items, blanks, backward ranges, zero or negative
    // steps, a step without a range and trailing letters each reject the whole list.
    for (const char* bad : {"", "1-", "a", "5-1", "1-10x0", "1,,2", "1-3x", " 1", "1-99999999999x1", "1x2", "1-3x2y",
                            "1-3x-2", "1234567890123"})
        EXPECT_THROW(ParseFrameList(bad), std::invalid_argument) << bad;
}

}  // namespace
