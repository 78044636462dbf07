// free_map.cpp - file space in granules and the free map of extent owners.
//
// Owns, per session: the free map (s->freeMap, a movable block of FSFreeEntry, freeMapEntries
// of them), the end of the file area (fileEnd), the length growth gave the file (fileLength, a
// run-time field), the set of states that live in the file (states), and the place of the
// stored map (freeMapOffset, freeMapCount).
//
// Invariants:
//  1. Every extent below fileEnd is either recorded in the map with the states that use it
//     (owners 0 = free) or not recorded, and then used by exactly the states in s->states.
//  2. The map is sorted by offset and its entries do not overlap; it never holds more than
//     FS_MAP_MAX_ENTRIES entries, and the block always has room for freeMapEntries of them.
//     After FSRetagFreeMap no two free entries are adjacent, no entry is owned by exactly
//     states, and, when it left more than FSMapJoinFrom() entries, no two entries that touch
//     have the same owners (held ones aside).
// 2a. An entry in use may be a run of extents owned alike, one after another. Up to
//     FSMapJoinFrom() entries the map keeps one entry for each extent, the form older versions
//     read and check; past it a retag joins neighbours owned alike, and an allocation that
//     follows an entry of its owners lengthens it. The stored map keeps them joined, so that a
//     state whose pages differ from another's all over the file (a saved state and a working one
//     after many commits) needs a few entries, not one for each page, and the map does not fill.
//     Freeing an extent parts it out of its entry (a full map leaves it in use instead), in
//     either form.
//  3. Extent lengths are multiples of 1 << allocShift; growth for a recorded allocation is a
//     multiple of 1 << fileGrowShift, the unused rest recorded free.
//  4. A map that came from the file is not trusted: no access reaches past the entries the block
//     holds, a free entry is handed out only when it lies inside the file and above the header,
//     and merges only join entries that really touch.
//  5. The map stored by FSWriteFreeMap is written only over space that was free before the call
//     began, or over new space at the end of the file, so a crash before the next header write
//     leaves every byte that the header on disk names as it was. A change that would store the
//     very entries already stored writes nothing and keeps that map.
//  6. Entries are packed: they are copied in and out whole (Get / Put), never addressed by member.
//  7. An extent that loses the last of its stored owners (ST_COMMITTED, ST_SAVED) is held
//     (owners FS_OWNER_HELD), not freed: a header that may still be on disk names it. A held
//     entry is never handed out, lengthened or joined in memory. It is stored as free, joined
//     with the free and held entries it touches, so that no two stored free entries touch;
//     freeMapCount counts the stored entries, which may be fewer than freeMapEntries.
//     FSHeaderDurable frees every held entry once a later header write has been flushed.
//  8. Every write of the session's file, the stored map's included, goes through the
//     durability gate (store/durability.h).
//  9. The file is at least fileEnd long. Growth lengthens it past fileEnd by a reserve that
//     scales with the file (fileLength records the length it set), and extents up to that length
//     need no further call. The reserve is run-time only: no header and no stored map name it,
//     so a file that a crash left longer opens as it is, and close cuts it (FSCutReserve).
// 10. No free entry of the map lies below s->freeHint (a run-time offset), so the first-fit scan
//     starts there. Every change that can make an entry free lowers it to that entry's offset;
//     a retag, which may free any entry, sets it to 0. A hint below the first free entry only
//     costs a longer scan.
// 11. No free entry of s->fitHintBytes bytes or more lies below s->fitHint (run-time too): the
//     place where the last scan met the first free entry long enough for its request. A scan for
//     at least that many bytes starts there, past the small free pieces that every page-sized
//     allocation would otherwise step over; each scan leaves its own request size and first fit
//     behind. It is lowered and reset with freeHint, and it only skips entries that could not be
//     taken, so first fit picks the same extent as a scan from the start would.
// 12. A run (FSBeginRun, runNext / runEnd, run-time only) only chooses where extents go: each
//     one is still taken from the front of a free, usable entry exactly as first fit takes it,
//     so every rule above holds for it. A run grows the file only while the file stays within
//     FS_RUN_SPACE_NUM / FS_RUN_SPACE_DEN of the bytes its states own plus the run's bytes;
//     past that its extents go to the largest holes, then first-fit. A map of more than
//     FS_MAP_RUN_UNTIL entries takes no run at all. No run is open outside the write of a
//     commit's or save's pages.
//
// Stored map: freeMapCount entries back to back at freeMapOffset, nothing else, sorted by
// offset, and no two free entries touch (invariant 7).
//
//   offset  width  field
//   0       u16    owners   states using the extent, 0 = free
//   2       u32    offset   file offset of the extent
//   6       u32    length   bytes, a multiple of 1 << allocShift
//
// The three states and the changes between them, each made by FSWriteFreeMap (at commit and save,
// at open, and at a close that does not keep the working state):
//
//          FS_CHANGE_COMMIT (commit): committed := working
//       +-------------------------------------------------+
//       |                                                 v
//   +---------+   FS_CHANGE_OPEN_COMMITTED (open)   +-----------+
//   | working |<------------------------------------| committed |
//   +---------+        working := committed         +-----------+
//     |    ^
//     |    |  FS_CHANGE_OPEN_SAVED (open): working := saved, committed dropped
//     |    |
//     |  +-------+
//     +->| saved |  FS_CHANGE_SAVE (save): saved := working, committed dropped
//        +-------+
//
//   FS_CHANGE_REVERT (close without keeping): working and committed dropped, the file cut back
//   to the last extent still in use.
#include "store/free_map.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/block_memory.h"
#include "base/imports.h"
#include "base/status.h"
#include "store/durability.h"
#include "store/extent_cache.h"

