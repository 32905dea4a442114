#include "ans.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace {

// Widest raw value the coder accepts: with 32-bit words a uniform step must
// leave at least one bit of room below X_MAX after renormalisation.
constexpr int MAX_UNIFORM_BITS = 31;

// The process's table, behind the calls that do not carry one.
inline uint64_t divide_by_table(uint64_t x, uint64_t d) { return divide_by_reciprocal(reciprocal_table(), x, d); }

// Appends `count` low bytes of `value`, least significant first; the output is
// reversed at the end, so they read most significant first.
void append_low_bytes(std::vector<uint8_t>& out, uint64_t value, int count) {
    for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Writes the low 32 bits of `value` at `out` as append_low_bytes would (least
// significant byte first) and advances `out`.
inline void store_word(uint8_t*& out, uint64_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        const auto w = static_cast<uint32_t>(value);
        std::memcpy(out, &w, 4);
    } else {
        for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    out += 4;
}

// x / d for a coding step, where x < 2^63 always holds (the state's bound)
// and d is a symbol's frequency: divide_in_range, with d = 1 (x itself) and
// a frequency beyond the table (only models built with totals over the
// rescale limit have one) handled apart.
[[gnu::always_inline]] inline uint64_t divide_for_step(const uint64_t* reciprocals, uint64_t x, uint64_t d) {
    if (d >= RECIPROCAL_LIMIT) [[unlikely]]
        return x / d;
    return d == 1 ? x : divide_in_range(reciprocals, x, d);
}

// x / d for a coding step of a coder whose every total and frequency lies
// below RECIPROCAL_LIMIT (ANSEncoder::small_models): divide_in_range's
// floor(x m / 2^(63 + l)), l = bit_width(d - 1), taken as the high half of
// (2x) m shifted by l, which is exact for x < 2^63 as before. Then d = 1 needs
// no case of its own (m = 2^63, l = 0 give x), and l is the index of the
// highest set bit of 2d - 1, a single bit scan.
[[gnu::always_inline]] inline uint64_t divide_small_step(const uint64_t* reciprocals, uint64_t x, uint64_t d) {
    const auto high = static_cast<uint64_t>((static_cast<unsigned __int128>(x << 1) * reciprocals[d]) >> 64);
    return high >> (63 ^ __builtin_clzll(2 * d - 1));
}

// STEP_BOUND[t] = floor(2^63 / t) for 1 <= t < RECIPROCAL_LIMIT (entry 0
// unused): an adaptive step of total t and frequency f emits a word first
// when x >= STEP_BOUND[t] * f (the x_max of the coding rule, which fits 64
// bits since f <= t). Worked out by the compiler.
constexpr std::array<uint64_t, RECIPROCAL_LIMIT> make_step_bounds() {
    std::array<uint64_t, RECIPROCAL_LIMIT> b{};
    for (uint32_t t = 1; t < RECIPROCAL_LIMIT; ++t) b[t] = X_MAX / t;
    return b;
}

// The reciprocals of divide_in_range (reciprocal_table()): m fits 64 bits,
// as d > 2^(l-1) puts the quotient below 2^64. Worked out by the compiler,
// so no call pays for building it.
constexpr std::array<uint64_t, RECIPROCAL_LIMIT> make_reciprocals() {
    std::array<uint64_t, RECIPROCAL_LIMIT> m{};
    for (uint32_t d = 1; d < RECIPROCAL_LIMIT; ++d) {
        const int l = std::bit_width(d - 1);
        const unsigned __int128 scaled = static_cast<unsigned __int128>(1) << (63 + l);
        m[d] = static_cast<uint64_t>((scaled + d - 1) / d);
    }
    return m;
}

// Both tables of a coding step in one object, so that a step of a coder with
// small models reaches both from one base address, which the loop keeps in
// a register (two tables apart would each need their address formed or
// reloaded on every step).
struct StepTables {
    std::array<uint64_t, RECIPROCAL_LIMIT> bound;
    std::array<uint64_t, RECIPROCAL_LIMIT> reciprocal;
};
constexpr StepTables STEP_TABLES{make_step_bounds(), make_reciprocals()};
constexpr const std::array<uint64_t, RECIPROCAL_LIMIT>& STEP_BOUND = STEP_TABLES.bound;

// The state a uniform step starts from once renormalised against `bound`
// (x >> 32 when x >= bound, a word leaving, else x), and `out` advanced past
// the word when one leaves, by conditional moves on one test: the compiler
// would often branch instead, and whether a uniform step emits a word
// follows the coded bits, which no predictor foresees.
[[gnu::always_inline]] inline uint64_t renormalise_uniform(uint64_t x, uint64_t bound, uint8_t*& out) {
#if defined(__x86_64__) && defined(__GNUC__)
    uint64_t kept = x;
    auto at = reinterpret_cast<uintptr_t>(out);
    asm("cmp %[bound], %[x]\n\t"
        "cmovae %[shifted], %[kept]\n\t"
        "cmovae %[past], %[at]"
        : [kept] "+r"(kept), [at] "+r"(at)
        : [bound] "r"(bound), [x] "r"(x), [shifted] "r"(x >> 32), [past] "r"(at + 4)
        : "cc");
    out = reinterpret_cast<uint8_t*>(at);
    return kept;
#else
    const bool emitted = x >= bound;
    out += emitted ? 4 : 0;
    return emitted ? x >> 32 : x;
#endif
}

// One rANS coding step as encode_step, for a caller that checks the mirror
// property apart (see ans_encode_range_marked): renormalises, writing any
// emitted word at `out` and advancing it, then codes the action. The word is
// stored whether or not it leaves (the caller's buffer has room for one per
// step) and the output and state move by the outcome.
// Adaptive: a word leaves when x >= floor(2^63 / total) * freq, the same test
// as encode_step's q >= W, and the quotient is taken once, after it.
// Uniform: a word leaves when x >= 2^63 >> bits, the outcome taken without
// a branch (renormalise_uniform): the state then waits on the test for one
// move more, where a branch on it costs a flushed pipeline whenever it is
// mispredicted. An adaptive step keeps its branch: there the division waits
// on the outcome, so a move would put the test itself on the chain through
// the state, which costs more than the mispredictions.
// Small: every total and frequency is below RECIPROCAL_LIMIT, so the tables
// serve every step without a check (both read from STEP_TABLES, which holds
// the reciprocals of reciprocal_table()).
template <bool Small>
[[gnu::always_inline]] inline void fast_step(const uint64_t* reciprocals, uint64_t& x, uint8_t*& out,
                                             const ANSAction& a) {
    const auto w = static_cast<uint32_t>(x);
    std::memcpy(out, &w, 4);
    if (a.type != ANSAction::ADAPTIVE) {
        x = (renormalise_uniform(x, X_MAX >> a.bits, out) << a.bits) | static_cast<uint64_t>(a.val);
        return;
    }
    const uint64_t freq = a.freq;
    const uint64_t total = a.total_val;
    const uint64_t bound =
        Small ? STEP_BOUND[total] * freq : (total < RECIPROCAL_LIMIT ? STEP_BOUND[total] : X_MAX / total) * freq;
    const bool emitted = x >= bound;
    out += emitted ? 4 : 0;
    x = emitted ? x >> 32 : x;
    const uint64_t q =
        Small ? divide_small_step(STEP_TABLES.reciprocal.data(), x, freq) : divide_for_step(reciprocals, x, freq);
    x = q * total + (x - q * freq) + static_cast<uint64_t>(a.cum_low);
}

// One rANS coding step, renormalisation included, writing any emitted word
// at `out` and advancing it. Returns false when the step breaks the mirror
// property (see ans_encode_action); `words_before` tells whether any word was
// emitted before this step, and is set when this one emits one.
//
// Adaptive: x -> (x / freq) * total + (x mod freq) + cum_low, which the
// decoder inverts from x mod total (the slot) and x / total. The state must
// stay below 2^63, so a word leaves first when x >= W * freq with
// W = floor(2^63 / total). With q = floor(x / freq) that is q >= W, which is
// (q + 1) * total > 2^63: the quotient the step needs anyway decides it, and
// no second division (of 2^63 by the total) is made.
// Uniform: the value goes into the low `bits` bits; a word leaves first when
// x >= 2^63 >> bits.
//
// At most one word leaves per step: the state is below 2^63, so after one
// word it is below 2^31, under every bound (at least 2^63 / 2^16 for an
// adaptive step, 2^32 for a uniform one of at most 31 bits).
[[gnu::always_inline]] inline bool encode_step(const uint64_t* reciprocals, uint64_t& x, uint8_t*& out,
                                               bool& words_before, const ANSAction& a) {
    bool emitted;
    if (a.type == ANSAction::ADAPTIVE) {
        const uint64_t freq = a.freq;
        const uint64_t total = a.total_val;
        uint64_t q = divide_for_step(reciprocals, x, freq);
        emitted = static_cast<unsigned __int128>(q + 1) * total > (static_cast<unsigned __int128>(1) << 63);
        if (emitted) {
            store_word(out, x);
            x >>= 32;
            q = divide_for_step(reciprocals, x, freq);
        }
        const bool sound = emitted || !words_before || x >= ANS_L;
        words_before |= emitted;
        x = q * total + (x - q * freq) + static_cast<uint64_t>(a.cum_low);
        return sound;
    }
    emitted = x >= (X_MAX >> a.bits);
    if (emitted) {
        store_word(out, x);
        x >>= 32;
    }
    const bool sound = emitted || !words_before || x >= ANS_L;
    words_before |= emitted;
    x = (x << a.bits) | static_cast<uint64_t>(a.val);
    return sound;
}

// Number of bytes the final state needs, at least one (so 0 takes one byte).
int state_byte_count(uint64_t x) {
    int count = 1;
    while ((x >>= 8) != 0) ++count;
    return count;
}

// Upper bound of the words finalize emits. The state starts at 1 (one bit),
// never drops to 0, and every word removes exactly 32 bits; a uniform step
// adds `bits` bits, an adaptive one at most 1 + bit_width(total) bits because
// (x / freq + 1) * total <= 2 * x * total. So words <= (sum of growth) / 32.
size_t max_words(const std::vector<ANSAction>& actions) {
    uint64_t growth = 0;
    for (const ANSAction& a : actions) {
        if (a.type == ANSAction::ADAPTIVE)
            growth += 1 + static_cast<uint64_t>(std::bit_width(static_cast<uint32_t>(a.total_val)));
        else
            growth += static_cast<uint64_t>(a.bits);
    }
    return static_cast<size_t>(growth / 32);
}

// Codes the actions last to first and returns the payload; `fault_index`
// receives the highest action index whose step breaks the mirror property.
std::vector<uint8_t> encode_actions(const std::vector<ANSAction>& actions,
                                    std::ptrdiff_t& fault_index) {
    ANSEncoder enc;
    enc.out.reserve(1 + 8 + 4 * max_words(actions));
    fault_index = ANS_NO_FAULT;
    // A broken step is coded all the same; coding goes on below it.
    for (size_t hi = actions.size(); hi > 0;) {
        const std::ptrdiff_t fault = ans_encode_range(enc, actions.data(), 0, hi);
        if (fault == ANS_NO_FAULT) break;
        if (fault_index == ANS_NO_FAULT) fault_index = fault;
        hi = static_cast<size_t>(fault);
    }
    return ans_finish(enc);
}

// Next payload byte, or 0 without advancing past the end.
inline uint8_t next_byte(ANSDecoder& d) {
    if (d.ptr < d.payload_data.size()) return d.payload_data[d.ptr++];
    return 0;
}

}  // namespace

[[noreturn]] void throw_slot_out_of_bounds() {
    throw std::runtime_error("ANS find_symbol: slot out of bounds");
}

[[noreturn]] void throw_uniform_width() {
    throw std::invalid_argument("ANS read_uniform: width out of range");
}

const uint64_t* reciprocal_table() { return STEP_TABLES.reciprocal.data(); }

uint64_t divide_small(uint64_t x, uint64_t d) { return divide_by_table(x, d); }

// Sets bit 0 of every halved frequency (1->1, 2->1, 4->3, 8->5), so every
// symbol keeps a non-empty, odd range; the prefix sums are rebuilt in the
// same pass.
void AdaptiveModel::rescale() {
    int running = 0;
    cumul[0] = 0;
    for (size_t i = 0; i < freqs.size(); ++i) {
        freqs[i] = (freqs[i] >> 1) | 1;
        running += freqs[i];
        cumul[i + 1] = running;
    }
    total = running;
}

AdaptiveModel::AdaptiveModel(int size) : freqs(size, 1), cumul(freqs.size() + 1), total(size) {
    std::iota(cumul.begin(), cumul.end(), 0);
}

// Taken as given: no validation and no rescale, even above the rescale limit.
AdaptiveModel::AdaptiveModel(std::vector<int> init_freqs)
    : freqs(std::move(init_freqs)), cumul(freqs.size() + 1, 0) {
    std::partial_sum(freqs.begin(), freqs.end(), cumul.begin() + 1);
    total = cumul.back();
}

void AdaptiveModel::get_stats(int sym, int& out_cum, int& out_freq, int& out_total) const {
    out_cum = cumul[sym];
    out_freq = freqs[sym];
    out_total = total;
}

// Binary search for the lowest symbol whose upper bound exceeds the slot, so
// empty ranges (frequency 0) are never returned; the final check rejects a
// slot outside [0, total) and an empty alphabet.
int AdaptiveModel::find_symbol(int slot, int& out_cum, int& out_freq) const {
    if (freqs.empty()) throw_slot_out_of_bounds();
    const int* bounds = cumul.data();
    int lo = 0;
    int hi = static_cast<int>(freqs.size()) - 1;
    // Both ends are chosen without a branch (conditional moves): the
    // comparisons follow the coded data and would defeat the branch predictor.
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        const bool upper_half = bounds[mid + 1] <= slot;
        lo = upper_half ? mid + 1 : lo;
        hi = upper_half ? hi : mid;
    }
    if (slot < cumul[lo] || slot >= cumul[lo + 1]) throw_slot_out_of_bounds();
    out_cum = cumul[lo];
    out_freq = freqs[lo];
    return lo;
}

