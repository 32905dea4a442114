// The expert router: transition counts between experts, the prediction of the
// next expert, the JSON text form of a router state, the built-in initial state
// and offline training over a corpus.
#include "router.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "tokenizer.h"

// 32 x 32 counts, all 1 except a few frequent transitions, mostly into and
// out of expert 0. One row per line; adjacent literals join into one constant.
const std::string_view EMBEDDED_ROUTER_STATE =
    "[[16, 1, 9, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3], "
    "[4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[2, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]]";

// The most likely next expert after `prev_expert`: the largest count of its
// row. Staying in the same expert wins a tie; otherwise the lowest column
// holding the maximum wins. An empty row predicts no change.
int predict_next_expert(int prev_expert, const TransitionMatrix& matrix) {
    const std::vector<int>& row = matrix[prev_expert];
    if (row.empty()) return prev_expert;
    const int max_val = *std::max_element(row.begin(), row.end());
    if (row[prev_expert] == max_val) return prev_expert;
    const auto first_max = std::find(row.begin(), row.end(), max_val);
    return static_cast<int>(first_max - row.begin());
}

// Counts one transition prev_expert -> actual_expert. When the row sum then
// exceeds 128, every count of the row becomes max(1, v / 2): old evidence
// fades and no transition ever becomes impossible. The sum is taken in 64 bits
// and the increment stops at INT_MAX, so counts read from a file cannot
// overflow; tables of ordinary counts behave exactly as with int arithmetic.
void update_transition_matrix(int prev_expert, int actual_expert, TransitionMatrix& matrix) {
    std::vector<int>& row = matrix[prev_expert];
    int& count = row[actual_expert];
    if (count < INT_MAX) ++count;

    std::int64_t sum = 0;
    for (int v : row) sum += v;
    if (sum <= ROW_SUM_LIMIT) return;
    for (int& v : row) v = std::max(1, v / 2);
}

static bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A number starts at a digit, or at a '-' directly followed by a digit.
static bool starts_number(const std::string& s, size_t i) {
    if (is_ascii_digit(s[i])) return true;
    return s[i] == '-' && i + 1 < s.size() && is_ascii_digit(s[i + 1]);
}

// One past the last digit of the number that starts at `i` (an optional
// leading '-', then an unbroken run of digits).
static size_t number_end(const std::string& s, size_t i) {
    size_t j = (s[i] == '-') ? i + 1 : i;
    while (j < s.size() && is_ascii_digit(s[j])) ++j;
    return j;
}

// Lenient reader: one left-to-right scan that only looks at brackets and
// numbers. A '[' inside an open row drops what that row gathered so far; a
// ']' closes the row when it holds numbers (empty rows vanish); numbers
// outside any inner list go to the current row; everything else is skipped,
// so "1.5" reads as 1 and 5. A row still open at the end is dropped. A number
// outside the int range throws std::out_of_range from std::stoi.
TransitionMatrix json_to_matrix(const std::string& json) {
    TransitionMatrix result;
    std::vector<int> current_row;
    bool in_inner = false;
    size_t i = 0;
    while (i < json.size()) {
        const char c = json[i];
        if (c == '[') {
            if (in_inner) current_row.clear();
            in_inner = true;
            ++i;
        } else if (c == ']') {
            if (!current_row.empty()) {
                result.push_back(current_row);
                current_row.clear();
                in_inner = false;
            }
            ++i;
        } else if (starts_number(json, i)) {
            const size_t end = number_end(json, i);
            current_row.push_back(std::stoi(json.substr(i, end - i)));
            i = end;
        } else {
            ++i;
        }
    }
    return result;
}

// Compact writer: "[" rows joined by "," "]", each row "[" entries joined by
// "," "]", no spaces and no trailing newline.
std::string matrix_to_json(const TransitionMatrix& m) {
    std::string out = "[";
    for (size_t r = 0; r < m.size(); ++r) {
        if (r > 0) out += ',';
        out += '[';
        for (size_t c = 0; c < m[r].size(); ++c) {
            if (c > 0) out += ',';
            out += std::to_string(m[r][c]);
        }
        out += ']';
    }
    out += ']';
    return out;
}

// The table described by the file at `filepath`, whatever its shape; the
// built-in state, with a warning, when the file cannot be opened (the empty
// path never opens). `expert_count` is not consulted: callers check the shape.
TransitionMatrix load_router(const std::string& filepath, int /*expert_count*/) {
    std::ifstream fin(filepath, std::ios::binary);
    if (!fin) {
        std::cerr << "[WARN] Router state '" << filepath
                  << "' not found on disk. Loading embedded router state from memory.\n";
        return json_to_matrix(std::string(EMBEDDED_ROUTER_STATE));
    }
    const std::string content((std::istreambuf_iterator<char>(fin)), std::istreambuf_iterator<char>());
    fin.close();
    return json_to_matrix(content);
}

// Writes the compact text form of `matrix` to `filepath`, creating or
// truncating it. Failing to open the file, or to write and flush all of the
// text, throws, so a truncated state is never reported as saved.
void save_router(const TransitionMatrix& matrix, const std::string& filepath) {
    std::ofstream fout(filepath, std::ios::binary | std::ios::trunc);
    if (!fout) throw std::runtime_error("Cannot write router state to: " + filepath);
    fout << matrix_to_json(matrix);
    fout.close();
    if (!fout) throw std::runtime_error("Cannot write router state to: " + filepath);
}

// Counts one transition per token of the corpus, starting from a table of
// ones and previous expert 0, saves the table to `output_filepath` and
// returns it. Spacing plays no part.
TransitionMatrix train_router_on_corpus(const std::string& corpus_text, const WordIndex& vocab_to_idx,
                                        int expert_count, int expert_size,
                                        const std::string& output_filepath) {
    std::cout << "--- ROUTER TRAINING PHASE STARTED ---\n";
    TransitionMatrix matrix(expert_count, std::vector<int>(expert_count, 1));
    int prev_expert = 0;
    const TokenizerResult tokenized = tokenize(corpus_text, vocab_to_idx);
    for (const Token& token : tokenized.second) {
        const int actual = get_actual_expert(token.first, vocab_to_idx, expert_size);
        update_transition_matrix(prev_expert, actual, matrix);
        prev_expert = actual;
    }
    save_router(matrix, output_filepath);
    std::cout << "Training completed. Saved pre-trained matrix to '" << output_filepath << "'.\n\n";
    return matrix;
}