namespace {

// The join threshold (FSSetMapJoinFrom); shared by every session of the process.
std::atomic<uint16_t> gJoinFrom{FS_MAP_JOIN_FROM};

constexpr uint32_t kEntryBytes = sizeof(FSFreeEntry);
// The owners that a header stores: an extent that loses the last of them is held.
constexpr uint16_t kStoredOwners = ST_COMMITTED | ST_SAVED;

// The owners an extent keeps after dropping bits: a held mark in place of none when a stored
// state used it.
uint16_t DropOwners(uint16_t owners, uint16_t bits) {
    const uint16_t left = static_cast<uint16_t>(owners & ~bits);
    return left == 0 && (owners & kStoredOwners) ? FS_OWNER_HELD : left;
}
// Granules above 64 KB would exceed any extent; a larger shift from a damaged header is capped.
constexpr uint16_t kMaxShift = 16;

uint32_t RoundUp(uint32_t n, uint16_t shift) {
    const uint32_t mask = (1u << std::min(shift, kMaxShift)) - 1;
    return (n + mask) & ~mask;
}

FSFreeEntry Get(const FSFreeEntry* map, uint32_t i) {
    FSFreeEntry e;
    std::memcpy(&e, map + i, sizeof e);
    return e;
}

void Put(FSFreeEntry* map, uint32_t i, const FSFreeEntry& e) {
    std::memcpy(map + i, &e, sizeof e);
}

uint64_t End(const FSFreeEntry& e) {
    return uint64_t{e.offset} + e.length;
}

// The number of entries the map really holds: freeMapEntries, but never more than the limit or
// than the block has room for. A larger count is lowered for good.
uint16_t MapCount(FSSession* s) {
    uint32_t n = std::min<uint32_t>(s->freeMapEntries, FS_MAP_MAX_ENTRIES);
    const uint32_t room = s->freeMap ? FSVM()->GlobalSize(s->freeMap) / kEntryBytes : 0;
    n = std::min(n, room);
    s->freeMapEntries = static_cast<uint16_t>(n);
    return static_cast<uint16_t>(n);
}

FSFreeEntry* LockMap(FSSession* s) {
    return s->freeMap ? static_cast<FSFreeEntry*>(FSVM()->GlobalLock(s->freeMap)) : nullptr;
}

void UnlockMap(FSSession* s) {
    FSVM()->GlobalUnlock(s->freeMap);
}

// An entry at offset is free now (or may be): the first-fit scan must start at or below it.
void NoteFree(FSSession* s, uint32_t offset) {
    if (offset < s->freeHint) s->freeHint = offset;
    if (offset < s->fitHint) s->fitHint = offset;
}

// The first of the n entries whose offset is at least offset, by halving: the map is sorted.
uint16_t FirstAtOrPast(const FSFreeEntry* map, uint16_t n, uint32_t offset) {
    uint16_t i = 0;
    for (uint16_t count = n; count > 0;) {
        const uint16_t half = static_cast<uint16_t>(count / 2);
        if (Get(map, i + half).offset < offset) {
            i = static_cast<uint16_t>(i + half + 1);
            count = static_cast<uint16_t>(count - half - 1);
        } else {
            count = half;
        }
    }
    return i;
}

// Sets the count to n and fits the block to it. A block that cannot shrink stays larger.
// REQUIRES: the map is unlocked; n <= the entries it holds.
void ShrinkMap(FSSession* s, uint16_t n) {
    HGLOBAL h = s->freeMap;
    if (h != 0 && FSBlockRealloc(s, &h, uint32_t{n} * kEntryBytes) == FSE_OK) s->freeMap = h;
    s->freeMapEntries = n;
}

// Inserts e before entry index and gives the map locked in *locked, so that a caller can finish
// a change that spans two entries under the same lock. On failure the map is as it was and is
// unlocked.
// REQUIRES: the map is unlocked.
FSStatus InsertLocked(FSSession* s, uint16_t index, const FSFreeEntry& e, FSFreeEntry** locked) {
    const uint16_t n = MapCount(s);
    if (n >= FS_MAP_MAX_ENTRIES) return FSE_MAPFULL;
    if (index > n) return FSE_FAIL;
    HGLOBAL h = s->freeMap;
    const FSStatus status = FSBlockRealloc(s, &h, (uint32_t{n} + 1) * kEntryBytes);
    if (status != FSE_OK) return status;
    s->freeMap = h;
    FSFreeEntry* map = LockMap(s);
    if (!map) return FSE_NOLOCK;
    std::memmove(map + index + 1, map + index, (uint32_t{n} - index) * kEntryBytes);
    Put(map, index, e);
    if (e.owners == 0) NoteFree(s, e.offset);
    s->freeMapEntries = static_cast<uint16_t>(n + 1);
    *locked = map;
    return FSE_OK;
}

// A free entry that can hold r bytes and may be handed out: inside the file and above the
// header, so that a damaged map cannot make the library write over the header or past the end.
bool Usable(const FSSession* s, const FSFreeEntry& e, uint32_t r) {
    return e.owners == 0 && e.length >= r && e.offset >= FS_HEADER_BYTES && End(e) <= s->fileEnd;
}

// Whether space at offset with owners can join entry e: e ends there with the same owners, which
// are those of a recorded extent in use (not free, not held), and the joined length still fits.
bool Joins(const FSFreeEntry& e, uint16_t owners, uint32_t offset) {
    return e.owners == owners && owners != 0 && owners != FS_OWNER_HELD && End(e) == offset &&
           e.length <= UINT32_MAX - 0x10000u;
}

// Whether an extent of r bytes at offset may be parted out of entry e to drop bits: e is a
// run of extents owned alike (not free, not held), it holds the whole extent, and it has an
// owner to drop. Any other extent inside an entry is not one this map handed out.
bool Parts(const FSFreeEntry& e, uint32_t offset, uint32_t r, uint16_t bits) {
    return e.owners != 0 && e.owners != FS_OWNER_HELD && (e.owners & bits) != 0 &&
           e.offset <= offset && uint64_t{offset} + r <= End(e);
}

// Cuts entry index at at (inside it) into two entries of its owners, and gives the map locked in
// *locked with the part from at on as entry index + 1. On failure (a full map, no memory) the
// map is as it was and is unlocked.
// REQUIRES: the map is unlocked.
FSStatus SplitAt(FSSession* s, uint16_t index, uint32_t at, FSFreeEntry** locked) {
    FSFreeEntry* map = LockMap(s);
    if (!map) return FSE_NOLOCK;
    FSFreeEntry head = Get(map, index);
    UnlockMap(s);
    const FSFreeEntry tail = {head.owners, at, static_cast<uint32_t>(End(head) - at)};
    const FSStatus st = InsertLocked(s, static_cast<uint16_t>(index + 1u), tail, &map);
    if (st != FSE_OK) return st;
    head.length = at - head.offset;
    Put(map, index, head);
    *locked = map;
    return FSE_OK;
}

// Whether the map, holding n entries, joins neighbours owned alike.
bool Joining(uint16_t n) {
    return n > FSMapJoinFrom();
}

enum class Fit { kTaken, kNone, kMapFailed };

Fit TakeFront(FSSession* s, FSFreeEntry* map, uint16_t i, uint32_t r, uint16_t owners,
              bool direct, uint32_t* out);
// FSExtendFile for sizes of 32 bits.
FSStatus ExtendFile(FSSession* s, uint32_t size, int* direct);

// The first-fit scan of an allocation of r bytes for owners. direct: the allocated part is not
// recorded separately (owners equal states), so a larger entry just loses its front.
Fit TakeFree(FSSession* s, uint32_t r, uint16_t owners, bool direct, uint32_t* out) {
    const uint16_t n = MapCount(s);
    if (n == 0) return Fit::kNone;
    FSFreeEntry* map = LockMap(s);
    if (!map) return Fit::kMapFailed;
    // Below the hint no entry is free; the first free entry met moves the hint up to it. A request
    // at least as large as the last scan's starts where that scan met its first fit, and the first
    // free entry of r bytes or more met, taken or not, becomes the fit hint for r.
    const uint32_t start = r >= s->fitHintBytes ? std::max(s->freeHint, s->fitHint) : s->freeHint;
    // Only a scan from freeHint learns where the first free entry lies.
    const bool fromFreeHint = start == s->freeHint;
    bool freeMet = false;
    bool fitMet = false;
    s->fitHintBytes = r;
    s->fitHint = UINT32_MAX;
    for (uint16_t i = FirstAtOrPast(map, n, start); i < n; ++i) {
        FSFreeEntry e = Get(map, i);
        if (e.owners == 0 && !freeMet) {
            if (fromFreeHint) s->freeHint = e.offset;
            freeMet = true;
        }
        if (e.owners == 0 && e.length >= r && !fitMet) {
            s->fitHint = e.offset;
            fitMet = true;
        }
        if (!Usable(s, e, r)) continue;
        return TakeFront(s, map, i, r, owners, direct, out);
    }
    if (!freeMet && fromFreeHint) s->freeHint = UINT32_MAX;  // no free entry at all
    UnlockMap(s);
    return Fit::kNone;
}

// ---- the stored form ---------------------------------------------------------------------------
//
// A held entry is free for every header but the one on disk, and the map being stored goes with
// a header that names it no more: it is stored as free. Stored, it joins the free and held
// entries that touch it into one free entry, so that no two stored free entries touch, as after a
// retag that holds nothing. The map in memory keeps its held entries apart.

bool StoredFree(const FSFreeEntry& e) {
    return e.owners == 0 || e.owners == FS_OWNER_HELD;
}

// The stored entry that begins with entry *i of the n; *i moves past the entries it covers.
FSFreeEntry StoredEntry(const FSFreeEntry* map, uint16_t n, uint16_t* i) {
    FSFreeEntry e = Get(map, *i);
    ++*i;
    if (!StoredFree(e)) return e;
    e.owners = 0;
    while (*i < n) {
        const FSFreeEntry next = Get(map, *i);
        if (!StoredFree(next) || next.offset != End(e) ||
            uint64_t{e.length} + next.length > UINT32_MAX)
            break;
        e.length += next.length;
        ++*i;
    }
    return e;
}

// The number of entries the stored form of the n entries has.
uint16_t StoredCount(const FSFreeEntry* map, uint16_t n) {
    uint16_t count = 0;
    for (uint16_t i = 0; i < n; ++count) StoredEntry(map, n, &i);
    return count;
}

// How many stored entries taking r bytes from the front of free entry i adds: the part of its
// stored run before it no longer touches it, and an exact fit (which the stored map keeps as an
// entry of its own) also parts it from the run behind it.
uint16_t StoredSplits(const FSFreeEntry* map, uint16_t n, uint16_t i, uint32_t r) {
    const FSFreeEntry e = Get(map, i);
    uint16_t more = 0;
    if (i > 0) {
        const FSFreeEntry prev = Get(map, i - 1u);
        if (StoredFree(prev) && End(prev) == e.offset) ++more;
    }
    if (e.length == r && i + 1u < n) {
        const FSFreeEntry next = Get(map, i + 1u);
        if (StoredFree(next) && next.offset == End(e)) ++more;
    }
    return more;
}

// The allocation of r bytes for owners from the front of entry i of the locked map, which is
// free and usable for r (the scan or the run checked it). Unlocks the map.
Fit TakeFront(FSSession* s, FSFreeEntry* map, uint16_t i, uint32_t r, uint16_t owners,
              bool direct, uint32_t* out) {
    FSFreeEntry e = Get(map, i);
    *out = e.offset;
    if (e.length == r) {
        e.owners = owners;
        Put(map, i, e);
    } else if (direct) {
        e.offset += r;
        e.length -= r;
        Put(map, i, e);
    } else if (i > 0 && Joining(s->freeMapEntries) &&
               Joins(Get(map, i - 1u), owners, e.offset)) {
        // The entry in front ends here with the same owners (the last extent of a run) and the
        // map joins: it takes the allocated part too, and the map needs no entry for it.
        FSFreeEntry prev = Get(map, i - 1u);
        prev.length += r;
        Put(map, i - 1u, prev);
        e.offset += r;
        e.length -= r;
        Put(map, i, e);
    } else {
        // The allocated part goes in front of the free rest. Both entries change under one
        // lock, so a failure leaves the map exactly as it was.
        UnlockMap(s);
        const FSFreeEntry taken = {owners, e.offset, r};
        if (InsertLocked(s, i, taken, &map) != FSE_OK) {
            *out = 0;
            return Fit::kMapFailed;
        }
        e.offset += r;
        e.length -= r;
        Put(map, i + 1, e);
    }
    UnlockMap(s);
    return Fit::kTaken;
}

// The bytes an extent of r at the run's next offset lacks when that offset lies in a free last
// entry that reaches the end of the file but is too short for it; 0 otherwise.
uint32_t TailLack(FSSession* s, uint32_t r) {
    const uint16_t n = MapCount(s);
    const FSFreeEntry* map = n != 0 ? LockMap(s) : nullptr;
    if (!map) return 0;
    const FSFreeEntry last = Get(map, n - 1u);
    UnlockMap(s);
    if (last.owners != 0 || End(last) != s->fileEnd || last.offset > s->runNext ||
        s->runNext >= s->fileEnd || last.offset < FS_HEADER_BYTES)
        return 0;
    const uint32_t have = s->fileEnd - s->runNext;
    return have < r ? r - have : 0;
}

// The allocation of r bytes for owners at the open run's next offset: from the front of the free
// entry that holds it, which is where the run's last extent ended (or, when an extent was freed
// into it since, a little before). kNone when that entry is not free or too short; the caller
// closes the run then.
Fit TakeRun(FSSession* s, uint32_t r, uint16_t owners, bool direct, uint32_t* out) {
    if (s->runNext == s->fileEnd) {
        // The run has reached the end of the file: it grows there, as an allocation that finds
        // no hole grows it (exactly, when the extent needs no entry; else by the growth step,
        // the rest recorded free, for the next extents of the run).
        int grewDirect = direct ? 1 : 0;
        const uint32_t at = s->fileEnd;
        const uint16_t full = s->flags & FSS_DISKFULL;
        if (ExtendFile(s, r, &grewDirect) != FSE_OK) {
            // Holes may still take the extent: the first-fit allocation tells whether the disk
            // is full.
            s->flags = static_cast<uint16_t>((s->flags & ~FSS_DISKFULL) | full);
            return Fit::kNone;
        }
        if (grewDirect) {
            *out = at;
            s->runNext = at + r;
            return Fit::kTaken;
        }
    } else if (const uint32_t lack = TailLack(s, r); lack != 0) {
        // The run has reached the free end of the file, which is too short for the extent: it
        // grows by what it lacks (rounded to the growth step, the rest recorded free).
        int grewDirect = 0;
        const uint16_t full = s->flags & FSS_DISKFULL;
        if (ExtendFile(s, lack, &grewDirect) != FSE_OK || grewDirect) {
            // As above; growth the map could not record is owned by states and takes no run.
            s->flags = static_cast<uint16_t>((s->flags & ~FSS_DISKFULL) | full);
            return Fit::kNone;
        }
    }
    const uint16_t n = MapCount(s);
    if (n == 0) return Fit::kNone;
    FSFreeEntry* map = LockMap(s);
    if (!map) return Fit::kMapFailed;
    // The last entry that starts at or before the run's next offset.
    const uint16_t past = FirstAtOrPast(map, n, s->runNext + 1);
    if (past == 0) {
        UnlockMap(s);
        return Fit::kNone;
    }
    const uint16_t i = static_cast<uint16_t>(past - 1u);
    const FSFreeEntry e = Get(map, i);
    if (!Usable(s, e, r) || End(e) <= s->runNext) {
        UnlockMap(s);
        return Fit::kNone;
    }
    const Fit fit = TakeFront(s, map, i, r, owners, direct, out);
    if (fit == Fit::kTaken) s->runNext = *out + r;
    return fit;
}

// The free ranges of the map when a state change begins. Space in them is named by no state,
// so nothing the header on disk refers to lies there.
struct Range {
    uint32_t offset;
    uint32_t length;
};

struct Snapshot {
    Range* ranges = nullptr;
    uint32_t count = 0;

