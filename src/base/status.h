// status.h - status reporting: the handle's status and condition bits, and status texts.
//
// The exported readers and FSErrorStr are declared in vediz32.h; this header adds the small
// internal idioms that every unit uses with statuses.
//
// Invariants:
//  1. A status is 16-bit; 0 (FSE_OK) is success. Statuses of the platform layer and of caller
//     callbacks pass through unchanged.
//  2. An internal function that returns an FSStatus is [[nodiscard]]. A status is dropped only
//     through FSIgnoreStatus, so every place that drops one says so.
//  3. The status of an operation is stored only in a live record, found from a handle that passed
//     its check (record_pool.h).
#ifndef VEDIZ32_BASE_STATUS_H
#define VEDIZ32_BASE_STATUS_H

#include "base/records.h"
#include "vediz32.h"

// Drops a status on purpose. Use it where a failure is known not to matter (a best-effort purge,
// a clean-up on a path that already failed), so that the choice is visible at the call.
inline void FSIgnoreStatus(FSStatus) {}

// Stores status in the handle and gives it back, for `return FSStoreStatus(s, st);`.
// REQUIRES: the record is live.
[[nodiscard]] inline FSStatus FSStoreStatus(FSSession* s, FSStatus status) {
    s->status = status;
    return status;
}
[[nodiscard]] inline FSStatus FSStoreStatus(FSLock* l, FSStatus status) {
    l->status = status;
    return status;
}

#endif  // VEDIZ32_BASE_STATUS_H
