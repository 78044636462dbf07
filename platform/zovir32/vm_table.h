// vm_table.h - the operations of ZOVIR32 as one table of functions.
//
// VEDIZ32 reaches the platform only through a VMTable: files and specs, fixed memory, time
// stamps, byte swapping, error texts, resource modules, stream registration, and the movable
// memory blocks with the string loader. VMRealTable() is the table bound to this machine;
// VMFaultTable() (vm_fault.h) forwards to it and injects faults, and a test may build a table
// of its own that overrides a few members and forwards the rest.
//
// Contract shared by every file operation:
//  - A spec names an open file by its open-file id; a spec whose id is 0 or stale gives
//    VME_NOTOPEN. A spec whose path does not fit or has no NUL gives VME_BADSPEC.
//  - ENOSPC, EDQUOT and EFBIG (the process's file-size limit) are reported as VME_DISKFULL (99).
//  - Offsets and lengths are 32-bit: the files never reach 4 GiB.
//  - Who may read a file made here: a new document (Create) gets the mode fopen gives a new
//    file, 0666 less the process's umask; a working or temporary file (CreatePrivate,
//    CreateBeside) is its owner's alone, 0600 (less the umask), and a working copy never has a
//    permission bit that the file it is made from lacks; a file that takes another's place
//    (ReplaceFile) gets that file's permission bits and group before it takes its name.
#ifndef ZOVIR32_VM_TABLE_H
#define ZOVIR32_VM_TABLE_H

#include <stdint.h>

#include "zovir32.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t VMModule;  // a loaded resource module; 0 = none

// One piece of a gathered write: count bytes at data.
typedef struct VMWritePart {
    const void* data;
    uint32_t count;
} VMWritePart;

// One piece of a scattered read: room for count bytes at data.
typedef struct VMReadPart {
    void* data;
    uint32_t count;
} VMReadPart;

struct VMTable {
    // ---- memory ----
    // 1: address of a movable block that is already locked; the lock count is unchanged.
    void* (*BlockAddress)(HGLOBAL h);
    // 2: size bytes of zero-filled fixed memory, or null.
    void* (*Alloc)(uint32_t size);
    // 3: frees what Alloc gave; null is ignored.
    void (*Free)(void* p);
    // 126: copies n bytes; the ranges may overlap.
    void (*MemCopy)(void* dst, const void* src, uint32_t n);
    // 138: re-sizes the movable block *h keeping its contents; *h may change. VME_NOMEM when the
    // heap refuses (the block is then unchanged), VME_BADHANDLE for a bad handle.
    uint16_t (*ReAlloc)(HGLOBAL* h, uint32_t size);

