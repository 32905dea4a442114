// The vocabulary: a fixed list of lower-case words, phrases and affixes, cut
// into equal blocks ("experts"), with its word-to-index map.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Hash that lets the word map be searched with a string_view, so lookups of
// slices of a text build no temporary strings.
struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Hash of the vocabulary map. Keys are short (most under 8 bytes), so the
// hash works in registers: 8-byte units mixed by multiplication, and a last
// unit of under 8 bytes read as two overlapping 4-byte loads (4 to 8 bytes)
// or as its first, middle and last bytes (1 to 3 bytes), which together hold
// every byte; the length seeds the state, so strings of different lengths
// whose bytes read alike still differ. A final multiply-xorshift spreads the
// bits, as the map takes the hash modulo a prime bucket count.
//
// The call operator is deliberately not noexcept: the standard library used
// here (libstdc++) then stores each key's hash in its node. Building the map
// (63,040 keys, on every process start) is then about a third faster: finding
// a key's place in a bucket compares stored hashes instead of hashing the
// keys already there, and a node's bucket is known without hashing its key
// again. Lookups compare the stored hash before the bytes. The node stays in
// the same 64-byte allocator block either way.
struct WordIndexHash {
    using is_transparent = void;
    static uint64_t load_8(const char* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    static uint64_t load_4(const char* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    size_t operator()(std::string_view s) const {
        constexpr uint64_t K = 0x9E3779B97F4A7C15ULL;
        const char* p = s.data();
        size_t n = s.size();
        uint64_t h = (n + 1) * K;
        for (; n > 8; p += 8, n -= 8) {
            h = (h ^ load_8(p)) * K;
            h ^= h >> 29;
        }
        uint64_t last = 0;
        if (n >= 4) {
            last = load_4(p) | (load_4(p + n - 4) << 32);
        } else if (n > 0) {
            last = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
                   static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
                   static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
        }
        h = (h ^ last) * K;
        h ^= h >> 32;
        h *= 0xff51afd7ed558ccdULL;
        return h ^ (h >> 29);
    }
};

// Map from a lower-case entry to its global index in the vocabulary.
using WordIndex = std::unordered_map<std::string, int, WordIndexHash, std::equal_to<>>;

struct VocabData {
    std::vector<std::string> vocab;
    WordIndex vocab_to_idx;
    int expert_count = 0;
    int expert_size = 0;
};

// Builds the vocabulary from the word-list file at `filepath`, or from the
// embedded word list when that file cannot be opened (the empty path never
// opens). Writes its progress lines to standard error.
VocabData load_and_partition_wordlist(const std::string& filepath);
