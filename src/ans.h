// Entropy coding: adaptive frequency models, a 64-bit rANS coder with 32-bit
// renormalisation words, varints and the two-piece coding of numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Adaptive frequency table over the symbols 0 .. n-1. `cumul` holds the prefix
// sums of `freqs` (cumul[0] = 0, cumul[n] = total) and is kept up to date by
// every update, so lookups never recompute it.
struct AdaptiveModel {
    std::vector<int> freqs;
    std::vector<int> cumul;
    int total = 0;

    explicit AdaptiveModel(int size);
    explicit AdaptiveModel(std::vector<int> init_freqs);

    void get_stats(int sym, int& out_cum, int& out_freq, int& out_total) const;
    void update(int sym);
    int find_symbol(int slot, int& out_cum, int& out_freq) const;
};

// One recorded coding decision: a symbol of a model (its range and the model's
// total at the time) or a raw value of `bits` bits.
struct ANSAction {
    enum Type : uint8_t { ADAPTIVE = 0, UNIFORM = 1 };
    // Packed into 12 bytes: a long text records millions of actions, and
    // every model total stays below 2^14 (write_adaptive refuses one that
    // does not fit 16 bits).
    Type type = ADAPTIVE;
    uint8_t bits = 0;        // uniform: width of the raw value
    uint16_t cum_low = 0;    // adaptive: lower bound of the symbol's range
    uint16_t freq = 0;       // adaptive: frequency of the symbol
    uint16_t total_val = 0;  // adaptive: total of the model when recorded
    int32_t val = 0;         // uniform: the raw value
};

// Upper bound (exclusive) of the encoder state.
inline constexpr uint64_t X_MAX = 0x8000000000000000ULL;
// The decoder refills while its state is below this bound.
inline constexpr uint64_t ANS_L = 1ULL << 31;

// Returned by finalize when every step keeps the mirror property.
inline constexpr std::ptrdiff_t ANS_NO_FAULT = -1;

// Records actions while the compressor works; `finalize` codes them all at the
// end, last action first, because rANS decodes in reverse order.
struct ANSStream {
    std::vector<ANSAction> actions;

    // Records the symbol's current range, then updates the model. Throws
    // std::invalid_argument for a symbol whose range is empty.
    void write_adaptive(AdaptiveModel& model, int sym);
    // Records `val` as `bits` raw bits; nothing for bits <= 0. Throws
    // std::invalid_argument for bits > 31 or a value outside [0, 2^bits).
    void write_uniform(int val, int bits);
    std::vector<uint8_t> finalize() const;
    // As above, and sets `fault_index` to the index of the first action (in
    // coding order, i.e. the highest index) whose coding step emits no word
    // while the state is below 2^31 after a word has been emitted: the decoder
    // would refill one action early there, so the payload does not decode.
    // ANS_NO_FAULT when there is none.
    std::vector<uint8_t> finalize(std::ptrdiff_t& fault_index) const;
};

// finalize one action at a time, for a caller that repairs a broken step by
// changing an action it has already coded and coding again from there: only
// the state and the bytes are needed to resume.
struct ANSEncoder {
    uint64_t x = 1;
    std::vector<uint8_t> out;  // emitted words, least significant byte first
};

// Renormalises and codes one action (actions go last recorded first). Returns
// false when this step breaks the mirror property (see finalize).
bool ans_encode_action(ANSEncoder& enc, const ANSAction& a);
// Appends the final state and its byte count and returns the payload.
std::vector<uint8_t> ans_finish(ANSEncoder& enc);

// Reads a payload made by ANSStream::finalize front to back.
struct ANSDecoder {
    uint64_t x = 0;
    std::vector<uint8_t> payload_data;
    size_t ptr = 0;
    // Set when the payload shows damage that no encoder produces: a state of
    // 0, or a word cut off by the end of the payload. Decoding goes on; the
    // caller decides what to do.
    bool damaged = false;

    explicit ANSDecoder(const std::vector<uint8_t>& payload);

    uint32_t read_word();
    int read_adaptive(AdaptiveModel& model);
    // Returns 0 and reads nothing for bits <= 0; throws std::invalid_argument
    // for bits > 31.
    int read_uniform(int bits);
};

// Divisors below this go through a table of reciprocals in divide_small.
inline constexpr uint32_t RECIPROCAL_LIMIT = 1u << 14;

// x / d, by a multiply with a tabled reciprocal when x < 2^63 and
// 1 <= d < RECIPROCAL_LIMIT (every model total and frequency the coder sees),
// by a division otherwise (d = 0 divides by zero as `x / d` does).
uint64_t divide_small(uint64_t x, uint64_t d);

std::vector<uint8_t> encode_varint(uint64_t val);
uint64_t decode_varint(const std::vector<uint8_t>& data, size_t& ptr);

void get_number_parts(int val, int& out_bits, int& out_rem_bits, int& out_rem_val);
// Throws std::out_of_range for a negative value or one whose bit length has
// no symbol in `bits_model`.
void write_number(ANSStream& stream, int val, AdaptiveModel& bits_model);
int read_number(ANSDecoder& stream, AdaptiveModel& bits_model);
