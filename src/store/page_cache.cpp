// page_cache.cpp - the page table and the page cache.
//
// Owns, per session: the page table (s->pageTable, a movable block of FSPageDesc, 20 bytes each,
// counted in memInUse, grown by a quarter at a time up to FSPageSlotLimit(), FS_MAX_PAGES unless
// a test lowers it), its lock depth (s->pageTableDepth, with the locked
// address in s->pageTableLocked), and the life of every attached page: reading it in, queueing
// or surrendering it at its last unlock, writing it to a fresh extent and releasing its memory.
// Blocks, memInUse and the LRU links are kept by block_memory; extents by free_map.
//
// Invariants:
//  1. The page-table block is locked exactly while pageTableDepth > 0, once, however deep the
//     nesting; pageTableLocked holds its address then and is null otherwise. The block is
//     re-sized only at depth 0, so no descriptor address moves under a caller holding one.
//  2. A free descriptor (PD_INUSE clear) is all zero. An attached one holds a page whose class
//     is below classCount and whose disk part (filePos, diskCount x recordSize) was checked
//     against maxChunk and fileEnd when it was attached.
//  3. lockCount counts the caller's locks (at most 255) and the block is heap-locked exactly
//     while it is non-zero. pinCount (bits 2..7 of refFlags, at most 63) never wraps.
//  4. A page with a lock or a pin is never written out, detached or freed by a purge.
//  5. At its last unlock a clean page of a class without FSC_PAGEREFS becomes discardable; any
//     other page is queued in the LRU list. A page of references is never discardable while
//     it has resident children, since its records hold their slots.
//  6. Records read from the file are never trusted as run-time values: the resident bit of
//     every reference record and the lockChain word of every table descriptor are cleared on
//     read-in, and a free table slot is read in as all zero.
//  7. A page is written only when dirty, and always to a newly allocated extent; its old
//     extent is released for the working state only, so stored states keep their copies.
//  8. Attaching never fails for want of a slot while some data page is idle (clean, unlocked,
//     unpinned): a full table detaches such pages into their index pages' records, so a
//     table of any size can be worked on. A caller that holds the slot of an unlocked data page
//     across an attach pins it.
//  9. An attach to a full table frees a batch of at most FS_DETACH_BATCH slots and writes at
//     most that many pages: idle data pages go first (from the idle list, least recently idle
//     first: every attach, last unlock, unpin and write that may leave a data page idle notes
//     it there, and FSDetachPage takes it off), then the least recently queued changed
//     data pages, written to new extents like any purged page and detached once clean. Their
//     index pages stay resident and dirty, so they reach the file after the pages they name.
//     Only when no slot can be freed that way does the attach purge, a batch's bytes first,
//     then everything it can.
// 10. A page written since the last flush that succeeded is marked PD_UNFLUSHED and keeps its
//     memory: it is never made discardable, detached or let go, since the write may yet be lost.
//     Its clean block is set aside (PD_ASIDE): out of the budget's count, but kept. FSSettlePages
//     ends the mark once the gate has a verdict: after a good flush the page is surrendered as
//     its write would have left it; after a failed one (durability.h) its new extent is
//     released and the page is dirty and queued again, so the next commit writes it to a new
//     place. A purge flushes before a page of references detaches children whose writes are not
//     yet durable, and at its end once the blocks set aside pass FSAsideAllowance: one sync for
//     many pages, never one a page.
// 11. Below the slot limit an attach grows the table rather than detach anything: only the
//     memory budget (the purge) makes pages leave memory then. The table block is counted in
//     memInUse like any page, and a grow over budget purges for its bytes first.
//
// The life of a page:
//   detached   only its FSPageRef exists (in a parent page, a table descriptor or the header)
//   attached   FSAttachPage gives it a slot; no block yet
//   locked     FSLockPage reads it in (or zero-fills it when it has no extent); lockCount > 0
//   unlocked   at lockCount 0: queued in the LRU list (dirty, or a page of references), or
//              discardable (clean data): the heap may take the block, and the next lock reads
//              the page again
//   written    FSPageOut (from a purge) writes a dirty page to a new extent, its children
//              first, and makes its block discardable
//   detached   when its parent is paged out (FSDetachPage copies the live reference back), or,
//              for an idle data page, when the page table is full (FSDetachIdlePages): its
//              index page stays resident and takes the reference into its record
#include "store/page_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/block_memory.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "store/durability.h"
#include "store/extent_cache.h"
#include "store/free_map.h"
#include "store/idle_pages.h"

