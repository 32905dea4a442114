/*
 * Tests the vocabulary builder and the compiled-in word list it falls back on. Each build fixes a
 * global order: the built-in phrases, then any common words the list holds, then the affixes, then
 * the remaining list entries, lower-cased, trimmed and without repeats, then "padding<index>"
 * fillers up to a multiple of 32 entries. Word-list cases write a file into a per-test folder and
 * capture the size lines sent to stderr. Embedded cases build the default vocabulary once per
 * suite and check its layout, its index map, and the key table the tokenizer makes from it. A
 * final group checks the compiled-in list on its own.
 */
#include "vocab.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "embedded_assets.h"
#include "tokenizer.h"
#include "tokenizer.h"

namespace {

namespace fs = std::filesystem;

// The built-in tables in their fixed order: they take the first global
// indices, so their order is part of the compressed format.
const std::vector<std::string> PHRASES = {
    "of the", "in the", "to the", "on the", "and the", "for the", "to be", "it is",
    "that the", "with the", "at the", "by the", "from the", "this is", "will be",
    "he is", "she is", "los angeles", "san francisco", "hong kong", "new york",
    "united states", "one of", "out of", "as a", "in a", "for a", "to a", "with a",
    "of his", "in his", "to his", "and his", "for his", "he has", "has been",
    "have been",
};
// Common words go after the phrases only when the word list contains them; an empty list yields
// none of them, so the affixes then start at index 37.
const std::vector<std::string> WORDS = {
    "the", "be", "to", "of", "and", "a", "in", "that", "have", "i",
    "it", "for", "not", "on", "with", "he", "as", "you", "do", "at",
    "this", "but", "his", "by", "from", "they", "we", "say", "her", "she",
    "or", "an", "will", "my", "one", "all", "would", "there", "their", "what",
};
// Affixes follow the common words and are present even when the list lacks them, as the empty-file
// case shows.
const std::vector<std::string> AFFIXES = {
    "ing", "ed", "ly", "tion", "ment", "ness", "able", "ible", "ous", "ist",
    "ism", "ity", "ers", "est", "pre", "pro", "dis", "mis", "un", "re",
};

// Printed after the quoted path when the builder falls back; an empty path prints as two bare
// quotes.
const std::string NOT_FOUND_TAIL = "' not found on disk. Loading embedded vocabulary chunks from binary...\n";

// Expected stderr size lines; the expert count is always printed as 32, and expert_size is the
// ceiling of total_words over 32.
std::string stats_lines(int total_words, int expert_size) {
    return "Loaded " + std::to_string(total_words) + " unique tokens (including N-Grams).\n" +
           "Experts: 32 | Capacity/Exp: " + std::to_string(expert_size) + "\n";
}

// Copies count entries starting at from; callers keep from + count within v.
std::vector<std::string> slice(const std::vector<std::string>& v, size_t from, size_t count) {
    return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + count)};
}

// A built vocabulary together with everything the build wrote to stderr.
struct BuildResult {
    VocabData vd;
    std::string err;
};

// Capture must begin before the build so its messages land in the buffer; GetCapturedStderr ends
// the capture and returns the text.
BuildResult build_capturing_stderr(const std::string& path) {
    testing::internal::CaptureStderr();
    VocabData vd = load_and_partition_wordlist(path);
    return {std::move(vd), testing::internal::GetCapturedStderr()};
}

// Every entry maps to its own position (no entry repeats).
void expect_indexed_in_place(const VocabData& vd) {
    // Equal sizes hold only if no two entries share a key, because a repeat leaves one map entry
    // for two positions.
    ASSERT_EQ(vd.vocab_to_idx.size(), vd.vocab.size());
    for (size_t i = 0; i < vd.vocab.size(); ++i) {
        auto it = vd.vocab_to_idx.find(vd.vocab[i]);
        ASSERT_NE(it, vd.vocab_to_idx.end()) << vd.vocab[i];
        ASSERT_EQ(it->second, static_cast<int>(i)) << vd.vocab[i];
    }
}

