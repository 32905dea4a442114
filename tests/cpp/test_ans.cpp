#include "ans.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) {
    std::istringstream in(text);
    Bytes out;
    unsigned b = 0;
    while (in >> std::hex >> b) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// One coder call: a symbol of models[model], or (model < 0) a raw value of
// `bits` bits.
struct Call {
    int model;
    int value;
    int bits;
};

// A sequence of calls with the initial states of the models it uses; the
// encoder and the decoder each work on their own copies.
struct Script {
    std::vector<AdaptiveModel> models;
    std::vector<Call> calls;
};

Call symbol(int model, int sym) { return {model, sym, 0}; }
Call raw(int val, int bits) { return {-1, val, bits}; }

Bytes encode(const Script& s, std::ptrdiff_t& fault) {
    std::vector<AdaptiveModel> models = s.models;
    ANSStream stream;
    for (const Call& c : s.calls) {
        if (c.model >= 0)
            stream.write_adaptive(models[c.model], c.value);
        else
            stream.write_uniform(c.value, c.bits);
    }
    return stream.finalize(fault);
}

struct Decoded {
    std::vector<int> values;
    uint64_t x;
    size_t ptr;
};

Decoded decode(const Script& s, const Bytes& payload) {
    std::vector<AdaptiveModel> models = s.models;
    ANSDecoder dec(payload);
    Decoded out;
    for (const Call& c : s.calls)
        out.values.push_back(c.model >= 0 ? dec.read_adaptive(models[c.model]) : dec.read_uniform(c.bits));
    out.x = dec.x;
    out.ptr = dec.ptr;
    return out;
}

// Decoding gives back every value and ends where the encoder started.
bool round_trips(const Script& s, const Bytes& payload) {
    const Decoded d = decode(s, payload);
    for (size_t i = 0; i < s.calls.size(); ++i)
        if (d.values[i] != s.calls[i].value) return false;
    return d.x == 1 && d.ptr == payload.size();
}

// --- AnsModel -------------------------------------------------------------

TEST(AnsModel, RescalesOnlyWhenTotalReaches16383) {
    AdaptiveModel m(4);
    for (int i = 0; i < 16378; ++i) m.update(0);
    EXPECT_EQ(m.total, 16382);
    EXPECT_EQ(m.freqs, (std::vector<int>{16379, 1, 1, 1}));
    m.update(0);
    EXPECT_EQ(m.freqs, (std::vector<int>{8191, 1, 1, 1}));
    EXPECT_EQ(m.cumul, (std::vector<int>{0, 8191, 8192, 8193, 8194}));
    EXPECT_EQ(m.total, 8194);
}

TEST(AnsModel, UpdateOfBuiltTables) {
    struct Case {
        std::vector<int> init;
        int sym;
        std::vector<int> freqs;
        int total;
    };
    const Case cases[] = {
        {{16379, 1, 1, 1}, 3, {8189, 1, 1, 1}, 8192},
        {{16378, 1, 1, 1}, 3, {16378, 1, 1, 2}, 16382},
        // Halve then set bit 0: 2,2,3,4,5,6,7,8,9 -> 1,1,1,3,3,3,3,5,5.
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 16337}, 0, {1, 1, 1, 3, 3, 3, 3, 5, 5, 8169}, 8194},
        // No rescale at construction even above the limit; the first update does it.
        {{20000, 3}, 1, {10001, 3}, 10004},
    };
    for (const Case& c : cases) {
        AdaptiveModel m(c.init);
        m.update(c.sym);
        EXPECT_EQ(m.freqs, c.freqs);
        EXPECT_EQ(m.total, c.total);
        ASSERT_EQ(m.cumul.size(), c.freqs.size() + 1);
        for (size_t i = 0; i < c.freqs.size(); ++i) EXPECT_EQ(m.cumul[i + 1] - m.cumul[i], c.freqs[i]);
        EXPECT_EQ(m.cumul.back(), m.total);
    }
}

