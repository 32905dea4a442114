// The decompressor's adaptive models, and reading symbols through them.
//
// A DecodeModel<N> counts exactly as AdaptiveModel does: every symbol starts
// at its initial frequency, each symbol read adds one to its frequency, and
// once the total passes MODEL_RESCALE_LIMIT every frequency f becomes
// (f >> 1) | 1. So it decodes the same symbols from the same payload. What
// differs is the layout: only the symbols' upper bounds are kept, as 16-bit
// numbers, eight to a 128-bit vector. A total never exceeds
// MODEL_RESCALE_LIMIT + 1 < 2^15, so the bounds compare as signed lanes.
// Finding the symbol of a slot is then a few vector compares, and counting a
// symbol a few vector additions, with no branch that follows the coded data.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ans.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

template <int N>
struct DecodeModel {
    static_assert(N >= 2 && N <= 32, "searches are written for 2 to 32 symbols (ByteModel has 256)");
    // Bounds are handled in vectors of eight lanes.
    static constexpr int LANES = (N + 7) / 8 * 8;

    // bounds[0] is the lower bound of symbol 0 (always 0), bounds[1 + s] the
    // upper bound of symbol s. The lanes past the last symbol hold the total:
    // every count raises them with it, so they stay above every slot.
    uint16_t bounds[1 + LANES];
    int total = 0;

