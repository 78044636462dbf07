// record_ops.cpp - deleting, copying and moving runs of consecutive records.
//
// This unit owns FSIRecOps, the one way records leave a table, and the copy of a run of records
// between two checked-out tables or within one. It owns no memory; a copy within one table works
// through a second lock that it checks out for the length of the call.
//
// Invariants:
//  1. Every lock of the source table, and of the destination table, is idle when an operation
//     starts; the operation holds at most one chunk of each at a time and none when it returns.
//  2. A copy copies the records as they were before the call: within one table the insertion of
//     the destination records moves the source records behind the insertion point up by n, so
//     the source is read as two runs, the part in front of the insertion point where it was and
//     the part behind it from its shifted place (either part may be empty).
//  3. A move deletes exactly the originals, wherever the insertion left them; the table never
//     loses or duplicates a record.
//  4. A failed copy deletes the destination records it inserted; a failed deletion in a move
//     deletes the copies. The first failure's status is the one returned. Undo deletions do not
//     merge pages. A table that could not be put back as it was (a deletion that stopped half
//     way, an undo that failed) stops the session from storing anything (FSRefuseStores), so
//     nothing half done reaches the file.
//  5. Copies run chunk by chunk: one copy per run of records that lies in one source chunk and
//     one destination chunk, never one per record.
//  6. Deletion only closes gaps in data pages; merging and collapsing the root follow
//     (FSMergePages) once the whole deletion succeeded.
//  7. A RID names one record of its class. A copy into a table with RIDs gives each copy a fresh
//     RID, drawn as an add draws them, and a counter with too few RIDs left refuses the copy
//     (FSE_LIMIT) before anything changes. A move keeps the records' RIDs: they only change
//     place.
#include "lock/record_ops.h"

#include "base/call_guard.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "lock/add_records.h"
#include "lock/checkout.h"
#include "lock/index_lock.h"
#include "store/durability.h"
#include "store/free_map.h"
#include "store/page_cache.h"
#include "table/lock_chain.h"
#include "table/master_table.h"
#include "table/merge.h"
#include "table/record_index.h"
#include "table/rids.h"

namespace {

constexpr uint32_t kOpDelete = 0x0001;
constexpr uint32_t kOpCopy = 0x0002;

bool SameTable(const FSLock* a, const FSLock* b) {
    return a->session == b->session && a->tid == b->tid;
}

// Where the source run of a copy lies once the destination records are in place: the first
// `head` records kept their RIX, the other n - head moved up by n (same table, source behind
// the insertion point). In another table every source record kept its place.
struct SourceRuns {
    uint32_t head;     // records at rix, in front of the insertion point
    uint32_t tailRix;  // where the rest now begins: rix + head + n within one table
};

SourceRuns LocateSource(bool sameTable, uint32_t rix, uint32_t n, uint32_t dstPos) {
    if (!sameTable) return {n, rix + n};
    const uint32_t head = dstPos <= rix ? 0 : (dstPos - rix < n ? dstPos - rix : n);
    return {head, rix + head + n};
}

// Removes the n records at rix from one data page. REQUIRES: rix + n <= the page's count.
FSStatus ClosePage(FSSession* s, uint16_t slot, uint32_t rix, uint32_t n) {
    return FSPageCloseGap(s, slot, static_cast<uint16_t>(rix), static_cast<uint16_t>(n));
}

// FSDeleteRecords for a run that may be empty.
FSStatus DeleteRun(FSLock* lock, uint32_t rix, uint32_t n, FSPageSpan* changed) {
    return n == 0 ? FSE_OK : FSDeleteRecords(lock, rix, n, changed);
}

}  // namespace

FSStatus FSCopyRecords(FSLock* src, uint32_t rix, uint32_t n, FSLock* dst, uint32_t dstPos) {
    const uint32_t rs = src->recordSize;
    FSStatus st = FSE_OK;
    void* current = nullptr;
    while (n != 0) {
        void* end = nullptr;
        st = FSLockRix(src, rix, &current, &end);
        if (st != FSE_OK) break;
        const auto bytes =
            static_cast<uint32_t>(static_cast<uint8_t*>(end) - static_cast<uint8_t*>(current));
        uint32_t k = rs ? bytes / rs : 0;
        if (k == 0) {  // a chunk without the record asked for: the index is damaged
            st = FSE_SHORTINDEX;
            break;
        }
        if (k > n)
            k = n;
        else
            rix += k;
        st = FSWriteRecords(current, k, dst, dstPos);
        if (st != FSE_OK) break;
        dstPos += k;
        n -= k;
    }
    if (current) FSReleaseChunk(src);
    return st;
}

