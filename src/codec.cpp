#include "codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {


// Record tags.
constexpr int TAG_PREDICTED = 0;  // vocabulary word of the predicted expert
constexpr int TAG_EXPERT = 1;     // vocabulary word of another expert
constexpr int TAG_LITERAL = 2;    // word spelled out byte by byte
constexpr int TAG_COPY = 3;       // copy of earlier tokens

// Spacing kinds.
constexpr int SP_ONE_SPACE = 0;
constexpr int SP_EMPTY = 1;
constexpr int SP_SPELLED = 2;

// Match finder limits used by the compressor.
constexpr int MAX_WINDOW = 2000000;
constexpr int MAX_CHAIN = 128;
constexpr int GOOD_ENOUGH_LEN = 32;

// Longest literal word or spelled-out spacing: its length goes through a model
// of 16 bit-length classes, so it must stay below 2^15.
constexpr size_t MAX_FIELD_LEN = 32767;
// A local index goes through the same 16 classes.
constexpr int MAX_EXPERT_SIZE = 32768;

// The nine models of one compression or decompression call, with their
// starting tables.
struct Models {
    AdaptiveModel tag{std::vector<int>{8, 1, 1, 1}};
    AdaptiveModel casing{std::vector<int>{8, 1, 1, 1}};
    AdaptiveModel expert;
    AdaptiveModel spacing{std::vector<int>{8, 2, 1}};
    AdaptiveModel chars{256};
    AdaptiveModel local_idx_bits{std::vector<int>{1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1}};
    AdaptiveModel dist_bits{32};
    AdaptiveModel len_bits{32};
    AdaptiveModel char_len_bits{std::vector<int>{1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2, 1, 1, 1, 1}};

    explicit Models(int expert_count) : expert(expert_count) {}
};

void check_geometry(const TransitionMatrix& matrix, int expert_count, int expert_size) {
    if (expert_count < LITERAL_EXPERT + 1)
        throw std::invalid_argument("expert_count must be at least 32 (the literal expert is 31), got " +
                                    std::to_string(expert_count));
    if (expert_size < 1 || expert_size > MAX_EXPERT_SIZE)
        throw std::invalid_argument("expert_size must lie in 1..32768, got " + std::to_string(expert_size));
    bool square = matrix.size() == static_cast<size_t>(expert_count);
    for (const auto& row : matrix) square = square && row.size() == static_cast<size_t>(expert_count);
    if (!square)
        throw std::invalid_argument("router matrix must be " + std::to_string(expert_count) + " x " +
                                    std::to_string(expert_count));
}

[[noreturn]] void corrupt(const char* what) {
    throw std::invalid_argument(std::string("corrupt tokpak stream: ") + what);
}

void write_bytes(ANSStream& stream, std::string_view bytes, AdaptiveModel& len_model, AdaptiveModel& char_model) {
    write_number(stream, static_cast<int>(bytes.size()), len_model);
    for (unsigned char c : bytes) stream.write_adaptive(char_model, c);
}

// The spacing group: its kind, and for anything but one space or nothing its
// length and bytes.
void write_spacing_group(ANSStream& stream, std::string_view sp, AdaptiveModel& sp_model, AdaptiveModel& len_model,
                         AdaptiveModel& char_model) {
    if (sp == " ") {
        stream.write_adaptive(sp_model, SP_ONE_SPACE);
    } else if (sp.empty()) {
        stream.write_adaptive(sp_model, SP_EMPTY);
    } else {
        stream.write_adaptive(sp_model, SP_SPELLED);
        write_bytes(stream, sp, len_model, char_model);
    }
}

// Reading a symbol through either kind of model: an AdaptiveModel handed in
// from outside (read_spacing), or one of the decompressor's own BoundsModels
// (ans.h, which also has their read_number).
int read_symbol(ANSDecoder& stream, AdaptiveModel& model) { return stream.read_adaptive(model); }

// Sizes of the models in Models, which the decompressor's models take at
// compile time.
constexpr int TAG_SYMBOLS = 4;
constexpr int CASING_SYMBOLS = 4;
constexpr int SPACING_SYMBOLS = 3;
constexpr int BYTE_SYMBOLS = 256;
constexpr int LENGTH_CLASSES = 16;  // local_idx_bits, char_len_bits
constexpr int COPY_CLASSES = 32;    // dist_bits, len_bits
constexpr int EXPERT_SYMBOLS = 32;  // the usual expert count

// Appends `len` bytes read through `char_model` to `out`. The stream is an
// ANSDecoder (read_spacing) or the decompressor's DecodeCursor, which must
// stay in registers: hence inlined.
template <class Stream, class CharModel, class Out>
[[gnu::always_inline]] inline void read_bytes(Stream& stream, int len, CharModel& char_model, Out& out) {
    for (int k = 0; k < len; ++k) out.push_back(static_cast<char>(read_symbol(stream, char_model)));
}

// read_bytes into the decoder's arena: the room for the bytes is made once
// (a length read through its model is below 2^15), and each byte is a plain
// store.
// Through a WordsAheadCursor the bytes are read as through the
// SmallStateCursor it derives from: they are too many for its words ahead.
template <class Stream, class CharModel>
[[gnu::always_inline]] inline void read_bytes(Stream& stream, int len, CharModel& char_model, GrowingArray<char>& out) {
    if constexpr (std::same_as<Stream, WordsAheadCursor>) {
        read_bytes(static_cast<SmallStateCursor&>(stream), len, char_model, out);
    } else {
        out.make_room(static_cast<size_t>(len));
        char* const at = out.data() + out.count;
        for (int k = 0; k < len; ++k) at[k] = static_cast<char>(read_symbol(stream, char_model));
        out.count += static_cast<size_t>(len);
    }
}

// Reads a spacing group and appends the spacing to `out`.
template <class Stream, class SpacingModel, class LengthModel, class CharModel, class Out>
[[gnu::always_inline]] inline void read_spacing_group(Stream& stream, SpacingModel& sp_model, LengthModel& len_model, CharModel& char_model,
                        Out& out) {
    const int sp_kind = read_symbol(stream, sp_model);
    if (sp_kind == SP_ONE_SPACE) {
        out.push_back(' ');
    } else if (sp_kind == SP_SPELLED) {
        read_bytes(stream, read_number(stream, len_model), char_model, out);
    }
}

// Searches `chain` (positions of earlier steps with the same word, oldest
// first) for the longest run of tokens equal to those at `current_idx`, then
// records `current_idx`. `same(a, b)` tells whether the tokens at positions a
// and b are equal. Ties go to the newest candidate; the first run of
// `good_enough_len` tokens ends the search.
template <class SameToken>
std::optional<MatchResult> search_and_record(PositionChain& chain, int token_count, int current_idx,
                                             int max_window, int max_chain, int good_enough_len,
                                             const SameToken& same) {
    int best_len = 0;
    int best_dist = 0;
    const int start_search = std::max(0, current_idx - max_window);
    while (chain.size() > 0 && chain.front() < start_search) chain.pop_front();

    const int max_possible = token_count - current_idx;
    int examined = 0;
    for (size_t k = chain.size(); k-- > 0;) {
        const int j = chain.at(k);
        // A candidate can only beat the best run if it also matches the token
        // just past that run, so test that one first: most candidates cost a
        // single comparison.
        const bool can_win = best_len == 0 || (best_len < max_possible && j + best_len < current_idx &&
                                                same(j + best_len, current_idx + best_len));
        if (can_win) {
            int length = 0;
            while (length < max_possible && j + length < current_idx && same(j + length, current_idx + length))
                ++length;
            if (length > best_len) {
                best_len = length;
                best_dist = current_idx - j;
                if (best_len >= good_enough_len) break;
            }
        }
        if (++examined >= max_chain) break;
    }

    chain.push_back(current_idx);
    if (chain.size() > static_cast<size_t>(max_chain)) chain.pop_front();
    if (best_len > 0) return MatchResult{best_dist, best_len};
    return std::nullopt;
}

// Two token ids as one number, laid out as the two ids lie in memory, so
// that a pair inside the token list is one load: the lead id in the low half
// on a little-endian machine, in the high half on a big-endian one.
constexpr int LEAD_SHIFT = std::endian::native == std::endian::little ? 0 : 32;
constexpr uint64_t pack_ids(uint32_t lead, uint32_t follow) {
    return uint64_t{lead} << LEAD_SHIFT | uint64_t{follow} << (32 - LEAD_SHIFT);
}
constexpr uint32_t lead_id(uint64_t pair) { return static_cast<uint32_t>(pair >> LEAD_SHIFT); }
constexpr uint32_t follow_id(uint64_t pair) { return static_cast<uint32_t>(pair >> (32 - LEAD_SHIFT)); }
constexpr uint64_t LEAD_BITS = pack_ids(0xFFFFFFFFu, 0);
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// The walk's match finder: search_and_record's answer for every step, with
// each word's chain kept implicitly.
//
// What search_and_record finds, among the live entries of the word's chain
// (its newest max_chain steps, at positions inside the window), is the
// newest entry whose run reaches good_enough_len, or else the longest run,
// ties going to the newest entry. A run longer than one needs the entry's
// next token to match too, so only entries starting with the same pair of
// tokens are looked at, newest first: a table keyed by the exact pair of
// token ids gives each pair its own run of steps, side by side in memory, so
// a search reads a line or two where a linked chain would load one step
// after another. When no entry gives a run of two or more, the answer is the
// newest step with the same token (`newest_of_token`), a run of one when it
// is still live.
//
// Which entries are live follows from the word's steps alone: a word with
// max_chain steps or more keeps the positions of its newest max_chain steps
// in a ring, the oldest of which is the position below which a search stops.
//
// A pair's steps live in a block of a power of two entries, doubled while
// the pair has fewer than max_chain steps and used as a ring from then on:
// of a ring's max_chain steps and the new one, the oldest is no longer live
// (the pair's steps are some of its word's, of which at most max_chain are),
// so it is overwritten. Most pairs have a single step (four in five to nine
// in ten on the texts seen so far), which is kept in the pair's slot
// instead: its position in place of the block, the ids after it read from
// the token list when needed. Such a pair takes no block, and its search no
// load of one.
struct StepIndex {
    // A step of a pair: where it is and the two token ids after the pair,
    // packed as in `pair` below (all ones past the end). Packed to 12 bytes:
    // a long text keeps millions of steps.
    struct [[gnu::packed, gnu::aligned(4)]] Step {
        uint64_t next_pair;
        int32_t pos;
    };
    static_assert(sizeof(Step) == 12);

    // Blocks of 1, 2, 4, ... MAX_CHAIN entries in one array, each size with
    // a list of the blocks given back, which a block of that size reuses.
    template <class T>
    struct Blocks {
        static constexpr int SIZES = std::countr_zero(static_cast<unsigned>(MAX_CHAIN)) + 1;
        GrowingArray<T> room;
        std::array<std::vector<int32_t>, SIZES> given_back;

        void clear() {
            room.count = 0;
            for (auto& list : given_back) list.clear();
        }
        // A block of 2^size_log entries.
        int32_t take(int size_log) {
            std::vector<int32_t>& list = given_back[static_cast<size_t>(size_log)];
            if (!list.empty()) {
                const int32_t at = list.back();
                list.pop_back();
                return at;
            }
            const size_t n = size_t{1} << size_log;
            room.make_room(n);
            const auto at = static_cast<int32_t>(room.count);
            room.count += n;
            return at;
        }
        // The block at `at` of 2^size_log entries, all in use, moved to a
        // block twice its size; returns where that one starts.
        // (A loop, not memcpy: most blocks are of a few entries.)
        [[gnu::noinline]] int32_t double_block(int32_t at, int size_log) {
            const int32_t larger = take(size_log + 1);
            T* to = &room[static_cast<size_t>(larger)];
            const T* from = &room[static_cast<size_t>(at)];
            for (size_t k = 0; k < (size_t{1} << size_log); ++k) to[k] = from[k];
            given_back[static_cast<size_t>(size_log)].push_back(at);
            return larger;
        }
        // A block of two entries holding `first` and `second`; returns where
        // it starts.
        [[gnu::noinline]] int32_t take_two(const T& first, const T& second) {
            const int32_t at = take(1);
            room[static_cast<size_t>(at)] = first;
            room[static_cast<size_t>(at) + 1] = second;
            return at;
        }
        // Appends `v` as the entry of number `count` (from 2) to the block at
        // `at` holding entries 0 .. count - 1 (as a ring once it holds
        // MAX_CHAIN); returns where the block starts afterwards.
        [[gnu::always_inline]] int32_t append(int32_t at, uint32_t count, const T& v) {
            // A block is full when its count is a power of two below MAX_CHAIN.
            if (count < static_cast<uint32_t>(MAX_CHAIN) && (count & (count - 1)) == 0) {
                at = double_block(at, std::countr_zero(count));
            }
            room[static_cast<size_t>(at) + (count & static_cast<uint32_t>(MAX_CHAIN - 1))] = v;
            return at;
        }
    };
    static_assert((MAX_CHAIN & (MAX_CHAIN - 1)) == 0, "blocks double up to MAX_CHAIN entries");

    // A slot of the pair table: a pair of token ids packed by pack_ids (the
    // second all ones at the end), its steps' block (the position of its
    // step while it has only one) and how many steps it has had.
    struct Slot {
        uint64_t pair;
        int32_t block;
        uint32_t count;
    };
    // No pair starts with an all-ones id (only the second one of the last
    // step's pair is all ones), so it marks an empty slot.
    static constexpr uint64_t NO_PAIR = ~uint64_t{0};
    struct WordSteps {
        uint32_t count = 0;  // steps recorded
        // While it has fewer than max_chain steps, the links of its newest
        // step and of the one before (or -1); from then on, `newest` is
        // where its ring starts in `rings`.
        int32_t newest = -1;
        int32_t second = -1;
        int32_t oldest_pos = 0;  // position of its oldest live step (by count), or 0 while all are live
    };
    // The steps of words with fewer than max_chain steps, in the order
    // recorded: the position, and the link of the same word's step two
    // before it (or -1), read only to fill a word's ring when it reaches
    // max_chain steps. Two steps back, so that the fill follows two chains
    // at once, each load waiting on one of its own chain only. Written in
    // order, never cleared.
    struct WordLink {
        int32_t pos;
        int32_t older2;
    };

    Blocks<Step> steps;
    GrowingArray<WordLink> word_links;
    // Rings of max_chain positions, the word's step with count c (from 1)
    // at c - 1 modulo max_chain.
    std::vector<int32_t> rings;
    GrowingArray<Slot> slots;  // open addressing, linear probing
    size_t slot_mask = 0;
    unsigned hash_shift = 0;
    size_t pair_count = 0;  // slots in use
    size_t grow_at = 0;     // the table doubles once pair_count passes this: three quarters of its slots
    std::vector<WordSteps> words;
    std::vector<int32_t> newest_of_token;  // per token id: position of its newest step, or -1

    // Multiplicative hashing: the top bits of the product depend on every bit of the pair.
    size_t home_of(uint64_t pair) const { return static_cast<size_t>((pair * 0x9E3779B97F4A7C15ULL) >> hash_shift); }
    // The slot holding `pair`, or the empty one where it would go.
    [[gnu::always_inline]] size_t slot_of(uint64_t pair) const {
        size_t at = home_of(pair);
        while (slots[at].pair != pair && slots[at].pair != NO_PAIR) at = (at + 1) & slot_mask;
        return at;
    }
    // Empties the table and makes it 2^bits slots: all bytes all ones
    // mark every slot empty.
    void size_slots(unsigned bits) {
        reuse_room(slots, size_t{1} << bits);
        slots.count = size_t{1} << bits;
        std::memset(static_cast<void*>(slots.data()), 0xFF, sizeof(Slot) << bits);
        slot_mask = (size_t{1} << bits) - 1;
        hash_shift = 64 - bits;
        grow_at = (size_t{3} << bits) / 4;
    }
    // Doubles the table once three quarters of it are in use, which keeps
    // probes short enough (many searches are of a pair not seen before, and
    // end at an empty slot) while the table stays small.
    [[gnu::noinline]] void grow_slots() {
        GrowingArray<Slot> old = std::move(slots);
        size_slots(64 - hash_shift + 1);
        for (const Slot& s : old) {
            if (s.pair == NO_PAIR) continue;
            size_t at = home_of(s.pair);
            while (slots[at].pair != NO_PAIR) at = (at + 1) & slot_mask;
            slots[at] = s;
        }
    }
};

// The arrays of this thread's last index, emptied, for its next one.
thread_local StepIndex spare_step_index;

// An empty index for a text of `token_count` tokens of `word_count` words
// and `token_kinds` token ids, in the thread's spare arrays where they are
// large enough.
StepIndex make_step_index(size_t token_count, size_t word_count, size_t token_kinds) {
    StepIndex index = std::move(spare_step_index);
    index.steps.clear();
    // Room for twice as many step entries as tokens, claimed from the system
    // only as it is written: blocks hold fewer than two entries per step
    // on texts seen so far, and growing the array would hold its old and
    // new room at once, at the compressor's peak of memory.
    reuse_room(index.steps.room, 2 * token_count);
    // A step takes at least one token.
    reuse_room(index.word_links, token_count);
    index.rings.clear();
    // A slot for every token, up to 2^17 slots, to start with: a short text
    // has up to two new pairs for every three tokens, and then needs no
    // larger table; on a long text the steps are fewer than the tokens
    // (copies take many tokens each) and many share a pair, and the table
    // grows when the pairs are more.
    unsigned bits = 4;
    while (bits < 17 && (size_t{1} << bits) < token_count) ++bits;
    index.size_slots(bits);
    index.pair_count = 0;
    reuse_room(index.words, word_count);
    index.words.resize(word_count);
    reuse_room(index.newest_of_token, token_kinds);
    index.newest_of_token.assign(token_kinds, -1);
    return index;
}

// Keeps the arrays of `index` as the thread's spare ones (see keep_spare).
void keep_step_index(StepIndex&& index) {
    keep_spare(spare_step_index.steps.room, std::move(index.steps.room));
    for (size_t k = 0; k < index.steps.given_back.size(); ++k)
        keep_spare(spare_step_index.steps.given_back[k], std::move(index.steps.given_back[k]));
    keep_spare(spare_step_index.word_links, std::move(index.word_links));
    keep_spare(spare_step_index.rings, std::move(index.rings));
    keep_spare(spare_step_index.slots, std::move(index.slots));
    keep_spare(spare_step_index.words, std::move(index.words));
    keep_spare(spare_step_index.newest_of_token, std::move(index.newest_of_token));
}

// Gives `ws`, a word that has just reached MAX_CHAIN steps, its ring: the
// positions of those steps, gathered newest first through their links, the
// odd and the even ones side by side.
[[gnu::noinline]] void fill_ring(StepIndex& index, StepIndex::WordSteps& ws) {
    static_assert(MAX_CHAIN % 2 == 0);
    const auto start = static_cast<int32_t>(index.rings.size());
    index.rings.resize(index.rings.size() + MAX_CHAIN);
    int32_t* ring = &index.rings[static_cast<size_t>(start)];
    int32_t a = ws.newest;
    int32_t b = ws.second;
    for (int k = MAX_CHAIN - 1; k > 0; k -= 2) {
        const StepIndex::WordLink la = index.word_links[static_cast<size_t>(a)];
        const StepIndex::WordLink lb = index.word_links[static_cast<size_t>(b)];
        ring[k] = la.pos;
        ring[k - 1] = lb.pos;
        a = la.older2;
        b = lb.older2;
    }
    ws.newest = start;
    ws.second = -1;
    ws.oldest_pos = ring[0];
}

