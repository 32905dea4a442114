#include "codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------------ helpers

TransitionMatrix ones(int n) { return TransitionMatrix(n, std::vector<int>(n, 1)); }

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string repeat(const std::string& s, size_t times) {
    std::string out;
    out.reserve(s.size() * times);
    for (size_t i = 0; i < times; ++i) out += s;
    return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Position of the first byte where a and b differ (the shorter length when one
// is a prefix of the other), for failure messages that do not dump megabytes.
size_t first_difference(const std::string& a, const std::string& b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<size_t>(ia - a.begin());
}

std::string read_binary(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The shared data folder: the environment variable wins over the build-time path.
fs::path shared_dir() {
    if (const char* env = std::getenv("TOKPAK_SHARED_DIR"); env != nullptr && *env != '\0') return env;
#ifdef TOKPAK_SHARED_DIR
    return TOKPAK_SHARED_DIR;
#else
    return {};
#endif
}

// The built-in vocabulary and router, built once for the whole test program
// (the builder prints its progress lines to stderr).
struct Engine {
    VocabData vd;
    TransitionMatrix matrix;
};

const Engine& engine() {
    static const Engine e = [] {
        Engine built;
        built.vd = load_and_partition_wordlist("");
        built.matrix = load_router("", 32);
        return built;
    }();
    return e;
}

std::vector<uint8_t> engine_compress(const std::string& text) {
    const Engine& e = engine();
    return compress_adaptive_moe(text, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count, e.vd.expert_size);
}

std::string engine_decompress(const std::vector<uint8_t>& packed) {
    const Engine& e = engine();
    return decompress_adaptive_moe(packed, e.vd.vocab, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count,
                                   e.vd.expert_size);
}

// A ten-entry vocabulary cut into experts of 4: expert 0 holds "the",
// "new york", "of", "and"; expert 1 "42", "cat", "dog", "end"; expert 2 "a",
// "zoo". The router starts from a 32 x 32 matrix of ones.
struct SmallVocab {
    std::vector<std::string> vocab{"the", "new york", "of", "and", "42", "cat", "dog", "end", "a", "zoo"};
    WordIndex index;
    int expert_count = 32;
    int expert_size = 4;
    TransitionMatrix matrix = ones(32);

    SmallVocab() { reindex(); }

    // The map made again from `vocab`, after entries are changed.
    void reindex() {
        index.clear();
        for (size_t i = 0; i < vocab.size(); ++i) index.emplace(vocab[i], static_cast<int>(i));
    }

    std::vector<uint8_t> compress(const std::string& text) const {
        return compress_adaptive_moe(text, index, matrix, expert_count, expert_size);
    }
    std::string decompress(const std::vector<uint8_t>& packed) const {
        return decompress_adaptive_moe(packed, vocab, index, matrix, expert_count, expert_size);
    }
};

// The nine models of the stream format with their starting tables, kept here
// independently of the codec so that a wrong table in the codec shows up.
struct RecordModels {
    AdaptiveModel tag{std::vector<int>{8, 1, 1, 1}};
    AdaptiveModel casing{std::vector<int>{8, 1, 1, 1}};
    AdaptiveModel expert;
    AdaptiveModel spacing{std::vector<int>{8, 2, 1}};
    AdaptiveModel chars{256};
    AdaptiveModel local_idx_bits{std::vector<int>{1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1}};
    AdaptiveModel dist_bits{32};
    AdaptiveModel len_bits{32};
    AdaptiveModel char_len_bits{std::vector<int>{1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2, 1, 1, 1, 1}};

    explicit RecordModels(int expert_count) : expert(expert_count) {}
};

// Line feeds and tabs written as escapes, so record descriptions stay on one line.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// What a stream holds, read record by record:
//   "tag<t> e<expert> i<local index> c<casing code or -> '<word>' '<spacing>'"
//   "lit '<bytes>' '<spacing>'"
//   "copy d<distance> l<length>"
struct ReadStream {
    uint64_t token_count = 0;
    std::string leading_ws;
    std::vector<std::string> records;
    std::string text;  // the leading whitespace and every rebuilt token
};

std::string read_spacing_field(ANSDecoder& dec, RecordModels& m) {
    const int kind = dec.read_adaptive(m.spacing);
    if (kind == 0) return " ";
    if (kind == 1) return "";
    std::string sp;
    const int len = read_number(dec, m.char_len_bits);
    for (int k = 0; k < len; ++k) sp.push_back(static_cast<char>(dec.read_adaptive(m.chars)));
    return sp;
}

// Reads a stream of the small vocabulary field by field in the format's
// order, tracking the router exactly as both codec sides do. The payload must
// be used up exactly (the decoder ends in state 1 with every byte read), so a
// symbol too many or too few written by the compressor fails the test.
ReadStream read_records(const std::vector<uint8_t>& packed, const SmallVocab& sv) {
    ReadStream out;
    size_t ptr = 0;
    out.token_count = decode_varint(packed, ptr);
    const uint64_t lead_len = decode_varint(packed, ptr);
    out.leading_ws.assign(packed.begin() + static_cast<std::ptrdiff_t>(ptr),
                          packed.begin() + static_cast<std::ptrdiff_t>(ptr + lead_len));
    ptr += lead_len;
    const std::vector<uint8_t> payload(packed.begin() + static_cast<std::ptrdiff_t>(ptr), packed.end());
    ANSDecoder dec(payload);
    RecordModels m(sv.expert_count);
    TransitionMatrix matrix = sv.matrix;
    int prev_expert = 0;
    std::vector<Token> tokens;

    while (tokens.size() < out.token_count) {
        const int predicted = predict_next_expert(prev_expert, matrix);
        const int tag = dec.read_adaptive(m.tag);
        if (tag == 3) {
            const int dist = read_number(dec, m.dist_bits);
            const int length = read_number(dec, m.len_bits);
            out.records.push_back("copy d" + std::to_string(dist) + " l" + std::to_string(length));
            if (dist < 1 || static_cast<size_t>(dist) > tokens.size() || length < 1) {
                ADD_FAILURE() << "copy outside the tokens read so far";
                return out;
            }
            const size_t start = tokens.size() - static_cast<size_t>(dist);
            for (int k = 0; k < length; ++k) {
                const Token copied = tokens[start + static_cast<size_t>(k)];
                const int e = get_actual_expert(copied.first, sv.index, sv.expert_size);
                update_transition_matrix(prev_expert, e, matrix);
                prev_expert = e;
                tokens.push_back(copied);
            }
        } else if (tag == 2) {
            const int len = read_number(dec, m.char_len_bits);
            std::string word;
            for (int k = 0; k < len; ++k) word.push_back(static_cast<char>(dec.read_adaptive(m.chars)));
            const std::string spacing = read_spacing_field(dec, m);
            out.records.push_back("lit '" + escaped(word) + "' '" + escaped(spacing) + "'");
            update_transition_matrix(prev_expert, LITERAL_EXPERT, matrix);
            prev_expert = LITERAL_EXPERT;
            tokens.emplace_back(word, spacing);
        } else {
            const int expert = tag == 0 ? predicted : dec.read_adaptive(m.expert);
            const int local = read_number(dec, m.local_idx_bits);
            const size_t global = static_cast<size_t>(expert) * static_cast<size_t>(sv.expert_size) +
                                  static_cast<size_t>(local);
            if (global >= sv.vocab.size()) {
                ADD_FAILURE() << "vocabulary index " << global << " out of range";
                return out;
            }
            std::string word = sv.vocab[global];
            int casing = -1;
            if (to_lower(word) != to_upper(word)) {
                casing = dec.read_adaptive(m.casing);
                if (casing == 1) word = capitalize(word);
                if (casing == 2) word = to_upper(word);
                if (casing == 3) word = to_title(word);
            }
            const std::string spacing = read_spacing_field(dec, m);
            out.records.push_back("tag" + std::to_string(tag) + " e" + std::to_string(expert) + " i" +
                                  std::to_string(local) + " c" + (casing < 0 ? "-" : std::to_string(casing)) +
                                  " '" + word + "' '" + escaped(spacing) + "'");
            update_transition_matrix(prev_expert, expert, matrix);
            prev_expert = expert;
            tokens.emplace_back(word, spacing);
        }
    }
    EXPECT_EQ(dec.ptr, payload.size()) << "payload bytes left unread";
    EXPECT_EQ(dec.x, 1u) << "payload holds symbols that were not read";
    out.text = detokenize(out.leading_ws, tokens);
    return out;
}

// Writes hand-made payloads with the stream's models, for streams that no
// compressor makes.
struct RecordWriter {
    RecordModels m;
    ANSStream stream;

    explicit RecordWriter(int expert_count) : m(expert_count) {}

    void literal(const std::string& word, int spacing_kind) {
        stream.write_adaptive(m.tag, 2);
        write_number(stream, static_cast<int>(word.size()), m.char_len_bits);
        for (unsigned char c : word) stream.write_adaptive(m.chars, c);
        stream.write_adaptive(m.spacing, spacing_kind);
    }
    // Tag 0 (expert < 0) or tag 1 with the local index; casing and spacing
    // follow only when the caller adds them.
    void vocab_word(int expert, int local) {
        stream.write_adaptive(m.tag, expert < 0 ? 0 : 1);
        if (expert >= 0) stream.write_adaptive(m.expert, expert);
        write_number(stream, local, m.local_idx_bits);
    }
    void casing(int code) { stream.write_adaptive(m.casing, code); }
    void spacing(int kind) { stream.write_adaptive(m.spacing, kind); }
    void copy(int dist, int length) {
        stream.write_adaptive(m.tag, 3);
        write_number(stream, dist, m.dist_bits);
        write_number(stream, length, m.len_bits);
    }
    std::vector<uint8_t> frame(uint64_t token_count, const std::string& leading_ws = "") const {
        return concat({encode_varint(token_count), encode_varint(leading_ws.size()), bytes_of(leading_ws),
                       stream.finalize()});
    }
};

// Calls the finder the way the compressor does: once per step start, skipping
// the tokens that a match covers. Returns the result of every call.
std::vector<std::optional<MatchResult>> walk_as_compressor(const std::vector<Token>& tokens, LZCache& cache) {
    std::vector<std::optional<MatchResult>> results;
    for (int i = 0; i < static_cast<int>(tokens.size());) {
        results.push_back(find_best_token_match(tokens, i, cache, 2000000, 128, 32));
        i += results.back() ? results.back()->length : 1;
    }
    return results;
}

// Tokens with the given words, each followed by one space.
std::vector<Token> spaced(const std::vector<std::string>& words) {
    std::vector<Token> out;
    for (const auto& w : words) out.emplace_back(w, " ");
    return out;
}

}  // namespace

// ------------------------------------------------------------ match finder

TEST(CodecMatchFinder, RepeatedTokenAsTheCompressorCallsIt) {
    const std::vector<Token> tokens = spaced({"the", "the", "the", "the"});
    LZCache cache;
    const auto results = walk_as_compressor(tokens, cache);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[0]);
    ASSERT_TRUE(results[1]);
    EXPECT_EQ(results[1]->dist, 1);
    EXPECT_EQ(results[1]->length, 1);
    // Candidates 1 (run of 1) and 0 (run of 2, stopping before position 2).
    ASSERT_TRUE(results[2]);
    EXPECT_EQ(results[2]->dist, 2);
    EXPECT_EQ(results[2]->length, 2);
    // Only step starts are recorded; position 3 was covered by the copy.
    const PositionChain& chain = cache.at("the");
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain.at(0), 0);
    EXPECT_EQ(chain.at(1), 1);
    EXPECT_EQ(chain.at(2), 2);
}

