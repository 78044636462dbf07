// idle_pages.h - the idle list of the page cache: data pages that could give up their slot.
//
// A full page table frees slots by detaching idle data pages (clean, unlocked, unpinned, not
// queued) into the records of their index pages. This list holds them in the order they became
// idle, least recently first, with the index page and record that name each one, so that the
// detach takes the oldest ones without searching the page table. The page cache notes a page
// whenever it may have become idle (attach, last unlock, unpin, written clean) and forgets it
// when its slot is detached; the list is not told when a page stops being idle (locked,
// changed, pinned): the detach checks each page it takes and drops those that are not idle any
// more, and their next note puts them back.
//
// The bookkeeping is the session's own fixed memory from the platform layer, one entry per slot
// the page table has had, grown as the table grows, so that a session with few pages neither
// keeps nor clears an entry for every slot the table could have. Without the list (no memory)
// the page cache searches the table as before; a slot whose entry could not be had counts as
// one whose parent is not known.
//
// Invariants:
//  1. A slot is on the list at most once; noting it again moves it to the tail.
//  2. Each slot carries the index page and record position its attach came from, when known;
//     a slot whose parent is not known is never listed, and is counted in `unplaced` (a search of
//     the whole table is then still worth making).
#ifndef VEDIZ32_STORE_IDLE_PAGES_H
#define VEDIZ32_STORE_IDLE_PAGES_H

#include <cstdint>

#include "base/records.h"

// slot holds a newly attached page: it leaves the list, and its parent is not known yet.
void FSIdleAttached(FSSession* s, uint16_t slot);
// Record pos of the index page at parent names slot; its place on the list stays.
void FSIdleSetParent(FSSession* s, uint16_t slot, uint16_t parent, uint16_t pos);
// slot may be idle now: to the tail of the list when its parent is known, else counted as
// unplaced.
void FSIdleNote(FSSession* s, uint16_t slot);
// slot was detached or freed: it leaves the list and forgets its parent.
void FSIdleForget(FSSession* s, uint16_t slot);
// Takes the head of the list off it: the least recently idle slot, with the parent and record
// position noted for it. False when the list is empty.
bool FSIdleTake(FSSession* s, uint16_t* slot, uint16_t* parent, uint16_t* pos);
// The list is kept (its memory could be had): without it the caller searches the table.
bool FSIdleKept(const FSSession* s);
// Idle pages noted without a known parent since the last whole search; cleared by it.
uint32_t FSIdleUnplaced(const FSSession* s);
void FSIdleClearUnplaced(FSSession* s);
// Frees the list: the session's pages go.
void FSIdleRelease(FSSession* s);

#endif  // VEDIZ32_STORE_IDLE_PAGES_H
