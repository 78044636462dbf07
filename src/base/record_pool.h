// record_pool.h - the pools that session and lock records come from.
//
// Invariants:
//  1. A record's memory is never handed back to the platform while the library is loaded, so a
//     stale handle still points at readable memory.
//  2. A record is zero-filled when it is handed out and again when it is freed, so a stale
//     handle reads signature 0 and is refused like a bad one.
//  3. Every lock has a lock id from 1 up, stable for the life of the process; FSLockById gives
//     back the record (live or not) or null for an id that was never handed out.
// The pools are guarded by one mutex, so sessions on different threads may come and go at once.
#ifndef VEDIZ32_BASE_RECORD_POOL_H
#define VEDIZ32_BASE_RECORD_POOL_H

#include <cstdint>

#include "base/records.h"

// A zero-filled session record, or null when the platform has no memory.
FSSession* FSPoolNewSession();
// Zero-fills s and keeps it for reuse. Null is ignored.
void FSPoolFreeSession(FSSession* s);

// A zero-filled lock record and its id, or null when the platform has no memory.
FSLock* FSPoolNewLock(uint32_t* id);
// Zero-fills l and keeps it for reuse. Null is ignored.
void FSPoolFreeLock(FSLock* l);
// The record of lock id (0 or an id never handed out: null).
FSLock* FSLockById(uint32_t id);
// The id of a record from FSPoolNewLock; 0 for anything else.
uint32_t FSLockId(const FSLock* l);

#endif  // VEDIZ32_BASE_RECORD_POOL_H
