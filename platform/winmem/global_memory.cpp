// global_memory.cpp - movable memory blocks named by 32-bit handles (the GlobalAlloc family).
//
// Owns the process-wide handle table, the storage of every block, the pool of idle storage, the
// LRU list of discard candidates and the allocation fail switch. One mutex guards all of it.
//
// A handle is (generation << 24) | (slot index + 1). Freeing a block bumps its slot's 8-bit
// generation, so the old handle no longer matches and is refused. Freed slots are reused in
// first-in first-out order, which puts as many frees as possible between two uses of a slot.
//
// Sizes. A block has a request (what the caller asked for), a heap size (the request rounded up
// to the 16-byte granule; what GlobalSize reports and what callers account with) and a capacity
// (the storage actually behind it). The address of a locked block never changes, so a locked
// block can only be re-sized inside its capacity; capacities are chosen so that this nearly
// always works:
//   - small blocks (request up to kSmallMax) live on the C heap with a power-of-two capacity;
//   - larger blocks get page-aligned storage of at least kPieceSize bytes (physical pages are
//     only used once touched). Storage of exactly kPieceSize, which serves every page block, is
//     a piece carved from a chunk mapping of kChunkPieces pieces; larger storage is a private
//     anonymous mapping of its own, which can try to extend in place when it is exhausted.
//
// The pool. Mapped storage that a free, a discard or a move gives up is not unmapped: it goes
// into the pool by size class (pieces on one stack, own mappings by power-of-two capacity) and
// the next request of its class takes it back, most recently pooled first, so that its pages are
// still resident and need neither a new mapping nor page faults. Each storage remembers how far
// it was ever touched; when it is handed out again, what a caller can see is zeroed. The pool's
// idle resident bytes are bounded: when they pass the idle cap (by default a quarter of the
// discard cap, from 1 MiB to 16 MiB), the whole pool is handed back to the system in bulk (chunks
// whose pieces are all idle and own mappings are unmapped, the other idle pieces dropped with
// MADV_DONTNEED, adjacent ones in one call), so that the resident set stays near what the live
// blocks use. Storage handed out has the pages of its request that it never touched faulted in
// at once (MADV_POPULATE_WRITE). Storage handed out for a request of less than half what it has
// touched drops the rest, and so does a block that shrinks below half of it, so a live block
// keeps at most twice its size resident. Under AddressSanitizer pooled storage is poisoned, so a
// use after free still reports.
//
// Keeping. A closing session frees every block it has at once, often far more than the idle cap:
// handing that back would cost the close a munmap of all of it, and the next session the page
// faults of taking it again. Frees between WMKeepIdle(1) and WMKeepIdle(0) therefore keep what
// they give up in the pool, up to what the discard cap leaves beside the clean blocks cached for
// live sessions (lruBytes), so that kept storage and that cache together stay within the one cap
// a caller sets; what the pool holds above its idle cap when the window ends is its kept
// allowance. Blocks made afterwards take that storage back first, and the allowance shrinks with
// what they take: a free outside a window hands back the whole pool only when it passes the idle
// cap plus what is left of the allowance, so storage that a later session takes and frees again
// in its work is bounded as before. The next window hands back at its start whatever is idle
// above the idle cap (kept storage no block took), as VMSetDiscardCap does at once. Windows of
// several threads nest: the first begin and the last end count.
//
// Invariants:
//  1. A slot is live exactly when some handle with its current generation is valid.
//  2. A live block has storage exactly when it is neither discarded nor of request 0.
//  3. Bytes between the request and the capacity are zero whenever the request grows: growth
//     zero-fills the new part, so a re-sized block never shows stale bytes.
//  4. For mapped storage, every byte at or past its touched mark reads as zero (it is untouched,
//     or was released with MADV_DONTNEED); touched is a multiple of the page size, at least
//     round_up(request, page) while the storage backs a block, and at most its capacity.
//  5. A block is in the LRU list exactly when it is live, discardable, not discarded, unlocked
//     and has storage; lruBytes is the sum of the heap sizes of the blocks in the list.
//  6. After every public call lruBytes <= the discard cap: the head of the list (least recently
//     unlocked or made discardable) is discarded first.
//  7. A discarded block has no storage and a lock count of 0 (only unlocked blocks are
//     discarded, and a discarded block cannot be locked).
//  8. Mapped storage is either behind exactly one live block or in the pool, never both. A
//     chunk's idle count is the number of its pieces in the pool; poolTouched is the sum of the
//     touched marks of the pooled storage and, after every public call, <= the idle cap plus the
//     kept allowance outside a keep window, and inside one <= the larger of the idle cap and
//     the discard cap less lruBytes.
//  9. The kept allowance is at most what the pool holds above the idle cap: it is set to that
//     when the last keep window ends, lowered with it whenever a block takes pooled storage, and
//     0 once the pool has been handed back; nothing raises it outside a window.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "winmem/winmem.h"

