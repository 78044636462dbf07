// extent_cache.cpp - clean page blocks kept by their extent after their pages were detached.
//
// Owns, per session (FSSession.extentCache): a table of entries (extent offset, byte count,
// class, block handle) hashed by the 64 KB region of the offset, the blocks those entries hold,
// the buffer that the padding between the extents of a run is read into, and the hints the page
// cache works from (for its read-ahead: the last index page locked, the last page attached from
// it, the end of the last read, how far the references of an index page were announced to the
// platform and where the pages last read in from it end; for attaching: the slot below which
// every slot is in use).
//
// Invariants:
//  1. An entry's block is owned by the entry alone: discardable, unlocked, named by no
//     descriptor. It is freed exactly when the entry goes (dropped, evicted, released).
//  2. An entry's bytes are what the file holds at its extent. Every write of the file, every
//     allocation of file space and every release of an extent drops the entries it overlaps
//     (FSCacheDropRange, called by the file space unit), and the whole cache goes with the
//     session's file or page table.
//  3. Entries never overlap one another: a new entry first drops every entry it overlaps.
//  4. An entry spans less than 64 KB, so it touches at most two consecutive regions: one that
//     starts in region r is found by looking at regions r - 1 and r for any range starting in r.
//  5. At most FS_CACHE_MAX_ENTRIES entries; the table grows by doubling from kFirstEntries, and
//     when it is full an entry near the clock hand goes (preferring one the heap discarded).
//
// Entry chains: buckets[h] is the first entry of bucket h, entries link through next; kNone
// ends a chain. Unused entries are chained through next from freeHead.
#include "store/extent_cache.h"

#include <cstring>

#include "base/imports.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kFirstEntries = 256;
constexpr uint32_t kRegionShift = 16;
constexpr uint32_t kPaddingBytes = 64 * 1024;  // the most padding between two extents of a run

struct Entry {
    uint32_t pos;
    uint32_t bytes;
    HGLOBAL block;  // 0: the entry is unused
    uint32_t next;
    uint8_t cls;
};

}  // namespace

struct FSExtentCache {
    Entry* entries;
    uint32_t* buckets;
    uint32_t capacity;  // entries, and buckets: a power of two
    uint32_t bits;      // log2 of capacity
    uint32_t used;
    uint32_t freeHead;
    uint32_t hand;
    uint8_t* buffer;
    uint32_t bufferBytes;
    uint16_t lastIndex;     // index page most recently locked
    uint16_t lastSlot;      // page most recently attached from an index page
    uint16_t lastParent;    // ... its index page
    uint16_t lastPos;       // ... and its record there
    uint32_t readEnd;       // end of the last extent read from the file; 0: none
    uint32_t taken;         // blocks handed back by FSCacheTake
    uint16_t slotHint;      // every page-table slot below it is in use
    uint16_t aheadParent;   // index page whose references were last announced or read in
    uint16_t aheadThrough;  // ... announced up to this record (exclusive)
    uint16_t readNext;      // ... the record right behind the pages read in last; 0: none
};

