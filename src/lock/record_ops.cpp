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
//  3. A move deletes exactly the originals, wherever the insertion left them, in one run; the
//     table never loses or duplicates a record. A move within one table to a place strictly
//     inside its own run leaves every record where it was and changes nothing.
//  4. A failed delete, copy or move leaves both tables exactly as they were, whatever memory
//     does. A deletion measures its run and takes the pages whose bytes it needs (the first and
//     the last page, when they lose only part of their records and hold bytes of the file)
//     before it removes anything; every other page loses all its records, or zero records it
//     never wrote, which needs no memory. A copy keeps the pages that deleting its records
//     again needs pinned until the call ends, so a failed copy, or a move whose deletion
//     failed, deletes the copies without memory. Undo deletions do not merge pages. A table
//     that could not be put back all the same marks the session fatal (FSIndexFatal).
//  5. Copies run chunk by chunk: one copy per run of records that lies in one source chunk and
//     one destination chunk, never one per record.
//  6. Deletion only closes gaps in data pages; merging and collapsing the root follow
//     (FSMergePages) once the whole deletion succeeded.
//  7. A RID names one record of its class. A copy into a table with RIDs gives each copy a fresh
//     RID, drawn as an add draws them, and a counter with too few RIDs left refuses the copy
//     (FSE_LIMIT) before anything changes. A move keeps the records' RIDs: they only change
//     place.
#include "lock/record_ops.h"

#include <cstring>

#include "base/block_memory.h"
#include "base/call_guard.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "lock/add_records.h"
#include "lock/checkout.h"
#include "lock/index_lock.h"
#include "store/free_map.h"
#include "store/page_cache.h"
#include "table/lock_chain.h"
#include "table/master_table.h"
#include "table/merge.h"
#include "table/locate_aid.h"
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

// The pages a deletion from an index root takes before it removes anything: the first and the
// last page of the run when they lose only some of their records and those records are bytes
// in the file. Each is attached, pinned and locked in memory, so that the removal itself needs
// no memory. Every other page of the run loses all its records, or holds only zero records that
// were never written, and needs none of its bytes.
struct TakenPages {
    uint16_t inline_[2];
    uint16_t* slot = inline_;
    uint16_t count = 0;
    uint16_t room = 2;

    TakenPages() = default;
    TakenPages(const TakenPages&) = delete;
    TakenPages& operator=(const TakenPages&) = delete;
    ~TakenPages() {
        if (slot != inline_) FSVM()->Free(slot);
    }
    // Room for up to pages taken pages; false when there is no memory for it.
    bool Reserve(uint32_t pages) {
        if (pages <= room) return true;
        auto* more = static_cast<uint16_t*>(FSVM()->Alloc(pages * sizeof(uint16_t)));
        if (!more) return false;
        if (slot != inline_) FSVM()->Free(slot);
        slot = more;
        room = static_cast<uint16_t>(pages);
        return true;
    }
    void Release(FSSession* s) {
        for (uint16_t i = 0; i < count; ++i) {
            FSIgnoreStatus(FSUnlockPage(s, slot[i], false));  // locked when taken
            FSIgnoreStatus(FSPinPage(s, slot[i], -1));
        }
        count = 0;
    }
};

// Takes the page of reference i of the locked index records refs, which is to lose some but not
// all of its records, when that needs its bytes: it has some in the file or in memory.
// REQUIRES: the index page is locked.
FSStatus TakePage(FSSession* s, FSPageRef* refs, uint16_t i, TakenPages* taken) {
    if (FSLockPageTable(s) != FSE_OK) return FSE_NOLOCK;
    // A page that is locked already (kept by the caller) stays in memory as it is.
    const FSPageDesc* d = (refs[i].refFlags & REF_RESIDENT) ? FSPageDescAt(s, refs[i].slot) : nullptr;
    const bool needs = d ? !FSPageAllZero(d) && !(d->lockCount != 0 && FSBlockPresent(d))
                         : refs[i].filePos != 0;
    FSUnlockPageTable(s);
    if (!needs) return FSE_OK;
    if (taken->count == taken->room) return FSE_LIMIT;
    uint16_t slot = 0;
    FSStatus st = FSAttachPage(s, refs + i, &slot);
    if (st != FSE_OK) return st;
    st = FSPinPage(s, slot, +1);
    if (st != FSE_OK) return st;
    void* records = nullptr;
    st = FSLockPage(s, slot, &records);
    if (st != FSE_OK) {
        FSIgnoreStatus(FSPinPage(s, slot, -1));  // pinned just above
        return st;
    }
    taken->slot[taken->count++] = slot;
    return FSE_OK;
}

