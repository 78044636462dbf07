// record_index.cpp - the two-level record index of a table.
//
// This unit owns the placement of records in pages: which page holds a RIX, where new records
// go, when a page is split, when new pages are made, and when a table's single data page turns
// into an index root. It owns no memory of its own; pages and their blocks belong to the page
// cache, and this unit changes them only through a locked page table and locked pages.
//
// Invariants:
//  1. A root is a data page, or an index page (class 1) whose records reference data pages only;
//     there is no third level.
//  2. The first record of the page referenced by index record k has the RIX equal to the sum of
//     the counts of records 0 to k-1. A resident reference's count is its descriptor's count,
//     any other reference's is its diskCount, so no data page is read to count or locate.
//  3. Insertion puts at most the class capacity (FSClassCapacity) into a data page, and never
//     lets a block grow past maxChunk or to 64 KiB; every size is computed in 32 bits.
//  4. A root keeps its slot for its whole life; promotion exchanges descriptors so that the slot
//     that locks and table descriptors hold goes on naming the root.
//  5. Every pin and page lock taken here is given back before the operation returns, on every
//     path, except the one page whose address an operation hands to its caller and the pins an
//     insertion leaves in its caller's FSIndexHold.
//  6. A page that must stay in memory while something allocates (allocation may purge) is
//     pinned or locked during the allocation, and an unlocked data page whose slot is held
//     across an attach is pinned during the attach (a full page table detaches idle pages).
//  7. A locate aid (locate_aid.cpp) lives only in memory and gives the same answers as the sum
//     of invariant 2: it is used only while it carries the session's current index epoch, which
//     every change of a record count (FSPageResize), every freed page and every index page
//     attached to a slot moves on. An answer of the aid is checked against the count of the
//     reference it names, and an aid that disagrees is dropped.
//  8. Removing every record of a page, or records of a page that was never written and has no
//     block (all zero), needs none of its bytes and no memory. A successful insertion can leave
//     the root and the one data page whose old records the new ones joined pinned for its caller
//     (FSIndexHold): every other page with new records holds nothing else, so while they are
//     held, deleting the new records again takes no memory and cannot fail.
//
// Index page (class 1): count x 10-byte page references, in RIX order, no header.
//
//   offset  width  field
//   0       u8     refFlags   bit 0 resident (slot is valid), bit 1 copy mark
//   1       u8     pageClass  class of the referenced data page
//   2       u16    diskCount  records in the page's extent
//   4       u32    filePos    offset of the extent, 0 = none
//   8       u16    slot       page-table slot while resident, 0xFFFF otherwise
//
// Data page: count records of the class's recordSize, back to back.
#include "table/record_index.h"

#include <algorithm>
#include <cstring>

#include "base/block_memory.h"
#include "base/imports.h"
#include "base/status.h"
#include "store/durability.h"
#include "store/free_map.h"
#include "store/page_cache.h"
#include "table/index_room.h"
#include "table/locate_aid.h"

namespace {

// The class entry of cls, or null when the directory has no such class.
const FSClassEntry* ClassOf(const FSSession* s, uint8_t cls) {
    return cls < s->classCount ? &s->classDir[cls] : nullptr;
}

// True when slot names a page of the page table. REQUIRES: the page table is locked.
bool LiveSlot(const FSSession* s, uint16_t slot) {
    return slot < s->pageCount && (s->pageTableLocked[slot].state & PD_INUSE);
}

// Adds delta to the 6-bit pin count, leaving the resident and copy bits alone.
// REQUIRES: the page table is locked; the count stays within 0 to FS_MAX_PINS.
void AddPin(FSPageDesc* d, int delta) {
    const uint8_t pins = static_cast<uint8_t>((FSPinCount(d) + delta) & 0x3F);
    d->refFlags = static_cast<uint8_t>((d->refFlags & 0x03) | (pins << 2));
}

// bytes rounded up to a multiple of 2^shift, but never above max(limit, bytes).
uint32_t RoundBlock(uint32_t bytes, uint8_t shift, uint32_t limit) {
    const uint64_t granule = uint64_t{1} << (shift > 16 ? 16 : shift);
    const uint64_t rounded = (uint64_t{bytes} + granule - 1) & ~(granule - 1);
    const uint64_t cap = bytes > limit ? bytes : limit;
    return static_cast<uint32_t>(rounded > cap ? cap : rounded);
}

// The number of records a reference stands for. *ok is false when a resident reference names
// no live slot. REQUIRES: the page table is locked.
uint16_t RefCount(const FSSession* s, const FSPageRef* r, bool* ok) {
    if (!(r->refFlags & REF_RESIDENT)) return r->diskCount;
    const uint16_t slot = r->slot;
    if (!LiveSlot(s, slot)) {
        *ok = false;
        return 0;
    }
    return s->pageTableLocked[slot].count;
}

// The class and live count of an attached page.
FSStatus PageInfo(FSSession* s, uint16_t slot, uint8_t* cls, uint16_t* count) {
    if (FSLockPageTable(s) != FSE_OK) return FSE_NOLOCK;
    FSStatus st = FSE_BADARG;
    if (LiveSlot(s, slot)) {
        const FSPageDesc* d = FSPageDescAt(s, slot);
        if (cls) *cls = d->pageClass;
        if (count) *count = d->count;
        st = FSE_OK;
    }
    FSUnlockPageTable(s);
    return st;
}

// The records a reference stands for, as the locate aid counts them (invariant 2).
uint16_t AidRefCount(const FSSession* s, const FSPageRef* r, bool* ok) {
    return RefCount(s, r, ok);
}

// The aid of root, exact now, or null. REQUIRES: as FSAidFor.
FSLocateAid* AidFor(FSSession* s, uint16_t root, const FSPageRef* ref, uint16_t refs) {
    return FSAidFor(s, root, ref, refs, AidRefCount);
}

// The reference holding rix, by summing counts from the first reference: the way without an
// aid, and the one that reports a damaged index. REQUIRES: as FSIndexFindRef.
FSStatus SumToRef(const FSSession* s, const FSPageRef* ref, uint16_t refs, uint32_t rix,
                  uint16_t* pos, uint32_t* firstRix, uint16_t* count) {
    uint32_t first = 0;
    bool ok = true;
    for (uint16_t p = 0; p < refs; ++p) {
        const uint16_t c = RefCount(s, ref + p, &ok);
        if (!ok) return FSE_NOTDOC;
        const uint32_t end = first + c;
        if (end > rix || (end == rix && p + 1 == refs)) {
            *pos = p;
            *firstRix = first;
            *count = c;
            return FSE_OK;
        }
        first = end;
    }
    return FSE_RANGE;
}

// FSIndexFindRef, giving the count of the page found too.
FSStatus FindRef(FSSession* s, uint16_t root, const FSPageRef* ref, uint16_t refs, uint32_t rix,
                 uint16_t* pos, uint32_t* firstRix, uint16_t* count) {
    if (refs == 0) return FSE_RANGE;
    if (FSLocateAid* a = AidFor(s, root, ref, refs)) {
        uint16_t p = 0;
        uint32_t first = 0;
        if (!FSAidFind(a, rix, &p, &first)) return FSE_RANGE;
        bool ok = true;
        const uint16_t c = RefCount(s, ref + p, &ok);
        // The page found must hold rix by its own count; an aid that disagrees is dropped.
        if (ok && first <= rix && (first + c > rix || (p + 1 == refs && first + c == rix))) {
            *pos = p;
            *firstRix = first;
            *count = c;
            return FSE_OK;
        }
        FSAidDrop(a);
    }
    return SumToRef(s, ref, refs, rix, pos, firstRix, count);
}

}  // namespace

