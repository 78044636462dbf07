// record_pool.cpp - session and lock records that are never handed back, and their handles.
//
// Records are made in chunks of kChunkRecords, each chunk one fixed-memory block from the
// platform that is kept for the life of the process. A chunk holds its records and, beside
// them, each record's generation and owner. A record's number is its chunk index times
// kChunkRecords plus its place in the chunk; a lock's id is its number plus one. Free records
// are remembered by number in a stack that grows through the platform's memory too.
//
// A handle is 64 bits:
//
//   bit  63      always 1, so the value is no address this process can have
//   bit  62      kind: 0 session, 1 lock
//   bits 32..61  the record's generation when the handle was issued (odd)
//   bits 0..31   the record's number
//
// Checking a handle reads only the pool's chunk table and the record's generation, both
// atomics, so it needs no mutex and never follows the caller's value as a pointer.
#include "base/record_pool.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "base/imports.h"

namespace {

static_assert(sizeof(void*) == 8, "handles carry a 30-bit generation beside the record number");

constexpr uint32_t kChunkRecords = 64;
constexpr uint32_t kMaxChunks = 1u << 16;  // 4 million records of each kind
constexpr uint64_t kHandleBit = uint64_t{1} << 63;
constexpr uint64_t kLockKindBit = uint64_t{1} << 62;
constexpr uint32_t kMaxGeneration = (1u << 30) - 1;  // odd: the last live generation
constexpr uint32_t kNoOwner = 0;

// A growable array of plain values in platform memory.
template <typename T>
struct PlainArray {
    T* items = nullptr;
    uint32_t count = 0;
    uint32_t room = 0;

    // Makes room for at least need items; false when the platform has no memory.
    bool Reserve(uint32_t need) {
        if (need <= room) return true;
        uint32_t newRoom = room ? room : 64;
        while (newRoom < need) newRoom *= 2;
        void* p = FSVM()->Alloc(newRoom * static_cast<uint32_t>(sizeof(T)));
        if (!p) return false;
        if (items) {
            std::memcpy(p, items, count * sizeof(T));
            FSVM()->Free(items);
        }
        items = static_cast<T*>(p);
        room = newRoom;
        return true;
    }
};

template <typename Record>
struct Chunk {
    Record records[kChunkRecords];
    std::atomic<uint32_t> generation[kChunkRecords];
    uint32_t owner[kChunkRecords];  // locks: the owning session's number plus one
};

template <typename Record>
class Pool {
  public:
    constexpr explicit Pool(uint64_t kind) : kind_(kind) {}

    // A zero-filled live record and its number, or null.
    Record* Take(uint32_t owner, uint32_t* number) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (free_.count == 0 && !Grow()) return nullptr;
        const uint32_t n = free_.items[--free_.count];
        Chunk<Record>* c = ChunkOf(n);
        c->owner[n % kChunkRecords] = owner;
        std::atomic<uint32_t>& g = c->generation[n % kChunkRecords];
        g.store(g.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        if (number) *number = n;
        return &c->records[n % kChunkRecords];
    }

    // Frees record n: no handle of it is accepted from now on. False when it was not live.
    bool Give(uint32_t n) {
        std::lock_guard<std::mutex> guard(mutex_);
        return GiveLocked(n);
    }

    // Frees every live record whose owner is owner.
    void GiveOwned(uint32_t owner) {
        std::lock_guard<std::mutex> guard(mutex_);
        const uint32_t total = chunkCount_.load(std::memory_order_relaxed) * kChunkRecords;
        for (uint32_t n = 0; n < total; ++n) {
            Chunk<Record>* c = ChunkOf(n);
            if (c->owner[n % kChunkRecords] == owner && Live(c, n)) GiveLocked(n);
        }
    }

