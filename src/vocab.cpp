#include "vocab.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <unordered_set>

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

using WordSet = std::unordered_set<std::string, WordHash, std::equal_to<>>;

// The distinct entries in order of first occurrence, and the set of them.
struct WordCollector {
    std::vector<std::string> raw_words;
    WordSet seen;
};

// The embedded word list: the plain concatenation of its chunks.
std::string embedded_word_list_text() {
    size_t total = 0;
    for (const char* chunk : EMBEDDED_VOCAB_CHUNKS) total += std::strlen(chunk);
    std::string text;
    text.reserve(total);
    for (const char* chunk : EMBEDDED_VOCAB_CHUNKS) text.append(chunk);
    return text;
}

// Drops trailing line feeds, carriage returns and spaces, then leading spaces;
// tabs and other whitespace stay at both ends.
std::string_view clean_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line;
}

// Adds the lower-case form of a word-list line, unless the line is blank or
// the entry was seen before (the first occurrence keeps its place).
void add_line(std::string_view line, WordCollector& words) {
    line = clean_line(line);
    if (line.empty()) return;
    std::string lw = to_lower(std::string(line));
    if (words.seen.insert(lw).second) words.raw_words.push_back(std::move(lw));
}

// Splits a text at line feeds (the last line needs none) and adds each line.
// Reserves for one entry per line plus the built-in entries the list may lack.
void add_text_lines(std::string_view text, WordCollector& words) {
    // Lines = line feeds + 1; the built-in affixes and phrases come on top.
    size_t capacity = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1 +
                      COMMON_AFFIXES.size() + COMMON_PHRASES.size();
    words.raw_words.reserve(capacity);
    words.seen.reserve(capacity);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        add_line(text.substr(start, end - start), words);
        start = end + 1;
    }
}

// Reads the word-list file line by line. Returns false, having read nothing,
// when the path does not name a readable file (an empty path, a missing or
// unreadable file, a directory). A read error later ends the reading quietly.
bool add_file_lines(const std::string& filepath, WordCollector& words) {
    std::error_code ec;
    if (filepath.empty() || std::filesystem::is_directory(filepath, ec)) return false;
    std::ifstream fin(filepath);
    if (!fin.is_open()) return false;
    std::string line;
    while (std::getline(fin, line)) add_line(line, words);
    return true;
}

// Adds the entries of a built-in table that the word list lacks, in table order.
void add_missing_entries(const std::vector<std::string>& table, WordCollector& words) {
    for (const std::string& entry : table) {
        if (words.seen.insert(entry).second) words.raw_words.push_back(entry);
    }
}

// Final order: the built-in phrases, common words and affixes that are
// entries (in that table order, first occurrence kept), then every other
// entry in word-list order. Moves the strings out of `raw_words`.
std::vector<std::string> order_vocabulary(WordCollector& words, size_t capacity) {
    std::vector<std::string> vocab;
    vocab.reserve(capacity);
    // Only priority entries need tracking: raw_words holds no repeats, so
    // after them every entry not already placed is placed exactly once.
    std::unordered_set<std::string_view> already;
    for (const auto* table : {&COMMON_PHRASES, &COMMON_WORDS, &COMMON_AFFIXES}) {
        for (const std::string& entry : *table) {
            if (words.seen.contains(entry) && already.insert(entry).second) vocab.push_back(entry);
        }
    }
    for (std::string& w : words.raw_words) {
        if (!already.contains(w)) vocab.push_back(std::move(w));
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
    WordCollector words;
    if (!add_file_lines(filepath, words)) {
        std::cerr << ("'" + filepath +
                      "' not found on disk. Loading embedded vocabulary chunks from binary...\n");
        add_text_lines(embedded_word_list_text(), words);
    }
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
