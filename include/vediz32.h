/*
 * vediz32.h - the VEDIZ32 record-storage library.
 *
 * A document file holds numbered tables of fixed-size records, reached by position (RIX) and,
 * in classes that ask for it, by record id (RID). It keeps up to three states of its data: the
 * working state of the open session, the last commit and the last save. A session that ends
 * without a close leaves the last commit and the last save intact; a close that does not keep
 * returns the file to its last save.
 *
 * Conventions that hold for every function:
 *  - Handles. A session handle (FSSession*) stands for one open file, a lock handle (FSLock*)
 *    for one checked-out table. Both are opaque pointer-sized values, never addresses to read
 *    through. A function that takes a handle checks it against the library's own records
 *    before it reads anything: a handle that is null, closed or checked in (even when its
 *    record has since been reused), of the wrong kind, forged or a wild pointer gives
 *    FSE_BADSESSION / FSE_BADLOCK (or null, 0, -1 or 0xFFFFFFFF where the function returns no
 *    status) and changes nothing. The status and flag readers (FSError, FSDirty, ...) take
 *    either kind; for a bad handle they give 0, except FSError, which gives FSE_BADSESSION or
 *    FSE_BADLOCK for any bad handle but null. Closing a session ends every lock of it, checked
 *    in or not.
 *  - Statuses. FSStatus is 16-bit; 0 (FSE_OK) is success. Statuses of the platform layer
 *    (zovir32.h, VME_...) and of the caller's callbacks are passed on unchanged; a non-zero
 *    callback result aborts the operation. Most operations also leave their status in the
 *    handle, where FSError reads it: the lock operations in the lock, table making and
 *    destroying, check-out and commit in the session. A function that returns a pointer reports
 *    only through the lock's status: null with status 0 means the end (or start) of the table.
 *  - Memory. Record addresses handed out (FSIxLock and friends) point into pages that stay
 *    locked until the lock moves on or FSUnlock; they must not be used after that. Movable
 *    blocks handed across (FSIAddHandle, FSBuildHandle) are zovir32.h blocks; the caller owns
 *    what FSBuildHandle gives. The library copies the parameter block and file specs it is
 *    given and keeps no pointer into them, except the callbacks and classes.
 *  - Null arguments. A required pointer that is null gives FSE_BADARG (or FSE_NOOUT, FSE_NOSOURCE
 *    where a function says so); optional out-arguments may be null.
 *  - A failed multi-step operation undoes what it inserted and returns the first failure. A
 *    failed add, delete, copy, move or list operation leaves its tables exactly as they were,
 *    whatever memory does: what the change and its undo need is had before the first record
 *    moves. Should a change still be left half done, the session is marked fatal
 *    (FSFatalError) and stores nothing more.
 *  - Callbacks. A call that hands control to the caller (a list operation's select function, a
 *    save-as callback, a converter) checks its handles again when control comes back. While a
 *    list operation's select function runs, the calls that would pull the operation's state
 *    away are refused with FSE_BUSY (left in their handle) and change nothing: FSFileClose and
 *    FSSaveAs / FSSaveAsExt of either table's session; FSCheckIn and FSUnlock of the
 *    operation's locks; and, through any lock of either table, every call that loads, moves or
 *    releases a chunk or adds, deletes, copies or moves records. The operation then ends with
 *    FSE_BUSY through its normal failure path. Other calls (other tables, FSDirtyRec, RIX2RID,
 *    RID2RIX, queries) work as usual. Save-as callbacks and converters follow the rules given
 *    with them.
 *  - Threads. Sessions are independent: different threads may each use a session of their own.
 *    One session and its locks are used by one thread at a time.
 *  - One writer per document. A session that works on a file in place (FSCreate's working
 *    file, FSFileOpen without a copy, and the working copy it makes) holds the file for writing
 *    until FSFileClose. Another session that wants it in place, in this process or another, is
 *    refused with VME_INUSE and changes nothing; the end of the writer's process, however it
 *    ends, releases the file. A working copy (FS_USE_COPY) may be made of a file another session
 *    writes: it is the last commit or save as it stood, never a state change half way, and the
 *    open waits at most for the state change in progress (a commit, save or close), never for
 *    the writer's session. The locks are open-file-description byte-range locks on bytes far
 *    beyond the data, so they never stop reads or writes by other programs, and file systems
 *    without such locks (some network ones) refuse the open.
 *
 * The life of a document, in calls:
 *   FSCreate or FSFileOpen -> FSMakeTable / FSCheckOut -> FSIxLock, FSLockNext, FSIAddLock, ...
 *   -> FSUnlock -> FSCheckIn -> FSISaveCommit (commit or save) -> FSFileClose.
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

/* ---- Version ------------------------------------------------------------------------------ */

/* The version of this library and its headers; the shared objects carry the major version in
 * their names (libvediz32.so.2) and the whole version on the file. */
#define VEDIZ32_VERSION_MAJOR 2
#define VEDIZ32_VERSION_MINOR 9
#define VEDIZ32_VERSION_PATCH 0
#define VEDIZ32_VERSION_STRING "2.9.0"
/* One number that grows with every release: major * 10000 + minor * 100 + patch. */
#define VEDIZ32_VERSION_NUMBER                                                                 \
    (VEDIZ32_VERSION_MAJOR * 10000 + VEDIZ32_VERSION_MINOR * 100 + VEDIZ32_VERSION_PATCH)
/* What FSRevision() returns: the revision stamp of the library, format version in the high
 * word. */
#define VEDIZ32_REVISION 0x0209FFFFu
/* The format version written into new files (FSVersion), high byte major. */
#define VEDIZ32_FORMAT_VERSION 0x0209

typedef uint16_t FSStatus;
typedef struct FSSession FSSession;
typedef struct FSLock FSLock;

/* ---- Status codes ------------------------------------------------------------------------- */

