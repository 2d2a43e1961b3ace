// The registration record through which a host finds an effect in its module: the
// module exports it, as a plain C symbol named PF_REGISTRATION_SYMBOL, beside its
// entry point. It stands in for the resource a real host reads.
//
// A host checks magic and record_version, takes name, match_name (unique among
// effects, kept in projects) and category for its menus, looks the entry point up
// under entry_point, and expects global set-up to report the same version and flags
// as the record.
#pragma once

#include <cstdint>

inline constexpr uint32_t PF_REGISTRATION_MAGIC = 0x46584552;  // 'FXER'
inline constexpr uint32_t PF_REGISTRATION_VERSION = 1;
inline constexpr const char* PF_REGISTRATION_SYMBOL = "PF_EffectRegistration";

struct PF_Registration {
    uint32_t magic;
    uint32_t record_version;
    char name[32];        // shown in the effect menu
    char match_name[48];  // never changes once released
    char category[32];    // menu the effect appears under
    char entry_point[32];
    uint32_t version;  // the my_version word
    int32_t out_flags;
    int32_t out_flags2;
};

// Gives a symbol default visibility in a module built with hidden symbols.
#if defined(_WIN32)
#define PF_EXPORT extern "C" __declspec(dllexport)
#else
#define PF_EXPORT extern "C" __attribute__((visibility("default")))
#endif