namespace {

uint32_t Bucket(const FSExtentCache* c, uint32_t region) {
    return (region * 2654435761u) >> (32 - c->bits);
}

bool Overlaps(const Entry& e, uint32_t pos, uint32_t n) {
    return uint64_t{e.pos} < uint64_t{pos} + n && uint64_t{e.pos} + e.bytes > pos;
}

// The cache of the session, made on first use; null when there is no memory for it.
FSExtentCache* Cache(FSSession* s) {
    if (s->extentCache) return s->extentCache;
    auto* c = static_cast<FSExtentCache*>(FSVM()->Alloc(sizeof(FSExtentCache)));
    if (!c) return nullptr;
    std::memset(c, 0, sizeof *c);
    c->freeHead = kNone;
    c->lastIndex = FS_NO_SLOT;
    c->lastSlot = FS_NO_SLOT;
    c->aheadParent = FS_NO_SLOT;
    s->extentCache = c;
    return c;
}

void Link(FSExtentCache* c, uint32_t i) {
    const uint32_t b = Bucket(c, c->entries[i].pos >> kRegionShift);
    c->entries[i].next = c->buckets[b];
    c->buckets[b] = i;
}

// Gives the cache room for capacity entries (a power of two), keeping every entry. False when
// there is no memory: the cache stays as it was.
bool Grow(FSExtentCache* c, uint32_t capacity, uint32_t bits) {
    const VMTable* vm = FSVM();
    auto* entries = static_cast<Entry*>(vm->Alloc(capacity * uint32_t{sizeof(Entry)}));
    auto* buckets = static_cast<uint32_t*>(vm->Alloc(capacity * uint32_t{sizeof(uint32_t)}));
    if (!entries || !buckets) {
        vm->Free(entries);
        vm->Free(buckets);
        return false;
    }
    if (c->entries) std::memcpy(entries, c->entries, c->capacity * sizeof(Entry));
    vm->Free(c->entries);
    vm->Free(c->buckets);
    const uint32_t old = c->capacity;
    c->entries = entries;
    c->buckets = buckets;
    c->capacity = capacity;
    c->bits = bits;
    for (uint32_t b = 0; b < capacity; ++b) buckets[b] = kNone;
    // The chains are rebuilt for the new hash; the unused entries, old and new, form the free
    // chain.
    c->freeHead = kNone;
    for (uint32_t i = capacity; i-- > 0;) {
        if (i < old && entries[i].block != 0) {
            Link(c, i);
        } else {
            entries[i].block = 0;
            entries[i].next = c->freeHead;
            c->freeHead = i;
        }
    }
    return true;
}

// Unlinks entry i from its chain, frees its block and puts it on the free chain.
void Drop(FSExtentCache* c, uint32_t i) {
    Entry& e = c->entries[i];
    uint32_t* link = &c->buckets[Bucket(c, e.pos >> kRegionShift)];
    while (*link != kNone && *link != i) link = &c->entries[*link].next;
    if (*link == i) *link = e.next;
    FSVM()->GlobalFree(e.block);
    e.block = 0;
    e.next = c->freeHead;
    c->freeHead = i;
    --c->used;
}

bool Discarded(HGLOBAL h) {
    return (FSVM()->GlobalFlags(h) & (GMEM_DISCARDED | GMEM_INVALID_HANDLE)) != 0;
}

// Makes room for one more entry in a full table at its largest: an entry the heap discarded
// among the next few under the clock hand goes first, else the one under the hand.
void Evict(FSExtentCache* c) {
    constexpr uint32_t kLooks = 32;
    uint32_t victim = kNone;
    for (uint32_t k = 0; k < c->capacity && k < kLooks; ++k) {
        const uint32_t i = (c->hand + k) % c->capacity;
        if (c->entries[i].block == 0) continue;
        if (victim == kNone) victim = i;
        if (Discarded(c->entries[i].block)) {
            victim = i;
            break;
        }
    }
    if (victim == kNone) return;
    c->hand = (victim + 1) % c->capacity;
    Drop(c, victim);
}

// Calls f(i) for every entry overlapping [pos, pos + n); f may drop the entry.
template <typename F>
void ForOverlapping(FSExtentCache* c, uint32_t pos, uint32_t n, F f) {
    if (!c->entries || c->used == 0 || n == 0) return;
    const uint64_t end = uint64_t{pos} + n;
    const uint32_t first = (pos >> kRegionShift) == 0 ? 0 : (pos >> kRegionShift) - 1;
    const uint64_t last = (end - 1) >> kRegionShift;
    if (last - first >= c->capacity) {
        // A range wider than the table has buckets: look at every entry once.
        for (uint32_t i = 0; i < c->capacity; ++i)
            if (c->entries[i].block != 0 && Overlaps(c->entries[i], pos, n)) f(i);
        return;
    }
    for (uint64_t r = first; r <= last; ++r) {
        uint32_t i = c->buckets[Bucket(c, static_cast<uint32_t>(r))];
        while (i != kNone) {
            const uint32_t next = c->entries[i].next;
            if (Overlaps(c->entries[i], pos, n)) f(i);
            i = next;
        }
    }
}

}  // namespace

