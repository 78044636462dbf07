// idle_pages.cpp - the idle list of the page cache (see idle_pages.h).
#include "store/idle_pages.h"

#include "base/imports.h"
#include "store/page_cache.h"

namespace {

constexpr uint8_t kListed = 0x01;

// Slot numbers are stored plus one (FS_NO_SLOT as 0), so that the zero-filled memory the
// platform hands out is an empty list as it stands: a new list costs no pass over its entries,
// and only the pages of entries in use are ever touched.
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
    FSIdleEntry entry[FS_MAX_PAGES];  // slot fields (prev, next, parent, head, tail) as Stored
};

namespace {

// The list of the session, made on first use; null when the platform has no memory for it.
// The platform's memory comes zero-filled: every slot field reads FS_NO_SLOT.
FSIdlePages* List(FSSession* s) {
    if (s->idlePages) return s->idlePages;
    auto* l = static_cast<FSIdlePages*>(FSVM()->Alloc(sizeof(FSIdlePages)));
    if (!l) return nullptr;
    s->idlePages = l;
    return l;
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
    if (!l) return;
    Unlink(l, slot);
    l->entry[slot].parent = Stored(FS_NO_SLOT);
}

void FSIdleSetParent(FSSession* s, uint16_t slot, uint16_t parent, uint16_t pos) {
    if (slot >= FS_MAX_PAGES) return;
    FSIdlePages* l = List(s);
    if (!l) return;
    l->entry[slot].parent = Stored(parent);
    l->entry[slot].pos = pos;
}

void FSIdleNote(FSSession* s, uint16_t slot) {
    FSIdlePages* l = s->idlePages;
    if (!l || slot >= FS_MAX_PAGES) return;
    FSIdleEntry& e = l->entry[slot];
    if (Slot(e.parent) == FS_NO_SLOT) {
        ++l->unplaced;
        return;
    }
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
    if (!l || slot >= FS_MAX_PAGES) return;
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
    if (s->idlePages) FSVM()->Free(s->idlePages);
    s->idlePages = nullptr;
}
