// session.cpp - the life of a session: create, open, close.
//
// A session is one open document file. Its record (FSSession) is the file's header followed by
// the run-time tail; the session owns its copy of the file spec, the class directory, the page
// table with every page's block, and the free map.
//
//                 FSCreate                     FSISaveCommit(commit)
//   (no file) ---------------> working ------------------------------> working + committed
//                                 |  ^                                       |
//                 FSISaveCommit   |  | FSFileOpen (mode 1: working := saved;  | FSISaveCommit
//                 (save)          v  |            mode 2: working := committed)  (save)
//                          working + saved  <---------------------------------+
//                                 |
//                                 | FSFileClose(keep != 1): working and committed dropped,
//                                 v                         the file reverts to its last save
//                               saved
//
// Invariants:
//  1. A header that switches the file's states (open, the reverting close) is written only after
//     a flush has made every write it names durable; space the old header still names is never
//     cut off before the new header is durable. An open succeeds only once its header is
//     durable; a session that may have lost writes writes nothing at close.
//  2. A file in use never has the closed mark in its stored header: only a proper close writes
//     it, so an open finds out whether the last session ended without close.
//  3. Every value of a stored header that sizes or places something (class count, class
//     directory, free map, granules, the largest page, the file's end) is checked against the
//     file before it is used; a bad one gives FSE_NOTDOC (FSE_MAPFULL for an oversized map).
//  4. A failed create leaves no file; a failed open frees what it made and deletes a working
//     copy it made.
#include "session/session.h"

#include <cstring>

#include "base/block_memory.h"
#include "base/call_guard.h"
#include "base/file_lock.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "lock/checkout.h"
#include "session/byte_order.h"
#include "session/header.h"
#include "session/older_files.h"
#include "store/durability.h"
#include "store/extent_cache.h"
#include "store/free_map.h"
#include "store/idle_pages.h"
#include "store/page_cache.h"
#include "table/locate_aid.h"
#include "table/record_index.h"