FSStatus FSDeleteRecords(FSLock* lock, uint32_t rix, uint32_t n, FSPageSpan* changed) {
    FSSession* s = lock->session;
    const uint32_t asked = n;
    FSTableDesc* desc = nullptr;
    uint16_t descPage = 0;
    FSStatus st = FSFindTableDesc(s, lock->tid, &desc, &descPage);
    if (st != FSE_OK) return st;
    uint16_t root = 0;
    st = FSAttachPage(s, &desc->rootRef, &root);
    if (st == FSE_OK && (lock->flags & FSL_FLAT)) {
        // A flat table: its records are the root's, so a run fits 16 bits.
        if (uint64_t{rix} + n > FSPageRecCount(s, root))
            st = FSE_SHORTINDEX;
        else
            st = ClosePage(s, root, rix, n);
        lock->flags |= FSL_CHANGED;
    } else if (st == FSE_OK) {
        const uint16_t pages = FSPageRecCount(s, root);
        void* records = nullptr;
        st = FSLockPage(s, root, &records);
        if (st == FSE_OK) {
            auto* refs = static_cast<FSPageRef*>(records);
            // The pages before the first record are passed over by their references' counts,
            // without attaching them: the index finds the first one (by its aid when it has one),
            // and a damaged index is walked count by count as it always was.
            uint16_t start = 0;
            if (FSLockPageTable(s) == FSE_OK) {
                uint32_t firstRix = 0;
                if (FSIndexFindRef(s, root, refs, pages, rix, &start, &firstRix) == FSE_OK) {
                    rix -= firstRix;
                } else {
                    for (start = 0; start < pages; ++start) {
                        const uint32_t count = FSRefCount(s, refs + start);
                        if (count > rix) break;
                        rix -= count;
                    }
                }
                FSUnlockPageTable(s);
            }
            for (uint16_t i = start; n != 0; ++i) {
                if (i == pages) {
                    st = FSE_SHORTINDEX;  // the index holds fewer records than asked for
                    break;
                }
                uint16_t slot = 0;
                // The table's pages are all of its class; any other came from a damaged file.
                st = refs[i].pageClass == lock->tableClass ? FSAttachPage(s, refs + i, &slot)
                                                           : FSE_NOTDOC;
                if (st != FSE_OK) break;
                const uint32_t count = FSPageRecCount(s, slot);
                if (count <= rix) {
                    rix -= count;
                    continue;
                }
                const uint32_t m = count - rix < n ? count - rix : n;
                const uint32_t epoch = s->indexEpoch;
                st = ClosePage(s, slot, rix, m);
                if (st != FSE_OK) break;
                FSIndexNoteCount(s, root, epoch, i, -static_cast<int32_t>(m));
                if (changed) {
                    if (i < changed->first) changed->first = i;
                    if (i > changed->last) changed->last = i;
                }
                rix = 0;
                n -= m;
            }
            if (n == 0) lock->flags |= FSL_CHANGED;
            // The data pages' counts live in their descriptors: the index page is unchanged.
            FSIgnoreStatus(FSUnlockPage(s, root, false));  // locked above: this cannot fail
        }
    }
    // A walk that stopped after removing records leaves a table that is neither the old one
    // nor the new one.
    if (st != FSE_OK && n != asked) FSRefuseStores(s, st);
    // A whole deletion removes what was asked for; after a failure the index is counted.
    if (st == FSE_OK)
        FSRefreshLocksBy(s, desc, -int64_t{asked});
    else
        FSRefreshLocks(s, desc);
    const FSStatus unlocked = FSUnlockPage(s, descPage, true);
    return st != FSE_OK ? st : unlocked;
}

