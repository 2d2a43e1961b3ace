// scripts/check-rooms.sh on the tool's own folder, and on small trees that break
// its rule in each way it knows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Set by the build, so the tests do not depend on the working directory.
const std::string SOURCE = DRELMO_SOURCE_DIR;

struct Outcome {
    // The exit code of the script, or -1 if it could not be started or did not exit normally.
    int status;
    std::string output;
};

Outcome CheckRooms(const std::string& folder) {
    // The quotes keep a folder name with spaces as one argument. Errors share the pipe with normal
    // output, so an empty result means that both streams were silent.
    const std::string command = SOURCE + "/scripts/check-rooms.sh '" + folder + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string output;
    std::array<char, 4096> buffer;
    // Appends by count because fread adds no terminator, and reads to the end before pclose so
    // that the script can finish writing.
    for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output.append(buffer.data(), n);
    const int status = pclose(pipe);
    // pclose gives a wait status, not the exit code itself, so the code has to be extracted from
    // it.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A tree of the tool's rooms, each with one header, and the files a case adds.
class Rooms : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep tests that run at the same time out of each
        // other's trees.
        root_ = fs::temp_directory_path() / ("drelmo-rooms-" + std::to_string(getpid()) + "-" + test->name());
        fs::remove_all(root_);
        for (const char* room : {"system", "media", "render", "movie", "commands", "farm", "preview"})
            Write(std::string(room) + "/Own.h", "#pragma once\n");
        // A file directly in the root counts as room '.', which may include the rooms below it and
        // the CLI library. This tree passes as it stands, so what is reported comes from the files
        // a test adds.
        Write("Tool.cpp", "#include \"cli/preview/Own.h\"\n#include \"cli/system/Own.h\"\n#include <CLI/CLI.hpp>\n");
    }
    void TearDown() override {
        // The tree of a failed test is kept for inspection.
        if (!HasFailure()) fs::remove_all(root_);
    }
    void Write(const std::string& name, const std::string& text) {
        fs::create_directories((root_ / name).parent_path());
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the script reads it.
        std::ofstream(root_ / name) << text;
    }
    std::string Folder() const { return root_.string(); }

private:
    fs::path root_;
};

TEST(RoomsOfTheTool, KeepTheirOrder) {
    const Outcome run = CheckRooms(SOURCE + "/cli");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
}

TEST_F(Rooms, BelowAndWithinAreAllowed) {
    Write("movie/Stage.cpp",
          "#include \"cli/movie/Own.h\"\n#include \"cli/render/Own.h\"\n#include \"cli/system/Own.h\"\n"
          "#include <libavformat/avformat.h>\n#include <zimg.h>\n#include <vector>\n");
    Write("preview/Server.cpp", "#include \"cli/commands/Own.h\"\n#include <httplib.h>\n");
    // The allowed direction of a pair: commands including farm is one of the breaks in the next
    // test.
    Write("farm/Submit.cpp", "#include \"cli/commands/Own.h\"\n#include \"cli/farm/Own.h\"\n");
    const Outcome run = CheckRooms(Folder());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
}

TEST_F(Rooms, EachBreakIsNamedWithItsLine) {
    struct Case {
        const char* file;
        const char* text;
        const char* reported;
    };
    const std::vector<Case> cases = {
        {"system/Console.cpp", "#include \"cli/system/Own.h\"\n#include \"cli/media/Own.h\"\n",
         "system/Console.cpp:2: includes cli/media/Own.h, of the room above ('media' over 'system')"},
        {"render/Render.h", "#include \"cli/movie/Own.h\"\n",
         "render/Render.h:1: includes cli/movie/Own.h, of the room above ('movie' over 'render')"},
        {"commands/Commands.cpp", "#include \"cli/farm/Own.h\"\n",
         "commands/Commands.cpp:1: includes cli/farm/Own.h, of the room above ('farm' over 'commands')"},
        {"preview/Page.cpp", "#include \"cli/Tool.h\"\n",
         "preview/Page.cpp:1: includes cli/Tool.h, of the room above ('.' over 'preview')"},
        {"commands/Plot.cpp", "#include <CLI/CLI.hpp>\n",
         "commands/Plot.cpp:1: includes <CLI/CLI.hpp>, which is the job of room '.'"},
        {"render/Worlds.cpp", "#include <libswscale/swscale.h>\n",
         "render/Worlds.cpp:1: includes <libswscale/swscale.h>, which is the job of room 'movie'"},
        {"commands/Info.cpp", "#include <httplib.h>\n",
         "commands/Info.cpp:1: includes <httplib.h>, which is the job of room 'preview'"},
        {"extra/Thing.h", "#pragma once\n", "extra/Thing.h: room 'extra' is not in the order"},
        {"media/Images.cpp", "#include \"cli/nowhere/Own.h\"\n",
         "media/Images.cpp:1: includes cli/nowhere/Own.h, of no room"},
    };
    // All the breaks go into one tree and are checked in one run, so the script must carry on
    // after its first finding.
    for (const Case& c : cases) Write(c.file, c.text);
    const Outcome run = CheckRooms(Folder());
    EXPECT_EQ(run.status, 1);
    // Searching the whole output leaves the order of the reports open.
    for (const Case& c : cases) EXPECT_NE(run.output.find(Folder() + "/" + c.reported), std::string::npos) << c.reported << "\nin:\n" << run.output;
    // Nothing else: the allowed lines of the same files are not reported.
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), long(cases.size())) << run.output;
}

}  // namespace