namespace {

constexpr uint8_t kPinShift = 2;
constexpr uint8_t kLowRefBits = 0x03;  // resident bit and copy mark
constexpr uint8_t kMaxLocks = 0xFF;
constexpr uint16_t kDescBytes = sizeof(FSPageDesc);
constexpr uint32_t kLockChainOffset = offsetof(FSTableDesc, lockChain);
constexpr uint8_t kMaxShift = 16;  // a granule above 64 KB would exceed any page

// Stands in for the class of a descriptor whose class is not in the directory.
constexpr FSClassEntry kNoClass = {0, 0, 0, 0, 0, 0, 0};

void SetPins(FSPageDesc* d, uint8_t pins) {
    d->refFlags = static_cast<uint8_t>((d->refFlags & kLowRefBits) | (pins << kPinShift));
}

// Raises the pin count for the length of an operation; false when it is already at the top
// (the page is pinned then anyway, and must not be lowered afterwards).
bool HoldPin(FSPageDesc* d) {
    const uint8_t pins = FSPinCount(d);
    if (pins >= FS_MAX_PINS) return false;
    SetPins(d, static_cast<uint8_t>(pins + 1));
    return true;
}

void DropPin(FSPageDesc* d, bool held) {
    if (held) SetPins(d, static_cast<uint8_t>(FSPinCount(d) - 1));
}

// Rounds bytes up to a multiple of 2^shift, in 32 bits.
uint32_t RoundUp(uint32_t bytes, uint8_t shift) {
    if (shift > kMaxShift) shift = kMaxShift;
    const uint32_t mask = (uint32_t{1} << shift) - 1;
    return (bytes + mask) & ~mask;
}

// Frees the page's block (if any) and leaves no block flag behind.
void DropBlock(FSSession* s, FSPageDesc* d) {
    FSBlockFree(s, d);
    d->state &= static_cast<uint8_t>(~PD_DISCARDABLE);
}

// Marks a page whose write was just issued: it keeps its memory until the write is durable.
void MarkWritten(FSSession* s, FSPageDesc* d) {
    d->state |= PD_UNFLUSHED;
    ++s->unflushedPages;
}

// Makes the block of an unlocked clean page discardable, unless its last write is not yet
// durable: that block is set aside until FSSettlePages.
void Surrender(FSSession* s, FSPageDesc* d) {
    if (d->state & PD_UNFLUSHED) {
        FSBlockSetAside(s, d);
    } else {
        FSBlockDiscard(s, d);
    }
}

// True for a class whose pages hold records of the caller's: their bytes in memory are the
// bytes of their extent, with nothing of this session's run-time in them.
bool PlainDataClass(const FSSession* s, uint8_t cls) {
    if (cls == FS_CLASS_MASTER || cls == FS_CLASS_INDEX || !s->classDir || cls >= s->classCount)
        return false;
    const FSClassEntry& c = s->classDir[cls];
    return c.recordSize != 0 && !(c.classFlags & FSC_PAGEREFS);
}

// Lets the block of a page that is being detached go: the clean block of a data page whose
// extent holds exactly its records is kept in the extent cache, any other block is freed.
// REQUIRES: the page table is locked; the page is not queued.
void LetGo(FSSession* s, FSPageDesc* d) {
    const uint32_t bytes = uint32_t{d->count} * FSPageClass(s, d)->recordSize;
    const bool clean = (d->state & PD_HASBLOCK) && !(d->state & (PD_DIRTY | PD_INLRU)) &&
                       d->lockCount == 0 && d->filePos != 0 && d->count != 0 &&
                       d->count == d->diskCount && bytes <= 0xFFFF &&
                       PlainDataClass(s, d->pageClass);
    if (clean) FSBlockDiscard(s, d);
    if (!clean || !(d->state & PD_DISCARDABLE) || !FSBlockPresent(d)) {
        DropBlock(s, d);
        return;
    }
    const HGLOBAL h = d->block;
    d->block = 0;
    d->state &= static_cast<uint8_t>(~(PD_HASBLOCK | PD_DISCARDABLE));
    FSCacheKeep(s, d->filePos, bytes, d->pageClass, h);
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

// The descriptor of slot, or null when slot is not an attached page.
// REQUIRES: the page table is locked.
FSPageDesc* Attached(FSSession* s, uint16_t slot) {
    if (!s->pageTableLocked || slot >= s->pageCount) return nullptr;
    FSPageDesc* d = FSPageDescAt(s, slot);
    return (d->state & PD_INUSE) ? d : nullptr;
}

// Checks a detached reference before it becomes a page: every field may come from a file.
FSStatus CheckRef(const FSSession* s, const FSPageRef* ref) {
    const uint8_t cls = ref->pageClass;
    if (cls >= s->classCount || !s->classDir) return FSE_NOTDOC;
    const FSClassEntry& c = s->classDir[cls];
    const uint32_t bytes = uint32_t{ref->diskCount} * c.recordSize;
    if (c.recordSize == 0 && ref->diskCount != 0) return FSE_NOTDOC;
    if (bytes > s->maxChunk) return FSE_NOTDOC;
    const uint32_t pos = ref->filePos;
    if (pos != 0 && uint64_t{pos} + bytes > s->fileEnd) return FSE_NOTDOC;
    return FSE_OK;
}

// True for an attached data page that its reference alone describes: not locked, pinned,
// queued or changed, holding as many records as its extent, and of a class whose records are
// no references (such a page may hold the slots of its own children).
// REQUIRES: the page table is locked.
bool Detachable(const FSSession* s, const FSPageDesc* d) {
    if (!(d->state & PD_INUSE) || d->lockCount != 0 || FSPinCount(d) != 0) return false;
    if ((d->state & (PD_DIRTY | PD_INLRU | PD_UNFLUSHED)) != 0 || d->count != d->diskCount)
        return false;
    const FSClassEntry* c = FSPageClass(s, d);
    return c->recordSize != 0 && !(c->classFlags & FSC_PAGEREFS);
}

// The records of a resident page of references whose block is in memory, locked for the
// caller when it was not (*locked tells); null when they cannot be had.
// REQUIRES: the page table is locked.
uint8_t* ReferenceRecords(FSSession* s, FSPageDesc* d, bool* locked) {
    *locked = false;
    if (!(d->state & PD_HASBLOCK) || (d->state & PD_DISCARDABLE) || !FSBlockPresent(d))
        return nullptr;
    if (d->lockCount != 0) return static_cast<uint8_t*>(FSBlockAddress(d));
    void* at = nullptr;
    if (FSBlockLock(s, d, &at) != FSE_OK) return nullptr;
    *locked = true;
    return static_cast<uint8_t*>(at);
}

// Puts slot on the idle list when it holds an idle data page (idle_pages.h).
// REQUIRES: the page table is locked.
void NoteIdle(FSSession* s, uint16_t slot) {
    const FSPageDesc* d = Attached(s, slot);
    if (d && Detachable(s, d)) FSIdleNote(s, slot);
}

// Flushes the file and settles the pages written before the flush.
// REQUIRES: the page table is locked.
FSStatus FlushWritten(FSSession* s) {
    const FSStatus status = FSFileFlush(s);
    FSSettlePages(s);
    return status;
}

// Locks the page table, purges for bytes and unlocks it.
FSStatus Flush(FSSession* s, uint32_t bytes) {
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    const FSStatus status = FSPurgePages(s, bytes);
    FSUnlockPageTable(s);
    return status;
}

// Undoes one lock of the page; queues it or makes it discardable at the last one. The dirty
// mark is set only on a page that was locked, so an unlock in error changes nothing.
// REQUIRES: the page table is locked.
FSStatus UnlockPage(FSSession* s, uint16_t slot, bool dirty) {
    FSPageDesc* d = Attached(s, slot);
    if (!d) return slot >= s->pageCount ? FSE_BADARG : FSE_BADPAGE;
    if (d->lockCount == 0) return FSE_NOCHUNK;
    if (dirty) d->state |= PD_DIRTY;
    d->lockCount = static_cast<uint8_t>(d->lockCount - 1);
    if (d->lockCount != 0) return FSE_OK;
    FSBlockUnlock(d);
    if (!(d->state & PD_DIRTY) && !(FSPageClass(s, d)->classFlags & FSC_PAGEREFS)) {
        Surrender(s, d);
        NoteIdle(s, slot);
    } else {
        FSLruAppend(s, slot);
    }
    return FSE_OK;
}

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

// Frees a batch of slots of a full page table, of FS_DETACH_BATCH at most: idle data pages are
// detached first; when there are fewer of those than a batch, the least recently queued changed
// data pages make up the rest, written and then detached in turn. So an attach to a full table
// writes a bounded number of pages, never every changed page of the session, and the pages it
// writes are those least likely to be wanted again. Gives the number of slots freed.
// REQUIRES: the page table is locked; every slot is in use.
uint16_t FreeSlotBatch(FSSession* s) {
    ++s->fullTableBatches;
    uint16_t freed = FSDetachIdlePages(s, FS_DETACH_BATCH);
    // The pages just written become idle once their writes are durable: one flush a batch.
    if (freed < FS_DETACH_BATCH && WriteOldestDataPages(s, FS_DETACH_BATCH - freed) != 0 &&
        FlushWritten(s) == FSE_OK)
        freed = static_cast<uint16_t>(freed + FSDetachIdlePages(s, FS_DETACH_BATCH - freed));
    return freed;
}

// The lowest free slot, or pageCount when none is free. The search starts at the session's
// hint, below which every slot is in use; a table that looks full from there is searched
// whole once more.
// REQUIRES: the page table is locked.
uint16_t FreeSlot(FSSession* s) {
    const uint16_t count = s->pageCount;
    const uint16_t from = std::min(FSCacheSlotHint(s), count);
    const uint16_t n =
        static_cast<uint16_t>(from + FSFindFreeSlot(count - from, s->pageTableLocked + from));
    return n == count && from != 0 ? FSFindFreeSlot(count, s->pageTableLocked) : n;
}

// Remembers, for the page just attached at slot from ref, which record of which index page ref
// is: the index page most recently locked, when ref lies among its records. The read-ahead of
// FSPageIn starts from there.
// REQUIRES: the page table is locked.
void NoteParent(FSSession* s, const FSPageRef* ref, uint16_t slot) {
    const uint16_t p = FSCacheLastIndex(s);
    FSPageDesc* parent = p == slot ? nullptr : Attached(s, p);
    if (!parent || parent->pageClass != FS_CLASS_INDEX || parent->lockCount == 0) return;
    const uint16_t size = FSPageClass(s, parent)->recordSize;
    const auto base = reinterpret_cast<uintptr_t>(FSBlockAddress(parent));
    const auto at = reinterpret_cast<uintptr_t>(ref);
    if (base == 0 || size < sizeof(FSPageRef) || at < base) return;
    const uintptr_t offset = at - base;
    if (offset % size != 0 || offset / size >= parent->count) return;
    FSCacheNoteAttach(s, slot, p, static_cast<uint16_t>(offset / size));
    FSIdleSetParent(s, slot, p, static_cast<uint16_t>(offset / size));
}

// n rounded up to a multiple of 2^shift, in 64 bits.
uint64_t RoundUp64(uint64_t n, uint16_t shift) {
    const uint64_t mask = (uint64_t{1} << (shift > kMaxShift ? kMaxShift : shift)) - 1;
    return (n + mask) & ~mask;
}

// One page of a run read together with the page being read in.
struct RunPage {
    uint32_t pos;
    uint32_t bytes;
    uint8_t cls;
};

// Reads the page's records (bytes of them, its whole extent) into records together with the
// pages that follow it in a sequential pass: the detached references behind its own in its
// index page whose extents lie one after another right behind its extent. Those pages go into
// the extent cache as discardable blocks. Every reference is checked as an attach checks it
// before its bytes are used. False when no run was read, and the caller reads the page alone:
// a run that cannot be had (no index page, no memory, a failed or short read) never makes the
// page's own read fail.
// REQUIRES: the page table is locked; d is a data page with count == diskCount, locked at
// records and pinned.
bool ReadRun(FSSession* s, FSPageDesc* d, uint16_t slot, uint8_t* records, uint32_t bytes) {
    uint16_t parentSlot = FS_NO_SLOT;
    uint16_t at = 0;
    if (!FSCacheSequential(s, d->filePos) || !FSCacheParentOf(s, slot, &parentSlot, &at))
        return false;
    FSPageDesc* parent = Attached(s, parentSlot);
    if (!parent || parent->pageClass != FS_CLASS_INDEX || at >= parent->count) return false;
    const uint16_t size = FSPageClass(s, parent)->recordSize;
    if (!(FSPageClass(s, parent)->classFlags & FSC_PAGEREFS) || size < sizeof(FSPageRef))
        return false;
    bool locked = false;
    const uint8_t* refs = ReferenceRecords(s, parent, &locked);
    if (!refs) return false;

    RunPage run[FS_READ_RUN_PAGES];
    uint16_t n = 0;
    FSPageRef ref;
    std::memcpy(&ref, refs + uint32_t{at} * size, sizeof ref);
    uint64_t end = uint64_t{d->filePos} + bytes;
    if ((ref.refFlags & REF_RESIDENT) && ref.slot == slot) {
        for (uint32_t i = at + 1u; i < parent->count && n < FS_READ_RUN_PAGES; ++i) {
            std::memcpy(&ref, refs + i * size, sizeof ref);
            if ((ref.refFlags & REF_RESIDENT) || ref.filePos == 0 || ref.diskCount == 0) break;
            if (CheckRef(s, &ref) != FSE_OK || !PlainDataClass(s, ref.pageClass)) break;
            const uint32_t pageBytes =
                uint32_t{ref.diskCount} * s->classDir[ref.pageClass].recordSize;
            if (ref.filePos != RoundUp64(end, s->allocShift) || pageBytes > 0xFFFF) break;
            if (uint64_t{ref.filePos} + pageBytes - d->filePos > FS_READ_RUN_BYTES) break;
            if (FSCacheHolds(s, ref.filePos)) break;
            run[n++] = RunPage{ref.filePos, pageBytes, ref.pageClass};
            end = uint64_t{ref.filePos} + pageBytes;
        }
    }
    if (locked) FSBlockUnlock(parent);
    if (n == 0) return false;

    const VMTable* vm = FSVM();
    const uint32_t total = static_cast<uint32_t>(end - d->filePos);
    uint8_t* buffer = FSCacheBuffer(s, total);
    if (!buffer || vm->Read(s->fileSpec, d->filePos, total, buffer) != FSE_OK) return false;
    std::memcpy(records, buffer, bytes);
    uint64_t kept = uint64_t{d->filePos} + bytes;
    for (uint16_t k = 0; k < n; ++k) {
        const FSClassEntry& c = s->classDir[run[k].cls];
        const HGLOBAL h = vm->GlobalAlloc(GMEM_MOVEABLE | GMEM_DISCARDABLE,
                                          RoundUp(run[k].bytes, c.shrinkShift));
        void* block = h ? vm->GlobalLock(h) : nullptr;
        if (!block) {
            if (h) vm->GlobalFree(h);
            break;
        }
        std::memcpy(block, buffer + (run[k].pos - d->filePos), run[k].bytes);
        vm->GlobalUnlock(h);
        FSCacheKeep(s, run[k].pos, run[k].bytes, run[k].cls, h);
        kept = uint64_t{run[k].pos} + run[k].bytes;
    }
    FSCacheNoteRead(s, static_cast<uint32_t>(RoundUp64(kept, s->allocShift)));
    return true;
}

}  // namespace

// ---- the page table -------------------------------------------------------------------------

namespace {
// The slot limit of the process's page tables; 0 stands for FS_MAX_PAGES (FSSetPageSlotLimit).
std::atomic<uint16_t> gSlotLimit{0};
}  // namespace

FSStatus FSLockPageTable(FSSession* s) {
    if (s->pageTableDepth > 0) {
        ++s->pageTableDepth;
        return FSE_OK;
    }
    auto* table = static_cast<FSPageDesc*>(FSVM()->GlobalLock(s->pageTable));
    if (!table) return FSE_PAGETABLE;
    s->pageTableLocked = table;
    s->pageTableDepth = 1;
    return FSE_OK;
}

void FSUnlockPageTable(FSSession* s) {
    if (s->pageTableDepth == 0) return;
    if (--s->pageTableDepth > 0) return;
    FSVM()->GlobalUnlock(s->pageTable);
    s->pageTableLocked = nullptr;
}

const FSClassEntry* FSPageClass(const FSSession* s, const FSPageDesc* d) {
    if (!s->classDir || d->pageClass >= s->classCount) return &kNoClass;
    return &s->classDir[d->pageClass];
}

uint16_t FSFindFreeSlot(uint16_t count, const FSPageDesc* table) {
    for (uint16_t i = 0; i < count; ++i)
        if (!(table[i].state & PD_INUSE)) return i;
    return count;
}

uint16_t FSPageSlotLimit() {
    const uint16_t n = gSlotLimit.load(std::memory_order_relaxed);
    return n == 0 ? FS_MAX_PAGES : n;
}

void FSSetPageSlotLimit(uint16_t slots) {
    gSlotLimit.store(std::min(slots, FS_MAX_PAGES), std::memory_order_relaxed);
}

FSStatus FSGrowPageTable(FSSession* s, uint16_t* first) {
    // Re-sizing may move the block: never while a caller holds descriptor addresses.
    if (s->pageTableDepth > 0) return FSE_PAGETABLE;
    const uint16_t limit = FSPageSlotLimit();
    if (s->pageCount >= limit) return FSE_LIMIT;
    // A quarter of the table at a time (at least a step): growing from nothing to the limit
    // copies the table a few dozen times, not thousands.
    const uint32_t step = std::max<uint32_t>(FS_PAGE_TABLE_STEP, s->pageCount / 4u);
    const uint16_t add = static_cast<uint16_t>(std::min<uint32_t>(limit - s->pageCount, step));
    const uint32_t addBytes = uint32_t{add} * kDescBytes;
    if (s->memBudget != 0 && uint64_t{s->memInUse} + addBytes > s->memBudget)
        FSIgnoreStatus(Flush(s, static_cast<uint32_t>(s->memInUse + addBytes - s->memBudget)));

    HGLOBAL h = s->pageTable;
    const FSStatus status = FSBlockRealloc(s, &h, (uint32_t{s->pageCount} + add) * kDescBytes);
    s->pageTable = h;
    if (status != FSE_OK) return status;

    if (FSLockPageTable(s) != FSE_OK) return FSE_NOLOCK;
    std::memset(s->pageTableLocked + s->pageCount, 0, addBytes);
    *first = s->pageCount;
    s->pageCount = static_cast<uint16_t>(s->pageCount + add);
    return FSE_OK;
}

// ---- attaching ------------------------------------------------------------------------------

FSStatus FSAttachPage(FSSession* s, FSPageRef* ref, uint16_t* slot) {
    if (ref->refFlags & REF_RESIDENT) {
        // The slot of a resident reference was set by this session; a slot outside the table
        // can only have come from a file.
        if (ref->slot >= s->pageCount) return FSE_NOTDOC;
        *slot = ref->slot;
        return FSE_OK;
    }
    const FSStatus check = CheckRef(s, ref);
    if (check != FSE_OK) return check;

    if (FSLockPageTable(s) != FSE_OK) return FSE_NOLOCK;
    uint16_t n = FreeSlot(s);
    if (n == s->pageCount) {
        if (s->pageCount < FSPageSlotLimit()) {
            FSUnlockPageTable(s);
            const FSStatus status = FSGrowPageTable(s, &n);
            if (status != FSE_OK) return status;
        } else {
            // A full table: a batch of idle or least recently changed data pages lets go of its
            // slots (FreeSlotBatch). When that frees none, a purge writes the least recently
            // queued pages, about a batch of them, which makes them idle; only when that frees
            // nothing either does a purge write everything it can.
            if (FreeSlotBatch(s) != 0) n = FreeSlot(s);
            const FSClassEntry& c = s->classDir[ref->pageClass];
            const uint32_t pageBytes =
                std::min<uint32_t>(uint32_t{c.pageCapacity} * c.recordSize, s->maxChunk);
            const uint32_t batch = FS_DETACH_BATCH * std::max<uint32_t>(pageBytes, 1);
            for (const uint32_t wanted : {batch, FS_PURGE_ALL}) {
                if (n != s->pageCount) break;
                FSIgnoreStatus(FSPurgePages(s, wanted));
                n = FreeSlot(s);
                if (n == s->pageCount) {
                    FSDetachIdlePages(s, FS_DETACH_BATCH);
                    n = FreeSlot(s);
                }
            }
            if (n == s->pageCount) {
                FSUnlockPageTable(s);
                return FSE_LIMIT;
            }
        }
    }

    FSCacheSetSlotHint(s, static_cast<uint16_t>(n + 1));
    FSPageDesc* d = FSPageDescAt(s, n);
    std::memset(d, 0, sizeof *d);
    // Resident bit and pins belong to this session's run-time, never to a stored reference.
    d->refFlags = static_cast<uint8_t>(ref->refFlags & REF_COPIED);
    d->pageClass = ref->pageClass;
    d->diskCount = ref->diskCount;
    d->filePos = ref->filePos;
    d->state = PD_INUSE;
    d->count = ref->diskCount;
    d->lruNext = FS_NO_DESC;
    d->lruPrev = FS_NO_DESC;
    // A block kept for this very extent holds the page as it is stored: the page comes back
    // discardable, as it went, and a lock reclaims it without reading. After a read failure
    // every page is read (and fails) as before.
    if (d->filePos != 0 && d->diskCount != 0 && !s->readFailed) {
        const uint32_t bytes = uint32_t{d->diskCount} * FSPageClass(s, d)->recordSize;
        const HGLOBAL h = FSCacheTake(s, d->filePos, bytes, d->pageClass);
        if (h != 0) {
            d->block = h;
            d->state |= PD_HASBLOCK | PD_DISCARDABLE;
        }
    }
    FSIdleAttached(s, n);  // a new page: its parent is what NoteParent finds, if anything
    NoteParent(s, ref, n);
    NoteIdle(s, n);
    // An index page in a slot that may have held another one: the record index's locate aids,
    // which name index pages by slot, are stale.
    if (d->pageClass == FS_CLASS_INDEX) ++s->indexEpoch;

    ref->refFlags |= REF_RESIDENT;
    ref->slot = n;
    FSUnlockPageTable(s);
    *slot = n;
    return FSE_OK;
}

void FSDetachPage(FSSession* s, FSPageDesc* d, FSPageRef* ref) {
    if (s->pageTableLocked && d >= s->pageTableLocked && d < s->pageTableLocked + s->pageCount) {
        FSCacheLowerSlotHint(s, static_cast<uint16_t>(d - s->pageTableLocked));
        FSIdleForget(s, static_cast<uint16_t>(d - s->pageTableLocked));
    }
    if (ref) {
        std::memcpy(ref, d, offsetof(FSPageRef, slot));
        ref->refFlags &= static_cast<uint8_t>(~REF_RESIDENT);
        ref->slot = FS_NO_SLOT;
    }
    std::memset(d, 0, sizeof *d);
}

namespace {

// Detaches the idle page child into rec, the record of its index page that names it; true when
// the record now names another extent than before. REQUIRES: the page table is locked; child is
// Detachable.
bool DetachInto(FSSession* s, FSPageDesc* child, uint8_t* rec) {
    FSPageRef ref;
    std::memcpy(&ref, rec, sizeof ref);
    const bool changed = ref.filePos != child->filePos || ref.diskCount != child->diskCount ||
                         ref.pageClass != child->pageClass;
    LetGo(s, child);
    FSDetachPage(s, child, &ref);
    std::memcpy(rec, &ref, sizeof ref);
    return changed;
}

// The index page at p now names extents it did not name when it was last written.
void NamesNewExtents(FSSession* s, FSPageDesc* parent, uint16_t p) {
    parent->state |= PD_DIRTY;
    if (parent->lockCount == 0 && !(parent->state & PD_INLRU)) FSLruAppend(s, p);
}

// The index page at p when it is one whose records are references, else null.
// REQUIRES: the page table is locked.
FSPageDesc* IndexPage(FSSession* s, uint16_t p, const FSClassEntry** c) {
    FSPageDesc* d = Attached(s, p);
    if (!d || d->pageClass != FS_CLASS_INDEX) return nullptr;
    *c = FSPageClass(s, d);
    if (!((*c)->classFlags & FSC_PAGEREFS) || (*c)->recordSize < sizeof(FSPageRef)) return nullptr;
    return d;
}

// The record of the index page (records, count of them, size bytes each) that names slot as
// resident: the one at pos when it still does, else the first that does; null when none does.
uint8_t* RecordNaming(uint8_t* records, uint16_t count, uint16_t size, uint16_t slot,
                      uint16_t pos) {
    auto names = [&](uint16_t i) {
        FSPageRef ref;
        std::memcpy(&ref, records + uint32_t{i} * size, sizeof ref);
        return (ref.refFlags & REF_RESIDENT) && ref.slot == slot;
    };
    if (pos < count && names(pos)) return records + uint32_t{pos} * size;
    for (uint16_t i = 0; i < count; ++i)
        if (names(i)) return records + uint32_t{i} * size;
    return nullptr;
}

// Searches the whole page table for idle data pages under index pages and detaches up to want
// of them, noting the parent of every resident child it passes; gives the number detached. A
// search that went through the whole table leaves no idle page unplaced.
// REQUIRES: the page table is locked.
uint16_t SearchTable(FSSession* s, uint16_t want) {
    uint16_t freed = 0;
    uint16_t p = 0;
    for (; p < s->pageCount && freed < want; ++p) {
        FSPageDesc* parent = FSPageDescAt(s, p);
        // Data pages hang only under index pages; the pages of the master table hold table
        // roots, whose slots the locks of those tables hold.
        if (!(parent->state & PD_INUSE) || parent->pageClass != FS_CLASS_INDEX) continue;
        const FSClassEntry* c = FSPageClass(s, parent);
        if (!(c->classFlags & FSC_PAGEREFS) || c->recordSize < sizeof(FSPageRef)) continue;
        bool locked = false;
        uint8_t* records = ReferenceRecords(s, parent, &locked);
        if (!records) continue;
        bool changed = false;
        for (uint16_t i = 0; i < parent->count && freed < want; ++i) {
            uint8_t* rec = records + uint32_t{i} * c->recordSize;
            FSPageRef ref;
            std::memcpy(&ref, rec, sizeof ref);
            if (!(ref.refFlags & REF_RESIDENT) || ref.slot >= s->pageCount || ref.slot == p)
                continue;
            FSIdleSetParent(s, ref.slot, p, i);
            FSPageDesc* child = FSPageDescAt(s, ref.slot);
            if (!Detachable(s, child)) continue;
            if (DetachInto(s, child, rec)) changed = true;
            ++freed;
        }
        if (changed) NamesNewExtents(s, parent, p);
        if (locked) FSBlockUnlock(parent);
    }
    if (p == s->pageCount && freed < want) FSIdleClearUnplaced(s);
    return freed;
}

}  // namespace

uint16_t FSDetachIdlePages(FSSession* s, uint16_t want) {
    if (!s->pageTableLocked) return 0;
    // Without the idle list's memory the table is searched, as it always can be.
    if (!FSIdleKept(s)) return SearchTable(s, want);
    uint16_t freed = 0;
    uint16_t slot = 0;
    uint16_t p = 0;
    uint16_t pos = 0;
    // Least recently idle first. A page that is not idle any more only leaves the list: its next
    // unlock, unpin or write puts it back.
    while (freed < want && FSIdleTake(s, &slot, &p, &pos)) {
        FSPageDesc* child = Attached(s, slot);
        if (!child || !Detachable(s, child)) continue;
        const FSClassEntry* c = nullptr;
        FSPageDesc* parent = p == slot ? nullptr : IndexPage(s, p, &c);
        bool locked = false;
        uint8_t* records = parent ? ReferenceRecords(s, parent, &locked) : nullptr;
        uint8_t* rec = records ? RecordNaming(records, parent->count, c->recordSize, slot, pos)
                               : nullptr;
        if (rec) {
            if (DetachInto(s, child, rec)) NamesNewExtents(s, parent, p);
            ++freed;
        } else {
            // Its index page is not the one noted: only a search of the table finds it.
            FSIdleForget(s, slot);
            FSIdleNote(s, slot);
        }
        if (locked) FSBlockUnlock(parent);
    }
    if (freed < want && FSIdleUnplaced(s) != 0)
        freed = static_cast<uint16_t>(freed + SearchTable(s, static_cast<uint16_t>(want - freed)));
    return freed;
}

FSStatus FSPinPage(FSSession* s, uint16_t slot, int16_t delta) {
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    FSStatus status = FSE_OK;
    FSPageDesc* d = Attached(s, slot);
    if (!d) {
        status = FSE_BADARG;
    } else {
        const int pins = int{FSPinCount(d)} + delta;
        if (pins > FS_MAX_PINS) {
            status = FSE_LIMIT;
        } else if (pins < 0) {
            status = FSE_BADARG;
        } else {
            SetPins(d, static_cast<uint8_t>(pins));
            if (pins == 0) NoteIdle(s, slot);
        }
    }
    FSUnlockPageTable(s);
    return status;
}

// ---- locking pages --------------------------------------------------------------------------

FSStatus FSLockPageLocked(FSSession* s, uint16_t slot, void** address) {
    void* at = nullptr;
    FSStatus status = FSE_OK;
    FSPageDesc* d = Attached(s, slot);
    if (!d) {
        status = slot >= s->pageCount ? FSE_BADARG : FSE_BADPAGE;
    } else if (d->lockCount == kMaxLocks) {
        status = FSE_LIMIT;
    } else if ((d->state & PD_HASBLOCK) && d->lockCount != 0) {
        at = FSBlockAddress(d);
        if (!at) status = FSE_NOLOCK;
    } else if (d->state & PD_HASBLOCK) {
        FSBlockReclaim(s, d);
        if (FSBlockPresent(d)) {
            const bool queued = (d->state & PD_INLRU) != 0;
            FSLruRemove(s, slot);
            status = FSBlockLock(s, d, &at);
            if (status != FSE_OK) {
                at = nullptr;
                if (queued) FSLruAppend(s, slot);
            }
        } else {
            status = FSPageIn(s, d, &at);
        }
    } else {
        status = FSPageIn(s, d, &at);
    }
    if (status == FSE_OK) {
        d->lockCount = static_cast<uint8_t>(d->lockCount + 1);
        if (d->pageClass == FS_CLASS_INDEX) FSCacheNoteIndex(s, slot);
    }
    if (address) *address = status == FSE_OK ? at : nullptr;
    return status;
}

FSStatus FSUnlockPageLocked(FSSession* s, uint16_t slot) {
    return UnlockPage(s, slot, false);
}

FSStatus FSLockPage(FSSession* s, uint16_t slot, void** address) {
    if (address) *address = nullptr;
    if (slot >= s->pageCount) return FSE_BADARG;
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    const FSStatus status = FSLockPageLocked(s, slot, address);
    FSUnlockPageTable(s);
    return status;
}

FSStatus FSUnlockPage(FSSession* s, uint16_t slot, bool dirty) {
    if (slot >= s->pageCount) return FSE_BADARG;
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    const FSStatus status = UnlockPage(s, slot, dirty);
    FSUnlockPageTable(s);
    return status;
}

uint16_t FSPageRecCount(FSSession* s, uint16_t slot) {
    if (FSLockPageTable(s) != FSE_OK) return 0;
    const FSPageDesc* d = Attached(s, slot);
    const uint16_t count = d ? d->count : 0;
    FSUnlockPageTable(s);
    return count;
}

// ---- reading and writing --------------------------------------------------------------------

FSStatus FSPageIn(FSSession* s, FSPageDesc* d, void** address) {
    *address = nullptr;
    if (!s->pageTableLocked) return FSE_PAGETABLE;
    if (s->readFailed) return FSE_READFAIL;
    if (d->state & PD_HASBLOCK) DropBlock(s, d);
    // A block is allocated only for a page that is not queued.
    const uint16_t slot = static_cast<uint16_t>(d - s->pageTableLocked);
    FSLruRemove(s, slot);

    const FSClassEntry* c = FSPageClass(s, d);
    const uint32_t bytes = uint32_t{d->count} * c->recordSize;
    if (bytes == 0) return FSE_EMPTYPAGE;
    if (bytes > s->maxChunk) return FSE_LIMIT;
    const uint16_t diskRecords = d->count < d->diskCount ? d->count : d->diskCount;
    const uint32_t diskBytes = uint32_t{diskRecords} * c->recordSize;

    // The pin keeps a purge started by the allocation (through a parent page) off this page.
    const bool pinned = HoldPin(d);
    const uint8_t dirty = d->state & PD_DIRTY;
    FSStatus status = FSBlockAlloc(s, d, RoundUp(bytes, c->shrinkShift));
    d->state |= dirty;
    void* at = nullptr;
    if (status == FSE_OK) {
        status = FSBlockLock(s, d, &at);
        // A block that was never filled must not pass for the page's records.
        if (status != FSE_OK) DropBlock(s, d);
    }
    if (status != FSE_OK) {
        DropPin(d, pinned);
        return status;
    }

    auto* records = static_cast<uint8_t*>(at);
    const uint32_t pos = d->filePos;
    if (pos == 0) {
        std::memset(records, 0, bytes);
    } else if (diskBytes != 0) {
        // Data pages read one after another in file order are read in runs.
        const bool plain = d->count == d->diskCount && PlainDataClass(s, d->pageClass);
        const bool run = plain && ReadRun(s, d, slot, records, diskBytes);
        if (!run && FSVM()->Read(s->fileSpec, pos, diskBytes, records) != FSE_OK) {
            s->flags |= FSS_FATAL;
            s->readFailed = 1;
            FSBlockUnlock(d);
            DropBlock(s, d);
            DropPin(d, pinned);
            return FSE_READFAIL;
        }
        if (plain && !run)
            FSCacheNoteRead(s, static_cast<uint32_t>(RoundUp64(uint64_t{pos} + diskBytes,
                                                               s->allocShift)));
        const uint16_t size = c->recordSize;
        if ((c->classFlags & FSC_PAGEREFS) && size >= sizeof(FSPageRef)) {
            for (uint16_t i = 0; i < diskRecords; ++i)
                records[uint32_t{i} * size] &= static_cast<uint8_t>(~REF_RESIDENT);
        }
        if (d->pageClass == FS_CLASS_MASTER && size >= sizeof(FSTableDesc)) {
            // A free slot is all zero; one that a file holds otherwise (an earlier writer left
            // its slot word set) is read as zero, so that it is stored as zero again.
            for (uint16_t i = 0; i < diskRecords; ++i) {
                uint8_t* rec = records + uint32_t{i} * size;
                FSTableDesc desc;
                std::memcpy(&desc, rec, sizeof desc);
                if (desc.descFlags & TD_INUSE)
                    std::memset(rec + kLockChainOffset, 0, 4);
                else
                    std::memset(rec, 0, size);
            }
        }
    }
    DropPin(d, pinned);
    *address = at;
    return FSE_OK;
}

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
    if (s->memBudget == 0) return FS_ASIDE_MAX;
    const uint32_t share = std::max(s->memBudget / FS_ASIDE_BUDGET_SHARE,
                                    s->fileEnd / FS_ASIDE_FILE_SHARE);
    return std::min(share, FS_ASIDE_MAX);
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
