// The vocabulary: a fixed list of lower-case words, phrases and affixes, cut
// into equal blocks ("experts"), with its word-to-index map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Hash that lets the word map be searched with a string_view, so lookups of
// slices of a text build no temporary strings.
struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Hash of the vocabulary map. Keys are short (most under 8 bytes), so the
// hash works in registers: 8-byte units mixed by multiplication, and a last
// unit of under 8 bytes read as two overlapping 4-byte loads (4 to 8 bytes)
// or as its first, middle and last bytes (1 to 3 bytes), which together hold
// every byte; the length seeds the state, so strings of different lengths
// whose bytes read alike still differ. A final multiply-xorshift spreads the
// bits, as the map takes the hash modulo a prime bucket count.
//
// The call operator is deliberately not noexcept: the standard library used
// here (libstdc++) then stores each key's hash in its node. Building the map
// (63,040 keys, on every process start) is then about a third faster: finding
// a key's place in a bucket compares stored hashes instead of hashing the
// keys already there, and a node's bucket is known without hashing its key
// again. Lookups compare the stored hash before the bytes. The node stays in
// the same 64-byte allocator block either way.
struct WordIndexHash {
    using is_transparent = void;
    static uint64_t load_8(const char* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    static uint64_t load_4(const char* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    size_t operator()(std::string_view s) const {
        constexpr uint64_t K = 0x9E3779B97F4A7C15ULL;
        const char* p = s.data();
        size_t n = s.size();
        uint64_t h = (n + 1) * K;
        for (; n > 8; p += 8, n -= 8) {
            h = (h ^ load_8(p)) * K;
            h ^= h >> 29;
        }
        uint64_t last = 0;
        if (n >= 4) {
            last = load_4(p) | (load_4(p + n - 4) << 32);
        } else if (n > 0) {
            last = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
                   static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
                   static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
        }
        h = (h ^ last) * K;
        h ^= h >> 32;
        h *= 0xff51afd7ed558ccdULL;
        return h ^ (h >> 29);
    }
};

// Memory for the nodes of one large map that is filled once and then only
// read: blocks of BLOCK_BYTES (or one larger block for a larger request),
// handed out front to back. The vocabulary map has 63,040 nodes; taking each
// from the C allocator costs more than building the rest of the map, and its
// blocks are larger than the nodes (64 bytes for 56).
//
// A block of HUGE_PAGE_BYTES or more (as arena_reserve makes for a whole
// map) is aligned to HUGE_PAGE_BYTES, and the kernel is advised to back the
// huge pages it fills with huge pages: fresh memory costs a page fault per
// page touched, and the vocabulary map fills about 4 MiB, a thousand small
// pages or two huge ones.
struct NodeArena {
    static constexpr size_t BLOCK_BYTES = size_t{1} << 20;
    static constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;
    struct FreeBlock {
        void operator()(std::byte* p) const { std::free(p); }
    };
    std::vector<std::unique_ptr<std::byte[], FreeBlock>> blocks;
    std::byte* next = nullptr;
    size_t left = 0;
};

// `bytes` bytes from the start of a new block of the arena, which becomes
// its current block.
void* arena_allocate_in_new_block(NodeArena& arena, size_t bytes);

// Starts a new block of at least `bytes` bytes, so that the next requests,
// up to that many bytes in all, come from one block.
void arena_reserve(NodeArena& arena, size_t bytes);

// `bytes` bytes aligned to `align` (a power of two, at most the alignment of
// operator new) from the arena, starting a new block when the current one
// has too little room left. Inline: a map takes one node per entry from
// here, and the usual case is a few additions. The padding that aligns
// `next` comes first: -next, taken modulo align, is the distance to the next
// multiple of align.
inline void* arena_allocate(NodeArena& arena, size_t bytes, size_t align) {
    const size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(arena.next)) & (align - 1);
    if (arena.next == nullptr || pad + bytes > arena.left) return arena_allocate_in_new_block(arena, bytes);
    void* p = arena.next + pad;
    arena.next += pad + bytes;
    arena.left -= pad + bytes;
    return p;
}

// Allocator of a map whose memory comes from a shared NodeArena: memory is
// only given back when the arena goes, with the last map holding it, so
// erasing nodes frees nothing. Without an arena (the default, as in any map
// built by hand) it uses operator new and delete. A copy of a map uses
// operator new and delete; moving or swapping maps moves their arenas along.
template <class T>
struct ArenaAllocator {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    std::shared_ptr<NodeArena> arena;

    ArenaAllocator() = default;
    explicit ArenaAllocator(std::shared_ptr<NodeArena> a) : arena(std::move(a)) {}
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}

    T* allocate(size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (!arena) return static_cast<T*>(::operator new(n * sizeof(T)));
        return static_cast<T*>(arena_allocate(*arena, n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, size_t) {
        if (!arena) ::operator delete(p);
    }
    ArenaAllocator select_on_container_copy_construction() const { return ArenaAllocator(); }
    template <class U>
    bool operator==(const ArenaAllocator<U>& other) const {
        return arena == other.arena;
    }
};

// Map from a lower-case entry to its global index in the vocabulary.
using WordIndex = std::unordered_map<std::string, int, WordIndexHash, std::equal_to<>,
                                     ArenaAllocator<std::pair<const std::string, int>>>;

struct VocabData {
    std::vector<std::string> vocab;
    WordIndex vocab_to_idx;
    int expert_count = 0;
    int expert_size = 0;
};

// Builds the vocabulary from the word-list file at `filepath`, or from the
// embedded word list when that file cannot be opened (the empty path never
// opens). Writes its progress lines to standard error.
VocabData load_and_partition_wordlist(const std::string& filepath);
