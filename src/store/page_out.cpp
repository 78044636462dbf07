// page_out.cpp - the writing of pages: purges that page out the queued pages for memory, the
// batches that free slots of a full page table, the writes of every changed page for a commit,
// and settling the pages written once a flush has decided on their writes. The page table and
// the reading of pages are page_table.cpp's; what the two share is in page_cache_internal.h,
// with the life of a page.
//
// Owns, per session: the writing of every attached page to a fresh extent and the release of
// its memory once the write is durable (the PD_UNFLUSHED mark, counted in s->unflushedPages,
// until FSSettlePages ends it), and the writes gathered into runs of extents that follow one
// another. Blocks, asideBytes and the LRU links are kept by block_memory; extents by free_map;
// flushes and their verdicts by durability.
//
// Invariants:
//  1. A page with a lock or a pin is never written out, detached or freed by a purge.
//  2. A page is written only when dirty, and always to a newly allocated extent; its old
//     extent is released for the working state only, so stored states keep their copies.
//  3. An attach to a full table frees a batch of at most FS_DETACH_BATCH slots and writes at
//     most that many pages: idle data pages go first (from the idle list, least recently idle
//     first: every attach, last unlock, unpin and write that may leave a data page idle notes
//     it there, and FSDetachPage takes it off), then the least recently queued changed
//     data pages, written to new extents like any purged page and detached once clean. Their
//     index pages stay resident and dirty, so they reach the file after the pages they name.
//     Only when no slot can be freed that way does the attach purge, a batch's bytes first,
//     then everything it can.
//  4. A page written since the last flush that succeeded is marked PD_UNFLUSHED and keeps its
//     memory: it is never made discardable, detached or let go, since the write may yet be lost.
//     Its clean block is set aside (PD_ASIDE): out of the budget's count, but kept. FSSettlePages
//     ends the mark once the gate has a verdict: after a good flush the page is surrendered as
//     its write would have left it; after a failed one (durability.h) its new extent is
//     released and the page is dirty and queued again, so the next commit writes it to a new
//     place. A purge flushes before a page of references detaches children whose writes are not
//     yet durable, and at its end once the blocks set aside pass FSAsideAllowance: one sync for
//     many pages, never one a page.
#include "store/page_cache_internal.h"

#include <algorithm>
#include <cstring>

#include "base/block_memory.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "store/durability.h"
#include "store/free_map.h"

using namespace page_cache;

namespace {

// Marks a page whose write was just issued: it keeps its memory until the write is durable.
void MarkWritten(FSSession* s, FSPageDesc* d) {
    d->state |= PD_UNFLUSHED;
    ++s->unflushedPages;
}

// Releases the page's extent for the working state and leaves the page without one.
void ReleaseExtent(FSSession* s, FSPageDesc* d, const FSClassEntry* c) {
    const uint32_t pos = d->filePos;
    if (pos != 0) {
        const uint32_t bytes = uint32_t{d->diskCount} * c->recordSize;
        FSFreeExtent(s, pos, static_cast<uint16_t>(bytes), ST_WORKING);
    }
    d->filePos = 0;
    d->diskCount = 0;
}

// Flushes the file and settles the pages written before the flush.
// REQUIRES: the page table is locked.
FSStatus FlushWritten(FSSession* s) {
    const FSStatus status = FSFileFlush(s);
    FSSettlePages(s);
    return status;
}

}  // namespace

namespace page_cache {

FSStatus Flush(FSSession* s, uint32_t bytes) {
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    const FSStatus status = FSPurgePages(s, bytes);
    FSUnlockPageTable(s);
    return status;
}

}  // namespace page_cache

