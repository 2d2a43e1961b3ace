// The farm's pieces that need no cluster: how frames are split into chunks and
// written as --frames lists, and how words are quoted into a task's script.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/farm/Farm.h"
#include "cli/farm/Programs.h"

namespace {

using drelmo_cli::ChunkLists;
using drelmo_cli::FrameListText;
using drelmo_cli::RunProgram;
using drelmo_cli::ShellQuoted;

struct ListCase {
    std::vector<int64_t> frames;
    std::string text;
};

TEST(FrameList, WritesRunsAsRanges) {
    const ListCase cases[] = {
        {{}, ""},
        {{7}, "7"},
        {{1, 2, 3}, "1-3"},
        {{1, 3, 5}, "1,3,5"},
        {{1, 2, 4, 5, 6, 9}, "1-2,4-6,9"},
        {{100, 101, 1000}, "100-101,1000"},
    };
    for (const ListCase& c : cases) EXPECT_EQ(FrameListText(c.frames), c.text);
}

struct ChunkCase {
    std::vector<int64_t> frames;
    size_t size;
    std::vector<std::string> chunks;
};

TEST(FrameList, SplitsIntoChunksInOrder) {
    const ChunkCase cases[] = {
        {{1, 2, 3, 4, 5, 6}, 2, {"1-2", "3-4", "5-6"}},
        {{1, 2, 3, 4, 5, 6, 7}, 3, {"1-3", "4-6", "7"}},
        {{1, 2, 3}, 10, {"1-3"}},
        {{1, 2, 3}, 1, {"1", "2", "3"}},
        {{1, 3, 5, 7, 9}, 2, {"1,3", "5,7", "9"}},
    };
    for (const ChunkCase& c : cases) EXPECT_EQ(ChunkLists(c.frames, c.size), c.chunks);
}

// Each word, quoted into a script that bash runs, comes back as itself: no
// expansion, no splitting, no command run.
TEST(ShellQuoting, EveryWordComesBackAsItIs) {
    const std::string words[] = {"plain",           "two words",       "it's",         "'",
                                 "''",              "$(touch /tmp/x)", "`id`",         "${HOME}",
                                 "a;b|c&d",         "new\nline",       "back\\slash", "*?[a]",
                                 "--output=/a b/c", "\"quoted\"",     "~"};
    for (const std::string& word : words) {
        const auto run = RunProgram({"bash", "-c", "printf %s " + ShellQuoted(word)});
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_EQ(run.out, word);
    }
}

TEST(Programs, GivesStatusAndBothStreams) {
    const auto run = RunProgram({"bash", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "out\n");
    EXPECT_EQ(run.err, "err\n");
    EXPECT_THROW(RunProgram({"drelmo-no-such-program"}), std::runtime_error);
}

}  // namespace