namespace {

constexpr uint8_t kMaxCallerClasses = 0xFF - FS_RESERVED_CLASSES;  // classCount is 8 bits
constexpr uint16_t kFsMaxChunk = 0xF000;

const VMTable* VM() { return FSVM(); }

// A 1-byte movable block counted in memInUse, or 0 when there is no memory.
HGLOBAL CountedBlock(FSSession* s) {
    const HGLOBAL h = VM()->GlobalAlloc(GMEM_MOVEABLE, 1);
    if (h) s->memInUse += VM()->GlobalSize(h);
    return h;
}

void FreeBlock(HGLOBAL* h) {
    if (*h) VM()->GlobalFree(*h);
    *h = 0;
}

bool Temporary(const VMFileSpec* spec) { return (spec->flags & VM_SPEC_TEMPORARY) != 0; }

// Frees every page's block, the blocks kept for detached pages, and the page table.
void FreePageTable(FSSession* s) {
    FSCacheRelease(s);
    FSIndexAidsFree(s);
    FSIdleRelease(s);
    if (!s->pageTable) return;
    s->pageTableDepth = 0;
    s->pageTableLocked = nullptr;
    FSLetGoPageTable(s);
    auto* table = static_cast<FSPageDesc*>(VM()->GlobalLock(s->pageTable));
    if (table) {
        for (uint16_t i = 0; i < s->pageCount; ++i)
            if ((table[i].state & PD_INUSE) && table[i].block) FSBlockFree(s, table + i);
        VM()->GlobalUnlock(s->pageTable);
    }
    FreeBlock(&s->pageTable);
    s->pageCount = 0;
    s->pageTableLocked = nullptr;
    s->pageTableDepth = 0;
}

// Writes the session's header image at offset 0 as it stands.
FSStatus WriteImage(FSSession* s) { return FSFileWrite(s, 0, FS_HEADER_BYTES, s); }

// Header values that place or size something must fit the file they came from.
FSStatus CheckStoredHeader(FSSession* s) {
    const uint32_t length = VM()->FileLength(s->fileSpec);
    if (s->freeMapCount > FS_MAP_MAX_ENTRIES) return FSE_MAPFULL;
    const uint64_t dirEnd = uint64_t{s->classDirOffset} + uint64_t{s->classCount} * 14;
    const uint64_t mapEnd = uint64_t{s->freeMapOffset} + uint64_t{s->freeMapCount} * 10;
    const bool ok = s->classCount >= FS_RESERVED_CLASSES && s->classDirOffset >= FS_HEADER_BYTES &&
                    dirEnd <= s->fileEnd && s->fileEnd <= length && s->allocShift <= 12 &&
                    s->fileGrowShift >= s->allocShift && s->fileGrowShift <= 16 &&
                    s->maxChunk != 0 && s->maxChunk <= kFsMaxChunk &&
                    (s->freeMapOffset == 0 || mapEnd <= s->fileEnd);
    if (!ok) return FSE_NOTDOC;
    // The map's extent is freed when the next map is stored: it must lie clear of the header's
    // extent and of the class directory, or later pages would be written over them.
    if (s->freeMapOffset != 0) {
        const uint32_t granule = uint32_t{1} << s->allocShift;
        const uint32_t headerEnd = (FS_HEADER_BYTES + granule - 1) & ~(granule - 1);
        const bool overlapsDir = s->freeMapOffset < dirEnd && mapEnd > s->classDirOffset;
        if (s->freeMapOffset < headerEnd || overlapsDir) return FSE_NOTDOC;
    }
    return FSE_OK;
}

// The stored state that an open in mode would make the working one, judged on a header
// converted from the other byte order before anything of the file is converted. Only the saved
// state is converted, so an open of the committed one is refused and the file keeps it.
FSStatus ForeignMode(const FSSession* s, uint32_t mode) {
    const bool saved = (s->states & ST_SAVED) != 0;
    const bool committed = (s->states & ST_COMMITTED) != 0;
    if (mode == FS_OPEN_NORMAL && !(s->flags & FSS_CLOSED)) {
        if (saved && committed) return FSE_UNCLOSED_BOTH;
        if (saved) return FSE_UNCLOSED_SAVED;
        if (committed) return FSE_UNCLOSED_COMMITTED;
        return FSE_UNCLOSED;
    }
    if (mode == FS_OPEN_NORMAL || mode == FS_OPEN_SAVED) return saved ? FSE_OK : FSE_NOSAVED;
    if (mode == FS_OPEN_COMMITTED) return FSE_NOCOMMITTED;
    return FSE_BADARG;
}

// Converts a file of the other byte order that the session has open in w. A working copy
// (copy) is converted where it is; the caller's own file is converted in a copy beside it,
// which takes its place, durably, only once it is converted in full. On failure the caller's
// file is as it was and nothing this made is left.
FSStatus OpenForeign(FSSession* s, VMFileSpec* w, const VMFileSpec* callerSpec, uint32_t mode,
                     bool copy, const FSFileParams* params) {
    if (!params->recordSwapper) return FSE_NOSWAPPER;
    FSConvertHeader(s);
    FSStatus st = ForeignMode(s, mode);
    if (st != FSE_OK) return st;
    // A map claiming more than a map can hold is forgotten, as is one that cannot be converted.
    if (s->freeMapCount > FS_MAP_MAX_ENTRIES) {
        s->freeMapCount = 0;
        s->freeMapOffset = 0;
    }
    st = CheckStoredHeader(s);
    if (st != FSE_OK) return st;
    uint32_t stamp = 0;
    s->fileTime = VM()->GetFileTime(callerSpec, &stamp) == FSE_OK ? stamp : 0;
    if (copy) return FSConvertFile(s, w, params->recordSwapper);

    // Beside the caller's file (beside the file it links to, when it is a link), so that it can
    // be renamed over it; private until it takes the caller's file's mode at the rename.
    VMFileSpec t = *w;
    t.fileId = 0;
    st = VM()->CreateBeside(&t, w);
    if (st != FSE_OK) return st;
    st = FSLockDocument(&t, true);
    if (st == FSE_OK) st = VM()->CopyFile(w, &t);
    if (st == FSE_OK) st = FSConvertFile(s, &t, params->recordSwapper);
    if (st == FSE_OK) st = FSBeginStateChange(w);
    if (st != FSE_OK) {
        VM()->CloseDelete(&t);
        return st;
    }
    st = VM()->ReplaceFile(&t, w);
    FSEndStateChange(w);
    if (st != FSE_OK) {
        // Renamed (the temporary mark goes with the name) but perhaps not durably: the caller's
        // file is converted in full, or after a power loss still foreign. Either way it is
        // whole; the open fails.
        if (!Temporary(&t))
            VM()->Close(&t);
        else
            VM()->CloseDelete(&t);
        return st;
    }
    VM()->Close(w);  // the foreign file, which no path names any more
    *w = t;
    return FSE_OK;
}

// The class directory, the page table and the free map of a session being created.
FSStatus BuildNewFile(FSSession* s, const FSFileParams* params) {
    const uint8_t n = static_cast<uint8_t>(params->classCount + FS_RESERVED_CLASSES);
    const uint32_t dirBytes = uint32_t{n} * sizeof(FSClassEntry);
    s->classDir = static_cast<FSClassEntry*>(VM()->Alloc(dirBytes));
    if (!s->classDir) return FSE_NOMEM;
    FSInitClassDir(s->classDir);
    for (uint8_t i = 0; i < params->classCount; ++i) {
        s->classDir[FS_RESERVED_CLASSES + i] = params->classes[i];
        s->classDir[FS_RESERVED_CLASSES + i].nextRid = 1;
    }
    s->classCount = n;

    s->pageTable = CountedBlock(s);
    if (!s->pageTable) return FSE_NOMEM;
    s->freeMap = CountedBlock(s);  // an empty map without a block is handled by the allocator

    uint32_t headerAt = 0;
    FSStatus st = FSAllocExtent(s, FS_HEADER_BYTES, ST_WORKING, &headerAt);
    if (st != FSE_OK) return st;
    if (headerAt != 0) return FSE_HEADERPOS;
    uint32_t dirAt = 0;
    st = FSAllocExtent(s, static_cast<uint16_t>(dirBytes), ST_WORKING, &dirAt);
    if (st != FSE_OK) return st;
    st = FSFileWrite(s, dirAt, dirBytes, s->classDir);
    if (st != FSE_OK) return st;
    s->classDirOffset = dirAt;
    s->fileType = params->fileType;
    s->appVersion = params->appVersion;
    s->memBudget = params->memBudget;
    return FSWriteHeader(s);
}

// Header values that only mean something in the session that wrote them (movable-block
// handles, counts of its memory, its page list) are dropped as soon as a header is read into a
// record, so that no failure path frees or follows another session's blocks.
void DropRunTime(FSSession* s) {
    s->freeMap = 0;
    s->freeMapEntries = 0;
    s->pageTable = 0;
    s->pageTableHeld = nullptr;
    s->pageCount = 0;
    s->pageTableLocked32 = 0;
    s->fileSpec32 = 0;
    s->classDir32 = 0;
    s->memInUse = 0;
    s->lruHead = FS_NO_SLOT;
    s->lruTail = FS_NO_SLOT;
}

// Reads the header at offset 0 of the open file into s again.
FSStatus RereadHeader(FSSession* s, VMFileSpec* spec) {
    const FSStatus st = VM()->Read(spec, 0, FS_HEADER_BYTES, s);
    DropRunTime(s);
    return st;
}

// Chooses the stored state that becomes the working state.
FSStatus ChooseState(FSSession* s, uint32_t mode, VMFileSpec* w) {
    const bool saved = (s->states & ST_SAVED) != 0;
    const bool committed = (s->states & ST_COMMITTED) != 0;
    if (mode == FS_OPEN_NORMAL) {
        if (!(s->flags & FSS_CLOSED)) {
            if (saved && committed) return FSE_UNCLOSED_BOTH;
            if (saved) return FSE_UNCLOSED_SAVED;
            if (committed) return FSE_UNCLOSED_COMMITTED;
            return FSE_UNCLOSED;
        }
        mode = FS_OPEN_SAVED;
    }
    if (mode == FS_OPEN_SAVED) {
        if (!saved) return FSE_NOSAVED;
        s->currentRoot = s->savedRoot;
        FSWriteFreeMap(s, FS_CHANGE_OPEN_SAVED);
    } else if (mode == FS_OPEN_COMMITTED) {
        if (!committed) return FSE_NOCOMMITTED;
        // A file that was never saved is a working file: close deletes it unless it is saved.
        if (!saved) w->flags |= VM_SPEC_TEMPORARY;
        s->currentRoot = s->committedRoot;
        FSWriteFreeMap(s, FS_CHANGE_OPEN_COMMITTED);
    } else {
        return FSE_BADARG;
    }
    // A root that came from the file is never resident.
    s->currentRoot.refFlags &= static_cast<uint8_t>(~REF_RESIDENT);
    s->currentRoot.slot = FS_NO_SLOT;
    return FSE_OK;
}

// Everything of an open after the probe; on failure the caller frees what was made.
// *rebuilt: w names a new working file that this open made from an older file.
FSStatus OpenProbed(FSSession* s, VMFileSpec* w, const VMFileSpec* callerSpec, uint32_t mode,
                    bool copy, const FSFileParams* params, bool* rebuilt) {
    if (copy) {
        // The copy is the last commit or save as it stood: the state range is held shared
        // while the header is read again and the file is copied, so a writer's state change is
        // never caught half way. Closing the probed file ends the shared lock.
        VMFileSpec original = *w;  // shares the probed file's open
        FSStatus st = FSBeginCopy(&original);
        if (st == FSE_OK) st = RereadHeader(s, &original);
        if (st != FSE_OK) {
            VM()->Close(w);
            return st;
        }
        // The copy is private, and never readable by anyone the caller's file keeps out.
        *w = params->workSpec;
        w->fileId = 0;
        w->flags |= VM_SPEC_TEMPORARY;
        st = VM()->CreatePrivate(w, &original);
        if (st == FSE_OK) st = VM()->CopyFile(&original, w);
        VM()->Close(&original);
        if (st != FSE_OK) return st;
        if ((params->openFlags & FSO_COPYHOOK) && params->copyHook) {
            st = params->copyHook(callerSpec, w);
            if (st != FSE_OK) return st;
        }
        // The copy is this session's own to write.
        st = FSLockDocument(w, true);
        if (st != FSE_OK) return st;
    } else {
        // One writer per file. Once no other session can change it, the header is read again:
        // the probe may have met a state change of a writer that has closed since.
        FSStatus st = FSLockDocument(w, true);
        if (st == FSE_OK) st = RereadHeader(s, w);
        if (st != FSE_OK) return st;
    }
    s->fileSpec = w;

    // A file of the other byte order is converted before anything else is read from it.
    const bool foreign = s->signature == FS_SIGNATURE_FOREIGN;
    // The file as the header read names it, unchanged by this open before its header write.
    bool asRead = !copy && !foreign;
    if (foreign) {
        const FSStatus st = OpenForeign(s, w, callerSpec, mode, copy, params);
        if (st != FSE_OK) return st;
    } else if (s->signature != FS_SIGNATURE) {
        return FSE_NOTDOC;
    } else if (s->version != FS_FORMAT_VERSION) {
        // A file of format major 0 is rebuilt into a new working file, which w then names.
        const bool old = (s->version >> 8) == 0;
        asRead = false;
        const FSStatus st = FSUpgradeHeader(s, w, params);
        if (st != FSE_OK) return st;
        if (old) *rebuilt = true;
    }
    if ((s->version >> 8) == 0) return FSE_FOREIGNOLD;  // only a foreign file can still be
    FSStatus st = CheckStoredHeader(s);
    if (st != FSE_OK) return st;
    // The run-time flags of the stored header belong to the session that wrote it; the closed
    // mark stays until the state is chosen.
    s->flags &= static_cast<uint16_t>(~(FSS_FATAL | FSS_DISKFULL | FSS_DIRTIED | FSS_APPDIRTY));

    // A converted file keeps the stamp of the caller's file.
    if (!foreign && ((s->flags & FSS_CLOSED) || s->fileTime == 0)) {
        uint32_t stamp = 0;
        s->fileTime = VM()->GetFileTime(w, &stamp) == FSE_OK ? stamp : 0;
    }

    const uint32_t dirBytes = uint32_t{s->classCount} * sizeof(FSClassEntry);
    s->classDir = static_cast<FSClassEntry*>(VM()->Alloc(dirBytes));
    if (!s->classDir) return FSE_NOMEM;
    st = VM()->Read(w, s->classDirOffset, dirBytes, s->classDir);
    if (st != FSE_OK) return st;
    // The library's own classes are fixed: a file that defines them otherwise is damaged (the
    // master table would be read with the wrong record size).
    FSClassEntry reserved[FS_RESERVED_CLASSES];
    FSInitClassDir(reserved);
    for (uint8_t c = 0; c < FS_RESERVED_CLASSES; ++c)
        if (std::memcmp(&reserved[c], &s->classDir[c], offsetof(FSClassEntry, nextRid)) != 0)
            return FSE_NOTDOC;
    // A caller class with a library bit would have its records read as page references.
    for (uint8_t c = FS_RESERVED_CLASSES; c < s->classCount; ++c)
        if (!FSCallerClassValid(s->classDir[c])) return FSE_NOTDOC;
    // The caller's classes are judged before anything is written, so a refused open leaves the
    // file as it was (and deletes the copy it made). A file due for conversion keeps its classes:
    // the converter reads them as they are.
    if (!FSAppMismatch(s->appVersion, params) && params->classCount != 0) {
        st = FSSyncClasses(s, params);
        if (st != FSE_OK) return st;
    }

    s->memInUse = 0;
    s->memBudget = params->memBudget;
    s->lruHead = FS_NO_SLOT;
    s->lruTail = FS_NO_SLOT;
    s->pageCount = 0;
    s->freeMap = 0;
    s->freeMapEntries = 0;
    s->pageTable = CountedBlock(s);
    if (!s->pageTable) return FSE_NOMEM;
    s->purgePages = FSPurgePages;
    FSCacheRelease(s);  // nothing kept before this open may stand for this file's bytes
    FSLoadFreeMap(s);

    // Making the chosen state the working one is a state change: a copy in progress ends first.
    st = FSBeginStateChange(w);
    if (st != FSE_OK) return st;
    // The header as the file holds it: an open that fails after writing its own puts it back.
    uint8_t stored[FS_HEADER_BYTES];
    const bool haveStored = VM()->Read(w, 0, FS_HEADER_BYTES, stored) == FSE_OK;
    st = ChooseState(s, mode, w);
    // The new header names the map just stored: make it durable first, and the header itself
    // before the open succeeds. Only then is the space of the dropped state free. An open in
    // place of a file of this format that has stored nothing (its map unchanged) names only
    // what the header it read names, and that header was written after a flush of all it
    // names: there is nothing to make durable first. A copy, a converted or an upgraded file
    // was written here outside the gate and is flushed first.
    if (st == FSE_OK && (!asRead || s->unflushedWrites != 0)) st = FSFileFlush(s);
    bool headerWritten = false;
    if (st == FSE_OK) {
        headerWritten = true;  // a write that fails may still have changed the header
        st = FSWriteHeader(s);
    }
    if (st == FSE_OK) st = FSFileFlush(s);
    if (st != FSE_OK && headerWritten && haveStored) {
        // Best effort: the file goes back to the header it had (closed or not, as it was), so a
        // second try of the same open finds the file as the first one did.
        if (FSFileWrite(s, 0, FS_HEADER_BYTES, stored) == FSE_OK)
            FSIgnoreStatus(FSFileFlush(s));
    }
    FSEndStateChange(w);
    if (st == FSE_OK) FSHeaderDurable(s);
    return st;
}

}  // namespace