namespace {

// Detaches the resident children of a page of references (marking the page dirty when a
// child's reference changed), writes the page to a new extent when it is dirty and unlocks
// its block. *requeue is set when a child's change made the page dirty. On failure the block
// stays locked for the caller.
// REQUIRES: the page table is locked; the page's block is locked at records; every resident
// child was paged out.
FSStatus WriteAndRelease(FSSession* s, FSPageDesc* d, uint8_t* records, uint32_t* wanted,
                         bool* requeue) {
    const FSClassEntry* c = FSPageClass(s, d);
    const uint16_t size = c->recordSize;
    if ((c->classFlags & FSC_PAGEREFS) && size >= sizeof(FSPageRef)) {
        // A child lets its memory go only once its bytes are durable in the file: the writes
        // of the children are flushed first, and a child that is changed, queued or in use
        // (its write failed, or it was reached again) keeps the whole page resident.
        bool unflushed = false;
        for (int pass = 0; pass < 2; ++pass) {
            for (uint16_t i = 0; i < d->count; ++i) {
                const uint8_t* rec = records + uint32_t{i} * size;
                if (!(rec[0] & REF_RESIDENT)) continue;
                uint16_t child;
                std::memcpy(&child, rec + offsetof(FSPageRef, slot), sizeof child);
                const FSPageDesc* cd = Attached(s, child);
                if (!cd || cd == d) continue;
                if (pass == 0) {
                    unflushed = unflushed || (cd->state & PD_UNFLUSHED);
                } else if ((cd->state & (PD_DIRTY | PD_INLRU | PD_UNFLUSHED)) ||
                           cd->lockCount != 0 || FSPinCount(cd) != 0) {
                    return FSE_BUSY;
                }
            }
            if (pass == 0 && unflushed) {
                const FSStatus st = FlushWritten(s);
                if (st != FSE_OK) return st;
            }
        }
        for (uint16_t i = 0; i < d->count; ++i) {
            uint8_t* rec = records + uint32_t{i} * size;
            if (!(rec[0] & REF_RESIDENT)) continue;
            FSPageRef ref;
            std::memcpy(&ref, rec, sizeof ref);
            FSPageDesc* cd = Attached(s, ref.slot);
            if (!cd) continue;
            if (ref.filePos != cd->filePos || ref.diskCount != cd->diskCount ||
                ref.pageClass != cd->pageClass) {
                d->state |= PD_DIRTY;
                *requeue = true;
            }
            LetGo(s, cd);
            FSDetachPage(s, cd, &ref);
            std::memcpy(rec, &ref, sizeof ref);
        }
    }
    const uint32_t bytes = uint32_t{d->count} * size;
    if (bytes > 0xFFFF) return FSE_LIMIT;
    if (d->state & PD_DIRTY) {
        ReleaseExtent(s, d, c);
        uint32_t pos = 0;
        FSStatus status = FSAllocExtent(s, static_cast<uint16_t>(bytes), ST_WORKING, &pos);
        if (status != FSE_OK) {
            *wanted = 0;  // no file space: the rest of the purge would fail the same way
            return status;
        }
        d->filePos = pos;
        d->diskCount = d->count;
        status = FSFileWrite(s, pos, bytes, records);
        if (status != FSE_OK) {
            // An extent that does not hold the page is not kept as the page's extent.
            ReleaseExtent(s, d, c);
            return status;
        }
        MarkWritten(s, d);
    }
    FSBlockUnlock(d);
    *wanted = bytes > *wanted ? 0 : *wanted - bytes;
    return FSE_OK;
}

// The reference a stored page of references holds for the attached page d: its disk part, no
// resident bit, no slot, as FSDetachPage would leave it.
FSPageRef StoredForm(const FSPageDesc* d) {
    FSPageRef ref;
    std::memcpy(&ref, d, offsetof(FSPageRef, slot));
    ref.refFlags &= static_cast<uint8_t>(kLowRefBits & ~REF_RESIDENT);
    ref.slot = FS_NO_SLOT;
    return ref;
}

// The records of a page of references in their stored form (no resident bit, no slot), in a
// copy, since the page keeps its live references; null when there is no memory for it.
uint8_t* StoredImage(const uint8_t* records, uint32_t bytes, uint16_t refSize) {
    auto* image = static_cast<uint8_t*>(FSVM()->Alloc(bytes));
    if (!image) return nullptr;
    std::memcpy(image, records, bytes);
    for (uint32_t at = 0; at + refSize <= bytes; at += refSize) {
        uint8_t* rec = image + at;
        if (!(rec[0] & REF_RESIDENT)) continue;
        FSPageRef ref;
        std::memcpy(&ref, rec, sizeof ref);
        ref.refFlags &= static_cast<uint8_t>(~REF_RESIDENT);
        ref.slot = FS_NO_SLOT;
        std::memcpy(rec, &ref, sizeof ref);
    }
    return image;
}

// The pages that FSWriteAllPages has written to extents that follow one another in the file,
// waiting to go out in one gathered write. A waiting page is clean already, keeps its block
// locked and a pin (so that no purge, detach or second visit touches it) and has its new extent
// in filePos; FinishBatch writes the run and settles every page as the write turned out.
constexpr uint16_t kBatchPages = 256;

struct WaitingPage {
    uint16_t slot;
    bool refs;       // a page of references: it goes back to the queue once written
    bool pinned;     // the pin the page holds for the batch
    uint8_t* image;  // its stored form when it is a page of references
};

struct WriteBatch {
    WaitingPage pages[kBatchPages];
    VMWritePart parts[kBatchPages];
    uint16_t count = 0;
    uint32_t start = 0;         // file offset of the run
    uint64_t end = 0;           // where the run ends
    FSStatus status = FSE_OK;   // the first failure of a finished run

