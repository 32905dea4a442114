#include "vocab.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <string_view>

#include <sys/mman.h>

#include "embedded_assets.h"
#include "tokenizer.h"
#include "tokenizer.h"

// Every rule here (line cleaning, de-duplication, order, padding) fixes which
// global index each entry gets, and compressed streams carry nothing but those
// indices: changing any rule or table changes the meaning of every stream.
namespace {

const std::vector<std::string> COMMON_AFFIXES = {
    "ing", "ed", "ly", "tion", "ment", "ness", "able", "ible", "ous", "ist",
    "ism", "ity", "ers", "est", "pre", "pro", "dis", "mis", "un", "re",
};

// "los angeles", "san francisco" and "hong kong" (positions 18-20) are our
// choice of three proper-name phrases. Like every entry they are part of the
// compressed format and can never change.
const std::vector<std::string> COMMON_PHRASES = {
    "of the", "in the", "to the", "on the", "and the", "for the", "to be", "it is",
    "that the", "with the", "at the", "by the", "from the", "this is", "will be",
    "he is", "she is", "los angeles", "san francisco", "hong kong", "new york",
    "united states", "one of", "out of", "as a", "in a", "for a", "to a", "with a",
    "of his", "in his", "to his", "and his", "for his", "he has", "has been",
    "have been",
};

const std::vector<std::string> COMMON_WORDS = {
    "the", "be", "to", "of", "and", "a", "in", "that", "have", "i",
    "it", "for", "not", "on", "with", "he", "as", "you", "do", "at",
    "this", "but", "his", "by", "from", "they", "we", "say", "her", "she",
    "or", "an", "will", "my", "one", "all", "would", "there", "their", "what",
};

constexpr int EXPERT_COUNT = 32;
constexpr std::string_view FILLER_PREFIX = "padding";

// The distinct entries of a word-list file in order of first occurrence
// (`raw_words`, views into the lower-cased text) and the set of them
// (`seen`): an open-addressing table of positions in `raw_words`, sized once
// for every entry the list can yield, so it never grows. A node-based set
// would cost an allocation per entry.
struct WordCollector {
    std::vector<std::string_view> raw_words;
    std::vector<int> seen;  // slot -> position in raw_words, or EMPTY_SLOT
};

constexpr int EMPTY_SLOT = -1;

// Room for up to `capacity` entries: a power-of-two slot count at least twice
// the capacity keeps the table at most half full, so probe runs stay short.
void reserve_entries(WordCollector& words, size_t capacity) {
    size_t slots = 1;
    while (slots < 2 * capacity) slots *= 2;
    words.raw_words.reserve(capacity);
    words.seen.assign(slots, EMPTY_SLOT);
}

// The slot holding `entry`, or the empty slot where it belongs: linear
// probing from the entry's hash, masked to the power-of-two table size.
size_t find_slot(const WordCollector& words, std::string_view entry) {
    const size_t mask = words.seen.size() - 1;
    size_t slot = std::hash<std::string_view>{}(entry) & mask;
    while (words.seen[slot] != EMPTY_SLOT && words.raw_words[words.seen[slot]] != entry) slot = (slot + 1) & mask;
    return slot;
}

// Adds an entry unless it was seen before (the first occurrence keeps its place).
void add_entry(std::string_view entry, WordCollector& words) {
    const size_t slot = find_slot(words, entry);
    if (words.seen[slot] != EMPTY_SLOT) return;
    words.seen[slot] = static_cast<int>(words.raw_words.size());
    words.raw_words.push_back(entry);
}

// Reads the word-list file line by line into `text`, each line followed by a
// line feed. Returns false, having read nothing, when the path names no
// readable file (an empty path, a missing or unreadable file, a directory).
// A read error later ends the reading quietly after the last whole line.
bool read_word_list_file(const std::string& filepath, std::string& text) {
    std::error_code ec;
    if (filepath.empty() || std::filesystem::is_directory(filepath, ec)) return false;
    std::ifstream fin(filepath);
    if (!fin.is_open()) return false;
    std::string line;
    while (std::getline(fin, line)) {
        text += line;
        text += '\n';
    }
    return true;
}

// Drops trailing line feeds, carriage returns and spaces, then leading spaces;
// tabs and other whitespace stay at both ends.
std::string_view clean_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line;
}

// Calls fn(line) for each cleaned, non-empty line of the text, in order. The
// text is cut at line feeds; the last line needs none.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = clean_line(text.substr(start, end - start));
        if (!line.empty()) fn(line);
        start = end + 1;
    }
}

