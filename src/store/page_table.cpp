// page_table.cpp - the page table of the page cache: slots, attaching and detaching pages,
// pins, locking pages and reading them in. The writes of pages are page_out.cpp's; what the two
// share is in page_cache_internal.h, with the life of a page.
//
// Owns, per session: the page table (s->pageTable, a movable block of FSPageDesc, 20 bytes each,
// counted in memInUse, grown by a quarter at a time up to FSPageSlotLimit(), FS_MAX_PAGES unless
// a test lowers it), its lock depth (s->pageTableDepth, with the locked address in
// s->pageTableLocked, and the block's heap lock kept between operations in s->pageTableHeld),
// and the life of every attached page until it is written: attaching it, reading it in,
// queueing or surrendering it at its last unlock, and detaching it.
// Blocks, memInUse and the LRU links are kept by block_memory; extents by free_map.
//
// Invariants:
//  1. The page table is locked exactly while pageTableDepth > 0, however deep the nesting;
//     pageTableLocked holds its address then and is null otherwise. The block is heap-locked
//     once, at the first lock, and stays heap-locked between operations while pageTableHeld
//     holds its address (a session is used by one thread at a time, so nothing else moves it):
//     a record operation locks the table dozens of times, and each would otherwise be a lock and
//     an unlock of the memory layer. It is heap-unlocked (FSLetGoPageTable) only at depth 0, and
//     always before it is re-sized, freed or replaced, so no descriptor address moves under a
//     caller holding one.
//  2. A free descriptor (PD_INUSE clear) is all zero. An attached one holds a page whose class
//     is below classCount and whose disk part (filePos, diskCount x recordSize) was checked
//     against maxChunk and fileEnd when it was attached.
//  3. lockCount counts the caller's locks (at most 255) and the block is heap-locked exactly
//     while it is non-zero. pinCount (bits 2..7 of refFlags, at most 63) never wraps.
//  4. At its last unlock a clean page of a class without FSC_PAGEREFS becomes discardable; any
//     other page is queued in the LRU list. A page of references is never discardable while
//     it has resident children, since its records hold their slots.
//  5. Records read from the file are never trusted as run-time values: the resident bit of
//     every reference record and the lockChain word of every table descriptor are cleared on
//     read-in, and a free table slot is read in as all zero.
//  6. Attaching never fails for want of a slot while some data page is idle (clean, unlocked,
//     unpinned): a full table detaches such pages into their index pages' records, so a
//     table of any size can be worked on. A caller that holds the slot of an unlocked data page
//     across an attach pins it.
//  7. Below the slot limit an attach grows the table rather than detach anything: only the
//     memory budget (the purge) makes pages leave memory then. The table block is counted in
//     memInUse like any page, and a grow over budget purges for its bytes first.
//  8. A data page read in right behind the last extent read, from an index page, brings the
//     pages whose references follow its own along in one read (ReadRun): only references that
//     pass the checks of an attach, whose extents follow one another, at most
//     FS_READ_RUN_PAGES pages and RunLimit bytes (a share of a memory budget). They wait as
//     discardable blocks in the extent cache. When a pass in record order reads a data page
//     in (right behind the pages read in before it from the same index page), the extents of
//     the references behind it that do not continue the file from it (within the same bounds,
//     checked the same way, each once) are announced to the platform, which reads them into
//     no memory of the session; extents that continue the file are left to the system's own
//     read-ahead. A read of a page that the session needs fails or succeeds as the read of
//     that page alone would: a failed run falls back to it, and an announcement is a hint.
#include "store/page_cache_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/block_memory.h"
#include "base/imports.h"
#include "base/status.h"
#include "store/extent_cache.h"
#include "store/idle_pages.h"

using namespace page_cache;