FSStatus FSCreateSession(const FSFileParams* params, FSSession** out, const VMFileSpec* like) {
    *out = nullptr;
    if (params->classCount > kMaxCallerClasses || (params->classCount != 0 && !params->classes))
        return FSE_BADARG;
    for (uint8_t i = 0; i < params->classCount; ++i)
        if (!FSCallerClassValid(params->classes[i])) return FSE_BADCLASS;
    FSSession* s = nullptr;
    FSStatus st = FSNewHeader(&s);
    if (st != FSE_OK) return st;
    auto* spec = static_cast<VMFileSpec*>(VM()->Alloc(sizeof(VMFileSpec)));
    if (!spec) {
        FSPoolFreeSession(s);
        return FSE_NOMEM;
    }
    *spec = params->workSpec;
    spec->fileId = 0;
    spec->flags |= VM_SPEC_TEMPORARY;
    st = like ? VM()->CreatePrivate(spec, like) : VM()->Create(spec);
    if (st == FSE_OK) {
        st = FSLockDocument(spec, true);
        if (st != FSE_OK) VM()->CloseDelete(spec);
    }
    if (st != FSE_OK) {
        VM()->Free(spec);
        FSPoolFreeSession(s);
        return st;
    }
    s->fileSpec = spec;
    s->purgePages = FSPurgePages;

    st = BuildNewFile(s, params);
    if (st != FSE_OK) {
        FreePageTable(s);
        FreeBlock(&s->freeMap);
        VM()->Free(s->classDir);
        VM()->CloseDelete(spec);
        VM()->Free(spec);
        FSPoolFreeSession(s);
        return st;
    }
    *out = s;
    return FSE_OK;
}

