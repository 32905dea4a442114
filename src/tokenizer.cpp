#include "tokenizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Byte classes and case maps use fixed ASCII rules rather than the C library's
// locale-dependent functions: the compressor, the decompressor and the
// vocabulary builder must agree on every byte whatever the process locale is,
// and bytes 0x80-0xFF are never letters, spaces or mapped.
namespace {

constexpr bool is_space_byte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_upper_byte(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower_byte(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr char lower_byte(char c) { return is_upper_byte(static_cast<unsigned char>(c)) ? static_cast<char>(c + 32) : c; }
constexpr char upper_byte(char c) { return is_lower_byte(static_cast<unsigned char>(c)) ? static_cast<char>(c - 32) : c; }

// Word bytes: ASCII letters, digits and the underscore.
constexpr bool is_word_byte(unsigned char c) {
    return is_upper_byte(c) || is_lower_byte(c) || (c >= '0' && c <= '9') || c == '_';
}

constexpr unsigned char byte_at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// s.substr(pos, len) for a slice known to lie inside `s` (a raw token or a
// piece of one), without substr's range check and clamp: the scanner's
// hot paths take several slices per token.
constexpr std::string_view slice(std::string_view s, size_t pos, size_t len) { return std::string_view(s.data() + pos, len); }

}  // namespace

std::string to_lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = lower_byte(c);
    return out;
}

// Casing codes 1 to 3 change each byte as the byte-wise case maps do: every
// other case of a code's rule would be a copy with small variations.
void apply_casing(char* p, size_t n, int casing) {
    if (casing == 2) {
        for (size_t i = 0; i < n; ++i) p[i] = upper_byte(p[i]);
    } else if (casing == 1) {
        for (size_t i = 0; i < n; ++i) p[i] = lower_byte(p[i]);
        if (n > 0) p[0] = upper_byte(p[0]);
    } else {
        bool cap_next = true;
        for (size_t i = 0; i < n; ++i) {
            if (is_space_byte(static_cast<unsigned char>(p[i]))) {
                cap_next = true;
            } else {
                p[i] = cap_next ? upper_byte(p[i]) : lower_byte(p[i]);
                cap_next = false;
            }
        }
    }
}

namespace {

// `s` with the casing code applied.
std::string with_casing(const std::string& s, int casing) {
    std::string out = s;
    apply_casing(out.data(), out.size(), casing);
    return out;
}

}  // namespace

std::string to_upper(const std::string& s) { return with_casing(s, 2); }
std::string capitalize(const std::string& s) { return with_casing(s, 1); }
std::string to_title(const std::string& s) { return with_casing(s, 3); }

// The code of the first of to_lower, capitalize, to_upper, to_title that
// leaves `w` unchanged, decided in one pass without building the four forms:
//   to_lower(w) == w    iff no byte is an upper-case letter;
//   capitalize(w) == w  iff the first byte is not a lower-case letter and no
//                       later byte is an upper-case letter;
//   to_upper(w) == w    iff no byte is a lower-case letter;
//   to_title(w) == w    iff every non-whitespace byte that starts the word or
//                       follows whitespace is not lower case, and every other
//                       non-whitespace byte is not upper case.
int get_casing(const std::string& w) { return casing_of(w); }

int casing_of(std::string_view w) {
#if defined(__SSE2__)
    // Words of up to 16 bytes, nearly all of them: the class masks of the
    // bytes from one vector (the bytes past the word are zero, of no class).
    if (w.size() <= 16) {
        alignas(16) char buf[16] = {};
        if (!w.empty()) std::memcpy(buf, w.data(), w.size());
        __m128i v;
        std::memcpy(&v, buf, 16);
        bool has_letter;
        return casing_of_lanes(v, w.size(), has_letter);
    }
#endif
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
// word_len), followed by sp_len whitespace bytes; `single_space` when that
// spacing is exactly one space byte (the spacing that phrases require).
struct RawSpan {
    size_t word_pos = 0;
    size_t word_len = 0;
    size_t sp_len = 0;
    bool single_space = false;
};

enum ByteClass : uint8_t { WORD_BYTE, SPACE_BYTE, OTHER_BYTE };

// The class of every byte value, so the scanning loops test one table entry.
constexpr std::array<uint8_t, 256> make_byte_classes() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const auto b = static_cast<unsigned char>(c);
        t[c] = is_word_byte(b) ? WORD_BYTE : is_space_byte(b) ? SPACE_BYTE : OTHER_BYTE;
    }
    return t;
}
constexpr std::array<uint8_t, 256> BYTE_CLASS = make_byte_classes();

inline uint8_t class_at(std::string_view s, size_t i) { return BYTE_CLASS[byte_at(s, i)]; }

// 1 for the word bytes, 0 for the others: a count or mask of word bytes is
// one load, with no comparison.
constexpr std::array<uint8_t, 256> make_word_byte_flags() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = is_word_byte(static_cast<unsigned char>(c)) ? 1 : 0;
    return t;
}
constexpr std::array<uint8_t, 256> IS_WORD_BYTE = make_word_byte_flags();

// Length of the run of bytes of class `cls` that starts at `i`.
size_t run_length(std::string_view text, size_t i, uint8_t cls) {
    size_t j = i;
    while (j < text.size() && class_at(text, j) == cls) ++j;
    return j - i;
}

// Walks a text's raw tokens one at a time, so no list of them is built:
// `pos` is where the next word starts (after the leading whitespace at first).
struct RawScanner {
    std::string_view text;
    size_t pos;
};

RawScanner start_scan(std::string_view text) { return RawScanner{text, run_length(text, 0, SPACE_BYTE)}; }

// The next raw token: a maximal run of word bytes or a maximal run of other
// bytes, then the maximal run of whitespace after it. False at the end.
bool next_raw_span(RawScanner& sc, RawSpan& out) {
    if (sc.pos >= sc.text.size()) return false;
    const size_t word_len = run_length(sc.text, sc.pos, class_at(sc.text, sc.pos));
    const size_t sp_len = run_length(sc.text, sc.pos + word_len, SPACE_BYTE);
    const bool single_space = sp_len == 1 && sc.text[sc.pos + word_len] == ' ';
    out = RawSpan{sc.pos, word_len, sp_len, single_space};
    sc.pos += word_len + sp_len;
    return true;
}

// Room for the tokens of a text: English averages 4.5 to 6 bytes per token,
// news wire with its numbers and markup about 4, so a third of the bytes is
// room for nearly every text. Reserving too much costs only address space,
// too little a move of every token made so far.
size_t expected_tokens(std::string_view text) { return text.size() / 3 + 16; }

// Builds both strings in place in the new element (no temporaries to move).
void append_token(std::vector<Token>& out, std::string_view word, std::string_view spacing) {
    out.emplace_back(std::piecewise_construct, std::forward_as_tuple(word.data(), word.size()),
                     std::forward_as_tuple(spacing.data(), spacing.size()));
}

}  // namespace