    bool Contains(uint32_t offset, uint32_t length) const {
        // The last range that starts at or before offset.
        const Range* it = std::upper_bound(
            ranges, ranges + count, offset,
            [](uint32_t value, const Range& range) { return value < range.offset; });
        if (it == ranges) return false;
        --it;
        return uint64_t{offset} + length <= uint64_t{it->offset} + it->length;
    }
};

// An empty snapshot (no memory, no free entries, or a map that cannot be locked) makes the new
// map go to new space at the end of the file.
Snapshot TakeSnapshot(FSSession* s) {
    Snapshot snap;
    const uint16_t n = MapCount(s);
    if (n == 0) return snap;
    FSFreeEntry* map = LockMap(s);
    if (!map) return snap;
    uint32_t free = 0;
    for (uint16_t i = 0; i < n; ++i) free += Get(map, i).owners == 0 ? 1 : 0;
    if (free != 0) snap.ranges = static_cast<Range*>(FSVM()->Alloc(free * sizeof(Range)));
    if (snap.ranges) {
        for (uint16_t i = 0; i < n; ++i) {
            const FSFreeEntry e = Get(map, i);
            if (e.owners == 0) snap.ranges[snap.count++] = Range{e.offset, e.length};
        }
        // Kept sorted for the search even when the map came out of order from a file.
        std::sort(snap.ranges, snap.ranges + snap.count,
                  [](const Range& a, const Range& b) { return a.offset < b.offset; });
    }
    UnlockMap(s);
    return snap;
}

// The extent of the map about to be stored, for *count stored entries: that many entries'
// bytes owned by states, taken first-fit from a free entry that lies inside the snapshot, else
// from new space at the end of the file. The number of entries in memory does not change: an
// exact fit keeps its entry, a larger one loses its front. Taking it may part a stored run
// (StoredSplits) and so add stored entries; an entry is taken only when the stored map still
// fits the extent's granules, and *count then gives the stored entries. With grow false the
// extent must lie in the snapshot (FSE_FAIL when none fits).
FSStatus AllocMapExtent(FSSession* s, uint16_t* count, const Snapshot& snap, bool grow,
                        uint32_t* pos) {
    *pos = 0;
    const uint16_t size = static_cast<uint16_t>(uint32_t{*count} * kEntryBytes);
    const uint32_t r = RoundUp(size, s->allocShift);
    const uint16_t n = MapCount(s);
    if (FSFreeEntry* map = n != 0 && snap.count != 0 ? LockMap(s) : nullptr) {
        for (uint16_t i = 0; i < n; ++i) {
            FSFreeEntry e = Get(map, i);
            if (!Usable(s, e, r) || !snap.Contains(e.offset, r)) continue;
            if (uint64_t{e.offset} + r > s->fileEnd) continue;
            const uint32_t stored = *count + StoredSplits(map, n, i, r);
            if (stored > n || RoundUp(stored * kEntryBytes, s->allocShift) != r) continue;
            *count = static_cast<uint16_t>(stored);
            *pos = e.offset;
            if (e.length == r) {
                e.owners = s->states;
            } else {
                e.offset += r;
                e.length -= r;
            }
            Put(map, i, e);
            UnlockMap(s);
            return FSE_OK;
        }
        UnlockMap(s);
    }
    if (!grow) return FSE_FAIL;
    const uint32_t at = s->fileEnd;
    int direct = 1;
    const FSStatus status = FSExtendFile(s, size, &direct);
    if (status != FSE_OK) return status;
    *pos = at;
    return FSE_OK;
}

// Growth reserves room past the end of the file in steps that scale with the file, so that a
// run of allocations lengthens it once instead of once per extent. The step is bounded both
// ways: small files grow by at least kMinReserve, large ones by at most kMaxReserve.
constexpr uint32_t kMinReserve = 64 * 1024;
constexpr uint32_t kMaxReserve = 16 * 1024 * 1024;
constexpr uint16_t kReserveShift = 16;  // steps are whole multiples of 64 KiB

// Makes the file at least end bytes long. Inside the reserve nothing is done; past it the file
// is lengthened to end plus a step, or, when that fails (a disk too full for the step), to end
// alone, so that the last of a disk is still used. Gives the status of the last attempt.
FSStatus Reserve(FSSession* s, uint32_t end) {
    if (s->fileLength >= end) return FSE_OK;
    const uint32_t step = RoundUp(std::clamp(s->fileEnd / 4, kMinReserve, kMaxReserve),
                                  kReserveShift);
    const uint64_t top = uint64_t{UINT32_MAX} & ~uint64_t{(1u << kReserveShift) - 1};
    const uint32_t target = static_cast<uint32_t>(std::max<uint64_t>(
        end, std::min<uint64_t>(uint64_t{end} + step, top)));
    const VMTable* vm = FSVM();
    FSStatus status = vm->SetLength(s->fileSpec, target);
    uint32_t length = target;
    if (status != FSE_OK && target > end) {
        status = vm->SetLength(s->fileSpec, end);
        length = end;
    }
    if (status == FSE_OK) s->fileLength = length;
    return status;
}

}  // namespace

