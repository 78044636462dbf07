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
//  2. After a failed flush the writes made since the last good flush count as possibly lost:
//     the kernel may have dropped them, and a later flush that succeeds proves nothing about
//     them. The gate marks them in doubt (writesInDoubt) and stores nothing else: the page cache
//     still holds every page written since the last good flush in memory (PD_UNFLUSHED), and
//     settling them (FSSettlePages) sends each to the file again, to a new place, before any
//     header can name it. So the session goes on: the next commit or save that meets a well
//     device succeeds, and no page is lost.
//  3. A state change that fails before its header write puts the stored-state fields of the
//     header in memory and the free map back as the header on disk has them (commit.cpp), so
//     no later header names a state whose writes may be lost.
//  4. Extents that a header possibly on disk still names are held by the free map until
//     FSHeaderDurable says that a later header write has been flushed.
//  5. A session refuses to store only when it truly cannot go on (a page that can be had
//     neither from memory nor from the file): FSRefuseStores then sets FSS_FATAL as well, so
//     FSFatalError says so, and commit, save, save-as and close store nothing more. A session
//     marked fatal by a failed read refuses in the same way.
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
// since the last good flush those writes are in doubt (writesInDoubt) until the page cache has
// settled its pages.
[[nodiscard]] FSStatus FSFileFlush(FSSession* s);

// A header write has been flushed: the only header on disk is the one in memory, so the extents
// held for older headers become free.
// REQUIRES: the flush after the session's header write succeeded.
void FSHeaderDurable(FSSession* s);

// 0 while the session may store a state; else the status of the failure that stopped it
// (FSE_READFAIL for a session marked fatal by a failed read).
[[nodiscard]] inline FSStatus FSStoreRefused(const FSSession* s) {
    if (s->storeRefused != 0) return s->storeRefused;
    return (s->flags & FSS_FATAL) ? FSE_READFAIL : FSE_OK;
}

// Stops the session for good (the working state can be had neither from memory nor from the
// file): FSS_FATAL is set, so FSFatalError says so; commit, save and save-as refuse with status,
// and close writes nothing. Pages can still be read, so the caller may copy out what it can.
inline void FSRefuseStores(FSSession* s, FSStatus status) {
    if (s->storeRefused == 0) s->storeRefused = status != FSE_OK ? status : FSE_FAIL;
    s->flags |= FSS_FATAL;
}

#endif  // VEDIZ32_STORE_DURABILITY_H
