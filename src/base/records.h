// records.h - the records every unit of VEDIZ32 shares.
//
// Stored records are packed and little-endian, byte for byte what the file holds:
//
//   FSPageRef (10)             FSFreeEntry (10)          FSTableDesc (16)
//   0 u8  refFlags             0 u16 owners              0  FSPageRef rootRef
//   1 u8  pageClass            2 u32 offset              10 u16 descFlags
//   2 u16 diskCount            6 u32 length              12 u32 lockChain (run-time)
//   4 u32 filePos
//   8 u16 slot
//
// FSSession is the 154-byte file header followed by a run-time tail. The header image is what
// every header write stores at offset 0; its run-time fields are stale in the file. Fields that
// hold an address live in the tail as native pointers, and their 32-bit slots in the image
// (fileSpec32, classDir32, pageTableLocked32) stay 0 in memory and in the file. Movable-block
// handles (freeMap, pageTable) are 32-bit and stay in the image.
//
// Invariants:
//  1. FSSession and FSLock begin alike: a 32-bit word at 0, status at 4, signature at 6, flags
//     at 8, so the status and flag readers accept either handle (FSHandleHead).
//  2. A live session or lock has signature FS_SIGNATURE; a freed one is all zero. The signature
//     is no check of a handle: handles are checked against their pools (record_pool.h).
//  3. FSPageDesc's first 8 bytes mirror an FSPageRef's and are copied to and from it.
#ifndef VEDIZ32_BASE_RECORDS_H
#define VEDIZ32_BASE_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "vediz32.h"

// ---- constants ------------------------------------------------------------------------------

inline constexpr uint16_t FS_SIGNATURE = 0x99FF;          // a live handle / a native header
inline constexpr uint16_t FS_SIGNATURE_FOREIGN = 0xFF99;  // a header of the other byte order
inline constexpr uint16_t FS_FORMAT_VERSION = 0x0209;
inline constexpr uint16_t FS_NO_TID = 0xFFFF;
inline constexpr uint16_t FS_NO_SLOT = 0xFFFF;
inline constexpr uint16_t FS_HEADER_BYTES = 154;

// Session flags (FSSession.flags).
inline constexpr uint16_t FSS_CLOSED = 0x0001;
inline constexpr uint16_t FSS_DIRTIED = 0x0002;
inline constexpr uint16_t FSS_DISKFULL = 0x0004;
inline constexpr uint16_t FSS_APPDIRTY = 0x0020;
inline constexpr uint16_t FSS_FATAL = 0x0040;

// States, in FSSession.states and as owners of extents.
inline constexpr uint16_t ST_WORKING = 0x0001;
inline constexpr uint16_t ST_COMMITTED = 0x0002;
inline constexpr uint16_t ST_SAVED = 0x0004;

// FSPageRef.refFlags.
inline constexpr uint8_t REF_RESIDENT = 0x01;
inline constexpr uint8_t REF_COPIED = 0x02;

// FSPageDesc.state.
inline constexpr uint8_t PD_INUSE = 0x01;
inline constexpr uint8_t PD_HASBLOCK = 0x02;
inline constexpr uint8_t PD_DIRTY = 0x04;
inline constexpr uint8_t PD_INLRU = 0x08;
inline constexpr uint8_t PD_DISCARDABLE = 0x10;
// Run-time only: the page was written since the last flush that succeeded, so its memory is kept
// (never discardable, never detached) until a flush covers the write or a failed one sends the
// page to the file again (store/page_cache.h, FSSettlePages).
inline constexpr uint8_t PD_UNFLUSHED = 0x20;
// Run-time only: the clean block of a written page that is kept only until its write is durable.
// It does not count in memInUse (the budget sees it released) but in asideBytes, and the heap
// may not take it (block_memory.h, FSBlockSetAside).
inline constexpr uint8_t PD_ASIDE = 0x40;

// FSTableDesc.descFlags (the high byte holds the class).
inline constexpr uint16_t TD_INUSE = 0x0001;
inline constexpr uint16_t TD_INDEXED = 0x0002;

