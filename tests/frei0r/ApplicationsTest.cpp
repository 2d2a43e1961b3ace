// The bridge in the real applications from Debian's packages: ffmpeg, melt and
// gst-launch-1.0 render generated clips through it, and every frame must equal,
// byte for byte, what `drelmo render` makes of the same frames and settings as
// Premiere Pro in its 8-bit BGRA world.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/frei0r/Shell.h"

namespace {

namespace fs = std::filesystem;
using drelmo_test::Bytes;
using drelmo_test::Quote;

// A value of the effect's for x in 0..1 of the range min to max, as the bridge
// maps it, with every digit, so the tool receives the very same double.
std::string Mapped(double min, double max, double x) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", min + x * (max - min));
    return text;
}

class Applications : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef DRELMO_SANITIZED
        GTEST_SKIP() << "ffmpeg, melt and gst-launch-1.0 cannot load a module built with the sanitizer runtimes; "
                        "the bridge's own tests cover it in process";
#endif
        // A folder of this run's own, as the tool's tests have, so that two runs of
        // the suite at once do not write into each other's.
        dir_ = fs::path(::testing::TempDir()) /
               ("frei0r-" + std::to_string(getpid()) + "-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    // The folder stays after a failure, for its log and files.
    void TearDown() override {
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }

    // Runs a shell command in the test's folder with the bridge on frei0r's path
    // and a fresh GStreamer registry; its output goes to a log shown on failure.
    void Run(const std::string& command, const std::string& frei0rPath = DRELMO_FREI0R_FOLDER) {
        const fs::path log = dir_ / "log.txt";
        const std::string line = "cd " + Quote(dir_) + " && unset DRELMO_PLUGIN && FREI0R_PATH=" + Quote(frei0rPath) +
                                 " GST_REGISTRY=" + Quote(dir_ / "registry.bin") + " " + command + " >" +
                                 Quote(log) + " 2>&1";
        const int status = std::system(line.c_str());
        const auto text = Bytes(log);
        ASSERT_EQ(status, 0) << command << "\n" << std::string(text.begin(), text.end());
    }

    // frames PNG files in_1.png... of a moving test picture, and the same as raw BGRA.
    void MakeClip(int width, int height, int frames) {
        const std::string source = "-f lavfi -i testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                   ":rate=5 -frames:v " + std::to_string(frames);
        Run("ffmpeg -v error -y " + source + " -pix_fmt rgba in_%d.png");
        Run("ffmpeg -v error -y -framerate 5 -i in_%d.png -f rawvideo -pix_fmt bgra in.bgra");
        Run("ffmpeg -v error -y -framerate 5 -i in_%d.png -c:v ffv1 -pix_fmt bgra clip.mkv");
    }

    // The tool's render of frames first to last with these options, as raw pixels.
    void Reference(const std::string& options, const std::string& out, const std::string& format = "bgra",
                   int first = 1, int last = 0) {
        const std::string frames = last ? " --frames " + std::to_string(first) + "-" + std::to_string(last) : "";
        Run(std::string(DRELMO_TOOL) + " render in_%d.png -o ref_%d.png --host premiere -q" + frames + " " + options);
        Run("ffmpeg -v error -y -start_number " + std::to_string(first) + " -i ref_%d.png -f rawvideo -pix_fmt " +
            format + " " + out);
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename().string().rfind("ref_", 0) == 0) fs::remove(entry.path());
    }

    // melt's run of a command that writes `out`. melt itself, with no filter of
    // ours, now and then (a run in a few hundred, here) ends at once with status 0
    // before its consumer takes a frame, having written nothing; such a run is made
    // again, twice at most.
    void Melt(const std::string& command, const std::string& out) {
        std::error_code error;
        for (int run = 0; run < 3; ++run) {
            fs::remove(dir_ / out, error);
            Run(command);
            if (HasFatalFailure() || (fs::file_size(dir_ / out, error) > 0 && !error)) return;
        }
        ADD_FAILURE() << "melt wrote nothing three times over: " << command;
    }

    void ExpectSame(const std::string& result, const std::string& reference) {
        const auto a = Bytes(dir_ / result), b = Bytes(dir_ / reference);
        ASSERT_FALSE(b.empty()) << reference;
        ASSERT_EQ(a.size(), b.size()) << result << " against " << reference;
        size_t first = 0;
        while (first < a.size() && a[first] == b[first]) ++first;
        EXPECT_EQ(first, a.size()) << result << " differs from " << reference << " first at byte " << first;
    }

    fs::path dir_;
};

