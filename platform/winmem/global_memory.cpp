// global_memory.cpp - movable memory blocks named by 32-bit handles (the GlobalAlloc family).
//
// Owns the process-wide handle table, the storage of every block, the LRU list of discard
// candidates and the allocation fail switch. One mutex guards all of it.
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
//   - larger blocks get a private anonymous mapping that reserves at least kReserveMin bytes of
//     address space (physical pages are only used once touched), and can try to extend that
//     mapping in place when the reserve is exhausted.
//
// Invariants:
//  1. A slot is live exactly when some handle with its current generation is valid.
//  2. A live block has storage exactly when it is neither discarded nor of request 0.
//  3. Bytes between the request and the capacity are zero whenever the request grows: growth
//     zero-fills the new part, so a re-sized block never shows stale bytes.
//  4. For mapped storage, every page at or past round_up(request, page) is untouched or was
//     released with MADV_DONTNEED, and so reads as zero.
//  5. A block is in the LRU list exactly when it is live, discardable, not discarded, unlocked
//     and has storage; lruBytes is the sum of the heap sizes of the blocks in the list.
//  6. After every public call lruBytes <= the discard cap: the head of the list (least recently
//     unlocked or made discardable) is discarded first.
//  7. A discarded block has no storage and a lock count of 0 (only unlocked blocks are
//     discarded, and a discarded block cannot be locked).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

#include "winmem/winmem.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kIndexBits = 24;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kMaxSlots = kIndexMask;        // index + 1 must fit 24 bits
constexpr uint32_t kGranule = 16;                 // heap granule reported by GlobalSize
constexpr uint32_t kMaxRequest = 0xFFFFFFF0u;     // largest request whose heap size fits 32 bits
constexpr uint32_t kSmallMax = 1024;              // larger requests get a mapping
constexpr size_t kReserveMin = size_t{64} << 10;  // address space reserved per mapping
constexpr uint64_t kFallbackCap = uint64_t{256} << 20;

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

// The storage behind a block: a C heap allocation or a private anonymous mapping.
struct Storage {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    bool mapped = false;
};

// Fresh zero-filled storage for request bytes; data is null when the system refuses.
// REQUIRES: 0 < request <= kMaxRequest.
Storage AllocateStorage(uint32_t request) {
    Storage s;
    if (request <= kSmallMax) {
        size_t capacity = PowerOfTwoAtLeast(request < kGranule ? kGranule : request);
        s.data = static_cast<uint8_t*>(calloc(capacity, 1));
        if (s.data != nullptr) s.capacity = capacity;
        return s;
    }
    size_t capacity = PowerOfTwoAtLeast(RoundUp(request, PageSize()));
    if (capacity < kReserveMin) capacity = kReserveMin;
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return s;
    s.data = static_cast<uint8_t*>(p);
    s.capacity = capacity;
    s.mapped = true;
    return s;
}

void ReleaseStorage(Storage& s) {
    if (s.data != nullptr) {
        if (s.mapped) {
            munmap(s.data, s.capacity);
        } else {
            free(s.data);
        }
    }
    s = Storage{};
}

// Tries to make room for request bytes without moving the storage. Mappings are extended in
// place when the address space after them is free.
bool GrowInPlace(Storage& s, uint32_t request) {
    if (request <= s.capacity) return true;
    if (!s.mapped) return false;
    size_t capacity = PowerOfTwoAtLeast(RoundUp(request, PageSize()));
    void* p = mremap(s.data, s.capacity, capacity, 0);
    if (p == MAP_FAILED) return false;
    s.capacity = capacity;
    return true;
}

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
    ReleaseStorage(e.mem);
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
bool Resize(Entry& e, uint32_t request) {
    uint32_t old = e.request;
    if (GrowInPlace(e.mem, request)) {
        if (request > old) {
            // Past round_up(old, page) a mapping reads as zero already (invariant 4).
            size_t end = request;
            if (e.mem.mapped) {
                size_t clean = RoundUp(old, PageSize());
                if (clean < end) end = clean;
            }
            if (end > old) memset(e.mem.data + old, 0, end - old);
        } else if (e.mem.mapped) {
            size_t keep = RoundUp(request, PageSize());
            size_t used = RoundUp(old, PageSize());
            if (used > keep) madvise(e.mem.data + keep, used - keep, MADV_DONTNEED);
        }
        e.request = request;
        return true;
    }
    if (e.locks != 0) return false;  // a locked block keeps its address
    Storage fresh = AllocateStorage(request);
    if (fresh.data == nullptr) return false;
    memcpy(fresh.data, e.mem.data, old < request ? old : request);
    ReleaseStorage(e.mem);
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
        mem = AllocateStorage(bytes);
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
        Storage mem = AllocateStorage(bytes);
        if (mem.data == nullptr) return 0;
        e.mem = mem;
        e.request = bytes;
        e.discarded = false;
        Sync(s, i, true);
        return h;
    }
    uint64_t before = HeapSize(e.request);
    if (!Resize(e, bytes)) return 0;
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
    ReleaseStorage(e.mem);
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
    return previous;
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