// search_and_record for the step at `current_idx`, whose token's word is
// `word`, over the steps recorded in `index`, with a chain of MAX_CHAIN
// entries; then records the step. Inlined into the walk, which calls it for
// every step.
[[gnu::always_inline]] inline std::optional<MatchResult> find_and_record_step(
    StepIndex& index, int word, const int32_t* ids, int n, int current_idx, int max_window, int good_enough_len) {
    const int start_search = std::max(0, current_idx - max_window);
    StepIndex::WordSteps& ws = index.words[static_cast<size_t>(word)];
    // Entries below this position are not live: outside the window, or older
    // than the word's newest MAX_CHAIN steps.
    const int cutoff = std::max(start_search, ws.oldest_pos);

    // Token ids from `at` on, packed two to a number (all ones past the end).
    auto id_at = [&](int at) { return at < n ? static_cast<uint32_t>(ids[at]) : 0xFFFFFFFFu; };
    auto pair_at = [&](int at) { return pack_ids(id_at(at), id_at(at + 1)); };
    auto pair_inside = [&](int at) {
        uint64_t pair;
        std::memcpy(&pair, ids + at, sizeof pair);
        return pair;
    };
    const int32_t first = ids[current_idx];
    const bool inside = current_idx + 3 < n;
    const uint64_t pair = inside ? pair_inside(current_idx) : pair_at(current_idx);
    const uint64_t next_pair = inside ? pair_inside(current_idx + 2) : pair_at(current_idx + 2);
    StepIndex::Slot& slot = index.slots[index.slot_of(pair)];
    const bool known = slot.pair == pair;
    const uint32_t count = known ? slot.count : 0;
    const int max_possible = n - current_idx;

    int best_len = 0;
    int best_dist = 0;
    // Weighs one candidate step against the best run so far; true once a run
    // is good enough to stop the search. Forced inline: as a call of its own
    // it costs more than its work.
    auto consider = [&](const StepIndex::Step& step) __attribute__((always_inline)) {
        const int c = step.pos;
        // Beating a run of 2 needs the third token to match, and beating a
        // run of 3 or more needs the first four to (tokens inside the text
        // on both sides, so the packed ids are the real ones): the stored
        // ids rule most candidates out without reading the token list.
        if (best_len == 2 && lead_id(step.next_pair) != lead_id(next_pair)) return false;
        if (best_len >= 3 && step.next_pair != next_pair) return false;
        // The run from c stops at the current step (c + len < current_idx)
        // and at the end of the text.
        const int limit = std::min(max_possible, current_idx - c);
        // A candidate can only beat the best run if it also matches the
        // token just past that run: most candidates cost one comparison.
        if (best_len >= 4 && !(best_len < limit && ids[c + best_len] == ids[current_idx + best_len])) return false;
        // Inside the run's limit both sides' ids are real ones, so the
        // stored pairs give its first four tokens, and the token list (far
        // back at c, seldom in cache) is read only past them.
        int len = std::min(limit, 2);
        if (len == 2 && limit > 2 && lead_id(step.next_pair) == lead_id(next_pair)) {
            len = 3;
            if (limit > 3 && follow_id(step.next_pair) == follow_id(next_pair)) {
                len = 4;
                while (len < limit && ids[c + len] == ids[current_idx + len]) ++len;
            }
        }
        if (len > best_len) {
            best_len = len;
            best_dist = current_idx - c;
        }
        return best_len >= good_enough_len;
    };
    if (count == 1) {
        // The pair's only step, kept in its slot: the ids after it are the
        // ones its entry would have held.
        const int32_t pos = slot.block;
        if (pos >= cutoff) consider(StepIndex::Step{pair_at(pos + 2), pos});
    } else if (count > 1) {
        // Newest first through the pair's block, which holds the last
        // min(count, MAX_CHAIN) steps, entry k of the count at k modulo its size.
        const StepIndex::Step* block = &index.steps.room[static_cast<size_t>(slot.block)];
        const uint32_t ring = static_cast<uint32_t>(MAX_CHAIN - 1);
        const uint32_t last = count - std::min(count, static_cast<uint32_t>(MAX_CHAIN));
        // The bits of a candidate's next pair that must equal this step's
        // for it to beat the best run: none while that is shorter than 2,
        // the third token's (its lead id) for a run of 2, all of them for a
        // longer one.
        uint64_t next_pair_bits = 0;
        for (uint32_t k = count; k-- > last;) {
            const StepIndex::Step& step = block[k & ring];
            if (step.pos < cutoff) break;
            // consider's first test, made here with one comparison under a
            // mask: the candidate's next pair must agree with this step's in
            // the bits that beating the best run needs.
            if (((step.next_pair ^ next_pair) & next_pair_bits) != 0) continue;
            if (consider(step)) break;
            next_pair_bits = best_len >= 3 ? ~uint64_t{0} : best_len == 2 ? LEAD_BITS : uint64_t{0};
        }
    }
    int32_t& newest = index.newest_of_token[static_cast<size_t>(first)];
    if (best_len == 0 && newest >= cutoff) {
        best_len = 1;
        best_dist = current_idx - newest;
    }

    // Record the step: in its pair's block, as its token's newest and as its
    // word's newest.
    // A new pair may fill the table to where it doubles, which moves every
    // slot: `slot` is not used after that.
    const StepIndex::Step step{next_pair, current_idx};
    if (count == 0) {
        slot = StepIndex::Slot{pair, current_idx, 1};
        if (++index.pair_count > index.grow_at) index.grow_slots();
    } else if (count == 1) {
        slot.block = index.steps.take_two(StepIndex::Step{pair_at(slot.block + 2), slot.block}, step);
        slot.count = 2;
    } else {
        slot.block = index.steps.append(slot.block, count, step);
        slot.count = count + 1;
    }
    newest = current_idx;
    const uint32_t word_count = ++ws.count;
    constexpr uint32_t RING_MASK = MAX_CHAIN - 1;
    if (word_count > static_cast<uint32_t>(MAX_CHAIN)) {
        int32_t* ring = &index.rings[static_cast<size_t>(ws.newest)];
        ring[(word_count - 1) & RING_MASK] = current_idx;
        ws.oldest_pos = ring[word_count & RING_MASK];
    } else {
        const auto added = static_cast<int32_t>(index.word_links.count);
        index.word_links.push_back(StepIndex::WordLink{current_idx, ws.second});
        ws.second = ws.newest;
        ws.newest = added;
        if (word_count == static_cast<uint32_t>(MAX_CHAIN)) fill_ring(index, ws);
    }
    // The next search starts where this step ends; its slot is most likely
    // not in cache on a long text, so its load starts now.
    const int next_idx = current_idx + std::max(best_len, 1);
    if (next_idx + 1 < n) __builtin_prefetch(&index.slots[index.home_of(pair_inside(next_idx))]);
    if (best_len > 0) return MatchResult{best_dist, best_len};
    return std::nullopt;
}

// What the compressor needs to know about a distinct word, worked out once.
struct WordInfo {
    int global_idx;  // index of its lower-case form in the vocabulary, or -1 (always when casing is -1)
    int casing;      // casing code, -1 when no code rebuilds it
    bool has_case;   // holds an ASCII letter, so a casing code is sent
    int expert;      // expert of the word as a copied token (get_actual_expert)
};

bool has_ascii_letter(std::string_view w) {
    for (unsigned char c : w)
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return false;
}

// Eight bytes as a number, in the machine's byte order.
inline uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The n < 8 bytes at `p` as a little-endian number. When 8 bytes from `p` lie
// before `end` they are read at once and masked, else byte by byte; both give
// the same value, so a slice hashes alike wherever it lies.
inline uint64_t load_tail(const char* p, size_t n, const char* end) {
    if (n == 0) return 0;
    if (std::endian::native == std::endian::little && end - p >= 8) return load8(p) & (~0ULL >> (64 - 8 * n));
    uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
    return v;
}

// Hash of a slice, eight bytes at a time; `end` bounds what may be read past
// the slice's last byte (see load_tail).
uint64_t slice_hash(std::string_view s, const char* end) {
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        h = (h ^ load8(s.data() + i)) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
    }
    h = (h ^ load_tail(s.data() + i, s.size() - i, end)) * 0x94D049BB133111EBULL;
    return h ^ (h >> 29);
}

// Byte equality of two slices without a library call: keys are short, and
// the call would cost more than the comparison.
inline bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    size_t i = 0;
    for (; i + 8 <= a.size(); i += 8)
        if (load8(a.data() + i) != load8(b.data() + i)) return false;
    for (; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Gives every distinct key a dense id, 0, 1, 2, ... in order of first sight.
// Open addressing over ids, so a lookup touches one flat array and no node.
bool key_equal(std::string_view a, std::string_view b) { return same_bytes(a, b); }

template <class Key>
struct DenseIds {
    std::vector<Key> keys;        // per id
    std::vector<uint64_t> hashes; // per id
    std::vector<int32_t> slots;   // id + 1, 0 when empty; size a power of two
    size_t mask = 0;

    // The id of `key`, whose hash is `h`, and whether it was new.
    std::pair<int, bool> intern(const Key& key, uint64_t h) {
        if ((keys.size() + 1) * 2 > slots.size()) grow();
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const int32_t slot = slots[i];
            if (slot == 0) {
                slots[i] = static_cast<int32_t>(keys.size()) + 1;
                keys.push_back(key);
                hashes.push_back(h);
                return {static_cast<int>(keys.size()) - 1, true};
            }
            const size_t id = static_cast<size_t>(slot - 1);
            if (hashes[id] == h && key_equal(keys[id], key)) return {static_cast<int>(id), false};
        }
    }

    void grow() {
        slots.assign(std::max<size_t>(64, slots.size() * 2), 0);
        mask = slots.size() - 1;
        for (size_t id = 0; id < keys.size(); ++id) {
            size_t i = hashes[id] & mask;
            while (slots[i] != 0) i = (i + 1) & mask;
            slots[i] = static_cast<int32_t>(id) + 1;
        }
    }
};

// Keys kept whole in their slots, mapped to ids the caller gives, with no
// hash of bytes and no stored copy to read: a lookup is a multiplication and
// a compare of numbers or two. Open addressing, at most half full; the slot
// comes from the top bits of the product of the key's numbers with an odd
// constant. `Slot` holds a key and its id (plus one; 0 for an empty slot),
// tells whether it holds a given key (`holds`) and where a key starts its
// probe (`home`).
template <class Slot>
struct WholeKeys {
    // Where a lookup reads, as three values a caller can keep in registers.
    struct View {
        const Slot* slots;
        size_t mask;
        unsigned shift;
        // The place of the slot holding `key`, or of the empty slot where it belongs.
        [[gnu::always_inline]] size_t find(const Slot& key) const {
            for (size_t i = key.home(shift);; i = (i + 1) & mask) {
                const Slot& slot = slots[i];
                if (slot.id_plus1 == 0 || slot.holds(key)) return i;
            }
        }
    };
    // Size a power of two (0 before the first growth). Made by grow with
    // one clearing of the whole block (a Slot of zero bytes is empty), not
    // slot by slot.
    GrowingArray<Slot> slots;
    size_t mask = 0;
    unsigned shift = 64;
    size_t count = 0;

    View view() const { return View{slots.data(), mask, shift}; }
    // Whether one more key fits without growing: the table stays at most
    // half full.
    bool has_room_for_one() const { return (count + 1) * 2 <= slots.size(); }
    // The slot holding `key`, or the empty slot where it belongs (id_plus1
    // 0), to be filled with `fill` before the next call.
    [[gnu::always_inline]] Slot& slot_for(const Slot& key) {
        if (!has_room_for_one()) grow();
        return slots[view().find(key)];
    }
    void fill(Slot& slot, const Slot& key, uint32_t id) {
        slot = key;
        slot.id_plus1 = id + 1;
        ++count;
    }
    // Room for `n` keys before the first growth; fewer than the first growth
    // gives are left to it, so a text without such keys makes no table.
    void reserve(size_t n) {
        if (count == 0 && n * 2 > std::max<size_t>(slots.size(), 256)) grow(std::bit_ceil(n * 2));
    }

    void grow(size_t at_least = 0) {
        static_assert(std::is_trivially_default_constructible_v<Slot> && std::is_trivially_copyable_v<Slot>);
        GrowingArray<Slot> old = std::move(slots);
        const size_t size = std::max({size_t{256}, old.size() * 2, at_least});
        reuse_room(slots, size);
        std::memset(static_cast<void*>(slots.data()), 0, size * sizeof(Slot));
        slots.count = size;
        mask = size - 1;
        shift = static_cast<unsigned>(64 - std::countr_zero(size));
        for (const Slot& slot : old) {
            if (slot.id_plus1 == 0) continue;
            size_t i = slot.home(shift);
            while (slots[i].id_plus1 != 0) i = (i + 1) & mask;
            slots[i] = slot;
        }
    }
};

// A key of at most eight bytes, as a number (its bytes read little-endian),
// with its lengths. No member initializers, so that a table of them is
// cleared as one block (all zero bytes: empty slots); a key is made with
// every field given, its id 0.
struct ShortSlot {
    uint64_t bytes;
    uint32_t lengths;   // whatever lengths the caller tells keys apart by
    uint32_t id_plus1;  // 0: empty
    bool holds(const ShortSlot& key) const { return bytes == key.bytes && lengths == key.lengths; }
    size_t home(unsigned shift) const {
        return static_cast<size_t>(((bytes ^ lengths) * 0x9E3779B97F4A7C15ULL) >> shift);
    }
};

// A key of nine to sixteen bytes, as two numbers (its first eight bytes and
// the rest, read little-endian), with its lengths.
struct MediumSlot {
    uint64_t low;
    uint64_t high;
    uint32_t lengths;
    uint32_t id_plus1;  // 0: empty
    bool holds(const MediumSlot& key) const { return low == key.low && high == key.high && lengths == key.lengths; }
    size_t home(unsigned shift) const {
        return static_cast<size_t>(((low ^ (high * 0xD6E8FEB86659FD93ULL) ^ lengths) * 0x9E3779B97F4A7C15ULL) >> shift);
    }
};

using ShortKeys = WholeKeys<ShortSlot>;
using MediumKeys = WholeKeys<MediumSlot>;

// Mixed into the hash of a longer token, times its word's length, so that
// tokens of the same bytes cut into word and spacing elsewhere differ.
constexpr uint64_t LEN_MIX = 0xD6E8FEB86659FD93ULL;

// Distinct tokens (word and spacing), each given a dense id in order of first
// sight, with a copy of its bytes kept in one buffer: a lookup compares
// against that compact copy rather than the token's first place in the text,
// which may be far back and out of cache. A slot holds the id and 32 bits of
// the hash, so a probe that meets another token rarely reads its bytes.
struct TokenTable {
    struct Slot {
        uint32_t id_plus1 = 0;  // 0: empty
        uint32_t tag = 0;
    };
    struct Entry {
        size_t offset;  // in `bytes`
        uint32_t len;
        uint32_t word_len;
    };
    // Tokens of at most eight bytes (most of a text's) are kept apart, in
    // `short_keys`: a lookup there is a multiplication and one or two
    // compares of numbers, with no hash of the bytes and no read of a stored
    // copy. Both tables draw ids from the same count; a token goes to one
    // table or the other by its length alone, so equal tokens always meet in
    // the same one.
    static constexpr size_t SHORT_TOKEN_MAX = 8;
    ShortKeys short_keys;
    // Tokens of nine to sixteen bytes are kept apart likewise, as two numbers.
    static constexpr size_t MEDIUM_TOKEN_MAX = 16;
    MediumKeys medium_keys;

    std::vector<Slot> slots;  // size a power of two, at most half full
    size_t mask = 0;
    GrowingArray<Entry> entries;  // per id
    // The tokens' bytes, one after another. A short or medium token is
    // stored from its key's numbers, 8 or 16 bytes at once (the room past
    // its end is overwritten by the next token).
    GrowingArray<char> bytes;

    std::string_view view(size_t id) const {
        const Entry& e = entries[id];
        return std::string_view(bytes.data() + e.offset, e.len);
    }

    // The hash `intern` was given for the longer token `id`: worked out
    // again from its bytes when the table grows, instead of being kept.
    uint64_t hash_of(size_t id) const {
        const Entry& e = entries[id];
        return slice_hash(view(id), bytes.data() + bytes.size()) ^ (uint64_t{e.word_len} * LEN_MIX);
    }

    // The id of the token `token` whose word is its first `word_len` bytes,
    // `h` its hash, and whether it was new.
    std::pair<int, bool> intern(std::string_view token, uint32_t word_len, uint64_t h) {
        if ((entries.size() - short_keys.count - medium_keys.count + 1) * 2 > slots.size()) grow();
        const auto tag = static_cast<uint32_t>(h >> 32);
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot slot = slots[i];
            if (slot.id_plus1 == 0) {
                slots[i] = Slot{static_cast<uint32_t>(entries.size()) + 1, tag};
                entries.push_back(Entry{bytes.size(), static_cast<uint32_t>(token.size()), word_len});
                bytes.append(token.data(), token.size());
                return {static_cast<int>(entries.size()) - 1, true};
            }
            if (slot.tag != tag) continue;
            const size_t id = slot.id_plus1 - 1;
            const Entry& e = entries[id];
            if (e.word_len == word_len && same_bytes(view(id), token)) return {static_cast<int>(id), false};
        }
    }

    // The id of the token `token` of `len` bytes (the first `word_len` of
    // them its word), kept whole as `key` in `keys`, and whether it was new.
    template <class Slot>
    [[gnu::always_inline]] std::pair<int, bool> intern_whole(WholeKeys<Slot>& keys, const Slot& key, uint32_t len,
                                                             uint32_t word_len, std::string_view token) {
        Slot& slot = keys.slot_for(key);
        if (slot.id_plus1 != 0) return {static_cast<int>(slot.id_plus1 - 1), false};
        return {static_cast<int>(add_whole(keys, slot, key, len, word_len, token)), true};
    }

    // Gives the new token of intern_whole its id and puts it in the empty
    // `slot` of `keys`, where `key` belongs; returns the id.
    template <class Slot>
    [[gnu::always_inline]] uint32_t add_whole(WholeKeys<Slot>& keys, Slot& slot, const Slot& key, uint32_t len,
                                              uint32_t word_len, std::string_view token) {
        const auto id = static_cast<uint32_t>(entries.size());
        keys.fill(slot, key, id);
        entries.push_back(Entry{bytes.size(), len, word_len});
        if constexpr (std::endian::native == std::endian::little) {
            // The key's numbers are the token's bytes read little-endian,
            // zero bytes after its end.
            bytes.make_room(sizeof key);
            std::memcpy(bytes.data() + bytes.count, &key, std::is_same_v<Slot, ShortSlot> ? 8 : 16);
            bytes.count += len;
        } else {
            bytes.append(token.data(), token.size());
        }
        return id;
    }

    // The id of the short token whose bytes, read as a little-endian number,
    // are `value` (`len` <= SHORT_TOKEN_MAX bytes, the first `word_len` of
    // them its word), and whether it was new.
    [[gnu::always_inline]] std::pair<int, bool> intern_short(uint64_t value, uint32_t len, uint32_t word_len,
                                                             std::string_view token) {
        return intern_whole(short_keys, ShortSlot{value, len | word_len << 8, 0}, len, word_len, token);
    }

    // The same for a token of nine to sixteen bytes, whose first eight are
    // `low` and the rest `high`.
    [[gnu::always_inline]] std::pair<int, bool> intern_medium(uint64_t low, uint64_t high, uint32_t len,
                                                              uint32_t word_len, std::string_view token) {
        return intern_whole(medium_keys, MediumSlot{low, high, len | word_len << 8, 0}, len, word_len, token);
    }

    void grow() {
        slots.assign(std::max<size_t>(64, slots.size() * 2), Slot{});
        mask = slots.size() - 1;
        for (size_t id = 0; id < entries.size(); ++id) {
            if (entries[id].len <= MEDIUM_TOKEN_MAX) continue;  // in the short or medium table
            const uint64_t h = hash_of(id);
            size_t i = h & mask;
            while (slots[i].id_plus1 != 0) i = (i + 1) & mask;
            slots[i] = Slot{static_cast<uint32_t>(id) + 1, static_cast<uint32_t>(h >> 32)};
        }
    }
};

// What the walk needs to know about a distinct token.
struct TokenInfo {
    int word_id;
    int expert;  // of its word as a copied token, copied here so a copy touches one table
};

