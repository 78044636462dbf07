/*
 * vediz32.h - the VEDIZ32 record-storage library.
 *
 * A document file holds numbered tables of fixed-size records, reached by position (RIX) and,
 * in classes that ask for it, by record id (RID). It keeps up to three states of its data: the
 * working state of the open session, the last commit and the last save.
 *
 * Conventions that hold for every function:
 *  - Handles. A session handle (FSSession*) stands for one open file, a lock handle (FSLock*)
 *    for one checked-out table. Both are opaque. A function that takes a handle checks it first:
 *    a null or dead handle gives FSE_BADSESSION / FSE_BADLOCK (or null, 0 or 0xFFFFFFFF where
 *    the function returns no status) and changes nothing. The one-line status and flag readers
 *    (FSError, FSDirty, ...) give 0 for a null handle and otherwise read the handle as it is.
 *  - Statuses. FSStatus is 16-bit; 0 (FSE_OK) is success. Statuses of the platform layer
 *    (zovir32.h, VME_...) and of the caller's callbacks are passed on unchanged; a non-zero
 *    callback result aborts the operation. Most operations also leave their status in the
 *    handle, where FSError reads it.
 *  - Memory. Record addresses handed out (FSIxLock and friends) point into pages that stay
 *    locked until the lock moves on or FSUnlock; they must not be used after that. Movable
 *    blocks handed across (FSIAddHandle, FSBuildHandle) are zovir32.h blocks; the caller owns
 *    what FSBuildHandle gives. The library copies the parameter block and file specs it is
 *    given and keeps no pointer into them, except the callbacks and classes.
 *  - Null arguments. A required pointer that is null gives FSE_BADARG (or FSE_NOOUT where a
 *    function says so); optional out-arguments may be null.
 *  - Threads. Sessions are independent: different threads may each use a session of their own.
 *    One session and its locks are used by one thread at a time.
 */
#ifndef VEDIZ32_H
#define VEDIZ32_H

#include <stddef.h>
#include <stdint.h>

#include "zovir32.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VEDIZ32_BUILD)
#define FS_API __attribute__((visibility("default")))
#else
#define FS_API
#endif

typedef uint16_t FSStatus;
typedef struct FSSession FSSession;
typedef struct FSLock FSLock;

/* ---- Status codes ------------------------------------------------------------------------- */

#define FSE_OK 0x0000
#define FSE_NOHEAP 0x4000
#define FSE_NOMEM 0x4001
#define FSE_NOLOCK 0x4002
#define FSE_BADMODE 0x4015
#define FSE_LIMIT 0x5000
#define FSE_NOTDOC 0x5001
#define FSE_NOSAVED 0x5003
#define FSE_NOCOMMITTED 0x5004
#define FSE_CLASSCOUNT 0x5005
#define FSE_NEWER 0x5007
#define FSE_NOSWAPPER 0x5008
#define FSE_FOREIGNOLD 0x5009
#define FSE_UNCLOSED 0x501C
#define FSE_UNCLOSED_SAVED 0x501D
#define FSE_UNCLOSED_COMMITTED 0x501E
#define FSE_UNCLOSED_BOTH 0x501F
#define FSE_BADSESSION 0x5020
#define FSE_BADLOCK 0x5021
#define FSE_NOTABLE 0x5022
#define FSE_RANGE 0x5023
#define FSE_NORID 0x5024
#define FSE_BADCLASS 0x5025
#define FSE_BADARG 0x5027
#define FSE_ROOTTABLE 0x5029
#define FSE_CHECKEDOUT 0x502A
#define FSE_READONLY 0x502D
#define FSE_NOSOURCE 0x5030
#define FSE_TOOBIG 0x5032
#define FSE_BADPAGE 0x5038
#define FSE_NOOUT 0x5039
#define FSE_BUSY 0x503A
#define FSE_NOCHUNK 0x503B
#define FSE_EMPTYPAGE 0x503C
#define FSE_PAGETABLE 0x503D
#define FSE_HEADERPOS 0x5042
#define FSE_NODEST 0x5043
#define FSE_SHORTINDEX 0x5046
#define FSE_READFAIL 0x5047
#define FSE_PINNED 0x5048
#define FSE_TABLESLOST 0x5049 /* a warning left after a successful open */
#define FSE_MAPFULL 0x504A
#define FSE_FAIL 0xFFFF

