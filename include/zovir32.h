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

/* The platform layer's table of operations, which libvediz32.so binds its imports to when it
 * loads. Its layout is the two libraries' own business and may change between releases; callers
 * have no use for it. */
struct VMTable;
VM_API const struct VMTable* VMRealTable(void);

/* ---- Statuses ----------------------------------------------------------------------------- */

#define VME_OK 0x0000
#define VME_DISKFULL 0x0063   /* 99: no space left on the device, quota exceeded, or the
                                 process's file-size limit reached */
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
#define VME_BADHANDLE 0x010C  /* not a live movable block or stream, or a stream id not in use */
#define VME_NOROOM 0x010D     /* the stream registry is full */
#define VME_FAILED 0x010E     /* any other failure of the operating system */
#define VME_INUSE 0x010F      /* another session, in this process or another, has the file open
                                 for writing (or is changing its state) */

/* ---- File locks ------------------------------------------------------------------------- */

/* The byte ranges a document file is locked on (far beyond any data; locks never stop reads or
 * writes, only other locks). */
#define VM_RANGE_WRITER 0 /* held by a session that has the file open for writing */
#define VM_RANGE_STATE 1  /* held exclusively while a writer changes state, shared by a copy */

#define VM_LOCK_NONE 0      /* drop the lock */
#define VM_LOCK_SHARED 1    /* a shared lock */
#define VM_LOCK_EXCLUSIVE 2 /* an exclusive lock */
#define VM_LOCK_WAIT 0x10   /* with SHARED or EXCLUSIVE: wait for a conflicting lock to go */

/* ---- Streams ------------------------------------------------------------------------------ */

/*
 * A stream is a byte sequence whose behaviour a stream type supplies: a set of 11 methods
 * registered with ZOVIR32, which hands out the type's id. VMStreamNew makes a stream of a type;
 * the calls below check the stream and pass on to the type's method, whose status they return
 * unchanged.
 *
 * A VMStream handle is opaque and never dereferenced by the caller. ZOVIR32 keeps the head of
 * every stream (its type, whether it is open, its position) and gives the type VM_STREAM_ROOM
 * bytes of room of its own behind the head, zero-filled at VMStreamNew and reached through
 * VMStreamData. A handle stays refused once its stream is freed, even when its memory serves a
 * later stream: every call on a null, freed or forged handle gives VME_BADHANDLE (0 or
 * 0xFFFFFFFF where it returns no status) and does nothing. A stream whose type was removed is
 * inert the same way: its methods are never called again, and VMStreamFree only releases it.
 * A stream is used by one thread at a time; different streams may be used on different threads.
 */
#define VM_STREAM_ROOM 64     /* bytes of room a stream type has in each stream */
#define VM_STREAM_NOPOS 0xFFFFFFFFu /* the position of a stream that is not open */

/* What each method of a stream type does, called with the stream first:
 *   init     takes the three argument words of VMStreamNew into the stream's room; a non-zero
 *            status makes VMStreamNew fail
 *   create   makes new storage for the stream and opens it for reading and writing
 *   open     opens the storage the stream names, mode 0 read, 1 read and write
 *   destroy  removes the storage of a closed stream
 *   close    closes the stream's storage; called only on an open stream
 *   read     copies len bytes at pos into dst (len <= 0xFFFF)
 *   write    copies len bytes from src to pos, growing the stream when pos + len passes its end
 *   reopen   closes the storage and opens it again in the same mode
 *   setSize  cuts the stream or lengthens it with zero bytes
 *   size     the stream's size in bytes, 0xFFFFFFFF when it has none
 *   same     non-zero when both streams name the same storage
 * Every method gives 0 or a status of its own, which the calls below pass on unchanged. */
