// Entropy coding: adaptive frequency models, a 64-bit rANS coder with 32-bit
// renormalisation words, varints and the two-piece coding of numbers.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    // Halves every frequency, keeping each one odd and so non-empty; update
    // calls it once the total passes MODEL_RESCALE_LIMIT.
    void rescale();
};

// A model is rescaled as soon as its total exceeds this bound, so the totals
// the coder sees stay below 2^14.
inline constexpr int MODEL_RESCALE_LIMIT = 16382;

// The value, hidden from the optimiser: a flag computed from a comparison
// then stays a value in a register, and the compiler cannot turn the
// arithmetic built on it back into a branch. For choices that follow the
// coded data, which a branch would often mispredict.
template <class T>
[[gnu::always_inline]] inline T as_value(T v) {
    asm("" : "+r"(v));
    return v;
}

// Adds one to every element of [first, last). Fixed blocks of eight let the
// compiler use vector additions at -O2; the tail is done one by one.
inline void add_one(int* first, int* last) {
    for (; last - first >= 8; first += 8)
        for (int j = 0; j < 8; ++j) first[j] += 1;
    for (; first != last; ++first) *first += 1;
}

// Counts the symbol: its frequency, every upper bound from its own onwards
// and the total grow by one; past the limit the whole table is halved.
// Inline: the decoder updates a model for every symbol it reads.
inline void AdaptiveModel::update(int sym) {
    freqs[sym] += 1;
    total += 1;
    add_one(cumul.data() + sym + 1, cumul.data() + cumul.size());
    if (total > MODEL_RESCALE_LIMIT) rescale();
}

// Divisors below this go through the table of reciprocals.
inline constexpr uint32_t RECIPROCAL_LIMIT = 1u << 14;

// m[d] = ceil(2^(63 + l) / d) with l = ceil(log2 d), for 1 <= d <
// RECIPROCAL_LIMIT (entry 0 is unused); built on first use.
const uint64_t* reciprocal_table();

// x / d through `table` (from reciprocal_table) when x < 2^63 and
// 1 <= d < RECIPROCAL_LIMIT, by a division otherwise (d = 0 divides by zero
// as `x / d` does). In range, x * m[d] / 2^(63 + l) is exact: with
// m * d = 2^(63 + l) + e, 0 <= e < d <= 2^l, it exceeds x / d by less than
// x / 2^(63 + l) < 1 / d, too little to reach the next integer. One 128-bit
// multiply replaces a 64-bit division.
[[gnu::always_inline]] inline uint64_t divide_by_reciprocal(const uint64_t* table, uint64_t x, uint64_t d) {
    if (x >= (uint64_t{1} << 63) || d == 0 || d >= RECIPROCAL_LIMIT) [[unlikely]]
        return x / d;
    const int shift = 63 + std::bit_width(d - 1);
    return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * table[d]) >> shift);
}

// divide_by_reciprocal without its range checks, for x < 2^63 and
// 2 <= d < RECIPROCAL_LIMIT (the coder's states, model totals and all
// frequencies but 1). The shift by 63 + l, l = bit_width(d - 1) >= 1, is
// taken as the high half of the 128-bit product shifted by l - 1, the index
// of the highest set bit of d - 1: one multiplication and one shift by a
// count below 64. That index is taken as 63 ^ clz(d - 1), which compiles to
// a single bit scan (d - 1 >= 1, so clz is defined) where bit_width would
// add a test for zero.
[[gnu::always_inline]] inline uint64_t divide_in_range(const uint64_t* table, uint64_t x, uint64_t d) {
    const auto high = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * table[d]) >> 64);
    return high >> (63 ^ __builtin_clzll(d - 1));
}

// x / d, as divide_by_reciprocal with the process's table: every model total
// and frequency the coder sees is below RECIPROCAL_LIMIT.
uint64_t divide_small(uint64_t x, uint64_t d);

// Number of the n values at `bounds` that are at or below `slot`. For rising
// bounds this is the index of the first one above the slot, found without a
// chain of dependent comparisons: four lanes at a time with SSE2 (part of
// every x86-64), the rest one by one.
[[gnu::always_inline]] inline int count_at_or_below(const int* bounds, int n, int slot) {
    int i = 0;
    int count = 0;
#if defined(__SSE2__)
    const __m128i s = _mm_set1_epi32(slot);
    // Minus the count of bounds above the slot, in two sums so that the
    // additions form two short chains instead of one long one.
    __m128i above = _mm_setzero_si128();
    __m128i above2 = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        __m128i v;
        __m128i v2;
        std::memcpy(&v, bounds + i, sizeof v);
        std::memcpy(&v2, bounds + i + 4, sizeof v2);
        above = _mm_add_epi32(above, _mm_cmpgt_epi32(v, s));
        above2 = _mm_add_epi32(above2, _mm_cmpgt_epi32(v2, s));
    }
    if (i + 4 <= n) {
        __m128i v;
        std::memcpy(&v, bounds + i, sizeof v);
        above = _mm_add_epi32(above, _mm_cmpgt_epi32(v, s));
        i += 4;
    }
    above = _mm_add_epi32(above, above2);
    above = _mm_add_epi32(above, _mm_shuffle_epi32(above, 0x4E));
    above = _mm_add_epi32(above, _mm_shuffle_epi32(above, 0xB1));
    count = i + _mm_cvtsi128_si32(above);
#endif
    for (; i < n; ++i) count += bounds[i] <= slot ? 1 : 0;
    return count;
}

// One recorded coding decision: a symbol of a model (its range and the model's
// total at the time) or a raw value of `bits` bits.
struct ANSAction {
    enum Type : uint8_t { ADAPTIVE = 0, UNIFORM = 1 };
    // Packed into 8 bytes: a long text records millions of actions, and
    // every model total stays below 2^14 (write_adaptive refuses one that
    // does not fit 16 bits). The range of a symbol and the raw value are
    // never needed together, so they share the last four bytes. No member
    // initializers: value-initialised (ANSAction{}, or a vector grown by
    // resize) every field is zero, and a vector of millions of them is then
    // cleared in one pass over the bytes instead of being built one element
    // at a time.
    Type type;
    uint8_t bits;        // uniform: width of the raw value
    uint16_t total_val;  // adaptive: total of the model when recorded
    union {
        struct {
            uint16_t cum_low;  // adaptive: lower bound of the symbol's range
            uint16_t freq;     // adaptive: frequency of the symbol
        };
        int32_t val;  // uniform: the raw value
    };
};
static_assert(sizeof(ANSAction) == 8);

