// Throughput of the entropy coder on a text-like mix of decisions: a record
// tag from a 4-symbol model for every token, then either a literal byte from a
// 256-symbol model or a number (bit length from a 32-symbol model plus its raw
// bits). Every distribution is skewed so the models adapt and rescale.
//
// Prints millions of coded symbols (recorded actions) per second for
// recording, finalizing and decoding. Usage: bench_ans [seed]

#include "ans.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <random>
#include <vector>

namespace {

constexpr size_t TARGET_ACTIONS = 10'000'000;
// With this seed finalize reports no mirror-breaking step, so the decode pass
// can be checked symbol by symbol (other seeds may report one; the decoded
// symbols then differ after that action, as expected).
constexpr unsigned DEFAULT_SEED = 3;

enum ModelId : uint8_t { TAG = 0, LITERAL = 1, BITS = 2, RAW = 3 };

// One decision to code: a symbol of models[model], or (model == RAW) `value`
// as `bits` raw bits.
struct Op {
    uint8_t model;
    uint8_t bits;
    int32_t value;
};

std::vector<AdaptiveModel> fresh_models() { return {AdaptiveModel(4), AdaptiveModel(256), AdaptiveModel(32)}; }

// Zipf-like weights 1/(i+1) over 256 byte values.
std::vector<double> zipf_weights(int n) {
    std::vector<double> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = 1.0 / (i + 1);
    return w;
}

std::vector<Op> make_ops(unsigned seed) {
    std::mt19937 rng(seed);
    std::discrete_distribution<int> tag({70, 20, 7, 3});
    std::vector<double> lit_w = zipf_weights(256);
    std::discrete_distribution<int> literal(lit_w.begin(), lit_w.end());
    std::discrete_distribution<int> bit_length({2, 6, 10, 14, 16, 14, 11, 8, 6, 4, 3, 2, 1, 1, 1, 1});
    std::vector<Op> ops;
    ops.reserve(TARGET_ACTIONS + 8);
    while (ops.size() < TARGET_ACTIONS) {
        ops.push_back({TAG, 0, tag(rng)});
        if (rng() % 2 == 0) {
            ops.push_back({LITERAL, 0, literal(rng)});
            continue;
        }
        const int bits = bit_length(rng);
        ops.push_back({BITS, 0, bits});
        if (bits > 1) {
            const int width = bits - 1;
            ops.push_back({RAW, static_cast<uint8_t>(width), static_cast<int32_t>(rng() & ((1u << width) - 1))});
        }
    }
    return ops;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print_row(const char* phase, double secs, size_t symbols) {
    std::printf("%-10s %10.3f %14.1f\n", phase, secs, static_cast<double>(symbols) / secs / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Op> ops = make_ops(argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : DEFAULT_SEED);

    std::vector<AdaptiveModel> enc_models = fresh_models();
    ANSStream stream;
    auto t0 = std::chrono::steady_clock::now();
    for (const Op& op : ops) {
        if (op.model == RAW)
            stream.write_uniform(op.value, op.bits);
        else
            stream.write_adaptive(enc_models[op.model], op.value);
    }
    const double record_s = seconds_since(t0);

    std::ptrdiff_t fault = ANS_NO_FAULT;
    t0 = std::chrono::steady_clock::now();
    const std::vector<uint8_t> payload = stream.finalize(fault);
    const double finalize_s = seconds_since(t0);

    std::vector<AdaptiveModel> dec_models = fresh_models();
    ANSDecoder dec(payload);
    size_t mismatches = 0;
    t0 = std::chrono::steady_clock::now();
    for (const Op& op : ops) {
        const int got = op.model == RAW ? dec.read_uniform(op.bits) : dec.read_adaptive(dec_models[op.model]);
        mismatches += got != op.value;
    }
    const double decode_s = seconds_since(t0);

    std::printf("actions %zu, payload %zu bytes (%.3f bits/action), fault %s, mismatches %zu, final x %llu\n",
                ops.size(), payload.size(), 8.0 * static_cast<double>(payload.size()) / static_cast<double>(ops.size()),
                fault == ANS_NO_FAULT ? "none" : std::to_string(fault).c_str(), mismatches, static_cast<unsigned long long>(dec.x));
    std::printf("%-10s %10s %14s\n", "phase", "seconds", "Msymbols/s");
    print_row("record", record_s, ops.size());
    print_row("finalize", finalize_s, ops.size());
    print_row("decode", decode_s, ops.size());
    return mismatches == 0 && dec.ptr == payload.size() ? 0 : 1;
}
