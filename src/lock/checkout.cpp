// checkout.cpp - check-out and check-in of tables: the lock record.
//
// This unit owns the life of a lock record: it takes the record from the lock pool, fills it
// from the table's descriptor, its class and its root page, links it into the table's lock
// chain, and at check-in unlinks it and gives it back zero-filled. It also owns the release of
// a held chunk (FSUnlock), the one way a lock lets go of its data page.
//
// Invariants:
//  1. While a table's chain is not empty, the master-table page holding its descriptor carries
//     exactly one pin for the table: taken when the chain goes from empty to one lock, dropped
//     when it becomes empty again. Any number of locks of one table share that pin.
//  2. A failed check-out leaves the chain, the pin and the master-table page's lock count as
//     they were, and stores its status in the session.
//  3. recordCount, rootPage and FSL_FLAT are the table's state and equal on every lock of the
//     table (FSRefreshLocks after every insertion or deletion).
//  4. A checked-out lock has a class with records of at least one byte, and of at least a RID's
//     four bytes when the class carries RIDs, so every position computation on it is sound.
//  5. When FSL_HELD is clear, chunkStart, current and chunkEnd are null.
//
// States of a lock:
//   idle             no chunk; entered at check-out and by every release
//   holding          FSL_HELD: one data page is locked for the lock (index_lock.cpp loads it)
//   holding changed  FSL_HELD | FSL_DIRTY: released as changed for a write lock, unchanged
//                    with FSE_READONLY for a read lock
#include "lock/checkout.h"

#include "base/call_guard.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "store/page_cache.h"
#include "table/lock_chain.h"
#include "table/master_table.h"
#include "table/record_index.h"

namespace {

constexpr uint32_t kNoRix = 0xFFFFFFFF;
constexpr uint16_t kRidBytes = 4;

uint8_t DescClass(const FSTableDesc* d) {
    return static_cast<uint8_t>(d->descFlags >> 8);
}

// The class entry a table of class cls can be checked out with, or null: the class must be in
// the directory and its records must hold at least one byte, and a RID when it has RIDs.
const FSClassEntry* UsableClass(const FSSession* s, uint8_t cls) {
    if (!s->classDir || cls >= s->classCount) return nullptr;
    const FSClassEntry* c = &s->classDir[cls];
    if (c->recordSize == 0) return nullptr;
    if ((c->classFlags & FSC_RIDS) && c->recordSize < kRidBytes) return nullptr;
    return c;
}

// FSE_NOTDOC unless the attached root is of class cls: an index page for an indexed table, a
// page of the table's class otherwise (a damaged file may say anything).
FSStatus CheckRoot(FSSession* s, uint16_t root, uint8_t cls) {
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    const bool ok = root < s->pageCount && FSPageDescAt(s, root)->pageClass == cls;
    FSUnlockPageTable(s);
    return ok ? FSE_OK : FSE_NOTDOC;
}

}  // namespace

FSStatus FSTableBusy(FSLock* lock) {
    FSSession* s = lock->session;
    FSTableDesc* desc;
    uint16_t page;
    FSStatus st = FSFindTableDesc(s, lock->tid, &desc, &page);
    if (st != FSE_OK) return st;
    if (FSLockChainBusy(desc)) st = FSE_BUSY;
    FSIgnoreStatus(FSUnlockPage(s, page, false));  // locked just above
    return st;
}

