// Byte classes, casing, and the cutting of text into tokens: a word followed by
// the whitespace after it.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vocab.h"

#if defined(__SSE2__)
// Lanes of `v` whose unsigned byte lies in [lo, hi] (hi - lo below 255):
// v - lo <= hi - lo taken unsigned, which is v - lo - 128 < hi - lo - 127
// taken signed, one addition and one comparison.
inline __m128i bytes_in_range(__m128i v, char lo, char hi) {
    const auto low = static_cast<unsigned char>(lo), high = static_cast<unsigned char>(hi);
    const __m128i biased = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - low)));
    return _mm_cmplt_epi8(biased, _mm_set1_epi8(static_cast<char>(high - low - 127)));
}

// `v` with its bytes 'A'..'Z' lower-cased, every other byte as it is (the
// ASCII case map of to_lower).
inline __m128i lower_ascii(__m128i v) {
    return _mm_add_epi8(v, _mm_and_si128(bytes_in_range(v, 'A', 'Z'), _mm_set1_epi8(0x20)));
}
#endif

// A word and the spacing (whitespace) that follows it in the text.
using Token = std::pair<std::string, std::string>;
// The leading whitespace of a text and its tokens.
using TokenizerResult = std::pair<std::string, std::vector<Token>>;

// Expert to which words outside the vocabulary (or of casing -1) belong.
inline constexpr int LITERAL_EXPERT = 31;

// Spare buffers: each thread keeps the large arrays of its last compression
// or decompression (emptied) for its next call, since fresh memory of that
// size comes from the system page by page and a run of calls would otherwise
// take those page faults again every time. A buffer larger than this many
// bytes is released instead, so what a thread holds between calls stays small.
inline constexpr size_t SPARE_BUFFER_LIMIT = size_t{4} << 20;

// `spare` becomes `from` emptied, when its room is within SPARE_BUFFER_LIMIT
// bytes; otherwise `from` is left to be released.
template <class Container>
void keep_spare(Container& spare, Container&& from) {
    if (from.capacity() * sizeof(typename Container::value_type) > SPARE_BUFFER_LIMIT) return;
    from.clear();
    spare = std::move(from);
}

// `v` emptied with room for `n` elements: its own room when that is enough,
// else exactly `n`, the old room released first so the two are never held
// together.
template <class Container>
void reuse_room(Container& v, size_t n) {
    v.clear();
    if (v.capacity() < n) {
        Container().swap(v);
        v.reserve(n);
    }
}

// A growing array whose room is not cleared when it is made or grown: every
// entry is written before it is read (a walk's millions of actions, the
// decoder's token list), and clearing the room first would cost as much
// again. Appending is a check of the room and a plain store, with no call
// and no store of a pointer (which the compiler must assume may change any
// pointer it holds in a register). The first `count` of `capacity` entries
// are in use; T must be trivially copyable.
template <class T>
struct GrowingArray {
    std::unique_ptr<T[]> room;
    size_t capacity = 0;
    size_t count = 0;

    GrowingArray() = default;
    explicit GrowingArray(size_t initial_room) { make_room(initial_room); }
    // A moved-from array is empty, with no room.
    GrowingArray(GrowingArray&& other) noexcept
        : room(std::move(other.room)), capacity(std::exchange(other.capacity, 0)), count(std::exchange(other.count, 0)) {}
    GrowingArray& operator=(GrowingArray&& other) noexcept {
        room = std::move(other.room);
        capacity = std::exchange(other.capacity, 0);
        count = std::exchange(other.count, 0);
        return *this;
    }
    size_t size() const { return count; }
    T* data() { return room.get(); }
    const T* data() const { return room.get(); }
    T& operator[](size_t i) { return room[i]; }
    const T& operator[](size_t i) const { return room[i]; }
    T back() const { return room[count - 1]; }
    const T* begin() const { return room.get(); }
    const T* end() const { return room.get() + count; }