FSStatus FSIndexFindRef(FSSession* s, uint16_t root, const FSPageRef* ref, uint16_t refs,
                        uint32_t rix, uint16_t* pos, uint32_t* firstRix) {
    uint16_t count = 0;
    return FindRef(s, root, ref, refs, rix, pos, firstRix, &count);
}

uint32_t FSClassCapacity(const FSSession* s, uint8_t cls) {
    const FSClassEntry* c = ClassOf(s, cls);
    if (!c || c->recordSize == 0) return 0;
    // A class whose capacity would overflow the largest page is held to what fits.
    const uint32_t fit = s->maxChunk / c->recordSize;
    const uint32_t cap = c->pageCapacity;
    return cap == 0 || cap > fit ? fit : cap;
}

// ---- finding --------------------------------------------------------------------------------

// REQUIRES: the caller does not hold the page table locked (attaching may move it).
FSStatus FSIndexLocate(FSSession* s, uint16_t root, uint8_t cls, uint32_t rix, uint16_t* page,
                       uint32_t* firstRix, uint16_t* count, uint16_t* refPos) {
    if (FSLockPageTable(s) != FSE_OK) return FSE_NOLOCK;
    if (!LiveSlot(s, root)) {
        FSUnlockPageTable(s);
        return FSE_BADARG;
    }
    const FSPageDesc* rd = FSPageDescAt(s, root);
    uint16_t slot = root;
    uint32_t first = 0;
    uint16_t pageCount = rd->count;
    uint16_t pos = 0;

    if (rd->pageClass != FS_CLASS_INDEX) {
        const bool ours = rd->pageClass == cls;
        FSUnlockPageTable(s);
        if (!ours) return FSE_NOTDOC;  // a root of another class than its table's
        if (pageCount < rix) return FSE_RANGE;
    } else {
        const uint16_t refs = rd->count;
        if (refs == 0) {  // an index page without references holds no records
            FSUnlockPageTable(s);
            return FSE_RANGE;
        }
        void* records = nullptr;
        FSStatus st = FSLockPageLocked(s, root, &records);
        if (st != FSE_OK) {
            FSUnlockPageTable(s);
            return st;
        }
        auto* ref = static_cast<FSPageRef*>(records);
        st = FindRef(s, root, ref, refs, rix, &pos, &first, &pageCount);
        // Every data page of the table is of the table's class (so there is no third level).
        if (st == FSE_OK && (ref[pos].pageClass != cls || cls == FS_CLASS_INDEX)) st = FSE_NOTDOC;
        if (st != FSE_OK) {
            FSIgnoreStatus(FSUnlockPageLocked(s, root));
            FSUnlockPageTable(s);
            return st;
        }
        // Attach with the index page still locked: its records stay where they are.
        FSUnlockPageTable(s);
        st = FSAttachPage(s, ref + pos, &slot);
        FSIgnoreStatus(FSUnlockPage(s, root, false));  // it is locked: this cannot fail
        if (st != FSE_OK) return st;
    }
    if (page) *page = slot;
    if (firstRix) *firstRix = first;
    if (count) *count = pageCount;
    if (refPos) *refPos = pos;
    return FSE_OK;
}