void FSCacheKeep(FSSession* s, uint32_t pos, uint32_t bytes, uint8_t cls, HGLOBAL block) {
    const VMTable* vm = FSVM();
    FSExtentCache* c = Cache(s);
    if (!c || bytes == 0 || bytes > 0xFFFF || pos == 0) {
        vm->GlobalFree(block);
        return;
    }
    FSCacheDropRange(s, pos, bytes);
    if (c->freeHead == kNone) {
        if (c->capacity < FS_CACHE_MAX_ENTRIES) {
            const uint32_t capacity = c->capacity == 0 ? kFirstEntries : c->capacity * 2;
            uint32_t bits = 0;
            while ((uint32_t{1} << bits) < capacity) ++bits;
            // Without memory for a larger table the full one evicts instead.
            static_cast<void>(Grow(c, capacity, bits));
        }
        if (c->freeHead == kNone && c->capacity != 0) Evict(c);
        if (c->freeHead == kNone) {
            vm->GlobalFree(block);
            return;
        }
    }
    const uint32_t i = c->freeHead;
    Entry& e = c->entries[i];
    c->freeHead = e.next;
    e.pos = pos;
    e.bytes = bytes;
    e.cls = cls;
    e.block = block;
    Link(c, i);
    ++c->used;
}

HGLOBAL FSCacheTake(FSSession* s, uint32_t pos, uint32_t bytes, uint8_t cls) {
    FSExtentCache* c = s->extentCache;
    if (!c || !c->entries || c->used == 0) return 0;
    uint32_t* link = &c->buckets[Bucket(c, pos >> kRegionShift)];
    while (*link != kNone) {
        const uint32_t i = *link;
        Entry& e = c->entries[i];
        if (e.pos != pos) {
            link = &e.next;
            continue;
        }
        // The extent's offset matches; anything else that differs means the entry cannot stand
        // for this reference, and its bytes are not what the reference names.
        const HGLOBAL h = e.block;
        const bool fits = e.bytes == bytes && e.cls == cls && !Discarded(h) &&
                          FSVM()->GlobalSize(h) >= bytes;
        if (!fits) {
            Drop(c, i);
            return 0;
        }
        *link = e.next;
        e.block = 0;
        e.next = c->freeHead;
        c->freeHead = i;
        --c->used;
        ++c->taken;
        return h;
    }
    return 0;
}

bool FSCacheHolds(const FSSession* s, uint32_t pos) {
    const FSExtentCache* c = s->extentCache;
    if (!c || !c->entries || c->used == 0) return false;
    for (uint32_t i = c->buckets[Bucket(c, pos >> kRegionShift)]; i != kNone;
         i = c->entries[i].next)
        if (c->entries[i].pos == pos) return true;
    return false;
}

void FSCacheDropRange(FSSession* s, uint32_t pos, uint32_t n) {
    FSExtentCache* c = s->extentCache;
    if (!c) return;
    ForOverlapping(c, pos, n, [c](uint32_t i) { Drop(c, i); });
    // A read that ended inside the range no longer tells where the next sequential read starts.
    if (c->readEnd > pos && c->readEnd <= uint64_t{pos} + n) c->readEnd = 0;
}

void FSCacheRelease(FSSession* s) {
    FSExtentCache* c = s->extentCache;
    if (!c) return;
    const VMTable* vm = FSVM();
    for (uint32_t i = 0; i < c->capacity; ++i)
        if (c->entries[i].block != 0) vm->GlobalFree(c->entries[i].block);
    vm->Free(c->entries);
    vm->Free(c->buckets);
    vm->Free(c->buffer);
    vm->Free(c);
    s->extentCache = nullptr;
}

