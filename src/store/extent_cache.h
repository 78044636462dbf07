// extent_cache.h - clean page blocks kept by their extent after their pages were detached.
//
// Operations, by group:
//   keeping and taking   FSCacheKeep, FSCacheTake, FSCacheHolds
//   invalidation         FSCacheDropRange (every write, allocation and release of file space),
//                        FSCacheRelease (the session's file or pages go: close, switch)
//   counts               FSCacheCount
//   page-cache hints     FSCacheNoteIndex, FSCacheNoteAttach, FSCacheParentOf,
//                        FSCacheSequential, FSCacheNoteRead, FSCacheBuffer (read-ahead),
//                        FSCacheSlotHint, FSCacheSetSlotHint, FSCacheLowerSlotHint (free slots)
//
// A data page whose memory is clean (its block holds exactly the bytes of its extent) may be
// detached from the page table while its extent stays in use. Its block is then kept here,
// discardable, under the extent's offset, byte count and class, so that the next attach of a
// reference naming that same extent takes the block instead of reading the file. The movable
// memory layer discards the least recently used discardable blocks past its cap, so the cached
// bytes stay bounded; a discarded block is simply forgotten when met.
//
// The bookkeeping is the session's own fixed memory from the platform layer, at most
// FS_CACHE_MAX_ENTRIES entries; past that the oldest entries are let go.
#ifndef VEDIZ32_STORE_EXTENT_CACHE_H
#define VEDIZ32_STORE_EXTENT_CACHE_H

#include <cstdint>

#include "base/records.h"

// Most extents remembered per session.
inline constexpr uint32_t FS_CACHE_MAX_ENTRIES = 16384;
// Largest run of adjacent pages read at once, in bytes and in pages. With a memory budget a run
// spans at most 1/FS_READ_RUN_BUDGET_SHARE of it.
inline constexpr uint32_t FS_READ_RUN_BYTES = 1u << 20;
inline constexpr uint16_t FS_READ_RUN_PAGES = 64;
inline constexpr uint32_t FS_READ_RUN_BUDGET_SHARE = 8;

// Keeps block, a discardable, unlocked block of the session that holds the bytes bytes of the
// extent at pos of class cls, and takes it over: it is freed when the entry goes. An older entry
// for an overlapping extent is dropped first. When no entry can be had the block is freed.
// REQUIRES: bytes is below 65536; the block is neither locked nor owned by a descriptor.
void FSCacheKeep(FSSession* s, uint32_t pos, uint32_t bytes, uint8_t cls, HGLOBAL block);

// The block kept for exactly the extent (pos, bytes, cls), handed over to the caller (still
// discardable, and not yet counted in memInUse); 0 when there is none, or when the heap took its
// contents (that entry is dropped).
HGLOBAL FSCacheTake(FSSession* s, uint32_t pos, uint32_t bytes, uint8_t cls);

// True when an entry's extent starts at pos.
bool FSCacheHolds(const FSSession* s, uint32_t pos);

// Drops every entry whose bytes overlap [pos, pos + n): those bytes of the file are about to
// change or were handed out again.
void FSCacheDropRange(FSSession* s, uint32_t pos, uint32_t n);

// Frees every kept block and the bookkeeping. The session's file or its extents are gone.
void FSCacheRelease(FSSession* s);

// How many blocks the cache holds, and how many it handed back since it was made.
struct FSCacheCounts {
    uint32_t kept;
    uint32_t taken;
};
FSCacheCounts FSCacheCount(const FSSession* s);

// ---- page-cache hints ------------------------------------------------------------------------

// The index page at slot was locked (the next attach is most likely of one of its references).
void FSCacheNoteIndex(FSSession* s, uint16_t slot);
// The index page last noted; FS_NO_SLOT when none.
uint16_t FSCacheLastIndex(const FSSession* s);
// Slot now holds the page of record pos of the index page at parent.
void FSCacheNoteAttach(FSSession* s, uint16_t slot, uint16_t parent, uint16_t pos);
// The index page and record position noted for slot by its attach; false when slot was not the
// last page attached from an index page.
bool FSCacheParentOf(const FSSession* s, uint16_t slot, uint16_t* parent, uint16_t* pos);
// True when an extent at pos follows the last extent read from the file.
bool FSCacheSequential(const FSSession* s, uint32_t pos);
// The file was read up to end (rounded to the allocation granule).
void FSCacheNoteRead(FSSession* s, uint32_t end);
// The record of the index page at parent up to which (exclusive) the extents of its references
// were announced to the platform; 0 when none were, or last for another index page. Only a
// hint: a reference that changed since is at worst announced twice or not at all.
uint16_t FSCacheAnnounced(const FSSession* s, uint16_t parent);
void FSCacheNoteAnnounced(FSSession* s, uint16_t parent, uint16_t through);
// The record of the index page at parent right behind the pages last read in from it (the page
// and the run read with it); 0 when none, or when pages were last read in from another one.
uint16_t FSCacheReadNext(const FSSession* s, uint16_t parent);
void FSCacheNoteReadNext(FSSession* s, uint16_t parent, uint16_t next);
// The page table's free-slot hint: every slot below it is in use (0 without a cache).
uint16_t FSCacheSlotHint(const FSSession* s);
void FSCacheSetSlotHint(FSSession* s, uint16_t slot);
// Slot was freed: the hint goes down to it.
void FSCacheLowerSlotHint(FSSession* s, uint16_t slot);
// A buffer of at least bytes (at most 64 KiB) that the session keeps for the padding between
// the extents of a run read at once (the rest of an allocation granule); null when there is no
// memory for it.
uint8_t* FSCacheBuffer(FSSession* s, uint32_t bytes);

#endif  // VEDIZ32_STORE_EXTENT_CACHE_H
