// Movies into image sequences and back, against Debian's ffmpeg: the files' frames,
// numbers, depth and timecode.
#include <cmath>
#include <cstdlib>

#include "tests/cli/MovieFixture.h"

using namespace drelmo_test;

namespace {

class MovieSequences : public MovieTool {
public:
    // Frame `n` (from 1) of a movie as raw samples of the given pixel format.
    std::string FrameOf(const std::string& name, int n, const std::string& format) {
        return Output("ffmpeg -v error -i " + Quoted(Path(name)) + " -vf 'select=eq(n\\," + std::to_string(n - 1) +
                      ")' -frames:v 1 -f rawvideo -pix_fmt " + format + " -");
    }
    OIIO::ImageSpec SpecOf(const std::string& name) {
        auto in = OIIO::ImageInput::open(Path(name));
        EXPECT_TRUE(in) << name;
        return in ? in->spec() : OIIO::ImageSpec();
    }
    static std::string TimecodeOf(const OIIO::ImageSpec& spec) {
        const OIIO::ParamValue* p = spec.find_attribute("smpte:TimeCode", OIIO::TypeTimeCode);
        if (!p) return "";
        const uint32_t packed = static_cast<const uint32_t*>(p->data())[0];
        char text[16];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x", packed >> 24, (packed >> 16) & 0xff, (packed >> 8) & 0xff,
                      packed & 0x3f);
        return text;
    }
};

// Every frame becomes a file numbered as the movie's frame, at the movie's depth:
// an RGB movie's 8-bit frames are its pixels exactly, a 10-bit one's are 16-bit
// files or floats in OpenEXR, with the start timecode counted on frame by frame.
TEST_F(MovieSequences, AMovieBecomesAFileForEachFrame) {
    MakeFrom("rgb.mkv", "testsrc2=size=64x48:rate=24", "-frames:v 4 -c:v ffv1 -pix_fmt bgr0");
    ASSERT_EQ(Drelmo("render " + Quoted(Path("rgb.mkv")) + " -o " + Quoted(Path("rgb.#.png")) + " -q").status, 0);
    for (int n = 1; n <= 4; ++n) {
        const std::string file = "rgb." + std::to_string(n) + ".png";
        EXPECT_EQ(SpecOf(file).format, OIIO::TypeDesc::UINT8);
        EXPECT_EQ(SpecOf(file).nchannels, 3);
        const std::vector<uint8_t> pixels = Read<uint8_t>(Path(file), OIIO::TypeDesc::UINT8);
        EXPECT_TRUE(std::string(pixels.begin(), pixels.end()) == FrameOf("rgb.mkv", n, "rgb24")) << file;
    }

    MakeFrom("deep.mov", "testsrc2=size=64x48:rate=24",
         "-frames:v 5 -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le -timecode 01:00:00:00");
    struct Case {
        const char* pattern;
        const char* options;
        std::vector<std::string> files;
        OIIO::TypeDesc type;
    };
    const Case cases[] = {
        {"deep.####.exr", "", {"deep.0001.exr", "deep.0002.exr", "deep.0003.exr", "deep.0004.exr", "deep.0005.exr"},
         OIIO::TypeDesc::FLOAT},
        {"deep.%04d.dpx", "--frames 2-3", {"deep.0002.dpx", "deep.0003.dpx"}, OIIO::TypeDesc::UINT16},
        {"deep.#.tif", "--frames 5 --host ae", {"deep.5.tif"}, OIIO::TypeDesc::UINT16},
        {"half.#.exr", "--frames 1 -d half", {"half.1.exr"}, OIIO::TypeDesc::HALF},
    };
    for (const Case& c : cases) {
        const ToolRun run = Drelmo("render " + Quoted(Path("deep.mov")) + " -o " + Quoted(Path(c.pattern)) + " -q " + c.options);
        ASSERT_EQ(run.status, 0) << c.pattern << "\n" << run.err;
        for (const std::string& file : c.files) {
            const OIIO::ImageSpec spec = SpecOf(file);
            EXPECT_EQ(spec.format, c.type) << file;
            EXPECT_EQ(spec.nchannels, 3) << file;
            const int n = std::stoi(file.substr(file.find('.') + 1));
            if (spec.format != OIIO::TypeDesc::UINT16 || std::string(c.pattern).find("dpx") != std::string::npos) {
                EXPECT_EQ(TimecodeOf(spec), "01:00:00:0" + std::to_string(n - 1)) << file;
            }
        }
    }
    for (const char* missing : {"deep.0001.dpx", "deep.0004.dpx", "deep.1.tif"}) EXPECT_FALSE(fs::exists(Path(missing)));
}

