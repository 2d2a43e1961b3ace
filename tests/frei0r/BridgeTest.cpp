// The bridge in process: what it declares to frei0r hosts, how 0..1 values become
// the effect's values, that its renders are the simulated host's own, and bad input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "frei0r/Bridge.h"
#include "tests/frei0r/Frei0rFixture.h"

namespace {

using drelmo_frei0r::Instance;
using drelmo_frei0r::Library;
using frei0r_test::Bridge;
using frei0r_test::Declared;
using hostsim::ParamRef;

// Both constants are fed to the bridge as bad values. NaN is also what Current answers for a kind
// of parameter it does not know; it equals nothing, itself included, so such a case fails its
// EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

std::shared_ptr<const Library> TheLibrary() {
    // Made on the first call and kept until the process ends, so the tests that build an Instance
    // or a simulated host directly share one loaded module.
    static auto library = std::make_shared<const Library>(DRELMO_MODULE);
    return library;
}

// BGRA pixels of every kind: ramps through all codes, black, white, alpha 0 and 255.
std::vector<uint32_t> Frame(unsigned width, unsigned height, uint32_t seed = 1) {
    std::vector<uint32_t> pixels(size_t(width) * height);
    uint32_t state = seed;
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so one seed gives the same frame on every run and
        // the result can be compared byte for byte.
        state = state * 1664525u + 1013904223u;
        // The test for 7 comes first: i = 7 gives 0x00070707, i = 11 gives 0x00FFFFFF, but i = 77
        // gives the grey 0x004D4D4D. Past 255 the product carries into alpha: i = 259 gives
        // 0x01040403.
        pixels[i] = i % 7 == 0 ? uint32_t(i * 0x010101u) : i % 11 == 0 ? 0x00FFFFFFu : state;
    }
    return pixels;
}

// The same frame rendered by a simulated Premiere Pro in worlds of its own.
std::vector<uint32_t> HostRender(const hostsim::ParamStore& values, const std::vector<uint32_t>& in, unsigned width,
                                 unsigned height) {
    hostsim::SimulatedHost host(hostsim::HostApp::PremierePro, TheLibrary()->Module(), 1);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a function that returns the pixels. The effect declares its parameters in
    // ParamsSetup, so the values can be set only after it.
    EXPECT_EQ(host.GlobalSetup(), PF_Err_NONE);
    EXPECT_EQ(host.ParamsSetup(), PF_Err_NONE);
    // Takes the values as the instance stored them, slot by slot, and does not map from 0..1
    // again. A difference in pixels therefore comes from rendering and not from the mapping, which
    // has its own tests.
    for (const auto& p : values.All()) {
        const ParamRef ref = ParamRef::Slot(p.slot);
        const PF_ParamDefUnion& u = p.current.u;
        switch (p.declared.param_type) {
            case PF_Param_FLOAT_SLIDER: host.Params().SetFloat(ref, u.fs_d.value); break;
            case PF_Param_FIX_SLIDER: host.Params().SetFixed(ref, u.fd.value); break;
            case PF_Param_POPUP: host.Params().SetPopup(ref, u.pd.value); break;
            case PF_Param_CHECKBOX: host.Params().SetCheckbox(ref, u.bd.value != 0); break;
            case PF_Param_COLOR: host.Params().SetColor(ref, u.cd.value); break;
            default: break;
        }
    }
    hostsim::World input(hostsim::PixelLayout::BGRA8, A_long(width), A_long(height), 12);
    hostsim::World output(hostsim::PixelLayout::BGRA8, A_long(width), A_long(height), 12);
    // Copied row by row through PixelAddress, since a world's rows need not follow each other
    // without a gap as those of a frei0r frame do.
    for (unsigned y = 0; y < height; ++y) std::memcpy(input.PixelAddress(0, A_long(y)), &in[size_t(y) * width], width * 4);
    EXPECT_EQ(host.Render(input, output, {PF_Quality_HI}), PF_Err_NONE);
    EXPECT_TRUE(output.GuardsIntact()) << output.Damage();
    std::vector<uint32_t> out(in.size());
    for (unsigned y = 0; y < height; ++y) std::memcpy(&out[size_t(y) * width], output.PixelAddress(0, A_long(y)), width * 4);
    return out;
}