TEST(CodecMatchFinder, OtherSpacingIsNoMatchButIsRecorded) {
    const std::vector<Token> tokens{{"the", " "}, {"the", ""}, {"the", "  "}};
    LZCache cache;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(find_best_token_match(tokens, i, cache, 2000000, 128, 32)) << i;
    EXPECT_EQ(cache.at("the").size(), 3u);
}

TEST(CodecMatchFinder, WindowReachesExactlyTwoMillionTokensBack) {
    // "w" at 0, 2,000,000 and 2,000,001; never-recorded filler between.
    constexpr int WINDOW = 2000000;
    std::vector<Token> tokens(WINDOW + 2, Token{"x", ""});
    tokens[0] = tokens[WINDOW] = tokens[WINDOW + 1] = Token{"w", " "};

    LZCache near;
    EXPECT_FALSE(find_best_token_match(tokens, 0, near, WINDOW, 128, 32));
    const auto found = find_best_token_match(tokens, WINDOW, near, WINDOW, 128, 32);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->dist, WINDOW);
    EXPECT_EQ(found->length, 1);

    LZCache far;
    EXPECT_FALSE(find_best_token_match(tokens, 0, far, WINDOW, 128, 32));
    EXPECT_FALSE(find_best_token_match(tokens, WINDOW + 1, far, WINDOW, 128, 32));
    // The position out of the window was dropped; only the new one remains.
    ASSERT_EQ(far.at("w").size(), 1u);
    EXPECT_EQ(far.at("w").front(), WINDOW + 1);
}

TEST(CodecMatchFinder, ChainKeepsTheNewest128Positions) {
    // Position 0 and 129 are "w" + line feed, everything between "w" + space,
    // so position 129 can only match position 0.
    std::vector<Token> tokens(130, Token{"w", " "});
    tokens[0] = tokens[129] = Token{"w", "\n"};
    for (int recordings : {128, 129}) {
        SCOPED_TRACE(recordings);
        LZCache cache;
        for (int i = 0; i < recordings; ++i) find_best_token_match(tokens, i, cache, 2000000, 128, 32);
        EXPECT_EQ(cache.at("w").size(), 128u);
        // A wider chain limit for the query, so only the cap can hide position 0.
        const auto match = find_best_token_match(tokens, 129, cache, 2000000, 1000, 32);
        if (recordings == 128) {
            ASSERT_TRUE(match);
            EXPECT_EQ(match->dist, 129);
        } else {
            EXPECT_FALSE(match);
        }
    }
}