// The action coding a symbol of range [cum_low, cum_low + freq) out of
// `total`, and the one coding `val` in `bits` raw bits; the caller has
// checked that they fit. Each is put together as one 64-bit number (on a
// little-endian machine, where that is the fields' layout), which the
// compiler keeps in a register and stores with one move, where setting the
// fields one by one goes through partial stores to memory.
inline ANSAction adaptive_action(int cum_low, int freq, int total) {
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t packed = uint64_t{ANSAction::ADAPTIVE} | uint64_t{static_cast<uint16_t>(total)} << 16 |
                                uint64_t{static_cast<uint16_t>(cum_low)} << 32 |
                                uint64_t{static_cast<uint16_t>(freq)} << 48;
        return std::bit_cast<ANSAction>(packed);
    }
    ANSAction a{};
    a.type = ANSAction::ADAPTIVE;
    a.cum_low = static_cast<uint16_t>(cum_low);
    a.freq = static_cast<uint16_t>(freq);
    a.total_val = static_cast<uint16_t>(total);
    return a;
}
inline ANSAction uniform_action(int val, int bits) {
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t packed = uint64_t{ANSAction::UNIFORM} | uint64_t{static_cast<uint8_t>(bits)} << 8 |
                                uint64_t{static_cast<uint32_t>(val)} << 32;
        return std::bit_cast<ANSAction>(packed);
    }
    ANSAction a{};
    a.type = ANSAction::UNIFORM;
    a.bits = static_cast<uint8_t>(bits);
    a.val = val;
    return a;
}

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
    const uint64_t* reciprocals = reciprocal_table();  // for the divisions of every step
    // Set by a caller whose every model total (and so every frequency) stays
    // below RECIPROCAL_LIMIT, as the compressor's models do: the coding steps
    // then skip the checks for larger ones.
    bool small_models = false;
};

// Renormalises and codes one action (actions go last recorded first). Returns
// false when this step breaks the mirror property (see finalize).
bool ans_encode_action(ANSEncoder& enc, const ANSAction& a);
// Codes actions[hi - 1] down to actions[lo] as ans_encode_action would, one
// after the other. Stops after coding the first step that breaks the mirror
// property and returns its index; ANS_NO_FAULT when none does.
std::ptrdiff_t ans_encode_range(ANSEncoder& enc, const ANSAction* actions, size_t lo, size_t hi);

// The coder's state between two steps: enough to resume coding there.
struct ANSCheckpoint {
    uint64_t x;
    size_t out_size;  // bytes emitted so far
};

// ans_encode_range that also saves the state just before each action whose
// index is in marks[0 .. mark_count) (rising, each in [lo, hi)) into the
// same place of `states`: as the coding passes them, so a fault stops the
// saving below it.
std::ptrdiff_t ans_encode_range_marked(ANSEncoder& enc, const ANSAction* actions, size_t lo, size_t hi,
                                       const size_t* marks, size_t mark_count, ANSCheckpoint* states);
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

    // The table of reciprocals of model totals (reciprocal_table()).
    const uint64_t* reciprocals = nullptr;
    // While ptr is below this, a whole word remains to be read: the payload
    // size less 3, or 0 for a payload of fewer than 4 bytes. Set once, so a
    // refill compares ptr with one number.
    size_t word_limit = 0;

    explicit ANSDecoder(const std::vector<uint8_t>& payload);
    // As above, taking over the payload instead of copying it.
    explicit ANSDecoder(std::vector<uint8_t>&& payload);

    uint32_t read_word();
    int read_adaptive(AdaptiveModel& model);
    // Returns 0 and reads nothing for bits <= 0; throws std::invalid_argument
    // for bits > 31.
    int read_uniform(int bits);
    // Pulls words into the state while it is below ANS_L and bytes remain;
    // this undoes the encoder's renormalisation of the action just decoded.
    void refill();

   private:
    uint32_t read_word_near_end();
    void refill_slowly();
};

[[noreturn]] void throw_slot_out_of_bounds();
[[noreturn]] void throw_uniform_width();

// Four bytes, most significant first; near the end of the payload see
// read_word_near_end.
inline uint32_t ANSDecoder::read_word() {
    if (payload_data.size() - ptr >= 4) {
        uint32_t w;
        std::memcpy(&w, payload_data.data() + ptr, 4);
        ptr += 4;
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
        return w;
    }
    return read_word_near_end();
}

// One whole word is all a sound stream ever needs (a state of at least 1
// shifted by 32 bits is above ANS_L). Whether the state needs it follows the
// coded data, so the next word is loaded either way and taken by conditional
// moves; a state of 0 or the last bytes of the payload go the slow way.
[[gnu::always_inline]] inline void ANSDecoder::refill() {
    if (x != 0 && ptr < word_limit) [[likely]] {
        uint32_t w;
        std::memcpy(&w, payload_data.data() + ptr, 4);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
        const bool low = x < ANS_L;
        x = low ? (x << 32) | w : x;
        ptr += low ? 4 : 0;
        return;
    }
    refill_slowly();
}

// The low `bits` bits of the state are the value. A width of 0 or less reads
// nothing, mirroring write_uniform; the mask is built in 64 bits so width 31
// is well defined.
inline int ANSDecoder::read_uniform(int bits) {
    if (bits <= 0) return 0;
    if (bits > 31) throw_uniform_width();
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    const int val = static_cast<int>(x & mask);
    x >>= bits;
    refill();
    return val;
}

std::vector<uint8_t> encode_varint(uint64_t val);
uint64_t decode_varint(const std::vector<uint8_t>& data, size_t& ptr);

void get_number_parts(int val, int& out_bits, int& out_rem_bits, int& out_rem_val);
// Throws std::out_of_range for a negative value or one whose bit length has
// no symbol in `bits_model`.
void write_number(ANSStream& stream, int val, AdaptiveModel& bits_model);
int read_number(ANSDecoder& stream, AdaptiveModel& bits_model);

// ---------------------------------------------------------------------------
// Adaptive models kept as 16-bit bounds, and reading symbols through them:
// the decompressor's own models, and the compressor's length and distance
// models while it records a walk.
//
// A BoundsModel<N> counts exactly as AdaptiveModel does: every symbol starts
// at its initial frequency, each symbol coded adds one to its frequency, and
// once the total passes MODEL_RESCALE_LIMIT every frequency f becomes
// (f >> 1) | 1. So it codes the same symbols to the same payload. What
// differs is the layout: only the symbols' upper bounds are kept, as 16-bit
// numbers, eight to a 128-bit vector. A total never exceeds
// MODEL_RESCALE_LIMIT + 1 < 2^15, so the bounds compare as signed lanes.
// Finding the symbol of a slot is then a few vector compares, and counting a
// symbol a few vector additions, with no branch that follows the coded data.

template <int N>
struct alignas(16) BoundsModel {
    static_assert(N >= 2 && N <= 32, "searches are written for 2 to 32 symbols (ByteModel has 256)");
    // Bounds are handled in vectors of eight lanes.
    static constexpr int LANES = (N + 7) / 8 * 8;

    // Unused: it puts the upper bounds (bounds + 1) on a 16-byte boundary,
    // so that none of their vectors straddles two cache lines; a load or a
    // store that does costs about two.
    uint16_t lead_room[7];
    // bounds[0] is the lower bound of symbol 0 (always 0), bounds[1 + s] the
    // upper bound of symbol s. The lanes past the last symbol hold the total:
    // every count raises them with it, so they stay above every slot.
    uint16_t bounds[1 + LANES];
    int total = 0;

    // N frequencies of at least 1, summing to at most MODEL_RESCALE_LIMIT
    // (all the tables the codec starts from are such).
    explicit BoundsModel(const std::vector<int>& freqs) {
        bounds[0] = 0;
        int running = 0;
        for (int s = 0; s < N; ++s) {
            running += freqs[static_cast<size_t>(s)];
            bounds[1 + s] = static_cast<uint16_t>(running);
        }
        for (int s = N; s < LANES; ++s) bounds[1 + s] = static_cast<uint16_t>(running);
        total = running;
    }

    const uint16_t* upper() const { return bounds + 1; }
    uint16_t* upper() { return bounds + 1; }
};