// Records the symbol's range as it is now, then adapts the model, so the next
// decision already sees the new counts. A symbol with an empty range (or a
// range beyond the total) could not be coded at all and is refused here,
// where the mistake is made, rather than breaking finalize later.
void ANSStream::write_adaptive(AdaptiveModel& model, int sym) {
    int cum_low = 0, freq = 0, total = 0;
    model.get_stats(sym, cum_low, freq, total);
    if (freq < 1 || freq > total)
        throw std::invalid_argument("ANS write_adaptive: symbol has an empty range");
    if (total > 0xFFFF) throw std::invalid_argument("ANS write_adaptive: model total above 65535");
    actions.push_back(adaptive_action(cum_low, freq, total));
    model.update(sym);
}

// A width of 0 or less records nothing (the decoder reads nothing for it).
// Wider widths or values that do not fit would corrupt the stream silently.
void ANSStream::write_uniform(int val, int bits) {
    if (bits <= 0) return;
    if (bits > MAX_UNIFORM_BITS || val < 0 || (static_cast<uint64_t>(val) >> bits) != 0)
        throw std::invalid_argument("ANS write_uniform: value or width out of range");
    actions.push_back(uniform_action(val, bits));
}

// A step breaks the mirror property when it emits no word while the state is
// below ANS_L after some word has already been emitted: the decoder, which
// refills whenever its state is below ANS_L and bytes remain, would read the
// pending word one action early there.
bool ans_encode_action(ANSEncoder& enc, const ANSAction& a) {
    return ans_encode_range(enc, &a, 0, 1) == ANS_NO_FAULT;
}

