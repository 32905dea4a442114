#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tokenizer.h"

namespace {

using Tokens = std::vector<Token>;

WordIndex make_index(const std::vector<std::string>& keys) {
    WordIndex m;
    for (size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], static_cast<int>(i));
    return m;
}

// Casing code by its definition: the first of the four forms equal to `w`.
int casing_by_definition(const std::string& w) {
    if (w == to_lower(w)) return 0;
    if (w == capitalize(w)) return 1;
    if (w == to_upper(w)) return 2;
    if (w == to_title(w)) return 3;
    return -1;
}

// Rebuilds a word of casing code 0..3 from its lower-case form.
std::string rebuild(const std::string& lower, int code) {
    switch (code) {
        case 0: return lower;
        case 1: return capitalize(lower);
        case 2: return to_upper(lower);
        default: return to_title(lower);
    }
}

std::string random_bytes(std::mt19937& rng, const std::string& alphabet, size_t max_len) {
    std::string s(rng() % (max_len + 1), '\0');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Casing and byte classes
// ---------------------------------------------------------------------------

TEST(TokenizerCasing, CodesOfTypicalWords) {
    struct Case {
        std::string word;
        int code;
    };
    const std::vector<Case> cases = {
        {"", 0},          {"123", 0},         {"_", 0},          {"...", 0},
        {"hello", 0},     {"na\xC3\xAFve", 0}, {"\xC3\x89" "cole", 0},
        {"Hello", 1},     {"I", 1},           {"A1", 1},         {"Hello world", 1},
        {"HELLO", 2},     {"AB", 2},          {"1A", 2},         {"A B", 2},     {"NEW YORK", 2},
        {"New York", 3},  {"Hello World", 3},
        {"hELLO", -1},    {"mRNA", -1},       {"WoRd", -1},      {"Hello-World", -1},
        {"'Tis", -1},     {"new York", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_casing(c.word), c.code) << "word: " << c.word;
        if (c.code >= 0) {
            EXPECT_EQ(rebuild(to_lower(c.word), c.code), c.word) << "word: " << c.word;
        }
    }
}

// The one-pass classifier must agree with the definition on every mix of
// letters, whitespace, digits, punctuation and high bytes, for words of up to
// 16 bytes (taken in one vector) and longer ones alike, and each code must
// rebuild the word from its lower-case form.
TEST(TokenizerCasing, AgreesWithDefinitionOnRandomWords) {
    std::mt19937 rng(7);
    const std::string alphabet = std::string("aAzZ \t\n1_'-\xC3\xA9\0", 14);
    const std::string letters = "aAbB ";
    for (int i = 0; i < 40000; ++i) {
        // Short words of every mix; words around and past 16 bytes mostly of
        // letters and spaces, so that codes other than -1 come up there too.
        const std::string w = i % 2 == 0 ? random_bytes(rng, alphabet, 6) : random_bytes(rng, letters, 24);
        const int code = get_casing(w);
        ASSERT_EQ(code, casing_by_definition(w)) << "word: " << w;
        if (code >= 0) {
            ASSERT_EQ(rebuild(to_lower(w), code), w) << "word: " << w;
        }
    }
}

TEST(TokenizerCasing, CaseFunctionsAtTheEdges) {
    EXPECT_EQ(capitalize(""), "");
    EXPECT_EQ(capitalize("hELLO wORLD"), "Hello world");
    EXPECT_EQ(capitalize("\xC3\xA9" "A"), "\xC3\xA9" "a");
    EXPECT_EQ(to_title("hello  world\tfoo"), "Hello  World\tFoo");
    EXPECT_EQ(to_title(""), "");
    EXPECT_EQ(to_title("o'neil"), "O'neil");
    EXPECT_EQ(to_title("hello-world"), "Hello-world");
    EXPECT_EQ(to_title("'tis"), "'tis");
    EXPECT_EQ(to_title("1st place"), "1st Place");
    EXPECT_EQ(to_title("a\x0B" "b\x0C" "c\r" "d"), "A\x0B" "B\x0C" "C\r" "D");
    EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E");
    EXPECT_EQ(to_lower("\xC3\x89" "COLE@[`{"), "\xC3\x89" "cole@[`{");
    EXPECT_EQ(to_upper(std::string("a\0b", 3)), std::string("A\0B", 3));
}

TEST(TokenizerCasing, IsAllNonword) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false}, {"--", true}, {" ", true}, {"a.", false}, {"_", false}, {"9", false},
        {"\xE6\x97\xA5\xE3\x80\x82", true}, {std::string("\0", 1), true},
    };
    for (const auto& [s, expected] : cases) EXPECT_EQ(is_all_nonword(s), expected) << "text: " << s;
}