// Halves every frequency and sets its bit 0, as AdaptiveModel::rescale.
// Rare (once per ~8000 symbols of a model at most), so kept out of line.
template <int N>
[[gnu::noinline]] void rescale(BoundsModel<N>& m) {
    int old_low = 0;
    int running = 0;
    for (int s = 0; s < N; ++s) {
        const int old_high = m.bounds[1 + s];
        running += ((old_high - old_low) >> 1) | 1;
        old_low = old_high;
        m.bounds[1 + s] = static_cast<uint16_t>(running);
    }
    for (int s = N; s < BoundsModel<N>::LANES; ++s) m.bounds[1 + s] = static_cast<uint16_t>(running);
    m.total = running;
}

#if defined(__SSE2__)
// Eight 16-bit lanes, unaligned. A store through this type can only change
// 16-bit numbers, so the compiler keeps the coder's state in registers
// across it (a store by memcpy or _mm_storeu_si128 may change any object).
typedef uint16_t Lanes16 __attribute__((vector_size(16), aligned(2)));

[[gnu::always_inline]] inline void store_lanes(uint16_t* p, __m128i v) {
    *reinterpret_cast<Lanes16*>(p) = reinterpret_cast<Lanes16>(v);
}

// Loads the Lanes bounds at `upper` (a multiple of 8, at most 32) into `v`
// and compares each with the slot `s` into `above` (all ones where the bound
// lies above the slot); returns bit i set when bound i lies above it. Each
// pair of compared vectors is packed to bytes, one movemask bit per lane.
// A caller that counts the symbol found keeps `v` and `above` for
// raise_compared.
template <int Lanes>
[[gnu::always_inline]] inline uint32_t compare_bounds(const uint16_t* upper, __m128i s, __m128i (&v)[Lanes / 8],
                                                      __m128i (&above)[Lanes / 8]) {
    static_assert(Lanes % 8 == 0 && Lanes > 0 && Lanes <= 32);
#pragma GCC unroll 4
    for (int k = 0; k < Lanes / 8; ++k) {
        std::memcpy(&v[k], upper + 8 * k, sizeof v[k]);
        above[k] = _mm_cmpgt_epi16(v[k], s);
    }
    uint32_t mask = 0;
#pragma GCC unroll 2
    for (int k = 0; k < Lanes / 8; k += 2) {
        const __m128i b = k + 1 < Lanes / 8 ? above[k + 1] : _mm_setzero_si128();
        mask |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(above[k], b))) << (8 * k);
    }
    return mask;
}

// Bit i set when bound i of the Lanes at `upper` lies above the slot.
template <int Lanes>
[[gnu::always_inline]] inline uint32_t bounds_above(const uint16_t* upper, int slot) {
    __m128i v[Lanes / 8];
    __m128i above[Lanes / 8];
    return compare_bounds<Lanes>(upper, _mm_set1_epi16(static_cast<short>(slot)), v, above);
}

// Counts the symbol compare_bounds found in its bounds: those above the slot
// are exactly the ones counting it raises, and each rises by one (less its
// lane of the comparison, all ones). The caller then adds one to the total.
template <int Lanes>
[[gnu::always_inline]] inline void raise_compared(uint16_t* upper, const __m128i (&v)[Lanes / 8],
                                                  const __m128i (&above)[Lanes / 8]) {
#pragma GCC unroll 4
    for (int k = 0; k < Lanes / 8; ++k) store_lanes(upper + 8 * k, _mm_sub_epi16(v[k], above[k]));
}
#endif

// The symbol whose range holds `slot` (0 <= slot < total): the first upper
// bound above the slot, found as the lowest set bit of the comparison mask
// (the last symbol's bound is the total, so there is one).
template <int N>
[[gnu::always_inline]] inline int find_symbol(const BoundsModel<N>& m, int slot) {
#if defined(__SSE2__)
    return __builtin_ctz(bounds_above<BoundsModel<N>::LANES>(m.upper(), slot));
#else
    int k = 0;
    while (m.upper()[k] <= slot) ++k;
    return k;
#endif
}

// find_symbol for a model of more than 16 symbols whose coded symbols lie
// nearly always among the first 16 (the bit lengths of copy lengths): their
// bounds are compared first, and the rest only when none of them lies above
// the slot. That test is a branch taken the same way nearly every time, and
// the common path skips the compares, packing and merging of the upper half.
template <int N>
[[gnu::always_inline]] inline int find_low_symbol(const BoundsModel<N>& m, int slot) {
#if defined(__SSE2__)
    if constexpr (BoundsModel<N>::LANES > 16) {
        const uint32_t low_half = bounds_above<16>(m.upper(), slot);
        if (low_half != 0) [[likely]]
            return __builtin_ctz(low_half);
        return 16 + __builtin_ctz(bounds_above<BoundsModel<N>::LANES - 16>(m.upper() + 16, slot));
    }
#endif
    return find_symbol(m, slot);
}

// For `Lanes` bounds (a multiple of 8): steps[s][i] is 1 when i >= s, so
// row s holds what counting symbol s adds to each upper bound. Adding a row
// is then one load and one addition per vector, with no branch and no
// comparison on the symbol.
template <int Lanes>
struct RaiseSteps {
    alignas(16) uint16_t steps[Lanes + 1][Lanes];

    constexpr RaiseSteps() : steps{} {
        for (int s = 0; s <= Lanes; ++s)
            for (int i = 0; i < Lanes; ++i) steps[s][i] = i >= s ? 1 : 0;
    }
};

template <int Lanes>
inline constexpr RaiseSteps<Lanes> RAISE_STEPS{};

// Adds one to each of the `Lanes` bounds at `upper` whose lane index is
// `first` or more. Symbols and lane indices are taken as unsigned numbers
// here and below: a 32-bit one indexes without widening it with its sign,
// and divides by a power of two with a shift alone.
template <int Lanes>
[[gnu::always_inline]] inline void raise_bounds_from(uint16_t* upper, unsigned first) {
    const uint16_t* step = RAISE_STEPS<Lanes>.steps[first];
#if defined(__SSE2__)
#pragma GCC unroll 4
    for (int k = 0; k < Lanes; k += 8) {
        __m128i v;
        std::memcpy(&v, upper + k, sizeof v);
        const __m128i add = _mm_load_si128(reinterpret_cast<const __m128i*>(step + k));
        store_lanes(upper + k, _mm_add_epi16(v, add));
    }
#else
    for (int i = 0; i < Lanes; ++i) upper[i] = static_cast<uint16_t>(upper[i] + step[i]);
#endif
}

// Adds one to the symbol's frequency: every upper bound from its own on
// grows by one.
template <int N>
[[gnu::always_inline]] inline void count_symbol(BoundsModel<N>& m, int sym) {
    raise_bounds_from<BoundsModel<N>::LANES>(m.upper(), static_cast<unsigned>(sym));
    if (++m.total > MODEL_RESCALE_LIMIT) rescale(m);
}

// A symbol's place in its model: the symbol, the lower bound of its range
// and its frequency.
struct SymbolRange {
    int sym;
    int cum_low;
    int freq;
};

// With LowFirst, the symbol is found by find_low_symbol.
template <bool LowFirst = false, int N>
[[gnu::always_inline]] inline SymbolRange locate(const BoundsModel<N>& m, int slot) {
    const int sym = LowFirst ? find_low_symbol(m, slot) : find_symbol(m, slot);
    const auto s = static_cast<unsigned>(sym);
    return SymbolRange{sym, m.bounds[s], m.bounds[s + 1] - m.bounds[s]};
}