// A SplitBoundsModel keeps the bounds from symbol Low on as what lies above
// them; it must still find and count every symbol as AdaptiveModel does:
// symbols on both sides of Low, the last symbol, and across rescales
// (checked at every slot after each count of a symbol from Low on, and
// every few hundred counts besides).
template <int N, int Low>
void expect_split_model_counts_as_adaptive(const std::vector<int>& init, uint64_t seed) {
    SCOPED_TRACE(testing::Message() << "N " << N << " Low " << Low << " seed " << seed);
    AdaptiveModel reference(init);
    SplitBoundsModel<N, Low> split(init);
    std::mt19937_64 rng(seed);
    const auto same_at_every_slot = [&] {
        ASSERT_EQ(split.total, reference.total);
        for (int slot = 0; slot < reference.total; ++slot) {
            int cum = 0;
            int freq = 0;
            const int sym = reference.find_symbol(slot, cum, freq);
            const SymbolRange r = locate(split, slot);
            ASSERT_EQ(r.sym, sym) << "slot " << slot;
            ASSERT_EQ(r.cum_low, cum) << "slot " << slot;
            ASSERT_EQ(r.freq, freq) << "slot " << slot;
        }
    };
    same_at_every_slot();
    for (int k = 0; k < 20000; ++k) {
        // Mostly symbols below Low, now and then one from Low on.
        const int sym = rng() % 64 == 0 ? Low + static_cast<int>(rng() % (N - Low)) : static_cast<int>(rng() % Low);
        reference.update(sym);
        count_symbol(split, sym);
        if (sym >= Low || k % 397 == 0) same_at_every_slot();
        if (testing::Test::HasFatalFailure()) return;
    }
}

TEST(AnsModel, SplitBoundsModelCountsAsAdaptiveModel) {
    std::vector<int> ones(32, 1);
    std::vector<int> rising(32);
    for (int s = 0; s < 32; ++s) rising[static_cast<size_t>(s)] = 1 + 3 * s;
    std::vector<int> near_limit(32, 1);
    near_limit[3] = MODEL_RESCALE_LIMIT - 31;
    expect_split_model_counts_as_adaptive<32, 8>(ones, 1);
    expect_split_model_counts_as_adaptive<32, 8>(near_limit, 2);
    expect_split_model_counts_as_adaptive<32, 16>(rising, 3);
    expect_split_model_counts_as_adaptive<32, 24>(ones, 4);
    expect_split_model_counts_as_adaptive<20, 16>(std::vector<int>(rising.begin(), rising.begin() + 20), 5);
}

TEST(AnsModel, FindSymbolMapsSlotsAndRejectsOutOfRange) {
    const AdaptiveModel m(std::vector<int>{8, 1, 1, 1});
    const int expected[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    for (int slot = 0; slot < 11; ++slot) {
        int cum = -1, freq = -1;
        const int sym = m.find_symbol(slot, cum, freq);
        EXPECT_EQ(sym, expected[slot]) << slot;
        EXPECT_EQ(cum, m.cumul[sym]);
        EXPECT_EQ(freq, m.freqs[sym]);
    }
    // Zero-frequency symbols own no slot.
    const AdaptiveModel holes(std::vector<int>{0, 5, 0, 2});
    for (int slot = 0; slot < 7; ++slot) {
        int cum = -1, freq = -1;
        EXPECT_EQ(holes.find_symbol(slot, cum, freq), slot < 5 ? 1 : 3);
        EXPECT_EQ(cum, slot < 5 ? 0 : 5);
        EXPECT_EQ(freq, slot < 5 ? 5 : 2);
    }
    const AdaptiveModel empty(0);
    const std::pair<const AdaptiveModel*, int> bad[] = {{&m, 11}, {&m, -1}, {&holes, 7}, {&empty, 0}};
    for (const auto& [model, slot] : bad) {
        int cum = 0, freq = 0;
        try {
            model->find_symbol(slot, cum, freq);
            ADD_FAILURE() << "slot " << slot << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "ANS find_symbol: slot out of bounds");
        }
    }
}