TokenizerResult raw_tokenize(const std::string& text) {
    RawScanner sc = start_scan(text);
    TokenizerResult result;
    result.first = text.substr(0, sc.pos);
    result.second.reserve(expected_tokens(text));
    RawSpan s;
    while (next_raw_span(sc, s))
        append_token(result.second, sc.text.substr(s.word_pos, s.word_len), sc.text.substr(s.word_pos + s.word_len, s.sp_len));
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

// ---------------------------------------------------------------------------
// The key table: its storage, slots and filters, and the compiled vocabulary.
// ---------------------------------------------------------------------------

namespace {

// Fills the phrase table's slots with the phrases of the set, `phrases`
// (key numbers), in that order: the smallest power of two of at least four
// slots per phrase (and one slot for none).
void fill_phrase_slots(std::vector<PhraseSlot>& slots, const KeySet& set, const std::vector<uint32_t>& phrases) {
    size_t n = 1;
    while (n < 4 * phrases.size()) n *= 2;
    slots.assign(n, PhraseSlot{});
    const PhraseTable table{slots, n - 1};
    for (const uint32_t k : phrases) {
        const std::string_view key = set.key(k);
        const uint64_t chain = phrase_key_hash(key);
        size_t s = table.slot_of(chain);
        while (slots[s].len != 0) s = (s + 1) & table.mask;
        slots[s] = PhraseSlot{chain, set.starts[k], static_cast<uint32_t>(key.size())};
    }
}

// Fills the prefix filter of the keys of `set`: the prefix bits of every
// prefix of 3 bytes or more of every key (the key itself included) and the
// key bits of every key of 3 bytes or more. Sized at 3 bits per prefix and
// 12 per key, rounded up to a power of two words, where a prefix is counted
// once for each key that has it: keys share most of their prefixes, so
// there are about 6 bits for each distinct one (256 KiB for the vocabulary,
// about a quarter of the bits set).
void fill_prefix_filter(std::vector<uint64_t>& words, const KeySet& set) {
    size_t bits = 0;
    for (uint32_t k = 0; k < set.size(); ++k) {
        const size_t len = set.key(k).size();
        if (len >= 3) bits += 3 * (len - 2) + 12;
    }
    size_t n = 1;
    while (n * 64 < bits) n *= 2;
    words.assign(n, 0);
    for (uint32_t k = 0; k < set.size(); ++k) {
        const std::string_view key = set.key(k);
        uint64_t h = FNV_OFFSET;
        for (size_t i = 0; i < key.size(); ++i) {
            h = fnv_step(h, static_cast<unsigned char>(key[i]));
            if (i + 1 < 3) continue;
            const uint64_t m = PrefixFilter::mixed(h);
            words[(m >> 32) & (n - 1)] |= PrefixFilter::prefix_bits(m);
        }
        if (key.size() >= 3) {
            const uint64_t m = PrefixFilter::mixed(h);
            words[(m >> 32) & (n - 1)] |= PrefixFilter::key_bits(m);
        }
    }
}

// Puts every key of the set into the storage's slot table, starting with
// key `first` and going round (first, ..., size-1, 0, ..., first-1): a key
// put in early tends to sit in its first slot and is found with one probe,
// so the keys that most lookups ask for go in first. The table is made here,
// just before it is filled, so that it is still in cache; it is too large to
// stay in the nearest caches and its accesses are random, so the slot of the
// key AHEAD places on is fetched early, while the keys themselves are read in
// order.
void index_slots(KeyTableStorage& storage, KeySet& set, uint32_t first) {
    size_t n = 1;
    while (n < 2 * set.size()) n *= 2;
    storage.slots.assign(n, KeySlot{});
    std::vector<KeySlot>& slots = storage.slots;
    const uint64_t mask = n - 1;
    constexpr uint32_t AHEAD = 16;
    const auto count = static_cast<uint32_t>(set.size());
    auto mixed_hash = [&](uint32_t k) { return mix64(padded_word_hash(set.key(k))); };
    // The key number of the i-th key to put in.
    auto key_at = [&](uint32_t i) { return i < count - first ? first + i : i - (count - first); };
    std::array<uint64_t, AHEAD> ahead{};  // mixed hash of the i-th key, at i % AHEAD
    for (uint32_t i = 0; i < std::min(AHEAD, count); ++i) ahead[i] = mixed_hash(key_at(i));
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t m = ahead[i % AHEAD];
        if (i + AHEAD < count) {
            ahead[i % AHEAD] = mixed_hash(key_at(i + AHEAD));
            __builtin_prefetch(&slots[ahead[i % AHEAD] & mask], 1);
        }
        uint64_t pos = m & mask;
        while (slots[pos].key != KeySet::EMPTY) pos = (pos + 1) & mask;
        slots[pos] = KeySlot{static_cast<uint32_t>(m >> 32), key_at(i)};
    }
    set.slots = slots;
    set.mask = mask;
}

}  // namespace

// Room is reserved for 16 bytes per key: more than the keys of any real word
// list hold, and reserved pages that are never written cost no memory.
void start_keys(KeyTableStorage& storage, size_t key_count) {
    storage.slots.clear();
    storage.bytes.clear();
    storage.bytes.reserve(16 * key_count + KeySet::PADDING);
    storage.starts.assign(1, 0);
    storage.starts.reserve(key_count + 1);
    storage.values.clear();
    storage.values.reserve(key_count);
    storage.prefix_filter.clear();
    storage.phrase_slots.clear();
}

void add_key(KeyTableStorage& storage, std::string_view key, int value) {
    if (key.size() > UINT32_MAX - KeySet::PADDING - storage.bytes.size())
        throw std::length_error("key table: the keys exceed 4 GiB");
    storage.bytes.append(key);
    storage.starts.push_back(static_cast<uint32_t>(storage.bytes.size()));
    storage.values.push_back(value);
}