// The tokens of a text as small integers: equal (word, spacing) pairs share a
// token id and equal words share a word id, so the walk compares integers.
// A token is interned as one piece (word and spacing together), and only a
// token not seen before has its word interned and looked up in the vocabulary.
struct InternedTokens {
    const KeyFacts* keys;  // the vocabulary's key set (vocab_keys)
    int expert_size;
    const char* text_end;           // end of the text the words come from
    GrowingArray<int32_t> token_id;  // per token
    // Grown in place by a check of the room (GrowingArray), with no call:
    // an entry is added for every new token and word.
    GrowingArray<TokenInfo> tokens;  // per token id
    GrowingArray<WordInfo> words;    // per word id
    TokenTable token_ids;
    ShortKeys short_words;                // words of at most eight bytes
    DenseIds<std::string_view> word_ids;  // longer words; keys: slices of the text
    std::vector<int32_t> long_word_id;    // per id of word_ids: the word id
    // A new token has its word interned, and a new word is looked up in the
    // vocabulary, a batch of tokens at a time (see finish_new_tokens): the
    // words of the tokens added since the last batch, which lack their word
    // and expert until then (each with what the tokenizer's lookup of it
    // gave, TokenSpan::vocab_index); the new words' lower-case forms, one
    // after the other, and each one's word id and length.
    struct NewTokenWord {
        std::string_view word;
        int32_t vocab_index;
    };
    std::vector<NewTokenWord> new_token_words;
    GrowingArray<char> new_lower;
    std::vector<std::pair<int32_t, uint32_t>> new_words;
    std::vector<std::string_view> new_word_views;  // room for a batch's lookups
    std::vector<int> new_word_indices;

    size_t size() const { return token_id.size(); }
    int word_id(size_t i) const { return tokens[static_cast<size_t>(token_id[i])].word_id; }
    const WordInfo& info(size_t i) const { return words[static_cast<size_t>(word_id(i))]; }
    std::string_view word(size_t i) const {
        const size_t id = static_cast<size_t>(token_id[i]);
        return token_ids.view(id).substr(0, token_ids.entries[id].word_len);
    }
    std::string_view spacing(size_t i) const {
        const size_t id = static_cast<size_t>(token_id[i]);
        return token_ids.view(id).substr(token_ids.entries[id].word_len);
    }

    // The id of a token of more than SHORT_TOKEN_MAX bytes lying in one slice
    // (its first `word_len` bytes its word), and whether it was new; `end`
    // bounds what may be read past the slice.
    std::pair<int, bool> intern_longer(std::string_view token, uint32_t word_len, uint64_t len_mix, const char* end) {
        const size_t len = token.size();
        if (len <= TokenTable::MEDIUM_TOKEN_MAX)
            return token_ids.intern_medium(load_tail(token.data(), 8, end), load_tail(token.data() + 8, len - 8, end),
                                           static_cast<uint32_t>(len), word_len, token);
        return token_ids.intern(token, word_len, slice_hash(token, end) ^ len_mix);
    }

    // `w` and `sp` are slices of the text (or empty); from the tokenizer they
    // are adjacent, so the token is one slice. `vocab_index`: the word's
    // TokenSpan::vocab_index.
    [[gnu::always_inline]] void add(std::string_view w, std::string_view sp,
                                    int32_t vocab_index = TokenSpan::NOT_LOOKED_UP) {
        const auto word_len = static_cast<uint32_t>(w.size());
        const uint64_t len_mix = static_cast<uint64_t>(word_len) * LEN_MIX;
        const size_t len = w.size() + sp.size();
        std::pair<int, bool> id;
        if (len <= TokenTable::SHORT_TOKEN_MAX) {
            // The word's bytes, then the spacing's above them.
            const uint64_t value = load_tail(w.data(), w.size(), text_end) |
                                   (sp.empty() ? 0 : load_tail(sp.data(), sp.size(), text_end) << (8 * w.size()));
            if (w.empty() || sp.empty() || sp.data() == w.data() + w.size()) [[likely]] {
                const std::string_view token = w.empty() ? sp : std::string_view(w.data(), len);
                id = token_ids.intern_short(value, static_cast<uint32_t>(len), word_len, token);
            } else {
                id = intern_short_apart(value, w, sp);
            }
        } else if (w.empty() || sp.empty() || sp.data() == w.data() + w.size()) {
            const std::string_view token = w.empty() ? sp : sp.empty() ? w : std::string_view(w.data(), w.size() + sp.size());
            id = intern_longer(token, word_len, len_mix, text_end);
        } else {
            const std::string joined = std::string(w) + std::string(sp);
            id = intern_longer(joined, word_len, len_mix, joined.data() + joined.size());
        }
        if (id.second) add_token_facts(w, vocab_index);
        token_id.push_back(id.first);
    }

    // Appends the facts of a new token whose word is `w`: its word and
    // expert come with the batch (finish_new_tokens).
    [[gnu::always_inline]] void add_token_facts(std::string_view w, int32_t vocab_index) {
        new_token_words.push_back(NewTokenWord{w, vocab_index});
        tokens.push_back(TokenInfo{-1, LITERAL_EXPERT});
    }

    // Adds a batch of tokens from the tokenizer (each token's word and spacing
    // lie side by side in `text`). A token of at most eight bytes is read in
    // one load and looked up inline in the short-token table, and one of nine
    // to sixteen bytes in two loads in the medium table; only a token not
    // seen before and longer or cut tokens take the out-of-line path (`add`).
    // The ids are the same as `add` alone gives: equal tokens always meet in
    // the same table, and new ones are numbered in order of first sight
    // either way.
    //
    // The loads read sixteen bytes from a token's start, which the text has
    // for every token but the last few of the text's last batch: the spans
    // come in order of place, so the batch is checked once for where the
    // tokens too near the text's end begin (loadable_spans), and those take
    // the out-of-line path, which reads no byte past the text. The keys are
    // little-endian numbers, so on another machine every token takes that
    // path.
    void add_spans(const char* text, const TokenSpan* spans, size_t count) {
        ShortKeys& keys = token_ids.short_keys;
        if (keys.slots.size() == 0) keys.grow();  // a probe needs an empty slot to end at
        const size_t loadable = std::endian::native == std::endian::little ? loadable_spans(text, spans, count) : 0;
        add_loadable_spans(text, spans, loadable);
        for (size_t k = loadable; k < count; ++k) add_span_out_of_line(text, spans[k]);
        finish_new_tokens();
    }

    // The number of spans, of the `count` in order of place from `spans`,
    // before the first with fewer than sixteen bytes of text from its start.
    size_t loadable_spans(const char* text, const TokenSpan* spans, size_t count) const {
        while (count > 0 && text_end - (text + spans[count - 1].word_pos) < 16) --count;
        return count;
    }

    // The inline lookups of add_spans for `count` spans, each with sixteen
    // readable bytes from its start; kept out of line, so that the tokenizer's
    // batch callback, which add_spans is inlined into, stays small. Ids are written through a pointer of
    // its own, which lives in a register, instead of through token_id's
    // count, which is stored only before an out-of-line call (which may add
    // more ids than spans, a long token being cut) and at the end.
    [[gnu::noinline]] void add_loadable_spans(const char* text, const TokenSpan* spans, size_t count) {
        static constexpr uint64_t LOW_BYTES[9] = {0,
                                                  0xFFull,
                                                  0xFFFFull,
                                                  0xFF'FFFFull,
                                                  0xFFFF'FFFFull,
                                                  0xFF'FFFF'FFFFull,
                                                  0xFFFF'FFFF'FFFFull,
                                                  0xFF'FFFF'FFFF'FFFFull,
                                                  ~0ull};
        ShortKeys& keys = token_ids.short_keys;
        // The tables' views, taken again after an out-of-line call, which
        // may grow them (and makes the medium table at the first such token).
        ShortKeys::View short_view = keys.view();
        MediumKeys::View medium_view = token_ids.medium_keys.view();
        // Room for an id per span, made again after every out-of-line call,
        // so a found id is stored with no check of the room.
        token_id.make_room(count);
        int32_t* ids = token_id.data() + token_id.count;
        const TokenSpan* const spans_end = spans + count;
        for (const TokenSpan* s = spans; s != spans_end; ++s) {
            const size_t len = s->word_len + s->sp_len;
            const char* const p = text + s->word_pos;
            const auto lengths = static_cast<uint32_t>(len | s->word_len << 8);
            if (len <= TokenTable::SHORT_TOKEN_MAX) [[likely]] {
                const uint64_t bytes = load8(p) & LOW_BYTES[len];
                const size_t at = short_view.find(ShortSlot{bytes, lengths, 0});
                const uint32_t id_plus1 = short_view.slots[at].id_plus1;
                if (id_plus1 != 0) [[likely]] {
                    *ids++ = static_cast<int32_t>(id_plus1 - 1);
                    continue;
                }
                // A new token: it goes into the empty slot just found,
                // unless the table must grow first. The key goes as
                // numbers, so the loop need not build it in memory.
                if (keys.has_room_for_one()) {
                    token_id.count = static_cast<size_t>(ids - token_id.data());
                    add_new_short(at, bytes, text, *s);
                    ids = token_id.data() + token_id.count;
                    continue;
                }
            } else if (len <= TokenTable::MEDIUM_TOKEN_MAX && medium_view.slots != nullptr) {
                const MediumSlot key{load8(p), load8(p + 8) & LOW_BYTES[len - 8], lengths, 0};
                const MediumSlot& slot = medium_view.slots[medium_view.find(key)];
                if (slot.id_plus1 != 0) {
                    *ids++ = static_cast<int32_t>(slot.id_plus1 - 1);
                    continue;
                }
            }
            token_id.count = static_cast<size_t>(ids - token_id.data());
            add_span_out_of_line(text, *s);
            short_view = keys.view();
            medium_view = token_ids.medium_keys.view();
            token_id.make_room(static_cast<size_t>(spans_end - s));
            ids = token_id.data() + token_id.count;
        }
        token_id.count = static_cast<size_t>(ids - token_id.data());
    }

    // The out-of-line path of add_spans for the span `s`.
    [[gnu::noinline]] void add_span_out_of_line(const char* text, const TokenSpan& s) {
        const std::string_view word(text + s.word_pos, s.word_len);
        const std::string_view spacing(text + s.word_pos + s.word_len, s.sp_len);
        if (s.word_len <= MAX_FIELD_LEN && s.sp_len <= MAX_FIELD_LEN)
            add_apart(word, spacing, s.vocab_index);
        else
            add_cut(word, spacing);
    }

    // add for the token of the span `s` of `text`, of at most
    // SHORT_TOKEN_MAX bytes (`bytes` its bytes, as ShortSlot holds them), not
    // seen before: slot `at` of the short table is the empty slot where it
    // belongs, and the table has room for it, so `add` need not find the
    // slot again.
    [[gnu::noinline]] void add_new_short(size_t at, uint64_t bytes, const char* text, const TokenSpan& s) {
        const size_t len = s.word_len + s.sp_len;
        const auto word_len = static_cast<uint32_t>(s.word_len);
        const ShortSlot key{bytes, static_cast<uint32_t>(len | s.word_len << 8), 0};
        const std::string_view token(text + s.word_pos, len);
        const uint32_t id = token_ids.add_whole(token_ids.short_keys, token_ids.short_keys.slots[at], key,
                                                static_cast<uint32_t>(len), word_len, token);
        add_token_facts(token.substr(0, word_len), s.vocab_index);
        token_id.push_back(static_cast<int32_t>(id));
    }

    // A short token whose word and spacing do not lie side by side: its
    // bytes are joined for the table's copy.
    [[gnu::noinline]] std::pair<int, bool> intern_short_apart(uint64_t value, std::string_view w, std::string_view sp) {
        const std::string joined = std::string(w) + std::string(sp);
        return token_ids.intern_short(value, static_cast<uint32_t>(joined.size()), static_cast<uint32_t>(w.size()), joined);
    }

    // The word id of `w`, a slice of the text; a new word has its facts
    // worked out. Words of at most eight bytes go through `short_words`, the
    // others through `word_ids`, whose own ids `long_word_id` turns into
    // word ids. `vocab_index`: the word's TokenSpan::vocab_index.
    int intern_word(std::string_view w, int32_t vocab_index) {
        if (w.size() <= TokenTable::SHORT_TOKEN_MAX) {
            const uint64_t value = load_tail(w.data(), w.size(), text_end);
            const auto len = static_cast<uint32_t>(w.size());
            const ShortSlot key{value, len, 0};
            ShortSlot& slot = short_words.slot_for(key);
            if (slot.id_plus1 != 0) return static_cast<int>(slot.id_plus1 - 1);
            const auto wid = static_cast<uint32_t>(words.size());
            short_words.fill(slot, key, wid);
            add_word_facts(w, vocab_index);
            return static_cast<int>(wid);
        }
        const auto [long_id, added] = word_ids.intern(w, slice_hash(w, text_end));
        if (added) {
            long_word_id.push_back(static_cast<int32_t>(words.size()));
            add_word_facts(w, vocab_index);
        }
        return long_word_id[static_cast<size_t>(long_id)];
    }

    // Appends the facts of the new word `w` to `words`, all but its place in
    // the vocabulary, which finish_new_tokens fills in unless the tokenizer
    // already found it (`vocab_index`, TokenSpan::vocab_index). Until then
    // the word counts as no vocabulary word. A word whose casing no code
    // rebuilds is sent as a literal whatever its place, so it is not looked up.
    //
    // A word of 1 to 16 bytes (nearly all of them) is read as one vector,
    // straight from the text when 16 bytes lie there from its start, and its
    // casing, whether it holds a letter and its lower-case form all come
    // from that vector's byte classes, the bytes past the word left out by
    // a mask; the lower-case form is stored whole, 16 bytes, into room made
    // for it, and only the word's own bytes are kept.
    [[gnu::always_inline]] void add_word_facts(std::string_view w, int32_t vocab_index) {
        WordInfo info;
        info.global_idx = -1;
        info.expert = LITERAL_EXPERT;
#if defined(__SSE2__)
        if (!w.empty() && w.size() <= 16) {
            __m128i v;
            if (text_end - w.data() >= 16) {
                std::memcpy(&v, w.data(), 16);
            } else {
                alignas(16) char buf[16] = {};
                std::memcpy(buf, w.data(), w.size());
                std::memcpy(&v, buf, 16);
            }
            info.casing = casing_of_lanes(v, w.size(), info.has_case);
            if (info.casing != -1 && vocab_index != TokenSpan::NOT_LOOKED_UP) {
                set_vocab_index(info, vocab_index);
            } else if (info.casing != -1) {
                const __m128i lowered = lower_ascii(v);
                new_lower.make_room(16);
                std::memcpy(new_lower.data() + new_lower.count, &lowered, 16);
                new_lower.count += w.size();
                new_words.emplace_back(static_cast<int32_t>(words.size()), static_cast<uint32_t>(w.size()));
            }
            words.push_back(info);
            return;
        }
#endif
        info.casing = casing_of(w);
        info.has_case = has_ascii_letter(w);
        if (info.casing != -1 && vocab_index != TokenSpan::NOT_LOOKED_UP) {
            set_vocab_index(info, vocab_index);
        } else if (info.casing != -1) {
            // The lower-case form, lowered in place after the others.
            new_lower.append(w.data(), w.size());
            for (char* c = new_lower.data() + new_lower.count - w.size(); c != new_lower.data() + new_lower.count; ++c)
                *c = (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c + 32) : *c;
            new_words.emplace_back(static_cast<int32_t>(words.size()), static_cast<uint32_t>(w.size()));
        }
        words.push_back(info);
    }

    // Sets the place in the vocabulary of the word of `info`, `index` (-1: none).
    void set_vocab_index(WordInfo& info, int index) const {
        info.global_idx = index;
        if (index >= 0) info.expert = index / expert_size;
    }

    // Gives the tokens added since the last call their words, interned in
    // the order the tokens came (which numbers new words as interning each
    // token's word at once would), then looks the new words up in the
    // vocabulary and gives the tokens their words' experts. Both are done a
    // batch at a time so that their reads, of tables far too large for the
    // cache, wait for memory together instead of one after another: the
    // short words' slots are loaded ahead, and the vocabulary lookups of a
    // group of words overlap (vocab_indices_in).
    void finish_new_tokens() {
        const size_t first_new = tokens.size() - new_token_words.size();
        if (short_words.slots.size() != 0) {
            const ShortKeys::View view = short_words.view();
            for (const NewTokenWord& nw : new_token_words) {
                const std::string_view w = nw.word;
                if (w.size() > TokenTable::SHORT_TOKEN_MAX) continue;
                const ShortSlot key{load_tail(w.data(), w.size(), text_end), static_cast<uint32_t>(w.size()), 0};
                __builtin_prefetch(&view.slots[key.home(view.shift)]);
            }
        }
        for (size_t k = 0; k < new_token_words.size(); ++k)
            tokens[first_new + k].word_id = intern_word(new_token_words[k].word, new_token_words[k].vocab_index);
        new_token_words.clear();
        const size_t n = new_words.size();
        if (n > 0) {
            new_word_views.resize(n);
            new_word_indices.resize(n);
            // Eight zero bytes after the last word, so that every word is
            // followed by eight readable bytes.
            new_lower.make_room(8);
            std::memset(new_lower.data() + new_lower.count, 0, 8);
            size_t offset = 0;
            for (size_t k = 0; k < n; ++k) {
                new_word_views[k] = std::string_view(new_lower.data() + offset, new_words[k].second);
                offset += new_words[k].second;
            }
            padded_vocab_indices_in(*keys, new_word_views.data(), n, new_word_indices.data());
            for (size_t k = 0; k < n; ++k) {
                set_vocab_index(words[static_cast<size_t>(new_words[k].first)], new_word_indices[k]);
            }
            new_words.clear();
            new_lower.count = 0;
        }
        for (size_t t = first_new; t < tokens.size(); ++t)
            tokens[t].expert = words[static_cast<size_t>(tokens[t].word_id)].expert;
    }

    // Adds a token of the text, cutting what no record can carry: a long word
    // becomes pieces of at most MAX_FIELD_LEN bytes with empty spacing but for
    // the last; a long spacing keeps its first MAX_FIELD_LEN bytes and carries
    // the rest over into tokens whose word is empty. The decoder joins them
    // back unchanged.
    [[gnu::noinline]] void add_cut(std::string_view w, std::string_view sp) {
        while (w.size() > MAX_FIELD_LEN) {
            add_apart(w.substr(0, MAX_FIELD_LEN), {});
            w.remove_prefix(MAX_FIELD_LEN);
        }
        add_apart(w, sp.substr(0, std::min(sp.size(), MAX_FIELD_LEN)));
        sp.remove_prefix(std::min(sp.size(), MAX_FIELD_LEN));
        while (!sp.empty()) {
            const size_t n = std::min(sp.size(), MAX_FIELD_LEN);
            add_apart({}, sp.substr(0, n));
            sp.remove_prefix(n);
        }
    }
    // add, kept out of line for the rare callers.
    [[gnu::noinline]] void add_apart(std::string_view w, std::string_view sp,
                                     int32_t vocab_index = TokenSpan::NOT_LOOKED_UP) {
        add(w, sp, vocab_index);
    }
};

}  // namespace

