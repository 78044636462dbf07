// add_records.cpp - adding records to a checked-out table, and copying runs of records out.
//
// This unit owns the insertion of records at the table level (FSInsertRecords, behind every
// add), the stamping of new records with RIDs, and the bulk moves between a table and the
// caller's memory (FSIAddPtr, FSIAddHandle, FSFillPtr, FSBuildHandle). It owns no memory except
// the movable block FSBuildHandle hands to its caller.
//
// Invariants:
//  1. An insertion starts only while every lock of the table is idle (no chunk held), and ends,
//     whether it succeeded or not, with the descriptor's TD_INDEXED matching the root and every
//     lock of the table refreshed.
//  2. New records are zero bytes, except the last 4 bytes of each record of a class with RIDs,
//     which hold successive RIDs drawn from the class's counter in RIX order. An add for which
//     the counter has too few RIDs left is refused (FSE_LIMIT) before anything changes.
//  3. Copies run chunk by chunk: one copy per run of records that lies in one chunk, never one
//     per record.
//  4. An add that fails leaves the table exactly as it was, whatever memory does: the insertion
//     fails before it moves a record, and an add that fails after its records were inserted
//     deletes them again through the pages the insertion kept pinned (FSAddLockHeld), a
//     deletion that needs no memory. The first failure's status is returned; RIDs already drawn
//     are not given back. Should the deletion fail all the same, the session is marked fatal
//     (FSIndexFatal) and stores nothing more. Replacing a table's records inserts the new ones
//     first and deletes the old ones last, in one deletion that removes all or nothing.
//  5. Every operation here except FSIAddLock with an output ends with the lock holding no chunk.
#include "lock/add_records.h"

#include "base/call_guard.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "lock/checkout.h"
#include "lock/index_lock.h"
#include "lock/record_ops.h"
#include "store/page_cache.h"
#include "table/lock_chain.h"
#include "table/master_table.h"
#include "table/merge.h"
#include "table/record_index.h"
#include "table/rids.h"

namespace {

constexpr uint32_t kOpDelete = 0x0001;  // FSIRecOps: delete the run
constexpr uint32_t kRidBytes = 4;

// Deletes the n records at pos again after a failed add, lets the pages the add held go, and
// puts the failure back into the lock. The held pages make the deletion one that needs no
// memory; should it fail all the same, the table holds records no call made, and the session
// can go on only as one that stores nothing more.
// Only the pages this add put in hold (from had on) go.
FSStatus Undo(FSLock* lock, uint32_t pos, uint32_t n, FSStatus failure, FSIndexHold* hold,
              uint8_t had = 0) {
    if (lock->flags & FSL_HELD) FSReleaseChunk(lock);
    const bool undone = n == 0 || FSDeleteRecords(lock, pos, n) == FSE_OK;
    if (!undone) FSIndexFatal(lock->session, failure);
    if (hold) {
        FSIndexHold mine{};
        for (uint8_t i = had; i < hold->count; ++i) mine.slot[mine.count++] = hold->slot[i];
        hold->count = had;
        FSIndexRelease(lock->session, &mine);
    }
    // Pages the add made and the undo emptied are merged away, as a deletion would.
    if (undone && n > 0) FSMergePages(lock);
    return FSStoreStatus(lock, failure);
}

// Writes successive RIDs into the last 4 bytes of the n records at pos, walking chunk by chunk
// from the spot the insertion gave. The lock holds no chunk afterwards, except with keep when
// the chunk it ends in also holds pos: that one stays held, current at pos.
FSStatus StampRids(FSLock* lock, uint32_t pos, uint32_t n, const FSIndexSpot* spot, bool keep) {
    FSSession* s = lock->session;
    uint32_t rid = 0;
    const FSStatus drawn = FSDrawRids(s, lock->tableClass, n, &rid);
    if (drawn != FSE_OK) return drawn;
    const uint32_t rs = lock->recordSize;
    auto* p = static_cast<uint8_t*>(FSSeekRecord(lock, pos, nullptr, spot));
    while (n > 0 && p) {
        for (; n > 0 && p < static_cast<uint8_t*>(lock->chunkEnd); p += rs, --n, ++rid)
            FSVM()->MemCopy(p + rs - kRidBytes, &rid, kRidBytes);
        lock->flags |= FSL_DIRTY;
        FSMarkDirty(s);
        lock->current = p;
        if (n > 0) p = static_cast<uint8_t*>(FSNextChunk(lock));
    }
    FSStatus st = FSE_OK;
    if (n > 0) {
        // The walk ended early: a load failed, or the table is shorter than it should be.
        st = lock->status != FSE_OK ? lock->status : FSE_RANGE;
    }
    if (st == FSE_OK && keep && (lock->flags & FSL_HELD) && lock->chunkFirstRix <= pos) {
        lock->current = static_cast<uint8_t*>(lock->chunkStart) + (pos - lock->chunkFirstRix) * rs;
        return FSE_OK;
    }
    if (lock->flags & FSL_HELD) FSReleaseChunk(lock);
    return st;
}

// The add position: -2 is the end of the table. False when it lies beyond the end.
bool ResolvePos(const FSLock* lock, int32_t pos, uint32_t* out) {
    const uint32_t p = pos == FS_END_POS ? lock->recordCount : static_cast<uint32_t>(pos);
    *out = p;
    return p <= lock->recordCount;
}

// Bytes from the current record to the end of its chunk.
uint32_t ChunkRoom(const void* current, const void* end) {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(end) -
                                 static_cast<const uint8_t*>(current));
}