uint64_t phrase_key_hash(std::string_view key, size_t max_parts) {
    uint64_t h = FNV_OFFSET;
    size_t start = 0;
    for (size_t part = 0; part < max_parts; ++part) {
        const size_t space = key.find(' ', start);
        h = phrase_step(h, word_hash(key.substr(start, space - start)));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return h;
}

// Pads the keys' bytes, makes the slot table, then gathers the facts in one
// walk over the keys: the key filter, the longest key, the single-byte keys
// and the phrases, whose filter and heads are filled afterwards.
KeyTable index_key_table(KeyTableStorage& storage, uint32_t first_to_index) {
    storage.bytes.append(KeySet::PADDING, '\0');
    KeyTable t;
    t.key_set.bytes = storage.bytes;
    t.key_set.starts = storage.starts;
    t.key_set.values = storage.values;
    index_slots(storage, t.key_set, first_to_index);
    const KeySet& set = t.key_set;
    fill_prefix_filter(storage.prefix_filter, set);
    t.prefix_filter = PrefixFilter{storage.prefix_filter, storage.prefix_filter.size() - 1};
    std::vector<uint32_t> phrases;  // key numbers
    for (uint32_t k = 0; k < set.size(); ++k) {
        const std::string_view key = set.key(k);
        t.max_key_len = std::max(t.max_key_len, key.size());
        if (key.size() == 1) t.single_byte_key[static_cast<unsigned char>(key[0])] = true;
        if (std::find(key.begin(), key.end(), ' ') != key.end()) phrases.push_back(k);
    }
    t.phrase_count = phrases.size();
    for (const uint32_t k : phrases) t.phrase_heads.insert(phrase_key_hash(set.key(k), 2));
    fill_phrase_slots(storage.phrase_slots, set, phrases);
    t.phrase_table = PhraseTable{storage.phrase_slots, storage.phrase_slots.size() - 1};
    return t;
}

// The keys go in in order of value, the commonest first, and the slot table
// is filled in that order.
KeyTable key_table_in_order(KeyTableStorage& storage, const std::vector<std::string>& keys_by_value) {
    start_keys(storage, keys_by_value.size());
    for (size_t i = 0; i < keys_by_value.size(); ++i) add_key(storage, keys_by_value[i], static_cast<int>(i));
    return index_key_table(storage, 0);
}

// One walk over both: entry k of the compiled vocabulary ends where entry
// k + 1 starts, so each start is loaded once.
bool is_compiled_vocabulary(const CompiledVocabulary& compiled, const std::vector<std::string>& vocab) {
    const KeySet& set = compiled.keys.key_set;
    if (vocab.size() != set.size()) return false;
    uint32_t start = set.starts[0];
    for (size_t k = 0; k < vocab.size(); ++k) {
        const uint32_t end = set.starts[k + 1];
        const std::string& entry = vocab[k];
        if (entry.size() != end - start || !same_bytes(entry.data(), set.bytes.data() + start, end - start)) return false;
        start = end;
    }
    return true;
}

namespace {

// ---------------------------------------------------------------------------
// The tokenizer answers its questions about a word map from a KeyTable
// (tokenizer.h): a compact copy of the map's key set, with the length of the
// longest key, which keys are single bytes, a Bloom filter over the keys and
// their prefixes, a small table of the multi-word keys (phrases) and a bit
// table of the phrases' first two words.
//
// Why a copy: a tokenize call asks "is this a key?" for almost every word and
// for many candidate strings, and the node-based map answers each question
// with several dependent cache misses and a division. The copy is an
// open-addressing table of 8-byte slots (hash tag and key number) with
// power-of-two masking; a miss usually ends at the first slot and a hit costs
// one more access to the key's bytes. Phrase candidates (two at almost every
// word, nearly all misses: a vocabulary holds few phrases) are first screened
// by the bit table of first two words, then looked up in the phrase table,
// which are a few KiB together; their hashes combine the hashes of the
// words, so each word is hashed once however many candidates it is part of.
//
// The longest-prefix search only tries lengths up to the longest key (no
// longer string can be a key), and walks forward only while the prefix
// filter says some key starts with the bytes so far, so a position costs a
// few steps of an incremental FNV-1a hash (usually fewer than the bytes
// left) and a lookup of the lengths the filter marks as possible keys.
// Whole words are hashed 8 bytes at a time.
//
// Building the copy scans the whole map (63,040 keys for the real
// vocabulary), far more work than tokenizing a short message, so it is done
// once and kept in a thread_local cache (which keeps tokenize re-entrant
// without locks). The cache is keyed by the map's address, size, bucket count
// and first element (address and key): the vocabulary is built once and never
// modified, while a map that is replaced or grows gets a different key and is
// copied again. A later call with the same map pays only that comparison.
// The vocabulary of the embedded word list needs no copy at all: its table
// is compiled in (see prepare_key_table).
// ---------------------------------------------------------------------------

struct FreeMemory {
    void operator()(void* p) const { std::free(p); }
};

// What a cache of recent answers knows about a word: that it is not a key;
// that it is a key, whose value in the map the entry holds; or that it is
// not a key and is split into pieces (see split_word) whose ends the entry
// holds in place of a value, as a bit per byte: bit k - 1 is set when a
// piece ends after the word's first k bytes, for k below the word's length
// (where the last piece ends). So a word met again is cut without searching
// its prefixes again, and with no cache of its own to read.
enum WordKind : uint8_t { NOT_KEY = 0, KEY = 1, SPLIT = 2 };

// Facts about recently met lower-case words of 4 to MAX_LEN bytes, so a word
// met again costs one probe into a small table instead of the search that
// worked the fact out. An entry holds the word's bytes, so a hit is exact.
// Emptied whenever the key table is rebuilt.
//
// Two entries per set, the two in one 64-byte line, picked by the word's
// hash: a text's longer words are many and spread thinly (a dictionary's
// few thousand of 9 bytes or more fill a table of this size a good part),
// and in a table of one entry per place two that land on the same place
// put each other out for as long as both are used. With two, a word met
// again is still one line to read, and the one put out is the one kept
// longer ago (a new word goes in first, the one there moves second). That
// one goes to a smaller table of words put out, by other bits of its hash,
// read only when a word is in neither entry of its set, on the way to the
// key set.
//
// An empty entry is all zero bytes, so the entries come from calloc: a
// large block arrives zeroed from the system, and only the pages of the
// entries a process uses are ever touched (a short text uses a few).
//
// An entry keeps the high half of the word's hash, a cheap first test (the
// low half picks the set), so that an entry of the answer cache, with its
// 4-byte fact, fills 32 bytes.
template <class Fact, size_t SIZE>
struct RecentWords {
    static_assert(std::has_single_bit(SIZE) && SIZE >= 2);
    static constexpr size_t MAX_LEN = 22;
    static constexpr size_t LINE = 64;
    static constexpr size_t PUT_OUT = SIZE / 2;
    struct Entry {
        uint32_t tag = 0;
        uint8_t len = 0;  // 0: empty
        char bytes[MAX_LEN] = {};
        WordKind kind = NOT_KEY;
        Fact fact{};
    };
    static_assert(2 * sizeof(Entry) == LINE);
    static uint32_t tag_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
    // The block from calloc, one line more than the entries, which start at
    // its first line boundary so that no set straddles two lines.
    std::unique_ptr<char[], FreeMemory> block;
    Entry* entries = nullptr;
    std::unique_ptr<Entry[], FreeMemory> put_out;  // words put out of `entries`

    void clear() {
        block.reset(static_cast<char*>(std::calloc(SIZE * sizeof(Entry) + LINE, 1)));
        put_out.reset(static_cast<Entry*>(std::calloc(PUT_OUT, sizeof(Entry))));
        if (!block || !put_out) throw std::bad_alloc();
        const auto at = reinterpret_cast<uintptr_t>(block.get());
        entries = reinterpret_cast<Entry*>(block.get() + ((LINE - at % LINE) % LINE));
    }
    // The set (two entries) for the word whose word_hash is `h`.
    Entry* set_of(uint64_t h) const { return &entries[2 * ((h ^ (h >> 29)) & (SIZE / 2 - 1))]; }
    static bool holds(const Entry& e, uint64_t h, const char* w, size_t len) {
        return e.tag == tag_of(h) && e.len == len && same_short_bytes(e.bytes, w, len);
    }
    // The entry of the word `w` of `len` bytes whose word_hash is `h`, when
    // one holds it. The entry to test is the second when its tag is the
    // word's, else the first: which of the two holds a word follows no
    // pattern, so it is chosen without a branch, and two words of one set
    // with the same tag (of 32 bits) are rare enough to cost only a miss.
    std::pair<Entry*, bool> find(uint64_t h, const char* w, size_t len) const {
        Entry* set = set_of(h);
        Entry* e = &set[set[1].tag == tag_of(h)];
        return {e, holds(*e, h, w, len)};
    }
    // Its place among the words put out, by bits of the hash that the
    // set does not depend on.
    Entry* put_out_of(uint64_t h) const { return &put_out[(h >> 44) & (PUT_OUT - 1)]; }
    // The word's entry among those put out, when it is there.
    const Entry* find_put_out(uint64_t h, const char* w, size_t len) const {
        const Entry* e = put_out_of(h);
        return holds(*e, h, w, len) ? e : nullptr;
    }
    // The word's entry, its own or among those put out, when either holds it.
    const Entry* find_known(uint64_t h, const char* w, size_t len) const {
        const auto [e, hit] = find(h, w, len);
        return hit ? e : find_put_out(h, w, len);
    }
    // The entry to keep the fact about `w` in: its own when it has one,
    // else the set's first, whose word moves to the second in place of the
    // one kept longer ago, which goes to the words put out.
    Entry& place(uint64_t h, const char* w, size_t len) const {
        const auto [e, hit] = find(h, w, len);
        if (hit) return *e;
        Entry* set = set_of(h);
        if (set[1].len != 0) *put_out_of(word_hash(std::string_view(set[1].bytes, set[1].len))) = set[1];
        set[1] = set[0];
        return set[0];
    }
    // `len` is 4 to MAX_LEN: the bytes are copied as two or three loads of 8
    // (or 4) bytes that may overlap, as same_short_bytes compares them,
    // instead of through a call.
    static void keep(Entry& e, uint64_t h, const char* w, size_t len, WordKind kind, const Fact& fact) {
        static_assert(MAX_LEN <= 24);
        e.tag = tag_of(h);
        e.len = static_cast<uint8_t>(len);
        auto copy = [&](size_t at, size_t n) { std::memcpy(e.bytes + at, w + at, n); };
        if (len < 8) {
            copy(0, 4);
            copy(len - 4, 4);
        } else {
            copy(0, 8);
            if (len > 16) copy(8, 8);
            copy(len - 8, 8);
        }
        e.kind = kind;
        e.fact = fact;
    }
};

// The answer to "is this lower-case word a key?", with the key's value in
// the map (see WordKind), so that vocab_index_in and vocab_indices_in
// answer from here too: the compressor asks for the index of each new word
// of a text, a batch at a time, while the text is being tokenized, a few
// hundred tokens after the tokenizer asked about the same word, whose entry
// is then still in cache while the key set's slot, key bytes and value may
// not be. This cache holds the words of 9 bytes or more, ShortAnswers the
// shorter ones.
using KeyAnswerCache = RecentWords<int32_t, 4096>;
static_assert(sizeof(KeyAnswerCache::Entry) == 32);

// The same answers for the words of up to 8 bytes, most of the words met,
// and for the pieces of up to 8 bytes that the splitting of unknown words
// asks about (a text's unknown words share their pieces), kept as one unit
// of their bytes followed by zero bytes: a 16-byte entry instead of 32, so
// twice as many words in the same room, and a hit is settled by one
// comparison of the unit and length, whatever the length (the length is
// kept as well, since a word may hold zero bytes). Whether the word is a
// key is kept apart from its value, which may be -1: a piece that is a key
// must be found a key whatever its value. Emptied, like the others, when the
// key table is rebuilt; an empty entry (all zero) has length 0, which no
// word asked about has.
//
// A word put out of its entry by another goes to a smaller table of such
// words, by other bits of its hash, read only when a word is not in its
// entry: a text has a few thousand distinct short words and many pieces,
// and two that meet at one entry would put each other out for as long as
// both are used, each time sending the word to the key set. The hits read
// nothing more, and the smaller table's lines are few and touched only on
// the way to the key set.
struct ShortAnswers {
    static constexpr size_t SIZE = 16384;
    static constexpr size_t PUT_OUT = 4096;
    static constexpr size_t MAX_LEN = 8;
    struct Entry {
        uint64_t unit;
        int32_t value;  // a key's value in the map; for kind SPLIT where the pieces end; else -1
        uint16_t len;
        uint16_t kind;  // a WordKind
    };
    std::unique_ptr<Entry[], FreeMemory> entries;
    std::unique_ptr<Entry[], FreeMemory> put_out;  // words put out of `entries`

    void clear() {
        entries.reset(static_cast<Entry*>(std::calloc(SIZE, sizeof(Entry))));
        put_out.reset(static_cast<Entry*>(std::calloc(PUT_OUT, sizeof(Entry))));
        if (!entries || !put_out) throw std::bad_alloc();
    }
    // The first `len` (1 to 8) bytes of the unit at `w`, then zero bytes.
    static uint64_t unit_of(const char* w, size_t len) {
        const auto shift = static_cast<unsigned>(64 - 8 * len);
        const uint64_t unit = load_unit(w);
        return std::endian::native == std::endian::little ? unit << shift >> shift : unit >> shift << shift;
    }
    // The word_hash of the word an entry holds: its unit is the word's last
    // (or only) unit as word_hash pads it, and a word of 8 bytes has an
    // empty unit after it.
    static uint64_t hash_of(const Entry& e) {
        const uint64_t h = word_hash_step((e.len + uint64_t{1}) * WORD_HASH_K, e.unit);
        return e.len == 8 ? word_hash_step(h, 0) : h;
    }
    static bool holds(const Entry& e, uint64_t unit, size_t len) { return ((e.unit ^ unit) | (e.len ^ len)) == 0; }
    // The entry for the word whose word_hash is `h`.
    Entry* entry_of(uint64_t h) const { return &entries[(h ^ (h >> 29)) & (SIZE - 1)]; }
    // Its place among the words put out, by bits of the hash that the
    // entry's place does not depend on.
    Entry* put_out_of(uint64_t h) const { return &put_out[(h >> 44) & (PUT_OUT - 1)]; }
    // The entry for the word whose word_hash is `h` and whose unit_of is
    // `unit`, and whether it holds that word.
    std::pair<Entry*, bool> find(uint64_t h, uint64_t unit, size_t len) const {
        Entry& e = *entry_of(h);
        return {&e, holds(e, unit, len)};
    }
    // The word's entry among those put out, when it is there.
    const Entry* find_put_out(uint64_t h, uint64_t unit, size_t len) const {
        const Entry* e = put_out_of(h);
        return holds(*e, unit, len) ? e : nullptr;
    }
    // The word's entry, its own or among those put out, when either holds it.
    const Entry* find_known(uint64_t h, uint64_t unit, size_t len) const {
        const auto [e, hit] = find(h, unit, len);
        return hit ? e : find_put_out(h, unit, len);
    }
    // Keeps `fresh` in the entry `e` (its word's), moving another word that
    // `e` holds to the words put out.
    void keep(Entry& e, const Entry& fresh) const {
        if (e.len != 0 && !holds(e, fresh.unit, fresh.len)) *put_out_of(hash_of(e)) = e;
        e = fresh;
    }
};

}  // namespace

// What the tokenizer knows about the keys of one map, gathered once per
// thread and map (vocab_keys hands it out for lookups of the caller's own).
struct KeyFacts {
    // Identity of the map these facts were gathered from.
    const WordIndex* map = nullptr;
    size_t size = 0;
    size_t bucket_count = 0;
    const void* first_node = nullptr;
    std::string first_key;

    KeyTable table;            // the compiled table, or one pointing into `storage`
    KeyTableStorage storage;   // the arrays of a table built here
    mutable ShortAnswers short_answers;  // filled as texts are tokenized
    mutable KeyAnswerCache answers;      // likewise
};

namespace {

bool facts_match(const KeyFacts& f, const WordIndex& m) {
    if (f.map != &m || f.size != m.size() || f.bucket_count != m.bucket_count()) return false;
    if (m.empty()) return f.first_node == nullptr;
    const auto& first = *m.begin();
    return f.first_node == &first && f.first_key == first.first;
}

// Copies the keys and values of the map into the storage, with one walk of
// the map's node list (a walk of a large map waits on memory at every node,
// so the map is walked once and the rest works on the copy, read in order).
// The vocabulary lists its entries commonest first, and most lookups hit the
// commonest few thousand: those keys, of the values 0 .. COMMON_KEYS-1, are
// set aside during the walk and copied last, together and in order of value,
// so that their bytes stay in cache. Returns the number of the first of them,
// the key to put into the slot table first. The order only affects speed,
// never which strings are keys.
uint32_t copy_keys_of_map(KeyTableStorage& storage, const WordIndex& m) {
    constexpr size_t COMMON_KEYS = 8192;
    std::vector<const WordIndex::value_type*> common(std::min(COMMON_KEYS, m.size()), nullptr);
    start_keys(storage, m.size());
    for (const auto& entry : m) {
        const auto value = static_cast<size_t>(entry.second);
        if (entry.second >= 0 && value < common.size() && common[value] == nullptr)
            common[value] = &entry;
        else
            add_key(storage, entry.first, entry.second);
    }
    const auto first_common = static_cast<uint32_t>(storage.values.size());
    for (const auto* entry : common) {
        if (entry != nullptr) add_key(storage, entry->first, entry->second);
    }
    return first_common;
}

// Starts the facts over: forgets the map they described and the answers
// gathered about it.
void forget_map(KeyFacts& f) {
    f.map = nullptr;
    f.short_answers.clear();
    f.answers.clear();
}

// Records the identity of the map the facts now describe. Done last, so that
// facts left half made by an exception never match a map.
void record_identity(KeyFacts& f, const WordIndex& m) {
    f.map = &m;
    f.size = m.size();
    f.bucket_count = m.bucket_count();
    f.first_node = m.empty() ? nullptr : &*m.begin();
    f.first_key = m.empty() ? std::string() : m.begin()->first;
}

void gather_facts(KeyFacts& f, const WordIndex& m) {
    forget_map(f);
    const uint32_t first = copy_keys_of_map(f.storage, m);
    f.table = index_key_table(f.storage, first);
    record_identity(f, m);
}

// This thread's facts, about the map last used in it.
KeyFacts& thread_key_facts() {
    thread_local KeyFacts facts;
    return facts;
}

const KeyFacts& key_facts(const WordIndex& m) {
    KeyFacts& facts = thread_key_facts();
    if (!facts_match(facts, m)) gather_facts(facts, m);
    return facts;
}

}  // namespace

// The keys come from the vector in order of value, which is read straight
// through, instead of from the map's nodes, which are scattered in memory and
// reached one after another; the vector's first entries are the commonest.
// A map whose size differs from the vector's, or that does not send the first
// and last entries of the vector to their positions, is copied from itself.
// When the vector is the vocabulary of the embedded word list, entry for
// entry, the table the build computed from that vocabulary is used in place:
// it is the table the vector would give, and reading it costs no copy.
void prepare_key_table(const WordIndex& vocab_to_idx, const std::vector<std::string>& keys_by_value) {
    KeyFacts& f = thread_key_facts();
    if (facts_match(f, vocab_to_idx)) return;
    auto sends_to_position = [&](size_t i) {
        const auto it = vocab_to_idx.find(keys_by_value[i]);
        return it != vocab_to_idx.end() && it->second == static_cast<int>(i);
    };
    const size_t n = keys_by_value.size();
    if (n != vocab_to_idx.size() || n > static_cast<size_t>(INT32_MAX) ||
        (n > 0 && !(sends_to_position(0) && sends_to_position(n - 1)))) {
        gather_facts(f, vocab_to_idx);
        return;
    }
    forget_map(f);
    const CompiledVocabulary* compiled = compiled_vocabulary();
    if (compiled != nullptr && is_compiled_vocabulary(*compiled, keys_by_value)) {
        f.table = compiled->keys;
        f.storage = KeyTableStorage{};
    } else {
        f.table = key_table_in_order(f.storage, keys_by_value);
    }
    record_identity(f, vocab_to_idx);
}

// One probe of the per-thread key table instead of a walk of the map's bucket.
int vocab_index_of(const WordIndex& vocab_to_idx, std::string_view lower_word) {
    return vocab_index_in(key_facts(vocab_to_idx), lower_word);
}

const KeyFacts& vocab_keys(const WordIndex& vocab_to_idx) { return key_facts(vocab_to_idx); }

namespace {

// The index of `lower_word`, whose word_hash is `h`, when the caches of
// recent answers hold it, in its entry or among the words put out; false
// when they do not. `Padded`: at least 8
// readable bytes follow the word, so its unit is one load.
template <bool Padded = false>
bool cached_index(const KeyFacts& keys, std::string_view lower_word, uint64_t h, int& index) {
    const size_t len = lower_word.size();
    if (len >= 1 && len <= ShortAnswers::MAX_LEN) {
        uint64_t unit = 0;
        if constexpr (Padded)
            unit = ShortAnswers::unit_of(lower_word.data(), len);
        else
            std::memcpy(&unit, lower_word.data(), len);  // no bytes past the word are known to be readable
        const ShortAnswers::Entry* known = keys.short_answers.find_known(h, unit, len);
        if (known != nullptr) index = known->kind == KEY ? known->value : -1;
        return known != nullptr;
    }
    if (len > ShortAnswers::MAX_LEN && len <= KeyAnswerCache::MAX_LEN) {
        const KeyAnswerCache::Entry* known = keys.answers.find_known(h, lower_word.data(), len);
        if (known != nullptr) index = known->kind == KEY ? known->fact : -1;
        return known != nullptr;
    }
    return false;
}

}  // namespace

// A word the tokenizer has met lately (of up to KeyAnswerCache::MAX_LEN
// bytes) is answered from the caches of its answers.
int vocab_index_in(const KeyFacts& keys, std::string_view lower_word) {
    const uint64_t h = word_hash(lower_word);
    int index;
    if (cached_index(keys, lower_word, h, index)) return index;
    return keys.table.key_set.find_index(lower_word, h);
}

namespace {

// Starts the loads that looking up `count` words in `set` waits on, for the
// words whose first slot holds their key (nearly every word that is a key):
// the key in each word's first slot, then that key's start and value, then
// its bytes, each stage begun for every word before the next waits, so that
// the words' cache misses overlap instead of following one another. The
// words' first slots should already be on their way. `hash_of(k)` is word
// k's word_hash; `first_keys` has room for `count` keys.
template <class HashOf>
[[gnu::always_inline]] inline void prefetch_key_lookups(const KeySet& set, size_t count, HashOf hash_of,
                                                        uint32_t* first_keys) {
    for (size_t k = 0; k < count; ++k) {
        const uint32_t key = set.slots[mix64(hash_of(k)) & set.mask].key;
        first_keys[k] = key;
        if (key != KeySet::EMPTY) {
            __builtin_prefetch(&set.starts[key]);
            __builtin_prefetch(&set.values[key]);
        }
    }
    for (size_t k = 0; k < count; ++k)
        if (first_keys[k] != KeySet::EMPTY) __builtin_prefetch(set.bytes.data() + set.starts[first_keys[k]]);
}

// vocab_indices_in; `Padded`: at least 8 readable bytes follow every word,
// so its hash and its unit for the cache take whole 8-byte loads.
template <bool Padded>
void indices_in(const KeyFacts& keys, const std::string_view* words, size_t n, int* indices) {
    constexpr size_t GROUP = 32;
    const KeySet& set = keys.table.key_set;
    if (set.slots.empty()) {
        for (size_t i = 0; i < n; ++i) indices[i] = -1;
        return;
    }
    uint64_t hashes[GROUP];
    uint32_t first_keys[GROUP];
    std::string_view group[GROUP];
    size_t place[GROUP];
    for (size_t start = 0; start < n; start += GROUP) {
        // Words the caches of recent answers hold are answered from there;
        // the others make up the group.
        size_t count = 0;
        for (size_t i = start; i < std::min(n, start + GROUP); ++i) {
            const uint64_t h = Padded ? padded_word_hash(words[i]) : word_hash(words[i]);
            if (cached_index<Padded>(keys, words[i], h, indices[i])) continue;
            hashes[count] = h;
            group[count] = words[i];
            place[count++] = i;
            __builtin_prefetch(&set.slots[mix64(h) & set.mask]);
        }
        prefetch_key_lookups(set, count, [&](size_t k) { return hashes[k]; }, first_keys);
        for (size_t i = 0; i < count; ++i) indices[place[i]] = set.find_index(group[i], hashes[i]);
    }
}

}  // namespace

void vocab_indices_in(const KeyFacts& keys, const std::string_view* words, size_t n, int* indices) {
    indices_in<false>(keys, words, n, indices);
}

void padded_vocab_indices_in(const KeyFacts& keys, const std::string_view* words, size_t n, int* indices) {
    indices_in<true>(keys, words, n, indices);
}

namespace {

// The text prepared for scanning: its lower-case form followed by 8 zero
// bytes (so any slice of it can be hashed with padded_word_hash), and the
// places where raw tokens are cut, a bit per byte, 64 bytes to a mask (bit k
// of mask i for byte 64 i + k; n / 64 + 1 masks for n bytes).
//
// A cut is a byte whose class (word, whitespace, other) differs from the
// byte before it, the text's first byte counting as following whitespace,
// plus the end of the text. A cut at a whitespace byte starts a token's
// spacing; every other cut starts a token (the one at the end of the text
// starting none). Between two token starts lies at most one spacing start: a
// token is one run of word or other bytes, then at most one run of
// whitespace.
struct ScannedText {
    // Their room is not cleared when made: every value a scan reads it
    // writes first.
    GrowingArray<char> lower;
    GrowingArray<uint64_t> token_starts;    // bit per token start, and the end of the text
    GrowingArray<uint64_t> spacing_starts;  // bit per spacing start
};

// The buffers of this thread's last scan, for its next one.
thread_local ScannedText spare_scan;

// Keeps the buffers of `st` as the thread's spare ones.
void keep_scan(ScannedText&& st) {
    keep_spare(spare_scan.lower, std::move(st.lower));
    keep_spare(spare_scan.token_starts, std::move(st.token_starts));
    keep_spare(spare_scan.spacing_starts, std::move(st.spacing_starts));
}

// Turns the class masks of the bytes of one 64-byte block (`word`: bit per
// word byte, `space`: per whitespace byte) into its cut masks. `before` holds
// the masks of the block before (whitespace for the first block) and
// becomes this block's.
struct CutMaker {
    uint64_t word_before = 0;
    uint64_t space_before = uint64_t{1} << 63;

    void cut(uint64_t word, uint64_t space, uint64_t& token_starts, uint64_t& spacing_starts) {
        const uint64_t shifted_word = (word << 1) | (word_before >> 63);
        const uint64_t shifted_space = (space << 1) | (space_before >> 63);
        const uint64_t cuts = (word ^ shifted_word) | (space ^ shifted_space);
        token_starts = cuts & ~space;
        spacing_starts = cuts & space;
        word_before = word;
        space_before = space;
    }
};

// One pass over the text, 64 bytes (four 128-bit vectors, where the machine
// has them) to a mask, with the same byte classes and case map as the
// byte-wise helpers above (ASCII only: bytes 0x80-0xFF are neither letters
// nor spaces); each mask is stored once, whole. The last, partial block (or
// every block without vectors) is classified byte by byte; its bytes past
// the end are of no class, and its cut masks keep no bit past the end but
// the end's own. The buffers are the thread's spare ones where those are
// large enough. TOKPAK_PORTABLE_SCAN takes the byte-wise form on every
// machine, so that the tests cover it too.
ScannedText scan_text(std::string_view text) {
    const size_t n = text.size();
    ScannedText st = std::move(spare_scan);
    reuse_room(st.lower, n + 8);
    reuse_room(st.token_starts, n / 64 + 1);
    reuse_room(st.spacing_starts, n / 64 + 1);
    char* lower = st.lower.data();
    uint64_t* token_starts = st.token_starts.data();
    uint64_t* spacing_starts = st.spacing_starts.data();
    CutMaker cuts;
    size_t i = 0;
#if defined(__SSE2__) && !defined(TOKPAK_PORTABLE_SCAN)
    for (; i + 64 <= n; i += 64) {
        uint64_t word_mask = 0, space_mask = 0;
        for (unsigned k = 0; k < 4; ++k) {
            __m128i v;
            std::memcpy(&v, text.data() + i + 16 * k, 16);
            const __m128i letter = bytes_in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
            const __m128i word = _mm_or_si128(_mm_or_si128(letter, bytes_in_range(v, '0', '9')),
                                              _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
            const __m128i space = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), bytes_in_range(v, '\t', '\r'));
            const __m128i lowered = lower_ascii(v);
            std::memcpy(lower + i + 16 * k, &lowered, 16);
            word_mask |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(word))) << (16 * k);
            space_mask |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(space))) << (16 * k);
        }
        cuts.cut(word_mask, space_mask, token_starts[i / 64], spacing_starts[i / 64]);
    }