// A BoundsModel<N> whose coded symbols lie nearly always below Low (a
// multiple of 8): the bit lengths of copy distances and lengths. It counts
// exactly as BoundsModel, so it codes the same symbols to the same payload.
// The upper bounds of the symbols below Low are kept as they are; for each
// symbol s from Low on it keeps instead what lies above it, total less its
// upper bound. Counting a symbol below Low leaves those unchanged, so it
// adds to the Low lanes alone and not to every lane of the model; and a
// symbol is found among the Low lanes, the rest being reached only when
// none of them lies above the slot. Both take a branch on the symbol that
// goes the same way nearly every time.
template <int N, int Low>
struct alignas(16) SplitBoundsModel {
    static_assert(Low % 8 == 0 && Low >= 8 && Low < N && N <= 32, "Low lanes in whole vectors, below N <= 32");
    // Lanes for the symbols from Low on, in whole vectors.
    static constexpr int HIGH_LANES = (N - Low + 7) / 8 * 8;

    // As BoundsModel::lead_room, for the Low upper bounds.
    uint16_t lead_room[7];
    // bounds[0] = 0 and bounds[1 + s] the upper bound of symbol s < Low, as
    // in BoundsModel; above[j] is the total less the upper bound of symbol
    // Low + j, 0 for the lanes past the last symbol.
    uint16_t bounds[1 + Low];
    uint16_t above[HIGH_LANES];
    int total = 0;

    // N frequencies of at least 1, summing to at most MODEL_RESCALE_LIMIT.
    explicit SplitBoundsModel(const std::vector<int>& freqs) {
        int upper[N];
        int running = 0;
        for (int s = 0; s < N; ++s) {
            running += freqs[static_cast<size_t>(s)];
            upper[s] = running;
        }
        set_bounds(upper, running);
    }

    // Sets every bound from the N upper bounds (the last one the total).
    void set_bounds(const int* upper, int new_total) {
        total = new_total;
        bounds[0] = 0;
        for (int s = 0; s < Low; ++s) bounds[1 + s] = static_cast<uint16_t>(upper[s]);
        for (int j = 0; j < HIGH_LANES; ++j)
            above[j] = static_cast<uint16_t>(Low + j < N ? new_total - upper[Low + j] : 0);
    }

    // The upper bound of symbol s (0 <= s < N).
    int upper_bound(int s) const { return s < Low ? bounds[1 + s] : total - above[s - Low]; }
};

// Halves every frequency and sets its bit 0, as AdaptiveModel::rescale.
template <int N, int Low>
[[gnu::noinline]] void rescale(SplitBoundsModel<N, Low>& m) {
    int upper[N];
    int old_low = 0;
    int running = 0;
    for (int s = 0; s < N; ++s) {
        const int old_high = m.upper_bound(s);
        running += ((old_high - old_low) >> 1) | 1;
        old_low = old_high;
        upper[s] = running;
    }
    m.set_bounds(upper, running);
}

// The range of a symbol from Low on, for a slot at or above the upper bound
// of symbol Low - 1. Out of line: compressor streams never come here for
// distances, and hardly ever for lengths.
template <int N, int Low>
[[gnu::noinline]] SymbolRange locate_high(const SplitBoundsModel<N, Low>& m, int slot) {
    int s = Low;
    while (s < N - 1 && m.upper_bound(s) <= slot) ++s;
    const int low = m.upper_bound(s - 1);
    return SymbolRange{s, low, m.upper_bound(s) - low};
}

// Counts a symbol from Low on: only what lies above the symbols from Low to
// it grows.
template <int N, int Low>
[[gnu::noinline]] void count_high(SplitBoundsModel<N, Low>& m, int sym) {
    for (int j = 0; j < sym - Low; ++j) m.above[j] = static_cast<uint16_t>(m.above[j] + 1);
    if (++m.total > MODEL_RESCALE_LIMIT) rescale(m);
}

// LowFirst has no effect here: the Low lanes are always searched first.
template <bool LowFirst = false, int N, int Low>
[[gnu::always_inline]] inline SymbolRange locate(const SplitBoundsModel<N, Low>& m, int slot) {
#if defined(__SSE2__)
    const uint32_t mask = bounds_above<Low>(m.bounds + 1, slot);
    if (mask != 0) [[likely]] {
        const unsigned s = __builtin_ctz(mask);
        return SymbolRange{static_cast<int>(s), m.bounds[s], m.bounds[s + 1] - m.bounds[s]};
    }
#else
    if (slot < m.bounds[Low]) {
        unsigned s = 0;
        while (m.bounds[1 + s] <= slot) ++s;
        return SymbolRange{static_cast<int>(s), m.bounds[s], m.bounds[s + 1] - m.bounds[s]};
    }
#endif
    return locate_high(m, slot);
}

template <int N, int Low>
[[gnu::always_inline]] inline void count_symbol(SplitBoundsModel<N, Low>& m, int sym) {
    if (static_cast<unsigned>(sym) >= static_cast<unsigned>(Low)) [[unlikely]] {
        count_high(m, sym);
        return;
    }
    raise_bounds_from<Low>(m.bounds + 1, static_cast<unsigned>(sym));
    if (++m.total > MODEL_RESCALE_LIMIT) rescale(m);
}

// The model of a byte: as BoundsModel, for 256 symbols in 16 blocks of 16.
// Each block keeps its symbols' upper bounds counted from the block's start,
// and the blocks' upper bounds are kept besides; a symbol is found by
// locating its block and then its place in the block, and counted by raising
// the bounds from its own on in both, two vectors each.
struct ByteModel {
    static constexpr int BLOCKS = 16;
    static constexpr int BLOCK_SIZE = 16;

    // block_bounds[0] = 0, block_bounds[1 + b] the upper bound of block b;
    // inner[b][0] = 0, inner[b][1 + j] the upper bound of symbol 16 b + j
    // less the lower bound of block b.
    uint16_t block_bounds[1 + BLOCKS];
    uint16_t inner[BLOCKS][1 + BLOCK_SIZE];
    int total = 0;

    // 256 frequencies of at least 1, summing to at most MODEL_RESCALE_LIMIT.
    explicit ByteModel(const std::vector<int>& freqs) { set_frequencies(freqs.data()); }

    void set_frequencies(const int* freqs) {
        int running = 0;
        block_bounds[0] = 0;
        for (int b = 0; b < BLOCKS; ++b) {
            int in_block = 0;
            inner[b][0] = 0;
            for (int j = 0; j < BLOCK_SIZE; ++j) {
                in_block += freqs[BLOCK_SIZE * b + j];
                inner[b][1 + j] = static_cast<uint16_t>(in_block);
            }
            running += in_block;
            block_bounds[1 + b] = static_cast<uint16_t>(running);
        }
        total = running;
    }

    int frequency(int sym) const {
        const uint16_t* row = inner[sym / BLOCK_SIZE];
        return row[1 + sym % BLOCK_SIZE] - row[sym % BLOCK_SIZE];
    }
};

// As rescale of a BoundsModel.
[[gnu::noinline]] inline void rescale(ByteModel& m) {
    int freqs[ByteModel::BLOCKS * ByteModel::BLOCK_SIZE];
    for (int s = 0; s < ByteModel::BLOCKS * ByteModel::BLOCK_SIZE; ++s) freqs[s] = (m.frequency(s) >> 1) | 1;
    m.set_frequencies(freqs);
}

