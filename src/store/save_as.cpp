// save_as.cpp - save-as and compaction.
//
// A save-as writes the session's working state into a new file, packed: the header, the class
// directory, then every page of every table back to back, with no gaps and no free map. The new
// file holds two states, working and saved, which are the same; the session then continues on
// it, and the old file is closed as a close without keeping closes it (it reverts to its last
// save, or is deleted when it is a working file).
//
// The copy never changes the session. Pages are read where they are (from their blocks when the
// session holds their contents, else from the old file), references are rewritten in copies of
// the pages that hold them, and the session's page table, free map, references and file stay
// as they were until the new file is complete and durable under its name. Only then does the
// session switch over. So a save-as that fails at any point leaves the session exactly as it
// was (apart from the check-in of its tables, which comes first), and it can commit, save or
// save-as again.
//
// The new file is always written under a temporary name in the target's folder and renamed over
// the target once its pages, class directory and header are durable; the rename is then synced
// into the folder. The target path therefore holds either what it held before or the complete
// new file, whatever moment power is lost, also when the target is the session's own file.
// The new file is private (0600) while it is written; just before the rename it takes the
// target's permission bits and group (a new name: those of a new document), so the target's
// name never shows it wider than the old file was. A target that is a symbolic link is
// followed: the file it names is replaced, in its own folder, and the link stays.
//
// Layout of the new file (g = 2^allocShift):
//   0                    the 154-byte header
//   H = round(154, g)    the class directory, classCount x 14 bytes
//   H + round(dir, g)    the pages, each count x recordSize bytes starting at a multiple of g,
//                        in the order the passes write them; the file ends where the last ends
// Pages without records, and pages never written (no extent: they read as zeros), take no space.
//
// The copy runs in two passes over the tree below currentRoot (master table, table roots, index
// pages, data pages):
//   first pass   every page whose contents are in memory, and whose children are all settled,
//                is written from its block, children before parents, with one write each;
//   second pass  the rest, each page from its block or read from the old file, children before
//                parents, gathered in a write buffer of up to 64512 bytes that is written only
//                when full (a page may end in the next filling); a page larger than the buffer
//                is written directly.
//
// Invariants:
//  1. Nothing of the session is written or changed before the new file is durable under its
//     name: no reference, descriptor, block state, free map entry or header field.
//  2. Every reference written to the new file is detached (no resident bit, no copy mark, slot
//     0xFFFF) and names an extent inside the new file, or no extent; every lock chain word of a
//     table descriptor written is 0, and every free table slot is written all zero.
//  3. Pages go to strictly increasing offsets, so the write buffer only ever moves forward.
//  4. The new file grows whenever the estimate proves short; it ends exactly at the last page.
//  5. The callback, its context and the write buffer belong to the call: two sessions may
//     save-as on two threads at once.
//  6. The pages taken from the old file add up to no more than its length: pages of one state
//     never share an extent, so a state that names one extent from several places is damaged
//     and refused (FSE_NOTDOC inside, FSE_READFAIL to the caller) before it multiplies.
//  7. A change the caller's progress callback makes to the session while the pages are copied
//     is never dropped by the switch to the copy: the save-as fails with FSE_BUSY instead, and
//     the session keeps the change. A save-as from inside a callback is refused.
#include "store/save_as.h"

#include <algorithm>
#include <cstring>

#include "base/block_memory.h"
#include "base/call_guard.h"
#include "base/file_lock.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "session/session.h"
#include "store/durability.h"
#include "store/free_map.h"
#include "store/page_cache.h"