TEST(CodecMatchFinder, NearerCandidateWinsTiesOlderOneOnlyWhenLonger) {
    // "a" at 0, 2 and 4; the token after the query decides whether the older
    // candidate (followed by "b") gets the longer run.
    struct Case {
        std::string after_query;
        int dist;
        int length;
    };
    for (const Case& c : {Case{"d", 2, 1}, Case{"b", 4, 2}}) {
        SCOPED_TRACE(c.after_query);
        const std::vector<Token> tokens = spaced({"a", "b", "a", "c", "a", c.after_query});
        LZCache cache;
        find_best_token_match(tokens, 0, cache, 2000000, 128, 32);
        find_best_token_match(tokens, 2, cache, 2000000, 128, 32);
        const auto match = find_best_token_match(tokens, 4, cache, 2000000, 128, 32);
        ASSERT_TRUE(match);
        EXPECT_EQ(match->dist, c.dist);
        EXPECT_EQ(match->length, c.length);
    }
}

TEST(CodecMatchFinder, RunOf32StopsTheSearchAndIsMeasuredInFull) {
    // An older run of 40 tokens, a newer one of `newer_len`, then the query.
    struct Case {
        int newer_len;
        bool newer_wins;
    };
    for (const Case& c : {Case{31, false}, Case{32, true}, Case{35, true}}) {
        SCOPED_TRACE(c.newer_len);
        std::vector<std::string> pattern;
        for (int k = 0; k < 40; ++k) pattern.push_back("p" + std::to_string(k));
        std::vector<std::string> words(pattern);
        words.push_back("sep-older");
        const int newer_pos = static_cast<int>(words.size());
        words.insert(words.end(), pattern.begin(), pattern.begin() + c.newer_len);
        words.push_back("sep-newer");
        const int query = static_cast<int>(words.size());
        words.insert(words.end(), pattern.begin(), pattern.end());
        words.push_back("end");
        const std::vector<Token> tokens = spaced(words);

        LZCache cache;
        find_best_token_match(tokens, 0, cache, 2000000, 128, 32);
        find_best_token_match(tokens, newer_pos, cache, 2000000, 128, 32);
        const auto match = find_best_token_match(tokens, query, cache, 2000000, 128, 32);
        ASSERT_TRUE(match);
        EXPECT_EQ(match->dist, c.newer_wins ? query - newer_pos : query);
        EXPECT_EQ(match->length, c.newer_wins ? c.newer_len : 40);
    }
}

// ------------------------------------------------------ stream and records

TEST(CodecStream, EmptyTextAndWhitespaceOnly) {
    const SmallVocab sv;
    EXPECT_TRUE(sv.compress("").empty());
    EXPECT_EQ(sv.decompress({}), "");
    const std::vector<uint8_t> ws{0x00, 0x04, 0x20, 0x20, 0x20, 0x0A, 0x01, 0x01};
    EXPECT_EQ(sv.compress("   \n"), ws);
    EXPECT_EQ(sv.decompress(ws), "   \n");
}

TEST(CodecStream, ZeroTokensDecodeToLeadingWhitespaceWhateverFollows) {
    const SmallVocab sv;
    const std::vector<uint8_t> header{0x00, 0x03, ' ', '\t', '\n'};
    const std::vector<std::vector<uint8_t>> payloads{{}, {0x01, 0x01}, {0x00}, {0x09, 0xFF, 0xFF}};
    for (const auto& payload : payloads) {
        EXPECT_EQ(sv.decompress(concat({header, payload})), " \t\n") << payload.size() << " payload bytes";
    }
}

