// drelmo: applies the Drelmo effect to image files and sequences by loading the
// plug-in module and driving it as After Effects or Premiere Pro would.
#include "cli/Tool.h"

int main(int argc, char** argv) { return drelmo_cli::RunTool(argc, argv); }