uint16_t FSRefCount(const FSSession* s, const FSPageRef* ref) {
    bool ok = true;
    return RefCount(s, ref, &ok);
}

FSStatus FSIndexCountOf(FSSession* s, uint16_t root, uint32_t* count) {
    *count = 0;
    if (FSLockPageTable(s) != FSE_OK) return FSE_NOLOCK;
    FSStatus st = FSE_BADARG;
    uint32_t total = 0;
    if (LiveSlot(s, root)) {
        const FSPageDesc* rd = FSPageDescAt(s, root);
        const uint16_t refs = rd->count;
        st = FSE_OK;
        if (rd->pageClass != FS_CLASS_INDEX) {
            total = refs;
        } else if (refs > 0) {
            void* records = nullptr;
            st = FSLockPageLocked(s, root, &records);
            if (st == FSE_OK) {
                const auto* ref = static_cast<const FSPageRef*>(records);
                if (const FSLocateAid* a = AidFor(s, root, ref, refs)) {
                    total = FSAidTotal(a);
                } else {
                    bool ok = true;
                    for (uint16_t i = 0; i < refs; ++i) total += RefCount(s, ref + i, &ok);
                }
                FSIgnoreStatus(FSUnlockPageLocked(s, root));  // locked just above
            }
        }
    }
    FSUnlockPageTable(s);
    *count = total;
    return st;
}

uint32_t FSIndexCount(FSSession* s, uint16_t root) {
    uint32_t count = 0;
    FSIgnoreStatus(FSIndexCountOf(s, root, &count));  // 0 when it cannot be counted
    return count;
}

// ---- page bytes -----------------------------------------------------------------------------

FSStatus FSPageNewSize(const FSSession* s, uint32_t current, uint32_t add, uint8_t shift,
                       uint32_t* newSize) {
    const uint64_t sum = uint64_t{current} + add;
    if (sum >= 0x10000 || sum > s->maxChunk) {
        *newSize = 0;
        return FSE_LIMIT;
    }
    *newSize = RoundBlock(static_cast<uint32_t>(sum), shift, s->maxChunk);
    return FSE_OK;
}

FSStatus FSPageResize(FSSession* s, FSPageDesc* d, uint16_t add, uint16_t remove) {
    const uint16_t old = d->count;
    if ((add == 0) == (remove == 0) || remove > old) return FSE_BADARG;
    // A count changes (or is put back after a failure): the locate aids are stale.
    ++s->indexEpoch;
    const FSClassEntry* c = ClassOf(s, d->pageClass);
    if (!c) return FSE_BADCLASS;
    const uint32_t rs = c->recordSize;
    uint32_t size = 0;
    if (add) {
        if (rs == 0) return FSE_BADCLASS;
        const FSStatus st = FSPageNewSize(s, rs * old, rs * add, c->growShift, &size);
        if (st != FSE_OK) return st;
        d->count = static_cast<uint16_t>(old + add);  // fits: the bytes stay below 64 KiB
    } else {
        d->count = static_cast<uint16_t>(old - remove);
        size = RoundBlock(rs * d->count, c->shrinkShift, s->maxChunk);
    }
    if (!FSBlockPresent(d)) return FSE_OK;  // the block gets its size at the next page-in

    const bool wasDiscardable = (d->state & PD_DISCARDABLE) != 0;
    FSBlockReclaim(s, d);
    const FSStatus st = FSBlockResize(s, d, size);
    if (st == FSE_OK) return FSE_OK;
    // A block that cannot shrink just stays larger than its records; only growth can fail.
    if (remove) return FSE_OK;
    d->count = old;
    if (wasDiscardable && d->lockCount == 0 && !(d->state & PD_INLRU)) FSBlockDiscard(s, d);
    return st;
}

namespace {

// What opening and closing a gap both need: a page in a live slot, of a known class, holding at
// least end records, with room for one more pin. REQUIRES: the page table is locked.
FSStatus CheckGap(FSSession* s, uint16_t slot, uint32_t end, const FSClassEntry** c) {
    if (!LiveSlot(s, slot)) return FSE_BADARG;
    *c = ClassOf(s, FSPageDescAt(s, slot)->pageClass);
    if (!*c) return FSE_BADCLASS;
    if (end > FSPageDescAt(s, slot)->count) return FSE_BADARG;
    if (FSPinCount(FSPageDescAt(s, slot)) == FS_MAX_PINS) return FSE_LIMIT;
    return FSE_OK;
}

}  // namespace

bool FSPageAllZero(const FSPageDesc* d) { return d->filePos == 0 && !FSBlockPresent(d); }

bool FSPageNeedsNoBytes(const FSPageDesc* d, uint32_t pos, uint32_t n) {
    return (pos == 0 && n == d->count) || FSPageAllZero(d);
}

