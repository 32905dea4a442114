// The built-in vocabulary and router for the fuzz targets, built once per
// process. The loaders print progress lines on standard error; they are
// dropped so they do not interleave with the fuzzer's own report.
#pragma once

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec.h"
#include "router.h"
#include "vocab.h"

struct FuzzEngine {
    VocabData vd;
    TransitionMatrix matrix;
};

inline const FuzzEngine& fuzz_engine() {
    static const FuzzEngine e = [] {
        std::ostringstream sink;
        std::streambuf* saved = std::cerr.rdbuf(sink.rdbuf());
        FuzzEngine built{load_and_partition_wordlist(""), {}};
        built.matrix = load_router("", built.vd.expert_count);
        std::cerr.rdbuf(saved);
        return built;
    }();
    return e;
}

inline std::vector<uint8_t> fuzz_compress(const std::string& text) {
    const FuzzEngine& e = fuzz_engine();
    return compress_adaptive_moe(text, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count, e.vd.expert_size);
}

inline std::string fuzz_decompress(const std::vector<uint8_t>& packed) {
    const FuzzEngine& e = fuzz_engine();
    return decompress_adaptive_moe(packed, e.vd.vocab, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count,
                                   e.vd.expert_size);
}
