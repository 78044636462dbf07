// checkout.h - check-out and check-in of tables: the lock record.
//
// The exported FSCheckOut, FSCheckIn, FSTableSize and FSUnlock are declared in vediz32.h.
#ifndef VEDIZ32_LOCK_CHECKOUT_H
#define VEDIZ32_LOCK_CHECKOUT_H

#include "base/records.h"

// 0 when no lock of the lock's table holds a chunk, FSE_BUSY when one does, or the status of
// finding the table's descriptor.
[[nodiscard]] FSStatus FSTableBusy(FSLock* lock);

#endif  // VEDIZ32_LOCK_CHECKOUT_H