/* ---- Records and parameters --------------------------------------------------------------- */

/* One entry of the class directory: describes the records of one table class. */
#pragma pack(push, 1)
typedef struct FSClassEntry {
    uint16_t classFlags;     /* FSC_ bits */
    uint8_t shrinkShift;     /* log2 of the block granule when a page loses records */
    uint8_t growShift;       /* log2 of the block granule when a page gains records */
    uint16_t recordSize;     /* bytes per record */
    uint16_t pageCapacity;   /* most records in one data page; 0 = bounded by the largest page */
    uint16_t mergeThreshold; /* pages with fewer records are merged after deletions; 0 = never */
    uint32_t nextRid;        /* the class's RID counter */
} FSClassEntry;
#pragma pack(pop)

#define FSC_RIDS 0x0001     /* every record ends with its 4-byte RID */
#define FSC_SWAPWALK 0x0008 /* the byte-order conversion walks the class's pages */
#define FSC_RESERVED 0x0010 /* marks the reserved classes 0 to 3 */
#define FSC_PAGEREFS 0x0020 /* records begin with a page reference */

#define FS_FIRST_CLASS 4 /* classes 0 to 3 are the library's; the caller's start here */

/* Open flags of FSFileParams.openFlags. */
#define FSO_EXACT 0x01    /* the application version must match exactly */
#define FSO_COPYHOOK 0x02 /* call copyHook after a working copy is made */

/* FSFileOpen modes. */
#define FS_OPEN_NORMAL 0    /* the file must have been closed properly */
#define FS_OPEN_SAVED 1     /* open the saved state */
#define FS_OPEN_COMMITTED 2 /* open the committed state */

/* Positions: the last record for the locking operations, the end of the table for adding,
 * copying and moving. */
#define FS_LAST_RIX 0xFFFFFFFEu
#define FS_END_POS (-2)

/* FSIRecOps operation codes: a bit set of delete and copy. */
#define FS_OP_CHECK 0  /* the argument checks only */
#define FS_OP_DELETE 1
#define FS_OP_COPY 2
#define FS_OP_MOVE 3   /* copy, then delete the source records */

typedef FSStatus (*FSConverterFn)(FSSession* old, FSSession* made);
typedef FSStatus (*FSRecordSwapperFn)(uint8_t cls, void* page, uint16_t count, uint8_t byteOrder);
typedef FSStatus (*FSCopyHookFn)(const VMFileSpec* from, const VMFileSpec* work);
typedef FSStatus (*FSSaveAsFn)(const void* a, const void* b);
typedef uint32_t (*FSSelectFn)(void* record);

/* The parameter block of FSCreate, FSFileOpen, FSIsFileWriteable and FSFileInfo. */
typedef struct FSFileParams {
    uint16_t fileType;   /* the application's file type; at open 0 accepts any */
    uint16_t appVersion; /* the application's version, high byte major */
    uint8_t openFlags;   /* FSO_ bits */
    uint8_t classCount;  /* number of caller classes in classes */
    const FSClassEntry* classes;     /* the caller's classes 4, 5, ... */
    FSConverterFn converter;         /* converts a file of an older application version, or 0 */
    FSRecordSwapperFn recordSwapper; /* converts records from the other byte order, or 0 */
    uint8_t unused[6];               /* not read */
    uint32_t memBudget;              /* bytes of page memory before pages are purged; 0 = none */
    VMFileSpec workSpec;             /* the working file: a folder and a name prefix */
    FSCopyHookFn copyHook;           /* called after a working copy is made (FSO_COPYHOOK) */
} FSFileParams;

