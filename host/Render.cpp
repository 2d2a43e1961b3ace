// Everything a render builds lives in this call: the suite handler, the settings
// record and the curve table. The record and table are complete before the first
// pixel function runs and are only read after that, so the host may run the pixel
// functions of one iteration on many threads.
#include "host/Render.h"

#include <algorithm>

#include "engine/ToneEngine.h"
#include "host/Params.h"
#include "platform/SuiteHandler.h"
#include "platform/WorldAccess.h"

namespace {

bool IsPremiere(const PF_InData* in_data) { return in_data->appl_id == PF_APPL_ID_PREMIERE_PRO; }

// Premiere Pro float frames: each row's floats go straight to the row transform,
// which gives every pixel what Blend_BGRA_4444_32f gives it, several pixels at a
// time where the processor allows. The walk starts at the first pixel of each
// buffer and covers only the rows and columns that both worlds have; output
// pixels beyond the input are left as the host gave them.
void WalkFloatRows(const BlendInfo& info, A_long rows, const PF_EffectWorld& input, const PF_EffectWorld& output) {
    const A_long height = std::min({rows, output.height, input.height});
    const A_long width = std::min(output.width, input.width);
    if (height <= 0 || width <= 0) return;
    const drelmo::RowKernel kernel = drelmo::FastestRowKernel();
    for (A_long y = 0; y < height; ++y)
        drelmo::BlendRow_BGRA_4444_32f(kernel, info, PixelAt<PF_PixelFloat>(input, 0, y),
                                       PixelAt<PF_PixelFloat>(output, 0, y), width);
}

// Premiere Pro, blend below 100 percent: the output's pixel format chooses the
// path. The pixel format suite is released on every way out, the thrown 516
// included.
PF_Err RenderPremiere(PF_InData* in_data, PF_OutData* out_data, const AEGP_SuiteHandler& suites, BlendInfo& info,
                      A_long rows, PF_EffectWorld* input, PF_LayerDef* output) {
    PF_PixelFormatSuite1* formatSuite = nullptr;
    const PF_Err acquired = AEFX_AcquireSuite(in_data, out_data, PF_SUITE_PIXEL_FORMAT, PF_SUITE_VERSION_1, nullptr,
                                              reinterpret_cast<void**>(&formatSuite));
    PrPixelFormat format = PrPixelFormat_BGRA_4444_8u;
    if (formatSuite == nullptr) return acquired;

    // A failure here is the command's result; otherwise the release's is.
    PF_Err failure = PF_Err_NONE;
    try {
        const PF_Err formatErr = formatSuite->GetPixelFormat(output, &format);
        if (formatErr != PF_Err_NONE) {
            failure = formatErr;  // an unknown buffer is not rendered
        } else if (format == PrPixelFormat_BGRA_4444_32f) {
            if (rows > 0) WalkFloatRows(info, rows, *input, *output);
        } else if (format == PrPixelFormat_BGRA_4444_8u) {
            // Blend_BGRA_4444_8u, in the form built for this processor.
            failure = suites.Iterate8Suite1()->iterate(in_data, 0, rows, input, nullptr, &info,
                                                       drelmo::FastestIntegerAdapters().bgra8, output);
        } else {
            failure = PF_Err_UNRECOGNIZED_PARAM_TYPE;
        }
    } catch (PF_Err) {
        AEFX_ReleaseSuite(in_data, out_data, PF_SUITE_PIXEL_FORMAT, PF_SUITE_VERSION_1, nullptr);
        throw;
    }
    const PF_Err released = AEFX_ReleaseSuite(in_data, out_data, PF_SUITE_PIXEL_FORMAT, PF_SUITE_VERSION_1, nullptr);
    return failure != PF_Err_NONE ? failure : released;
}

}  // namespace

PF_Err RenderFrame(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
    AEGP_SuiteHandler suites(in_data->pica_basicP);
    BlendInfo info{};
    float table[CURVE_TABLE_SIZE];
    const A_long rows = output->extent_hint.bottom - output->extent_hint.top;

    info.gamma = static_cast<float>(params[PARAM_GAMMA]->u.fs_d.value);
    info.gain = static_cast<float>(params[PARAM_GAIN]->u.fs_d.value);
    info.offset = static_cast<float>(params[PARAM_OFFSET]->u.fs_d.value);
    info.numPoints = CurvePointsForQuality(params[PARAM_QUALITY]->u.pd.value);

    // The pivot: bytes / 255 under Premiere Pro, the host's float colour otherwise.
    PF_PixelFloat pivot{};
    if (IsPremiere(in_data)) {
        const PF_Pixel& colour = params[PARAM_PIVOT]->u.cd.value;
        pivot.red = static_cast<float>(colour.red) / 255.0f;
        pivot.green = static_cast<float>(colour.green) / 255.0f;
        pivot.blue = static_cast<float>(colour.blue) / 255.0f;
    } else {
        const PF_Err colourErr = suites.ColorParamSuite1()->PF_GetFloatingPointColorFromColorDef(
            in_data->effect_ref, params[PARAM_PIVOT], &pivot);
        if (colourErr != PF_Err_NONE) return colourErr;
    }

    const double contrast = params[PARAM_CONTRAST]->u.fs_d.value;
    const CurveSlopes slopes =
        BuildCurve(info.numPoints, pivot.red, pivot.green, pivot.blue, contrast, params[PARAM_WIDTH]->u.fs_d.value,
                   params[PARAM_SHADOWS_ROLLOFF]->u.fs_d.value, params[PARAM_HIGHLIGHTS_ROLLOFF]->u.fs_d.value,
                   params[PARAM_CLAMP_BLACK]->u.bd.value != 0, params[PARAM_CLAMP_WHITE]->u.bd.value != 0,
                   in_data->utils->ansi.sin, in_data->utils->ansi.cos, table);
    info.curve = table;
    info.contrast = static_cast<float>(contrast);
    info.amount = BlendAmount(params[PARAM_BLEND]->u.fd.value);
    info.shadowSlope = slopes.shadowSlope;
    info.highlightSlope = slopes.highlightSlope;

    PF_EffectWorld* input = &params[PARAM_INPUT]->u.ld;
    if (info.amount == 0.0f) {
        if (IsPremiere(in_data)) return in_data->utils->copy(in_data->effect_ref, input, output, nullptr, nullptr);
        const PF_WorldTransformSuite1* transform = suites.WorldTransformSuite1();
        return in_data->quality == PF_Quality_HI
                   ? transform->copy_hq(in_data->effect_ref, input, output, nullptr, nullptr)
                   : transform->copy(in_data->effect_ref, input, output, nullptr, nullptr);
    }
    if (IsPremiere(in_data)) return RenderPremiere(in_data, out_data, suites, info, rows, input, output);
    // Blend_16 or Blend_8, in the form built for this processor.
    const drelmo::IntegerAdapters adapters = drelmo::FastestIntegerAdapters();
    if (output->world_flags & PF_WorldFlag_DEEP)
        return suites.Iterate16Suite1()->iterate(in_data, 0, rows, input, nullptr, &info, adapters.blend16, output);
    return suites.Iterate8Suite1()->iterate(in_data, 0, rows, input, nullptr, &info, adapters.blend8, output);
}