TEST(Frei0rDeclarations, FollowTheEffectsSlotsNamesAndKinds) {
    auto& api = Bridge();
    ASSERT_EQ(api.init(), 1);
    f0r_plugin_info_t info{};
    api.pluginInfo(&info);
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_BGRA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    ASSERT_EQ(info.num_params, int(Declared().Count()));
    const std::vector<int> types = {F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE,
                                    F0R_PARAM_DOUBLE, F0R_PARAM_COLOR,  F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE,
                                    F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_BOOL,   F0R_PARAM_BOOL};
    // This check and the one on num_params are fatal because the loop below indexes both types and
    // Declared().All() by i.
    ASSERT_EQ(types.size(), Declared().Count());
    for (int i = 0; i < info.num_params; ++i) {
        f0r_param_info_t p{};
        api.paramInfo(&p, i);
        EXPECT_EQ(std::string(p.name), Declared().All()[size_t(i)].name) << i;
        EXPECT_EQ(p.type, types[size_t(i)]) << p.name;
        ASSERT_NE(p.explanation, nullptr);
        EXPECT_NE(std::string(p.explanation), "") << p.name;
    }
    // Filled with values that are not empty, so the empty name expected below can only come from
    // the call having written it.
    f0r_param_info_t beyond{"x", -1, "x"};
    api.paramInfo(&beyond, info.num_params);
    EXPECT_STREQ(beyond.name, "");
    // Null structures must be ignored; the test passes here simply by returning.
    api.paramInfo(nullptr, 0);
    api.pluginInfo(nullptr);
}

// The defaults read in 0..1 terms, and set back as GStreamer does, are the
// effect's own defaults exactly, and change nothing in an 8-bit frame.
TEST(Frei0rDeclarations, DefaultsReadAndSetBackAreTheDeclaredDefaults) {
    auto& api = Bridge();
    f0r_instance_t instance = api.construct(64, 48);
    ASSERT_NE(instance, nullptr);
    // Positions within each range, not values: 0.1 for slot 2, whose range is 0 to 10, is 1, and
    // 0.5 for slot 1, from -5 to 5, is 0. The entry for slot 5 is only a placeholder, as the loop
    // handles the colour apart.
    const double expected[] = {0.5, 0.5, 0.1, 0.1, 0.5, 0, 1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 12; ++i) {
        if (i == 5) {
            // frei0r passes values through an untyped pointer, so the colour needs its own
            // structure and not a double. It starts at -1, outside 0..1, so a read that writes
            // nothing is noticed.
            f0r_param_color_t c{-1, -1, -1};
            api.getParam(instance, &c, i);
            EXPECT_EQ(c.r, 128 / 255.0f);
            EXPECT_EQ(c.g, 128 / 255.0f);
            EXPECT_EQ(c.b, 128 / 255.0f);
            api.setParam(instance, &c, i);
            continue;
        }
        double x = -1;
        api.getParam(instance, &x, i);
        EXPECT_EQ(x, expected[i]) << i;
        api.setParam(instance, &x, i);
    }
    // The opaque handle is an Instance, which lets the test look behind the C interface at the
    // values the host holds.
    auto* bridge = static_cast<Instance*>(instance);
    for (const auto& p : bridge->Host().Params().All())
        EXPECT_EQ(std::memcmp(&p.current.u, &Declared().Find(ParamRef::Slot(p.slot)).current.u, sizeof p.current.u), 0)
            << p.name;
    // Compares whole pixels, alpha included, so the defaults must pass every byte through
    // unchanged.
    const auto in = Frame(64, 48);
    std::vector<uint32_t> out(in.size());
    api.update(instance, 0, in.data(), out.data());
    EXPECT_EQ(out, in);
    api.destruct(instance);
}

