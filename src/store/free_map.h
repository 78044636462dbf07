// free_map.h - file space: extents in 64-byte granules and the free map of their owners.
//
// Operations, by group:
//   extents          FSAllocExtent, FSFreeExtent, FSExtendFile
//   the map          FSMapInsert, FSRetagFreeMap
//   state changes    FSWriteFreeMap (commit, save, open of a stored state, reverting close)
//   durability       FSFileWrite, FSFileWriteGather, FSFileFlush, FSHeaderDurable, FSStoreRefused,
//                    FSRefuseStores
//
// Every extent is either recorded in the map with the set of states that own it (none = free),
// or not recorded, and then owned by exactly the states of FSSession.states.
//
// Durability. A status of 0 from a state change means that what its header names is durable,
// and no failure may put a state that a header on disk names at risk:
//  - Every write to the file goes through FSFileWrite and every flush through FSFileFlush; a
//    header that switches states is written only after a flush that succeeded, and the flush
//    after it is part of the operation (its failure is the operation's failure).
//  - An extent that loses the last of its stored owners (committed or saved) is held, not freed:
//    a header that may still be on disk names it. Held extents are never handed out; they become
//    free when a later header write has been flushed (FSHeaderDurable).
//  - After a failed flush the writes made since the last good flush count as possibly lost (the
//    kernel may have dropped them, and a later flush that succeeds proves nothing about them).
//    Nothing written then can be named by a header again, so the session refuses every later
//    commit and save with the flush's status, and close writes nothing: the file keeps the last
//    header that was made durable.
#ifndef VEDIZ32_STORE_FREE_MAP_H
#define VEDIZ32_STORE_FREE_MAP_H

#include <cstdint>

#include "base/records.h"

struct VMWritePart;  // zovir32/vm_table.h

// Most entries of the map, so that it fits one extent of 61440 bytes.
inline constexpr uint16_t FS_MAP_MAX_ENTRIES = 6144;

// The owners of a held extent: free for the states in memory, but named by a header that may
// still be on disk. It is stored as free (0), since the header that stores it names it no more.
inline constexpr uint16_t FS_OWNER_HELD = 0x8000;

// The arguments of FSWriteFreeMap for each change of states.
struct FSStateChange {
    uint16_t clear;
    uint16_t test;
    uint16_t set;
    bool truncate;
};
inline constexpr FSStateChange FS_CHANGE_COMMIT = {ST_COMMITTED, ST_WORKING, ST_COMMITTED, false};
inline constexpr FSStateChange FS_CHANGE_SAVE = {ST_COMMITTED | ST_SAVED, ST_WORKING, ST_SAVED,
                                                 false};
inline constexpr FSStateChange FS_CHANGE_OPEN_SAVED = {ST_COMMITTED, ST_SAVED, ST_WORKING, false};
inline constexpr FSStateChange FS_CHANGE_OPEN_COMMITTED = {0, ST_COMMITTED, ST_WORKING, false};
inline constexpr FSStateChange FS_CHANGE_REVERT = {ST_WORKING | ST_COMMITTED, 0, 0, true};

// An extent of size bytes (rounded up to the granule) owned by owners; *offset is 0 on failure
// and for size 0. Lengthens the file when no free entry fits; a failure to lengthen sets
// FSS_DISKFULL and gives the platform's status.
[[nodiscard]] FSStatus FSAllocExtent(FSSession* s, uint16_t size, uint16_t owners,
                                     uint32_t* offset);

// Drops the owner bits of the extent at offset whose size rounds to its recorded length; an
// extent left without owners is merged with free neighbours. A size that does not match the
// recorded extent, or a map that cannot be locked, changes nothing.
void FSFreeExtent(FSSession* s, uint32_t offset, uint16_t size, uint16_t bits);

// Inserts the entry (offset, length, owners) before entry index. FSE_MAPFULL past the limit.
[[nodiscard]] FSStatus FSMapInsert(FSSession* s, uint32_t offset, uint16_t length,
                                   uint16_t owners, uint16_t index);

// Moves fileEnd for an allocation of size bytes: by the granule when *direct (the new space is
// owned by states and not recorded), else by the growth step with the new space recorded free;
// *direct is set when the map cannot take the free entry. The file itself is lengthened only
// when fileEnd passes the room reserved past it, and then with a new reserve that scales with
// the file; a failure to lengthen sets FSS_DISKFULL and gives the platform's status.
[[nodiscard]] FSStatus FSExtendFile(FSSession* s, uint16_t size, int* direct);

// Cuts the room that growth reserved past fileEnd off the file, so that it ends at fileEnd again.
// REQUIRES: no header that may be on disk names space past fileEnd.
[[nodiscard]] FSStatus FSCutReserve(FSSession* s);

// Rewrites every entry's owners for a change of states and normalises the map: entries owned by
// exactly states vanish, adjacent free entries become one. With truncate, free space at the end
// of the file is cut off. FSE_FAIL when the map cannot be locked.
[[nodiscard]] FSStatus FSRetagFreeMap(FSSession* s, uint16_t clear, uint16_t test, uint16_t set,
                                      bool truncate);

// Changes states, retags the map and stores it in a new extent, recording its place in the
// header fields (freeMapOffset, freeMapCount). The new extent is never one that the header still
// on disk names. When the map cannot be stored it is dropped (its free space is forgotten).
void FSWriteFreeMap(FSSession* s, uint16_t clear, uint16_t test, uint16_t set, bool truncate);
inline void FSWriteFreeMap(FSSession* s, const FSStateChange& c) {
    FSWriteFreeMap(s, c.clear, c.test, c.set, c.truncate);
}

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

#endif  // VEDIZ32_STORE_FREE_MAP_H
