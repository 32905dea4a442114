// The compressed stream: compressor, decompressor and the token match finder.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ans.h"
#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

struct MatchResult {
    int dist;
    int length;
};

// Word -> positions (oldest first, at most 128) at which a compressor step
// started with a token of that word.
using LZCache = std::unordered_map<std::string, std::deque<int>>;

std::optional<MatchResult> find_best_token_match(const std::vector<Token>& tokens, int current_idx,
                                                 LZCache& lz_cache, int max_window, int max_chain,
                                                 int good_enough_len);

std::vector<uint8_t> compress_adaptive_moe(const std::string& text, const WordIndex& vocab_to_idx,
                                           const TransitionMatrix& initial_matrix, int expert_count,
                                           int expert_size, bool unused = false);

std::string decompress_adaptive_moe(const std::vector<uint8_t>& packed_bytes,
                                    const std::vector<std::string>& vocab,
                                    const WordIndex& vocab_to_idx,
                                    const TransitionMatrix& initial_matrix, int expert_count,
                                    int expert_size, bool unused = false);

void write_spacing(ANSStream& stream, const std::string& sp, AdaptiveModel& sp_model,
                   AdaptiveModel& len_model, AdaptiveModel& char_model);
std::string read_spacing(ANSDecoder& stream, AdaptiveModel& sp_model, AdaptiveModel& len_model,
                         AdaptiveModel& char_model);
