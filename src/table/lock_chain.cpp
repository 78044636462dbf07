// lock_chain.cpp - the chain of locks checked out on a table.
//
// This unit owns the links of the chain: the descriptor's lockChain word and the `next` word of
// each lock in it. Both hold lock ids from the lock pool (record_pool.h), never addresses, so a
// word that is wrong can at worst name a record of the pool, which is always readable.
//
// Invariants:
//  1. lockChain is 0 when no lock is checked out on the table; otherwise it is the id of the
//     newest lock, and each lock's `next` is the id of the lock checked out before it (0 at the
//     end).
//  2. Every lock in the chain is live (record_pool.h) and belongs to the table. A walk
//     stops at the first record that is not live; for FSLockChainBusy such a record counts as
//     busy, so that nothing reshapes a table whose chain cannot be trusted.
//  3. Changing the chain never marks the master-table page changed: it is run-time state.
//
// A lock in the chain is idle (no chunk), holding (FSL_HELD: one data page locked for it) or
// holding changed (FSL_HELD and FSL_DIRTY). Only idle locks let the table change shape.
#include "table/lock_chain.h"

#include "base/record_pool.h"
#include "base/status.h"
#include "store/page_cache.h"
#include "table/record_index.h"

namespace {

// The live lock of id, or null for 0, an unknown id or a record that is not live.
FSLock* LiveById(uint32_t id) { return FSLockById(id); }

}  // namespace

void FSChainPush(FSTableDesc* desc, FSLock* lock) {
    if (!lock) return;
    const uint32_t id = FSLockId(lock);
    // A record that did not come from the pool has no id and cannot be linked.
    if (id == 0) return;
    lock->next = desc->lockChain;
    desc->lockChain = id;
}

void FSChainUnlink(FSTableDesc* desc, FSLock* lock) {
    if (!lock || desc->lockChain == 0) return;
    const uint32_t id = FSLockId(lock);
    if (id == 0) return;
    if (desc->lockChain == id) {
        desc->lockChain = lock->next;
        lock->next = 0;
        return;
    }
    for (FSLock* prev = LiveById(desc->lockChain); prev; prev = LiveById(prev->next)) {
        if (prev->next == id) {
            prev->next = lock->next;
            lock->next = 0;
            return;
        }
    }
}

bool FSLockChainBusy(const FSTableDesc* desc) {
    for (uint32_t id = desc->lockChain; id != 0;) {
        const FSLock* l = LiveById(id);
        if (!l || (l->flags & FSL_HELD)) return true;
        id = l->next;
    }
    return false;
}

namespace {

void SetLocks(FSTableDesc* desc, uint16_t root, uint32_t count) {
    const bool flat = (desc->descFlags & TD_INDEXED) == 0;
    for (FSLock* l = LiveById(desc->lockChain); l; l = LiveById(l->next)) {
        l->recordCount = count;
        l->rootPage = root;
        if (flat)
            l->flags |= FSL_FLAT;
        else
            l->flags &= static_cast<uint16_t>(~FSL_FLAT);
    }
}

}  // namespace

void FSRefreshLocks(FSSession* s, FSTableDesc* desc) {
    uint16_t root;
    if (FSAttachPage(s, &desc->rootRef, &root) != FSE_OK) return;
    uint32_t count = 0;
    if (FSIndexCountOf(s, root, &count) != FSE_OK) {
        // An index that cannot be read now is not an empty table: the locks keep their count,
        // and take the root's slot and shape.
        const FSLock* head = LiveById(desc->lockChain);
        if (!head) return;
        count = head->recordCount;
    }
    SetLocks(desc, root, count);
}

void FSRefreshLocksBy(FSSession* s, FSTableDesc* desc, int64_t delta) {
    const FSLock* head = LiveById(desc->lockChain);
    const int64_t count = head ? int64_t{head->recordCount} + delta : -1;
    if (count < 0 || count > 0xFFFFFFFF) return FSRefreshLocks(s, desc);
    uint16_t root;
    if (FSAttachPage(s, &desc->rootRef, &root) != FSE_OK) return;
    SetLocks(desc, root, static_cast<uint32_t>(count));
}
