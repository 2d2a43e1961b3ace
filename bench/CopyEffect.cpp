// A benchmark effect module whose render copies every pixel through the host's
// iteration suite: the pixel function does nothing but the copy, so the time of a
// render is the host's own cost of iterating a frame. It renders 8-bit and 16-bit
// worlds and, under Premiere Pro, BGRA 8-bit frames, and has no parameters.
#include "platform/EffectInterface.h"
#include "platform/EffectRegistration.h"
#include "platform/EffectSuites.h"

namespace {

constexpr A_u_long VERSION = PF_VERSION(1, 0, 0, PF_Stage_DEVELOP, 1);

template <typename Pixel>
PF_Err CopyPixel(void*, A_long, A_long, Pixel* in, Pixel* out) {
    *out = *in;
    return PF_Err_NONE;
}

// Premiere Pro renders only the formats an effect registers; BGRA 8-bit goes
// through the 8-bit suite as it is.
PF_Err RegisterFormats(PF_InData* in) {
    const void* suite = nullptr;
    if (in->pica_basicP->AcquireSuite(PF_SUITE_PIXEL_FORMAT, PF_SUITE_VERSION_1, &suite) != 0 || suite == nullptr)
        return PF_Err_BAD_CALLBACK_PARAM;
    const auto* formats = static_cast<const PF_PixelFormatSuite1*>(suite);
    PF_Err err = formats->ClearSupportedPixelFormats(in->effect_ref);
    if (err == PF_Err_NONE) err = formats->AddSupportedPixelFormat(in->effect_ref, PrPixelFormat_BGRA_4444_8u);
    in->pica_basicP->ReleaseSuite(PF_SUITE_PIXEL_FORMAT, PF_SUITE_VERSION_1);
    return err;
}

template <typename Suite, typename Pixel>
PF_Err Iterate(PF_InData* in, const char* name, PF_EffectWorld* input, PF_EffectWorld* output) {
    const void* suite = nullptr;
    if (in->pica_basicP->AcquireSuite(name, PF_SUITE_VERSION_1, &suite) != 0 || suite == nullptr)
        return PF_Err_BAD_CALLBACK_PARAM;
    const PF_Err err = static_cast<const Suite*>(suite)->iterate(in, 0, output->height, input, nullptr, nullptr,
                                                                 CopyPixel<Pixel>, output);
    in->pica_basicP->ReleaseSuite(name, PF_SUITE_VERSION_1);
    return err;
}

PF_Err Render(PF_InData* in, PF_ParamDef* params[], PF_LayerDef* output) {
    PF_EffectWorld* input = &params[0]->u.ld;
    if (output->world_flags & PF_WorldFlag_DEEP)
        return Iterate<PF_iterate16Suite1, PF_Pixel16>(in, PF_SUITE_ITERATE16, input, output);
    return Iterate<PF_Iterate8Suite1, PF_Pixel>(in, PF_SUITE_ITERATE8, input, output);
}

}  // namespace

PF_EXPORT PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                PF_LayerDef* output, void*) {
    switch (cmd) {
        case PF_Cmd_GLOBAL_SETUP:
            out_data->my_version = VERSION;
            out_data->out_flags = PF_OutFlag_DEEP_COLOR_AWARE;
            out_data->out_flags2 = 0;
            return in_data->appl_id == PF_APPL_ID_PREMIERE_PRO ? RegisterFormats(in_data) : PF_Err_NONE;
        case PF_Cmd_PARAMS_SETUP:
            out_data->num_params = 1;
            return PF_Err_NONE;
        case PF_Cmd_RENDER:
            return Render(in_data, params, output);
        default:
            return PF_Err_NONE;
    }
}

PF_EXPORT const PF_Registration PF_EffectRegistration = {
    PF_REGISTRATION_MAGIC, PF_REGISTRATION_VERSION, "Copy", "BENCH Copy", "Benchmark", "EntryPointFunc",
    VERSION, PF_OutFlag_DEEP_COLOR_AWARE, 0};