    // The live record of owner numbered *cursor or above with the lowest number, which goes
    // into *cursor; null when there is none.
    Record* NextOwned(uint32_t owner, uint32_t* cursor) {
        std::lock_guard<std::mutex> guard(mutex_);
        const uint32_t total = chunkCount_.load(std::memory_order_relaxed) * kChunkRecords;
        for (uint32_t n = *cursor; n < total; ++n) {
            Chunk<Record>* c = ChunkOf(n);
            if (c->owner[n % kChunkRecords] == owner && Live(c, n)) {
                *cursor = n;
                return &c->records[n % kChunkRecords];
            }
        }
        *cursor = total;
        return nullptr;
    }
    // The live record n, or null.
    Record* LiveByNumber(uint32_t n) const {
        Chunk<Record>* c = Published(n);
        return c && Live(c, n) ? &c->records[n % kChunkRecords] : nullptr;
    }

    // The number of a record of this pool, by its address.
    bool Number(const Record* r, uint32_t* n) const {
        const uint32_t chunks = chunkCount_.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < chunks; ++i) {
            const Record* first = chunks_[i].load(std::memory_order_acquire)->records;
            if (r >= first && r < first + kChunkRecords) {
                *n = i * kChunkRecords + static_cast<uint32_t>(r - first);
                return true;
            }
        }
        return false;
    }

    // The handle of live record n.
    uintptr_t HandleOf(uint32_t n) const {
        const uint64_t g =
            Published(n)->generation[n % kChunkRecords].load(std::memory_order_acquire);
        return static_cast<uintptr_t>(kHandleBit | kind_ | (g << 32) | n);
    }

    bool HasForm(uintptr_t h) const {
        return (uint64_t{h} & (kHandleBit | kLockKindBit)) == (kHandleBit | kind_);
    }

    // The live record handle h names, or null.
    Record* Check(uintptr_t h) const {
        if (!HasForm(h)) return nullptr;
        const uint32_t n = static_cast<uint32_t>(h);
        const uint32_t g = static_cast<uint32_t>(h >> 32) & kMaxGeneration;
        if ((g & 1) == 0) return nullptr;
        Chunk<Record>* c = Published(n);
        if (!c || c->generation[n % kChunkRecords].load(std::memory_order_acquire) != g)
            return nullptr;
        return &c->records[n % kChunkRecords];
    }

  private:
    static bool Live(Chunk<Record>* c, uint32_t n) {
        return (c->generation[n % kChunkRecords].load(std::memory_order_acquire) & 1) != 0;
    }

    Chunk<Record>* ChunkOf(uint32_t n) const {
        return chunks_[n / kChunkRecords].load(std::memory_order_relaxed);
    }

    // The chunk of record n when that chunk exists, else null.
    Chunk<Record>* Published(uint32_t n) const {
        const uint32_t i = n / kChunkRecords;
        if (i >= chunkCount_.load(std::memory_order_acquire)) return nullptr;
        return chunks_[i].load(std::memory_order_acquire);
    }

    bool GiveLocked(uint32_t n) {
        Chunk<Record>* c = Published(n);
        if (!c || !Live(c, n)) return false;
        std::atomic<uint32_t>& g = c->generation[n % kChunkRecords];
        const uint32_t next = g.load(std::memory_order_relaxed) + 1;
        g.store(next, std::memory_order_release);
        c->owner[n % kChunkRecords] = kNoOwner;
        std::memset(static_cast<void*>(&c->records[n % kChunkRecords]), 0, sizeof(Record));
        // A record whose next generation would not fit a handle is retired. The stack has room
        // for every record ever made, so the push cannot fail.
        if (next < kMaxGeneration) free_.items[free_.count++] = n;
        return true;
    }

