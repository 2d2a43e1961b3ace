// What the tests of the drelmo executable share: a scratch folder per test, a way
// to run the tool and collect what it says, and small image files of known content.
#pragma once

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace drelmo_test {

namespace fs = std::filesystem;

struct ToolRun {
    int status;
    std::string out, err;
};

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Tool : public ::testing::Test {
public:
    void SetUp() override {
        // One folder per test, named after it: a parameterised test's name has a '/'.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = fs::path(testing::TempDir()) / ("drelmo-tool-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // The folder stays after a failure, for what the tool left in it.
    void TearDown() override {
        if (HasFailure()) std::cerr << "the test's files are kept in " << dir_.string() << "\n";
        else fs::remove_all(dir_);
    }

    ToolRun Drelmo(const std::string& args) { return Shell("", args); }
    // The tool run by the shell after `before` (such as a ulimit).
    ToolRun Shell(const std::string& before, const std::string& args) {
        const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
        const std::string command = before + " '" + DRELMO_TOOL + "' --plugin '" + DRELMO_MODULE + "' " + args +
                                    " > '" + out.string() + "' 2> '" + err.string() + "' < /dev/null";
        const int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(out), ReadText(err)};
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // Files the tool left, ignoring its own captured output.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename() != "stdout.txt" && entry.path().filename() != "stderr.txt")
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

// An RGBA image of varied colours and alphas in the given sample type.
template <typename T>
inline std::vector<T> VariedSamples(int width, int height, double max, bool isFloat) {
    std::mt19937 random(11);
    std::vector<T> samples(size_t(width) * height * 4);
    for (T& s : samples) {
        const double u = std::uniform_real_distribution<double>(isFloat ? -0.1 : 0, isFloat ? 1.4 : 1)(random);
        s = static_cast<T>(isFloat ? u : std::floor(u * (max + 1) > max ? max : u * (max + 1)));
    }
    return samples;
}

template <typename T>
void Write(const std::string& path, int width, int height, OIIO::TypeDesc type, const std::vector<T>& samples) {
    OIIO::ImageSpec spec(width, height, 4, type);
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, spec) && out->write_image(type, samples.data()) && out->close());
}

template <typename T>
std::vector<T> Read(const std::string& path, OIIO::TypeDesc type) {
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    EXPECT_TRUE(in) << path;
    if (!in) return {};
    std::vector<T> samples(size_t(in->spec().width) * in->spec().height * in->spec().nchannels);
    EXPECT_TRUE(in->read_image(0, 0, 0, in->spec().nchannels, type, samples.data()));
    return samples;
}


inline void WriteText(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Temporaries the tool left in a folder.
inline std::vector<std::string> TemporariesIn(const fs::path& folder) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".drelmo-") != std::string::npos)
            left.push_back(entry.path().filename().string());
    return left;
}

// One image of a file, read as float.
struct ReadPart {
    OIIO::ImageSpec spec;
    std::vector<float> pixels;
};

// Every image of a file; empty when it cannot be read whole.
inline std::vector<ReadPart> ReadParts(const std::string& path) {
    std::vector<ReadPart> parts;
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) {
        OIIO::geterror();
        return parts;
    }
    for (int s = 0; in->seek_subimage(s, 0); ++s) {
        ReadPart part{in->spec(), {}};
        part.pixels.resize(size_t(part.spec.width) * part.spec.height * part.spec.nchannels);
        if (!in->read_image(s, 0, 0, part.spec.nchannels, OIIO::TypeDesc::FLOAT, part.pixels.data()) || in->has_error())
            return {};
        parts.push_back(std::move(part));
    }
    in->geterror();
    return parts;
}

// Writes one image per spec, each filled from its float samples.
inline bool WriteParts(const std::string& path, std::vector<OIIO::ImageSpec> specs,
                       const std::vector<std::vector<float>>& pixels) {
    auto out = OIIO::ImageOutput::create(path);
    if (!out) return false;
    bool ok = specs.size() == 1 ? out->open(path, specs[0]) : out->open(path, int(specs.size()), specs.data());
    for (size_t i = 0; ok && i < specs.size(); ++i) {
        if (i > 0) ok = out->open(path, specs[i], OIIO::ImageOutput::AppendSubimage);
        ok = ok && out->write_image(OIIO::TypeDesc::FLOAT, pixels[i].data());
    }
    return out->close() && ok;
}

}  // namespace drelmo_test