// Lock flags (FSLock.flags).
inline constexpr uint16_t FSL_HELD = 0x0001;
inline constexpr uint16_t FSL_DIRTY = 0x0002;
inline constexpr uint16_t FSL_WRITE = 0x0004;
inline constexpr uint16_t FSL_RIDS = 0x0008;
inline constexpr uint16_t FSL_FLAT = 0x0010;
inline constexpr uint16_t FSL_CHANGED = 0x0040;

// Reserved classes.
inline constexpr uint8_t FS_CLASS_MASTER = 0;
inline constexpr uint8_t FS_CLASS_INDEX = 1;

// ---- stored records -------------------------------------------------------------------------

#pragma pack(push, 1)

struct FSPageRef {
    uint8_t refFlags;
    uint8_t pageClass;
    uint16_t diskCount;
    uint32_t filePos;
    uint16_t slot;
};

struct FSFreeEntry {
    uint16_t owners;
    uint32_t offset;
    uint32_t length;
};

struct FSTableDesc {
    FSPageRef rootRef;
    uint16_t descFlags;
    uint32_t lockChain;
};

// One page-table slot; run-time only.
struct FSPageDesc {
    uint8_t refFlags;  // bits 2..7: pinCount
    uint8_t pageClass;
    uint16_t diskCount;
    uint32_t filePos;
    uint8_t state;
    uint8_t lockCount;
    uint32_t block;
    uint16_t count;
    uint16_t lruNext;
    uint16_t lruPrev;
};

#pragma pack(pop)

static_assert(sizeof(FSPageRef) == 10);
static_assert(offsetof(FSPageRef, refFlags) == 0);
static_assert(offsetof(FSPageRef, pageClass) == 1);
static_assert(offsetof(FSPageRef, diskCount) == 2);
static_assert(offsetof(FSPageRef, filePos) == 4);
static_assert(offsetof(FSPageRef, slot) == 8);

static_assert(sizeof(FSFreeEntry) == 10);
static_assert(offsetof(FSFreeEntry, owners) == 0);
static_assert(offsetof(FSFreeEntry, offset) == 2);
static_assert(offsetof(FSFreeEntry, length) == 6);

static_assert(sizeof(FSTableDesc) == 16);
static_assert(offsetof(FSTableDesc, rootRef) == 0);
static_assert(offsetof(FSTableDesc, descFlags) == 10);
static_assert(offsetof(FSTableDesc, lockChain) == 12);

static_assert(sizeof(FSPageDesc) == 20);
static_assert(offsetof(FSPageDesc, refFlags) == 0);
static_assert(offsetof(FSPageDesc, pageClass) == 1);
static_assert(offsetof(FSPageDesc, diskCount) == 2);
static_assert(offsetof(FSPageDesc, filePos) == 4);
static_assert(offsetof(FSPageDesc, state) == 8);
static_assert(offsetof(FSPageDesc, lockCount) == 9);
static_assert(offsetof(FSPageDesc, block) == 10);
static_assert(offsetof(FSPageDesc, count) == 14);
static_assert(offsetof(FSPageDesc, lruNext) == 16);
static_assert(offsetof(FSPageDesc, lruPrev) == 18);

static_assert(sizeof(FSClassEntry) == 14);
static_assert(offsetof(FSClassEntry, classFlags) == 0);
static_assert(offsetof(FSClassEntry, shrinkShift) == 2);
static_assert(offsetof(FSClassEntry, growShift) == 3);
static_assert(offsetof(FSClassEntry, recordSize) == 4);
static_assert(offsetof(FSClassEntry, pageCapacity) == 6);
static_assert(offsetof(FSClassEntry, mergeThreshold) == 8);
static_assert(offsetof(FSClassEntry, nextRid) == 10);

// ---- handles --------------------------------------------------------------------------------

#pragma pack(push, 1)
struct FSHandleHead {
    uint32_t word0;
    uint16_t status;
    uint16_t signature;
    uint16_t flags;
};
#pragma pack(pop)
static_assert(sizeof(FSHandleHead) == 10);

// The in-memory locate aids of a session's index pages (locate_aid.cpp).
struct FSIndexAids;

// The page cache's purge, bound into each session when it is set up: asked to free bytes of
// page memory (0xFFFFFFFF = everything it can). REQUIRES: the page table is locked.
using FSPurgeFn = FSStatus (*)(FSSession* s, uint32_t bytes);

