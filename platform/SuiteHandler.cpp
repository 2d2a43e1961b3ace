/*
 * Two routes lead to the host's suites here. Each typed accessor of the class passes its slot to
 * Acquire, which finds name and version in SUITE_NAMES, asks the host and keeps the pointer in
 * held_; the destructor walks the same table to give back what is held. The free functions keep no
 * state, so their caller has to pair acquire with release, and they report through return_msg
 * instead of throwing.
 */
#include "platform/SuiteHandler.h"

namespace {

struct SuiteName {
    const char* name;
    int32_t version;
};

// Indexed by AEGP_SuiteHandler::Slot, so the rows must follow the enum's order: ITERATE16 is 4 and
// picks the fifth row. With two rows swapped the code would still compile, but an accessor would
// cast one suite's table to another's type.
const SuiteName SUITE_NAMES[] = {
    {PF_SUITE_ANSI, PF_SUITE_VERSION_1},         {PF_SUITE_PIXEL_FORMAT, PF_SUITE_VERSION_1},
    {PF_SUITE_COLOR_PARAM, PF_SUITE_VERSION_1},  {PF_SUITE_ITERATE8, PF_SUITE_VERSION_1},
    {PF_SUITE_ITERATE16, PF_SUITE_VERSION_1},    {PF_SUITE_WORLD_TRANSFORM, PF_SUITE_VERSION_1},
};

// Writes a message for the user. The message goes through a constant format so
// that no '%' in it is taken as a conversion.
void ReportToUser(PF_InData* in_data, PF_OutData* out_data, const char* message) {
    out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
    in_data->utils->ansi.sprintf(out_data->return_msg, "%s", message);
}

}  // namespace

AEGP_SuiteHandler::AEGP_SuiteHandler(SPBasicSuite* basic) : basic_(basic) {
    // A catch clause does not convert between integer types, so the cast fixes the thrown type as
    // PF_Err. The destructor does not run after this throw, and nothing is held yet.
    if (basic_ == nullptr) throw static_cast<PF_Err>(PF_Err_BAD_CALLBACK_PARAM);
}

AEGP_SuiteHandler::~AEGP_SuiteHandler() { ReleaseAllSuites(); }

const void* AEGP_SuiteHandler::Acquire(Slot slot) const {
    // However often a suite is asked for, the host sees one acquire for the slot, matching the
    // single release in ReleaseAllSuites.
    if (held_[slot] != nullptr) return held_[slot];
    const void* suite = nullptr;
    const SPErr err = basic_->AcquireSuite(SUITE_NAMES[slot].name, SUITE_NAMES[slot].version, &suite);
    // Thrown before held_ is written, so a failed slot stays null: it is not released later, and
    // the next request asks the host again.
    if (err != 0 || suite == nullptr) throw static_cast<PF_Err>(PF_Err_BAD_CALLBACK_PARAM);
    held_[slot] = suite;
    return suite;
}

void AEGP_SuiteHandler::ReleaseAllSuites() {
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        if (held_[slot] == nullptr) continue;
        basic_->ReleaseSuite(SUITE_NAMES[slot].name, SUITE_NAMES[slot].version);
        // Clearing the slot makes a second call release nothing and lets Acquire fetch the suite
        // afresh.
        held_[slot] = nullptr;
    }
}

const PF_ANSICallbacksSuite1* AEGP_SuiteHandler::ANSICallbacksSuite1() const {
    return static_cast<const PF_ANSICallbacksSuite1*>(Acquire(ANSI));
}
const PF_PixelFormatSuite1* AEGP_SuiteHandler::PixelFormatSuite1() const {
    return static_cast<const PF_PixelFormatSuite1*>(Acquire(PIXEL_FORMAT));
}
const PF_ColorParamSuite1* AEGP_SuiteHandler::ColorParamSuite1() const {
    return static_cast<const PF_ColorParamSuite1*>(Acquire(COLOR_PARAM));
}
const PF_Iterate8Suite1* AEGP_SuiteHandler::Iterate8Suite1() const {
    return static_cast<const PF_Iterate8Suite1*>(Acquire(ITERATE8));
}
const PF_iterate16Suite1* AEGP_SuiteHandler::Iterate16Suite1() const {
    return static_cast<const PF_iterate16Suite1*>(Acquire(ITERATE16));
}
const PF_WorldTransformSuite1* AEGP_SuiteHandler::WorldTransformSuite1() const {
    return static_cast<const PF_WorldTransformSuite1*>(Acquire(WORLD_TRANSFORM));
}

// The acquire's own result is not examined: a suite that came back counts.
PF_Err AEFX_AcquireSuite(PF_InData* in_data, PF_OutData* out_data, const char* name, int32_t version,
                         const char* error_stringPC0, void** suitePP) {
    *suitePP = nullptr;
    if (in_data->pica_basicP != nullptr) {
        const void* suite = nullptr;
        in_data->pica_basicP->AcquireSuite(name, version, &suite);
        *suitePP = const_cast<void*>(suite);
    }
    // A null basic suite ends up here too, since *suitePP was cleared first.
    if (*suitePP == nullptr) {
        ReportToUser(in_data, out_data, error_stringPC0 ? error_stringPC0 : "Not able to acquire AEFX Suite.");
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    return PF_Err_NONE;
}

PF_Err AEFX_ReleaseSuite(PF_InData* in_data, PF_OutData* out_data, const char* name, int32_t version,
                         const char* error_stringPC0) {
    if (in_data->pica_basicP == nullptr) {
        ReportToUser(in_data, out_data, error_stringPC0 ? error_stringPC0 : "Not able to release AEFX Suite.");
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    // The host's result is dropped, so a missing basic suite is the one failure reported.
    in_data->pica_basicP->ReleaseSuite(name, version);
    return PF_Err_NONE;
}