#define FSE_OK 0x0000                 /* success */
#define FSE_NOHEAP 0x4000             /* no memory for the byte-order conversion's buffer */
#define FSE_NOMEM 0x4001              /* out of memory; also a list operation without selector */
#define FSE_NOLOCK 0x4002             /* a movable memory block could not be locked */
#define FSE_BADMODE 0x4015            /* a table stream opened with a mode other than 0 or 1 */
#define FSE_LIMIT 0x5000              /* a size limit was reached (see Limits below) */
#define FSE_NOTDOC 0x5001             /* not a document, another file type, or a damaged file */
#define FSE_NOSAVED 0x5003            /* FS_OPEN_SAVED, but the file holds no saved state */
#define FSE_NOCOMMITTED 0x5004        /* FS_OPEN_COMMITTED, but the file holds no commit */
#define FSE_CLASSCOUNT 0x5005         /* the caller's number of classes differs from the file's */
#define FSE_NEWER 0x5007              /* the file is newer than the caller, or of an old layout */
#define FSE_NOSWAPPER 0x5008          /* the file is in the other byte order: not converted */
#define FSE_FOREIGNOLD 0x5009         /* the file is in the other byte order and also outdated */
#define FSE_UNCLOSED 0x501C           /* FS_OPEN_NORMAL of an unclosed file: no saved, no commit */
#define FSE_UNCLOSED_SAVED 0x501D     /* FS_OPEN_NORMAL of an unclosed file with a saved state */
#define FSE_UNCLOSED_COMMITTED 0x501E /* FS_OPEN_NORMAL of an unclosed file with a commit */
#define FSE_UNCLOSED_BOTH 0x501F      /* FS_OPEN_NORMAL of an unclosed file with both */
#define FSE_BADSESSION 0x5020         /* not a live session handle */
#define FSE_BADLOCK 0x5021            /* not a live lock handle */
#define FSE_NOTABLE 0x5022            /* no such table: TID beyond the directory or unused */
#define FSE_RANGE 0x5023              /* a RIX or position beyond the end of the table */
#define FSE_NORID 0x5024              /* no record with that RID in the table */
#define FSE_BADCLASS 0x5025           /* a class that cannot hold the table or the records */
#define FSE_BADARG 0x5027             /* a bad argument: null pointer, unknown mode, bad range */
#define FSE_ROOTTABLE 0x5029          /* the root table cannot be destroyed */
#define FSE_CHECKEDOUT 0x502A         /* the table is checked out */
#define FSE_READONLY 0x502D           /* a change through a read lock */
#define FSE_NOSOURCE 0x5030           /* null source pointer or memory handle */
#define FSE_TOOBIG 0x5032             /* more records than one data page holds, where they must */
#define FSE_BADPAGE 0x5038            /* a page slot not in use, or its memory gone */
#define FSE_NOOUT 0x5039              /* a required output argument is missing */
#define FSE_BUSY 0x503A               /* a page is locked, or a lock of the table holds a chunk */
#define FSE_NOCHUNK 0x503B            /* the lock holds no chunk */
#define FSE_EMPTYPAGE 0x503C          /* the page has no records */
#define FSE_PAGETABLE 0x503D          /* the page table could not be locked */
#define FSE_HEADERPOS 0x5042          /* a new file's header did not come out at offset 0 */
#define FSE_NODEST 0x5043             /* a selected record found no destination record */
#define FSE_SHORTINDEX 0x5046         /* the index holds fewer records than the table claims */
#define FSE_READFAIL 0x5047           /* a page could not be read back: the session is fatal */
#define FSE_PINNED 0x5048             /* the page is pinned: a table on it is checked out */
#define FSE_TABLESLOST 0x5049         /* a warning left after a successful open: tables emptied */
#define FSE_MAPFULL 0x504A            /* the free map is full, or a stored one claims too much */
#define FSE_FAIL 0xFFFF               /* a general failure (see the function that gives it) */

/* ---- Limits a caller meets ---------------------------------------------------------------- */

/* The largest page, in bytes (FSMaxChunk of every session): a page that would grow past it
 * gives FSE_LIMIT. A record therefore holds at most this many bytes. */
#define FS_LIMIT_PAGE_BYTES 61440u
/* Tables per file: TIDs 0 to 0xFFFE; FS_NO_TABLE stands for none. */
#define FS_LIMIT_TABLES 65535u
#define FS_NO_TABLE 0xFFFFu
/* Page-table slots: pages of one session attached at once (every slot a 16-bit slot word can
 * name). Below it, only the memory budget decides which pages leave memory. When all are in use
 * and a purge frees none (every page locked or pinned), attaching another page gives FSE_LIMIT. */
#define FS_LIMIT_PAGE_SLOTS 65534u
/* References in one index page: a table has at most this many data pages. */
#define FS_LIMIT_INDEX_REFS 6144u
/* Records in one data page of a class: its pageCapacity, held to what fits the largest page. */
#define FS_LIMIT_PAGE_RECORDS(recordSize, pageCapacity)                                         \
    (((pageCapacity) == 0 || (uint32_t)(pageCapacity) > FS_LIMIT_PAGE_BYTES / (recordSize))    \
         ? FS_LIMIT_PAGE_BYTES / (recordSize)                                                  \
         : (uint32_t)(pageCapacity))
/* Records in one table of a class: FS_LIMIT_INDEX_REFS full data pages. */
#define FS_LIMIT_TABLE_RECORDS(recordSize, pageCapacity)                                        \
    (FS_LIMIT_INDEX_REFS * FS_LIMIT_PAGE_RECORDS(recordSize, pageCapacity))
/* Table descriptors in one page of the table directory: TIDs 0-255 share the first page. */
#define FS_LIMIT_DIRECTORY_PAGE 256u
/* Tables checked out at once among those whose descriptors share a page of the table
 * directory (any number of locks on each): one more check-out of another such table gives
 * FSE_LIMIT. */
#define FS_LIMIT_CHECKED_OUT 63u
/* Entries of the free map: a file whose space breaks into more pieces gives FSE_MAPFULL. */
#define FS_LIMIT_FREE_MAP 6144u
/* Caller classes in FSFileParams.classes (classCount is 8 bits, 4 classes are reserved). */
#define FS_LIMIT_CLASSES 251u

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

/* FSFileOpen modes: which stored state becomes the working state. */
#define FS_OPEN_NORMAL 0    /* the saved state of a file that was closed properly */
#define FS_OPEN_SAVED 1     /* the saved state, closed properly or not */
#define FS_OPEN_COMMITTED 2 /* the committed state, closed properly or not */