#endif
    for (; i <= n; i += 64) {
        uint64_t word_mask = 0, space_mask = 0;
        const size_t end = std::min(n, i + 64);
        for (size_t j = i; j < end; ++j) {
            const unsigned char c = byte_at(text, j);
            lower[j] = lower_byte(static_cast<char>(c));
            word_mask |= static_cast<uint64_t>(is_word_byte(c)) << (j % 64);
            space_mask |= static_cast<uint64_t>(is_space_byte(c)) << (j % 64);
        }
        cuts.cut(word_mask, space_mask, token_starts[i / 64], spacing_starts[i / 64]);
    }
    // The end of the text is a token start, and nothing after it is a cut.
    const auto end_bit = static_cast<unsigned>(n % 64);
    const uint64_t before_end = (uint64_t{1} << end_bit) - 1;
    token_starts[n / 64] = (token_starts[n / 64] & before_end) | (uint64_t{1} << end_bit);
    spacing_starts[n / 64] &= before_end;
    std::memset(lower + n, 0, 8);
    return st;
}

// Walks the cuts of a scanned text: token starts and spacing starts as two
// streams, lowest first. A token runs from one token start to the next; its
// word ends at the pending spacing start when that comes before the next
// token start, else at the next token start. The streams are advanced
// without a branch on whether a token has spacing, which follows no
// pattern, and each token's start depends only on the token-start stream, so
// the walk does not wait on one token's spacing to find the next token.
struct Cuts {
    const uint64_t* start_mask;      // the mask whose token starts are pending
    const uint64_t* spacing_mask;    // likewise for spacing starts
    const uint64_t* last_mask;       // the spacing mask holding the end of the text
    const uint64_t* last_start_mask; // the token-start mask holding the end of the text
    size_t start_base = 0;           // the place of bit 0 of start_mask
    size_t spacing_base = 0;         // likewise for spacing_mask
    uint64_t start_bits = 0;         // the token starts not yet taken
    uint64_t spacing_bits = 0;       // likewise for spacing starts
    size_t next_spacing = SIZE_MAX;  // the lowest spacing start not yet taken; SIZE_MAX when none is left