    // N frequencies of at least 1, summing to at most MODEL_RESCALE_LIMIT
    // (all the tables the codec starts from are such).
    explicit DecodeModel(const std::vector<int>& freqs) {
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
[[gnu::noinline]] void rescale(DecodeModel<N>& m) {
    int old_low = 0;
    int running = 0;
    for (int s = 0; s < N; ++s) {
        const int old_high = m.bounds[1 + s];
        running += ((old_high - old_low) >> 1) | 1;
        old_low = old_high;
        m.bounds[1 + s] = static_cast<uint16_t>(running);
    }
    for (int s = N; s < DecodeModel<N>::LANES; ++s) m.bounds[1 + s] = static_cast<uint16_t>(running);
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

// Bit i set when bound i of the `lanes` (a multiple of 8, at most 32) at
// `upper` lies above the slot. Each pair of compared vectors is packed to
// bytes, one movemask bit per lane.
[[gnu::always_inline]] inline uint32_t bounds_above(const uint16_t* upper, int lanes, int slot) {
    const __m128i s = _mm_set1_epi16(static_cast<short>(slot));
    uint32_t mask = 0;
#pragma GCC unroll 2
    for (int i = 0; i < lanes; i += 16) {
        __m128i a;
        std::memcpy(&a, upper + i, sizeof a);
        __m128i b = _mm_setzero_si128();
        if (i + 8 < lanes) std::memcpy(&b, upper + i + 8, sizeof b);
        const __m128i above = _mm_packs_epi16(_mm_cmpgt_epi16(a, s), _mm_cmpgt_epi16(b, s));
        mask |= static_cast<uint32_t>(_mm_movemask_epi8(above)) << i;
    }
    return mask;
}
#endif

// The symbol whose range holds `slot` (0 <= slot < total): the first upper
// bound above the slot, found as the lowest set bit of the comparison mask
// (the last symbol's bound is the total, so there is one).
template <int N>
[[gnu::always_inline]] inline int find_symbol(const DecodeModel<N>& m, int slot) {
#if defined(__SSE2__)
    return __builtin_ctz(bounds_above(m.upper(), DecodeModel<N>::LANES, slot));
#else
    int k = 0;
    while (m.upper()[k] <= slot) ++k;
    return k;
#endif
}

#if defined(__SSE2__)
// Adds one to each of the 8 * `vectors` bounds at `upper` whose lane index
// is `first` or more; the lanes are picked by comparing their indices with
// `first`, so no branch follows the symbol.
[[gnu::always_inline]] inline void raise_bounds_from(uint16_t* upper, int vectors, int first) {
    const __m128i before = _mm_set1_epi16(static_cast<short>(first - 1));
    __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
#pragma GCC unroll 4
    for (int k = 0; k < vectors; ++k) {
        __m128i v;
        std::memcpy(&v, upper + 8 * k, sizeof v);
        v = _mm_sub_epi16(v, _mm_cmpgt_epi16(lanes, before));  // minus -1 where lane >= first
        store_lanes(upper + 8 * k, v);
        lanes = _mm_add_epi16(lanes, _mm_set1_epi16(8));
    }
}
#else
inline void raise_bounds_from(uint16_t* upper, int vectors, int first) {
    for (int i = first; i < 8 * vectors; ++i) upper[i] = static_cast<uint16_t>(upper[i] + 1);
}
#endif

// Adds one to the symbol's frequency: every upper bound from its own on
// grows by one.
template <int N>
[[gnu::always_inline]] inline void count_symbol(DecodeModel<N>& m, int sym) {
    raise_bounds_from(m.upper(), DecodeModel<N>::LANES / 8, sym);
    if (++m.total > MODEL_RESCALE_LIMIT) rescale(m);
}

// A symbol's place in its model: the symbol, the lower bound of its range
// and its frequency.
struct SymbolRange {
    int sym;
    int cum_low;
    int freq;
};

template <int N>
[[gnu::always_inline]] inline SymbolRange locate(const DecodeModel<N>& m, int slot) {
    const int sym = find_symbol(m, slot);
    return SymbolRange{sym, m.bounds[sym], m.bounds[sym + 1] - m.bounds[sym]};
}

// The model of a byte: as DecodeModel, for 256 symbols in 16 blocks of 16.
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

// As rescale of a DecodeModel.
[[gnu::noinline]] inline void rescale(ByteModel& m) {
    int freqs[ByteModel::BLOCKS * ByteModel::BLOCK_SIZE];
    for (int s = 0; s < ByteModel::BLOCKS * ByteModel::BLOCK_SIZE; ++s) freqs[s] = (m.frequency(s) >> 1) | 1;
    m.set_frequencies(freqs);
}

[[gnu::always_inline]] inline SymbolRange locate(const ByteModel& m, int slot) {
#if defined(__SSE2__)
    const int b = __builtin_ctz(bounds_above(m.block_bounds + 1, ByteModel::BLOCKS, slot));
    const int block_low = m.block_bounds[b];
    const uint16_t* row = m.inner[b];
    const int j = __builtin_ctz(bounds_above(row + 1, ByteModel::BLOCK_SIZE, slot - block_low));
#else
    int b = 0;
    while (m.block_bounds[1 + b] <= slot) ++b;
    const int block_low = m.block_bounds[b];
    const uint16_t* row = m.inner[b];
    int j = 0;
    while (row[1 + j] <= slot - block_low) ++j;
#endif
    return SymbolRange{ByteModel::BLOCK_SIZE * b + j, block_low + row[j], row[j + 1] - row[j]};
}

[[gnu::always_inline]] inline void count_symbol(ByteModel& m, int sym) {
    raise_bounds_from(m.inner[sym / ByteModel::BLOCK_SIZE] + 1, ByteModel::BLOCK_SIZE / 8, sym % ByteModel::BLOCK_SIZE);
    raise_bounds_from(m.block_bounds + 1, ByteModel::BLOCKS / 8, sym / ByteModel::BLOCK_SIZE);
    if (++m.total > MODEL_RESCALE_LIMIT) rescale(m);
}

// x / total for x < 2^63 and a model total, at least 2 (every model has
// three or more symbols of frequency 1 or more) and below RECIPROCAL_LIMIT.
// divide_by_reciprocal shifts the 128-bit product right by 63 + l, l =
// bit_width(total - 1) >= 1: that is its high half shifted by l - 1, which
// is the index of the highest set bit of total - 1 (one bsr, no zero case).
[[gnu::always_inline]] inline uint64_t divide_by_model_total(const uint64_t* reciprocals, uint64_t x, int total) {
    const uint64_t high = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * reciprocals[total]) >> 64);
    return high >> (31 - __builtin_clz(static_cast<unsigned>(total - 1)));
}

// Inverse of the adaptive coding step, as ANSDecoder::read_adaptive: the slot
// x mod total picks the symbol, x = (x / total) * freq + slot - cum_low
// restores the state before it, then the symbol is counted and the state
// refilled. A total always lies in [3, RECIPROCAL_LIMIT), so only a state of
// 2^63 or more (damage) needs a real division.
template <class Model>
[[gnu::always_inline]] inline int decode_symbol(ANSDecoder& d, Model& m) {
    const uint64_t total = static_cast<uint64_t>(m.total);
    uint64_t quotient;
    if (d.x >= (uint64_t{1} << 63)) [[unlikely]]
        quotient = d.x / total;
    else
        quotient = divide_by_model_total(d.reciprocals, d.x, m.total);
    const int slot = static_cast<int>(d.x - quotient * total);
    const SymbolRange r = locate(m, slot);
    d.x = quotient * static_cast<uint64_t>(r.freq) + static_cast<uint64_t>(slot - r.cum_low);
    count_symbol(m, r.sym);
    d.refill();
    return r.sym;
}

template <int N>
[[gnu::always_inline]] inline int read_symbol(ANSDecoder& d, DecodeModel<N>& m) {
    return decode_symbol(d, m);
}

[[gnu::always_inline]] inline int read_symbol(ANSDecoder& d, ByteModel& m) { return decode_symbol(d, m); }

// read_number through a DecodeModel: the bit length, then the bits below the
// leading one as a raw value; 0 for a length of 0. Branch-free: a length of
// 0 or 1 reads 0 raw bits.
template <int N>
[[gnu::always_inline]] inline int read_number(ANSDecoder& d, DecodeModel<N>& bits_model) {
    static_assert(N <= 32, "bit lengths up to 31");
    const int bits = read_symbol(d, bits_model);
    const int width = bits > 0 ? bits - 1 : 0;
    const uint32_t raw = static_cast<uint32_t>(d.read_bits(width));
    const uint32_t value = (uint32_t{1} << width) | raw;
    return bits > 0 ? static_cast<int>(value) : 0;
}
