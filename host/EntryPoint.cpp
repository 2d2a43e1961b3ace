/*
 * Receives the host's commands through one exported function and passes those it knows to the
 * function that answers them. The exported registration record names that function as text, so the
 * host can look it up, and carries the same version and flags that global set-up reports. Results
 * go back as the returned error code and through out_data; nothing is kept here between commands.
 */
#include "host/EntryPoint.h"

#include "host/Params.h"
#include "host/Render.h"
#include "host/Strings.h"
#include "host/Version.h"
#include "platform/SuiteHandler.h"

PF_EXPORT const PF_Registration PF_EffectRegistration = {
    PF_REGISTRATION_MAGIC, PF_REGISTRATION_VERSION, DRELMO_DISPLAY_NAME, DRELMO_MATCH_NAME, DRELMO_CATEGORY,
    "EntryPointFunc",      DRELMO_VERSION_WORD,     DRELMO_OUT_FLAGS,    DRELMO_OUT_FLAGS2};

namespace {

constexpr const A_char* ABOUT_FORMAT = "%s v%d.%d\r%s";

}  // namespace

PF_Err WriteAboutText(PF_InData* in_data, PF_OutData* out_data) {
    AEGP_SuiteHandler suites(in_data->pica_basicP);
    // sprintf takes no buffer length, so name, version and description together have to fit
    // return_msg.
    suites.ANSICallbacksSuite1()->sprintf(out_data->return_msg, ABOUT_FORMAT, GetStringPtr(STR_NAME),
                                          DRELMO_MAJOR_VERSION, DRELMO_MINOR_VERSION, GetStringPtr(STR_DESCRIPTION));
    return PF_Err_NONE;
}

PF_Err DeclareCapabilities(PF_InData* in_data, PF_OutData* out_data) {
    // These three have to agree with the same fields of PF_EffectRegistration, so both take the
    // constants of host/Version.h.
    out_data->my_version = DRELMO_VERSION_WORD;
    out_data->out_flags = DRELMO_OUT_FLAGS;
    out_data->out_flags2 = DRELMO_OUT_FLAGS2;
    if (in_data->appl_id != PF_APPL_ID_PREMIERE_PRO) return PF_Err_NONE;

    // Premiere Pro: float BGRA first, then 8-bit BGRA. A missing suite leaves its
    // message for the user and is reported again by every render.
    PF_PixelFormatSuite1* formats = nullptr;
    AEFX_AcquireSuite(in_data, out_data, PF_SUITE_PIXEL_FORMAT, PF_SUITE_VERSION_1, nullptr,
                      reinterpret_cast<void**>(&formats));
    if (formats == nullptr) return PF_Err_NONE;
    // Clearing first leaves just the two formats added below, the two that the render path
    // accepts; it answers other format codes with PF_Err_UNRECOGNIZED_PARAM_TYPE.
    formats->ClearSupportedPixelFormats(in_data->effect_ref);
    formats->AddSupportedPixelFormat(in_data->effect_ref, PrPixelFormat_BGRA_4444_32f);
    formats->AddSupportedPixelFormat(in_data->effect_ref, PrPixelFormat_BGRA_4444_8u);
    AEFX_ReleaseSuite(in_data, out_data, PF_SUITE_PIXEL_FORMAT, PF_SUITE_VERSION_1, nullptr);
    return PF_Err_NONE;
}

PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                      PF_LayerDef* output, void* /*extra*/) {
    PF_Err err = PF_Err_NONE;
    try {
        switch (cmd) {
            case PF_Cmd_ABOUT:
                err = WriteAboutText(in_data, out_data);
                break;
            case PF_Cmd_GLOBAL_SETUP:
                err = DeclareCapabilities(in_data, out_data);
                break;
            case PF_Cmd_PARAMS_SETUP:
                err = DeclareParams(in_data, out_data);
                break;
            case PF_Cmd_RENDER:
                err = RenderFrame(in_data, out_data, params, output);
                break;
            // A command without a case here is answered with success and leaves out_data as it
            // was.
            default:
                break;
        }
    } catch (PF_Err thrown) {
        err = thrown;
    }
    return err;
}