// Word-list files written into a private temporary folder.
class VocabBuilder : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and separate tests out of each
        // other's folders.
        dir_ = fs::temp_directory_path() /
               ("tokpak_vocab_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write_list(const std::string& content) {
        fs::path path = dir_ / "words.txt";
        // Binary mode writes "\r\n" byte for byte, so the trimming cases see the carriage returns
        // the test wrote.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    fs::path dir_;
};

TEST_F(VocabBuilder, EmptyFileGivesBuiltinsThenFiller) {
    BuildResult r = build_capturing_stderr(write_list(""));
    // 37 phrases plus 20 affixes make 57; rounding up to 64 (2 × 32) gives expert_size 2 and seven
    // fillers.
    EXPECT_EQ(r.err, stats_lines(57, 2));
    EXPECT_EQ(r.vd.expert_count, 32);
    EXPECT_EQ(r.vd.expert_size, 2);
    ASSERT_EQ(r.vd.vocab.size(), 64u);
    EXPECT_EQ(slice(r.vd.vocab, 0, 37), PHRASES);
    EXPECT_EQ(slice(r.vd.vocab, 37, 20), AFFIXES);
    // Fillers are named by their own global index, so the first is padding57.
    EXPECT_EQ(slice(r.vd.vocab, 57, 7),
              (std::vector<std::string>{"padding57", "padding58", "padding59", "padding60", "padding61",
                                        "padding62", "padding63"}));
    expect_indexed_in_place(r.vd);
}

TEST_F(VocabBuilder, LowerCasesAndKeepsFirstOccurrence) {
    BuildResult r = build_capturing_stderr(write_list("Zebra\napple\nZEBRA\nThe\nthe\nTHE\nApple\nMIXED\n"));
    // 57 built-ins plus "the", "zebra", "apple" and "mixed" make 61; every later case-variant
    // repeat is dropped.
    EXPECT_EQ(r.err, stats_lines(61, 2));
    // "the" is a common word, so it moves in front of the affixes.
    EXPECT_EQ(r.vd.vocab[37], "the");
    EXPECT_EQ(slice(r.vd.vocab, 38, 20), AFFIXES);
    // Entries not built in keep the order of their first occurrence in the file.
    EXPECT_EQ(slice(r.vd.vocab, 58, 3), (std::vector<std::string>{"zebra", "apple", "mixed"}));
    expect_indexed_in_place(r.vd);
}

TEST_F(VocabBuilder, TrimsCrAndSpacesButNotTabs) {
    // CRLF line ends, trailing CR/space mixes, blank lines, tabs at both ends,
    // inner spaces, and a last line without a line feed.
    BuildResult r = build_capturing_stderr(
        write_list("  alpha  \r\nbeta\r\r\n\tgamma\ndelta\t\n   \n\n\r\nhello   World\neps \r \n x y "));
    // Seven entries survive: spaces and CRs at both ends are trimmed, blank and whitespace-only
    // lines are skipped, and tabs and inner spaces stay.
    EXPECT_EQ(r.err, stats_lines(64, 2));
    ASSERT_EQ(r.vd.vocab.size(), 64u);
    EXPECT_EQ(slice(r.vd.vocab, 57, 7), (std::vector<std::string>{"alpha", "beta", "\tgamma", "delta\t",
                                                                "hello   world", "eps", "x y"}));
}

TEST_F(VocabBuilder, BuiltinEntriesOfTheListMoveToTheFront) {
    // "united states" and "ness" are already built in, so only "zeta" is new: 57 + 1 = 58.
    BuildResult r = build_capturing_stderr(write_list("zeta\nUnited States\nness\n"));
    EXPECT_EQ(r.err, stats_lines(58, 2));
    EXPECT_EQ(slice(r.vd.vocab, 0, 37), PHRASES);
    EXPECT_EQ(slice(r.vd.vocab, 37, 20), AFFIXES);
    EXPECT_EQ(r.vd.vocab[57], "zeta");
    expect_indexed_in_place(r.vd);
}

