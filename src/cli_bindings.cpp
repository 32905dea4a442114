// `_tokpak_cli`: the private module behind the command-line tool. It works on
// bytes both ways, so files that are not UTF-8 round-trip, and it builds its
// engine state without the progress lines that the `tokpak` module writes.
#include <pybind11/pybind11.h>

#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "router.h"
#include "vocab.h"

namespace py = pybind11;

namespace {

VocabData g_vd;
TransitionMatrix g_matrix;
bool g_initialized = false;
// What decompression keeps about the vocabulary from call to call (the
// vocabulary and map never change).
VocabularyCache g_vocabulary_cache;

void init_engine() {
    if (g_initialized) return;
    // The loaders report on standard error; a command-line tool should not
    // print that on every run, so their output is dropped.
    std::ostringstream sink;
    std::streambuf* saved = std::cerr.rdbuf(sink.rdbuf());
    try {
        g_vd = load_and_partition_wordlist("");
        g_matrix = load_router("", g_vd.expert_count);
    } catch (...) {
        std::cerr.rdbuf(saved);
        throw;
    }
    std::cerr.rdbuf(saved);
    g_initialized = true;
}

// The engine, and this thread's copy of the vocabulary's key set (used by the
// tokenizer and by every word lookup), made on a thread's first call from the
// vocabulary in order, which is faster than from the map; later calls only
// see that it is there.
void prepare_engine() {
    init_engine();
    prepare_key_table(g_vd.vocab_to_idx, g_vd.vocab);
}

// The arguments are views of the caller's bytes (or bytearray, or a str's
// UTF-8 form), read in place without a copy; the interpreter lock is held
// throughout, so nothing changes them meanwhile.
py::bytes compress_bytes(std::string_view data) {
    prepare_engine();
    std::vector<uint8_t> packed =
        compress_text_view(data, g_vd.vocab_to_idx, g_matrix, g_vd.expert_count, g_vd.expert_size);
    return py::bytes(reinterpret_cast<const char*>(packed.data()), packed.size());
}

py::bytes decompress_bytes(std::string_view packed) {
    prepare_engine();
    std::string text = decompress_adaptive_moe(reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), g_vd.vocab, g_vd.vocab_to_idx, g_matrix, g_vd.expert_count,
                                               g_vd.expert_size, g_vocabulary_cache);
    return py::bytes(text);
}

}  // namespace

PYBIND11_MODULE(_tokpak_cli, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Byte-level tokpak codec used by the tokpak command-line tool";
    m.def("compress", &compress_bytes, "Compresses bytes into tokpak bytes");
    m.def("decompress", &decompress_bytes, "Decompresses tokpak bytes back into the original bytes");
}
