/*
 * Checks the router's transition counts: which expert is predicted next from a row, how an
 * observed transition is counted and a row halved, the built-in state and its fallback on load,
 * the lenient text reader and compact writer, saving and loading files, and training on a corpus.
 * Each test builds its own matrices from the helpers below, so no matrix is shared between tests.
 * Files go under the test temp directory and each test removes those it creates. Warnings on
 * stderr and progress lines on stdout are captured and compared exactly, so a change to their
 * wording fails these tests.
 */
#include "router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

// The fixed end of the warning load_router prints before using the built-in state; the tests put
// "[WARN] Router state '" and the path in front of it.
const std::string WARN_TAIL = "' not found on disk. Loading embedded router state from memory.\n";

// An n by n matrix of all ones, which is also what training on an empty corpus returns.
TransitionMatrix ones(int n) { return TransitionMatrix(n, std::vector<int>(n, 1)); }

// The built-in state: all ones except fifteen transitions.
TransitionMatrix documented_embedded_table() {
    TransitionMatrix m = ones(32);
    // Each entry is {row, column, count}; for example {0, 0, 16}, {0, 2, 9} and {0, 4, 3} give row
    // 0 the values 16, 1, 9, 1, 3, which is how the built-in text begins.
    const int entries[15][3] = {{0, 0, 16}, {0, 2, 9},   {0, 4, 3},   {0, 16, 4},  {0, 31, 3},
                                {1, 0, 4},  {2, 0, 8},   {2, 31, 3},  {4, 0, 4},   {15, 16, 2},
                                {16, 0, 2}, {16, 2, 2},  {16, 4, 2},  {16, 15, 2}, {31, 1, 4}};
    for (const auto& e : entries) m[e[0]][e[1]] = e[2];
    return m;
}

// A file name private to this process, so parallel test runs do not collide.
std::string temp_path(const std::string& name) {
    // The process id in the name keeps concurrent runs from sharing a file.
    return (std::filesystem::path(testing::TempDir()) /
            ("tokpak_router_" + std::to_string(getpid()) + "_" + name))
        .string();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content) {
    // Opening an ofstream truncates, so the file holds exactly `content`.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

}  // namespace

// ---------------------------------------------------------------- prediction

TEST(RouterPredict, TiesGoToDiagonalThenLowestColumn) {
    struct Case {
        std::vector<int> row;
        int prev;
        int expected;
    };
    // Each case replaces only row `prev` of a 4 by 4 matrix of ones, so only that row can decide
    // the prediction.
    const Case cases[] = {
        {{1, 1, 1, 1}, 2, 2},  // all equal: the diagonal wins
        {{1, 1, 3, 3}, 2, 2},  // diagonal ties a later column
        {{3, 1, 3, 1}, 2, 2},  // diagonal ties a lower column
        {{1, 4, 2, 4}, 0, 1},  // no diagonal: lowest maximal column
        {{1, 1, 1, 5}, 0, 3},
    };
    for (const Case& c : cases) {
        TransitionMatrix m = ones(4);
        m[c.prev] = c.row;
        EXPECT_EQ(predict_next_expert(c.prev, m), c.expected) << "prev " << c.prev;
    }
}

TEST(RouterPredict, EmptyRowPredictsPrevious) {
    TransitionMatrix m = ones(3);
    // With no columns left to compare, the prediction falls back to the previous expert itself.
    m[1].clear();
    EXPECT_EQ(predict_next_expert(1, m), 1);
}

TEST(RouterPredict, UpdateMovesPrediction) {
    TransitionMatrix m = ones(32);
    EXPECT_EQ(predict_next_expert(0, m), 0);
    // One update lifts column 2 to 2, a strict maximum over the diagonal's 1, so the prediction
    // moves.
    update_transition_matrix(0, 2, m);
    EXPECT_EQ(m[0][2], 2);
    EXPECT_EQ(predict_next_expert(0, m), 2);
}

// ---------------------------------------------------------------- update

TEST(RouterUpdate, HalvesOnlyWhenRowSumExceeds128) {
    TransitionMatrix m = ones(7);
    m[3] = {1, 2, 3, 4, 5, 96, 16};  // sum 127

    // 127 plus one is 128, which is not over the limit, so no halving.
    update_transition_matrix(3, 6, m);  // sum 128: kept
    EXPECT_EQ(m[3], (std::vector<int>{1, 2, 3, 4, 5, 96, 17}));

    // Halving divides by two rounding down, but a count of 1 stays 1: 1, 2, 3, 4, 5, 97, 17 become
    // 1, 1, 1, 2, 2, 48, 8.
    update_transition_matrix(3, 5, m);  // sum 129: 1,2,3,4,5,97,17 halved
    EXPECT_EQ(m[3], (std::vector<int>{1, 1, 1, 2, 2, 48, 8}));

    // An update touches only its own row.
    for (int r = 0; r < 7; ++r) {
        if (r != 3) {
            EXPECT_EQ(m[r], std::vector<int>(7, 1)) << "row " << r;
        }
    }
}