#if defined(__SANITIZE_ADDRESS__)
#define WM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WM_ASAN 1
#endif
#endif
#ifdef WM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kIndexBits = 24;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kMaxSlots = kIndexMask;        // index + 1 must fit 24 bits
constexpr uint32_t kGranule = 16;                 // heap granule reported by GlobalSize
constexpr uint32_t kMaxRequest = 0xFFFFFFF0u;     // largest request whose heap size fits 32 bits
constexpr uint32_t kSmallMax = 1024;              // larger requests get mapped storage
constexpr size_t kPieceSize = size_t{64} << 10;   // least mapped capacity; every page fits
constexpr uint32_t kChunkPieces = 32;             // pieces carved from one chunk mapping
constexpr size_t kChunkSize = kPieceSize * kChunkPieces;
constexpr int kClasses = 64;                      // own mappings by log2 of their capacity
constexpr size_t kMaxPooledMappings = 64;         // own mappings kept idle at most
constexpr uint64_t kFallbackCap = uint64_t{256} << 20;
constexpr uint64_t kIdleCapMin = uint64_t{1} << 20;  // the automatic idle cap: a quarter of
constexpr uint64_t kIdleCapMax = uint64_t{16} << 20; // the discard cap, within these bounds
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14 on: faults a range in, writable, in one call
#endif

uint64_t HeapSize(uint32_t request) {
    return (uint64_t{request} + (kGranule - 1)) & ~uint64_t{kGranule - 1};
}

size_t PageSize() {
    static const size_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<size_t>(p) : size_t{4096};
    }();
    return page;
}