// A 10-bit ramp from below black to above white comes into OpenEXR as values
// below 0 and above 1.
TEST_F(MovieSequences, FloatFilesKeepLevelsBeyondBlackAndWhite) {
    MakeFrom("ramp.mkv", "nullsrc=size=1016x2:rate=10", "-vf \"format=yuv444p10le,geq=lum='4+X':cb=512:cr=512\" -frames:v 1 -c:v ffv1");
    ASSERT_EQ(Drelmo("render " + Quoted(Path("ramp.mkv")) + " -o " + Quoted(Path("ramp.#.exr")) + " -q --blend-with-original 100")
                  .status,
              0);
    const std::vector<float> ramp = Read<float>(Path("ramp.1.exr"), OIIO::TypeDesc::FLOAT);
    ASSERT_EQ(ramp.size(), size_t(1016) * 2 * 3);
    EXPECT_NEAR(ramp[0], -60.0f / 876, 1e-5);
    EXPECT_NEAR(ramp[1015 * 3], 955.0f / 876, 1e-5);
}

// A frame's file is written whole or not at all, and a re-run with
// --skip-existing renders only the frames that are missing; a movie cut short
// fails at its first missing frame with the files before it written; choices
// for movies are refused for sequences.
TEST_F(MovieSequences, FilesAreWholeAndRunsResume) {
    MakeFrom("clip.mkv", "testsrc2=size=64x48:rate=10", "-frames:v 6 -c:v ffv1");
    ASSERT_EQ(Drelmo("render " + Quoted(Path("clip.mkv")) + " -o " + Quoted(Path("f.#.png")) + " -q --frames 1-3").status, 0);
    const auto written = fs::last_write_time(Path("f.2.png"));
    const ToolRun resumed = Drelmo("render " + Quoted(Path("clip.mkv")) + " -o " + Quoted(Path("f.#.png")) + " --skip-existing");
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("3 frames rendered into"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.err.find("3 there already (--skip-existing)"), std::string::npos) << resumed.err;
    EXPECT_EQ(fs::last_write_time(Path("f.2.png")), written);
    for (int n = 1; n <= 6; ++n) EXPECT_TRUE(fs::exists(Path("f." + std::to_string(n) + ".png"))) << n;
    EXPECT_TRUE(TemporariesIn(Path("")).empty());

    // Cut: only the first frames' packets are there.
    MakeFrom("long.mov", "testsrc2=size=64x48:rate=10", "-frames:v 20 -c:v prores_ks -movflags +faststart");
    const std::string bytes = ReadText(Path("long.mov"));
    WriteText(Path("cut.mov"), bytes.substr(0, bytes.size() / 2));
    const ToolRun cut = Drelmo("render " + Quoted(Path("cut.mov")) + " -o " + Quoted(Path("cut.#.png")));
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_NE(cut.err.find("frames written"), std::string::npos) << cut.err;
    EXPECT_TRUE(fs::exists(Path("cut.1.png")));
    EXPECT_TRUE(TemporariesIn(Path("")).empty());

    for (const char* options : {"--codec ffv1", "--keep-partial", "-d half"}) {
        const ToolRun run = Drelmo("render " + Quoted(Path("clip.mkv")) + " -o " + Quoted(Path("g.#.png")) + " " + options);
        EXPECT_EQ(run.status, 2) << options;
        EXPECT_FALSE(fs::exists(Path("g.1.png"))) << options;
    }
}