    bool Holds(uint16_t slot) const {
        for (uint16_t i = 0; i < count; ++i)
            if (pages[i].slot == slot) return true;
        return false;
    }
};

// Writes the waiting run and settles its pages: written, a data page becomes a clean cached
// page and a page of references goes back to the queue; on failure every page of the run is
// dirty and queued again without its new extent. Gives the write's status (also kept as the
// batch's first failure). REQUIRES: the page table is locked.
FSStatus FinishBatch(FSSession* s, WriteBatch* b) {
    if (b->count == 0) return FSE_OK;
    const FSStatus status = FSFileWriteGather(s, b->start, b->parts, b->count);
    for (uint16_t i = 0; i < b->count; ++i) {
        const WaitingPage& w = b->pages[i];
        FSPageDesc* d = FSPageDescAt(s, w.slot);
        FSVM()->Free(w.image);
        FSBlockUnlock(d);
        DropPin(d, w.pinned);
        if (status != FSE_OK) {
            // An extent that does not hold the page is not kept as the page's extent.
            ReleaseExtent(s, d, FSPageClass(s, d));
            d->state |= PD_DIRTY;
            FSLruAppend(s, w.slot);
        } else if (w.refs) {
            MarkWritten(s, d);
            FSLruAppend(s, w.slot);
        } else {
            MarkWritten(s, d);
            Surrender(s, d);  // set aside until the write is durable
            NoteIdle(s, w.slot);
        }
    }
    b->count = 0;
    if (status != FSE_OK && b->status == FSE_OK) b->status = status;
    return status;
}

// Adds the page, whose new extent is in its filePos, to the batch; a page whose extent does not
// follow the waiting run, or a full batch, sends the run out first. The page is clean from here
// on; the batch owns its block lock and pin. FSE_NOMEM when the stored form of a page of
// references cannot be made (the page is then not added).
// REQUIRES: the page table is locked; the page's block is locked and records is its address.
FSStatus AddToBatch(FSSession* s, WriteBatch* b, uint16_t slot, const uint8_t* records,
                    uint32_t bytes, uint16_t refSize, bool pinned) {
    FSPageDesc* d = FSPageDescAt(s, slot);
    uint8_t* image = nullptr;
    if (refSize != 0) {
        image = StoredImage(records, bytes, refSize);
        if (!image) return FSE_NOMEM;
    }
    if (b->count != 0 && (d->filePos != b->end || b->count == kBatchPages))
        FSIgnoreStatus(FinishBatch(s, b));  // kept in b->status
    if (b->count == 0) {
        b->start = d->filePos;
        b->end = d->filePos;
    }
    b->pages[b->count] = WaitingPage{slot, refSize != 0, pinned, image};
    b->parts[b->count] = VMWritePart{image ? image : records, bytes};
    ++b->count;
    b->end += bytes;
    d->state &= static_cast<uint8_t>(~PD_DIRTY);
    return FSE_OK;
}

// Writes the page to a new extent when it is dirty and keeps it attached with its memory: a
// data page becomes a clean discardable page at its new extent, a page of references stays
// queued (it holds its children's slots) after its resident children were written the same
// way and its records were brought up to their children's extents. The records go to the file
// in their stored form (no resident bit, no slot); the page keeps its live references. The
// write itself waits in the batch with the writes of the pages whose extents it continues
// (FinishBatch settles the page then); a page waiting there already counts as written. On
// failure the page stays dirty and queued.
// REQUIRES: the page table is locked.
FSStatus WriteKeeping(FSSession* s, WriteBatch* batch, uint16_t slot) {
    FSPageDesc* d = Attached(s, slot);
    if (!d) return FSE_BADPAGE;
    if (FSPinCount(d) != 0) return batch->Holds(slot) ? FSE_OK : FSE_PINNED;
    if (d->lockCount != 0) return FSE_BUSY;
    const bool queued = (d->state & PD_INLRU) != 0;
    FSLruRemove(s, slot);
    const FSClassEntry* c = FSPageClass(s, d);
    const uint16_t size = c->recordSize;
    const bool refs = (c->classFlags & FSC_PAGEREFS) && size >= sizeof(FSPageRef);

    if (d->count == 0) {
        ReleaseExtent(s, d, c);
        DropBlock(s, d);
    }
    if (!(d->state & PD_HASBLOCK) || (d->state & PD_DISCARDABLE) || d->count == 0) {
        // Nothing in memory that the file lacks.
        d->state &= static_cast<uint8_t>(~PD_DIRTY);
        NoteIdle(s, slot);
        return FSE_OK;
    }
    if (!FSBlockPresent(d)) {
        if (queued) FSLruAppend(s, slot);
        return FSE_BADPAGE;
    }
    void* at = nullptr;
    FSStatus status = FSBlockLock(s, d, &at);
    if (status != FSE_OK) {
        if (queued) FSLruAppend(s, slot);
        return status;
    }
    auto* records = static_cast<uint8_t*>(at);
    // The pin keeps this page out of any purge its children's writes set off and stops a
    // reference loop from coming back to it.
    const bool pinned = HoldPin(d);

    if (refs) {
        for (uint16_t i = 0; i < d->count; ++i) {
            uint8_t* rec = records + uint32_t{i} * size;
            if (!(rec[0] & REF_RESIDENT)) continue;
            FSPageRef ref;
            std::memcpy(&ref, rec, sizeof ref);
            if (ref.slot == slot) continue;
            const FSStatus st = WriteKeeping(s, batch, ref.slot);
            if (st != FSE_OK) status = st;
            FSPageDesc* cd = Attached(s, ref.slot);
            if (!cd) continue;
            if (ref.filePos != cd->filePos || ref.diskCount != cd->diskCount ||
                ref.pageClass != cd->pageClass)
                d->state |= PD_DIRTY;
            FSPageRef live = StoredForm(cd);
            live.refFlags |= REF_RESIDENT;
            live.slot = ref.slot;
            std::memcpy(rec, &live, sizeof live);
        }
    }

    const uint32_t bytes = uint32_t{d->count} * size;
    if (status == FSE_OK && bytes > 0xFFFF) status = FSE_LIMIT;
    if (status == FSE_OK && (d->state & PD_DIRTY)) {
        ReleaseExtent(s, d, c);
        uint32_t pos = 0;
        status = FSAllocExtent(s, static_cast<uint16_t>(bytes), ST_WORKING, &pos);
        if (status == FSE_OK) {
            d->filePos = pos;
            d->diskCount = d->count;
            status = AddToBatch(s, batch, slot, records, bytes, refs ? size : 0, pinned);
            if (status == FSE_OK) return FSE_OK;  // the batch settles the page
            // An extent that does not hold the page is not kept as the page's extent.
            ReleaseExtent(s, d, c);
        }
    }
    FSBlockUnlock(d);
    DropPin(d, pinned);
    if (status != FSE_OK) {
        if (queued || refs || (d->state & PD_DIRTY)) FSLruAppend(s, slot);
        return status;
    }
    // A page of references stays queued: it holds its children's slots.
    if (refs) {
        FSLruAppend(s, slot);
    } else {
        Surrender(s, d);
    }
    return FSE_OK;
}

// ---- the full page table --------------------------------------------------------------------

// True for a queued data page that a write would make idle: changed, unlocked, unpinned, in
// memory, and of a class whose records are no references.
// REQUIRES: the page table is locked.
bool WritableDataPage(const FSSession* s, const FSPageDesc* d) {
    if ((d->state & (PD_INUSE | PD_DIRTY | PD_HASBLOCK)) != (PD_INUSE | PD_DIRTY | PD_HASBLOCK))
        return false;
    if ((d->state & PD_DISCARDABLE) || d->lockCount != 0 || FSPinCount(d) != 0) return false;
    const FSClassEntry* c = FSPageClass(s, d);
    return c->recordSize != 0 && !(c->classFlags & FSC_PAGEREFS);
}

// Writes up to want of the least recently queued changed data pages to new extents, keeping
// their memory as clean pages, so that they become idle and can be detached. Pages whose new
// extents follow one another go out in one gathered write. The index pages that name them are
// not written: they take the new extents when their pages are detached, and go to the file
// after them. Stops at the first failure (the file takes no more for now); the pages of a
// failed write stay changed and queued. Visits at most pageCount queued pages. Gives the number
// of pages it tried to write.
// REQUIRES: the page table is locked.
uint16_t WriteOldestDataPages(FSSession* s, uint16_t want) {
    WriteBatch batch;
    uint16_t taken = 0;
    uint16_t slot = s->lruHead;
    for (uint32_t visits = s->pageCount; slot != FS_NO_DESC && taken < want && visits != 0;
         --visits) {
        const FSPageDesc* d = Attached(s, slot);
        if (!d || !(d->state & PD_INLRU)) break;
        // Writing takes the page off the queue; the page after it stays where it was.
        const uint16_t next = d->lruNext;
        if (WritableDataPage(s, d)) {
            if (WriteKeeping(s, &batch, slot) != FSE_OK || batch.status != FSE_OK) break;
            ++taken;
        }
        slot = next;
    }
    FSIgnoreStatus(FinishBatch(s, &batch));  // a failed run's pages stay changed: not idle
    return taken;
}

}  // namespace

