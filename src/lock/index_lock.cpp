// index_lock.cpp - locks on chunks of records and navigation between them.
//
// This unit owns the chunk a lock holds: the run of records of one data page, locked in memory
// for the lock, with the lock's chunkStart, current, chunkEnd, chunkFirstRix and chunkPage
// describing it. A flat table (FSL_FLAT) has one chunk, its root page; an indexed table has one
// per data page, in index order.
//
// Invariants:
//  1. While FSL_HELD is set, the chunk's records are the recordSize-byte slots from chunkStart
//     up to chunkEnd, holding RIX chunkFirstRix onward; current points at one of them, or at
//     chunkEnd while an internal walk steps past the last one; chunkPage carries exactly one
//     page lock for this lock.
//  2. A loaded chunk never reaches past its page's records: the page must be of the table's
//     class and hold the records the chunk claims, else the load fails with FSE_NOTDOC (a file
//     whose descriptors and pages disagree).
//  3. After a failed load the lock holds nothing and current is null.
//  4. Moving inside the held chunk is pointer arithmetic; the page table and the record index
//     are consulted only when a chunk is loaded.
//
// States of a lock:
//   idle             no chunk (check-out, FSUnlock, a failed load, stepping off either end)
//   holding          a successful FSIxLock, FSIxOldLock or FSIxLockQuiet, or a chunk step
//   holding changed  FSDirtyRec or a record write; FSUnlock releases the page as changed for
//                    a write lock, unchanged (FSE_READONLY) for a read lock
#include "lock/index_lock.h"

#include "base/call_guard.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "lock/checkout.h"
#include "store/page_cache.h"
#include "table/record_index.h"

namespace {

uint8_t* Bytes(void* p) {
    return static_cast<uint8_t*>(p);
}

// Records of the held chunk. REQUIRES: the lock holds a chunk.
uint32_t ChunkRecords(const FSLock* l) {
    return static_cast<uint32_t>(Bytes(l->chunkEnd) - Bytes(l->chunkStart)) / l->recordSize;
}

// The RIX of the position current designates. REQUIRES: the lock holds a chunk.
uint32_t CurrentRix(const FSLock* l) {
    return l->chunkFirstRix +
           static_cast<uint32_t>(Bytes(l->current) - Bytes(l->chunkStart)) / l->recordSize;
}

// Locks the data page of a chunk, checking that it holds the chunk's records as the lock sees
// them: records of the table's class, at least count of them.
FSStatus LockChunkPage(FSSession* s, uint16_t slot, uint8_t cls, uint16_t count, void** at) {
    *at = nullptr;
    if (slot >= s->pageCount) return FSE_BADARG;
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    const FSPageDesc* d = FSPageDescAt(s, slot);
    FSStatus st = FSE_OK;
    if ((d->state & PD_INUSE) && (d->pageClass != cls || d->count < count))
        st = FSE_NOTDOC;
    else
        st = FSLockPageLocked(s, slot, at);
    FSUnlockPageTable(s);
    return st;
}

// The lock's outcome for a pointer result: the status goes into the lock.
void* Report(FSLock* l, FSStatus st, void* p) {
    l->status = st;
    return st == FSE_OK ? p : nullptr;
}

}  // namespace

FSStatus FSLockRecordPage(const FSLock* lock, uint32_t rix, FSRecordPage* out,
                          const FSIndexSpot* spot) {
    FSSession* s = lock->session;
    uint16_t page;
    uint32_t first;
    uint16_t count;
    if (lock->flags & FSL_FLAT) {
        page = lock->rootPage;
        first = 0;
        count = static_cast<uint16_t>(lock->recordCount);
    } else if (spot && spot->page != FS_NO_SLOT) {
        page = spot->page;
        first = spot->firstRix;
        count = spot->count;
    } else {
        const FSStatus st =
            FSIndexLocate(s, lock->rootPage, lock->tableClass, rix, &page, &first, &count, nullptr);
        if (st != FSE_OK) return st;
    }
    // A record count that outruns the page (a stale or foreign count) must not place a record
    // past the page's records.
    if (rix < first || rix - first >= count) return FSE_RANGE;
    void* at = nullptr;
    const FSStatus st = LockChunkPage(s, page, lock->tableClass, count, &at);
    if (st != FSE_OK) return st;
    out->page = page;
    out->firstRix = first;
    out->count = count;
    out->records = at;
    return FSE_OK;
}

FSStatus FSLoadChunk(FSLock* lock, uint32_t rix, const FSIndexSpot* spot) {
    FSRecordPage p{};
    const FSStatus st = FSLockRecordPage(lock, rix, &p, spot);
    if (st != FSE_OK) {
        lock->current = nullptr;
        return st;
    }
    const uint32_t rs = lock->recordSize;
    lock->chunkPage = p.page;
    lock->chunkFirstRix = p.firstRix;
    lock->chunkStart = p.records;
    lock->current = Bytes(p.records) + (rix - p.firstRix) * rs;
    lock->chunkEnd = Bytes(p.records) + uint32_t{p.count} * rs;
    lock->flags |= FSL_HELD;
    return FSE_OK;
}