// Removes the m records at rix of the page of reference i, which TakePage has seen to. A page
// that is not attached loses all its records, or zero records it never wrote: its reference
// alone changes, and its extent goes from the working state. *refsChanged tells that the
// index records changed. REQUIRES: the index page is locked.
FSStatus RemoveFromPage(FSSession* s, uint16_t root, FSPageRef* refs, uint16_t i, uint32_t rix,
                        uint32_t m, const FSClassEntry* c, bool* refsChanged) {
    const uint32_t epoch = s->indexEpoch;
    if (refs[i].refFlags & REF_RESIDENT) {
        const FSStatus st = ClosePage(s, refs[i].slot, rix, m);
        if (st != FSE_OK) return st;
    } else {
        FSPageRef& ref = refs[i];
        if (m == ref.diskCount) {
            if (ref.filePos != 0)
                FSFreeExtent(s, ref.filePos, static_cast<uint16_t>(ref.diskCount * c->recordSize),
                             ST_WORKING);
            ref.filePos = 0;
            ref.diskCount = 0;
        } else if (ref.filePos == 0) {
            ref.diskCount = static_cast<uint16_t>(ref.diskCount - m);
        } else {
            // Part of its bytes in the file: it is read in (this is the first removal, or the
            // page was taken and is attached already).
            uint16_t slot = 0;
            FSStatus st = FSAttachPage(s, refs + i, &slot);
            if (st == FSE_OK) st = ClosePage(s, slot, rix, m);
            if (st != FSE_OK) return st;
            FSIndexNoteCount(s, root, epoch, i, -static_cast<int32_t>(m));
            return FSE_OK;
        }
        *refsChanged = true;
        ++s->indexEpoch;  // a count changed
    }
    FSIndexNoteCount(s, root, epoch, i, -static_cast<int32_t>(m));
    return FSE_OK;
}

