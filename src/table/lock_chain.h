// lock_chain.h - the chain of locks checked out on a table, kept in its descriptor.
//
// The head is the descriptor's lockChain: the id (record_pool.h) of the newest lock, 0 when the
// table is not checked out; each lock's `next` holds the id of the one after it. The chain is
// run-time state: changing it never marks the master-table page changed.
#ifndef VEDIZ32_TABLE_LOCK_CHAIN_H
#define VEDIZ32_TABLE_LOCK_CHAIN_H

#include "base/records.h"

// Makes lock the head of the chain; a null lock is ignored.
void FSChainPush(FSTableDesc* desc, FSLock* lock);
// Unlinks lock when it is in the chain; otherwise nothing happens.
void FSChainUnlink(FSTableDesc* desc, FSLock* lock);
// True when a lock of the chain holds a chunk, or the chain leads to a record that is not live.
bool FSLockChainBusy(const FSTableDesc* desc);
// Gives every lock of the chain the table's record count, root slot and flat flag. When the
// index cannot be counted (its page cannot be read in) the locks keep the count they had.
void FSRefreshLocks(FSSession* s, FSTableDesc* desc);
// The same after a change that added delta records (removed, when negative) in full: the count
// is the chain's count before the change plus delta, so the index is not summed. Every lock of
// the chain holds the same count (each change refreshes them all).
void FSRefreshLocksBy(FSSession* s, FSTableDesc* desc, int64_t delta);

#endif  // VEDIZ32_TABLE_LOCK_CHAIN_H