std::ptrdiff_t ans_encode_range(ANSEncoder& enc, const ANSAction* actions, size_t lo, size_t hi) {
    return ans_encode_range_marked(enc, actions, lo, hi, nullptr, 0, nullptr);
}

// The words go into a buffer on the stack, room for one per action of a
// block of actions, and are appended to the output a block at a time, so a
// step stores its word without a size check. The next mark to pass is kept
// as an action index (SIZE_MAX when none is left), so a step pays one
// comparison for the marks.
namespace {

// Marked: some marks are given (without them, no step checks for one).
template <bool Small, bool Marked>
std::ptrdiff_t encode_range_marked(ANSEncoder& enc, const ANSAction* actions, size_t lo, size_t hi,
                                   const size_t* marks, size_t mark_count, ANSCheckpoint* states) {
    constexpr size_t BLOCK = 256;
    uint8_t words[4 * BLOCK];
    const uint64_t* const reciprocals = enc.reciprocals;
    uint64_t x = enc.x;
    bool words_before = !enc.out.empty();
    size_t next_mark = mark_count > 0 ? marks[mark_count - 1] : SIZE_MAX;
    // At the next mark: the state before its action's step, and the output
    // size so far (the words appended plus those waiting in the buffer).
    auto save_state = [&](const uint8_t* out) {
        --mark_count;
        states[mark_count] = ANSCheckpoint{x, enc.out.size() + static_cast<size_t>(out - words)};
        next_mark = mark_count > 0 ? marks[mark_count - 1] : SIZE_MAX;
    };
    for (size_t k = hi; k > lo;) {
        const size_t block_lo = k - std::min(k - lo, BLOCK);
        uint8_t* out = words;
        // Once a word has been emitted, a step breaks the mirror property
        // exactly when the state it starts from is below 2^31: no word can
        // leave such a state (every bound is at least 2^32), so the step
        // emits none while the state is low. The block is coded first
        // keeping only the lowest starting state; when that one is low the
        // block is coded again from its start, step by step with the check.
        if (words_before && std::endian::native == std::endian::little) {
            const uint64_t block_x = x;
            const size_t block_mark_count = mark_count;
            const size_t block_next_mark = next_mark;
            uint64_t lowest = x;
            // The steps run on a pointer alone, with no index beside it.
            const ANSAction* a = actions + k;
            const ANSAction* const block_start = actions + block_lo;
            do {
                --a;
                if (Marked && static_cast<size_t>(a - actions) == next_mark) [[unlikely]] save_state(out);
                lowest = std::min(lowest, x);
                fast_step<Small>(reciprocals, x, out, *a);
            } while (a != block_start);
            if (lowest >= ANS_L) [[likely]] {
                enc.out.insert(enc.out.end(), words, out);
                k = block_lo;
                continue;
            }
            x = block_x;
            mark_count = block_mark_count;
            next_mark = block_next_mark;
            out = words;
        }
        bool sound = true;
        do {
            --k;
            if (k == next_mark) [[unlikely]] save_state(out);
            sound = encode_step(reciprocals, x, out, words_before, actions[k]);
        } while (sound && k > block_lo);
        enc.out.insert(enc.out.end(), words, out);
        if (!sound) [[unlikely]] {
            enc.x = x;
            return static_cast<std::ptrdiff_t>(k);
        }
    }
    enc.x = x;
    return ANS_NO_FAULT;
}

}  // namespace