FSCacheCounts FSCacheCount(const FSSession* s) {
    const FSExtentCache* c = s->extentCache;
    return c ? FSCacheCounts{c->used, c->taken} : FSCacheCounts{0, 0};
}

// ---- page-cache hints ------------------------------------------------------------------------

void FSCacheNoteIndex(FSSession* s, uint16_t slot) {
    if (FSExtentCache* c = Cache(s)) c->lastIndex = slot;
}

uint16_t FSCacheLastIndex(const FSSession* s) {
    return s->extentCache ? s->extentCache->lastIndex : FS_NO_SLOT;
}

void FSCacheNoteAttach(FSSession* s, uint16_t slot, uint16_t parent, uint16_t pos) {
    FSExtentCache* c = s->extentCache;
    if (!c) return;
    c->lastSlot = slot;
    c->lastParent = parent;
    c->lastPos = pos;
}

bool FSCacheParentOf(const FSSession* s, uint16_t slot, uint16_t* parent, uint16_t* pos) {
    const FSExtentCache* c = s->extentCache;
    if (!c || c->lastSlot != slot || slot == FS_NO_SLOT) return false;
    *parent = c->lastParent;
    *pos = c->lastPos;
    return true;
}

bool FSCacheSequential(const FSSession* s, uint32_t pos) {
    const FSExtentCache* c = s->extentCache;
    return c && c->readEnd != 0 && c->readEnd == pos;
}

void FSCacheNoteRead(FSSession* s, uint32_t end) {
    if (FSExtentCache* c = Cache(s)) c->readEnd = end;
}

uint16_t FSCacheAnnounced(const FSSession* s, uint16_t parent) {
    const FSExtentCache* c = s->extentCache;
    return c && c->aheadParent == parent ? c->aheadThrough : 0;
}

void FSCacheNoteAnnounced(FSSession* s, uint16_t parent, uint16_t through) {
    FSExtentCache* c = Cache(s);
    if (!c) return;
    if (c->aheadParent != parent) c->readNext = 0;
    c->aheadParent = parent;
    c->aheadThrough = through;
}

uint16_t FSCacheReadNext(const FSSession* s, uint16_t parent) {
    const FSExtentCache* c = s->extentCache;
    return c && c->aheadParent == parent ? c->readNext : 0;
}

void FSCacheNoteReadNext(FSSession* s, uint16_t parent, uint16_t next) {
    FSExtentCache* c = Cache(s);
    if (!c) return;
    if (c->aheadParent != parent) c->aheadThrough = 0;
    c->aheadParent = parent;
    c->readNext = next;
}

uint16_t FSCacheSlotHint(const FSSession* s) {
    return s->extentCache ? s->extentCache->slotHint : 0;
}

void FSCacheSetSlotHint(FSSession* s, uint16_t slot) {
    if (FSExtentCache* c = Cache(s)) c->slotHint = slot;
}

void FSCacheLowerSlotHint(FSSession* s, uint16_t slot) {
    FSExtentCache* c = s->extentCache;
    if (c && slot < c->slotHint) c->slotHint = slot;
}

uint8_t* FSCacheBuffer(FSSession* s, uint32_t bytes) {
    FSExtentCache* c = Cache(s);
    if (!c || bytes > kPaddingBytes) return nullptr;
    if (c->bufferBytes >= bytes) return c->buffer;
    // Made in one step for the largest padding, which a granule of at most 64 KiB bounds.
    auto* buffer = static_cast<uint8_t*>(FSVM()->Alloc(kPaddingBytes));
    if (!buffer) return nullptr;
    FSVM()->Free(c->buffer);
    c->buffer = buffer;
    c->bufferBytes = kPaddingBytes;
    return buffer;
}