void PositionChain::pop_front() {
    ++head;
    // Erase the dead prefix once it is as long as a full chain, keeping the
    // vector at most about twice the live size.
    if (head >= 128 && head * 2 >= positions.size()) {
        positions.erase(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

void PositionChain::push_back(int pos) { positions.push_back(pos); }

std::optional<MatchResult> find_best_token_match(const std::vector<Token>& tokens, int current_idx,
                                                 LZCache& lz_cache, int max_window, int max_chain,
                                                 int good_enough_len) {
    const std::string& word = tokens[static_cast<size_t>(current_idx)].first;
    auto entry = lz_cache.find(std::string_view(word));
    if (entry == lz_cache.end()) entry = lz_cache.emplace(word, PositionChain{}).first;
    auto same = [&tokens](int a, int b) { return tokens[static_cast<size_t>(a)] == tokens[static_cast<size_t>(b)]; };
    return search_and_record(entry->second, static_cast<int>(tokens.size()), current_idx, max_window, max_chain,
                             good_enough_len, same);
}

void write_spacing(ANSStream& stream, const std::string& sp, AdaptiveModel& sp_model, AdaptiveModel& len_model,
                   AdaptiveModel& char_model) {
    write_spacing_group(stream, sp, sp_model, len_model, char_model);
}

std::string read_spacing(ANSDecoder& stream, AdaptiveModel& sp_model, AdaptiveModel& len_model,
                         AdaptiveModel& char_model) {
    std::string sp;
    read_spacing_group(stream, sp_model, len_model, char_model, sp);
    return sp;
}

namespace {

// The table of this thread's last router, emptied, for its next one: a
// table of a few megabytes, filled by every call.
thread_local GrowingArray<std::byte> spare_router_table;

// The router of one call: the transition counts in one flat row-major table,
// each row led by its RowFacts (the row's sum, largest count and lowest
// column holding it), so counting a transition and predicting are O(1) and
// a count touches one row, reached from one pointer; only halving a row sums
// and searches it again. The choices that follow the text are made
// by selects rather than branches. Same results as update_transition_matrix
// and predict_next_expert on the matrix.
struct CallRouter {
    // The row's largest count and the lowest column holding it are kept as
    // one number, the count in the high half and the column's distance from
    // the highest column a 32-bit number can name in the low half: ordered
    // as signed 64-bit numbers, a larger count is larger and, among equal
    // counts, a lower column is larger. Counting a transition then keeps the
    // larger of the row's number and the counted cell's, one comparison.
    //
    // In place of the row's sum it keeps what the sum may still grow before
    // the row is halved, ROW_SUM_LIMIT less the sum: a count takes one off,
    // and the row is halved once that is below 0, which the subtraction
    // itself tells.
    struct RowFacts {
        long long room;
        int64_t top;
    };
    static int64_t top_of(int count, int col) {
        return static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(count)) << 32) |
               static_cast<int64_t>(UINT32_MAX - static_cast<uint32_t>(col));
    }
    // The larger of a and b, by a conditional move: which one follows the
    // coded data, so it must not become a branch.
    [[gnu::always_inline]] static int64_t larger_of(int64_t a, int64_t b) {
#if defined(__x86_64__)
        asm("cmpq %[a], %[b]\n\t"
            "cmovgq %[b], %[a]"
            : [a] "+r"(a)
            : [b] "r"(b)
            : "cc");
        return a;
#else
        const int64_t take = -static_cast<int64_t>(as_value(static_cast<int>(b > a)));
        return a ^ ((a ^ b) & take);
#endif
    }
    // Takes one off `room` in place; whether it is still 0 or more. On
    // x86-64 the subtraction's own flags answer, with no load, compare or
    // store apart.
    [[gnu::always_inline]] static bool take_one(long long& room) {
#if defined(__x86_64__)
        bool below;
        asm("subq $1, %[room]" : [room] "+m"(room), "=@ccl"(below));
        return !below;
#else
        return --room >= 0;
#endif
    }
    static int max_count_of(const RowFacts& f) { return static_cast<int>(f.top >> 32); }
    static int max_col_of(const RowFacts& f) { return static_cast<int>(UINT32_MAX - static_cast<uint32_t>(f.top)); }

    // Bytes of a row: its RowFacts, then its counts, then room up to a
    // multiple of RowFacts' alignment, so that every row's RowFacts is
    // aligned.
    static constexpr size_t row_bytes_of(size_t width) {
        return (sizeof(RowFacts) + width * sizeof(int) + alignof(RowFacts) - 1) / alignof(RowFacts) *
               alignof(RowFacts);
    }
    static RowFacts& facts_in(std::byte* table, size_t row_bytes, size_t r) {
        return *reinterpret_cast<RowFacts*>(table + r * row_bytes);
    }
    static int* counts_in(std::byte* table, size_t row_bytes, size_t r) {
        return reinterpret_cast<int*>(table + r * row_bytes + sizeof(RowFacts));
    }

    size_t width;
    size_t row_bytes;
    // Row r at [r * row_bytes, (r + 1) * row_bytes): a RowFacts, then the
    // row's counts. An array of bytes, in which the RowFacts and counts
    // are laid out.
    GrowingArray<std::byte> table;

    RowFacts& facts(size_t r) { return facts_in(table.data(), row_bytes, r); }
    const RowFacts& facts(size_t r) const { return const_cast<CallRouter*>(this)->facts(r); }
    int* counts(size_t r) { return counts_in(table.data(), row_bytes, r); }
    const int* counts(size_t r) const { return const_cast<CallRouter*>(this)->counts(r); }

    // The matrix is square (check_geometry). The table is the thread's
    // spare one, given back when the router is done.
    explicit CallRouter(const TransitionMatrix& initial)
        : width(initial.size()), row_bytes(row_bytes_of(width)), table(std::move(spare_router_table)) {
        reuse_room(table, width * row_bytes);
        table.count = width * row_bytes;
        for (size_t r = 0; r < width; ++r) {
            std::copy(initial[r].begin(), initial[r].end(), counts(r));
            summarize(r);
        }
    }
    ~CallRouter() { keep_spare(spare_router_table, std::move(table)); }
    CallRouter(const CallRouter&) = delete;
    CallRouter& operator=(const CallRouter&) = delete;

    // Works out the row's sum, its largest count and the first column
    // holding it, for every row when the router starts and for a row when
    // it is halved: four columns at a time when the width allows.
    void summarize(size_t r) {
        const int* row = counts(r);
#if defined(__SSE2__)
        if (width % 4 == 0) {
            const __m128i zero = _mm_setzero_si128();
            __m128i sum = zero;  // two 64-bit lanes
            __m128i top = _mm_set1_epi32(std::numeric_limits<int>::min());
            for (size_t c = 0; c < width; c += 4) {
                __m128i v;
                std::memcpy(&v, row + c, sizeof v);
                const __m128i sign = _mm_cmpgt_epi32(zero, v);  // widens with the sign
                sum = _mm_add_epi64(sum, _mm_add_epi64(_mm_unpacklo_epi32(v, sign), _mm_unpackhi_epi32(v, sign)));
                const __m128i above = _mm_cmpgt_epi32(v, top);
                top = _mm_or_si128(_mm_and_si128(above, v), _mm_andnot_si128(above, top));
            }
            sum = _mm_add_epi64(sum, _mm_unpackhi_epi64(sum, sum));
            int64_t total;
            std::memcpy(&total, &sum, sizeof total);
            facts(r).room = ROW_SUM_LIMIT - total;
            // The largest of the four lanes, in every lane: against the
            // lanes two apart, then one apart.
            __m128i other = _mm_shuffle_epi32(top, 0x4E);
            __m128i above = _mm_cmpgt_epi32(other, top);
            top = _mm_or_si128(_mm_and_si128(above, other), _mm_andnot_si128(above, top));
            other = _mm_shuffle_epi32(top, 0xB1);
            above = _mm_cmpgt_epi32(other, top);
            top = _mm_or_si128(_mm_and_si128(above, other), _mm_andnot_si128(above, top));
            const int max_count = _mm_cvtsi128_si32(top);
            for (size_t c = 0;; c += 4) {
                __m128i v;
                std::memcpy(&v, row + c, sizeof v);
                const int found = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, top)));
                if (found != 0) {
                    facts(r).top =
                        top_of(max_count, static_cast<int>(c) + std::countr_zero(static_cast<unsigned>(found)));
                    return;
                }
            }
        }
#endif
        RowFacts& f = facts(r);
        long long sum = 0;
        int max_count = row[0];
        int max_col = 0;
        for (size_t c = 0; c < width; ++c) {
            sum += row[c];
            if (row[c] > max_count) {
                max_count = row[c];
                max_col = static_cast<int>(c);
            }
        }
        f.room = ROW_SUM_LIMIT - sum;
        f.top = top_of(max_count, max_col);
    }

    // predict_next_expert's rule: staying wins a tie for the largest count,
    // otherwise the lowest column holding it.
    int predict(int prev) const {
        const size_t r = static_cast<size_t>(prev);
        return counts(r)[r] == max_count_of(facts(r)) ? prev : max_col_of(facts(r));
    }

    // Where the tables lie, for a loop that counts many transitions: held
    // in locals, the pointers stay in registers, where members would be
    // reloaded after every call that may change the router (a halving). A
    // halving changes the tables' contents, never where they lie.
    struct View {
        CallRouter* router;
        size_t row_bytes;
        std::byte* table;
    };
    View view() { return View{this, row_bytes, table.data()}; }

    // Counts a transition; inlined, as every token is counted, copied ones
    // included. The count grows by one, so it either passes the
    // row's largest count (which becomes it), ties it (the lower column
    // keeps it) or stays below: the row keeps the larger of its top and the
    // counted cell's (see RowFacts), picked by a conditional move. Returns
    // whether the row is still within ROW_SUM_LIMIT; when not, the caller
    // halves it (update does) before counting another transition.
    //
    // Width, when not 0, is the router's width known when compiled, which
    // frees the register that would hold the row's size in bytes.
    template <size_t Width = 0>
    [[gnu::always_inline]] static bool count(const View& v, size_t prev, size_t actual) {
        const size_t row_bytes = Width != 0 ? row_bytes_of(Width) : v.row_bytes;
        int& count = counts_in(v.table, row_bytes, prev)[actual];
        RowFacts& f = facts_in(v.table, row_bytes, prev);
        // A count at the largest int stays there: the addition's overflow
        // flag tells, with no comparison apart.
        int n;
        if (!__builtin_add_overflow(count, 1, &n)) [[likely]] {
            count = n;
            f.top = larger_of(f.top, top_of(n, static_cast<int>(actual)));
            return take_one(f.room);
        }
        return f.room >= 0;
    }
    // Counts a transition and halves its row when the row needs it.
    [[gnu::always_inline]] static void update(const View& v, int prev, int actual) {
        if (!count(v, static_cast<size_t>(prev), static_cast<size_t>(actual))) [[unlikely]]
            v.router->halve(static_cast<size_t>(prev));
    }
    [[gnu::always_inline]] void update(int prev, int actual) { update(view(), prev, actual); }

    // Every count of the row becomes max(1, count / 2) (the division
    // rounding toward zero, as in C++), and the row is summarized again.
    // Kept out of line: a row is halved about once every fifty tokens. Four
    // counts at a time on SSE2; the counts past a multiple of four, and
    // every count without SSE2, one by one.
    [[gnu::noinline]] void halve(size_t r) {
        int* row = counts(r);
        size_t c = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i one = _mm_set1_epi32(1);
        for (; c + 4 <= width; c += 4) {
            __m128i v;
            std::memcpy(&v, row + c, sizeof v);
            const __m128i half = _mm_srai_epi32(_mm_add_epi32(v, _mm_srli_epi32(v, 31)), 1);
            const __m128i positive = _mm_cmpgt_epi32(half, zero);
            const __m128i halved = _mm_or_si128(_mm_and_si128(positive, half), _mm_andnot_si128(positive, one));
            std::memcpy(row + c, &halved, sizeof halved);
        }
#endif
        for (; c < width; ++c) row[c] = std::max(1, row[c] / 2);
        summarize(r);
    }
};

// Why streams need repairs, and how they get one.
//
// The coder cannot code a few rare sequences of states as they come (a word
// emitted just before a step leaves the state at the bottom of its range, and
// the decoder would read the next word one step early). Whether that happens
// depends on the states, and a state depends on the information coded before
// it in the coder's order: the symbols' probabilities and the raw values'
// widths. Raw values themselves do not help: they sit at the bottom of the
// state and leave with the next emitted word.
//
// So a repair changes probabilities, but locally: two copy records whose
// distances have bit lengths L1 and L2 swap them, each pointing at another
// identical run of tokens at a distance of the other length. The distance
// model then counts the same symbols as before once both are past, so every
// action after the later copy keeps its statistics, and only the distance
// symbols between the two copies are re-priced. Coding resumes from the later
// copy; nothing coded before it moves.

// A copy record, with where its distance went in the recorded actions.
struct CopyRecord {
    size_t bits_action;  // the distance's bit-length symbol
    int pos;             // position of the first copied token
    int length;
    int dist;

    // The action of the distance's raw bits, right after its bit length;
    // SIZE_MAX for distance 1, which has none. A repair only swaps the
    // distances of copies that both have raw bits, for others that have
    // them too, so whether a copy has them never changes.
    size_t raw_action() const { return dist >= 2 ? bits_action + 1 : SIZE_MAX; }
};

// The distance model is saved every this many copies, so re-pricing the
// distance symbols between two copies starts close to the first one.
constexpr size_t DIST_MODEL_SNAPSHOT_EVERY = 1024;

using ActionArray = GrowingArray<ANSAction>;

// The recorded actions of one walk over the tokens.
struct Walk {
    ActionArray actions;
    GrowingArray<CopyRecord> copies;            // in recording order
    std::vector<AdaptiveModel> dist_snapshots;  // [s]: distance model before copy s * DIST_MODEL_SNAPSHOT_EVERY
};

// The action and copy arrays of this thread's last walk, emptied, for its next one.
thread_local Walk spare_walk;

// Keeps the arrays of `walk` as the thread's spare ones (see keep_spare).
void keep_walk(Walk&& walk) {
    keep_spare(spare_walk.actions, std::move(walk.actions));
    keep_spare(spare_walk.copies, std::move(walk.copies));
}

// The models of a call by number, so a recorded decision can name its model
// in a byte.
enum ModelId : uint8_t { M_TAG, M_CASING, M_EXPERT, M_SPACING, M_CHARS, M_LOCAL_IDX, M_DIST, M_LEN, M_CHAR_LEN };

AdaptiveModel& model_by_id(Models& m, int id) {
    switch (id) {
        case M_TAG: return m.tag;
        case M_CASING: return m.casing;
        case M_EXPERT: return m.expert;
        case M_SPACING: return m.spacing;
        case M_CHARS: return m.chars;
        case M_LOCAL_IDX: return m.local_idx_bits;
        case M_DIST: return m.dist_bits;
        case M_LEN: return m.len_bits;
        default: return m.char_len_bits;
    }
}

// Adds one to the upper bounds of symbols `sym` and above of a model of N
// symbols (the bounds part of counting a symbol), four lanes
// at a time with every block unrolled: the lanes at or above the symbol are
// selected by comparing lane indices, so no branch follows the data.
template <int N>
[[gnu::always_inline]] inline void add_one_from(int* upper, int sym) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i before = _mm_set1_epi32(sym - 1);
    const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
#pragma GCC unroll 8
    for (; i + 4 <= N; i += 4) {
        __m128i v;
        std::memcpy(&v, upper + i, sizeof v);
        const __m128i index = _mm_add_epi32(_mm_set1_epi32(i), lane);
        v = _mm_sub_epi32(v, _mm_cmpgt_epi32(index, before));  // minus -1 where index >= sym
        std::memcpy(upper + i, &v, sizeof v);
    }
#endif
    for (; i < N; ++i) upper[i] += i >= sym ? 1 : 0;
}

// AdaptiveModel::update for a model of N symbols (N = 0: a size not known
// when compiling, the general update).
template <int N>
[[gnu::always_inline]] inline void count_in_model(AdaptiveModel& model, int sym) {
    if constexpr (N > 0) {
        model.freqs[static_cast<size_t>(sym)] += 1;
        model.total += 1;
        add_one_from<N>(model.cumul.data() + 1, sym);
        if (model.total > MODEL_RESCALE_LIMIT) [[unlikely]]
            model.rescale();
    } else {
        model.update(sym);
    }
}

// The model as an AdaptiveModel (same frequencies, bounds and total), for
// the distance model's snapshots.
template <int N>
AdaptiveModel as_adaptive_model(const BoundsModel<N>& m) {
    std::vector<int> freqs(N);
    for (int k = 0; k < N; ++k) freqs[static_cast<size_t>(k)] = m.bounds[k + 1] - m.bounds[k];
    return AdaptiveModel(std::move(freqs));
}

// The adaptive action of the range whose lower and upper bounds are the two
// 16-bit numbers at `bounds`, the lower one raised by `base`, out of `total`
// (below 2^16, as every compressor model's). On a little-endian machine both
// bounds come in one 32-bit load, v = lower | upper << 16, and
// v - (v << 16) is lower | (upper - lower) << 16, the lower bound and the
// frequency as the action holds them: one load and a subtraction instead of
// two loads, a subtraction and a shift and merge for each half.
[[gnu::always_inline]] inline ANSAction action_of_bounds(const uint16_t* bounds, uint32_t base, int total) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, bounds, sizeof v);
        const uint32_t range = v - (v << 16) + base;
        return std::bit_cast<ANSAction>(uint64_t{range} << 32 | uint64_t{static_cast<uint32_t>(total)} << 16 |
                                        uint64_t{ANSAction::ADAPTIVE});
    }
    return adaptive_action(static_cast<int>(base) + bounds[0], bounds[1] - bounds[0], total);
}

// The action coding `sym` through a model kept as 16-bit bounds, which then
// counts it.
template <int N>
[[gnu::always_inline]] inline ANSAction symbol_action(BoundsModel<N>& m, int sym) {
    const ANSAction a = action_of_bounds(m.bounds + static_cast<unsigned>(sym), 0, m.total);
    count_symbol(m, sym);
    return a;
}

// The action coding `sym` through an AdaptiveModel of N symbols (N = 0: a
// size not known when compiling), which then counts it.
template <int N>
[[gnu::always_inline]] inline ANSAction symbol_action(AdaptiveModel& model, int sym) {
    const auto s = static_cast<size_t>(sym);
    const ANSAction a = adaptive_action(model.cumul[s], model.freqs[s], model.total);
    count_in_model<N>(model, sym);
    return a;
}

// ANSStream::write_adaptive for an AdaptiveModel of N symbols (N = 0: a size
// not known when compiling): the symbol's range goes into the actions, then
// the model counts it. write_adaptive's checks are left out: the
// compressor's models start with positive frequencies, which updates and
// rescales keep positive, and a rescale keeps every total below 2^14.
template <int N>
[[gnu::always_inline]] inline void record_symbol(ActionArray& actions, AdaptiveModel& model, int sym) {
    actions.push_back(symbol_action<N>(model, sym));
}

// The same for a model kept as 16-bit bounds.
template <int N>
[[gnu::always_inline]] inline void record_symbol(ActionArray& actions, BoundsModel<N>& m, int sym) {
    actions.push_back(symbol_action(m, sym));
}

// The action coding a symbol from Low on through a SplitBoundsModel, which
// then counts it. Out of line: the copy lengths it serves reach 128 tokens
// hardly ever.
template <int N, int Low>
[[gnu::noinline]] ANSAction high_symbol_action(SplitBoundsModel<N, Low>& m, int sym) {
    const int low = m.upper_bound(sym - 1);
    const ANSAction a = adaptive_action(low, m.upper_bound(sym) - low, m.total);
    count_symbol(m, sym);
    return a;
}

// symbol_action through a SplitBoundsModel: a symbol below Low reads and
// counts the Low lanes alone, as a BoundsModel of Low symbols would.
template <int N, int Low>
[[gnu::always_inline]] inline ANSAction symbol_action(SplitBoundsModel<N, Low>& m, int sym) {
    if (static_cast<unsigned>(sym) >= static_cast<unsigned>(Low)) [[unlikely]]
        return high_symbol_action(m, sym);
    const ANSAction a = action_of_bounds(m.bounds + static_cast<unsigned>(sym), 0, m.total);
    count_symbol(m, sym);
    return a;
}

// The same for a model whose symbols mostly lie below Low.
template <int N, int Low>
[[gnu::always_inline]] inline void record_symbol(ActionArray& actions, SplitBoundsModel<N, Low>& m, int sym) {
    actions.push_back(symbol_action(m, sym));
}

// symbol_action for a byte model kept as 16-bit bounds in blocks: the lower
// bound of a symbol's range is that of its block plus its own within the
// block, two reads.
[[gnu::always_inline]] inline ANSAction symbol_action(ByteModel& m, int sym) {
    const auto s = static_cast<unsigned>(sym);
    const uint16_t* row = m.inner[s / ByteModel::BLOCK_SIZE];
    const ANSAction a =
        action_of_bounds(row + s % ByteModel::BLOCK_SIZE, m.block_bounds[s / ByteModel::BLOCK_SIZE], m.total);
    count_symbol(m, sym);
    return a;
}

[[gnu::always_inline]] inline void record_symbol(ActionArray& actions, ByteModel& m, int sym) {
    actions.push_back(symbol_action(m, sym));
}

// std::bit_width of `v` read as a 32-bit unsigned number (a length, a
// word's local index, a copy's distance), as the index of the highest set
// bit of 2v + 1: one bit scan, with no test for zero and no branch. Taken
// as 32 less the count of leading zeros instead, the compiler forms that
// difference apart for each of its uses (the symbol, the raw width, the
// leading bit).
[[gnu::always_inline]] inline int scanned_bit_width(int v) {
    return 63 ^ __builtin_clzll(2 * static_cast<uint64_t>(static_cast<uint32_t>(v)) + 1);
}