/* FSFileOpen useCopy. */
#define FS_IN_PLACE 0 /* work on the file itself when it can be written */
#define FS_USE_COPY 1 /* work on a copy made in the folder of FSFileParams.workSpec */

/* FSFileClose keep. */
#define FS_CLOSE_REVERT 0 /* return the file to its last save (any value but 1 does this) */
#define FS_CLOSE_KEEP 1   /* keep the file with its saved and committed states */

/* FSCheckOut modes. */
#define FS_CHECKOUT_READ 0  /* records can be read; changes are refused (any value but 1) */
#define FS_CHECKOUT_WRITE 1 /* records can be read, changed, added and deleted */

/* FSISaveCommit save. */
#define FS_COMMIT 0 /* the working state becomes the committed state */
#define FS_SAVE 1   /* the working state becomes the saved state (any non-zero value) */

/* Positions: the last record for the locking operations, the end of the table for adding,
 * copying and moving. FS_END_POS and FS_LAST_RIX are the same 32 bits. */
#define FS_LAST_RIX 0xFFFFFFFEu
#define FS_END_POS (-2)

/* FSIRecOps operation codes: a bit set of delete and copy. */
#define FS_OP_CHECK 0  /* the argument checks only */
#define FS_OP_DELETE 1
#define FS_OP_COPY 2
#define FS_OP_MOVE 3   /* copy, then delete the source records */

/* Converts a file of an older application version: old is the file as opened, made a new
 * session built from the caller's parameters; copy what is wanted from old into made. Both are
 * handles; the converter must close neither: an open whose converter closed one fails with
 * FSE_BADSESSION, and the file made for it is deleted. */
typedef FSStatus (*FSConverterFn)(FSSession* old, FSSession* made);
/* Converts count records of class cls in one page from the other byte order. */
typedef FSStatus (*FSRecordSwapperFn)(uint8_t cls, void* page, uint16_t count, uint8_t byteOrder);
/* Called after a working copy of from was made as work; a non-zero result fails the open. */
typedef FSStatus (*FSCopyHookFn)(const VMFileSpec* from, const VMFileSpec* work);
/* The save-as callback: first (the current file spec, the new file spec), where a non-zero result
 * aborts; then (null, FSProgressReport*) for each progress report, result ignored. */
typedef FSStatus (*FSSaveAsFn)(const void* a, const void* b);
/* A list operation's selection function: non-zero selects the record. */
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

/* A save-as progress report. */
typedef struct FSProgressReport {
    uint32_t event;    /* what happened */
    uintptr_t context; /* the context given to FSSaveAsExt */
    uint32_t amount;   /* how much of it */
} FSProgressReport;

/* ---- Sessions ----------------------------------------------------------------------------- */

/* Creates a new document and its session. The file is made in the folder named by
 * params->workSpec.path, whose last component is a name prefix ("/data/orders-" makes
 * "/data/orders-XXXXXX"); FSFileSpec(session) gives its real path. It gets the mode fopen gives
 * a new file: 0666 less the process's umask. The file holds the caller's
 * classes (params->classes, classCount of them, each RID counter starting at 1) and an empty
 * table directory; it has a working state only, and a close without keeping deletes it.
 *   params  required; classes required when classCount is non-zero.
 *   session required; receives the handle, or null on failure.
 * Returns FSE_OK; FSE_BADARG (a null argument, classCount above FS_LIMIT_CLASSES, classes
 * missing); FSE_BADCLASS (a class with FSC_RESERVED or FSC_PAGEREFS, bits of the library's own
 * classes); FSE_NOMEM; FSE_HEADERPOS; or the platform status of creating or writing the file
 * (VME_NOTFOUND for a missing folder, VME_ACCESS, VME_DISKFULL, ...). A failed create leaves no
 * file. */
FS_API FSStatus FSCreate(const FSFileParams* params, FSSession** session);

/* Opens a document and makes one of its stored states the working state.
 *   spec      required: the file spec of the document. It is copied; the caller's file spec is
 *             not changed.
 *   mode      FS_OPEN_NORMAL, FS_OPEN_SAVED or FS_OPEN_COMMITTED.
 *   useCopy   FS_USE_COPY works on a copy made in the folder of params->workSpec (so the file
 *             itself is never changed; copyHook is called with FSO_COPYHOOK). A file that
 *             cannot be written is always worked on in a copy (a file due for conversion too).
 *   params    required: fileType (0 accepts any) and appVersion are checked against the file.
 *             With classCount non-zero it must equal the file's number of caller classes, each
 *             class must keep the stored record size and FSC_RIDS / FSC_PAGEREFS bits, and the
 *             caller's definitions then replace the stored ones (RID counters stay the file's).
 *             When the file's application version is older (a greater major, or any difference
 *             with FSO_EXACT) and params->converter is set, a new session is created from
 *             params and converter(old, made) fills it; the new one is returned.
 *   session   required; receives the handle, or null on failure.
 *   rootTable optional; receives the TID of the root table, FS_NO_TABLE when there is none.
 * Returns FSE_OK; FSE_BADARG (a null required argument, an unknown mode); the platform status
 * of opening the file (VME_NOTFOUND, VME_ACCESS, VME_NOTFILE, ...); FSE_NOTDOC (too short,
 * not a document, another file type, damaged header or class directory); FSE_NEWER (a newer
 * format or application major, or a format major 0 file of an unknown layout); FSE_NOSWAPPER (the other byte order
 * and no params->recordSwapper); FSE_FOREIGNOLD (the other byte order and outdated);
 * FSE_MAPFULL; FSE_UNCLOSED,
 * FSE_UNCLOSED_SAVED, FSE_UNCLOSED_COMMITTED or FSE_UNCLOSED_BOTH (FS_OPEN_NORMAL of a file
 * whose last session did not close: reopen with FS_OPEN_SAVED or FS_OPEN_COMMITTED);
 * FSE_NOSAVED, FSE_NOCOMMITTED (the state asked for is not there); FSE_CLASSCOUNT; FSE_BADCLASS
 * (a caller class that would read the stored records with another layout, or that carries a
 * library bit); FSE_NOMEM; VME_INUSE (another session has the file in place: open a copy, or
 * wait for its close); FSE_BADSESSION (the converter closed a session); or the status of
 * copyHook, converter or recordSwapper. A file of the other byte order is converted with
 * params->recordSwapper for the records of caller classes with FSC_SWAPWALK (other classes'
 * records are left as stored); only its saved state is converted, so FS_OPEN_COMMITTED gives
 * FSE_NOCOMMITTED and the file keeps its committed state. In place, the conversion is made in
 * a copy beside the file that replaces it, durably, only once converted in full; the converted
 * file keeps the document's permission bits and group, as a save-as onto it would, and a
 * document opened through a symbolic link is converted where the link points (the link stays,
 * and FSFileSpec then names the file it points to). A file of
 * format major 0 is rebuilt into a new working file made from params->workSpec (the file
 * itself is only read; save the session under a name to keep it); FSError on the session then
 * gives FSE_TABLESLOST when tables whose blocks did not match their class came back empty.
 * Who may read what open makes: a working copy, the rebuild of a format major 0 file and the
 * file a converter fills are working files of the document's data, private to the process's
 * user (0600 less the umask) and never with a permission bit the document lacks (a copy of a
 * 0640 document is 0600, of a 0440 one 0400). A
 * failed open changes nothing in the file and deletes a working copy it made. On success the header on disk no longer carries the closed mark until
 * FSFileClose. */