TEST(CodecRecords, CompressorWritesTheExpectedRecords) {
    struct Case {
        std::string text;
        std::vector<std::string> records;
        // Matrix entries [row][column] = value changed from the all-ones start.
        std::vector<std::array<int, 3>> matrix_changes = {};
    };
    const std::vector<Case> cases = {
        // Casing codes 0 to 3; the phrase is one token with title case.
        {"the The THE New York",
         {"tag0 e0 i0 c0 'the' ' '", "tag0 e0 i0 c1 'The' ' '", "tag0 e0 i0 c2 'THE' ' '",
          "tag0 e0 i1 c3 'New York' ''"}},
        // A literal moves the router to row 31, which here predicts expert 0;
        // row 0 would predict 31 after the literal's transition.
        {"tHe the", {"lit 'tHe' ' '", "tag0 e0 i0 c0 'the' ''"}, {{31, 0, 5}}},
        // The first word is predicted from row 0.
        {"cat", {"tag0 e1 i1 c0 'cat' ''"}, {{0, 1, 5}}},
        // A count at the largest int is not raised past it, so it stays row
        // 0's largest (over 1000 in column 1) once the row is halved, and the
        // second "the" is predicted again.
        {"the the",
         {"tag0 e0 i0 c0 'the' ' '", "tag0 e0 i0 c0 'the' ''"},
         {{0, 0, std::numeric_limits<int>::max()}, {0, 1, 1000}}},
        // A repeated token is already a copy; copies never reach into their own output.
        {"the the the the ", {"tag0 e0 i0 c0 'the' ' '", "copy d1 l1", "copy d2 l2"}},
        // Same word, other spacing: a word record, not a copy.
        {"the end. the,",
         {"tag0 e0 i0 c0 'the' ' '", "tag1 e1 i3 c0 'end' ''", "lit '.' ' '", "tag1 e0 i0 c0 'the' ''",
          "lit ',' ''"}},
        // A vocabulary word without letters carries no casing code.
        {"42 the", {"tag1 e1 i0 c- '42' ' '", "tag1 e0 i0 c0 'the' ''"}},
        // Spacing kinds: two spaces and a line feed are spelled out.
        {"of  and\nthe", {"tag0 e0 i2 c0 'of' '  '", "tag0 e0 i3 c0 'and' '\\n'", "tag0 e0 i0 c0 'the' ''"}},
        // Both copied tokens move the router (rows 1 and 2), so row 1 then
        // predicts expert 2 and "dog" needs tag 1.
        {"zoo cat zoo cat dog",
         {"tag1 e2 i1 c0 'zoo' ' '", "tag1 e1 i1 c0 'cat' ' '", "copy d2 l2", "tag1 e1 i2 c0 'dog' ''"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SmallVocab sv;
        for (const auto& [row, col, value] : c.matrix_changes) sv.matrix[row][col] = value;
        const std::vector<uint8_t> packed = sv.compress(c.text);
        const ReadStream rs = read_records(packed, sv);
        EXPECT_EQ(rs.records, c.records);
        EXPECT_EQ(rs.text, c.text);
        EXPECT_EQ(sv.decompress(packed), c.text);
    }
}

// A new word's casing code, whether it has one, and its lower-case form
// (which finds it in the vocabulary) are worked out from the bytes at the
// word's start, read one way when 16 bytes of text follow that start and
// another way near the text's end. The word's record is the same either
// way: here each word opens a text, once alone and once followed by 20
// more bytes of letters of both cases. Words of 16 and 17 bytes sit at the edge of the first way.
TEST(CodecRecords, WordRecordDoesNotDependOnTheTextAfterIt) {
    SmallVocab sv;
    sv.vocab.push_back("abcdefghijklmnop");
    sv.vocab.push_back("abcdefghijklmnopq");
    sv.reindex();
    struct Case {
        std::string word;
        std::string record;  // its record, opening the text
    };
    const std::vector<Case> cases = {
        {"the", "tag0 e0 i0 c0 'the' ' '"},
        {"The", "tag0 e0 i0 c1 'The' ' '"},
        {"THE", "tag0 e0 i0 c2 'THE' ' '"},
        {"tHe", "lit 'tHe' ' '"},
        {"New York", "tag0 e0 i1 c3 'New York' ' '"},
        {"nEW yORK", "lit 'nEW yORK' ' '"},
        {"42", "tag1 e1 i0 c- '42' ' '"},
        {"Abcdefghijklmnop", "tag1 e2 i2 c1 'Abcdefghijklmnop' ' '"},
        {"ABCDEFGHIJKLMNOP", "tag1 e2 i2 c2 'ABCDEFGHIJKLMNOP' ' '"},
        {"abcdefghijklmnoP", "lit 'abcdefghijklmnoP' ' '"},
        {"Abcdefghijklmnopq", "tag1 e2 i3 c1 'Abcdefghijklmnopq' ' '"},
        {"abcdefghijklmnopQ", "lit 'abcdefghijklmnopQ' ' '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        for (const std::string& after : {std::string(" "), std::string(" QxqXQxqXQxqXQxqXQxqX")}) {
            const std::string text = c.word + after;
            const std::vector<uint8_t> packed = sv.compress(text);
            const ReadStream rs = read_records(packed, sv);
            ASSERT_FALSE(rs.records.empty());
            EXPECT_EQ(rs.records.front(), c.record) << after.size() << " bytes after the word";
            EXPECT_EQ(sv.decompress(packed), text);
        }
    }
}

TEST(CodecRecords, CopiesReachOnlyTheWordsNewest128Steps) {
    // "p q r" comes twice; between, `steps` steps of the word "p", each
    // followed by a word of its own so that it is a step of its own (and five
    // more come first, so the word has more than 128 steps when the first
    // "p q r" drops out). With 127 steps between, the first "p q r" is among
    // the word's newest 128 steps and is copied whole; with 128 it is not,
    // and the last "p" copies what its live steps give. The steps between go
    // through another pair ("p s") or the same one ("p q t"), so both what
    // limits a word's steps and what limits a pair's are reached.
    struct Case {
        std::string between;
        int steps;
        std::vector<std::string> last_records;  // after the last word of its own
    };
    const std::vector<Case> cases = {
        {"p s", 127, {"copy d384 l3"}},
        {"p s", 128, {"copy d3 l1", "copy d387 l2"}},
        {"p q t", 127, {"copy d511 l3"}},
        {"p q t", 128, {"copy d4 l2", "copy d515 l1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.between + " x" + std::to_string(c.steps));
        std::string text;
        for (int k = 0; k < 5; ++k) text += "p s v" + std::to_string(k) + " ";
        text += "p q r ";
        for (int k = 0; k < c.steps; ++k) text += c.between + " u" + std::to_string(k) + " ";
        text += "p q r ";
        SmallVocab sv;
        const std::vector<uint8_t> packed = sv.compress(text);
        const ReadStream rs = read_records(packed, sv);
        ASSERT_GT(rs.records.size(), c.last_records.size());
        const std::vector<std::string> last(rs.records.end() - static_cast<std::ptrdiff_t>(c.last_records.size()),
                                            rs.records.end());
        EXPECT_EQ(last, c.last_records);
        EXPECT_EQ(sv.decompress(packed), text);
    }
}

// The compressor's match finder keeps its own index of earlier steps (by
// the pair of tokens a step starts with, a pair's only step kept apart from
// the blocks of pairs with more); whatever it keeps, every step must get the
// answer of find_best_token_match called the way the compressor calls it.
// Texts of a few words repeat pairs once, twice and hundreds of times, and
// give words more than 128 steps; each ends in a run of one repeated token,
// so that the last steps' pairs reach past the end of the text.
TEST(CodecRecords, CopiesAreTheReferenceFindersAnswers) {
    struct Case {
        int words;   // distinct words drawn
        int tokens;  // tokens drawn before the closing run
        int run;     // repeats of the last word closing the text
    };
    const std::vector<Case> cases = {{2, 300, 0}, {3, 3000, 1}, {5, 2000, 2}, {12, 4000, 3}, {40, 3000, 5}};
    uint64_t state = 12345;
    auto next_random = [&state](uint64_t below) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % below;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.words) + " words, " + std::to_string(c.tokens) + " tokens");
        std::string text;
        std::string last;
        for (int k = 0; k < c.tokens + c.run; ++k) {
            if (k < c.tokens) last = "w" + std::to_string(next_random(static_cast<uint64_t>(c.words)));
            // A line feed now and then makes a second token of the same word.
            text += last + (next_random(7) == 0 ? "\n" : " ");
        }
        const SmallVocab sv;
        const std::vector<uint8_t> packed = sv.compress(text);
        const ReadStream rs = read_records(packed, sv);
        std::vector<std::string> copies;
        for (const std::string& r : rs.records) copies.push_back(r.rfind("copy", 0) == 0 ? r : "-");

        LZCache cache;
        std::vector<std::string> expected;
        for (const auto& match : walk_as_compressor(tokenize(text, sv.index).second, cache)) {
            expected.push_back(match ? "copy d" + std::to_string(match->dist) + " l" + std::to_string(match->length)
                                     : "-");
        }
        ASSERT_EQ(copies.size(), expected.size());
        for (size_t k = 0; k < copies.size(); ++k) ASSERT_EQ(copies[k], expected[k]) << "record " << k;
    }
}

TEST(CodecRecords, HeaderCountsTokensAndKeepsLeadingWhitespace) {
    const SmallVocab sv;
    const std::string text = "\n\t the the the the ";
    const ReadStream rs = read_records(sv.compress(text), sv);
    EXPECT_EQ(rs.token_count, 4u);
    EXPECT_EQ(rs.leading_ws, "\n\t ");
    EXPECT_EQ(rs.text, text);
}

TEST(CodecDecompress, HandMadeStreams) {
    const SmallVocab sv;
    // A copy of distance 1 and length 3 after one token repeats it three times.
    RecordWriter overlap(sv.expert_count);
    overlap.literal("ab", 0);
    overlap.copy(1, 3);
    EXPECT_EQ(sv.decompress(overlap.frame(4, "  ")), "  ab ab ab ab ");

    // The casing code alone decides the written form of a vocabulary word.
    const std::vector<std::pair<int, std::string>> forms{{0, "new york"}, {1, "New york"}, {2, "NEW YORK"},
                                                        {3, "New York"}};
    for (const auto& [code, expected] : forms) {
        RecordWriter w(sv.expert_count);
        w.vocab_word(-1, 1);
        w.casing(code);
        w.spacing(1);
        EXPECT_EQ(sv.decompress(w.frame(1)), expected) << code;
    }

    // Only a word with a letter has a casing code: "42" (index 4) lies
    // between "and" and "cat", which have one. Read from the entries' string
    // objects, and from a kept cache's table of their bytes.
    RecordWriter mixed(sv.expert_count);
    mixed.vocab_word(-1, 3);
    mixed.casing(1);
    mixed.spacing(0);
    mixed.vocab_word(1, 0);
    mixed.spacing(0);
    mixed.vocab_word(-1, 1);
    mixed.casing(2);
    mixed.spacing(1);
    const std::vector<uint8_t> packed = mixed.frame(3);
    EXPECT_EQ(sv.decompress(packed), "And 42 CAT");
    VocabularyCache cache;
    EXPECT_EQ(decompress_adaptive_moe(packed.data(), packed.size(), sv.vocab, sv.index, sv.matrix, sv.expert_count,
                                      sv.expert_size, cache),
              "And 42 CAT");
}

// Copies read the records of earlier copies that are still waiting to be
// expanded: a short copy from tokens all waiting, one from tokens partly
// expanded and partly waiting, and a long copy overlapping its own output.
// The last case copies a 40-byte token 5000 times, so its copy is expanded
// in pieces and the text grows while long tokens are being written.
TEST(CodecDecompress, CopiesOfCopiesNotYetExpanded) {
    const SmallVocab sv;
    struct Step {
        std::string literal;  // a literal with one space, or empty for a copy
        int dist = 0;
        int length = 0;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string expected;
    };
    const std::string long_word(40, 'x');
    std::string long_expected;
    for (int k = 0; k < 5001; ++k) long_expected += long_word + " ";
    const std::vector<Case> cases{
        {"source all waiting", {{"a"}, {"b"}, {"", 2, 2}, {"", 2, 2}}, "a b a b a b "},
        {"source partly waiting", {{"a"}, {"b"}, {"", 1, 1}, {"", 3, 3}}, "a b b a b b "},
        {"long, overlapping", {{"a"}, {"b"}, {"", 1, 1}, {"", 3, 6}}, "a b b a b b a b b "},
        {"long tokens past the room", {{long_word}, {"", 1, 5000}}, long_expected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordWriter w(sv.expert_count);
        uint64_t tokens = 0;
        for (const Step& step : c.steps) {
            if (step.literal.empty()) {
                w.copy(step.dist, step.length);
                tokens += static_cast<uint64_t>(step.length);
            } else {
                w.literal(step.literal, 0);
                ++tokens;
            }
        }
        EXPECT_EQ(sv.decompress(w.frame(tokens)), c.expected);
    }
}

// A first record of no bytes, on a fresh thread: no buffers are kept from
// earlier calls, so the decoder's own room is all there is.
TEST(CodecDecompress, EmptyFirstRecordOnAFreshThread) {
    const SmallVocab sv;
    RecordWriter w(sv.expert_count);
    w.literal("", 1);
    w.literal("x", 0);
    w.copy(2, 2);
    const std::vector<uint8_t> stream = w.frame(4);
    std::string text;
    std::thread([&] { text = sv.decompress(stream); }).join();
    EXPECT_EQ(text, "x x ");
}

// A copied token moves the router to its word's own expert, not the one its
// record was coded with: here a literal "cat" (coded as the literal expert
// 31) is copied, so the router moves 31 -> 1 and then predicts expert 1
// ("42" at local index 0). Taking the copy as expert 31 would predict 31
// (index out of range) or, with row 31 leaning to expert 0, "the".
TEST(CodecDecompress, CopiedLiteralThatIsAVocabularyWordMovesTheRouterToItsExpert) {
    for (const int row31_col0 : {1, 5}) {
        SCOPED_TRACE(row31_col0);
        SmallVocab sv;
        sv.matrix[31][0] = row31_col0;
        RecordWriter w(sv.expert_count);
        w.literal("cat", 0);
        w.copy(1, 1);
        w.vocab_word(-1, 0);
        w.spacing(1);
        EXPECT_EQ(sv.decompress(w.frame(3)), "cat cat 42");
    }
}

// A copied vocabulary word moves the router to the expert of its word as
// get_actual_expert finds it, which need not be the expert its record was
// coded with: an entry repeated at another index (the map keeps the first),
// or an entry with an upper-case letter (looked up lower-cased, so not found:
// the literal expert). The first record names its expert; the copy then
// decides the row the last, predicted word (local index 0) comes from.
//
// The same holds when the caller keeps the entries found settled between
// calls (VocabularyCache): only the plain entry is settled, and an entry
// settled for one vocabulary counts for nothing with another.
TEST(CodecDecompress, CopiedVocabularyWordMovesTheRouterToItsWordsExpert) {
    struct Case {
        const char* name;
        std::string entry;  // put at index 7 (expert 1, local 3)
        int row;            // row whose column `column` gets a count of 5
        int column;
        std::string expected;
    };
    // Repeated "of" (also at index 2): the copy moves 1 -> 0, and row 0
    // leans to expert 2 ("a"). "Zed": the copy moves 1 -> 31, and row 31
    // leans to expert 0 ("the"). Taking either copy as expert 1 would stay
    // at 1 ("42", whose missing casing code leaves the payload misread).
    // "end", a plain entry: the copy stays at 1, and row 1 leans to 2.
    const Case cases[] = {
        {"plain entry", "end", 1, 2, "end end a"},
        {"repeated entry", "of", 0, 2, "of of a"},
        {"upper-case entry", "Zed", 31, 0, "Zed Zed the"},
    };
    // All vocabularies stay alive at their own addresses: the codec's
    // per-thread copy of a map's keys is made again for a map at another
    // address, not for one changed in place.
    std::deque<SmallVocab> vocabularies;
    for (const Case& c : cases) {
        SmallVocab& sv = vocabularies.emplace_back();
        sv.vocab[7] = c.entry;
        sv.reindex();
        sv.matrix[static_cast<size_t>(c.row)][static_cast<size_t>(c.column)] = 5;
    }
    RecordWriter w(32);
    w.vocab_word(1, 3);
    w.casing(0);
    w.spacing(0);
    w.copy(1, 1);
    w.vocab_word(-1, 0);
    w.casing(0);
    w.spacing(1);
    const std::vector<uint8_t> packed = w.frame(3);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        const SmallVocab& sv = vocabularies[k];
        EXPECT_EQ(read_records(packed, sv).text, c.expected);
        EXPECT_EQ(sv.decompress(packed), c.expected);
    }
    VocabularyCache cache;
    for (int round = 0; round < 2; ++round) {
        for (size_t k = 0; k < std::size(cases); ++k) {
            const Case& c = cases[k];
            SCOPED_TRACE(std::string(c.name) + ", settled entries kept, round " + std::to_string(round));
            const SmallVocab& sv = vocabularies[k];
            for (int call = 0; call < 2; ++call)
                EXPECT_EQ(decompress_adaptive_moe(packed.data(), packed.size(), sv.vocab, sv.index, sv.matrix,
                                                  sv.expert_count, sv.expert_size, cache),
                          c.expected);
            EXPECT_EQ(cache.vocab, &sv.vocab);
            EXPECT_EQ((cache.settled.at(0) >> 7) & 1, k == 0 ? 1u : 0u);
        }
    }
}

// Two records of one entry with an upper-case letter, cased differently, can
// have different experts as copied tokens: "McX" as capitalized ("Mcx") is
// the key "mcx" of expert 1, as written ("McX", no casing code) a literal.
// A copy of both must move the router 1 -> 1, then 1 -> 31, so that the last,
// predicted word comes from row 31 (leaning to expert 0, "the"); checking
// only the entry's first record would take the second as expert 1 too.
TEST(CodecDecompress, CopiedRecordsOfOneUpperCaseEntryEachKeepTheirExpert) {
    SmallVocab sv;
    sv.vocab[6] = "mcx";
    sv.vocab[7] = "McX";
    sv.reindex();
    sv.matrix[31][0] = 5;
    RecordWriter w(sv.expert_count);
    w.vocab_word(1, 3);
    w.casing(1);
    w.spacing(0);
    w.vocab_word(1, 3);
    w.casing(0);
    w.spacing(0);
    w.copy(2, 2);
    w.vocab_word(-1, 0);
    w.casing(0);
    w.spacing(1);
    const std::string expected = "Mcx McX Mcx McX the";
    EXPECT_EQ(read_records(w.frame(5), sv).text, expected);
    EXPECT_EQ(sv.decompress(w.frame(5)), expected);
}

// ------------------------------------------------------------ bad input

TEST(CodecGeometry, RefusedByBothSides) {
    const SmallVocab sv;
    const std::vector<uint8_t> packed = sv.compress("the cat sat");
    TransitionMatrix ragged = ones(32);
    ragged[7].pop_back();
    struct Case {
        const char* what;
        TransitionMatrix matrix;
        int expert_count;
        int expert_size;
    };
    const Case cases[] = {
        {"matrix 31 x 31", ones(31), 32, 4},
        {"matrix 33 x 33", ones(33), 32, 4},
        {"one row short", ragged, 32, 4},
        {"expert_size 0", ones(32), 32, 0},
        {"expert_size 32769", ones(32), 32, 32769},
        {"expert_count 31", ones(31), 31, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(compress_adaptive_moe("the cat sat", sv.index, c.matrix, c.expert_count, c.expert_size),
                     std::invalid_argument);
        EXPECT_THROW(decompress_adaptive_moe(packed, sv.vocab, sv.index, c.matrix, c.expert_count, c.expert_size),
                     std::invalid_argument);
    }
    // The largest size a local index can carry is accepted.
    SmallVocab wide;
    wide.expert_size = 32768;
    EXPECT_EQ(wide.decompress(wide.compress("The new york cat")), "The new york cat");
}

TEST(CodecDecompress, CorruptStreamsAreRejected) {
    const SmallVocab sv;  // ten entries, experts of 4: expert 2 ends at index 9
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
    };
    std::vector<Case> cases;
    {
        RecordWriter w(sv.expert_count);
        w.vocab_word(2, 3);  // global index 11
        cases.push_back({"global index past the vocabulary", w.frame(1)});
    }
    {
        RecordWriter w(sv.expert_count);
        w.vocab_word(-1, 5);  // predicted expert 0, local index beyond expert_size
        cases.push_back({"local index not below expert_size", w.frame(1)});
    }
    {
        RecordWriter w(sv.expert_count);
        w.literal("x", 1);
        w.copy(0, 1);
        cases.push_back({"copy distance 0", w.frame(2)});
    }
    {
        RecordWriter w(sv.expert_count);
        w.literal("x", 1);
        w.copy(2, 1);
        cases.push_back({"copy distance past the tokens so far", w.frame(2)});
    }
    {
        RecordWriter w(sv.expert_count);
        w.literal("x", 1);
        w.copy(1, 2);
        cases.push_back({"copy longer than the token count allows", w.frame(2)});
    }
    {
        RecordWriter w(sv.expert_count);
        w.literal("x", 0);
        w.literal("x", 0);  // the match finder would have sent a copy
        cases.push_back({"word record repeating the word record before it", w.frame(2)});
    }
    {
        RecordWriter w(sv.expert_count);
        w.literal("x", 0);
        w.copy(1, 1);
        w.literal("x", 0);
        cases.push_back({"word record repeating a copy of one token", w.frame(3)});
    }
    {
        RecordWriter w(sv.expert_count);
        w.literal("", 1);
        w.copy(1, 65);
        cases.push_back({"more empty tokens than a compressor appends", w.frame(66)});
    }
    {
        RecordWriter w(sv.expert_count);
        w.literal("x", 1);
        std::vector<uint8_t> stream = w.frame(1);
        stream.push_back(0);  // a byte the decoder never reads
        cases.push_back({"payload bytes left over", stream});
    }
    cases.push_back({"header count wider than 32 bits", concat({encode_varint(1ULL << 32), {0x00, 0x01, 0x01}})});
    cases.push_back({"payload byte count 0", {0x01, 0x00, 0x00, 0x01}});
    cases.push_back({"payload byte count 9", {0x01, 0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            sv.decompress(c.stream);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("corrupt"), std::string::npos) << e.what();
        }
    }
}

// Records that leave the coder's state and read position as they were: a
// payload ends in state 1, and a predicted word at local index 0 with casing
// 0 and one space, read in state 1, leaves it there. With row 0 leaning to
// expert 1 and row 1 to expert 0 the predicted words alternate ("42",
// "the"), so none repeats the token before it. Only the first record (the
// first use of local index 0, whose frequency is then 1) moves the state to
// 1, so a stream of n such records ends with n - 1 unchanged ones: up to 256
// of them in a row decode, one more is damage.
TEST(CodecDecompress, RecordsLeavingTheStateUnchanged) {
    SmallVocab sv;
    sv.matrix[0][1] = 5;
    sv.matrix[1][0] = 5;
    for (const int records : {2, 257, 258, 400}) {
        SCOPED_TRACE(records);
        RecordWriter w(sv.expert_count);
        std::string text;
        for (int k = 0; k < records; ++k) {
            w.vocab_word(-1, 0);
            if (k % 2 == 1) w.casing(0);
            w.spacing(0);
            text += k % 2 == 1 ? "the " : "42 ";
        }
        const std::vector<uint8_t> stream = w.frame(static_cast<uint64_t>(records));
        if (records <= 257) {
            EXPECT_EQ(sv.decompress(stream), text);
        } else {
            try {
                sv.decompress(stream);
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "corrupt tokpak stream: records decode from nothing");
            }
        }
    }
}