struct MappingCase {
    int index;
    double x;
    double value;    // in the parameter's units: slider value, percent, choice, 0/1
    double readBack;  // what f0r_get_param_value then answers
};

double Current(const hostsim::DeclaredParam& p) {
    const PF_ParamDefUnion& u = p.current.u;
    switch (p.declared.param_type) {
        // Fixed-point values carry 16 fractional bits: 25 percent is stored as 1638400, and
        // 1638400 / 65536 is 25.
        case PF_Param_FLOAT_SLIDER: return u.fs_d.value;
        case PF_Param_FIX_SLIDER: return u.fd.value / 65536.0;
        case PF_Param_POPUP: return u.pd.value;
        case PF_Param_CHECKBOX: return u.bd.value;
        default: return NaN;
    }
}

TEST(Frei0rDeclarations, ValuesMapLinearlyAndAreHeldToTheirRange) {
    // The lower end is a float widened to double, which is not the double 0.001. The comparisons
    // are exact, so the expected values must start from the same number.
    const double width0 = double(0.001f);
    // Quality has five choices: 0.124 * 4 is 0.496 and stays at choice 1, while 0.125 * 4 is 0.5
    // and rounds up to choice 2, which reads back as (2 - 1) / 4 = 0.25. Contrast runs from -100
    // to 100, so 0.75 is 50. Infinities and values out of range go to the nearer end, and NaN
    // gives the default.
    const MappingCase cases[] = {
        {0, 0, 1, 0},        {0, 0.124, 1, 0},   {0, 0.125, 2, 0.25}, {0, 0.375, 3, 0.5}, {0, 1, 5, 1},
        {0, NaN, 3, 0.5},    {0, -2, 1, 0},      {0, Inf, 5, 1},
        {1, 0, -5, 0},       {1, 1, 5, 1},       {1, 0.515625, 0.15625, 0.515625}, {1, NaN, 0, 0.5},
        {2, 0.125, 1.25, 0.125}, {2, 7, 10, 1}, {2, -Inf, 0, 0},
        {4, 0.75, 50, 0.75}, {4, 0.25, -50, 0.25}, {4, 1e300, 100, 1},
        {6, 0, width0, 0},   {6, 0.5, width0 + 0.5 * (1 - width0), 0.5}, {6, NaN, 1, 1},
        {9, 0.25, 25, 0.25}, {9, 1, 100, 1},   {9, -0.5, 0, 0},
        {10, 0.49, 0, 0},    {10, 0.5, 1, 1},   {10, NaN, 0, 0},   {11, 3, 1, 1},
    };
    // One instance serves all the cases, so earlier values remain in it. Quality is at 5 when NaN
    // arrives and must become 3: NaN restores the default and does not keep the last value.
    Instance instance(TheLibrary(), 16, 8, 1);
    for (const MappingCase& c : cases) {
        instance.Set(c.index, &c.x);
        const auto& p = instance.Host().Params().All()[size_t(c.index)];
        EXPECT_EQ(Current(p), c.value) << p.name << " at " << c.x;
        double back = -1;
        instance.Get(c.index, &back);
        // The answer comes from the stored value, so it differs from x wherever x was rounded,
        // clamped or NaN.
        EXPECT_EQ(back, c.readBack) << p.name << " at " << c.x;
    }
    // Values out of range and NaN are corrected quietly and do not count as failures.
    EXPECT_EQ(instance.Failure(), "");
}