FSStatus FSOpenSession(const VMFileSpec* spec, uint32_t mode, uint32_t useCopy,
                       const FSFileParams* params, FSSession** out) {
    *out = nullptr;
    FSSession* s = FSPoolNewSession();
    auto* w = static_cast<VMFileSpec*>(VM()->Alloc(sizeof(VMFileSpec)));
    if (!s || !w) {
        FSPoolFreeSession(s);
        VM()->Free(w);
        return FSE_NOMEM;
    }
    *w = *spec;
    w->fileId = 0;  // the probe opens the file on its own

    uint32_t outdated = 0;
    uint32_t writable = 0;
    FSStatus st = FSProbeHeader(s, w, params, &outdated, &writable);
    DropRunTime(s);
    if (st != FSE_OK) {
        VM()->Free(w);
        FSPoolFreeSession(s);
        return st;
    }
    // A caller who asks for a copy, or a file that cannot be written, is always worked on in a
    // copy; a file due for conversion is no exception (it may never be converted).
    const bool copy = useCopy == 1 || !writable;
    bool rebuilt = false;
    st = OpenProbed(s, w, spec, mode, copy, params, &rebuilt);
    if (st != FSE_OK) {
        FreeBlock(&s->freeMap);
        FreePageTable(s);
        VM()->Free(s->classDir);
        // Only a copy this open made is deleted: a spec that never came to be created may name
        // somebody else's file.
        if ((copy || rebuilt) && w->fileId != 0)
            VM()->CloseDelete(w);
        else
            VM()->Close(w);
        VM()->Free(w);
        FSPoolFreeSession(s);
        return st;
    }
    *out = s;
    return FSE_OK;
}