// The reciprocal division must match `/` for every divisor the table holds
// (and just past it), at the dividends where a rounding error would show:
// around multiples of d, at the top of the exact range and past it.
TEST(AnsDivision, MatchesIntegerDivision) {
    std::mt19937_64 rng(7);
    const uint64_t top = X_MAX - 1;
    for (uint64_t d = 1; d < RECIPROCAL_LIMIT + 4; ++d) {
        const uint64_t near_top = top / d * d;
        const uint64_t xs[] = {0, 1, d - 1, d, d + 1, 2 * d - 1, near_top - 1, near_top, top, top - 1,
                               X_MAX, ~uint64_t{0}, rng() >> 1, rng() >> 1, rng()};
        for (uint64_t x : xs) ASSERT_EQ(divide_small(x, d), x / d) << x << " / " << d;
    }
    for (uint64_t d : {uint64_t{65535}, uint64_t{1} << 40, ~uint64_t{0}})
        EXPECT_EQ(divide_small(top, d), top / d);
}

// --- AnsStream -------------------------------------------------------------

TEST(AnsStream, PayloadBytesAndRoundTrip) {
    struct Case {
        const char* name;
        Script script;
        const char* payload;
    };
    const Case cases[] = {
        {"no actions", {}, "01 01"},
        {"symbol 1 of a fresh two-symbol model", {{AdaptiveModel(2)}, {symbol(0, 1)}}, "01 03"},
        {"three 31-bit fives", {{}, {raw(5, 31), raw(5, 31), raw(5, 31)}}, "08 20 00 00 01 00 00 00 05 80 00 00 05"},
        {"widths of 0 and below record nothing", {{}, {raw(0, 0), raw(0, -4)}}, "01 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ptrdiff_t fault = 0;
        const Bytes payload = encode(c.script, fault);
        EXPECT_EQ(payload, hex(c.payload));
        EXPECT_EQ(fault, ANS_NO_FAULT);
        EXPECT_TRUE(round_trips(c.script, payload));
    }
}

TEST(AnsStream, DecoderRefillsAfterTheActionWhoseStepEmittedAWord) {
    ANSDecoder dec(hex("08 20 00 00 01 00 00 00 05 80 00 00 05"));
    EXPECT_EQ(dec.ptr, 9u);
    const size_t ptr_after[] = {13, 13, 13};
    for (size_t expected : ptr_after) {
        EXPECT_EQ(dec.read_uniform(31), 5);
        EXPECT_EQ(dec.ptr, expected);
    }
    EXPECT_EQ(dec.x, 1u);
    EXPECT_EQ(dec.read_uniform(0), 0);
    EXPECT_EQ(dec.x, 1u);
}

// Coding the actions backwards, the second action's step emits a word and
// leaves the state at 2^31 - 2; the step of the first action then emits
// nothing although a word is pending, so the decoder reads it one action
// early. finalize must still return these bytes and flag action 0.
TEST(AnsStream, ReportsTheStepThatBreaksTheMirrorProperty) {
    const int third31 = 715827882;  // floor(2^31 / 3)
    const int third30 = 357913941;  // floor(2^30 / 3)
    const Script s{{AdaptiveModel(4), AdaptiveModel(std::vector<int>{1, 1, 1})},
                   {symbol(0, 2), symbol(1, 0), raw(third31, 31), raw(third30, 30)}};
    std::ptrdiff_t fault = ANS_NO_FAULT;
    const Bytes payload = encode(s, fault);
    EXPECT_EQ(payload, hex("05 01 ff ff ff fa aa aa aa aa"));
    EXPECT_EQ(fault, 0);

    const Decoded d = decode(s, payload);
    EXPECT_EQ(d.values[0], 2);
    EXPECT_EQ(d.values[1], 2);  // recorded 0
    EXPECT_NE(d.values[2], third31);
    EXPECT_NE(d.values[3], third30);

    // The plain finalize returns the same bytes.
    std::vector<AdaptiveModel> models = s.models;
    ANSStream stream;
    stream.write_adaptive(models[0], 2);
    stream.write_adaptive(models[1], 0);
    stream.write_uniform(third31, 31);
    stream.write_uniform(third30, 30);
    EXPECT_EQ(stream.finalize(), payload);
}

TEST(AnsStream, DecoderConstructionFromShortPayloads) {
    struct Case {
        const char* payload;
        uint64_t x;
        size_t ptr;
    };
    const Case cases[] = {
        {"", 1, 0},
        {"01 01", 1, 2},
        {"03 12 34 56", 0x123456, 4},
        {"05 12", 0x1200000000, 2},  // state cut short: missing bytes read as 0
        {"00", 0, 1},
        {"09 01 02 03 04 05 06 07 08 09", 0x0203040506070809, 10},
    };
    for (const Case& c : cases) {
        const ANSDecoder dec(hex(c.payload));
        EXPECT_EQ(dec.x, c.x) << c.payload;
        EXPECT_EQ(dec.ptr, c.ptr) << c.payload;
    }
}

TEST(AnsStream, ReadWordNearTheEnd) {
    ANSDecoder dec(hex("01 00 12 34 56 78 AB CD"));
    EXPECT_EQ(dec.read_word(), 0x12345678u);
    EXPECT_EQ(dec.ptr, 6u);
    EXPECT_EQ(dec.read_word(), 0xABCD0000u);
    EXPECT_EQ(dec.ptr, 8u);
    EXPECT_EQ(dec.read_word(), 0u);
    EXPECT_EQ(dec.ptr, 8u);
}

// Calls outside the coder's limits fail where they are made instead of
// crashing finalize (division by zero) or producing a stream that does not
// decode.
TEST(AnsStream, RejectsCallsOutsideTheLimits) {
    ANSStream stream;
    AdaptiveModel holes(std::vector<int>{0, 5});
    EXPECT_THROW(stream.write_adaptive(holes, 0), std::invalid_argument);
    EXPECT_EQ(holes.total, 5);  // not counted
    EXPECT_THROW(stream.write_uniform(2, 1), std::invalid_argument);
    EXPECT_THROW(stream.write_uniform(-1, 5), std::invalid_argument);
    EXPECT_THROW(stream.write_uniform(0, 32), std::invalid_argument);
    EXPECT_TRUE(stream.actions.empty());

    ANSDecoder dec(hex("08 20 00 00 01 00 00 00 05 80 00 00 05"));
    EXPECT_THROW(dec.read_uniform(32), std::invalid_argument);
    EXPECT_EQ(dec.read_uniform(-3), 0);
    AdaptiveModel empty(0);
    EXPECT_THROW(dec.read_adaptive(empty), std::runtime_error);
    EXPECT_EQ(dec.read_uniform(31), 5);  // untouched by the refused calls
}

// Random mixes of adaptive symbols (skewed, with tables close to the rescale
// limit) and raw values. Bursts of a fresh three-symbol model followed by
// alternating-bit raw values steer the encoder state to just above
// (2^63 / 3) * freq, where a mirror-breaking step occurs often enough to be
// seen. finalize must flag exactly the streams that do not decode, whether
// the faulty step comes among the first actions it codes or after hundreds
// (the coder checks blocks of steps as a whole once a word has left).
TEST(AnsRoundTrip, FaultReportedExactlyWhenDecodingFails) {
    std::vector<int> skewed256(256, 1);
    skewed256[7] = 16000;
    const std::vector<AdaptiveModel> base = {AdaptiveModel(4), AdaptiveModel(16), AdaptiveModel(32),
                                             AdaptiveModel(256), AdaptiveModel(skewed256),
                                             AdaptiveModel(std::vector<int>{16300, 30, 20, 10})};
    const uint32_t patterns[] = {0x55555555u, 0xAAAAAAAAu};
    int faulty = 0, sound = 0, rescales = 0, late_faults = 0;
    for (uint32_t seed = 0; seed < 1000; ++seed) {
        std::mt19937 rng(seed);
        Script s{base, {}};
        std::vector<AdaptiveModel> live = base;
        auto add_symbol = [&](int model, int sym) {
            const int before = live[model].total;
            live[model].update(sym);
            rescales += live[model].total < before;
            s.calls.push_back(symbol(model, sym));
        };
        const int length = 1 + static_cast<int>(rng() % (seed % 2 == 0 ? 250 : 1500));
        for (int i = 0; i < length; ++i) {
            const uint32_t r = rng() % 100;
            if (r < 15) {
                s.models.emplace_back(3);
                live.emplace_back(3);
                add_symbol(static_cast<int>(s.models.size()) - 1, static_cast<int>(rng() % 2));
                for (uint32_t k = 1 + rng() % 3; k > 0; --k) {
                    const int bits = 29 + static_cast<int>(rng() % 3);
                    s.calls.push_back(raw(static_cast<int>(patterns[rng() % 2] & ((1u << bits) - 1)), bits));
                }
            } else if (r < 65) {
                const int model = static_cast<int>(rng() % base.size());
                const int n = static_cast<int>(live[model].freqs.size());
                const int sym = rng() % 3 != 0 ? static_cast<int>(rng() % std::min(n, 3)) : static_cast<int>(rng() % n);
                add_symbol(model, sym);
            } else {
                const int bits = 1 + static_cast<int>(rng() % 31);
                s.calls.push_back(raw(static_cast<int>(rng() & ((1u << bits) - 1)), bits));
            }
        }
        std::ptrdiff_t fault = 0;
        const Bytes payload = encode(s, fault);
        const bool ok = round_trips(s, payload);
        EXPECT_EQ(fault == ANS_NO_FAULT, ok) << "seed " << seed;
        (ok ? sound : faulty) += 1;
        // The step that left the state low belongs to the action recorded
        // right after the reported one, and only an adaptive step can do that.
        if (fault != ANS_NO_FAULT) {
            ASSERT_LT(fault + 1, static_cast<std::ptrdiff_t>(s.calls.size()));
            EXPECT_GE(s.calls[static_cast<size_t>(fault) + 1].model, 0) << "seed " << seed;
            late_faults += fault + 600 < static_cast<std::ptrdiff_t>(s.calls.size());
        }
    }
    EXPECT_GT(faulty, 0);
    EXPECT_GT(late_faults, 0);
    EXPECT_GT(sound, 0);
    EXPECT_GT(rescales, 0);
}

// Random and cut-down payloads read with random call sequences: the decoder
// stays inside its buffer (checked by the sanitizer build), never fails and
// only returns symbols that own a range and values of the asked width.
TEST(AnsRoundTrip, DecoderStaysInBoundsOnArbitraryPayloads) {
    std::mt19937 rng(12345);
    const std::vector<AdaptiveModel> base = {AdaptiveModel(1), AdaptiveModel(3), AdaptiveModel(32),
                                             AdaptiveModel(256), AdaptiveModel(std::vector<int>{0, 5, 0, 2})};
    ANSStream source;
    AdaptiveModel src_model(32);
    for (int i = 0; i < 200; ++i) write_number(source, static_cast<int>(rng() % 5000), src_model);
    const Bytes valid = source.finalize();

    for (int round = 0; round < 3000; ++round) {
        Bytes payload;
        if (round % 2 == 0) {
            payload.assign(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(rng() % (valid.size() + 1)));
            if (!payload.empty() && rng() % 2) payload[rng() % payload.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        } else {
            payload.resize(rng() % 40);
            for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
        }
        ANSDecoder dec(payload);
        std::vector<AdaptiveModel> models = base;
        AdaptiveModel bits_model(32);
        for (int i = 0; i < 60; ++i) {
            const uint32_t r = rng() % 3;
            if (r == 0) {
                AdaptiveModel& m = models[rng() % models.size()];
                const int sym = dec.read_adaptive(m);
                ASSERT_TRUE(sym >= 0 && sym < static_cast<int>(m.freqs.size()));
                ASSERT_GT(m.freqs[sym], 0);
            } else if (r == 1) {
                const int bits = static_cast<int>(rng() % 32);
                const int val = dec.read_uniform(bits);
                ASSERT_TRUE(val >= 0 && static_cast<uint64_t>(val) < (uint64_t{1} << bits));
            } else {
                ASSERT_GE(read_number(dec, bits_model), 0);
            }
            ASSERT_LE(dec.ptr, payload.size());
        }
    }
}

// --- AnsNumbers -------------------------------------------------------------

TEST(AnsNumbers, VarintEncodingRoundTrips) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "00"}, {127, "7F"}, {128, "80 01"}, {300, "AC 02"},
        {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"},
    };
    for (const auto& [value, bytes] : cases) {
        const Bytes encoded = encode_varint(value);
        EXPECT_EQ(encoded, hex(bytes)) << value;
        size_t ptr = 0;
        EXPECT_EQ(decode_varint(encoded, ptr), value);
        EXPECT_EQ(ptr, encoded.size());
    }
}

