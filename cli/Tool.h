// The whole drelmo command line as a function, for main() and for the fuzzer.
#pragma once

namespace drelmo_cli {

// Returns the exit status: 0 done, 1 a file or render failed, 2 a usage mistake,
// 130 interrupted.
int RunTool(int argc, char** argv);

}  // namespace drelmo_cli