typedef struct FSProgressReport {
    uint32_t event;
    uintptr_t context;
    uint32_t amount;
} FSProgressReport;

/* ---- Sessions ----------------------------------------------------------------------------- */

FS_API FSStatus FSCreate(const FSFileParams* params, FSSession** session);
FS_API FSStatus FSFileOpen(const VMFileSpec* spec, uint32_t mode, uint32_t useCopy,
                           const FSFileParams* params, FSSession** session, uint16_t* rootTable);
FS_API void FSFileClose(FSSession* session, uint32_t keep);

/* ---- Flag readers (session or lock handles) ----------------------------------------------- */

FS_API uint32_t FSDirty(const void* handle);
FS_API uint32_t FSDirtied(const void* handle);
FS_API uint32_t FSDirtiedPage(const void* handle);
FS_API uint32_t FSIsSessDirty(const void* handle);
FS_API void FSDirtyFile(FSSession* session);
FS_API void FSClearDirty(FSSession* session);
FS_API void FSClearPageDirty(void* handle);

/* ---- Session queries ---------------------------------------------------------------------- */

FS_API uint16_t FSSaved(const FSSession* session);
FS_API uint16_t FSCommitted(const FSSession* session);
FS_API uint16_t FSVersion(const FSSession* session);
FS_API uint16_t FSAppVersion(const FSSession* session);
FS_API uint16_t FSRootTable(const FSSession* session);
FS_API uint16_t FSMaxChunk(const FSSession* session);
FS_API uint32_t FSFileType(const FSSession* session);
FS_API VMFileSpec* FSFileSpec(FSSession* session);
FS_API uint32_t FSRevision(void);

/* ---- File probes -------------------------------------------------------------------------- */

FS_API uint32_t FSIsFileWriteable(const VMFileSpec* spec, const FSFileParams* params,
                                  uint32_t* foreign);
FS_API FSStatus FSFileInfo(const VMFileSpec* spec, const FSFileParams* params, uint32_t* foreign,
                           uint32_t* outdated, uint32_t* writable, uint16_t* appVersion);

/* ---- Status ------------------------------------------------------------------------------- */

FS_API FSStatus FSError(const void* handle);
FS_API uint32_t FSFatalError(const void* handle);
FS_API uint32_t FSDiskFull(const void* handle);
FS_API uint32_t FSErrorStr(int16_t status, char* buffer, uint16_t size);

/* ---- Tables ------------------------------------------------------------------------------- */

FS_API FSStatus FSMakeTable(FSSession* session, uint8_t cls, uint16_t* tid);
FS_API FSStatus FSDestroyTable(FSSession* session, uint16_t tid);
FS_API FSStatus FSTableClass(FSSession* session, uint16_t tid, uint8_t* cls);
FS_API uint16_t FSTableCount(FSSession* session);

/* ---- Record ids --------------------------------------------------------------------------- */

FS_API uint32_t FSAllocRID(FSSession* session, uint8_t cls);
FS_API FSStatus FSBumpRIDCounter(FSLock* lock);
FS_API uint32_t RID2RIX(FSLock* lock, uint32_t rid);
FS_API uint32_t RIX2RID(FSLock* lock, uint32_t rix);

/* ---- Check-out ---------------------------------------------------------------------------- */

FS_API FSStatus FSCheckOut(FSSession* session, uint16_t tid, int32_t mode, FSLock** lock);
FS_API void FSCheckIn(FSLock* lock);
FS_API uint32_t FSTableSize(FSLock* lock);
FS_API void FSUnlock(FSLock* lock);

/* ---- Index locks and navigation ----------------------------------------------------------- */

FS_API FSStatus FSIxLock(FSLock* lock, uint32_t rix, void** current, void** chunkEnd);
FS_API void* FSIxOldLock(FSLock* lock, uint32_t rix, void** chunkEnd);
FS_API void* FSIxLockQuiet(FSLock* lock, uint32_t rix);
FS_API void* FSINextChunk(FSLock* lock);
FS_API void* FSIPrevChunk(FSLock* lock);
FS_API void* FSLockNext(FSLock* lock);
FS_API void* FSLockPrev(FSLock* lock);
FS_API int32_t FSxGetCurrent(FSLock* lock);
FS_API void FSDirtyRec(FSLock* lock);

