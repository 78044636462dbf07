// call_guard.h - what a caller's callback may not do to the operation that called it.
//
// A list operation calls the caller's selection function while it holds chunks of its source
// and destination tables and keeps pointers into them. The caller holds the handles of those
// locks and sessions, so the callback could check a lock in, move or release its chunk, close a
// session or save it as another file, and the operation would go on through freed records and
// pages. While such a callback runs, the operation has a guard on the stack of each session it
// works on, and the calls that would pull its state away refuse with FSE_BUSY:
//   - FSFileClose and FSSaveAs / FSSaveAsExt of the session (FSRefuseInCallback);
//   - FSCheckIn, FSUnlock and every call that loads, moves or releases a chunk, on a lock the
//     operation uses (FSRefuseLockInCallback);
//   - every call that loads a chunk or changes the records of a table the operation works on,
//     through any lock of it (FSRefuseTableInCallback).
// Each refusal is counted in the guards of the session, and the operation ends with FSE_BUSY
// through its normal failure path once the callback returns (FSGuardRefusals).
//
// Invariants:
//  1. A guard is on its session's stack exactly while the callback runs; guards nest (a callback
//     may run an operation of its own on other tables) and leave in the reverse order.
//  2. callbackDepth counts the guards on the stack beside the save-as callbacks that raise it
//     on their own, so a session with a non-zero depth is never closed or saved as.
//  3. With no guard on the stack every check here is one load of a null pointer.
#ifndef VEDIZ32_BASE_CALL_GUARD_H
#define VEDIZ32_BASE_CALL_GUARD_H

#include <cstdint>

#include "base/records.h"

struct FSCallGuard {
    FSCallGuard* outer;      // the guard below this one on the session's stack; null at the bottom
    const FSLock* locks[3];  // the locks of this session the operation uses; null: none
    uint16_t tids[2];        // the tables of this session it works on
    uint8_t tableCount;      // how many of tids are in use
    uint32_t refused;        // calls refused while the callback ran
};

// Puts g on s's stack for the length of a callback. g names the locks and tables the operation
// uses in s; refused is cleared.
void FSGuardEnter(FSSession* s, FSCallGuard* g);
// Takes g off s's stack. REQUIRES: g is the top guard of s.
void FSGuardLeave(FSSession* s, FSCallGuard* g);

// True, counting a refusal, while a guarded callback or a save-as callback of s runs.
[[nodiscard]] bool FSRefuseInCallback(FSSession* s);
// True, counting a refusal, when l is one of the locks of a guarded operation.
[[nodiscard]] bool FSRefuseLockInCallback(const FSLock* l);
// True, counting a refusal, when l's table is one of the tables of a guarded operation (l itself
// may be any lock of it).
[[nodiscard]] bool FSRefuseTableInCallback(const FSLock* l);

#endif  // VEDIZ32_BASE_CALL_GUARD_H