// Removes *n records at rix from the table whose root is an index page, leaving in *n the
// records it could not remove. It takes the pages that need their bytes first, so it fails
// before anything changes, or removes them all.
FSStatus DeleteIndexed(FSLock* lock, uint16_t root, uint32_t rix, uint32_t* n,
                       FSPageSpan* changed) {
    FSSession* s = lock->session;
    if (lock->tableClass >= s->classCount) return FSE_BADCLASS;
    const FSClassEntry* c = &s->classDir[lock->tableClass];
    const uint16_t pages = FSPageRecCount(s, root);
    void* records = nullptr;
    FSStatus st = FSLockPage(s, root, &records);
    if (st != FSE_OK) return st;
    auto* refs = static_cast<FSPageRef*>(records);
    // The pages before the first record are passed over by their references' counts, without
    // attaching them: the index finds the first one (by its aid when it has one), and a damaged
    // index is walked count by count as it always was.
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
    // First the run is measured: the first page loses m0 records at at0, the last page (when it
    // is another one) its first mLast records, and every page between them all of theirs.
    uint16_t first = start;
    uint16_t last = start;
    uint32_t at0 = 0, m0 = 0, count0 = 0, mLast = 0, countLast = 0;
    if (FSLockPageTable(s) != FSE_OK) {
        st = FSE_NOLOCK;
    } else {
        uint32_t at = rix;
        uint32_t left = *n;
        bool seen = false;
        for (uint16_t i = start; left != 0; ++i) {
            if (i == pages) {
                st = FSE_SHORTINDEX;  // the index holds fewer records than asked for
                break;
            }
            // The table's pages are all of its class; any other came from a damaged file.
            if (refs[i].pageClass != lock->tableClass) {
                st = FSE_NOTDOC;
                break;
            }
            const uint32_t count = FSRefCount(s, refs + i);
            if (count <= at) {
                at -= count;
                continue;
            }
            const uint32_t m = count - at < left ? count - at : left;
            if (!seen) {
                first = i;
                at0 = at;
                m0 = m;
                count0 = count;
                seen = true;
            }
            last = i;
            mLast = m;
            countLast = count;
            at = 0;
            left -= m;
        }
        FSUnlockPageTable(s);
    }
    // Only the first and the last page can lose part of their records, which may need their
    // bytes. The partial ones go first, so that the first removal is the only one that can fail
    // for want of memory, before anything changed; when both are partial the last one is taken
    // (read in and kept) before that. Whole pages follow, and need no memory.
    const bool firstPartial = st == FSE_OK && *n != 0 && (at0 != 0 || m0 != count0);
    const bool lastPartial = st == FSE_OK && *n != 0 && last != first && mLast != countLast;
    TakenPages taken;
    if (firstPartial && lastPartial) st = TakePage(s, refs, last, &taken);
    bool refsChanged = false;
    auto removeAt = [&](uint16_t i, uint32_t at, uint32_t m) {
        st = RemoveFromPage(s, root, refs, i, at, m, c, &refsChanged);
        if (st != FSE_OK) return;
        if (changed) {
            if (i < changed->first) changed->first = i;
            if (i > changed->last) changed->last = i;
        }
        *n -= m;
    };
    if (st == FSE_OK && firstPartial) removeAt(first, at0, m0);
    if (st == FSE_OK && lastPartial) removeAt(last, 0, mLast);
    for (uint16_t i = first; st == FSE_OK && *n != 0 && i <= last; ++i) {
        if ((i == first && firstPartial) || (i == last && lastPartial)) continue;
        if (FSLockPageTable(s) != FSE_OK) {
            st = FSE_NOLOCK;
            break;
        }
        const uint32_t count = FSRefCount(s, refs + i);
        FSUnlockPageTable(s);
        if (count != 0) removeAt(i, 0, count);
    }
    taken.Release(s);
    // The attached data pages' counts live in their descriptors: the index page changes only
    // where a page that is not attached lost records.
    FSIgnoreStatus(FSUnlockPage(s, root, refsChanged));  // locked above: this cannot fail
    return st;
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
        // A flat table: its records are the root's, so a run fits 16 bits. One page loses
        // them all or none.
        if (uint64_t{rix} + n > FSPageRecCount(s, root))
            st = FSE_SHORTINDEX;
        else
            st = ClosePage(s, root, rix, n);
        if (st == FSE_OK) n = 0;
        lock->flags |= FSL_CHANGED;
    } else if (st == FSE_OK) {
        st = DeleteIndexed(lock, root, rix, &n, changed);
        if (n == 0) lock->flags |= FSL_CHANGED;
    }
    // Every page the walk needed was taken before the first record went, so a walk that stops
    // half way is one that no memory could have prevented: the table is neither the old one nor
    // the new one.
    if (st != FSE_OK && n != asked) FSIndexFatal(s, st);
    // A whole deletion removes what was asked for; after a failure the index is counted.
    if (st == FSE_OK)
        FSRefreshLocksBy(s, desc, -int64_t{asked});
    else
        FSRefreshLocks(s, desc);
    const FSStatus unlocked = FSUnlockPage(s, descPage, true);
    return st != FSE_OK ? st : unlocked;
}

