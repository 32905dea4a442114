// The expert router: a table of expert-to-expert transition counts that
// predicts the expert of the next word, its JSON text form, the built-in
// initial state and offline training.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vocab.h"

// Row = previous expert, column = next expert, entries are transition counts.
using TransitionMatrix = std::vector<std::vector<int>>;

// A row whose sum exceeds this after an update is halved.
inline constexpr long long ROW_SUM_LIMIT = 128;

int predict_next_expert(int prev_expert, const TransitionMatrix& matrix);
void update_transition_matrix(int prev_expert, int actual_expert, TransitionMatrix& matrix);

// Reads a router state from `filepath`, or the built-in one (with a warning on
// standard error) when the file cannot be opened.
TransitionMatrix load_router(const std::string& filepath, int expert_count);
// Throws std::runtime_error "Cannot write router state to: <path>" when the
// file cannot be opened for writing.
void save_router(const TransitionMatrix& matrix, const std::string& filepath);
TransitionMatrix train_router_on_corpus(const std::string& corpus_text, const WordIndex& vocab_to_idx,
                                        int expert_count, int expert_size,
                                        const std::string& output_filepath);

// The text form of a router state; used by the functions above, declared here
// for tests.
TransitionMatrix json_to_matrix(const std::string& json);
std::string matrix_to_json(const TransitionMatrix& m);

// The built-in initial router state (32 x 32), as JSON text.
extern const std::string_view EMBEDDED_ROUTER_STATE;