// The raw-bits action of `val` (0 or more) whose bit length `bits` is at
// least 2: the bits below its leading one. That is `val` with the leading
// bit cleared, one instruction (btr) where subtracting 1 << (bits - 1)
// takes a shift and a subtraction besides.
[[gnu::always_inline]] inline ANSAction below_leading_bit(int val, int bits) {
    return uniform_action(static_cast<int>(static_cast<uint32_t>(val) & ~(1u << (bits - 1))), bits - 1);
}

// write_number through record_symbol: the bit length of `val` as a symbol,
// then the bits below the leading one as a raw value (none for 0 and 1). The
// values the compressor codes all have a bit length inside its model.
template <class Model>
[[gnu::always_inline]] inline void record_number(ActionArray& actions, Model& bits_model, int val) {
    const int bits = scanned_bit_width(val);
    record_symbol(actions, bits_model, bits);
    if (bits >= 2) {
        actions.push_back(below_leading_bit(val, bits));
    }
}

// The spacing kind of `sp`: one space, nothing, or spelled out. Inlined,
// with the space tested by its length and byte (no call to compare).
[[gnu::always_inline]] inline int spacing_kind(std::string_view sp) {
    if (sp.size() == 1 && sp[0] == ' ') return SP_ONE_SPACE;
    return sp.empty() ? SP_EMPTY : SP_SPELLED;
}

// The spacing group through a recorder's symbol and bytes.
template <class Recorder>
[[gnu::always_inline]] inline void record_spacing(Recorder& rec, std::string_view sp) {
    const int kind = spacing_kind(sp);
    rec.symbol(M_SPACING, kind);
    if (kind == SP_SPELLED) rec.bytes(sp);
}

// Records the walk's decisions as coder actions, with what a repair needs:
// where every copy's distance went, and snapshots of the distance model.
struct ActionRecorder {
    // The models of Models in the recorder's own form: the small ones (tag,
    // casing, spacing, and the expert model at the usual expert count) and
    // those of lengths and distances as 16-bit bounds, a vector or four per
    // count (one for most copy lengths: see len_bits); bytes as a ByteModel
    // (16-bit bounds in blocks of 16). Of `m` only an expert model of another
    // size is used.
    Models m;
    BoundsModel<TAG_SYMBOLS> tag;
    BoundsModel<CASING_SYMBOLS> casing;
    BoundsModel<SPACING_SYMBOLS> spacing;
    BoundsModel<EXPERT_SYMBOLS> expert;  // when usual_expert_count
    bool usual_expert_count;
    ByteModel chars;
    BoundsModel<LENGTH_CLASSES> local_idx_bits;
    BoundsModel<COPY_CLASSES> dist_bits;
    // Copies of 128 tokens or more are rare: a length's bit length is
    // counted in the model's first 8 lanes (see SplitBoundsModel).
    SplitBoundsModel<COPY_CLASSES, 8> len_bits;
    BoundsModel<LENGTH_CLASSES> char_len_bits;
    Walk walk;

    // `models` as they stand where the recording starts; room for the actions
    // of `token_count` tokens. English text records about four and a half
    // actions per token; room for six means the array is seldom regrown (and
    // briefly held twice) on the way. Pages never written are not memory in use.
    // The arrays are the thread's spare ones where those are large enough.
    ActionRecorder(const Models& models, size_t token_count)
        : m(models),
          tag(models.tag.freqs),
          casing(models.casing.freqs),
          spacing(models.spacing.freqs),
          expert(models.expert.freqs.size() == EXPERT_SYMBOLS ? models.expert.freqs
                                                              : std::vector<int>(EXPERT_SYMBOLS, 1)),
          usual_expert_count(models.expert.freqs.size() == EXPERT_SYMBOLS),
          chars(models.chars.freqs),
          local_idx_bits(models.local_idx_bits.freqs),
          dist_bits(models.dist_bits.freqs),
          len_bits(models.len_bits.freqs),
          char_len_bits(models.char_len_bits.freqs),
          walk{std::move(spare_walk.actions), std::move(spare_walk.copies), {}} {
        reuse_room(walk.actions, token_count * 6 + 64);
        // Most steps of a text with many repeats are copies of a token or two.
        reuse_room(walk.copies, token_count + 16);
    }
    void at_token(int /*pos*/) {}
    // Each model with the size Models gives it (`id` is a constant where the
    // walk records, so the switch folds away there).
    [[gnu::always_inline]] void symbol(ModelId id, int sym) {
        ActionArray& actions = walk.actions;
        switch (id) {
            case M_TAG: return record_symbol(actions, tag, sym);
            case M_CASING: return record_symbol(actions, casing, sym);
            case M_EXPERT:
                if (usual_expert_count) return record_symbol(actions, expert, sym);
                return record_symbol<0>(actions, m.expert, sym);
            case M_SPACING: return record_symbol(actions, spacing, sym);
            case M_CHARS: return record_symbol(actions, chars, sym);
            case M_LOCAL_IDX: return record_symbol(actions, local_idx_bits, sym);
            case M_DIST: return record_symbol(actions, dist_bits, sym);
            case M_LEN: return record_symbol(actions, len_bits, sym);
            default: return record_symbol(actions, char_len_bits, sym);
        }
    }
    [[gnu::always_inline]] void number(ModelId id, int val) {
        ActionArray& actions = walk.actions;
        switch (id) {
            case M_LOCAL_IDX: return record_number(actions, local_idx_bits, val);
            case M_DIST: return record_number(actions, dist_bits, val);
            case M_LEN: return record_number(actions, len_bits, val);
            default: return record_number(actions, char_len_bits, val);
        }
    }
    // The bytes' actions go through a pointer into room made for all of
    // them, with the count set once after: an action's store may change
    // anything as far as the compiler knows, so through the array's own
    // count and pointer each byte would load and check them again.
    void bytes(std::string_view b) {
        ActionArray& actions = walk.actions;
        record_number(actions, char_len_bits, static_cast<int>(b.size()));
        actions.make_room(b.size());
        ANSAction* out = actions.data() + actions.count;
        for (unsigned char c : b) *out++ = symbol_action(chars, c);
        actions.count += b.size();
    }
    // A vocabulary word record: the tag, the expert for tag 1, the local
    // index (a number), the casing code when the word has case (`casing` >=
    // 0), and the spacing group. Its actions up to the spacing kind are
    // worked out and counted first and stored together (see copy). Forced
    // inline: the walk calls it for every word record, and as a call of its
    // own the models' places are worked out again on every call.
    [[gnu::always_inline]] void vocab_word(int tag, int expert, int local_idx, int casing, std::string_view sp) {
        const int kind = spacing_kind(sp);
        word_record(tag, expert, local_idx, casing, kind);
        if (kind == SP_SPELLED) bytes(sp);
    }
    // vocab_word up to its spacing kind `kind`, without the spelled
    // spacing's bytes (a replayed log hands them over as an entry of their
    // own).
    [[gnu::always_inline]] void word_record(int tag, int expert, int local_idx, int casing, int kind) {
        ANSAction made[6];
        int n = 0;
        made[n++] = symbol_action(this->tag, tag);
        if (tag == TAG_EXPERT)
            made[n++] = usual_expert_count ? symbol_action(this->expert, expert) : symbol_action<0>(m.expert, expert);
        const int bits = scanned_bit_width(local_idx);
        made[n++] = symbol_action(local_idx_bits, bits);
        if (bits >= 2) made[n++] = below_leading_bit(local_idx, bits);
        if (casing >= 0) made[n++] = symbol_action(this->casing, casing);
        made[n++] = symbol_action(spacing, kind);

        // All six places are copied, a fixed size the compiler copies in a
        // few vector moves; the room past the n made is overwritten later.
        ActionArray& actions = walk.actions;
        actions.make_room(6);
        std::memcpy(static_cast<void*>(actions.data() + actions.count), made, sizeof made);
        actions.count += static_cast<size_t>(n);
    }
    // The copy's actions (tag, distance, length, each number as its bit
    // length and any raw bits below the leading one) are all worked out and
    // counted first and stored together after: a store of an action may
    // change any byte as far as the compiler knows, so stores mixed with the
    // counting would have every model reloaded after each. Forced inline,
    // as vocab_word: a third of the walk's steps or more are copies.
    [[gnu::always_inline]] void copy(int pos, const MatchResult& match) {
        ActionArray& actions = walk.actions;
        if (walk.copies.size() % DIST_MODEL_SNAPSHOT_EVERY == 0) walk.dist_snapshots.push_back(as_adaptive_model(dist_bits));
        const ANSAction tag_action = symbol_action(tag, TAG_COPY);
        const int dist_bits_len = scanned_bit_width(match.dist);
        const ANSAction dist_class = symbol_action(dist_bits, dist_bits_len);
        const int len_bits_len = scanned_bit_width(match.length);
        const ANSAction len_class = symbol_action(len_bits, len_bits_len);

        actions.make_room(5);
        ANSAction* const first = actions.data() + actions.count;
        ANSAction* out = first;
        *out++ = tag_action;
        const CopyRecord record{actions.count + 1, pos, match.length, match.dist};
        *out++ = dist_class;
        if (dist_bits_len >= 2) *out++ = below_leading_bit(match.dist, dist_bits_len);
        *out++ = len_class;
        if (len_bits_len >= 2) *out++ = below_leading_bit(match.length, len_bits_len);
        actions.count += static_cast<size_t>(out - first);
        walk.copies.push_back(record);
    }
};

// The walk's decisions in a compact byte log, about a byte and a quarter per
// byte of English text instead of some seven for the actions: the actions are
// made again from the log a segment at a time when the payload is coded (see
// encode_log). Each entry starts with a byte holding the model's number (low
// four bits) and the kind (two bits); a symbol below 3 sits in the top two
// bits as symbol + 1, a larger one in the next byte; a number follows as a
// varint; bytes follow as a varint length and the bytes themselves; a copy
// (tag, distance and length) as two varints. A vocabulary word record up to
// its spacing kind is one entry, LOG_WORD (a symbol entry of a model number
// no model has), so that its replay is one step: a byte holding the tag
// (bit 0, tag 0 or 1), the casing code plus one (bits 1 to 3) and the
// spacing kind (bits 4 and 5), then the expert for tag 1 and the local index
// as varints; a spelled spacing follows as a bytes entry.
constexpr uint8_t LOG_SYMBOL = 0x00;
constexpr uint8_t LOG_NUMBER = 0x10;
constexpr uint8_t LOG_BYTES = 0x20;
constexpr uint8_t LOG_COPY = 0x30;
constexpr uint8_t LOG_KIND_MASK = 0x30;
constexpr uint8_t LOG_WORD = LOG_SYMBOL | 0x0F;
static_assert(M_CHAR_LEN < (LOG_WORD & 0x0F));
// Log bytes between two saved model states: each segment is made into actions
// on its own, so this bounds the actions held at once.
constexpr size_t LOG_SEGMENT_BYTES = 1 << 16;
// Texts from this size on are recorded as a log; a shorter one as actions
// directly (about seven bytes per byte of text, held briefly), which skips
// writing and replaying the log. Both give the same stream.
constexpr size_t LOG_RECORDING_MIN_BYTES = size_t{1} << 20;

// The models as they stood where a segment of the log starts, at the step of
// token `token`.
struct LogCheckpoint {
    size_t offset;
    int token;
    Models models;
};

// Counts a symbol as AdaptiveModel::update does, but leaves the prefix sums
// stale: the recorder only saves its models at segment starts, and mends the
// sums there (a rescale rebuilds them anyway).
void count_symbol(AdaptiveModel& model, int sym) {
    model.freqs[static_cast<size_t>(sym)] += 1;
    model.total += 1;
    if (model.total > MODEL_RESCALE_LIMIT) model.rescale();
}

void mend_prefix_sums(AdaptiveModel& model) {
    model.cumul[0] = 0;
    std::partial_sum(model.freqs.begin(), model.freqs.end(), model.cumul.begin() + 1);
}

struct LogRecorder {
    Models m;  // counted as the walk goes, to be saved at every segment start
    GrowingArray<uint8_t> log;
    std::vector<LogCheckpoint> checkpoints;

    LogRecorder(int expert_count, size_t token_count) : m(expert_count), log(token_count * 6 + 64) {
        checkpoints.push_back(LogCheckpoint{0, 0, m});
    }
    // A segment starts only with a step, so its replay starts with a record.
    void at_token(int pos) {
        if (log.size() - checkpoints.back().offset >= LOG_SEGMENT_BYTES) {
            for (int id = M_TAG; id <= M_CHAR_LEN; ++id) mend_prefix_sums(model_by_id(m, id));
            checkpoints.push_back(LogCheckpoint{log.size(), pos, m});
        }
    }
    // An entry is written through a pointer into room made for its longest
    // form (a varint takes at most five bytes), with one check of the room
    // and one update of the count per entry; the models are counted first,
    // as a byte store may change anything as far as the compiler knows.
    [[gnu::always_inline]] static uint8_t* put_varint(uint8_t* p, uint32_t v) {
        while (v >= 0x80) {
            *p++ = static_cast<uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<uint8_t>(v);
        return p;
    }
    [[gnu::always_inline]] uint8_t* entry_room(size_t n) {
        log.make_room(n);
        return log.data() + log.count;
    }
    [[gnu::always_inline]] void entry_end(const uint8_t* p) { log.count = static_cast<size_t>(p - log.data()); }
    void symbol(ModelId id, int sym) {
        count_symbol(model_by_id(m, id), sym);
        uint8_t* p = entry_room(2);
        if (sym >= 0 && sym < 3) {
            *p++ = static_cast<uint8_t>(id | LOG_SYMBOL | ((sym + 1) << 6));
        } else {
            *p++ = static_cast<uint8_t>(id | LOG_SYMBOL);
            *p++ = static_cast<uint8_t>(sym);
        }
        entry_end(p);
    }
    void number(ModelId id, int val) {
        count_symbol(model_by_id(m, id), scanned_bit_width(val));
        uint8_t* p = entry_room(6);
        *p++ = static_cast<uint8_t>(id | LOG_NUMBER);
        entry_end(put_varint(p, static_cast<uint32_t>(val)));
    }
    void bytes(std::string_view b) {
        count_symbol(m.char_len_bits, scanned_bit_width(static_cast<int>(b.size())));
        for (unsigned char c : b) count_symbol(m.chars, c);
        uint8_t* p = entry_room(6 + b.size());
        *p++ = static_cast<uint8_t>(M_CHARS | LOG_BYTES);
        p = put_varint(p, static_cast<uint32_t>(b.size()));
        if (!b.empty()) std::memcpy(p, b.data(), b.size());
        entry_end(p + b.size());
    }
    // A vocabulary word record (see ActionRecorder::vocab_word), counted as
    // its symbols and number would be, in one LOG_WORD entry (and a bytes
    // entry for a spelled spacing).
    [[gnu::always_inline]] void vocab_word(int tag, int expert, int local_idx, int casing, std::string_view sp) {
        const int kind = spacing_kind(sp);
        count_symbol(m.tag, tag);
        if (tag == TAG_EXPERT) count_symbol(m.expert, expert);
        count_symbol(m.local_idx_bits, scanned_bit_width(local_idx));
        if (casing >= 0) count_symbol(m.casing, casing);
        count_symbol(m.spacing, kind);
        uint8_t* p = entry_room(12);
        *p++ = LOG_WORD;
        *p++ = static_cast<uint8_t>(tag | (casing + 1) << 1 | kind << 4);
        if (tag == TAG_EXPERT) p = put_varint(p, static_cast<uint32_t>(expert));
        entry_end(put_varint(p, static_cast<uint32_t>(local_idx)));
        if (kind == SP_SPELLED) bytes(sp);
    }
    void copy(int /*pos*/, const MatchResult& match) {
        count_symbol(m.tag, TAG_COPY);
        count_symbol(m.dist_bits, scanned_bit_width(match.dist));
        count_symbol(m.len_bits, scanned_bit_width(match.length));
        uint8_t* p = entry_room(11);
        *p++ = LOG_COPY;
        p = put_varint(p, static_cast<uint32_t>(match.dist));
        entry_end(put_varint(p, static_cast<uint32_t>(match.length)));
    }
};

// Hands the decisions of log bytes [begin, end) to `rec` (whose models stand
// as they did at `begin`, the step of token `token`) as the walk first did.
void replay_log(const uint8_t* log, size_t begin, size_t end, int token, ActionRecorder& rec) {
    size_t p = begin;
    auto varint = [&log, &p]() {
        uint32_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            const uint8_t b = log[p++];
            v |= static_cast<uint32_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return v;
        }
    };
    while (p < end) {
        const uint8_t head = log[p++];
        const auto id = static_cast<ModelId>(head & 0x0F);
        switch (head & LOG_KIND_MASK) {
            case LOG_SYMBOL: {
                if (head == LOG_WORD) {
                    const uint8_t facts = log[p++];
                    const int tag = facts & 1;
                    const int expert = tag == TAG_EXPERT ? static_cast<int>(varint()) : 0;
                    const int local_idx = static_cast<int>(varint());
                    ++token;  // a word record: one token
                    rec.word_record(tag, expert, local_idx, ((facts >> 1) & 7) - 1, facts >> 4);
                    break;
                }
                const int sym = (head >> 6) != 0 ? (head >> 6) - 1 : log[p++];
                if (id == M_TAG) ++token;  // a word record: one token
                rec.symbol(id, sym);
                break;
            }
            case LOG_NUMBER:
                rec.number(id, static_cast<int>(varint()));
                break;
            case LOG_BYTES: {
                const size_t len = varint();
                rec.bytes(std::string_view(reinterpret_cast<const char*>(log + p), len));
                p += len;
                break;
            }
            default: {
                MatchResult match{0, 0};
                match.dist = static_cast<int>(varint());
                match.length = static_cast<int>(varint());
                rec.copy(token, match);
                token += match.length;
                break;
            }
        }
    }
}

// Codes every token: a copy when the match finder has one, else a vocabulary
// word, else a literal. Hands each decision to `rec`; nothing is encoded yet.
// Always inlined: into compress_text_view for the walk that records actions,
// which every text takes, and into walk_into_log for the other. Left to
// itself, GCC's choice for it flips with unrelated edits elsewhere in this
// file, and compiled out of line the walk runs about 3% more instructions.
template <class Recorder>
[[gnu::always_inline]] inline void walk_tokens(const InternedTokens& it, const TransitionMatrix& initial_matrix,
                                               int expert_size, Recorder& rec) {
    const int n = static_cast<int>(it.size());
    CallRouter router(initial_matrix);
    int prev_expert = 0;
    StepIndex index = make_step_index(it.size(), it.words.size(), it.tokens.size());
    // The token lists and the router's tables, held in locals: the walk
    // changes none of them (a halving changes the router's counts, not where
    // they lie), but as members they would be loaded again after every store
    // of a count or an action, which may change anything as far as the
    // compiler knows.
    const int32_t* const ids = it.token_id.data();
    const TokenInfo* const token_facts = it.tokens.data();
    const CallRouter::View transitions = router.view();

    for (int i = 0; i < n;) {
        const size_t ui = static_cast<size_t>(i);
        rec.at_token(i);
        const auto match = find_and_record_step(index, token_facts[ids[ui]].word_id, ids, n, i, MAX_WINDOW,
                                                GOOD_ENOUGH_LEN);
        // The next step's word steps, reached through its token facts, are
        // seldom in the nearest cache on a long text: their load starts now,
        // to arrive while this step is recorded. (The token facts, a smaller
        // table, are mostly in cache already.)
        const int next = i + (match ? match->length : 1);
        if (next < n) __builtin_prefetch(&index.words[static_cast<size_t>(token_facts[ids[next]].word_id)]);
        if (match) {
            rec.copy(i, *match);
            // A copy holds one token or more, so the first pass needs no test.
            const int length = match->length;
            int k = 0;
            do {
                const int e = token_facts[ids[ui + static_cast<size_t>(k)]].expert;
                CallRouter::update(transitions, prev_expert, e);
                prev_expert = e;
            } while (++k < length);
            i += length;
            continue;
        }

        const WordInfo& info = it.info(ui);
        const int predicted = router.predict(prev_expert);
        const std::string_view sp = it.spacing(ui);
        if (info.global_idx >= 0 && info.casing != -1) {
            // The word's expert was worked out when it was interned; its
            // place inside the expert follows with a multiplication instead
            // of a second division.
            const int actual = info.expert;
            rec.vocab_word(actual == predicted ? TAG_PREDICTED : TAG_EXPERT, actual,
                           info.global_idx - actual * expert_size, info.has_case ? info.casing : -1, sp);
            CallRouter::update(transitions, prev_expert, actual);
            prev_expert = actual;
        } else {
            rec.symbol(M_TAG, TAG_LITERAL);
            rec.bytes(it.word(ui));
            CallRouter::update(transitions, prev_expert, LITERAL_EXPERT);
            prev_expert = LITERAL_EXPERT;
            record_spacing(rec, sp);
        }
        ++i;
    }
    keep_step_index(std::move(index));
}

