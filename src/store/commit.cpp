// commit.cpp - commit and save: making the working state a stored state.
//
// The order is what makes a commit or save safe: every changed page goes to a new extent that no
// stored state uses, then the class directory and the free map are written, then everything is
// made durable, and only then the single 154-byte header write switches the file to the new
// state. Until that write the header on disk names the previous states, whose extents were not
// touched.
//
// Invariants:
//  1. No header is written before a flush has made the pages, the class directory and the free
//     map it names durable; a failed flush ends the operation before the header write.
//  2. The flush after the header write is part of the operation: 0 is returned only when the new
//     header is durable, and only then are the extents the old header named set free
//     (FSHeaderDurable; free_map.h tells the whole rule).
//  3. A full disk (99) reported by a flush sets FSS_DISKFULL; a successful commit or save clears
//     it with its header write.
//  4. A failed flush fails the commit or save but stops nothing: the pages whose writes it put
//     in doubt are still in memory and are written again, to new places, by the next commit or
//     save (page_cache.h, FSSettlePages). A failure before the header write puts the free map
//     and the stored-state fields back as the header on disk has them; from the header write
//     on, the new state stands in memory, since all it names is durable but the header itself.
//     Only a session marked fatal (durability.h) refuses, with the status of its failure.
//  5. A commit or save keeps every page in memory: written pages become clean cached pages at
//     their new extents, so the next access reads nothing. The stored roots and the header's
//     currentRoot carry the master table root's extent and count in their stored form.
//  6. A commit or save makes two syncs, one before the header write and one after it: pages
//     purged since the last flush are made durable by the first of them.
//  7. Everything written in place (class directory, free map, header) is written while the
//     file's state range is held exclusively (file_lock.h), so a working copy made by another
//     session sees the old state or the new one, never a mix.
#include <cstring>

#include "base/block_memory.h"
#include "base/file_lock.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "store/durability.h"
#include "store/free_map.h"
#include "store/page_cache.h"

namespace {

// Writes every queued page; the pages stay in memory as clean cached pages at their new
// extents. *root gets the stored form of the master table's root.
FSStatus WritePages(FSSession* s, FSPageRef* root) {
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    FSStatus st = FSWriteAllPages(s);
    if (st == FSE_OK && (s->currentRoot.refFlags & REF_RESIDENT)) {
        const FSPageDesc* d = FSPageDescAt(s, s->currentRoot.slot);
        if (d->lockCount != 0 || FSPinCount(d) != 0 || (d->state & PD_DIRTY)) st = FSE_BUSY;
    }
    *root = FSStoredRef(s, &s->currentRoot);
    FSUnlockPageTable(s);
    return st;
}

// The stored-state fields of the header that a commit or save changes before its header write,
// as they were: a change that fails before that write puts them back.
struct StoredFields {
    FSPageRef savedRoot;
    FSPageRef committedRoot;
    uint32_t savedEnd;
    uint32_t committedEnd;
    uint32_t fileTime;
    uint16_t dirtied;

    explicit StoredFields(const FSSession* s)
        : savedRoot(s->savedRoot),
          committedRoot(s->committedRoot),
          savedEnd(s->savedEnd),
          committedEnd(s->committedEnd),
          fileTime(s->fileTime),
          dirtied(s->flags & FSS_DIRTIED) {}

    void Restore(FSSession* s) const {
        s->savedRoot = savedRoot;
        s->committedRoot = committedRoot;
        s->savedEnd = savedEnd;
        s->committedEnd = committedEnd;
        s->fileTime = fileTime;
        s->flags = static_cast<uint16_t>((s->flags & ~FSS_DIRTIED) | dirtied);
    }
};

// The part of a commit or save that changes what the stored header names: the class directory
// and the free map in place, then the header. root is the stored form of the master table's
// root. REQUIRES: the pages are written.
FSStatus SwitchState(FSSession* s, uint32_t save, const FSPageRef& root) {
    const VMTable* vm = FSVM();
    // Until the header write the header on disk is the old one, so a failure before it puts
    // the session's stored-state fields and free map back as that header has them: the next
    // commit, save or close then never names a state whose writes may be lost.
    FSMapBackup backup;
    FSStatus st = FSBackUpFreeMap(s, &backup);
    if (st != FSE_OK) return st;
    const StoredFields before(s);
    st = FSFileWrite(s, s->classDirOffset, uint32_t{s->classCount} * sizeof(FSClassEntry),
                     s->classDir);
    if (st == FSE_OK) {
        if (save) {
            FSWriteFreeMap(s, FS_CHANGE_SAVE);
            s->savedEnd = s->fileEnd;
            s->committedEnd = 0;
            s->savedRoot = root;
            s->flags &= static_cast<uint16_t>(~FSS_DIRTIED);
            uint32_t stamp = 0;
            s->fileTime = vm->GetFileTime(s->fileSpec, &stamp) == FSE_OK ? stamp : 0;
        } else {
            FSWriteFreeMap(s, FS_CHANGE_COMMIT);
            s->committedEnd = s->fileEnd;
            s->committedRoot = root;
        }
        // Everything the new header names must be durable before the header is written.
        st = FSFileFlush(s);
    }
    if (st != FSE_OK) {
        FSRestoreFreeMap(s, &backup);
        before.Restore(s);
        // Pages whose writes the failed flush put in doubt go back to changed, their new
        // extents released in the map as it is again.
        FSSettlePages(s);
        return st;
    }
    FSDropFreeMapBackup(s, &backup);
    FSSettlePages(s);
    s->flags &= static_cast<uint16_t>(~FSS_DISKFULL);
    // From the header write on the new state stands in memory: everything it names is durable,
    // and what the old header names stays held until the new header is durable too. The header
    // names the root by its extent, as a stored state does; the session keeps its resident root.
    const FSPageRef live = s->currentRoot;
    s->currentRoot = root;
    st = FSFileWrite(s, 0, FS_HEADER_BYTES, s);
    s->currentRoot = live;
    if (st == FSE_OK) st = FSFlushPages(s);
    if (st != FSE_OK) return st;
    FSHeaderDurable(s);
    return FSE_OK;
}

}  // namespace

extern "C" FSStatus FSISaveCommit(FSSession* handle, uint32_t save, uint32_t) {
    FSSession* s = FSSessionOf(handle);
    if (!s) return FSE_BADSESSION;
    FSStatus st = FSStoreRefused(s);
    if (st != FSE_OK) return FSStoreStatus(s, st);

    // The pages go to extents no stored state uses, so a copy being made meanwhile is not
    // disturbed; from the class directory on, the state range is held.
    //
    // The opening flush costs no sync when nothing was written since the last good one, and
    // then reports a file that can no longer be flushed before the commit writes anything.
    // Pages that a purge wrote meanwhile are made durable by the flush before the header
    // instead, together with the commit's own writes: a commit syncs exactly twice.
    st = s->unflushedWrites == 0 ? FSFileFlush(s) : FSE_OK;
    FSPageRef root{};
    if (st == FSE_OK) st = WritePages(s, &root);
    if (st == FSE_OK) st = FSBeginStateChange(s->fileSpec);
    if (st != FSE_OK) return FSStoreStatus(s, st);
    st = SwitchState(s, save, root);
    FSEndStateChange(s->fileSpec);
    return FSStoreStatus(s, st);
}
