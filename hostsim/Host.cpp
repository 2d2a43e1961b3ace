/*
 * Plays the host for a loaded effect module: it sends commands to the module's entry point and
 * answers the suite calls and callbacks that come back. Call fills in_data, marks this host as
 * current on the thread and runs the command; the functions in Services find the host through that
 * mark, apply configured faults and do the work. Global set-up comes first, then parameter set-up,
 * then renders, and a step out of turn throws HostError. During a render the two worlds are
 * registered by data pointer, and pixel iterations are split into bands for the thread pool.
 */
#include "hostsim/Host.h"

#include "platform/WorldAccess.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace hostsim {

namespace {

// The host whose command is running on this thread. Services that receive no
// effect_ref (the basic suite, sprintf, GetPixelFormat) find their host here.
thread_local SimulatedHost* t_host = nullptr;

// Argument texts of the service record.
std::string RectText(const PF_Rect* rect) {
    if (rect == nullptr) return "null";
    // Four numbers of up to 11 characters, three separators of two and the braces make 52
    // characters, 53 with the terminator.
    char text[64];
    std::snprintf(text, sizeof text, "{%d, %d, %d, %d}", rect->left, rect->top, rect->right, rect->bottom);
    return text;
}

std::string CodeText(PrPixelFormat code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

}  // namespace

const char* HostName(HostApp app) {
    switch (app) {
        case HostApp::AfterEffects:
            return "After Effects";
        case HostApp::PremierePro:
            return "Premiere Pro";
        case HostApp::OtherHost:
            return "another host";
    }
    // Reached only by a value outside the enumeration. With no default label, the compiler can
    // point out an enumerator that lacks a case.
    return "?";
}

// Names the services of the latest command in the order they were recorded, repeats included,
// because Call empties the list before each command.
std::vector<std::string> SimulatedHost::ServiceNames() const {
    std::vector<std::string> names;
    for (const ServiceCall& call : services_) names.push_back(call.name);
    return names;
}

void SimulatedHost::Record(std::string name, std::string arguments) {
    // The same mutex guards the suite log and the open counts, so a service must not call Record
    // while it holds the lock.
    std::lock_guard<std::mutex> lock(accounting_);
    services_.push_back({std::move(name), std::move(arguments)});
}

// The service implementations; each is what one suite member or callback does.
struct SimulatedHost::Services {
    // Null outside a command, and also on a pool thread, because Call sets the pointer only on the
    // thread that sends the command.
    static SimulatedHost* Current() { return t_host; }

    static PF_FpLong Sin(PF_FpLong x) {
        // Without a current host the value is still computed; only the record is skipped. The
        // other three functions of the ANSI table work the same way.
        if (SimulatedHost* host = Current()) host->Record("sin", ShortestText<double>(x));
        return std::sin(x);
    }
    static PF_FpLong Cos(PF_FpLong x) {
        if (SimulatedHost* host = Current()) host->Record("cos", ShortestText<double>(x));
        return std::cos(x);
    }
    static A_char* StrCpy(A_char* destination, const A_char* source) {
        if (SimulatedHost* host = Current()) host->Record("strcpy", source ? source : "null");
        return std::strcpy(destination, source);
    }
    // Effects print only into return_msg, so the host bounds every print to its size.
    static A_long SPrintF(A_char* destination, const A_char* format, ...) {
        if (SimulatedHost* host = Current()) host->Record("sprintf", format ? format : "null");
        va_list args;
        va_start(args, format);
        // The result is the length the whole text would need, so a text that was cut short returns
        // a number of at least the buffer size.
        const int written = std::vsnprintf(destination, sizeof(PF_OutData::return_msg), format, args);
        va_end(args);
        return written;
    }

    static SPErr AcquireSuite(const char* name, int32_t version, const void** suite);
    static SPErr ReleaseSuite(const char* name, int32_t version);
    static PF_Err AddParam(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);

    // utils->copy and the world transform suite's copy are the same service.
    static PF_Err Copy(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* sr, PF_Rect* dr) {
        return CopyAs(ref, "copy", src, dst, sr, dr);
    }
    static PF_Err TransformCopyHq(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* sr,
                                  PF_Rect* dr) {
        return CopyAs(ref, "copy_hq", src, dst, sr, dr);
    }
    static PF_Err CopyAs(PF_ProgPtr ref, const char* what, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* sr,
                         PF_Rect* dr);

    static PF_Err ClearFormats(PF_ProgPtr effect_ref);
    static PF_Err AddFormat(PF_ProgPtr effect_ref, PrPixelFormat format);
    static PF_Err GetPixelFormat(PF_EffectWorld* world, PrPixelFormat* format);
    static PF_Err FloatColor(PF_ProgPtr effect_ref, PF_ParamDef* def, PF_PixelFloat* colour);

    template <typename Pixel>
    static PF_Err Iterate(const char* what, PF_InData* in_data, A_long base, A_long final, PF_EffectWorld* src,
                          const PF_Rect* area, void* refcon,
                          PF_Err (*fn)(void*, A_long, A_long, Pixel*, Pixel*), PF_EffectWorld* dst);
    static PF_Err Iterate8(PF_InData* in_data, A_long base, A_long final, PF_EffectWorld* src, const PF_Rect* area,
                           void* refcon, PF_IteratePixel8Func fn, PF_EffectWorld* dst) {
        return Iterate<PF_Pixel>("iterate8", in_data, base, final, src, area, refcon, fn, dst);
    }
    static PF_Err Iterate16(PF_InData* in_data, A_long base, A_long final, PF_EffectWorld* src, const PF_Rect* area,
                            void* refcon, PF_IteratePixel16Func fn, PF_EffectWorld* dst) {
        return Iterate<PF_Pixel16>("iterate16", in_data, base, final, src, area, refcon, fn, dst);
    }