void FSLoadFreeMap(FSSession* s) {
    s->freeMapEntries = 0;
    // A stored map that is not taken is forgotten, extent and all: its space stays in use, so
    // nothing it named is ever freed or handed out.
    struct Forget {
        FSSession* s;
        ~Forget() {
            if (s->freeMapEntries == 0) {
                s->freeMapOffset = 0;
                s->freeMapCount = 0;
            }
        }
    } forget{s};
    const uint32_t bytes = uint32_t{s->freeMapCount} * sizeof(FSFreeEntry);
    s->freeMap = VM()->GlobalAlloc(GMEM_MOVEABLE, bytes + 1);
    if (!s->freeMap) return;
    s->memInUse += VM()->GlobalSize(s->freeMap);
    if (s->freeMapCount == 0) return;
    auto* map = static_cast<FSFreeEntry*>(VM()->GlobalLock(s->freeMap));
    if (!map) return;
    bool ok = VM()->Read(s->fileSpec, s->freeMapOffset, bytes, map) == FSE_OK;
    // The map must be what this library writes: sorted, without overlaps, inside the file.
    uint64_t end = 0;
    for (uint16_t i = 0; ok && i < s->freeMapCount; ++i) {
        FSFreeEntry e;
        std::memcpy(&e, map + i, sizeof e);
        ok = e.offset >= end && uint64_t{e.offset} + e.length <= s->fileEnd && e.length != 0;
        end = uint64_t{e.offset} + e.length;
    }
    VM()->GlobalUnlock(s->freeMap);
    if (ok) s->freeMapEntries = s->freeMapCount;
}