// Every parameter in frei0r's terms, and the same settings in the tool's.
const std::string ALL_X = "1|0.515625|0.125|0.1|0.75|#6b6b6b|0.5|0.25|0.125|0.25|y|n";
std::string AllOptions() {
    return "--quality 5 --offset " + Mapped(-5, 5, 0.515625) + " --gamma 1.25 --gain 1 --contrast 50 --pivot 107,107,107"
           " --contrast-width " + Mapped(double(0.001f), 1, 0.5) + " --shadows-rolloff 0.25 --highlights-rolloff 0.125"
           " --blend-with-original 25 --clamp-white-on-output=true --clamp-black-on-output=false";
}
const std::string SOME_X = "0.5|0.5|0.1|0.1|0.75";  // Quality to Contrast; the rest default

TEST_F(Applications, FfmpegRgbaAndBgraFramesEqualTheTools) {
    MakeClip(64, 48, 3);
    Reference(AllOptions(), "ref.rgba", "rgba");
    Reference(AllOptions(), "ref.bgra", "bgra");
    for (const std::string format : {"rgba", "bgra"}) {
        Run("ffmpeg -v error -y -framerate 5 -i in_%d.png -vf " + Quote("format=" + format + ",frei0r=drelmo:" + ALL_X) +
            " -f rawvideo -pix_fmt " + format + " out." + format);
        ExpectSame("out." + format, "ref." + format);
    }
}

TEST_F(Applications, FfmpegParametersGivenPartly) {
    MakeClip(64, 48, 2);
    Reference("--contrast 50", "ref.bgra");
    Run("ffmpeg -v error -y -framerate 5 -i in_%d.png -vf " + Quote("frei0r=drelmo:" + SOME_X) +
        " -f rawvideo -pix_fmt bgra out.bgra");
    ExpectSame("out.bgra", "ref.bgra");
}

// ffmpeg 5.1 loses the last rows of a frei0r filter's frames at widths that are not
// a multiple of 16; padding to one and cropping back gives the exact result.
TEST_F(Applications, FfmpegWidthNotAMultipleOf16ThroughPadAndCrop) {
    MakeClip(100, 40, 2);
    Reference(AllOptions(), "ref.bgra");
    Run("ffmpeg -v error -y -framerate 5 -i in_%d.png -vf " +
        Quote("pad=ceil(iw/16)*16:ih,frei0r=drelmo:" + ALL_X + ",crop=100:40:0:0") +
        " -f rawvideo -pix_fmt bgra out.bgra");
    ExpectSame("out.bgra", "ref.bgra");
}

// sendcmd changes Contrast from 50 to -50 at 0.4 s: frames 1 and 2 before, 3 and 4 after.
TEST_F(Applications, FfmpegSendcmdChangesAParameterMidClip) {
    MakeClip(64, 48, 4);
    Reference("--contrast 50", "before.bgra", "bgra", 1, 2);
    Reference("--contrast -50", "after.bgra", "bgra", 3, 4);
    {
        std::ofstream joined(dir_ / "ref.bgra", std::ios::binary);
        for (const char* part : {"before.bgra", "after.bgra"}) {
            const auto bytes = Bytes(dir_ / part);
            joined.write(bytes.data(), std::streamsize(bytes.size()));
        }
    }
    Run("ffmpeg -v error -y -framerate 5 -i in_%d.png -vf " +
        Quote("sendcmd=c='0.4 frei0r filter_params 0.5|0.5|0.1|0.1|0.25',frei0r=drelmo:" + SOME_X) +
        " -f rawvideo -pix_fmt bgra out.bgra");
    ExpectSame("out.bgra", "ref.bgra");
}