int bit_length(int v) { return std::bit_width(static_cast<unsigned>(v)); }

// Distances tried when looking for another identical run, so one search
// stays cheap whatever the text.
constexpr int MAX_DISTANCES_SCANNED = 1 << 16;

// A distance of bit length `bits` at which the tokens repeat the copy's run,
// or 0 when the first MAX_DISTANCES_SCANNED candidates hold none. The decoder
// copies token by token from what it has rebuilt, so a run that overlaps the
// copy's own output is fine.
int equal_run_at_bit_length(const CopyRecord& copy, int bits, const GrowingArray<int32_t>& token_id) {
    if (bits < 2 || bits > 21) return 0;  // distance 1 has no raw bits; the window ends below 2^21
    const int lo = 1 << (bits - 1);
    const int hi = std::min({(1 << bits) - 1, copy.pos, MAX_WINDOW, lo + MAX_DISTANCES_SCANNED});
    const size_t to = static_cast<size_t>(copy.pos);
    for (int d = lo; d <= hi; ++d) {
        const size_t from = static_cast<size_t>(copy.pos - d);
        int t = 0;
        while (t < copy.length && token_id[from + static_cast<size_t>(t)] == token_id[to + static_cast<size_t>(t)]) ++t;
        if (t == copy.length) return d;
    }
    return 0;
}

// Writes the distance `d` of `copy` into its raw-bits action.
void set_copy_distance(CopyRecord& copy, int d, ActionArray& actions) {
    const int bits = bit_length(d);
    ANSAction& raw = actions[copy.raw_action()];
    raw.bits = static_cast<uint8_t>(bits - 1);
    raw.val = d - (1 << (bits - 1));
    copy.dist = d;
}

// Re-prices the distance symbols of copies [first, last] (indices into
// walk.copies) from the distance model as it stood before `first`, with the
// copies' current distances, and refreshes the snapshots on the way. Returns
// the model after `last`.
AdaptiveModel reprice_distances(Walk& walk, size_t first, size_t last) {
    const size_t s = first / DIST_MODEL_SNAPSHOT_EVERY;
    AdaptiveModel model = walk.dist_snapshots[s];
    for (size_t c = s * DIST_MODEL_SNAPSHOT_EVERY; c <= last; ++c) {
        if (c % DIST_MODEL_SNAPSHOT_EVERY == 0) walk.dist_snapshots[c / DIST_MODEL_SNAPSHOT_EVERY] = model;
        const int sym = bit_length(walk.copies[c].dist);
        if (c >= first) {
            ANSAction& a = walk.actions[walk.copies[c].bits_action];
            int cum_low = 0, freq = 0, total = 0;
            model.get_stats(sym, cum_low, freq, total);
            a.cum_low = static_cast<uint16_t>(cum_low);
            a.freq = static_cast<uint16_t>(freq);
            a.total_val = static_cast<uint16_t>(total);
        }
        model.update(sym);
    }
    return model;
}

// The distance model after copy `last`, replaying the copies' current
// distances from the nearest snapshot.
AdaptiveModel dist_model_after(const Walk& walk, size_t last) {
    const size_t s = last / DIST_MODEL_SNAPSHOT_EVERY;
    AdaptiveModel model = walk.dist_snapshots[s];
    for (size_t c = s * DIST_MODEL_SNAPSHOT_EVERY; c <= last; ++c) model.update(bit_length(walk.copies[c].dist));
    return model;
}

// Copies above a broken step that a repair may pair, counted from the step.
constexpr size_t REPAIR_REACH = 64;
// Repairs tried on one broken step before the stream is made another way.
constexpr size_t MAX_REPAIRS_PER_STEP = 32;

// Looks for two copies recorded after action `step`, the nearer one `a` at
// most REPAIR_REACH copies away, that can swap the bit lengths of their
// distances while keeping the distance model's counts after both. Applies the
// swap and returns the index of the later copy, from whose raw bits coding
// resumes; nothing when no pair is found. `tried` holds the pairs already
// used on this step.
std::optional<size_t> swap_distance_lengths(Walk& walk, size_t step, const GrowingArray<int32_t>& token_id,
                                            std::vector<std::pair<size_t, size_t>>& tried, bool more_copies_follow) {
    GrowingArray<CopyRecord>& copies = walk.copies;
    const auto first_above = std::upper_bound(copies.begin(), copies.end(), step,
                                              [](size_t a, const CopyRecord& r) { return a < r.bits_action; });
    const size_t begin = static_cast<size_t>(first_above - copies.begin());
    // A part of a longer walk must hold every copy the whole walk would try.
    if (more_copies_follow && begin + REPAIR_REACH > copies.size()) return std::nullopt;
    const size_t end = std::min(copies.size(), begin + REPAIR_REACH);
    for (size_t a = begin; a < end; ++a) {
        if (copies[a].raw_action() == SIZE_MAX) continue;
        const int bits_a = bit_length(copies[a].dist);
        for (size_t b = a + 1; b < end; ++b) {
            const int bits_b = bit_length(copies[b].dist);
            if (copies[b].raw_action() == SIZE_MAX || bits_b == bits_a) continue;
            if (std::find(tried.begin(), tried.end(), std::make_pair(a, b)) != tried.end()) continue;
            const int new_a = equal_run_at_bit_length(copies[a], bits_b, token_id);
            if (new_a == 0) continue;
            const int new_b = equal_run_at_bit_length(copies[b], bits_a, token_id);
            if (new_b == 0) continue;
            tried.emplace_back(a, b);

            // Keep the swap only if the distance model ends where it did (a
            // rescale between the two could leave other counts).
            const AdaptiveModel before = dist_model_after(walk, b);
            const int old_a = copies[a].dist;
            const int old_b = copies[b].dist;
            set_copy_distance(copies[a], new_a, walk.actions);
            set_copy_distance(copies[b], new_b, walk.actions);
            if (reprice_distances(walk, a, b).freqs == before.freqs) return b;
            set_copy_distance(copies[a], old_a, walk.actions);
            set_copy_distance(copies[b], old_b, walk.actions);
            reprice_distances(walk, a, b);
        }
    }
    return std::nullopt;
}

// The raw bits of a walk's copies that have them (distance 1 has none), in
// rising order, each with the copy it belongs to; the coder saves its state
// just before each of them, to resume from there after a repair.
struct RepairMarks {
    std::vector<size_t> raw_actions;
    std::vector<size_t> copy_of_raw;
    GrowingArray<ANSCheckpoint> saved;  // written by the coder before it is read
};

// This thread's last marks, emptied, for its next walk.
thread_local RepairMarks spare_repair_marks;

// Codes the walk's actions into `enc` like ANSStream::finalize, repairing
// every step that would not decode (see above). Returns false when a step
// cannot be repaired that way. `more_copies_follow` tells that the walk is a
// part of a longer one, coded after the copies that follow it: a repair that
// would look at those gives up. `marks` is room for the copies' raw bits
// and the states saved there.
bool encode_walk_marked(Walk& walk, ANSEncoder& enc, const GrowingArray<int32_t>& token_id, CompressReport& report,
                        bool more_copies_follow, RepairMarks& marks) {
    const ActionArray& actions = walk.actions;
    GrowingArray<CopyRecord>& copies = walk.copies;
    std::vector<size_t>& raw_actions = marks.raw_actions;
    std::vector<size_t>& copy_of_raw = marks.copy_of_raw;
    GrowingArray<ANSCheckpoint>& saved = marks.saved;
    reuse_room(raw_actions, copies.size());
    reuse_room(copy_of_raw, copies.size());
    for (size_t c = 0; c < copies.size(); ++c) {
        if (copies[c].raw_action() == SIZE_MAX) continue;
        raw_actions.push_back(copies[c].raw_action());
        copy_of_raw.push_back(c);
    }
    reuse_room(saved, raw_actions.size());
    saved.count = raw_actions.size();

    // Actions [0, k) are still to be coded, and raw bits [0, r) still to be passed.
    size_t k = actions.size();
    size_t r = raw_actions.size();
    size_t broken_step = SIZE_MAX;
    std::vector<std::pair<size_t, size_t>> tried;
    while (true) {
        const std::ptrdiff_t fault = ans_encode_range_marked(enc, actions.data(), 0, k, raw_actions.data(), r, saved.data());
        if (fault == ANS_NO_FAULT) return true;

        const auto uk = static_cast<size_t>(fault);
        if (uk != broken_step) {
            broken_step = uk;
            tried.clear();
        }
        if (tried.size() >= MAX_REPAIRS_PER_STEP) return false;
        const std::optional<size_t> later = swap_distance_lengths(walk, uk, token_id, tried, more_copies_follow);
        if (!later) return false;
        // Coding resumes with the later copy's raw bits, from the state saved there.
        r = static_cast<size_t>(std::lower_bound(copy_of_raw.begin(), copy_of_raw.end(), *later) - copy_of_raw.begin()) + 1;
        enc.x = saved[r - 1].x;
        enc.out.resize(saved[r - 1].out_size);
        k = copies[*later].raw_action() + 1;
        ++report.swapped_copies;
    }
}

// encode_walk_marked with the thread's spare marks, kept again afterwards.
// Most walks need no repair, so the actions are first coded without saving
// any state; only when a step would not decode are they coded again from
// the start, saving the states a repair resumes from.
bool encode_walk(Walk& walk, ANSEncoder& enc, const GrowingArray<int32_t>& token_id, CompressReport& report,
                 bool more_copies_follow) {
    const uint64_t start_x = enc.x;
    const size_t start_size = enc.out.size();
    if (ans_encode_range(enc, walk.actions.data(), 0, walk.actions.size()) == ANS_NO_FAULT) return true;
    enc.x = start_x;
    enc.out.resize(start_size);
    RepairMarks marks = std::move(spare_repair_marks);
    const bool coded = encode_walk_marked(walk, enc, token_id, report, more_copies_follow, marks);
    keep_spare(spare_repair_marks.raw_actions, std::move(marks.raw_actions));
    keep_spare(spare_repair_marks.copy_of_raw, std::move(marks.copy_of_raw));
    keep_spare(spare_repair_marks.saved, std::move(marks.saved));
    return coded;
}

// Whether every total of the compressor's models stays below
// RECIPROCAL_LIMIT (see ANSEncoder::small_models): a rescale keeps a total
// at most MODEL_RESCALE_LIMIT, and halving cannot take the expert model
// below its symbol count, which is its starting total.
bool small_model_totals(const Models& m) {
    static_assert(MODEL_RESCALE_LIMIT < static_cast<int>(RECIPROCAL_LIMIT));
    return m.expert.freqs.size() < RECIPROCAL_LIMIT;
}

// Codes the log last segment first: each segment is made into actions again
// from its saved models and coded, with the repairs encode_walk makes. Returns
// nothing when a step cannot be repaired within its segment.
std::optional<std::vector<uint8_t>> encode_log(const LogRecorder& log_rec, const GrowingArray<int32_t>& token_id,
                                               CompressReport& report) {
    ANSEncoder enc;
    enc.small_models = small_model_totals(log_rec.m);
    enc.out.reserve(log_rec.log.size() / 2 + 64);
    const size_t count = log_rec.checkpoints.size();
    for (size_t s = count; s-- > 0;) {
        const LogCheckpoint& cp = log_rec.checkpoints[s];
        const size_t end = s + 1 < count ? log_rec.checkpoints[s + 1].offset : log_rec.log.size();
        ActionRecorder segment(cp.models, (end - cp.offset) / 4);
        replay_log(log_rec.log.data(), cp.offset, end, cp.token, segment);
        if (!encode_walk(segment.walk, enc, token_id, report, s + 1 < count)) return std::nullopt;
        keep_walk(std::move(segment.walk));
    }
    return ans_finish(enc);
}

// A compressor never sends a word record that repeats the token just before
// it when that token was itself a step (a word record or a copy of one
// token): the match finder holds that step and sends a copy. (After a longer
// copy it may: the copy's last token is no step, and the finder may hold no
// other step with it.) It appends at most MAX_TRAILING_TOKENS tokens of empty
// word and spacing, and can send only a few records in a row that leave the
// coder's state unchanged (each must be a token not among the few before it,
// at local index 0 of its expert). Damaged payloads that run on from a
// used-up payload break these, so the decoder refuses them early.
constexpr int MAX_UNCHANGED_STATE_RECORDS = 256;
// Above every model total the coder meets (see TokenDecoder::decode_all).
constexpr uint64_t UNCHANGED_STATE_BOUND = uint64_t{1} << 14;

// Most variants of the token list tried before giving up (each fails with a
// probability far below one in a thousand).
constexpr int MAX_TRAILING_TOKENS = 64;

// The token list and payload of this thread's last compression, emptied, for
// its next one (the other large arrays are kept by the step index, the
// router, the walk and the repair marks).
struct CompressorBuffers {
    GrowingArray<int32_t> token_id;
    std::vector<uint8_t> payload;
};

thread_local CompressorBuffers spare_compressor_buffers;

}  // namespace

namespace {

// walk_tokens for the log of a long text, kept out of line so that
// compress_text_view holds only the walk that every text takes (the one
// that records actions): with both walks inlined into it, the function
// grows past what GCC compiles as well.
[[gnu::noinline]] void walk_into_log(const InternedTokens& it, const TransitionMatrix& initial_matrix, int expert_size,
                                     LogRecorder& rec) {
    walk_tokens(it, initial_matrix, expert_size, rec);
}

}  // namespace

std::vector<uint8_t> compress_adaptive_moe(const std::string& text, const WordIndex& vocab_to_idx,
                                           const TransitionMatrix& initial_matrix, int expert_count,
                                           int expert_size, bool /*unused*/, CompressReport* report) {
    return compress_text_view(text, vocab_to_idx, initial_matrix, expert_count, expert_size, report);
}

std::vector<uint8_t> compress_text_view(std::string_view text, const WordIndex& vocab_to_idx,
                                        const TransitionMatrix& initial_matrix, int expert_count,
                                        int expert_size, CompressReport* report) {
    check_geometry(initial_matrix, expert_count, expert_size);
    InternedTokens it;
    it.keys = &vocab_keys(vocab_to_idx);
    it.expert_size = expert_size;
    it.text_end = text.data() + text.size();
    // Room for a token every two bytes: some texts come near one in three.
    it.token_id = std::move(spare_compressor_buffers.token_id);
    reuse_room(it.token_id, text.size() / 2 + 16);
    // Distinct tokens: about one in twenty bytes of a short text, fewer in a long one.
    const size_t kinds = text.size() / 16 + 64;
    it.tokens.make_room(kinds);
    it.words.make_room(kinds);
    it.token_ids.entries.make_room(kinds);
    it.token_ids.bytes.make_room(kinds * 8);
    // Distinct short tokens: about one in thirty bytes of a short text; a
    // long one grows the table as it needs.
    it.token_ids.short_keys.reserve(std::min<size_t>(text.size() / 32, size_t{1} << 14));
    // Distinct tokens of nine to sixteen bytes: about one in seventy bytes of
    // English text; distinct short words: about one in forty.
    it.token_ids.medium_keys.reserve(std::min<size_t>(text.size() / 64, size_t{1} << 13));
    it.short_words.reserve(std::min<size_t>(text.size() / 40, size_t{1} << 14));
    // Room for the new tokens and words of one tokenizer batch (at most
    // NEW_PER_BATCH tokens, of a few bytes each), so that the lists grow
    // once instead of at every doubling: a short message has few tokens,
    // and a dozen small allocations are a noticeable part of its cost.
    constexpr size_t NEW_PER_BATCH = 256;
    it.new_token_words.reserve(NEW_PER_BATCH);
    it.new_lower.make_room(NEW_PER_BATCH * 8);
    it.new_words.reserve(NEW_PER_BATCH);
    it.new_word_views.reserve(NEW_PER_BATCH);
    it.new_word_indices.reserve(NEW_PER_BATCH);
    auto accept = [](void* context, const char* text, const TokenSpan* spans, size_t count) {
        static_cast<InternedTokens*>(context)->add_spans(text, spans, count);
    };
    const size_t lead_len = tokenize_into(text, vocab_to_idx, TokenSink{&it, accept});
    if (it.size() == 0 && lead_len == 0) return {};

    CompressReport local_report;
    CompressReport& rep = report ? *report : local_report;
    rep = CompressReport{};
    std::optional<std::vector<uint8_t>> payload;
    // When no pair of copies can repair the stream, it is made again with
    // tokens of empty word and spacing appended: they decode to nothing, and
    // the records they add come last, so every state of the coder moves.
    for (int trailing = 0; !payload; ++trailing) {
        if (trailing > MAX_TRAILING_TOKENS)
            throw std::runtime_error("tokpak: no encodable stream found for this text");
        if (trailing > 0) {
            it.add_apart({}, {});
            it.finish_new_tokens();
            rep.trailing_tokens = trailing;
        }
        if (it.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw std::length_error("text has too many tokens for one stream");
        // A long text goes through the log first, which needs far less
        // memory; a stream whose repair reaches across segments is made again
        // as one list of actions.
        if (trailing == 0 && text.size() >= LOG_RECORDING_MIN_BYTES) {
            LogRecorder log_rec(expert_count, it.size());
            walk_into_log(it, initial_matrix, expert_size, log_rec);
            payload = encode_log(log_rec, it.token_id, rep);
            if (payload) break;
            rep = CompressReport{};
        }
        ActionRecorder rec(Models(expert_count), it.size());
        walk_tokens(it, initial_matrix, expert_size, rec);
        ANSEncoder enc;
        enc.small_models = small_model_totals(rec.m);
        enc.out = std::move(spare_compressor_buffers.payload);
        reuse_room(enc.out, rec.walk.actions.size() / 2 + 64);
        if (encode_walk(rec.walk, enc, it.token_id, rep, false)) payload = ans_finish(enc);
        keep_walk(std::move(rec.walk));
    }

    const std::vector<uint8_t> hdr1 = encode_varint(it.size());
    const std::vector<uint8_t> hdr2 = encode_varint(lead_len);
    std::vector<uint8_t> out;
    out.reserve(hdr1.size() + hdr2.size() + lead_len + payload->size());
    out.insert(out.end(), hdr1.begin(), hdr1.end());
    out.insert(out.end(), hdr2.begin(), hdr2.end());
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(lead_len));
    out.insert(out.end(), payload->begin(), payload->end());
    keep_spare(spare_compressor_buffers.payload, std::move(*payload));
    keep_spare(spare_compressor_buffers.token_id, std::move(it.token_id));
    return out;
}

namespace {

// What a copy needs of a word record, in a small, dense table: copies reach
// back anywhere, and every copied token reads this. Copies refer to records
// by number, so a copied token costs one int instead of two strings.
// Everything else about a record is kept here too, so that a word record
// makes one entry; 32 bytes, so an entry never straddles two cache lines.
struct alignas(32) RecordSummary {
    size_t offset;      // of the record's bytes (word then spacing) in the decoder's arena
    int expert;         // as a copied token: worked out, guessed, or UNRESOLVED_EXPERT
    uint32_t byte_len;  // word and spacing
    uint32_t word_len;
    int32_t vocab_index;  // the word's vocabulary index, -1 for a literal
    bool copied;          // some copy has used `expert`
};
static_assert(sizeof(RecordSummary) == 32);

constexpr int UNRESOLVED_EXPERT = -1;

// Hash of a word's bytes, eight at a time.
uint64_t word_hash(std::string_view w) {
    uint64_t h = 0x243F6A8885A308D3ULL ^ w.size();
    size_t i = 0;
    for (; i + 8 <= w.size(); i += 8) {
        uint64_t v;
        std::memcpy(&v, w.data() + i, 8);
        h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    if (i < w.size()) std::memcpy(&tail, w.data() + i, w.size() - i);
    h = (h ^ tail) * 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 31);
}

// The expert of a word as a copied token is get_actual_expert of its bytes:
// a search of the vocabulary map, whose scattered nodes make it slow. The
// decoder works it out only for records that are copied, and once per
// distinct word of the call: the words live in the arena, and this table
// (open addressing) maps them to their expert.
struct CopiedExpertCache {
    struct Slot {
        uint64_t hash;
        size_t offset;  // the word in the arena
        uint32_t len;
        int expert;     // UNRESOLVED_EXPERT marks an empty slot
    };
    std::vector<Slot> slots;
    size_t used = 0;