// The byte whose range holds `slot`: its block by the blocks' bounds, then
// the byte by its block's own.
[[gnu::always_inline]] inline SymbolRange locate(const ByteModel& m, int slot) {
#if defined(__SSE2__)
    const unsigned b = __builtin_ctz(bounds_above<ByteModel::BLOCKS>(m.block_bounds + 1, slot));
    const int block_low = m.block_bounds[b];
    const uint16_t* row = m.inner[b];
    const unsigned j = __builtin_ctz(bounds_above<ByteModel::BLOCK_SIZE>(row + 1, slot - block_low));
#else
    unsigned b = 0;
    while (m.block_bounds[1 + b] <= slot) ++b;
    const int block_low = m.block_bounds[b];
    const uint16_t* row = m.inner[b];
    unsigned j = 0;
    while (row[1 + j] <= slot - block_low) ++j;
#endif
    return SymbolRange{static_cast<int>(ByteModel::BLOCK_SIZE * b + j), block_low + row[j], row[j + 1] - row[j]};
}

[[gnu::always_inline]] inline void count_symbol(ByteModel& m, int sym) {
    const auto s = static_cast<unsigned>(sym);
    raise_bounds_from<ByteModel::BLOCK_SIZE>(m.inner[s / ByteModel::BLOCK_SIZE] + 1, s % ByteModel::BLOCK_SIZE);
    raise_bounds_from<ByteModel::BLOCKS>(m.block_bounds + 1, s / ByteModel::BLOCK_SIZE);
    if (++m.total > MODEL_RESCALE_LIMIT) rescale(m);
}


// ---------------------------------------------------------------------------
// The decompressor's reading loop.
//
// A DecodeCursor is the state of an ANSDecoder taken out of it for the
// length of a loop: the loop keeps it in a local variable, so the compiler
// keeps the state and the read position in registers instead of storing
// and reloading them around every store to the output (a byte store may
// change any object whose address has left the function). Every function
// that reads through it is inlined for that reason; the one out-of-line
// step, near the end of the payload, takes the fields it needs and returns
// the new ones in registers.

struct DecodeCursor {
    uint64_t x;
    size_t ptr;
    const uint8_t* data;
    size_t size;        // of the payload
    size_t word_limit;  // as ANSDecoder::word_limit
    const uint64_t* reciprocals;
    bool damaged;
};

// A cursor whose state is known to lie below 2^63, so that its quotients
// need no test for a larger one (see state_quotient). Only the state read
// when the payload is opened can be larger, and only in damage: a refill
// only ever follows a state below 2^31, so it leaves one below 2^63, and
// every other step leaves the state at most what it was. So once a state
// below 2^63 is met it stays so.
//
// Its state is also known to be at least ANS_L whenever a whole word is
// left to read, so that its refills need no test for a state of 0 (see
// word_left_to_fill). A refill leaves it so: with a word left, a state
// below ANS_L takes one, and as the state before the step was at least
// ANS_L (the position only grows) it was at least 1 after the step, so at
// least 2^32 after the word; the slow way takes words until the state
// reaches ANS_L or the payload ends. And every step between two refills
// leaves a state of at least ANS_L at 1 or more: a symbol's step leaves at
// least its frequency (the quotient by a total below 2^15 is at least 1),
// raw bits at most 31 wide leave at least 1. Only the state read when the
// payload is opened may break this, before its first refill.
struct SmallStateCursor : DecodeCursor {};

// A SmallStateCursor read where at least WORDS_AHEAD whole words are left:
// WORDS_AHEAD refills in a row take the next word the fast way without
// comparing the position with the word limit. Each refill takes at most one
// word, so a reader switches to one when a run of at most WORDS_AHEAD
// refills starts at such a position, and reads anything longer (a literal's
// bytes) through the SmallStateCursor it derives from.
struct WordsAheadCursor : SmallStateCursor {
    static constexpr size_t WORDS_AHEAD = 8;

    // Whether WORDS_AHEAD whole words are left from the position.
    [[gnu::always_inline]] static bool words_ahead(const DecodeCursor& c) {
        return c.ptr + 4 * (WORDS_AHEAD - 1) < c.word_limit;
    }
};

// Cursors whose state lies below 2^63 (see SmallStateCursor).
template <class C>
concept SmallStateCursorType = std::same_as<C, SmallStateCursor> || std::same_as<C, WordsAheadCursor>;

// The kinds of cursor; the reads whose steps differ between them take any.
template <class C>
concept AnyDecodeCursor = std::same_as<C, DecodeCursor> || SmallStateCursorType<C>;

[[gnu::always_inline]] inline DecodeCursor open_cursor(const ANSDecoder& d) {
    return DecodeCursor{d.x, d.ptr, d.payload_data.data(), d.payload_data.size(), d.word_limit, d.reciprocals, d.damaged};
}

// A cursor reading `size` bytes at `data` in place, started as the
// ANSDecoder constructor starts: a first byte n, then the state in the next n
// bytes (missing bytes read as 0), and a state of 0 marks damage. The bytes
// must outlive the cursor.
inline DecodeCursor open_cursor(const uint8_t* data, size_t size) {
    DecodeCursor c{1, 0, data, size, size >= 4 ? size - 3 : 0, reciprocal_table(), false};
    if (size == 0) return c;
    const int n = data[0];
    c.x = 0;
    c.ptr = 1;
    for (int i = 0; i < n; ++i) c.x = (c.x << 8) | (c.ptr < size ? data[c.ptr++] : 0);
    c.damaged = c.x == 0;
    return c;
}

// Puts the cursor's state, position and damage flag back into `d`.
[[gnu::always_inline]] inline void close_cursor(const DecodeCursor& c, ANSDecoder& d) {
    d.x = c.x;
    d.ptr = c.ptr;
    d.damaged = c.damaged;
}

// The state and read position after refill_near_end; the position's top bit
// is set when the refill met damage. Two words, so it comes back in
// registers.
struct NearEndRefill {
    uint64_t x;
    uint64_t ptr_and_damage;
};
inline constexpr uint64_t REFILL_DAMAGE_BIT = uint64_t{1} << 63;

// ANSDecoder::refill for a state of 0 or the last bytes of the payload.
NearEndRefill refill_near_end(uint64_t x, size_t ptr, const uint8_t* data, size_t size);

// The state with the payload's next 32-bit word (read big-endian) shifted
// in below it; a whole word must be left to read.
[[gnu::always_inline]] inline uint64_t state_with_next_word(const DecodeCursor& c) {
    uint32_t w;
    std::memcpy(&w, c.data + c.ptr, 4);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
    return (c.x << 32) | w;
}

// refill_near_end through the cursor: the slow way of both refills.
[[gnu::always_inline]] inline void refill_at_end(DecodeCursor& c) {
    const NearEndRefill r = refill_near_end(c.x, c.ptr, c.data, c.size);
    c.x = r.x;
    c.ptr = static_cast<size_t>(r.ptr_and_damage & ~REFILL_DAMAGE_BIT);
    c.damaged = c.damaged || (r.ptr_and_damage & REFILL_DAMAGE_BIT) != 0;
}