namespace page_cache {

uint16_t FreeSlotBatch(FSSession* s) {
    ++s->fullTableBatches;
    uint16_t freed = FSDetachIdlePages(s, FS_DETACH_BATCH);
    // The pages just written become idle once their writes are durable: one flush a batch.
    if (freed < FS_DETACH_BATCH && WriteOldestDataPages(s, FS_DETACH_BATCH - freed) != 0 &&
        FlushWritten(s) == FSE_OK)
        freed = static_cast<uint16_t>(freed + FSDetachIdlePages(s, FS_DETACH_BATCH - freed));
    return freed;
}

}  // namespace page_cache

// ---- paging out -----------------------------------------------------------------------------

namespace {

// Takes the dirty data page's write into the batch: a new extent, then the write waits with the
// writes of the pages whose extents it continues. *wanted goes down by the page's bytes now;
// FinishBatch leaves the page clean and discardable, or dirty and queued when the write failed.
// A failed allocation stops the purge (wanted 0), as for a page written at once.
// REQUIRES: the page table is locked; the page's block is locked at records and holds the pin.
FSStatus QueueDataPage(FSSession* s, WriteBatch* batch, uint16_t slot, uint8_t* records,
                       uint32_t* wanted, bool pinned) {
    FSPageDesc* d = FSPageDescAt(s, slot);
    const FSClassEntry* c = FSPageClass(s, d);
    const uint32_t bytes = uint32_t{d->count} * c->recordSize;
    if (bytes > 0xFFFF) return FSE_LIMIT;
    ReleaseExtent(s, d, c);
    uint32_t pos = 0;
    const FSStatus status = FSAllocExtent(s, static_cast<uint16_t>(bytes), ST_WORKING, &pos);
    if (status != FSE_OK) {
        *wanted = 0;  // no file space: the rest of the purge would fail the same way
        return status;
    }
    d->filePos = pos;
    d->diskCount = d->count;
    FSIgnoreStatus(AddToBatch(s, batch, slot, records, bytes, 0, pinned));  // no copy to fail
    *wanted = bytes > *wanted ? 0 : *wanted - bytes;
    return FSE_OK;
}

// FSPageOut, with the writes of dirty data pages gathered in batch when one is given. A page
// waiting in the batch counts as written; the batch is sent out before a page of references lets
// its children go, so that no child leaves memory before its write is done.
// REQUIRES: the page table is locked.
FSStatus PageOut(FSSession* s, uint16_t slot, uint32_t* wanted, WriteBatch* batch) {
    FSPageDesc* d = Attached(s, slot);
    if (!d) return FSE_BADPAGE;
    if (batch && FSPinCount(d) != 0 && batch->Holds(slot)) return FSE_OK;
    const bool queued = (d->state & PD_INLRU) != 0;
    FSLruRemove(s, slot);

    bool requeue = false;
    bool locked = false;
    bool pinned = false;
    uint8_t* records = nullptr;
    const FSClassEntry* c = FSPageClass(s, d);
    const uint16_t size = c->recordSize;
    const bool refs = (c->classFlags & FSC_PAGEREFS) && size >= sizeof(FSPageRef);
    FSStatus status = FSE_OK;

    if (FSPinCount(d) != 0) {
        status = FSE_PINNED;
    } else if (d->lockCount != 0) {
        status = FSE_BUSY;
    }
    if (status != FSE_OK) {
        if (queued) FSLruAppend(s, slot);
        return status;
    }

    if (d->count == 0) {
        ReleaseExtent(s, d, c);
        DropBlock(s, d);
    }

    const bool hasData = (d->state & PD_HASBLOCK) && !(d->state & PD_DISCARDABLE) && d->count != 0;
    if (hasData) {
        if (!FSBlockPresent(d)) {
            status = FSE_BADPAGE;
        } else {
            void* at = nullptr;
            status = FSBlockLock(s, d, &at);
            locked = status == FSE_OK;
            records = static_cast<uint8_t*>(at);
        }
        // The pin keeps this page out of any purge that its children's writes set off, and
        // stops a reference loop from coming back to it.
        if (locked) pinned = HoldPin(d);
        if (locked && refs) {
            for (uint16_t i = 0; i < d->count && *wanted != 0; ++i) {
                const uint8_t* rec = records + uint32_t{i} * size;
                if (!(rec[0] & REF_RESIDENT)) continue;
                uint16_t child;
                std::memcpy(&child, rec + offsetof(FSPageRef, slot), sizeof child);
                const FSStatus st = PageOut(s, child, wanted, batch);
                if (st != FSE_OK) status = st;
            }
        }
    }

    // With the bytes asked for already released, the page is left as it was.
    if (status == FSE_OK && *wanted != 0) {
        // The children's writes are done before they are let go.
        if (hasData && refs && batch) status = FinishBatch(s, batch);
        if (status == FSE_OK && hasData && !refs && batch && (d->state & PD_DIRTY)) {
            status = QueueDataPage(s, batch, slot, records, wanted, pinned);
            if (status == FSE_OK) return FSE_OK;  // the batch settles the page
        } else if (status == FSE_OK) {
            if (hasData) status = WriteAndRelease(s, d, records, wanted, &requeue);
            if (status == FSE_OK) {
                if (hasData) {
                    locked = false;  // WriteAndRelease unlocked the block
                    DropPin(d, pinned);
                    Surrender(s, d);
                }
                d->state &= static_cast<uint8_t>(~PD_DIRTY);
                NoteIdle(s, slot);
                return FSE_OK;
            }
        }
    }

    if (locked) FSBlockUnlock(d);
    DropPin(d, pinned);
    if (queued || requeue) FSLruAppend(s, slot);
    return status;
}

}  // namespace