// An image sequence becomes a movie at the frame rate asked for (24 unless said),
// in the container's usual codec at the frames' depth: FFV1 keeps 8-bit RGB and
// alpha exactly, QuickTime gets ProRes 4444, and the first file's timecode is the
// movie's start.
TEST_F(MovieSequences, ASequenceBecomesAMovie) {
    MakeFrom("in.%d.png", "testsrc2=size=64x48:rate=24,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='4*X'",
         "-frames:v 4");
    const ToolRun run = Drelmo("render " + Quoted(Path("in.#.png")) + " -o " + Quoted(Path("rgba.mkv")));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("24 frames a second"), std::string::npos) << run.err;
    const std::string probe = Output("ffprobe -v error -show_entries stream=codec_name,pix_fmt,r_frame_rate -of compact " +
                                     Quoted(Path("rgba.mkv")));
    EXPECT_EQ(probe, "stream|codec_name=ffv1|pix_fmt=bgra|r_frame_rate=24/1\n");
    for (int n = 1; n <= 4; ++n) {
        const std::vector<uint8_t> pixels = Read<uint8_t>(Path("in." + std::to_string(n) + ".png"), OIIO::TypeDesc::UINT8);
        EXPECT_TRUE(std::string(pixels.begin(), pixels.end()) == FrameOf("rgba.mkv", n, "rgba")) << n;
    }

    // Float files with a timecode, from a movie, and back into one.
    MakeFrom("deep.mov", "testsrc2=size=64x48:rate=25",
         "-frames:v 3 -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le -timecode 10:00:00:00");
    ASSERT_EQ(Drelmo("render " + Quoted(Path("deep.mov")) + " -o " + Quoted(Path("deep.####.exr")) + " -q").status, 0);
    ASSERT_EQ(Drelmo("render " + Quoted(Path("deep.####.exr")) + " -o " + Quoted(Path("again.mov")) +
                     " -q --frame-rate 25 --frames 2-3")
                  .status,
              0);
    EXPECT_EQ(Output("ffprobe -v error -show_entries stream=codec_name,profile,r_frame_rate,nb_frames:stream_tags=timecode "
                     "-of compact -select_streams v " + Quoted(Path("again.mov"))),
              "stream|codec_name=prores|profile=4444|r_frame_rate=25/1|nb_frames=2|tag:timecode=10:00:00:01\n");
    ASSERT_EQ(Drelmo("render " + Quoted(Path("deep.####.exr")) + " -o " + Quoted(Path("ntsc.mkv")) +
                     " -q --frame-rate 30000/1001")
                  .status,
              0);
    EXPECT_EQ(Output("ffprobe -v error -show_entries stream=pix_fmt,r_frame_rate -of compact " + Quoted(Path("ntsc.mkv"))),
              "stream|pix_fmt=gbrp16le|r_frame_rate=30000/1001\n");
}

// A movie cannot skip a frame: one that is missing or of another size fails the
// movie with nothing written, or with --keep-partial the frames before it; rates
// and options that make no sense are refused first.
TEST_F(MovieSequences, ASequenceWithHolesFailsWhole) {
    MakeFrom("in.%d.png", "testsrc2=size=64x48:rate=24", "-frames:v 5");
    fs::remove(Path("in.3.png"));
    struct Case {
        const char* options;
        int status;
        const char* says;
        bool written;
    };
    const Case cases[] = {
        {"--frames 1-5", 1, "frame 3: ", false},
        {"--frames 1-5 --keep-partial", 1, "frame 3: ", true},
        {"--frame-rate 0", 2, "--frame-rate: '0' is no frame rate", false},
        {"-d half", 2, "-d and --compression are for image files", false},
    };
    for (const Case& c : cases) {
        fs::remove(Path("out.mkv"));
        const ToolRun run = Drelmo("render " + Quoted(Path("in.#.png")) + " -o " + Quoted(Path("out.mkv")) + " " + c.options);
        EXPECT_EQ(run.status, c.status) << c.options << "\n" << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(fs::exists(Path("out.mkv")), c.written) << c.options;
        if (c.written) {
            EXPECT_EQ(Output("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                             Quoted(Path("out.mkv"))),
                      "2\n");
        }
        EXPECT_TRUE(TemporariesIn(Path("")).empty()) << c.options;
    }
    MakeFrom("small.%d.png", "testsrc2=size=32x48:rate=24", "-frames:v 1");
    fs::copy_file(Path("small.1.png"), Path("in.3.png"));
    const ToolRun sized = Drelmo("render " + Quoted(Path("in.#.png")) + " -o " + Quoted(Path("out.mkv")));
    EXPECT_EQ(sized.status, 1);
    EXPECT_NE(sized.err.find("is 32x48, not the movie's 64x48"), std::string::npos) << sized.err;
    const ToolRun rate = Drelmo("render " + Quoted(Path("in.1.png")) + " -o " + Quoted(Path("one.png")) + " --frame-rate 25");
    EXPECT_EQ(rate.status, 2);
}

}  // namespace