    Cuts(const ScannedText& st, size_t n)
        : start_mask(st.token_starts.data()), spacing_mask(st.spacing_starts.data()),
          last_mask(st.spacing_starts.data() + n / 64), last_start_mask(st.token_starts.data() + n / 64) {
        start_bits = *start_mask;
        spacing_bits = *spacing_mask;
        find_spacing();
    }

    // The place of the lowest set bit of `bits` (not 0) in a mask whose bit 0
    // is at `base`. On x86-64 the count is taken into a 64-bit register
    // directly: through countr_zero, GCC clears the register first and widens
    // the int it gives with a sign extension, two instructions more on each
    // of the walk's two counts per token. (The instruction is the trailing
    // zero count where the machine has one, else the bit scan, which agrees
    // with it for every mask but 0; word_end's count of a mask of 0 is never
    // used.)
    static size_t lowest(size_t base, uint64_t bits) {
#if defined(__x86_64__) && defined(__GNUC__)
        uint64_t zeros;
        asm("rep bsf %1, %0" : "=r"(zeros) : "r"(bits) : "cc");
        return base + zeros;
#else
        return base + static_cast<unsigned>(std::countr_zero(bits));
#endif
    }

    // Whether a token start is left, moving on to later masks when those of
    // the current one are all taken. The end of the text is the last token
    // start (nothing after it is a cut), so none is left exactly when it has
    // been taken: the walk learns that the text has ended on the rare path
    // where a mask runs out, with no test of its own per token.
    [[gnu::always_inline]] bool has_start() {
        while (start_bits == 0) [[unlikely]] {
            if (start_mask == last_start_mask) return false;
            start_bits = *++start_mask;
            start_base += 64;
        }
        return true;
    }
    // The next token start, when has_start.
    [[gnu::always_inline]] size_t take_start() {
        const size_t at = lowest(start_base, start_bits);
        start_bits &= start_bits - 1;
        return at;
    }
    // The next token start; never called again after the end of the text.
    [[gnu::always_inline]] size_t next_start() {
        has_start();
        return take_start();
    }
    // Sets next_spacing from the pending spacing starts, moving on to later
    // masks when those of the current one are all taken.
    void find_spacing() {
        while (spacing_bits == 0) {
            if (spacing_mask == last_mask) {
                next_spacing = SIZE_MAX;
                return;
            }
            spacing_bits = *++spacing_mask;
            spacing_base += 64;
        }
        next_spacing = lowest(spacing_base, spacing_bits);
    }
    // The end of the word of the token that ends at `token_end` (the next
    // token start): the pending spacing start when it comes before, which is
    // then taken, else `token_end`.
    [[gnu::always_inline]] size_t word_end(size_t token_end) {
        const bool spaced = next_spacing < token_end;
        const size_t end = spaced ? next_spacing : token_end;
        spacing_bits &= spacing_bits - static_cast<uint64_t>(spaced);
        next_spacing = lowest(spacing_base, spacing_bits);
        if (spacing_bits == 0) [[unlikely]]
            find_spacing();
        return end;
    }
};