FSStatus FSPageOut(FSSession* s, uint16_t slot, uint32_t* wanted) {
    FSStatus status = PageOut(s, slot, wanted, nullptr);
    // The page lets its memory go once what it wrote is durable.
    if (s->unflushedPages != 0) {
        const FSStatus flushed = FlushWritten(s);
        if (status == FSE_OK) status = flushed;
    }
    return status;
}

FSStatus FSPurgePages(FSSession* s, uint32_t wanted) {
    if (!s->pageTableLocked) return FSE_PAGETABLE;
    const bool all = wanted == FS_PURGE_ALL;
    FSSettlePages(s);  // a flush made since the last purge may have decided on earlier writes
    FSStatus result = FSE_OK;
    uint32_t visits = s->pageCount;
    uint16_t firstFailure = FS_NO_DESC;
    // Data pages whose new extents follow one another go out in one write.
    WriteBatch batch;
    while (s->lruHead != FS_NO_DESC && wanted != 0 && visits != 0 && s->lruHead != firstFailure) {
        --visits;
        const uint16_t slot = s->lruHead;
        const FSStatus status = PageOut(s, slot, &wanted, &batch);
        if (status != FSE_OK) {
            result = status;
            if (firstFailure == FS_NO_DESC) firstFailure = slot;
        }
    }
    FSIgnoreStatus(FinishBatch(s, &batch));  // kept in batch.status
    if (result == FSE_OK) result = batch.status;
    // The written pages let their memory go only once their writes are durable: once enough
    // of them wait, or when everything was asked for, one sync lets them all go.
    if (s->asideBytes != 0 && (all || s->asideBytes > FSAsideAllowance(s))) {
        const FSStatus flushed = FlushWritten(s);
        if (result == FSE_OK) result = flushed;
    }
    return result;
}