// Payloads opening with a state of 0 and whole words after it. Such a state
// marks damage, but the first record still decodes on: its first refill
// takes words until the state reaches 2^31 (not just one), and which error
// that record raises, if any, follows from the words taken. A decoder that
// took one word there the fast way decodes other symbols and fails with
// another message.
TEST(CodecDecompress, OpeningStateOfZeroTakesWordsTheSlowWay) {
    struct Case {
        std::vector<uint8_t> stream;
        const char* message;
    };
    const std::vector<Case> cases{
        // 23 tokens; a one-byte state of 0, one word, one byte more.
        {{0x17, 0x00, 0x01, 0x00, 0x6e, 0x9b, 0xdb, 0xf3, 0x2d}, "the payload does not decode"},
        // 12 tokens; a two-byte state of 0, four words and three bytes more.
        {{0x0c, 0x00, 0x02, 0x00, 0x00, 0x0b, 0x04, 0x03, 0xdd, 0xef, 0x50, 0xef, 0xad, 0xf7, 0x7d, 0x9c, 0xe2,
          0x4e, 0x2c, 0x8d, 0xeb, 0x02, 0xea, 0xe6},
         "vocabulary index out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            engine_decompress(c.stream);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("corrupt tokpak stream: ") + c.message);
        }
    }
}

