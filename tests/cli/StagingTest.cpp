// Temporaries that a run killed outright leaves are swept by the next run into
// the same folder, and nothing else is: not a live run's, not another user's, not
// a name that only looks like one.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/cli/ToolFixture.h"

using namespace drelmo_test;

namespace {

class Sweep : public Tool {
public:
    void TearDown() override {
        for (pid_t child : children_) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        Tool::TearDown();
    }

    // The tool started with these arguments after --plugin, its output thrown away;
    // returns once the process runs the tool.
    pid_t Start(const std::vector<std::string>& args) {
        std::vector<std::string> all = {DRELMO_TOOL, "--plugin", DRELMO_MODULE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            execv(DRELMO_TOOL, argv.data());
            _exit(127);
        }
        EXPECT_GT(child, 0);
        children_.push_back(child);
        const std::string exe = "/proc/" + std::to_string(child) + "/exe";
        for (int i = 0; i < 10000; ++i) {  // up to 10 s on a slow machine
            std::error_code error;
            if (fs::read_symlink(exe, error).filename() == "drelmo") break;
            usleep(1000);
        }
        return child;
    }

    // Whether some process holds a lock on the file, as /proc/locks lists it:
    // looking does not take the lock, as trying it would.
    static bool Locked(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return false;
        const std::string inode = ":" + std::to_string(st.st_ino) + " ";
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
        return false;
    }

    // A process number that was in use and is not any more.
    static pid_t Ended() {
        const pid_t child = fork();
        if (child == 0) _exit(0);
        waitpid(child, nullptr, 0);
        return child;
    }

    std::vector<pid_t> children_;
};

std::string Temporary(const std::string& stem, pid_t pid, uint64_t n, const std::string& extension) {
    return "." + stem + ".drelmo-" + std::to_string(pid) + "-" + std::to_string(n) + extension;
}

// A movie render killed with SIGKILL leaves its temporary; the next image render
// into the folder removes it and says so. While the render lasts, its temporary
// stays.
TEST_F(Sweep, KilledRunsTemporaryGoesWithTheNextRun) {
    const std::string clip = Path("long.mkv");
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 300 "
                           "-c:v ffv1 -pix_fmt bgr0 '" + clip + "'").c_str()),
              0);
    const pid_t movie = Start({"render", clip, "-o", Path("out.mkv"), "--gamma", "1.7", "-q", "--threads", "1"});
    for (int i = 0; i < 120000 && TemporariesIn(dir_).empty(); ++i) usleep(1000);  // up to two minutes on a busy machine
    const std::string own = Temporary("out", movie, 0, ".mkv");
    ASSERT_EQ(TemporariesIn(dir_), std::vector<std::string>{own});
    // The render locks its temporary just after making it.
    for (int i = 0; i < 10000 && !Locked(Path(own)); ++i) usleep(1000);
    ASSERT_TRUE(Locked(Path(own)));
    // Held still, so that it lasts however slow the rest of the test is.
    ASSERT_EQ(kill(movie, SIGSTOP), 0);
    // The same file under the name a run on another machine would give it, whose
    // process this machine cannot see: its lock keeps it while the run lasts.
    const std::string remote = Temporary("remote", Ended(), 0, ".mkv");
    ASSERT_EQ(link(Path(own).c_str(), Path(remote).c_str()), 0);
    Write(Path("in.png"), 8, 8, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(8, 8, 255, false));
    const ToolRun during = Drelmo("render '" + Path("in.png") + "' -o '" + Path("during.png") + "' --contrast 20");
    EXPECT_EQ(during.status, 0) << during.err;
    ASSERT_EQ(waitpid(movie, nullptr, WNOHANG), 0) << "the movie ended before the test could look";
    EXPECT_EQ(during.err.find("removed"), std::string::npos) << during.err;

    kill(movie, SIGKILL);
    waitpid(movie, nullptr, 0);
    auto left = TemporariesIn(dir_);
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left, (std::vector<std::string>{own, remote})) << "the killed run should have left its temporary";
    const ToolRun run = Drelmo("render '" + Path("in.png") + "' -o '" + Path("out.png") + "' --contrast 20");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("removed 2 temporaries left in " + dir_.string() + " by runs that ended (" + own + ", " +
                           remote + ")"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Files(), (std::vector<std::string>{"during.png", "in.png", "long.mkv", "out.png"}));
}