FS_API FSStatus FSFileOpen(const VMFileSpec* spec, uint32_t mode, uint32_t useCopy,
                           const FSFileParams* params, FSSession** session, uint16_t* rootTable);

/* Ends a session: checks in every table still checked out, then
 *   keep FS_CLOSE_KEEP    writes the header with the closed mark and keeps the file with its
 *                         saved and committed states; changes since the last commit or save
 *                         are not written;
 *   any other keep value  drops the working and committed states and returns the file to its
 *                         last save (shortened to it); a file that was never saved is closed
 *                         unchanged, and a working file (made by FSCreate, or a working copy)
 *                         is deleted.
 * Then frees the session; the handle and every lock of it are dead. A dead or null handle is
 * ignored. Failures of the final writes have nobody to go to: commit or save first when the
 * data matter. A session marked fatal (FSFatalError) closes the file without writing. Called
 * from a save-as callback of the same session, or from the select function of a list operation
 * on one of its tables, it closes nothing and leaves FSE_BUSY in the session. Closing releases
 * the file for another writer. The memory of the session's pages stays with the memory layer
 * for the sessions that follow, within the discard cap, and goes back to the system when the
 * next session closes, or at once with VMSetDiscardCap. */
FS_API void FSFileClose(FSSession* session, uint32_t keep);

/* ---- Flag readers (session or lock handles) ----------------------------------------------- */

/* Sessions carry two dirty flags: the library's (set by every change of the data, cleared by a
 * save) and the caller's (set by FSDirtyFile and FSDirtyRec). Both are cleared by FSClearDirty
 * and when the session's file is created or opened. The readers accept a lock too, where the
 * same bits mean "the held chunk changed" (FSDirty, FSIsSessDirty) and "the table changed
 * through this lock" (FSIsSessDirty). Each gives 0 or 1. */

/* Either dirty flag of a session; on a lock, its chunk changed. */
FS_API uint32_t FSDirty(const void* handle);
/* The library's dirty flag: the data changed since the file was opened or last saved. */
FS_API uint32_t FSDirtied(const void* handle);
/* The caller's dirty flag. */
FS_API uint32_t FSDirtiedPage(const void* handle);
/* The library's dirty flag or the fatal mark (FSFatalError); on a lock, a change through it. */
FS_API uint32_t FSIsSessDirty(const void* handle);
/* Sets both dirty flags. A dead handle is ignored. */
FS_API void FSDirtyFile(FSSession* session);
/* Clears both dirty flags; the data stay as they are. A dead handle is ignored. */
FS_API void FSClearDirty(FSSession* session);
/* Clears the caller's dirty flag of a session (on a lock, the same bit, which locks do not use);
 * a bad handle is ignored. */
FS_API void FSClearPageDirty(void* handle);

/* ---- Session queries ---------------------------------------------------------------------- */

/* Each reads the session as it is and changes nothing; a bad handle gives 0 (FS_NO_TABLE for
 * FSRootTable, null for FSFileSpec). */

/* 4 when the file holds a saved state, else 0. */
FS_API uint16_t FSSaved(const FSSession* session);
/* 2 when the file holds a committed state, else 0. */
FS_API uint16_t FSCommitted(const FSSession* session);
/* The file's format version, high byte major (VEDIZ32_FORMAT_VERSION for new files). */
FS_API uint16_t FSVersion(const FSSession* session);
/* The application version stored in the file. */
FS_API uint16_t FSAppVersion(const FSSession* session);
/* The TID of the root table (the first table made, which cannot be destroyed), or
 * FS_NO_TABLE before one is made. */
FS_API uint16_t FSRootTable(const FSSession* session);
/* The largest page in bytes, FS_LIMIT_PAGE_BYTES. */
FS_API uint16_t FSMaxChunk(const FSSession* session);
/* The fileType word of the session's file spec. */
FS_API uint32_t FSFileType(const FSSession* session);
/* The session's own file spec: its path is the file the session works on (a working copy when
 * the open made one). Owned by the session; valid until FSFileClose. Do not change it. */
FS_API VMFileSpec* FSFileSpec(FSSession* session);
/* The library's revision stamp, VEDIZ32_REVISION. */
FS_API uint32_t FSRevision(void);

/* ---- File probes -------------------------------------------------------------------------- */

/* 1 when the file is a document that FSFileOpen would open in place for writing with these
 * params (writable, not outdated, no other session writing it), else 0, for any failure too. foreign (optional) receives 1
 * when the file is in the other byte order. The file is opened, read and closed; a file spec
 * that names an open file is not disturbed. */
FS_API uint32_t FSIsFileWriteable(const VMFileSpec* spec, const FSFileParams* params,
                                  uint32_t* foreign);
/* Probes the file's header as FSFileOpen would, without opening a session; the file and its
 * time stamp are left as they were.
 *   foreign    optional: 1 when the file is in the other byte order.
 *   outdated   optional: 1 when the file needs upgrading (an older format or application).
 *   writable   optional: 1 when the file can be opened for writing (0 while another session
 *              has it open in place).
 *   appVersion optional: the application version as stored.
 * Returns FSE_OK; FSE_BADARG (file spec or params null); the platform status of opening or
 * reading; FSE_NOTDOC, FSE_NEWER, FSE_FOREIGNOLD as FSFileOpen. outdated and writable are set on
 * a header status too; foreign and appVersion only on success. */