// A thread's decompressions reuse one another's buffers. A call that fails
// half way leaves them full; the calls after it must see none of that.
TEST(CodecDecompress, CallsAfterAFailedCallStartClean) {
    std::string text;
    for (int k = 0; k < 300; ++k) text += "The cat and the dog, number " + std::to_string(k % 17) + ".\n";
    const std::vector<uint8_t> packed = engine_compress(text);
    const std::vector<uint8_t> cut(packed.begin(), packed.end() - 6);
    EXPECT_THROW(engine_decompress(cut), std::invalid_argument);
    EXPECT_EQ(engine_decompress(engine_compress("a b")), "a b");
    EXPECT_EQ(engine_decompress(packed), text);
}

// A thread's compressions reuse one another's buffers (larger or smaller
// than the next call needs): each stream must come out as a fresh thread,
// with no buffers kept, makes it.
TEST(CodecCompress, StreamsDoNotDependOnEarlierCalls) {
    std::string long_text;
    for (int k = 0; k < 20000; ++k)
        long_text += "Word" + std::to_string(k % 911) + " and the " + std::to_string(k % 37) + (k % 5 ? " " : ".\n");
    std::string other_text;
    for (int k = 0; k < 3000; ++k) other_text += "Zebra " + std::to_string(k * 7 % 1301) + ", quietly\t";
    const std::vector<std::string> texts{long_text, "a b", other_text, long_text, "The end."};
    std::vector<std::vector<uint8_t>> fresh(texts.size());
    for (size_t k = 0; k < texts.size(); ++k) std::thread([&] { fresh[k] = engine_compress(texts[k]); }).join();
    for (size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(engine_compress(texts[k]), fresh[k]) << "text " << k;
    EXPECT_EQ(engine_decompress(fresh[0]), long_text);
}

TEST(CodecDecompress, ImpossibleHeaderLengthsAreLengthErrors) {
    const SmallVocab sv;
    const std::vector<uint8_t> payload{0x01, 0x01};
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases{
        {"lead_len negative", concat({encode_varint(1), encode_varint(0xFFFFFFFFu), {' '}, payload})},
        {"lead_len past the end", concat({encode_varint(1), encode_varint(5), {' ', ' '}})},
        {"word_count negative", concat({encode_varint(0x80000000u), encode_varint(0), payload})},
    };
    for (const auto& [what, stream] : cases) {
        EXPECT_THROW(sv.decompress(stream), std::length_error) << what;
    }
}

// ----------------------------------------------- built-in vocabulary and router

TEST(CodecRoundTrip, ShortTexts) {
    const std::vector<std::string> texts{
        "a", "A", "I", "   \n", "The THE the tHe ThE", "New York new york NEW YORK New york",
        "the the the the ", "the end. the,", "x\ty\r\nz  ", std::string("\0\xff\x80 abc\x01", 8),
        "don't stop-believing 1234567890 _under_score_", "Hello, World! HELLO world.",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(engine_decompress(engine_compress(text)), text) << escaped(text);
    }
}

// A word record may repeat the token just before it: "a\n" comes second in a
// copy of "x a\n", and by then the chain of "a" holds only the newest 128
// steps, all "a " (each after a word seen once), so the next "a\n" has no match.
TEST(CodecRoundTrip, WordRecordRepeatingTheTokenBeforeIt) {
    const SmallVocab sv;
    std::string text = "x a\n";
    for (int k = 0; k < 130; ++k) text += std::string{'z', static_cast<char>('a' + k / 26), static_cast<char>('a' + k % 26)} + " a ";
    text += "x a\na\n";
    EXPECT_EQ(sv.decompress(sv.compress(text)), text);
}

// The decompressor keeps its own router, which must predict as the
// compressor's does through every halving of a row, ties included (the lower
// column wins). No word of the text repeats, so every token is a word record
// whose expert is predicted or coded; every row of the router starts with
// equal large counts in column 0 and in the last column, and the text's
// words favour those two experts, so halvings keep bringing the two level.
// Rows of 35 and 42 counts also have counts past the last multiple of four.
TEST(CodecRoundTrip, RouterPredictionsSurviveHalvingsAndTies) {
    constexpr int EXPERT_SIZE = 1000;
    for (const int expert_count : {32, 35, 42}) {
        SCOPED_TRACE(expert_count);
        std::vector<std::string> vocab;
        WordIndex index;
        for (int i = 0; i < expert_count * EXPERT_SIZE; ++i) {
            std::string word = "q";
            for (int n = i; word.size() < 5; n /= 26) word += static_cast<char>('a' + n % 26);
            vocab.push_back(word);
            index.emplace(word, i);
        }
        TransitionMatrix matrix = ones(expert_count);
        for (std::vector<int>& row : matrix) {
            row.front() += 60;
            row.back() += 60;
        }
        // Experts 0 and expert_count - 1 half of the time; never expert 31,
        // which stands for literals. Each word is the next unused one of its
        // expert.
        std::vector<int> used(static_cast<size_t>(expert_count), 0);
        std::string text;
        uint32_t seed = 12345;
        for (int k = 0; k < 2400; ++k) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t pick = (seed >> 16) % 4;
            int expert = pick == 0 ? 0 : pick == 1 ? expert_count - 1 : static_cast<int>((seed >> 8) % expert_count);
            if (expert == LITERAL_EXPERT) expert = 1;
            const int local = used[static_cast<size_t>(expert)]++;
            ASSERT_LT(local, EXPERT_SIZE);
            text += vocab[static_cast<size_t>(expert * EXPERT_SIZE + local)] + " ";
        }
        const std::vector<uint8_t> packed = compress_adaptive_moe(text, index, matrix, expert_count, EXPERT_SIZE);
        EXPECT_EQ(decompress_adaptive_moe(packed, vocab, index, matrix, expert_count, EXPERT_SIZE), text);
    }
}

