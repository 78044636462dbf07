// page_cache.h - the page table and the page cache.
//
// Operations, by group:
//   the page table   FSLockPageTable, FSUnlockPageTable, FSLetGoPageTable, FSPageDescAt,
//                    FSGrowPageTable, FSFindFreeSlot
//   attaching        FSAttachPage, FSDetachPage, FSDetachIdlePages, FSPinPage
//   locking pages    FSLockPage, FSUnlockPage (they lock the page table themselves),
//                    FSLockPageLocked, FSUnlockPageLocked (REQUIRES: the page table is locked),
//                    FSPageRecCount
//   reading/writing  FSPageIn, FSPageOut, FSPurgePages, FSWriteAllPages, FSStoredRef,
//                    BKFlush (exported)
//   durability       FSSettlePages, FSFlushPages
//
// The page table, attaching, pins, locking and reading pages in are page_table.cpp's; writing
// pages out, purges and settling written pages are page_out.cpp's (page_cache_internal.h holds
// what the two share).
//
// A page is named by its slot (u16) while attached. Descriptor addresses are valid only while the
// page table stays locked: attaching may grow and move it.
#ifndef VEDIZ32_STORE_PAGE_CACHE_H
#define VEDIZ32_STORE_PAGE_CACHE_H

#include <cstdint>

#include "base/records.h"

// Most descriptors of a page table: every slot the 16-bit slot word can name, short of FS_NO_SLOT
// (0xFFFF) and FS_NO_DESC's neighbour, so that a table of 6,144 pages, or several, stays
// attached whenever the memory budget allows. The table lives in memory only (20 bytes a slot,
// counted in memInUse); no stored reference carries a slot.
inline constexpr uint16_t FS_MAX_PAGES = 65534;
// Descriptors added at a time, at least: the table grows by a quarter of its size, so that a
// table of many slots is copied a bounded number of times.
inline constexpr uint16_t FS_PAGE_TABLE_STEP = 16;
// The number of slots the page tables of this process may grow to: FS_MAX_PAGES unless lowered
// by FSSetPageSlotLimit.
uint16_t FSPageSlotLimit();
// Lowers (or, with 0, restores) the slot limit of every page table in the process, for tests
// that work a table with more pages than the page table has slots through a small fixture. A
// table that holds more slots already keeps them, and counts as full.
void FSSetPageSlotLimit(uint16_t slots);
// The largest pin count of a page.
inline constexpr uint8_t FS_MAX_PINS = 63;

// Locks the page table and sets s->pageTableLocked; nests. The block is heap-locked at the
// first lock and stays so between operations (s->pageTableHeld) until FSLetGoPageTable, so
// that the many short locks of one record operation cost no call of the memory layer.
// FSE_PAGETABLE when it cannot be locked.
[[nodiscard]] FSStatus FSLockPageTable(FSSession* s);
// Undoes one FSLockPageTable; the last one clears s->pageTableLocked (the block stays
// heap-locked).
void FSUnlockPageTable(FSSession* s);
// Heap-unlocks a page table block held between operations, before the block is re-sized,
// freed or replaced. REQUIRES: the page table is not locked (pageTableDepth is 0).
void FSLetGoPageTable(FSSession* s);
// The descriptor of slot. REQUIRES: the page table is locked; slot < pageCount.
inline FSPageDesc* FSPageDescAt(FSSession* s, uint16_t slot) { return s->pageTableLocked + slot; }

// The record size, class flags and granules of a page's class, from the class directory.
const FSClassEntry* FSPageClass(const FSSession* s, const FSPageDesc* d);

// Gives the referenced page a slot (nothing to do when it is resident already). The reference
// may come from a file: FSE_NOTDOC for a class outside the directory, records of a class without
// size, more than maxChunk bytes, an extent past fileEnd, or a resident slot outside the table.
// FSE_PAGETABLE when the table is full and locked by the caller (it cannot grow then); FSE_LIMIT
// when all FSPageSlotLimit() slots stay in use after idle data pages were detached and a full purge.
// Attaching to a full table frees a batch of slots: it detaches idle data pages and, when too
// few are idle, writes the least recently queued changed data pages (FS_DETACH_BATCH at most)
// and detaches them; a caller holding an unlocked data page's slot pins it first.
[[nodiscard]] FSStatus FSAttachPage(FSSession* s, FSPageRef* ref, uint16_t* slot);
// Copies the descriptor's reference part into ref (when given) as a detached reference, then
// frees the slot. REQUIRES: the page table is locked; the page's block was freed or let go.
void FSDetachPage(FSSession* s, FSPageDesc* d, FSPageRef* ref);
// Data pages detached (and changed data pages written) at a time when the page table is full.
inline constexpr uint16_t FS_DETACH_BATCH = 128;

// Detaches up to want idle data pages (clean, unlocked, unpinned, not queued) from the resident
// index pages that name them: each index record takes its page's reference back, and an index
// page whose records changed becomes dirty. The index pages themselves stay as they are, locked
// or not. The pages are taken from the idle list (idle_pages.h), those idle longest first, so a
// call costs what it detaches, not a search of the table; the table is searched only for idle
// pages the list could not place under an index page (or when its memory could not be had).
// Gives the number of slots freed. REQUIRES: the page table is locked.
uint16_t FSDetachIdlePages(FSSession* s, uint16_t want);
// Adds delta to the page's pin count: FSE_LIMIT past FS_MAX_PINS, FSE_BADARG below 0 or for a
// slot that holds no page (the count is left as it was); FSE_PAGETABLE when the table cannot be
// locked.
[[nodiscard]] FSStatus FSPinPage(FSSession* s, uint16_t slot, int16_t delta);
// The pin count of a descriptor.
inline uint8_t FSPinCount(const FSPageDesc* d) { return static_cast<uint8_t>(d->refFlags >> 2); }