// Of files named like temporaries, only those of this user whose run has ended
// (its process gone, or its number taken by another program) and whose lock no
// one holds are removed; -q removes them without a word.
TEST_F(Sweep, RemovesOnlyWhatEndedRunsLeft) {
    fs::create_directories(dir_ / "elsewhere");
    const std::string fifo = (dir_ / "elsewhere" / "in.png").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A live run, waiting for its input for as long as the test lasts.
    const pid_t live = Start({"render", fifo, "-o", (dir_ / "elsewhere" / "out.png").string(), "-q"});
    const pid_t ended = Ended();
    const pid_t other = getpid();  // alive, and not the tool

    const std::vector<std::string> stale = {
        Temporary("a", ended, 0, ".png"),       Temporary("b c", ended, 12, ""),
        Temporary("x.drelmo-1-2", ended, 3, ".tif"), Temporary("d", other, 0, ".exr"),
        Temporary("e", ended, 4294967295, ""),  Temporary(".hidden", ended, 0, "."),
    };
    const std::string deadPid = std::to_string(ended);
    std::vector<std::string> kept = {
        Temporary("live", live, 0, ".png"),
        Temporary("locked", ended, 0, ".png"),
        // Near misses.
        "out.drelmo-" + deadPid + "-0.png",
        ".drelmo-" + deadPid + "-0.png",
        Temporary("f", ended, 0, ".png.part"),
        ".f.drelmo-0" + deadPid + "-0.png",
        ".f.drelmo-" + deadPid + "-01.png",
        ".f.drelmo-" + deadPid + "-.png",
        ".f.drelmo--0.png",
        ".f.drelmo-" + deadPid + "-0x.png",
        ".f.drelmo-" + deadPid + ".png",
        ".f.dremlo-" + deadPid + "-0.png",
        ".f.drelmo-" + deadPid + "-4294967296.png",
        ".f.drelmo-99999999999-0.png",
        ".f.drelmo-0-0.png",
        "..drelmo-" + deadPid + "-0.png",
    };
    for (const std::string& name : stale) WriteText(dir_ / name, "stale");
    for (const std::string& name : kept) WriteText(dir_ / name, "kept");
    const std::string foreign = Temporary("foreign", ended, 0, ".png");
    if (geteuid() == 0) {
        WriteText(dir_ / foreign, "another user's");
        ASSERT_EQ(chown(Path(foreign).c_str(), 65534, 65534), 0);  // nobody
        kept.push_back(foreign);
    }
    const std::string link = Temporary("link", ended, 0, ".png"), folder = Temporary("folder", ended, 0, "");
    WriteText(dir_ / "pointed.png", "the file a link points to");
    fs::create_symlink("pointed.png", dir_ / link);
    fs::create_directory(dir_ / folder);
    kept.insert(kept.end(), {link, "pointed.png", folder, "elsewhere"});
    const int held = open(Path(Temporary("locked", ended, 0, ".png")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    Write(Path("in.png"), 8, 8, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(8, 8, 255, false));
    const ToolRun run = Drelmo("render '" + Path("in.png") + "' -o '" + Path("out.png") + "' -q");
    close(held);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    kept.insert(kept.end(), {"in.png", "out.png"});
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Files(), kept);
}

// Every command that writes sweeps its folder, once and with a count.
TEST_F(Sweep, EveryWritingCommandSweeps) {
    const pid_t ended = Ended();
    Write(Path("in.1.png"), 8, 8, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(8, 8, 255, false));
    Write(Path("in.2.png"), 8, 8, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(8, 8, 255, false));
    struct Case {
        const char* command;  // {dir} stands for the folder
        const char* folder;   // where it writes, under the test's folder
    };
    const Case cases[] = {{"render {dir}/in.#.png -o {dir}/out.#.png", ""},
                          {"curve -o {dir}/plot.png", ""},
                          {"curve --csv {dir}/points.csv", ""},
                          {"demo -o {dir}/demo", "demo"}};
    for (const Case& c : cases) {
        const fs::path into = *c.folder ? dir_ / c.folder : dir_;
        fs::create_directories(into);
        for (int n = 0; n < 5; ++n) WriteText(into / Temporary("old", ended, n, ".png"), "stale");
        std::string command = c.command;
        for (size_t at; (at = command.find("{dir}")) != std::string::npos;) command.replace(at, 5, dir_.string());
        const ToolRun run = Drelmo(command);
        EXPECT_EQ(run.status, 0) << command << ": " << run.err;
        const std::string said = "removed 5 temporaries left in " + into.string() + " by runs that ended (" +
                                 Temporary("old", ended, 0, ".png") + ", " + Temporary("old", ended, 1, ".png") + ", " +
                                 Temporary("old", ended, 2, ".png") + " and 2 more)";
        const size_t at = run.err.find(said);
        ASSERT_NE(at, std::string::npos) << command << ": " << run.err;
        EXPECT_EQ(run.err.find("removed", at + 1), std::string::npos) << command << ": said twice: " << run.err;
        EXPECT_EQ(TemporariesIn(into), std::vector<std::string>{}) << command;
    }
}

}  // namespace
