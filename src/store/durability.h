// durability.h - the durability gate: every write and flush of a session's file.
//
// Operations, by group:
//   writes     FSFileWrite, FSFileWriteGather
//   flushes    FSFileFlush, FSHeaderDurable
//   refusal    FSStoreRefused, FSRefuseStores
//
// A status of 0 from a state change (commit, save, save-as, open, close) means that what its
// header names is durable, and no failure may put a state that a header on disk names at risk.
// The gate is how the session knows which of its writes are durable: every write of the file
// goes through FSFileWrite or FSFileWriteGather and every flush through FSFileFlush, so it
// counts the writes made since the last flush that succeeded. A header that switches states is
// written only after a flush that succeeded, and the flush after it is part of the operation.
//
// Invariants:
//  1. unflushedWrites is the number of writes since the last flush that succeeded; a write that
//     fails counts too, since it may have changed part of the file.
//  2. After a failed flush the writes made since the last good flush count as possibly lost
//     (the kernel may have dropped them, and a later flush that succeeds proves nothing about
//     them). Nothing written then can be named by a header again, so the session refuses every
//     later commit and save with the flush's status, and close writes nothing: the file keeps
//     the last header that was made durable.
//  3. Extents that a header possibly on disk still names are held by the free map until
//     FSHeaderDurable says that a later header write has been flushed.
#ifndef VEDIZ32_STORE_DURABILITY_H
#define VEDIZ32_STORE_DURABILITY_H

#include <cstdint>

#include "base/records.h"

struct VMWritePart;  // zovir32/vm_table.h

// Writes n bytes at pos of the session's file, counting the write as not yet durable.
[[nodiscard]] FSStatus FSFileWrite(FSSession* s, uint32_t pos, uint32_t n, const void* data);
// Writes the count parts back to back from pos in one gathered write (a single part as a plain
// write), counting it as one write not yet durable.
[[nodiscard]] FSStatus FSFileWriteGather(FSSession* s, uint32_t pos, const VMWritePart* parts,
                                         uint32_t count);

// Flushes the session's file. On failure: 99 sets FSS_DISKFULL, and when anything was written
// since the last good flush the session refuses every later store (FSStoreRefused).
[[nodiscard]] FSStatus FSFileFlush(FSSession* s);

// A header write has been flushed: the only header on disk is the one in memory, so the extents
// held for older headers become free.
// REQUIRES: the flush after the session's header write succeeded.
void FSHeaderDurable(FSSession* s);

// 0 while the session may store a state; else the status of the failure that stopped it.
[[nodiscard]] inline FSStatus FSStoreRefused(const FSSession* s) { return s->storeRefused; }

// Stops the session from storing any state (a change that could be neither finished nor undone
// left the working state damaged): commit and save refuse with status, close writes nothing.
inline void FSRefuseStores(FSSession* s, FSStatus status) {
    if (s->storeRefused == 0) s->storeRefused = status != FSE_OK ? status : FSE_FAIL;
}

#endif  // VEDIZ32_STORE_DURABILITY_H