TEST_F(VocabBuilder, FillerPadsToMultipleOf32) {
    struct Case {
        int lines, total, expert_size;
    };
    // Zero lines give 57, padded to 64. Seven lines fill 64 exactly with no filler. Eight lines
    // give 65, which rounds up to 96 (expert_size 3) with 31 fillers.
    for (Case c : {Case{0, 57, 2}, Case{7, 64, 2}, Case{8, 65, 3}}) {
        std::string content;
        // Lines are "worda", "wordb" and so on, none of which is a built-in.
        for (int i = 0; i < c.lines; ++i) content += "word" + std::string(1, static_cast<char>('a' + i)) + "\n";
        BuildResult r = build_capturing_stderr(write_list(content));
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(r.err, stats_lines(c.total, c.expert_size));
        ASSERT_EQ(r.vd.vocab.size(), static_cast<size_t>(32 * c.expert_size));
        // Fillers start right after the last real entry.
        for (size_t i = c.total; i < r.vd.vocab.size(); ++i) EXPECT_EQ(r.vd.vocab[i], "padding" + std::to_string(i));
    }
}

TEST_F(VocabBuilder, ListEntryCollidingWithFillerMapsToLaterPosition) {
    // Eleven list entries plus 57 built-ins make 68, padded to 96, so a filler at index 70 also
    // reads "padding70".
    BuildResult r = build_capturing_stderr(
        write_list("w1\nw2\nw3\npadding70\nw5\nw6\nw7\nw8\nw9\nw10\nw11"));
    EXPECT_EQ(r.err, stats_lines(68, 3));
    ASSERT_EQ(r.vd.vocab.size(), 96u);
    EXPECT_EQ(r.vd.vocab[60], "padding70");
    EXPECT_EQ(r.vd.vocab[67], "w11");
    for (size_t i = 68; i < 96; ++i) EXPECT_EQ(r.vd.vocab[i], "padding" + std::to_string(i));
    // The later filler position wins the shared key, so the map has 95 keys for 96 positions.
    EXPECT_EQ(r.vd.vocab_to_idx.at("padding70"), 70);
    EXPECT_EQ(r.vd.vocab_to_idx.size(), 95u);
}

// The map's nodes live in an arena shared by the map's allocator: copies and
// moves of the map must keep their entries after the original is gone, and
// a moved map stays usable for changes.
TEST_F(VocabBuilder, MapCopiesAndMovesKeepTheirEntries) {
    WordIndex copy_assigned;
    WordIndex copy_then_moved;
    WordIndex moved;
    {
        BuildResult r = build_capturing_stderr(write_list("zeta\nalpha\n"));
        // Copies and moves are made inside the block so they must outlive the original map, which
        // dies at the closing brace.
        copy_assigned = r.vd.vocab_to_idx;
        WordIndex copied(r.vd.vocab_to_idx);
        copy_then_moved = std::move(copied);
        moved = std::move(r.vd.vocab_to_idx);
    }
    for (const WordIndex* m : {&copy_assigned, &copy_then_moved, &moved}) {
        // "zeta" and "alpha" take 57 and 58, and fillers run through 63, so each map holds 64
        // keys.
        EXPECT_EQ(m->size(), 64u);
        EXPECT_EQ(m->at("zeta"), 57);
        EXPECT_EQ(m->at("padding63"), 63);
    }
    moved.erase("zeta");
    // A key longer than any inline string, followed by a rehash, checks that the moved map can
    // still allocate and relink its nodes.
    moved.emplace("a much longer key than any inline string", 99);
    moved.rehash(1000);
    EXPECT_EQ(moved.at("a much longer key than any inline string"), 99);
    EXPECT_EQ(moved.count("zeta"), 0u);
    EXPECT_EQ(moved.at("alpha"), 58);
}

// A path that names no readable file falls back to the embedded list and says so.
TEST_F(VocabBuilder, UnreadablePathFallsBackToEmbeddedList) {
    // A missing file and a directory both count as unreadable, so both fall back to the embedded
    // list.
    for (const fs::path& path : {dir_ / "missing.txt", dir_}) {
        BuildResult r = build_capturing_stderr(path.string());
        // The embedded build adds 63010 real entries; 63010 / 32 rounds up to 1970, giving 63040
        // positions.
        EXPECT_EQ(r.err, "'" + path.string() + NOT_FOUND_TAIL + stats_lines(63010, 1970)) << path;
        EXPECT_EQ(r.vd.vocab.size(), 63040u) << path;
    }
}

