// What a movie's pictures go through on the way to the effect and back: chroma at
// its siting, levels beyond black and white, alpha. Clips are made with Debian's
// ffmpeg and what comes out is read back with it.
#include <cmath>
#include <cstdlib>

#include "tests/cli/MovieFixture.h"

using namespace drelmo_test;

namespace {

class MovieGrading : public MovieTool {
public:
    // A checksum of the decoded pictures, in their own pixel format unless one is given.
    std::string Pictures(const std::string& name, const std::string& filter = "") {
        return Output("ffmpeg -v error -i " + Quoted(Path(name)) + " -map 0:v " + (filter.empty() ? "" : "-vf " + filter) +
                      " -f md5 -");
    }
    ToolRun Render(const std::string& in, const std::string& out, const std::string& options) {
        const ToolRun run = Drelmo("render " + Quoted(Path(in)) + " -o " + Quoted(Path(out)) + " -q " + options);
        EXPECT_EQ(run.status, 0) << in << " " << options << "\n" << run.err;
        return run;
    }
    // The first plane's codes of the first frame, 10-bit samples.
    std::vector<int> Luma10(const std::string& name, size_t count) {
        const std::string bytes =
            Output("ffmpeg -v error -i " + Quoted(Path(name)) + " -frames:v 1 -f rawvideo -pix_fmt yuv444p10le -");
        std::vector<int> codes;
        for (size_t i = 0; i < count && 2 * i + 1 < bytes.size(); ++i)
            codes.push_back(int(uint8_t(bytes[2 * i])) | int(uint8_t(bytes[2 * i + 1])) << 8);
        return codes;
    }
};

// At neutral settings the output is the source, code for code, at every chroma
// subsampling and siting (the picture is soft enough that no colour's lightness
// leaves 0..1, beyond which the effect's curve moves it); and a graded frame is
// the same at any number of threads (the clip is three 64-row bands high).
struct Chroma {
    const char* format;
    const char* siting;
    const char* codec;  // of the source; the output is FFV1 at its pixel format
    const char* name;
};

void PrintTo(const Chroma& clip, std::ostream* out) { *out << clip.name; }

class MovieChroma : public MovieGrading, public ::testing::WithParamInterface<Chroma> {};

TEST_P(MovieChroma, StaysWhereTheSourceSitsIt) {
    const Chroma& c = GetParam();
    const std::string clip = std::string(c.name) + ".mkv";
    MakeFrom(clip, "testsrc2=size=160x136:rate=10,gblur=sigma=1",
             std::string("-frames:v 2 -c:v ") + c.codec + " -pix_fmt " + c.format + " -chroma_sample_location " + c.siting);
    // Both codecs decode to the pixel format they were given.
    const std::string lossless = std::string("--codec ffv1 --codec-opt pix_fmt=") + c.format + " ";
    const std::string source = Pictures(clip);
    Render(clip, "neutral.mkv", lossless);
    EXPECT_EQ(Pictures("neutral.mkv"), source);
    Render(clip, "one.mkv", lossless + "--contrast 30 --threads 1");
    Render(clip, "four.mkv", lossless + "--contrast 30 --threads 4");
    const std::string graded = Pictures("one.mkv");
    EXPECT_EQ(Pictures("four.mkv"), graded);
    EXPECT_NE(graded, source);
}

INSTANTIATE_TEST_SUITE_P(
    Sitings, MovieChroma,
    ::testing::Values(Chroma{"yuv444p10le", "left", "ffv1", "Ffv1444Left"}, Chroma{"yuv444p10le", "center", "ffv1", "Ffv1444Center"},
                      Chroma{"yuv422p10le", "left", "ffv1", "Ffv1422Left"}, Chroma{"yuv422p10le", "center", "ffv1", "Ffv1422Center"},
                      Chroma{"yuv420p10le", "unspecified", "ffv1", "Ffv1420Unspecified"},
                      Chroma{"yuv420p10le", "left", "ffv1", "Ffv1420Left"}, Chroma{"yuv420p10le", "topleft", "ffv1", "Ffv1420TopLeft"},
                      Chroma{"yuv444p", "left", "ffv1", "Ffv1444EightBitLeft"}, Chroma{"yuv422p", "topleft", "ffv1", "Ffv1422EightBitTopLeft"},
                      Chroma{"yuv420p", "center", "ffv1", "Ffv1420EightBitCenter"},
                      Chroma{"yuv420p", "topleft", "ffv1", "Ffv1420EightBitTopLeft"},
                      // x264 writes "left" for every chroma.
                      Chroma{"yuv444p", "left", "libx264 -crf 30", "X264444"}, Chroma{"yuv422p10le", "left", "libx264 -crf 30", "X264422"}),
    [](const ::testing::TestParamInfo<Chroma>& clip) { return std::string(clip.param.name); });

// A 10-bit ramp from code 4 to 1019, below black (64) to above white (940):
// in the float world, where deep video renders by default, every level reaches
// the effect and comes back as the effect maps it (as it maps the same values in
// a float image); in After Effects' 16-bit world, where the effect sees them held
// to black and white, a neutral render leaves them as they were.
TEST_F(MovieGrading, LevelsBeyondBlackAndWhiteReachTheEffectAndComeBack) {
    const int width = 1016;
    MakeFrom("ramp.mkv", "nullsrc=size=1016x2:rate=10",
         "-vf \"format=yuv444p10le,geq=lum='4+X':cb=512:cr=512\" -frames:v 1 -c:v ffv1");
    std::vector<int> ramp(width);
    for (int x = 0; x < width; ++x) ramp[size_t(x)] = 4 + x;
    ASSERT_EQ(Luma10("ramp.mkv", width), ramp);

    // The effect's own mapping of those levels, as a float image of grey.
    std::vector<float> grey(size_t(width) * 4, 1.0f);
    for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) grey[size_t(x) * 4 + size_t(c)] = float(ramp[size_t(x)] - 64) / 876.0f;
    Write(Path("ramp.exr"), width, 1, OIIO::TypeDesc::FLOAT, grey);
    ASSERT_EQ(Drelmo("render " + Quoted(Path("ramp.exr")) + " -o " + Quoted(Path("mapped.exr")) + " -q").status, 0);
    const std::vector<float> mapped = Read<float>(Path("mapped.exr"), OIIO::TypeDesc::FLOAT);
    ASSERT_EQ(mapped.size(), grey.size());