void* FSSeekRecord(FSLock* lock, uint32_t rix, void** chunkEnd, const FSIndexSpot* spot) {
    if (rix == FS_LAST_RIX && lock->recordCount != 0) rix = lock->recordCount - 1;
    if (rix >= lock->recordCount) {
        // The held chunk, if any, stays held and current stays where it was.
        lock->status = FSE_RANGE;
        if (chunkEnd) *chunkEnd = nullptr;
        return nullptr;
    }
    const bool inChunk = (lock->flags & FSL_HELD) && rix >= lock->chunkFirstRix &&
                         rix - lock->chunkFirstRix < ChunkRecords(lock);
    if (inChunk) {
        lock->current = Bytes(lock->chunkStart) + (rix - lock->chunkFirstRix) * lock->recordSize;
    } else {
        if (lock->flags & FSL_HELD) FSReleaseChunk(lock);
        const FSStatus st = FSLoadChunk(lock, rix, spot);
        if (st != FSE_OK) {
            lock->status = st;
            if (chunkEnd) *chunkEnd = nullptr;
            return nullptr;
        }
    }
    lock->status = FSE_OK;
    if (chunkEnd) *chunkEnd = lock->chunkEnd;
    return lock->current;
}

FSStatus FSLockRix(FSLock* lock, uint32_t rix, void** current, void** chunkEnd) {
    FSSeekRecord(lock, rix, chunkEnd);  // the outcome is in the lock's status
    if (current) *current = lock->current;
    return lock->status;
}

void* FSSeekQuiet(FSLock* lock, uint32_t rix) {
    if (lock->recordCount == 0) return Report(lock, FSE_OK, nullptr);
    FSSeekRecord(lock, rix, nullptr);  // the outcome is in the lock's status
    return lock->current;
}

void* FSNextChunk(FSLock* lock) {
    if (!(lock->flags & FSL_HELD)) return Report(lock, FSE_NOCHUNK, nullptr);
    const uint32_t rix = CurrentRix(lock);
    FSReleaseChunk(lock);
    if (rix < lock->recordCount) {
        const FSStatus st = FSLoadChunk(lock, rix);
        if (st != FSE_OK) return Report(lock, st, nullptr);
    }
    return Report(lock, FSE_OK, lock->current);
}

void* FSPrevChunk(FSLock* lock) {
    if (!(lock->flags & FSL_HELD)) return Report(lock, FSE_NOCHUNK, nullptr);
    const uint32_t first = lock->chunkFirstRix;
    FSReleaseChunk(lock);
    if (first != 0) {
        const FSStatus st = FSLoadChunk(lock, first - 1);
        if (st != FSE_OK) return Report(lock, st, nullptr);
    }
    return Report(lock, FSE_OK, lock->current);
}

namespace {

// True, with FSE_BUSY in the lock, when the lock's table belongs to an operation that is calling
// the caller back: its chunks stay as the operation holds them.
bool Refused(FSLock* lock) {
    // Mostly no operation is calling back: one look at the session settles it, which matters to
    // a walk that makes a call a record.
    const FSSession* s = lock->session;
    if (!s || !s->callGuards) return false;
    if (!FSRefuseTableInCallback(lock)) return false;
    lock->status = FSE_BUSY;
    return true;
}

}  // namespace

extern "C" {

void* FSIxOldLock(FSLock* handle, uint32_t rix, void** chunkEnd) {
    FSLock* lock = FSLockOf(handle);
    if (!lock || Refused(lock)) {
        if (chunkEnd) *chunkEnd = nullptr;
        return nullptr;
    }
    return FSSeekRecord(lock, rix, chunkEnd);
}

FSStatus FSIxLock(FSLock* handle, uint32_t rix, void** current, void** chunkEnd) {
    FSLock* lock = FSLockOf(handle);
    if (!lock || Refused(lock)) {
        if (current) *current = nullptr;
        if (chunkEnd) *chunkEnd = nullptr;
        return lock ? FSE_BUSY : FSE_BADLOCK;
    }
    return FSLockRix(lock, rix, current, chunkEnd);
}

void* FSIxLockQuiet(FSLock* handle, uint32_t rix) {
    FSLock* lock = FSLockOf(handle);
    return lock && !Refused(lock) ? FSSeekQuiet(lock, rix) : nullptr;
}

void* FSINextChunk(FSLock* handle) {
    FSLock* lock = FSLockOf(handle);
    return lock && !Refused(lock) ? FSNextChunk(lock) : nullptr;
}

void* FSIPrevChunk(FSLock* handle) {
    FSLock* lock = FSLockOf(handle);
    return lock && !Refused(lock) ? FSPrevChunk(lock) : nullptr;
}

void* FSLockNext(FSLock* handle) {
    FSLock* lock = FSLockOf(handle);
    if (!lock || Refused(lock)) return nullptr;
    if (lock->flags & FSL_HELD) {
        // Never step beyond chunkEnd: the next chunk starts at the RIX current designates.
        const uintptr_t room = static_cast<uintptr_t>(Bytes(lock->chunkEnd) - Bytes(lock->current));
        if (room > lock->recordSize) {
            lock->current = Bytes(lock->current) + lock->recordSize;
            return lock->current;
        }
        lock->current = lock->chunkEnd;
    }
    return FSNextChunk(lock);
}

void* FSLockPrev(FSLock* handle) {
    FSLock* lock = FSLockOf(handle);
    if (!lock || Refused(lock)) return nullptr;
    if ((lock->flags & FSL_HELD) && lock->current > lock->chunkStart) {
        lock->current = Bytes(lock->current) - lock->recordSize;
        return lock->current;
    }
    return FSPrevChunk(lock);
}

int32_t FSxGetCurrent(FSLock* handle) {
    FSLock* lock = FSLockOf(handle);
    if (!lock) return -1;
    if (!(lock->flags & FSL_HELD)) {
        lock->status = FSE_NOCHUNK;
        return -1;
    }
    lock->status = FSE_OK;
    return static_cast<int32_t>(CurrentRix(lock));
}

void FSDirtyRec(FSLock* handle) {
    FSLock* lock = FSLockOf(handle);
    if (!lock) return;
    lock->flags |= FSL_DIRTY;
    FSMarkDirty(lock->session);
}

}  // extern "C"
