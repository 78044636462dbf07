// index_lock.h - locks on chunks of records and navigation between them.
//
// A chunk is the run of a table's records that lie in one data page. The exported FSIxLock,
// FSIxOldLock, FSIxLockQuiet, FSINextChunk, FSIPrevChunk, FSLockNext, FSLockPrev, FSxGetCurrent
// and FSDirtyRec are declared in vediz32.h.
#ifndef VEDIZ32_LOCK_INDEX_LOCK_H
#define VEDIZ32_LOCK_INDEX_LOCK_H

#include "base/records.h"

// Loads the chunk holding rix into the lock. REQUIRES: the lock holds no chunk;
// rix < lock->recordCount.
[[nodiscard]] FSStatus FSLoadChunk(FSLock* lock, uint32_t rix);

#endif  // VEDIZ32_LOCK_INDEX_LOCK_H
