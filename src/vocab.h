// The vocabulary: a fixed list of lower-case words, phrases and affixes, cut
// into equal blocks ("experts"), with its word-to-index map.
#pragma once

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

// The same hash for the vocabulary map, deliberately not noexcept: the
// standard library used here (libstdc++) then stores each key's hash in its
// node. Building the map (63,040 keys, on every process start) is then about
// a third faster: finding a key's place in a bucket compares stored hashes
// instead of hashing the keys already there, and a node's bucket is known
// without hashing its key again. Lookups compare the stored hash before the
// bytes. The node stays in the same 64-byte allocator block either way.
struct WordIndexHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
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