namespace {

// The marked records of the count records from first on (bit i % 64 of marks[i / 64] for RIX i).
uint32_t MarkedIn(const uint64_t* marks, uint32_t first, uint32_t count) {
    uint32_t n = 0;
    for (uint32_t i = first; i < first + count;) {
        if (i % 64 == 0 && i + 64 <= first + count) {
            n += static_cast<uint32_t>(__builtin_popcountll(marks[i / 64]));
            i += 64;
        } else {
            n += (marks[i / 64] >> (i % 64)) & 1;
            ++i;
        }
    }
    return n;
}

// The marks of the count records from first on, as marks of a page's records from 0.
void PageMarks(const uint64_t* marks, uint32_t first, uint32_t count, uint64_t* out) {
    std::memset(out, 0, (count + 63) / 64 * sizeof(uint64_t));
    for (uint32_t i = 0; i < count; ++i)
        if ((marks[(first + i) / 64] >> ((first + i) % 64)) & 1) out[i / 64] |= uint64_t{1} << (i % 64);
}

// A page holds fewer than 65536 records: one bit each.
constexpr uint32_t kPageMarkWords = 65536 / 64;

// FSDeleteMarked for a table whose root is an index page: the pages that lose some but not all of
// their records, and need their bytes for it, are all taken first.
FSStatus DeleteMarkedIndexed(FSLock* lock, uint16_t root, const uint64_t* marks, uint32_t count,
                             uint32_t* removed, FSPageSpan* changed) {
    FSSession* s = lock->session;
    if (lock->tableClass >= s->classCount) return FSE_BADCLASS;
    const FSClassEntry* c = &s->classDir[lock->tableClass];
    const uint16_t pages = FSPageRecCount(s, root);
    void* records = nullptr;
    FSStatus st = FSLockPage(s, root, &records);
    if (st != FSE_OK) return st;
    auto* refs = static_cast<FSPageRef*>(records);
    TakenPages taken;
    // Each page's first RIX and count, as they stand before anything changes.
    auto countOf = [&](uint16_t i, uint32_t* n) {
        if (FSLockPageTable(s) != FSE_OK) return FSE_NOLOCK;
        *n = FSRefCount(s, refs + i);
        FSUnlockPageTable(s);
        return FSE_OK;
    };
    uint32_t first = 0;
    for (uint16_t i = 0; st == FSE_OK && i < pages && first < count; ++i) {
        uint32_t n = 0;
        st = countOf(i, &n);
        if (st != FSE_OK) break;
        if (n > count - first) n = count - first;
        const uint32_t k = n ? MarkedIn(marks, first, n) : 0;
        if (k != 0 && refs[i].pageClass != lock->tableClass) st = FSE_NOTDOC;
        if (st == FSE_OK && k != 0 && k != n) {
            if (!taken.Reserve(pages)) st = FSE_NOMEM;
            if (st == FSE_OK) st = TakePage(s, refs, i, &taken);
        }
        first += n;
    }
    static thread_local uint64_t local[kPageMarkWords];
    bool refsChanged = false;
    first = 0;
    for (uint16_t i = 0; st == FSE_OK && i < pages && first < count; ++i) {
        uint32_t n = 0;
        st = countOf(i, &n);
        if (st != FSE_OK) break;
        const uint32_t span = n > count - first ? count - first : n;
        const uint32_t k = span ? MarkedIn(marks, first, span) : 0;
        if (k != 0) {
            if (k == n || !(refs[i].refFlags & REF_RESIDENT)) {
                // Every record, or zero records of a page not attached: the reference will do.
                if (k == n) {
                    st = RemoveFromPage(s, root, refs, i, 0, n, c, &refsChanged);
                } else {
                    st = RemoveFromPage(s, root, refs, i, 1, k, c, &refsChanged);
                }
            } else {
                PageMarks(marks, first, span, local);
                const uint32_t epoch = s->indexEpoch;
                st = FSPageDropRecords(s, refs[i].slot, local, static_cast<uint16_t>(span));
                if (st == FSE_OK) FSIndexNoteCount(s, root, epoch, i, -static_cast<int32_t>(k));
            }
            if (st != FSE_OK) break;
            *removed += k;
            if (changed) {
                if (i < changed->first) changed->first = i;
                if (i > changed->last) changed->last = i;
            }
        }
        first += n;
    }
    taken.Release(s);
    FSIgnoreStatus(FSUnlockPage(s, root, refsChanged));  // locked above: this cannot fail
    return st;
}

}  // namespace