// True when [rix, rix + n) lies inside the table and is not empty.
bool ValidRun(const FSLock* lock, uint32_t rix, uint32_t n) {
    return n != 0 && rix <= lock->recordCount && n <= lock->recordCount - rix;
}

}  // namespace

FSStatus FSInsertRecords(FSLock* lock, uint32_t pos, uint32_t n, uint32_t fit,
                         FSIndexSpot* spot, FSIndexHold* hold) {
    FSSession* s = lock->session;
    FSTableDesc* desc = nullptr;
    uint16_t descPage = 0;
    FSStatus st = FSFindTableDesc(s, lock->tid, &desc, &descPage);
    if (st != FSE_OK) return st;
    if (FSLockChainBusy(desc)) {
        st = FSE_BUSY;
    } else {
        uint16_t root = 0;
        st = FSAttachPage(s, &desc->rootRef, &root);
        if (st == FSE_OK) {
            uint32_t rootIsIndex = 0;
            st = FSIndexInsert(s, root, lock->tableClass, pos, n, fit, &rootIsIndex, spot, hold);
            if (rootIsIndex)
                desc->descFlags = static_cast<uint16_t>(desc->descFlags | TD_INDEXED);
            else
                desc->descFlags = static_cast<uint16_t>(desc->descFlags & ~TD_INDEXED);
            lock->flags |= FSL_CHANGED;
            // A whole insertion adds n; after a failure the index is counted.
            if (st == FSE_OK)
                FSRefreshLocksBy(s, desc, int64_t{n});
            else
                FSRefreshLocks(s, desc);
        }
    }
    const FSStatus unlocked = FSUnlockPage(s, descPage, true);
    return st != FSE_OK ? st : unlocked;
}

FSStatus FSStampRids(FSLock* lock, uint32_t pos, uint32_t n) {
    return n == 0 ? FSE_OK : StampRids(lock, pos, n, nullptr, false);
}

FSStatus FSWriteRecords(const void* src, uint32_t n, FSLock* lock, uint32_t rix) {
    const uint32_t rs = lock->recordSize;
    uint64_t bytes = uint64_t{n} * rs;
    const auto* from = static_cast<const uint8_t*>(src);
    FSStatus st = FSE_OK;
    void* current = nullptr;
    while (bytes != 0) {
        void* end = nullptr;
        st = FSLockRix(lock, rix, &current, &end);
        if (st != FSE_OK) break;
        uint32_t room = ChunkRoom(current, end);
        if (room == 0) {  // a chunk without the record asked for: the index is damaged
            st = FSE_SHORTINDEX;
            break;
        }
        if (room > bytes)
            room = static_cast<uint32_t>(bytes);
        else
            rix += room / rs;
        bytes -= room;
        FSVM()->MemCopy(current, from, room);
        lock->flags |= FSL_DIRTY;
        FSMarkDirty(lock->session);
        from += room;
    }
    if (current) FSReleaseChunk(lock);
    return st;
}

