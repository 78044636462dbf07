// file_lock.h - one writer per document: the locks a session holds on its file.
//
// Two byte ranges of a document file are locked through the platform layer (zovir32.h), on the
// session's own open-file description, so a lock goes with its session's close and with the
// process:
//
//   range            held by                                        how
//   VM_RANGE_WRITER  a session that works on the file in place      exclusive from open (or
//                    (create, an in-place open, a working copy)      create) to close; shared
//                                                                   for a read-only file
//   VM_RANGE_STATE   a writer changing the stored states (the       exclusive, waits for copies
//                    header write of open, commit, save, close)
//                    an open that copies the file for a working     shared while the header is
//                    copy                                            read and the file copied
//
// Rules:
//  1. A second session that wants the file in place, in this process or another, is refused
//     with VME_INUSE and changes nothing.
//  2. A working copy is taken of the last commit or save as it stood: it never sees a header or
//     a class directory half way through a state change, and it waits only for the state
//     change in progress, never for the writer's whole session.
//  3. Nothing here ever stops a read or a write: the ranges lie far past the file's data.
#ifndef VEDIZ32_BASE_FILE_LOCK_H
#define VEDIZ32_BASE_FILE_LOCK_H

#include "base/records.h"

// Takes the writer's range of the open file: exclusive when it is open for writing, shared
// when it is not (a session that only reads it). VME_INUSE when another session has it.
[[nodiscard]] FSStatus FSLockDocument(VMFileSpec* spec, bool writable);

// Holds the state range exclusively for a state change, waiting for copies in progress.
[[nodiscard]] FSStatus FSBeginStateChange(VMFileSpec* spec);
// Ends a state change begun with FSBeginStateChange.
void FSEndStateChange(VMFileSpec* spec);

// Holds the state range shared while a copy of the file is made, waiting for a state change in
// progress. Closing the spec's file ends it.
[[nodiscard]] FSStatus FSBeginCopy(VMFileSpec* spec);

#endif  // VEDIZ32_BASE_FILE_LOCK_H