FSStatus FSDeleteMarked(FSLock* lock, const uint64_t* marks, uint32_t count,
                        FSPageSpan* changed) {
    FSSession* s = lock->session;
    FSTableDesc* desc = nullptr;
    uint16_t descPage = 0;
    FSStatus st = FSFindTableDesc(s, lock->tid, &desc, &descPage);
    if (st != FSE_OK) return st;
    uint16_t root = 0;
    uint32_t removed = 0;
    st = FSAttachPage(s, &desc->rootRef, &root);
    if (st == FSE_OK && (lock->flags & FSL_FLAT)) {
        // One page loses every marked record or none.
        const uint32_t n = FSPageRecCount(s, root);
        const uint32_t span = n < count ? n : count;
        const uint32_t k = span ? MarkedIn(marks, 0, span) : 0;
        if (k != 0) st = FSPageDropRecords(s, root, marks, static_cast<uint16_t>(span));
        if (st == FSE_OK) removed = k;
    } else if (st == FSE_OK) {
        st = DeleteMarkedIndexed(lock, root, marks, count, &removed, changed);
    }
    if (removed != 0 || st == FSE_OK) lock->flags |= FSL_CHANGED;
    // Every page that needed its bytes was taken first: a pass that stops half way is one that
    // no memory could have prevented.
    if (st != FSE_OK && removed != 0) FSIndexFatal(s, st);
    if (st == FSE_OK)
        FSRefreshLocksBy(s, desc, -int64_t{removed});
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

    // A move within the table to a place inside its own run leaves every record where it was.
    if (copy && del && same && dstPos > rix && dstPos < rix + n) {
        src->session->flags |= FSS_DIRTIED;
        return done(FSE_OK);
    }

    // Where the originals are once the copies are in (all of them at rix without a copy).
    const SourceRuns runs = copy ? LocateSource(same, rix, n, dstPos) : SourceRuns{n, rix + n};
    // The pages that deleting the copies again needs stay pinned until the call ends, so that
    // undoing the copy takes no memory.
    FSIndexHold hold{};
    FSSession* held = copy ? dst->session : src->session;
    auto undoCopy = [&](FSStatus failure) {
        if (copy && FSDeleteRecords(dst, dstPos, n) != FSE_OK) FSIndexFatal(held, failure);
        FSIndexRelease(held, &hold);
        return done(failure);
    };
    if (copy) {
        st = FSInsertRecords(dst, dstPos, n, 0, nullptr, &hold);
        if (st != FSE_OK) return done(st);
        st = FSCopyRecords(src, rix, runs.head, dst, dstPos);
        if (st == FSE_OK)
            st = FSCopyRecords(src, runs.tailRix, n - runs.head, dst, dstPos + runs.head);
        if (st == FSE_OK && freshRids) st = FSStampRids(dst, dstPos, n);
        if (st != FSE_OK) return undoCopy(st);
        dst->session->flags |= FSS_DIRTIED;
    }
    if (del) {
        // The originals are one run: in front of the copies or behind them (a run that the
        // copies would split was handled above). A deletion fails before it removes anything,
        // or removes the whole run.
        const uint32_t at = runs.head == 0 ? runs.tailRix : rix;
        FSPageSpan changed;
        st = DeleteRun(src, at, n, &changed);
        if (st != FSE_OK) return undoCopy(st);
        FSIndexRelease(held, &hold);
        if (changed.first <= changed.last) FSMergePages(src, changed.first, changed.last);
        src->session->flags |= FSS_DIRTIED;
    }
    FSIndexRelease(held, &hold);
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