// Whether the state is at least ANS_L. On x86-64 compared with ANS_L - 1,
// which fits an instruction's 32-bit immediate where ANS_L itself does not
// (the compiler would load it into a register first).
[[gnu::always_inline]] inline bool state_needs_no_word(uint64_t x) {
#if defined(__x86_64__)
    static_assert(ANS_L - 1 == 0x7fffffff);
    bool above;
    asm("cmpq $0x7fffffff, %[x]" : "=@cca"(above) : [x] "r"(x));
    return above;
#else
    return x >= ANS_L;
#endif
}

// Whether a refill may take the next word the fast way: a whole word is
// left and the state is not 0 (a state of 0 goes the slow way, which marks
// the damage). A SmallStateCursor's state is never 0 while a whole word is
// left (see SmallStateCursor), so only the position is compared.
template <class C>
[[gnu::always_inline]] inline bool word_left_to_fill(const C& c) {
    if constexpr (std::same_as<C, WordsAheadCursor>)
        return true;
    else if constexpr (std::same_as<C, SmallStateCursor>)
        return c.ptr < c.word_limit;
    else
        return c.x != 0 && c.ptr < c.word_limit;
}

// As ANSDecoder::refill. A word is needed once per 32 bits of coded
// information, that is after about one read in ten, so the test of the
// state is a branch that is mostly not taken: cheaper on the whole than
// loading and merging the next word after every read. A state of 0 or the
// last bytes of the payload go the slow way.
template <class C>
[[gnu::always_inline]] inline void refill(C& c) {
    if (state_needs_no_word(c.x)) [[likely]]
        return;
    if (word_left_to_fill(c)) [[likely]] {
        c.x = state_with_next_word(c);
        c.ptr += 4;
        return;
    }
    refill_at_end(c);
}

// As refill, with the state's test taken by conditional moves instead of a
// branch: for the reads of numbers (read_number), whose bit lengths and raw
// bits (a distance's or local index's often ten or so) take enough of the
// state that a word is needed often after them, and a branch on it would be
// mispredicted often. The next word is loaded either way. A state of 0 or
// the last bytes of the payload go the slow way, as in refill
// (refill_near_end leaves a state of 2^31 or more as it is).
template <class C>
[[gnu::always_inline]] inline void refill_by_select(C& c) {
    if (word_left_to_fill(c)) [[likely]] {
        const uint64_t refilled = state_with_next_word(c);
        const size_t next = c.ptr + 4;
#if defined(__x86_64__)
        // Below ANS_L is at most ANS_L - 1, an immediate (see
        // state_needs_no_word).
        asm("cmpq $0x7fffffff, %[x]\n\t"
            "cmovbeq %[refilled], %[x]\n\t"
            "cmovbeq %[next], %[ptr]"
            : [x] "+r"(c.x), [ptr] "+r"(c.ptr)
            : [refilled] "r"(refilled), [next] "r"(next)
            : "cc");
#else
        const bool low = c.x < ANS_L;
        c.x = low ? refilled : c.x;
        c.ptr = low ? next : c.ptr;
#endif
        return;
    }
    refill_at_end(c);
}

// refill_by_select when BySelect, else refill.
template <bool BySelect, class C>
[[gnu::always_inline]] inline void refill_as(C& c) {
    if constexpr (BySelect)
        refill_by_select(c);
    else
        refill(c);
}

// x / total for the coder's state: through the table of reciprocals (a
// total always lies in [3, RECIPROCAL_LIMIT)), or by a real division for a
// state of 2^63 or more, which only damage brings (and a SmallStateCursor
// never holds).
template <AnyDecodeCursor C>
[[gnu::always_inline]] inline uint64_t state_quotient(const C& c, uint64_t total) {
    if constexpr (!SmallStateCursorType<C>) {
        if (c.x >= (uint64_t{1} << 63)) [[unlikely]]
            return c.x / total;
    }
    return divide_in_range(c.reciprocals, c.x, total);
}

// The inverse of the adaptive coding step, once the symbol of the slot is
// known: x = (x / total) * freq + slot - cum_low restores the state before
// the symbol, then the state is refilled (by refill_by_select with BySelect).
template <bool BySelect = false, class C>
[[gnu::always_inline]] inline void consume_symbol(C& c, uint64_t quotient, int slot, int cum_low, int freq) {
    // Both terms are non-negative ints, widened as unsigned 32-bit numbers:
    // a 32-bit result is already widened with zeros, where widening with
    // the sign takes an instruction of its own.
    c.x = quotient * static_cast<uint32_t>(freq) + static_cast<uint32_t>(slot - cum_low);
    refill_as<BySelect>(c);
}

// locate, then count_symbol of the symbol found; returns the symbol's range
// before the count. Generic form, for the models without one of their own.
template <class Model>
[[gnu::always_inline]] inline SymbolRange locate_and_count(Model& m, int slot) {
    const SymbolRange r = locate(m, slot);
    count_symbol(m, r.sym);
    return r;
}

#if defined(__SSE2__)
// The same for the bounds models, from one comparison of their bounds with
// the slot. Every symbol's frequency is at least 1, so the bounds rise
// strictly (and the lanes past the last symbol hold the total): the bounds
// above the slot are exactly those from the symbol's own on, the ones that
// counting it raises. Each is raised by subtracting its lane of the
// comparison (all ones where it lies above), so the new bounds wait neither
// for the symbol nor for a row of the step table. The symbol's range is
// read before the bounds are stored.
//
// count_compared finishes it for both kinds of bounds model: the symbol is
// the lowest lane of `mask` (not 0) among the Lanes bounds at m.bounds + 1
// that compare_bounds compared, its range is read, and the model counts it.
template <int Lanes, class Model>
[[gnu::always_inline]] inline SymbolRange count_compared(Model& m, uint32_t mask, const __m128i (&v)[Lanes / 8],
                                                         const __m128i (&above)[Lanes / 8]) {
    const auto sym = static_cast<unsigned>(__builtin_ctz(mask));
    const int cum_low = m.bounds[sym];
    const int freq = m.bounds[sym + 1] - cum_low;
    raise_compared<Lanes>(m.bounds + 1, v, above);
    if (++m.total > MODEL_RESCALE_LIMIT) rescale(m);
    return SymbolRange{static_cast<int>(sym), cum_low, freq};
}

template <int N>
[[gnu::always_inline]] inline SymbolRange locate_and_count(BoundsModel<N>& m, int slot) {
    constexpr int LANES = BoundsModel<N>::LANES;
    __m128i v[LANES / 8];
    __m128i above[LANES / 8];
    const uint32_t mask = compare_bounds<LANES>(m.upper(), _mm_set1_epi16(static_cast<short>(slot)), v, above);
    return count_compared<LANES>(m, mask, v, above);
}

// As above over the Low lanes of a SplitBoundsModel; a symbol from Low on
// takes locate_high and count_high.
template <int N, int Low>
[[gnu::always_inline]] inline SymbolRange locate_and_count(SplitBoundsModel<N, Low>& m, int slot) {
    __m128i v[Low / 8];
    __m128i above[Low / 8];
    const uint32_t mask = compare_bounds<Low>(m.bounds + 1, _mm_set1_epi16(static_cast<short>(slot)), v, above);
    if (mask == 0) [[unlikely]] {
        const SymbolRange r = locate_high(m, slot);
        count_high(m, r.sym);
        return r;
    }
    return count_compared<Low>(m, mask, v, above);
}

