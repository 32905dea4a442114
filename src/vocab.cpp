#include "vocab.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>

#include "embedded_assets.h"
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

// The distinct entries in order of first occurrence (`raw_words`, views into
// the lower-cased word-list text or into the built-in tables) and the set of
// them (`seen`): an open-addressing table of positions in `raw_words`, sized
// once for every entry the list can yield, so it never grows. A node-based
// set would cost an allocation per entry on every process start.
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

// Position of `entry` in raw_words, or EMPTY_SLOT when it was not seen.
int position_of(const WordCollector& words, std::string_view entry) {
    return words.seen[find_slot(words, entry)];
}

// The embedded word list: the plain concatenation of its chunks.
std::string embedded_word_list_text() {
    size_t total = 0;
    for (const char* chunk : EMBEDDED_VOCAB_CHUNKS) total += std::strlen(chunk);
    std::string text;
    text.reserve(total);
    for (const char* chunk : EMBEDDED_VOCAB_CHUNKS) text.append(chunk);
    return text;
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

// Adds an entry unless it was seen before (the first occurrence keeps its place).
void add_entry(std::string_view entry, WordCollector& words) {
    const size_t slot = find_slot(words, entry);
    if (words.seen[slot] != EMPTY_SLOT) return;
    words.seen[slot] = static_cast<int>(words.raw_words.size());
    words.raw_words.push_back(entry);
}

// Upper bound on the entries: one per line (line feeds + 1), plus the
// built-in affixes and phrases that the list may lack.
size_t max_entries(std::string_view text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1 +
           COMMON_AFFIXES.size() + COMMON_PHRASES.size();
}

// Splits the lower-cased word-list text at line feeds (the last line needs
// none) and adds each cleaned, non-empty line.
void add_text_lines(std::string_view text, WordCollector& words) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = clean_line(text.substr(start, end - start));
        if (!line.empty()) add_entry(line, words);
        start = end + 1;
    }
}

// Adds the entries of a built-in table that the word list lacks, in table order.
void add_missing_entries(const std::vector<std::string>& table, WordCollector& words) {
    for (const std::string& entry : table) add_entry(entry, words);
}

// Final order: the built-in phrases, common words and affixes that are
// entries (in that table order, first occurrence kept), then every other
// entry in word-list order.
std::vector<std::string> order_vocabulary(const WordCollector& words, size_t capacity) {
    std::vector<std::string> vocab;
    vocab.reserve(capacity);
    // placed[i]: raw_words[i] is already in `vocab`. raw_words holds no
    // repeats, so marking positions is the same as tracking placed strings.
    std::vector<bool> placed(words.raw_words.size(), false);
    for (const auto* table : {&COMMON_PHRASES, &COMMON_WORDS, &COMMON_AFFIXES}) {
        for (const std::string& entry : *table) {
            const int pos = position_of(words, entry);
            if (pos == EMPTY_SLOT || placed[pos]) continue;
            placed[pos] = true;
            vocab.emplace_back(entry);
        }
    }
    for (size_t i = 0; i < words.raw_words.size(); ++i) {
        if (!placed[i]) vocab.emplace_back(words.raw_words[i]);
    }
    return vocab;
}

// Fills positions size() .. padded_size - 1 with "padding" + position.
void append_filler_entries(std::vector<std::string>& vocab, size_t padded_size) {
    for (size_t i = vocab.size(); i < padded_size; ++i) {
        vocab.push_back(std::string(FILLER_PREFIX) + std::to_string(i));
    }
}

// Maps every entry to its position; a repeated string ends at its later one.
WordIndex index_vocabulary(const std::vector<std::string>& vocab) {
    WordIndex word_to_global_idx;
    word_to_global_idx.reserve(vocab.size());
    for (size_t i = 0; i < vocab.size(); ++i) {
        word_to_global_idx.insert_or_assign(vocab[i], static_cast<int>(i));
    }
    return word_to_global_idx;
}

}  // namespace

VocabData load_and_partition_wordlist(const std::string& filepath) {
    std::string text;
    if (!read_word_list_file(filepath, text)) {
        std::cerr << ("'" + filepath +
                      "' not found on disk. Loading embedded vocabulary chunks from binary...\n");
        text = embedded_word_list_text();
    }
    // Lower-casing is byte-wise and leaves line feeds, carriage returns and
    // spaces alone, so lower-casing the whole text before cutting and cleaning
    // its lines gives the same entries as lower-casing each cleaned line.
    text = to_lower(text);

    WordCollector words;
    reserve_entries(words, max_entries(text));
    add_text_lines(text, words);
    add_missing_entries(COMMON_AFFIXES, words);
    add_missing_entries(COMMON_PHRASES, words);

    const int total_words = static_cast<int>(words.raw_words.size());
    std::cerr << ("Loaded " + std::to_string(total_words) + " unique tokens (including N-Grams).\n");

    // Smallest block size that holds every entry in EXPERT_COUNT blocks.
    const int expert_size = (total_words + EXPERT_COUNT - 1) / EXPERT_COUNT;
    std::cerr << ("Experts: " + std::to_string(EXPERT_COUNT) +
                  " | Capacity/Exp: " + std::to_string(expert_size) + "\n");

    const size_t padded_size = static_cast<size_t>(EXPERT_COUNT) * static_cast<size_t>(expert_size);
    VocabData vd;
    vd.vocab = order_vocabulary(words, padded_size);
    append_filler_entries(vd.vocab, padded_size);
    vd.vocab_to_idx = index_vocabulary(vd.vocab);
    vd.expert_count = EXPERT_COUNT;
    vd.expert_size = expert_size;
    return vd;
}