// ---------------------------------------------------------------------------
// Raw tokenizer and detokenizer
// ---------------------------------------------------------------------------

TEST(TokenizerRaw, CutsTextIntoWordsAndSpacing) {
    struct Case {
        std::string text;
        std::string leading;
        Tokens tokens;
    };
    const std::vector<Case> cases = {
        {"", "", {}},
        {"  \t\n", "  \t\n", {}},
        {"Hello, world!\n", "", {{"Hello", ""}, {",", " "}, {"world", ""}, {"!", "\n"}}},
        {"  don't stop", "  ", {{"don", ""}, {"'", ""}, {"t", " "}, {"stop", ""}}},
        {"snake_case_var = 42;", "", {{"snake_case_var", " "}, {"=", " "}, {"42", ""}, {";", ""}}},
        {"3.14", "", {{"3", ""}, {".", ""}, {"14", ""}}},
        {"caf\xC3\xA9 au lait", "", {{"caf", ""}, {"\xC3\xA9", " "}, {"au", " "}, {"lait", ""}}},
        {std::string("a\0b", 3), "", {{"a", ""}, {std::string("\0", 1), ""}, {"b", ""}}},
        {"end.  \n\n", "", {{"end", ""}, {".", "  \n\n"}}},
        {"a\x0C" "b", "", {{"a", "\x0C"}, {"b", ""}}},
        {"a\xC2\xA0" "b", "", {{"a", ""}, {"\xC2\xA0", ""}, {"b", ""}}},
        {"\r\x0B" "x!?\x7F\t\ty", "\r\x0B", {{"x", ""}, {"!?\x7F", "\t\t"}, {"y", ""}}},
    };
    for (const Case& c : cases) {
        const TokenizerResult r = raw_tokenize(c.text);
        EXPECT_EQ(r.first, c.leading) << "text: " << c.text;
        EXPECT_EQ(r.second, c.tokens) << "text: " << c.text;
        EXPECT_EQ(detokenize(r.first, r.second), c.text);
    }
}

TEST(TokenizerRaw, DetokenizeJoinsWithoutChecking) {
    EXPECT_EQ(detokenize("", {}), "");
    EXPECT_EQ(detokenize(" ", {{"New York", ""}, {"", "x"}, {"a", "\n"}}), " New Yorkxa\n");
}