size_t RoundUp(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

size_t PowerOfTwoAtLeast(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

int Log2(size_t powerOfTwo) {
    int n = 0;
    while ((size_t{1} << n) < powerOfTwo) ++n;
    return n;
}

// Pooled storage may not be read or written: under AddressSanitizer it is poisoned while idle.
void Poison(void* p, size_t n) {
#ifdef WM_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

void Unpoison(void* p, size_t n) {
#ifdef WM_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// The storage behind a block: a C heap allocation, a piece of a chunk, or a private anonymous
// mapping of its own.
struct Storage {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    size_t touched = 0;      // mapped storage: every byte from here on reads as zero
    uint32_t chunk = kNone;  // the chunk of a piece; kNone for an own mapping or heap storage
    bool mapped = false;
};

// A mapping carved into kChunkPieces pieces of kPieceSize bytes.
struct Chunk {
    uint8_t* base = nullptr;  // null: the entry is free for the next chunk
    uint32_t idle = 0;        // pieces of it in the pool
};

// Idle mapped storage, handed out again before the system is asked for more.
struct Pool {
    std::vector<Chunk> chunks;
    std::vector<uint32_t> freeChunks;  // entries of chunks with no mapping
    size_t mappedChunks = 0;
    std::vector<Storage> pieces;       // a stack: the most recently pooled piece on top
    std::vector<Storage> mappings[kClasses];
    size_t mappingCount = 0;
    uint64_t touched = 0;  // sum of the touched marks of everything pooled
    uint64_t idleCap = 0;  // 0: follows the discard cap
    uint64_t kept = 0;     // the kept allowance: idle bytes held above the idle cap
    uint32_t keepDepth = 0;  // keep windows open (WMKeepIdle)
};

struct Entry {
    Storage mem;
    uint32_t request = 0;
    uint32_t locks = 0;
    uint32_t prev = kNone;  // LRU links, or the free-slot chain (next only) while not live
    uint32_t next = kNone;
    uint8_t generation = 0;
    bool live = false;
    bool discardable = false;
    bool discarded = false;
    bool inLru = false;
};

struct State {
    std::mutex mu;
    std::vector<Entry> entries;
    uint32_t freeHead = kNone;  // FIFO of free slots, chained through Entry::next
    uint32_t freeTail = kNone;
    uint32_t liveCount = 0;
    uint32_t lruHead = kNone;  // least recently queued
    uint32_t lruTail = kNone;  // most recently queued
    uint64_t lruBytes = 0;
    uint64_t cap = 0;  // 0: the default
    Pool pool;
#ifdef ZOVIR32_TEST_HOOKS
    uint32_t failNth = 0;
    uint32_t failSeen = 0;
    bool failPersistent = false;
#endif
};

// Never destroyed: blocks may be used from other libraries' exit paths.
State& S() {
    static State* state = new State;
    return *state;
}

uint64_t DefaultCap() {
    static const uint64_t cap = [] {
        long pages = sysconf(_SC_PHYS_PAGES);
        long page = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) return kFallbackCap;
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 8;
    }();
    return cap;
}

// REQUIRES: s.mu is held (for every function below taking a State).
uint64_t EffectiveCap(const State& s) {
    return s.cap != 0 ? s.cap : DefaultCap();
}

uint32_t MakeHandle(uint32_t index, uint8_t generation) {
    return (uint32_t{generation} << kIndexBits) | (index + 1);
}

// The live entry's index for h, or kNone.
uint32_t Find(const State& s, HGLOBAL h) {
    uint32_t low = h & kIndexMask;
    if (low == 0) return kNone;
    uint32_t index = low - 1;
    if (index >= s.entries.size()) return kNone;
    const Entry& e = s.entries[index];
    if (!e.live || e.generation != (h >> kIndexBits)) return kNone;
    return index;
}

// ---- storage and its pool ----
// REQUIRES: s.mu is held.

// A caller that bounds the cache of clean pages with a small discard cap bounds the pool too.
uint64_t IdleCap(const State& s) {
    if (s.pool.idleCap != 0) return s.pool.idleCap;
    return std::clamp(EffectiveCap(s) / 4, kIdleCapMin, kIdleCapMax);
}

// The most touched bytes the pool may hold idle now (invariant 8).
uint64_t PoolBound(const State& s) {
    if (s.pool.keepDepth > 0) {
        const uint64_t cap = EffectiveCap(s);
        return std::max(IdleCap(s), cap - std::min(cap, s.lruBytes));
    }
    return IdleCap(s) + s.pool.kept;
}

// The kept allowance, at most what the pool holds above the idle cap (invariant 9).
void LowerKept(State& s) {
    Pool& pool = s.pool;
    const uint64_t idleCap = IdleCap(s);
    pool.kept = std::min(pool.kept, pool.touched > idleCap ? pool.touched - idleCap : 0);
}

// Hands every pooled storage back to the system: own mappings and chunks whose pieces are all
// idle are unmapped, the remaining idle pieces are dropped with MADV_DONTNEED, runs of adjacent
// pieces in one call. Afterwards nothing pooled is resident.
void TrimPool(State& s) {
    Pool& pool = s.pool;
    for (std::vector<Storage>& list : pool.mappings) {
        for (Storage& m : list) {
            Unpoison(m.data, m.capacity);
            munmap(m.data, m.capacity);
        }
        list.clear();
    }
    pool.mappingCount = 0;

    std::vector<Storage>& pieces = pool.pieces;
    std::sort(pieces.begin(), pieces.end(),
              [](const Storage& a, const Storage& b) { return a.data < b.data; });
    size_t kept = 0;
    for (const Storage& piece : pieces) {
        Chunk& c = pool.chunks[piece.chunk];
        if (c.idle == kChunkPieces) continue;  // the whole chunk goes below
        pieces[kept++] = piece;
    }
    for (uint32_t i = 0; i < pool.chunks.size(); ++i) {
        Chunk& c = pool.chunks[i];
        if (c.base == nullptr || c.idle != kChunkPieces) continue;
        Unpoison(c.base, kChunkSize);
        munmap(c.base, kChunkSize);
        c = Chunk{};
        --pool.mappedChunks;
        pool.freeChunks.push_back(i);  // never allocates: room for every entry is reserved
    }
    pieces.resize(kept);

    // Runs of adjacent pieces, skipping those never touched; the chunks under a run are all
    // mapped, so one call covers it even where two chunks happen to be neighbours.
    size_t i = 0;
    while (i < pieces.size()) {
        if (pieces[i].touched == 0) {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < pieces.size() && pieces[j].data == pieces[j - 1].data + kPieceSize) ++j;
        madvise(pieces[i].data, size_t{j - i} * kPieceSize, MADV_DONTNEED);
        for (size_t k = i; k < j; ++k) pieces[k].touched = 0;
        i = j;
    }
    // Most recently pooled on top is lost by the sort; with nothing resident any order serves.
    pool.touched = 0;
    pool.kept = 0;
}

// Puts mapped storage into the pool, or frees heap storage; s becomes empty.
void ReleaseStorage(State& s, Storage& m) {
    if (m.data == nullptr) {
        m = Storage{};
        return;
    }
    if (!m.mapped) {
        free(m.data);
        m = Storage{};
        return;
    }
    Pool& pool = s.pool;
    bool pooled = true;
    if (m.chunk != kNone) {
        pool.pieces.push_back(m);  // never allocates: room for every piece is reserved
        ++pool.chunks[m.chunk].idle;
    } else {
        try {
            pooled = pool.mappingCount < kMaxPooledMappings;
            if (pooled) pool.mappings[Log2(m.capacity)].push_back(m);
        } catch (const std::bad_alloc&) {
            pooled = false;
        }
        if (pooled) ++pool.mappingCount;
    }
    if (pooled) {
        Poison(m.data, m.capacity);
        pool.touched += m.touched;
        if (pool.touched > PoolBound(s)) TrimPool(s);
    } else {
        munmap(m.data, m.capacity);
    }
    m = Storage{};
}

// A new chunk: one piece of it is returned, the others go into the pool. data is null when
// the system refuses.
Storage CarvePiece(State& s) {
    Pool& pool = s.pool;
    Storage piece;
    uint32_t index;
    try {
        if (pool.freeChunks.empty()) {
            pool.chunks.emplace_back();
            pool.freeChunks.push_back(static_cast<uint32_t>(pool.chunks.size() - 1));
        }
        // Room for every entry, so that a trim can list the chunks it unmaps without failing.
        pool.freeChunks.reserve(pool.chunks.size());
        // Room for every piece of every chunk, so that pooling a piece never fails.
        pool.pieces.reserve((pool.mappedChunks + 1) * kChunkPieces);
    } catch (const std::bad_alloc&) {
        return piece;
    }
    index = pool.freeChunks.back();
    void* p = mmap(nullptr, kChunkSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return piece;
    pool.freeChunks.pop_back();
    ++pool.mappedChunks;
    Chunk& c = pool.chunks[index];
    c.base = static_cast<uint8_t*>(p);
    c.idle = kChunkPieces - 1;
    // Pushed from the top of the chunk down, so that pieces are then taken in address order.
    for (uint32_t k = kChunkPieces - 1; k >= 1; --k) {
        Storage idle;
        idle.data = c.base + size_t{k} * kPieceSize;
        idle.capacity = kPieceSize;
        idle.chunk = index;
        idle.mapped = true;
        Poison(idle.data, idle.capacity);
        pool.pieces.push_back(idle);
    }
    piece.data = c.base;
    piece.capacity = kPieceSize;
    piece.chunk = index;
    piece.mapped = true;
    return piece;
}

// Mapped storage of capacity bytes, taken from the pool when it holds some; its touched bytes
// are still as the last user left them. data is null when the system refuses.
Storage TakeMapped(State& s, size_t capacity) {
    Pool& pool = s.pool;
    Storage m;
    if (capacity == kPieceSize) {
        if (pool.pieces.empty()) return CarvePiece(s);
        m = pool.pieces.back();
        pool.pieces.pop_back();
        --pool.chunks[m.chunk].idle;
    } else {
        std::vector<Storage>& list = pool.mappings[Log2(capacity)];
        if (list.empty()) {
            void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) return m;
            m.data = static_cast<uint8_t*>(p);
            m.capacity = capacity;
            m.mapped = true;
            return m;
        }
        m = list.back();
        list.pop_back();
        --pool.mappingCount;
    }
    pool.touched -= m.touched;
    LowerKept(s);  // what a block takes of the kept storage is no longer kept
    Unpoison(m.data, m.capacity);
    return m;
}

// Fresh zero-filled storage for request bytes; data is null when the system refuses.
// REQUIRES: 0 < request <= kMaxRequest.
Storage AllocateStorage(State& s, uint32_t request) {
    Storage m;
    if (request <= kSmallMax) {
        size_t capacity = PowerOfTwoAtLeast(request < kGranule ? kGranule : request);
        m.data = static_cast<uint8_t*>(calloc(capacity, 1));
        if (m.data != nullptr) m.capacity = capacity;
        return m;
    }
    size_t capacity = PowerOfTwoAtLeast(RoundUp(request, PageSize()));
    if (capacity < kPieceSize) capacity = kPieceSize;
    m = TakeMapped(s, capacity);
    if (m.data == nullptr) return m;
    // What the caller may see, its whole heap size, must read as zero; past touched it does.
    size_t visible = static_cast<size_t>(HeapSize(request));
    memset(m.data, 0, std::min(visible, m.touched));
    // Storage touched far beyond the request keeps at most as many resident bytes again, so
    // that a block's resident size stays near the size the budget counts.
    size_t need = RoundUp(request, PageSize());
    if (m.touched > 2 * need) {
        madvise(m.data + need, m.touched - need, MADV_DONTNEED);
        m.touched = need;
    }
    // The pages the caller can see and has yet to touch are faulted in with one call, which
    // costs less than a fault for each page as the caller fills them (a page read in, a page a
    // split copies into). A kernel without the call refuses it, and they fault in as before.
    if (m.touched < need) madvise(m.data + m.touched, need - m.touched, kPopulateWrite);
    m.touched = std::max(m.touched, need);
    return m;
}

// Tries to make room for request bytes without moving the storage. Own mappings are extended
// in place when the address space after them is free; pieces have their neighbours there.
bool GrowInPlace(Storage& m, uint32_t request) {
    if (request <= m.capacity) return true;
    if (!m.mapped || m.chunk != kNone) return false;
    size_t capacity = PowerOfTwoAtLeast(RoundUp(request, PageSize()));
    void* p = mremap(m.data, m.capacity, capacity, 0);
    if (p == MAP_FAILED) return false;
    m.capacity = capacity;
    return true;
}

// An allocation or re-size that the test switch makes fail; the shipped layer has no switch.
#ifdef ZOVIR32_TEST_HOOKS
bool ShouldFail(State& s) {
    if (s.failNth == 0) return false;
    if (s.failSeen < 0xFFFFFFFFu) ++s.failSeen;
    return s.failSeen == s.failNth || (s.failPersistent && s.failSeen > s.failNth);
}
#else
bool ShouldFail(State&) { return false; }
#endif

void LruRemove(State& s, uint32_t i) {
    Entry& e = s.entries[i];
    if (!e.inLru) return;
    if (e.prev == kNone) {
        s.lruHead = e.next;
    } else {
        s.entries[e.prev].next = e.next;
    }
    if (e.next == kNone) {
        s.lruTail = e.prev;
    } else {
        s.entries[e.next].prev = e.prev;
    }
    e.prev = e.next = kNone;
    e.inLru = false;
    s.lruBytes -= HeapSize(e.request);
}

void LruAppend(State& s, uint32_t i) {
    Entry& e = s.entries[i];
    e.prev = s.lruTail;
    e.next = kNone;
    if (s.lruTail == kNone) {
        s.lruHead = i;
    } else {
        s.entries[s.lruTail].next = i;
    }
    s.lruTail = i;
    e.inLru = true;
    s.lruBytes += HeapSize(e.request);
}

bool IsCandidate(const Entry& e) {
    return e.live && e.discardable && !e.discarded && e.locks == 0 && e.mem.data != nullptr;
}

// Frees the storage of an unlocked block and marks it discarded; the handle stays valid.
void Discard(State& s, uint32_t i) {
    LruRemove(s, i);
    Entry& e = s.entries[i];
    ReleaseStorage(s, e.mem);
    e.discarded = true;
}

// Discards from the LRU head until the candidates fit the cap.
void EnforceCap(State& s) {
    uint64_t cap = EffectiveCap(s);
    while (s.lruBytes > cap && s.lruHead != kNone) Discard(s, s.lruHead);
}

// Brings entry i's LRU membership in line with invariant 5; with toTail a block that is
// already queued moves to the tail. Then applies the cap.
void Sync(State& s, uint32_t i, bool toTail) {
    Entry& e = s.entries[i];
    bool candidate = IsCandidate(e);
    if (e.inLru && (!candidate || toTail)) LruRemove(s, i);
    if (candidate && !e.inLru) LruAppend(s, i);
    EnforceCap(s);
}

// A free slot index (its entry reset, generation kept), or kNone when the table is full or
// cannot grow.
uint32_t TakeSlot(State& s) {
    if (s.freeHead != kNone) {
        uint32_t i = s.freeHead;
        s.freeHead = s.entries[i].next;
        if (s.freeHead == kNone) s.freeTail = kNone;
        s.entries[i].next = kNone;
        return i;
    }
    if (s.entries.size() >= kMaxSlots) return kNone;
    try {
        s.entries.emplace_back();
    } catch (const std::bad_alloc&) {
        return kNone;
    }
    return static_cast<uint32_t>(s.entries.size() - 1);
}

void PutSlot(State& s, uint32_t i) {
    Entry& e = s.entries[i];
    uint8_t generation = e.generation;
    e = Entry{};
    e.generation = generation;
    if (s.freeTail == kNone) {
        s.freeHead = i;
    } else {
        s.entries[s.freeTail].next = i;
    }
    s.freeTail = i;
}

// Re-sizes the storage of live entry i to request bytes keeping its contents.
// REQUIRES: entry i has storage; 0 < request <= kMaxRequest.
bool Resize(State& s, Entry& e, uint32_t request) {
    uint32_t old = e.request;
    if (GrowInPlace(e.mem, request)) {
        if (request > old) {
            // The whole new heap size becomes visible. Past the touched mark mapped storage
            // reads as zero already (invariant 4); below it, bytes may be a former user's.
            size_t end = static_cast<size_t>(HeapSize(request));
            if (e.mem.mapped) {
                end = std::min(end, e.mem.touched);
                e.mem.touched = std::max(e.mem.touched, RoundUp(request, PageSize()));
            }
            if (end > old) memset(e.mem.data + old, 0, end - old);
        } else if (e.mem.mapped) {
            // A block that shrinks keeps what it touched up to twice its new size, as storage
            // handed out again does: a page that loses records and gains them again then
            // neither gives its memory back nor faults it in anew. Past that the rest goes.
            size_t keep = RoundUp(request, PageSize());
            if (e.mem.touched > 2 * keep) {
                madvise(e.mem.data + keep, e.mem.touched - keep, MADV_DONTNEED);
                e.mem.touched = keep;
            }
        }
        e.request = request;
        return true;
    }
    if (e.locks != 0) return false;  // a locked block keeps its address
    Storage fresh = AllocateStorage(s, request);
    if (fresh.data == nullptr) return false;
    memcpy(fresh.data, e.mem.data, old < request ? old : request);
    ReleaseStorage(s, e.mem);
    e.mem = fresh;
    e.request = request;
    return true;
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(uint32_t flags, uint32_t bytes) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    if (ShouldFail(s) || bytes > kMaxRequest) return 0;
    uint32_t i = TakeSlot(s);
    if (i == kNone) return 0;
    Storage mem;
    if (bytes > 0) {
        mem = AllocateStorage(s, bytes);
        if (mem.data == nullptr) {
            PutSlot(s, i);
            return 0;
        }
    }
    Entry& e = s.entries[i];
    e.mem = mem;
    e.request = bytes;
    e.live = true;
    e.discardable = (flags & GMEM_DISCARDABLE) != 0;
    ++s.liveCount;
    HGLOBAL h = MakeHandle(i, e.generation);
    Sync(s, i, false);
    return h;
}

void* GlobalLock(HGLOBAL h) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    uint32_t i = Find(s, h);
    if (i == kNone) return nullptr;
    Entry& e = s.entries[i];
    if (e.discarded || e.mem.data == nullptr || e.locks == 0xFFFFFFFFu) return nullptr;
    ++e.locks;
    LruRemove(s, i);
    return e.mem.data;
}

int GlobalUnlock(HGLOBAL h) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    uint32_t i = Find(s, h);
    if (i == kNone) return 0;
    Entry& e = s.entries[i];
    if (e.locks == 0) return 0;
    if (--e.locks != 0) return 1;
    Sync(s, i, true);
    return 0;
}

HGLOBAL GlobalReAlloc(HGLOBAL h, uint32_t bytes, uint32_t flags) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    uint32_t i = Find(s, h);
    if (i == kNone) return 0;
    Entry& e = s.entries[i];
    if (flags & GMEM_MODIFY) {
        e.discardable = (flags & GMEM_DISCARDABLE) != 0;
        Sync(s, i, e.discardable);
        return h;
    }
    if (bytes == 0) {
        if (e.locks != 0) return 0;
        if (!e.discarded) Discard(s, i);
        return h;
    }
    if (ShouldFail(s) || bytes > kMaxRequest) return 0;
    if (e.mem.data == nullptr) {
        // Discarded, or of size 0: fresh zeroed memory. Such a block is never locked.
        Storage mem = AllocateStorage(s, bytes);
        if (mem.data == nullptr) return 0;
        e.mem = mem;
        e.request = bytes;
        e.discarded = false;
        Sync(s, i, true);
        return h;
    }
    uint64_t before = HeapSize(e.request);
    if (!Resize(s, e, bytes)) return 0;
    if (e.inLru) {
        // A queued block keeps its place; only its share of the total changes.
        s.lruBytes = s.lruBytes - before + HeapSize(e.request);
        EnforceCap(s);
    }
    return h;
}