// As above for a byte: the blocks' bounds compared with the slot, then the
// block's own bounds with the slot less the block's lower bound; both rise
// strictly (every block has 16 symbols of frequency 1 or more).
[[gnu::always_inline]] inline SymbolRange locate_and_count(ByteModel& m, int slot) {
    uint16_t* const blocks = m.block_bounds + 1;
    __m128i bv[ByteModel::BLOCKS / 8];
    __m128i b_above[ByteModel::BLOCKS / 8];
    const auto b = static_cast<unsigned>(__builtin_ctz(
        compare_bounds<ByteModel::BLOCKS>(blocks, _mm_set1_epi16(static_cast<short>(slot)), bv, b_above)));
    const int block_low = m.block_bounds[b];
    uint16_t* const row = m.inner[b];
    __m128i rv[ByteModel::BLOCK_SIZE / 8];
    __m128i r_above[ByteModel::BLOCK_SIZE / 8];
    const auto j = static_cast<unsigned>(__builtin_ctz(compare_bounds<ByteModel::BLOCK_SIZE>(
        row + 1, _mm_set1_epi16(static_cast<short>(slot - block_low)), rv, r_above)));
    const int cum_low = block_low + row[j];
    const int freq = row[j + 1] - row[j];
    raise_compared<ByteModel::BLOCK_SIZE>(row + 1, rv, r_above);
    raise_compared<ByteModel::BLOCKS>(blocks, bv, b_above);
    if (++m.total > MODEL_RESCALE_LIMIT) rescale(m);
    return SymbolRange{static_cast<int>(ByteModel::BLOCK_SIZE * b + j), cum_low, freq};
}
#endif

// Inverse of the adaptive coding step, as ANSDecoder::read_adaptive: the slot
// x mod total picks the symbol, the state is restored, then the symbol is
// counted (locate_and_count); BySelect refills by refill_by_select.
template <bool BySelect = false, class Model, AnyDecodeCursor C>
[[gnu::always_inline]] inline int decode_symbol(C& c, Model& m) {
    const uint64_t total = static_cast<uint64_t>(m.total);
    const uint64_t quotient = state_quotient(c, total);
    const int slot = static_cast<int>(c.x - quotient * total);
    const SymbolRange r = locate_and_count(m, slot);
    consume_symbol<BySelect>(c, quotient, slot, r.cum_low, r.freq);
    return r.sym;
}

template <int N, AnyDecodeCursor C>
[[gnu::always_inline]] inline int read_symbol(C& c, BoundsModel<N>& m) {
    return decode_symbol(c, m);
}

template <AnyDecodeCursor C>
[[gnu::always_inline]] inline int read_symbol(C& c, ByteModel& m) {
    return decode_symbol(c, m);
}

// `next` when slot >= bound, else `pick`, by a conditional move: the choice
// follows the coded data, so it must not become a branch. Slot and bound are
// non-negative, so an unsigned comparison does.
[[gnu::always_inline]] inline uint64_t pick_at_or_above(int slot, int bound, uint64_t next, uint64_t pick) {
#if defined(__x86_64__)
    asm("cmpl %[bound], %[slot]\n\t"
        "cmovaeq %[next], %[pick]"
        : [pick] "+r"(pick)
        : [slot] "r"(slot), [bound] "r"(bound), [next] "r"(next)
        : "cc");
    return pick;
#else
    const uint64_t take = uint64_t{0} - static_cast<uint64_t>(as_value(static_cast<int>(slot >= bound)));
    return pick ^ ((pick ^ next) & take);
#endif
}

// A model of two to four symbols kept as plain int bounds: bound[0] = 0,
// bound[1 + s] the upper bound of symbol s, bound[N] the total. It counts
// exactly as AdaptiveModel does. With so few symbols the slot is compared
// with each inner bound on its own, and the lower and upper bounds of the
// symbol are picked by selects as the comparisons come: no vector round
// trip and no load that waits for the symbol, which keeps the state's chain
// of dependent steps short for the record tags, casings and spacings.
//
// The bounds after bound[0] fill one vector of four lanes; lanes past the
// total (for N < 4) start at the total and, like it, grow with every count.
template <int N>
struct SmallModel {
    static_assert(N >= 2 && N <= 4, "a small model has two to four symbols");
    int bound[5];

    // N frequencies of at least 1, summing to at most MODEL_RESCALE_LIMIT.
    explicit SmallModel(const std::vector<int>& freqs) {
        bound[0] = 0;
        for (int s = 0; s < N; ++s) bound[s + 1] = bound[s] + freqs[static_cast<size_t>(s)];
        for (int s = N + 1; s < 5; ++s) bound[s] = bound[N];
    }
};

// Halves every frequency and sets its bit 0, as AdaptiveModel::rescale.
template <int N>
[[gnu::noinline]] void rescale(SmallModel<N>& m) {
    int running = 0;
    for (int s = 0; s < N; ++s) {
        const int freq = m.bound[s + 1] - m.bound[s];
        m.bound[s] = running;
        running += (freq >> 1) | 1;
    }
    for (int s = N; s < 5; ++s) m.bound[s] = running;
}

#if defined(__x86_64__) && !defined(TOKPAK_PORTABLE_SEARCH)
// Four 32-bit lanes, unaligned; as Lanes16, a store through this type can
// only change ints.
typedef int Lanes32 __attribute__((vector_size(16), aligned(4)));
#endif

// The symbol of the slot is the number of inner bounds at or below it.
// Counting the symbol raises every bound above it, and the total, by one.
// The choices follow the coded data, so none may become a branch: on x86-64
// the conditional moves are written out; elsewhere, with passed[k] all ones
// when bound k is at or below the slot (and so, the bounds rising, every
// bound before it), the symbol's lower bound is the sum of the frequencies
// of the symbols passed, f(0) & passed[1] + f(1) & passed[2] + ..., and its
// frequency f(0) plus the step f(k) - f(k - 1) for every k passed.
//
// TOKPAK_PORTABLE_SEARCH selects the portable form on x86-64 too, so that the
// sanitizer build of the tests covers it.
template <int N, AnyDecodeCursor C>
[[gnu::always_inline]] inline int read_symbol(C& c, SmallModel<N>& m) {
    const uint64_t total = static_cast<uint64_t>(m.bound[N]);
    const uint64_t quotient = state_quotient(c, total);
    const int slot = static_cast<int>(c.x - quotient * total);
#if defined(__x86_64__) && !defined(TOKPAK_PORTABLE_SEARCH)
    // Per inner bound k, one comparison of the slot with it: when the slot
    // is not below it (slot and bounds are non-negative, so an unsigned
    // comparison does), the symbol's range moves up to [bound k, bound k +
    // 1). That is all the state waits for. Off its path, the bounds are
    // compared with the slot again as one vector: the lanes above it grow
    // by one (subtracting the all-ones of the comparison), and the first of
    // them is the symbol's upper bound (the total always is above), so the
    // symbol is the index of the lowest bit of the lanes' sign mask.
    //
    // (Working out the state after each symbol beside the slot, as
    // read_short_number does, gained nothing measurable: N more 64-bit
    // multiplications per symbol, all on the one multiplier.)
    int low = 0;
    int high = m.bound[1];
#pragma GCC unroll 4
    for (int k = 1; k < N; ++k) {
        asm("cmpl %[bound], %[slot]\n\t"
            "cmovael %[bound], %[low]\n\t"
            "cmovael %[next], %[high]"
            : [low] "+r"(low), [high] "+r"(high)
            : [slot] "r"(slot), [bound] "r"(m.bound[k]), [next] "r"(m.bound[k + 1])
            : "cc");
    }
    consume_symbol(c, quotient, slot, low, high - low);
    __m128i bounds;
    std::memcpy(&bounds, m.bound + 1, sizeof bounds);
    const __m128i above = _mm_cmpgt_epi32(bounds, _mm_set1_epi32(slot));
    *reinterpret_cast<Lanes32*>(m.bound + 1) = reinterpret_cast<Lanes32>(_mm_sub_epi32(bounds, above));
    const int sym = __builtin_ctz(static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(above))));
    if (static_cast<int>(total) + 1 > MODEL_RESCALE_LIMIT) rescale(m);
    return sym;
