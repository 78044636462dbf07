// record_index.h - the two-level record index of a table.
//
// A table's root is either one data page or an index page (class 1) whose records are the page
// references of its data pages in RIX order. All operations take the session first and name
// pages by slot.
//
// Operations, by group:
//   finding      FSIndexLocate, FSIndexCountOf, FSIndexCount, FSIndexFindRef, FSClassCapacity
//   (the locate aids that spare the sums of the references' counts: table/locate_aid.h;
//   room in a full index page: table/index_room.h)
//   inserting    FSIndexInsert, FSPromoteRoot, FSSplitPage, FSInsertPages, FSInsertPage
//   page bytes   FSPageOpenGap, FSPageOpenGapToCopy, FSPageCloseGap, FSPageDropRecords,
//                FSPageResize, FSPageNewSize
//   pages        FSNewPage, FSFreePage
#ifndef VEDIZ32_TABLE_RECORD_INDEX_H
#define VEDIZ32_TABLE_RECORD_INDEX_H

#include <cstdint>

#include "base/records.h"

// The most records a data page of class cls receives: its page capacity, or as many as fit the
// largest page when that is 0 or more than fit. 0 for a class outside the directory or with
// records of no bytes (such a class never receives records).
uint32_t FSClassCapacity(const FSSession* s, uint8_t cls);

// Every operation below that attaches or makes pages (FSIndexLocate, FSIndexInsert, FSNewPage,
// FSPromoteRoot, FSSplitPage, FSInsertPages, FSInsertPage) REQUIRES: the caller does not hold
// the page table locked, since attaching may grow and move it. None of them leaves a pin or a
// page lock behind, except the page whose address FSPageOpenGap, FSPageOpenGapToCopy or
// FSInsertPage hands out.

// The data page holding rix (the end of the table addresses the last page), the RIX of its first
// record, its count and the position of its reference in the index page. Outputs may be null.
// cls is the table's class: the root must be a page of it or an index page, and every data page
// an index names must be of it (FSE_NOTDOC otherwise: the file is damaged). FSE_RANGE when rix
// lies beyond the end.
[[nodiscard]] FSStatus FSIndexLocate(FSSession* s, uint16_t root, uint8_t cls, uint32_t rix,
                                     uint16_t* page, uint32_t* firstRix, uint16_t* count,
                                     uint16_t* refPos);
// The reference of index page root (its refs records at ref) whose page holds rix, and the RIX
// of that page's first record: what FSIndexLocate finds, without attaching anything. FSE_RANGE
// when rix lies beyond the end, FSE_NOTDOC when a reference in front of it names no live slot.
// REQUIRES: the page table is locked; root's records are locked at ref.
[[nodiscard]] FSStatus FSIndexFindRef(FSSession* s, uint16_t root, const FSPageRef* ref,
                                      uint16_t refs, uint32_t rix, uint16_t* pos,
                                      uint32_t* firstRix);
// The records a reference of an index page stands for: the live count of an attached page, else
// its disk count; 0 for a resident reference to a slot not in use. Attaches nothing.
// REQUIRES: the page table is locked.
uint16_t FSRefCount(const FSSession* s, const FSPageRef* ref);
// The table's record count, read from the index page alone (by its aid when it has one), with
// the status of locking it: FSE_NOLOCK when the page table cannot be locked, FSE_BADARG for a
// root that names no page, the status of reading the index page in when that fails.
[[nodiscard]] FSStatus FSIndexCountOf(FSSession* s, uint16_t root, uint32_t* count);
// FSIndexCountOf for callers that take a table that cannot be counted as empty.
uint32_t FSIndexCount(FSSession* s, uint16_t root);
// Where an insertion left its first record: the data page holding it, the RIX of that page's
// first record and its count. page is FS_NO_SLOT when the insertion cannot tell (it made new
// pages, or the root is a data page); the caller then locates the record.
struct FSIndexSpot {
    uint16_t page;
    uint32_t firstRix;
    uint16_t count;
};
// The pages an insertion keeps pinned for its caller after it succeeded: the root, and the data
// page whose old records the new ones joined, if any. Every other page that holds new records
// holds nothing else, so while these stay pinned (in memory, never written out) removing the new
// records again needs no memory and cannot fail. FSIndexRelease lets them go. One hold may serve
// two insertions into one table; the second one follows the pages the first one pinned when it
// promotes the root (a pin stays with its page, which then moves to another slot).
struct FSIndexHold {
    uint16_t slot[4];
    uint8_t count;
};
// Unpins the pages of hold (if any) and empties it.
void FSIndexRelease(FSSession* s, FSIndexHold* hold);
// Opens room for n zero records at rix of a table of class cls; *rootIsIndex tells whether the
// root is an index page afterwards (also on failure). With fit, the n records land in one page
// (FSE_TOOBIG when they cannot). spot (may be null) tells where record rix now lies. A failure
// leaves every record where it was; only a promotion of the root or a split of a page (which
// keep every record and its order) may remain. With hold (empty on entry), a success leaves the
// pages that removing the new records would need pinned in it.
[[nodiscard]] FSStatus FSIndexInsert(FSSession* s, uint16_t root, uint8_t cls, uint32_t rix,
                                     uint32_t n, uint32_t fit, uint32_t* rootIsIndex,
                                     FSIndexSpot* spot = nullptr, FSIndexHold* hold = nullptr);