uint16_t FSMapJoinFrom() {
    return gJoinFrom.load(std::memory_order_relaxed);
}

void FSSetMapJoinFrom(uint16_t entries) {
    gJoinFrom.store(entries, std::memory_order_relaxed);
}

FSStatus FSMapInsert(FSSession* s, uint32_t offset, uint16_t length, uint16_t owners,
                     uint16_t index) {
    FSFreeEntry* map = nullptr;
    const FSStatus status = InsertLocked(s, index, FSFreeEntry{owners, offset, length}, &map);
    if (status == FSE_OK) UnlockMap(s);
    return status;
}

FSStatus FSExtendFile(FSSession* s, uint16_t size, int* direct) {
    return ExtendFile(s, size, direct);
}

namespace {

FSStatus ExtendFile(FSSession* s, uint32_t size, int* direct) {
    uint32_t grow = RoundUp(size, *direct ? s->allocShift : s->fileGrowShift);
    if (grow < size) {
        s->flags |= FSS_DISKFULL;
        return VME_RANGE;
    }
    uint64_t end = uint64_t{s->fileEnd} + grow;
    if (end > UINT32_MAX) {
        s->flags |= FSS_DISKFULL;
        return VME_RANGE;
    }
    const FSStatus status = Reserve(s, static_cast<uint32_t>(end));
    if (status != FSE_OK) {
        s->flags |= FSS_DISKFULL;
        return status;
    }
    if (!*direct) {
        // The new space is free: it lengthens a free last entry that ends at the old end, or
        // becomes a free entry of its own.
        bool recorded = false;
        const uint16_t n = MapCount(s);
        if (n != 0) {
            if (FSFreeEntry* map = LockMap(s)) {
                FSFreeEntry last = Get(map, n - 1u);
                if (last.owners == 0 && End(last) == s->fileEnd) {
                    last.length += grow;
                    Put(map, n - 1u, last);
                    NoteFree(s, last.offset);
                    recorded = true;
                }
                UnlockMap(s);
            }
        }
        FSFreeEntry* map = nullptr;
        if (!recorded && InsertLocked(s, n, FSFreeEntry{0, s->fileEnd, grow}, &map) == FSE_OK) {
            UnlockMap(s);
            recorded = true;
        }
        if (!recorded) {
            // The map cannot take the free space: grow by the allocation alone, unrecorded. The
            // file is long enough already.
            grow = RoundUp(size, s->allocShift);
            end = uint64_t{s->fileEnd} + grow;
            *direct = 1;
        }
    }
    s->fileEnd = static_cast<uint32_t>(end);
    return FSE_OK;
}

}  // namespace

