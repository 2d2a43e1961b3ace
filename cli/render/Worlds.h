// A file image's samples in and out of host worlds, exactly: values reach the
// effect as the file stores them. The conversions between a file's sample type and
// a world's channels are:
//
//   file \ world   8-bit                  16-bit (0..32768)           32-bit float
//   8-bit          same bytes             (v*32768 + 127) / 255       v / 255
//   16-bit         (v*255 + 32767)/65535  (v*32768 + 32767) / 65535   v / 65535
//   float, half    round(clamp(f)*255)    round(clamp(f)*32768)       same values
//
// and back from the world to the file's own sample type:
//
//   world \ file   8-bit                  16-bit                      float
//   8-bit          same bytes             b * 257                     b / 255
//   16-bit         (h*255 + 16384)/32768  (h*65535 + 16384) / 32768   h / 32768
//   32-bit float   round(clamp(f)*255)    round(clamp(f)*65535)       same values
//
// Channels are found and filled as cli/media/Images.h describes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "cli/media/Images.h"
#include "hostsim/ThreadPool.h"
#include "hostsim/World.h"

namespace drelmo_cli {

// Calls body(y) for every row of a picture of this height. Rows are independent;
// a large picture's are shared out on the pool, where given, in bands of at least
// 64 rows, enough that handing one out costs nothing beside its pixels.
template <typename Body>
void ForEachRow(hostsim::ThreadPool* pool, int height, const Body& body) {
    constexpr int BAND_ROWS = 64;
    const int bands = pool != nullptr ? std::max(1, height / BAND_ROWS) : 1;
    auto band = [&](int b, int) {
        const int top = int(int64_t(height) * b / bands), bottom = int(int64_t(height) * (b + 1) / bands);
        for (int y = top; y < bottom; ++y) body(y);
    };
    if (bands == 1)
        band(0, 0);
    else
        pool->Run(bands, band);
}

// The pixel conversions below share a large image's rows out on `rows` when given
// one (see PluginSession::WorkPool), else convert on the calling thread; the
// result is the same either way.

// The world of the given layout holding the file's pixels, with rows padded as a
// host pads them.
hostsim::World ToWorld(const FileImage& image, hostsim::PixelLayout layout, hostsim::ThreadPool* rows = nullptr);
// The same in two steps, for a run of images of one size that reuse their worlds:
// a world of the image's size (black), and the image's pixels put into it.
hostsim::World WorldFor(const FileImage& image, hostsim::PixelLayout layout);
void FillWorld(const FileImage& image, hostsim::World& world, hostsim::ThreadPool* rows = nullptr);
// The world's colour and alpha into the image's own samples, in place.
void FillImage(const hostsim::World& world, FileImage& image, hostsim::ThreadPool* rows = nullptr);

// The file image with its colour and alpha channels taken from the world, in the
// given sample type; other channels are those of `like`, converted.
FileImage FromWorld(const hostsim::World& world, const FileImage& like, FileImage::Samples samples,
                    hostsim::ThreadPool* rows = nullptr);
FileImage FromWorld(const hostsim::World& world, const FileImage& like, hostsim::ThreadPool* rows = nullptr);

}  // namespace drelmo_cli
