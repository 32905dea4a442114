// The compressor's repair of the rare coder states that would not decode:
// texts from a small seeded generator that are known to hit each repair path,
// checked to decode exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec.h"
#include "router.h"
#include "vocab.h"

namespace {

struct Engine {
    VocabData vd;
    TransitionMatrix matrix;
};

const Engine& engine() {
    static const Engine e = [] {
        std::ostringstream sink;
        std::streambuf* saved = std::cerr.rdbuf(sink.rdbuf());
        Engine built{load_and_partition_wordlist(""), {}};
        built.matrix = load_router("", built.vd.expert_count);
        std::cerr.rdbuf(saved);
        return built;
    }();
    return e;
}

// splitmix64: a tiny generator whose sequence is fixed by its seed.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

// Text of `words` words: common words (so copies of phrases occur), random
// letter strings (literals), capitalised words, punctuation, varied spacing.
// `repeat_bias` out of 100 is the chance to pick one of a dozen stock words; a
// negative bias gives random ten-digit numbers joined by single spaces: a text
// of literal words without copies.
std::string generate_text(uint64_t seed, int words, int repeat_bias) {
    static const char* const STOCK[] = {"the", "of", "and", "to", "a", "in", "that", "was", "he", "it", "house", "river"};
    static const char* const PUNCT[] = {",", ".", ";", "!", "?", "--"};
    static const char* const SPACES[] = {" ", " ", " ", " ", "\n", "  ", ""};
    Rng rng{seed};
    std::string text;
    for (int w = 0; w < words; ++w) {
        std::string word;
        if (repeat_bias < 0) {
            for (int k = 0; k < 10; ++k) text.push_back(static_cast<char>('0' + rng.below(10)));
            text += ' ';
            continue;
        }
        if (rng.below(100) < repeat_bias) {
            word = STOCK[rng.below(12)];
        } else {
            const int len = 1 + rng.below(9);
            for (int k = 0; k < len; ++k) word.push_back(static_cast<char>('a' + rng.below(26)));
        }
        if (rng.below(10) == 0) word[0] = static_cast<char>(word[0] - 32);
        text += word;
        if (rng.below(8) == 0) text += PUNCT[rng.below(6)];
        text += SPACES[rng.below(7)];
    }
    return text;
}

struct Outcome {
    CompressReport report;
    bool round_trips;
};

Outcome compress_and_check(const std::string& text) {
    const Engine& e = engine();
    Outcome o{};
    const std::vector<uint8_t> packed = compress_adaptive_moe(text, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count,
                                                              e.vd.expert_size, false, &o.report);
    o.round_trips = decompress_adaptive_moe(packed, e.vd.vocab, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count,
                                            e.vd.expert_size) == text;
    return o;
}

// Seeds found by the search below; the generator and its arguments are part
// of the case.
struct Case {
    uint64_t seed;
    int words;
    int repeat_bias;
};

}  // namespace

TEST(CodecRepair, SwappedCopiesDecode) {
    for (const Case c : {Case{17350, 20000, 60}, Case{100281, 20000, 60}, Case{100635, 20000, 60}}) {
        const Outcome o = compress_and_check(generate_text(c.seed, c.words, c.repeat_bias));
        EXPECT_TRUE(o.round_trips) << "seed " << c.seed;
        EXPECT_GT(o.report.swapped_copies, 0) << "seed " << c.seed;
        EXPECT_EQ(o.report.trailing_tokens, 0) << "seed " << c.seed;
    }
}

// A text of over a megabyte is recorded as a compact log and coded a segment
// at a time; its two repairs are made inside segments and give the stream
// the full list of actions gives (pinned here by its FNV-1a hash).
TEST(CodecRepair, LongTextRepairedSegmentBySegment) {
    const std::string text = generate_text(59, 230000, 60);
    ASSERT_GT(text.size(), size_t{1} << 20);
    const Engine& e = engine();
    CompressReport report;
    const std::vector<uint8_t> packed = compress_adaptive_moe(text, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count,
                                                              e.vd.expert_size, false, &report);
    EXPECT_EQ(report.swapped_copies, 2);
    uint64_t h = 0xcbf29ce484222325ULL;
    for (uint8_t b : packed) h = (h ^ b) * 0x100000001b3ULL;
    EXPECT_EQ(packed.size(), 658527u);
    EXPECT_EQ(h, 0x0874cb7e51b0507aULL);
    EXPECT_EQ(decompress_adaptive_moe(packed, e.vd.vocab, e.vd.vocab_to_idx, e.matrix, e.vd.expert_count,
                                      e.vd.expert_size),
              text);
}

TEST(CodecRepair, TrailingTokensDecode) {
    for (const Case c : {Case{1422, 3000, -1}, Case{1557, 3000, -1}}) {
        const Outcome o = compress_and_check(generate_text(c.seed, c.words, c.repeat_bias));
        EXPECT_TRUE(o.round_trips) << "seed " << c.seed;
        EXPECT_GT(o.report.trailing_tokens, 0) << "seed " << c.seed;
    }
}

// Streams that need no repair keep the plain coder's bytes: the stream is the
// same as finalize gives, which the conformance vectors pin down; here, every
// text of a sweep either needs no repair or decodes after one.
TEST(CodecRepair, SweepRoundTrips) {
    for (uint64_t seed = 0; seed < 300; ++seed) {
        const Outcome o = compress_and_check(generate_text(seed, 400, 40));
        ASSERT_TRUE(o.round_trips) << "seed " << seed;
    }
}

// Finds seeds for the cases above. Run by hand:
//   tokpak_tests --gtest_also_run_disabled_tests --gtest_filter='*FindRepairSeeds'
TEST(CodecRepair, DISABLED_FindRepairSeeds) {
    int found_swap = 0, found_trailing = 0;
    for (uint64_t seed = 0; seed < 2000000 && (found_swap < 3 || found_trailing < 3); ++seed) {
        const bool big = seed % 50 == 0;
        const Case c = big ? Case{seed, 20000, 60} : Case{seed, 3000, -1};
        const Outcome o = compress_and_check(generate_text(c.seed, c.words, c.repeat_bias));
        if (!o.round_trips) ADD_FAILURE() << "seed " << seed << " does not round-trip";
        if (o.report.swapped_copies > 0 && found_swap < 3) {
            ++found_swap;
            std::printf("swap: Case{%llu, %d, %d} (%d swaps)\n", static_cast<unsigned long long>(seed), c.words,
                        c.repeat_bias, o.report.swapped_copies);
            std::fflush(stdout);
        }
        if (o.report.trailing_tokens > 0 && found_trailing < 3) {
            ++found_trailing;
            std::printf("trailing: Case{%llu, %d, %d} (%d tokens)\n", static_cast<unsigned long long>(seed), c.words,
                        c.repeat_bias, o.report.trailing_tokens);
            std::fflush(stdout);
        }
    }
}

