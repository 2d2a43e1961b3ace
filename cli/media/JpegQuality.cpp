// A JPEG file records no quality setting, only the quantisation tables its encoder
// made from one. Encoders built on the common JPEG library scale two standard
// tables by the quality, so the quality whose scaled tables match the file's is the
// one it was written at; for other encoders it is the nearest.
#include "cli/media/JpegQuality.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>

// The JPEG library's header needs FILE and size_t declared first.
#include <jpeglib.h>

namespace drelmo_cli {

namespace {

// The standard luminance and chrominance tables, in natural (row by row) order.
constexpr unsigned STANDARD[2][DCTSIZE2] = {
    {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99},
    {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99},
};

struct ErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

extern "C" void JumpOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1); }
extern "C" void Silent(j_common_ptr) {}

// The table the common library makes for a quality, with baseline limits.
unsigned Scaled(unsigned standard, int quality) {
    const long scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    const long value = (long(standard) * scale + 50) / 100;
    return static_cast<unsigned>(value < 1 ? 1 : value > 255 ? 255 : value);
}

}  // namespace

int EstimateJpegQuality(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return 0;
    jpeg_decompress_struct info;
    ErrorJump error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JumpOnError;
    error.manager.output_message = Silent;
    // Everything the jump may skip is plain data; the tables are read below.
    unsigned tables[2][DCTSIZE2] = {};
    bool present[2] = {false, false};
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        std::fclose(file);
        return 0;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    for (int t = 0; t < 2; ++t)
        if (const JQUANT_TBL* table = info.quant_tbl_ptrs[t]) {
            present[t] = true;
            for (int i = 0; i < DCTSIZE2; ++i) tables[t][i] = table->quantval[i];
        }
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    if (!present[0]) return 0;

    int best = 0;
    unsigned long bestDistance = std::numeric_limits<unsigned long>::max();
    for (int quality = 1; quality <= 100; ++quality) {
        unsigned long distance = 0;
        for (int t = 0; t < 2; ++t)
            if (present[t])
                for (int i = 0; i < DCTSIZE2; ++i)
                    distance += static_cast<unsigned long>(std::abs(int(tables[t][i]) - int(Scaled(STANDARD[t][i], quality))));
        if (distance <= bestDistance) {  // among equals, the higher quality
            best = quality;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace drelmo_cli
