/*
 * Renders MLT frames through simulated hosts that each filter keeps for reuse. Process only queues
 * GetImage on the frame; the work is done when the image is asked for. GetImage then fetches the
 * picture, takes an idle host of that size or makes one, fills its parameters with ReadValues,
 * renders from a BGRA copy and puts the host back. The filter's child pointer carries the shared
 * State, whose lock is held for brief list and flag changes but not while rendering, so several
 * threads can render at once.
 */
#include "mlt/Filter.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mlt/Description.h"

namespace drelmo_mlt {

namespace {

using drelmo_frei0r::Instance;
using drelmo_frei0r::Library;

// Made by NewFilter and deleted by Close. The lock guards idle and reported; library and pool are
// set once and then only read. NewFilter initialises the members by position, so their order
// matters there.
struct State {
    std::shared_ptr<const Library> library;
    std::shared_ptr<hostsim::ThreadPool> pool;
    std::mutex lock;
    std::vector<std::unique_ptr<Instance>> idle;  // hosts not rendering now
    bool reported = false;
};

// Unlocks in the destructor, so an exception while values are read cannot leave the service
// locked. A copy would unlock twice, hence none is allowed.
struct ServiceLock {
    explicit ServiceLock(mlt_service locked) : service(locked) { mlt_service_lock(service); }
    ~ServiceLock() { mlt_service_unlock(service); }
    ServiceLock(const ServiceLock&) = delete;
    ServiceLock& operator=(const ServiceLock&) = delete;
    mlt_service service;
};

// Both close pointers are cleared before mlt_service_close, which would otherwise call back into
// the closing of the filter. No render may still be running, since State goes first.
void Close(mlt_filter filter) {
    delete static_cast<State*>(filter->child);
    filter->child = nullptr;
    filter->close = nullptr;
    filter->parent.close = nullptr;
    mlt_service_close(&filter->parent);
}

// Swaps red and blue of n pixels from `from` into `to` (which may be the same).
void SwapRedBlue(const uint8_t* from, uint8_t* to, size_t n) {
    for (size_t i = 0; i < n; ++i, from += 4, to += 4) {
        // All four bytes are read before any is written, which is what allows from and to to be
        // the same. Swapping twice restores the order, so one function serves both directions.
        const uint8_t r = from[0], g = from[1], b = from[2], a = from[3];
        to[0] = b;
        to[1] = g;
        to[2] = r;
        to[3] = a;
    }
}

void ReportOnce(mlt_filter filter, State& state, const std::string& why) {
    {
        // Testing and setting the flag under one lock lets a single thread through when several
        // fail together. The flag is never cleared, so a later failure with another reason stays
        // unlogged.
        const std::lock_guard<std::mutex> guard(state.lock);
        if (state.reported) return;
        state.reported = true;
    }
    mlt_log_error(MLT_FILTER_SERVICE(filter), "%s; the picture is left as it is\n", why.c_str());
}

int GetImage(mlt_frame frame, uint8_t** image, mlt_image_format* format, int* width, int* height, int) {
    // Must come before mlt_frame_get_image: filters earlier in the chain have their own entries
    // below this one on the frame's stack, and that call pops them.
    auto filter = static_cast<mlt_filter>(mlt_frame_pop_service(frame));
    State& state = *static_cast<State*>(filter->child);
    *format = mlt_image_rgba;
    // The last argument asks for a writable image, since the result is written over it. Format and
    // size are checked only afterwards because the call may change them.
    int error = mlt_frame_get_image(frame, image, format, width, height, 1);
    if (error != 0 || *format != mlt_image_rgba || *image == nullptr || *width <= 0 || *height <= 0) return error;
    const auto w = static_cast<unsigned>(*width), h = static_cast<unsigned>(*height);

    std::unique_ptr<Instance> host;
    {
        const std::lock_guard<std::mutex> guard(state.lock);
        for (auto it = state.idle.begin(); it != state.idle.end(); ++it) {
            if ((*it)->Width() == w && (*it)->Height() == h) {
                // Moving the host out of the list makes this thread its sole user until it is put
                // back.
                host = std::move(*it);
                state.idle.erase(it);
                break;
            }
        }
    }
    try {
        if (!host) host = std::make_unique<Instance>(state.library, w, h, state.pool);
        mlt_properties properties = MLT_FILTER_PROPERTIES(filter);
        const mlt_position position = mlt_filter_get_position(filter, frame);
        const mlt_position length = mlt_filter_get_length2(filter, frame);
        {
            // Reading an animated property parses and caches it in the filter.
            const ServiceLock locked(MLT_FILTER_SERVICE(filter));
            ReadValues(properties, position, length, state.library->Params(), host->Host().Params());
        }

        const size_t pixels = size_t(w) * h;
        std::vector<uint32_t> bgra(pixels);
        SwapRedBlue(*image, reinterpret_cast<uint8_t*>(bgra.data()), pixels);
        auto* out = reinterpret_cast<uint32_t*>(*image);
        // The swap below also runs after a false result, so the picture stays as it was only if
        // Update leaves the BGRA input in out when it fails.
        if (!host->Update(bgra.data(), out)) ReportOnce(filter, state, host->Failure());
        SwapRedBlue(*image, *image, pixels);
    } catch (const std::exception& e) {
        ReportOnce(filter, state, e.what());
    }
    // Reached after failures too, so a host is kept for the next frame; it is null only when
    // making one threw.
    if (host) {
        const std::lock_guard<std::mutex> guard(state.lock);
        state.idle.push_back(std::move(host));
    }
    return 0;
}

mlt_frame Process(mlt_filter filter, mlt_frame frame) {
    mlt_frame_push_service(frame, filter);
    mlt_frame_push_get_image(frame, GetImage);
    return frame;
}

}  // namespace

void ReadValues(mlt_properties properties, mlt_position position, mlt_position length,
                const std::vector<drelmo_frei0r::Frei0rParam>& params, hostsim::ParamStore& store) {
    for (const drelmo_frei0r::Frei0rParam& p : params) {
        const std::string name = PropertyName(p);
        // An unset property still writes its default, because a reused host holds the values of
        // its previous frame.
        if (mlt_properties_get(properties, name.c_str()) == nullptr) {
            drelmo_frei0r::ApplyValue(store, p, p.dephault);
            if (p.kind == Kind::Colour) {
                const A_u_char rgb[3] = {p.defaultColour.red, p.defaultColour.green, p.defaultColour.blue};
                drelmo_frei0r::ApplyColour(store, p, rgb);
            }
            continue;
        }
        if (p.kind == Kind::Colour) {
            const mlt_color c = mlt_properties_anim_get_color(properties, name.c_str(), position, length);
            const A_u_char rgb[3] = {c.r, c.g, c.b};
            drelmo_frei0r::ApplyColour(store, p, rgb);
        } else {
            drelmo_frei0r::ApplyValue(store, p, mlt_properties_anim_get_double(properties, name.c_str(), position, length));
        }
    }
}

mlt_filter NewFilter(std::shared_ptr<const Library> library, std::shared_ptr<hostsim::ThreadPool> pool) {
    mlt_filter filter = mlt_filter_new();
    if (filter == nullptr) return nullptr;
    filter->child = new State{std::move(library), std::move(pool), {}, {}, false};
    filter->close = Close;
    filter->process = Process;
    // Read through the child pointer because the library argument has been moved from. It must not
    // have been null.
    const auto& params = static_cast<State*>(filter->child)->library->Params();
    for (const drelmo_frei0r::Frei0rParam& p : params)
        mlt_properties_set(MLT_FILTER_PROPERTIES(filter), PropertyName(p).c_str(), DefaultText(p).c_str());
    return filter;
}

}  // namespace drelmo_mlt