// melt with parameters by name, then on four threads with four instances, which
// see the frames out of order.
TEST_F(Applications, MeltByNameAndOnFourThreads) {
    MakeClip(64, 48, 8);
    {
        std::ofstream profile(dir_ / "profile.txt");
        profile << "description=64x48 at 5 fps\nframe_rate_num=5\nframe_rate_den=1\nwidth=64\nheight=48\n"
                   "progressive=1\nsample_aspect_num=1\nsample_aspect_den=1\ndisplay_aspect_num=4\n"
                   "display_aspect_den=3\ncolorspace=709\n";
    }
    Reference(AllOptions(), "ref.bgra");
    const std::string filter =
        "-filter frei0r.drelmo Quality=1 Offset=0.515625 Gamma=0.125 Gain=0.1 Contrast=0.75 Pivot=#6b6b6b "
        "'Contrast width=0.5' 'Shadows Rolloff=0.25' 'Highlights Rolloff=0.125' 'Blend with original=0.25' "
        "'Clamp white on output=1' 'Clamp black on output=0'";
    const std::string consumer = "-consumer avformat:out.bgra f=rawvideo vcodec=rawvideo pix_fmt=bgra "
                                 "mlt_image_format=rgba";
    // Never dropping a frame, as a consumer does by default when it is late.
    Melt("melt -quiet -profile profile.txt clip.mkv " + filter + " " + consumer + " real_time=-1", "out.bgra");
    ExpectSame("out.bgra", "ref.bgra");
    Melt("melt -quiet -profile profile.txt clip.mkv " + filter + " " + consumer + " real_time=-4", "out.bgra");
    ExpectSame("out.bgra", "ref.bgra");
}

TEST_F(Applications, GstreamerWithAFreshRegistry) {
    MakeClip(64, 48, 3);
    Reference(AllOptions(), "ref.bgra");
    const float pivot = 107 / 255.0f;
    char channel[32];
    std::snprintf(channel, sizeof channel, "%.9g", pivot);
    // The fresh registry is built from the few plugins the pipeline uses: scanning
    // all of Debian's would cost minutes on a machine short of page cache.
    const fs::path plugins = dir_ / "gst-plugins";
    fs::create_directories(plugins);
    for (const char* name : {"libgstcoreelements.so", "libgstrawparse.so", "libgstfrei0r.so"})
        fs::create_symlink(fs::path(DRELMO_GSTREAMER_PLUGINS) / name, plugins / name);
    Run("GST_PLUGIN_SYSTEM_PATH_1_0=" + Quote(plugins) + " gst-launch-1.0 -q filesrc location=in.bgra ! rawvideoparse width=64 height=48 format=bgra framerate=5/1 ! "
        "frei0r-filter-drelmo quality=1 offset=0.515625 gamma=0.125 gain=0.1 contrast=0.75 pivot-r=" +
        std::string(channel) + " pivot-g=" + channel + " pivot-b=" + channel +
        " contrast-width=0.5 shadows-rolloff=0.25 highlights-rolloff=0.125 blend-with-original=0.25 "
        "clamp-white-on-output=true clamp-black-on-output=false ! filesink location=out.bgra");
    ExpectSame("out.bgra", "ref.bgra");
}

// Installed, the bridge lies where frei0r hosts look and finds the effect in its
// own installed folder, with nothing configured.
TEST_F(Applications, TheInstalledBridgeFindsItsEffect) {
    MakeClip(64, 48, 2);
    Reference("--contrast 50", "ref.bgra");
    const fs::path prefix = dir_ / "prefix";
    Run("cmake --install " + Quote(DRELMO_BINARY_DIR) + " --prefix " + Quote(prefix));
    EXPECT_TRUE(fs::exists(prefix / "lib/frei0r-1/drelmo.so"));
    EXPECT_FALSE(fs::exists(prefix / "lib/frei0r-1/Drelmo.so"));
    EXPECT_TRUE(fs::exists(prefix / "lib/drelmo/Drelmo.so"));
    // Kdenlive is given the MLT filter, not this one, whose values it would misread.
    EXPECT_TRUE(fs::exists(prefix / "share/kdenlive/effects/drelmo.xml"));
    EXPECT_FALSE(fs::exists(prefix / "share/kdenlive/effects/frei0r_drelmo.xml"));
    Run("ffmpeg -v error -y -framerate 5 -i in_%d.png -vf " + Quote("frei0r=drelmo:" + SOME_X) +
            " -f rawvideo -pix_fmt bgra out.bgra",
        (prefix / "lib/frei0r-1").string());
    ExpectSame("out.bgra", "ref.bgra");
}

}  // namespace
