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
// Removes n records at rix from the lock's table (emptied pages stay until merging).
[[nodiscard]] FSStatus FSDeleteRecords(FSLock* lock, uint32_t rix, uint32_t n);

#endif  // VEDIZ32_LOCK_RECORD_OPS_H