TEST(CodecRoundTrip, WordsAndSpacingsBeyondOneRecord) {
    const std::string bang40k(40000, '!');
    const std::vector<std::pair<const char*, std::string>> cases{
        {"word of 40000 bytes", bang40k + " end"},
        {"word of 32767 bytes", "a " + std::string(32767, '#') + " b"},
        {"word of 32768 bytes", "a " + std::string(32768, '#') + " b"},
        {"multi-byte word of 40000 bytes", repeat("\xCE\xB1", 20000)},
        {"long word repeated", bang40k + " " + bang40k + " " + bang40k},
        {"spacing of 40000 bytes", "a" + std::string(40000, ' ') + "b"},
        {"spacing of 32767 bytes", "a" + std::string(32767, '\n') + "b"},
        {"spacing of 32768 bytes", "a" + std::string(32768, '\n') + "b"},
        {"trailing spacing of 40000 bytes", "end" + std::string(40000, '\t')},
        {"leading whitespace of 40000 bytes", std::string(40000, ' ') + "start"},
        {"long word then long spacing", std::string(70000, '?') + std::string(70000, ' ') + "z"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        const std::string back = engine_decompress(engine_compress(text));
        EXPECT_TRUE(back == text) << "sizes " << back.size() << " / " << text.size() << ", first difference at "
                                  << first_difference(back, text);
    }
}

// Repeated runs of distinct words, so that each repeat is one copy of the
// run's length: lengths whose bit length lies past the compressor's usual
// length lanes (128 tokens and more) take another way through the length
// model than short copies.
TEST(CodecRoundTrip, LongCopies) {
    for (int run : {127, 128, 255, 256, 1000, 70000}) {
        SCOPED_TRACE(run);
        std::string passage;
        for (int k = 0; k < run; ++k) passage += "w" + std::to_string(k) + " ";
        const std::string text = "start " + repeat(passage + "| ", 3) + "end";
        const std::string back = engine_decompress(engine_compress(text));
        EXPECT_TRUE(back == text) << "sizes " << back.size() << " / " << text.size() << ", first difference at "
                                  << first_difference(back, text);
    }
}

TEST(CodecConformance, VectorsMatchByteForByte) {
    const fs::path dir = shared_dir() / "vectors";
    ASSERT_TRUE(fs::is_directory(dir)) << "conformance vectors folder missing: " << dir
                                       << " (set TOKPAK_SHARED_DIR)";
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".txt") inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    ASSERT_FALSE(inputs.empty()) << "no NAME.txt files in " << dir;

    for (const fs::path& txt_path : inputs) {
        fs::path tpk_path = txt_path;
        tpk_path.replace_extension(".tpk");
        SCOPED_TRACE(txt_path.filename().string());
        ASSERT_TRUE(fs::exists(tpk_path)) << "missing " << tpk_path;
        const std::string text = read_binary(txt_path);
        const std::string expected = read_binary(tpk_path);

        const std::vector<uint8_t> packed = engine_compress(text);
        const std::string packed_str(packed.begin(), packed.end());
        EXPECT_TRUE(packed_str == expected) << "compressed " << packed_str.size() << " bytes, expected "
                                            << expected.size() << ", first difference at "
                                            << first_difference(packed_str, expected);
        const std::string back = engine_decompress(bytes_of(expected));
        EXPECT_TRUE(back == text) << "decompressed " << back.size() << " bytes, expected " << text.size()
                                  << ", first difference at " << first_difference(back, text);
    }
}