FS_API FSStatus FSFileInfo(const VMFileSpec* spec, const FSFileParams* params, uint32_t* foreign,
                           uint32_t* outdated, uint32_t* writable, uint16_t* appVersion);

/* ---- Status ------------------------------------------------------------------------------- */

/* The status of the handle's last operation (see the conventions); FSE_OK for null, and
 * FSE_BADSESSION or FSE_BADLOCK for any other bad handle. After a successful FSFileOpen it may
 * hold the warning FSE_TABLESLOST. */
FS_API FSStatus FSError(const void* handle);
/* 1 when the session is fatal: a page could not be read back, or a change could be neither
 * finished nor undone, and nothing more is written to the file (commit, save and save-as
 * refuse, close writes nothing); close it and reopen the last commit or save. No other failure
 * makes a session fatal: after a failed write or flush, the pages whose writes may be lost are
 * still in memory and the next commit or save writes them again. 0 otherwise and for a bad
 * handle. On a lock: 1 when the table changed through it. */
FS_API uint32_t FSFatalError(const void* handle);
/* 1 when lengthening or flushing the session's file failed since the last successful commit or
 * save (the disk may be full), else 0. On a lock: 1 for a write lock. */
FS_API uint32_t FSDiskFull(const void* handle);
/* Writes the text of status into buffer, cut to size - 1 bytes and NUL-terminated: library
 * statuses, platform statuses (VME_) and the general failure FSE_FAIL have texts. Returns 1
 * when the buffer holds a text, else 0 with an empty string (status 0, an unknown status, or
 * the text library DADUZA32.ZOZ not beside the library). A null buffer or size 0 gives 0 and
 * writes nothing. */
FS_API uint32_t FSErrorStr(FSStatus status, char* buffer, uint16_t size);

/* ---- Tables ------------------------------------------------------------------------------- */

/* Makes an empty table of class cls; the first table made is the root table.
 *   cls  a caller class (FS_FIRST_CLASS or above) of the file whose records hold at least one
 *        byte.
 *   tid  optional; receives the new TID (the lowest free one), FS_NO_TABLE on failure.
 * Returns FSE_OK; FSE_BADSESSION; FSE_BADCLASS; FSE_LIMIT (FS_LIMIT_TABLES made, or a page
 * limit); FSE_NOMEM; FSE_READFAIL, FSE_NOTDOC (a damaged table directory). */
FS_API FSStatus FSMakeTable(FSSession* session, uint8_t cls, uint16_t* tid);
/* Destroys a table and frees its pages; its TID becomes free for the next FSMakeTable.
 * Returns FSE_OK; FSE_BADSESSION; FSE_ROOTTABLE; FSE_NOTABLE; FSE_CHECKEDOUT (check every
 * lock of it in first); FSE_READFAIL, FSE_NOTDOC. */
FS_API FSStatus FSDestroyTable(FSSession* session, uint16_t tid);
/* The class of a table into *cls (0 when the TID is free).
 * Returns FSE_OK; FSE_BADSESSION; FSE_NOOUT (cls null); FSE_NOTABLE; FSE_READFAIL. */
FS_API FSStatus FSTableClass(FSSession* session, uint16_t tid, uint8_t* cls);
/* The number of TIDs the table directory holds, free ones included: every live table has a
 * TID below it. 0 for a dead handle. */
FS_API uint16_t FSTableCount(FSSession* session);

/* ---- Record ids --------------------------------------------------------------------------- */

/* In a class with FSC_RIDS the library writes the class's next RID into the last 4 bytes of
 * every record it adds. A class counter hands out RIDs 1 to 0xFFFFFFFE, each once: it only moves
 * forward and never gives 0 or FS_RID_NONE; a counter that would pass the last RID refuses with
 * FSE_LIMIT (an add of records then fails before anything changes). RIDs are kept in no index:
 * RIX2RID reads one record, RID2RIX scans the table. */
#define FS_RID_NONE 0xFFFFFFFFu

/* Draws the next RID of class cls and raises the counter (it reaches the file with the next
 * commit or save; the session is not marked changed). Returns the RID, or FS_RID_NONE for a dead
 * handle, a class the file does not have (FSE_BADCLASS in the session's status) or a counter
 * that is used up (FSE_LIMIT). */
FS_API uint32_t FSAllocRID(FSSession* session, uint8_t cls);
/* Raises the counter of the lock's class above the highest RID in the lock's table, so that
 * RIDs written by the caller are not handed out again; a counter already above it is left.
 * Returns FSE_OK (also for a class without RIDs, which changes nothing); FSE_BADLOCK; FSE_BUSY
 * (the lock holds a chunk); FSE_LIMIT (the table holds the last RID); a page-load status. The
 * lock holds no chunk afterwards. */
FS_API FSStatus FSBumpRIDCounter(FSLock* lock);
/* The RIX of the record with this RID in the lock's table, or FS_RID_NONE with the lock's status
 * FSE_NORID (not there), FSE_BADCLASS (the class has no RIDs), a check-out or page-load status.
 * The lock and its chunk stay as they were; only its status changes. FS_RID_NONE for a dead
 * handle. */
FS_API uint32_t RID2RIX(FSLock* lock, uint32_t rid);
/* The RID of the record at rix, or FS_RID_NONE with the lock's status FSE_RANGE, FSE_BADCLASS or
 * a page-load status; the status is FSE_OK on success. The lock and its chunk stay as they
 * were. FS_RID_NONE for a dead handle. */
FS_API uint32_t RIX2RID(FSLock* lock, uint32_t rix);

/* ---- Check-out ---------------------------------------------------------------------------- */

/* Checks a table out: gives a lock through which its records are reached. Any number of locks
 * may be out on one table; each is checked in on its own.
 *   mode  FS_CHECKOUT_WRITE; any other value checks out for reading.
 *   lock  required: receives the lock, or null. A null lock gives FSE_NOOUT and checks nothing
 *         out (a lock nobody holds could never be checked in).
 * Returns FSE_OK; FSE_BADSESSION; FSE_NOOUT; FSE_NOTABLE; FSE_BADCLASS (the table's class
 * cannot hold records); FSE_LIMIT (FS_LIMIT_CHECKED_OUT, or a page limit); FSE_NOMEM;
 * FSE_READFAIL, FSE_NOTDOC. The status is also left in the session. */
