// block_memory.cpp - movable memory blocks of pages, memory accounting and the LRU list.
//
// Owns, per session: the accounting of memInUse against memBudget, and the LRU list
// (lruHead, lruTail and the descriptors' lruNext / lruPrev). Each page's block belongs to its
// descriptor; the heap calls all go through FSVM().
//
// A page's block goes: none -> allocated and locked (page-in) -> unlocked, either queued in the
// LRU list (dirty, or of a class whose records are page references) or discardable (clean) ->
// reclaimed and locked again, or discarded by the heap and read again, or freed. A clean page is
// never freed to make room: its block is made discardable and the heap decides.
//
// Invariants:
//  1. memInUse is the sum of the heap-reported sizes (GlobalSize) of the session's blocks that
//     are not discardable. Every change of a block's size or discardability adjusts it by the
//     heap's sizes before and after, never by requested sizes.
//  2. PD_HASBLOCK is set exactly when block holds a handle; PD_DISCARDABLE only when block holds
//     a handle, and such a block does not count in memInUse. PD_ASIDE (never with
//     PD_DISCARDABLE) marks a block that counts in asideBytes instead of memInUse.
//  3. The LRU list is doubly linked through lruNext (toward the tail) and lruPrev (toward the
//     head), FS_NO_DESC at both ends; lruHead / lruTail are FS_NO_DESC exactly when it is empty.
//     A descriptor is in the list exactly when PD_INLRU is set.
//  4. The purge is reached only through the session's bound function (FSPurge); this layer
//     never names the page cache.
#include "base/block_memory.h"

#include "base/imports.h"

namespace {

// Heap flags for the re-flagging calls of GlobalReAlloc (size 0, attributes only).
constexpr uint32_t kMakeDiscardable = GMEM_MODIFY | GMEM_DISCARDABLE | GMEM_MOVEABLE;  // 0x0182
constexpr uint32_t kMakeFixedInPlace = GMEM_MODIFY;                                    // 0x0080

uint32_t HeapSize(HGLOBAL h) {
    return FSVM()->GlobalSize(h);
}

bool Discarded(HGLOBAL h) {
    return (FSVM()->GlobalFlags(h) & GMEM_DISCARDED) != 0;
}

// Lowers memInUse without wrapping below 0, so that a count gone wrong cannot turn into a
// near-4 GiB figure that makes every later reservation purge.
void SubInUse(FSSession* s, uint32_t bytes) {
    s->memInUse = s->memInUse > bytes ? s->memInUse - bytes : 0;
}

// Lowers asideBytes the same way.
void SubAside(FSSession* s, uint32_t bytes) {
    s->asideBytes = s->asideBytes > bytes ? s->asideBytes - bytes : 0;
}

// Descriptor n of the locked page table, or null when the table is not locked or n is not one
// of its slots.
FSPageDesc* Desc(FSSession* s, uint16_t n) {
    if (!s->pageTableLocked || n == FS_NO_DESC || n >= s->pageCount) return nullptr;
    return &s->pageTableLocked[n];
}

}  // namespace

// ---- the purge ------------------------------------------------------------------------------

void FSMemReserve(FSSession* s, uint32_t bytes) {
    if (s->memBudget == 0) return;
    // In 64 bits: memInUse + bytes must not wrap round and slip under the budget.
    if (uint64_t{s->memInUse} + bytes > s->memBudget) FSIgnoreStatus(FSPurge(s, bytes));
}

// ---- the LRU list ---------------------------------------------------------------------------

void FSLruRemove(FSSession* s, uint16_t n) {
    FSPageDesc* d = Desc(s, n);
    if (!d || !(d->state & PD_INLRU)) return;
    const uint16_t next = d->lruNext;
    const uint16_t prev = d->lruPrev;
    if (next == FS_NO_DESC) {
        s->lruTail = prev;
    } else if (FSPageDesc* nd = Desc(s, next)) {
        nd->lruPrev = prev;
    }
    if (prev == FS_NO_DESC) {
        s->lruHead = next;
    } else if (FSPageDesc* pd = Desc(s, prev)) {
        pd->lruNext = next;
    }
    d->state &= static_cast<uint8_t>(~PD_INLRU);
}

void FSLruAppend(FSSession* s, uint16_t n) {
    FSPageDesc* d = Desc(s, n);
    if (!d) return;
    if (d->state & PD_INLRU) FSLruRemove(s, n);
    if (s->lruHead == FS_NO_DESC) {
        s->lruHead = n;
        d->lruPrev = FS_NO_DESC;
    } else {
        d->lruPrev = s->lruTail;
        if (FSPageDesc* tail = Desc(s, s->lruTail)) tail->lruNext = n;
    }
    d->lruNext = FS_NO_DESC;
    d->state |= PD_INLRU;
    s->lruTail = n;
}

// ---- a page's block -------------------------------------------------------------------------