uint32_t FSAsideAllowance(const FSSession* s) {
    uint32_t share = FS_ASIDE_MAX;
    if (s->memBudget != 0)
        share = std::min(
            std::max(s->memBudget / FS_ASIDE_BUDGET_SHARE, s->fileEnd / FS_ASIDE_FILE_SHARE),
            FS_ASIDE_MAX);
    // A file the share holds little of: once synced, the blocks set aside become clean cached
    // pages, which the heap keeps up to its discard cap anyway, so while its cache has room for
    // them they wait set aside for a later sync, up to half the file. Rewrites of the same
    // extents before that sync then cost the device nothing, and the session's memory stays
    // within its budget, the cap and the share.
    const uint32_t half = s->fileEnd / FS_ASIDE_ROOM_FILE_SHARE;
    if (half <= FS_ASIDE_MAX) return share;
    const uint64_t room = std::min<uint64_t>(FSVM()->DiscardRoom(), half);
    return room > share ? static_cast<uint32_t>(room) : share;
}

void FSSettlePages(FSSession* s) {
    const bool doubt = s->writesInDoubt != 0;
    if (!doubt && (s->unflushedPages == 0 || s->unflushedWrites != 0)) return;
    if (FSLockPageTable(s) != FSE_OK) return;  // settled at the next call
    for (uint16_t slot = 0; slot < s->pageCount; ++slot) {
        FSPageDesc* d = FSPageDescAt(s, slot);
        if (!(d->state & PD_UNFLUSHED)) continue;
        d->state &= static_cast<uint8_t>(~PD_UNFLUSHED);
        const FSClassEntry* c = FSPageClass(s, d);
        if (doubt) {
            // The write may be lost: the page goes to the file again, to a new place. Its
            // extent is named by no header that is durable, so it is simply released.
            FSBlockReclaim(s, d);  // a block set aside counts again
            ReleaseExtent(s, d, c);
            d->state |= PD_DIRTY;
            if (d->lockCount == 0) FSLruAppend(s, slot);
        } else if ((d->state & PD_ASIDE) ||
                   (!(d->state & (PD_DIRTY | PD_INLRU)) && d->lockCount == 0 &&
                    FSPinCount(d) == 0 && (d->state & PD_HASBLOCK))) {
            // As the write would have left it. A page of references that still holds children
            // is queued, or pinned by the purge that works on it, and keeps its block.
            FSBlockDiscard(s, d);
        }
        if (!doubt) NoteIdle(s, slot);  // a data page its write left idle
    }
    s->unflushedPages = 0;
    s->writesInDoubt = 0;
    FSUnlockPageTable(s);
}