namespace {

// FSPageOpenGap, zero-filling the gap unless the caller copies records over it (toCopy).
FSStatus OpenGap(FSSession* s, uint16_t slot, uint16_t pos, uint16_t n, void** gap, bool toCopy) {
    if (gap) *gap = nullptr;
    if (FSLockPageTable(s) != FSE_OK) return FSE_NOLOCK;
    const FSClassEntry* c = nullptr;
    FSStatus st = CheckGap(s, slot, pos, &c);
    if (st != FSE_OK) {
        FSUnlockPageTable(s);
        return st;
    }
    const uint32_t rs = c->recordSize;
    const uint32_t old = FSPageDescAt(s, slot)->count;

    // Pinned while the block grows or is read in, so that a purge passes it by.
    AddPin(FSPageDescAt(s, slot), +1);
    if (n > 0) {
        st = FSPageResize(s, FSPageDescAt(s, slot), n, 0);
        if (st != FSE_OK) {
            AddPin(FSPageDescAt(s, slot), -1);
            FSUnlockPageTable(s);
            return st;
        }
    }
    void* base = nullptr;
    st = FSLockPageLocked(s, slot, &base);
    if (st != FSE_OK) {
        if (n > 0) FSIgnoreStatus(FSPageResize(s, FSPageDescAt(s, slot), 0, n));
        AddPin(FSPageDescAt(s, slot), -1);
        FSUnlockPageTable(s);
        return st;
    }
    uint8_t* p = static_cast<uint8_t*>(base) + pos * rs;
    if (n > 0) {
        if (pos < old) std::memmove(p + n * rs, p, (old - pos) * rs);
        if (!toCopy) std::memset(p, 0, n * rs);
    }
    FSPageDesc* d = FSPageDescAt(s, slot);
    AddPin(d, -1);
    d->state |= PD_DIRTY;
    if (gap) {
        *gap = p;
        FSUnlockPageTable(s);
        return FSE_OK;
    }
    st = FSUnlockPageLocked(s, slot);
    FSUnlockPageTable(s);
    return st;
}

}  // namespace

FSStatus FSPageOpenGap(FSSession* s, uint16_t slot, uint16_t pos, uint16_t n, void** gap) {
    return OpenGap(s, slot, pos, n, gap, false);
}

FSStatus FSPageOpenGapToCopy(FSSession* s, uint16_t slot, uint16_t pos, uint16_t n, void** gap) {
    if (!gap) return FSE_BADARG;
    return OpenGap(s, slot, pos, n, gap, true);
}

FSStatus FSPageCloseGap(FSSession* s, uint16_t slot, uint16_t pos, uint16_t n) {
    if (n == 0) return FSE_OK;
    if (FSLockPageTable(s) != FSE_OK) return FSE_NOLOCK;
    const FSClassEntry* c = nullptr;
    FSStatus st = CheckGap(s, slot, uint32_t{pos} + n, &c);
    if (st != FSE_OK) {
        FSUnlockPageTable(s);
        return st;
    }
    const uint32_t rs = c->recordSize;
    const uint32_t count = FSPageDescAt(s, slot)->count;

    // Removing every record, or records of a page that was never written and whose block holds
    // nothing (all its records are zero), needs none of its bytes: only the count changes, so
    // this takes no memory and cannot fail.
    if (FSPageNeedsNoBytes(FSPageDescAt(s, slot), pos, n)) {
        FSPageDesc* d = FSPageDescAt(s, slot);
        d->state |= PD_DIRTY;
        AddPin(d, +1);
        st = FSPageResize(s, d, 0, n);
        AddPin(FSPageDescAt(s, slot), -1);
        FSUnlockPageTable(s);
        return st;
    }

    // Pinned until the block has shrunk: a failed re-size purges everything before its retry.
    AddPin(FSPageDescAt(s, slot), +1);
    void* base = nullptr;
    st = FSLockPageLocked(s, slot, &base);
    if (st != FSE_OK) {
        AddPin(FSPageDescAt(s, slot), -1);
        FSUnlockPageTable(s);
        return st;
    }
    FSPageDesc* d = FSPageDescAt(s, slot);
    d->state |= PD_DIRTY;
    if (pos + n < count) {
        uint8_t* p = static_cast<uint8_t*>(base) + pos * rs;
        std::memmove(p, p + n * rs, (count - pos - n) * rs);
    }
    FSIgnoreStatus(FSUnlockPageLocked(s, slot));  // it is locked: this cannot fail
    st = FSPageResize(s, FSPageDescAt(s, slot), 0, n);
    AddPin(FSPageDescAt(s, slot), -1);
    FSUnlockPageTable(s);
    return st;
}

FSStatus FSPageDropRecords(FSSession* s, uint16_t slot, const uint64_t* drop, uint16_t span) {
    uint32_t dropped = 0;
    for (uint32_t w = 0; w < (uint32_t{span} + 63) / 64; ++w)
        dropped += static_cast<uint32_t>(__builtin_popcountll(drop[w]));
    if (dropped == 0) return FSE_OK;
    if (FSLockPageTable(s) != FSE_OK) return FSE_NOLOCK;
    const FSClassEntry* c = nullptr;
    FSStatus st = CheckGap(s, slot, span, &c);
    if (st != FSE_OK) {
        FSUnlockPageTable(s);
        return st;
    }
    const uint32_t rs = c->recordSize;
    const uint32_t count = FSPageDescAt(s, slot)->count;

    // As in FSPageCloseGap: records that are all zero, or every record, go without their bytes.
    if (dropped == count || FSPageAllZero(FSPageDescAt(s, slot))) {
        FSPageDesc* d = FSPageDescAt(s, slot);
        d->state |= PD_DIRTY;
        AddPin(d, +1);
        st = FSPageResize(s, d, 0, static_cast<uint16_t>(dropped));
        AddPin(FSPageDescAt(s, slot), -1);
        FSUnlockPageTable(s);
        return st;
    }

    // Pinned until the block has shrunk, as in FSPageCloseGap.
    AddPin(FSPageDescAt(s, slot), +1);
    void* base = nullptr;
    st = FSLockPageLocked(s, slot, &base);
    if (st != FSE_OK) {
        AddPin(FSPageDescAt(s, slot), -1);
        FSUnlockPageTable(s);
        return st;
    }
    FSPageDesc* d = FSPageDescAt(s, slot);
    d->state |= PD_DIRTY;
    // Every run of kept records moves down once, in order.
    auto isDropped = [&](uint32_t i) { return i < span && ((drop[i / 64] >> (i % 64)) & 1) != 0; };
    auto* bytes = static_cast<uint8_t*>(base);
    uint32_t to = 0;
    for (uint32_t i = 0; i < count;) {
        if (isDropped(i)) {
            ++i;
            continue;
        }
        uint32_t end = i + 1;
        while (end < count && !isDropped(end)) ++end;
        if (to != i) std::memmove(bytes + to * rs, bytes + i * rs, (end - i) * rs);
        to += end - i;
        i = end;
    }
    FSIgnoreStatus(FSUnlockPageLocked(s, slot));  // it is locked: this cannot fail
    st = FSPageResize(s, FSPageDescAt(s, slot), 0, static_cast<uint16_t>(dropped));
    AddPin(FSPageDescAt(s, slot), -1);
    FSUnlockPageTable(s);
    return st;
}

