// table_stream.cpp - the table stream methods: one table of a session seen as a byte stream.
//
// Stream byte k is record k of a table whose class has one-byte records; the stream's size is
// the table's record count. The platform layer makes the stream objects and calls the methods
// below (in slot order, FSStreamMethodSet); each method reaches its fields (FSStream) in the
// room the platform layer gives the stream. This unit owns the process-wide registration: the
// use count of FSInstallSFM, the stream-type id and the number of open streams, guarded by one
// mutex.
//
// Invariants:
//  1. The method set is registered while the use count is above 0, or while a stream of the type
//     is open, and only then: the last FSUninstallSFM leaves the removal to the close of the last
//     open stream, so that no stream holding a checked-out table ever becomes inert. A failed
//     registration leaves the count as it was, so a later install tries again.
//  2. A stream is open exactly while `lock` is non-null. Open and create refuse an open stream
//     (FSE_BUSY), so a stream never holds two locks.
//  3. A table stream only ever checks out tables whose class has one-byte records: open checks
//     the table's class, create the class it is given.
//  4. Every method that reads or writes records ends with the lock holding no chunk, whether it
//     succeeds or not, so the table is never left busy for record operations or a commit.
//  5. Positions and ends are computed in 64 bits; a stream never grows past FSStreamLimit, and
//     a write or size change that would is refused before anything changes.
//  6. A write through a read-only stream is refused (FSE_READONLY) and changes nothing. A write
//     has every page it changes in memory (KeepRun) before it writes a byte, and a growth keeps
//     what deleting its records again needs until the write is done, so a failed write leaves
//     the table exactly as it was, whatever memory does (a write over more pages than are kept
//     at once writes them as they come, and a failure may then leave part of it written).
//  7. Every method first checks its stream, its session and its lock: a stale session gives
//     FSE_BADSESSION, a stream that is not open or whose lock is gone FSE_BADLOCK. While a list
//     operation on the table calls its caller back, reads, writes and size changes refuse
//     (FSE_BUSY); the stream's own lock is idle, so closing and reopening it stay allowed.
//  8. The open count is the number of streams whose `lock` is set (SetLock), dead handles
//     included: such a stream is open for the platform layer until it is closed.
//
// States of a stream:
//   initialised   lock null, position 0xFFFFFFFF (FSStreamInit)
//   open          lock set (FSStreamCreate, FSStreamOpen; FSStreamReopen passes through a
//                 check-in and a check-out, and leaves the stream closed when the second fails)
//   closed        lock null (FSStreamClose); FSStreamDelete destroys the table of a closed one
#include "stream/table_stream.h"

#include <mutex>

#include "base/call_guard.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "lock/add_records.h"
#include "lock/checkout.h"
#include "lock/index_lock.h"
#include "lock/record_ops.h"
#include "store/page_cache.h"
#include "table/merge.h"
#include "table/record_index.h"

