// record_ops.h - deleting, copying and moving runs of records.
//
// The exported FSIRecOps is declared in vediz32.h.
#ifndef VEDIZ32_LOCK_RECORD_OPS_H
#define VEDIZ32_LOCK_RECORD_OPS_H

#include "base/records.h"

// What FSIRecOps does, on lock records: op 1 deletes the n records at rix, 2 copies them to
// dstPos of dst's table, 3 moves them. dst is read only by a copy; null there gives
// FSE_BADLOCK. dst == src copies within the table. REQUIRES: src is a live lock record.
[[nodiscard]] FSStatus FSRecordOps(FSLock* src, uint32_t op, uint32_t rix, uint32_t n,
                                   FSLock* dst, uint32_t dstPos);
// Copies n records from rix of src's table over the records at dstPos onward of dst's table.
[[nodiscard]] FSStatus FSCopyRecords(FSLock* src, uint32_t rix, uint32_t n, FSLock* dst,
                                     uint32_t dstPos);
// The references of an index root whose pages a deletion changed: first to last, none when
// first > last.
struct FSPageSpan {
    uint32_t first = 0xFFFFFFFFu;
    uint32_t last = 0;
};
// Removes n records at rix from the lock's table (emptied pages stay until merging). When
// changed is given, the references of the pages it changed are added to it.
[[nodiscard]] FSStatus FSDeleteRecords(FSLock* lock, uint32_t rix, uint32_t n,
                                       FSPageSpan* changed = nullptr);

// Removes the records of the lock's table whose bits are set: bit i % 64 of marks[i / 64] for
// each RIX i below count. The pages that lose some but not all of their records and need their
// bytes for it are all taken (read in and kept) first, so it fails before it removes anything
// (FSE_LIMIT when they cannot all be held at once), or removes them all. Emptied pages stay
// until merging; changed, when given, gains the references of the pages it changed.
[[nodiscard]] FSStatus FSDeleteMarked(FSLock* lock, const uint64_t* marks, uint32_t count,
                                      FSPageSpan* changed = nullptr);

#endif  // VEDIZ32_LOCK_RECORD_OPS_H