    // Makes room for n more entries.
    [[gnu::always_inline]] void make_room(size_t n) {
        if (capacity - count < n) [[unlikely]]
            grow(n);
    }
    [[gnu::noinline]] void grow(size_t n) {
        const size_t grown = std::max(count + n, 2 * capacity + 64);
        std::unique_ptr<T[]> larger = std::make_unique_for_overwrite<T[]>(grown);
        if (count > 0) std::memcpy(larger.get(), room.get(), count * sizeof(T));
        room = std::move(larger);
        capacity = grown;
    }
    [[gnu::always_inline]] void push_back(const T& v) {
        make_room(1);
        room[count++] = v;
    }
    void append(const T* values, size_t n) {
        make_room(n);
        if (n > 0) std::memcpy(room.get() + count, values, n * sizeof(T));
        count += n;
    }
};

// `from` emptied, its room kept in `spare` when within SPARE_BUFFER_LIMIT bytes.
template <class T>
void keep_spare(GrowingArray<T>& spare, GrowingArray<T>&& from) {
    if (from.capacity * sizeof(T) > SPARE_BUFFER_LIMIT) return;
    from.count = 0;
    spare = std::move(from);
}

// `array` emptied with room for `n` entries: its own room when that is
// enough, else exactly `n`, the old room released first.
template <class T>
void reuse_room(GrowingArray<T>& array, size_t n) {
    array.count = 0;
    if (array.capacity < n) {
        array.room.reset();
        array.room = std::make_unique_for_overwrite<T[]>(n);
        array.capacity = n;
    }
}

std::string to_lower(const std::string& s);
std::string to_upper(const std::string& s);
std::string capitalize(const std::string& s);
std::string to_title(const std::string& s);
// Applies casing code 1 (capitalize), 2 (to_upper) or 3 (to_title) to the n
// bytes at p in place, as those functions do to a copy of them.
void apply_casing(char* p, size_t n, int casing);
// 0 no upper-case letter, 1 capitalized, 2 all upper case, 3 title case,
// -1 none of these.
int get_casing(const std::string& w);
// get_casing of a slice.
int casing_of(std::string_view w);
// get_casing's rules on bit masks, for a word of at most 64 bytes: bit i of
// `upper`, `lower` and `space` tells whether byte i is an upper-case letter,
// a lower-case letter or whitespace. A byte starts a word when it is the
// first or follows whitespace.
inline int casing_from_masks(uint64_t upper, uint64_t lower, uint64_t space) {
    if (upper == 0) return 0;
    if ((lower & 1) == 0 && (upper & ~uint64_t{1}) == 0) return 1;
    if (lower == 0) return 2;
    const uint64_t starts = (space << 1) | 1;
    if ((lower & starts) == 0 && (upper & ~starts) == 0) return 3;
    return -1;
}

