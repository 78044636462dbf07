// durability.cpp - the durability gate: the writes and flushes of a session's file, and what a
// failed flush means for the states the session may still store. The rules are in durability.h.
#include "store/durability.h"

#include "base/imports.h"
#include "base/status.h"
#include "store/extent_cache.h"
#include "store/free_map.h"

FSStatus FSFileWrite(FSSession* s, uint32_t pos, uint32_t n, const void* data) {
    // Counted before the call: a write that fails may still have changed part of the file.
    ++s->unflushedWrites;
    FSCacheDropRange(s, pos, n);  // blocks kept for these bytes would no longer match them
    return FSVM()->Write(s->fileSpec, pos, n, data);
}

FSStatus FSFileWriteGather(FSSession* s, uint32_t pos, const VMWritePart* parts,
                           uint32_t count) {
    if (count == 1) return FSFileWrite(s, pos, parts[0].count, parts[0].data);
    ++s->unflushedWrites;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) bytes += parts[i].count;
    if (bytes > UINT32_MAX - pos) return VME_RANGE;
    FSCacheDropRange(s, pos, static_cast<uint32_t>(bytes));  // as FSFileWrite does
    return FSVM()->WriteGather(s->fileSpec, pos, parts, count);
}

FSStatus FSFileFlush(FSSession* s) {
    const FSStatus st = FSVM()->Flush(s->fileSpec);
    if (st == FSE_OK) {
        s->unflushedWrites = 0;
        return FSE_OK;
    }
    if (st == VME_DISKFULL) s->flags |= FSS_DISKFULL;
    // The kernel may have dropped the writes it failed to make durable, and no later flush
    // brings them back: the pages among them are written again before a header names them.
    if (s->unflushedWrites != 0) s->writesInDoubt = 1;
    return st;
}

void FSHeaderDurable(FSSession* s) {
    // Clearing the held mark leaves those entries free; the retag joins them with their free
    // neighbours. A map that cannot be locked keeps them held, which loses space, not data.
    FSIgnoreStatus(FSRetagFreeMap(s, FS_OWNER_HELD, 0, 0, false));
}
