// The MLT filter: its properties read into the simulated host in the effect's own
// units (in process), and the module in Debian's melt, where every frame must equal,
// byte for byte, what `drelmo render` makes of the same frames and settings as
// Premiere Pro in its 8-bit world: every parameter set, animated, held to its
// range, and on four threads; the metadata found and the effect missing.
#include <gtest/gtest.h>

extern "C" {
#include <framework/mlt.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "frei0r/Bridge.h"
#include "mlt/Description.h"
#include "mlt/Filter.h"
#include "tests/frei0r/Shell.h"

namespace {

namespace fs = std::filesystem;
using drelmo_test::Bytes;
using drelmo_test::Quote;
using drelmo_frei0r::Frei0rParam;

const drelmo_frei0r::Library& TheLibrary() {
    static const drelmo_frei0r::Library library(DRELMO_MODULE);
    return library;
}

const Frei0rParam& Named(const std::string& property) {
    for (const Frei0rParam& p : TheLibrary().Params())
        if (drelmo_mlt::PropertyName(p) == property) return p;
    throw std::runtime_error("no parameter " + property);
}

// Properties as an application leaves them on a filter, with a profile for the
// keyframes' times.
class Properties : public ::testing::Test {
protected:
    void SetUp() override {
        profile_ = mlt_profile_init(nullptr);
        properties_ = mlt_properties_new();
        mlt_properties_set_data(properties_, "_profile", profile_, 0, nullptr, nullptr);
        host_ = std::make_unique<hostsim::SimulatedHost>(
            hostsim::HostApp::PremierePro, TheLibrary().Module(), 1);
        host_->GlobalSetup();
        host_->ParamsSetup();
    }
    void TearDown() override {
        mlt_properties_close(properties_);
        mlt_profile_close(profile_);
    }

    // The store after reading the properties at position of a 100-frame filter.
    const hostsim::ParamStore& Read(mlt_position position = 0) {
        drelmo_mlt::ReadValues(properties_, position, 100, TheLibrary().Params(), host_->Params());
        return host_->Params();
    }
    const PF_ParamDef& Current(const std::string& property) {
        return Read().Find(hostsim::ParamRef::Slot(Named(property).slot)).current;
    }

    mlt_profile profile_ = nullptr;
    mlt_properties properties_ = nullptr;
    std::unique_ptr<hostsim::SimulatedHost> host_;
};

TEST_F(Properties, PropertyNamesFollowTheDeclaredNames) {
    std::vector<std::string> names;
    for (const Frei0rParam& p : TheLibrary().Params()) names.push_back(drelmo_mlt::PropertyName(p));
    const std::vector<std::string> expected = {"quality", "offset", "gamma", "gain", "contrast", "pivot",
                                               "contrast_width", "shadows_rolloff", "highlights_rolloff",
                                               "blend_with_original", "clamp_white_on_output",
                                               "clamp_black_on_output"};
    EXPECT_EQ(names, expected);
}

TEST_F(Properties, UnsetPropertiesGiveTheDeclaredDefaults) {
    const hostsim::ParamStore& store = Read();
    for (const Frei0rParam& p : TheLibrary().Params()) {
        SCOPED_TRACE(p.name);
        const PF_ParamDef& current = store.Find(hostsim::ParamRef::Slot(p.slot)).current;
        switch (p.kind) {
            case drelmo_frei0r::Kind::Slider: EXPECT_EQ(current.u.fs_d.value, p.dephault); break;
            case drelmo_frei0r::Kind::Percent: EXPECT_EQ(current.u.fd.value, std::lround(p.dephault * 65536)); break;
            case drelmo_frei0r::Kind::Choice: EXPECT_EQ(current.u.pd.value, p.dephault); break;
            case drelmo_frei0r::Kind::Switch: EXPECT_EQ(current.u.bd.value, p.dephault); break;
            case drelmo_frei0r::Kind::Colour:
                EXPECT_EQ(current.u.cd.value.red, p.defaultColour.red);
                EXPECT_EQ(current.u.cd.value.blue, p.defaultColour.blue);
                break;
        }
    }
}

// Each value as an application writes it, and what the effect receives.
struct Case {
    const char* property;
    const char* text;
    double expected;  // sliders their value, percent in percent, choices and switches as numbers
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.property << "=" << c.text; }

class Values : public Properties, public ::testing::WithParamInterface<Case> {};

TEST_P(Values, ReachTheEffectInItsOwnUnits) {
    const Case& c = GetParam();
    mlt_properties_set(properties_, c.property, c.text);
    const Frei0rParam& p = Named(c.property);
    const PF_ParamDef& current = Current(c.property);
    switch (p.kind) {
        case drelmo_frei0r::Kind::Slider: EXPECT_EQ(current.u.fs_d.value, c.expected); break;
        case drelmo_frei0r::Kind::Percent: EXPECT_EQ(current.u.fd.value, std::lround(c.expected * 65536)); break;
        case drelmo_frei0r::Kind::Choice: EXPECT_EQ(current.u.pd.value, c.expected); break;
        case drelmo_frei0r::Kind::Switch: EXPECT_EQ(current.u.bd.value, c.expected); break;
        case drelmo_frei0r::Kind::Colour: FAIL() << "colours have their own test";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Values, ::testing::Values(
    Case{"contrast", "40", 40}, Case{"contrast", "0=40", 40},          // Kdenlive writes one keyframe
    Case{"contrast", "-100", -100}, Case{"contrast", "250", 100},      // held to the range
    Case{"contrast", "-1e9", -100}, Case{"contrast", "nan", 0},        // NaN is the default
    Case{"offset", "-2.5", -2.5}, Case{"gamma", "0", 0}, Case{"gain", "10", 10}, Case{"gain", "11", 10},
    Case{"contrast_width", "0", double(0.001f)}, Case{"contrast_width", "0.5", 0.5},
    Case{"shadows_rolloff", "0.25", 0.25}, Case{"highlights_rolloff", "2", 1},
    Case{"blend_with_original", "25", 25}, Case{"blend_with_original", "100", 100},
    Case{"blend_with_original", "-3", 0},
    Case{"quality", "1", 1}, Case{"quality", "5", 5}, Case{"quality", "2.4", 2}, Case{"quality", "2.5", 3},
    Case{"quality", "0", 1}, Case{"quality", "9", 5},
    Case{"clamp_white_on_output", "1", 1}, Case{"clamp_white_on_output", "0", 0},
    Case{"clamp_black_on_output", "1", 1}));

TEST_F(Properties, ColoursInEveryFormOfMlt) {
    for (const char* text : {"#6b6b6b", "#ff6b6b6b", "0x6b6b6bff", "0x6b6b6b00"}) {
        SCOPED_TRACE(text);
        mlt_properties_set(properties_, "pivot", text);
        const PF_Pixel c = Current("pivot").u.cd.value;
        EXPECT_EQ(c.red, 107);
        EXPECT_EQ(c.green, 107);
        EXPECT_EQ(c.blue, 107);
        EXPECT_EQ(c.alpha, 255);  // the effect's colours are opaque
    }
}

TEST_F(Properties, KeyframesAreReadAtTheFramesPosition) {
    mlt_properties_set(properties_, "contrast", "0=0;10=50;20=-50");
    mlt_properties_set(properties_, "quality", "0=1;10|=4");  // a held keyframe type
    const auto contrast = [&](mlt_position at) {
        return Read(at).Find(hostsim::ParamRef::Slot(Named("contrast").slot)).current.u.fs_d.value;
    };
    EXPECT_EQ(contrast(0), 0);
    EXPECT_EQ(contrast(5), 25);
    EXPECT_EQ(contrast(10), 50);
    EXPECT_EQ(contrast(15), 0);
    EXPECT_EQ(contrast(30), -50);
    EXPECT_EQ(Read(12).Find(hostsim::ParamRef::Slot(Named("quality").slot)).current.u.pd.value, 4);
}

TEST(Description, KdenliveAndMetadataNameEveryPropertyWithItsDefault) {
    const std::string xml = drelmo_mlt::KdenliveXml(TheLibrary().Params());
    const std::string yaml = drelmo_mlt::MetadataYaml(TheLibrary().Params());
    for (const Frei0rParam& p : TheLibrary().Params()) {
        const std::string name = drelmo_mlt::PropertyName(p), dephault = drelmo_mlt::DefaultText(p);
        EXPECT_NE(xml.find("name=\"" + name + "\" default=\"" + dephault + "\""), std::string::npos) << name;
        EXPECT_NE(yaml.find("identifier: " + name + "\n"), std::string::npos) << name;
    }
    EXPECT_NE(xml.find("min=\"-100\" max=\"100\""), std::string::npos);
    EXPECT_NE(xml.find("min=\"0.001\" max=\"1\" decimals=\"3\""), std::string::npos);
    EXPECT_NE(xml.find("suffix=\"%\""), std::string::npos);
}

// melt, Debian's, with the build's module folder as its repository.
class Melt : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef DRELMO_SANITIZED
        GTEST_SKIP() << "melt cannot load a module built with the sanitizer runtimes; the filter's reading of its "
                        "properties is tested in process";
#endif
        dir_ = fs::path(::testing::TempDir()) /
               ("mlt-" + std::to_string(getpid()) + "-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "profile.txt")
            << "description=64x48 at 25 fps\nframe_rate_num=25\nframe_rate_den=1\nwidth=64\nheight=48\n"
               "progressive=1\nsample_aspect_num=1\nsample_aspect_den=1\ndisplay_aspect_num=4\n"
               "display_aspect_den=3\ncolorspace=709\n";
        Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 6 -pix_fmt rgba in_%d.png");
        Run("ffmpeg -v error -y -framerate 25 -i in_%d.png -c:v ffv1 -pix_fmt bgra clip.mkv");
    }
    void TearDown() override {
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }

    // A shell command in the test's folder with the build's module folder as MLT's;
    // returns its output, and its status in *status (or fails the test when not 0).
    std::string Run(const std::string& command, const std::string& environment = "", int* status = nullptr) {
        const fs::path log = dir_ / "log.txt";
        const std::string line = "cd " + Quote(dir_) + " && unset DRELMO_PLUGIN && MLT_REPOSITORY=" +
                                 Quote(DRELMO_MLT_FOLDER) + " " + environment + " " + command + " >" + Quote(log) +
                                 " 2>&1";
        const int code = std::system(line.c_str());
        const auto text = Bytes(log);
        const std::string output(text.begin(), text.end());
        if (status) *status = code;
        else EXPECT_EQ(code, 0) << command << "\n" << output;
        return output;
    }

    // melt's render of the clip through the filter with these properties, as RGBA:
    // on one thread unless extra says otherwise, and never dropping a frame (by
    // default a consumer drops those it is late for, as on a busy machine).
    // melt now and then (a run in thirty or so, here) ends at once with status 0,
    // having written nothing and said nothing, before its consumer starts; such a
    // run is made again, twice at most.
    std::string MeltRender(const std::string& properties, const std::string& extra = "real_time=-1",
                           const std::string& environment = "") {
        const std::string command = "melt -quiet -profile profile.txt clip.mkv -filter drelmo " + properties +
                                    " -consumer avformat:out.rgba f=rawvideo vcodec=rawvideo pix_fmt=rgba "
                                    "mlt_image_format=rgba " + extra;
        std::string said;
        std::error_code error;
        for (int run = 0; run < 3; ++run) {
            fs::remove(dir_ / "out.rgba", error);
            said = Run(command, environment);
            if (fs::file_size(dir_ / "out.rgba", error) > 0 && !error) return said;
        }
        ADD_FAILURE() << "melt wrote nothing three times over: " << command << "\n" << said;
        return said;
    }

    // The tool's render of frames first to last with these options, as RGBA.
    void Reference(const std::string& options, const std::string& out, int first = 1, int last = 6) {
        Run(std::string(DRELMO_TOOL) + " render in_%d.png -o ref_%d.png --host premiere --depth 8 -q --frames " +
            std::to_string(first) + "-" + std::to_string(last) + " " + options);
        Run("ffmpeg -v error -y -start_number " + std::to_string(first) + " -i ref_%d.png -frames:v " +
            std::to_string(last - first + 1) + " -f rawvideo -pix_fmt rgba " + out);
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename().string().rfind("ref_", 0) == 0) fs::remove(entry.path());
    }

    void ExpectSame(const std::vector<char>& a, const std::vector<char>& b, const std::string& what) {
        ASSERT_FALSE(b.empty()) << what;
        ASSERT_EQ(a.size(), b.size()) << what;
        size_t first = 0;
        while (first < a.size() && a[first] == b[first]) ++first;
        EXPECT_EQ(first, a.size()) << what << " differs first at byte " << first;
    }
    void ExpectSame(const std::string& result, const std::string& reference) {
        ExpectSame(Bytes(dir_ / result), Bytes(dir_ / reference), result + " against " + reference);
    }

    fs::path dir_;
};

TEST_F(Melt, AtItsDefaultsThePictureIsUnchanged) {
    MeltRender("");
    Run("ffmpeg -v error -y -i in_%d.png -f rawvideo -pix_fmt rgba in.rgba");
    ExpectSame("out.rgba", "in.rgba");
}

// Every parameter away from its default, in the effect's own units; then the same on
// four threads, whose renders overlap and see frames out of order.
TEST_F(Melt, EveryParameterEqualsTheTool) {
    const std::string properties = "quality=5 offset=0.15625 gamma=1.25 gain=1.5 contrast=50 pivot=#6b6b6b "
                                   "contrast_width=0.5 shadows_rolloff=0.25 highlights_rolloff=0.125 "
                                   "blend_with_original=25 clamp_white_on_output=1 clamp_black_on_output=0";
    Reference("--quality 5 --offset 0.15625 --gamma 1.25 --gain 1.5 --contrast 50 --pivot 107,107,107 "
              "--contrast-width 0.5 --shadows-rolloff 0.25 --highlights-rolloff 0.125 --blend-with-original 25 "
              "--clamp-white-on-output=true --clamp-black-on-output=false",
              "ref.rgba");
    MeltRender(properties);
    ExpectSame("out.rgba", "ref.rgba");
    MeltRender(properties, "real_time=-4");
    ExpectSame("out.rgba", "ref.rgba");
}

// Contrast from 0 at frame 0 to 50 at frame 5: frame k (from 0) has 10 k.
TEST_F(Melt, AnimatedContrastFollowsItsKeyframes) {
    MeltRender("'contrast=0=0;5=50'");
    std::vector<char> expected;
    for (int k = 0; k < 6; ++k) {
        Reference("--contrast " + std::to_string(10 * k), "ref.rgba", k + 1, k + 1);
        const auto frame = Bytes(dir_ / "ref.rgba");
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    ExpectSame(Bytes(dir_ / "out.rgba"), expected, "the animated render");
}

TEST_F(Melt, ValuesOutsideTheirRangesAreHeldToThem) {
    Reference("--contrast 100 --gain 10 --quality 1", "ref.rgba");
    MeltRender("contrast=400 gain=1e6 quality=-3");
    ExpectSame("out.rgba", "ref.rgba");
}

TEST_F(Melt, TheMetadataListsEveryProperty) {
    const std::string metadata = Run("melt -query filter=drelmo");
    for (const Frei0rParam& p : TheLibrary().Params())
        EXPECT_NE(metadata.find("identifier: " + drelmo_mlt::PropertyName(p)), std::string::npos) << p.name;
}

// An effect that cannot be loaded: the filter is not made, MLT's log says why, and
// melt renders the clip as it is.
TEST_F(Melt, AnEffectThatCannotBeLoadedIsNamedWithTheReason) {
    std::ofstream(dir_ / "broken.so") << "not a module";
    int status = 0;
    const std::string output = Run("melt -profile profile.txt clip.mkv -filter drelmo contrast=40 "
                                   "-consumer avformat:out.rgba f=rawvideo vcodec=rawvideo pix_fmt=rgba "
                                   "mlt_image_format=rgba",
                                   "DRELMO_PLUGIN=" + Quote((dir_ / "broken.so").string()), &status);
    EXPECT_NE(output.find("drelmo: " + (dir_ / "broken.so").string() + ": not a loadable effect module"),
              std::string::npos) << output;
    Run("ffmpeg -v error -y -i in_%d.png -f rawvideo -pix_fmt rgba in.rgba");
    ExpectSame("out.rgba", "in.rgba");
}

}  // namespace