FSStatus FSRecordOps(FSLock* src, uint32_t op, uint32_t rix, uint32_t n, FSLock* dst,
                     uint32_t dstPos) {
    const uint32_t code = op & 0xFFFF;
    const bool del = (code & kOpDelete) != 0;
    const bool copy = (code & kOpCopy) != 0;
    if (del && !(src->flags & FSL_WRITE)) return FSStoreStatus(src, FSE_READONLY);
    const uint32_t count = src->recordCount;
    if (rix > count || n > count || n > count - rix) return FSStoreStatus(src, FSE_BADARG);

    FSLock* temp = nullptr;
    FSStatus st = FSE_OK;
    // Every exit from here on checks the temporary lock in again.
    auto done = [&](FSStatus status) {
        if (temp) FSCheckInLock(temp);
        return FSStoreStatus(src, status);
    };

    if (copy && dst == src) {
        // A copy within the table goes through a second lock; a read lock may not use it to
        // change its own table.
        if (!(src->flags & FSL_WRITE)) return done(FSE_READONLY);
        st = FSCheckOutTable(src->session, src->tid, 0, &temp);
        if (st != FSE_OK) return done(st);
        temp->flags |= FSL_WRITE;
        dst = temp;
    }
    bool same = false;
    if (copy) {
        if (!dst) return done(FSE_BADLOCK);
        if (!(dst->flags & FSL_WRITE)) return done(FSE_READONLY);
        if (dst->recordSize != src->recordSize || ((dst->flags ^ src->flags) & FSL_RIDS) != 0)
            return done(FSE_BADCLASS);
        if (dstPos == FS_LAST_RIX) dstPos = dst->recordCount;
        if (dstPos > dst->recordCount) return done(FSE_RANGE);
        same = SameTable(src, dst);
        if (!same && (st = FSTableBusy(dst)) != FSE_OK) return done(st);
    }
    if ((st = FSTableBusy(src)) != FSE_OK) return done(st);
    if (n == 0) return done(FSE_OK);
    const bool freshRids = copy && !del && (dst->flags & FSL_RIDS);
    if (freshRids && (st = FSCheckRids(dst->session, dst->tableClass, n)) != FSE_OK)
        return done(st);

    // Where the originals are once the copies are in (all of them at rix without a copy).
    SourceRuns runs = copy ? LocateSource(same, rix, n, dstPos) : SourceRuns{n, rix + n};
    if (copy) {
        st = FSInsertRecords(dst, dstPos, n, 0);
        if (st != FSE_OK) return done(st);
        st = FSCopyRecords(src, rix, runs.head, dst, dstPos);
        if (st == FSE_OK)
            st = FSCopyRecords(src, runs.tailRix, n - runs.head, dst, dstPos + runs.head);
        if (st == FSE_OK && freshRids) st = FSStampRids(dst, dstPos, n);
        if (st != FSE_OK) {
            if (FSDeleteRecords(dst, dstPos, n) != FSE_OK) FSRefuseStores(dst->session, st);
            return done(st);
        }
        dst->session->flags |= FSS_DIRTIED;
    }
    if (del) {
        // The run behind the copies goes first, so the copies stay at dstPos until the run in
        // front of them goes.
        // Both runs close up within the pages they name: no reference moves before merging.
        FSPageSpan changed;
        st = DeleteRun(src, runs.tailRix, n - runs.head, &changed);
        bool partly = false;  // some of the originals are gone already
        if (st == FSE_OK) {
            const uint32_t before = src->recordCount;
            st = DeleteRun(src, rix, runs.head, &changed);
            partly = st != FSE_OK && n - runs.head != 0;
            // Within one table the copies moved down by what was removed in front of them.
            if (st != FSE_OK && copy && same) dstPos -= before - src->recordCount;
        }
        if (st != FSE_OK) {
            // Removed originals cannot come back; copies that cannot go would be duplicates.
            if (partly || (copy && FSDeleteRecords(dst, dstPos, n) != FSE_OK))
                FSRefuseStores(src->session, st);
            return done(st);
        }
        if (changed.first <= changed.last) FSMergePages(src, changed.first, changed.last);
        src->session->flags |= FSS_DIRTIED;
    }
    return done(FSE_OK);
}

extern "C" {

FSStatus FSIRecOps(FSLock* srcHandle, uint32_t op, uint32_t rix, uint32_t n, FSLock* dstHandle,
                   uint32_t dstPos) {
    FSLock* src = FSLockOf(srcHandle);
    if (!src) return FSE_BADLOCK;
    // The tables of an operation that is calling the caller back keep their records.
    if (FSRefuseTableInCallback(src)) return FSStoreStatus(src, FSE_BUSY);
    // The destination is read only by a copy; the same handle twice is a copy within the table.
    FSLock* dst = dstHandle == srcHandle ? src : FSLockOf(dstHandle);
    if ((op & kOpCopy) && dst && FSRefuseTableInCallback(dst)) return FSStoreStatus(src, FSE_BUSY);
    return FSRecordOps(src, op, rix, n, dst, dstPos);
}

}  // extern "C"
