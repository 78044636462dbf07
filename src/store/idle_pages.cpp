// idle_pages.cpp - the idle list of the page cache (see idle_pages.h).
#include "store/idle_pages.h"

#include <algorithm>
#include <cstring>

#include "base/imports.h"
#include "store/page_cache.h"

namespace {

constexpr uint8_t kListed = 0x01;
// Entries the list starts with; it grows to the page table's slots as they are attached.
constexpr uint32_t kFirstEntries = 256;

// Slot numbers are stored plus one (FS_NO_SLOT as 0), so that the zero-filled memory the
// platform hands out is an empty list as it stands: neither a new list nor the entries it
// grows by cost a pass of their own.
uint16_t Stored(uint16_t slot) { return static_cast<uint16_t>(slot + 1); }
uint16_t Slot(uint16_t stored) { return static_cast<uint16_t>(stored - 1); }

}  // namespace

struct FSIdleEntry {
    uint16_t prev;    // toward the head; FS_NO_SLOT at the head
    uint16_t next;    // toward the tail; FS_NO_SLOT at the tail
    uint16_t parent;  // the index page whose record names the slot; FS_NO_SLOT: not known
    uint16_t pos;     // that record
    uint8_t flags;
};

struct FSIdlePages {
    uint16_t head;      // the least recently idle slot; FS_NO_SLOT: the list is empty
    uint16_t tail;      // the most recently idle one
    uint32_t unplaced;  // idle pages noted without a known parent since the last whole search
    uint32_t entries;   // slots below this have an entry
    FSIdleEntry* entry;  // slot fields (prev, next, parent, head, tail) as Stored
};

namespace {

// The list of the session, made on first use; null when the platform has no memory for it.
// The platform's memory comes zero-filled: head and tail read FS_NO_SLOT.
FSIdlePages* List(FSSession* s) {
    if (s->idlePages) return s->idlePages;
    auto* l = static_cast<FSIdlePages*>(FSVM()->Alloc(sizeof(FSIdlePages)));
    if (!l) return nullptr;
    s->idlePages = l;
    return l;
}

// Gives slot an entry: the entries grow to the page table's slots at least, doubling, so that
// a session with few pages keeps (and zero-fills) a short list. False when the platform has no
// memory for more; the slot then stays without an entry, which reads as a slot whose parent is
// not known.
bool Reach(FSSession* s, FSIdlePages* l, uint16_t slot) {
    if (slot < l->entries) return true;
    uint32_t n = std::max<uint32_t>({uint32_t{slot} + 1, s->pageCount, 2 * l->entries,
                                     kFirstEntries});
    n = std::min<uint32_t>(n, FS_MAX_PAGES);
    auto* grown = static_cast<FSIdleEntry*>(FSVM()->Alloc(n * sizeof(FSIdleEntry)));
    if (!grown) return false;
    if (l->entry) {
        std::memcpy(grown, l->entry, l->entries * sizeof(FSIdleEntry));
        FSVM()->Free(l->entry);
    }
    l->entry = grown;
    l->entries = n;
    return true;
}

void Unlink(FSIdlePages* l, uint16_t slot) {
    FSIdleEntry& e = l->entry[slot];
    if (!(e.flags & kListed)) return;
    const uint16_t prev = Slot(e.prev);
    const uint16_t next = Slot(e.next);
    if (prev != FS_NO_SLOT) l->entry[prev].next = e.next; else l->head = e.next;
    if (next != FS_NO_SLOT) l->entry[next].prev = e.prev; else l->tail = e.prev;
    e.prev = Stored(FS_NO_SLOT);
    e.next = Stored(FS_NO_SLOT);
    e.flags = static_cast<uint8_t>(e.flags & ~kListed);
}

}  // namespace

void FSIdleAttached(FSSession* s, uint16_t slot) {
    if (slot >= FS_MAX_PAGES) return;
    FSIdlePages* l = List(s);
    if (!l || !Reach(s, l, slot)) return;
    Unlink(l, slot);
    l->entry[slot].parent = Stored(FS_NO_SLOT);
}

void FSIdleSetParent(FSSession* s, uint16_t slot, uint16_t parent, uint16_t pos) {
    if (slot >= FS_MAX_PAGES) return;
    FSIdlePages* l = List(s);
    if (!l || !Reach(s, l, slot)) return;
    l->entry[slot].parent = Stored(parent);
    l->entry[slot].pos = pos;
}

void FSIdleNote(FSSession* s, uint16_t slot) {
    FSIdlePages* l = s->idlePages;
    if (!l || slot >= FS_MAX_PAGES) return;
    // A slot without an entry has no parent noted either.
    if (slot >= l->entries || Slot(l->entry[slot].parent) == FS_NO_SLOT) {
        ++l->unplaced;
        return;
    }
    FSIdleEntry& e = l->entry[slot];
    Unlink(l, slot);
    const uint16_t tail = Slot(l->tail);
    e.prev = l->tail;
    e.next = Stored(FS_NO_SLOT);
    if (tail != FS_NO_SLOT) l->entry[tail].next = Stored(slot); else l->head = Stored(slot);
    l->tail = Stored(slot);
    e.flags |= kListed;
}

void FSIdleForget(FSSession* s, uint16_t slot) {
    FSIdlePages* l = s->idlePages;
    if (!l || slot >= l->entries) return;
    Unlink(l, slot);
    l->entry[slot].parent = Stored(FS_NO_SLOT);
}

bool FSIdleTake(FSSession* s, uint16_t* slot, uint16_t* parent, uint16_t* pos) {
    FSIdlePages* l = s->idlePages;
    if (!l || Slot(l->head) == FS_NO_SLOT) return false;
    const uint16_t n = Slot(l->head);
    Unlink(l, n);
    *slot = n;
    *parent = Slot(l->entry[n].parent);
    *pos = l->entry[n].pos;
    return true;
}

bool FSIdleKept(const FSSession* s) { return s->idlePages != nullptr; }

uint32_t FSIdleUnplaced(const FSSession* s) { return s->idlePages ? s->idlePages->unplaced : 0; }

void FSIdleClearUnplaced(FSSession* s) {
    if (s->idlePages) s->idlePages->unplaced = 0;
}

void FSIdleRelease(FSSession* s) {
    if (s->idlePages) {
        FSVM()->Free(s->idlePages->entry);
        FSVM()->Free(s->idlePages);
    }
    s->idlePages = nullptr;
}
