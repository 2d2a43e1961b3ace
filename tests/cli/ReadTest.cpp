// What the tool makes of the files it reads: damaged files fail their frame,
// every image of a file is rendered and kept with its names and formats, channels
// are found by their names, and the system's reasons reach the user.
#include <cstdio>

#include "tests/cli/ToolFixture.h"

using namespace drelmo_test;

namespace {

// Smooth colours, as a photograph has them, in [0.05, 0.95].
std::vector<float> Smooth(int width, int height, int channels) {
    std::vector<float> pixels(size_t(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                pixels[(size_t(y) * width + x) * channels + c] = 0.5f + 0.45f * std::sin(0.05f * x + 0.03f * y * (c + 1));
    return pixels;
}

OIIO::ImageSpec Spec(int width, int height, int channels, OIIO::TypeDesc type, const char* compression = nullptr) {
    OIIO::ImageSpec spec(width, height, channels, type);
    if (compression) spec.attribute("compression", compression);
    return spec;
}

struct DamageCase {
    const char* name;
    const char* file;
    OIIO::TypeDesc type;
    const char* compression;
    int bitsPerSample;  // 0: the type's
    bool cut;           // cut to half its size, or 400 bytes in its middle overwritten
    const char* says;   // the reader's reason, in part
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedInput : public Tool, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedInput, FailsItsFrameAndWritesNothing) {
    const DamageCase& c = GetParam();
    OIIO::ImageSpec spec = Spec(640, 480, 3, c.type, c.compression);
    if (c.bitsPerSample) spec.attribute("oiio:BitsPerSample", c.bitsPerSample);
    ASSERT_TRUE(WriteParts(Path(c.file), {spec}, {Smooth(640, 480, 3)}));
    std::string bytes = ReadText(Path(c.file));
    if (c.cut) {
        bytes.resize(bytes.size() / 2);
    } else {
        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 400; ++i) bytes[i] = char(bytes[i] ^ 0x5a);
    }
    WriteText(Path(c.file), bytes);
    const std::string out = Path(std::string("out.") + fs::path(c.file).extension().string().substr(1));
    const ToolRun run = Drelmo("render '" + Path(c.file) + "' -o '" + out + "' --contrast 20");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(Path(c.file) + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedInput,
    ::testing::Values(DamageCase{"TiffZipCut", "in.tif", OIIO::TypeDesc::UINT16, "zip", 0, true, "Read error"},
                      DamageCase{"TiffLzwOverwritten", "in.tif", OIIO::TypeDesc::UINT8, "lzw", 0, false, "TIFFRead"},
                      DamageCase{"TiffFloatCut", "in.tif", OIIO::TypeDesc::FLOAT, "zip", 0, true, "Read error"},
                      DamageCase{"JpegCut", "in.jpg", OIIO::TypeDesc::UINT8, nullptr, 0, true, "Premature end"},
                      DamageCase{"JpegOverwritten", "in.jpg", OIIO::TypeDesc::UINT8, nullptr, 0, false, "Corrupt JPEG"},
                      DamageCase{"Dpx10Cut", "in.dpx", OIIO::TypeDesc::UINT16, nullptr, 10, true, "cut short"},
                      DamageCase{"Dpx16Cut", "in.dpx", OIIO::TypeDesc::UINT16, nullptr, 0, true, "cut short"},
                      DamageCase{"PngCut", "in.png", OIIO::TypeDesc::UINT16, nullptr, 0, true, "end of file"},
                      DamageCase{"ExrCut", "in.exr", OIIO::TypeDesc::HALF, nullptr, 0, true, "end of file"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The system's reason for a file that cannot be opened, and the limit named for one
// too large to render.
TEST_F(Tool, NamesWhyAFileCannotBeRead) {
    fs::create_directories(dir_ / "folder.png");
    WriteText(Path("locked.png"), "x");
    fs::permissions(Path("locked.png"), fs::perms::none);
    // A header that promises 40000 x 30000 grey samples, and nothing after it.
    WriteText(Path("huge.pgm"), "P5\n40000 30000\n255\n");
    struct Case {
        const char* file;
        const char* says;
    };
    std::vector<Case> cases = {{"missing.png", "No such file or directory"},
                               {"folder.png", "Is a directory"},
                               {"huge.pgm", "too large: 40000x30000 with 1 channel; the tool renders up to 2^30"}};
    if (geteuid() != 0) cases.push_back({"locked.png", "Permission denied"});  // root reads anything
    for (const Case& c : cases) {
        const ToolRun run = Drelmo("render '" + Path(c.file) + "' -o '" + Path("out.png") + "'");
        EXPECT_EQ(run.status, 1) << c.file;
        EXPECT_NE(run.err.find(Path(c.file) + ": " + c.says), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(Path("out.png")));
    }
}

// Each image of the file as the tool renders a file holding it alone.
std::vector<ReadPart> RenderedAlone(Tool& tool, const std::vector<OIIO::ImageSpec>& specs,
                                    const std::vector<std::vector<float>>& pixels, const std::string& extension,
                                    const std::string& settings) {
    std::vector<ReadPart> parts;
    for (size_t i = 0; i < specs.size(); ++i) {
        const std::string in = tool.Path("alone" + std::to_string(i) + extension);
        const std::string out = tool.Path("alone-out" + std::to_string(i) + extension);
        EXPECT_TRUE(WriteParts(in, {specs[i]}, {pixels[i]}));
        const ToolRun run = tool.Drelmo("render '" + in + "' -o '" + out + "' " + settings);
        EXPECT_EQ(run.status, 0) << run.err;
        const auto read = ReadParts(out);
        EXPECT_EQ(read.size(), 1u);
        if (!read.empty()) parts.push_back(read[0]);
    }
    return parts;
}

// A two-part OpenEXR and a two-page TIFF keep both images, each rendered as if it
// were alone, with its name, channels, sample format and compression; a format of
// one image is refused.
TEST_F(Tool, EveryImageOfAFileIsRendered) {
    OIIO::ImageSpec beauty = Spec(32, 16, 4, OIIO::TypeDesc::HALF, "zip");
    beauty.channelnames = {"R", "G", "B", "A"};
    beauty.alpha_channel = 3;
    beauty.attribute("oiio:subimagename", "beauty");
    OIIO::ImageSpec specular = Spec(20, 10, 3, OIIO::TypeDesc::FLOAT, "piz");
    specular.attribute("oiio:subimagename", "specular");
    specular.full_width = 32;  // the parts of one file share its display window
    specular.full_height = 16;
    const std::vector<std::vector<float>> pixels = {Smooth(32, 16, 4), Smooth(20, 10, 3)};
    const std::string settings = "--contrast 30 --pivot 90,90,90";

    for (const std::string extension : {".exr", ".tif"}) {
        std::vector<OIIO::ImageSpec> specs = {beauty, specular};
        if (extension == ".tif")
            for (OIIO::ImageSpec& s : specs) s.set_format(OIIO::TypeDesc::UINT16);
        const std::string in = Path("parts" + extension), out = Path("parts-out" + extension);
        ASSERT_TRUE(WriteParts(in, specs, pixels));
        const ToolRun run = Drelmo("render '" + in + "' -o '" + out + "' " + settings);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto got = ReadParts(out);
        const auto alone = RenderedAlone(*this, specs, pixels, extension, settings);
        ASSERT_EQ(got.size(), 2u) << extension;
        ASSERT_EQ(alone.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(got[i].spec.width, specs[i].width);
            EXPECT_EQ(got[i].spec.channelnames, specs[i].channelnames);
            EXPECT_EQ(got[i].spec.format, specs[i].format) << extension << " image " << i;
            EXPECT_EQ(got[i].pixels, alone[i].pixels) << extension << " image " << i;
            EXPECT_NE(got[i].pixels, ReadParts(in)[i].pixels) << "rendered, not copied";
        }
        if (extension == ".exr") {
            EXPECT_EQ(got[0].spec.get_string_attribute("oiio:subimagename"), "beauty");
            EXPECT_EQ(got[1].spec.get_string_attribute("oiio:subimagename"), "specular");
            EXPECT_EQ(got[1].spec.get_string_attribute("compression"), "piz");
        }
    }
    const ToolRun single = Drelmo("render '" + Path("parts.exr") + "' -o '" + Path("one.png") + "'");
    EXPECT_EQ(single.status, 1);
    EXPECT_NE(single.err.find("holds 2 images"), std::string::npos) << single.err;
    EXPECT_FALSE(fs::exists(Path("one.png")));
}

// Channels by their names, and by position only where the names say nothing: each
// file renders as the RGBA file that holds its channels where they belong.
struct ChannelCase {
    const char* name;
    std::vector<std::string> channels;
    std::vector<int> slot;  // per channel: 0 red, 1 green, 2 blue, 3 alpha, 4 grey, -1 kept as it is
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class Channels : public Tool, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(Channels, AreFoundByName) {
    const ChannelCase& c = GetParam();
    const int w = 24, h = 12, n = int(c.channels.size());
    OIIO::ImageSpec spec = Spec(w, h, n, OIIO::TypeDesc::FLOAT);
    spec.channelnames = c.channels;
    spec.alpha_channel = -1;
    const std::vector<float> source = Smooth(w, h, n);
    // The same pixels as red, green, blue and alpha.
    OIIO::ImageSpec rgba = Spec(w, h, 4, OIIO::TypeDesc::FLOAT);
    rgba.alpha_channel = 3;
    std::vector<float> expanded(size_t(w) * h * 4);
    for (size_t p = 0; p < size_t(w) * h; ++p) {
        float* e = &expanded[p * 4];
        e[0] = e[1] = e[2] = 0.0f;
        e[3] = 1.0f;
        for (int ch = 0; ch < n; ++ch) {
            const int s = c.slot[size_t(ch)];
            if (s == 4) e[0] = e[1] = e[2] = source[p * n + ch];
            else if (s >= 0) e[s] = source[p * n + ch];
        }
    }
    ASSERT_TRUE(WriteParts(Path("in.exr"), {spec}, {source}));
    ASSERT_TRUE(WriteParts(Path("rgba.exr"), {rgba}, {expanded}));
    for (const char* name : {"in", "rgba"}) {
        const ToolRun run = Drelmo("render '" + Path(std::string(name) + ".exr") + "' -o '" +
                                   Path(std::string(name) + "-out.exr") + "' --contrast 40 --pivot 80,80,80");
        ASSERT_EQ(run.status, 0) << run.err;
    }
    const auto got = ReadParts(Path("in-out.exr")), want = ReadParts(Path("rgba-out.exr"));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(got[0].spec.channelnames, c.channels);
    for (size_t p = 0; p < size_t(w) * h; ++p)
        for (int ch = 0; ch < n; ++ch) {
            const int s = c.slot[size_t(ch)];
            const float expected = s < 0 ? source[p * n + ch] : want[0].pixels[p * 4 + (s == 4 ? 0 : s)];
            ASSERT_EQ(got[0].pixels[p * n + ch], expected) << "pixel " << p << " channel " << c.channels[size_t(ch)];
        }
}

INSTANTIATE_TEST_SUITE_P(Names, Channels,
                         ::testing::Values(ChannelCase{"RedGreen", {"R", "G"}, {0, 1}},
                                           ChannelCase{"GreyAlpha", {"Y", "A"}, {4, 3}},
                                           ChannelCase{"UnnamedPair", {"U", "V"}, {4, 3}},
                                           ChannelCase{"ColourAndDepth", {"R", "G", "B", "Z"}, {0, 1, 2, -1}}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
