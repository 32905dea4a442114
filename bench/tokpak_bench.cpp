// Measures tokpak on files: compressed size and compress/decompress speed,
// either of whole files or of every line as its own message (--lines).
// --wordlist FILE builds the vocabulary from a word-list file instead of the
// built-in one, so candidate word lists can be measured without rebuilding.
//
//   tokpak_bench [--wordlist FILE] [--lines] [--runs N] FILE...
//
// Prints one tab-separated line per file:
//   name  bytes  compressed  compress_seconds  decompress_seconds  repairs  tokenize_seconds
// where repairs counts the swapped copy pairs and appended tokens of the
// compressor's stream repairs.
// Every stream is decompressed and compared with its input; a mismatch exits 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec.h"
#include "router.h"
#include "vocab.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> split_lines(const std::string& data) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        if (end == std::string::npos) end = data.size();
        lines.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string wordlist;
    bool lines = false;
    int runs = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--wordlist" && i + 1 < argc) wordlist = argv[++i];
        else if (a == "--lines") lines = true;
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else files.push_back(a);
    }

    std::streambuf* saved = std::cerr.rdbuf();
    std::ostringstream sink;
    std::cerr.rdbuf(sink.rdbuf());
    const auto t0 = std::chrono::steady_clock::now();
    const VocabData vd = load_and_partition_wordlist(wordlist);
    const TransitionMatrix matrix = load_router("", vd.expert_count);
    // Kept from call to call, as the extension modules keep theirs.
    VocabularyCache vocabulary_cache;
    const double build = seconds_since(t0);
    std::cerr.rdbuf(saved);
    std::printf("# engine build %.3f ms, %zu entries\n", build * 1000, vd.vocab.size());
    std::printf("# file\tbytes\tcompressed\tcompress_s\tdecompress_s\trepairs\ttokenize_s\n");

    for (const std::string& path : files) {
        const std::string data = read_file(path);
        const std::vector<std::string> inputs = lines ? split_lines(data) : std::vector<std::string>{data};
        std::vector<std::vector<uint8_t>> packed(inputs.size());
        double best_c = 1e30, best_d = 1e30, best_t = 1e30;
        size_t out_bytes = 0, in_bytes = 0;
        long repairs = 0;
        for (int r = 0; r < runs; ++r) {
            auto t = std::chrono::steady_clock::now();
            for (const std::string& input : inputs) (void)tokenize(input, vd.vocab_to_idx);
            best_t = std::min(best_t, seconds_since(t));
            repairs = 0;
            t = std::chrono::steady_clock::now();
            for (size_t k = 0; k < inputs.size(); ++k) {
                CompressReport report;
                packed[k] = compress_adaptive_moe(inputs[k], vd.vocab_to_idx, matrix, vd.expert_count, vd.expert_size,
                                                  false, &report);
                repairs += report.swapped_copies + report.trailing_tokens;
            }
            best_c = std::min(best_c, seconds_since(t));
            t = std::chrono::steady_clock::now();
            bool ok = true;
            for (size_t k = 0; k < inputs.size(); ++k)
                ok = ok && decompress_adaptive_moe(packed[k].data(), packed[k].size(), vd.vocab, vd.vocab_to_idx,
                                                   matrix, vd.expert_count, vd.expert_size, vocabulary_cache) == inputs[k];
            best_d = std::min(best_d, seconds_since(t));
            if (!ok) {
                std::fprintf(stderr, "round trip failed: %s\n", path.c_str());
                return 1;
            }
        }
        for (size_t k = 0; k < inputs.size(); ++k) {
            out_bytes += packed[k].size();
            in_bytes += inputs[k].size();
        }
        const size_t slash = path.find_last_of('/');
        std::printf("%s\t%zu\t%zu\t%.6f\t%.6f\t%ld\t%.6f\n", path.substr(slash == std::string::npos ? 0 : slash + 1).c_str(),
                    in_bytes, out_bytes, best_c, best_d, repairs, best_t);
    }
    return 0;
}
