// page_cache_internal.h - what the two units of the page cache share: the page table
// (page_table.cpp: slots, attaching and detaching, pins, locking pages and reading them in) and
// the writing of pages (page_out.cpp: purges, the batches of a full table, the writes of a
// commit, and settling the pages written once a flush has decided on them). Callers outside
// these two units include page_cache.h only.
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
#ifndef VEDIZ32_STORE_PAGE_CACHE_INTERNAL_H
#define VEDIZ32_STORE_PAGE_CACHE_INTERNAL_H

#include <cstdint>

#include "base/block_memory.h"
#include "base/records.h"
#include "store/idle_pages.h"
#include "store/page_cache.h"

namespace page_cache {

constexpr uint8_t kPinShift = 2;
constexpr uint8_t kLowRefBits = 0x03;  // resident bit and copy mark
constexpr uint8_t kMaxShift = 16;      // a granule above 64 KB would exceed any page

inline void SetPins(FSPageDesc* d, uint8_t pins) {
    d->refFlags = static_cast<uint8_t>((d->refFlags & kLowRefBits) | (pins << kPinShift));
}

// Raises the pin count for the length of an operation; false when it is already at the top
// (the page is pinned then anyway, and must not be lowered afterwards).
inline bool HoldPin(FSPageDesc* d) {
    const uint8_t pins = FSPinCount(d);
    if (pins >= FS_MAX_PINS) return false;
    SetPins(d, static_cast<uint8_t>(pins + 1));
    return true;
}

inline void DropPin(FSPageDesc* d, bool held) {
    if (held) SetPins(d, static_cast<uint8_t>(FSPinCount(d) - 1));
}

// n rounded up to a multiple of 2^shift, in 64 bits.
inline uint64_t RoundUp64(uint64_t n, uint16_t shift) {
    const uint64_t mask = (uint64_t{1} << (shift > kMaxShift ? kMaxShift : shift)) - 1;
    return (n + mask) & ~mask;
}

// Frees the page's block (if any) and leaves no block flag behind.
inline void DropBlock(FSSession* s, FSPageDesc* d) {
    FSBlockFree(s, d);
    d->state &= static_cast<uint8_t>(~PD_DISCARDABLE);
}

// Makes the block of an unlocked clean page discardable, unless its last write is not yet
// durable: that block is set aside until FSSettlePages.
inline void Surrender(FSSession* s, FSPageDesc* d) {
    if (d->state & PD_UNFLUSHED) {
        FSBlockSetAside(s, d);
    } else {
        FSBlockDiscard(s, d);
    }
}

// The descriptor of slot, or null when slot is not an attached page.
// REQUIRES: the page table is locked.
inline FSPageDesc* Attached(FSSession* s, uint16_t slot) {
    if (!s->pageTableLocked || slot >= s->pageCount) return nullptr;
    FSPageDesc* d = FSPageDescAt(s, slot);
    return (d->state & PD_INUSE) ? d : nullptr;
}

// True for an attached data page that its reference alone describes: not locked, pinned,
// queued or changed, holding as many records as its extent, and of a class whose records are
// no references (such a page may hold the slots of its own children).
// REQUIRES: the page table is locked.
inline bool Detachable(const FSSession* s, const FSPageDesc* d) {
    if (!(d->state & PD_INUSE) || d->lockCount != 0 || FSPinCount(d) != 0) return false;
    if ((d->state & (PD_DIRTY | PD_INLRU | PD_UNFLUSHED)) != 0 || d->count != d->diskCount)
        return false;
    const FSClassEntry* c = FSPageClass(s, d);
    return c->recordSize != 0 && !(c->classFlags & FSC_PAGEREFS);
}

// Puts slot on the idle list when it holds an idle data page (idle_pages.h).
// REQUIRES: the page table is locked.
inline void NoteIdle(FSSession* s, uint16_t slot) {
    const FSPageDesc* d = Attached(s, slot);
    if (d && Detachable(s, d)) FSIdleNote(s, slot);
}

// ---- defined in page_table.cpp --------------------------------------------------------------

// Lets the block of a page that is being detached go: the clean block of a data page whose
// extent holds exactly its records is kept in the extent cache, any other block is freed.
// REQUIRES: the page table is locked; the page is not queued.
void LetGo(FSSession* s, FSPageDesc* d);

// ---- defined in page_out.cpp ----------------------------------------------------------------

// Locks the page table, purges for bytes and unlocks it.
[[nodiscard]] FSStatus Flush(FSSession* s, uint32_t bytes);

// Frees a batch of slots of a full page table, of FS_DETACH_BATCH at most: idle data pages are
// detached first; when there are fewer of those than a batch, the least recently queued changed
// data pages make up the rest, written and then detached in turn. So an attach to a full table
// writes a bounded number of pages, never every changed page of the session, and the pages it
// writes are those least likely to be wanted again. Gives the number of slots freed.
// REQUIRES: the page table is locked; every slot is in use.
uint16_t FreeSlotBatch(FSSession* s);

}  // namespace page_cache

#endif  // VEDIZ32_STORE_PAGE_CACHE_INTERNAL_H