void FSIndexFatal(FSSession* s, FSStatus status) {
    s->flags |= FSS_FATAL;
    FSRefuseStores(s, status);
}

// ---- pages ----------------------------------------------------------------------------------

FSStatus FSNewPage(FSSession* s, FSPageRef* ref, uint8_t cls, uint16_t count, uint16_t* slot) {
    const FSClassEntry* c = ClassOf(s, cls);
    if (!c || (count > 0 && c->recordSize == 0)) return FSE_BADCLASS;
    if (uint32_t{count} * c->recordSize > s->maxChunk) return FSE_LIMIT;
    std::memset(ref, 0, sizeof *ref);
    ref->pageClass = cls;
    ref->diskCount = count;
    return FSAttachPage(s, ref, slot);
}

FSStatus FSFreePage(FSSession* s, uint16_t slot) {
    if (FSLockPageTable(s) != FSE_OK) return FSE_NOLOCK;
    if (!LiveSlot(s, slot)) {
        FSUnlockPageTable(s);
        return FSE_BADARG;
    }
    FSPageDesc* d = FSPageDescAt(s, slot);
    // A reference to the slot no longer stands for its records: the locate aids are stale.
    ++s->indexEpoch;
    if (d->state & PD_INLRU) FSLruRemove(s, slot);
    FSBlockFree(s, d);
    const FSClassEntry* c = ClassOf(s, d->pageClass);
    const uint32_t filePos = d->filePos;
    if (filePos != 0 && c) {
        const uint32_t bytes = uint32_t{d->diskCount} * c->recordSize;
        if (bytes <= 0xFFFF) FSFreeExtent(s, filePos, static_cast<uint16_t>(bytes), ST_WORKING);
    }
    FSDetachPage(s, d, nullptr);
    FSUnlockPageTable(s);
    return FSE_OK;
}

// ---- inserting ------------------------------------------------------------------------------

FSStatus FSPromoteRoot(FSSession* s, uint16_t root, uint16_t* newSlot) {
    uint8_t cls = 0;
    FSStatus st = PageInfo(s, root, &cls, nullptr);
    if (st != FSE_OK) return st;
    if (cls == FS_CLASS_INDEX) return FSE_OK;

    FSPageRef local;
    uint16_t n = 0;
    st = FSNewPage(s, &local, FS_CLASS_INDEX, 0, &n);
    if (st != FSE_OK) return st;
    void* records = nullptr;
    st = FSPageOpenGap(s, n, 0, 1, &records);
    if (st != FSE_OK) {
        FSIgnoreStatus(FSFreePage(s, n));
        return st;
    }
    if (FSLockPageTable(s) != FSE_OK) {
        FSIgnoreStatus(FSUnlockPage(s, n, false));
        FSIgnoreStatus(FSFreePage(s, n));
        return FSE_NOLOCK;
    }
    // Exchange the descriptors: the root slot now holds the index page, slot n the data page.
    FSPageDesc* rd = FSPageDescAt(s, root);
    const bool queued = (rd->state & PD_INLRU) != 0;
    if (queued) FSLruRemove(s, root);
    FSPageDesc* nd = FSPageDescAt(s, n);
    const FSPageDesc held = *rd;
    *rd = *nd;
    *nd = held;
    if (queued) FSLruAppend(s, n);

    auto* ref = static_cast<FSPageRef*>(records);
    ref->refFlags = static_cast<uint8_t>(REF_RESIDENT | (nd->refFlags & REF_COPIED));
    ref->pageClass = nd->pageClass;
    ref->diskCount = nd->diskCount;
    ref->filePos = nd->filePos;
    ref->slot = n;
    st = FSUnlockPageLocked(s, root);
    FSUnlockPageTable(s);
    if (newSlot) *newSlot = n;
    return st;
}

