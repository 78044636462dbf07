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
//  4. A session that may have lost writes (a failed flush after writes) stores nothing: commit
//     and save give the status of that failure and change nothing.
//  5. After a commit or save the master table's root is detached, so currentRoot (and the stored
//     root copied from it) carries the root's extent and count.
//  6. Everything written in place (class directory, free map, header) is written while the
//     file's state range is held exclusively (file_lock.h), so a working copy made by another
//     session sees the old state or the new one, never a mix.
#include <cstring>

#include "base/block_memory.h"
#include "base/file_lock.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "store/free_map.h"
#include "store/page_cache.h"

namespace {

// Writes every queued page and detaches the master table's root into currentRoot.
FSStatus WritePages(FSSession* s) {
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    FSStatus st = FSPurgePages(s, 0xFFFFFFFF);
    if (st == FSE_OK && (s->currentRoot.refFlags & REF_RESIDENT)) {
        FSPageDesc* root = FSPageDescAt(s, s->currentRoot.slot);
        if (root->lockCount != 0 || FSPinCount(root) != 0) {
            st = FSE_BUSY;
        } else {
            FSLruRemove(s, s->currentRoot.slot);
            FSBlockFree(s, root);
            FSPageRef ref;
            FSDetachPage(root, &ref);
            s->currentRoot = ref;
        }
    }
    FSUnlockPageTable(s);
    return st;
}

// The part of a commit or save that changes what the stored header names: the class directory
// and the free map in place, then the header. REQUIRES: the pages are written.
FSStatus SwitchState(FSSession* s, uint32_t save) {
    const VMTable* vm = FSVM();
    FSStatus st = FSFileWrite(s, s->classDirOffset,
                              uint32_t{s->classCount} * sizeof(FSClassEntry), s->classDir);
    if (st != FSE_OK) return st;

    if (save) {
        FSWriteFreeMap(s, FS_CHANGE_SAVE);
        s->savedEnd = s->fileEnd;
        s->committedEnd = 0;
        s->savedRoot = s->currentRoot;
        s->flags &= static_cast<uint16_t>(~FSS_DIRTIED);
        uint32_t stamp = 0;
        s->fileTime = vm->GetFileTime(s->fileSpec, &stamp) == FSE_OK ? stamp : 0;
    } else {
        FSWriteFreeMap(s, FS_CHANGE_COMMIT);
        s->committedEnd = s->fileEnd;
        s->committedRoot = s->currentRoot;
    }

    // Everything the new header names must be durable before the header is written, and the
    // header itself before the call succeeds.
    st = FSFileFlush(s);
    if (st != FSE_OK) return st;
    s->flags &= static_cast<uint16_t>(~FSS_DISKFULL);
    st = FSFileWrite(s, 0, FS_HEADER_BYTES, s);
    if (st == FSE_OK) st = FSFileFlush(s);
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
    st = FSFileFlush(s);
    if (st == FSE_OK) st = WritePages(s);
    if (st == FSE_OK) st = FSBeginStateChange(s->fileSpec);
    if (st != FSE_OK) return FSStoreStatus(s, st);
    st = SwitchState(s, save);
    FSEndStateChange(s->fileSpec);
    return FSStoreStatus(s, st);
}