namespace {

constexpr uint16_t kHeaderBytes = FS_HEADER_BYTES;
constexpr int kMaxDepth = 6;               // master root, descriptors, table root, index, data
constexpr uint64_t kGrowStep = 1u << 20;  // growth of a new file whose estimate fell short
constexpr uint64_t kMaxFile = 0xFFFFFFFFu;
constexpr uint32_t kLockChainOffset = offsetof(FSTableDesc, lockChain);
constexpr uint16_t kClearedFlags =
    FSS_CLOSED | FSS_DIRTIED | FSS_DISKFULL | 0x0008 | FSS_APPDIRTY | FSS_FATAL;

// What the first pass settled for one page-table slot.
struct Settled {
    uint32_t pos;
    uint16_t count;
    uint8_t done;
    uint8_t visiting;  // on the path being copied: a slot met again means a loop
};

// One save-as in progress.
struct Copy {
    FSSession* s = nullptr;
    const VMTable* vm = nullptr;
    FSSaveAsFn callback = nullptr;
    uintptr_t context = 0;
    bool reporting = false;  // the callback accepted the save-as and hears the progress
    VMFileSpec* out = nullptr;
    uint64_t length = 0;  // the new file's length
    uint64_t cursor = 0;  // where the next page goes
    uint16_t shift = 6;
    uint64_t fromFile = 0;  // bytes of pages taken from the old file so far
    bool changed = false;   // a progress callback changed the session while it was copied
    Settled* settled = nullptr;  // pageCount entries
    // The write buffer of the second pass.
    HGLOBAL bufBlock = 0;
    uint8_t* buf = nullptr;
    uint32_t bufSize = 0;
    uint32_t bufFill = 0;
    uint64_t bufAt = 0;  // file offset of the buffer's first byte
};

// Calls the caller's save-as callback. The session cannot be closed from inside it (FSFileClose
// refuses with FSE_BUSY while callbackDepth is non-zero): the copy reads its pages throughout.
FSStatus Callback(FSSession* s, FSSaveAsFn callback, const void* a, const void* b) {
    ++s->callbackDepth;
    const FSStatus st = callback(a, b);
    --s->callbackDepth;
    return st;
}

// The session's live locks. The save-as checks every table in first; a lock a callback checks
// out and leaves would hold slots of pages that the switch to the copy lets go.
uint32_t LocksOf(const FSSession* s) {
    uint32_t n = 0;
    for (uint32_t cursor = 0; FSPoolNextLockOf(s, &cursor) != nullptr; ++cursor) ++n;
    return n;
}

// What a callback can change in a session that a copy taken meanwhile would miss: its stored
// states (a commit or a save), its RID counters and its checked-out tables. Changes of the data
// set the dirtied mark, which is watched apart.
struct Mark {
    uint16_t states;
    FSPageRef saved;
    FSPageRef committed;
    uint64_t rids;
    uint32_t locks;
};

Mark MarkOf(const FSSession* s) {
    Mark m{s->states, s->savedRoot, s->committedRoot, 0, LocksOf(s)};
    for (uint16_t i = 0; s->classDir && i < s->classCount; ++i) m.rids += s->classDir[i].nextRid;
    return m;
}

bool SameMark(const Mark& a, const Mark& b) {
    return a.states == b.states && a.rids == b.rids && a.locks == b.locks &&
           std::memcmp(&a.saved, &b.saved, sizeof a.saved) == 0 &&
           std::memcmp(&a.committed, &b.committed, sizeof a.committed) == 0;
}

// Calls the callback and tells whether it changed the session in a way a copy would miss. The
// dirtied mark is cleared for the call, so that any change of the data shows, and restored.
bool CallbackChanges(FSSession* s, FSSaveAsFn callback, const void* a, const void* b,
                     FSStatus* result) {
    const auto dirtied = static_cast<uint16_t>(s->flags & FSS_DIRTIED);
    s->flags = static_cast<uint16_t>(s->flags & ~FSS_DIRTIED);
    const Mark before = MarkOf(s);
    *result = Callback(s, callback, a, b);
    const bool changed = (s->flags & FSS_DIRTIED) != 0 || !SameMark(before, MarkOf(s));
    s->flags |= dirtied;
    return changed;
}

// A progress report. Its result is not consulted, but a callback that changes the session while
// its pages are copied would have its change lost with the switch to the copy: the save-as then
// fails (FSE_BUSY) and the session keeps the change.
void Report(Copy& c, uint32_t event, uint32_t amount) {
    if (!c.reporting) return;
    FSProgressReport r{event, c.context, amount};
    FSStatus ignored = FSE_OK;
    if (CallbackChanges(c.s, c.callback, nullptr, &r, &ignored) && event != FS_PROGRESS_END)
        c.changed = true;
}

FSPageRef Detached(uint8_t cls, uint16_t count, uint32_t pos) {
    FSPageRef r{};
    r.pageClass = cls;
    r.diskCount = count;
    r.filePos = pos;
    r.slot = FS_NO_SLOT;
    return r;
}

// The class of a page, or null when the directory has no such class.
const FSClassEntry* ClassOf(const FSSession* s, uint8_t cls) {
    return s->classDir && cls < s->classCount ? &s->classDir[cls] : nullptr;
}

bool HoldsRefs(const FSClassEntry* c) {
    return (c->classFlags & FSC_PAGEREFS) && c->recordSize >= sizeof(FSPageRef);
}

// A detached reference must name an extent of the old file that fits the class: it may come
// from the file.
FSStatus CheckStored(const FSSession* s, const FSPageRef& ref, const FSClassEntry** c) {
    *c = ClassOf(s, ref.pageClass);
    if (!*c) return FSE_NOTDOC;
    const uint64_t bytes = uint64_t{ref.diskCount} * (*c)->recordSize;
    if (bytes > s->maxChunk || ((*c)->recordSize == 0 && ref.diskCount != 0)) return FSE_NOTDOC;
    if (uint64_t{ref.filePos} + bytes > s->fileEnd) return FSE_NOTDOC;
    return FSE_OK;
}

// The attached page of a resident reference.
// REQUIRES: the page table is locked.
FSStatus AttachedPage(Copy& c, const FSPageRef& ref, FSPageDesc** d, const FSClassEntry** cls) {
    if (ref.slot >= c.s->pageCount) return FSE_NOTDOC;
    *d = FSPageDescAt(c.s, ref.slot);
    if (!((*d)->state & PD_INUSE)) return FSE_NOTDOC;
    *cls = ClassOf(c.s, (*d)->pageClass);
    if (!*cls) return FSE_NOTDOC;
    if (uint32_t{(*d)->count} * (*cls)->recordSize > c.s->maxChunk) return FSE_NOTDOC;
    return FSE_OK;
}

// ---- the new file -----------------------------------------------------------------------------

// Lengthens the new file to hold end bytes when it does not yet; the estimate may fall short.
FSStatus Reserve(Copy& c, uint64_t end) {
    if (end <= c.length) return FSE_OK;
    if (end > kMaxFile) return FSE_LIMIT;
    uint64_t want = c.length + kGrowStep;
    if (want < end) want = end;
    if (want > kMaxFile) want = kMaxFile;
    const FSStatus st = c.vm->SetLength(c.out, static_cast<uint32_t>(want));
    if (st != FSE_OK) return st;
    c.length = want;
    return FSE_OK;
}

FSStatus WriteAt(Copy& c, uint64_t at, uint32_t n, const void* data) {
    FSStatus st = Reserve(c, at + n);
    if (st != FSE_OK) return st;
    return c.vm->Write(c.out, static_cast<uint32_t>(at), n, data);
}

// Takes the next page's place: its offset, and the cursor past its rounded size.
uint64_t Place(Copy& c, uint32_t bytes) {
    const uint64_t at = c.cursor;
    c.cursor += FSRoundUp(bytes, c.shift);
    return at;
}

// ---- the write buffer -------------------------------------------------------------------------

// A buffer of the largest size the heap gives, halving from 64512 bytes down to 4096; without
// one the second pass writes every page directly.
void BufferInit(Copy& c) {
    for (uint32_t size = FS_SAVEAS_BUFFER_MAX; size >= FS_SAVEAS_BUFFER_MIN; size /= 2) {
        const HGLOBAL h = c.vm->GlobalAlloc(GMEM_MOVEABLE, size);
        if (!h) continue;
        void* at = c.vm->GlobalLock(h);
        if (!at) {
            c.vm->GlobalFree(h);
            continue;
        }
        c.bufBlock = h;
        c.buf = static_cast<uint8_t*>(at);
        c.bufSize = size;
        return;
    }
}

void BufferFree(Copy& c) {
    if (!c.bufBlock) return;
    c.vm->GlobalUnlock(c.bufBlock);
    c.vm->GlobalFree(c.bufBlock);
    c.bufBlock = 0;
    c.buf = nullptr;
    c.bufSize = 0;
    c.bufFill = 0;
}

// Writes what the buffer holds.
FSStatus BufferDrain(Copy& c) {
    if (c.bufFill == 0) return FSE_OK;
    const FSStatus st = WriteAt(c, c.bufAt, c.bufFill, c.buf);
    if (st != FSE_OK) return st;
    Report(c, FS_PROGRESS_WRITTEN, c.bufFill);
    c.bufFill = 0;
    return FSE_OK;
}

// Where the bytes of one page come from: memory, or the old file (stored bytes at from, zeros
// after them).
struct Source {
    const uint8_t* memory = nullptr;
    uint32_t from = 0;
    uint32_t stored = 0;
};

// Bytes [offset, offset + n) of the page into dst.
FSStatus Fetch(Copy& c, const Source& src, uint32_t offset, uint32_t n, uint8_t* dst) {
    if (src.memory) {
        std::memcpy(dst, src.memory + offset, n);
        return FSE_OK;
    }
    const uint32_t stored = offset >= src.stored ? 0 : std::min(n, src.stored - offset);
    std::memset(dst + stored, 0, n - stored);
    return stored ? c.vm->Read(c.s->fileSpec, src.from + offset, stored, dst) : FSE_OK;
}

// Second-pass output of one page of size bytes at file offset at. The buffer is filled to the
// last byte before it is written, a page running on into the next filling, so that every write
// but the last is a whole buffer. A page larger than the buffer (or every page, without one) is
// written directly after the buffer is emptied.
FSStatus Put(Copy& c, uint64_t at, uint32_t size, const Source& src) {
    if (size == 0) return FSE_OK;
    FSStatus st = FSE_OK;
    if (!c.buf || size > c.bufSize) {
        st = BufferDrain(c);
        if (st != FSE_OK) return st;
        const uint8_t* data = src.memory;
        uint8_t* page = nullptr;
        if (!data) {
            page = static_cast<uint8_t*>(c.vm->Alloc(size));
            if (!page) return FSE_NOMEM;
            st = Fetch(c, src, 0, size, page);
            data = page;
        }
        if (st == FSE_OK) st = WriteAt(c, at, size, data);
        c.vm->Free(page);
        if (st == FSE_OK) Report(c, FS_PROGRESS_WRITTEN, size);
        return st;
    }
    if (c.bufFill == 0) c.bufAt = at;
    const uint64_t next = c.bufAt + c.bufFill;
    if (at < next || c.bufFill > c.bufSize) return FSE_FAIL;  // pages only move forward
    if (at - next > c.bufSize - c.bufFill) {
        st = BufferDrain(c);
        if (st != FSE_OK) return st;
        c.bufAt = at;
    } else {
        const uint32_t gap = static_cast<uint32_t>(at - next);
        std::memset(c.buf + c.bufFill, 0, gap);
        c.bufFill += gap;
    }
    for (uint32_t done = 0; done < size;) {
        const uint32_t n = std::min(size - done, c.bufSize - c.bufFill);
        st = Fetch(c, src, done, n, c.buf + c.bufFill);
        if (st != FSE_OK) return st;
        c.bufFill += n;
        done += n;
        if (c.bufFill == c.bufSize) {
            st = BufferDrain(c);
            if (st != FSE_OK) return st;
            c.bufAt += c.bufSize;
        }
    }
    return FSE_OK;
}

FSStatus Put(Copy& c, uint64_t at, uint32_t size, const uint8_t* data) {
    Source src;
    src.memory = data;
    return Put(c, at, size, src);
}

FSStatus PutFromFile(Copy& c, uint64_t at, uint32_t size, uint32_t from, uint32_t stored) {
    Source src;
    src.from = from;
    src.stored = stored;
    return Put(c, at, size, src);
}

// ---- reading pages without changing them ------------------------------------------------------

// Counts bytes of a page about to be taken from the old file. Pages of one state never share an
// extent, so all of them together lie within the file: more means a damaged file names one
// extent from several places, and copying on would multiply it without end.
FSStatus TakeFromFile(Copy& c, uint32_t bytes) {
    c.fromFile += bytes;
    return c.fromFile > c.s->fileEnd ? FSE_NOTDOC : FSE_OK;
}

// The records of an attached page when the session holds them in its block, locked for the
// caller (UnlockBlock), else null. A discarded block gives null; no state of the page changes.
const uint8_t* LockBlock(Copy& c, const FSPageDesc* d) {
    if (!(d->state & PD_HASBLOCK) || !d->block) return nullptr;
    return static_cast<const uint8_t*>(c.vm->GlobalLock(d->block));
}

void UnlockBlock(Copy& c, const FSPageDesc* d, const uint8_t* at) {
    if (at) c.vm->GlobalUnlock(d->block);
}

// Rewrites record i of a page of references with its page's new reference; a table
// descriptor's lock chain word is run-time only and is stored as 0.
void Patch(uint8_t* records, uint16_t i, const FSClassEntry* cls, uint8_t pageClass,
           const FSPageRef& ref) {
    uint8_t* rec = records + uint32_t{i} * cls->recordSize;
    std::memcpy(rec, &ref, sizeof ref);
    if (pageClass == FS_CLASS_MASTER && cls->recordSize >= sizeof(FSTableDesc))
        std::memset(rec + kLockChainOffset, 0, 4);
}

// A free slot of the master table (TD_INUSE clear) is stored all zero, slot word included: its
// reference names no page, so it is neither followed nor rewritten.
bool FreeSlot(uint8_t* records, uint16_t i, const FSClassEntry* cls, uint8_t pageClass) {
    if (pageClass != FS_CLASS_MASTER || cls->recordSize < sizeof(FSTableDesc)) return false;
    uint8_t* rec = records + uint32_t{i} * cls->recordSize;
    FSTableDesc d;
    std::memcpy(&d, rec, sizeof d);
    if (d.descFlags & TD_INUSE) return false;
    std::memset(rec, 0, cls->recordSize);
    return true;
}

FSPageRef RecordRef(const uint8_t* records, uint16_t i, const FSClassEntry* cls) {
    FSPageRef r;
    std::memcpy(&r, records + uint32_t{i} * cls->recordSize, sizeof r);
    return r;
}

// A copy of a page of references for the new file, taken from its block (at) or from the old
// file; records read from the file lose their resident bit (it is run-time only).
FSStatus CopyOfRefs(Copy& c, const FSPageDesc* d, const FSClassEntry* cls, const uint8_t* at,
                    uint8_t** copy) {
    const uint32_t bytes = uint32_t{d->count} * cls->recordSize;
    auto* page = static_cast<uint8_t*>(c.vm->Alloc(bytes));  // zero-filled
    if (!page) return FSE_NOMEM;
    if (at) {
        std::memcpy(page, at, bytes);
    } else if (d->filePos != 0) {
        const uint16_t stored = d->count < d->diskCount ? d->count : d->diskCount;
        FSStatus st = TakeFromFile(c, uint32_t{stored} * cls->recordSize);
        if (st == FSE_OK)
            st = c.vm->Read(c.s->fileSpec, d->filePos, uint32_t{stored} * cls->recordSize, page);
        if (st != FSE_OK) {
            c.vm->Free(page);
            return st;
        }
        for (uint16_t i = 0; i < stored; ++i)
            page[uint32_t{i} * cls->recordSize] &= static_cast<uint8_t>(~REF_RESIDENT);
    }
    *copy = page;
    return FSE_OK;
}

// ---- first pass -------------------------------------------------------------------------------

// Settles the page of ref when its contents are in memory and its children settle too: writes
// it at the cursor and gives its new reference. *final false leaves it to the second pass.
// REQUIRES: the page table is locked.
FSStatus FirstPass(Copy& c, const FSPageRef& ref, int depth, FSPageRef* out, bool* final) {
    *final = false;
    if (depth > kMaxDepth) return FSE_NOTDOC;
    if (!(ref.refFlags & REF_RESIDENT)) {
        // Without records, or never written (it reads as zeros): nothing to copy.
        if (ref.diskCount == 0 || ref.filePos == 0) {
            const FSClassEntry* cls = nullptr;
            if (ref.diskCount != 0 && CheckStored(c.s, ref, &cls) != FSE_OK) return FSE_NOTDOC;
            *out = Detached(ref.pageClass, ref.diskCount, 0);
            *final = true;
        }
        return FSE_OK;
    }
    FSPageDesc* d = nullptr;
    const FSClassEntry* cls = nullptr;
    FSStatus st = AttachedPage(c, ref, &d, &cls);
    if (st != FSE_OK) return st;
    Settled& mine = c.settled[ref.slot];
    if (mine.visiting) return FSE_NOTDOC;
    if (mine.done) {
        *out = Detached(d->pageClass, mine.count, mine.pos);
        *final = true;
        return FSE_OK;
    }
    const uint8_t pageClass = d->pageClass;
    const uint16_t count = d->count;
    const uint32_t bytes = uint32_t{count} * cls->recordSize;
    const uint8_t* at = count ? LockBlock(c, d) : nullptr;
    if (count == 0 || (!at && d->filePos == 0)) {
        mine = {0, count, 1, 0};
        *out = Detached(pageClass, count, 0);
        *final = true;
        return FSE_OK;
    }
    if (!at) return FSE_OK;  // its records are in the old file

    const uint8_t* source = at;
    uint8_t* copy = nullptr;
    if (HoldsRefs(cls)) {
        st = CopyOfRefs(c, d, cls, at, &copy);
        mine.visiting = 1;
        bool all = st == FSE_OK;
        for (uint16_t i = 0; st == FSE_OK && i < count; ++i) {
            if (FreeSlot(copy, i, cls, pageClass)) continue;
            FSPageRef child;
            bool settled = false;
            st = FirstPass(c, RecordRef(copy, i, cls), depth + 1, &child, &settled);
            if (st == FSE_OK && settled) Patch(copy, i, cls, pageClass, child);
            all = all && settled;
        }
        mine.visiting = 0;
        if (st != FSE_OK || !all) {
            c.vm->Free(copy);
            UnlockBlock(c, FSPageDescAt(c.s, ref.slot), at);
            return st;
        }
        source = copy;
    }
    const uint64_t pos = Place(c, bytes);
    st = WriteAt(c, pos, bytes, source);
    c.vm->Free(copy);
    UnlockBlock(c, FSPageDescAt(c.s, ref.slot), at);
    if (st != FSE_OK) return st;
    mine = {static_cast<uint32_t>(pos), count, 1, 0};
    *out = Detached(pageClass, count, static_cast<uint32_t>(pos));
    *final = true;
    return FSE_OK;
}

// ---- second pass ------------------------------------------------------------------------------

FSStatus SecondPass(Copy& c, const FSPageRef& ref, int depth, FSPageRef* out);

// Copies the children of a page of references (in copy) and rewrites their references there.
FSStatus Children(Copy& c, uint8_t* copy, uint16_t count, const FSClassEntry* cls,
                  uint8_t pageClass, int depth) {
    for (uint16_t i = 0; i < count; ++i) {
        if (FreeSlot(copy, i, cls, pageClass)) continue;
        FSPageRef child;
        const FSStatus st = SecondPass(c, RecordRef(copy, i, cls), depth + 1, &child);
        if (st != FSE_OK) return st;
        Patch(copy, i, cls, pageClass, child);
    }
    return FSE_OK;
}

// A page not reached by the first pass, read from the old file.
FSStatus StoredPage(Copy& c, const FSPageRef& ref, int depth, FSPageRef* out) {
    const FSClassEntry* cls = nullptr;
    FSStatus st = CheckStored(c.s, ref, &cls);
    if (st != FSE_OK) return st;
    const uint32_t bytes = uint32_t{ref.diskCount} * cls->recordSize;
    if (!HoldsRefs(cls)) {
        const uint64_t pos = Place(c, bytes);
        st = TakeFromFile(c, bytes);
        if (st == FSE_OK) st = PutFromFile(c, pos, bytes, ref.filePos, bytes);
        *out = Detached(ref.pageClass, ref.diskCount, static_cast<uint32_t>(pos));
        return st;
    }
    FSPageDesc d{};
    d.pageClass = ref.pageClass;
    d.count = ref.diskCount;
    d.diskCount = ref.diskCount;
    d.filePos = ref.filePos;
    uint8_t* copy = nullptr;
    st = CopyOfRefs(c, &d, cls, nullptr, &copy);
    if (st != FSE_OK) return st;
    st = Children(c, copy, ref.diskCount, cls, ref.pageClass, depth);
    const uint64_t pos = Place(c, bytes);
    if (st == FSE_OK) st = Put(c, pos, bytes, copy);
    c.vm->Free(copy);
    *out = Detached(ref.pageClass, ref.diskCount, static_cast<uint32_t>(pos));
    return st;
}

// Copies the page of ref and everything below it that the first pass left, children before
// parents, and gives its new reference.
// REQUIRES: the page table is locked.
FSStatus SecondPass(Copy& c, const FSPageRef& ref, int depth, FSPageRef* out) {
    if (depth > kMaxDepth) return FSE_NOTDOC;
    if (!(ref.refFlags & REF_RESIDENT)) {
        if (ref.diskCount == 0 || ref.filePos == 0) {
            const FSClassEntry* cls = nullptr;
            if (ref.diskCount != 0 && CheckStored(c.s, ref, &cls) != FSE_OK) return FSE_NOTDOC;
            *out = Detached(ref.pageClass, ref.diskCount, 0);
            return FSE_OK;
        }
        return StoredPage(c, ref, depth, out);
    }
    FSPageDesc* d = nullptr;
    const FSClassEntry* cls = nullptr;
    FSStatus st = AttachedPage(c, ref, &d, &cls);
    if (st != FSE_OK) return st;
    Settled& mine = c.settled[ref.slot];
    if (mine.visiting) return FSE_NOTDOC;
    const uint8_t pageClass = d->pageClass;
    if (mine.done) {
        *out = Detached(pageClass, mine.count, mine.pos);
        return FSE_OK;
    }
    const uint16_t count = d->count;
    const uint32_t bytes = uint32_t{count} * cls->recordSize;
    const uint8_t* at = count ? LockBlock(c, d) : nullptr;
    if (count == 0 || (!at && d->filePos == 0)) {
        *out = Detached(pageClass, count, 0);
        return FSE_OK;
    }
    const uint32_t filePos = d->filePos;
    const uint16_t stored = d->count < d->diskCount ? d->count : d->diskCount;
    if (HoldsRefs(cls)) {
        uint8_t* copy = nullptr;
        st = CopyOfRefs(c, d, cls, at, &copy);
        UnlockBlock(c, d, at);
        if (st != FSE_OK) return st;
        mine.visiting = 1;
        st = Children(c, copy, count, cls, pageClass, depth);
        mine.visiting = 0;
        const uint64_t pos = Place(c, bytes);
        if (st == FSE_OK) st = Put(c, pos, bytes, copy);
        c.vm->Free(copy);
        *out = Detached(pageClass, count, static_cast<uint32_t>(pos));
        return st;
    }
    const uint64_t pos = Place(c, bytes);
    if (at) {
        st = Put(c, pos, bytes, at);
        UnlockBlock(c, d, at);
    } else {
        st = TakeFromFile(c, uint32_t{stored} * cls->recordSize);
        if (st == FSE_OK)
            st = PutFromFile(c, pos, bytes, filePos, uint32_t{stored} * cls->recordSize);
    }
    *out = Detached(pageClass, count, static_cast<uint32_t>(pos));
    return st;
}

// ---- the whole copy ---------------------------------------------------------------------------

// Writes the class directory and every page into the new file and gives the new root.
FSStatus CopyPages(Copy& c, FSPageRef* root) {
    FSSession* s = c.s;
    const uint64_t dirAt = FSRoundUp(kHeaderBytes, c.shift);
    const uint32_t dirBytes = uint32_t{s->classCount} * sizeof(FSClassEntry);
    c.cursor = FSCompactHeaderBytes(s);
    FSStatus st = WriteAt(c, dirAt, dirBytes, s->classDir);
    if (st != FSE_OK) return st;

    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    const FSPageRef start = s->currentRoot;
    bool settled = false;
    st = FirstPass(c, start, 0, root, &settled);
    if (st == FSE_OK && !settled) {
        BufferInit(c);
        st = SecondPass(c, start, 0, root);
        if (st == FSE_OK) st = BufferDrain(c);
        BufferFree(c);
    }
    FSUnlockPageTable(s);
    return st;
}

// The new header: the old one with the new root as working and saved state, no committed
// state, no free map, the class directory right behind it and the file's end after the last
// page; the run-time fields as a session with no page in memory has them.
void NewHeader(const Copy& c, const FSPageRef& root, uint32_t stamp, FSSession* n) {
    std::memcpy(static_cast<void*>(n), c.s, kHeaderBytes);
    n->status = 0;
    n->flags = static_cast<uint16_t>(n->flags & ~kClearedFlags);
    n->states = ST_WORKING | ST_SAVED;
    n->fileEnd = static_cast<uint32_t>(c.cursor);
    n->savedEnd = n->fileEnd;
    n->committedEnd = 0;
    n->reserved34 = 0;
    n->savedRoot = root;
    n->currentRoot = root;
    std::memset(&n->committedRoot, 0, sizeof n->committedRoot);
    std::memset(n->reserved74, 0, sizeof n->reserved74);
    n->classDirOffset = static_cast<uint32_t>(FSRoundUp(kHeaderBytes, c.shift));
    n->freeMapCount = 0;
    n->freeMapOffset = 0;
    n->fileTime = stamp;
    n->lruHead = FS_NO_SLOT;
    n->lruTail = FS_NO_SLOT;
    n->freeMap = 0;
    n->freeMapEntries = 0;
    n->pageTable = 0;
    n->pageCount = 0;
    n->memInUse = 0;
}

// Everything the save-as allocates before it starts, so that the switch-over cannot fail.
struct Held {
    VMFileSpec* spec = nullptr;
    HGLOBAL pageTable = 0;
    HGLOBAL freeMap = 0;

