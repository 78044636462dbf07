// winmem.h - movable memory blocks and the string loader, for the platform layer and tests.
//
// The block functions themselves are declared in zovir32.h for callers. This header adds the
// string loader, the string-table format of a resource module, and the test switches.
#ifndef WINMEM_WINMEM_H
#define WINMEM_WINMEM_H

#include <stdint.h>

#include "zovir32.h"

#ifdef __cplusplus
extern "C" {
#endif

// A resource module's string table: a shared object exporting WM_STRING_TABLE_SYMBOL, an array
// of entries sorted by id, and WM_STRING_COUNT_SYMBOL, the number of entries.
typedef struct WMStringEntry {
    int32_t id;
    const char* text;
} WMStringEntry;
#define WM_STRING_TABLE_SYMBOL "WMStringTable"
#define WM_STRING_COUNT_SYMBOL "WMStringCount"

// Copies string id (compared as a signed 32-bit value) of module's table into buffer, at most
// size - 1 bytes and a terminating zero, and gives the number of bytes copied. 0 when the module
// is 0, the id has no string, buffer is null or size is below 1.
VM_API int LoadStringA(uintptr_t module, uint32_t id, char* buffer, int size);

// Opens (begin != 0) or closes (begin == 0) a window in which freed storage stays pooled for
// the blocks that follow, up to the discard cap, instead of going back to the system once the
// pool passes its idle cap: for a session that frees all its blocks at once. What a window kept
// and no block took is handed back when the next window opens, or by VMSetDiscardCap. Windows
// nest; an end without a begin does nothing.
VM_API void WMKeepIdle(int begin);

// Address of a block that is already locked, without touching its lock count; null for a bad
// handle or a block whose lock count is 0.
VM_API void* WMBlockAddress(HGLOBAL h);

// The bytes of discardable blocks the heap may still take before it discards the oldest: the
// discard cap in force less the unlocked discardable blocks it holds now.
VM_API uint64_t WMDiscardRoom(void);

// ---- test switches ----
// Only in the test build of the layer (the static zovir32_testing); libzovir32.so has none.
// Fail the nth allocation or re-size from now on (GlobalAlloc, and GlobalReAlloc without
// GMEM_MODIFY), counting from 1; with persistent every later one fails too. n = 0 disarms.
VM_API void WMFailNthAlloc(uint32_t n, int persistent);
// Discard every discardable block whose lock count is 0, now.
VM_API void WMDiscardAll(void);
// Number of live handles (discarded blocks included): for leak checks.
VM_API uint32_t WMLiveBlocks(void);
// Total size of the unlocked discardable blocks still in memory.
VM_API uint64_t WMDiscardableBytes(void);
// Sets the bound on the resident bytes of idle pooled storage and gives the previous setting;
// 0 makes it follow the discard cap (a quarter of it, from 1 MiB to 16 MiB), as it does by
// default. The pool is handed back to the system at once if it holds more.
VM_API uint64_t WMSetPoolIdleCap(uint64_t bytes);
// Resident bytes the pool may hold: the touched parts of its idle storage.
VM_API uint64_t WMPoolIdleBytes(void);

#ifdef __cplusplus
}
#endif

#endif  // WINMEM_WINMEM_H