// Locks the page (reading it in when needed) and gives the address of its records (null on
// failure). FSE_BADARG for a slot not below pageCount, FSE_LIMIT at 255 locks, FSE_EMPTYPAGE
// for a page without records, FSE_READFAIL once a read has failed.
[[nodiscard]] FSStatus FSLockPage(FSSession* s, uint16_t slot, void** address);
// Undoes one lock, marking the page changed when dirty; FSE_NOCHUNK when it is not locked.
[[nodiscard]] FSStatus FSUnlockPage(FSSession* s, uint16_t slot, bool dirty);
// REQUIRES: the page table is locked.
[[nodiscard]] FSStatus FSLockPageLocked(FSSession* s, uint16_t slot, void** address);
// REQUIRES: the page table is locked.
[[nodiscard]] FSStatus FSUnlockPageLocked(FSSession* s, uint16_t slot);
// The live record count of a page; 0 when the page table cannot be locked.
uint16_t FSPageRecCount(FSSession* s, uint16_t slot);

// Reads the page into a new locked block (or zero-fills it when it has no extent).
// REQUIRES: the page table is locked.
[[nodiscard]] FSStatus FSPageIn(FSSession* s, FSPageDesc* d, void** address);
// Writes the page if it is dirty (children first for pages of references) and releases its
// memory once a flush has made the writes durable; *wanted goes down by the bytes released.
// REQUIRES: the page table is locked.
[[nodiscard]] FSStatus FSPageOut(FSSession* s, uint16_t slot, uint32_t* wanted);
// Pages out queued pages from the LRU head until wanted bytes are released. The written pages
// let their memory go only after a flush has made their writes durable: their blocks are set
// aside meanwhile, and the purge syncs before a page of references detaches children whose
// writes are not yet durable, and at its end once the blocks set aside pass FSAsideAllowance
// (or whatever they are, when wanted is FS_PURGE_ALL).
// It gives the status of a failed flush (the pages are then changed and queued again, with
// all their memory).
// REQUIRES: the page table is locked.
[[nodiscard]] FSStatus FSPurgePages(FSSession* s, uint32_t wanted);

// Writes every queued dirty page (children before the pages that name them) to a new extent and
// keeps every page attached: written data pages stay as clean cached pages, pages of references
// stay queued with their resident children. Gives the first failure (the pages that failed stay
// dirty and queued). REQUIRES: the page table is locked.
[[nodiscard]] FSStatus FSWriteAllPages(FSSession* s);
// The stored form of ref: a resident reference gives its page's disk part, without resident
// bit or slot; a detached one is given as it is. REQUIRES: the page table is locked.
FSPageRef FSStoredRef(FSSession* s, const FSPageRef* ref);

// How many bytes of written pages a session may hold set aside (PD_ASIDE) beyond its budget
// before a purge syncs to let them go. The share: half the budget or an eighth of the file,
// whichever is more, at most 16 MiB (16 MiB without a budget). For a file of more than 32 MiB
// the allowance is larger while the heap's cache of discardable blocks has room under its
// discard cap, since the blocks join that cache once synced anyway: as much as that room, up
// to half the file (FS_ASIDE_ROOM_FILE_SHARE). So a purge syncs once for many pages, never
// once a page; a large file far over its budget syncs each time it has written about half its
// size while the cache has room, about an eighth once it is full; and a session's memory stays
// bounded by its budget, the heap's discard cap and the share. (Sessions at work at the same
// time see the same room: each may fill it.)
inline constexpr uint32_t FS_ASIDE_BUDGET_SHARE = 2;
inline constexpr uint32_t FS_ASIDE_FILE_SHARE = 8;
inline constexpr uint32_t FS_ASIDE_MAX = 16u << 20;
inline constexpr uint32_t FS_ASIDE_ROOM_FILE_SHARE = 2;
uint32_t FSAsideAllowance(const FSSession* s);

// Ends the PD_UNFLUSHED mark of written pages once the durability gate has a verdict on their
// writes: after a flush that succeeded they are surrendered as the write would have left them;
// when a flush failed with writes behind it (writesInDoubt) each goes back to changed and
// queued, its new extent released, so that the next commit or purge writes it to a new place.
// Does nothing while writes wait for a flush. Locks the page table itself (it nests).
void FSSettlePages(FSSession* s);
// Flushes the session's file and settles the written pages by its result; gives the flush's
// status (FSE_PAGETABLE when the page table cannot be locked).
[[nodiscard]] FSStatus FSFlushPages(FSSession* s);

// Adds descriptors to the page table; leaves it locked on success with *first the first new slot.
// REQUIRES: the page table is not locked (FSE_PAGETABLE otherwise: a locked table never moves).
[[nodiscard]] FSStatus FSGrowPageTable(FSSession* s, uint16_t* first);
// The lowest free slot below count, or count when none is free.
uint16_t FSFindFreeSlot(uint16_t count, const FSPageDesc* table);

#endif  // VEDIZ32_STORE_PAGE_CACHE_H