    Render("ramp.mkv", "float.mkv", "");
    const std::vector<int> graded = Luma10("float.mkv", width);
    ASSERT_EQ(graded.size(), size_t(width));
    for (int x = 0; x < width; ++x) {
        const double expected = std::clamp(std::nearbyint(double(mapped[size_t(x) * 4]) * 876.0 + 64.0), 0.0, 1023.0);
        EXPECT_NEAR(graded[size_t(x)], expected, 1.0) << "code " << ramp[size_t(x)];
    }
    EXPECT_LT(graded.front(), 64);
    EXPECT_GT(graded.back(), 940);

    for (const char* options : {"--blend-with-original 100", "--host ae", "--host premiere --depth 8"}) {
        Render("ramp.mkv", "kept.mkv", std::string(options));
        EXPECT_EQ(Luma10("kept.mkv", width), ramp) << options;
    }
}

// The effect never changes alpha: ProRes 4444's and an RGBA codec's come back
// exact, with the colour changed or not.
TEST_F(MovieGrading, AlphaIsTheSources) {
    const std::string pattern = "testsrc2=size=96x80:rate=10,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(7*X+3*Y,256)'";
    MakeFrom("prores.mov", pattern, "-frames:v 2 -c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le");
    MakeFrom("png.mov", pattern, "-frames:v 2 -c:v png -pix_fmt rgba64be");
    for (const char* clip : {"prores.mov", "png.mov"}) {
        const std::string alpha = Pictures(clip, "extractplanes=a");
        for (const char* options : {"", "--contrast 40 --pivot 90,100,110", "--host ae", "--host premiere --depth 8"}) {
            Render(clip, std::string("graded-") + clip, std::string(options));
            EXPECT_EQ(Pictures(std::string("graded-") + clip, "extractplanes=a"), alpha) << clip << " " << options;
        }
    }
}

}  // namespace