// Random text over every byte class (NUL, controls, high bytes, all six
// whitespace bytes, punctuation, letters, digits): the leading whitespace and
// tokens tile the text, and every token obeys the word/spacing rules.
TEST(TokenizerRaw, RandomBytesReassembleExactly) {
    std::mt19937 rng(11);
    const std::string alphabet = std::string("\0\x01\x7F\x80\xC3\xFF \t\n\x0B\x0C\r.'!aZ09_", 20);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = random_bytes(rng, alphabet, 40);
        const TokenizerResult r = raw_tokenize(text);
        ASSERT_EQ(detokenize(r.first, r.second), text);
        for (size_t k = 0; k < r.second.size(); ++k) {
            const auto& [word, sp] = r.second[k];
            ASSERT_FALSE(word.empty());
            // A word never mixes word bytes with other bytes.
            ASSERT_TRUE(is_all_nonword(word) || word.find_first_not_of("aZ09_") == std::string::npos) << word;
            ASSERT_EQ(word.find_first_of(std::string(" \t\n\x0B\x0C\r")), std::string::npos);
            ASSERT_EQ(sp.find_first_not_of(std::string(" \t\n\x0B\x0C\r")), std::string::npos);
            // Neighbouring words of the same kind are always separated by spacing.
            if (k + 1 < r.second.size() && sp.empty()) {
                ASSERT_NE(is_all_nonword(word), is_all_nonword(r.second[k + 1].first));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Vocabulary tokenizer
// ---------------------------------------------------------------------------

namespace {

const std::vector<std::string> SMALL_KEYS = {"one of the", "one of", "of the", "new york",
                                             "dog",        "ness",   "abc",    "the"};

// Greedy longest-prefix split with no bound on the candidate length, and the
// merging of unknown single bytes: the reference for the bounded search.
Tokens split_unbounded(const std::string& w, const WordIndex& m) {
    const std::string lower = to_lower(w);
    std::vector<std::string> chunks;
    for (size_t pos = 0; pos < w.size();) {
        size_t len = 1;
        for (size_t k = w.size() - pos; k >= 3; --k)
            if (m.count(lower.substr(pos, k))) {
                len = k;
                break;
            }
        chunks.push_back(w.substr(pos, len));
        pos += len;
    }
    Tokens out;
    std::string temp;
    for (const std::string& c : chunks) {
        if (c.size() <= 2 && !m.count(to_lower(c))) {
            temp += c;
            continue;
        }
        if (!temp.empty()) out.push_back({temp, ""});
        temp.clear();
        out.push_back({c, ""});
    }
    if (!temp.empty()) out.push_back({temp, ""});
    return out;
}

// The vocabulary tokenizer written plainly: a list of raw tokens, the phrase
// pass over it, then the refining pass with the unbounded split.
TokenizerResult reference_tokenize(const std::string& text, const WordIndex& m) {
    const auto [leading, raw] = raw_tokenize(text);
    Tokens phrased;
    for (size_t i = 0; i < raw.size();) {
        size_t taken = 1;
        Token merged = raw[i];
        for (size_t len : {3u, 2u}) {
            if (i + len > raw.size()) continue;
            bool spaced = true;
            for (size_t k = i; k + 1 < i + len; ++k) spaced = spaced && raw[k].second == " ";
            if (!spaced) continue;
            std::string phrase = raw[i].first;
            for (size_t k = i + 1; k < i + len; ++k) phrase += " " + raw[k].first;
            if (m.count(to_lower(phrase))) {
                merged = {phrase, raw[i + len - 1].second};
                taken = len;
                break;
            }
        }
        phrased.push_back(merged);
        i += taken;
    }
    Tokens refined;
    for (const auto& [w, sp] : phrased) {
        if (m.count(to_lower(w)) || w.size() <= 3 || is_all_nonword(w) || w.find(' ') != std::string::npos) {
            refined.push_back({w, sp});
            continue;
        }
        Tokens pieces = split_unbounded(w, m);
        pieces.back().second = sp;
        refined.insert(refined.end(), pieces.begin(), pieces.end());
    }
    return {leading, refined};
}

}  // namespace

TEST(TokenizerVocab, MergesPhrasesAndSplitsUnknownWords) {
    const WordIndex m = make_index(SMALL_KEYS);
    struct Case {
        std::string text;
        std::string leading;
        Tokens tokens;
    };
    const std::vector<Case> cases = {
        {"", "", {}},
        {"  ", "  ", {}},
        {"One of the best", "", {{"One of the", " "}, {"best", ""}}},
        {"One of  the", "", {{"One of", "  "}, {"the", ""}}},
        {"of\nthe", "", {{"of", "\n"}, {"the", ""}}},
        {"of\tthe", "", {{"of", "\t"}, {"the", ""}}},
        {"New York, NY", "", {{"New York", ""}, {",", " "}, {"NY", ""}}},
        {"of the the", "", {{"of the", " "}, {"the", ""}}},
        {"one of the of the\n", "", {{"one of the", " "}, {"of the", "\n"}}},
        // A text ending in a single space after a phrase's first word (or
        // two), with no word left to join.
        {"One of ", "", {{"One of", " "}}},
        {"new york new ", "", {{"new york", " "}, {"new", " "}}},
        {"the one of ", "", {{"the", " "}, {"one of", " "}}},
        {"dogness!", "", {{"dog", ""}, {"ness", ""}, {"!", ""}}},
        {"abc12345 ", "", {{"abc", ""}, {"12345", " "}}},
        {"1234567", "", {{"1234567", ""}}},
        {"xyz", "", {{"xyz", ""}}},
        {"!!!!!", "", {{"!!!!!", ""}}},
        {"Dogness", "", {{"Dog", ""}, {"ness", ""}}},
        {" xxDOGyyTHEzz\n", " ", {{"xx", ""}, {"DOG", ""}, {"yy", ""}, {"THE", ""}, {"zz", "\n"}}},
    };
    for (const Case& c : cases) {
        const TokenizerResult r = tokenize(c.text, m);
        EXPECT_EQ(r.first, c.leading) << "text: " << c.text;
        EXPECT_EQ(r.second, c.tokens) << "text: " << c.text;
    }
}

// Single-byte keys stay pieces of their own, while unknown single bytes are
// joined; punctuation and multi-word keys of four words never take part.
TEST(TokenizerVocab, SingleByteKeysAndUnreachableKeys) {
    const WordIndex m = make_index({"a", "dog", "i don't know", "one two three four", "_"});
    EXPECT_EQ(tokenize("xadogq_zz", m).second, (Tokens{{"x", ""}, {"a", ""}, {"dog", ""}, {"q", ""}, {"_", ""}, {"zz", ""}}));
    EXPECT_EQ(tokenize("i don't know", m).second,
              (Tokens{{"i", " "}, {"don", ""}, {"'", ""}, {"t", " "}, {"know", ""}}));
    EXPECT_EQ(tokenize("one two three four", m).second.size(), 4u);
}

TEST(TokenizerVocab, ActualExpert) {
    std::vector<std::string> keys = SMALL_KEYS;  // "new york" is index 3, "the" index 7
    const std::string long_key(70, 'q');
    keys.push_back(long_key);  // index 8, longer than any stack buffer
    const WordIndex m = make_index(keys);
    const int s = 3;
    EXPECT_EQ(get_actual_expert("the", m, s), 7 / s);
    EXPECT_EQ(get_actual_expert("The", m, s), 7 / s);
    EXPECT_EQ(get_actual_expert("THE", m, s), 7 / s);
    EXPECT_EQ(get_actual_expert("tHe", m, s), LITERAL_EXPERT);
    EXPECT_EQ(get_actual_expert("New York", m, s), 3 / s);
    EXPECT_EQ(get_actual_expert("NEW YORK", m, s), 3 / s);
    EXPECT_EQ(get_actual_expert("new York", m, s), LITERAL_EXPERT);
    EXPECT_EQ(get_actual_expert("one of the", m, 1), 0);
    EXPECT_EQ(get_actual_expert(to_upper(long_key), m, s), 8 / s);
    EXPECT_EQ(get_actual_expert(long_key + "q", m, s), LITERAL_EXPERT);
    for (const std::string w : {"42", "!", "", "zzz", "th\xD0\xB5"}) EXPECT_EQ(get_actual_expert(w, m, s), LITERAL_EXPERT) << w;
    EXPECT_THROW(get_actual_expert("the", m, 0), std::invalid_argument);
}

// Random texts of vocabulary words and other runs in random case, mostly
// joined by single spaces (so phrases form), otherwise by nothing, other
// whitespace bytes, NUL, high bytes or punctuation. Keys include single
// bytes, long words and phrases of punctuation words. tokenize must cut
// exactly like the plain reference and give the text back through detokenize.
TEST(TokenizerVocab, RandomTextsMatchReferenceAndReassemble) {
    std::vector<std::string> keys = SMALL_KEYS;
    for (const char* k : {"a", "_", "dogness", "nessdog", "abcdabcdabcdabcdabcd", "dog dog dog", "! the", "12345"})
        keys.push_back(k);
    const WordIndex m = make_index(keys);
    const std::vector<std::string> words = {"one", "of",      "the",      "new",   "york", "dog", "ness", "abc", "a",
                                            "dogness", "xyzzyabc", "12345", "_", "Q", "abcdabcdabcdabcdabcdabcd", "!"};
    const std::vector<std::string> separators = {
        "", "  ", "\t", "\n", "\x0B", "\x0C", "\r", std::string("\0", 1), "\xC3\xA9", "\xFF\x80 ", "'", "!. "};
    std::mt19937 rng(3);
    size_t merged_phrases = 0, split_pieces = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string text = rng() % 4 == 0 ? " " : "";
        const int n = static_cast<int>(rng() % 20);
        for (int k = 0; k < n; ++k) {
            std::string w = words[rng() % words.size()];
            if (rng() % 3 == 0) w = rng() % 2 ? to_upper(w) : capitalize(w);
            text += w;
            text += rng() % 3 ? std::string(" ") : separators[rng() % separators.size()];
        }
        const TokenizerResult r = tokenize(text, m);
        ASSERT_EQ(r, reference_tokenize(text, m)) << "text: " << text;
        ASSERT_EQ(detokenize(r.first, r.second), text);
        for (const Token& t : r.second) {
            merged_phrases += t.first.find(' ') != std::string::npos;
            split_pieces += t.second.empty();
        }
    }
    EXPECT_GT(merged_phrases, 100u);
    EXPECT_GT(split_pieces, 100u);
}

// A map of hundreds of phrases, of two and three words from a small pool
// (so many share their first words), fills its phrase table with runs of
// taken slots that lookups probe past; texts of the pool's words, in any
// casing and mostly joined by single spaces, must merge exactly the
// phrases the reference merges, the first time and when the words are known.
TEST(TokenizerVocab, ManyPhrasesMatchReference) {
    std::mt19937 rng(29);
    std::vector<std::string> pool;
    while (pool.size() < 30) {
        const std::string w = random_bytes(rng, "abcdefgh", 6);
        if (!w.empty() && std::find(pool.begin(), pool.end(), w) == pool.end()) pool.push_back(w);
    }
    std::vector<std::string> keys;
    for (int i = 0; i < 500; ++i) {
        std::string k = pool[rng() % pool.size()] + " " + pool[rng() % pool.size()];
        if (rng() % 2) k += " " + pool[rng() % pool.size()];
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    keys.insert(keys.end(), pool.begin(), pool.begin() + 10);
    const WordIndex m = make_index(keys);
    size_t merged = 0;
    for (int i = 0; i < 300; ++i) {
        std::string text;
        for (int k = static_cast<int>(rng() % 40); k > 0; --k) {
            std::string w = pool[rng() % pool.size()];
            if (rng() % 4 == 0) w = rng() % 2 ? to_upper(w) : capitalize(w);
            text += w;
            text += rng() % 6 ? " " : rng() % 2 ? "  " : "\n";
        }
        for (int round = 0; round < 2; ++round) {
            const TokenizerResult r = tokenize(text, m);
            ASSERT_EQ(r, reference_tokenize(text, m)) << "text: " << text << " round " << round;
            for (const Token& t : r.second) merged += t.first.find(' ') != std::string::npos;
        }
    }
    EXPECT_GT(merged, 1000u);
}

// Whether each word is a key is settled a chunk of raw tokens at a time,
// ahead of the phrase pass, from the caches of recent answers or from
// lookups begun together. Long texts, whose phrases and repeated words fall
// across chunks, with keys and unknown words of every length (up to 8
// bytes, 9 to 22, longer, past 32) and a key of value -1, must cut exactly
// like the reference, the first time and when the words are known.
TEST(TokenizerVocab, LongTextsMatchReference) {
    std::vector<std::string> keys = SMALL_KEYS;
    for (const char* k : {"land", "lands", "wonder", "wonderland", "abcdefghijklmnopqrstuvwxyz", "of the land"})
        keys.push_back(k);
    WordIndex m = make_index(keys);
    m.emplace("nowhereland", -1);
    std::mt19937 rng(17);
    std::vector<std::string> words = keys;
    words.push_back("nowhereland");
    // Unknown words of keys and other bytes, cut into many pieces.
    const std::vector<std::string> parts = {"land", "dog", "ness", "the", "q", "zx", "wy", "o"};
    for (int i = 0; i < 150; ++i) {
        std::string w = random_bytes(rng, "abdehlnorstwy", 4);
        for (size_t n = 1 + rng() % 12; n > 0; --n) w += parts[rng() % parts.size()];
        words.push_back(w);
    }
    for (int i = 0; i < 6; ++i) {
        std::string text;
        for (int k = 0; k < 900; ++k) {
            std::string w = words[rng() % words.size()];
            if (rng() % 4 == 0) w = capitalize(w);
            text += w;
            text += rng() % 5 ? " " : rng() % 2 ? ", " : "\n";
        }
        for (int round = 0; round < 2; ++round)
            ASSERT_EQ(tokenize(text, m), reference_tokenize(text, m)) << "text " << i << " round " << round;
    }
}

// A span whose word the tokenizer looked up carries what the lookup of the
// word's lower-case form gives (the sink uses it instead of looking the word
// up again): keys of every length, of values unlike their order and of
// value -1, in any casing, met first and again; phrases and split pieces
// may carry nothing, but must not carry a wrong answer. The split words hold
// key pieces, single bytes that are keys, and runs of other bytes of every
// length, among them runs that are keys themselves ("zx") and runs right
// before a key ("zxyzzy" before "abc").
TEST(TokenizerVocab, SpansCarryTheirWordsLookup) {
    std::vector<std::string> keys = SMALL_KEYS;
    for (const char* k : {"land", "lands", "wonder", "wonderland", "abcdefghijklmnopqrstuvwxyz", "of the land",
                          "abcdefghijklmnopqrstuv", "abcdefghijklmnopqrstuvw", "zx", "q"})
        keys.push_back(k);
    WordIndex m;
    for (size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], static_cast<int>(7 * i + 3));
    m.emplace("nowhereland", -1);
    std::vector<std::string> words = keys;
    for (const char* w : {"nowhereland", "landdog", "xyzzy", "wonderlandz", "Q", "12345", "landzxdog", "qlandqq",
                          "zwonderzxyzzyabc", "Nessyzx", "wonderlandqzx", "thex", "dogyy"})
        words.push_back(w);
    std::mt19937 rng(29);
    std::string text;
    for (int k = 0; k < 4500; ++k) {
        std::string w = words[rng() % words.size()];
        if (rng() % 4 == 0) w = rng() % 2 ? capitalize(w) : to_upper(w);
        text += w;
        text += rng() % 5 ? " " : rng() % 2 ? ", " : "\n";
    }
    struct Seen {
        const WordIndex* m;
        size_t keys = 0, non_keys = 0, wrong = 0;
    };
    auto check = [](void* context, const char* text, const TokenSpan* spans, size_t count) {
        Seen& seen = *static_cast<Seen*>(context);
        for (size_t k = 0; k < count; ++k) {
            if (spans[k].vocab_index == TokenSpan::NOT_LOOKED_UP) continue;
            const std::string word(text + spans[k].word_pos, spans[k].word_len);
            const int expected = vocab_index_of(*seen.m, to_lower(word));
            seen.wrong += spans[k].vocab_index != expected;
            ++(expected >= 0 ? seen.keys : seen.non_keys);
        }
    };
    for (int round = 0; round < 2; ++round) {  // the second time, from the caches of recent answers
        Seen seen{&m};
        tokenize_into(text, m, TokenSink{&seen, check});
        EXPECT_EQ(seen.wrong, 0u) << round;
        EXPECT_GT(seen.keys, 1000u) << round;
        EXPECT_GT(seen.non_keys, 50u) << round;
    }
}

// The prefix search is bounded by the longest key; on runs of letters that
// hit keys of many lengths it must cut exactly like the unbounded search.
TEST(TokenizerVocab, BoundedSplitMatchesUnboundedSearch) {
    std::mt19937 rng(5);
    std::vector<std::string> keys = {"q", "bb"};
    for (int i = 0; i < 60; ++i) {
        std::string k = random_bytes(rng, "abc", 7);
        if (k.size() >= 3) keys.push_back(k);
    }
    keys.push_back("abcabcabcabcabcabcab");  // one long key, 20 bytes
    const WordIndex m = make_index(keys);
    for (int i = 0; i < 500; ++i) {
        std::string word = random_bytes(rng, "aabbccqAB", 60);
        if (rng() % 4 == 0) word += "abcabcabcabcabcabcab";
        if (word.size() <= 3 || m.count(to_lower(word))) continue;
        ASSERT_EQ(tokenize(word, m), reference_tokenize(word, m)) << "word: " << word;
    }
}

// The tokenizer finds raw tokens 64 bytes at a time; runs of every class
// that end just before, at and just after those boundaries, that fill whole
// blocks, and texts whose length is a multiple of 64 (or one off) must cut
// exactly as the byte-by-byte scanner does, with no map and with a map whose
// keys (one of 100 bytes) make long words split into long pieces.
TEST(TokenizerVocab, RunsAcrossBlockBoundariesMatchReference) {
    const WordIndex none;
    const WordIndex m = make_index({std::string(100, 'q'), "qqq", "q q", "ab", "abab", "a", ". .", "!"});
    const std::vector<size_t> run_lengths = {1, 2, 3, 62, 63, 64, 65, 66, 127, 128, 129, 200};
    const std::vector<std::string> fills = {"q", "a", "b", "Q", "7", ".", "!", " ", "\t", "\n", "\xC3"};
    std::mt19937 rng(13);
    for (int i = 0; i < 400; ++i) {
        std::string text;
        const int runs = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < runs; ++k) {
            const size_t len = rng() % 3 == 0 ? run_lengths[rng() % run_lengths.size()] : 1 + rng() % 4;
            const std::string& fill = fills[rng() % fills.size()];
            for (size_t j = 0; j < len; ++j) text += fill;
        }
        // Every fourth text is cut or padded to a length of 64 k - 1, 64 k or 64 k + 1.
        if (i % 4 == 0) text.resize((text.size() / 64 + 1) * 64 + rng() % 3 - 1, (i / 4) % 2 ? ' ' : 'q');
        ASSERT_EQ(tokenize(text, none), raw_tokenize(text)) << "text: " << text;
        ASSERT_EQ(tokenize(text, m), reference_tokenize(text, m)) << "text: " << text;
    }
}

// What tokenize keeps about one map (its keys, longest key, phrases) must not
// be applied to another map, even one built at the same address with as many
// keys, nor to a map that has grown since.
TEST(TokenizerVocab, FollowsTheMapInUse) {
    auto tokens_with = [](const std::vector<std::string>& keys, const std::string& text) {
        const WordIndex m = make_index(keys);
        return tokenize(text, m).second;
    };
    EXPECT_EQ(tokens_with({"abcd"}, "abcdxyz"), (Tokens{{"abcd", ""}, {"xyz", ""}}));
    EXPECT_EQ(tokens_with({"abcdxy"}, "abcdxyz"), (Tokens{{"abcdxy", ""}, {"z", ""}}));
    EXPECT_EQ(tokens_with({"xyz"}, "abcdxyz"), (Tokens{{"abcd", ""}, {"xyz", ""}}));
    EXPECT_EQ(tokens_with({"of the"}, "of the"), (Tokens{{"of the", ""}}));
    EXPECT_EQ(tokens_with({"in the"}, "of the"), (Tokens{{"of", " "}, {"the", ""}}));

    WordIndex m = make_index({"abc"});
    EXPECT_EQ(tokenize("abcdefgh", m).second, (Tokens{{"abc", ""}, {"defgh", ""}}));
    m.emplace("abcdefg", 7);  // an index outside 0 .. size-1 is allowed too
    EXPECT_EQ(tokenize("abcdefgh", m).second, (Tokens{{"abcdefg", ""}, {"h", ""}}));

    const std::string text = " Hello, wonderful world!\n";
    EXPECT_EQ(tokenize(text, WordIndex{}), raw_tokenize(text));
}

namespace {

// padded_vocab_indices_in of the words, laid one after another in one buffer
// and followed by eight bytes that are not zero, so an answer that reads
// past a word's end (into the next word or the padding) shows.
std::vector<int> padded_indices(const WordIndex& m, const std::vector<std::string_view>& words) {
    std::string buffer;
    for (const std::string_view w : words) buffer += w;
    buffer += "QQQQQQQQ";
    std::vector<std::string_view> placed;
    size_t offset = 0;
    for (const std::string_view w : words) {
        placed.emplace_back(buffer.data() + offset, w.size());
        offset += w.size();
    }
    std::vector<int> found(words.size(), -2);
    padded_vocab_indices_in(vocab_keys(m), placed.data(), placed.size(), found.data());
    return found;
}

}  // namespace

// vocab_index_of answers with the map's own value for exactly that key: keys
// whose values are not their position (out of order, repeated, negative or
// beyond the size) keep those values, phrases are keys like any other, and
// neither case folding nor prefixes make a key.
TEST(TokenizerVocab, IndexOfKeyComesFromTheMap) {
    const WordIndex m = {{"dog", 2}, {"of the", 0}, {"the", 1}, {"ness", 7},     {"abc", 2},
                         {"x", -5},  {"new york", 3}, {"", 4}, {"padding9", 1000}};
    const std::vector<std::pair<std::string, int>> cases = {
        {"dog", 2},     {"of the", 0}, {"the", 1},   {"ness", 7},  {"abc", 2},      {"x", -5},
        {"new york", 3}, {"", 4},      {"padding9", 1000}, {"Dog", -1}, {"do", -1}, {"dogs", -1},
        {"of", -1},     {"new  york", -1}, {"y", -1}};
    for (const auto& [word, index] : cases) EXPECT_EQ(vocab_index_of(m, word), index) << word;

    // The same answers when the words are looked up together, in several
    // groups, the last one partly filled.
    std::vector<std::string_view> words;
    std::vector<int> expected;
    for (int round = 0; round < 5; ++round) {
        for (const auto& [word, index] : cases) {
            words.push_back(word);
            expected.push_back(index);
        }
    }
    std::vector<int> found(words.size(), -2);
    vocab_indices_in(vocab_keys(m), words.data(), words.size(), found.data());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(padded_indices(m, words), expected);

    // Another map at another address: its values, not those cached for `m`.
    const WordIndex other = make_index({"the", "dog"});
    EXPECT_EQ(vocab_index_of(other, "dog"), 1);
    EXPECT_EQ(vocab_index_of(other, "ness"), -1);
    EXPECT_EQ(vocab_index_of(m, "dog"), 2);
}

// After a text is tokenized, its words are answered from what the tokenizer
// learnt about them: still the map's own values (a key of value -1 included,
// which the tokenizer keeps whole as a key), -1 for the words that are not
// keys, and the longest words, past what is kept, from the map. A word
// differing from one just met only by zero bytes after it is another word.
TEST(TokenizerVocab, IndexOfWordsJustTokenized) {
    const std::string long19 = "abcdefghijklmnopqrs", long20 = long19 + "t";
    const WordIndex m = {{"wonders", -1}, {"wonder", 7}, {"land", 3},  {"landmark", 4},
                         {long19, 9},     {long20, 11},  {"xy", 5}};
    const std::string text =
        "Wonder land wonders wonderss landxyz Landmark " + long19 + " " + long20 + " " + long20 + "u";
    const Tokens expected = {{"Wonder", " "}, {"land", " "}, {"wonders", " "}, {"wonders", ""}, {"s", " "},
                             {"land", ""},    {"xyz", " "},  {"Landmark", " "}, {long19, " "}, {long20, " "},
                             {long20, ""},    {"u", ""}};
    const std::vector<std::pair<std::string, int>> cases = {
        {"wonder", 7},         {"land", 3},     {"wonders", -1}, {"wonderss", -1},
        {"landxyz", -1},       {"landmark", 4}, {long19, 9},     {long20, 11},
        {long20 + "u", -1},    {"wond", -1},    {"Wonder", -1},  {"xy", 5},
        {std::string("land\0", 5), -1}, {std::string("landmark\0", 9), -1}};
    for (int round = 0; round < 2; ++round) {  // the second time, the words are known
        EXPECT_EQ(tokenize(text, m).second, expected) << round;
        for (const auto& [word, index] : cases) EXPECT_EQ(vocab_index_of(m, word), index) << word << " " << round;
        // The grouped lookup answers alike, cached words and others mixed.
        std::vector<std::string_view> words;
        std::vector<int> expected_indices;
        for (const auto& [word, index] : cases) {
            words.push_back(word);
            expected_indices.push_back(index);
        }
        std::vector<int> indices(words.size());
        vocab_indices_in(vocab_keys(m), words.data(), words.size(), indices.data());
        EXPECT_EQ(indices, expected_indices) << round;
        EXPECT_EQ(padded_indices(m, words), expected_indices) << round;
    }
}

// A key table made from the keys in order of value answers as one made from
// the map; a vector that does not describe the map (another size, or other
// first or last keys) is not used.
TEST(TokenizerVocab, PreparedKeyTableAnswersAsTheMap) {
    const std::vector<std::string> keys = {"one of the", "one of", "of the", "new york", "dog", "ness", "abc", "the"};
    const std::string text = "One of the dogs of the New York abcness ran.";
    const WordIndex reference = make_index(keys);
    const Tokens expected = tokenize(text, reference).second;
    const std::vector<std::vector<std::string>> vectors = {
        keys, {"the", "of the"}, {"x", "one of", "of the", "new york", "dog", "ness", "abc", "y"}};
    for (const auto& vector : vectors) {
        const WordIndex m = make_index(keys);
        prepare_key_table(m, vector);
        EXPECT_EQ(tokenize(text, m).second, expected) << vector.size();
        for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(vocab_index_of(m, keys[i]), static_cast<int>(i)) << keys[i];
        EXPECT_EQ(vocab_index_of(m, "x"), -1);
    }
}
