// list_ops.h - deleting, copying and moving the records a caller's selection function picks.
//
// The exported FSDelList, FSCopyList and FSMoveList are declared in vediz32.h; all three run
// FSListOp.
//
// A destination lock on the source's own table, whether the source lock itself or another lock
// of the same table and session, makes the operation one within a table: the block of new
// records is skipped by the walk, and the destination's chunk is released before source records
// are deleted. Through the source lock itself the operation checks the table out once more for
// its destination; another lock of the table serves as the destination as it is.
#ifndef VEDIZ32_LOCK_LIST_OPS_H
#define VEDIZ32_LOCK_LIST_OPS_H

#include "base/records.h"

// Operation bits of FSListOp (as for FSIRecOps).
inline constexpr uint32_t FS_LIST_DELETE = 0x0001;
inline constexpr uint32_t FS_LIST_COPY = 0x0002;

// Calls select on every record of src's table in RIX order and deletes (FS_LIST_DELETE), copies
// (FS_LIST_COPY) or moves (both) the selected ones; copies land in RIX order at dstPos of dst's
// table (FS_LAST_RIX: its end); a null dst gives FSE_BADLOCK to a copy. The status is also
// stored in src. REQUIRES: src is a live lock record, dst a live lock record or null; select is
// not null.
[[nodiscard]] FSStatus FSListOp(FSLock* src, uint32_t op, FSSelectFn select, FSLock* dst,
                                uint32_t dstPos);

#endif  // VEDIZ32_LOCK_LIST_OPS_H
