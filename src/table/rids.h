// rids.h - record ids: the class counters they are drawn from, and finding records by RID.
//
// A class with FSC_RIDS keeps a 4-byte RID in the last bytes of each record; its class entry's
// nextRid is the counter that every table of the class draws from. The exported FSAllocRID,
// FSBumpRIDCounter, RIX2RID and RID2RIX are declared in vediz32.h.
#ifndef VEDIZ32_TABLE_RIDS_H
#define VEDIZ32_TABLE_RIDS_H

#include <cstdint>

#include "base/records.h"

// Not a RID: the failure value of the RID operations. A counter standing here is exhausted.
inline constexpr uint32_t FS_NO_RID = 0xFFFFFFFF;
// The highest RID a counter hands out.
inline constexpr uint32_t FS_LAST_RID = 0xFFFFFFFE;
// Bytes of a RID at the end of a record.
inline constexpr uint16_t FS_RID_BYTES = 4;

// 0 when n RIDs can be drawn from the class's counter; FSE_BADCLASS for a class outside the
// directory, FSE_LIMIT when the counter would pass FS_LAST_RID.
[[nodiscard]] FSStatus FSCheckRids(const FSSession* s, uint8_t cls, uint32_t n);
// Draws n successive RIDs from the class's counter: *first is the first of them and the counter
// stands behind the last. A counter of 0 starts at 1, so neither 0 nor FS_NO_RID is ever drawn.
// On failure (the statuses of FSCheckRids) the counter is left as it was.
[[nodiscard]] FSStatus FSDrawRids(FSSession* s, uint8_t cls, uint32_t n, uint32_t* first);

#endif  // VEDIZ32_TABLE_RIDS_H
