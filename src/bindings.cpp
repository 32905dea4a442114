// The `tokpak` extension module: `compress` and `decompress`, and the
// process-wide engine state (vocabulary and initial router state) that both
// build on their first call.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "router.h"
#include "vocab.h"

namespace py = pybind11;

namespace {

// Engine state, built by the first call and unchanged afterwards. Every call
// holds the interpreter lock from start to end, which also serialises the build.
VocabData g_vd;
TransitionMatrix g_matrix;
bool g_initialized = false;
// What decompression keeps about the vocabulary from call to call (the
// vocabulary and map never change).
VocabularyCache g_vocabulary_cache;

void init_engine() {
    if (g_initialized) return;
    // The empty path never opens, so the compiled-in word list and router
    // state are used.
    g_vd = load_and_partition_wordlist("");
    g_matrix = load_router("", g_vd.expert_count);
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

// The arguments are views of the caller's objects: a str's UTF-8 form (held
// by the str itself), or the bytes of a bytes or bytearray object, read in
// place without a copy. They accept the same types as std::string would; the
// interpreter lock is held throughout, so nothing changes them meanwhile.
py::bytes py_compress(std::string_view text) {
    prepare_engine();
    std::vector<uint8_t> packed =
        compress_text_view(text, g_vd.vocab_to_idx, g_matrix, g_vd.expert_count, g_vd.expert_size);
    return py::bytes(reinterpret_cast<const char*>(packed.data()), packed.size());
}

std::string py_decompress(std::string_view packed_bytes) {
    prepare_engine();
    return decompress_adaptive_moe(reinterpret_cast<const uint8_t*>(packed_bytes.data()), packed_bytes.size(), g_vd.vocab, g_vd.vocab_to_idx, g_matrix, g_vd.expert_count,
                                   g_vd.expert_size, g_vocabulary_cache);
}

}  // namespace

PYBIND11_MODULE(tokpak, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "tokpak Python extension module";
    m.def("compress", &py_compress, "Compresses a string into tokpak bytes");
    m.def("decompress", &py_decompress, "Decompresses tokpak bytes back into a string");
}