namespace {

// Checks in every lock the chains of the session's tables lead to.
void CheckInChains(FSSession* s) {
    uint16_t root;
    if (FSAttachPage(s, &s->currentRoot, &root) != FSE_OK) return;
    if (FSLockPageTable(s) != FSE_OK) return;
    const FSPageDesc* rd = FSPageDescAt(s, root);
    const bool isIndex = rd->pageClass == FS_CLASS_INDEX;
    const bool isData = rd->pageClass == FS_CLASS_MASTER;
    const uint16_t rootCount = rd->count;
    FSUnlockPageTable(s);
    if (!isIndex && !isData) return;  // a damaged file: nothing there holds descriptors

    // Only pages of descriptors are read as descriptors.
    auto descriptors = [&](uint16_t slot) {
        if (FSLockPageTable(s) != FSE_OK) return false;
        const bool ok = FSPageDescAt(s, slot)->pageClass == FS_CLASS_MASTER;
        FSUnlockPageTable(s);
        return ok;
    };

    auto visit = [&](FSPageRef* ref) {
        uint16_t slot;
        void* records = nullptr;
        if (FSAttachPage(s, ref, &slot) != FSE_OK || !descriptors(slot)) return;
        if (FSLockPage(s, slot, &records) != FSE_OK) return;
        auto* descs = static_cast<FSTableDesc*>(records);
        const uint16_t n = FSPageRecCount(s, slot);
        for (uint16_t i = 0; i < n; ++i) {
            if (!(descs[i].descFlags & TD_INUSE)) continue;
            while (descs[i].lockChain != 0) {
                const uint32_t head = descs[i].lockChain;
                FSLock* l = FSLockById(head);
                if (l && l->session == s) FSCheckInLock(l);
                if (descs[i].lockChain == head) {
                    // A lock that cannot be checked in is dropped from the chain.
                    descs[i].lockChain = 0;
                    break;
                }
            }
        }
        FSIgnoreStatus(FSUnlockPage(s, slot, false));
    };

    if (isIndex) {
        void* records = nullptr;
        if (FSLockPage(s, root, &records) != FSE_OK) return;
        auto* refs = static_cast<FSPageRef*>(records);
        for (uint16_t i = 0; i < rootCount; ++i) visit(refs + i);
        FSIgnoreStatus(FSUnlockPage(s, root, false));
    } else if (rootCount != 0) {
        visit(&s->currentRoot);
    }
}

}  // namespace