namespace {

constexpr uint16_t kNoTypeId = 0xFF9D;  // the stream-type id before any registration
constexpr uint32_t kNoPosition = 0xFFFFFFFF;

struct Registration {
    std::mutex mu;
    uint16_t typeId = kNoTypeId;  // kNoTypeId: not registered
    uint16_t uses = 0;
    uint32_t open = 0;  // streams whose lock is set
};

Registration& Reg() {
    static Registration* r = new Registration;
    return *r;
}

// The record of the stream's lock when the stream is open and its session and lock are still
// alive, else a status saying which of them is gone.
FSStatus LiveLock(const FSStream* f, FSLock** lock) {
    *lock = nullptr;
    const FSSession* s = FSSessionOf(f->session);
    if (!s) return FSE_BADSESSION;
    FSLock* l = FSLockOf(f->lock);
    if (!l || l->session != s || l->tid != f->tid) return FSE_BADLOCK;
    *lock = l;
    return FSE_OK;
}

// As LiveLock, for the methods that load chunks or change the table: FSE_BUSY while a list
// operation on the table calls its caller back.
FSStatus OpenLock(const FSStream* f, FSLock** lock) {
    const FSStatus st = LiveLock(f, lock);
    if (st != FSE_OK || !FSRefuseTableInCallback(*lock)) return st;
    *lock = nullptr;
    return FSE_BUSY;
}

// Sets the stream's lock handle (null: the stream is closed) and keeps the open count. The close
// of the last open stream after the last FSUninstallSFM removes the registration.
void SetLock(FSStream* f, FSLock* handle) {
    const bool was = f->lock != nullptr;
    f->lock = handle;
    if (was == (handle != nullptr)) return;
    Registration& r = Reg();
    std::lock_guard<std::mutex> guard(r.mu);
    if (handle) {
        ++r.open;
        return;
    }
    if (r.open != 0) --r.open;
    if (r.open == 0 && r.uses == 0 && r.typeId != kNoTypeId) {
        FSVM()->RemoveStream(r.typeId);
        r.typeId = kNoTypeId;
    }
}

// Lets go of the chunk the lock holds, if any; gives the release's status.
FSStatus Release(FSLock* lock) {
    if (!(lock->flags & FSL_HELD)) return FSE_OK;
    FSReleaseChunk(lock);
    return lock->status;
}

// Room left in the table's last data page; 0 when it cannot be had.
uint32_t LastPageRoom(const FSLock* lock) {
    FSSession* s = lock->session;
    uint16_t page = 0;
    uint32_t first = 0;
    uint16_t count = 0;
    if (FSIndexLocate(s, lock->rootPage, lock->tableClass, lock->recordCount, &page, &first, &count,
                      nullptr) != FSE_OK)
        return 0;
    const uint32_t capacity = FSClassCapacity(s, lock->tableClass);
    return count < capacity ? capacity - count : 0;
}

// Changes the table's record count to size: removes the records from size on, or appends zero
// records. A stream grows at its end, a run at a time: the last page is filled up before new
// pages are made, so that the pages of a stream written front to back are full.
// A growth keeps in hold (when given) what deleting the new records again needs, pinned, for
// its caller to undo it without memory and then release (FSIndexRelease); without hold it
// releases them itself.
// REQUIRES: the lock is a write lock holding no chunk.
FSStatus Resize(FSLock* lock, uint32_t size, FSIndexHold* keep = nullptr) {
    const uint32_t current = lock->recordCount;
    if (size < current) return FSRecordOps(lock, FS_OP_DELETE, size, current - size, nullptr, 0);
    if (size == current) return FSE_OK;
    const uint32_t n = size - current;
    const uint32_t room = LastPageRoom(lock);
    // The first step keeps what deleting its records again needs until the second is done.
    FSIndexHold own{};
    FSIndexHold* hold = keep ? keep : &own;
    FSStatus st = FSAddLockHeld(lock, FS_END_POS, room == 0 || room >= n ? n : room, 0, nullptr,
                                hold);
    if (st == FSE_OK && room != 0 && room < n) {
        st = FSAddLockHeld(lock, FS_END_POS, n - room, 0, nullptr, hold);
        // The first failure is the one reported. The held pages make the undo one that needs no
        // memory; a table that kept the records of the first step all the same would be longer
        // than either the old or the new size, and the session could not go on storing.
        if (st != FSE_OK && FSDeleteRecords(lock, current, room) != FSE_OK)
            FSIndexFatal(lock->session, st);
    }
    if (st != FSE_OK || !keep) FSIndexRelease(lock->session, hold);
    return st;
}

// The pages of a run of records that a write keeps in memory (pinned and locked) until it is
// done, so that the write, once they are all had, needs no memory and cannot stop half way.
struct KeptRun {
    static constexpr uint16_t kMost = 256;  // a longer run is written as it comes
    uint16_t slot[kMost];
    uint16_t count = 0;