namespace {

constexpr uint8_t kMaxLocks = 0xFF;
constexpr uint16_t kDescBytes = sizeof(FSPageDesc);
constexpr uint32_t kLockChainOffset = offsetof(FSTableDesc, lockChain);

// Stands in for the class of a descriptor whose class is not in the directory.
constexpr FSClassEntry kNoClass = {0, 0, 0, 0, 0, 0, 0};

// Rounds bytes up to a multiple of 2^shift, in 32 bits.
uint32_t RoundUp(uint32_t bytes, uint8_t shift) {
    if (shift > kMaxShift) shift = kMaxShift;
    const uint32_t mask = (uint32_t{1} << shift) - 1;
    return (bytes + mask) & ~mask;
}

// True for a class whose pages hold records of the caller's: their bytes in memory are the
// bytes of their extent, with nothing of this session's run-time in them.
bool PlainDataClass(const FSSession* s, uint8_t cls) {
    if (cls == FS_CLASS_MASTER || cls == FS_CLASS_INDEX || !s->classDir || cls >= s->classCount)
        return false;
    const FSClassEntry& c = s->classDir[cls];
    return c.recordSize != 0 && !(c.classFlags & FSC_PAGEREFS);
}

}  // namespace

namespace page_cache {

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

}  // namespace page_cache

namespace {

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

// One page of a run read together with the page being read in.
struct RunPage {
    uint32_t pos;
    uint32_t bytes;
    uint8_t cls;
};

// The most bytes a run may span from the first byte of the page being read in: FS_READ_RUN_BYTES,
// and with a memory budget a share of it, since the run's pages wait in memory for their attach.
uint32_t RunLimit(const FSSession* s) {
    if (s->memBudget == 0) return FS_READ_RUN_BYTES;
    return std::min(FS_READ_RUN_BYTES, s->memBudget / FS_READ_RUN_BUDGET_SHARE);
}

// The records of the index page that slot, the page being read in, was attached from, locked
// for the caller when they were not (*locked tells), with the page's record there (*at), the
// index page (*parent) and its record size (*size); null when they cannot be had.
// REQUIRES: the page table is locked.
const uint8_t* ParentReferences(FSSession* s, uint16_t slot, FSPageDesc** parent, uint16_t* at,
                                uint16_t* size, bool* locked) {
    uint16_t parentSlot = FS_NO_SLOT;
    if (!FSCacheParentOf(s, slot, &parentSlot, at)) return nullptr;
    FSPageDesc* p = Attached(s, parentSlot);
    if (!p || p->pageClass != FS_CLASS_INDEX || *at >= p->count) return nullptr;
    *size = FSPageClass(s, p)->recordSize;
    if (!(FSPageClass(s, p)->classFlags & FSC_PAGEREFS) || *size < sizeof(FSPageRef))
        return nullptr;
    *parent = p;
    return ReferenceRecords(s, p, locked);
}

// Reads the page's records (bytes of them, its whole extent) into records together with the
// pages that follow it in a sequential pass: the detached references behind its own in its
// index page whose extents lie one after another right behind its extent, at most
// FS_READ_RUN_PAGES pages within RunLimit bytes. The file is read straight into the new blocks
// of those pages in one scattered read, and the blocks go into the extent cache as discardable
// blocks. Every reference is checked as an attach checks it before its bytes are used. Gives
// the number of pages read behind the page; 0 when no run was read, and the caller reads the
// page alone: a run that cannot be had (no index page, no memory, a failed or short read) never
// makes the page's own read fail.
// REQUIRES: the page table is locked; d is a data page with count == diskCount, locked at
// records and pinned.
uint16_t ReadRun(FSSession* s, FSPageDesc* d, uint16_t slot, uint8_t* records, uint32_t bytes) {
    if (!FSCacheSequential(s, d->filePos)) return 0;
    FSPageDesc* parent = nullptr;
    uint16_t at = 0;
    uint16_t size = 0;
    bool locked = false;
    const uint8_t* refs = ParentReferences(s, slot, &parent, &at, &size, &locked);
    if (!refs) return 0;

    const uint32_t limit = RunLimit(s);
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
            if (uint64_t{ref.filePos} + pageBytes - d->filePos > limit) break;
            if (FSCacheHolds(s, ref.filePos)) break;
            run[n++] = RunPage{ref.filePos, pageBytes, ref.pageClass};
            end = uint64_t{ref.filePos} + pageBytes;
        }
    }
    if (locked) FSBlockUnlock(parent);
    if (n == 0) return 0;

    // The blocks of the run's pages, locked (the memory layer hands out new storage with its
    // pages already given their memory). The padding between extents (the rest of an allocation
    // granule) is read into the session's read buffer and dropped.
    const VMTable* vm = FSVM();
    HGLOBAL blocks[FS_READ_RUN_PAGES];
    VMReadPart parts[2 * FS_READ_RUN_PAGES + 1];
    uint32_t m = 0;
    parts[m++] = VMReadPart{records, bytes};
    uint64_t filled = uint64_t{d->filePos} + bytes;
    uint16_t k = 0;
    for (; k < n; ++k) {
        const uint32_t padding = static_cast<uint32_t>(run[k].pos - filled);
        uint8_t* sink = padding != 0 ? FSCacheBuffer(s, padding) : nullptr;
        if (padding != 0 && !sink) break;
        const uint32_t capacity = RoundUp(run[k].bytes, s->classDir[run[k].cls].shrinkShift);
        const HGLOBAL h = vm->GlobalAlloc(GMEM_MOVEABLE | GMEM_DISCARDABLE, capacity);
        void* block = h ? vm->GlobalLock(h) : nullptr;
        if (!block) {
            if (h) vm->GlobalFree(h);
            break;
        }
        if (padding != 0) parts[m++] = VMReadPart{sink, padding};
        parts[m++] = VMReadPart{block, run[k].bytes};
        blocks[k] = h;
        filled = uint64_t{run[k].pos} + run[k].bytes;
    }
    // With no block for any page behind it, the page is read alone by the caller.
    const bool read = k != 0 && vm->ReadScatter(s->fileSpec, d->filePos, parts, m) == FSE_OK;
    for (uint16_t j = 0; j < k; ++j) {
        vm->GlobalUnlock(blocks[j]);
        if (read) {
            FSCacheKeep(s, run[j].pos, run[j].bytes, run[j].cls, blocks[j]);
        } else {
            vm->GlobalFree(blocks[j]);  // never filled: the bytes must not pass for the page's
        }
    }
    if (!read) return 0;
    FSCacheNoteRead(s, static_cast<uint32_t>(RoundUp64(filled, s->allocShift)));
    return k;
}

