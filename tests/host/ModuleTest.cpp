// The built module as a host sees it: what it exports, how it registers, and its
// string table.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "host/Strings.h"
#include "tests/host/DrelmoHost.h"

namespace {

using namespace drelmo_test;

// The exported names are read with nm from the built file and compared as a whole set, so an extra
// symbol fails the test just as a missing one does.
TEST(Module, ExportsExactlyItsEntrySymbols) {
    FILE* pipe = popen(("nm -D --defined-only '" + std::string(DRELMO_MODULE) + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        // Each width in the sscanf format is one less than its buffer, which leaves room for the
        // terminator. Lines that do not have all three fields are skipped.
        char address[64], kind[8], name[400];
        // AddressSanitizer adds its own ODR markers beside exported data.
        if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3 && std::strncmp(name, "__odr_asan", 10) != 0)
            exported.insert(name);
    }
    // pclose gives the exit status of nm. If the tool is missing or fails, the test stops here
    // instead of comparing a set that was never filled.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(exported, (std::set<std::string>{"EntryPointFunc", "GetStringPtr", "PF_EffectRegistration"}));
}

TEST(Module, RegistersAsDrelmo) {
    const PF_Registration& reg = DrelmoModule()->Registration();
    EXPECT_STREQ(reg.name, "Drelmo");
    EXPECT_STREQ(reg.match_name, "DRLM Drelmo");
    EXPECT_STREQ(reg.category, "Color Correction");
    EXPECT_STREQ(reg.entry_point, "EntryPointFunc");
    // The version and both flag words must equal what global set-up writes to out_data.
    // CommandsTest checks the same three numbers there, so a change has to be made in both places.
    EXPECT_EQ(reg.version, 0x80001u);
    EXPECT_EQ(reg.out_flags, 0x02000400);
    EXPECT_EQ(reg.out_flags2, 0x40);
}

TEST(StringTable, EntriesAndLookups) {
    for (int32_t i = 0; i < STR_COUNT; ++i) {
        // An entry's number is also its index in the table, so entries cannot be reordered or left
        // out.
        EXPECT_EQ(g_strs[i].number, i);
        const size_t length = std::strlen(g_strs[i].text);
        for (size_t b = length; b < sizeof g_strs[i].text; ++b) ASSERT_EQ(g_strs[i].text[b], 0) << "entry " << i;
        // The cast matters where char is signed: a byte such as 0xE9 would be negative there and
        // pass the comparison.
        for (size_t b = 0; b < length; ++b) ASSERT_LT(static_cast<unsigned char>(g_strs[i].text[b]), 0x80u);
        // Parameter names fit the host's 32-character name field.
        if (i >= STR_GAMMA && i != STR_QUALITY_CHOICES) {
            EXPECT_LE(length, 31u) << g_strs[i].text;
        }
    }
    EXPECT_STREQ(GetStringPtr(STR_NONE), "");
    // The bars separate the five choices, and the space before the second bar belongs to the text;
    // ParamsTest expects it in the split choice.
    EXPECT_STREQ(GetStringPtr(STR_QUALITY_CHOICES),
                 "Fast (32 points)|Fair (64 points) |Good (128 points)|8-bit exact (256 points)|10-bit exact (1024 points)");
    EXPECT_EQ(std::strlen(GetStringPtr(STR_QUALITY_CHOICES)), 104u);
    // This compares addresses, not texts: repeated lookups must return the same stored string.
    EXPECT_EQ(GetStringPtr(STR_PIVOT), GetStringPtr(STR_PIVOT));
    EXPECT_STREQ(GetStringPtr(STR_CLAMP_WHITE), "Clamp white on output");

    // The description: one line naming Drelmo and both hosts, with the maker's notice.
    const std::string description = GetStringPtr(STR_DESCRIPTION);
    // The about text puts its own carriage return before the description, so the description may
    // not bring further line breaks.
    EXPECT_EQ(description.find_first_of("\r\n"), std::string::npos);
    for (const char* part : {"Drelmo", "After Effects", "Premiere Pro", "Copyright"})
        EXPECT_NE(description.find(part), std::string::npos) << part;

}

// A host may look strings up by number; the numbers are fixed.
TEST(StringTable, NumbersAreFixed) {
    DrelmoModule();
    // RTLD_NOLOAD only finds a module that is already loaded, which is why DrelmoModule is called
    // first although its result is not used.
    void* handle = dlopen(DRELMO_MODULE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto lookup = reinterpret_cast<const char* (*)(int32_t)>(dlsym(handle, "GetStringPtr"));
    ASSERT_NE(lookup, nullptr);
    // The position in this array is the string's number. Literal positions are used instead of the
    // STR_ constants, so that renumbering the constants cannot go unnoticed.
    const char* const texts[] = {
        "",
        "Drelmo",
        nullptr,  // the description, checked above
        "Gamma",
        "Gain",
        "Offset",
        "Quality",
        "Fast (32 points)|Fair (64 points) |Good (128 points)|8-bit exact (256 points)|10-bit exact (1024 points)",
        "Shadows Rolloff",
        "Highlights Rolloff",
        "Contrast",
        "Pivot",
        "Contrast width",
        "Blend with original",
        "Clamp black on output",
        "Clamp white on output",
    };
    // Adding or removing a text here stops the build until the count is changed, and the loop
    // bound below has to follow it.
    static_assert(sizeof texts / sizeof texts[0] == 16);
    for (int32_t number = 0; number < 16; ++number) {
        if (texts[number] != nullptr) {
            EXPECT_STREQ(lookup(number), texts[number]) << number;
        }
    }
    EXPECT_STREQ(lookup(2), GetStringPtr(STR_DESCRIPTION));
    dlclose(handle);
}

// Through the module, as a host would look it up.
TEST(StringTable, ExportedLookupGivesEmptyTextOutsideTheTable) {
    DrelmoModule();
    void* handle = dlopen(DRELMO_MODULE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto lookup = reinterpret_cast<const char* (*)(int32_t)>(dlsym(handle, "GetStringPtr"));
    ASSERT_NE(lookup, nullptr);
    EXPECT_STREQ(lookup(STR_NAME), "Drelmo");
    // Valid numbers run from 0 to 15, so -1 and 16 are the nearest misses and the other two lie
    // far out. The answer is an empty string, not null, so a host can use it as text without a
    // check.
    for (int32_t outside : {-1, 16, 1 << 30, INT32_MIN}) EXPECT_STREQ(lookup(outside), "") << outside;
    dlclose(handle);
}

}  // namespace