// Under AddressSanitizer only the start of each file is used, to keep the run short.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t CORPUS_BYTES_PER_FILE = 300 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t CORPUS_BYTES_PER_FILE = 300 * 1024;
#else
constexpr size_t CORPUS_BYTES_PER_FILE = SIZE_MAX;
#endif
#else
constexpr size_t CORPUS_BYTES_PER_FILE = SIZE_MAX;
#endif

TEST(CodecRoundTrip, EveryCorpusFile) {
    const fs::path corpus = shared_dir() / "corpus";
    ASSERT_TRUE(fs::is_directory(corpus)) << "corpus folder missing: " << corpus << " (set TOKPAK_SHARED_DIR)";
    std::vector<fs::path> files;
    for (const fs::path& dir : {corpus, shared_dir() / "corpus-edge"}) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().filename() != "MANIFEST.tsv") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    // Also decoded as the extension modules decode, with a cache kept from
    // file to file, which reads the entries from the build's table.
    const Engine& e = engine();
    VocabularyCache cache;
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.string());
        std::string text = read_binary(path);
        if (text.size() > CORPUS_BYTES_PER_FILE) text.resize(CORPUS_BYTES_PER_FILE);
        const std::vector<uint8_t> packed = engine_compress(text);
        const std::string back = engine_decompress(packed);
        EXPECT_TRUE(back == text) << "sizes " << back.size() << " / " << text.size() << ", first difference at "
                                  << first_difference(back, text);
        EXPECT_TRUE(decompress_adaptive_moe(packed.data(), packed.size(), e.vd.vocab, e.vd.vocab_to_idx, e.matrix,
                                            e.vd.expert_count, e.vd.expert_size, cache) == text);
    }
    EXPECT_NE(cache.built_bytes, nullptr);
}

// A token already seen is looked up from one read of the text while eight
// (or sixteen) bytes follow its start, and a new one is interned byte by
// byte: both must give a token the same id, or its repeat would not be coded
// as a copy. Each word is coded twice, with more text after the repeat or
// with the repeat ending the text, and must cost less than a different word
// of the same length would; the lengths cover short, medium and long tokens
// and the limits between them.
TEST(CodecRoundTrip, RepeatedTokenIsACopyWhereverItLies) {
    for (const std::string tail : {"", "and then some more words"}) {
        for (size_t len = 3; len <= 20; ++len) {
            std::string word;
            std::string other;
            for (size_t k = 0; k < len; ++k) {
                word += "qzjx"[k % 4];
                other += "kvwy"[k % 4];
            }
            const std::string repeated = word + "\n" + word + "\n" + tail;
            const std::string differing = word + "\n" + other + "\n" + tail;
            EXPECT_EQ(engine_decompress(engine_compress(repeated)), repeated) << len;
            EXPECT_LT(engine_compress(repeated).size(), engine_compress(differing).size()) << len << " " << tail;
        }
    }
}

#if defined(__unix__)
// The compressor reads tokens in whole 8- and 16-byte loads except near the
// text's end, which must not be read past: a text read in place (as the
// extension modules pass it) that ends just before an unreadable page must
// compress to the stream its copy gives, whatever lengths its last tokens
// have (short and medium tokens, seen before or new, a long one, trailing
// spacing), after a run of tokens long enough to fill batches.
TEST(CodecCompress, TextEndingAtAnUnreadablePage) {
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    const size_t page_size = static_cast<size_t>(page);
    void* region = mmap(nullptr, 2 * page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    char* const guard = static_cast<char*>(region) + page_size;
    ASSERT_EQ(mprotect(guard, page_size, PROT_NONE), 0);
    std::string body;
    for (int k = 0; k < 400; ++k) body += (k % 3 ? "the cat " : "zoo\n") + std::to_string(k % 17) + " ";
    const std::vector<std::string> endings = {
        "",           "a",        "the",          "the cat",         "seventeen",          "qwertyuiopasdfg",
        "dog  \n \t", "new york", "abcdefghijklmnopqrstuvwxyz0123", "the cat dog zoo a", "x y z\n",
    };
    const SmallVocab sv;
    for (const std::string& ending : endings) {
        SCOPED_TRACE(ending);
        const std::string text = body.substr(0, page_size - ending.size() - 1) + " " + ending;
        ASSERT_LE(text.size(), page_size);
        char* const start = guard - text.size();
        std::memcpy(start, text.data(), text.size());
        const std::vector<uint8_t> packed =
            compress_text_view(std::string_view(start, text.size()), sv.index, sv.matrix, sv.expert_count, sv.expert_size);
        EXPECT_EQ(packed, sv.compress(text));
        EXPECT_EQ(sv.decompress(packed), text);
    }
    munmap(region, 2 * page_size);
}
#endif