FSStatus FSInsertPage(FSSession* s, uint16_t root, uint8_t cls, uint16_t pos, uint16_t n,
                      uint16_t* newSlot, void** records) {
    if (records) *records = nullptr;
    if (n == 0) return FSE_BADPAGE;
    FSPageRef local;
    uint16_t page = 0;
    FSStatus st = FSNewPage(s, &local, cls, 0, &page);
    if (st != FSE_OK) return st;
    void* data = nullptr;
    // Records a caller copies in need no zero-fill first.
    st = records ? FSPageOpenGapToCopy(s, page, 0, n, &data) : FSPageOpenGap(s, page, 0, n, &data);
    if (st != FSE_OK) {
        FSIgnoreStatus(FSFreePage(s, page));
        return st;
    }
    void* slotRef = nullptr;
    st = FSPageOpenGapToCopy(s, root, pos, 1, &slotRef);
    if (st != FSE_OK) {
        FSIgnoreStatus(FSUnlockPage(s, page, false));
        FSIgnoreStatus(FSFreePage(s, page));
        return st;
    }
    std::memcpy(slotRef, &local, sizeof local);
    FSIgnoreStatus(FSUnlockPage(s, root, true));  // locked above: this cannot fail
    if (records)
        *records = data;
    else
        FSIgnoreStatus(FSUnlockPage(s, page, true));
    if (newSlot) *newSlot = page;
    return FSE_OK;
}

FSStatus FSSplitPage(FSSession* s, uint16_t root, uint16_t refPos, uint16_t page, uint16_t head,
                     uint16_t tail, uint16_t* newSlot, bool* newFirst) {
    if (newFirst) *newFirst = false;
    if (head == 0 || tail == 0) return FSE_BADPAGE;
    uint8_t cls = 0;
    uint16_t count = 0;
    FSStatus st = PageInfo(s, page, &cls, &count);
    if (st != FSE_OK) return st;
    const FSClassEntry* c = ClassOf(s, cls);
    if (!c) return FSE_BADCLASS;
    if (uint32_t{head} + tail != count) return FSE_BADARG;
    const uint32_t rs = c->recordSize;
    // The smaller part goes to the new page: the page keeps the larger one and the memory it
    // has, and the new page needs the least fresh memory.
    const bool headMoves = newFirst && head < tail;
    const uint16_t moved = headMoves ? head : tail;
    const uint16_t from = headMoves ? 0 : head;
    const auto newPos = static_cast<uint16_t>(headMoves ? refPos : refPos + 1);
    const auto keptPos = static_cast<uint16_t>(headMoves ? refPos + 1 : refPos);

    const uint32_t epoch = s->indexEpoch;
    void* base = nullptr;
    st = FSLockPage(s, page, &base);
    if (st != FSE_OK) return st;
    uint16_t q = 0;
    void* qRecords = nullptr;
    st = FSInsertPage(s, root, cls, newPos, moved, &q, &qRecords);
    if (st != FSE_OK) {
        FSIgnoreStatus(FSUnlockPage(s, page, false));
        return st;
    }
    std::memcpy(qRecords, static_cast<uint8_t*>(base) + from * rs, moved * rs);
    FSIgnoreStatus(FSUnlockPage(s, q, true));
    // Cut the moved part while the page is still locked, so that no page-in can come between
    // the copy and the cut.
    st = FSPageCloseGap(s, page, from, moved);
    FSIgnoreStatus(FSUnlockPage(s, page, false));
    // The moved part is in both pages now: such a table must never be stored.
    if (st != FSE_OK) FSIndexFatal(s, st);
    if (st != FSE_OK) return st;
    // The aid takes the new reference beside the page and the page's new count.
    if (FSLocateAid* a = FSAidInserted(s, root, epoch, newPos, 1, moved, moved))
        FSAidAdd(a, keptPos, -int32_t{moved});
    if (newSlot) *newSlot = q;
    if (newFirst) *newFirst = headMoves;
    return FSE_OK;
}

FSStatus FSInsertPages(FSSession* s, uint16_t root, uint8_t cls, uint16_t pos, uint32_t n) {
    const uint32_t capacity = FSClassCapacity(s, cls);
    if (capacity == 0) return FSE_BADCLASS;
    if (n == 0) return FSE_BADPAGE;
    const uint32_t pages = (n - 1) / capacity + 1;
    if (pages > 0xFFFF) return FSE_LIMIT;
    const uint32_t per = (n - 1) / pages + 1;
    const uint32_t epoch = s->indexEpoch;

    FSStatus st = FSPinPage(s, root, +1);
    if (st != FSE_OK) return st;
    void* records = nullptr;
    st = FSPageOpenGap(s, root, pos, static_cast<uint16_t>(pages), &records);
    if (st != FSE_OK) {
        FSIgnoreStatus(FSPinPage(s, root, -1));
        return st;
    }
    auto* ref = static_cast<FSPageRef*>(records);
    uint32_t left = n;
    uint32_t made = 0;
    for (; made < pages; ++made) {
        const uint16_t k = static_cast<uint16_t>(left < per ? left : per);
        uint16_t slot = 0;
        st = FSNewPage(s, ref + made, cls, k, &slot);
        if (st != FSE_OK) break;
        left -= k;
    }
    if (st != FSE_OK) {
        // A page made here that a full page table already let go has no extent and no memory:
        // only the resident ones are freed.
        FSStatus undo = FSE_OK;
        while (made > 0) {
            --made;
            if ((ref[made].refFlags & REF_RESIDENT) && FSFreePage(s, ref[made].slot) != FSE_OK)
                undo = FSE_FAIL;
        }
        // The root is still locked, so closing the gap finds it in memory. An index that keeps
        // references to pages it should not have stops the session from storing it.
        if (FSPageCloseGap(s, root, pos, static_cast<uint16_t>(pages)) != FSE_OK) undo = FSE_FAIL;
        if (undo != FSE_OK) FSIndexFatal(s, st);
        FSIgnoreStatus(FSUnlockPage(s, root, false));
        FSIgnoreStatus(FSPinPage(s, root, -1));
        return st;
    }
    FSIgnoreStatus(FSUnlockPage(s, root, true));
    FSIgnoreStatus(FSPinPage(s, root, -1));
    // The aid takes the new references: each page holds per records, the last one the rest.
    FSAidInserted(s, root, epoch, pos, pages, per, n);  // null: the aid is left to be rebuilt
    return FSE_OK;
}