    // ---- files ----
    // 6: closes the file and clears the spec's open-file id.
    void (*Close)(VMFileSpec* spec);
    // 7: copies the whole content of from (open or not) into to (open or not; created or
    // truncated when not open). Neither spec changes.
    uint16_t (*CopyFile)(const VMFileSpec* from, VMFileSpec* to);
    // 8: closes the file and removes it.
    void (*CloseDelete)(VMFileSpec* spec);
    // 9: makes every write so far durable (fdatasync).
    uint16_t (*Flush)(VMFileSpec* spec);
    // 11: the file's length; 0 when it cannot be had.
    uint32_t (*FileLength)(VMFileSpec* spec);
    // 12: creates an empty file open for reading and writing. Without VM_SPEC_TEMPORARY the
    // named file is created or truncated; with it the path names a folder and a name prefix,
    // a new file with a unique name is made there and its path is written back into the spec.
    // A file made new gets the mode fopen gives one: 0666 less the umask (a truncated file keeps
    // its own).
    uint16_t (*Create)(VMFileSpec* spec);
    // (no ordinal) creates a new empty file as Create does, readable and writable by its owner
    // only (0600, less the umask), and without any permission bit that the file like names
    // (open or not) lacks; like may be null. With VM_SPEC_TEMPORARY the file gets a unique name
    // as Create gives one; without it the named file must not exist yet (VME_EXISTS), so that
    // nobody can hold it open from before. When like cannot be looked at, the status of that
    // (VME_NOTFOUND, ...) is given and nothing is made.
    uint16_t (*CreatePrivate)(VMFileSpec* spec, const VMFileSpec* like);
    // (no ordinal) creates the file that is to take target's place later (ReplaceFile): a new
    // empty file, open for reading and writing, readable and writable by its owner only (0600,
    // less the umask), with a unique name that begins with the path of the file target names,
    // so in that file's folder. A target that is a symbolic link is followed to the end of its
    // chain (which need not exist yet), so the file is made beside the file the link names.
    // spec's path becomes the name made and VM_SPEC_TEMPORARY is set; its other fields stay.
    uint16_t (*CreateBeside)(VMFileSpec* spec, const VMFileSpec* target);
    // 13: opens an existing regular file, mode 1 read-write, mode 0 read-only. A folder, a
    // device or a pipe gives VME_NOTFILE at once.
    uint16_t (*Open)(VMFileSpec* spec, uint32_t mode);
    // 14: reads exactly count bytes at offset; VME_SHORT when the file ends first.
    uint16_t (*Read)(VMFileSpec* spec, uint32_t offset, uint32_t count, void* dst);
    // (no ordinal) reads the count parts back to back from offset, exactly as one Read of their
    // bytes laid end to end would (VME_SHORT when the file ends first), in as few system calls
    // as the platform allows. After a failure the parts hold unspecified bytes.
    uint16_t (*ReadScatter)(VMFileSpec* spec, uint32_t offset, const VMReadPart* parts,
                            uint32_t count);
    // (no ordinal) tells the platform that count bytes at offset will be read soon, so that it
    // may start bringing them in without waiting (posix_fadvise WILLNEED). A hint: it reads
    // nothing into the caller's memory, changes nothing, and a caller may drop its status; a
    // range past the file's end is not an error.
    uint16_t (*ReadAhead)(VMFileSpec* spec, uint32_t offset, uint32_t count);
    // 15: the file of written (open) takes the place of target: renamed over it, folder synced.
    // A target that is a symbolic link is followed to the end of its chain: the file it names
    // is replaced and the link stays a link (written must lie in that file's folder, as
    // CreateBeside makes it). Before the rename, written gets the replaced file's permission
    // bits, and its group when the process may give it that group (else the group's bits
    // become those of others, so that no group gains a right); a target that does not exist
    // makes written a new document, of mode 0666 less the umask. So the new file never shows
    // under the target's name with a wider mode than the one it ends with. written then names
    // the path of the file replaced and is no longer temporary; VM_SPEC_TEMPORARY is cleared
    // only once the rename is done, so a caller tells by it whether the name moved. A target
    // that exists and is not a regular file (a folder, a device, a pipe) gives VME_NOTFILE and
    // stays.
    uint16_t (*ReplaceFile)(VMFileSpec* written, const VMFileSpec* target);
    // 16: non-zero when both specs name the same file (open or not).
    uint32_t (*SameFile)(const VMFileSpec* a, const VMFileSpec* b);
    // 19: writes exactly count bytes at offset, inside the file's length (VME_RANGE past it).
    uint16_t (*Write)(VMFileSpec* spec, uint32_t offset, uint32_t count, const void* src);
    // (no ordinal) writes the count parts back to back from offset, exactly as one Write of
    // their bytes laid end to end would (inside the file's length, VME_RANGE past it), in as
    // few system calls as the platform allows.
    uint16_t (*WriteGather)(VMFileSpec* spec, uint32_t offset, const VMWritePart* parts,
                            uint32_t count);
    // 20: lengthens (with space reserved, so a full disk shows here) or shortens the file.
    uint16_t (*SetLength)(VMFileSpec* spec, uint32_t length);
    // 23: the modification time in seconds, of the named file (open or not).
    uint16_t (*GetFileTime)(const VMFileSpec* spec, uint32_t* stamp);
    // 31: sets the modification time; failures are not reported.
    void (*SetFileTime)(const VMFileSpec* spec, uint32_t stamp);
    // Takes, changes or drops a lock on one of the byte ranges VM_RANGE_ (zovir32.h) of the
    // file's open-file description: VM_LOCK_SHARED, VM_LOCK_EXCLUSIVE or VM_LOCK_NONE, with
    // VM_LOCK_WAIT to wait for a conflicting lock to go instead of giving VME_INUSE. Every open
    // (and every copy of the file opened on its own) is a description of its own, so two opens
    // in one process conflict as two processes do. Closing the file or the end of the process
    // drops its locks. An exclusive lock needs the file open for writing (VME_ACCESS).
    uint16_t (*LockRange)(VMFileSpec* spec, uint32_t range, uint32_t mode);

