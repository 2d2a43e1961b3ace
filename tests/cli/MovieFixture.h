// A fixture for tests of movies through drelmo render: clips made with Debian's
// ffmpeg, and what comes out read back with ffmpeg and ffprobe.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/cli/ToolFixture.h"

namespace drelmo_test {

inline std::string Quoted(const std::string& path) { return "'" + path + "'"; }

class MovieTool : public Tool {
public:
    // Runs a command of the shell, expecting success, and returns its standard output.
    std::string Output(const std::string& command) {
        const std::string file = Path("stdout.txt");  // files that Files() leaves out
        EXPECT_EQ(std::system((command + " > " + Quoted(file) + " 2> " + Quoted(Path("stderr.txt"))).c_str()), 0)
            << command << "\n" << ReadText(Path("stderr.txt"));
        return ReadText(file);
    }
    // A file made by ffmpeg from its arguments.
    void Make(const std::string& name, const std::string& arguments) {
        Output("ffmpeg -hide_banner -loglevel error -y " + arguments + " " + Quoted(Path(name)));
    }
    // The same from one of ffmpeg's test sources and filters ("testsrc2=...").
    void MakeFrom(const std::string& name, const std::string& source, const std::string& video) {
        Make(name, "-f lavfi -i \"" + source + "\" " + video);
    }
};

}  // namespace drelmo_test