void FSIndexRelease(FSSession* s, FSIndexHold* hold) {
    if (!hold || hold->count == 0) return;
    if (FSLockPageTable(s) == FSE_OK) {
        for (uint8_t i = 0; i < hold->count; ++i) {
            FSPageDesc* d = LiveSlot(s, hold->slot[i]) ? FSPageDescAt(s, hold->slot[i]) : nullptr;
            if (d && FSPinCount(d) != 0) AddPin(d, -1);  // pinned by the insertion
        }
        FSUnlockPageTable(s);
    }
    hold->count = 0;
}

namespace {

// Pins slot for hold (once: a slot it holds already is not pinned again). False when it cannot
// be pinned (its count is at the top: it stays pinned anyway). REQUIRES: the page table is locked.
bool HoldSlot(FSSession* s, FSIndexHold* hold, uint16_t slot) {
    for (uint8_t i = 0; i < hold->count; ++i)
        if (hold->slot[i] == slot) return true;
    if (hold->count == 4 || !LiveSlot(s, slot)) return false;
    FSPageDesc* d = FSPageDescAt(s, slot);
    if (FSPinCount(d) == FS_MAX_PINS) return false;
    AddPin(d, +1);
    hold->slot[hold->count++] = slot;
    return true;
}

}  // namespace

