// checkout.h - check-out and check-in of tables: the lock record.
//
// The exported FSCheckOut, FSCheckIn, FSTableSize and FSUnlock are declared in vediz32.h; each
// checks its handle and calls the operation below on the record. REQUIRES (for all below): the
// lock is a live lock record.
#ifndef VEDIZ32_LOCK_CHECKOUT_H
#define VEDIZ32_LOCK_CHECKOUT_H

#include "base/records.h"

// Checks out table tid of s: a write lock for mode 1, else a read lock. The status is stored in
// the session. REQUIRES: s is a live session record.
[[nodiscard]] FSStatus FSCheckOutTable(FSSession* s, uint16_t tid, int32_t mode, FSLock** out);
// Releases the lock's chunk, unlinks it from its table's chain and frees it. A lock whose table
// cannot be reached stays allocated until its session closes.
void FSCheckInLock(FSLock* lock);
// Releases the lock's chunk, if it holds one: as changed when the lock wrote to it (a write
// lock), else unchanged, with FSE_READONLY in the lock when a read lock was written through.
void FSReleaseChunk(FSLock* lock);

// 0 when no lock of the lock's table holds a chunk, FSE_BUSY when one does, or the status of
// finding the table's descriptor.
[[nodiscard]] FSStatus FSTableBusy(FSLock* lock);

#endif  // VEDIZ32_LOCK_CHECKOUT_H