    void Release(const VMTable* vm) {
        if (spec) vm->Free(spec);
        if (pageTable) vm->GlobalFree(pageTable);
        if (freeMap) vm->GlobalFree(freeMap);
        spec = nullptr;
        pageTable = 0;
        freeMap = 0;
    }
};

// The target of a save-as, opened on its own while the save-as runs so that its writer's range
// can be held shared. A target that does not exist or cannot be opened has nothing to hold.
class TargetGuard {
public:
    explicit TargetGuard(const VMFileSpec& target) : spec_(target) { spec_.fileId = 0; }
    ~TargetGuard() { FSVM()->Close(&spec_); }
    TargetGuard(const TargetGuard&) = delete;
    TargetGuard& operator=(const TargetGuard&) = delete;

    // VME_INUSE when another session has the target open for writing; VME_NOTFILE when the
    // target is a folder, a device or a pipe, which a document never takes the place of.
    FSStatus Take() {
        const FSStatus open = FSVM()->Open(&spec_, 0);
        if (open == VME_NOTFILE) return VME_NOTFILE;
        if (open != FSE_OK) return FSE_OK;
        const FSStatus st = FSVM()->LockRange(&spec_, VM_RANGE_WRITER, VM_LOCK_SHARED);
        if (st != FSE_OK) FSVM()->Close(&spec_);
        return st;
    }

private:
    VMFileSpec spec_;
};

// The session leaves its old file and its pages and continues on the new file. own: the new
// file replaced the old one under its name, which is then only closed.
void SwitchOver(FSSession* s, const FSSession& n, Held& held, bool own) {
    const VMTable* vm = FSVM();
    if (own) {
        // The old file no longer has a name; a revert or a delete by path would reach the new
        // file.
        vm->Close(s->fileSpec);
        vm->Free(s->fileSpec);
        s->fileSpec = nullptr;
    }
    FSCloseSession(s, 0, false);
    std::memcpy(static_cast<void*>(s), &n, kHeaderBytes);
    s->fileSpec = held.spec;
    s->pageTable = held.pageTable;
    s->freeMap = held.freeMap;
    s->pageTableLocked = nullptr;
    s->pageTableHeld = nullptr;  // the new table is not heap-locked yet
    s->pageTableDepth = 0;
    s->memInUse = vm->GlobalSize(held.pageTable) + vm->GlobalSize(held.freeMap);
    // The new file is durable, with its header: nothing of the old file is in doubt any more.
    s->unflushedWrites = 0;
    s->writesInDoubt = 0;
    s->unflushedPages = 0;
    held = Held{};
}

// The save-as into target, whose path is not the session's own file unless own. The status of
// a failure that came before the new file was sized is passed on; any later one is
// FSE_READFAIL.
FSStatus SaveAsCopy(FSSaveAsFn callback, uintptr_t context, FSSession* s,
                    const VMFileSpec& target, bool own) {
    const VMTable* vm = FSVM();
    uint64_t total = 0;
    FSStatus st = FSCompactEstimate(s, &total);
    if (st != FSE_OK) return st;
    if (total > kMaxFile) return FSE_LIMIT;

    Held held;
    Copy c;
    c.s = s;
    c.vm = vm;
    c.callback = callback;
    c.context = context;
    c.shift = s->allocShift;
    held.spec = static_cast<VMFileSpec*>(vm->Alloc(sizeof(VMFileSpec)));
    held.pageTable = vm->GlobalAlloc(GMEM_MOVEABLE, 1);
    held.freeMap = vm->GlobalAlloc(GMEM_MOVEABLE, 1);
    auto finish = [&](FSStatus status) {
        held.Release(vm);
        vm->Free(c.settled);
        return status;
    };
    if (!held.spec || !held.pageTable || !held.freeMap) return finish(FSE_NOMEM);

    if (callback) {
        // Nothing is copied yet: the callback may still change the data.
        st = Callback(s, callback, s->fileSpec, &target);
        if (st != FSE_OK) return finish(st);
        // A table it checked out and left stays with the session on its file.
        if (LocksOf(s) != 0) return finish(FSE_BUSY);
        c.reporting = true;
    }
    // Sized after the callback, which may have added pages.
    c.settled = static_cast<Settled*>(vm->Alloc((uint32_t{s->pageCount} + 1) * sizeof(Settled)));
    if (!c.settled) return finish(FSE_NOMEM);
    auto fail = [&](FSStatus status) {
        Report(c, FS_PROGRESS_END, static_cast<uint32_t>(total));
        return finish(status);
    };
    Report(c, FS_PROGRESS_START, static_cast<uint32_t>(total));
    if (c.changed) return fail(FSE_BUSY);

    // A target that another session has in place is never renamed over: its writer's range is
    // held shared here (which that session's exclusive hold refuses, and which keeps a new
    // writer out) until the new file has taken its name.
    TargetGuard guard(target);
    if (!own) {
        st = guard.Take();
        if (st != FSE_OK) return fail(st);
    }

    // The new file is made under a temporary name beside the target (beside the file it links
    // to, when it is a link), private until it takes the target's mode at the rename, and the
    // session holds it for writing from the start.
    *held.spec = target;
    c.out = held.spec;
    st = vm->CreateBeside(c.out, &target);
    if (st == FSE_OK) {
        st = FSLockDocument(c.out, true);
        if (st != FSE_OK) vm->CloseDelete(c.out);
    }
    if (st != FSE_OK) return fail(st);
    st = vm->SetLength(c.out, static_cast<uint32_t>(total));
    if (st != FSE_OK) {
        vm->CloseDelete(c.out);
        return fail(st);
    }
    c.length = total;

    // From here on the copy has started: any failure is FSE_READFAIL and deletes the new file.
    FSPageRef root{};
    st = CopyPages(c, &root);
    if (st == FSE_OK && c.changed) {
        vm->CloseDelete(c.out);
        return fail(FSE_BUSY);
    }
    if (st == FSE_OK && c.length != c.cursor) st = vm->SetLength(c.out, static_cast<uint32_t>(c.cursor));
    // Pages and class directory are durable before the header names them.
    if (st == FSE_OK) st = vm->Flush(c.out);
    FSSession n{};
    if (st == FSE_OK) {
        uint32_t stamp = 0;
        NewHeader(c, root, vm->GetFileTime(c.out, &stamp) == FSE_OK ? stamp : 0, &n);
        st = vm->Write(c.out, 0, kHeaderBytes, &n);
    }
    if (st == FSE_OK) st = vm->Flush(c.out);
    if (st == FSE_OK) {
        st = vm->ReplaceFile(c.out, &target);
        if (st != FSE_OK && !(c.out->flags & VM_SPEC_TEMPORARY)) {
            // Renamed (the temporary mark goes with the name), but the rename may not be
            // durable: the target holds the complete new file (or, after a power loss, what it
            // held before). The session follows its data there and the failure is reported.
            SwitchOver(s, n, held, own);
            Report(c, FS_PROGRESS_END, static_cast<uint32_t>(total));
            vm->Free(c.settled);
            return FSE_READFAIL;
        }
    }
    if (st != FSE_OK) {
        vm->CloseDelete(c.out);
        return fail(FSE_READFAIL);
    }
    SwitchOver(s, n, held, own);
    Report(c, FS_PROGRESS_END, static_cast<uint32_t>(total));
    vm->Free(c.settled);
    return FSE_OK;
}

// True when a page of the session is pinned.
bool AnyPinned(FSSession* s) {
    if (FSLockPageTable(s) != FSE_OK) return true;  // cannot tell: check in
    bool pinned = false;
    for (uint16_t i = 0; i < s->pageCount && !pinned; ++i) {
        const FSPageDesc* d = FSPageDescAt(s, i);
        pinned = (d->state & PD_INUSE) && FSPinCount(d) != 0;
    }
    FSUnlockPageTable(s);
    return pinned;
}

}  // namespace