std::ptrdiff_t ans_encode_range_marked(ANSEncoder& enc, const ANSAction* actions, size_t lo, size_t hi,
                                       const size_t* marks, size_t mark_count, ANSCheckpoint* states) {
    if (mark_count == 0)
        return enc.small_models ? encode_range_marked<true, false>(enc, actions, lo, hi, marks, mark_count, states)
                                : encode_range_marked<false, false>(enc, actions, lo, hi, marks, mark_count, states);
    return enc.small_models ? encode_range_marked<true, true>(enc, actions, lo, hi, marks, mark_count, states)
                            : encode_range_marked<false, true>(enc, actions, lo, hi, marks, mark_count, states);
}

namespace {

// Reverses the bytes of [first, last): eight at a time from both ends, each
// eight byte-swapped, then the middle one by one.
void reverse_bytes(uint8_t* first, uint8_t* last) {
    while (last - first >= 16) {
        last -= 8;
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, first, 8);
        std::memcpy(&b, last, 8);
        a = __builtin_bswap64(a);
        b = __builtin_bswap64(b);
        std::memcpy(first, &b, 8);
        std::memcpy(last, &a, 8);
        first += 8;
    }
    std::reverse(first, last);
}

}  // namespace

std::vector<uint8_t> ans_finish(ANSEncoder& enc) {
    std::vector<uint8_t> out = std::move(enc.out);
    const int n = state_byte_count(enc.x);
    append_low_bytes(out, enc.x, n);
    out.push_back(static_cast<uint8_t>(n));
    reverse_bytes(out.data(), out.data() + out.size());
    return out;
}