namespace {

// Opens the run on the largest free entry that holds at least least bytes (the first of them
// when several are as large); false when none does.
bool RunInLargest(FSSession* s, uint32_t least) {
    const uint16_t n = MapCount(s);
    FSFreeEntry* map = n != 0 ? LockMap(s) : nullptr;
    if (!map) return false;
    FSFreeEntry best{};
    for (uint16_t i = 0; i < n; ++i) {
        const FSFreeEntry e = Get(map, i);
        if (e.length > best.length && Usable(s, e, least)) best = e;
    }
    UnlockMap(s);
    if (best.length == 0) return false;
    s->runNext = best.offset;
    s->runEnd = static_cast<uint32_t>(End(best));
    return true;
}

}  // namespace

bool FSBeginRun(FSSession* s, uint32_t bytes) {
    FSEndRun(s);
    const uint32_t r = RoundUp(bytes, s->allocShift);
    if (r == 0 || r < bytes) return false;
    const uint16_t n = MapCount(s);
    // A map three quarters full takes no run: the holes a run leaves behind need entries, and a
    // full map forgets free space (counting it as owned from then on), so first fit fills them.
    if (n > FS_MAP_RUN_UNTIL) return false;
    FSFreeEntry* map = n != 0 ? LockMap(s) : nullptr;
    if (n != 0 && !map) return false;
    // The first free entry that holds the run; the free and held bytes on the way.
    uint64_t unowned = 0;
    for (uint16_t i = 0; i < n; ++i) {
        const FSFreeEntry e = Get(map, i);
        if (Usable(s, e, r)) {
            UnlockMap(s);
            s->runNext = e.offset;
            s->runEnd = e.offset + r;
            return true;
        }
        if (e.owners == 0 || e.owners == FS_OWNER_HELD) unowned += e.length;
    }
    // None holds it: the end of the file, within the bound. A free last entry that reaches the
    // end is the run's start, and the file grows by what it lacks.
    FSFreeEntry last{};
    if (n != 0) last = Get(map, n - 1u);
    if (map) UnlockMap(s);
    const bool freeTail = n != 0 && last.owners == 0 && End(last) == s->fileEnd &&
                          last.offset >= FS_HEADER_BYTES;
    const uint64_t owned = s->fileEnd > unowned ? s->fileEnd - unowned : 0;
    const uint32_t have = freeTail ? last.length : 0;
    const uint64_t grown = uint64_t{s->fileEnd} + (r - have);
    if (grown * FS_RUN_SPACE_DEN > (owned + r) * FS_RUN_SPACE_NUM) {
        // Past the bound the holes take the extents, the largest first, so that as many as
        // possible still lie one after another.
        return RunInLargest(s, 2u << std::min<uint16_t>(s->allocShift, kMaxShift));
    }
    // The file grows as the run's extents reach its end (TakeRun).
    const uint32_t start = freeTail ? last.offset : s->fileEnd;
    if (uint64_t{start} + r > UINT32_MAX) return false;
    s->runNext = start;
    s->runEnd = start + r;
    return true;
}