TEST(Frei0rDeclarations, ColoursBecomeTheirNearestBytes) {
    Instance instance(TheLibrary(), 16, 8, 1);
    // One channel for each case: 0.3 * 255 is 76.5 and rounds up to 77, NaN falls back to the
    // default 128, and 2.0 is held to 255. Reading back gives 77 / 255, not 0.3.
    const f0r_param_color_t given{0.3f, std::numeric_limits<float>::quiet_NaN(), 2.0f};
    instance.Set(5, &given);
    EXPECT_EQ(instance.Host().Params().All()[5].current.u.cd.value.red, 77);
    EXPECT_EQ(instance.Host().Params().All()[5].current.u.cd.value.green, 128);
    EXPECT_EQ(instance.Host().Params().All()[5].current.u.cd.value.blue, 255);
    f0r_param_color_t back{};
    instance.Get(5, &back);
    EXPECT_EQ(back.r, 77 / 255.0f);
    EXPECT_EQ(back.g, 128 / 255.0f);
    EXPECT_EQ(back.b, 1.0f);
}

// Renders over the host's frames, in place or not, on one instance or several at
// once, give exactly what the simulated host gives in worlds of its own.
TEST(Frei0rConcurrency, InstancesRenderAsTheHostDoesAtOnceInAnyOrderInPlaceOrNot) {
    constexpr unsigned W = 72, H = 40;
    // Pairs of parameter index and 0..1 value. Slot 5 is missing because it takes a colour, which
    // is set separately below.
    const double settings[][2] = {{0, 1}, {1, 0.52}, {2, 0.12}, {4, 0.8}, {6, 0.4}, {7, 0.3}, {8, 0.2}, {9, 0.1}, {10, 1}};
    const f0r_param_color_t pivot{0.42f, 0.42f, 0.42f};
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < 3; ++i) {
        // The last argument differs from instance to instance, and the pixels must not depend on
        // it.
        instances.push_back(std::make_unique<Instance>(TheLibrary(), W, H, i + 1));
        for (const auto& s : settings) instances.back()->Set(int(s[0]), &s[1]);
        instances.back()->Set(5, &pivot);
    }
    std::vector<std::vector<uint32_t>> inputs, outputs(3);
    for (uint32_t seed = 1; seed <= 3; ++seed) inputs.push_back(Frame(W, H, seed));
    const auto expected0 = HostRender(instances[0]->Host().Params(), inputs[0], W, H);
    // Makes sure these settings change the picture; otherwise a bridge that merely copied its
    // input would pass the comparisons below.
    ASSERT_NE(expected0, inputs[0]);

    // Frames out of order on several instances at once.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            // Each thread uses only its own instance and output and just reads the shared inputs,
            // so no lock is needed here.
            outputs[i].assign(inputs[i].size(), 0);
            // Instance 0 renders seed 3 and then seed 1 into the same buffer. Only the second
            // result is compared, so anything kept from the first render would show.
            EXPECT_TRUE(instances[i]->Update(inputs[2 - i].data(), outputs[i].data()));
            EXPECT_TRUE(instances[i]->Update(inputs[i].data(), outputs[i].data()));
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(outputs[i], HostRender(instances[i]->Host().Params(), inputs[i], W, H)) << i;

    std::vector<uint32_t> inPlace = inputs[0];
    // Source and destination are the same memory, so the bridge must not read pixels it has
    // already overwritten.
    EXPECT_TRUE(instances[0]->Update(inPlace.data(), inPlace.data()));
    EXPECT_EQ(inPlace, expected0);
}

int ProcessThreads() {
    int count = 0;
    // Linux lists each thread of the process as a directory here; is_directory adds 1 for each.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) count += task.is_directory();
    return count;
}