// The vocabulary the system runs with, built once for the suite.
class VocabEmbedded : public testing::Test {
protected:
    // The suite's tests share one build through this pointer, which is freed once after the last
    // of them.
    static void SetUpTestSuite() { result_ = new BuildResult(build_capturing_stderr("")); }
    static void TearDownTestSuite() {
        delete result_;
        result_ = nullptr;
    }
    static BuildResult* result_;
};
BuildResult* VocabEmbedded::result_ = nullptr;

TEST_F(VocabEmbedded, WritesThreeLinesForEmptyPath) {
    EXPECT_EQ(result_->err,
              "'' not found on disk. Loading embedded vocabulary chunks from binary...\n"
              "Loaded 63010 unique tokens (including N-Grams).\n"
              "Experts: 32 | Capacity/Exp: 1970\n");
}

TEST_F(VocabEmbedded, GeometryAndOrder) {
    const VocabData& vd = result_->vd;
    EXPECT_EQ(vd.expert_count, 32);
    EXPECT_EQ(vd.expert_size, 1970);
    ASSERT_EQ(vd.vocab.size(), 63040u);
    EXPECT_EQ(slice(vd.vocab, 0, 37), PHRASES);
    // Every common word is in the embedded list, so all 40 sit between the phrases (0–36) and the
    // affixes (77–96).
    EXPECT_EQ(slice(vd.vocab, 37, 40), WORDS);
    EXPECT_EQ(slice(vd.vocab, 77, 20), AFFIXES);
    // "was", "is", "had" and "which" come from the list's first 30 entries, then come the first
    // six non-built-in entries that follow them.
    EXPECT_EQ(slice(vd.vocab, 97, 10), (std::vector<std::string>{"was", "is", "had", "which", "him", "were",
                                                                 "are", "so", "me", "de"}));
    // The last real entry is not a filler; fillers take only indices 63010 to 63039.
    EXPECT_EQ(vd.vocab[63009].rfind("padding", 0), std::string::npos);
    for (size_t i = 63010; i < 63040; ++i) EXPECT_EQ(vd.vocab[i], "padding" + std::to_string(i));
    expect_indexed_in_place(vd);
}

// The tokenizer's key table made from the vocabulary in order (as the module
// makes it) gives every entry its index in the map.
TEST_F(VocabEmbedded, KeyTableFromTheVocabularyGivesTheMapIndices) {
    const VocabData& vd = result_->vd;
    // The table is built from the vocabulary in its own order before any lookup.
    prepare_key_table(vd.vocab_to_idx, vd.vocab);
    for (const std::string& entry : vd.vocab) ASSERT_EQ(vocab_index_of(vd.vocab_to_idx, entry), vd.vocab_to_idx.at(entry)) << entry;
    // Lookup does not lower-case, so "The" is not found; "padding63040" is one past the last
    // filler.
    EXPECT_EQ(vocab_index_of(vd.vocab_to_idx, "The"), -1);
    EXPECT_EQ(vocab_index_of(vd.vocab_to_idx, "padding63040"), -1);
}

