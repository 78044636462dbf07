// index_room.h - room for an insertion into a full page of a full index page.
//
// An index page names at most maxChunk / 10 data pages. When it names that many, an insertion
// into a full data page cannot split it: the records of nearby pages are spread so that the
// full page has room (no page added or freed), or, when no page near enough has room, a window
// of pages is packed so that one of them is freed for the split.
//
// Operations: FSMakeIndexRoom.
#ifndef VEDIZ32_TABLE_INDEX_ROOM_H
#define VEDIZ32_TABLE_INDEX_ROOM_H

#include <cstdint>

#include "base/records.h"

// Makes room for an insertion of n records (0 < n <= capacity, the class capacity of cls) into
// the full data page named by reference k of the index page root, which names all the references
// it can. FSE_OK when room was made: the records of the run of pages around k were spread so
// that each has room for n, or a window of pages was packed and a page of it freed, so that a
// new locate of the insertion point finds room or a reference to split into. Either way every
// record keeps its RIX. FSE_LIMIT when neither can be done; another status when a page could
// not be had (every record still in place then, in whole pages).
// REQUIRES: the caller does not hold the page table locked; root is attached.
[[nodiscard]] FSStatus FSMakeIndexRoom(FSSession* s, uint16_t root, uint8_t cls, uint16_t k,
                                       uint32_t n, uint32_t capacity);

#endif  // VEDIZ32_TABLE_INDEX_ROOM_H