FSStatus FSAddLockHeld(FSLock* lock, int32_t pos, uint32_t n, uint32_t fit, void** first,
                       FSIndexHold* hold) {
    if (first) *first = nullptr;
    if (!(lock->flags & FSL_WRITE)) return FSStoreStatus(lock, FSE_READONLY);
    uint32_t at = 0;
    if (!ResolvePos(lock, pos, &at)) return FSStoreStatus(lock, FSE_RANGE);
    FSSession* s = lock->session;
    FSIndexSpot spot{FS_NO_SLOT, 0, 0};
    const uint8_t had = hold ? hold->count : 0;

    if (n != 0) {
        // A record shorter than a RID cannot carry one.
        const bool rids = (lock->flags & FSL_RIDS) != 0;
        if (rids && lock->recordSize < kRidBytes) return FSStoreStatus(lock, FSE_BADCLASS);
        // A counter without n RIDs left refuses the add before anything changes.
        if (rids) {
            const FSStatus room = FSCheckRids(s, lock->tableClass, n);
            if (room != FSE_OK) return FSStoreStatus(lock, room);
        }
        // The insertion tells where its records landed, so they are not looked for again, and
        // holds what deleting them again needs.
        FSStatus st = FSInsertRecords(lock, at, n, fit, &spot, hold);
        if (st != FSE_OK) return FSStoreStatus(lock, st);
        if (rids) {
            st = StampRids(lock, at, n, &spot, first != nullptr);
            if (st != FSE_OK) return Undo(lock, at, n, st, hold, had);
        }
        s->flags |= FSS_DIRTIED;
    }
    if (first) {
        void* p = FSSeekRecord(lock, at, nullptr, &spot);
        if (!p)
            return Undo(lock, at, n, lock->status != FSE_OK ? lock->status : FSE_RANGE, hold, had);
        lock->flags |= FSL_DIRTY;
        FSMarkDirty(s);
        *first = p;
    }
    return FSStoreStatus(lock, FSE_OK);
}

FSStatus FSAddLock(FSLock* lock, int32_t pos, uint32_t n, uint32_t fit, void** first) {
    // Only stamping RIDs and locking the first record can fail after the insertion: without
    // them nothing is to be undone, and nothing is held.
    FSIndexHold hold{};
    const bool undoable = first || (lock->flags & FSL_RIDS);
    const FSStatus st = FSAddLockHeld(lock, pos, n, fit, first, undoable ? &hold : nullptr);
    FSIndexRelease(lock->session, &hold);
    return st;
}

FSStatus FSAddPtr(FSLock* lock, int32_t pos, uint32_t n, uint32_t replaceAll, const void* src) {
    if (!src) return FSStoreStatus(lock, FSE_NOSOURCE);
    uint32_t at = 0;
    if (!ResolvePos(lock, pos, &at)) return FSStoreStatus(lock, FSE_RANGE);
    if (lock->flags & FSL_RIDS) return FSStoreStatus(lock, FSE_FAIL);
    // Replacing the table's records puts the new ones at 0; any other position would empty the
    // table and then fail, so it is refused before anything is deleted.
    if (replaceAll && at != 0) return FSStoreStatus(lock, FSE_RANGE);

    // The records replaced go only once the new ones are in front of them, so a failure on the
    // way leaves the table as it was.
    const uint32_t replaced = replaceAll ? lock->recordCount : 0;
    // Nothing to add: asking for the first record would leave a chunk held (or fail at the end).
    if (n == 0) {
        if (replaced != 0) {
            const FSStatus st = FSRecordOps(lock, kOpDelete, 0, replaced, nullptr, 0);
            if (st != FSE_OK) return FSStoreStatus(lock, st);
        }
        return FSStoreStatus(lock, (lock->flags & FSL_WRITE) ? FSE_OK : FSE_READONLY);
    }
    FSIndexHold hold{};
    void* first = nullptr;
    FSStatus st = FSAddLockHeld(lock, static_cast<int32_t>(at), n, 0, &first, &hold);
    if (st != FSE_OK) return FSStoreStatus(lock, st);
    st = FSWriteRecords(src, n, lock, at);
    if (st != FSE_OK) return Undo(lock, at, n, st, &hold);
    if (replaced != 0) {
        // A deletion that fails changes nothing, so the new records go again and the table is
        // as it was.
        st = FSDeleteRecords(lock, n, replaced);
        if (st != FSE_OK) return Undo(lock, 0, n, st, &hold);
        FSIndexRelease(lock->session, &hold);
        FSMergePages(lock);
        return FSE_OK;
    }
    FSIndexRelease(lock->session, &hold);
    return FSE_OK;
}