#pragma pack(push, 1)
struct FSSession {
    // ---- the 154-byte header image ----
    uint32_t reserved0;
    uint16_t status;
    uint16_t signature;
    uint16_t flags;
    uint16_t version;
    uint16_t allocShift;
    uint16_t fileGrowShift;
    uint16_t states;
    uint32_t fileSpec32;  // 0: the spec is in fileSpec below
    uint32_t fileEnd;
    uint32_t savedEnd;
    uint32_t committedEnd;
    uint32_t reserved34;
    uint8_t byteOrder;
    uint8_t reserved39[3];
    uint8_t classCount;
    uint8_t reserved43;
    FSPageRef savedRoot;
    FSPageRef committedRoot;
    FSPageRef currentRoot;
    uint8_t reserved74[10];
    uint16_t maxChunk;
    uint32_t classDirOffset;
    uint16_t rootTable;
    uint16_t reserved92;
    uint32_t fileTime;
    uint16_t reserved98[2];
    uint16_t freeMapCount;
    uint32_t freeMapOffset;
    uint16_t fileType;
    uint16_t appVersion;
    uint32_t classDir32;  // 0: the directory is in classDir below
    uint16_t lruHead;
    uint16_t lruTail;
    HGLOBAL freeMap;
    uint16_t reserved124;
    uint16_t freeMapEntries;
    uint32_t reserved128;
    HGLOBAL pageTable;
    uint16_t reserved136;
    uint16_t pageCount;
    uint32_t pageTableLocked32;  // 0: the address is in pageTableLocked below
    uint32_t memInUse;
    uint32_t memBudget;
    uint16_t reserved152;
    // ---- run-time tail ----
    uint8_t tailPad[6];
    VMFileSpec* fileSpec;             // the session's own copy of the file's spec
    FSClassEntry* classDir;           // classCount entries
    FSPageDesc* pageTableLocked;      // the page table while an operation holds it locked
    FSPurgeFn purgePages;             // the page cache's purge; null: nothing to purge
    struct FSExtentCache* extentCache;  // clean blocks of detached pages (extent_cache.h)
    uint32_t pageTableDepth;          // nesting of page-table locks; the block is locked once
    uint32_t callbackDepth;           // callbacks of the caller's running for this session
    uint32_t fullTableBatches;        // batches of slots a full page table has freed
    uint32_t fullTableSpare;          // keeps the fields below aligned
    uint32_t unflushedWrites;         // writes to the file since the last flush that succeeded
    uint32_t fileLength;              // the length growth last gave the file (>= fileEnd), 0: none
    uint16_t storeRefused;            // non-zero: no state may be stored any more (the cause)
    uint8_t writesInDoubt;            // a flush failed with writes behind it (durability.h)
    uint8_t tailEnd;                  // keeps the fields below aligned
    uint32_t freeHint;                // no free entry of the free map lies below this offset
    uint32_t fitHint;                 // no free entry of fitHintBytes or more lies below this
    uint32_t fitHintBytes;            // offset: where the last first-fit scan met its first fit
    FSIndexAids* indexAids;           // the locate aids of index pages; null: none yet
    uint32_t indexEpoch;              // moves on at every change of a page's record count or
                                      // of an index page's slot (locate_aid.cpp)
    uint32_t indexAidBytes;           // memory the locate aids hold, counted in memInUse
    struct FSCallGuard* callGuards;   // the operations whose callbacks run (call_guard.h)
    uint32_t unflushedPages;          // pages marked PD_UNFLUSHED since the last settling
    uint8_t readFailed;               // a page could not be read: no page is read any more
    uint8_t unflushedSpare[3];        // keeps the fields below aligned
    uint32_t asideBytes;              // heap bytes of the blocks set aside (PD_ASIDE)
    uint32_t runNext;                 // where the next extent of the open run goes (free_map.h,
    uint32_t runEnd;                  // FSBeginRun); runEnd 0: no run is open
    uint32_t runSpare;                // keeps the pointer below aligned
    struct FSIdlePages* idlePages;    // the page cache's idle list (idle_pages.h); null: none yet
    FSPageDesc* pageTableHeld;        // the page table while its block stays heap-locked between
                                      // operations (page_table.cpp); null: it is not locked
};
#pragma pack(pop)