    // The expert of the record's word, which lies in `arena` (the same
    // arena at every call, wherever it has moved).
    int expert_of(const char* arena, const RecordSummary& rec, const WordIndex& vocab_to_idx, int expert_size) {
        if ((used + 1) * 2 > slots.size()) grow();
        const std::string_view word(arena + rec.offset, rec.word_len);
        const uint64_t h = word_hash(word);
        const size_t mask = slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& slot = slots[i];
            if (slot.expert == UNRESOLVED_EXPERT) {
                slot = Slot{h, rec.offset, rec.word_len,
                            get_actual_expert(std::string(word), vocab_to_idx, expert_size)};
                ++used;
                return slot.expert;
            }
            if (slot.hash == h && slot.len == rec.word_len &&
                std::memcmp(arena + slot.offset, word.data(), word.size()) == 0)
                return slot.expert;
        }
    }

    void grow() {
        std::vector<Slot> old = std::move(slots);
        slots.assign(std::max<size_t>(64, old.size() * 2), Slot{0, 0, 0, UNRESOLVED_EXPERT});
        const size_t mask = slots.size() - 1;
        for (const Slot& s : old) {
            if (s.expert == UNRESOLVED_EXPERT) continue;
            size_t i = s.hash & mask;
            while (slots[i].expert != UNRESOLVED_EXPERT) i = (i + 1) & mask;
            slots[i] = s;
        }
    }
};

// Room kept past the end of the output, so that a copied token of up to this
// many bytes moves as one fixed 16-byte block.
constexpr size_t COPY_SLACK = 16;

// The record number of every token decoded so far.
using TokenList = GrowingArray<int32_t>;

// The decompressed text as it is decoded: word records are appended to it
// and copied tokens repeat bytes from earlier in it. A GrowingArray, so its
// room is neither cleared when made nor when grown, and the thread keeps it
// for the next call; the finished text is copied out once.
struct OutputText {
    GrowingArray<char> bytes;

    char* data() { return bytes.data(); }
    const char* data() const { return bytes.data(); }
    size_t size() const { return bytes.count; }
    size_t room() const { return bytes.capacity; }

    [[gnu::always_inline]] void make_room(size_t n) { bytes.make_room(n); }
    [[gnu::always_inline]] void push_back(char c) { bytes.push_back(c); }
    void append(const char* p, size_t n) { bytes.append(p, n); }
};

// Copies n bytes from src to dst (which do not overlap) without a call: a
// word of up to 16 bytes, nearly every vocabulary entry, as two overlapping
// loads and stores of 8 or 4 bytes, or up to three single bytes; a longer one
// by memcpy. Only the n bytes at each end are touched.
[[gnu::always_inline]] inline void copy_word_bytes(char* dst, const char* src, size_t n) {
    if (n >= 8) {
        if (n > 16) [[unlikely]] {
            std::memcpy(dst, src, n);
            return;
        }
        uint64_t head, tail;
        std::memcpy(&head, src, 8);
        std::memcpy(&tail, src + n - 8, 8);
        std::memcpy(dst, &head, 8);
        std::memcpy(dst + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, src, 4);
        std::memcpy(&tail, src + n - 4, 4);
        std::memcpy(dst, &head, 4);
        std::memcpy(dst + n - 4, &tail, 4);
    } else if (n > 0) {
        const char first = src[0], middle = src[n / 2], last = src[n - 1];
        dst[0] = first;
        dst[n / 2] = middle;
        dst[n - 1] = last;
    }
}

// Whether `entry` has an upper-case ASCII letter: casings of such an entry
// may lower-case to other words, of other experts.
bool has_ascii_upper(std::string_view entry) {
    bool upper = false;
    for (const unsigned char c : entry) upper |= c >= 'A' && c <= 'Z';
    return upper;
}

// The actual expert (get_actual_expert's answer) of each of the n lower-case
// entries `words`: that of its index in the map, or the literal expert when
// it is no key. Looked up a group at a time, so the misses overlap.
void actual_experts_of_entries(const KeyFacts& keys, const std::string_view* words, size_t n, int expert_size,
                               int* experts) {
    vocab_indices_in(keys, words, n, experts);
    for (size_t i = 0; i < n; ++i) experts[i] = experts[i] < 0 ? LITERAL_EXPERT : experts[i] / expert_size;
}

// The models of one decompression, started from the tables of Models. An
// expert count other than the usual 32 decodes its experts through an
// AdaptiveModel instead.
struct DecoderModels {
    SmallModel<TAG_SYMBOLS> tag;
    SmallModel<CASING_SYMBOLS> casing;
    BoundsModel<EXPERT_SYMBOLS> expert;
    AdaptiveModel other_expert;  // when the expert count is not EXPERT_SYMBOLS
    SmallModel<SPACING_SYMBOLS> spacing;
    ByteModel chars;
    BoundsModel<LENGTH_CLASSES> local_idx_bits;
    BoundsModel<COPY_CLASSES> dist_bits;
    // Copies of 128 tokens or more, bit length 8 or more, are rare.
    SplitBoundsModel<COPY_CLASSES, 8> len_bits;
    BoundsModel<LENGTH_CLASSES> char_len_bits;

    explicit DecoderModels(const Models& m)
        : tag(m.tag.freqs),
          casing(m.casing.freqs),
          expert(std::vector<int>(EXPERT_SYMBOLS, 1)),
          other_expert(m.expert),
          spacing(m.spacing.freqs),
          chars(m.chars.freqs),
          local_idx_bits(m.local_idx_bits.freqs),
          dist_bits(m.dist_bits.freqs),
          len_bits(m.len_bits.freqs),
          char_len_bits(m.char_len_bits.freqs) {}
};

// The growing buffers of one decompression. Each thread keeps the last
// call's buffers (emptied) for its next call: fresh memory of that size
// comes from the system page by page, and on a run of calls taking those
// page faults again costs more than a tenth of the decoding time. A buffer
// larger than SPARE_BUFFER_LIMIT bytes is released instead of kept, so what
// a thread holds between calls stays small (at most four such buffers):
// texts of up to about a megabyte, the common case, reuse all of them, and
// a large text's few page faults per kilobyte hardly count.
struct DecoderBuffers {
    GrowingArray<char> text;
    GrowingArray<char> arena;
    GrowingArray<RecordSummary> summaries;
    TokenList tokens;
};

thread_local DecoderBuffers spare_buffers;

// The state of one decompression once the header is read: the coder, the
// models and router, and the records and tokens decoded so far.
//
// A copied token's expert is get_actual_expert of its word, which costs a
// search of the vocabulary map. For every stream the compressor makes it is
// the expert the record was coded with (the literal expert for a literal),
// so a first decoding guesses that (`guess_experts`), and afterwards checks
// the guesses that copies used; see decompress_adaptive_moe. Otherwise the
// expert is worked out when a copy first needs it.
//
// Copies are expanded late. A copy's source records lie anywhere in the
// window, usually outside the caches, and nothing needs them until the next
// word record (which compares itself with the token before it and may use
// the router's prediction) or the end: so a copy only repeats its tokens'
// record numbers, prefetching their summaries, and the rest of the work
// (bytes, router, bookkeeping) waits in a queue that is expanded in order
// when a word record comes. The prefetches of a run of copies are then in
// flight together. Any error is raised only after the queue is expanded, so
// damaged streams fail with the same error as when every copy was expanded
// at once.
//
// The queue is the token list past its expanded tokens: the record number of
// every queued token, not one entry per copy, so that expanding it is one
// loop over tokens, instead of a loop per copy whose length (mostly one to
// three tokens) the branch predictor keeps guessing wrong. A copy reaching
// into the queue reads the records queued there, as it would read expanded
// ones.
struct TokenDecoder {
    // Tokens queued before the queue is expanded; a copy longer than
    // SHORT_COPY is queued in pieces, so the queue never grows past this
    // whatever length a stream claims.
    static constexpr size_t PENDING_ROOM = 4096;
    // A copy of up to this many tokens, not overlapping its own output, is
    // queued with one fixed-size move (the queue keeps that many entries of
    // room past PENDING_ROOM).
    static constexpr int SHORT_COPY = 4;
    // The room the token list keeps past its expanded tokens, for the queue.
    static constexpr size_t QUEUE_ROOM = PENDING_ROOM + SHORT_COPY;

    // The coder, reading the caller's payload in place.
    DecodeCursor stream;
    const std::vector<std::string>& vocab;
    const WordIndex& vocab_to_idx;
    const int expert_size;
    const int64_t word_count;
    const int64_t vocab_size;
    const bool guess_experts;
    const bool usual_expert_count;  // experts go through m.expert, else m.other_expert
    DecoderModels m;
    CallRouter router;
    int prev_expert = 0;

    OutputText out;  // the text: leading whitespace, then every token expanded so far
    // The bytes of every word record, one after another, with COPY_SLACK
    // bytes of room past them: where a word record is read before it moves
    // to the text, and what copies repeat. Far smaller than the text (a
    // record's bytes are here once however often they are copied), so the
    // bytes copies read stay in cache.
    GrowingArray<char> arena;
    GrowingArray<RecordSummary> summaries;  // per record
    // The record of every token expanded (the first `count`), then those of
    // the queued tokens up to `token_count`, with room for QUEUE_ROOM
    // entries past the expanded ones whenever the queue is empty.
    TokenList tokens;
    int64_t token_count = 0;  // tokens decoded, queued copies included
    CopiedExpertCache copied_experts;
    // The map's key set, taken (as vocab_index_of would take it) when
    // guesses_hold first needs it.
    const KeyFacts* vocab_keys_of_call = nullptr;
    // From the caller's VocabularyCache, when it keeps one: bit g set when
    // copies of entry g need no lookup (guesses_hold sets the bits of the
    // entries it finds so), and the compact table of the entries' bytes.
    // Null without one.
    uint64_t* settled_bits = nullptr;
    const char* entry_bytes = nullptr;
    const uint32_t* entry_starts = nullptr;
    const uint64_t* entry_letters = nullptr;
    int empty_tokens = 0;
    int unchanged_state_records = 0;
    // Whether the last token was a step of the compressor (a word record or a
    // copy of one token): a word record repeating it is damage.
    bool last_token_was_step = false;

    // Takes the thread's spare buffers, and gives them back when done.
    TokenDecoder(std::string_view leading_ws, const uint8_t* payload, size_t payload_size,
                 const std::vector<std::string>& vocab_, const WordIndex& vocab_to_idx_,
                 const TransitionMatrix& initial_matrix, int expert_count, int expert_size_, int64_t word_count_,
                 bool guess_experts_)
        : stream(open_cursor(payload, payload_size)),
          vocab(vocab_),
          vocab_to_idx(vocab_to_idx_),
          expert_size(expert_size_),
          word_count(word_count_),
          vocab_size(static_cast<int64_t>(vocab_.size())),
          guess_experts(guess_experts_),
          usual_expert_count(expert_count == EXPERT_SYMBOLS),
          m(Models(expert_count)),
          router(initial_matrix) {
        DecoderBuffers& spare = spare_buffers;
        summaries = std::move(spare.summaries);
        tokens = std::move(spare.tokens);
        out.bytes = std::move(spare.text);
        arena = std::move(spare.arena);
        // Reserve for the claimed token count only as far as the payload could
        // plausibly hold it, so a damaged header cannot claim memory up front.
        tokens.make_room(std::max(QUEUE_ROOM, std::min<size_t>(static_cast<size_t>(word_count), payload_size * 8 + 1024)));
        // Room for a text of eight bytes per payload byte, twice what prose
        // compresses to, so that growing (a copy of the whole text) is rare.
        // The room is not cleared, so pages the text never reaches are never
        // touched.
        out.make_room(leading_ws.size() + payload_size * 8 + 1024);
        out.append(leading_ws.data(), leading_ws.size());
        // The arena keeps COPY_SLACK bytes of room past its last record from
        // the start, as a record of no bytes still moves a block.
        arena.make_room(COPY_SLACK);
    }

    ~TokenDecoder() {
        DecoderBuffers& spare = spare_buffers;
        keep_spare(spare.summaries, std::move(summaries));
        keep_spare(spare.tokens, std::move(tokens));
        keep_spare(spare.text, std::move(out.bytes));
        keep_spare(spare.arena, std::move(arena));
    }

    TokenDecoder(const TokenDecoder&) = delete;
    TokenDecoder& operator=(const TokenDecoder&) = delete;

    // Reads the vocabulary through `cache`, and adds to its settled entries.
    void use_cache(VocabularyCache& cache) {
        settled_bits = cache.settled.data();
        if (cache.built_bytes != nullptr) {
            entry_bytes = cache.built_bytes;
            entry_starts = cache.built_starts;
        } else if (!cache.own_starts.empty()) {
            entry_bytes = cache.own_bytes.data();
            entry_starts = cache.own_starts.data();
        }
        entry_letters = cache.entry_letters.data();
    }

    [[noreturn]] void fail(const char* what) {
        expand_pending();
        corrupt(what);
    }

    // Decodes records until the claimed number of tokens is reached. The
    // coder's state is read through a local cursor (see DecodeCursor) and
    // put back at the end.
    //
    // A record that leaves the coder's state and read position as they were
    // is counted (unchanged_state_records, the count of such records in a
    // row). Only a record that starts, and so ends, with a state below
    // UNCHANGED_STATE_BOUND can: its tag's slot lies below the state, so a
    // larger state leaves the tag's step with a smaller one, and no later
    // step of the record raises the state without moving the read
    // position. And the state and position at the end of a record never
    // come back once a record has changed them: without a refill the state
    // only falls, and every refill moves the position on. So only records
    // ending with a state below the bound are compared, with the last such
    // record's end (at first, the start): they are equal exactly when every
    // record since then, the last one among them, left the state unchanged.
    // Any other record leaves the state changed, and the count it should
    // reset to 0 is set again before it is next raised.
    //
    // Records starting with a state of 2^63 or more, which only a damaged
    // payload's first records can, or with a state below ANS_L while a whole
    // word is left, which only the first record can (see SmallStateCursor),
    // go through a loop of their own; the rest read through a
    // SmallStateCursor.
    void decode_all() {
        static_assert(MODEL_RESCALE_LIMIT < UNCHANGED_STATE_BOUND);
        DecodeCursor c = stream;
        uint64_t small_state = c.x;
        size_t small_state_ptr = c.ptr;
        const auto small_state_holds = [](const DecodeCursor& at) {
            return at.x < (uint64_t{1} << 63) && (at.x >= ANS_L || at.ptr >= at.word_limit);
        };
        while (token_count < word_count && !small_state_holds(c)) [[unlikely]]
            decode_record(c, small_state, small_state_ptr);
        WordsAheadCursor cursor{{c}};
        while (token_count < word_count) decode_record(cursor, small_state, small_state_ptr);
        c = cursor;
        stream = c;
        expand_pending();
        // A sound payload is used up exactly and leaves the coder's starting state.
        if (c.x != 1 || c.ptr != c.size) corrupt("the payload does not end where it should");
    }

    // Reads one record, and checks the cursor's state after it (see
    // decode_all).
    //
    // Through a WordsAheadCursor, a copy's fields, and a vocabulary word's
    // up to its spacing's bytes, are read without the refills' tests of the
    // position when enough words are left for them (at most seven refills
    // after the tag's); a literal, and spacing bytes (read_bytes), go
    // through the SmallStateCursor it derives from.
    template <class C>
    [[gnu::always_inline]] void decode_record(C& c, uint64_t& small_state, size_t& small_state_ptr) {
        if constexpr (std::same_as<C, WordsAheadCursor>) {
            SmallStateCursor& checked = c;
            const int tag = read_symbol(checked, m.tag);
            if (tag == TAG_COPY) {
                if (WordsAheadCursor::words_ahead(c)) [[likely]]
                    decode_copy(c);
                else
                    decode_copy(checked);
            } else {
                if (token_count != static_cast<int64_t>(tokens.count)) expand_pending();
                if (tag != TAG_LITERAL && WordsAheadCursor::words_ahead(c)) [[likely]]
                    decode_word_record(c, tag);
                else
                    decode_word_record(checked, tag);
            }
        } else {
            const int tag = read_symbol(c, m.tag);
            if (tag == TAG_COPY) {
                decode_copy(c);
            } else {
                if (token_count != static_cast<int64_t>(tokens.count)) expand_pending();
                decode_word_record(c, tag);
            }
        }
        if (c.damaged) fail("the payload does not decode");
        if (c.x < UNCHANGED_STATE_BOUND) [[unlikely]] {
            const bool unchanged = (c.x == small_state) & (c.ptr == small_state_ptr);
            unchanged_state_records = unchanged ? unchanged_state_records + 1 : 0;
            small_state = c.x;
            small_state_ptr = c.ptr;
            if (unchanged_state_records > MAX_UNCHANGED_STATE_RECORDS) fail("records decode from nothing");
        }
    }

    // Reads a copy, checks it against the token count and queues it. Its
    // tokens join the queue in pieces of at most PENDING_ROOM: a damaged
    // stream may claim a copy of billions of tokens, which must fail on its
    // content (empty tokens) rather than on memory.
    template <AnyDecodeCursor C>
    [[gnu::always_inline]] void decode_copy(C& c) {
        const int dist = read_number(c, m.dist_bits);
        const int length = read_short_number(c, m.len_bits);
        // Neither is negative: each is 0 or 1 <= value < 2^31.
        // Widened as unsigned 32-bit numbers, which costs no instruction.
        const int64_t at = token_count;
        if (uint64_t{static_cast<uint32_t>(dist)} - 1 >= static_cast<uint64_t>(at)) fail("copy distance out of range");
        if (uint64_t{static_cast<uint32_t>(length)} - 1 >= static_cast<uint64_t>(word_count - at))
            fail("copy length out of range");
        queue_copy(static_cast<size_t>(at), static_cast<uint32_t>(dist), static_cast<uint32_t>(length));
        last_token_was_step = length == 1;
    }

    // Queues the records of a copy's tokens, from `dist` tokens before
    // token `at` (the first one the copy adds, token_count) on, and moves
    // token_count past them. A short copy whose source ends before its
    // output begins (every copy the compressor makes of up to SHORT_COPY
    // tokens) moves SHORT_COPY entries at once and counts only its own: the
    // source entries past its length lie in the room, and what they put past
    // the queue is overwritten by the next token. Any other copy goes one
    // token at a time, so one overlapping its own output repeats it. The
    // queue is expanded whenever it is full, so long runs of copies go in
    // batches.
    [[gnu::always_inline]] void queue_copy(size_t at, size_t dist, size_t length) {
        int32_t* token_records = tokens.data();
        const size_t source = at - dist;
        if (length <= SHORT_COPY && length <= dist) [[likely]] {
            // The SHORT_COPY entries moved may overlap those they go to
            // (a distance below SHORT_COPY): memmove, which for this fixed
            // size is still one load before one store.
            std::memmove(token_records + at, token_records + source, SHORT_COPY * sizeof(int32_t));
            __builtin_prefetch(summaries.data() + static_cast<uint32_t>(token_records[at]));
            at += length;
        } else {
            for (size_t k = 0; k < length; ++k) {
                if (at - tokens.count == PENDING_ROOM) {
                    token_count = static_cast<int64_t>(at);
                    expand_pending();
                }
                token_records = tokens.data();
                token_records[at] = token_records[source + k];
                ++at;
            }
        }
        token_count = static_cast<int64_t>(at);
        if (at - tokens.count >= PENDING_ROOM) expand_pending();
    }