    // The host of an effect_ref, which must be the one running on this thread.
    static SimulatedHost* HostOf(PF_ProgPtr effect_ref) {
        SimulatedHost* host = Current();
        // Call passes the host's own address as effect_ref. Comparing it with the current host
        // turns away a reference to another host, and one used after its command has ended.
        return host != nullptr && reinterpret_cast<PF_ProgPtr>(host) == effect_ref ? host : nullptr;
    }
    // Looks a world up by its data pointer, so a copy of the structure is recognised but one that
    // points at another first pixel is not. The map is filled only while a render runs. On false,
    // layout is left unset and must not be read.
    static bool LayoutOf(SimulatedHost* host, const PF_EffectWorld* world, PixelLayout& layout) {
        if (world == nullptr) return false;
        const auto found = host->worlds_.find(world->data);
        if (found == host->worlds_.end()) return false;
        layout = found->second.layout;
        return true;
    }
    // Names a world for the service record: "input" or "output" for the worlds of the current
    // render, "other" for an unregistered one.
    static std::string PartOf(SimulatedHost* host, const PF_EffectWorld* world) {
        if (world == nullptr) return "null";
        const auto found = host->worlds_.find(world->data);
        return found == host->worlds_.end() ? "other" : found->second.part;
    }
};

namespace {

// This and the tables below are shared by all simulated hosts. They hold function pointers and no
// host state, which is why the services have to look up the current host. The initialisers go by
// position and must follow the member order of the suite structures.
SPBasicSuite BASIC_SUITE = {SimulatedHost::Services::AcquireSuite, SimulatedHost::Services::ReleaseSuite};

PF_UtilCallbacks UTILS = {SimulatedHost::Services::Copy,
                          {SimulatedHost::Services::Sin, SimulatedHost::Services::Cos,
                           SimulatedHost::Services::StrCpy, SimulatedHost::Services::SPrintF}};

const PF_ANSICallbacksSuite1 ANSI_SUITE = {SimulatedHost::Services::Sin, SimulatedHost::Services::Cos,
                                           SimulatedHost::Services::StrCpy, SimulatedHost::Services::SPrintF};
const PF_PixelFormatSuite1 PIXEL_FORMAT_SUITE = {SimulatedHost::Services::ClearFormats,
                                                 SimulatedHost::Services::AddFormat,
                                                 SimulatedHost::Services::GetPixelFormat};
const PF_ColorParamSuite1 COLOR_PARAM_SUITE = {SimulatedHost::Services::FloatColor};
const PF_Iterate8Suite1 ITERATE8_SUITE = {SimulatedHost::Services::Iterate8};
const PF_iterate16Suite1 ITERATE16_SUITE = {SimulatedHost::Services::Iterate16};
const PF_WorldTransformSuite1 WORLD_TRANSFORM_SUITE = {SimulatedHost::Services::Copy,
                                                       SimulatedHost::Services::TransformCopyHq};

// The suites each host offers, at version 1.
const void* SuiteFor(HostApp app, const std::string& name) {
    if (name == PF_SUITE_ANSI) return &ANSI_SUITE;
    if (name == PF_SUITE_PIXEL_FORMAT) return &PIXEL_FORMAT_SUITE;
    if (name == PF_SUITE_COLOR_PARAM) return &COLOR_PARAM_SUITE;
    if (name == PF_SUITE_ITERATE8) return &ITERATE8_SUITE;
    // Premiere Pro is refused this suite and the next one, so an effect running there has to copy
    // through utils->copy and cannot iterate 16-bit pixels.
    if (app != HostApp::PremierePro && name == PF_SUITE_ITERATE16) return &ITERATE16_SUITE;
    if (app != HostApp::PremierePro && name == PF_SUITE_WORLD_TRANSFORM) return &WORLD_TRANSFORM_SUITE;
    return nullptr;
}

constexpr SPErr SP_SUITE_NOT_FOUND = 0x53214E46;  // "S!NF"

}  // namespace

// Has three outcomes: an error without a suite, success without a suite (the ReturnsNull fault),
// or success with one. An unknown name and a version other than PF_SUITE_VERSION_1 end like the
// AcquireFails fault. The attempt is logged in each of these cases, but the open count rises only
// when a suite is really handed over.
SPErr SimulatedHost::Services::AcquireSuite(const char* name, int32_t version, const void** suite) {
    SimulatedHost* host = Current();
    if (host == nullptr || name == nullptr || suite == nullptr) return SP_SUITE_NOT_FOUND;
    const std::string key(name);
    const auto fault = host->faults_.suites.find(key);
    const SuiteFault kind = fault == host->faults_.suites.end() ? SuiteFault::None : fault->second;
    const void* offered = version == PF_SUITE_VERSION_1 ? SuiteFor(host->app_, key) : nullptr;
    SPErr result = 0;
    if (kind == SuiteFault::AcquireFails || offered == nullptr) {
        result = SP_SUITE_NOT_FOUND;
        offered = nullptr;
    } else if (kind == SuiteFault::ReturnsNull) {
        offered = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(host->accounting_);
        host->suiteLog_.push_back({true, key, version, offered != nullptr});
        if (offered != nullptr) ++host->open_[key];
    }
    // The caller's pointer is not touched when there is no suite to give, so a caller that tests
    // it has to set it to null beforehand.
    if (offered != nullptr) *suite = offered;
    // This fault takes the basic suite away in the middle of a command, once the named suite has
    // been acquired. The effect sees it because in_ is the very structure it was passed; Call sets
    // the pointer again for the next command.
    if (offered != nullptr && key == host->faults_.basicSuiteGoneAfter) host->in_.pica_basicP = nullptr;
    return result;
}

SPErr SimulatedHost::Services::ReleaseSuite(const char* name, int32_t version) {
    SimulatedHost* host = Current();
    if (host == nullptr || name == nullptr) return SP_SUITE_NOT_FOUND;
    std::lock_guard<std::mutex> lock(host->accounting_);
    // A name that was not acquired before starts at 0 and drops to -1. The log marks such a
    // release as unmatched, and OpenSuites counts it as an imbalance.
    int& open = host->open_[name];
    host->suiteLog_.push_back({false, name, version, open > 0});
    --open;
    // The count has already gone down, so a configured release error changes what the effect is
    // told but not the bookkeeping.
    return host->faults_.releaseError;
}

// Accepts definitions only while ParamsSetup is collecting them, and only with index -1, which
// appends.
PF_Err SimulatedHost::Services::AddParam(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def) {
    SimulatedHost* host = HostOf(effect_ref);
    if (host == nullptr || !host->collectingParams_ || def == nullptr || index != -1) return PF_Err_BAD_CALLBACK_PARAM;
    host->offered_.push_back(*def);
    // The fault counts from 1 and is tested after the definition was noted as offered. With
    // refuseParam at 3, offered_ ends with three entries and params_ with two if the effect stops
    // at the refusal.
    if (static_cast<int>(host->offered_.size()) == host->faults_.refuseParam) return host->faults_.refuseParamCode;
    host->params_.Add(*def);
    return PF_Err_NONE;
}

// Copies the overlap of a source and a destination rectangle row by row, without scaling. The name
// in what is written to the record and also chooses which of the two copy faults applies. The
// record is made before the fault and the layout checks, so a refused copy shows up in it too.
PF_Err SimulatedHost::Services::CopyAs(PF_ProgPtr ref, const char* what, PF_EffectWorld* src, PF_EffectWorld* dst,
                                       PF_Rect* sr, PF_Rect* dr) {
    SimulatedHost* host = HostOf(ref);
    if (host == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    host->Record(what, PartOf(host, src) + ", " + PartOf(host, dst) + ", " + RectText(sr) + ", " + RectText(dr));
    const PF_Err fault = std::strcmp(what, "copy_hq") == 0 ? host->faults_.copyHqError : host->faults_.copyError;
    if (fault != PF_Err_NONE) return fault;
    PixelLayout from, to;
    // Both worlds must belong to the current render. Only the pixel sizes have to match, since the
    // bytes are moved without conversion.
    if (!LayoutOf(host, src, from) || !LayoutOf(host, dst, to) || BytesPerPixel(from) != BytesPerPixel(to))
        return PF_Err_BAD_CALLBACK_PARAM;
    // A null rectangle stands for the whole world.
    const PF_Rect s = sr ? *sr : PF_Rect{0, 0, src->width, src->height};
    const PF_Rect d = dr ? *dr : PF_Rect{0, 0, dst->width, dst->height};
    // Negative origins are moved to 0, and the size shrinks to what both sides can hold. Copying a
    // whole 100 by 50 source into an 80 by 60 destination gives w = 80 and h = 50.
    const A_long left = std::max<A_long>(s.left, 0), top = std::max<A_long>(s.top, 0);
    const A_long toLeft = std::max<A_long>(d.left, 0), toTop = std::max<A_long>(d.top, 0);
    const A_long width = std::min({s.right, src->width}) - left;
    const A_long height = std::min({s.bottom, src->height}) - top;
    const A_long w = std::min(width, std::min(d.right, dst->width) - toLeft);
    const A_long h = std::min(height, std::min(d.bottom, dst->height) - toTop);
    const int bpp = BytesPerPixel(from);
    for (A_long y = 0; y < h; ++y) {
        // The offset is computed in 64 bits because row number times rowbytes can exceed 32 bits
        // in a large world.
        const uint8_t* in = reinterpret_cast<const uint8_t*>(src->data) + int64_t(top + y) * src->rowbytes +
                            int64_t(left) * bpp;
        uint8_t* out = reinterpret_cast<uint8_t*>(dst->data) + int64_t(toTop + y) * dst->rowbytes +
                       int64_t(toLeft) * bpp;
        // With rectangles that do not overlap the worlds w can be zero or negative, and a negative
        // value cast to size_t would become a huge length. memmove also allows the two rows to
        // overlap.
        if (w > 0) std::memmove(out, in, size_t(w) * bpp);
    }
    return PF_Err_NONE;
}

PF_Err SimulatedHost::Services::ClearFormats(PF_ProgPtr effect_ref) {
    SimulatedHost* host = HostOf(effect_ref);
    if (host == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    host->Record("ClearSupportedPixelFormats", "");
    // A configured failure leaves the list as it was.
    if (host->faults_.clearFormatsError != PF_Err_NONE) return host->faults_.clearFormatsError;
    host->formats_.clear();
    host->formatsCleared_ = true;
    return PF_Err_NONE;
}

// Keeps the formats in the order the effect adds them; CheckLayout later consults the list to
// decide which worlds Premiere Pro may hand over.
PF_Err SimulatedHost::Services::AddFormat(PF_ProgPtr effect_ref, PrPixelFormat format) {
    SimulatedHost* host = HostOf(effect_ref);
    if (host == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    host->Record("AddSupportedPixelFormat", CodeText(format));
    if (host->faults_.addFormatError != PF_Err_NONE) return host->faults_.addFormatError;
    host->formats_.push_back(format);
    return PF_Err_NONE;
}

// Answers from the layout registered for the world unless a fault steps in. The faults are tried
// in a fixed order: an error first, then success without an answer, then a substituted code.
PF_Err SimulatedHost::Services::GetPixelFormat(PF_EffectWorld* world, PrPixelFormat* format) {
    SimulatedHost* host = Current();
    if (host == nullptr || format == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    host->Record("GetPixelFormat", PartOf(host, world));
    if (host->faults_.getPixelFormatError != PF_Err_NONE) return host->faults_.getPixelFormatError;
    // Success without writing the code: the caller goes on with whatever it had put in the
    // variable, which in RenderPremiere is 8-bit BGRA.
    if (host->faults_.getPixelFormatLeavesCode) return PF_Err_NONE;
    if (host->faults_.reportPixelFormat) {
        *format = *host->faults_.reportPixelFormat;
        return PF_Err_NONE;
    }
    PixelLayout layout;
    if (!LayoutOf(host, world, layout)) return PF_Err_BAD_CALLBACK_PARAM;
    switch (layout) {
        case PixelLayout::BGRA8:
            *format = PrPixelFormat_BGRA_4444_8u;
            break;
        case PixelLayout::BGRA32F:
            *format = PrPixelFormat_BGRA_4444_32f;
            break;
        case PixelLayout::ARGB8:
        // Both ARGB depths share the 8-bit code. CheckLayout keeps 16-bit worlds away from
        // Premiere Pro, so there the code stands for 8-bit pixels alone.
        case PixelLayout::ARGB16:
            *format = PrPixelFormat_ARGB_4444_8u;
            break;
    }
    return PF_Err_NONE;
}

// Takes only the identifier from the definition it is given and reads the colour from the host's
// own store. A colour the effect wrote into its copy of the parameter therefore has no influence.
// For the pivot of Drelmo the recorded argument is 6, its identifier.
PF_Err SimulatedHost::Services::FloatColor(PF_ProgPtr effect_ref, PF_ParamDef* def, PF_PixelFloat* colour) {
    SimulatedHost* host = HostOf(effect_ref);
    if (host == nullptr || def == nullptr || colour == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    host->Record("colour", std::to_string(def->uu.id));
    if (host->faults_.colorReadError != PF_Err_NONE) return host->faults_.colorReadError;
    const auto found = host->params_.FloatColorOf(def->uu.id);
    if (!found) return PF_Err_BAD_CALLBACK_PARAM;
    *colour = *found;
    return PF_Err_NONE;
}

namespace {

// What one thread of an iteration did, on a cache line of its own.
struct alignas(64) BandTally {
    int64_t rows = 0;  // rows of the bands it finished
    int bands = 0;     // bands it finished
};

// One iteration, as its bands read it.
template <typename Pixel>
struct IterationJob {
    // The same for all bands, which may call it from several threads at once.
    PF_Err (*fn)(void*, A_long, A_long, Pixel*, Pixel*);
    void* refcon;
    uint8_t* in;  // the area's first pixel in each world
    uint8_t* out;
    A_long inRowBytes, outRowBytes;
    // Right and bottom are exclusive. These are world coordinates, while in and out already point
    // at the pixel (left, top).
    A_long left, right, top, bottom, rowsPerBand;
    // Keeps the error that was stored first; the exchange in Band succeeds only while this is
    // still PF_Err_NONE, so later errors from other bands are dropped.
    std::atomic<PF_Err> firstError{PF_Err_NONE};
    std::atomic<bool> stop{false};
    // One entry for each pool thread, owned by Iterate, which adds them up after the run.
    BandTally* tallies;

    // Calls the pixel function on every pixel of the band's rows, left to right, top
    // to bottom, until it returns an error or another band's error stops the rows.
    static void Band(void* context, int index, int thread) {
        IterationJob& job = *static_cast<IterationJob*>(context);
        const auto fn = job.fn;
        void* const refcon = job.refcon;
        const A_long left = job.left, right = job.right;
        // With top 0, bottom 10 and four rows to a band, index 2 starts at row 8 and would end at
        // 12, so the next line cuts it to 10. The pixel function receives this world row, but the
        // pointers advance from the area's own first row.
        const A_long top = job.top + A_long(index) * job.rowsPerBand;
        const A_long bottom = std::min(top + job.rowsPerBand, job.bottom);
        uint8_t* inRow = job.in + int64_t(top - job.top) * job.inRowBytes;
        uint8_t* outRow = job.out + int64_t(top - job.top) * job.outRowBytes;
        for (A_long y = top; y < bottom; ++y, inRow += job.inRowBytes, outRow += job.outRowBytes) {
            // Looked at once a row, so other bands may still finish the row they are in after an
            // error. Relaxed order is enough because the flag carries no data with it.
            if (job.stop.load(std::memory_order_relaxed)) return;
            if (const PF_Err err = Row(fn, refcon, left, right, y, reinterpret_cast<Pixel*>(inRow),
                                       reinterpret_cast<Pixel*>(outRow));
                err != PF_Err_NONE) [[unlikely]] {
                // The exchange needs a variable for the expected value and overwrites it on
                // failure, so it gets a fresh one here.
                PF_Err none = PF_Err_NONE;
                job.firstError.compare_exchange_strong(none, err);
                job.stop.store(true, std::memory_order_relaxed);
                return;
            }
        }
        // Reached only when the band has run to its end; a band that was stopped halfway adds
        // nothing to the progress.
        job.tallies[thread].rows += bottom - top;
        ++job.tallies[thread].bands;
    }

    // One row, stopping at the first pixel whose function fails. Four pixels a turn
    // share the loop's count and branch, which next to the call are most of what a
    // pixel costs the host.
    static PF_Err Row(PF_Err (*fn)(void*, A_long, A_long, Pixel*, Pixel*), void* refcon, A_long x, A_long right,
                      A_long y, Pixel* in, Pixel* out) {
        // Ten pixels take two turns of this loop and leave two for the loop below. Both loops keep
        // x in step with the pointers, so the function gets the column that matches its pixel.
        for (; right - x >= 4; x += 4, in += 4, out += 4) {
            if (const PF_Err err = fn(refcon, x, y, in, out)) return err;
            if (const PF_Err err = fn(refcon, x + 1, y, in + 1, out + 1)) return err;
            if (const PF_Err err = fn(refcon, x + 2, y, in + 2, out + 2)) return err;
            if (const PF_Err err = fn(refcon, x + 3, y, in + 3, out + 3)) return err;
        }
        for (; x < right; ++x, ++in, ++out)
            if (const PF_Err err = fn(refcon, x, y, in, out)) return err;
        return PF_Err_NONE;
    }
};

}  // namespace

// Chooses the rows so that the pixels a band reads and writes come to about ITERATION_BAND_BYTES,
// hence the factor 2. At 1920 pixels of 4 bytes a row counts as 15360 bytes. A row larger than the
// limit still gives a band of one row, and a width of 0 is counted as one byte to avoid dividing
// by zero.
A_long IterationRowsPerBand(A_long width, int bytesPerPixel) {
    const int64_t rowBytes = std::max<int64_t>(1, int64_t(width) * 2 * bytesPerPixel);
    return static_cast<A_long>(std::clamp<int64_t>(ITERATION_BAND_BYTES / rowBytes, 1, INT32_MAX));
}

// Runs a pixel function over an area shared by source and destination, split into bands of whole
// rows on the thread pool. The area alone decides which pixels are visited; base and final only
// set the scale of the progress values. The first error a band stores becomes the result, and
// pixels finished before it stay written.
template <typename Pixel>
PF_Err SimulatedHost::Services::Iterate(const char* what, PF_InData* in_data, A_long base, A_long final,
                                        PF_EffectWorld* src, const PF_Rect* area, void* refcon,
                                        PF_Err (*fn)(void*, A_long, A_long, Pixel*, Pixel*), PF_EffectWorld* dst) {
    SimulatedHost* host = Current();
    if (host == nullptr || in_data == nullptr || fn == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    host->Record(what, std::to_string(base) + ", " + std::to_string(final) + ", " + PartOf(host, src) + ", " +
                           RectText(area) + ", " + PartOf(host, dst));
    IterationRecord& record = host->iteration_;
    // Starting afresh means the record describes the latest iteration only, also when that one is
    // refused further down.
    record = IterationRecord{};
    record.calls = 1;
    record.progressBase = base;
    record.progressFinal = final;
    if (host->faults_.iterateError != PF_Err_NONE) return host->faults_.iterateError;

    // Both worlds must be the host's own, of this suite's depth.
    PixelLayout from, to;
    if (!LayoutOf(host, src, from) || !LayoutOf(host, dst, to)) return PF_Err_BAD_CALLBACK_PARAM;
    // The size of the pixel type tells the 16-bit suite from the 8-bit one, so the 8-bit suite
    // takes both ARGB8 and BGRA8 worlds.
    const bool deep = sizeof(Pixel) == sizeof(PF_Pixel16);
    if ((from == PixelLayout::ARGB16) != deep || (to == PixelLayout::ARGB16) != deep ||
        from == PixelLayout::BGRA32F || to == PixelLayout::BGRA32F)
        return PF_Err_BAD_CALLBACK_PARAM;

    // The area, or the whole destination where the source covers it.
    PF_Rect r{0, 0, std::min(src->width, dst->width), std::min(src->height, dst->height)};
    // The area is cut to the part both worlds have. For worlds 100 wide, an area from -5 to 120
    // becomes 0 to 100.
    if (area != nullptr) {
        r.left = std::max<A_long>(area->left, 0);
        r.top = std::max<A_long>(area->top, 0);
        r.right = std::min(area->right, r.right);
        r.bottom = std::min(area->bottom, r.bottom);
    }
    const A_long width = r.right - r.left;
    const A_long rows = r.bottom - r.top;
    // An empty area is a success that calls no pixel function and counts as fully done.
    if (width <= 0 || rows <= 0) {
        record.lastProgress = final;
        return PF_Err_NONE;
    }

    const A_long rowsPerBand = IterationRowsPerBand(width, int(sizeof(Pixel)));
    // Rounds up so that leftover rows get a band: 10 rows at 4 a band give (10 + 3) / 4 = 3.
    const int bands = static_cast<int>((rows + rowsPerBand - 1) / rowsPerBand);
    // Band uses its thread number as the index, so there has to be an entry for each thread of the
    // pool.
    std::vector<BandTally> tallies(size_t(host->pool_->Threads()));
    IterationJob<Pixel> job{fn,
                            refcon,
                            reinterpret_cast<uint8_t*>(PixelAt<Pixel>(*src, r.left, r.top)),
                            reinterpret_cast<uint8_t*>(PixelAt<Pixel>(*dst, r.left, r.top)),
                            src->rowbytes,
                            dst->rowbytes,
                            r.left,
                            r.right,
                            r.top,
                            r.bottom,
                            rowsPerBand,
                            {},
                            {},
                            tallies.data()};
    // The job and the tallies live in this stack frame, so the code relies on Run returning only
    // after the last band is done.
    host->pool_->Run(bands, IterationJob<Pixel>::Band, &job);

    // Each finished band is one progress report, of the rows finished so far.
    int64_t rowsDone = 0;
    for (const BandTally& tally : tallies) {
        rowsDone += tally.rows;
        record.progressReports += tally.bands;
        if (tally.bands > 0) ++record.threadsUsed;
    }
    // Maps finished rows onto the range from base to final: with base 10, final 110 and 25 of 50
    // rows done it gives 10 + 100 * 25 / 50 = 60. After an error it stays short of final, because
    // unfinished bands are left out.
    record.lastProgress = static_cast<A_long>(base + int64_t(final - base) * rowsDone / rows);
    return job.firstError.load();
}

SimulatedHost::SimulatedHost(HostApp app, std::shared_ptr<const EffectModule> module, int threads)
    : SimulatedHost(app, std::move(module), std::make_shared<ThreadPool>(threads)) {}

SimulatedHost::SimulatedHost(HostApp app, std::shared_ptr<const EffectModule> module,
                             std::shared_ptr<ThreadPool> pool)
    : app_(app), module_(std::move(module)), pool_(std::move(pool)) {
    // Tests the members rather than the parameters, which were emptied when they were moved from.
    if (!module_) throw HostError("no effect module");
    if (!pool_) throw HostError("no thread pool");
}

SimulatedHost::~SimulatedHost() = default;

// Lets a caller choose what the effect finds in out_data at the next command. The flag makes Call
// skip its usual clearing, and Call resets it, so the effect lasts for one command.
void SimulatedHost::PresetOutData(const PF_OutData& next) {
    out_ = next;
    presetOut_ = true;
}

// The length is bounded because an effect could fill all 256 bytes without a terminator.
std::string SimulatedHost::Message() const { return std::string(out_.return_msg, strnlen(out_.return_msg, 256)); }

int SimulatedHost::OpenSuites() const {
    std::lock_guard<std::mutex> lock(accounting_);
    int open = 0;
    // Adds absolute values so that faults cannot cancel out: one suite left open and another
    // released once too often give 2, not 0.
    for (const auto& [name, count] : open_) open += count < 0 ? -count : count;
    return open;
}

void SimulatedHost::RequireAlive() const {
    if (dropped_) throw HostError(std::string(HostName(app_)) + " dropped the effect after its global set-up failed");
}

// Sends one command. It refreshes the fields of in_ that the host itself provides, starts a new
// service record and makes this host current while the module runs. Checking whether the command
// is due is left to the callers.
PF_Err SimulatedHost::Call(PF_Cmd cmd, PF_ParamDef** params, PF_LayerDef* output) {
    if (!presetOut_) {
        // Only the message and its display flag are cleared; the other fields of out_ carry over
        // from the command before.
        out_.return_msg[0] = '\0';
        out_.out_flags &= ~PF_OutFlag_DISPLAY_ERROR_MESSAGE;
    }
    presetOut_ = false;
    switch (app_) {
        case HostApp::AfterEffects:
            in_.appl_id = PF_APPL_ID_AFTER_EFFECTS;
            break;
        case HostApp::PremierePro:
            in_.appl_id = PF_APPL_ID_PREMIERE_PRO;
            break;
        case HostApp::OtherHost:
            in_.appl_id = APPL_ID_OTHER_HOST;
            break;
    }
    in_.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
    in_.utils = &UTILS;
    in_.pica_basicP = faults_.nullBasicSuite ? nullptr : &BASIC_SUITE;
    in_.inter.add_param = Services::AddParam;
    {
        std::lock_guard<std::mutex> lock(accounting_);
        // The suite log and the open counts are not reset here, so a suite that one command leaves
        // open is still counted after the next.
        services_.clear();
    }

    // Remembering the earlier host lets commands nest on one thread: when the inner one ends, the
    // services answer for the outer one again.
    SimulatedHost* previous = t_host;
    t_host = this;
    PF_Err result;
    try {
        result = module_->EntryPoint()(cmd, &in_, &out_, params, output, nullptr);
    } catch (...) {
        // The mark has to be taken back on this path too; otherwise the thread would keep pointing
        // at a host that may be destroyed later.
        t_host = previous;
        throw HostError("the effect let an exception escape its entry point");
    }
    t_host = previous;
    return result;
}

PF_Err SimulatedHost::About() {
    RequireAlive();
    return Call(PF_Cmd_ABOUT, nullptr, nullptr);
}

// Sends a command without parameters or output and does no set-up bookkeeping, so global set-up
// sent this way does not count as done.
PF_Err SimulatedHost::Send(PF_Cmd cmd) {
    RequireAlive();
    return Call(cmd, nullptr, nullptr);
}

PF_Err SimulatedHost::GlobalSetup() {
    RequireAlive();
    if (globalDone_) throw HostError("global set-up has been sent already");
    const PF_Err result = Call(PF_Cmd_GLOBAL_SETUP, nullptr, nullptr);
    if (result != PF_Err_NONE) {
        // Final for this host: every later command is refused by RequireAlive.
        dropped_ = true;
        return result;
    }
    globalDone_ = true;
    // Taken as a copy because later commands write to out_, while CheckLayout still needs the
    // flags declared here.
    global_ = out_;
    const PF_Registration& reg = module_->Registration();
    if (out_.my_version != reg.version)
        warnings_.push_back("global set-up reports version " + std::to_string(out_.my_version) +
                            ", the registration " + std::to_string(reg.version));
    // A request to show a message belongs to one command and is no capability, so it is left out
    // of the comparison. Differences from the registration become warnings and do not fail the
    // set-up.
    if ((out_.out_flags & ~PF_OutFlag_DISPLAY_ERROR_MESSAGE) != reg.out_flags)
        warnings_.push_back("global set-up reports out_flags " + std::to_string(out_.out_flags) +
                            ", the registration " + std::to_string(reg.out_flags));
    if (out_.out_flags2 != reg.out_flags2)
        warnings_.push_back("global set-up reports out_flags2 " + std::to_string(out_.out_flags2) +
                            ", the registration " + std::to_string(reg.out_flags2));
    return result;
}

PF_Err SimulatedHost::ParamsSetup() {
    RequireAlive();
    if (!globalDone_) throw HostError("parameter set-up comes after global set-up");
    if (paramsDone_) throw HostError("parameter set-up has been sent already");
    // A set-up that returned an error may be sent again, so what the earlier attempt left behind
    // is dropped first.
    params_.Clear();
    offered_.clear();
    collectingParams_ = true;
    PF_Err result;
    try {
        result = Call(PF_Cmd_PARAMS_SETUP, nullptr, nullptr);
    } catch (...) {
        // Without this an effect that throws would leave the host accepting add_param outside
        // parameter set-up.
        collectingParams_ = false;
        throw;
    }
    collectingParams_ = false;
    if (result != PF_Err_NONE) return result;
    // The extra one is the input layer, which the effect counts but does not add: Drelmo adds 12
    // and reports 13.
    if (out_.num_params != static_cast<A_long>(params_.Count()) + 1)
        throw HostError("parameter set-up reports " + std::to_string(out_.num_params) + " parameters but added " +
                        std::to_string(params_.Count()) + " besides the input layer");
    std::set<A_long> ids;
    for (const DeclaredParam& p : params_.All()) {
        const A_long id = p.declared.uu.id;
        // insert reports false in second for an identifier that is already in the set, which is
        // how a duplicate is found.
        if (id < 1 || id > 9999 || !ids.insert(id).second)
            throw HostError("parameter '" + p.name + "' has identifier " + std::to_string(id) +
                            ", which is not unique or not between 1 and 9999");
    }
    paramsDone_ = true;
    return result;
}

void SimulatedHost::CheckLayout(PixelLayout layout) const {
    const auto registered = [&](PrPixelFormat format) {
        return std::find(formats_.begin(), formats_.end(), format) != formats_.end();
    };
    bool ok = false;
    if (app_ != HostApp::PremierePro) {
        // Hosts other than Premiere Pro can hand 8-bit ARGB to every effect, but 16-bit only to
        // one that declared itself deep-colour aware at global set-up.
        ok = layout == PixelLayout::ARGB8 ||
             (layout == PixelLayout::ARGB16 && (global_.out_flags & PF_OutFlag_DEEP_COLOR_AWARE));
    } else {
        // Premiere Pro hands over BGRA only in a format the effect added. 8-bit ARGB is left for
        // an effect whose list is empty, so Drelmo, which adds two formats, does not get it.
        ok = (layout == PixelLayout::BGRA8 && registered(PrPixelFormat_BGRA_4444_8u)) ||
             (layout == PixelLayout::BGRA32F && registered(PrPixelFormat_BGRA_4444_32f)) ||
             (layout == PixelLayout::ARGB8 && formats_.empty());
    }
    if (!ok)
        throw HostError(std::string(HostName(app_)) + " does not hand " + LayoutName(layout) +
                        " worlds to this effect");
}

void SimulatedHost::PrepareRender(World& input, World& output, const RenderOptions& options) {
    RequireAlive();
    if (!paramsDone_) throw HostError("render comes after parameter set-up");
    if (input.Layout() != output.Layout()) throw HostError("input and output worlds differ in layout");
    CheckLayout(output.Layout());
    if (options.fieldByField && app_ != HostApp::PremierePro)
        throw HostError("field-by-field rendering is Premiere Pro's");
    if (app_ == HostApp::PremierePro) {
        // In Premiere Pro the hint covers the whole world, replacing one the caller had set; in
        // the other hosts it stays as it is.
        input.SetExtentHint({0, 0, input.Width(), input.Height()});
        output.SetExtentHint({0, 0, output.Width(), output.Height()});
    }
    in_.quality = options.quality;
}

// One render command: the parameter array holds the input layer, then a fresh copy
// of every value, so that nothing an effect does to its array reaches the store.
PF_Err SimulatedHost::RenderWorlds(World& input, World& output, PF_EffectWorld in, PF_EffectWorld out,
                                   const RenderOptions& options) {
    // Both structures are copies, so a hint from the options lasts for this command and does not
    // reach the World objects.
    if (options.extentHint) in.extent_hint = out.extent_hint = *options.extentHint;
    std::vector<PF_ParamDef> defs(params_.Count() + 1);
    std::vector<PF_ParamDef*> slots(defs.size());
    defs[0].param_type = PF_Param_LAYER;
    defs[0].u.ld = in;
    for (size_t i = 0; i < params_.Count(); ++i) defs[i + 1] = params_.All()[i].current;
    // Pointers are taken only now, when defs has its final size; growing the vector afterwards
    // would leave them dangling.
    for (size_t i = 0; i < defs.size(); ++i) slots[i] = &defs[i];
    // Clears what may remain from a render that ended in an exception and so missed the clearing
    // after the call.
    worlds_.clear();
    worlds_[in.data] = {input.Layout(), "input"};
    // If both worlds start at the same address, this replaces the input's entry and the service
    // record calls both "output".
    worlds_[out.data] = {output.Layout(), "output"};
    const PF_Err result = Call(PF_Cmd_RENDER, slots.data(), &out);
    worlds_.clear();
    return result;
}

PF_Err SimulatedHost::Render(World& input, World& output, const RenderOptions& options) {
    PrepareRender(input, output, options);
    // Effect, Field and Band are asked for only after PrepareRender, which can still change the
    // extent hints.
    if (!options.fieldByField) return RenderWorlds(input, output, input.Effect(), output.Effect(), options);
    for (int parity = 0; parity < 2; ++parity) {
        // Each field is a command of its own, so the service record afterwards covers only the
        // last one sent. An error in the first field leaves the second unrendered.
        const PF_Err result = RenderWorlds(input, output, input.Field(parity), output.Field(parity), options);
        if (result != PF_Err_NONE) return result;
    }
    return PF_Err_NONE;
}

PF_Err SimulatedHost::RenderBand(World& input, World& output, A_long top, A_long rows, const RenderOptions& options) {
    if (options.fieldByField) throw HostError("a band is rendered whole, not by fields");
    // Ending exactly at the last row is allowed: in a world of 100 rows, top 60 with 40 rows
    // passes and 41 rows is refused. Zero rows are accepted as well.
    if (top < 0 || rows < 0 || top + rows > input.Height() || top + rows > output.Height())
        throw HostError("the band lies outside the worlds");
    PrepareRender(input, output, options);
    return RenderWorlds(input, output, input.Band(top, rows), output.Band(top, rows), options);
}

std::string ErrorName(PF_Err err) {
    switch (err) {
        case PF_Err_NONE:
            return "PF_Err_NONE (0)";
        case PF_Err_UNRECOGNIZED_PARAM_TYPE:
            return "PF_Err_UNRECOGNIZED_PARAM_TYPE (514)";
        case PF_Err_BAD_CALLBACK_PARAM:
            return "PF_Err_BAD_CALLBACK_PARAM (516)";
        default:
            return "error " + std::to_string(err);
    }
}

// Returns a host that is ready to render. Failure of either set-up command becomes a HostError
// that carries the code and, if the effect left one, its message.
std::unique_ptr<SimulatedHost> SetUpHost(HostApp app, std::shared_ptr<const EffectModule> module,
                                         std::shared_ptr<ThreadPool> pool) {
    auto host = std::make_unique<SimulatedHost>(app, std::move(module), std::move(pool));
    PF_Err err = host->GlobalSetup();
    if (err == PF_Err_NONE) err = host->ParamsSetup();
    if (err != PF_Err_NONE)
        throw HostError(std::string("the plug-in's set-up failed in ") + HostName(app) + ": " + ErrorName(err) +
                        (host->Message().empty() ? "" : ": " + host->Message()));
    return host;
}

// Loads the module and sets it up on a pool made for one thread. The module is shared between the
// result and the host, so it stays loaded as long as either still holds it.
LoadedEffect LoadEffect(const std::string& path, HostApp app) {
    LoadedEffect loaded;
    loaded.module = std::make_shared<const EffectModule>(path);
    loaded.host = SetUpHost(app, loaded.module, std::make_shared<ThreadPool>(1));
    return loaded;
}

}  // namespace hostsim