uint64_t FSCompactHeaderBytes(const FSSession* s) {
    return FSRoundUp(kHeaderBytes, s->allocShift) +
           FSRoundUp(uint64_t{s->classCount} * sizeof(FSClassEntry), s->allocShift);
}

FSStatus FSCompactEstimate(FSSession* s, uint64_t* bytes) {
    *bytes = 0;
    const VMTable* vm = FSVM();
    const uint16_t g = s->allocShift;
    int64_t total = 0;
    uint64_t end = 0;
    // Space the working state uses: unrecorded extents (owned by every state the file has) and
    // recorded ones with the working bit.
    if (s->freeMapEntries != 0 && s->freeMap) {
        const auto* map = static_cast<const FSFreeEntry*>(vm->GlobalLock(s->freeMap));
        if (map) {
            for (uint16_t i = 0; i < s->freeMapEntries; ++i) {
                FSFreeEntry e;
                std::memcpy(&e, map + i, sizeof e);
                if (e.offset > end) total += static_cast<int64_t>(FSRoundUp(e.offset - end, g));
                if (e.owners & ST_WORKING) total += e.length;
                end = uint64_t{e.offset} + e.length;
            }
            vm->GlobalUnlock(s->freeMap);
        }
    }
    if (s->fileEnd > end) total += static_cast<int64_t>(FSRoundUp(s->fileEnd - end, g));
    // The stored free map is not copied.
    if (s->freeMapOffset != 0)
        total -= static_cast<int64_t>(FSRoundUp(uint64_t{s->freeMapCount} * sizeof(FSFreeEntry), g));

    // Resident pages take their live size, not their stored one.
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    for (uint16_t i = 0; i < s->pageCount; ++i) {
        const FSPageDesc* d = FSPageDescAt(s, i);
        if (!(d->state & PD_INUSE)) continue;
        const FSClassEntry* c = ClassOf(s, d->pageClass);
        if (!c) continue;
        if (d->filePos != 0)
            total -= static_cast<int64_t>(FSRoundUp(uint64_t{d->diskCount} * c->recordSize, g));
        total += static_cast<int64_t>(FSRoundUp(uint64_t{d->count} * c->recordSize, g));
    }
    FSUnlockPageTable(s);
    const uint64_t least = FSCompactHeaderBytes(s);
    *bytes = total < static_cast<int64_t>(least) ? least : static_cast<uint64_t>(total);
    return FSE_OK;
}

