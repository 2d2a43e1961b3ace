/*
 * Loads the effect module for a process and renders frei0r frames through a simulated host set up
 * from it. A Process makes one Library, whose parameter list then stays fixed, and an Instance
 * lays out x_ and rgb_ by that list, so one index serves them all. Set writes a value to the
 * host's parameter store and to those arrays, Get answers from the arrays alone, and Update
 * renders with what the store holds. Errors caught in Load, Set and Update are kept as text in
 * failure_, while the constructors throw.
 */
#include "frei0r/Bridge.h"

// frei0r's header declares its functions without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace drelmo_frei0r {

using hostsim::HostApp;
using hostsim::PixelLayout;
using hostsim::World;

hostsim::ModuleSearch SearchModuleFrom(const std::string& bridgeFolder) {
    const std::filesystem::path installed = DRELMO_INSTALLED_MODULE;
    // The configured constant names the module file and the search takes folders, hence its
    // parent_path.
    return hostsim::SearchModule({bridgeFolder, bridgeFolder + "/../drelmo", installed.parent_path().string()});
}

std::string FolderOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return ".";
    std::error_code error;
    // The error_code overload does not throw; when the links cannot be resolved, the path as the
    // loader gave it is used.
    const std::filesystem::path self = std::filesystem::canonical(info.dli_fname, error);
    return (error ? std::filesystem::path(info.dli_fname) : self).parent_path().string();
}

Process::Process(std::string folder, void (*report)(const std::string&))
    : folder_(std::move(folder)), report_(report) {}

// Ends with either library_ set or failure_ filled, not both, because library_ is assigned only
// when the Library constructor has returned.
void Process::Load() {
    const hostsim::ModuleSearch search = SearchModuleFrom(folder_);
    const std::optional<std::string> found = search.Found();
    if (!found) {
        failure_ = "the Drelmo effect module was not found (tried " + search.Tried() + "; set DRELMO_PLUGIN to its path)";
        return;
    }
    try {
        library_ = std::make_shared<const Library>(*found);
    } catch (const std::exception& e) {
        failure_ = e.what();
    }
}

std::shared_ptr<const Library> Process::TheLibrary() {
    // Threads that arrive during the first load wait here until it is done. Nothing writes
    // library_ or failure_ afterwards, so both are read without a lock.
    std::call_once(once_, [this] { Load(); });
    return library_;
}

const std::string& Process::Failure() {
    // Makes sure the load has been tried, so the text is right even when this is the first call.
    TheLibrary();
    return failure_;
}

std::shared_ptr<hostsim::ThreadPool> Process::ThePool() {
    const std::lock_guard<std::mutex> lock(poolLock_);
    if (!pool_) {
        auto made = std::make_shared<hostsim::ThreadPool>(0);
        if (const std::string shortfall = made->Shortfall(); !shortfall.empty()) report_(shortfall);
        // Assigned last: if making the pool or reporting throws, pool_ stays null and the next
        // call tries again.
        pool_ = std::move(made);
    }
    return pool_;
}

Library::Library(const std::string& modulePath) {
    hostsim::LoadedEffect loaded;
    try {
        loaded = hostsim::LoadEffect(modulePath, HostApp::PremierePro);
    } catch (const hostsim::HostError& e) {
        throw std::runtime_error(modulePath + ": " + e.what());
    }
    // Only the module is kept. The host that came with it serves to read the declarations below
    // and goes with `loaded`; each Instance sets up its own.
    module_ = std::move(loaded.module);
    params_ = Frei0rParams(loaded.host->Params());
    if (params_.empty()) throw std::runtime_error(modulePath + ": the effect declares no parameters");
}

Instance::Instance(std::shared_ptr<const Library> library, unsigned width, unsigned height, int threads)
    : Instance(std::move(library), width, height, std::make_shared<hostsim::ThreadPool>(threads)) {}

Instance::Instance(std::shared_ptr<const Library> library, unsigned width, unsigned height,
                   std::shared_ptr<hostsim::ThreadPool> pool)
    : library_(std::move(library)), width_(width), height_(height) {
    if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE)
        throw std::runtime_error("frame size " + std::to_string(width) + "x" + std::to_string(height) +
                                 " is outside 1 to " + std::to_string(MAX_SIDE));
    host_ = hostsim::SetUpHost(HostApp::PremierePro, library_->Module(), std::move(pool));
    // Both arrays get an entry for every parameter whatever its kind, which keeps their indices
    // equal to the library's.
    for (const Frei0rParam& p : library_->Params()) {
        x_.push_back(p.defaultX);
        rgb_.push_back({p.defaultRgb[0], p.defaultRgb[1], p.defaultRgb[2]});
    }
}

