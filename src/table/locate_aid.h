// locate_aid.h - the locate aids of a session's index pages.
//
// An index page of many references gets an aid in memory (never in the file) that finds the
// reference holding a RIX, and the table's count, without summing the references' counts. The
// record index uses it; the operations that change counts keep it exact when they know their
// change in full.
//
// Operations, by group:
//   using            FSAidFor, FSAidFind, FSAidTotal, FSAidDrop
//   bringing along   FSAidAdd, FSAidInserted, FSIndexNoteCount, FSIndexNotePageCount
//   the session      FSIndexAidExact, FSIndexAidsFree, FSIndexAidBytes
//
// An aid is exact for one value of s->indexEpoch, which every change of a page's record count
// (FSPageResize), every freed page and every index page attached to a slot moves on; a stale
// aid is rebuilt at its next use, and when it cannot be had the counts are summed as before.
#ifndef VEDIZ32_TABLE_LOCATE_AID_H
#define VEDIZ32_TABLE_LOCATE_AID_H

#include <cstdint>

#include "base/records.h"

// One index page's aid (locate_aid.cpp).
struct FSLocateAid;

// ---- using ------------------------------------------------------------------------------------

// The records reference ref stands for; *ok is set to false when a resident reference names no
// live slot. The record index passes its own rule (its invariant 2) to FSAidFor.
using FSRefCounter = uint16_t (*)(const FSSession* s, const FSPageRef* ref, bool* ok);

// The aid of index page root, exact now: the one it has, or one built from its refs references
// at ref, each counted by countOf. Null when none can be had: fewer than 16 references (summing
// is as quick), no memory within an eighth of the budget, or a reference that names no live slot.
// REQUIRES: the page table is locked; root's records are locked at ref.
FSLocateAid* FSAidFor(FSSession* s, uint16_t root, const FSPageRef* ref, uint16_t refs,
                      FSRefCounter countOf);
// The first reference whose page ends beyond rix and the RIX its page starts at; the last
// reference when rix is the end of the table. False when rix lies beyond the end.
bool FSAidFind(const FSLocateAid* a, uint32_t rix, uint16_t* pos, uint32_t* first);
// The sum of every count: the table's records.
uint32_t FSAidTotal(const FSLocateAid* a);
// Leaves the aid stale, to be rebuilt at its next use (its answer disagreed with the index).
void FSAidDrop(FSLocateAid* a);

// ---- bringing an aid along ---------------------------------------------------------------------

// Adds delta to the count of reference pos. REQUIRES: the aid is exact but for this change;
// pos < its references, and the count stays within 0 to 65535.
void FSAidAdd(FSLocateAid* a, uint16_t pos, int32_t delta);

// Puts m new references in at pos of root's aid, standing for records records in all: each for
// per of them, until they run out (as FSInsertPages fills its new pages); for an aid that was exact
// at epochBefore when the operation that made them changed nothing else since. The aid is exact
// now, and so is every other aid that was, and it is given back for the rest of the change (null
// when it was not brought along: it is stale then).
FSLocateAid* FSAidInserted(FSSession* s, uint16_t root, uint32_t epochBefore, uint16_t pos,
                           uint32_t m, uint32_t per, uint32_t records);

// Tells the aids that the one change since s->indexEpoch was epochBefore added delta records
// to the data page at reference refPos of index page root: the aid of root takes the change and
// every aid stays exact. Any other case leaves the aids stale, to be rebuilt.
void FSIndexNoteCount(FSSession* s, uint16_t root, uint32_t epochBefore, uint16_t refPos,
                      int32_t delta);
// The same for a change to the data page in slot page whose first record was firstRix before
// the change, when its reference's position is not known: the aid finds it.
void FSIndexNotePageCount(FSSession* s, uint16_t root, uint32_t epochBefore, uint16_t page,
                          uint32_t firstRix, int32_t delta);

// ---- the session's aids ------------------------------------------------------------------------

// True when index page root has an aid that is exact now (for tests and diagnostics).
bool FSIndexAidExact(const FSSession* s, uint16_t root);
// Frees the session's aids (its pages are going away).
void FSIndexAidsFree(FSSession* s);
// The memory the session's aids hold (it is counted in memInUse).
inline uint32_t FSIndexAidBytes(const FSSession* s) {
    return s->indexAidBytes;
}

#endif  // VEDIZ32_TABLE_LOCATE_AID_H