uint32_t GlobalFlags(HGLOBAL h) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    uint32_t i = Find(s, h);
    if (i == kNone) return GMEM_INVALID_HANDLE;
    const Entry& e = s.entries[i];
    uint32_t flags = e.locks < GMEM_LOCKCOUNT ? e.locks : GMEM_LOCKCOUNT;
    if (e.discardable) flags |= GMEM_DISCARDABLE;
    if (e.discarded) flags |= GMEM_DISCARDED;
    return flags;
}

uint32_t GlobalSize(HGLOBAL h) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    uint32_t i = Find(s, h);
    if (i == kNone) return 0;
    const Entry& e = s.entries[i];
    if (e.discarded) return 0;
    return static_cast<uint32_t>(HeapSize(e.request));
}

HGLOBAL GlobalFree(HGLOBAL h) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    uint32_t i = Find(s, h);
    if (i == kNone) return h;
    LruRemove(s, i);
    Entry& e = s.entries[i];
    ReleaseStorage(s, e.mem);
    ++e.generation;
    PutSlot(s, i);
    --s.liveCount;
    return 0;
}

uint64_t VMSetDiscardCap(uint64_t bytes) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    uint64_t previous = EffectiveCap(s);
    s.cap = bytes;
    EnforceCap(s);
    if (s.pool.touched > IdleCap(s)) TrimPool(s);
    LowerKept(s);
    return previous;
}