#else
    int passed_bit[N];
    int sym = 0;
    int low = 0;
    int freq = m.bound[1];
#pragma GCC unroll 4
    for (int k = 1; k < N; ++k) {
        passed_bit[k] = slot >= m.bound[k] ? 1 : 0;
        const int passed = -passed_bit[k];
        const int below = m.bound[k] - m.bound[k - 1];
        const int here = m.bound[k + 1] - m.bound[k];
        sym += passed_bit[k];
        low += below & passed;
        freq += (here - below) & passed;
    }
    consume_symbol(c, quotient, slot, low, freq);
    // Bound k lies above the symbol exactly when the slot did not pass it.
#pragma GCC unroll 4
    for (int k = 1; k < N; ++k) m.bound[k] += 1 - passed_bit[k];
    m.bound[N] += 1;
    if (m.bound[N] > MODEL_RESCALE_LIMIT) rescale(m);
    return sym;
#endif
}

// As ANSDecoder::read_adaptive for an AdaptiveModel none of whose
// frequencies is negative (every model the codec builds: its tables start
// positive, and updates and rescales keep them so). Its bounds then never
// fall, so the symbol is the count of upper bounds at or below the slot, and
// no slot is out of bounds. Up to 32 symbols the bounds are counted in
// vector lanes; larger alphabets take a binary search whose halves are
// picked with conditional moves.
[[gnu::always_inline]] inline int read_symbol(DecodeCursor& c, AdaptiveModel& model) {
    if (model.total <= 0) throw_slot_out_of_bounds();
    const uint64_t total = static_cast<uint64_t>(model.total);
    const uint64_t quotient = divide_by_reciprocal(c.reciprocals, c.x, total);
    const int slot = static_cast<int>(c.x - quotient * total);
    const int n = static_cast<int>(model.freqs.size());
    const int* upper = model.cumul.data() + 1;
    int sym = 0;
    if (n <= 32) {
        sym = count_at_or_below(upper, n, slot);
    } else {
        int hi = n - 1;
        while (sym < hi) {
            const int mid = (sym + hi) / 2;
            const bool upper_half = upper[mid] <= slot;
            sym = upper_half ? mid + 1 : sym;
            hi = upper_half ? hi : mid;
        }
    }
    const int cum_low = model.cumul[static_cast<size_t>(sym)];
    consume_symbol(c, quotient, slot, cum_low, model.cumul[static_cast<size_t>(sym) + 1] - cum_low);
    model.update(sym);
    return sym;
}

// read_uniform through a cursor, for a width of 0 to 31 known to be in
// range, without branching on it: the low `bits` bits of the state (the
// mask is built in 64 bits so 31 is well defined; 0 reads nothing).
// BySelect refills by refill_by_select.
template <bool BySelect = false, class C>
[[gnu::always_inline]] inline int read_bits(C& c, int bits) {
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    const int val = static_cast<int>(c.x & mask);
    c.x >>= bits;
    refill_as<BySelect>(c);
    return val;
}

// The rest of a number whose bit length `bits` is read: the bits below the
// leading one as a raw value; 0 for a length of 0. Branch-free: a length of
// 0 or 1 reads 0 raw bits.
template <bool BySelect = false, class C>
[[gnu::always_inline]] inline int read_number_below_length(C& c, int bits) {
    const int width = bits > 0 ? bits - 1 : 0;
    const uint32_t raw = static_cast<uint32_t>(read_bits<BySelect>(c, width));
    const uint32_t value = (uint32_t{1} << width) | raw;
    return bits > 0 ? static_cast<int>(value) : 0;
}

// read_number through a BoundsModel: the bit length, then the bits below the
// leading one as a raw value; 0 for a length of 0. Branch-free: a length of
// 0 or 1 reads 0 raw bits. Both reads refill
// by refill_by_select (measured: after the raw bits 2-5% faster
// decompression, after the bit length another 1-1.5%).
template <int N, AnyDecodeCursor C>
[[gnu::always_inline]] inline int read_number(C& c, BoundsModel<N>& bits_model) {
    static_assert(N <= 32, "bit lengths up to 31");
    const int bits = decode_symbol</*BySelect=*/true>(c, bits_model);
    return read_number_below_length</*BySelect=*/true>(c, bits);
}

// As above through a SplitBoundsModel.
template <int N, int Low, AnyDecodeCursor C>
[[gnu::always_inline]] inline int read_number(C& c, SplitBoundsModel<N, Low>& bits_model) {
    const int bits = decode_symbol</*BySelect=*/true>(c, bits_model);
    return read_number_below_length</*BySelect=*/true>(c, bits);
}

// read_number through a BoundsModel (or a SplitBoundsModel, whose first
// bounds are laid out alike) for numbers nearly always below 4, that
// is of bit length 0, 1 or 2 (copy lengths: most copies are of one to three
// tokens). While the slot lies below the upper bound of symbol 2, which is
// a branch taken the same way nearly every time, the symbol is found as a
// small model finds it: the state after each of the three symbols is worked
// out beside the slot and the slot picks one, so the state waits for no
// vector search, no load of a bound and no multiplication after the slot.
// Otherwise the symbol (3 or more) is found by find_low_symbol.
template <class Model, AnyDecodeCursor C>
[[gnu::always_inline]] inline int read_short_number(C& c, Model& bits_model) {
    const uint64_t total = static_cast<uint64_t>(bits_model.total);
    const uint64_t quotient = state_quotient(c, total);
    const int slot = static_cast<int>(c.x - quotient * total);
    const int b1 = bits_model.bounds[1];
    const int b2 = bits_model.bounds[2];
    const int b3 = bits_model.bounds[3];
    int bits;
    if (slot < b3) [[likely]] {
        // Bounds, their differences and the slot are non-negative: widened
        // as unsigned 32-bit numbers (see consume_symbol).
        uint64_t pick = quotient * static_cast<uint32_t>(b1);
        pick = pick_at_or_above(slot, b1, quotient * static_cast<uint32_t>(b2 - b1) - static_cast<uint32_t>(b1), pick);
        pick = pick_at_or_above(slot, b2, quotient * static_cast<uint32_t>(b3 - b2) - static_cast<uint32_t>(b2), pick);
        c.x = pick + static_cast<uint32_t>(slot);
        refill(c);
        bits = static_cast<int>(slot >= b1) + static_cast<int>(slot >= b2);
    } else {
        const SymbolRange r = locate</*LowFirst=*/true>(bits_model, slot);
        consume_symbol(c, quotient, slot, r.cum_low, r.freq);
        bits = r.sym;
    }
    count_symbol(bits_model, bits);
    return read_number_below_length(c, bits);
}