// Opens room for n zero records at pos of the page in slot and, with gap, hands out their
// address with the page locked for the caller to unlock.
[[nodiscard]] FSStatus FSPageOpenGap(FSSession* s, uint16_t slot, uint16_t pos, uint16_t n,
                                     void** gap);
// FSPageOpenGap for a caller that copies records over the whole gap before it unlocks the page:
// the gap is not zero-filled first. FSE_BADARG without gap.
[[nodiscard]] FSStatus FSPageOpenGapToCopy(FSSession* s, uint16_t slot, uint16_t pos, uint16_t n,
                                           void** gap);
// Removes the n records at pos. Removing every record of a page, or records of a page for which
// FSPageNeedsNoBytes holds, takes no memory and cannot fail; any other removal needs the page's
// bytes and fails only when they cannot be read in (nothing changes then).
[[nodiscard]] FSStatus FSPageCloseGap(FSSession* s, uint16_t slot, uint16_t pos, uint16_t n);
// True when the page was never written and has no block in memory: every record of it is zero,
// and removing some of them needs none of its bytes.
bool FSPageAllZero(const FSPageDesc* d);
// True when removing the n records at pos of the page needs none of its bytes: they are all of
// its records, or the page is all zero. REQUIRES: the page table is locked.
bool FSPageNeedsNoBytes(const FSPageDesc* d, uint32_t pos, uint32_t n);
// Removes the records among the page's first span whose bits are set in drop (bit i % 64 of
// drop[i / 64] for record i); the others keep their order. It fails before anything changes, or
// removes them all.
[[nodiscard]] FSStatus FSPageDropRecords(FSSession* s, uint16_t slot, const uint64_t* drop,
                                         uint16_t span);
// REQUIRES: the page table is locked.
[[nodiscard]] FSStatus FSPageResize(FSSession* s, FSPageDesc* d, uint16_t add, uint16_t remove);
[[nodiscard]] FSStatus FSPageNewSize(const FSSession* s, uint32_t current, uint32_t add,
                                     uint8_t shift, uint32_t* newSize);

// A change to a table that could be neither finished nor undone: the session cannot go on as
// one that stores. It is marked fatal (FSFatalError tells the caller) and stores nothing more.
void FSIndexFatal(FSSession* s, FSStatus status);

[[nodiscard]] FSStatus FSNewPage(FSSession* s, FSPageRef* ref, uint8_t cls, uint16_t count,
                                 uint16_t* slot);
[[nodiscard]] FSStatus FSFreePage(FSSession* s, uint16_t slot);

[[nodiscard]] FSStatus FSPromoteRoot(FSSession* s, uint16_t root, uint16_t* newSlot);
// Splits page, named by reference refPos of the index root, into its first head and its last
// tail records, each a page named by a reference of its own. Without newFirst the tail goes to
// a new page (*newSlot) behind the page; with it, the smaller part goes to the new page, put in
// before the page when it is the head (*newFirst), so that the page keeps the larger part and the
// memory it has.
[[nodiscard]] FSStatus FSSplitPage(FSSession* s, uint16_t root, uint16_t refPos, uint16_t page,
                                   uint16_t head, uint16_t tail, uint16_t* newSlot,
                                   bool* newFirst = nullptr);
[[nodiscard]] FSStatus FSInsertPages(FSSession* s, uint16_t root, uint8_t cls, uint16_t pos,
                                     uint32_t n);
// Puts a new page of n records in at reference pos of the index root. With records, the page
// stays locked and *records is the address of its records, which the caller copies in (they are
// not zero-filled); without, they are zero.
[[nodiscard]] FSStatus FSInsertPage(FSSession* s, uint16_t root, uint8_t cls, uint16_t pos,
                                    uint16_t n, uint16_t* newSlot, void** records);

#endif  // VEDIZ32_TABLE_RECORD_INDEX_H
