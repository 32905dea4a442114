// The compressed stream: compressor, decompressor and the token match finder.
//
// A stream is two varints (token count, length of the leading whitespace), the
// leading whitespace itself, and one ANS payload holding a record per step:
//   tag 0  vocabulary word of the predicted expert: local index, casing, spacing
//   tag 1  vocabulary word of another expert: expert, local index, casing, spacing
//   tag 2  literal word: byte length, bytes, spacing
//   tag 3  copy of earlier tokens: distance, length (in tokens)
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "ans.h"
#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

struct MatchResult {
    int dist;
    int length;
};

// Positions (oldest first) at which a compressor step started with a given
// word. Only the entries from `head` on are live: dropping the oldest position
// advances `head`, and the dead prefix is erased once it grows long, so every
// operation is amortised O(1) and no per-word node allocation is needed.
struct PositionChain {
    std::vector<int> positions;
    size_t head = 0;

    size_t size() const { return positions.size() - head; }
    int front() const { return positions[head]; }
    int at(size_t k) const { return positions[head + k]; }  // k-th oldest live position
    void pop_front();
    void push_back(int pos);
};

// Word -> its chain of step positions, at most 128 of them.
using LZCache = std::unordered_map<std::string, PositionChain, WordHash, std::equal_to<>>;

// Looks for the longest run of earlier tokens repeating the tokens at
// `current_idx` and records `current_idx` in the cache.
std::optional<MatchResult> find_best_token_match(const std::vector<Token>& tokens, int current_idx,
                                                 LZCache& lz_cache, int max_window, int max_chain,
                                                 int good_enough_len);

// What the compressor had to do to make a stream that decodes: the entropy
// coder cannot code some rare sequences of states as they come.
struct CompressReport {
    int swapped_copies = 0;   // pairs of copies pointed at other identical runs
    int trailing_tokens = 0;  // empty tokens appended when no copy could be re-aimed
};

// Throws std::invalid_argument when the matrix is not expert_count x
// expert_count or the geometry cannot be carried by the stream format.
std::vector<uint8_t> compress_adaptive_moe(const std::string& text, const WordIndex& vocab_to_idx,
                                           const TransitionMatrix& initial_matrix, int expert_count,
                                           int expert_size, bool unused = false,
                                           CompressReport* report = nullptr);
// As above, for a text read in place: the extension modules pass the bytes
// of the caller's object this way, so a long text is not copied first.
std::vector<uint8_t> compress_text_view(std::string_view text, const WordIndex& vocab_to_idx,
                                        const TransitionMatrix& initial_matrix, int expert_count,
                                        int expert_size, CompressReport* report = nullptr);

// Throws std::invalid_argument ("corrupt tokpak stream: ...") on a stream that
// no compressor made, std::length_error on impossible header lengths.
std::string decompress_adaptive_moe(const std::vector<uint8_t>& packed_bytes,
                                    const std::vector<std::string>& vocab,
                                    const WordIndex& vocab_to_idx,
                                    const TransitionMatrix& initial_matrix, int expert_count,
                                    int expert_size, bool unused = false);
// As above, for the `packed_size` bytes at `packed_data`, read in place.
std::string decompress_adaptive_moe(const uint8_t* packed_data, size_t packed_size,
                                    const std::vector<std::string>& vocab,
                                    const WordIndex& vocab_to_idx,
                                    const TransitionMatrix& initial_matrix, int expert_count,
                                    int expert_size, bool unused = false);

// What the decompressor keeps about one vocabulary and map from call to
// call, for a caller that decompresses many streams with the same ones (an
// engine, whose vocabulary and map never change):
// - The entries known to need no check when a copy repeats them. A copied
//   word's expert must be its actual expert; for a word spelled from entry g
//   that holds when the entry has no upper-case letter and its own lookup in
//   the map gives g's expert, g / expert_size. The decompressor checks each
//   copied entry so, with a map lookup, unless an earlier call found it
//   settled, and records those it finds settled.
// - The entries' bytes one after another, with where each starts and whether
//   it has a letter, so that a vocabulary word is read from one compact table
//   rather than from its string object. For the vocabulary of the embedded
//   word list the table the build computed serves; another is copied once.
//
// It belongs to one vocabulary, map and expert size (their addresses and
// sizes are kept); given others, it starts again for them. Entries or keys
// changed in place while it is kept are outside its contract.
struct VocabularyCache {
    const std::vector<std::string>* vocab = nullptr;
    const WordIndex* vocab_to_idx = nullptr;
    size_t vocab_size = 0;
    size_t map_size = 0;
    int expert_size = 0;
    std::vector<uint64_t> settled;  // bit g: entry g is settled
    // Entry g is bytes[starts[g], starts[g + 1]) of the build's table (static
    // storage) when built_bytes is set, else of own_bytes and own_starts;
    // bit g of entry_letters is set when the entry has an ASCII letter.
    const char* built_bytes = nullptr;
    const uint32_t* built_starts = nullptr;
    std::string own_bytes;
    std::vector<uint32_t> own_starts;
    std::vector<uint64_t> entry_letters;
};
// decompress_adaptive_moe, using and adding to `cache`: same results, sooner.
std::string decompress_adaptive_moe(const uint8_t* packed_data, size_t packed_size,
                                    const std::vector<std::string>& vocab, const WordIndex& vocab_to_idx,
                                    const TransitionMatrix& initial_matrix, int expert_count, int expert_size,
                                    VocabularyCache& cache);

void write_spacing(ANSStream& stream, const std::string& sp, AdaptiveModel& sp_model,
                   AdaptiveModel& len_model, AdaptiveModel& char_model);
std::string read_spacing(ANSDecoder& stream, AdaptiveModel& sp_model, AdaptiveModel& len_model,
                         AdaptiveModel& char_model);