FSStatus FSBlockAlloc(FSSession* s, FSPageDesc* d, uint32_t size) {
    FSMemReserve(s, size);
    const VMTable* vm = FSVM();
    // Zero-filled: a page that was never written, or the records it holds beyond its extent,
    // read as zero without a fill of their own.
    HGLOBAL h = vm->GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    if (h == 0) {
        FSIgnoreStatus(FSPurge(s, FS_PURGE_ALL));
        h = vm->GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    }
    if (h == 0) {
        d->block = 0;
        d->state &= static_cast<uint8_t>(~(PD_HASBLOCK | PD_DISCARDABLE | PD_ASIDE));
        return FSE_NOMEM;
    }
    s->memInUse += HeapSize(h);
    d->block = h;
    d->state |= PD_HASBLOCK;
    // The page is not queued (a REQUIRES of the caller), so PD_INLRU is cleared without
    // unlinking.
    d->state &= static_cast<uint8_t>(~(PD_DISCARDABLE | PD_ASIDE | PD_DIRTY | PD_INLRU));
    d->lockCount = 0;
    return FSE_OK;
}

void FSBlockFree(FSSession* s, FSPageDesc* d) {
    if (d->block != 0) {
        // A discarded block reports size 0, so it takes nothing off either.
        if (d->state & PD_ASIDE) {
            SubAside(s, HeapSize(d->block));
            d->state &= static_cast<uint8_t>(~PD_ASIDE);
        } else if (!(d->state & PD_DISCARDABLE)) {
            SubInUse(s, HeapSize(d->block));
        }
        FSVM()->GlobalFree(d->block);
        d->block = 0;
    }
    d->state &= static_cast<uint8_t>(~PD_HASBLOCK);
}

FSStatus FSBlockRealloc(FSSession* s, HGLOBAL* handle, uint32_t size) {
    const VMTable* vm = FSVM();
    const uint32_t before = vm->GlobalSize(*handle);
    const FSStatus status = vm->ReAlloc(handle, size == 0 ? 1 : size);
    if (status != FSE_OK) return status;
    SubInUse(s, before);
    s->memInUse += vm->GlobalSize(*handle);
    return FSE_OK;
}

FSStatus FSBlockResize(FSSession* s, FSPageDesc* d, uint32_t size) {
    if (d->block == 0) return FSE_OK;
    if (d->state & PD_ASIDE) FSBlockReclaim(s, d);  // a block that changes is in use again
    if (Discarded(d->block)) return FSE_FAIL;
    const uint32_t have = HeapSize(d->block);
    if (have < size) FSMemReserve(s, size - have);

    // d->block is a packed field: re-size a copy and store it back.
    HGLOBAL h = d->block;
    FSStatus status = FSBlockRealloc(s, &h, size);
    d->block = h;
    if (status == FSE_OK) return FSE_OK;

    FSIgnoreStatus(FSPurge(s, FS_PURGE_ALL));
    h = d->block;  // read again: the descriptor is the authority after the purge ran
    status = FSBlockRealloc(s, &h, size);
    d->block = h;
    return status;
}

FSStatus FSBlockLock(FSSession* s, FSPageDesc* d, void** out) {
    if (d->block == 0) return FSE_NOLOCK;
    if (d->count == 0) return FSE_EMPTYPAGE;
    if (d->state & (PD_DISCARDABLE | PD_ASIDE)) FSBlockReclaim(s, d);
    void* address = FSVM()->GlobalLock(d->block);
    if (out) *out = address;
    return address ? FSE_OK : FSE_NOLOCK;
}

void FSBlockUnlock(FSPageDesc* d) {
    if (d->block != 0) FSVM()->GlobalUnlock(d->block);
}

void FSBlockDiscard(FSSession* s, FSPageDesc* d) {
    if ((d->state & PD_DISCARDABLE) || d->block == 0) return;
    if (d->state & PD_ASIDE) FSBlockReclaim(s, d);
    const uint32_t size = HeapSize(d->block);
    // When the heap refuses the new attribute the block stays as it was: still counted and
    // still non-discardable.
    if (FSVM()->GlobalReAlloc(d->block, 0, kMakeDiscardable) == 0) return;
    SubInUse(s, size);
    d->state |= PD_DISCARDABLE;
}

void FSBlockSetAside(FSSession* s, FSPageDesc* d) {
    if ((d->state & (PD_DISCARDABLE | PD_ASIDE)) || d->block == 0) return;
    const uint32_t size = HeapSize(d->block);
    SubInUse(s, size);
    s->asideBytes += size;
    d->state |= PD_ASIDE;
}

void FSBlockReclaim(FSSession* s, FSPageDesc* d) {
    if (d->state & PD_ASIDE) {
        const uint32_t size = d->block != 0 ? HeapSize(d->block) : 0;
        SubAside(s, size);
        s->memInUse += size;
        d->state &= static_cast<uint8_t>(~PD_ASIDE);
        return;
    }
    if (!(d->state & PD_DISCARDABLE)) return;
    if (d->block != 0 && !Discarded(d->block)) {
        // When the heap refuses the new attribute the block stays discardable and uncounted.
        if (FSVM()->GlobalReAlloc(d->block, 0, kMakeFixedInPlace) == 0) return;
        s->memInUse += HeapSize(d->block);
    }
    d->state &= static_cast<uint8_t>(~PD_DISCARDABLE);
}

bool FSBlockPresent(const FSPageDesc* d) {
    if (d->block == 0) return false;
    // A handle the heap does not know holds no contents either.
    return (FSVM()->GlobalFlags(d->block) & (GMEM_DISCARDED | GMEM_INVALID_HANDLE)) == 0;
}

void* FSBlockAddress(const FSPageDesc* d) {
    return d->block == 0 ? nullptr : FSVM()->BlockAddress(d->block);
}
