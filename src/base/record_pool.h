// record_pool.h - the pools that session and lock records come from, and their handles.
//
// A caller never holds a record's address. It holds a handle: an opaque pointer-sized value
// that names a record of one pool by its number and the generation the record had when the
// handle was issued. Every entry point turns the handle it is given back into the record with
// FSSessionOf / FSLockOf before it reads anything, and refuses the call when that gives null.
//
// Invariants:
//  1. A record's memory is never handed back to the platform while the library is loaded.
//  2. Each record has a generation: odd while the record is live, even while it is free. Taking
//     and freeing a record each advance it, so a handle issued before a free names a generation
//     the record never has again. A record whose generation would run out is never reused.
//  3. FSSessionOf / FSLockOf follow no pointer of the caller's: a handle is decoded, its kind,
//     pool number and generation are compared with the pool's own tables, and only then is the
//     record's address formed. A forged value, a wild pointer, a record's raw address, a handle
//     of the other kind and a handle of a freed record all give null.
//  4. A record is zero-filled when it is handed out and again when it is freed.
//  5. Every lock is owned by the session it was checked out on. Freeing a session record frees
//     every lock it still owns, so no lock outlives its session, whatever path the close takes.
//  6. Every lock has a lock id from 1 up (its pool number plus one), stable for the life of the
//     process; it is what table descriptors chain, never an address.
// The pools are guarded by one mutex each; handle checks take no mutex, so sessions on
// different threads may come, go and be used at once.
#ifndef VEDIZ32_BASE_RECORD_POOL_H
#define VEDIZ32_BASE_RECORD_POOL_H

#include <cstdint>

#include "base/records.h"

// ---- records --------------------------------------------------------------------------------

// A zero-filled session record, or null when the platform has no memory.
FSSession* FSPoolNewSession();
// Frees every lock s owns, then zero-fills s and keeps it for reuse. Null and records of no
// pool are ignored.
void FSPoolFreeSession(FSSession* s);

// A zero-filled lock record owned by the session record owner, and its id; null when the
// platform has no memory or owner is no live session record.
FSLock* FSPoolNewLock(const FSSession* owner, uint32_t* id);
// Zero-fills l and keeps it for reuse. Null, freed records and records of no pool are ignored.
void FSPoolFreeLock(FSLock* l);
// Frees every lock the session record s owns.
void FSPoolFreeLocksOf(const FSSession* s);
// The live lock owned by the session record s whose pool number is the lowest at or above
// *cursor, with that number in *cursor; null (and *cursor past every lock) when there is none.
// A walk starts at 0 and goes on from *cursor + 1, visiting each lock of s once.
FSLock* FSPoolNextLockOf(const FSSession* s, uint32_t* cursor);
// The live lock record of id; null for 0, an id never handed out or a lock that was freed.
FSLock* FSLockById(uint32_t id);
// The id of a record from FSPoolNewLock; 0 for anything else.
uint32_t FSLockId(const FSLock* l);

// ---- handles --------------------------------------------------------------------------------

// The handle a caller gets for a live record. REQUIRES: s / l is a live record of its pool.
FSSession* FSSessionHandle(const FSSession* s);
FSLock* FSLockHandle(const FSLock* l);

// The live record a handle names, or null (see invariant 3).
FSSession* FSSessionOf(const void* handle);
FSLock* FSLockOf(const void* handle);

// The head of the live session or lock a handle names, or null.
FSHandleHead* FSHeadOf(const void* handle);

// Whether a handle has the form of a session or a lock handle, live or not.
bool FSIsSessionHandle(const void* handle);
bool FSIsLockHandle(const void* handle);

#endif  // VEDIZ32_BASE_RECORD_POOL_H