void Instance::Set(int index, const void* value) {
    const auto& params = library_->Params();
    if (value == nullptr || index < 0 || size_t(index) >= params.size()) return;
    const Frei0rParam& p = params[size_t(index)];
    try {
        if (p.kind == Kind::Colour) {
            const auto* c = static_cast<const f0r_param_color_t*>(value);
            const float given[3] = {c->r, c->g, c->b};
            A_u_char bytes[3];
            for (int i = 0; i < 3; ++i) {
                // rgb_ keeps the byte's value, not the one given, so Get reports the colour the
                // effect works with: 0.5 becomes byte 128 and reads back as 0.502.
                bytes[i] = ChannelByte(given[i], p.defaultRgb[i]);
                rgb_[size_t(index)][size_t(i)] = bytes[i] / 255.0f;
            }
            ApplyColour(host_->Params(), p, bytes);
        } else {
            const double x = Held(*static_cast<const double*>(value), p.defaultX);
            // Applied before x_ changes, so a HostError leaves Get answering with the previous
            // value.
            Apply(host_->Params(), p, x);
            x_[size_t(index)] = x;
        }
    } catch (const hostsim::HostError& e) {
        failure_ = e.what();  // the value is held to its range, so this is not expected
    }
}

void Instance::Get(int index, void* value) const {
    const auto& params = library_->Params();
    if (value == nullptr || index < 0 || size_t(index) >= params.size()) return;
    const Frei0rParam& p = params[size_t(index)];
    const double x = x_[size_t(index)];
    switch (p.kind) {
        case Kind::Colour: {
            const auto& c = rgb_[size_t(index)];
            *static_cast<f0r_param_color_t*>(value) = {c[0], c[1], c[2]};
            return;
        }
        // With 4 choices, a stored x of 0.4 means choice round(1.2) + 1 = 2, and the answer is (2
        // - 1) / 3 = 0.333. A popup of one choice answers 0, which avoids dividing by zero.
        case Kind::Choice:
            // The chosen choice's own x.
            *static_cast<double*>(value) = p.max > 1 ? (ValueOf(p, x) - 1) / (p.max - 1) : 0;
            return;
        case Kind::Switch:
            *static_cast<double*>(value) = ValueOf(p, x);
            return;
        case Kind::Slider:
        case Kind::Percent:
            *static_cast<double*>(value) = x;
            return;
    }
}

bool Instance::Update(const uint32_t* in, uint32_t* out) {
    const size_t pixels = size_t(width_) * height_;
    const size_t bytes = pixels * sizeof(uint32_t);
    // The effect reads its input while it writes its output: a frame rendered in
    // place is read from a copy.
    const auto from = reinterpret_cast<uintptr_t>(in), to = reinterpret_cast<uintptr_t>(out);
    // True for any shared byte, so partly overlapping frames are copied too, while frames that
    // merely touch are not.
    if (from < to + bytes && to < from + bytes) {
        if (scratch_.size() != pixels) scratch_.assign(pixels, 0);
        std::memcpy(scratch_.data(), in, bytes);
        in = scratch_.data();
    }
    // Fits because the constructor limits the width to MAX_SIDE: 268435455 * 4 = 1073741820.
    const auto rowbytes = static_cast<A_long>(width_ * 4);
    PF_Err err = PF_Err_NONE;
    try {
        // The host's worlds take non-const pixels; the effect never writes its input.
        World input = World::Over(PixelLayout::BGRA8, A_long(width_), A_long(height_), rowbytes,
                                  const_cast<uint32_t*>(in));
        World output = World::Over(PixelLayout::BGRA8, A_long(width_), A_long(height_), rowbytes, out);
        err = host_->Render(input, output, {PF_Quality_HI});
        // An earlier failure_ is left in place on success; f0r_update takes a non-empty one as
        // already reported.
        if (err == PF_Err_NONE) return true;
        failure_ = "the render failed with error " + std::to_string(err) +
                   (host_->Message().empty() ? "" : ": " + host_->Message());
    } catch (const std::exception& e) {
        failure_ = std::string("the render failed: ") + e.what();
    }
    // For overlapping frames `in` now points to scratch_, which holds the original pixels, so
    // anything a failed render wrote to out is replaced.
    std::memmove(out, in, bytes);
    return false;
}

}  // namespace drelmo_frei0r
