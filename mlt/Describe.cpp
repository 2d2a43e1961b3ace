// drelmo_mlt_describe MODULE FOLDER: writes the MLT filter's metadata
// (filter_drelmo.yml) and Kdenlive's description of it (drelmo.xml) into FOLDER,
// both made from what the effect module MODULE declares. Exits 1 saying why when
// the module cannot be read or a file cannot be written.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "frei0r/Bridge.h"
#include "mlt/Description.h"

namespace {

bool Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (file) return true;
    std::fprintf(stderr, "drelmo_mlt_describe: %s cannot be written\n", path.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: drelmo_mlt_describe MODULE FOLDER\n");
        return 1;
    }
    try {
        const drelmo_frei0r::Library library(argv[1]);
        const std::filesystem::path folder = argv[2];
        const bool written = Write(folder / drelmo_mlt::METADATA_FILE, drelmo_mlt::MetadataYaml(library.Params())) &&
                             Write(folder / "drelmo.xml", drelmo_mlt::KdenliveXml(library.Params()));
        return written ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "drelmo_mlt_describe: %s\n", e.what());
        return 1;
    }
}
