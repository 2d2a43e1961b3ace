// The drelmo command line on arbitrary option strings and arbitrary file bytes:
// a clear error or a render, never a crash. Runs in a scratch folder of its own;
// options that name absolute paths or parent folders are dropped, so that nothing
// outside it is touched.
#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/Tool.h"
#include "tests/fuzz/FuzzInput.h"

namespace fs = std::filesystem;

namespace {

const char* const EXTENSIONS[] = {"png", "tif", "exr", "jpg", "dpx", "bmp", "tga", "hdr", "ppm", "sgi"};
const char* const COMMANDS[] = {"render", "curve", "info"};

bool Acceptable(const std::string& token) {
    if (token.empty() || token[0] == '/' || token.find("..") != std::string::npos) return false;
    // Long numbers make frame lists of millions of frames: slow, not interesting.
    int digits = 0;
    for (char c : token) {
        digits = std::isdigit(static_cast<unsigned char>(c)) ? digits + 1 : 0;
        if (digits > 3) return false;
    }
    return true;
}

// The tool opens and closes the module on every run; the fuzzer keeps coverage
// counters inside it, so it stays loaded for the fuzzer's life.
const fs::path& Scratch() {
    static void* const resident = dlopen(DRELMO_MODULE, RTLD_NOW | RTLD_NODELETE);
    (void)resident;
    static const fs::path folder = [] {
        fs::path f = fs::temp_directory_path() / ("drelmo-tool-fuzz-" + std::to_string(getpid()));
        fs::create_directories(f);
        fs::current_path(f);
        return f;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Scratch();
    FuzzInput in(data, size);
    const std::string command = COMMANDS[in.Pick(3)];
    const std::string inName = std::string("in.") + EXTENSIONS[in.Pick(10)];
    const std::string outName = std::string("out.") + EXTENSIONS[in.Pick(10)];
    const size_t wanted = in.Pick(4096);
    const size_t fileBytes = wanted < in.Remaining() ? wanted : in.Remaining();
    {
        std::ofstream file(inName, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(in.Rest()), static_cast<std::streamsize>(fileBytes));
    }
    in.Skip(fileBytes);

    std::vector<std::string> args = {"drelmo", "--plugin", DRELMO_MODULE, "--threads", "2", "-q", command};
    if (command == "render") args.insert(args.end(), {inName, "-o", outName});
    if (command == "curve") args.insert(args.end(), {"-o", "curve.png"});
    std::string token;
    for (size_t i = 0; i < in.Remaining() && args.size() < 24; ++i) {
        const char c = static_cast<char>(in.Rest()[i]);
        if (c == '\0') {
            if (Acceptable(token)) args.push_back(token);
            token.clear();
        } else {
            token += c;
        }
    }
    if (Acceptable(token)) args.push_back(token);

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    drelmo_cli::RunTool(static_cast<int>(args.size()), argv.data());

    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(Scratch(), ignored)) fs::remove_all(entry.path(), ignored);
    return 0;
}