FSStatus FSCutReserve(FSSession* s) {
    if (s->fileLength <= s->fileEnd) return FSE_OK;
    const FSStatus status = FSVM()->SetLength(s->fileSpec, s->fileEnd);
    if (status == FSE_OK) s->fileLength = s->fileEnd;
    return status;
}

FSStatus FSAllocExtent(FSSession* s, uint16_t size, uint16_t owners, uint32_t* offset) {
    *offset = 0;
    if (size == 0) return FSE_OK;
    const uint32_t r = RoundUp(size, s->allocShift);
    bool direct = owners == s->states;
    if (s->runEnd != 0) {
        Fit fit = uint64_t{s->runNext} + r <= s->runEnd
                            ? TakeRun(s, r, owners, direct, offset)
                            : Fit::kNone;
        // The run goes on in the largest hole that holds this extent and another like it;
        // when there is none, the extent is placed first-fit and the run ends.
        const uint32_t two = r > UINT32_MAX / 2 ? r : 2 * r;
        if (fit == Fit::kNone && RunInLargest(s, two)) fit = TakeRun(s, r, owners, direct, offset);
        if (fit == Fit::kTaken) {
            FSCacheDropRange(s, *offset, r);  // space handed out again: its old bytes are gone
            return FSE_OK;
        }
        FSEndRun(s);  // placed first-fit from here on
    }
    // At most: a scan, growth with the new space recorded free, a scan that takes it. Should that
    // second scan not find it, the file grows once more for this allocation alone.
    for (int attempt = 0;; ++attempt) {
        const Fit fit = TakeFree(s, r, owners, direct, offset);
        if (fit == Fit::kTaken) {
            FSCacheDropRange(s, *offset, r);  // space handed out again: its old bytes are gone
            return FSE_OK;
        }
        if (fit == Fit::kMapFailed || attempt > 0) direct = true;
        const uint32_t at = s->fileEnd;
        int grewDirect = direct ? 1 : 0;
        const FSStatus status = FSExtendFile(s, size, &grewDirect);
        if (status != FSE_OK) {
            *offset = 0;
            return status;
        }
        if (grewDirect) {
            *offset = at;
            FSCacheDropRange(s, at, r);
            return FSE_OK;
        }
    }
}

void FSFreeExtent(FSSession* s, uint32_t offset, uint16_t size, uint16_t bits) {
    if (size == 0) return;
    const uint32_t r = RoundUp(size, s->allocShift);
    FSCacheDropRange(s, offset, r);  // no page of the working state is kept there any more
    uint16_t n = MapCount(s);
    FSFreeEntry* map = LockMap(s);
    if (!map) return;

    uint16_t i = FirstAtOrPast(map, n, offset);
    if (i == n || Get(map, i).offset != offset) {
        if (i > 0 && End(Get(map, i - 1u)) > offset) {
            // Inside an entry that begins before it: a run of extents of the same owners joined
            // into one entry. Its part in front of the extent becomes an entry of its own.
            const FSFreeEntry run = Get(map, i - 1u);
            UnlockMap(s);
            if (!Parts(run, offset, r, bits) || SplitAt(s, i - 1u, offset, &map) != FSE_OK) return;
        } else {
            // Not recorded, so owned by states. An extent that would overlap a recorded
            // neighbour or pass the end of the file is not one this map handed out: leave
            // everything alone.
            const bool fits = uint64_t{offset} + r <= s->fileEnd &&
                              (i == n || uint64_t{offset} + r <= Get(map, i).offset);
            UnlockMap(s);
            if (!fits || InsertLocked(s, i, FSFreeEntry{s->states, offset, r}, &map) != FSE_OK)
                return;
        }
        ++n;
    }

    if (Get(map, i).length > r) {
        // The front of a joined run: the rest behind the extent keeps its owners.
        const FSFreeEntry run = Get(map, i);
        UnlockMap(s);
        if (!Parts(run, offset, r, bits) || SplitAt(s, i, offset + r, &map) != FSE_OK) return;
        ++n;
    }

    FSFreeEntry e = Get(map, i);
    if (e.length != r) {
        UnlockMap(s);
        return;
    }
    e.owners = DropOwners(e.owners, bits);
    Put(map, i, e);
    if (e.owners != 0) {
        UnlockMap(s);
        return;
    }
    NoteFree(s, e.offset);

    // Join the free entries that touch it on either side.
    uint16_t first = i;
    uint16_t last = i;
    while (first > 0) {
        const FSFreeEntry prev = Get(map, first - 1u);
        if (prev.owners != 0 || End(prev) != Get(map, first).offset) break;
        --first;
    }
    while (last + 1u < n) {
        const FSFreeEntry next = Get(map, last + 1u);
        if (next.owners != 0 || next.offset != End(Get(map, last))) break;
        ++last;
    }
    FSFreeEntry head = Get(map, first);
    const uint64_t total = End(Get(map, last)) - head.offset;
    if (first == last || total > UINT32_MAX) {
        UnlockMap(s);
        return;
    }
    head.length = static_cast<uint32_t>(total);
    Put(map, first, head);
    NoteFree(s, head.offset);
    std::memmove(map + first + 1, map + last + 1, (uint32_t{n} - last - 1) * kEntryBytes);
    UnlockMap(s);
    ShrinkMap(s, static_cast<uint16_t>(n - (last - first)));
}

