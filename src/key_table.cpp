#include "key_table.h"

#include <algorithm>
#include <stdexcept>

namespace {

// A filter's word count for `key_count` keys: the smallest power of two
// giving at least 16 bits per key.
size_t filter_words(size_t key_count) {
    size_t n = 1;
    while (n * 64 < key_count * 16) n *= 2;
    return n;
}

// Sets the key's 3 bits in its word of the filter's array.
void insert_into_filter(std::vector<uint64_t>& words, uint64_t h) {
    const uint64_t m = mix64(h);
    words[(m >> 32) & (words.size() - 1)] |= KeyFilter::bits_of(m);
}

KeyFilter filter_view(const std::vector<uint64_t>& words) { return KeyFilter{words, words.size() - 1}; }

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
    storage.key_filter.clear();
    storage.phrase_filter.clear();
}

void add_key(KeyTableStorage& storage, std::string_view key, int value) {
    if (key.size() > UINT32_MAX - KeySet::PADDING - storage.bytes.size())
        throw std::length_error("key table: the keys exceed 4 GiB");
    storage.bytes.append(key);
    storage.starts.push_back(static_cast<uint32_t>(storage.bytes.size()));
    storage.values.push_back(value);
}

uint64_t phrase_key_hash(std::string_view key) {
    uint64_t h = FNV_OFFSET;
    size_t start = 0;
    while (true) {
        const size_t space = key.find(' ', start);
        h = phrase_step(h, word_hash(key.substr(start, space - start)));
        if (space == std::string_view::npos) return h;
        start = space + 1;
    }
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
    storage.key_filter.assign(filter_words(set.size()), 0);
    std::vector<uint32_t> phrases;  // key numbers
    for (uint32_t k = 0; k < set.size(); ++k) {
        const std::string_view key = set.key(k);
        insert_into_filter(storage.key_filter, fnv_hash(key));
        t.max_key_len = std::max(t.max_key_len, key.size());
        if (key.size() == 1) t.single_byte_key[static_cast<unsigned char>(key[0])] = true;
        if (std::find(key.begin(), key.end(), ' ') != key.end()) phrases.push_back(k);
    }
    t.key_filter = filter_view(storage.key_filter);
    t.phrase_count = phrases.size();
    storage.phrase_filter.assign(filter_words(phrases.size()), 0);
    for (const uint32_t k : phrases) {
        const std::string_view key = set.key(k);
        insert_into_filter(storage.phrase_filter, phrase_key_hash(key));
        t.phrase_heads.insert(word_hash(key.substr(0, key.find(' '))));
    }
    t.phrase_filter = filter_view(storage.phrase_filter);
    return t;
}

namespace {

// Whether the n bytes at `a` and `b` are equal. Most entries are 4 to 16
// bytes long, and those are compared with two loads from each side that may
// overlap (the first and the last 4 or 8 bytes): no call and no loop.
bool same_bytes(const char* a, const char* b, size_t n) {
    if (n >= 8 && n <= 16) return load_unit(a) == load_unit(b) && load_unit(a + n - 8) == load_unit(b + n - 8);
    auto load4 = [](const char* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    if (n >= 4 && n < 8) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    return std::memcmp(a, b, n) == 0;
}

}  // namespace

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