FS_API FSStatus FSCheckOut(FSSession* session, uint16_t tid, int32_t mode, FSLock** lock);
/* Releases the lock's chunk, if any, and ends the lock: the handle is dead after it. A dead
 * handle is ignored. */
FS_API void FSCheckIn(FSLock* lock);
/* The number of records in the lock's table; 0 for a dead handle. */
FS_API uint32_t FSTableSize(FSLock* lock);
/* Releases the chunk the lock holds, if any: its addresses are dead after it. A chunk marked
 * changed (FSDirtyRec) is kept as changed through a write lock; through a read lock the change
 * is not kept and the lock's status becomes FSE_READONLY. Otherwise the status becomes FSE_OK,
 * or the status of releasing the page. */
FS_API void FSUnlock(FSLock* lock);

/* ---- Index locks and navigation ----------------------------------------------------------- */

/* A lock holds at most one chunk: the run of records of one data page, locked in memory. The
 * records of a chunk lie back to back from its first record up to chunkEnd (exclusive), so a
 * caller may walk them with pointer arithmetic. Moving to another chunk releases the one held.
 * Changing a record in place needs FSDirtyRec before the chunk is released. Adding, deleting,
 * copying or moving records in a table needs every lock of it to hold no chunk (FSE_BUSY). */

/* Locks the chunk holding record rix (FS_LAST_RIX: the last record).
 *   current  optional: receives the record's address (null on failure).
 *   chunkEnd optional: receives the end of its chunk (null on failure).
 * Returns FSE_OK; FSE_BADLOCK; FSE_RANGE (rix beyond the end; a chunk held stays held);
 * FSE_READFAIL, FSE_NOTDOC, FSE_LIMIT, FSE_NOMEM (the page could not be loaded). */
FS_API FSStatus FSIxLock(FSLock* lock, uint32_t rix, void** current, void** chunkEnd);
/* As FSIxLock, returning the record's address, or null with the status in the lock. */
FS_API void* FSIxOldLock(FSLock* lock, uint32_t rix, void** chunkEnd);
/* As FSIxOldLock without the chunk end; null with status 0 for an empty table. */
FS_API void* FSIxLockQuiet(FSLock* lock, uint32_t rix);
/* Moves to the first record of the chunk after the current record's: null at the end of the
 * table (status 0) or on failure (FSE_NOCHUNK when no chunk is held). */
FS_API void* FSINextChunk(FSLock* lock);
/* Moves to the last record of the previous chunk: null at the start of the table (status 0) or
 * on failure (FSE_NOCHUNK when no chunk is held). */
FS_API void* FSIPrevChunk(FSLock* lock);
/* The next record, loading the next chunk when needed: null at the end (status 0) or on
 * failure. With no chunk held: null, FSE_NOCHUNK. */
FS_API void* FSLockNext(FSLock* lock);
/* The previous record, as FSLockNext backwards. */
FS_API void* FSLockPrev(FSLock* lock);
/* The RIX of the current record; -1 when no chunk is held (FSE_NOCHUNK) or for a dead handle. */
FS_API int32_t FSxGetCurrent(FSLock* lock);
/* Marks the held chunk changed, and the session dirty: FSUnlock then keeps the change. */
FS_API void FSDirtyRec(FSLock* lock);

/* ---- Adding records ----------------------------------------------------------------------- */

/* Adding needs a write lock and every lock of the table idle. New records are zero bytes,
 * except the RID of a class with FSC_RIDS. The status is also left in the lock. */

/* Inserts n zero records at pos (0 to the table's size, or FS_END_POS).
 *   fit    non-zero: the n records must land in one data page, so that *first addresses all of
 *          them (FSE_TOOBIG when n exceeds what a page of the class holds).
 *   first  optional: receives the first new record's address, and the lock then holds its
 *          chunk, already marked changed; fill the records, then FSUnlock. With n 0 it gives
 *          the record at pos.
 * Returns FSE_OK; FSE_BADLOCK; FSE_READONLY; FSE_RANGE; FSE_BUSY; FSE_TOOBIG; FSE_LIMIT (a page
 * limit, or the class's RID counter has too few RIDs left); FSE_NOMEM; FSE_BADCLASS;
 * FSE_READFAIL. A failure leaves the table exactly as it was, whatever memory does. */
FS_API FSStatus FSIAddLock(FSLock* lock, int32_t pos, uint32_t n, uint32_t fit, void** first);
/* Inserts n records at pos copied from src (n x record size bytes). With replaceAll non-zero
 * the table's records are deleted first and pos must be 0 (or FS_END_POS of an empty table).
 * Returns FSE_OK; FSE_BADLOCK; FSE_NOSOURCE (src null); FSE_RANGE; FSE_FAIL (the class
 * carries RIDs: add with FSIAddLock); and the statuses of FSIAddLock. */
FS_API FSStatus FSIAddPtr(FSLock* lock, int32_t pos, uint32_t n, uint32_t replaceAll,
                          const void* src);
/* As FSIAddPtr from the bytes of a movable block (zovir32.h), which stays the caller's.
 * FSE_NOSOURCE for handle 0, FSE_BADARG (nothing added) when the block is smaller than n
 * records, FSE_NOLOCK when it cannot be locked. */
FS_API FSStatus FSIAddHandle(FSLock* lock, int32_t pos, uint32_t n, uint32_t replaceAll,
                             HGLOBAL src);
/* Copies the n records from rix (n at least 1, all inside the table) into dst, back to back.
 * The lock holds no chunk afterwards. Returns FSE_OK; FSE_BADLOCK; FSE_RANGE; FSE_BADARG (dst
 * null); FSE_SHORTINDEX, FSE_READFAIL, FSE_NOTDOC. */
FS_API FSStatus FSFillPtr(FSLock* lock, uint32_t rix, uint32_t n, void* dst);
/* As FSFillPtr into a new movable block, given in *out (0 on failure); the caller frees it
 * with GlobalFree. Returns FSE_NOOUT for a null out, FSE_NOMEM, FSE_NOLOCK, and the statuses of
 * FSFillPtr. */
