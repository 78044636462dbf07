// block_memory.h - movable memory blocks of pages, the session's memory accounting, the LRU list.
//
// Every page keeps its records in one movable block owned by its FSPageDesc. These operations
// wrap the heap calls for such a block and keep FSSession.memInUse, the bytes of non-discardable
// session memory, under FSSession.memBudget by asking the session's bound purge for room. They
// also keep the LRU list of page descriptors, the order in which a purge visits pages.
//
// A descriptor is passed by address and is valid only while the page table stays locked;
// descriptor numbers index the locked page table (descriptor n is s->pageTableLocked[n]).
#ifndef VEDIZ32_BASE_BLOCK_MEMORY_H
#define VEDIZ32_BASE_BLOCK_MEMORY_H

#include <cstdint>

#include "base/records.h"
#include "base/status.h"

inline constexpr uint16_t FS_NO_DESC = 0xFFFF;         // end of the LRU list
inline constexpr uint32_t FS_PURGE_ALL = 0xFFFFFFFFu;  // a purge asked for everything it can

// ---- the purge ------------------------------------------------------------------------------

// Asks the session's bound purge (FSSession.purgePages) for bytes of page memory; gives its
// status, or 0 when no purge is bound.
// REQUIRES: the page table is locked.
[[nodiscard]] inline FSStatus FSPurge(FSSession* s, uint32_t bytes) {
    return s->purgePages ? s->purgePages(s, bytes) : FSE_OK;
}

// Purges when memInUse + bytes would pass a non-zero memBudget, asking for bytes (not for the
// excess). The purge's status is not reported.
// REQUIRES: the page table is locked.
void FSMemReserve(FSSession* s, uint32_t bytes);

// ---- the LRU list ---------------------------------------------------------------------------

// Queues descriptor n at the tail (the most recently queued end), unlinking it first when it is
// queued. Does nothing while the page table is not locked or when n is not a slot.
void FSLruAppend(FSSession* s, uint16_t n);

// Unlinks descriptor n when it is queued; its own links are left as they were. Does nothing
// while the page table is not locked or when n is not a slot.
void FSLruRemove(FSSession* s, uint16_t n);

// ---- a page's block -------------------------------------------------------------------------

// Gives d a new zero-filled block of size bytes, purging for room first; when the heap refuses, purges
// everything and tries once more. 0, or FSE_NOMEM with d left without a block.
// REQUIRES: the page table is locked; d has no block and is not queued.
[[nodiscard]] FSStatus FSBlockAlloc(FSSession* s, FSPageDesc* d, uint32_t size);

// Frees d's block (if any) and clears PD_HASBLOCK; no other flag changes.
// REQUIRES: the page table is locked.
void FSBlockFree(FSSession* s, FSPageDesc* d);

// Re-sizes d's block keeping its contents. 0 when d has no block; FSE_FAIL when the heap
// discarded it (the page must be read again); else 0 or the platform's status after one retry
// that follows a full purge. On failure the block and memInUse stay as they were.
// REQUIRES: the page table is locked; the block is not discardable (FSBlockReclaim first).
[[nodiscard]] FSStatus FSBlockResize(FSSession* s, FSPageDesc* d, uint32_t size);

// Locks d's block (reclaiming it first when it is discardable) and gives its address in *out
// when out is not null (null on failure). FSE_NOLOCK for no block or a failed lock,
// FSE_EMPTYPAGE for a page without records (both leave *out untouched).
// REQUIRES: the page table is locked.
[[nodiscard]] FSStatus FSBlockLock(FSSession* s, FSPageDesc* d, void** out);

// Unlocks d's block once, if it has one.
void FSBlockUnlock(FSPageDesc* d);

// Makes d's block discardable; it stops counting in memInUse. Nothing when it already is. A
// block set aside is taken back first.
// REQUIRES: the page table is locked; d is not queued and its block is unlocked.
void FSBlockDiscard(FSSession* s, FSPageDesc* d);

// Sets d's block aside: it stays in memory, non-discardable, but counts in asideBytes instead
// of memInUse, so that the budget sees it released. For the clean block of a page whose write
// is not yet durable: the page cache lets it go once a flush covers the write. Nothing when the
// block is discardable or set aside already.
// REQUIRES: the page table is locked; d is not queued and its block is unlocked.
void FSBlockSetAside(FSSession* s, FSPageDesc* d);

// Makes d's block non-discardable again and counts it in memInUse, unless the heap discarded
// it: that block keeps its dead handle and PD_HASBLOCK, and counts nothing. A block set aside
// counts in memInUse again.
// REQUIRES: the page table is locked.
void FSBlockReclaim(FSSession* s, FSPageDesc* d);

// True when d has a block whose contents the heap still holds.
bool FSBlockPresent(const FSPageDesc* d);

// The address of d's block, which is already locked (its lock count does not change); null
// when d has no block.
void* FSBlockAddress(const FSPageDesc* d);

// ---- any session-owned block ----------------------------------------------------------------

// Re-sizes the movable block *handle (a page block, the free map, the page table) to size bytes
// (0 is raised to 1), keeping its contents; *handle may change. memInUse follows the heap's
// sizes. On failure gives the platform's status and changes nothing.
// REQUIRES: the block counts in memInUse (it is not discardable). handle is not a packed field's
// address: pass a local copy and store it back.
[[nodiscard]] FSStatus FSBlockRealloc(FSSession* s, HGLOBAL* handle, uint32_t size);

#endif  // VEDIZ32_BASE_BLOCK_MEMORY_H