std::vector<uint8_t> ANSStream::finalize() const {
    std::ptrdiff_t ignored = ANS_NO_FAULT;
    return encode_actions(actions, ignored);
}

std::vector<uint8_t> ANSStream::finalize(std::ptrdiff_t& fault_index) const {
    return encode_actions(actions, fault_index);
}

// Reads the byte count N and the N-byte final state, most significant first;
// bytes past the end count as 0. An empty payload is the initial state 1.
ANSDecoder::ANSDecoder(const std::vector<uint8_t>& payload) : ANSDecoder(std::vector<uint8_t>(payload)) {}

ANSDecoder::ANSDecoder(std::vector<uint8_t>&& payload)
    : payload_data(std::move(payload)),
      reciprocals(reciprocal_table()),
      word_limit(payload_data.size() >= 4 ? payload_data.size() - 3 : 0) {
    close_cursor(open_cursor(payload_data.data(), payload_data.size()), *this);
}

// A sound stream never brings the state to 0, so that marks damage. Words
// are pulled while the state is below ANS_L and bytes remain; a word cut off
// by the end of the payload is damage too (it is completed with zero bytes
// on its low side, as read_word_near_end does).
NearEndRefill refill_near_end(uint64_t x, size_t ptr, const uint8_t* data, size_t size) {
    bool damaged = x == 0;
    while (x < ANS_L && ptr < size) {
        if (size - ptr < 4) damaged = true;
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t byte = ptr < size ? data[ptr] : 0;
            if (ptr < size) ++ptr;
            w = (w << 8) | byte;
        }
        x = (x << 32) | w;
    }
    return NearEndRefill{x, ptr | (damaged ? REFILL_DAMAGE_BIT : 0)};
}

