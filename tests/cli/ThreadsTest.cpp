// A render starts its threads once: the threads a run of frames starts, counted by
// strace, do not grow with the number of frames, for files, sequences and movies.
#include <string>
#include <vector>

#include "tests/cli/MovieFixture.h"

namespace {

using drelmo_test::MovieTool;
using drelmo_test::Quoted;
using drelmo_test::ReadText;

class Threads : public MovieTool {
protected:
    // The threads the tool starts for the command, or -1 where strace cannot follow it.
    int Started(const std::string& args) {
        const std::string trace = Path("trace.txt");
        // LeakSanitizer cannot stop a traced process's threads to look for leaks, so
        // a sanitized tool looks for none here.
        const drelmo_test::ToolRun run = Shell(
            "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -e trace=clone,clone3 -o " + Quoted(trace), args);
        EXPECT_EQ(run.status, 0) << args << "\n" << run.err;
        const std::string text = ReadText(trace);
        if (text.empty()) return -1;
        int clones = 0;
        for (size_t at = text.find("clone"); at != std::string::npos; at = text.find("clone", at + 1)) ++clones;
        return clones;
    }
    void Sequence(const std::string& pattern, int frames) {
        Make(pattern, "-f lavfi -i testsrc2=s=320x180:r=24 -frames:v " + std::to_string(frames) + " -start_number 1");
    }
    void Movie(const std::string& name, int frames) {
        Make(name, "-f lavfi -i testsrc2=s=320x180:r=24 -f lavfi -i sine -frames:v " + std::to_string(frames) +
                       " -shortest -c:v prores_ks -c:a pcm_s16le");
    }
};

TEST_F(Threads, NoneArePerFrame) {
    if (std::system("strace -qq -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "strace cannot trace here";
    Sequence("few.%04d.png", 2);
    Sequence("many.%04d.png", 8);
    Movie("few.mov", 2);
    Movie("many.mov", 8);
    struct Case {
        const char* what;
        const char* input;   // "%s" takes "few" or "many"
        const char* output;
    };
    const std::vector<Case> cases = {
        {"a sequence of files", "%s.####.png", "out-%s.####.png"},
        {"a movie", "%s.mov", "out-%s.mov"},
        {"a movie into files", "%s.mov", "frames-%s.####.png"},
        {"files into a movie", "%s.####.png", "seq-%s.mov"},
    };
    const auto named = [&](const char* form, const char* count) {
        std::string name = form;
        name.replace(name.find("%s"), 2, count);
        return Quoted(Path(name));
    };
    for (const char* threads : {"1", "3"})
        for (const Case& c : cases) {
            const auto started = [&](const char* count) {
                return Started("render " + named(c.input, count) + " -o " + named(c.output, count) +
                               " --contrast 30 -q --threads " + threads);
            };
            const int few = started("few"), many = started("many");
            EXPECT_EQ(few, many) << c.what << " at --threads " << threads;
            EXPECT_GT(few, 0) << c.what;
        }
}

}  // namespace