static_assert(offsetof(FSSession, reserved0) == 0);
static_assert(offsetof(FSSession, status) == 4);
static_assert(offsetof(FSSession, signature) == 6);
static_assert(offsetof(FSSession, flags) == 8);
static_assert(offsetof(FSSession, version) == 10);
static_assert(offsetof(FSSession, allocShift) == 12);
static_assert(offsetof(FSSession, fileGrowShift) == 14);
static_assert(offsetof(FSSession, states) == 16);
static_assert(offsetof(FSSession, fileSpec32) == 18);
static_assert(offsetof(FSSession, fileEnd) == 22);
static_assert(offsetof(FSSession, savedEnd) == 26);
static_assert(offsetof(FSSession, committedEnd) == 30);
static_assert(offsetof(FSSession, reserved34) == 34);
static_assert(offsetof(FSSession, byteOrder) == 38);
static_assert(offsetof(FSSession, reserved39) == 39);
static_assert(offsetof(FSSession, classCount) == 42);
static_assert(offsetof(FSSession, reserved43) == 43);
static_assert(offsetof(FSSession, savedRoot) == 44);
static_assert(offsetof(FSSession, committedRoot) == 54);
static_assert(offsetof(FSSession, currentRoot) == 64);
static_assert(offsetof(FSSession, reserved74) == 74);
static_assert(offsetof(FSSession, maxChunk) == 84);
static_assert(offsetof(FSSession, classDirOffset) == 86);
static_assert(offsetof(FSSession, rootTable) == 90);
static_assert(offsetof(FSSession, reserved92) == 92);
static_assert(offsetof(FSSession, fileTime) == 94);
static_assert(offsetof(FSSession, reserved98) == 98);
static_assert(offsetof(FSSession, freeMapCount) == 102);
static_assert(offsetof(FSSession, freeMapOffset) == 104);
static_assert(offsetof(FSSession, fileType) == 108);
static_assert(offsetof(FSSession, appVersion) == 110);
static_assert(offsetof(FSSession, classDir32) == 112);
static_assert(offsetof(FSSession, lruHead) == 116);
static_assert(offsetof(FSSession, lruTail) == 118);
static_assert(offsetof(FSSession, freeMap) == 120);
static_assert(offsetof(FSSession, reserved124) == 124);
static_assert(offsetof(FSSession, freeMapEntries) == 126);
static_assert(offsetof(FSSession, reserved128) == 128);
static_assert(offsetof(FSSession, pageTable) == 132);
static_assert(offsetof(FSSession, reserved136) == 136);
static_assert(offsetof(FSSession, pageCount) == 138);
static_assert(offsetof(FSSession, pageTableLocked32) == 140);
static_assert(offsetof(FSSession, memInUse) == 144);
static_assert(offsetof(FSSession, memBudget) == 148);
static_assert(offsetof(FSSession, reserved152) == 152);
static_assert(offsetof(FSSession, tailPad) == FS_HEADER_BYTES);
static_assert(offsetof(FSSession, fileSpec) == 160);
static_assert(sizeof(FSSession) % alignof(void*) == 0, "pool records stay aligned");

// The lock record of one check-out; run-time only, natural alignment. `next` is the lock id of
// the next lock of the table's chain (0 = end), never a pointer.
struct FSLock {
    uint32_t next;
    uint16_t status;
    uint16_t signature;
    uint16_t flags;
    FSSession* session;
    uint16_t tid;
    uint8_t tableClass;
    void* chunkStart;
    void* current;
    void* chunkEnd;
    uint32_t chunkFirstRix;
    uint16_t chunkPage;
    uint16_t rootPage;
    uint32_t recordCount;
    uint16_t recordSize;
    uint16_t mode;
};

static_assert(offsetof(FSLock, next) == 0);
static_assert(offsetof(FSLock, status) == offsetof(FSHandleHead, status));
static_assert(offsetof(FSLock, signature) == offsetof(FSHandleHead, signature));
static_assert(offsetof(FSLock, flags) == offsetof(FSHandleHead, flags));

// ---- small helpers --------------------------------------------------------------------------

// Marks the session changed by its caller, as FSDirtyFile does.
inline void FSMarkDirty(FSSession* s) { s->flags |= FSS_APPDIRTY | FSS_DIRTIED; }

#endif  // VEDIZ32_BASE_RECORDS_H
