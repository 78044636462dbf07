// vm_fault.h - a VMTable that forwards to the real one and injects faults, for tests.
//
// It lives only in the test build of the layer (the static zovir32_testing), never in the shipped
// libzovir32.so.
//
// Bind VMFaultTable() as VEDIZ32's import table (FSBindImports) and arm the switches below.
// Every switch counts the calls of one kind from the last VMFaultReset, starting at 1.
//
// Simulated power loss: while tracking is on, the wrapper remembers for every file it wrote
// (by path) the content that the last flush made durable (the content at the moment tracking
// met the file, before its first write, counts as durable) and every write and length change
// since. VMFaultPowerLoss then rewrites each such file as the durable content plus a chosen
// part of the later changes, as a machine that lost power would leave it.
#ifndef ZOVIR32_VM_FAULT_H
#define ZOVIR32_VM_FAULT_H

#include <stdint.h>

#include "zovir32/vm_table.h"

#ifdef __cplusplus
extern "C" {
#endif

enum VMFaultKind {
    VMF_READ = 0,    // Read and ReadScatter (one call each)
    VMF_WRITE,       // Write and WriteGather (one call each)
    VMF_FLUSH,       // Flush
    VMF_SETLENGTH,   // SetLength
    VMF_ALLOC,       // Alloc (fixed memory: a failure gives a null address)
    VMF_OPEN,        // Open
    VMF_CREATE,      // Create, CreatePrivate and CreateBeside
    VMF_COPY,        // CopyFile
    VMF_REALLOC,     // ReAlloc
    VMF_READAHEAD,   // ReadAhead (a hint: its failure must change nothing a caller sees)
    VMF_KIND_COUNT
};

// The wrapper table; it forwards to VMRealTable() until a switch fires.
VM_API const struct VMTable* VMFaultTable(void);

// Disarms every switch, zeroes every counter, stops tracking and forgets what it tracked.
VM_API void VMFaultReset(void);

// The nth call of kind (from 1) fails with status and does nothing; with persistent every later
// call of that kind fails too. n = 0 disarms the kind. Status 99 is a full disk.
VM_API void VMFaultArm(enum VMFaultKind kind, uint32_t nth, uint16_t status, int persistent);

// Calls of kind seen since the last reset, failed ones included.
VM_API uint32_t VMFaultCalls(enum VMFaultKind kind);

// Calls of kind that failed because of a switch since the last reset.
VM_API uint32_t VMFaultFired(enum VMFaultKind kind);

// The machine stops after the nth write: that write and everything before it happened; every
// later write, length change and flush fails with VME_IO and changes nothing. 0 disarms.
VM_API void VMFaultCutWritesAfter(uint32_t n);

// Starts (on != 0) or stops tracking durability for power-loss simulation.
VM_API void VMFaultTrack(int on);

// With on != 0, a flush that fails (by a switch or the write cut) leaves the writes it should
// have made durable in doubt, as a kernel that may or may not have written its dirty pages after
// a failed write-back does: a later flush that succeeds does not make them durable, and a power
// loss keeps them or not like any other change since the last flush (a doubtful write that a
// later durable change overlaps is forgotten). Off after every reset.
VM_API void VMFaultLoseOnFailedFlush(int on);

enum VMLossKeep {
    VML_KEEP_NONE = 0,  // only what the last flush made durable
    VML_KEEP_ALL,       // every change since, as if the power held
    VML_KEEP_PREFIX,    // the first arg changes since the last flush
    VML_KEEP_RANDOM,    // a random subset, drawn from seed arg, applied in order
    VML_KEEP_TORN_LAST  // every change but the last write, which lands only in part: the
                        // whole 512-byte sectors before its middle (none when it lies in one)
};

// Rewrites every tracked file as the power loss leaves it (through the real layer, by path; the
// files must be closed or at least no longer written), then forgets the changes, so that the
// result is the new durable content. Gives 0 or the first failing status.
VM_API uint16_t VMFaultPowerLoss(enum VMLossKeep keep, uint32_t arg);

// Number of changes (writes and length changes) made to tracked files since their last flush.
VM_API uint32_t VMFaultPendingChanges(void);

#ifdef __cplusplus
}
#endif

#endif  // ZOVIR32_VM_FAULT_H