// A raw token with what the phrase and refining passes ask about it: the
// word_hash of its lower-case word, whether its spacing is exactly one
// space byte (the spacing that phrases require) and, once settle_words has
// seen it, whether it is left whole when it is not merged into a phrase
// (else it is split into pieces) and, for a word to be split whose pieces
// the caches of recent answers held then, where they end (see WordKind).
struct RawToken {
    size_t word_pos;
    size_t word_len;
    size_t sp_len;
    uint64_t hash;
    bool single_space;
    bool whole;
    bool split_known;
    // The split's piece ends when split_known; for a whole word, the answer
    // of its lookup (TokenSpan::vocab_index), NOT_LOOKED_UP for a word not
    // looked up. read_raw_tokens leaves single_space, whole, split_known
    // and split_ends unset, which settle_words sets (split_known only for a
    // word it does not leave whole): the walk over the cuts does the most
    // work per token of the passes and is slowed by every step added to it,
    // so it takes no work that another pass can do.
    uint32_t split_ends;
};

// Whether a slice of the lower-case text is a key, and the key's value (-1
// when it is none, as vocab_index_in gives).
struct PieceKey {
    bool found;
    int32_t value;
};

// State shared by the steps of one tokenize call: the text, its lower-case
// copy (same offsets, so the lower-case form of any slice is the same slice of
// `lower`; 8 readable bytes follow its end), the facts about the map and the
// output.
struct TokenizeCtx {
    std::string_view text;
    std::string_view lower;
    const KeyFacts& facts;
    TokenSink sink;
    std::vector<uint32_t> key_lengths;     // room for the longest key's length + 1; reused by every prefix search
    std::vector<uint32_t> piece_lengths;   // reused by every split
    std::vector<int32_t> piece_indices;    // per piece of a split: its TokenSpan::vocab_index
    // The raw tokens are read this many at a time (see tokenize_into).
    static constexpr size_t CHUNK = 128;
    // Tokens not yet handed to the sink: they go out when a split fills the
    // batch, or when merge_and_refine would find less room than it needs (a
    // chunk's worth), so a batch holds at most BATCH tokens (the sink makes
    // room for that many new ones ahead) and most often more than half.
    static constexpr size_t BATCH = 256;
    static_assert(BATCH >= CHUNK + 2);
    std::array<TokenSpan, BATCH> batch;
    size_t batched = 0;

    // Queues the token whose word is the slice `word` of the text and whose
    // spacing, `spacing_len` bytes, follows it; `vocab_index` as in TokenSpan.
    void emit(std::string_view word, size_t spacing_len, int32_t vocab_index) {
        batch[batched++] =
            TokenSpan{static_cast<size_t>(word.data() - text.data()), word.size(), spacing_len, vocab_index};
        if (batched == BATCH) [[unlikely]]
            flush();
    }
    // Hands the batch to the sink unless it has room for n more tokens.
    void make_room(size_t n) {
        if (BATCH - batched < n) flush();
    }
    void flush() {
        if (batched > 0) sink.accept(sink.context, text.data(), batch.data(), batched);
        batched = 0;
    }

    // Whether the lower-case slice [pos, pos + len) is a key, and its value
    // when it is (-1 otherwise); `h` is its word_hash.
    PieceKey long_key(size_t pos, size_t len, uint64_t h) const {
        const KeySet& set = facts.table.key_set;
        const uint32_t key = set.find_key(slice(lower, pos, len), h);
        return key != KeySet::EMPTY ? PieceKey{true, set.values[key]} : PieceKey{false, -1};
    }

    // long_key for a slice of 1 to ShortAnswers::MAX_LEN bytes, through the
    // cache of recent answers about short words.
    PieceKey short_key(size_t pos, size_t len, uint64_t h) const {
        const char* w = lower.data() + pos;
        const uint64_t unit = ShortAnswers::unit_of(w, len);
        const auto [e, hit] = facts.short_answers.find(h, unit, len);
        if (hit) return e->kind == KEY ? PieceKey{true, e->value} : PieceKey{false, -1};
        if (const ShortAnswers::Entry* out = facts.short_answers.find_put_out(h, unit, len))
            return out->kind == KEY ? PieceKey{true, out->value} : PieceKey{false, -1};
        const KeySet& set = facts.table.key_set;
        const uint32_t key = set.find_key(std::string_view(w, len), h);
        const bool answer = key != KeySet::EMPTY;
        const int32_t value = answer ? set.values[key] : -1;
        facts.short_answers.keep(*e, ShortAnswers::Entry{unit, value, static_cast<uint16_t>(len),
                                                         static_cast<uint16_t>(answer ? KEY : NOT_KEY)});
        return PieceKey{answer, value};
    }

    // long_key for a piece of a word that is being split.
    PieceKey piece_key(size_t pos, size_t len, uint64_t h) const {
        return len <= ShortAnswers::MAX_LEN ? short_key(pos, len, h) : long_key(pos, len, h);
    }

};

// Whether the `len` raw tokens from `first`, joined by their single spaces,
// form a key; `chain` is the phrase_step chain over their hashes. The phrase
// is the slice of the lower-case text from the first word's start to the
// last word's end, and is looked for in the phrase table.
bool phrase_is_key(const TokenizeCtx& ctx, const RawToken* first, int len, uint64_t chain) {
    const RawToken& last = first[len - 1];
    const size_t pos = first->word_pos, phrase_len = last.word_pos + last.word_len - pos;
    const PhraseTable& table = ctx.facts.table.phrase_table;
    const char* key_bytes = ctx.facts.table.key_set.bytes.data();
    const char* phrase = ctx.lower.data() + pos;
    for (size_t s = table.slot_of(chain);; s = (s + 1) & table.mask) {
        const PhraseSlot& slot = table.slots[s];
        if (slot.len == 0) return false;
        if (slot.chain == chain && slot.len == phrase_len && same_bytes(key_bytes + slot.start, phrase, phrase_len))
            return true;
    }
}

// match_phrase for two words that may start a phrase; `h2` is the
// phrase_step chain over their hashes. A third word follows whenever the
// second has a single space after it (see match_phrase).
[[gnu::noinline]] int match_phrase_after_head(const TokenizeCtx& ctx, const RawToken* t, uint64_t h2) {
    if (t[1].single_space && phrase_is_key(ctx, t, 3, phrase_step(h2, t[2].hash))) return 3;
    if (phrase_is_key(ctx, t, 2, h2)) return 2;
    return 0;
}

// Number of raw tokens (3 or 2) from `t` that merge into a phrase, or 0.
// Every phrase needs a single space after the first word; two words that
// start no phrase are settled by the phrase heads. Otherwise each candidate
// is screened by its spacing, then looked up in the phrase table by its hash
// chained from the words' hashes. The tests are combined without
// branching on each: whether a word has a single space after it follows no
// pattern, while two words that start a phrase are rare.
// The text's last raw token never counts as having a single space after it
// (see tokenize_into), so a token that does has a next one to pair with,
// and the one entry past the last token that `t[1]` may read is readable
// (its hash decides nothing then).
[[gnu::always_inline]] inline int match_phrase(const TokenizeCtx& ctx, const PhraseHeads& heads, const RawToken* t) {
    const uint64_t h2 = phrase_step(phrase_step(FNV_OFFSET, t[0].hash), t[1].hash);
    const bool may_start = t[0].single_space & heads.may_start(h2);
    if (!may_start) [[likely]]
        return 0;
    return match_phrase_after_head(ctx, t, h2);
}