void ANSDecoder::refill_slowly() {
    const NearEndRefill r = refill_near_end(x, ptr, payload_data.data(), payload_data.size());
    x = r.x;
    ptr = static_cast<size_t>(r.ptr_and_damage & ~REFILL_DAMAGE_BIT);
    damaged = damaged || (r.ptr_and_damage & REFILL_DAMAGE_BIT) != 0;
}

// A word cut off by the end of the payload is completed with zero bytes on
// its low side. A sound payload holds whole words after the state; a cut-off
// one is damage.
uint32_t ANSDecoder::read_word_near_end() {
    if (ptr < payload_data.size()) damaged = true;
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = (w << 8) | next_byte(*this);
    return w;
}

// Inverse of the adaptive coding step: slot = x mod total picks the symbol,
// x = (x / total) * freq + slot - cum_low restores the state before it. A
// model without any range cannot hold a slot.
int ANSDecoder::read_adaptive(AdaptiveModel& model) {
    if (model.total <= 0) throw_slot_out_of_bounds();
    const uint64_t total = static_cast<uint64_t>(model.total);
    const uint64_t quotient = divide_by_reciprocal(reciprocals, x, total);
    const uint64_t slot = x - quotient * total;
    int cum_low = 0;
    int freq = 0;
    const int sym = model.find_symbol(static_cast<int>(slot), cum_low, freq);
    x = quotient * static_cast<uint64_t>(freq) + slot - static_cast<uint64_t>(cum_low);
    model.update(sym);
    refill();
    return sym;
}

