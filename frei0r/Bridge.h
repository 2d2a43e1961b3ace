// The frei0r filter as a host of the Drelmo module. The library holds the loaded
// module and what it declares; each frei0r instance is a simulated Premiere Pro
// whose 8-bit BGRA world lies directly over the frei0r BGRA8888 frames (the same
// bytes in the same order), so a frame is rendered without a copy, by the host's
// iteration on the threads of a pool the process's instances share.
//
// Frames are 8-bit, width x height pixels, rows width * 4 bytes apart. The effect
// keeps nothing between frames, so instances may render frames in any order and
// many instances may render at once (each on its own thread, as frei0r allows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frei0r/Declarations.h"
#include "hostsim/Host.h"

namespace drelmo_frei0r {

// Where the effect module is looked for, first found wins (hostsim::SearchModule):
// $DRELMO_PLUGIN; Drelmo.so beside this bridge; ../drelmo/Drelmo.so from it
// (lib/frei0r-1 and lib/drelmo once installed); the installed module at its
// configured prefix.
hostsim::ModuleSearch SearchModuleFrom(const std::string& bridgeFolder);

// The folder of the shared object that holds `address` (a function of the bridge),
// its links resolved; "." when the system cannot say.
std::string FolderOf(const void* address);

class Library;

// The effect, loaded once per process from the first of SearchModuleFrom(folder)
// that exists, and the pool of one thread per core that every instance of the
// process iterates on. Each module built on the bridge (the frei0r filter, the MLT
// module) holds one of its own.
class Process {
public:
    // report hears, once, of the threads the system refused the pool.
    Process(std::string folder, void (*report)(const std::string&));

    // The library, loaded on the first call; null when it cannot be, Failure() then
    // saying why. What the first call found holds for the process's life.
    std::shared_ptr<const Library> TheLibrary();
    const std::string& Failure();

    // The shared pool, made on the first call; throws what making it throws (memory).
    std::shared_ptr<hostsim::ThreadPool> ThePool();

private:
    void Load();

    std::string folder_;
    void (*report_)(const std::string&);
    std::once_flag once_;
    std::shared_ptr<const Library> library_;
    std::string failure_;
    std::mutex poolLock_;
    std::shared_ptr<hostsim::ThreadPool> pool_;
};

class Library {
public:
    // Throws std::runtime_error (hostsim::ModuleError among them) when the module
    // cannot be loaded or declares nothing.
    explicit Library(const std::string& modulePath);

    const std::shared_ptr<const hostsim::EffectModule>& Module() const { return module_; }
    const std::vector<Frei0rParam>& Params() const { return params_; }

private:
    std::shared_ptr<const hostsim::EffectModule> module_;
    std::vector<Frei0rParam> params_;
};

class Instance {
public:
    // The largest frame side: rows of width * 4 bytes must fit the host's worlds.
    static constexpr unsigned MAX_SIDE = (INT32_MAX / 2) / 4;

    // The host's iteration runs on `pool`, which other instances may share (their
    // renders at once find it busy and iterate on their own threads). Throws
    // std::runtime_error when the size is 0 or too large, or the set-up fails.
    Instance(std::shared_ptr<const Library> library, unsigned width, unsigned height,
             std::shared_ptr<hostsim::ThreadPool> pool);
    // The same on a pool of the instance's own, of `threads` threads; 0 is one per core.
    Instance(std::shared_ptr<const Library> library, unsigned width, unsigned height, int threads = 0);

    unsigned Width() const { return width_; }
    unsigned Height() const { return height_; }

    // frei0r's parameter calls; an index out of range or a null value does nothing.
    void Set(int index, const void* value);
    void Get(int index, void* value) const;

    // Renders in into out (both width * height BGRA pixels; they may be the same
    // frame). Returns false, with the output a copy of the input, when the render
    // fails; Failure() then says why.
    bool Update(const uint32_t* in, uint32_t* out);
    const std::string& Failure() const { return failure_; }

    // The simulated host inside, whose faults make a render fail.
    hostsim::SimulatedHost& Host() { return *host_; }

private:
    std::shared_ptr<const Library> library_;
    unsigned width_, height_;
    std::unique_ptr<hostsim::SimulatedHost> host_;
    std::vector<double> x_;                 // each parameter's 0..1 value
    std::vector<std::array<float, 3>> rgb_;  // colours as set, held to 0..1
    std::vector<uint32_t> scratch_;         // the input of an in-place render, kept once made
    std::string failure_;
};

}  // namespace drelmo_frei0r