// Calls fn(line) for each cleaned, non-empty line of the embedded word list:
// the concatenation of its chunks, read in place. A line cut by the end of a
// chunk is joined in `pending`; only the view handed to fn refers to it, so
// it may change after the call.
template <class Fn>
void for_each_embedded_line(Fn&& fn) {
    std::string pending;  // the start of a line that a chunk boundary cut
    auto finish_pending = [&] {
        const std::string_view line = clean_line(pending);
        if (!line.empty()) fn(line);
        pending.clear();
    };
    for (const char* chunk : EMBEDDED_VOCAB_CHUNKS) {
        std::string_view rest(chunk);
        const size_t first_end = rest.find('\n');
        if (first_end == std::string_view::npos) {
            pending.append(rest);
            continue;
        }
        pending.append(rest.substr(0, first_end));
        finish_pending();
        rest.remove_prefix(first_end + 1);
        const size_t last_end = rest.rfind('\n');
        if (last_end != std::string_view::npos) {
            for_each_line(rest.substr(0, last_end), fn);
            rest.remove_prefix(last_end + 1);
        }
        pending.assign(rest);
    }
    finish_pending();
}

// At least the number of lines of the embedded word list: one more than its
// line feeds.
size_t embedded_line_bound() {
    size_t line_feeds = 0;
    for (const char* chunk : EMBEDDED_VOCAB_CHUNKS) {
        const std::string_view text(chunk);
        line_feeds += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    return line_feeds + 1;
}

// The distinct lines of a lower-cased word-list file, in order of first
// occurrence. One slot per line feed (+ 1) is room for every line.
WordCollector distinct_lines(std::string_view text) {
    WordCollector words;
    reserve_entries(words, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    for_each_line(text, [&](std::string_view line) { add_entry(line, words); });
    return words;
}

// The built-in entries in the order in which they take the first positions
// (phrases, common words, affixes; each string once, at its first place), and
// a small open-addressing table from an entry to its number in that order.
// Every line of the list is looked up here, so the lookup must cost a few
// instructions: a table of which (length, first byte) pairs start any
// entry rejects most lines at once, and the hash of the rest only mixes the
// first 8 bytes and the length (entries of the same start just probe a slot
// further). Both tables are a few kilobytes and stay in the fastest cache.
struct BuiltinEntries {
    static constexpr size_t SLOTS = 256;  // power of two, over twice the entries
    std::vector<std::string_view> entries;
    std::vector<bool> always;  // a phrase or affix: in the vocabulary even when the list lacks it
    std::array<int, SLOTS> slot_entry{};  // entry number, or EMPTY_SLOT
    std::vector<std::array<bool, 256>> starts_entry;  // [length][first byte]: some entry starts so
};

// Slot of a non-empty string: its first (up to) 8 bytes as a number, xored
// with the length, times an odd constant; the top 8 bits of the product
// depend on every byte.
size_t builtin_slot(std::string_view s) {
    uint64_t unit = 0;
    std::memcpy(&unit, s.data(), std::min<size_t>(s.size(), 8));
    return static_cast<size_t>(((unit ^ s.size()) * 0x9E3779B97F4A7C15ULL) >> 56) & (BuiltinEntries::SLOTS - 1);
}

// The entry number of `s` among the built-in entries, or EMPTY_SLOT.
int builtin_number(const BuiltinEntries& b, std::string_view s) {
    if (s.empty() || s.size() >= b.starts_entry.size() || !b.starts_entry[s.size()][static_cast<unsigned char>(s[0])])
        return EMPTY_SLOT;
    for (size_t slot = builtin_slot(s);; slot = (slot + 1) & (BuiltinEntries::SLOTS - 1)) {
        const int k = b.slot_entry[slot];
        if (k == EMPTY_SLOT || b.entries[k] == s) return k;
    }
}

// Numbers the built-in entries in table order, a repeated string keeping its
// first number (and counting as a phrase or affix if any of its places is).
BuiltinEntries builtin_entries() {
    BuiltinEntries b;
    b.slot_entry.fill(EMPTY_SLOT);
    for (const auto* table : {&COMMON_PHRASES, &COMMON_WORDS, &COMMON_AFFIXES}) {
        const bool always = table != &COMMON_WORDS;
        for (const std::string& entry : *table) {
            const int k = builtin_number(b, entry);
            if (k != EMPTY_SLOT) {
                b.always[k] = b.always[k] || always;
                continue;
            }
            size_t slot = builtin_slot(entry);
            while (b.slot_entry[slot] != EMPTY_SLOT) slot = (slot + 1) & (BuiltinEntries::SLOTS - 1);
            b.slot_entry[slot] = static_cast<int>(b.entries.size());
            b.entries.push_back(entry);
            b.always.push_back(always);
            if (b.starts_entry.size() <= entry.size()) b.starts_entry.resize(entry.size() + 1, {});
            b.starts_entry[entry.size()][static_cast<unsigned char>(entry[0])] = true;
        }
    }
    return b;
}

// Fills positions size() .. padded_size - 1 with "padding" + position.
void append_filler_entries(std::vector<std::string>& vocab, size_t padded_size) {
    for (size_t i = vocab.size(); i < padded_size; ++i) {
        vocab.push_back(std::string(FILLER_PREFIX) + std::to_string(i));
    }
}

// A block of `bytes` bytes or a little more, of which `used` bytes will be
// handed out. Blocks of a huge page or more are aligned to huge pages, and
// the huge pages that the used part fills at least half are advised to be
// backed as such. This is only advice (the kernel may use small pages), and
// a huge page is cleared in full when first touched, which for a half-used
// one still costs less than the faults of its small pages.
std::byte* allocate_block(size_t bytes, size_t used) {
    constexpr size_t HUGE = NodeArena::HUGE_PAGE_BYTES;
    const size_t align = bytes >= HUGE ? HUGE : __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    // aligned_alloc takes a size that is a multiple of the alignment; a
    // block of huge pages is rounded up to whole ones, so it holds every
    // huge page advised below.
    const size_t size = (bytes + align - 1) / align * align;
    void* p = std::aligned_alloc(align, size);
    if (p == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    // `used` rounded to the nearest number of huge pages.
    const size_t huge_bytes = (used + HUGE / 2) / HUGE * HUGE;
    if (align == HUGE && huge_bytes > 0) madvise(p, huge_bytes, MADV_HUGEPAGE);
#endif
    return static_cast<std::byte*>(p);
}

// Has the kernel map the whole pages of [p, p + bytes) at once, ready to be
// written, before they are filled: one call for the lot costs about half
// of what a fault per 4 KiB page costs. Only an optimisation: a kernel
// without MADV_POPULATE_WRITE (before Linux 5.14) refuses it, and the pages
// are then mapped as they are touched.
void populate_pages(void* p, size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    constexpr uintptr_t PAGE = 4096;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + PAGE - 1) & ~(PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(PAGE - 1);
    if (start < end) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

// Makes a block of `bytes` bytes, of which `used` will be handed out, the
// current block.
void start_block(NodeArena& arena, size_t bytes, size_t used) {
    arena.blocks.emplace_back(allocate_block(bytes, used));
    arena.next = arena.blocks.back().get();
    arena.left = bytes;
}

// Room for a map of n entries: its bucket array, one pointer per bucket
// (reserving for n entries picks a prime bucket count a little above n; an
// eighth more leaves room to spare), and a node per entry, holding a link,
// the entry and its cached hash. Should the estimate fall short, the arena
// takes more blocks as needed.
size_t map_bytes(size_t n) {
    const size_t node_bytes = sizeof(void*) + sizeof(WordIndex::value_type) + sizeof(size_t);
    return (n + n / 8 + 64) * sizeof(void*) + n * node_bytes;
}

// Maps every entry to its position; a repeated string ends at its later one.
// The map's nodes and buckets come from an arena of its own, reserved in
// one block.
WordIndex index_vocabulary(const std::vector<std::string>& vocab) {
    auto arena = std::make_shared<NodeArena>();
    arena_reserve(*arena, map_bytes(vocab.size()));
    WordIndex word_to_global_idx(0, WordIndexHash{}, std::equal_to<>{}, WordIndex::allocator_type(std::move(arena)));
    word_to_global_idx.reserve(vocab.size());
    for (size_t i = 0; i < vocab.size(); ++i) {
        word_to_global_idx.insert_or_assign(vocab[i], static_cast<int>(i));
    }
    return word_to_global_idx;
}

// The vocabulary from the word list's distinct entries, which
// `each_entry(fn)` hands to fn in list order (each string once, at most
// `max_entries` of them). The entries are: those of the list, plus the
// built-in phrases and affixes it lacks. The built-in entries among them come
// first, in built-in order; then every other entry, in list order; then
// filler up to a multiple of EXPERT_COUNT. One walk of the list copies each
// entry straight to its place: the front keeps one place per built-in entry
// until the walk has shown which of them are present, and the places left
// unused are removed after it (none for the embedded list, which holds every
// common word).
template <class EachEntry>
VocabData assemble_vocabulary(const EachEntry& each_entry, size_t max_entries) {
    const BuiltinEntries builtins = builtin_entries();
    const size_t front = builtins.entries.size();
    VocabData vd;
    // Room for the front, every entry and the filler (fewer than EXPERT_COUNT).
    vd.vocab.reserve(front + max_entries + EXPERT_COUNT);
    vd.vocab.resize(front);
    std::vector<bool> present = builtins.always;
    each_entry([&](std::string_view entry) {
        const int k = builtin_number(builtins, entry);
        if (k == EMPTY_SLOT)
            vd.vocab.emplace_back(entry);
        else
            present[k] = true;
    });
    // The present built-in entries take the last front places, in order.
    size_t first_used = front;
    for (size_t k = front; k-- > 0;) {
        if (present[k]) vd.vocab[--first_used] = builtins.entries[k];
    }
    vd.vocab.erase(vd.vocab.begin(), vd.vocab.begin() + static_cast<std::ptrdiff_t>(first_used));

    const int total_words = static_cast<int>(vd.vocab.size());
    std::cerr << ("Loaded " + std::to_string(total_words) + " unique tokens (including N-Grams).\n");

    // Smallest block size that holds every entry in EXPERT_COUNT blocks.
    const int expert_size = (total_words + EXPERT_COUNT - 1) / EXPERT_COUNT;
    std::cerr << ("Experts: " + std::to_string(EXPERT_COUNT) +
                  " | Capacity/Exp: " + std::to_string(expert_size) + "\n");

    append_filler_entries(vd.vocab, static_cast<size_t>(EXPERT_COUNT) * static_cast<size_t>(expert_size));
    vd.vocab_to_idx = index_vocabulary(vd.vocab);
    vd.expert_count = EXPERT_COUNT;
    vd.expert_size = expert_size;
    return vd;
}

// The vocabulary of the embedded word list from the tables the build
// computed from it: the entries are copied in order from one array of bytes,
// and the map is built from them as for any list. The builder's size lines
// are the ones the build recorded. The list's 2 MiB of string objects are
// written once, in order, into fresh memory, whose pages are mapped ahead.
VocabData vocabulary_from_compiled(const CompiledVocabulary& compiled) {
    std::cerr << compiled.size_report;
    const KeySet& entries = compiled.keys.key_set;
    VocabData vd;
    vd.vocab.reserve(entries.size());
    populate_pages(vd.vocab.data(), entries.size() * sizeof(std::string));
    for (uint32_t k = 0; k < entries.size(); ++k) vd.vocab.emplace_back(entries.key(k));
    vd.vocab_to_idx = index_vocabulary(vd.vocab);
    vd.expert_count = compiled.expert_count;
    vd.expert_size = compiled.expert_size;
    return vd;
}

}  // namespace


// A request larger than BLOCK_BYTES gets a block of its own size. Either way
// the rest of the current block stays unused. A new block starts at the
// alignment of operator new, enough for any request.
void* arena_allocate_in_new_block(NodeArena& arena, size_t bytes) {
    start_block(arena, std::max(bytes, NodeArena::BLOCK_BYTES), bytes);
    arena.next += bytes;
    arena.left -= bytes;
    return arena.blocks.back().get();
}

// The reserved bytes are expected to be used, so their huge pages, if any,
// are advised as such.
void arena_reserve(NodeArena& arena, size_t bytes) { start_block(arena, bytes, bytes); }

// A word-list file is lower-cased and its repeated lines dropped. The
// embedded list needs neither: it is compiled in lower case with every entry
// once (the tests check both), so its lines are used where they stand, which
// saves two copies of the text and a set of all its lines. The build goes
// further and assembles the embedded list's vocabulary ahead (see
// tools/gen_vocab_tables.cpp); the program that does so has no compiled
// vocabulary and assembles it here.
VocabData load_and_partition_wordlist(const std::string& filepath) {
    std::string text;
    if (read_word_list_file(filepath, text)) {
        // Lower-casing is byte-wise and leaves line feeds, carriage returns
        // and spaces alone, so lower-casing the whole text before cutting and
        // cleaning its lines gives the same entries as lower-casing each
        // cleaned line.
        text = to_lower(text);
        const WordCollector words = distinct_lines(text);
        return assemble_vocabulary(
            [&](auto&& fn) {
                for (const std::string_view entry : words.raw_words) fn(entry);
            },
            words.raw_words.size());
    }
    std::cerr << ("'" + filepath + "' not found on disk. Loading embedded vocabulary chunks from binary...\n");
    if (const CompiledVocabulary* compiled = compiled_vocabulary()) return vocabulary_from_compiled(*compiled);
    return assemble_vocabulary([](auto&& fn) { for_each_embedded_line(fn); }, embedded_line_bound());
}
