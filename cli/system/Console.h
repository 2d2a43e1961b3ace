// What the tool says on standard error: messages, each on a line of its own and
// prefixed "drelmo: ", and a progress line redrawn in place while a sequence renders
// to a terminal.
//
// Some image libraries print their own complaints straight to standard error (the
// PNG library's "libpng error: ..."), which would land inside the progress line and
// repeat what the tool reports anyway. While a StderrCapture exists, everything
// written to standard error by anyone but the console goes through a pipe that the
// console reads: each line is shown on a line of its own, and a library line whose
// text the tool's own message carries is not shown a second time.
#pragma once

#include <cstddef>
#include <string>

namespace drelmo_cli {

// "drelmo: " and the message, lines of a several-line reason joined by "; ".
void Say(const std::string& message);

// A progress line for a run of `total` frames; shown only when standard error is a
// terminal and `wanted`.
void StartProgress(size_t total, bool wanted);
void ShowProgress(size_t done);
void EndProgress();

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();  // shows what is left and puts standard error back
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
};

}  // namespace drelmo_cli
