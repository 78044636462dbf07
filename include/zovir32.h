/*
 * zovir32.h - the parts of the ZOVIR32 platform layer that callers of VEDIZ32 use.
 *
 * Conventions:
 *  - A file is named by a VMFileSpec, a 292-byte value that is copied freely. Copies of a spec
 *    share its open file: the open-file id at offset 0 names an entry of ZOVIR32's process-wide
 *    table of open files (0 = not open).
 *  - Statuses are 16-bit: 0 is success, 99 a full disk, every other failure has a VME_ value
 *    below with a text that VEDIZ32's FSErrorStr reports.
 *  - Movable memory blocks are named by 32-bit HGLOBAL handles (0 = none). A block is locked to
 *    reach its bytes; its address is stable while its lock count is non-zero. An unlocked
 *    discardable block keeps its contents until the layer discards it, which it does to the
 *    least recently used ones when their total passes the discard cap.
 *  - Nothing here logs, reads the environment or keeps configuration files.
 */
#ifndef ZOVIR32_H
#define ZOVIR32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZOVIR32_BUILD)
#define VM_API __attribute__((visibility("default")))
#else
#define VM_API
#endif

/* ---- File specs --------------------------------------------------------------------------- */

#define VM_PATH_BYTES 280 /* room for the path, terminating zero included */
#define VM_PATH_MAX 279   /* longest path a spec can hold */

/* Flag bits of VMFileSpec.flags. */
#define VM_SPEC_TEMPORARY 0x0004 /* a working file: created with a unique name, deleted at close */

typedef struct VMFileSpec {
    uint32_t fileId;           /* 0: open-file id, 0 = not open */
    uint16_t reserved;         /* 4 */
    uint16_t flags;            /* 6: VM_SPEC_TEMPORARY */
    uint32_t fileType;         /* 8: what FSFileType reports */
    char path[VM_PATH_BYTES];  /* 12: NUL-terminated; with VM_SPEC_TEMPORARY set before the file
                                  is created it names a folder and a name prefix */
} VMFileSpec;

#ifdef __cplusplus
static_assert(sizeof(VMFileSpec) == 292, "VMFileSpec is 292 bytes");
static_assert(offsetof(VMFileSpec, flags) == 6, "VMFileSpec.flags at 6");
static_assert(offsetof(VMFileSpec, fileType) == 8, "VMFileSpec.fileType at 8");
static_assert(offsetof(VMFileSpec, path) == 12, "VMFileSpec.path at 12");
#endif

/* Builds a closed spec for path (all other fields zero). A null argument, or a path longer than
 * VM_PATH_MAX bytes, gives VME_BADSPEC and leaves *spec untouched. */
VM_API uint16_t VMMakeSpec(const char* path, VMFileSpec* spec);

/* The path of a spec, or null when the spec is null or its path has no terminating zero. */
VM_API const char* VMSpecPath(const VMFileSpec* spec);

/* ---- Statuses ----------------------------------------------------------------------------- */

#define VME_OK 0x0000
#define VME_DISKFULL 0x0063   /* 99: no space left on the device, or quota exceeded */
#define VME_BADSPEC 0x0101    /* the spec is null, its path too long or not terminated */
#define VME_NOTFOUND 0x0102   /* no such file or folder */
#define VME_ACCESS 0x0103     /* permission denied, or a read-only file system */
#define VME_NOTOPEN 0x0104    /* the spec names no open file */
#define VME_IO 0x0105         /* the device reported an input/output error */
#define VME_SHORT 0x0106      /* a read ran past the end of the file */
#define VME_NOTFILE 0x0107    /* the path names a folder, a device or another non-regular file */
#define VME_EXISTS 0x0108     /* the file exists already */
#define VME_NOMEM 0x0109      /* out of memory */
#define VME_TOOMANY 0x010A    /* too many open files */
#define VME_RANGE 0x010B      /* an offset or length outside the file, or beyond 4 GiB */
#define VME_BADHANDLE 0x010C  /* not a live movable memory handle, or a stream id not in use */
#define VME_NOROOM 0x010D     /* the stream registry is full */
#define VME_FAILED 0x010E     /* any other failure of the operating system */

/* ---- Movable memory blocks ---------------------------------------------------------------- */

typedef uint32_t HGLOBAL;

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GMEM_MODIFY 0x0080
#define GMEM_DISCARDABLE 0x0100
#define GMEM_DISCARDED 0x4000
#define GMEM_INVALID_HANDLE 0x8000
#define GMEM_LOCKCOUNT 0x00FF

/* A new block of bytes (0 for none) or 0 when out of memory. GMEM_ZEROINIT zero-fills it;
 * GMEM_DISCARDABLE makes it discardable from the start. */
VM_API HGLOBAL GlobalAlloc(uint32_t flags, uint32_t bytes);
/* Raises the lock count and gives the block's address; null for a bad handle, a discarded block
 * or a block of size 0. */
VM_API void* GlobalLock(HGLOBAL h);
/* Lowers the lock count; non-zero while the block stays locked. */
VM_API int GlobalUnlock(HGLOBAL h);
/* With GMEM_MODIFY, changes only the discardable state (GMEM_DISCARDABLE given or not) and
 * ignores bytes. Otherwise re-sizes the block keeping its contents (a discarded block gets fresh
 * memory); bytes 0 on an unlocked movable block discards it. Gives the handle, or 0 on failure,
 * in which case the block is unchanged. */
VM_API HGLOBAL GlobalReAlloc(HGLOBAL h, uint32_t bytes, uint32_t flags);
/* Lock count in the low byte, GMEM_DISCARDABLE, GMEM_DISCARDED; GMEM_INVALID_HANDLE for a bad
 * handle. */
VM_API uint32_t GlobalFlags(HGLOBAL h);
/* The block's size as the heap reports it (its request rounded up to the heap's granule);
 * 0 for a bad handle or a discarded block. */
VM_API uint32_t GlobalSize(HGLOBAL h);
/* Frees the block whatever its lock count; 0 on success, the handle itself when it is bad. */
VM_API HGLOBAL GlobalFree(HGLOBAL h);

/* The most bytes of unlocked discardable blocks kept before the oldest are discarded; 0 restores
 * the default, an eighth of physical memory. Gives the previous cap. */
VM_API uint64_t VMSetDiscardCap(uint64_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* ZOVIR32_H */