    void Release(FSSession* s) {
        for (uint16_t i = 0; i < count; ++i) {
            FSIgnoreStatus(FSUnlockPage(s, slot[i], false));  // locked when kept
            FSIgnoreStatus(FSPinPage(s, slot[i], -1));
        }
        count = 0;
    }
};

// Reads in and keeps every page of the len records at pos; the lock holds no chunk afterwards.
// On failure nothing is kept. FSE_LIMIT when the run has more pages than are kept at once.
// REQUIRES: pos + len <= the table's record count.
FSStatus KeepRun(FSLock* lock, uint32_t pos, uint32_t len, KeptRun* kept) {
    FSSession* s = lock->session;
    FSStatus st = FSE_OK;
    while (len != 0 && st == FSE_OK) {
        void* current = nullptr;
        void* end = nullptr;
        st = FSLockRix(lock, pos, &current, &end);
        if (st != FSE_OK) break;
        const auto room =
            static_cast<uint32_t>(static_cast<uint8_t*>(end) - static_cast<uint8_t*>(current));
        if (room == 0) {
            st = FSE_SHORTINDEX;
            break;
        }
        if (kept->count == KeptRun::kMost) {
            st = FSE_LIMIT;
            break;
        }
        const uint16_t page = lock->chunkPage;
        st = FSPinPage(s, page, +1);
        if (st != FSE_OK) break;
        void* records = nullptr;
        st = FSLockPage(s, page, &records);  // in memory already: the chunk holds it
        if (st != FSE_OK) {
            FSIgnoreStatus(FSPinPage(s, page, -1));  // pinned just above
            break;
        }
        kept->slot[kept->count++] = page;
        const uint32_t step = room < len ? room : len;
        pos += step;
        len -= step;
    }
    if (lock->flags & FSL_HELD) FSReleaseChunk(lock);
    if (st != FSE_OK) kept->Release(s);
    return st;
}

// Copies len bytes between buf and the records at pos onward, chunk by chunk; toTable copies
// into the records, marking each chunk changed. The lock holds no chunk afterwards.
// REQUIRES: pos + len <= the table's record count.
FSStatus CopyChunks(FSLock* lock, uint32_t pos, uint32_t len, uint8_t* buf, bool toTable) {
    const VMTable* vm = FSVM();
    FSStatus st = FSE_OK;
    while (len != 0) {
        void* current = nullptr;
        void* end = nullptr;
        st = FSLockRix(lock, pos, &current, &end);
        if (st != FSE_OK) break;
        auto room =
            static_cast<uint32_t>(static_cast<uint8_t*>(end) - static_cast<uint8_t*>(current));
        if (room == 0) {  // a chunk without the record asked for: the index is damaged
            st = FSE_SHORTINDEX;
            break;
        }
        if (room > len) room = len;
        if (toTable) {
            vm->MemCopy(current, buf, room);
            lock->flags |= FSL_DIRTY;
            FSMarkDirty(lock->session);
        } else {
            vm->MemCopy(buf, current, room);
        }
        buf += room;
        pos += room;
        len -= room;
    }
    const FSStatus released = Release(lock);
    return st != FSE_OK ? st : released;
}

// ---- the methods ------------------------------------------------------------------------------

uint16_t FSStreamInit(VMStream* s, const uintptr_t args[3]) {
    FSStream* f = FSStreamFields(s);
    if (!f) return VME_BADHANDLE;
    if (!args) return FSE_BADARG;
    f->session = reinterpret_cast<FSSession*>(args[0]);
    f->tid = static_cast<uint16_t>(args[1]);
    f->tableClass = static_cast<uint8_t>(args[2]);
    f->lock = nullptr;
    f->position = kNoPosition;
    return FSE_OK;
}

uint16_t FSStreamCreate(VMStream* s) {
    FSStream* f = FSStreamFields(s);
    if (!f) return VME_BADHANDLE;
    if (f->lock) return FSE_BUSY;
    FSSession* session = FSSessionOf(f->session);
    if (!session) return FSE_BADSESSION;
    const uint8_t cls = f->tableClass;
    if (cls < session->classCount && session->classDir[cls].recordSize != 1) return FSE_BADCLASS;

    const uint16_t rootBefore = session->rootTable;
    uint16_t tid = FS_NO_TID;
    FSStatus st = FSMakeTable(f->session, cls, &tid);
    if (st != FSE_OK) return st;
    FSLock* lock = nullptr;
    st = FSCheckOutTable(session, tid, 1, &lock);
    if (st != FSE_OK) {
        // The table the stream could not open is of no use to anyone: destroy it. The first
        // table of a session becomes its root table, which is not destroyed, so it stops
        // being the root first.
        if (rootBefore == FS_NO_TID && session->rootTable == tid) session->rootTable = FS_NO_TID;
        FSIgnoreStatus(FSDestroyTable(f->session, tid));
        session->status = st;
        return st;
    }
    f->tid = tid;
    SetLock(f, FSLockHandle(lock));
    f->position = 0;
    return FSE_OK;
}

uint16_t FSStreamOpen(VMStream* s, uint32_t mode) {
    FSStream* f = FSStreamFields(s);
    if (!f) return VME_BADHANDLE;
    if (mode != 0 && mode != 1) return FSE_BADMODE;
    if (f->lock) return FSE_BUSY;
    FSSession* session = FSSessionOf(f->session);
    if (!session) return FSE_BADSESSION;
    FSLock* lock = nullptr;
    const FSStatus st = FSCheckOutTable(session, f->tid, static_cast<int32_t>(mode), &lock);
    if (st != FSE_OK) return st;
    if (lock->recordSize != 1) {
        FSCheckInLock(lock);
        return FSE_BADCLASS;
    }
    SetLock(f, FSLockHandle(lock));
    f->position = 0;
    return FSE_OK;
}

uint16_t FSStreamDelete(VMStream* s) {
    FSStream* f = FSStreamFields(s);
    if (!f) return VME_BADHANDLE;
    // An open stream's table is checked out, which the destruction refuses (FSE_CHECKEDOUT).
    // Only a table a stream could open is destroyed through one.
    uint8_t cls = 0;
    const FSStatus st = FSTableClass(f->session, f->tid, &cls);
    if (st != FSE_OK) return st;
    const FSSession* session = FSSessionOf(f->session);
    if (!session || !session->classDir || cls >= session->classCount ||
        session->classDir[cls].recordSize != 1)
        return FSE_BADCLASS;
    return FSDestroyTable(f->session, f->tid);
}

void FSStreamClose(VMStream* s) {
    FSStream* f = FSStreamFields(s);
    if (!f) return;
    FSLock* lock = nullptr;
    // A lock that its session's close already freed is only forgotten.
    if (LiveLock(f, &lock) == FSE_OK) FSCheckInLock(lock);
    SetLock(f, nullptr);
}

uint16_t FSStreamRead(VMStream* s, uint32_t pos, uint16_t len, void* dst) {
    FSStream* f = FSStreamFields(s);
    if (!f) return VME_BADHANDLE;
    FSLock* lock = nullptr;
    FSStatus st = OpenLock(f, &lock);
    if (st != FSE_OK) return st;
    if (len == 0) {
        st = Release(lock);
        if (st == FSE_OK) f->position = pos;
        return st;
    }
    if (!dst) return FSE_BADARG;
    // Nothing is copied unless the whole run lies in the stream.
    if (uint64_t{pos} + len > lock->recordCount) return FSE_RANGE;
    st = CopyChunks(lock, pos, len, static_cast<uint8_t*>(dst), false);
    if (st != FSE_OK) return st;
    f->position = pos + len;
    return FSE_OK;
}

uint16_t FSStreamWrite(VMStream* s, uint32_t pos, uint16_t len, const void* src) {
    FSStream* f = FSStreamFields(s);
    if (!f) return VME_BADHANDLE;
    FSLock* lock = nullptr;
    FSStatus st = OpenLock(f, &lock);
    if (st != FSE_OK) return st;
    if (!(lock->flags & FSL_WRITE)) return FSE_READONLY;
    if (len != 0 && !src) return FSE_BADARG;
    const uint64_t end = uint64_t{pos} + len;
    if (end > FSStreamLimit(lock)) return FSE_LIMIT;
    st = Release(lock);
    if (st != FSE_OK) return st;

    const uint32_t before = lock->recordCount;
    const bool grows = end > before;
    // The growth's pages stay held until the write is done, so that its undo needs no memory.
    FSIndexHold hold{};
    if (grows) {
        st = Resize(lock, static_cast<uint32_t>(end), &hold);
        if (st != FSE_OK) return st;
    }
    // Every page the write changes is had first, so that it writes all or nothing; a run of
    // more pages than are kept at once is written as it comes.
    KeptRun kept;
    st = KeepRun(lock, pos, len, &kept);
    if (st == FSE_LIMIT) st = FSE_OK;
    // The records are written in place; the source is only read.
    if (st == FSE_OK)
        st = CopyChunks(lock, pos, len, static_cast<uint8_t*>(const_cast<void*>(src)), true);
    kept.Release(lock->session);
    if (st != FSE_OK && grows) {
        // The first failure is the one reported.
        if (lock->flags & FSL_HELD) FSReleaseChunk(lock);
        const bool undone =
            FSDeleteRecords(lock, before, static_cast<uint32_t>(end) - before) == FSE_OK;
        if (!undone) FSIndexFatal(lock->session, st);
        FSIndexRelease(lock->session, &hold);
        // Pages the growth made and its undo emptied are merged away, as a deletion would.
        if (undone) FSMergePages(lock);
        return st;
    }
    FSIndexRelease(lock->session, &hold);
    if (st != FSE_OK) return st;
    f->position = static_cast<uint32_t>(end);
    return FSE_OK;
}

uint16_t FSStreamReopen(VMStream* s) {
    FSStream* f = FSStreamFields(s);
    if (!f) return VME_BADHANDLE;
    FSLock* lock = nullptr;
    FSStatus st = LiveLock(f, &lock);
    if (st != FSE_OK) {
        SetLock(f, nullptr);  // nothing to reopen: the stream is closed
        return st;
    }
    FSSession* session = lock->session;
    const auto mode = static_cast<int32_t>(lock->mode);
    FSCheckInLock(lock);
    st = FSCheckOutTable(session, f->tid, mode, &lock);
    // The stream stays open for the count through the check-in and the check-out.
    SetLock(f, st == FSE_OK ? FSLockHandle(lock) : nullptr);
    return st;
}

uint16_t FSStreamSetSize(VMStream* s, uint32_t size) {
    FSStream* f = FSStreamFields(s);
    if (!f) return VME_BADHANDLE;
    FSLock* lock = nullptr;
    FSStatus st = OpenLock(f, &lock);
    if (st != FSE_OK) return st;
    if (!(lock->flags & FSL_WRITE)) return FSE_READONLY;
    if (size > FSStreamLimit(lock)) return FSE_LIMIT;
    st = Release(lock);
    if (st == FSE_OK) st = Resize(lock, size);
    if (st != FSE_OK) return st;
    f->position = size;
    return FSE_OK;
}

uint32_t FSStreamSize(VMStream* s) {
    FSStream* f = FSStreamFields(s);
    FSLock* lock = nullptr;
    if (!f || LiveLock(f, &lock) != FSE_OK) return 0xFFFFFFFF;
    return lock->recordCount;
}

uint32_t FSStreamSame(VMStream* a, VMStream* b) {
    FSStream* fa = FSStreamFields(a);
    FSStream* fb = FSStreamFields(b);
    if (!fa || !fb || fa->tid != fb->tid) return 0;
    const FSSession* sa = FSSessionOf(fa->session);
    const FSSession* sb = FSSessionOf(fb->session);
    if (!sa || !sb) return 0;
    return FSVM()->SameFile(sa->fileSpec, sb->fileSpec) != 0 ? 1 : 0;
}

// The slot order is the binding one: ZOVIR32 calls the methods by their place in the table.
const VMStreamMethods kMethods = {
    .init = FSStreamInit,
    .create = FSStreamCreate,
    .open = FSStreamOpen,
    .destroy = FSStreamDelete,
    .close = FSStreamClose,
    .read = FSStreamRead,
    .write = FSStreamWrite,
    .reopen = FSStreamReopen,
    .setSize = FSStreamSetSize,
    .size = FSStreamSize,
    .same = FSStreamSame,
};

}  // namespace