void FSCheckInAll(FSSession* s) {
    // The locks are found through the lock pool, which knows every lock of the session: a
    // session with no table checked out reads no page, and one with tables out reads the pages
    // of their descriptors only, however many references its table directory claims. Only when
    // a lock could not be checked in (its descriptor out of reach of the index) is the whole
    // directory walked, so that no chain keeps naming a lock that is freed below.
    bool stuck = false;
    uint32_t cursor = 0;
    for (FSLock* l; (l = FSPoolNextLockOf(s, &cursor)) != nullptr; ++cursor) {
        const uint32_t id = FSLockId(l);
        FSCheckInLock(l);
        if (FSLockById(id) == l) stuck = true;
    }
    if (stuck) CheckInChains(s);
    // A lock no chain leads to (its table unreachable, its chain dropped) ends here too: none
    // outlives the check-in of all.
    FSPoolFreeLocksOf(s);
}

void FSCloseSession(FSSession* s, uint16_t keep, bool release) {
    if (!s || s->signature != FS_SIGNATURE) return;
    s->flags &= 0x00FF;
    s->reserved98[0] = 0;
    s->reserved98[1] = 0;
    VMFileSpec* spec = s->fileSpec;
    if (spec) {
        // The statuses of these writes, flushes and closes have nobody to go to. Both header
        // writes below change the file's state; when the state range cannot be had the file is
        // closed as it is, which the next open reports as not closed properly.
        const bool refused = FSStoreRefused(s) != FSE_OK;
        const bool writes = !(s->flags & FSS_FATAL) && !refused &&
                            (keep == 1 || !(Temporary(spec) || !(s->states & ST_SAVED)));
        if (writes && FSBeginStateChange(spec) != FSE_OK) {
            VM()->Close(spec);
        } else if (s->flags & FSS_FATAL) {
            VM()->Close(spec);
        } else if (refused) {
            // The header in memory may name what is not on disk: the file keeps the last
            // header made durable, as after a crash. A temporary file that nobody keeps is
            // deleted all the same.
            if (keep != 1 && Temporary(spec))
                VM()->CloseDelete(spec);
            else
                VM()->Close(spec);
        } else if (keep == 1) {
            // The closing header names the file's end: what lies before it is made durable first.
            s->flags |= FSS_CLOSED;
            const bool written = FSFileFlush(s) == FSE_OK && WriteImage(s) == FSE_OK;
            // The room growth reserved past the end goes once the closing header is durable.
            if (FSFileFlush(s) == FSE_OK && written) FSIgnoreStatus(FSCutReserve(s));
            VM()->Close(spec);
            if (s->fileTime != 0) VM()->SetFileTime(spec, s->fileTime);
        } else if (Temporary(spec) || !(s->states & ST_SAVED)) {
            if (Temporary(spec)) {
                VM()->CloseDelete(spec);
            } else {
                // No header on disk names space past fileEnd: the reserve goes.
                FSIgnoreStatus(FSCutReserve(s));
                VM()->Close(spec);
            }
        } else {
            // Revert to the last save. The space cut off the end may still be named by the
            // header on disk (a committed state), so the file is shortened only after the new
            // header is durable.
            const uint32_t oldEnd = s->fileEnd;
            FSWriteFreeMap(s, FS_CHANGE_REVERT);
            s->savedEnd = s->fileEnd;
            s->committedEnd = 0;
            s->flags |= FSS_CLOSED;
            if (FSFileFlush(s) == FSE_OK && WriteImage(s) == FSE_OK && FSFileFlush(s) == FSE_OK &&
                (s->fileEnd < oldEnd || s->fileLength > s->fileEnd))
                FSIgnoreStatus(VM()->SetLength(spec, s->fileEnd));
            VM()->Close(spec);
            if (s->fileTime != 0) VM()->SetFileTime(spec, s->fileTime);
        }
        VM()->Free(spec);
        s->fileSpec = nullptr;
    }
    // A session that goes on (a save-as switches it to its new file and map) starts with no
    // reserve, and its first allocation scans the whole map.
    s->fileLength = 0;
    s->freeHint = 0;
    s->fitHint = 0;
    // Every block of the session goes at once: the memory layer keeps their storage for the
    // blocks of the sessions that follow rather than unmapping it all here, and hands back what
    // none of them took when the next session closes.
    VM()->KeepIdle(1);
    FreePageTable(s);
    FreeBlock(&s->freeMap);
    VM()->KeepIdle(0);
    if (release) {
        VM()->Free(s->classDir);
        s->classDir = nullptr;
        FSPoolFreeSession(s);
    }
}

