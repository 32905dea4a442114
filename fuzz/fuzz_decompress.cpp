// Arbitrary bytes into the decompressor. Refusing the input as a corrupt
// stream (std::invalid_argument) or an impossible header length
// (std::length_error) is the expected outcome; any other exception escapes and
// aborts the run, as do crashes and sanitizer reports. libFuzzer's -timeout
// and -rss_limit_mb catch inputs that take seconds or claim huge memory.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fuzz_engine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_engine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> packed(data, data + size);
    try {
        fuzz_decompress(packed);
    } catch (const std::invalid_argument&) {
    } catch (const std::length_error&) {
    }
    return 0;
}