FSStream* FSStreamFields(VMStream* s) {
    return static_cast<FSStream*>(FSVM()->StreamData(s));
}

const VMStreamMethods* FSStreamMethodSet() {
    return &kMethods;
}

uint32_t FSStreamLimit(const FSLock* lock) {
    const FSSession* s = lock->session;
    const uint64_t limit =
        uint64_t{FSClassCapacity(s, lock->tableClass)} * (s->maxChunk / sizeof(FSPageRef));
    return limit < kNoPosition ? static_cast<uint32_t>(limit) : kNoPosition - 1;
}

extern "C" {

FSStatus FSInstallSFM(uint16_t* typeId) {
    if (!typeId) return FSE_NOOUT;
    Registration& r = Reg();
    std::lock_guard<std::mutex> guard(r.mu);
    if (r.uses == 0xFFFF) return FSE_LIMIT;  // one more would wrap the count to 0
    // A registration kept for open streams after the last uninstall serves again as it is.
    if (r.uses == 0 && r.typeId == kNoTypeId) {
        uint16_t id = kNoTypeId;
        const FSStatus st = FSVM()->InstallStream(&kMethods, &id);
        if (st != FSE_OK) {
            *typeId = r.typeId;
            return st;
        }
        r.typeId = id;
    }
    ++r.uses;
    *typeId = r.typeId;
    return FSE_OK;
}

void FSUninstallSFM(void) {
    Registration& r = Reg();
    std::lock_guard<std::mutex> guard(r.mu);
    if (r.uses == 0) return;
    // With streams open the removal waits for the close of the last of them (SetLock).
    if (r.uses == 1 && r.open == 0) {
        FSVM()->RemoveStream(r.typeId);
        r.typeId = kNoTypeId;
    }
    --r.uses;
}

}  // extern "C"