// LEB128: seven bits per byte, least significant group first, bit 7 set on
// every byte but the last.
std::vector<uint8_t> encode_varint(uint64_t val) {
    std::vector<uint8_t> out;
    out.reserve(10);
    while (val >= 0x80) {
        out.push_back(static_cast<uint8_t>((val & 0x7F) | 0x80));
        val >>= 7;
    }
    out.push_back(static_cast<uint8_t>(val));
    return out;
}

// Reads one varint from `ptr` on. A varint cut off by the end of the data
// yields the groups read so far. Groups beyond the tenth (shift 64 and more)
// carry no bits of a 64-bit value: they are consumed and dropped, and the
// shift stops growing so it never wraps.
uint64_t decode_varint(const std::vector<uint8_t>& data, size_t& ptr) {
    uint64_t val = 0;
    unsigned shift = 0;
    while (ptr < data.size()) {
        const uint8_t b = data[ptr++];
        if (shift < 64) val |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) break;
        if (shift < 64) shift += 7;
    }
    return val;
}

// Splits v > 0 into its bit length, the width below the leading one (length
// - 1) and those bits; 0 gives three zeros. The length is counted on the
// 32-bit pattern, so a negative value (outside the domain) gives 32 rather
// than looping forever.
void get_number_parts(int val, int& out_bits, int& out_rem_bits, int& out_rem_val) {
    const uint32_t v = static_cast<uint32_t>(val);
    const int bits = static_cast<int>(std::bit_width(v));
    out_bits = bits;
    out_rem_bits = bits > 0 ? bits - 1 : 0;
    out_rem_val = bits > 0 ? static_cast<int>(v & ((uint32_t{1} << (bits - 1)) - 1)) : 0;
}

// Bit length through the model, then the bits below the leading one as a raw
// value (nothing for 0 and 1). Values whose bit length the model has no symbol
// for, negative values included, are refused instead of indexing past the table.
void write_number(ANSStream& stream, int val, AdaptiveModel& bits_model) {
    int bits = 0;
    int rem_bits = 0;
    int rem_val = 0;
    get_number_parts(val, bits, rem_bits, rem_val);
    if (val < 0 || bits >= static_cast<int>(bits_model.freqs.size()))
        throw std::out_of_range("write_number: value outside the range of the bit-length model");
    stream.write_adaptive(bits_model, bits);
    stream.write_uniform(rem_val, rem_bits);
}

// Inverse of write_number: the leading one is put back above the raw bits
// (built unsigned, so a 32-symbol model's largest length stays defined).
int read_number(ANSDecoder& stream, AdaptiveModel& bits_model) {
    const int bits = stream.read_adaptive(bits_model);
    if (bits == 0) return 0;
    const uint32_t raw = static_cast<uint32_t>(stream.read_uniform(bits - 1));
    return static_cast<int>((uint32_t{1} << (bits - 1)) | raw);
}