// After the page at slot was read in, together with run pages behind it, tells the platform
// which extents a pass in record order reads next where the system cannot guess them: the
// extents of the references behind the page's own in its index page, at most FS_READ_RUN_PAGES
// of them within RunLimit bytes, that do not continue the file from the page's extent. The
// extents that do continue it are read as runs, and the system's own read-ahead follows a
// sequential read better than a hint ahead of it would. Each group of extents that lie one
// after another is announced in one call, every reference once (FSCacheAnnounced remembers how
// far; the window is filled again once the pass has used half of it), and only after the
// checks of an attach. Only a pass announces: a page read in at the reference right behind the
// pages read in last from the same index page, so that reads here and there in a table do not
// bring in what nobody reads. A hint: nothing of the session changes, and its failure is
// dropped.
// REQUIRES: the page table is locked; d (at slot) was just read from the file.
void AnnounceAhead(FSSession* s, const FSPageDesc* d, uint16_t slot, uint32_t bytes, uint16_t run) {
    FSPageDesc* parent = nullptr;
    uint16_t at = 0;
    uint16_t size = 0;
    bool locked = false;
    const uint8_t* refs = ParentReferences(s, slot, &parent, &at, &size, &locked);
    if (!refs) return;
    FSPageRef ref;
    std::memcpy(&ref, refs + uint32_t{at} * size, sizeof ref);
    if (!(ref.refFlags & REF_RESIDENT) || ref.slot != slot) {
        if (locked) FSBlockUnlock(parent);
        return;
    }
    const auto parentSlot = static_cast<uint16_t>(parent - s->pageTableLocked);
    const uint32_t expected = FSCacheReadNext(s, parentSlot);
    FSCacheNoteReadNext(s, parentSlot, static_cast<uint16_t>(at + 1u + run));
    uint32_t done = FSCacheAnnounced(s, parentSlot);
    // A pass in record order; the announced window, when it lies ahead of this record at all,
    // is at most a window ahead (else the pass started again and it is stale).
    const bool pass = expected != 0 && at == expected;
    if (done > at + 1u + FS_READ_RUN_PAGES) done = 0;
    if (!pass || done > at + 1u + FS_READ_RUN_PAGES / 2u) {
        // Not a pass, or still well ahead of it: the window moves on in steps of half its
        // size, so that a group of adjacent extents is mostly announced whole, in one call.
        if (locked) FSBlockUnlock(parent);
        return;
    }
    const uint32_t from = std::max<uint32_t>(at + 1u, done);
    const uint32_t stop = std::min<uint32_t>(parent->count, at + 1u + FS_READ_RUN_PAGES);
    const uint32_t limit = RunLimit(s);
    const VMTable* vm = FSVM();

    // The end of the extent before the one looked at (0: unknown), the bytes of the references
    // walked so far, and whether an extent behind the page's did not continue the file.
    uint64_t prevEnd = uint64_t{d->filePos} + bytes;
    uint64_t ahead = 0;
    bool jumped = false;
    // The group being gathered for one announcement (empty when its ends are equal), and the
    // record up to which every reference is announced or needs no announcement.
    uint64_t spanFrom = 0;
    uint64_t spanTo = 0;
    uint32_t through = from;
    auto announce = [&] {
        if (spanTo > spanFrom)
            FSIgnoreStatus(vm->ReadAhead(s->fileSpec, static_cast<uint32_t>(spanFrom),
                                         static_cast<uint32_t>(spanTo - spanFrom)));
        spanFrom = spanTo = 0;
    };
    for (uint32_t i = at + 1u; i < stop; ++i) {
        std::memcpy(&ref, refs + i * size, sizeof ref);
        if ((ref.refFlags & REF_RESIDENT) || ref.filePos == 0 || ref.diskCount == 0) {
            // In memory, or nothing stored: nothing to read, and the next extent is a jump.
            announce();
            prevEnd = 0;
            jumped = true;
            through = std::max(through, i + 1);
            continue;
        }
        if (CheckRef(s, &ref) != FSE_OK || !PlainDataClass(s, ref.pageClass)) break;
        const uint32_t pageBytes = uint32_t{ref.diskCount} * s->classDir[ref.pageClass].recordSize;
        ahead += pageBytes;
        if (ahead > limit) break;
        const bool follows = prevEnd != 0 && ref.filePos == RoundUp64(prevEnd, s->allocShift);
        prevEnd = uint64_t{ref.filePos} + pageBytes;
        if (!follows) jumped = true;
        through = std::max(through, i + 1);
        if (i < from || !jumped || FSCacheHolds(s, ref.filePos)) {
            // Announced before, read with the page's run, or kept in memory already.
            announce();
            continue;
        }
        if (!follows || spanTo == spanFrom) {
            announce();
            spanFrom = ref.filePos;
        }
        spanTo = prevEnd;
    }
    announce();
    if (locked) FSBlockUnlock(parent);
    FSCacheNoteAnnounced(s, parentSlot, static_cast<uint16_t>(through));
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
    if (!s->pageTableHeld) {
        auto* table = static_cast<FSPageDesc*>(FSVM()->GlobalLock(s->pageTable));
        if (!table) return FSE_PAGETABLE;
        s->pageTableHeld = table;
    }
    s->pageTableLocked = s->pageTableHeld;
    s->pageTableDepth = 1;
    return FSE_OK;
}

void FSUnlockPageTable(FSSession* s) {
    if (s->pageTableDepth == 0) return;
    if (--s->pageTableDepth > 0) return;
    s->pageTableLocked = nullptr;
}

void FSLetGoPageTable(FSSession* s) {
    if (!s->pageTableHeld || s->pageTableDepth > 0) return;
    FSVM()->GlobalUnlock(s->pageTable);
    s->pageTableHeld = nullptr;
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

    FSLetGoPageTable(s);  // a heap-locked block could only grow in place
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

// ---- reading pages in -----------------------------------------------------------------------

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
    // The block comes zero-filled (FSBlockAlloc): a page never written needs nothing more, and
    // records past its extent read as zero.
    if (pos != 0 && diskBytes != 0) {
        // Data pages read one after another in file order are read in runs.
        const bool plain = d->count == d->diskCount && PlainDataClass(s, d->pageClass);
        const uint16_t runPages = plain ? ReadRun(s, d, slot, records, diskBytes) : 0;
        const bool run = runPages != 0;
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
        if (plain) AnnounceAhead(s, d, slot, diskBytes, runPages);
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