    // Makes one more chunk and puts its records on the free stack, lowest number on top.
    bool Grow() {
        const uint32_t chunks = chunkCount_.load(std::memory_order_relaxed);
        if (chunks >= kMaxChunks) return false;
        // The stack gets room for every record of the chunk before the chunk is published, so
        // that giving a record back never needs memory.
        const uint32_t base = chunks * kChunkRecords;
        if (!free_.Reserve(base + kChunkRecords)) return false;
        void* p = FSVM()->Alloc(static_cast<uint32_t>(sizeof(Chunk<Record>)));
        if (!p) return false;
        std::memset(p, 0, sizeof(Chunk<Record>));
        auto* c = static_cast<Chunk<Record>*>(p);
        for (auto& g : c->generation) new (&g) std::atomic<uint32_t>(0);
        chunks_[chunks].store(c, std::memory_order_release);
        chunkCount_.store(chunks + 1, std::memory_order_release);
        for (uint32_t i = kChunkRecords; i-- > 0;) free_.items[free_.count++] = base + i;
        return true;
    }

    const uint64_t kind_;
    std::mutex mutex_;
    std::atomic<Chunk<Record>*> chunks_[kMaxChunks] = {};
    std::atomic<uint32_t> chunkCount_{0};
    PlainArray<uint32_t> free_;
};

Pool<FSSession> gSessions(0);
Pool<FSLock> gLocks(kLockKindBit);

}  // namespace

FSSession* FSPoolNewSession() {
    return gSessions.Take(kNoOwner, nullptr);
}

void FSPoolFreeSession(FSSession* s) {
    uint32_t n;
    if (!s || !gSessions.Number(s, &n) || !gSessions.LiveByNumber(n)) return;
    gLocks.GiveOwned(n + 1);
    gSessions.Give(n);
}

FSLock* FSPoolNewLock(const FSSession* owner, uint32_t* id) {
    uint32_t s;
    if (!owner || !gSessions.Number(owner, &s) || !gSessions.LiveByNumber(s)) return nullptr;
    uint32_t n = 0;
    FSLock* l = gLocks.Take(s + 1, &n);
    if (l && id) *id = n + 1;
    return l;
}

void FSPoolFreeLock(FSLock* l) {
    uint32_t n;
    if (l && gLocks.Number(l, &n)) gLocks.Give(n);
}

void FSPoolFreeLocksOf(const FSSession* s) {
    uint32_t n;
    if (s && gSessions.Number(s, &n)) gLocks.GiveOwned(n + 1);
}

FSLock* FSPoolNextLockOf(const FSSession* s, uint32_t* cursor) {
    uint32_t n;
    if (!s || !gSessions.Number(s, &n)) return nullptr;
    return gLocks.NextOwned(n + 1, cursor);
}

FSLock* FSLockById(uint32_t id) {
    return id == 0 ? nullptr : gLocks.LiveByNumber(id - 1);
}

uint32_t FSLockId(const FSLock* l) {
    uint32_t n;
    return (l && gLocks.Number(l, &n)) ? n + 1 : 0;
}

FSSession* FSSessionHandle(const FSSession* s) {
    uint32_t n;
    if (!s || !gSessions.Number(s, &n) || !gSessions.LiveByNumber(n)) return nullptr;
    return reinterpret_cast<FSSession*>(gSessions.HandleOf(n));
}

FSLock* FSLockHandle(const FSLock* l) {
    uint32_t n;
    if (!l || !gLocks.Number(l, &n) || !gLocks.LiveByNumber(n)) return nullptr;
    return reinterpret_cast<FSLock*>(gLocks.HandleOf(n));
}

FSSession* FSSessionOf(const void* handle) {
    return gSessions.Check(reinterpret_cast<uintptr_t>(handle));
}

FSLock* FSLockOf(const void* handle) {
    return gLocks.Check(reinterpret_cast<uintptr_t>(handle));
}

bool FSIsSessionHandle(const void* handle) {
    return gSessions.HasForm(reinterpret_cast<uintptr_t>(handle));
}

bool FSIsLockHandle(const void* handle) {
    return gLocks.HasForm(reinterpret_cast<uintptr_t>(handle));
}

FSHandleHead* FSHeadOf(const void* handle) {
    if (FSSession* s = FSSessionOf(handle)) return reinterpret_cast<FSHandleHead*>(s);
    if (FSLock* l = FSLockOf(handle)) return reinterpret_cast<FSHandleHead*>(l);
    return nullptr;
}