// Instances share one pool of the process: the first makes it, and many more, at
// once and rendering, start no thread; each renders what a host of its own does.
TEST(Frei0rConcurrency, InstancesAddNoThreads) {
    auto& api = Bridge();
    ASSERT_EQ(api.init(), 1);
    constexpr unsigned W = 96, H = 700;  // rows for several bands of the iteration
    const auto in = Frame(W, H, 5);
    double contrast = 0.8;
    std::vector<f0r_instance_t> instances{api.construct(W, H)};
    ASSERT_NE(instances[0], nullptr);
    std::vector<uint32_t> expected(in.size());
    api.setParam(instances[0], &contrast, 4);
    api.update(instances[0], 0, in.data(), expected.data());
    ASSERT_NE(expected, in);
    // Counted after the first instance has been made and has rendered, so threads started by
    // either step are already in the baseline.
    const int threads = ProcessThreads();
    for (int i = 1; i < 64; ++i) {
        instances.push_back(api.construct(W, H));
        ASSERT_NE(instances.back(), nullptr);
        api.setParam(instances.back(), &contrast, 4);
    }
    EXPECT_EQ(ProcessThreads(), threads);
    std::vector<std::thread> renders;
    std::vector<std::vector<uint32_t>> outputs(4, std::vector<uint32_t>(in.size()));
    for (size_t r = 0; r < outputs.size(); ++r)
        renders.emplace_back([&, r] {
            // A stride of four gives thread 0 the instances 0, 4, 8 and so on up to 60. No
            // instance is used by two threads, and all 64 render.
            for (size_t i = r; i < instances.size(); i += outputs.size()) {
                api.update(instances[i], 0, in.data(), outputs[r].data());
                EXPECT_EQ(outputs[r], expected) << "instance " << i;
            }
        });
    for (std::thread& t : renders) t.join();
    // A joined thread can stay listed for a moment: the kernel wakes its joiner
    // before it takes the thread off the process's list.
    for (int i = 0; i < 1000 && ProcessThreads() != threads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ProcessThreads(), threads);
    for (f0r_instance_t instance : instances) api.destruct(instance);
}

TEST(Frei0rRender, AFailedRenderLeavesTheInput) {
    constexpr unsigned W = 24, H = 8;
    Instance instance(TheLibrary(), W, H, 1);
    const double contrast = 0.9;
    // With contrast raised, a render that succeeded would change the frame, so output equal to the
    // input shows the fallback at work.
    instance.Set(4, &contrast);
    instance.Host().FaultSettings().iterateError = PF_Err_BAD_CALLBACK_PARAM;
    const auto in = Frame(W, H);
    // The filler differs from the input, so the equality below proves that the input was copied to
    // the output and not that the output was left alone.
    std::vector<uint32_t> out(in.size(), 0xDEADBEEF);
    EXPECT_FALSE(instance.Update(in.data(), out.data()));
    EXPECT_EQ(out, in);
    // 516 is the number of PF_Err_BAD_CALLBACK_PARAM, the error injected above; the message must
    // carry it.
    EXPECT_NE(instance.Failure().find("516"), std::string::npos) << instance.Failure();
    std::vector<uint32_t> inPlace = in;
    EXPECT_FALSE(instance.Update(inPlace.data(), inPlace.data()));
    EXPECT_EQ(inPlace, in);
}