// Length (3 or more) of the longest key that the lower-case text at `pos`
// starts with, trying at most `avail` bytes, or 0 when there is none; the
// key's value goes to `value` when there is one. The
// text is walked once with the FNV-1a hash of the prefix so far; the prefix
// filter ends the walk at the first length that no key starts with (no
// longer key can match past it) and marks the lengths that may be keys,
// which are then looked up from the longest down.
size_t longest_key_prefix(TokenizeCtx& ctx, size_t pos, size_t avail, int32_t& value) {
    const size_t limit = std::min(avail, ctx.facts.table.max_key_len);
    if (limit < 3) return 0;
    const PrefixFilter& filter = ctx.facts.table.prefix_filter;
    const char* p = ctx.lower.data() + pos;
    uint64_t h = fnv_step(fnv_step(FNV_OFFSET, static_cast<unsigned char>(p[0])), static_cast<unsigned char>(p[1]));
    // The lengths that may be keys, in increasing order; at most one per
    // length up to the longest key.
    uint32_t* candidates = ctx.key_lengths.data();
    size_t count = 0;
    for (size_t k = 3; k <= limit; ++k) {
        h = fnv_step(h, static_cast<unsigned char>(p[k - 1]));
        const uint64_t m = PrefixFilter::mixed(h);
        const uint64_t word = filter.word_of(m);
        const uint64_t prefix = PrefixFilter::prefix_bits(m), key = PrefixFilter::key_bits(m);
        if ((word & prefix) != prefix) break;
        candidates[count] = static_cast<uint32_t>(k);
        count += (word & key) == key;
    }
    while (count > 0) {
        const size_t k = candidates[--count];
        const PieceKey key = ctx.piece_key(pos, k, padded_word_hash(slice(ctx.lower, pos, k)));
        if (key.found) {
            value = key.value;
            return k;
        }
    }
    return 0;
}

// TokenSpan::vocab_index of a run of `len` single bytes of a split that are
// not keys: -1 when the run is certain to be no key. One byte is not, by
// single_byte_key; nor is a run of 3 bytes or more, as the run is a prefix of
// the rest of the word from its start, where the prefix search found no key
// of 3 bytes or more. A run of 2 bytes may be a key: it is not looked up.
int32_t run_vocab_index(size_t len) { return len == 2 ? TokenSpan::NOT_LOOKED_UP : -1; }

// The pieces of the word at [pos, pos + len), as lengths appended to
// `lengths`, each with its TokenSpan::vocab_index appended to `indices`:
// greedy longest keys of 3 or more bytes (their values known from the
// search) and single bytes, where each run of single bytes that are not keys
// themselves is joined into one piece. Only the lower-case bytes decide.
void split_lengths(TokenizeCtx& ctx, size_t pos, size_t len, std::vector<uint32_t>& lengths,
                   std::vector<int32_t>& indices) {
    const size_t end = pos + len;
    if (ctx.key_lengths.size() <= ctx.facts.table.max_key_len) ctx.key_lengths.resize(ctx.facts.table.max_key_len + 1);
    size_t run_start = end;  // start of the pending run of unknown single bytes; `end` when none
    size_t p = pos;
    while (p < end) {
        int32_t value = TokenSpan::NOT_LOOKED_UP;  // a single byte that is a key is not looked up
        const size_t key_len = longest_key_prefix(ctx, p, end - p, value);
        const size_t chunk = key_len > 0 ? key_len : 1;
        const bool short_oov = chunk == 1 && !ctx.facts.table.single_byte_key[byte_at(ctx.lower, p)];
        if (short_oov) {
            if (run_start == end) run_start = p;
        } else {
            if (run_start != end) {
                lengths.push_back(static_cast<uint32_t>(p - run_start));
                indices.push_back(run_vocab_index(p - run_start));
            }
            run_start = end;
            lengths.push_back(static_cast<uint32_t>(chunk));
            indices.push_back(value);
        }
        p += chunk;
    }
    if (run_start != end) {
        lengths.push_back(static_cast<uint32_t>(end - run_start));
        indices.push_back(run_vocab_index(end - run_start));
    }
}

// Keeps what is known of the lower-case word `w` of `len` bytes, whose
// word_hash is `h` (its WordKind and the value that goes with it), in the
// cache of recent answers for its length; a word longer than either cache
// takes is not kept.
[[gnu::always_inline]] inline void keep_answer(const KeyFacts& facts, uint64_t h, const char* w, size_t len,
                                               WordKind kind, int32_t value) {
    if (len <= ShortAnswers::MAX_LEN) {
        const uint64_t unit = ShortAnswers::unit_of(w, len);
        facts.short_answers.keep(*facts.short_answers.find(h, unit, len).first,
                                 ShortAnswers::Entry{unit, value, static_cast<uint16_t>(len), static_cast<uint16_t>(kind)});
    } else if (len <= KeyAnswerCache::MAX_LEN) {
        KeyAnswerCache::keep(facts.answers.place(h, w, len), h, w, len, kind, value);
    }
}

// Splits the raw token `t` (a word of 4 bytes or more that is not a key)
// into the pieces of split_lengths, and keeps where they end with the
// word's answer in the cache of its length (a word of up to
// KeyAnswerCache::MAX_LEN bytes). Pieces keep the written case; the last
// one carries the spacing. Out of line: a split is rare next to the whole
// tokens merge_and_refine queues, and inlined there it costs that loop
// instructions on every token.
[[gnu::noinline]] void split_word(TokenizeCtx& ctx, const RawToken& t) {
    std::vector<uint32_t>& lengths = ctx.piece_lengths;
    std::vector<int32_t>& indices = ctx.piece_indices;
    lengths.clear();
    indices.clear();
    split_lengths(ctx, t.word_pos, t.word_len, lengths, indices);
    size_t p = t.word_pos;
    for (size_t k = 0; k + 1 < lengths.size(); ++k) {
        ctx.emit(slice(ctx.text, p, lengths[k]), 0, indices[k]);
        p += lengths[k];
    }
    ctx.emit(slice(ctx.text, p, lengths.back()), t.sp_len, indices.back());
    const size_t len = t.word_len;
    if (len > KeyAnswerCache::MAX_LEN) return;
    static_assert(KeyAnswerCache::MAX_LEN <= 32);
    uint32_t ends = 0;
    size_t end = 0;
    for (size_t k = 0; k + 1 < lengths.size(); ++k) {
        end += lengths[k];
        ends |= uint32_t{1} << (end - 1);
    }
    keep_answer(ctx.facts, t.hash, ctx.lower.data() + t.word_pos, len, SPLIT, static_cast<int32_t>(ends));
}

// Queues the pieces of the raw token `t`, whose ends settle_words found in
// the caches of recent answers, at `out`, which has room for them (at most
// one per byte of a word the caches keep); returns the end of the queue.
// Only the ends are known, not the pieces' lookups: finding those would
// cost every time the word is met, while the sink looks a piece up only
// the first time it meets it.
TokenSpan* put_pieces(TokenSpan* out, const RawToken& t) {
    size_t start = 0;
    for (uint32_t ends = t.split_ends; ends != 0; ends &= ends - 1) {
        const size_t end = static_cast<size_t>(std::countr_zero(ends)) + 1;
        *out++ = TokenSpan{t.word_pos + start, end - start, 0};
        start = end;
    }
    *out++ = TokenSpan{t.word_pos + start, t.word_len - start, t.sp_len};
    return out;
}