TEST(AnsNumbers, VarintDecodingEdgeCases) {
    struct Case {
        const char* name;
        Bytes data;
        size_t start;
        uint64_t value;
        size_t end;
    };
    const Case cases[] = {
        {"second of two", hex("96 01 AC 02"), 2, 300, 4},
        {"cut off", hex("80"), 0, 0, 1},
        {"cut off after two groups", hex("FF FF"), 0, 0x3FFF, 2},
        {"at end", hex("AC 02"), 2, 0, 2},
        {"empty", {}, 0, 0, 0},
        {"eleven bytes: extra group dropped", hex("FF FF FF FF FF FF FF FF FF FF 01"), 0, UINT64_MAX, 11},
        {"long run of continuation bytes", [] { Bytes b(40, 0x80); b.push_back(0x7F); return b; }(), 0, 0, 41},
    };
    for (const Case& c : cases) {
        size_t ptr = c.start;
        EXPECT_EQ(decode_varint(c.data, ptr), c.value) << c.name;
        EXPECT_EQ(ptr, c.end) << c.name;
    }
}

TEST(AnsNumbers, NumberPartsAndRoundTrip) {
    struct Case {
        int value, bits, rem_bits, rem_val;
    };
    const Case cases[] = {
        {0, 0, 0, 0}, {1, 1, 0, 0}, {2, 2, 1, 0}, {3, 2, 1, 1}, {5, 3, 2, 1},
        {1000, 10, 9, 488}, {INT32_MAX, 31, 30, (1 << 30) - 1},
    };
    ANSStream stream;
    AdaptiveModel enc_model(32);
    for (const Case& c : cases) {
        int bits = -1, rem_bits = -1, rem_val = -1;
        get_number_parts(c.value, bits, rem_bits, rem_val);
        EXPECT_EQ(bits, c.bits) << c.value;
        EXPECT_EQ(rem_bits, c.rem_bits) << c.value;
        EXPECT_EQ(rem_val, c.rem_val) << c.value;
        const size_t before = stream.actions.size();
        write_number(stream, c.value, enc_model);
        EXPECT_EQ(stream.actions.size() - before, c.value < 2 ? 1u : 2u) << c.value;
    }
    const Bytes payload = stream.finalize();
    ANSDecoder dec(payload);
    AdaptiveModel dec_model(32);
    for (const Case& c : cases) EXPECT_EQ(read_number(dec, dec_model), c.value);
    EXPECT_EQ(dec.x, 1u);
    EXPECT_EQ(dec.ptr, payload.size());
}