// The key table compiled into the library is, array for array, the one built
// at run time from the same vocabulary in order (as prepare_key_table builds
// it), so the build wrote every table out faithfully.
TEST_F(VocabEmbedded, CompiledKeyTableIsTheOneBuiltFromTheVocabulary) {
    const VocabData& vd = result_->vd;
    const CompiledVocabulary* compiled = compiled_vocabulary();
    ASSERT_NE(compiled, nullptr);
    KeyTableStorage storage;
    const KeyTable built = key_table_in_order(storage, vd.vocab);
    const KeyTable& c = compiled->keys;

    EXPECT_EQ(c.key_set.bytes, built.key_set.bytes);
    EXPECT_TRUE(std::ranges::equal(c.key_set.starts, built.key_set.starts));
    EXPECT_TRUE(std::ranges::equal(c.key_set.values, built.key_set.values));
    EXPECT_EQ(c.key_set.mask, built.key_set.mask);
    // Slots are compared by tag and key only.
    EXPECT_TRUE(std::ranges::equal(c.key_set.slots, built.key_set.slots, [](const KeySlot& a, const KeySlot& b) {
        return a.tag == b.tag && a.key == b.key;
    }));
    EXPECT_EQ(c.prefix_filter.mask, built.prefix_filter.mask);
    EXPECT_TRUE(std::ranges::equal(c.prefix_filter.words, built.prefix_filter.words));
    EXPECT_EQ(c.phrase_table.mask, built.phrase_table.mask);
    EXPECT_TRUE(std::ranges::equal(c.phrase_table.slots, built.phrase_table.slots,
                                   [](const PhraseSlot& a, const PhraseSlot& b) {
                                       return a.chain == b.chain && a.start == b.start && a.len == b.len;
                                   }));
    EXPECT_EQ(c.max_key_len, built.max_key_len);
    EXPECT_EQ(c.single_byte_key, built.single_byte_key);
    EXPECT_EQ(c.phrase_count, built.phrase_count);
    EXPECT_EQ(c.phrase_heads.bits, built.phrase_heads.bits);
    // The compiled table carries its own copy of the size lines and geometry, which must match the
    // run-time build.
    EXPECT_EQ(compiled->size_report, stats_lines(63010, 1970));
    EXPECT_EQ(compiled->expert_count, vd.expert_count);
    EXPECT_EQ(compiled->expert_size, vd.expert_size);
}

// A vocabulary that differs from the embedded one in a single entry, the
// first and last entries and the size included, gets a key table of its own.
TEST_F(VocabEmbedded, KeyTableOfAnAlmostEmbeddedVocabularyIsItsOwn) {
    std::vector<std::string> vocab = result_->vd.vocab;
    const std::string replaced = vocab[5000];
    // The map is rebuilt by hand so that index 5000 holds the new word and the replaced word has
    // no entry.
    vocab[5000] = "zzqx";
    WordIndex m;
    m.reserve(vocab.size());
    for (size_t i = 0; i < vocab.size(); ++i) m.emplace(vocab[i], static_cast<int>(i));
    prepare_key_table(m, vocab);
    // Finding "zzqx" and missing the old word shows that lookups use a table made for this
    // vocabulary.
    EXPECT_EQ(vocab_index_of(m, "zzqx"), 5000);
    EXPECT_EQ(vocab_index_of(m, replaced), -1);
    EXPECT_EQ(vocab_index_of(m, vocab[0]), 0);
}

// The compiled-in word list itself.
const std::vector<std::string> MULTI_WORD = {
    "hello world", "comprehensive overview detailing", "united states",
    "one of the actors", "sisters and brothers", "hello there", "i don't know",
    "let me know", "i want to", "do you want", "i have to", "a lot of",
    "i am going", "are you okay", "what are you", "i will be", "one of the",
    "out of the", "going to be", "i think i", "it is a", "how are you",
    "talk to you", "i love you", "what do you", "to do with", "as well as",
    "be able to", "i need to", "thank you for", "i mean i", "on the way",
    "be right back", "can you please", "at the same", "the end of",
    "is going to", "would like to", "to be a", "it was a", "i don't think",
    "you want to", "if you want", "i just wanted", "a bit of", "as soon as",
    "we need to", "you have to", "are we going", "i was just", "in front of",
};

std::string joined_chunks() {
    std::string text;
    // A null chunk is reported and skipped so the rest still concatenate; each chunk is also
    // capped at 16000 bytes.
    for (const char* chunk : EMBEDDED_VOCAB_CHUNKS) {
        EXPECT_NE(chunk, nullptr);
        if (chunk == nullptr) continue;
        EXPECT_LE(std::strlen(chunk), 16000u);
        text += chunk;
    }
    return text;
}

std::vector<std::string> split_at_line_feeds(const std::string& text) {
    std::vector<std::string> entries;
    size_t start = 0;
    // Each line feed ends one entry; the text after the last line feed is kept even when empty, so
    // "a\n" gives {"a", ""}, which the length check then rejects.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        entries.push_back(text.substr(start, end - start));
    entries.push_back(text.substr(start));
    return entries;
}