extern "C" {

FSStatus FSCompSize(FSSession* handle, uint32_t* bytes) {
    FSSession* s = FSSessionOf(handle);
    if (!s) return FSE_BADSESSION;
    if (!bytes) return FSE_BADARG;
    uint64_t total = 0;
    const FSStatus st = FSCompactEstimate(s, &total);
    if (st != FSE_OK) {
        *bytes = 0;
        return st;
    }
    *bytes = total > kMaxFile ? static_cast<uint32_t>(kMaxFile) : static_cast<uint32_t>(total);
    return total > kMaxFile ? FSE_LIMIT : FSE_OK;
}

FSStatus FSSaveAsExt(FSSaveAsFn callback, uintptr_t context, FSSession* handle,
                     const VMFileSpec* spec) {
    if (!handle || !spec) return FSE_BADARG;
    FSSession* s = FSSessionOf(handle);
    if (!s) return FSE_BADSESSION;
    // A save-as from a callback of a save-as of this session would switch the session's file and
    // pages under the copy that calls it.
    if (FSRefuseInCallback(s)) return FSStoreStatus(s, FSE_BUSY);
    // A session marked fatal cannot have all its pages again: nothing is copied from it. (After
    // a failed flush the pages whose writes are in doubt are still in memory.)
    const FSStatus refused = FSStoreRefused(s);
    if (refused != FSE_OK) return FSStoreStatus(s, refused);
    // A checked-out table pins its descriptor's page; without a pin no table is checked out,
    // and the walk over the master table (which may read pages) is spared. A lock that no
    // table's chain leads to ends either way.
    if (AnyPinned(s))
        FSCheckInAll(s);
    else
        FSPoolFreeLocksOf(s);
    VMFileSpec target = *spec;
    target.fileId = 0;
    target.flags = static_cast<uint16_t>(target.flags & ~VM_SPEC_TEMPORARY);
    if (!std::memchr(target.path, 0, sizeof target.path)) return FSStoreStatus(s, VME_BADSPEC);
    const bool own = FSVM()->SameFile(s->fileSpec, &target) != 0;
    return FSStoreStatus(s, SaveAsCopy(callback, context, s, target, own));
}

FSStatus FSSaveAs(FSSession* handle, const VMFileSpec* spec) {
    return FSSaveAsExt(nullptr, 0, handle, spec);
}

}  // extern "C"