// Sizes no world can take, calls without an instance or frames, and indexes out of
// range: nothing is written and nothing crashes.
TEST(Frei0rBadInput, RefusedSizesNullInstancesFramesAndIndexes) {
    auto& api = Bridge();
    // Each side is tried at zero and just past the limit. With both at ~0u the 32-bit product
    // wraps to 1, so a check on the area alone could let it through.
    const unsigned sizes[][2] = {{0, 48}, {64, 0}, {0, 0}, {Instance::MAX_SIDE + 1, 8}, {8, Instance::MAX_SIDE + 1},
                                 {~0u, ~0u}};
    for (const auto& s : sizes) EXPECT_EQ(api.construct(s[0], s[1]), nullptr) << s[0] << "x" << s[1];

    const auto in = Frame(16, 8);
    std::vector<uint32_t> out(in.size(), 7);
    // x and the filler 7 in out are markers: any call below that writes through its pointers
    // despite the missing instance changes one of them.
    double x = 0.25;
    api.update(nullptr, 0, in.data(), out.data());
    api.update2(nullptr, 0, in.data(), nullptr, nullptr, out.data());
    api.setParam(nullptr, &x, 0);
    api.getParam(nullptr, &x, 0);
    api.destruct(nullptr);
    EXPECT_EQ(x, 0.25);
    EXPECT_EQ(out, std::vector<uint32_t>(in.size(), 7));

    f0r_instance_t instance = api.construct(16, 8);
    ASSERT_NE(instance, nullptr);
    api.update(instance, 0, nullptr, out.data());
    api.update(instance, 0, in.data(), nullptr);
    EXPECT_EQ(out, std::vector<uint32_t>(in.size(), 7));
    // The valid indexes are 0 to 11, so -1 and 12 lie just outside at either end.
    for (int index : {-1, 12, 1000, std::numeric_limits<int>::min()}) {
        api.setParam(instance, &x, index);
        api.getParam(instance, &x, index);
    }
    api.setParam(instance, nullptr, 4);
    api.getParam(instance, nullptr, 4);
    EXPECT_EQ(x, 0.25);
    // A filter has one input, so the second and third frames may be null, and an extreme time must
    // not disturb the render.
    api.update2(instance, -1e300, in.data(), nullptr, nullptr, out.data());
    EXPECT_EQ(out, in);  // the defaults change nothing
    api.destruct(instance);
}

// A copy of the bridge alone in a folder, with no effect to be found: it loads,
// declares nothing, says why, and constructs no instance.
TEST(Frei0rBadInput, WithoutTheEffectModuleNoInstanceIsMade) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(::testing::TempDir()) / ("frei0r-alone-" + std::to_string(getpid()));
    fs::create_directories(folder);
    fs::copy_file(DRELMO_FREI0R, folder / "drelmo.so", fs::copy_options::overwrite_existing);
    const char* before = std::getenv("DRELMO_PLUGIN");
    // Copied before setenv, which may invalidate the pointer from getenv. After that, before only
    // tells whether the variable was set at all.
    const std::string saved = before ? before : "";
    // Set before the copy is loaded, and to a path that does not exist, so the variable cannot
    // lead the bridge to the effect.
    setenv("DRELMO_PLUGIN", (folder / "missing" / "Drelmo.so").c_str(), 1);
    {
        // Loads the copied module on its own instead of using Bridge(), which the other tests use
        // with the effect present. The inner block closes it before the folder is removed.
        frei0r_test::Frei0rApi alone((folder / "drelmo.so").string());
        if (fs::exists(DRELMO_INSTALLED_MODULE)) GTEST_SKIP() << "an installed effect is at " << DRELMO_INSTALLED_MODULE;
        EXPECT_EQ(alone.init(), 0);
        f0r_plugin_info_t info{};
        // The information must be readable even after init has failed, since its explanation is
        // where a host learns the reason.
        alone.pluginInfo(&info);
        EXPECT_EQ(info.num_params, 0);
        EXPECT_NE(std::string(info.explanation).find("not found"), std::string::npos) << info.explanation;
        EXPECT_EQ(alone.construct(64, 48), nullptr);
        const auto in = Frame(8, 8);
        std::vector<uint32_t> out(in.size(), 7);
        // construct gives null here, so this is an update without an instance and must leave out
        // as it was.
        alone.update(alone.construct(8, 8), 0, in.data(), out.data());
        EXPECT_EQ(out, std::vector<uint32_t>(in.size(), 7));
        alone.deinit();
    }
    // A variable that was unset is removed again and not left set to an empty string, so later
    // tests in the process see the environment as it was.
    if (before) setenv("DRELMO_PLUGIN", saved.c_str(), 1); else unsetenv("DRELMO_PLUGIN");
    fs::remove_all(folder);
}

}  // namespace
