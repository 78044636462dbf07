// record_pool.cpp - session and lock records that are never handed back.
//
// Records are made in chunks of kChunkRecords, each chunk one fixed-memory block from the
// platform that is kept for the life of the process. A record's number is its chunk index times
// kChunkRecords plus its place in the chunk; a lock's id is its number plus one. Free records
// are remembered by number in a stack that grows through the platform's memory too.
#include "base/record_pool.h"

#include <cstring>
#include <mutex>

#include "base/imports.h"

namespace {

constexpr uint32_t kChunkRecords = 64;
constexpr uint32_t kMaxChunks = 1u << 16;  // 4 million records of each kind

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

    bool Push(const T& v) {
        if (!Reserve(count + 1)) return false;
        items[count++] = v;
        return true;
    }
};

template <typename Record>
class Pool {
public:
    // A zero-filled record and its number, or null.
    Record* Take(uint32_t* number) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (free_.count == 0 && !Grow()) return nullptr;
        const uint32_t n = free_.items[--free_.count];
        if (number) *number = n;
        return At(n);
    }

    // Zero-fills r and keeps it; false when r is no record of this pool.
    bool Give(Record* r) {
        std::lock_guard<std::mutex> guard(mutex_);
        uint32_t n;
        if (!Find(r, &n)) return false;
        std::memset(static_cast<void*>(r), 0, sizeof(Record));
        // The stack has room for every record ever made, so this cannot fail.
        return free_.Push(n);
    }

    Record* ByNumber(uint32_t n) {
        std::lock_guard<std::mutex> guard(mutex_);
        return n < chunks_.count * kChunkRecords ? At(n) : nullptr;
    }

    bool Number(const Record* r, uint32_t* n) {
        std::lock_guard<std::mutex> guard(mutex_);
        return Find(r, n);
    }

private:
    Record* At(uint32_t n) { return chunks_.items[n / kChunkRecords] + n % kChunkRecords; }

    bool Find(const Record* r, uint32_t* n) {
        for (uint32_t c = 0; c < chunks_.count; ++c) {
            const Record* first = chunks_.items[c];
            if (r >= first && r < first + kChunkRecords) {
                *n = c * kChunkRecords + static_cast<uint32_t>(r - first);
                return true;
            }
        }
        return false;
    }

    // Makes one more chunk and puts its records on the free stack, lowest number on top.
    bool Grow() {
        if (chunks_.count >= kMaxChunks) return false;
        void* p = FSVM()->Alloc(kChunkRecords * static_cast<uint32_t>(sizeof(Record)));
        if (!p) return false;
        std::memset(p, 0, kChunkRecords * sizeof(Record));
        // The stack gets room for every record of the chunk before the chunk is published, so
        // that giving a record back never needs memory.
        const uint32_t base = chunks_.count * kChunkRecords;
        if (!free_.Reserve(base + kChunkRecords)) {
            FSVM()->Free(p);
            return false;
        }
        if (!chunks_.Push(static_cast<Record*>(p))) {
            FSVM()->Free(p);
            return false;
        }
        for (uint32_t i = kChunkRecords; i-- > 0;) free_.items[free_.count++] = base + i;
        return true;
    }

    std::mutex mutex_;
    PlainArray<Record*> chunks_;
    PlainArray<uint32_t> free_;
};

Pool<FSSession> gSessions;
Pool<FSLock> gLocks;

}  // namespace

FSSession* FSPoolNewSession() { return gSessions.Take(nullptr); }

void FSPoolFreeSession(FSSession* s) {
    if (s && !gSessions.Give(s)) std::memset(static_cast<void*>(s), 0, sizeof(FSSession));
}

FSLock* FSPoolNewLock(uint32_t* id) {
    uint32_t n = 0;
    FSLock* l = gLocks.Take(&n);
    if (l && id) *id = n + 1;
    return l;
}

void FSPoolFreeLock(FSLock* l) {
    if (l && !gLocks.Give(l)) std::memset(static_cast<void*>(l), 0, sizeof(FSLock));
}

FSLock* FSLockById(uint32_t id) { return id == 0 ? nullptr : gLocks.ByNumber(id - 1); }

uint32_t FSLockId(const FSLock* l) {
    uint32_t n;
    return (l && gLocks.Number(l, &n)) ? n + 1 : 0;
}