FSStatus FSCheckOutTable(FSSession* s, uint16_t tid, int32_t mode, FSLock** out) {
    *out = nullptr;
    FSTableDesc* desc;
    uint16_t master;
    FSStatus st = FSFindTableDesc(s, tid, &desc, &master);
    if (st != FSE_OK) return FSStoreStatus(s, st);

    // From here on the master-table page is locked; every exit releases it unchanged.
    bool pinned = false;
    auto fail = [&](FSStatus status) {
        if (pinned) FSIgnoreStatus(FSPinPage(s, master, -1));
        FSIgnoreStatus(FSUnlockPage(s, master, false));
        return FSStoreStatus(s, status);
    };

    if (!(desc->descFlags & TD_INUSE)) return fail(FSE_NOTABLE);
    const uint8_t cls = DescClass(desc);
    // Tables are made of caller classes only: a descriptor naming a library class is damaged.
    if (cls < FS_FIRST_CLASS) return fail(FSE_NOTDOC);
    const FSClassEntry* c = UsableClass(s, cls);
    if (!c) return fail(FSE_BADCLASS);

    if (desc->lockChain == 0) {
        st = FSPinPage(s, master, +1);
        if (st != FSE_OK) return fail(st);
        pinned = true;
    }
    uint16_t root;
    st = FSAttachPage(s, &desc->rootRef, &root);
    if (st != FSE_OK) return fail(st);
    st = CheckRoot(s, root, (desc->descFlags & TD_INDEXED) ? FS_CLASS_INDEX : cls);
    if (st != FSE_OK) return fail(st);
    // A table whose index cannot be read is not handed out as an empty one.
    uint32_t count = 0;
    st = FSIndexCountOf(s, root, &count);
    if (st != FSE_OK) return fail(st);
    FSLock* lock = FSPoolNewLock(s, nullptr);
    if (!lock) return fail(FSE_NOMEM);

    // The record comes zero-filled: no chunk, next 0, chunkFirstRix 0.
    lock->signature = FS_SIGNATURE;
    uint16_t flags = 0;
    if (mode == 1) flags |= FSL_WRITE;
    if (c->classFlags & FSC_RIDS) flags |= FSL_RIDS;
    if (!(desc->descFlags & TD_INDEXED)) flags |= FSL_FLAT;
    lock->flags = flags;
    lock->session = s;
    lock->tid = tid;
    lock->mode = static_cast<uint16_t>(mode);
    lock->recordCount = count;
    lock->tableClass = cls;
    lock->recordSize = c->recordSize;
    lock->rootPage = root;

    FSChainPush(desc, lock);
    // The chain is run-time state: the master-table page is released unchanged. It was locked
    // by this call, so the release cannot fail.
    FSIgnoreStatus(FSUnlockPage(s, master, false));
    *out = lock;
    return FSStoreStatus(s, FSE_OK);
}

void FSCheckInLock(FSLock* lock) {
    if (lock->flags & FSL_HELD) FSReleaseChunk(lock);
    FSSession* s = lock->session;
    FSTableDesc* desc;
    uint16_t master;
    // A lock whose descriptor cannot be reached stays chained and allocated; closing the
    // session frees what is left.
    if (FSFindTableDesc(s, lock->tid, &desc, &master) != FSE_OK) return;
    FSChainUnlink(desc, lock);
    if (desc->lockChain == 0) FSIgnoreStatus(FSPinPage(s, master, -1));
    FSIgnoreStatus(FSUnlockPage(s, master, false));  // locked just above
    FSPoolFreeLock(lock);
}

void FSReleaseChunk(FSLock* lock) {
    FSStatus remembered = FSE_OK;
    if (!(lock->flags & FSL_WRITE) && (lock->flags & FSL_DIRTY)) {
        // A change made through a read lock is not written back.
        remembered = FSE_READONLY;
        lock->flags &= static_cast<uint16_t>(~FSL_DIRTY);
    }
    const bool dirty = (lock->flags & FSL_DIRTY) != 0;
    if (dirty) lock->flags |= FSL_CHANGED;
    FSStatus unlocked = FSE_OK;
    if (lock->flags & FSL_HELD) {
        unlocked = FSUnlockPage(lock->session, lock->chunkPage, dirty);
        lock->chunkFirstRix = kNoRix;
        lock->chunkStart = nullptr;
        lock->current = nullptr;
        lock->chunkEnd = nullptr;
        lock->flags &= static_cast<uint16_t>(~(FSL_DIRTY | FSL_HELD));
    }
    lock->status = unlocked != FSE_OK ? unlocked : remembered;
}

extern "C" {

FSStatus FSCheckOut(FSSession* handle, uint16_t tid, int32_t mode, FSLock** out) {
    FSSession* s = FSSessionOf(handle);
    if (out) *out = nullptr;
    if (!s) return FSE_BADSESSION;
    // A lock nobody holds could never be checked in, and would keep every commit from running.
    if (!out) return FSStoreStatus(s, FSE_NOOUT);
    FSLock* lock = nullptr;
    const FSStatus st = FSCheckOutTable(s, tid, mode, &lock);
    if (st == FSE_OK) *out = FSLockHandle(lock);
    return st;
}

void FSCheckIn(FSLock* handle) {
    FSLock* lock = FSLockOf(handle);
    if (!lock) return;
    // A lock whose operation is calling the caller back stays with that operation.
    if (FSRefuseLockInCallback(lock)) {
        lock->status = FSE_BUSY;
        return;
    }
    FSCheckInLock(lock);
}

uint32_t FSTableSize(FSLock* handle) {
    const FSLock* lock = FSLockOf(handle);
    return lock ? lock->recordCount : 0;
}

void FSUnlock(FSLock* handle) {
    FSLock* lock = FSLockOf(handle);
    if (!lock) return;
    if (FSRefuseLockInCallback(lock)) {
        lock->status = FSE_BUSY;
        return;
    }
    FSReleaseChunk(lock);
}

}  // extern "C"