void WMKeepIdle(int begin) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    Pool& pool = s.pool;
    if (begin) {
        // What the last window kept and no block has taken since goes back now.
        if (pool.keepDepth++ == 0 && pool.touched > IdleCap(s)) TrimPool(s);
        return;
    }
    if (pool.keepDepth == 0 || --pool.keepDepth != 0) return;
    const uint64_t idleCap = IdleCap(s);
    pool.kept = pool.touched > idleCap ? pool.touched - idleCap : 0;
}

uint64_t WMDiscardRoom(void) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    const uint64_t cap = EffectiveCap(s);
    return cap > s.lruBytes ? cap - s.lruBytes : 0;
}

void* WMBlockAddress(HGLOBAL h) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    uint32_t i = Find(s, h);
    if (i == kNone || s.entries[i].locks == 0) return nullptr;
    return s.entries[i].mem.data;
}

#ifdef ZOVIR32_TEST_HOOKS
void WMFailNthAlloc(uint32_t n, int persistent) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    s.failNth = n;
    s.failSeen = 0;
    s.failPersistent = persistent != 0;
}

uint64_t WMSetPoolIdleCap(uint64_t bytes) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    uint64_t previous = s.pool.idleCap;
    s.pool.idleCap = bytes;
    if (s.pool.touched > IdleCap(s)) TrimPool(s);
    LowerKept(s);
    return previous;
}

uint64_t WMPoolIdleBytes(void) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    return s.pool.touched;
}

void WMDiscardAll(void) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    while (s.lruHead != kNone) Discard(s, s.lruHead);
}

uint32_t WMLiveBlocks(void) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    return s.liveCount;
}

uint64_t WMDiscardableBytes(void) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.mu);
    return s.lruBytes;
}
#endif  // ZOVIR32_TEST_HOOKS

}  // extern "C"