FSStatus FSFlushPages(FSSession* s) {
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    const FSStatus status = FlushWritten(s);
    FSUnlockPageTable(s);
    return status;
}

namespace {

// The bytes the queued pages may write, each rounded to the granule: the changed ones and the
// pages of references, which change when a child moves. A little more than the write takes
// when some page of references keeps its place.
// REQUIRES: the page table is locked.
uint64_t QueuedBytes(FSSession* s) {
    uint64_t total = 0;
    uint32_t visits = s->pageCount;
    for (uint16_t n = s->lruHead; n != FS_NO_DESC && n < s->pageCount && visits != 0; --visits) {
        const FSPageDesc* d = FSPageDescAt(s, n);
        const FSClassEntry* c = FSPageClass(s, d);
        const bool refs = (c->classFlags & FSC_PAGEREFS) != 0;
        if ((d->state & PD_HASBLOCK) && !(d->state & PD_DISCARDABLE) &&
            ((d->state & PD_DIRTY) || refs))
            total += RoundUp64(uint64_t{d->count} * c->recordSize, s->allocShift);
        n = d->lruNext;
    }
    return total;
}

}  // namespace

FSStatus FSWriteAllPages(FSSession* s) {
    if (!s->pageTableLocked) return FSE_PAGETABLE;
    FSSettlePages(s);  // pages whose writes are in doubt are written again here
    FSStatus result = FSE_OK;
    // The new extents go one after another, into one free entry or the end of the file (within
    // the bound on the file's size), so that the commit is a few gathered writes, not one for
    // each page at a hole of its own.
    const uint64_t bytes = QueuedBytes(s);
    // Without a run the extents fill holes first-fit.
    if (bytes != 0) FSBeginRun(s, static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX / 2)));
    // Pages of references go back to the queue as they are written, so the queued pages are
    // taken by slot; a page reached again through its parent is clean by then (or waiting in
    // the batch) and costs a look at its records only. Pages whose new extents follow one
    // another go out in one write.
    WriteBatch batch;
    for (uint16_t p = 0; p < s->pageCount; ++p) {
        FSPageDesc* d = FSPageDescAt(s, p);
        if (!(d->state & PD_INUSE) || !(d->state & PD_INLRU)) continue;
        const FSStatus status = WriteKeeping(s, &batch, p);
        if (status != FSE_OK && result == FSE_OK) result = status;
    }
    FSEndRun(s);
    FSIgnoreStatus(FinishBatch(s, &batch));  // kept in batch.status
    if (result == FSE_OK) result = batch.status;
    return result;
}

FSPageRef FSStoredRef(FSSession* s, const FSPageRef* ref) {
    if (!(ref->refFlags & REF_RESIDENT)) return *ref;
    const FSPageDesc* d = Attached(s, ref->slot);
    if (!d) return *ref;
    return StoredForm(d);
}

extern "C" FS_API FSStatus BKFlush(FSSession* handle, uint32_t bytes) {
    FSSession* session = FSSessionOf(handle);
    if (!session) return FSE_BADSESSION;
    return Flush(session, bytes);
}