// True for "padding" followed by one or more digits only: "padding12" qualifies, while "padding"
// and "padding1x" do not.
bool is_filler_form(const std::string& e) {
    return e.size() > 7 && e.rfind("padding", 0) == 0 &&
           e.find_first_not_of("0123456789", 7) == std::string::npos;
}

TEST(VocabWordList, MeetsTheVocabularyRequirements) {
    const std::vector<std::string> entries = split_at_line_feeds(joined_chunks());
    // 62971 list entries, less 1 phrase, 40 words and 17 affixes already built in, plus 97
    // built-ins, give 63010.
    ASSERT_EQ(entries.size(), 62971u);
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()).size(), entries.size()) << "repeated entries";

    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string& e = entries[i];
        // Only the multi-word block starting at index 5037 may hold spaces and apostrophes.
        const bool multi_word = i >= 5037 && i < 5037 + MULTI_WORD.size();
        ASSERT_TRUE(e.size() >= 1 && e.size() <= 32) << i;
        ASSERT_EQ(e.find_first_not_of(multi_word ? "abcdefghijklmnopqrstuvwxyz '" : "abcdefghijklmnopqrstuvwxyz"),
                  std::string::npos)
            << i << " " << e;
        // No real entry may look like a filler, since it would then share a key with a padding
        // position.
        ASSERT_FALSE(is_filler_form(e)) << e;
    }
    EXPECT_EQ(slice(entries, 5037, MULTI_WORD.size()), MULTI_WORD);

    const std::vector<std::string> first30 = {
        "the", "of", "and", "to", "a", "in", "that", "i", "was", "he", "his", "with", "is", "it", "for",
        "as", "had", "you", "not", "be", "on", "at", "by", "her", "which", "have", "or", "from", "this", "but"};
    EXPECT_EQ(slice(entries, 0, 30), first30);

    std::set<std::string> builtin(WORDS.begin(), WORDS.end());
    builtin.insert(AFFIXES.begin(), AFFIXES.end());
    std::vector<std::string> next_plain;
    // Built-ins are skipped to find the first six entries placed after "was", "is", "had" and
    // "which" in the built vocabulary.
    for (size_t i = 30; i < entries.size() && next_plain.size() < 6; ++i)
        if (!builtin.contains(entries[i])) next_plain.push_back(entries[i]);
    EXPECT_EQ(next_plain, (std::vector<std::string>{"him", "were", "are", "so", "me", "de"}));

    const std::set<std::string> present(entries.begin(), entries.end());
    for (const std::string& w : WORDS) EXPECT_TRUE(present.contains(w)) << w;
    for (const std::string& a : AFFIXES) {
        // These three affixes come only from the built-in table, not from the list.
        const bool absent = a == "ible" || a == "ity" || a == "ers";
        EXPECT_EQ(present.contains(a), !absent) << a;
    }
    for (const std::string& p : PHRASES) EXPECT_EQ(present.contains(p), p == "united states") << p;
    // Bare "padding" is allowed because it has no digits, so no filler can share its key.
    EXPECT_TRUE(present.contains("padding"));
}

// The embedded list is used without lower-casing or dropping repeats (it has
// neither upper case nor repeats, as checked above); the same text read from
// a file goes through both steps and must give the same vocabulary.
TEST_F(VocabBuilder, EmbeddedListReadFromFileGivesTheSameVocabulary) {
    const BuildResult embedded = build_capturing_stderr("");
    // The same text read from a file goes through lower-casing, trimming and removal of repeats,
    // yet must give identical entries and indices.
    const BuildResult from_file = build_capturing_stderr(write_list(joined_chunks()));
    EXPECT_EQ(from_file.err, stats_lines(63010, 1970));
    EXPECT_EQ(from_file.vd.vocab, embedded.vd.vocab);
    EXPECT_EQ(from_file.vd.vocab_to_idx, embedded.vd.vocab_to_idx);
    EXPECT_EQ(from_file.vd.expert_size, embedded.vd.expert_size);
}

}  // namespace
