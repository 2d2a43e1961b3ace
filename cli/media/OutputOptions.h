// How rendered images are written: the sample type and the compression of the
// output file. By default both are the input's: its own sample format (per channel
// where they differ), and, when the output is of the input's format, its
// compression (for JPEG, the quality it was written at).
#pragma once

#include <string>

#include "cli/media/Images.h"

namespace drelmo_cli {

struct OutputOptions {
    std::string dataType;     // "", or uint8, uint16, half, float
    std::string compression;  // "", or NAME[:QUALITY] as the output's format names it
};

// Throws UsageError naming the option and what it takes, for an output written by
// the named image format ("openexr", "tiff", "jpeg", "png", ...).
void CheckOutputOptions(const OutputOptions& options, const std::string& format);

// The sample type the written image is held in.
FileImage::Samples OutputSamples(const FileImage& input, const OutputOptions& options);

// Sets the rendered image's sample format and compression for writing.
void ApplyOutputOptions(FileImage& image, const OutputOptions& options, const std::string& inputFormat,
                        const std::string& outputFormat);

// What --compression takes, for help texts.
std::string CompressionChoices();

}  // namespace drelmo_cli