TEST(AnsNumbers, WriteNumberFiveIntoFreshModel) {
    ANSStream stream;
    AdaptiveModel model(32);
    write_number(stream, 5, model);
    ASSERT_EQ(stream.actions.size(), 2u);
    const ANSAction& a = stream.actions[0];
    EXPECT_EQ(a.type, ANSAction::ADAPTIVE);
    // Statistics from before the update.
    EXPECT_EQ(a.cum_low, 3);
    EXPECT_EQ(a.freq, 1);
    EXPECT_EQ(a.total_val, 32);
    const ANSAction& u = stream.actions[1];
    EXPECT_EQ(u.type, ANSAction::UNIFORM);
    EXPECT_EQ(u.val, 1);
    EXPECT_EQ(u.bits, 2);
    EXPECT_EQ(model.total, 33);

    const Bytes payload = stream.finalize();
    EXPECT_EQ(payload, hex("01 A3"));
    ANSDecoder dec(payload);
    AdaptiveModel dec_model(32);
    EXPECT_EQ(read_number(dec, dec_model), 5);
    EXPECT_EQ(dec.x, 1u);
}

TEST(AnsNumbers, WriteNumberRefusesValuesOutsideTheModel) {
    ANSStream stream;
    AdaptiveModel small(8);  // bit lengths 0..7: values below 128
    EXPECT_THROW(write_number(stream, 128, small), std::out_of_range);
    EXPECT_THROW(write_number(stream, -1, small), std::out_of_range);
    AdaptiveModel wide(40);
    EXPECT_THROW(write_number(stream, -1, wide), std::out_of_range);
    EXPECT_TRUE(stream.actions.empty());
    write_number(stream, 127, small);
    EXPECT_EQ(stream.actions.size(), 2u);
}

}  // namespace