TEST(RouterUpdate, HugeCountsDoNotOverflow) {
    // Adding one to INT_MAX would overflow; the expected row shows both cells ending at INT_MAX /
    // 2 after the halving.
    TransitionMatrix m = {{INT_MAX, INT_MAX}, {1, 1}};
    update_transition_matrix(0, 0, m);
    EXPECT_EQ(m[0], (std::vector<int>{INT_MAX / 2, INT_MAX / 2}));
}

// ---------------------------------------------------------------- embedded state

TEST(RouterEmbedded, TextDescribesDocumentedTable) {
    // Length, start and end pin the exact embedded text, not just the matrix it parses to.
    EXPECT_EQ(EMBEDDED_ROUTER_STATE.size(), 3137u);
    EXPECT_TRUE(EMBEDDED_ROUTER_STATE.starts_with("[[16, 1, 9, 1, 3, 1, 1"));
    EXPECT_TRUE(EMBEDDED_ROUTER_STATE.ends_with("1, 1, 1, 1, 1, 1]]"));
    EXPECT_EQ(json_to_matrix(std::string(EMBEDDED_ROUTER_STATE)), documented_embedded_table());
}

TEST(RouterEmbedded, Predictions) {
    const TransitionMatrix m = json_to_matrix(std::string(EMBEDDED_ROUTER_STATE));
    for (int e = 0; e < 32; ++e) {
        // Rows 0, 1, 2 and 4 peak at column 0; row 16 ties at 2 in columns 0, 2, 4 and 15 while
        // its diagonal is 1, so the lowest column 0 wins; all other rows are ones and keep the
        // diagonal.
        int expected = e;
        if (e == 0 || e == 1 || e == 2 || e == 4 || e == 16) expected = 0;
        if (e == 15) expected = 16;
        if (e == 31) expected = 1;
        EXPECT_EQ(predict_next_expert(e, m), expected) << "expert " << e;
    }
}

TEST(RouterEmbedded, LoadFallsBackWithWarning) {
    testing::internal::CaptureStderr();
    // An empty path also falls back, and the warning shows nothing between the quotes.
    EXPECT_EQ(load_router("", 32), documented_embedded_table());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARN] Router state '" + WARN_TAIL);

    // This path is never created, so loading must fall back.
    const std::string missing = temp_path("does_not_exist.json");
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_router(missing, 32), documented_embedded_table());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARN] Router state '" + missing + WARN_TAIL);
}

// ---------------------------------------------------------------- text form

TEST(RouterJson, ReadsLeniently) {
    struct Case {
        std::string text;
        TransitionMatrix expected;
    };
    // Numbers are read as runs of digits with an optional sign; only rows that close and hold at
    // least one number are kept.
    const Case cases[] = {
        {"[[1,2],[3,4]]", {{1, 2}, {3, 4}}},
        {" [ [1 ,\n 2 ] ,\r\n\t[3,4] ]\n", {{1, 2}, {3, 4}}},
        {"[[1],[]]", {{1}}},                         // empty rows vanish
        {"[[],[],[]]", {}},
        {"[[-3,4],[0,-12]]", {{-3, 4}, {0, -12}}},
        {"[[--5]]", {{-5}}},                         // first '-' skipped
        {"[[-x, 2]]", {{2}}},                        // '-' before a letter adds nothing
        {"[[+3]]", {{3}}},
        {"[[1.5]]", {{1, 5}}},                       // no fractions: two numbers
        {"[[007, 010]]", {{7, 10}}},
        {"[[1, 2], [3, [4, 5]]]", {{1, 2}, {4, 5}}},  // inner '[' drops the 3
        {"7, [8]", {{7, 8}}},                        // number outside any list
        {"[[1, 2], [3", {{1, 2}}},                   // open row at the end dropped
        {"", {}},
        {"hello, world!", {}},
        {"[[2147483647, -2147483648]]", {{INT_MAX, INT_MIN}}},
    };
    for (const Case& c : cases) EXPECT_EQ(json_to_matrix(c.text), c.expected) << c.text;
}

