// rids.cpp - record ids: the class counters, and the exported RID operations.
//
// This unit owns the class counters' rules and the four RID operations. RIDs are kept in no
// index: a RID is read from its record (RIX2RID, one index lookup and one page lock), and found
// by a scan of the table (RID2RIX, one pass). It owns no memory.
//
// Invariants:
//  1. A counter hands out RIDs 1 to FS_LAST_RID, each once: it only moves forward, skips 0, and
//     refuses (FSE_LIMIT) instead of wrapping. FS_NO_RID is never a RID it gives.
//  2. RIX2RID and RID2RIX read RIDs only from tables whose class has RIDs, so they never read
//     another field of a record as a RID; on any other table they give FSE_BADCLASS.
//  3. RIX2RID and RID2RIX leave the caller's lock and its chunk as they were; only its status
//     changes. RID2RIX scans through a second read lock of its own, checked in before it returns.
//  4. FSBumpRIDCounter starts only on an idle lock (FSE_BUSY otherwise) and leaves it idle.
//
// The RID of a record (little-endian, like every stored field):
//   offset recordSize - 4   u32 RID (0: never stamped)
#include "table/rids.h"

#include <cstring>

#include "base/record_pool.h"
#include "base/status.h"
#include "lock/checkout.h"
#include "lock/index_lock.h"
#include "store/page_cache.h"

namespace {

uint32_t ReadRid(const uint8_t* record, uint16_t recordSize) {
    uint32_t rid = 0;
    std::memcpy(&rid, record + recordSize - FS_RID_BYTES, sizeof rid);
    return rid;
}

// True when the lock's records carry RIDs.
bool HasRids(const FSLock* l) {
    return (l->flags & FSL_RIDS) != 0 && l->recordSize >= FS_RID_BYTES;
}

// The first RID a counter standing at next hands out.
uint32_t FirstRid(uint32_t next) { return next == 0 ? 1 : next; }

}  // namespace

FSStatus FSCheckRids(const FSSession* s, uint8_t cls, uint32_t n) {
    if (!s->classDir || cls >= s->classCount) return FSE_BADCLASS;
    const uint32_t first = FirstRid(s->classDir[cls].nextRid);
    if (n == 0) return FSE_OK;
    // The last RID drawn, first + n - 1, may not pass FS_LAST_RID.
    if (first > FS_LAST_RID || n - 1 > FS_LAST_RID - first) return FSE_LIMIT;
    return FSE_OK;
}

FSStatus FSDrawRids(FSSession* s, uint8_t cls, uint32_t n, uint32_t* first) {
    const FSStatus st = FSCheckRids(s, cls, n);
    if (st != FSE_OK) return st;
    FSClassEntry* c = &s->classDir[cls];
    const uint32_t from = FirstRid(c->nextRid);
    *first = from;
    if (n != 0) c->nextRid = from + n;
    return FSE_OK;
}

extern "C" {

uint32_t FSAllocRID(FSSession* handle, uint8_t cls) {
    FSSession* s = FSSessionOf(handle);
    if (!s) return FS_NO_RID;
    uint32_t rid = FS_NO_RID;
    // The counter reaches the file with the next commit; the session is not marked changed.
    const FSStatus st = FSDrawRids(s, cls, 1, &rid);
    FSIgnoreStatus(FSStoreStatus(s, st));
    return st == FSE_OK ? rid : FS_NO_RID;
}

FSStatus FSBumpRIDCounter(FSLock* handle) {
    FSLock* lock = FSLockOf(handle);
    if (!lock) return FSE_BADLOCK;
    // The walk goes through the caller's lock: a chunk it holds would be released under it.
    if (lock->flags & FSL_HELD) return FSStoreStatus(lock, FSE_BUSY);
    FSSession* s = lock->session;
    if (!s->classDir || lock->tableClass >= s->classCount) return FSStoreStatus(lock, FSE_BADCLASS);
    FSClassEntry* c = &s->classDir[lock->tableClass];
    if (!(c->classFlags & FSC_RIDS) || !HasRids(lock)) return FSStoreStatus(lock, FSE_OK);

    const uint16_t rs = lock->recordSize;
    uint32_t highest = 0;
    for (auto* p = static_cast<uint8_t*>(FSSeekQuiet(lock, 0)); p;
         p = static_cast<uint8_t*>(FSNextChunk(lock))) {
        const auto* end = static_cast<const uint8_t*>(lock->chunkEnd);
        for (; p < end; p += rs) {
            const uint32_t rid = ReadRid(p, rs);
            if (rid > highest) highest = rid;
        }
        lock->current = lock->chunkEnd;
    }
    if (lock->status != FSE_OK) return lock->status;  // a chunk failed to load

    if (c->nextRid > highest) return FSStoreStatus(lock, FSE_OK);
    // The counter would stand past the last RID it may hand out.
    if (highest >= FS_LAST_RID) return FSStoreStatus(lock, FSE_LIMIT);
    c->nextRid = highest + 1;
    return FSStoreStatus(lock, FSE_OK);
}

uint32_t RIX2RID(FSLock* handle, uint32_t rix) {
    FSLock* lock = FSLockOf(handle);
    if (!lock) return FS_NO_RID;
    if (!HasRids(lock)) {
        lock->status = FSE_BADCLASS;
        return FS_NO_RID;
    }
    if (rix >= lock->recordCount) {
        lock->status = FSE_RANGE;
        return FS_NO_RID;
    }
    FSRecordPage page{};
    const FSStatus st = FSLockRecordPage(lock, rix, &page);
    if (st != FSE_OK) {
        lock->status = st;
        return FS_NO_RID;
    }
    const uint32_t rid = ReadRid(
        static_cast<const uint8_t*>(page.records) + (rix - page.firstRix) * lock->recordSize,
        lock->recordSize);
    FSIgnoreStatus(FSUnlockPage(lock->session, page.page, false));  // locked just above
    lock->status = FSE_OK;
    return rid;
}

uint32_t RID2RIX(FSLock* handle, uint32_t rid) {
    FSLock* lock = FSLockOf(handle);
    if (!lock) return FS_NO_RID;
    if (!HasRids(lock)) {
        lock->status = FSE_BADCLASS;
        return FS_NO_RID;
    }
    FSLock* scan = nullptr;
    FSStatus st = FSCheckOutTable(lock->session, lock->tid, 0, &scan);
    if (st != FSE_OK) {
        lock->status = st;
        return FS_NO_RID;
    }
    const uint16_t rs = scan->recordSize;
    uint32_t found = FS_NO_RID;
    for (auto* p = static_cast<uint8_t*>(FSSeekQuiet(scan, 0)); p && found == FS_NO_RID;
         p = static_cast<uint8_t*>(FSNextChunk(scan))) {
        const auto* end = static_cast<const uint8_t*>(scan->chunkEnd);
        for (; p < end; p += rs) {
            if (ReadRid(p, rs) == rid) {
                found = scan->chunkFirstRix +
                        static_cast<uint32_t>(p - static_cast<uint8_t*>(scan->chunkStart)) / rs;
                break;
            }
        }
        if (found != FS_NO_RID) break;
        scan->current = scan->chunkEnd;
    }
    if (found != FS_NO_RID)
        st = FSE_OK;
    else
        st = scan->status != FSE_OK ? scan->status : FSE_NORID;
    FSCheckInLock(scan);
    lock->status = st;
    return found;
}

}  // extern "C"