// Settles for each of the raw tokens raw[from, to) whether it is left
// whole: when it is 3 bytes or shorter, holds no word byte (raw words are
// all word bytes or all other bytes; the lower-case copy has the same
// classes) or is a key in lower-case form;
// otherwise it is split. The answers about keys come from the caches of
// recent answers where they hold the word; for the others, the reads of the key set's slot,
// key start, value and key bytes are begun for all of them before any is
// waited for, so that their cache misses overlap instead of following one
// another, and the answers are kept in the caches. For a word that is not a
// key, the caches may hold where its pieces end as well.
// The answer about a token is the same whenever it is asked, so asking
// ahead of the phrase pass (which may merge the token instead) changes no
// token. The walk that sorts the tokens also notes whether each one's
// spacing is a single space, for the phrase pass.
[[gnu::noinline]] void settle_words(TokenizeCtx& ctx, RawToken* raw, size_t from, size_t to) {
    const KeyFacts& facts = ctx.facts;
    const KeySet& set = facts.table.key_set;
    uint32_t misses[TokenizeCtx::CHUNK + 2];  // tokens whose answer is not in the caches
    size_t count = 0;
    // The answer of a cache's entry of kind `kind` holding `value`.
    auto answer = [](RawToken& t, unsigned kind, int32_t value) {
        t.whole = kind == KEY;
        t.split_known = kind == SPLIT;
        t.split_ends = static_cast<uint32_t>(value);
    };
    // Whether a token is asked about, and which cache holds the answer
    // about a word asked about, follow no pattern from one token to the
    // next, so the tokens are first sorted into the words of each cache
    // without a branch (a store that is always made and counts that move on
    // only for their own kind), and every token is first taken as one not
    // asked about, whose answer the caches' walks then write over.
    uint32_t short_words[TokenizeCtx::CHUNK + 2];  // asked about, of up to ShortAnswers::MAX_LEN bytes
    uint32_t long_words[TokenizeCtx::CHUNK + 2];   // asked about, longer
    size_t short_count = 0, long_count = 0;
    for (size_t i = from; i < to; ++i) {
        RawToken& t = raw[i];
        const size_t len = t.word_len;
        const size_t is_word = IS_WORD_BYTE[byte_at(ctx.lower, t.word_pos)];
        t.single_space = (t.sp_len == 1) & (ctx.lower[t.word_pos + len] == ' ');
        t.whole = true;
        t.split_ends = static_cast<uint32_t>(TokenSpan::NOT_LOOKED_UP);
        short_words[short_count] = static_cast<uint32_t>(i);
        short_count += is_word & static_cast<size_t>(len - 4 <= ShortAnswers::MAX_LEN - 4);
        long_words[long_count] = static_cast<uint32_t>(i);
        long_count += is_word & static_cast<size_t>(len > ShortAnswers::MAX_LEN);
    }
    auto missed = [&](uint32_t i) {
        misses[count++] = i;
        __builtin_prefetch(&set.slots[mix64(raw[i].hash) & set.mask]);
    };
    for (size_t k = 0; k < short_count; ++k) {
        RawToken& t = raw[short_words[k]];
        const size_t len = t.word_len;
        const char* w = ctx.lower.data() + t.word_pos;
        const uint64_t unit = ShortAnswers::unit_of(w, len);
        if (const ShortAnswers::Entry* known = facts.short_answers.find_known(t.hash, unit, len)) [[likely]]
            answer(t, known->kind, known->value);
        else
            missed(short_words[k]);
    }
    for (size_t k = 0; k < long_count; ++k) {
        RawToken& t = raw[long_words[k]];
        const size_t len = t.word_len;
        if (len <= KeyAnswerCache::MAX_LEN) {
            const char* w = ctx.lower.data() + t.word_pos;
            if (const KeyAnswerCache::Entry* known = facts.answers.find_known(t.hash, w, len)) [[likely]] {
                answer(t, known->kind, known->fact);
                continue;
            }
        }
        missed(long_words[k]);
    }
    if (count == 0) return;
    uint32_t first_keys[TokenizeCtx::CHUNK + 2];
    prefetch_key_lookups(set, count, [&](size_t k) { return raw[misses[k]].hash; }, first_keys);
    for (size_t k = 0; k < count; ++k) {
        RawToken& t = raw[misses[k]];
        const size_t len = t.word_len;
        const char* w = ctx.lower.data() + t.word_pos;
        const uint32_t key = set.find_key(std::string_view(w, len), t.hash);
        const bool is_key = key != KeySet::EMPTY;
        const int32_t value = is_key ? set.values[key] : -1;
        keep_answer(facts, t.hash, w, len, is_key ? KEY : NOT_KEY, value);
        t.whole = is_key;
        t.split_known = false;
        t.split_ends = static_cast<uint32_t>(value);
    }
}

}  // namespace

// Fills raw[have, room) with the next raw tokens of the text, fewer at its
// end; `pos` is where the next one starts, and moves on. Returns the count
// filled. A function of its own, working on a copy of the walk's state, so
// that the state stays in registers through the loop.
[[gnu::noinline]] size_t read_raw_tokens(Cuts& walk, std::string_view lower, size_t& pos, RawToken* raw, size_t have,
                                         size_t room) {
    Cuts cuts = walk;
    size_t p = pos;
    // The tokens go out through a pointer alone (the count follows from it
    // at the end), which leaves a register for the text's pointer; the text
    // has ended when the walk has no token start left (see has_start).
    RawToken* out = raw + have;
    RawToken* const out_end = raw + std::max(have, room);
    while (out != out_end && cuts.has_start()) {
        const size_t sp_end = cuts.take_start();
        const size_t word_end = cuts.word_end(sp_end);
        const size_t word_len = word_end - p, sp_len = sp_end - word_end;
        // Only the fields read so far; settle_words fills in the rest.
        out->word_pos = p;
        out->word_len = word_len;
        out->sp_len = sp_len;
        out->hash = padded_word_hash(slice(lower, p, word_len));
        ++out;
        p = sp_end;
    }
    walk = cuts;
    pos = p;
    return static_cast<size_t>(out - raw);
}

// Merges and refines the raw tokens from raw[0] until raw[limit] or past it
// (a phrase may take the tokens after raw[limit - 1], up to raw[have - 1]),
// and returns the number taken: a token not merged into a phrase goes out
// whole or split, as settle_words found. A function of its own, for the
// same reason as read_raw_tokens.
[[gnu::noinline]] size_t merge_and_refine(TokenizeCtx& ctx, const RawToken* raw, size_t limit, size_t have) {
    // A raw token gives one span, whole or in a phrase that takes more, so
    // with room for `have` spans (at most CHUNK + 2) those are queued with no
    // test of the room;
    // a split tests the room for its pieces itself, and makes this room
    // again for the tokens after it.
    ctx.make_room(have);
    TokenSpan* out = ctx.batch.data() + ctx.batched;
    const PhraseHeads& heads = ctx.facts.table.phrase_heads;
    const RawToken* t = raw;
    const RawToken* const stop = raw + limit;
    const RawToken* const end = raw + have;
    while (t < stop) {
        const int len = match_phrase(ctx, heads, t);
        if (len > 0) [[unlikely]] {
            const RawToken& last = t[len - 1];
            *out++ = TokenSpan{t->word_pos, last.word_pos + last.word_len - t->word_pos, last.sp_len};
            t += len;
        } else if (t->whole) [[likely]] {
            *out++ = TokenSpan{t->word_pos, t->word_len, t->sp_len, static_cast<int32_t>(t->split_ends)};
            ++t;
        } else if (t->split_known) {
            // A split the caches knew: its pieces are queued like whole
            // tokens, in room made for them and a span for each token after.
            static_assert(TokenizeCtx::BATCH >= KeyAnswerCache::MAX_LEN + TokenizeCtx::CHUNK + 2);
            const size_t needed = KeyAnswerCache::MAX_LEN + static_cast<size_t>(end - t - 1);
            if (static_cast<size_t>(ctx.batch.data() + TokenizeCtx::BATCH - out) < needed) [[unlikely]] {
                ctx.batched = static_cast<size_t>(out - ctx.batch.data());
                ctx.flush();
                out = ctx.batch.data();
            }
            out = put_pieces(out, *t);
            ++t;
        } else {
            ctx.batched = static_cast<size_t>(out - ctx.batch.data());
            split_word(ctx, *t);
            ++t;
            ctx.make_room(static_cast<size_t>(end - t));
            out = ctx.batch.data() + ctx.batched;
        }
    }
    ctx.batched = static_cast<size_t>(out - ctx.batch.data());
    return static_cast<size_t>(t - raw);
}

// One walk over the raw tokens: greedy phrase merging (3 words, then 2,
// joined by single spaces, whose lower-case form is a key), then splitting of
// the remaining unknown words. A merged phrase holds a space and is never
// split.
size_t tokenize_into(std::string_view text, const WordIndex& vocab_to_idx, TokenSink sink) {
    const size_t n = text.size();
    ScannedText scanned = scan_text(text);
    const std::string_view lower(scanned.lower.data(), n);
    TokenizeCtx ctx{text, lower, key_facts(vocab_to_idx), sink, {}, {}, {}, {}};
    Cuts cuts(scanned, n);
    const size_t leading = cuts.next_start();
    // The raw tokens are read a chunk at a time, then merged and refined; a
    // phrase looks at most two tokens ahead, so the last two of a chunk wait
    // for the next one (moved to its front) unless the text has ended. The
    // entry after the text's last token may be read by the phrase test (see
    // match_phrase), hence one entry more than a chunk and its two.
    constexpr size_t ROOM = TokenizeCtx::CHUNK + 2;
    std::array<RawToken, ROOM + 1> raw;
    size_t have = 0;
    size_t pos = leading;  // start of the next raw token
    while (true) {
        const size_t settled = have;
        have = read_raw_tokens(cuts, lower, pos, raw.data(), have, ROOM);
        settle_words(ctx, raw.data(), settled, have);
        const bool at_end = pos >= n;
        if (at_end) {
            // No phrase goes past the text's last token: with its spacing
            // not counted as a single space, the phrase test needs no count
            // of the tokens after the one it looks at.
            if (have > 0) raw[have - 1].single_space = false;
            raw[have] = RawToken{};
        }
        const size_t limit = at_end ? have : have - 2;
        const size_t i = merge_and_refine(ctx, raw.data(), limit, have);
        if (at_end) break;
        const size_t rest = have - i;
        for (size_t k = 0; k < rest; ++k) raw[k] = raw[i + k];
        have = rest;
    }
    ctx.flush();
    keep_scan(std::move(scanned));
    return leading;
}

TokenizerResult tokenize(const std::string& text, const WordIndex& vocab_to_idx) {
    TokenizerResult result;
    result.second.reserve(expected_tokens(text));
    auto collect = [](void* context, const char* text, const TokenSpan* spans, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const TokenSpan& s = spans[k];
            append_token(*static_cast<std::vector<Token>*>(context), std::string_view(text + s.word_pos, s.word_len),
                         std::string_view(text + s.word_pos + s.word_len, s.sp_len));
        }
    };
    const size_t leading = tokenize_into(text, vocab_to_idx, TokenSink{&result.second, collect});
    result.first = text.substr(0, leading);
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
    const int index = vocab_index_of(vocab_to_idx, lower_view(w, buf, sizeof buf, heap));
    if (index < 0) return LITERAL_EXPERT;
    return index / expert_size;
}
