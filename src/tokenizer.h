// Byte classes, casing, and the cutting of text into tokens: a word followed by
// the whitespace after it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vocab.h"

// A word and the spacing (whitespace) that follows it in the text.
using Token = std::pair<std::string, std::string>;
// The leading whitespace of a text and its tokens.
using TokenizerResult = std::pair<std::string, std::vector<Token>>;

// Expert to which words outside the vocabulary (or of casing -1) belong.
inline constexpr int LITERAL_EXPERT = 31;

std::string to_lower(const std::string& s);
std::string to_upper(const std::string& s);
std::string capitalize(const std::string& s);
std::string to_title(const std::string& s);
// 0 no upper-case letter, 1 capitalized, 2 all upper case, 3 title case,
// -1 none of these.
int get_casing(const std::string& w);
// get_casing of a slice.
int casing_of(std::string_view w);

std::string detokenize(const std::string& leading_ws, const std::vector<Token>& tokens);
// Raw tokens, with vocabulary phrases merged and unknown words split into
// vocabulary pieces. Keeps a per-thread copy of the map's key set, made on the
// first call with a map and made again when a call passes a map of another
// address, size, bucket count or first element: a map whose keys are changed
// in place without any of these changing must not be passed again.
// The copy holds the keys' bytes and values, never pointers into the map, so
// a map that is changed in that way gives stale answers but no reads of freed
// memory.
TokenizerResult tokenize(const std::string& text, const WordIndex& vocab_to_idx);
// A token as a place in the text: its word at [word_pos, word_pos + word_len),
// its spacing right after the word, sp_len bytes.
struct TokenSpan {
    size_t word_pos;
    size_t word_len;
    size_t sp_len;
};
// Receives the tokens of a text in order, a batch at a time (so a sink pays
// one call for many tokens): `count` spans of the text `text` given to
// tokenize_into.
struct TokenSink {
    void* context;
    void (*accept)(void* context, const char* text, const TokenSpan* spans, size_t count);
};
// tokenize, handing each token to `sink` as it is found instead of collecting
// them; returns the length of the leading whitespace.
size_t tokenize_into(const std::string& text, const WordIndex& vocab_to_idx, TokenSink sink);
// Makes this thread's copy of the key set of `vocab_to_idx` (see tokenize)
// ahead of the first tokenize call, faster than that call would, from
// `keys_by_value`: the map must send keys_by_value[i] to i and hold no other
// key (as VocabData's vocab and vocab_to_idx do when no entry repeats). Only
// the size and the first and last keys are checked; when they do not fit,
// the copy is made from the map itself, and a vector that passes those checks
// but differs elsewhere gives a wrong copy. The copy holds the bytes, so the
// vector may change or go afterwards.
void prepare_key_table(const WordIndex& vocab_to_idx, const std::vector<std::string>& keys_by_value);
// vocab_to_idx's value for exactly the key `lower_word` (no case folding), or
// -1 when it is not a key. Answered from the same per-thread copy of the key
// set as tokenize, with the same rule: a map changed in place without a change
// of address, size, bucket count or first element must not be passed again.
int vocab_index_of(const WordIndex& vocab_to_idx, std::string_view lower_word);
// The per-thread key set of `vocab_to_idx` (made when needed) that tokenize
// and vocab_index_of work from, for a caller with many lookups to make: the
// map is checked once here instead of at every lookup. It stays valid until
// this thread passes a map of other identity.
struct KeyFacts;
const KeyFacts& vocab_keys(const WordIndex& vocab_to_idx);
// vocab_index_of through a key set from vocab_keys.
int vocab_index_in(const KeyFacts& keys, std::string_view lower_word);
int get_actual_expert(const std::string& w, const WordIndex& vocab_to_idx, int expert_size);

// Building blocks of `tokenize`, declared here so they can be tested directly.
bool is_all_nonword(const std::string& s);
TokenizerResult raw_tokenize(const std::string& text);