TEST(RouterJson, OutOfRangeNumberThrows) {
    // Values outside int range throw instead of wrapping or saturating.
    EXPECT_THROW(json_to_matrix("[[2147483648]]"), std::out_of_range);
    EXPECT_THROW(json_to_matrix("[[1, -99999999999999999999]]"), std::out_of_range);

    const std::string path = temp_path("out_of_range.json");
    write_file(path, "[[1, 2], [3, 4000000000]]");
    // The parse error passes out of load_router rather than causing a fallback to the built-in
    // state.
    EXPECT_THROW(load_router(path, 2), std::out_of_range);
    std::filesystem::remove(path);
}

TEST(RouterJson, WritesCompactForm) {
    // Writing uses no spaces and keeps empty rows, although reading them back drops them.
    EXPECT_EQ(matrix_to_json({{1, 2}, {3, 4}}), "[[1,2],[3,4]]");
    EXPECT_EQ(matrix_to_json({}), "[]");
    EXPECT_EQ(matrix_to_json({{1}, {}}), "[[1],[]]");
    EXPECT_EQ(matrix_to_json({{-7, 0, INT_MIN}}), "[[-7,0,-2147483648]]");
}

// ---------------------------------------------------------------- files

TEST(RouterFile, SaveLoadRoundTrip) {
    const std::string path = temp_path("round_trip.json");
    const TransitionMatrix small = {{1, 2}, {3, 4}};
    save_router(small, path);
    EXPECT_EQ(read_file(path), "[[1,2],[3,4]]");

    testing::internal::CaptureStderr();
    EXPECT_EQ(load_router(path, 2), small);
    // A successful load prints no warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Saving truncates; the full 32 x 32 state survives the trip.
    const TransitionMatrix big = documented_embedded_table();
    // A 32 by 32 state written over the shorter file must replace it completely.
    save_router(big, path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_router(path, 32), big);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::filesystem::remove(path);
}

TEST(RouterFile, SaveFailuresThrow) {
    // The parent directory does not exist, so opening fails with this exact message.
    const std::string path = temp_path("no_such_dir") + "/state.json";
    try {
        save_router({{1}}, path);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write router state to: " + path);
    }

    // A device that accepts the open but rejects the data: the lost write
    // must not pass as a saved state.
    if (std::filesystem::exists("/dev/full")) {
        // /dev/full accepts writes at open but fails them for lack of space.
        EXPECT_THROW(save_router(documented_embedded_table(), "/dev/full"), std::runtime_error);
    }
}

// ---------------------------------------------------------------- training

TEST(RouterTraining, EmptyCorpusGivesOnes) {
    const std::string path = temp_path("trained_empty.json");
    testing::internal::CaptureStdout();
    // An empty corpus with 32 experts and expert size 10.
    const TransitionMatrix m = train_router_on_corpus("", WordIndex{}, 32, 10, path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "--- ROUTER TRAINING PHASE STARTED ---\n"
              "Training completed. Saved pre-trained matrix to '" + path + "'.\n\n");
    EXPECT_EQ(m, ones(32));
    // The saved file holds the compact text of the returned matrix.
    EXPECT_EQ(read_file(path), matrix_to_json(ones(32)));
    std::filesystem::remove(path);
}

TEST(RouterTraining, CountsOneTransitionPerToken) {
    // Expert size 10: "a" is in expert 0, "f" in expert 5.
    const WordIndex words = {{"a", 0}, {"f", 50}};
    const std::string path = temp_path("trained.json");
    testing::internal::CaptureStdout();
    const TransitionMatrix m = train_router_on_corpus("a a f", words, 8, 10, path);
    // Captured only to keep the training messages out of the test log.
    testing::internal::GetCapturedStdout();

    TransitionMatrix expected = ones(8);
    expected[0][0] += 2;  // start (0) -> a, a -> a
    expected[0][5] += 1;  // a -> f
    EXPECT_EQ(m, expected);
    EXPECT_EQ(json_to_matrix(read_file(path)), expected);
    std::filesystem::remove(path);
}

TEST(RouterTraining, SaveFailureSkipsCompletionMessage) {
    const std::string path = temp_path("no_such_dir") + "/trained.json";
    testing::internal::CaptureStdout();
    // The save throws before the completion line, so only the start line appears.
    EXPECT_THROW(train_router_on_corpus("", WordIndex{}, 4, 10, path), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "--- ROUTER TRAINING PHASE STARTED ---\n");
}
