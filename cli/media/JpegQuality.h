// The quality a JPEG file was written at, as far as the file tells it.
#pragma once

#include <string>

namespace drelmo_cli {

// The quality (1 to 100) whose standard quantisation tables come closest to the
// file's own; 0 when the file cannot be read as a JPEG.
int EstimateJpegQuality(const std::string& path);

}  // namespace drelmo_cli