FSStatus FSRetagFreeMap(FSSession* s, uint16_t clear, uint16_t test, uint16_t set, bool truncate) {
    const uint16_t n = MapCount(s);
    if (n == 0) return FSE_OK;
    FSFreeEntry* map = LockMap(s);
    if (!map) return FSE_FAIL;
    s->freeHint = 0;  // any entry may come out free
    s->fitHint = 0;

    // Item classes: owned by exactly states (dropped), free (joined into runs), other (kept).
    enum { kOwned = 0, kFree = 1, kOther = 2 };
    // Machine states: 0 and 1 hold no open run; 2 and 3 have a free run open at the cursor.
    // 0: close the run (advance), drop the item    1: drop the item
    // 2: open a run with the item at the cursor    3: add the item to the run at the cursor
    // 4: close the run, keep the item after it     5: keep the item at the cursor
    static constexpr uint8_t kNext[6][3] = {{1, 2, 5}, {1, 2, 5}, {0, 3, 4},
                                            {0, 3, 4}, {1, 2, 5}, {1, 2, 5}};
    uint8_t machine = 0;
    uint16_t cursor = 0;
    uint64_t expected = 0;
    for (uint16_t i = 0; i < n; ++i) {
        FSFreeEntry e = Get(map, i);
        if (e.offset != expected) {
            // Unrecorded space before the entry (or an entry out of order): owned by states. It
            // can only close a run or be dropped; it is never copied.
            machine = kNext[machine][kOwned];
            if (machine == 0) ++cursor;
            expected = e.offset;
        }
        expected += e.length;
        const uint16_t before = e.owners;
        uint16_t owners = static_cast<uint16_t>(before & ~clear);
        if (owners & test) {
            owners = static_cast<uint16_t>(owners | set);
        } else {
            owners = static_cast<uint16_t>(owners & ~set);
        }
        // Space the old states used stays held until the header naming the new states is
        // durable. The reverting close holds nothing: the session ends with it, the only
        // extent it allocates is its map's, which goes into space free before the change, and
        // the file is cut only once the new header is durable.
        if (truncate) {
            owners = static_cast<uint16_t>(owners & ~FS_OWNER_HELD);
        } else if (owners == 0 && (before & kStoredOwners)) {
            owners = FS_OWNER_HELD;
        }
        e.owners = owners;
        const int cls = e.owners == s->states ? kOwned : e.owners == 0 ? kFree : kOther;
        machine = kNext[machine][cls];
        switch (machine) {
            case 0:
                ++cursor;
                break;
            case 1:
                break;
            case 2:
                Put(map, cursor, e);
                break;
            case 3: {
                FSFreeEntry run = Get(map, cursor);
                if (uint64_t{run.length} + e.length <= UINT32_MAX) {
                    run.length += e.length;
                    Put(map, cursor, run);
                } else {
                    // A run too long for one entry (only a damaged map gets here): start anew.
                    Put(map, ++cursor, e);
                    machine = 2;
                }
                break;
            }
            case 4:
                Put(map, ++cursor, e);
                ++cursor;
                break;
            default:
                Put(map, cursor++, e);
                break;
        }
    }
    uint16_t kept = static_cast<uint16_t>(cursor + (machine == 2 || machine == 3 ? 1 : 0));

    // Past the threshold, neighbours owned alike become one entry: the extents of a commit's
    // run, or a state's pages that all lost the same owners, need one entry, not one each. A free
    // of one of them parts it out again (FSFreeExtent).
    if (Joining(kept)) {
        uint16_t joined = 0;
        for (uint16_t i = 0; i < kept; ++i) {
            const FSFreeEntry e = Get(map, i);
            if (joined != 0) {
                FSFreeEntry prev = Get(map, joined - 1u);
                if (Joins(prev, e.owners, e.offset) &&
                    uint64_t{prev.length} + e.length <= UINT32_MAX) {
                    prev.length += e.length;
                    Put(map, joined - 1u, prev);
                    continue;
                }
            }
            if (joined != i) Put(map, joined, e);
            ++joined;
        }
        kept = joined;
    }

    if (truncate && kept != 0) {
        const FSFreeEntry last = Get(map, kept - 1u);
        // Only the logical end moves: the header on disk may still name the space cut off, so
        // the file itself is shortened by the caller once the header naming the new end is
        // durable.
        if (last.owners == 0 && End(last) == s->fileEnd && last.offset >= FS_HEADER_BYTES) {
            s->fileEnd = last.offset;
            --kept;
        }
    }
    UnlockMap(s);
    if (kept < n) ShrinkMap(s, kept);
    return FSE_OK;
}

namespace {

// Writes the stored form of the n entries of the locked map at pos: count entries, held ones as
// free and joined with the free entries they touch (the header that stores the map names them
// no more). A map without held entries goes out in one write. FSE_FAIL when the stored form
// does not have count entries, before anything is written past them.
FSStatus WriteEntries(FSSession* s, uint32_t pos, const FSFreeEntry* map, uint16_t n,
                      uint16_t count) {
    bool held = false;
    for (uint16_t i = 0; i < n && !held; ++i) held = Get(map, i).owners == FS_OWNER_HELD;
    if (!held && count == n) return FSFileWrite(s, pos, uint32_t{n} * kEntryBytes, map);
    constexpr uint16_t kBatch = 400;
    FSFreeEntry batch[kBatch];
    uint16_t written = 0;
    for (uint16_t i = 0; i < n;) {
        uint16_t k = 0;
        while (k < kBatch && i < n) Put(batch, k++, StoredEntry(map, n, &i));
        if (uint32_t{written} + k > count) return FSE_FAIL;
        const FSStatus st = FSFileWrite(s, pos + uint32_t{written} * kEntryBytes,
                                        uint32_t{k} * kEntryBytes, batch);
        if (st != FSE_OK) return st;
        written = static_cast<uint16_t>(written + k);
    }
    return written == count ? FSE_OK : FSE_FAIL;
}

// The number of entries the map's stored form has; false when the map cannot be locked.
bool StoredCountOf(FSSession* s, uint16_t n, uint16_t* count) {
    const FSFreeEntry* map = LockMap(s);
    if (!map) return false;
    *count = StoredCount(map, n);
    UnlockMap(s);
    return true;
}

// Gives entry i the length (beyond the 16 bits FSMapInsert takes).
FSStatus SetLastLength(FSSession* s, uint16_t i, uint32_t length) {
    FSFreeEntry* map = LockMap(s);
    if (!map) return FSE_FAIL;
    FSFreeEntry e = Get(map, i);
    e.length = length;
    Put(map, i, e);
    UnlockMap(s);
    return FSE_OK;
}

// True when the change leaves the states and every entry as they are, and the stored map holds
// just the entries in memory: the map it would store is the one stored. So it is for the open of
// a file that holds no state for the open to drop (a file saved and closed). Held entries, which
// the stored form joins with free ones, and entries the retag would drop or join (free ones that
// touch; past the join threshold, neighbours owned alike) are changes.
bool Unchanged(FSSession* s, uint16_t clear, uint16_t test, uint16_t set) {
    const uint16_t states = static_cast<uint16_t>((s->states & ~clear) | set);
    if (states != s->states) return false;
    const uint16_t n = MapCount(s);
    if (n == 0) return s->freeMapOffset == 0;
    if (s->freeMapOffset == 0 || s->freeMapCount != n) return false;
    const FSFreeEntry* map = LockMap(s);
    if (!map) return false;
    const bool joining = Joining(n);
    bool same = true;
    for (uint16_t i = 0; i < n && same; ++i) {
        const FSFreeEntry e = Get(map, i);
        uint16_t owners = static_cast<uint16_t>(e.owners & ~clear);
        owners = (owners & test) ? static_cast<uint16_t>(owners | set)
                                 : static_cast<uint16_t>(owners & ~set);
        same = owners == e.owners && e.owners != states && e.owners != FS_OWNER_HELD;
        if (same && i > 0) {
            const FSFreeEntry prev = Get(map, i - 1u);
            const bool touch = End(prev) == e.offset;
            same = !(touch && prev.owners == 0 && e.owners == 0) &&
                   !(joining && Joins(prev, e.owners, e.offset));
        }
    }
    UnlockMap(s);
    return same;
}

}  // namespace