#if defined(__SSE2__)
// casing_of the first n <= 16 bytes of `v` (the bytes past them may hold
// anything), from the class masks of its lanes; `has_letter` tells whether
// those bytes hold an ASCII letter.
inline int casing_of_lanes(__m128i v, size_t n, bool& has_letter) {
    const auto in_word = static_cast<unsigned>((uint32_t{1} << n) - 1);
    auto bits_of = [in_word](__m128i lanes) {
        return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(lanes)) & in_word);
    };
    const uint64_t upper = bits_of(bytes_in_range(v, 'A', 'Z'));
    const uint64_t lower = bits_of(bytes_in_range(v, 'a', 'z'));
    const uint64_t space = bits_of(_mm_or_si128(bytes_in_range(v, '\t', '\r'), _mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
    has_letter = (upper | lower) != 0;
    return casing_from_masks(upper, lower, space);
}
#endif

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
// its spacing right after the word, sp_len bytes; and, when the tokenizer
// knows what looking the word's lower-case form up in the key set of the map
// gives (the key's value, or -1 for no key: vocab_index_in of the word), that
// answer, so a sink need not look it up again. The tokenizer knows it for a
// word or a piece of a split word it looked up, and for a piece of a split
// word that cannot be a key. NOT_LOOKED_UP otherwise.
struct TokenSpan {
    static constexpr int32_t NOT_LOOKED_UP = INT32_MIN;
    size_t word_pos;
    size_t word_len;
    size_t sp_len;
    int32_t vocab_index = NOT_LOOKED_UP;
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
size_t tokenize_into(std::string_view text, const WordIndex& vocab_to_idx, TokenSink sink);
// Makes this thread's copy of the key set of `vocab_to_idx` (see tokenize)
// ahead of the first tokenize call, faster than that call would, from
// `keys_by_value`: the map must send keys_by_value[i] to i and hold no other
// key (as VocabData's vocab and vocab_to_idx do when no entry repeats). Only
// the size and the first and last keys are checked; when they do not fit,
// the copy is made from the map itself, and a vector that passes those checks
// but differs elsewhere gives a wrong copy. The copy holds the bytes, so the
// vector may change or go afterwards. A vector that is, entry for entry, the
// vocabulary of the embedded word list needs no copy: the table computed
// from it at build time is used in place.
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
// vocab_index_in of each of the n words: indices[i] for words[i]. Words the
// tokenizer has lately answered for come from its caches; for the others, the
// memory reads of the lookups (slot, key start, value, key bytes) are begun
// for a group of words before any of them is waited for, so their cache
// misses overlap instead of following one another.
void vocab_indices_in(const KeyFacts& keys, const std::string_view* words, size_t n, int* indices);
// vocab_indices_in for words each followed by at least 8 readable bytes
// (whatever they hold), which are hashed and compared in whole 8-byte loads.
void padded_vocab_indices_in(const KeyFacts& keys, const std::string_view* words, size_t n, int* indices);
int get_actual_expert(const std::string& w, const WordIndex& vocab_to_idx, int expert_size);

// Building blocks of `tokenize`, declared here so they can be tested directly.
bool is_all_nonword(const std::string& s);
TokenizerResult raw_tokenize(const std::string& text);

// ===========================================================================
// The tokenizer's table of a word map's keys: an open-addressing set of the
// keys with their values, and the facts about them that the tokenizer needs
// (longest key, single-byte keys, a filter over all keys, the phrases).
//
// A table only points at its arrays, so the same lookups serve a table built
// at run time (its arrays kept in a KeyTableStorage) and the table of the
// embedded vocabulary, which the build computes ahead and compiles in, so a
// process uses it in place instead of building it.
// ===========================================================================

// ---------------------------------------------------------------------------
// Hashes. All of them are fixed functions of the bytes (no seeds, no standard
// library hash), so a table computed by the build is the table a process
// would compute.
// ---------------------------------------------------------------------------

// 64-bit FNV-1a, byte by byte, so the hash of every prefix of a string is
// available while walking it once.
inline constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
inline constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;
inline uint64_t fnv_step(uint64_t h, unsigned char c) { return (h ^ c) * FNV_PRIME; }

inline uint64_t fnv_hash(std::string_view s) {
    uint64_t h = FNV_OFFSET;
    for (char c : s) h = fnv_step(h, static_cast<unsigned char>(c));
    return h;
}

// Hash of a whole string, 8 bytes per step: each unit (the last one padded
// with zero bytes) is xored into the state, which is then multiplied by an
// odd constant and folded (high half into low half). The length seeds the
// state, so the padding cannot make two strings equal.
inline constexpr uint64_t WORD_HASH_K = 0x9E3779B97F4A7C15ULL;

inline uint64_t word_hash_step(uint64_t h, uint64_t unit) {
    h = (h ^ unit) * WORD_HASH_K;
    return h ^ (h >> 32);
}

// 8 bytes as a number, in the machine's byte order.
inline uint64_t load_unit(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The last n < 8 bytes of a string as a unit followed by zero bytes. On a
// little-endian machine, as two loads of 4 bytes that may overlap (or three
// single bytes that may repeat) put in place by shifts: a copy of a variable
// length would be a call.
inline uint64_t load_tail(const char* p, size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        auto byte = [&](size_t at) { return static_cast<uint64_t>(static_cast<unsigned char>(p[at])) << (8 * at); };
        if (n >= 4) {
            uint32_t first, last;
            std::memcpy(&first, p, 4);
            std::memcpy(&last, p + n - 4, 4);
            return first | (static_cast<uint64_t>(last) << (8 * (n - 4)));
        }
        return n == 0 ? 0 : byte(0) | byte(n / 2) | byte(n - 1);
    } else {
        char unit[8] = {};
        std::memcpy(unit, p, n);
        return load_unit(unit);
    }
}

// Mask keeping the first n < 8 bytes (in memory order) of a unit. The shift
// by 64 - 8n is taken in two steps, so n = 0 needs no branch of its own.
constexpr uint64_t first_bytes_mask(size_t n) {
    const auto shift = static_cast<unsigned>(63 - 8 * n);
    return std::endian::native == std::endian::little ? (~0ULL >> 1) >> shift : (~0ULL << 1) << shift;
}

inline uint64_t word_hash(std::string_view s) {
    uint64_t h = (s.size() + 1) * WORD_HASH_K;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) h = word_hash_step(h, load_unit(s.data() + i));
    return word_hash_step(h, load_tail(s.data() + i, s.size() - i));
}

// first_bytes_mask(n) for n = 0 to 7, one load instead of four operations.
inline constexpr std::array<uint64_t, 8> FIRST_BYTES_MASKS = {
    first_bytes_mask(0), first_bytes_mask(1), first_bytes_mask(2), first_bytes_mask(3),
    first_bytes_mask(4), first_bytes_mask(5), first_bytes_mask(6), first_bytes_mask(7)};

// The same hash for a string followed by at least 8 readable bytes: the last
// unit is loaded whole and masked instead of assembled byte by byte, so the
// word's length causes no mispredicted branch. Most words are shorter than
// 8 bytes and take the straight path.
inline uint64_t padded_word_hash(std::string_view s) {
    uint64_t h = (s.size() + 1) * WORD_HASH_K;
    size_t i = 0;
    if (s.size() >= 8) [[unlikely]] {
        for (; i + 8 <= s.size(); i += 8) h = word_hash_step(h, load_unit(s.data() + i));
    }
    return word_hash_step(h, load_unit(s.data() + i) & FIRST_BYTES_MASKS[s.size() - i]);
}

// Hash of words joined by single spaces, from the word_hash of the words:
// FNV-1a over 64-bit units instead of bytes, so the order counts.
inline uint64_t phrase_step(uint64_t h, uint64_t word_h) { return (h ^ word_h) * FNV_PRIME; }

// Final avalanche (from MurmurHash3's fmix64): slot and filter positions are
// taken from a few bits of the hash, which must each depend on all of it
// (FNV's low bits, for one, depend weakly on the last bytes).
inline uint64_t mix64(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Whether the n bytes at `a` and `b` are equal, for 4 <= n <= 24, as two or
// three loads of 8 (or 4) bytes that may overlap: no call and no loop.
inline bool same_short_bytes(const char* a, const char* b, size_t n) {
    auto same4 = [&](size_t at) { return std::memcmp(a + at, b + at, 4) == 0; };
    auto same8 = [&](size_t at) { return load_unit(a + at) == load_unit(b + at); };
    if (n < 8) return same4(0) && same4(n - 4);
    if (n <= 16) return same8(0) && same8(n - 8);
    return same8(0) && same8(8) && same8(n - 8);
}

// Whether the n bytes at `a` and `b` are equal: most vocabulary entries are
// 4 to 24 bytes long and go through same_short_bytes, the others through
// memcmp.
inline bool same_bytes(const char* a, const char* b, size_t n) {
    if (n >= 4 && n <= 24) return same_short_bytes(a, b, n);
    return std::memcmp(a, b, n) == 0;
}

// ---------------------------------------------------------------------------
// The table.
// ---------------------------------------------------------------------------

// One key holding a space (a phrase) in a PhraseTable: the phrase_step
// chain over its space-separated parts, and where its bytes lie in the key
// set's bytes. An empty slot has length 0, which no phrase has.
struct PhraseSlot {
    uint64_t chain = 0;
    uint32_t start = 0;
    uint32_t len = 0;
};

// Open-addressing table of a map's phrases, at most a quarter full, by the
// phrase_step chain over their parts, with linear probing. A vocabulary holds
// few phrases (87 in the embedded one), so the table is a few KiB that stay
// in the nearest cache, and a text's phrase candidates, whose chains come
// from the words' hashes, are answered from it exactly: a slot of the same
// chain and length whose bytes are the candidate's, or none. Every key that
// a text's words joined by single spaces can equal is a phrase whose parts
// are those words, with that chain.
struct PhraseTable {
    std::span<const PhraseSlot> slots;  // a power-of-two count, at least 1
    uint64_t mask = 0;                  // slots.size() - 1

    // The first slot to probe for `chain`: the top bits of a product, which
    // depend on every bit of the chain.
    size_t slot_of(uint64_t chain) const { return static_cast<size_t>((chain * 0x9E3779B97F4A7C15ULL) >> 32) & mask; }
};

// Filter over the keys of 3 bytes or more and all their prefixes of 3 bytes
// or more, by fnv_hash, for the longest-prefix search: it walks a word byte
// by byte, extending the FNV-1a hash, and stops at the first length that no
// key begins with, so a search costs a few steps instead of one probe per
// length up to the longest key. Each 64-bit word holds two kinds of bits: a
// prefix sets 2 bits (its "prefix" bits) and a whole key 3 more (its "key"
// bits), both in the one word its hash picks, so a step makes one load for
// both questions. Neither has false negatives; a false "prefix" only walks
// one byte further, a false "key" costs one lookup in the key set.
struct PrefixFilter {
    std::span<const uint64_t> words;  // a power-of-two count
    uint64_t mask = 0;                // words.size() - 1

    // One multiplication of the folded hash: the word from bits 32 and up,
    // the bit positions from the 30 bits below them.
    static uint64_t mixed(uint64_t h) { return (h ^ (h >> 32)) * 0x9E3779B97F4A7C15ULL; }
    static uint64_t prefix_bits(uint64_t m) { return (1ULL << ((m >> 2) & 63)) | (1ULL << ((m >> 8) & 63)); }
    static uint64_t key_bits(uint64_t m) {
        return (1ULL << ((m >> 14) & 63)) | (1ULL << ((m >> 20) & 63)) | (1ULL << ((m >> 26) & 63));
    }
    uint64_t word_of(uint64_t m) const { return words[(m >> 32) & mask]; }
};

// One slot of a KeySet: the high 32 bits of the key's mixed hash (a cheap
// first test) and the key's number, or EMPTY.
struct KeySlot {
    uint32_t tag = 0;
    uint32_t key = 0xFFFFFFFFu;
};

// Open-addressing set of strings with linear probing, at most half full;
// the low bits of the mixed hash pick the slot. The keys' bytes lie one
// after another in a single buffer, so a set owns its keys (it never points
// into the map it was built from) and building one costs a few allocations
// instead of one string per key (63,040 for the vocabulary). Key numbers are
// 32 bits: a map of 2^32 keys would not fit in memory.
struct KeySet {
    static constexpr uint32_t EMPTY = 0xFFFFFFFFu;
    // Zero bytes after the last key, so every key can be hashed with
    // padded_word_hash.
    static constexpr size_t PADDING = 8;

    std::span<const KeySlot> slots;    // a power-of-two count
    uint64_t mask = 0;                 // slots.size() - 1
    std::string_view bytes;            // the keys, one after another, then PADDING zero bytes
    std::span<const uint32_t> starts;  // key k is bytes[starts[k], starts[k + 1])
    std::span<const int32_t> values;   // key k's value in the map

    size_t size() const { return values.size(); }
    std::string_view key(uint32_t k) const { return std::string_view(bytes.data() + starts[k], starts[k + 1] - starts[k]); }
    // The number of key `s`, or EMPTY when it is not a key; `h` is word_hash(s).
    uint32_t find_key(std::string_view s, uint64_t h) const {
        const uint64_t m = mix64(h);
        const auto tag = static_cast<uint32_t>(m >> 32);
        for (uint64_t pos = m & mask;; pos = (pos + 1) & mask) {
            const KeySlot& slot = slots[pos];
            if (slot.key == EMPTY) return EMPTY;
            if (slot.tag == tag) {
                const std::string_view k = key(slot.key);
                if (k.size() == s.size() && same_bytes(k.data(), s.data(), s.size())) return slot.key;
            }
        }
    }
    // `h` is word_hash(s).
    bool contains(std::string_view s, uint64_t h) const { return find_key(s, h) != EMPTY; }
    // The map's value for key `s`, or -1 when it is not a key; `h` is word_hash(s).
    int find_index(std::string_view s, uint64_t h) const {
        const uint32_t k = find_key(s, h);
        return k == EMPTY ? -1 : values[k];
    }
};

// The first two words of the phrases (a key's parts before its second
// space), as a bit per value of their hash: the phrase_step chain from
// FNV_OFFSET over the two words' word_hash, the chain that the phrase table
// continues. Two text words whose bit is clear start no phrase, which
// settles nearly every pair of words, common words that start phrases
// included, with two multiplications and one load. A set bit may be another
// pair of the same hash; the phrase table decides then.
struct PhraseHeads {
    static constexpr unsigned BITS = 12;  // 4096 bits, 512 bytes
    std::array<uint64_t, (size_t{1} << BITS) / 64> bits{};

    // The top BITS bits of the product, which depend on every bit of the hash.
    static size_t bit_of(uint64_t pair_h) { return static_cast<size_t>((pair_h * 0x9E3779B97F4A7C15ULL) >> (64 - BITS)); }
    void insert(uint64_t pair_h) {
        const size_t b = bit_of(pair_h);
        bits[b / 64] |= uint64_t{1} << (b % 64);
    }
    bool may_start(uint64_t pair_h) const {
        const size_t b = bit_of(pair_h);
        return (bits[b / 64] >> (b % 64)) & 1;
    }
};

// A map's keys and everything the tokenizer asks about them.
struct KeyTable {
    KeySet key_set;              // every key, by word_hash
    PrefixFilter prefix_filter;  // keys and their prefixes, by fnv_hash: the prefix search's tests
    size_t max_key_len = 0;
    std::array<bool, 256> single_byte_key{};
    size_t phrase_count = 0;   // keys holding a space
    PhraseTable phrase_table;  // those keys, by the phrase_step chain over their space-separated parts
    PhraseHeads phrase_heads;  // their first two parts, by the phrase_step chain
};

// The arrays of a table built at run time. The table points into them, so
// they must stay in place (not be changed or moved) while it is used.
struct KeyTableStorage {
    std::vector<KeySlot> slots;
    std::string bytes;
    std::vector<uint32_t> starts;
    std::vector<int32_t> values;
    std::vector<uint64_t> prefix_filter;
    std::vector<PhraseSlot> phrase_slots;
};

// Empties the storage, with room for `key_count` keys.
void start_keys(KeyTableStorage& storage, size_t key_count);
// Appends a key (distinct from those already added: they come from a map)
// and its value. Throws std::length_error when the keys' bytes outgrow the
// 32-bit offsets.
void add_key(KeyTableStorage& storage, std::string_view key, int value);
// The table of the keys added to the storage, filling the storage's slot
// table (from key `first_to_index` on, see tokenizer.cpp) and filters.
KeyTable index_key_table(KeyTableStorage& storage, uint32_t first_to_index);
// The table of `keys_by_value` in the storage, key i with the value i (the
// keys distinct, as the entries of a vocabulary).
KeyTable key_table_in_order(KeyTableStorage& storage, const std::vector<std::string>& keys_by_value);
// The phrase_step chain over the parts of `key` between space bytes, over all
// of them or (`max_parts`) the first few.
uint64_t phrase_key_hash(std::string_view key, size_t max_parts = SIZE_MAX);

// ---------------------------------------------------------------------------
// The vocabulary built from the embedded word list, computed by the build.
// ---------------------------------------------------------------------------

// The padded vocabulary in order is the key set of `keys`: entry i is
// keys.key_set.key(i) and has value i (the embedded list repeats no entry).
// `size_report` holds the lines the vocabulary builder writes to standard
// error after its first (the number of entries and the expert geometry).
struct CompiledVocabulary {
    KeyTable keys;
    std::string_view size_report;
    int expert_count = 0;
    int expert_size = 0;
};

// The vocabulary of the embedded word list as the build computed it, or null
// in the program that computes it (which builds it the general way).
const CompiledVocabulary* compiled_vocabulary();

// Whether `vocab` is the compiled vocabulary, entry for entry.
bool is_compiled_vocabulary(const CompiledVocabulary& compiled, const std::vector<std::string>& vocab);