FS_API FSStatus FSBuildHandle(FSLock* lock, uint32_t rix, uint32_t n, HGLOBAL* out);

/* ---- Record and list operations ----------------------------------------------------------- */

/* Deletes, copies or moves the n records from rix of src's table.
 *   op      FS_OP_DELETE, FS_OP_COPY, FS_OP_MOVE, or FS_OP_CHECK (arguments only).
 *   dst     for a copy or move: a write lock of a table of the same record size and RID flag;
 *           src itself copies within the table (a write lock then).
 *   dstPos  where the copies go (0 to dst's size, or FS_LAST_RIX for the end); within one table
 *           the position counts the records as they are before the call.
 * Every lock of both tables must hold no chunk. A copy gets the records as they were before the
 * call. In a class with RIDs each copy gets a fresh RID from the class's counter (its other
 * bytes are the source record's), so a RID names one record; a counter with fewer than n RIDs
 * left refuses the copy with FSE_LIMIT before anything changes. A move keeps the records' RIDs.
 * A failure leaves both tables exactly as they were, whatever memory does: the pages the
 * operation must change are had before the first record moves, and what undoing a copy needs is
 * kept until the call ends. After a deletion, pages below their class's mergeThreshold are
 * merged.
 * Returns FSE_OK; FSE_BADLOCK (src or dst); FSE_READONLY; FSE_BADARG (the run outside src's
 * table); FSE_RANGE (dstPos); FSE_BADCLASS; FSE_BUSY; FSE_LIMIT; FSE_NOMEM; FSE_SHORTINDEX;
 * FSE_READFAIL. The status is also left in src. */
FS_API FSStatus FSIRecOps(FSLock* src, uint32_t op, uint32_t rix, uint32_t n, FSLock* dst,
                          uint32_t dstPos);
/* The list operations call select on every record of src's table, in RIX order, with the
 * record's address (its chunk is held meanwhile; a non-zero result selects it), and delete the
 * selected records (FSDelList), copy them to dstPos of dst's table (FSCopyList) or move them
 * there (FSMoveList); the copies keep their RIX order. A copy calls select twice per record: a
 * counting pass, then, once the destination has room for exactly that many new records, the
 * pass that fills them.
 *   dst     for a copy or move: a write lock of a table with records of src's size. The source
 *           lock itself, or another write lock of the same table, makes it an operation within
 *           the table: the new records are not offered to select, and dstPos counts the records
 *           as they are before the call.
 *   dstPos  0 to dst's size, or FS_LAST_RIX for the end.
 * Between two tables with RIDs a copy keeps the fresh RID of its new record and copies the bytes
 * before it; other copies, and every move, copy whole records (moved records keep their RIDs;
 * a move within one table gives the RIDs drawn for the new records back). Every lock of both
 * tables must hold no chunk, and none holds one afterwards. After a deletion pass that ended
 * without failure, pages below their class's mergeThreshold are merged. An empty source gives
 * FSE_OK without looking at dst. A null select gives FSE_NOMEM and stores nothing.
 * A failure leaves both tables exactly as they were, whatever memory does: the new records are
 * deleted again and no source record is deleted (the selected records go after the pass, all at
 * once; the pages that lose some of them are kept in memory until then). The select function must not close the session, save it as another file, check
 * in or move the operation's locks, or change either table: such a call is refused with FSE_BUSY
 * (see Callbacks above) and the operation ends with FSE_BUSY as after any other failure.
 * Returns FSE_OK; FSE_NOMEM; FSE_BADLOCK (src or dst); FSE_READONLY; FSE_RANGE (dstPos);
 * FSE_BADCLASS (record sizes differ); FSE_BUSY (also: select tried a call that was refused);
 * FSE_NODEST (the filling pass selected more or
 * fewer records than the counting pass); the statuses of FSCheckOut, loading chunks and
 * FSIAddLock. The status is also left in src. */
FS_API FSStatus FSDelList(FSLock* lock, FSSelectFn select, uint32_t unused);
FS_API FSStatus FSCopyList(FSLock* src, FSSelectFn select, FSLock* dst, uint32_t dstPos,
                           uint32_t unused);
FS_API FSStatus FSMoveList(FSLock* src, FSSelectFn select, FSLock* dst, uint32_t dstPos,
                           uint32_t unused);

/* ---- Store -------------------------------------------------------------------------------- */

/* Releases at least bytes of the session's page memory if it can: changed pages are written to
 * new places in the file (owned by the working state only; no stored state changes), clean ones
 * are dropped. Locked and pinned pages are passed over.
 * Written pages let their memory go only once a sync has made them durable: a call that writes
 * pages syncs the file.
 * Returns FSE_OK; FSE_BADSESSION; FSE_BUSY (a page was locked); FSE_PINNED (a page was pinned:
 * a table on it is checked out); FSE_PAGETABLE; the platform status of a failed write or sync
 * (VME_DISKFULL, VME_IO, ...). A page whose write or sync failed stays in memory, changed, and a
 * later commit writes it. */
FS_API FSStatus BKFlush(FSSession* session, uint32_t bytes);
/* Commits (FS_COMMIT) or saves (FS_SAVE) the working state: writes every changed page, the
 * class directory and the free map, makes them durable, then writes the header, the one write
 * that switches the state, and makes it durable. A save drops the committed state and clears
 * FSDirtied; a commit keeps the saved state. Every table must be checked in first: a
 * checked-out table keeps its directory page pinned, and the commit then fails with
 * FSE_PINNED (FSE_BUSY while a chunk is held) without writing a header.
 * Returns FSE_OK (what it names is durable); FSE_BADSESSION; FSE_PINNED; FSE_BUSY;
 * FSE_PAGETABLE; the platform status of a failed write or flush (VME_DISKFULL sets
 * FSDiskFull); FSE_READFAIL, or the status of the failure, for a session marked fatal
 * (FSFatalError), which stores nothing. On failure the stored states are as before (or, when
 * only the sync after the header failed, the new ones) and the working state stays whole in the
 * session, a failed write or sync included: a later commit or save may succeed. The status is
 * also left in the session. */