    // Expands the queued copies in order: token by token, so a copy
    // overlapping its own output repeats it; every copied token counts a
    // transition to its expert, and its bytes are those of its record in
    // the arena. A token of up to COPY_SLACK bytes moves as one fixed-size
    // block (one vector load and store instead of a call); the bytes past
    // its end come from the arena's room and are overwritten by the next
    // token or lie in the room past the text.
    //
    // The loop stores no pointer, which the compiler would have to assume
    // changes every address it holds. Room for the next queue is made once
    // it is empty (the token list may only move then), so a damaged
    // stream's copy of billions of tokens claims memory only a queue at a
    // time, as its tokens pass the checks.
    void expand_pending() {
        if (router.width == EXPERT_SYMBOLS)
            expand_queue<EXPERT_SYMBOLS>();
        else
            expand_queue();
    }

    // expand_pending for a router of Width experts (see CallRouter::update).
    template <size_t Width = 0>
    void expand_queue() {
        const size_t queued_count = static_cast<size_t>(token_count) - tokens.count;
        const size_t first_token = tokens.count;
        const int32_t* next = tokens.data() + first_token;
        const int32_t* const end = next + queued_count;
        int prev = prev_expert;
        RecordSummary* const summary_of = summaries.data();
        const CallRouter::View transitions = router.view();
        // Room for every queued token as a COPY_SLACK-byte block, and the
        // text's COPY_SLACK bytes of room past them: a token of up to
        // COPY_SLACK bytes then needs no check of the room. A longer one
        // makes room for itself and the blocks of the tokens after it.
        out.make_room((queued_count + 1) * COPY_SLACK);
        char* dst = out.data() + out.size();
        const char* const source_bytes = arena.data();
        std::byte* table = transitions.table;
        for (;;) {
            // Nearly every token is a block of 1 to COPY_SLACK bytes with a
            // known expert and leaves its row within the router's limit:
            // those go through this loop, which calls nothing, so the
            // compiler keeps its values in registers (around a call they
            // would have to stay in the few registers a call keeps, or on
            // the stack).
            // Experts as unsigned numbers, which index without a widening
            // with the sign.
            auto from = static_cast<uint32_t>(prev);
            uint32_t halve_row = UINT32_MAX;
            while (next != end) {
                RecordSummary& copied = summary_of[static_cast<size_t>(*next)];
                const uint32_t len = copied.byte_len;
                const auto expert = static_cast<uint32_t>(copied.expert);
                if (len - 1 >= COPY_SLACK || expert == static_cast<uint32_t>(UNRESOLVED_EXPERT)) [[unlikely]]
                    break;
                copied.copied = true;
                std::memcpy(dst, source_bytes + copied.offset, COPY_SLACK);
                dst += len;
                ++next;
                const uint32_t row = from;
                from = expert;
                // The table's address is held in a register of its own:
                // left to itself, the compiler reloads it from the stack for
                // every token.
                asm("" : "+r"(table));
                const CallRouter::View in_register{transitions.router, transitions.row_bytes, table};
                if (!CallRouter::count<Width>(in_register, row, expert)) [[unlikely]] {
                    halve_row = row;
                    break;
                }
            }
            prev = static_cast<int>(from);
            if (halve_row != UINT32_MAX) {
                router.halve(halve_row);
                continue;
            }
            if (next == end) break;
            // An empty token, one of more than COPY_SLACK bytes, or one
            // whose expert is not yet worked out.
            RecordSummary& copied = summary_of[static_cast<size_t>(*next)];
            const uint32_t len = copied.byte_len;
            if (len == 0 && ++empty_tokens > MAX_TRAILING_TOKENS) [[unlikely]] {
                out.bytes.count = static_cast<size_t>(dst - out.data());
                tokens.count = static_cast<size_t>(next - tokens.data());
                token_count = static_cast<int64_t>(tokens.count);
                corrupt("too many empty tokens");
            }
            if (copied.expert == UNRESOLVED_EXPERT)
                copied.expert = copied_experts.expert_of(source_bytes, copied, vocab_to_idx, expert_size);
            copied.copied = true;
            const char* src = source_bytes + copied.offset;
            if (len <= COPY_SLACK) {
                std::memcpy(dst, src, COPY_SLACK);
            } else {
                const size_t pos = static_cast<size_t>(dst - out.data());
                out.bytes.count = pos;
                out.make_room(len + static_cast<size_t>(end - next) * COPY_SLACK);
                dst = out.data() + pos;
                std::memcpy(dst, src, len);
            }
            dst += len;
            CallRouter::update(transitions, prev, copied.expert);
            prev = copied.expert;
            ++next;
        }
        out.bytes.count = static_cast<size_t>(dst - out.data());
        tokens.count = first_token + queued_count;
        prev_expert = prev;
        tokens.make_room(QUEUE_ROOM);
    }

    // Reads a word record (vocabulary word or literal, then its spacing)
    // onto the arena, then moves it to the output; copies before it are
    // already expanded. The record's bytes are written where the arena ends,
    // which only word records move, rather than where the text ends, which
    // every copy before it moves: so the stores of a record do not wait for
    // the summaries of those copies to arrive.
    template <AnyDecodeCursor C>
    [[gnu::always_inline]] void decode_word_record(C& c, int tag) {
        const size_t start = arena.count;
        int record_expert = LITERAL_EXPERT;
        int32_t vocab_index = -1;
        if (!std::same_as<C, WordsAheadCursor> && tag == TAG_LITERAL) {
            const int len = read_number(c, m.char_len_bits);
            read_bytes(c, len, m.chars, arena);
        } else {
            record_expert =
                tag == TAG_PREDICTED ? router.predict(prev_expert) : read_expert(c);
            vocab_index = append_vocabulary_word(c, record_expert);
        }
        const auto word_len = static_cast<uint32_t>(arena.count - start);
        read_spacing_group(c, m.spacing, m.char_len_bits, m.chars, arena);
        router.update(prev_expert, record_expert);
        prev_expert = record_expert;
        const auto byte_len = static_cast<uint32_t>(arena.count - start);
        if (byte_len == 0 && ++empty_tokens > MAX_TRAILING_TOKENS) corrupt("too many empty tokens");
        const char* bytes = arena.data() + start;
        if (last_token_was_step) {
            // Same word and same spacing: same lengths of both, and same bytes.
            const RecordSummary& prev = summaries[static_cast<size_t>(tokens.back())];
            if (prev.byte_len == byte_len && prev.word_len == word_len &&
                std::memcmp(arena.data() + prev.offset, bytes, byte_len) == 0)
                corrupt("a word record repeats the step before it");
        }
        last_token_was_step = true;
        // No token is queued: the token list holds every token so far.
        const size_t at = tokens.count;
        tokens.make_room(1 + QUEUE_ROOM);
        tokens.data()[at] = static_cast<int32_t>(summaries.count);
        tokens.count = at + 1;
        token_count = static_cast<int64_t>(at + 1);
        summaries.push_back(RecordSummary{start, guess_experts ? record_expert : UNRESOLVED_EXPERT, byte_len,
                                          word_len, vocab_index, false});
        // A record of up to COPY_SLACK bytes moves as one fixed-size block: the
        // text keeps that much room past its end, and the arena keeps that
        // much room past its last record.
        out.make_room(byte_len + COPY_SLACK);
        if (byte_len <= COPY_SLACK)
            std::memcpy(out.data() + out.size(), bytes, COPY_SLACK);
        else
            std::memcpy(out.data() + out.size(), bytes, byte_len);
        out.bytes.count += byte_len;
        arena.make_room(COPY_SLACK);
    }

    template <AnyDecodeCursor C>
    [[gnu::always_inline]] int read_expert(C& c) {
        return usual_expert_count ? read_symbol(c, m.expert) : read_symbol(c, m.other_expert);
    }

    // Whether every expert a copy used is the word's actual expert.
    //
    // A copied literal is looked up by its bytes, each distinct word once
    // (CopiedExpertCache). When the entry vocab[g] of a copied vocabulary
    // word has no upper-case ASCII letter, every casing the stream can apply
    // to it (capitalize, to_upper, to_title) lower-cases back to the entry
    // and has a casing code, so the word's actual expert is that of the
    // entry's own index in the map; and every record of g was coded with
    // expert g / expert_size (its local index lies below expert_size), so
    // such an entry is checked once, whichever of its records come. Those
    // entries are looked up a group at a time (vocab_indices_in), so that the
    // key table's cache misses overlap. A record of any other entry (whose
    // casings may give words of other experts) is looked up by its bytes, as
    // literals are.
    //
    // The copied records are those whose summary is marked `copied`. The
    // check goes in two rounds: the first walks them, gathers the distinct entries
    // of the copied vocabulary words and looks up the lower-case ones, their
    // string objects read a group ahead so that those cache misses overlap
    // too; the second looks up the records of literals and of the other
    // entries by their bytes. The answer does not depend on the order.
    //
    // Entries settled by earlier calls (settled_bits) are known to pass the
    // first round's test and are not looked up again; the entries that pass
    // it here are added to them.
    bool guesses_hold() {
        constexpr size_t GROUP = 64;
        // Per entry, whether it has been seen, and whether it has an upper-case letter.
        std::vector<uint64_t> seen((vocab.size() + 63) / 64, 0);
        std::vector<uint64_t> upper((vocab.size() + 63) / 64, 0);
        size_t grouped = 0;
        int32_t entry_record[GROUP];
        std::string_view words[GROUP];
        int experts[GROUP];
        // The entries (each with its first copied record) whose letters are
        // not yet read; their string objects are being fetched.
        size_t fetching = 0;
        int32_t fetch_record[GROUP];
        int32_t fetch_index[GROUP];
        const auto look_up_group = [&]() {
            const size_t n = grouped;
            grouped = 0;
            if (n == 0) return true;
            if (vocab_keys_of_call == nullptr) vocab_keys_of_call = &vocab_keys(vocab_to_idx);
            actual_experts_of_entries(*vocab_keys_of_call, words, n, expert_size, experts);
            for (size_t i = 0; i < n; ++i) {
                const auto r = static_cast<size_t>(entry_record[i]);
                if (experts[i] != summaries[r].expert) return false;
                // The record's expert is its entry's own: the entry is settled.
                const auto g = static_cast<size_t>(summaries[r].vocab_index);
                if (settled_bits != nullptr) settled_bits[g / 64] |= uint64_t{1} << (g % 64);
            }
            return true;
        };
        const auto sort_fetched = [&]() {
            for (size_t i = 0; i < fetching; ++i) {
                const auto g = static_cast<size_t>(fetch_index[i]);
                const std::string& entry = vocab[g];
                if (has_ascii_upper(entry)) {
                    upper[g / 64] |= uint64_t{1} << (g % 64);
                } else {
                    entry_record[grouped] = fetch_record[i];
                    words[grouped++] = entry;
                    if (grouped == GROUP && !look_up_group()) return false;
                }
            }
            fetching = 0;
            return true;
        };
        // The copied records the second round may need: literals, and
        // records of entries not settled by earlier calls (a settled entry
        // has no upper-case letter).
        std::vector<int32_t> second_round;
        const size_t record_count = summaries.count;
        for (size_t r = 0; r < record_count; ++r) {
            if (!summaries[r].copied) continue;
            const int32_t g = summaries[r].vocab_index;
            if (g < 0) {
                second_round.push_back(static_cast<int32_t>(r));
                continue;
            }
            const size_t at = static_cast<size_t>(g) / 64;
            const uint64_t bit = uint64_t{1} << (static_cast<size_t>(g) % 64);
            if (settled_bits != nullptr && (settled_bits[at] & bit) != 0) continue;
            second_round.push_back(static_cast<int32_t>(r));
            if ((seen[at] & bit) != 0) continue;
            seen[at] |= bit;
            __builtin_prefetch(&vocab[static_cast<size_t>(g)]);
            fetch_record[fetching] = static_cast<int32_t>(r);
            fetch_index[fetching++] = g;
            if (fetching == GROUP && !sort_fetched()) return false;
        }
        if (!sort_fetched() || !look_up_group()) return false;
        for (const int32_t copied : second_round) {
            const auto r = static_cast<size_t>(copied);
            const int32_t g = summaries[r].vocab_index;
            if (g >= 0 && (upper[static_cast<size_t>(g) / 64] & (uint64_t{1} << (static_cast<size_t>(g) % 64))) == 0)
                continue;
            if (copied_experts.expert_of(arena.data(), summaries[r], vocab_to_idx, expert_size) != summaries[r].expert)
                return false;
        }
        return true;
    }

    // Reads the local index and casing of a word of `expert` and appends the
    // cased vocabulary entry to the arena; returns the entry's index.
    template <AnyDecodeCursor C>
    [[gnu::always_inline]] int32_t append_vocabulary_word(C& c, int expert) {
        const int local_idx = read_number(c, m.local_idx_bits);
        const int64_t global_idx = static_cast<int64_t>(expert) * expert_size + local_idx;
        if (local_idx >= expert_size || global_idx >= vocab_size)
            corrupt("vocabulary index out of range");
        const auto g = static_cast<size_t>(global_idx);
        const char* bytes;
        size_t size;
        bool has_letter;
        if (entry_starts != nullptr) {
            bytes = entry_bytes + entry_starts[g];
            size = entry_starts[g + 1] - entry_starts[g];
            has_letter = ((entry_letters[g / 64] >> (g % 64)) & 1) != 0;
        } else {
            const std::string& entry = vocab[g];
            bytes = entry.data();
            size = entry.size();
            has_letter = has_ascii_letter(entry);
        }
        const int casing = has_letter ? read_symbol(c, m.casing) : 0;
        const size_t start = arena.count;
        arena.make_room(size);
        copy_word_bytes(arena.data() + start, bytes, size);
        arena.count += size;
        if (casing != 0) apply_casing(arena.data() + start, size, casing);
        return static_cast<int32_t>(global_idx);
    }
};

}  // namespace

namespace {

// decode_varint over `size` bytes at `data`.
uint64_t read_varint(const uint8_t* data, size_t size, size_t& ptr) {
    uint64_t val = 0;
    unsigned shift = 0;
    while (ptr < size) {
        const uint8_t b = data[ptr++];
        if (shift < 64) val |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) break;
        if (shift < 64) shift += 7;
    }
    return val;
}

}  // namespace

std::string decompress_adaptive_moe(const std::vector<uint8_t>& packed_bytes, const std::vector<std::string>& vocab,
                                    const WordIndex& vocab_to_idx, const TransitionMatrix& initial_matrix,
                                    int expert_count, int expert_size, bool unused) {
    return decompress_adaptive_moe(packed_bytes.data(), packed_bytes.size(), vocab, vocab_to_idx, initial_matrix,
                                   expert_count, expert_size, unused);
}

namespace {

// decompress_adaptive_moe, with `cache` (when not null) used and added to.
std::string decompress_stream(const uint8_t* packed_data, size_t packed_size, const std::vector<std::string>& vocab,
                              const WordIndex& vocab_to_idx, const TransitionMatrix& initial_matrix, int expert_count,
                              int expert_size, VocabularyCache* cache) {
    if (packed_size == 0) return std::string();
    check_geometry(initial_matrix, expert_count, expert_size);

    size_t ptr = 0;
    const uint64_t count_field = read_varint(packed_data, packed_size, ptr);
    const uint64_t lead_field = read_varint(packed_data, packed_size, ptr);
    // Counts are written from 32-bit values; anything wider is damage.
    if (count_field > UINT32_MAX || lead_field > UINT32_MAX) corrupt("header value out of range");
    const int32_t word_count = static_cast<int32_t>(count_field);
    const int32_t lead_len = static_cast<int32_t>(lead_field);
    if (lead_len < 0) throw std::length_error("basic_string::_M_create");
    if (static_cast<size_t>(lead_len) > packed_size - ptr)
        throw std::length_error("cannot create std::vector larger than max_size()");
    if (word_count < 0) throw std::length_error("vector::reserve");

    std::string leading_ws(reinterpret_cast<const char*>(packed_data) + ptr, static_cast<size_t>(lead_len));
    ptr += static_cast<size_t>(lead_len);
    // No tokens: the text is its leading whitespace, whatever follows.
    if (word_count == 0) return leading_ws;

    const uint8_t* payload = packed_data + ptr;
    const size_t payload_size = packed_size - ptr;
    if (payload_size == 0 || payload[0] == 0 || payload[0] > 8) corrupt("bad payload header");

    // First with guessed experts. The result (text or error) stands when the
    // guesses that copies used were right; otherwise the stream is decoded
    // again, working every expert out.
    std::optional<TokenDecoder> dec;
    dec.emplace(leading_ws, payload, payload_size, vocab, vocab_to_idx, initial_matrix, expert_count, expert_size, word_count,
                true);
    if (cache != nullptr) dec->use_cache(*cache);
    bool guesses_hold = false;
    try {
        dec->decode_all();
        guesses_hold = dec->guesses_hold();
    } catch (const std::invalid_argument&) {
        if (dec->guesses_hold()) throw;
    }
    if (!guesses_hold) {
        dec.emplace(leading_ws, payload, payload_size, vocab, vocab_to_idx, initial_matrix, expert_count, expert_size, word_count,
                    false);
        if (cache != nullptr) dec->use_cache(*cache);
        dec->decode_all();
    }

    return std::string(dec->out.data(), dec->out.size());
}

}  // namespace

std::string decompress_adaptive_moe(const uint8_t* packed_data, size_t packed_size,
                                    const std::vector<std::string>& vocab, const WordIndex& vocab_to_idx,
                                    const TransitionMatrix& initial_matrix, int expert_count, int expert_size,
                                    bool /*unused*/) {
    return decompress_stream(packed_data, packed_size, vocab, vocab_to_idx, initial_matrix, expert_count, expert_size,
                             nullptr);
}

namespace {

// Makes `cache` the empty cache of `vocab`, `vocab_to_idx` and `expert_size`,
// with its table of the entries' bytes: the build's when `vocab` is the
// vocabulary of the embedded word list, else a copy.
void start_cache(VocabularyCache& cache, const std::vector<std::string>& vocab, const WordIndex& vocab_to_idx,
                 int expert_size) {
    cache = VocabularyCache{};
    cache.vocab = &vocab;
    cache.vocab_to_idx = &vocab_to_idx;
    cache.vocab_size = vocab.size();
    cache.map_size = vocab_to_idx.size();
    cache.expert_size = expert_size;
    cache.settled.assign((vocab.size() + 63) / 64, 0);
    const CompiledVocabulary* compiled = compiled_vocabulary();
    if (compiled != nullptr && is_compiled_vocabulary(*compiled, vocab)) {
        cache.built_bytes = compiled->keys.key_set.bytes.data();
        cache.built_starts = compiled->keys.key_set.starts.data();
    } else {
        cache.own_starts.reserve(vocab.size() + 1);
        cache.own_starts.push_back(0);
        for (const std::string& entry : vocab) {
            // Positions are 32-bit: a vocabulary of 4 GiB of bytes or more
            // keeps reading its string objects.
            if (entry.size() > UINT32_MAX - cache.own_bytes.size()) {
                cache.own_bytes.clear();
                cache.own_starts.clear();
                break;
            }
            cache.own_bytes += entry;
            cache.own_starts.push_back(static_cast<uint32_t>(cache.own_bytes.size()));
        }
    }
    cache.entry_letters.assign((vocab.size() + 63) / 64, 0);
    for (size_t g = 0; g < vocab.size(); ++g)
        if (has_ascii_letter(vocab[g])) cache.entry_letters[g / 64] |= uint64_t{1} << (g % 64);
}

}  // namespace

std::string decompress_adaptive_moe(const uint8_t* packed_data, size_t packed_size,
                                    const std::vector<std::string>& vocab, const WordIndex& vocab_to_idx,
                                    const TransitionMatrix& initial_matrix, int expert_count, int expert_size,
                                    VocabularyCache& cache) {
    const bool same = cache.vocab == &vocab && cache.vocab_to_idx == &vocab_to_idx &&
                      cache.vocab_size == vocab.size() && cache.map_size == vocab_to_idx.size() &&
                      cache.expert_size == expert_size;
    if (!same) start_cache(cache, vocab, vocab_to_idx, expert_size);
    return decompress_stream(packed_data, packed_size, vocab, vocab_to_idx, initial_matrix, expert_count, expert_size,
                             &cache);
}
