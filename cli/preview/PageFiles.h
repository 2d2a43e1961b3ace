// The preview page's files, embedded in the binary at build time from cli/preview/.
#pragma once

#include <cstddef>

namespace drelmo_cli {

struct PageFile {
    const char* data;
    size_t size;
    const char* type;  // its Content-Type
};

extern const PageFile PAGE_INDEX_HTML;
extern const PageFile PAGE_PREVIEW_JS;
extern const PageFile PAGE_PREVIEW_CSS;

}  // namespace drelmo_cli