FS_API FSStatus FSISaveCommit(FSSession* session, uint32_t save, uint32_t unused);
/* Save-as: every table is checked in (its lock handles are refused afterwards), then the working
 * state is written, packed, into the file its file spec names, which then holds it as its saved
 * state; the session continues on that file, and its old file is closed as FSFileClose(keep 0)
 * closes it. The file spec may name the session's own file. The new file is written under a
 * temporary name beside the target and takes the target's place only once it is durable. While
 * it is written it is private (0600 less the umask); just before it takes the name it gets the
 * permission bits and the group of the file it replaces (the group when the process may give
 * it; otherwise the group's bits become those of others, so no group gains a right), or, for a
 * name no file has, the mode of a new document (0666 less the umask). So a private document
 * stays private, and the name never shows the new file wider than it ends up. A target that is
 * a symbolic link is followed to the file it names, which is replaced in its own folder; the
 * link stays a link, and the session then names that file (FSFileSpec). The file's owner is
 * the process's user. On
 * failure the session is exactly as it was (its tables checked in) and no file is left behind;
 * FSE_READFAIL is the status of any other failure after the new file was sized. FSSaveAsExt's
 * callback is called once with (current file spec, target file spec) before anything is written,
 * where a non-zero result stops the save-as with that status, then with (0, FSProgressReport*) for
 * each report: event 0 with the estimate, events 1 as the pages are written, event 2 with the
 * estimate at the end. The pages are copied in two passes: the first writes the pages it can take
 * from memory one by one and reports nothing; the second writes the rest through a write buffer
 * of up to 64512 bytes (less when memory is short), which it writes when it is full, before a
 * page larger than the buffer, and at the end. Each event 1 reports one write of the second
 * pass, its amount the bytes written: the buffer's fill (the pages gathered since the last write,
 * the first and the last possibly split with the writes before and after, and the zero bytes
 * between pages that start each on the granule), or the size of a page written directly (one
 * larger than the buffer, or every page when no buffer could be had). The amounts add up to the
 * bytes the second pass wrote; a save-as whose pages the first pass wrote all has no event 1.
 * The callback must not close the session (FSFileClose refuses then) nor save it as another
 * file (FSSaveAs gives FSE_BUSY then); a
 * callback that changes the session's records, tables, RID counters or stored states while the
 * pages are copied, or that leaves a table checked out (in any of its calls but the last), makes
 * the save-as fail with FSE_BUSY, leaving the session on its file with the change and the lock. A target that another session has open in place gives VME_INUSE, and one that is a
 * folder, a device or a pipe VME_NOTFILE; neither is touched. The session holds the new file for
 * writing as it holds any file it works on in place. FSCompSize gives the estimate: never less
 * than the size of the packed file. */
FS_API FSStatus FSSaveAs(FSSession* session, const VMFileSpec* spec);
FS_API FSStatus FSSaveAsExt(FSSaveAsFn callback, uintptr_t context, FSSession* session,
                            const VMFileSpec* spec);
FS_API FSStatus FSCompSize(FSSession* session, uint32_t* bytes);

/* ---- Streams ------------------------------------------------------------------------------ */

/* A table stream is one table of a session, seen as a byte stream of zovir32.h: stream byte k
 * is record k of a table whose class has records of one byte, and the stream's size is the
 * table's record count. Make one with VMStreamNew(type id, args, &stream), where args are the
 * session (as uintptr_t), the table's TID and the class a VMStreamCreate makes its table of;
 * then VMStreamCreate (a new table, open for writing) or VMStreamOpen (the table of the TID,
 * mode 0 read, 1 read and write), and the other VMStream calls. Statuses of the table
 * streams beside those of the tables and locks underneath:
 *   FSE_BADMODE    open with a mode other than 0 or 1
 *   FSE_BUSY       open or create on a stream that is already open
 *   FSE_BADCLASS   a class or table whose records are not one byte, at create and open
 *   FSE_READONLY   a write or size change through a stream opened for reading; nothing changes
 *   FSE_LIMIT      a write or size change past the most bytes a table can hold; nothing changes
 *   FSE_RANGE      a read that runs past the end of the stream; nothing is read
 *   FSE_BADSESSION the stream's session is closed
 *   FSE_BADLOCK    the stream is not open, or its session's close checked its table in
 * A create whose check-out fails destroys the table it made. VMStreamDelete destroys the table
 * of a closed stream, and refuses (FSE_BADCLASS) a table whose records are not one byte, as open
 * does. Streams are used by one thread at a time; install and removal may run on any thread. */

/* What a table stream keeps in its room: VMStreamData(stream) gives its address. Read it, change
 * nothing. tid is the table the stream works on; after a successful VMStreamCreate it is the TID
 * of the table the create made. */
typedef struct FSStream {
    FSSession* session;  /* the session handle given to VMStreamNew */
    uint16_t tid;        /* the table's TID */
    uint8_t tableClass;  /* the class VMStreamCreate makes its table of */
    FSLock* lock;        /* the table's lock handle while the stream is open, else null */
    uint32_t position;   /* VM_STREAM_NOPOS until opened, then as VMStreamPosition */
} FSStream;

/* Registers the table stream methods with the platform layer on the first call and counts the
 * calls. Gives 0 and the stream-type id in *typeId; the status of the registration when it
 * fails, which leaves the count as it was (the next call tries again) and *typeId 0xFF9D;
 * FSE_NOOUT for a null typeId and FSE_LIMIT at 65535 uses, both changing nothing. */
FS_API FSStatus FSInstallSFM(uint16_t* typeId);
/* Takes back one FSInstallSFM; the last one removes the registration, after which streams of
 * the type are inert (zovir32.h). Without an install it does nothing. The removal waits for
 * the open streams of the type: while one is open, the last FSUninstallSFM leaves the
 * registration in place, the streams keep working, and closing the last of them (VMStreamClose,
 * VMStreamFree, or a failed VMStreamReopen) removes it; so every stream can still be closed and
 * its table checked in, and its session commit again. An FSInstallSFM before then keeps the
 * registration and its id. */
FS_API void FSUninstallSFM(void);

/* ---- Diagnostic entry points -------------------------------------------------------------- */

/* Kept so that callers written against the full interface link and run: each accepts its
 * arguments and returns at once, reading and changing nothing. WEP is the library's exit
 * procedure and does nothing either. */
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
