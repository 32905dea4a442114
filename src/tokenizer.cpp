#include "tokenizer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

// Byte classes and case maps use fixed ASCII rules rather than the C library's
// locale-dependent functions: the compressor, the decompressor and the
// vocabulary builder must agree on every byte whatever the process locale is,
// and bytes 0x80-0xFF are never letters, spaces or mapped.
namespace {

inline bool is_space_byte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_upper_byte(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower_byte(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline char lower_byte(char c) { return is_upper_byte(static_cast<unsigned char>(c)) ? static_cast<char>(c + 32) : c; }
inline char upper_byte(char c) { return is_lower_byte(static_cast<unsigned char>(c)) ? static_cast<char>(c - 32) : c; }

// Word bytes: ASCII letters, digits and the underscore.
inline bool is_word_byte(unsigned char c) {
    return is_upper_byte(c) || is_lower_byte(c) || (c >= '0' && c <= '9') || c == '_';
}

// Bytes that are neither word bytes nor whitespace (punctuation, controls,
// 0x80-0xFF).
inline bool is_other_byte(unsigned char c) { return !is_word_byte(c) && !is_space_byte(c); }

inline unsigned char byte_at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

std::string to_lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = lower_byte(c);
    return out;
}

std::string to_upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = upper_byte(c);
    return out;
}

std::string capitalize(const std::string& s) {
    if (s.empty()) return std::string();
    std::string out = to_lower(s);
    out[0] = upper_byte(out[0]);
    return out;
}

std::string to_title(const std::string& s) {
    std::string out = s;
    bool cap_next = true;
    for (char& c : out) {
        if (is_space_byte(static_cast<unsigned char>(c))) {
            cap_next = true;
        } else {
            c = cap_next ? upper_byte(c) : lower_byte(c);
            cap_next = false;
        }
    }
    return out;
}

// The code of the first of to_lower, capitalize, to_upper, to_title that
// leaves `w` unchanged, decided in one pass without building the four forms:
//   to_lower(w) == w    iff no byte is an upper-case letter;
//   capitalize(w) == w  iff the first byte is not a lower-case letter and no
//                       later byte is an upper-case letter;
//   to_upper(w) == w    iff no byte is a lower-case letter;
//   to_title(w) == w    iff every non-whitespace byte that starts the word or
//                       follows whitespace is not lower case, and every other
//                       non-whitespace byte is not upper case.
int get_casing(const std::string& w) {
    bool any_upper = false, later_upper = false, any_lower = false, title_ok = true;
    bool cap_next = true;
    for (size_t i = 0; i < w.size(); ++i) {
        const unsigned char c = byte_at(w, i);
        const bool up = is_upper_byte(c), low = is_lower_byte(c);
        any_upper |= up;
        later_upper |= up && i > 0;
        any_lower |= low;
        if (is_space_byte(c)) {
            cap_next = true;
        } else {
            title_ok &= cap_next ? !low : !up;
            cap_next = false;
        }
    }
    if (!any_upper) return 0;
    if (!is_lower_byte(byte_at(w, 0)) && !later_upper) return 1;
    if (!any_lower) return 2;
    if (title_ok) return 3;
    return -1;
}

bool is_all_nonword(const std::string& s) {
    if (s.empty()) return false;
    return std::none_of(s.begin(), s.end(), [](char c) { return is_word_byte(static_cast<unsigned char>(c)); });
}

namespace {

// A raw token as offsets into the text: the word at [word_pos, word_pos +
// word_len), followed by sp_len whitespace bytes.
struct RawSpan {
    size_t word_pos;
    size_t word_len;
    size_t sp_len;
};

struct RawSplit {
    size_t leading_len = 0;
    std::vector<RawSpan> spans;
};

// Length of the run of bytes satisfying `pred` that starts at `i`.
template <typename Pred>
size_t run_length(std::string_view text, size_t i, Pred pred) {
    size_t j = i;
    while (j < text.size() && pred(byte_at(text, j))) ++j;
    return j - i;
}

// Cuts the text into leading whitespace and (word, spacing) spans: a word is a
// maximal run of word bytes or a maximal run of other bytes, its spacing the
// maximal run of whitespace after it. English averages about six bytes per
// raw token, which sizes the first allocation.
RawSplit split_raw(std::string_view text) {
    RawSplit out;
    out.leading_len = run_length(text, 0, is_space_byte);
    out.spans.reserve(text.size() / 6 + 4);
    size_t pos = out.leading_len;
    while (pos < text.size()) {
        const size_t word_len = is_word_byte(byte_at(text, pos)) ? run_length(text, pos, is_word_byte)
                                                                  : run_length(text, pos, is_other_byte);
        const size_t sp_len = run_length(text, pos + word_len, is_space_byte);
        out.spans.push_back({pos, word_len, sp_len});
        pos += word_len + sp_len;
    }
    return out;
}

void append_token(std::vector<Token>& out, std::string_view word, std::string_view spacing) {
    out.emplace_back(std::string(word), std::string(spacing));
}

}  // namespace

TokenizerResult raw_tokenize(const std::string& text) {
    const std::string_view t = text;
    RawSplit raw = split_raw(t);
    TokenizerResult result;
    result.first = text.substr(0, raw.leading_len);
    result.second.reserve(raw.spans.size());
    for (const RawSpan& s : raw.spans)
        append_token(result.second, t.substr(s.word_pos, s.word_len), t.substr(s.word_pos + s.word_len, s.sp_len));
    return result;
}

// Total length first, so the result is allocated once.
std::string detokenize(const std::string& leading_ws, const std::vector<Token>& tokens) {
    size_t total = leading_ws.size();
    for (const Token& t : tokens) total += t.first.size() + t.second.size();
    std::string out;
    out.reserve(total);
    out += leading_ws;
    for (const Token& t : tokens) {
        out += t.first;
        out += t.second;
    }
    return out;
}

namespace {

// ---------------------------------------------------------------------------
// Facts about a word map that the splitting of unknown words needs: the
// length of its longest key, which keys are single bytes, and a Bloom filter
// over all keys.
//
// The longest-prefix search only tries lengths up to the longest key (no
// longer string can be a key), which turns a run of L unknown bytes from
// ~L*L/2 lookups into at most L * longest lookups. The filter answers "surely
// not a key" for most candidate lengths with one probe into a bit array
// instead of a hash-table lookup; its hashes are computed incrementally over
// the prefix, so all candidate lengths at one position cost one pass over
// the bytes.
//
// Gathering these facts scans the whole map (63,040 keys for the real
// vocabulary), far more work than tokenizing a short message, so it is done
// lazily, only when a word actually needs splitting, and kept in a
// thread_local cache. The cache is keyed by the map's address, size, bucket
// count and first element (address and key): the vocabulary is built once and
// never modified, while a map that is replaced or grows gets a different key
// and is scanned again. Thread-local storage keeps tokenize re-entrant without
// locks.
// ---------------------------------------------------------------------------

// 64-bit FNV-1a step, so the hash of every prefix of a string is available
// while walking it once.
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;
inline uint64_t fnv_step(uint64_t h, unsigned char c) { return (h ^ c) * FNV_PRIME; }

// Final avalanche (from MurmurHash3's fmix64) so that every bit of the filter
// position depends on every byte.
inline uint64_t mix64(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Blocked Bloom filter: each key sets 3 bits inside one 64-bit word, so a probe
// touches one cache line. About 16 bits per key gives well under 1% false
// positives; a false positive only costs one real lookup.
struct KeyFilter {
    std::vector<uint64_t> words;
    uint64_t mask = 0;  // words.size() - 1, a power of two minus one

    void init(size_t key_count) {
        size_t n = 1;
        while (n * 64 < key_count * 16) n *= 2;
        words.assign(n, 0);
        mask = n - 1;
    }
    // Word index from the high bits, three bit positions from the low 18 bits.
    static uint64_t bits_of(uint64_t m) {
        return (1ULL << (m & 63)) | (1ULL << ((m >> 6) & 63)) | (1ULL << ((m >> 12) & 63));
    }
    void insert(uint64_t h) {
        const uint64_t m = mix64(h);
        words[(m >> 32) & mask] |= bits_of(m);
    }
    bool may_contain(uint64_t h) const {
        const uint64_t m = mix64(h);
        const uint64_t b = bits_of(m);
        return (words[(m >> 32) & mask] & b) == b;
    }
};

struct KeyFacts {
    // Identity of the map these facts were gathered from.
    const WordIndex* map = nullptr;
    size_t size = 0;
    size_t bucket_count = 0;
    const void* first_node = nullptr;
    std::string first_key;

    size_t max_key_len = 0;
    std::array<bool, 256> single_byte_key{};
    KeyFilter filter;
};

uint64_t fnv_hash(std::string_view s) {
    uint64_t h = FNV_OFFSET;
    for (char c : s) h = fnv_step(h, static_cast<unsigned char>(c));
    return h;
}

bool facts_match(const KeyFacts& f, const WordIndex& m) {
    if (f.map != &m || f.size != m.size() || f.bucket_count != m.bucket_count()) return false;
    if (m.empty()) return f.first_node == nullptr;
    const auto& first = *m.begin();
    return f.first_node == &first && f.first_key == first.first;
}

void gather_facts(KeyFacts& f, const WordIndex& m) {
    f.map = &m;
    f.size = m.size();
    f.bucket_count = m.bucket_count();
    f.first_node = m.empty() ? nullptr : &*m.begin();
    f.first_key = m.empty() ? std::string() : m.begin()->first;
    f.max_key_len = 0;
    f.single_byte_key.fill(false);
    f.filter.init(m.size());
    for (const auto& [key, idx] : m) {
        f.max_key_len = std::max(f.max_key_len, key.size());
        if (key.size() == 1) f.single_byte_key[static_cast<unsigned char>(key[0])] = true;
        f.filter.insert(fnv_hash(key));
    }
}

const KeyFacts& key_facts(const WordIndex& m) {
    thread_local KeyFacts facts;
    if (!facts_match(facts, m)) gather_facts(facts, m);
    return facts;
}

// State shared by the steps of one tokenize call: the text, its lower-case
// copy (same offsets, so the lower-case form of any slice is the same slice of
// `lower`), the map and the output.
struct TokenizeCtx {
    std::string_view text;
    std::string_view lower;
    const WordIndex& map;
    std::vector<Token>& out;
    const KeyFacts* facts = nullptr;   // fetched on the first word that needs splitting
    std::vector<uint64_t> prefix_hash;  // reused by every prefix search

    bool is_key(size_t pos, size_t len) const { return map.find(lower.substr(pos, len)) != map.end(); }
};

// Phrase lengths tried at each raw token, longest first.
constexpr int PHRASE_LENGTHS[] = {3, 2};

// Whether the raw token's spacing is exactly one space byte.
bool single_space_after(const TokenizeCtx& ctx, const RawSpan& s) {
    return s.sp_len == 1 && ctx.text[s.word_pos + s.word_len] == ' ';
}

// Number of raw tokens (3 or 2) merged into a phrase at `idx`, or 0. Because
// the inner spacings are single spaces, the phrase is the slice of text from
// the first word's start to the last word's end.
int match_phrase(const TokenizeCtx& ctx, const std::vector<RawSpan>& spans, size_t idx) {
    for (int len : PHRASE_LENGTHS) {
        if (idx + len > spans.size()) continue;
        bool valid_phrase = true;
        for (size_t k = idx; k + 1 < idx + len && valid_phrase; ++k) valid_phrase = single_space_after(ctx, spans[k]);
        if (!valid_phrase) continue;
        const RawSpan& last = spans[idx + len - 1];
        if (ctx.is_key(spans[idx].word_pos, last.word_pos + last.word_len - spans[idx].word_pos)) return len;
    }
    return 0;
}

// Length (3 or more) of the longest key that the lower-case text at `pos`
// starts with, trying at most `avail` bytes, or 0 when there is none. The
// prefix hashes of lengths 1..limit are computed in one pass, then lengths are
// tried from the longest down; only those that pass the filter are looked up.
size_t longest_key_prefix(TokenizeCtx& ctx, size_t pos, size_t avail) {
    const size_t limit = std::min(avail, ctx.facts->max_key_len);
    if (limit < 3) return 0;
    ctx.prefix_hash.resize(limit + 1);
    uint64_t h = FNV_OFFSET;
    for (size_t k = 1; k <= limit; ++k) {
        h = fnv_step(h, byte_at(ctx.lower, pos + k - 1));
        ctx.prefix_hash[k] = h;
    }
    for (size_t k = limit; k >= 3; --k)
        if (ctx.facts->filter.may_contain(ctx.prefix_hash[k]) && ctx.is_key(pos, k)) return k;
    return 0;
}

// Splits the word at [pos, pos + len) into pieces: greedy longest keys of 3 or
// more bytes and single bytes, where each run of single bytes that are not
// keys themselves is joined into one piece. Pieces keep the written case;
// the last one carries the spacing.
void split_word(TokenizeCtx& ctx, size_t pos, size_t len, std::string_view spacing) {
    if (ctx.facts == nullptr) ctx.facts = &key_facts(ctx.map);
    const size_t end = pos + len;
    size_t run_start = end;  // start of the pending run of unknown single bytes; `end` when none
    size_t p = pos;
    while (p < end) {
        const size_t key_len = longest_key_prefix(ctx, p, end - p);
        const size_t chunk = key_len > 0 ? key_len : 1;
        const bool short_oov = chunk == 1 && !ctx.facts->single_byte_key[byte_at(ctx.lower, p)];
        if (short_oov) {
            if (run_start == end) run_start = p;
        } else {
            if (run_start != end) append_token(ctx.out, ctx.text.substr(run_start, p - run_start), {});
            run_start = end;
            append_token(ctx.out, ctx.text.substr(p, chunk), {});
        }
        p += chunk;
    }
    if (run_start != end) append_token(ctx.out, ctx.text.substr(run_start, end - run_start), {});
    ctx.out.back().second = std::string(spacing);
}

// A raw token is left whole when it is 3 bytes or shorter, holds no word
// byte (raw words are all word bytes or all other bytes, so the first byte
// decides) or is a key in lower-case form; otherwise it is split. The cheap
// tests come first; the outcome does not depend on their order.
void refine_token(TokenizeCtx& ctx, const RawSpan& s) {
    const std::string_view spacing = ctx.text.substr(s.word_pos + s.word_len, s.sp_len);
    const bool keep = s.word_len <= 3 || !is_word_byte(byte_at(ctx.text, s.word_pos)) || ctx.is_key(s.word_pos, s.word_len);
    if (keep)
        append_token(ctx.out, ctx.text.substr(s.word_pos, s.word_len), spacing);
    else
        split_word(ctx, s.word_pos, s.word_len, spacing);
}

}  // namespace

// Raw tokens, then in one walk: greedy phrase merging (3 words, then 2, joined
// by single spaces, whose lower-case form is a key), and splitting of the
// remaining unknown words. A merged phrase holds a space and is never split.
TokenizerResult tokenize(const std::string& text, const WordIndex& vocab_to_idx) {
    const RawSplit raw = split_raw(text);
    const std::string lower = to_lower(text);
    TokenizerResult result;
    result.first = text.substr(0, raw.leading_len);
    result.second.reserve(raw.spans.size() + raw.spans.size() / 8);
    TokenizeCtx ctx{text, lower, vocab_to_idx, result.second, nullptr, {}};
    size_t idx = 0;
    while (idx < raw.spans.size()) {
        const int len = match_phrase(ctx, raw.spans, idx);
        if (len > 0) {
            const RawSpan& first = raw.spans[idx];
            const RawSpan& last = raw.spans[idx + len - 1];
            const size_t word_end = last.word_pos + last.word_len;
            append_token(result.second, ctx.text.substr(first.word_pos, word_end - first.word_pos),
                         ctx.text.substr(word_end, last.sp_len));
            idx += len;
        } else {
            refine_token(ctx, raw.spans[idx]);
            ++idx;
        }
    }
    return result;
}

namespace {

// Lower-case form of `w` as a view: into `buf` when it fits, else into `heap`.
std::string_view lower_view(const std::string& w, char* buf, size_t buf_size, std::string& heap) {
    if (w.size() > buf_size) {
        heap = to_lower(w);
        return heap;
    }
    std::transform(w.begin(), w.end(), buf, lower_byte);
    return std::string_view(buf, w.size());
}

}  // namespace

// The expert (block of `expert_size` consecutive indices) holding the word's
// lower-case form; the literal expert for unknown words and for words whose
// casing cannot be rebuilt from the lower-case form (code -1).
int get_actual_expert(const std::string& w, const WordIndex& vocab_to_idx, int expert_size) {
    if (expert_size < 1) throw std::invalid_argument("get_actual_expert: expert_size must be at least 1");
    if (get_casing(w) == -1) return LITERAL_EXPERT;
    char buf[64];
    std::string heap;
    const auto it = vocab_to_idx.find(lower_view(w, buf, sizeof buf, heap));
    if (it == vocab_to_idx.end()) return LITERAL_EXPERT;
    return it->second / expert_size;
}