void FSWriteFreeMap(FSSession* s, uint16_t clear, uint16_t test, uint16_t set, bool truncate) {
    // A change that changes nothing keeps the stored map where it is, and writes nothing.
    if (!truncate && Unchanged(s, clear, test, set)) return;
    // Taken before any owner changes: only space free now may receive the new map.
    Snapshot snap = TakeSnapshot(s);

    s->states = static_cast<uint16_t>((s->states & ~clear) | set);
    if (s->freeMapOffset != 0) {
        // The previous stored map; a count beyond the limit came from a damaged header and its
        // extent is left in use.
        const uint32_t bytes = uint32_t{s->freeMapCount} * kEntryBytes;
        if (s->freeMapCount <= FS_MAP_MAX_ENTRIES) {
            FSFreeExtent(s, s->freeMapOffset, static_cast<uint16_t>(bytes), s->states);
        }
        s->freeMapCount = 0;
        s->freeMapOffset = 0;
    }

    const uint32_t endBefore = s->fileEnd;
    bool stored = FSRetagFreeMap(s, clear, test, set, truncate) == FSE_OK;
    uint16_t n = stored ? MapCount(s) : 0;
    const bool cut = stored && s->fileEnd < endBefore;
    // The stored map may hold fewer entries than the map in memory: its extent is sized for
    // the stored entries, which freeMapCount counts, so that freeing it later frees all of it.
    uint16_t count = 0;
    if (stored && n != 0) stored = StoredCountOf(s, n, &count);
    if (stored && n != 0) {
        uint32_t pos = 0;
        // After a cut the new end lies inside space the header on disk may still name: the map
        // must then go below it, into space that was free already. When it does not fit there,
        // the cut is given up and the free run at the end comes back.
        FSStatus st = AllocMapExtent(s, &count, snap, !cut, &pos);
        if (st != FSE_OK && cut) {
            const uint32_t cutAt = s->fileEnd;
            s->fileEnd = endBefore;
            st = FSMapInsert(s, cutAt, 0, 0, n);
            if (st == FSE_OK) st = SetLastLength(s, n, endBefore - cutAt);
            if (st == FSE_OK) {
                ++n;
                st = StoredCountOf(s, n, &count) ? FSE_OK : FSE_FAIL;
            }
            if (st == FSE_OK) st = AllocMapExtent(s, &count, snap, true, &pos);
        }
        stored = st == FSE_OK && pos != 0;
        if (stored) {
            const FSFreeEntry* map = LockMap(s);
            stored = map && WriteEntries(s, pos, map, n, count) == FSE_OK;
            if (map) UnlockMap(s);
        }
        if (stored) {
            s->freeMapOffset = pos;
            s->freeMapCount = count;
        }
    }
    FSVM()->Free(snap.ranges);

    if (!stored) {
        // The map cannot be kept: forget its free space rather than store something inconsistent.
        // Every extent then counts as owned by states, so nothing in use is ever handed out.
        ShrinkMap(s, 0);
        s->freeMapOffset = 0;
        s->freeMapCount = 0;
    }
}

// ---- undoing a state change -----------------------------------------------------------------

namespace {

// Frees a block of the map's kind and takes its size off memInUse.
void FreeMapBlock(FSSession* s, HGLOBAL h) {
    if (h == 0) return;
    const uint32_t size = FSVM()->GlobalSize(h);
    s->memInUse = s->memInUse > size ? s->memInUse - size : 0;
    FSVM()->GlobalFree(h);
}

}  // namespace

FSStatus FSBackUpFreeMap(FSSession* s, FSMapBackup* backup) {
    *backup = FSMapBackup{};
    backup->entries = MapCount(s);
    backup->fileEnd = s->fileEnd;
    backup->states = s->states;
    backup->freeMapOffset = s->freeMapOffset;
    backup->freeMapCount = s->freeMapCount;
    if (s->freeMap == 0) return FSE_OK;
    const VMTable* vm = FSVM();
    const uint32_t size = vm->GlobalSize(s->freeMap);
    const HGLOBAL copy = vm->GlobalAlloc(GMEM_MOVEABLE, size == 0 ? 1 : size);
    if (copy == 0) return FSE_NOMEM;
    void* to = vm->GlobalLock(copy);
    const void* from = LockMap(s);
    if (!to || !from) {
        if (to) vm->GlobalUnlock(copy);
        if (from) UnlockMap(s);
        vm->GlobalFree(copy);
        return FSE_NOLOCK;
    }
    std::memcpy(to, from, size);
    vm->GlobalUnlock(copy);
    UnlockMap(s);
    s->memInUse += vm->GlobalSize(copy);
    backup->map = s->freeMap;
    s->freeMap = copy;
    return FSE_OK;
}

void FSRestoreFreeMap(FSSession* s, FSMapBackup* backup) {
    if (backup->map != 0) {
        FreeMapBlock(s, s->freeMap);
        s->freeMap = backup->map;
    }
    s->freeMapEntries = backup->entries;
    s->fileEnd = backup->fileEnd;
    s->states = backup->states;
    s->freeMapOffset = backup->freeMapOffset;
    s->freeMapCount = backup->freeMapCount;
    // The hints described the changed map; from 0 a scan only takes longer.
    s->freeHint = 0;
    s->fitHint = 0;
    *backup = FSMapBackup{};
}

void FSDropFreeMapBackup(FSSession* s, FSMapBackup* backup) {
    FreeMapBlock(s, backup->map);
    *backup = FSMapBackup{};
}
