// The plug-in module through the simulated host: any parameter values within the
// declared ranges, worlds from 1x1 up with padded rows, odd extents and input flags
// unlike the output's, all three host personas and all four layouts, and any one
// fault. The module must answer with a code, stay inside the guard bands and
// release every suite it acquired.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "hostsim/Host.h"
#include "tests/fuzz/FuzzInput.h"

using namespace hostsim;

namespace {

SimulatedHost& HostFor(HostApp app) {
    static auto module = std::make_shared<const EffectModule>(DRELMO_MODULE);
    static std::unique_ptr<SimulatedHost> hosts[3];
    auto& host = hosts[static_cast<int>(app)];
    if (!host) {
        host = std::make_unique<SimulatedHost>(app, module, 2);
        if (host->GlobalSetup() != PF_Err_NONE || host->ParamsSetup() != PF_Err_NONE) std::abort();
    }
    return *host;
}

void SetParams(FuzzInput& in, SimulatedHost& host) {
    ParamStore& params = host.Params();
    for (const DeclaredParam& p : params.All()) {
        const ParamRef ref = ParamRef::Slot(p.slot);
        const PF_ParamDefUnion& d = p.declared.u;
        switch (p.declared.param_type) {
            case PF_Param_FLOAT_SLIDER:
                params.SetFloat(ref, in.Bit() ? static_cast<double>(in.Bit() ? d.fs_d.valid_min : d.fs_d.valid_max)
                                              : in.Between(d.fs_d.valid_min, d.fs_d.valid_max));
                break;
            case PF_Param_FIX_SLIDER:
                params.SetFixed(ref, d.fd.valid_min + static_cast<PF_Fixed>(in.Pick(uint32_t(d.fd.valid_max - d.fd.valid_min) + 1)));
                break;
            case PF_Param_POPUP:
                params.SetPopup(ref, 1 + static_cast<int32_t>(in.Pick(uint32_t(d.pd.num_choices))));
                break;
            case PF_Param_CHECKBOX:
                params.SetCheckbox(ref, in.Bit());
                break;
            case PF_Param_COLOR:
                if (in.Bit())
                    params.SetFloatColor(ref, {1, in.Raw<float>(), in.Raw<float>(), in.Raw<float>()});
                else
                    params.SetColor(ref, in.Raw<PF_Pixel>());
                break;
            default:
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const HostApp app = in.Bit() ? HostApp::PremierePro : in.Bit() ? HostApp::OtherHost : HostApp::AfterEffects;
    const PixelLayout layouts[2][2] = {{PixelLayout::ARGB8, PixelLayout::ARGB16},
                                       {PixelLayout::BGRA8, PixelLayout::BGRA32F}};
    const PixelLayout layout = layouts[app == HostApp::PremierePro][in.Bit()];
    SimulatedHost& host = HostFor(app);
    SetParams(in, host);

    // Worlds: rows padded by any byte count for 8-bit layouts, by whole channels
    // otherwise (hosts keep channels aligned); the input may be smaller than the output.
    const int channel = layout == PixelLayout::ARGB16 ? 2 : layout == PixelLayout::BGRA32F ? 4 : 1;
    const A_long width = 1 + A_long(in.Pick(48)), height = 1 + A_long(in.Pick(40));
    const A_long inWidth = in.Bit() ? width : 1 + A_long(in.Pick(48));
    const A_long inHeight = in.Bit() ? height : 1 + A_long(in.Pick(40));
    World input(layout, inWidth, inHeight, A_long(in.Pick(9)) * channel);
    World output(layout, width, height, A_long(in.Pick(9)) * channel);
    output.SetExtentHint({A_long(in.Pick(8)) - 2, A_long(in.Pick(8)) - 2, width - 3 + A_long(in.Pick(8)),
                          height - 3 + A_long(in.Pick(8))});
    if (in.Bit()) input.SetWorldFlags(input.Effect().world_flags ^ PF_WorldFlag_DEEP);
    for (A_long y = 0; y < inHeight; ++y)
        for (A_long x = 0; x < inWidth; ++x) {
            const size_t n = size_t(hostsim::BytesPerPixel(layout));
            uint8_t* p = input.PixelAddress(x, y);
            for (size_t b = 0; b < n; ++b) p[b] = in.Byte();
        }

    Faults& faults = host.FaultSettings();
    faults = Faults{};
    const char* suites[] = {PF_SUITE_ANSI, PF_SUITE_PIXEL_FORMAT, PF_SUITE_COLOR_PARAM, PF_SUITE_ITERATE8,
                            PF_SUITE_ITERATE16, PF_SUITE_WORLD_TRANSFORM};
    bool basicSuiteTaken = false;
    switch (in.Pick(13)) {
        case 1: faults.nullBasicSuite = true; break;
        case 2: faults.suites[suites[in.Pick(6)]] = in.Bit() ? SuiteFault::AcquireFails : SuiteFault::ReturnsNull; break;
        case 3: faults.colorReadError = 1 + A_long(in.Pick(1000)); break;
        case 4: faults.iterateError = 1 + A_long(in.Pick(1000)); break;
        case 5: faults.copyError = 1 + A_long(in.Pick(1000)); break;
        case 6: faults.copyHqError = 1 + A_long(in.Pick(1000)); break;
        case 7: faults.getPixelFormatError = 1 + A_long(in.Pick(1000)); break;
        case 8: faults.getPixelFormatLeavesCode = true; break;
        case 9: faults.reportPixelFormat = in.Raw<PrPixelFormat>(); break;
        case 10:
            faults.basicSuiteGoneAfter = suites[in.Pick(6)];
            basicSuiteTaken = true;
            break;
        case 11: faults.releaseError = 1 + A_long(in.Pick(1000)); break;
        default: break;
    }
    RenderOptions options;
    options.quality = in.Bit() ? PF_Quality_HI : PF_Quality_LO;
    options.fieldByField = app == HostApp::PremierePro && in.Bit();
    // Premiere Pro hands the whole frame unless told to hand the output's odd extent.
    if (in.Bit()) options.extentHint = output.Effect().extent_hint;

    host.ClearSuiteLog();
    const int openBefore = host.OpenSuites();
    host.Render(input, output, options);
    FUZZ_CHECK(input.GuardsIntact(), "nothing written around the input");
    FUZZ_CHECK(output.GuardsIntact(), "nothing written outside the output's pixels");
    if (!basicSuiteTaken) FUZZ_CHECK(host.OpenSuites() == openBefore, "every acquired suite released");
    faults = Faults{};
    // A host whose basic suite was taken keeps that suite open; start afresh.
    return 0;
}
