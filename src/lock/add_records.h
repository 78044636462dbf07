// add_records.h - adding records to a table and copying them out.
//
// The exported FSIAddLock, FSIAddPtr, FSIAddHandle, FSFillPtr and FSBuildHandle are declared in
// vediz32.h; each checks its handle and works on the record through the operations below.
// REQUIRES (for all below): the lock is a live lock record.
#ifndef VEDIZ32_LOCK_ADD_RECORDS_H
#define VEDIZ32_LOCK_ADD_RECORDS_H

#include "base/records.h"

// What FSIAddLock, FSIAddPtr and FSFillPtr do, on a lock record.
[[nodiscard]] FSStatus FSAddLock(FSLock* lock, int32_t pos, uint32_t n, uint32_t fit,
                                 void** first);
[[nodiscard]] FSStatus FSAddPtr(FSLock* lock, int32_t pos, uint32_t n, uint32_t replaceAll,
                                const void* src);
[[nodiscard]] FSStatus FSFillRecords(FSLock* lock, uint32_t rix, uint32_t n, void* dst);
struct FSIndexSpot;
struct FSIndexHold;

// FSAddLock that, on success, adds to hold the pages that deleting the new records again needs,
// pinned, so that such an undo takes no memory and cannot fail; the caller releases them
// (FSIndexRelease) once it no longer needs the undo. hold is empty, or holds the pages of an
// earlier add to the same table. A failure leaves the table as it was and hold as it came.
[[nodiscard]] FSStatus FSAddLockHeld(FSLock* lock, int32_t pos, uint32_t n, uint32_t fit,
                                     void** first, FSIndexHold* hold);

// Opens n zero records at pos of the lock's table and refreshes every lock of it.
// FSE_BUSY when a lock of the table holds a chunk. spot (may be null): where record pos now
// lies, as FSIndexInsert tells it. hold (may be null): as FSIndexInsert keeps it.
[[nodiscard]] FSStatus FSInsertRecords(FSLock* lock, uint32_t pos, uint32_t n, uint32_t fit,
                                       FSIndexSpot* spot = nullptr, FSIndexHold* hold = nullptr);
// Gives the n records at pos fresh RIDs of the lock's class, drawn from its counter in RIX order
// as an add draws them; the lock holds no chunk afterwards. FSE_LIMIT, with nothing drawn or
// written, when the counter has fewer than n RIDs left. REQUIRES: the lock's table has RIDs.
[[nodiscard]] FSStatus FSStampRids(FSLock* lock, uint32_t pos, uint32_t n);
// Copies n records from src over the records at rix onward, chunk by chunk; the lock holds no
// chunk afterwards.
[[nodiscard]] FSStatus FSWriteRecords(const void* src, uint32_t n, FSLock* lock, uint32_t rix);

#endif  // VEDIZ32_LOCK_ADD_RECORDS_H