/* ---- Adding records ----------------------------------------------------------------------- */

FS_API FSStatus FSIAddLock(FSLock* lock, int32_t pos, uint32_t n, uint32_t fit, void** first);
FS_API FSStatus FSIAddPtr(FSLock* lock, int32_t pos, uint32_t n, uint32_t replaceAll,
                          const void* src);
FS_API FSStatus FSIAddHandle(FSLock* lock, int32_t pos, uint32_t n, uint32_t replaceAll,
                             HGLOBAL src);
FS_API FSStatus FSFillPtr(FSLock* lock, uint32_t rix, uint32_t n, void* dst);
FS_API FSStatus FSBuildHandle(FSLock* lock, uint32_t rix, uint32_t n, HGLOBAL* out);

/* ---- Record and list operations ----------------------------------------------------------- */

FS_API FSStatus FSIRecOps(FSLock* src, uint32_t op, uint32_t rix, uint32_t n, FSLock* dst,
                          uint32_t dstPos);
FS_API FSStatus FSDelList(FSLock* lock, FSSelectFn select, uint32_t unused);
FS_API FSStatus FSCopyList(FSLock* src, FSSelectFn select, FSLock* dst, uint32_t dstPos,
                           uint32_t unused);
FS_API FSStatus FSMoveList(FSLock* src, FSSelectFn select, FSLock* dst, uint32_t dstPos,
                           uint32_t unused);

/* ---- Store -------------------------------------------------------------------------------- */

FS_API FSStatus BKFlush(FSSession* session, uint32_t bytes);
/* Commit (save 0) or save (non-zero) the working state. Every table must be checked in first: a
 * checked-out table keeps its directory page pinned, and the commit then fails with
 * FSE_PINNED (FSE_BUSY while a chunk is held) without writing a header. */
FS_API FSStatus FSISaveCommit(FSSession* session, uint32_t save, uint32_t unused);
FS_API FSStatus FSSaveAs(FSSession* session, const VMFileSpec* spec);
FS_API FSStatus FSSaveAsExt(FSSaveAsFn callback, uintptr_t context, FSSession* session,
                            const VMFileSpec* spec);
FS_API FSStatus FSCompSize(FSSession* session, uint32_t* bytes);

/* ---- Streams ------------------------------------------------------------------------------ */

FS_API FSStatus FSInstallSFM(uint16_t* typeId);
FS_API void FSUninstallSFM(void);

/* ---- Diagnostic entry points: accepted and ignored ---------------------------------------- */

FS_API void FSWalkTables(uintptr_t session, uint32_t cls);
FS_API void FSDumpTable(uintptr_t session, uint32_t tid);
FS_API void FSDumpSession(uintptr_t session);
FS_API void FSDumpThix(uintptr_t session, uint32_t tid);
FS_API void FSTableData(uintptr_t session, uint32_t a, uint32_t b);
FS_API void FSPrintCallCounts(uint32_t which, uint32_t target);
FS_API void FSInitCallCounts(void);
FS_API void FSEnableCheckSum(void);
FS_API void FSDisableCheckSum(void);
FS_API void FSPrintRequests(uintptr_t session);
FS_API void FSStartRIXTrace(uintptr_t session, uint32_t tid, uint32_t rix, uint32_t count);
FS_API void FSStopRIXTrace(void);
FS_API void FSStartTIDTrace(uintptr_t session, uint32_t tid, uint32_t what);
FS_API void FSStopTIDTrace(void);
FS_API void FSPubCheck(uintptr_t a, uint32_t b, uint32_t c);
FS_API void WEP(uint32_t unused);

#ifdef __cplusplus
}
#endif

#endif /* VEDIZ32_H */
