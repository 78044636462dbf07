// index_lock.h - locks on chunks of records and navigation between them.
//
// A chunk is the run of a table's records that lie in one data page. The exported FSIxLock,
// FSIxOldLock, FSIxLockQuiet, FSINextChunk, FSIPrevChunk, FSLockNext, FSLockPrev, FSxGetCurrent
// and FSDirtyRec are declared in vediz32.h; each checks its handle and works on the record
// through the operations below. REQUIRES (for all below): the lock is a live lock record.
#ifndef VEDIZ32_LOCK_INDEX_LOCK_H
#define VEDIZ32_LOCK_INDEX_LOCK_H

#include "base/records.h"

struct FSIndexSpot;

// The data page holding one record of a lock's table, locked once for the caller.
struct FSRecordPage {
    uint16_t page;     // its slot
    uint32_t firstRix; // the RIX of its first record
    uint16_t count;    // its records
    void* records;     // the address of its first record
};

// Locks the data page holding rix without touching the lock's chunk; the caller releases it
// with FSUnlockPage. The page is checked as a chunk load checks it. A spot (may be null) that
// an insertion just gave for rix names the page, so that the index is not searched again.
// REQUIRES: rix < lock->recordCount.
[[nodiscard]] FSStatus FSLockRecordPage(const FSLock* lock, uint32_t rix, FSRecordPage* out,
                                        const FSIndexSpot* spot = nullptr);

// What FSIxOldLock does, on a lock record: makes the record at rix (FS_LAST_RIX: the last one)
// current, loading its chunk when it is not the held one, and gives its address; null with the
// status in the lock on failure. spot: as for FSLockRecordPage.
void* FSSeekRecord(FSLock* lock, uint32_t rix, void** chunkEnd,
                   const FSIndexSpot* spot = nullptr);
// What FSIxLock does, on a lock record: FSSeekRecord with the outcome as a status.
[[nodiscard]] FSStatus FSLockRix(FSLock* lock, uint32_t rix, void** current, void** chunkEnd);
// What FSIxLockQuiet does, on a lock record: FSSeekRecord, except that an empty table gives
// null with FSE_OK.
void* FSSeekQuiet(FSLock* lock, uint32_t rix);
// What FSINextChunk / FSIPrevChunk do, on a lock record.
void* FSNextChunk(FSLock* lock);
void* FSPrevChunk(FSLock* lock);

// Loads the chunk holding rix into the lock; spot: as for FSLockRecordPage. REQUIRES: the lock
// holds no chunk; rix < lock->recordCount.
[[nodiscard]] FSStatus FSLoadChunk(FSLock* lock, uint32_t rix,
                                   const FSIndexSpot* spot = nullptr);

#endif  // VEDIZ32_LOCK_INDEX_LOCK_H
