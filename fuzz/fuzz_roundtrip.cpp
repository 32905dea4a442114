// Arbitrary bytes compressed and decompressed must come back unchanged. Any
// exception, a mismatch, a crash or a sanitizer report aborts the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_engine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_engine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string restored = fuzz_decompress(fuzz_compress(text));
    if (restored != text) {
        std::fprintf(stderr, "round trip changed the text: %zu bytes in, %zu bytes out\n", text.size(),
                     restored.size());
        std::abort();
    }
    return 0;
}