FSStatus FSIndexInsert(FSSession* s, uint16_t root, uint8_t cls, uint32_t rix, uint32_t n,
                       uint32_t fit, uint32_t* rootIsIndex, FSIndexSpot* spot,
                       FSIndexHold* hold) {
    FSStatus st = FSE_OK;
    if (spot) *spot = FSIndexSpot{FS_NO_SLOT, 0, 0};
    // The data page whose old records the new ones joined, to be held with the root.
    uint16_t joined = FS_NO_SLOT;
    // With a hold, an index root is pinned for it from the start, so that it stays in memory
    // while the insertion allocates; on failure the pin goes again.
    const uint8_t held = hold ? hold->count : 0;
    // One exit that reports the root's shape as it is at that moment, and on success pins what
    // an undo of the insertion needs. Both pages are in memory then: nothing allocated since
    // the joined page took its records. A pin that cannot be had (at the top of its count)
    // leaves the page pinned anyway.
    auto done = [&](FSStatus status) {
        if (FSLockPageTable(s) != FSE_OK) {
            if (rootIsIndex) *rootIsIndex = 0;
        } else {
            if (rootIsIndex)
                *rootIsIndex =
                    LiveSlot(s, root) && FSPageDescAt(s, root)->pageClass == FS_CLASS_INDEX ? 1 : 0;
            if (hold && status == FSE_OK) {
                HoldSlot(s, hold, root);
                if (joined != FS_NO_SLOT) HoldSlot(s, hold, joined);
            } else if (hold && hold->count > held) {
                // The root pinned for the hold at the start.
                for (uint8_t i = held; i < hold->count; ++i)
                    if (LiveSlot(s, hold->slot[i])) AddPin(FSPageDescAt(s, hold->slot[i]), -1);
                hold->count = held;
            }
            FSUnlockPageTable(s);
        }
        if (status != FSE_OK && spot) *spot = FSIndexSpot{FS_NO_SLOT, 0, 0};
        return status;
    };
    // Opens the gap at `at` of the data page `into`, which starts at RIX `from`, holds `had`
    // records and is named by reference refPos of the root (an index page): the aid takes the
    // new count, and the caller learns where record rix now lies.
    auto openIn = [&](uint16_t into, uint16_t refPos, uint32_t from, uint16_t had,
                      uint32_t at) -> FSStatus {
        const uint32_t epoch = s->indexEpoch;
        const FSStatus opened =
            FSPageOpenGap(s, into, static_cast<uint16_t>(at), static_cast<uint16_t>(n), nullptr);
        if (opened != FSE_OK) return opened;
        if (had != 0) joined = into;
        FSIndexNoteCount(s, root, epoch, refPos, static_cast<int32_t>(n));
        if (spot) *spot = FSIndexSpot{into, from, static_cast<uint16_t>(had + n)};
        return FSE_OK;
    };
    if (n == 0) return done(FSE_BADARG);

    uint16_t page = 0;
    uint32_t first = 0;
    uint16_t count = 0;
    uint16_t k = 0;
    st = FSIndexLocate(s, root, cls, rix, &page, &first, &count, &k);
    if (st != FSE_OK) return done(st);
    // Only an index root: a data-page root may still be promoted, which moves its descriptor.
    if (hold && page != root && FSLockPageTable(s) == FSE_OK) {
        HoldSlot(s, hold, root);
        FSUnlockPageTable(s);
    }

    const uint32_t capacity = FSClassCapacity(s, cls);
    if (capacity == 0) return done(FSE_BADCLASS);
    if (fit && n > capacity) return done(FSE_TOOBIG);
    // More new pages than an index page can refer to: refuse before anything changes.
    if ((n - 1) / capacity + 1 > s->maxChunk / sizeof(FSPageRef)) return done(FSE_LIMIT);

    // At a boundary between two pages, the previous page comes first.
    const bool boundary = rix == first && rix != 0 && k > 0;
    uint16_t next = 0;
    uint16_t nextCount = 0;
    if (boundary) {
        next = page;
        nextCount = count;
        --k;
        void* records = nullptr;
        st = FSLockPage(s, root, &records);
        if (st != FSE_OK) return done(st);
        // The next page is pinned while the previous one is attached: a full page table lets
        // idle pages go.
        FSPageRef* prev = static_cast<FSPageRef*>(records) + k;
        st = prev->pageClass == cls ? FSPinPage(s, next, +1) : FSE_NOTDOC;
        if (st == FSE_OK) {
            st = FSAttachPage(s, prev, &page);
            FSIgnoreStatus(FSPinPage(s, next, -1));  // pinned just above
        }
        if (st == FSE_OK) st = PageInfo(s, page, nullptr, &count);
        FSIgnoreStatus(FSUnlockPage(s, root, false));
        if (st != FSE_OK) return done(st);
        first -= count;
    }

    if (uint64_t{count} + n <= capacity) {
        if (page == root)  // a data-page root: its lock needs no spot
            return done(FSPageOpenGap(s, page, static_cast<uint16_t>(rix - first),
                                      static_cast<uint16_t>(n), nullptr));
        return done(openIn(page, k, first, count, rix - first));
    }
    if (boundary && uint64_t{nextCount} + n <= capacity)
        return done(openIn(next, static_cast<uint16_t>(k + 1), rix, nextCount, 0));

    // An index page with no room for another reference: the records of the pages around the
    // full one are spread so that it has room, or packed so that one of them is freed and its
    // reference can go to the split (table/index_room).
    if (page != root && n <= capacity &&
        FSPageRecCount(s, root) >= s->maxChunk / sizeof(FSPageRef)) {
        st = FSMakeIndexRoom(s, root, cls, k, n, capacity);
        if (st != FSE_OK) return done(st);
        return done(FSIndexInsert(s, root, cls, rix, n, fit, rootIsIndex, spot, hold));
    }

    if (page == root) {
        st = FSPromoteRoot(s, root, &page);
        if (st != FSE_OK) return done(st);
        // A pin a hold took on the data-page root went with it to its new slot.
        if (hold)
            for (uint8_t i = 0; i < hold->count; ++i)
                if (hold->slot[i] == root) hold->slot[i] = page;
        k = 0;
        first = 0;
    }

    if (rix != 0 && !boundary && rix != FSIndexCount(s, root)) {
        // Strictly inside the page: split it, then use the room of either half if there is.
        const uint16_t head = static_cast<uint16_t>(rix - first);
        const uint16_t tail = static_cast<uint16_t>(count - head);
        uint16_t q = 0;
        bool newFirst = false;
        st = FSSplitPage(s, root, k, page, head, tail, &q, &newFirst);
        if (st != FSE_OK) return done(st);
        const uint16_t headPage = newFirst ? q : page;
        const uint16_t tailPage = newFirst ? page : q;
        if (uint64_t{head} + n <= capacity)
            return done(openIn(headPage, k, first, head, head));
        if (uint64_t{tail} + n <= capacity)
            return done(openIn(tailPage, static_cast<uint16_t>(k + 1), rix, tail, 0));
        return done(FSInsertPages(s, root, cls, static_cast<uint16_t>(k + 1), n));
    }

    // New pages go in after the page that ends at rix, or in front of the first page when rix
    // is 0. An empty page there (the data page a root had before it became an index, or the last
    // page after deletions) takes the first share of the records instead of staying empty beside
    // the new ones, so that an add to an empty table of small pages makes no page more than it
    // needs and the table can reach its full record limit.
    if (boundary && nextCount == 0) {
        // The empty page is the one after the boundary.
        page = next;
        ++k;
        first = rix;
        count = 0;
    }
    uint32_t share = 0;
    // The page is pinned while the new pages are made: a full page table lets idle pages go,
    // and its slot must go on naming it.
    if (page != root && count == 0 && FSPinPage(s, page, +1) == FSE_OK) {
        share = (n - 1) / ((n - 1) / capacity + 1) + 1;
        const uint32_t epoch = s->indexEpoch;
        st = FSPageOpenGap(s, page, 0, static_cast<uint16_t>(share), nullptr);
        if (st != FSE_OK) {
            FSIgnoreStatus(FSPinPage(s, page, -1));  // pinned just above
            return done(st);
        }
        FSIndexNoteCount(s, root, epoch, k, static_cast<int32_t>(share));
    }
    const uint16_t at = static_cast<uint16_t>(rix > 0 || share != 0 ? k + 1 : k);
    st = FSInsertPages(s, root, cls, at, n - share);
    if (st != FSE_OK && share != 0 &&
        FSPageCloseGap(s, page, 0, static_cast<uint16_t>(share)) != FSE_OK) {
        // The page keeps records the failed add should not have left: never store them.
        FSIndexFatal(s, st);
    }
    if (share != 0) FSIgnoreStatus(FSPinPage(s, page, -1));  // pinned above
    if (st == FSE_OK && share != 0 && spot)
        *spot = FSIndexSpot{page, first, static_cast<uint16_t>(share)};
    return done(st);
}