FSStatus FSCreateDocument(const FSFileParams* params, FSSession** out, const VMFileSpec* like) {
    FSSession* s = nullptr;
    FSStatus st = FSCreateSession(params, &s, like);
    if (st != FSE_OK) return st;
    uint16_t slot;
    st = FSNewPage(s, &s->currentRoot, FS_CLASS_MASTER, 0, &slot);
    if (st != FSE_OK) {
        FSCloseSession(s, 0, true);
        return st;
    }
    s->rootTable = FS_NO_TID;
    *out = s;
    return FSE_OK;
}

FSStatus FSOpenConverted(FSSession** sp, const FSFileParams* params) {
    FSSession* old = *sp;
    if (!params->converter) {
        old->status = FSE_OK;
        return FSE_OK;
    }
    // The converted file is a working file of the old one's data: private, as a copy is.
    FSSession* made = nullptr;
    FSStatus st = FSCreateDocument(params, &made, old->fileSpec);
    if (st != FSE_OK) return st;
    const uint8_t both = old->classCount < made->classCount ? old->classCount : made->classCount;
    for (uint8_t c = FS_RESERVED_CLASSES; c < both; ++c)
        made->classDir[c].nextRid = old->classDir[c].nextRid;
    // The converter works through handles and may call anything with them, closing either
    // session too: both are looked up again before the library reads them.
    FSSession* oldHandle = FSSessionHandle(old);
    FSSession* madeHandle = FSSessionHandle(made);
    VMFileSpec madeFile = *made->fileSpec;  // the new working file, for when its session is gone
    madeFile.fileId = 0;
    st = params->converter(oldHandle, madeHandle);
    const bool oldLive = FSSessionOf(oldHandle) == old;
    const bool madeLive = FSSessionOf(madeHandle) == made;
    if (!oldLive) *sp = nullptr;
    if (st == FSE_OK && (!oldLive || !madeLive)) st = FSE_BADSESSION;
    if (st != FSE_OK) {
        // The new file is this open's own: it goes, however its session ended.
        if (madeLive)
            FSFileClose(madeHandle, 0);
        else
            VM()->CloseDelete(&madeFile);
        return st;
    }
    FSFileClose(oldHandle, Temporary(old->fileSpec) ? 0 : 1);
    made->status = FSE_OK;
    *sp = made;
    return FSE_OK;
}

extern "C" {

FSStatus FSCreate(const FSFileParams* params, FSSession** out) {
    if (out) *out = nullptr;
    // A session nobody can reach could never be closed: both arguments are required.
    if (!params || !out) return FSE_BADARG;
    FSSession* s = nullptr;
    const FSStatus st = FSCreateDocument(params, &s);
    if (st != FSE_OK) return st;
    *out = FSSessionHandle(s);
    return FSE_OK;
}

FSStatus FSFileOpen(const VMFileSpec* spec, uint32_t mode, uint32_t useCopy,
                    const FSFileParams* params, FSSession** out, uint16_t* rootTable) {
    if (!out || !spec || !params) return FSE_BADARG;
    *out = nullptr;
    if (rootTable) *rootTable = FS_NO_TID;
    FSSession* s = nullptr;
    FSStatus st = FSOpenSession(spec, mode, useCopy, params, &s);
    if (st != FSE_OK) return st;
    if (FSAppMismatch(s->appVersion, params)) st = FSOpenConverted(&s, params);
    // What the conversion wrote must be durable too; an open that wrote nothing after its
    // header flush has nothing more to flush.
    if (st == FSE_OK) st = s->unflushedWrites != 0 ? FSFileFlush(s) : FSE_OK;
    if (st != FSE_OK) {
        // The caller's file is closed as it was opened; a working file this open made (a copy,
        // or the rebuild of an older file) goes. The caller's file may be named through a link,
        // and a conversion in place leaves the session naming the file the link names.
        if (s) {
            const bool made = VM()->SameFile(s->fileSpec, spec) == 0;
            FSFileClose(FSSessionHandle(s), made ? 0 : 1);
        }
        return st;
    }
    *out = FSSessionHandle(s);
    if (rootTable) *rootTable = s->rootTable;
    return FSE_OK;
}

void FSFileClose(FSSession* handle, uint32_t keep) {
    FSSession* s = FSSessionOf(handle);
    if (!s) return;
    // A callback of the caller's running for the session (a save-as's, a list operation's)
    // still needs it.
    if (FSRefuseInCallback(s)) {
        s->status = FSE_BUSY;
        return;
    }
    if (!(s->flags & FSS_FATAL)) FSCheckInAll(s);
    // Freeing the record ends every lock the session still has, checked in or not.
    FSCloseSession(s, static_cast<uint16_t>(keep == 1 ? 1 : 0), true);
}

}  // extern "C"