FSStatus FSFillRecords(FSLock* lock, uint32_t rix, uint32_t n, void* dst) {
    if (!ValidRun(lock, rix, n)) return FSStoreStatus(lock, FSE_RANGE);
    if (!dst) return FSStoreStatus(lock, FSE_BADARG);
    const uint32_t rs = lock->recordSize;
    uint64_t bytes = uint64_t{n} * rs;
    auto* to = static_cast<uint8_t*>(dst);
    while (bytes != 0) {
        void* current = nullptr;
        void* end = nullptr;
        FSStatus st = FSLockRix(lock, rix, &current, &end);
        uint32_t room = st == FSE_OK ? ChunkRoom(current, end) : 0;
        if (st == FSE_OK && room == 0) st = FSE_SHORTINDEX;  // a chunk without the record
        if (st != FSE_OK) {
            if (lock->flags & FSL_HELD) FSReleaseChunk(lock);
            return FSStoreStatus(lock, st);
        }
        if (room > bytes)
            room = static_cast<uint32_t>(bytes);
        else
            rix += room / rs;
        bytes -= room;
        FSVM()->MemCopy(to, current, room);
        to += room;
    }
    if (lock->flags & FSL_HELD) FSReleaseChunk(lock);
    return FSE_OK;
}

extern "C" {

FSStatus FSIAddLock(FSLock* handle, int32_t pos, uint32_t n, uint32_t fit, void** first) {
    FSLock* lock = FSLockOf(handle);
    if (!lock) {
        if (first) *first = nullptr;
        return FSE_BADLOCK;
    }
    if (FSRefuseTableInCallback(lock)) {
        if (first) *first = nullptr;
        return FSStoreStatus(lock, FSE_BUSY);
    }
    return FSAddLock(lock, pos, n, fit, first);
}

FSStatus FSIAddPtr(FSLock* handle, int32_t pos, uint32_t n, uint32_t replaceAll,
                   const void* src) {
    FSLock* lock = FSLockOf(handle);
    if (!lock) return FSE_BADLOCK;
    if (FSRefuseTableInCallback(lock)) return FSStoreStatus(lock, FSE_BUSY);
    return FSAddPtr(lock, pos, n, replaceAll, src);
}

FSStatus FSIAddHandle(FSLock* handle, int32_t pos, uint32_t n, uint32_t replaceAll, HGLOBAL src) {
    FSLock* lock = FSLockOf(handle);
    if (!lock) return FSE_BADLOCK;
    if (FSRefuseTableInCallback(lock)) return FSStoreStatus(lock, FSE_BUSY);
    if (!src) return FSStoreStatus(lock, FSE_NOSOURCE);
    const VMTable* vm = FSVM();
    // The block must hold every record asked for: nothing is read past its end.
    if (uint64_t{vm->GlobalSize(src)} < uint64_t{n} * lock->recordSize)
        return FSStoreStatus(lock, FSE_BADARG);
    const void* p = vm->GlobalLock(src);
    if (!p) return FSStoreStatus(lock, FSE_NOLOCK);
    const FSStatus st = FSAddPtr(lock, pos, n, replaceAll, p);
    vm->GlobalUnlock(src);
    return FSStoreStatus(lock, st);
}

FSStatus FSFillPtr(FSLock* handle, uint32_t rix, uint32_t n, void* dst) {
    FSLock* lock = FSLockOf(handle);
    if (!lock) return FSE_BADLOCK;
    if (FSRefuseTableInCallback(lock)) return FSStoreStatus(lock, FSE_BUSY);
    return FSFillRecords(lock, rix, n, dst);
}

FSStatus FSBuildHandle(FSLock* handle, uint32_t rix, uint32_t n, HGLOBAL* out) {
    if (out) *out = 0;
    FSLock* lock = FSLockOf(handle);
    if (!lock) return FSE_BADLOCK;
    if (FSRefuseTableInCallback(lock)) return FSStoreStatus(lock, FSE_BUSY);
    if (!out) return FSStoreStatus(lock, FSE_NOOUT);
    // The run is checked before the block is made, so that a bad count never sizes a block.
    if (!ValidRun(lock, rix, n)) return FSStoreStatus(lock, FSE_RANGE);
    const VMTable* vm = FSVM();
    const HGLOBAL h = vm->GlobalAlloc(GMEM_MOVEABLE, n * uint32_t{lock->recordSize});
    if (!h) return FSStoreStatus(lock, FSE_NOMEM);
    void* p = vm->GlobalLock(h);
    if (!p) {
        vm->GlobalFree(h);
        return FSStoreStatus(lock, FSE_NOLOCK);
    }
    const FSStatus st = FSFillRecords(lock, rix, n, p);
    vm->GlobalUnlock(h);
    if (st != FSE_OK) {
        vm->GlobalFree(h);
        return FSStoreStatus(lock, st);
    }
    *out = h;
    return FSE_OK;
}

}  // extern "C"
