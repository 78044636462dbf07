// free_map.h - file space: extents in 64-byte granules and the free map of their owners.
//
// Operations, by group:
//   extents          FSAllocExtent, FSFreeExtent, FSExtendFile
//   runs             FSBeginRun, FSEndRun, FS_RUN_SPACE_FACTOR
//   the map          FSMapInsert, FSRetagFreeMap
//   state changes    FSWriteFreeMap (commit, save, open of a stored state, reverting close),
//                    FSBackUpFreeMap, FSRestoreFreeMap, FSDropFreeMapBackup
//
// Every extent is either recorded in the map with the set of states that own it (none = free),
// or not recorded, and then owned by exactly the states of FSSession.states.
//
// Every write and flush of the session's file goes through the durability gate
// (store/durability.h); an extent that a header possibly on disk still names is held here
// (FS_OWNER_HELD) until that gate says the header after it is durable.
#ifndef VEDIZ32_STORE_FREE_MAP_H
#define VEDIZ32_STORE_FREE_MAP_H

#include <cstdint>

#include "base/records.h"

// Most entries of the map, so that it fits one extent of 61440 bytes.
inline constexpr uint16_t FS_MAP_MAX_ENTRIES = 6144;

// Up to this many entries the map keeps one entry for each extent in use, the form every file
// had before; past it, neighbours owned alike share one entry (FSRetagFreeMap, FSAllocExtent), so
// that a saved state and a working one that differ all over the file no longer fill the map.
inline constexpr uint16_t FS_MAP_JOIN_FROM = FS_MAP_MAX_ENTRIES / 2;

// Most entries of a map that still takes runs (FSBeginRun): three quarters of the limit. Past
// FS_MAP_JOIN_FROM the pages of a state share entries, so what fills the map further is holes, one
// entry each beside the runs around them; first fit fills them, and the last quarter of the map
// stays for the entries a commit adds before the next retag joins them.
inline constexpr uint16_t FS_MAP_RUN_UNTIL = FS_MAP_MAX_ENTRIES / 4 * 3;

// The join threshold of every session in the process: FS_MAP_JOIN_FROM unless a test set another
// with FSSetMapJoinFrom (0 joins from the first entry).
uint16_t FSMapJoinFrom();
void FSSetMapJoinFrom(uint16_t entries);

// The owners of a held extent: free for the states in memory, but named by a header that may
// still be on disk. It is stored as free (0), since the header that stores it names it no more,
// and joined there with the free and held entries it touches.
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

// The most the file may grow to for a run, against the bytes its states own plus the run's:
// 3/2. A run that would take the file past it is not opened, and its extents fill holes.
inline constexpr uint32_t FS_RUN_SPACE_NUM = 3;
inline constexpr uint32_t FS_RUN_SPACE_DEN = 2;

// Opens a run for the allocations of about bytes that follow (a commit's changed pages), so that
// their extents lie one after another and go out in a few gathered writes: the first free entry
// of the map that holds bytes, else the free end of the file lengthened to hold them, as long as
// the file stays within FS_RUN_SPACE_NUM / FS_RUN_SPACE_DEN of the bytes its states own plus
// bytes. While the run is open, FSAllocExtent takes each extent from the front of the free entry
// at the run's next offset; an allocation that does not fit there closes the run and is placed
// first-fit, as every allocation is when no run could be opened (always, once the map holds more
// than FS_MAP_RUN_UNTIL entries). Gives whether a run is open.
// What the run does not use stays free.
bool FSBeginRun(FSSession* s, uint32_t bytes);
// Closes the open run, if any.
inline void FSEndRun(FSSession* s) { s->runNext = s->runEnd = 0; }

// Drops the owner bits of the extent at offset whose size rounds to its recorded length, or that
// lies inside an entry in use that owns some of bits (a run of extents owned alike, which the
// extent is parted out of); an extent left without owners is merged with free neighbours. A size
// that matches neither, a full map, or a map that cannot be locked changes nothing.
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
// exactly states vanish, adjacent free entries become one, and, when more than FSMapJoinFrom()
// entries are left, so do adjacent entries of the same owners (held ones aside). With truncate,
// free space at the end of the file is cut off. FSE_FAIL when the map cannot be locked.
[[nodiscard]] FSStatus FSRetagFreeMap(FSSession* s, uint16_t clear, uint16_t test, uint16_t set,
                                      bool truncate);

// Changes states, retags the map and stores it in a new extent, recording its place in the
// header fields (freeMapOffset, freeMapCount). The stored map is normalised: held entries are
// stored as free and no two stored free entries touch, so freeMapCount may be below
// freeMapEntries. The new extent is never one that the header still on disk names. When the map
// cannot be stored it is dropped (its free space is forgotten). A change that leaves the states
// and every entry as they are, with the map stored just as it is in memory (the open of a file
// saved and closed), stores nothing: the map stays where the header names it.
void FSWriteFreeMap(FSSession* s, uint16_t clear, uint16_t test, uint16_t set, bool truncate);
inline void FSWriteFreeMap(FSSession* s, const FSStateChange& c) {
    FSWriteFreeMap(s, c.clear, c.test, c.set, c.truncate);
}

// The free map and the session fields that describe it, set aside before a state change, so
// that a change that fails before its header write is undone whole: the map, the place of the
// stored map and the file's end come back as the header on disk has them.
struct FSMapBackup {
    HGLOBAL map = 0;  // the map as it was; the session changes a copy meanwhile
    uint16_t entries = 0;
    uint32_t fileEnd = 0;
    uint16_t states = 0;
    uint32_t freeMapOffset = 0;
    uint16_t freeMapCount = 0;
};

// Sets the map aside and gives the session a copy of it to change; the copy counts in memInUse.
// FSE_NOMEM, with nothing changed, when the copy cannot be had.
// REQUIRES: the map is unlocked.
[[nodiscard]] FSStatus FSBackUpFreeMap(FSSession* s, FSMapBackup* backup);
// Puts the map set aside back in place of the changed copy, which goes, with its fields.
void FSRestoreFreeMap(FSSession* s, FSMapBackup* backup);
// Lets the map set aside go: the change stands.
void FSDropFreeMapBackup(FSSession* s, FSMapBackup* backup);

#endif  // VEDIZ32_STORE_FREE_MAP_H