typedef struct VMStream VMStream;   /* opaque: ZOVIR32 allocates it, its head is ZOVIR32's */
/* The 11 methods of a stream type, in the binding slot order of the table stream methods. */
typedef struct VMStreamMethods {
    uint16_t (*init)(VMStream*, const uintptr_t args[3]);
    uint16_t (*create)(VMStream*);
    uint16_t (*open)(VMStream*, uint32_t mode);           /* 0 read, 1 read and write */
    uint16_t (*destroy)(VMStream*);
    void     (*close)(VMStream*);
    uint16_t (*read)(VMStream*, uint32_t pos, uint16_t len, void* dst);
    uint16_t (*write)(VMStream*, uint32_t pos, uint16_t len, const void* src);
    uint16_t (*reopen)(VMStream*);
    uint16_t (*setSize)(VMStream*, uint32_t size);
    uint32_t (*size)(VMStream*);
    uint32_t (*same)(VMStream*, VMStream*);
} VMStreamMethods;

/* Makes a closed stream of the registered type and calls its init method with args (passed as
 * they are; the type says what the three words mean and whether null is allowed). Gives 0 and
 * the stream in *out, or VME_BADHANDLE for a null out or a type not registered, VME_NOMEM, or
 * the status of init, in which case nothing is kept. *out is null on every failure. */
VM_API uint16_t VMStreamNew(uint16_t type, const uintptr_t args[3], VMStream** out);
/* Calls the type's create method: makes the stream's storage and opens it for reading and
 * writing. On success the stream is open at position 0. Gives the method's status. */
VM_API uint16_t VMStreamCreate(VMStream* s);
/* Calls the type's open method with mode (0 read, 1 read and write). On success the stream is
 * open at position 0. Gives the method's status. */
VM_API uint16_t VMStreamOpen(VMStream* s, uint32_t mode);
/* Reads len bytes at pos into dst, calling the read method in pieces of at most 0xFFFF bytes
 * (once with 0 for a length of 0). The position moves to the end of the last piece read.
 * VME_RANGE when pos + len passes the largest position (0xFFFFFFFE), before any piece; else the
 * first failing piece's status, with the pieces before it read. */
VM_API uint16_t VMStreamRead(VMStream* s, uint32_t pos, uint32_t len, void* dst);
/* Writes len bytes from src at pos, in pieces as VMStreamRead does; the position moves to the
 * end of the last piece written. VME_RANGE when pos + len passes 0xFFFFFFFE, before any piece;
 * else the first failing piece's status, with the pieces before it written. */
VM_API uint16_t VMStreamWrite(VMStream* s, uint32_t pos, uint32_t len, const void* src);
/* Calls the set-size method; on success the position is the new size. Gives its status. */
VM_API uint16_t VMStreamSetSize(VMStream* s, uint32_t size);
/* The stream's size as its size method reports it; 0xFFFFFFFF for a bad handle. */
VM_API uint32_t VMStreamSize(VMStream* s);
/* The stream's position: 0 after open or create, the end of the last read or write, the size
 * after a size change; VM_STREAM_NOPOS (0xFFFFFFFF) until opened, after a close, and for a bad
 * handle. */
VM_API uint32_t VMStreamPosition(VMStream* s);
/* Calls the reopen method, which closes the stream's storage and opens it again in the same
 * mode; the position stays. When it fails the stream is closed. Gives its status. */
VM_API uint16_t VMStreamReopen(VMStream* s);
/* Calls the close method when the stream is open; it is closed afterwards. */
VM_API void VMStreamClose(VMStream* s);
/* Calls the destroy method, which removes the stream's storage. The stream must be closed: the
 * method refuses an open one. The stream itself stays, closed, until VMStreamFree. */
VM_API uint16_t VMStreamDelete(VMStream* s);
/* 1 when both streams are of one type and its same method finds they name the same storage;
 * else 0 (also for a bad handle). */
VM_API uint32_t VMStreamSame(VMStream* a, VMStream* b);
/* Closes the stream first when it is open, then releases it; its handle is refused from then
 * on. A bad handle is ignored. */
VM_API void VMStreamFree(VMStream* s);
/* For the methods of a stream type: the address of the stream's VM_STREAM_ROOM bytes of room,
 * aligned for any value; null for a bad handle. */
VM_API void* VMStreamData(VMStream* s);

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
 * the default, an eighth of physical memory. Gives the previous cap. Idle memory the layer keeps
 * for later blocks beyond its own small bound (what a closed session gave up and no block has
 * taken since) goes back to the system at once. */
VM_API uint64_t VMSetDiscardCap(uint64_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* ZOVIR32_H */
