// Writes seed inputs for the decompression fuzzer: the first BYTES bytes of
// each input file, compressed, as OUTDIR/<file name>.tpk.
//   fuzz_seeds OUTDIR BYTES FILE...
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_engine.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: fuzz_seeds OUTDIR BYTES FILE...\n";
        return 2;
    }
    const std::filesystem::path outdir = argv[1];
    const size_t limit = std::strtoul(argv[2], nullptr, 10);
    for (int i = 3; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text.resize(std::min(text.size(), limit));
        const std::vector<uint8_t> packed = fuzz_compress(text);
        std::ofstream out(outdir / (std::filesystem::path(argv[i]).filename().string() + ".tpk"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
    }
    return 0;
}