    // ---- streams ----
    // 32: registers a stream method set and gives its stream-type id.
    uint16_t (*InstallStream)(const void* methods, uint16_t* id);
    // 33: removes a registration; a bad id is ignored. Streams of the type turn inert.
    void (*RemoveStream)(uint16_t id);
    // (no ordinal) the room of a stream for its type's fields (VMStreamData); null for a bad
    // handle.
    void* (*StreamData)(VMStream* s);

    // ---- byte order ----
    // 47 / 48: bracket the byte-order conversion of one file; End is called after a failure too.
    void (*ConvertBegin)(const VMFileSpec* spec);
    void (*ConvertEnd)(void);
    // 83 / 84: swap the 16-bit / 32-bit words of bytes bytes; dst and src are the same address.
    void (*Swap16)(void* dst, const void* src, uint32_t bytes);
    void (*Swap32)(void* dst, const void* src, uint32_t bytes);
    // 85: converts a flag word from the other byte order's bit layout: swap its bytes, then
    // reverse its 16 bits.
    void (*SwapFlags)(uint16_t* word);

    // ---- texts and resources ----
    // 94: the text of a ZOVIR32 status, cut to size - 1 bytes; non-zero when it wrote one.
    uint32_t (*ErrorText)(uint16_t status, char* buffer, uint16_t size);
    // 143: loads a resource module that lies beside libzovir32.so; name must be a plain file
    // name (no folder). 0 when it is not there.
    VMModule (*ResModule)(const char* name);

    // ---- movable memory and the string loader (winmem) ----
    HGLOBAL (*GlobalAlloc)(uint32_t flags, uint32_t bytes);
    void* (*GlobalLock)(HGLOBAL h);
    int (*GlobalUnlock)(HGLOBAL h);
    HGLOBAL (*GlobalReAlloc)(HGLOBAL h, uint32_t bytes, uint32_t flags);
    uint32_t (*GlobalFlags)(HGLOBAL h);
    uint32_t (*GlobalSize)(HGLOBAL h);
    HGLOBAL (*GlobalFree)(HGLOBAL h);
    // Opens (begin != 0) or closes (0) a window in which freed blocks leave their storage with
    // the layer for the blocks that follow, up to the discard cap, rather than handing it back
    // to the system: for a session that frees all its blocks at once. The next window's begin
    // hands back what no block took. Windows nest.
    void (*KeepIdle)(int begin);
    // (no ordinal) the bytes of discardable blocks the heap may still take before it discards
    // the oldest: the discard cap (VMSetDiscardCap; by default an eighth of physical memory)
    // less the unlocked discardable blocks it holds now.
    uint64_t (*DiscardRoom)(void);
    // Copies string id of the module's string table into buffer (at most size - 1 bytes and a
    // terminating zero) and gives its length; 0 when there is none.
    int (*LoadStringA)(VMModule module, uint32_t id, char* buffer, int size);
};

// The table bound to this machine.
VM_API const struct VMTable* VMRealTable(void);

#ifdef __cplusplus
}
#endif

#endif  // ZOVIR32_VM_TABLE_H
