// list_ops.cpp - deleting, copying and moving the records a caller's selection function picks.
//
// This unit owns FSListOp and its three entry points. A copy walks the source twice: a counting
// pass that calls the selection function on every record, then, once the destination has room
// for exactly the records counted (one insertion), a main pass that calls it again and fills
// that room in RIX order. A deletion marks the records the main pass selects, one bit each, keeps
// the pages it marks records in (in memory, locked), and while such a page is in the cache
// orders its records so that the marked ones come last. After the pass it removes them all in
// one deletion that cuts each page's tail (FSDeleteMarked): all of them or none; a failure puts
// every page's records back in their order. It owns the mark bits and the list of kept pages,
// fixed memory taken before the main pass.
//
// Invariants:
//  1. Every lock of the source table and of the destination table is idle when the operation
//     starts (FSE_BUSY otherwise) and again when it returns; at most one chunk of each is held.
//  2. The selection function is called exactly once per record of the source as it was before
//     the call, in RIX order, while that record's chunk is held; within one table the block of
//     new records is never offered to it.
//  3. A copy never writes outside the block of new records: a record selected once the block is
//     full gives FSE_NODEST and is not copied; one that finds no destination record because
//     stepping the destination failed gives that failure's status. A failure at any point, and
//     a main pass that selected fewer records than the counting pass, leave both tables exactly
//     as they were, whatever memory does: nothing is deleted before the copies are all made,
//     and the block of new records is deleted again through the pages its insertion kept
//     pinned, without memory.
//  4. A record is never copied over itself, and no record is deleted while either table holds
//     a chunk.
//  5. Source and destination have records of one size (FSE_BADCLASS otherwise, before anything
//     changes). Between two tables with RIDs a copy keeps the destination record's fresh RID
//     and copies the bytes before it; every other copy, and every move, copies whole records.
//  6. A move within one table gives the RIDs drawn for its new records back to the counter, as
//     long as nothing else drew from it meanwhile: the moved records overwrote them.
//  7. Pages are merged only after a deletion pass that ended without failure.
//  8. The selection function runs with the operation's sessions, locks and tables guarded
//     (call_guard.h): whatever it tries that would pull them away is refused, and the
//     operation then ends with FSE_BUSY through the failure path above. When it returns, the
//     handles of both locks and both sessions are checked again before anything is read
//     through them; should one be gone all the same, the operation stops at once with
//     FSE_BADLOCK or FSE_BADSESSION and touches nothing more.
#include "lock/list_ops.h"

#include <cstring>

#include "base/call_guard.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "lock/add_records.h"
#include "lock/checkout.h"
#include "lock/index_lock.h"
#include "lock/record_ops.h"
#include "store/page_cache.h"
#include "table/lock_chain.h"
#include "table/master_table.h"
#include "table/merge.h"
#include "table/record_index.h"
#include "table/rids.h"

namespace {

bool SameTable(const FSLock* a, const FSLock* b) {
    return a->session == b->session && a->tid == b->tid;
}

uint8_t* Bytes(void* p) { return static_cast<uint8_t*>(p); }

class ListOp {
    // A source page kept in memory for the deletion: locked, so base stays its records' address.
    struct Kept {
        uint16_t slot;
        bool partitioned;  // its records to delete were moved to its end
        uint8_t* base;
        uint32_t firstRix;
        uint32_t span;     // its records
        uint32_t marked;   // of them to delete
    };

public:
    ListOp(FSLock* src, uint32_t op, FSSelectFn select, FSLock* dst, uint32_t dstPos)
        : src_(src),
          dst_(dst),
          userDst_(dst),
          srcHandle_(FSLockHandle(src)),
          srcSession_(FSSessionHandle(src->session)),
          srcRec_(src->session),
          select_(select),
          dstPos_(dstPos),
          del_((op & FS_LIST_DELETE) != 0),
          copy_((op & FS_LIST_COPY) != 0) {}

    ~ListOp() {
        FSVM()->Free(marks_);
        FSVM()->Free(tailMarks_);
        FSVM()->Free(kept_);
    }
    ListOp(const ListOp&) = delete;
    ListOp& operator=(const ListOp&) = delete;

    FSStatus Run() {
        FSStatus st = Start();
        if (st == FSE_OK && copy_) st = Count();
        if (gone_) return Abandon(st);  // nothing of the operation's can be trusted any more
        if (st == FSE_OK && (!copy_ || selected_ != 0)) {
            st = MarkRoom();
            if (st == FSE_OK) st = MainPass();
            if (gone_) return Abandon(st);
            if (st == FSE_OK && copy_ && copied_ < selected_)
                st = stepFailure_ != FSE_OK ? stepFailure_ : FSE_NODEST;
            if (st == FSE_OK && del_) st = DeleteMarked();
            if (st != FSE_OK) Undo();
        }
        return Finish(st);
    }

private:
    // The checks and the set-up before any record is touched.
    FSStatus Start() {
        if (del_ && !(src_->flags & FSL_WRITE)) return FSE_READONLY;
        FSStatus st = FSTableBusy(src_);
        if (st != FSE_OK) return st;
        if (!copy_) return FSE_OK;
        if (!dst_) return FSE_BADLOCK;
        dstValid_ = true;
        dstHandle_ = FSLockHandle(dst_);
        dstSession_ = FSSessionHandle(dst_->session);
        dstRec_ = dst_->session;
        if (!(dst_->flags & FSL_WRITE)) return FSE_READONLY;
        // A shorter destination record would be overrun, a longer one left half filled.
        if (dst_->recordSize != src_->recordSize) return FSE_BADCLASS;
        if (dstPos_ == FS_LAST_RIX) dstPos_ = dst_->recordCount;
        if (dstPos_ > dst_->recordCount) return FSE_RANGE;
        same_ = SameTable(src_, dst_);
        if (!same_) {
            st = FSTableBusy(dst_);
            if (st != FSE_OK) return st;
        } else if (dst_ == src_) {
            // The source lock walks the source; the destination needs a lock of its own.
            st = FSCheckOutTable(src_->session, src_->tid, 0, &temp_);
            if (st != FSE_OK) return st;
            temp_->flags |= FSL_WRITE;
            dst_ = temp_;
        }
        bothRids_ = (src_->flags & dst_->flags & FSL_RIDS) != 0;
        copyBytes_ = src_->recordSize;
        if (bothRids_ && !del_) copyBytes_ = static_cast<uint16_t>(copyBytes_ - FS_RID_BYTES);
        return FSE_OK;
    }

    // The counting pass, then room for the records it selected at the destination.
    FSStatus Count() {
        const uint16_t rs = src_->recordSize;
        uint32_t n = 0;
        for (auto* p = static_cast<uint8_t*>(FSSeekRecord(src_, 0, nullptr)); p;
             p = static_cast<uint8_t*>(FSNextChunk(src_))) {
            const uint8_t* end = Bytes(src_->chunkEnd);
            for (; p < end; p += rs) {
                bool picked = false;
                const FSStatus st = Select(p, &picked);
                if (st != FSE_OK) return st;
                if (picked) ++n;
            }
            src_->current = src_->chunkEnd;
        }
        if (src_->status != FSE_OK) return src_->status;
        selected_ = n;
        if (n == 0) return FSE_OK;

        FSSession* ds = dst_->session;
        const bool rids = (dst_->flags & FSL_RIDS) && ds->classDir && dst_->tableClass < ds->classCount;
        if (rids) ridBefore_ = ds->classDir[dst_->tableClass].nextRid;
        void* first = nullptr;
        const FSStatus st =
            FSAddLockHeld(dst_, static_cast<int32_t>(dstPos_), n, 0, &first, &hold_);
        if (st != FSE_OK) {
            selected_ = 0;  // nothing was made
            return st;
        }
        if (rids) {
            ridAfter_ = ds->classDir[dst_->tableClass].nextRid;
            ridsDrawn_ = true;
        }
        dptr_ = Bytes(first);
        return FSE_OK;
    }

    // Copies one selected record into the block and steps the destination.
    FSStatus CopyOne(const uint8_t* record) {
        if (copied_ == selected_) return FSE_NODEST;
        if (!dptr_) return stepFailure_ != FSE_OK ? stepFailure_ : FSE_NODEST;
        std::memcpy(dptr_, record, copyBytes_);
        dst_->flags |= FSL_DIRTY;
        FSMarkDirty(dst_->session);
        ++copied_;
        if (copied_ == selected_) {
            // The block is full: the record behind it is not the operation's to write.
            dptr_ = nullptr;
            return FSE_OK;
        }
        dst_->current = dptr_ + dst_->recordSize;
        if (dst_->current < dst_->chunkEnd)
            dptr_ = Bytes(dst_->current);
        else
            dptr_ = Bytes(FSNextChunk(dst_));
        // A failed step is reported by the next copy, or by the end of the pass.
        if (!dptr_) stepFailure_ = dst_->status != FSE_OK ? dst_->status : FSE_NODEST;
        return FSE_OK;
    }

    // Calls the selection function on record with the operation guarded, and checks what it
    // holds once the function returns: FSE_BUSY when the function tried a call the guard refused,
    // FSE_BADLOCK / FSE_BADSESSION (gone_ set) when a lock or session is gone all the same.
    FSStatus Select(uint8_t* record, bool* picked) {
        FSSession* ss = src_->session;
        FSSession* ds = dstValid_ ? dst_->session : nullptr;
        FSCallGuard gs{};
        FSCallGuard gd{};
        gs.locks[0] = src_;
        gs.tids[gs.tableCount++] = src_->tid;
        FSCallGuard& dg = ds == ss ? gs : gd;
        if (ds) {
            dg.locks[1] = userDst_;
            dg.locks[2] = temp_;
            if (!same_) dg.tids[dg.tableCount++] = dst_->tid;
        }
        FSGuardEnter(ss, &gs);
        if (ds && ds != ss) FSGuardEnter(ds, &gd);
        *picked = select_(record) != 0;
        if (ds && ds != ss) FSGuardLeave(ds, &gd);
        FSGuardLeave(ss, &gs);

        if (FSSessionOf(srcSession_) != ss || (ds && FSSessionOf(dstSession_) != ds)) {
            gone_ = true;
            return FSE_BADSESSION;
        }
        if (FSLockOf(srcHandle_) != src_ || (ds && FSLockOf(dstHandle_) != userDst_)) {
            gone_ = true;
            return FSE_BADLOCK;
        }
        return gs.refused != 0 || gd.refused != 0 ? FSE_BUSY : FSE_OK;
    }

    void ReleaseDestination() {
        if (dst_->flags & FSL_HELD) FSReleaseChunk(dst_);
        dptr_ = nullptr;
    }

    // The marks of the records to delete: one bit per record of the source as it stands for the
    // main pass (within one table, the block of new records included), and room for the list
    // of pages kept for the deletion, both taken before anything is deleted.
    FSStatus MarkRoom() {
        if (!del_) return FSE_OK;
        markCount_ = src_->recordCount;
        marks_ = static_cast<uint64_t*>(FSVM()->Alloc((markCount_ + 63) / 64 * sizeof(uint64_t)));
        if (!marks_) return FSE_NOMEM;
        tailMarks_ =
            static_cast<uint64_t*>(FSVM()->Alloc((markCount_ + 63) / 64 * sizeof(uint64_t)));
        if (!tailMarks_) return FSE_NOMEM;
        keptRoom_ = (src_->flags & FSL_FLAT) ? 1u
                                             : uint32_t{FSPageRecCount(src_->session, src_->rootPage)};
        kept_ = static_cast<Kept*>(FSVM()->Alloc((keptRoom_ + 1) * sizeof(Kept)));
        return kept_ ? FSE_OK : FSE_NOMEM;
    }

    bool Marked(uint32_t rix) const { return (marks_[rix / 64] >> (rix % 64)) & 1; }

    // Orders the records of a kept page so that the ones to delete come last, each part in its
    // own order, while the page is in the cache: the deletion after the pass then only cuts
    // the tail, and Unpartition puts the records back should the operation fail.
    void Partition(Kept& k) {
        const uint32_t rs = src_->recordSize;
        uint8_t* base = k.base;
        uint32_t to = 0;
        uint32_t out = 0;
        for (uint32_t i = 0; i < k.span; ++i) {
            uint8_t* rec = base + i * rs;
            if (Marked(k.firstRix + i)) {
                std::memcpy(scratch_ + out * rs, rec, rs);
                ++out;
            } else {
                if (to != i) std::memmove(base + to * rs, rec, rs);
                ++to;
            }
        }
        std::memcpy(base + to * rs, scratch_, out * rs);
        k.partitioned = true;
    }

    // Puts the records of a partitioned page back in their order.
    void Unpartition(Kept& k) {
        if (!k.partitioned) return;
        const uint32_t rs = src_->recordSize;
        std::memcpy(scratch_, k.base, k.span * rs);
        const uint8_t* kept = scratch_;
        const uint8_t* gone = scratch_ + (k.span - k.marked) * rs;
        for (uint32_t i = 0; i < k.span; ++i) {
            const uint8_t*& from = Marked(k.firstRix + i) ? gone : kept;
            std::memcpy(k.base + i * rs, from, rs);
            from += rs;
        }
        k.partitioned = false;
    }

    void UnpartitionAll() {
        for (uint32_t i = 0; i < keptCount_; ++i) Unpartition(kept_[i]);
    }

    // Keeps the page of the source's held chunk in memory (pinned and locked) for the deletion
    // after the pass, when it is to lose some but not all of its records: it is in memory now,
    // so the deletion reads nothing again. A page that cannot be kept is taken by the deletion.
    void KeepChunkPage(uint32_t marked) {
        const auto span = static_cast<uint32_t>((Bytes(src_->chunkEnd) - Bytes(src_->chunkStart)) /
                                                src_->recordSize);
        if (marked == 0 || marked == span || keptCount_ >= keptRoom_) return;
        FSSession* s = src_->session;
        const uint16_t page = src_->chunkPage;
        if (FSPinPage(s, page, +1) != FSE_OK) return;
        void* records = nullptr;
        if (FSLockPage(s, page, &records) != FSE_OK) {
            FSIgnoreStatus(FSPinPage(s, page, -1));  // pinned just above
            return;
        }
        Kept& k = kept_[keptCount_++];
        k = Kept{page, false, Bytes(records), src_->chunkFirstRix, span, marked};
        // Within one table the block of new records may share the page: its order stays.
        if (!same_) Partition(k);
    }

    void ReleaseKept() {
        for (uint32_t i = 0; i < keptCount_; ++i) {
            FSIgnoreStatus(FSUnlockPage(srcRec_, kept_[i].slot, false));  // locked when kept
            FSIgnoreStatus(FSPinPage(srcRec_, kept_[i].slot, -1));
        }
        keptCount_ = 0;
    }

    // Ends an operation whose locks or sessions vanished under the selection function: the
    // pages it keeps pinned go back to the sessions that are still there, nothing else is done.
    FSStatus Abandon(FSStatus st) {
        if (FSSessionOf(srcSession_) == srcRec_) {
            UnpartitionAll();
            ReleaseKept();
        }
        if (dstRec_ && FSSessionOf(dstSession_) == dstRec_) FSIndexRelease(dstRec_, &hold_);
        return st;
    }

    // The main pass: the selection function on every record of the source, in RIX order, the
    // selected ones copied into the block and marked for deletion. Nothing is deleted here, so
    // the source stands still while it is walked.
    FSStatus MainPass() {
        const uint16_t rs = src_->recordSize;
        auto* p = static_cast<uint8_t*>(FSSeekRecord(src_, 0, nullptr));
        if (!p) return src_->status != FSE_OK ? src_->status : FSE_RANGE;
        while (p) {
            const uint8_t* start = Bytes(src_->chunkStart);
            const uint8_t* end = Bytes(src_->chunkEnd);
            uint32_t rix = src_->chunkFirstRix + static_cast<uint32_t>(p - start) / rs;
            bool atBlock = false;
            const uint32_t markedBefore = marked_;
            FSStatus st = FSE_OK;
            for (; p < end; p += rs, ++rix) {
                if (same_ && rix == dstPos_) {
                    atBlock = true;
                    break;
                }
                bool picked = false;
                st = Select(p, &picked);
                if (st != FSE_OK) break;
                if (!picked) continue;
                if (copy_) {
                    st = CopyOne(p);
                    if (st != FSE_OK) break;
                }
                if (del_ && rix < markCount_) {
                    marks_[rix / 64] |= uint64_t{1} << (rix % 64);
                    ++marked_;
                }
            }
            if (gone_) return st;
            if (st != FSE_OK) {
                if (src_->flags & FSL_HELD) FSReleaseChunk(src_);
                return st;
            }
            if (del_) KeepChunkPage(marked_ - markedBefore);
            if (atBlock) {
                // Past the block of new records.
                rix += selected_;
                FSReleaseChunk(src_);
                if (rix >= src_->recordCount) return FSE_OK;
                p = Bytes(FSSeekRecord(src_, rix, nullptr));
                if (!p) return src_->status != FSE_OK ? src_->status : FSE_RANGE;
                continue;
            }
            src_->current = src_->chunkEnd;
            p = Bytes(FSNextChunk(src_));
            if (!p && src_->status != FSE_OK) return src_->status;
        }
        return FSE_OK;
    }

    // Deletes the marked records, all or none. No chunk of either table is held then.
    FSStatus DeleteMarked() {
        if (src_->flags & FSL_HELD) FSReleaseChunk(src_);
        if (copy_) ReleaseDestination();
        // A partitioned page loses its last records.
        std::memcpy(tailMarks_, marks_, (markCount_ + 63) / 64 * sizeof(uint64_t));
        for (uint32_t i = 0; i < keptCount_; ++i) {
            const Kept& k = kept_[i];
            if (!k.partitioned) continue;
            for (uint32_t j = 0; j < k.span; ++j) {
                const uint32_t rix = k.firstRix + j;
                const uint64_t bit = uint64_t{1} << (rix % 64);
                if (j >= k.span - k.marked)
                    tailMarks_[rix / 64] |= bit;
                else
                    tailMarks_[rix / 64] &= ~bit;
            }
        }
        FSPageSpan changed;
        const FSStatus st = FSDeleteMarked(src_, tailMarks_, markCount_, &changed);
        if (st != FSE_OK) UnpartitionAll();
        ReleaseKept();
        if (st == FSE_OK && marked_ != 0) deleted_ = true;
        return st;
    }

    // After a failure: the block of new records goes again, so that the destination is as it
    // was. The pages the add held make that a deletion that needs no memory.
    void Undo() {
        UnpartitionAll();
        if (!copy_ || !dstValid_) return;
        if (src_->flags & FSL_HELD) FSReleaseChunk(src_);
        ReleaseDestination();
        if (selected_ != 0 && FSDeleteRecords(dst_, dstPos_, selected_) != FSE_OK)
            FSIndexFatal(dst_->session, FSE_FAIL);
        selected_ = 0;
        undone_ = true;
    }

    FSStatus Finish(FSStatus st) {
        if (src_->flags & FSL_HELD) FSReleaseChunk(src_);
        ReleaseKept();
        if (copy_ && dstValid_) {
            dst_->session->flags |= FSS_DIRTIED;
            ReleaseDestination();
            FSIndexRelease(dst_->session, &hold_);
            // Pages made for the block and emptied by its undo are merged away.
            if (undone_) FSMergePages(dst_);
            if (temp_) {
                temp_->flags &= static_cast<uint16_t>(~(FSL_DIRTY | FSL_WRITE));
                FSCheckInLock(temp_);
            }
        }
        if (del_ && st == FSE_OK) FSMergePages(src_);
        if (same_ && del_ && st == FSE_OK && ridsDrawn_) {
            FSClassEntry* c = &src_->session->classDir[src_->tableClass];
            if (c->nextRid == ridAfter_) c->nextRid = ridBefore_;
        }
        if (del_ && deleted_) src_->session->flags |= FSS_DIRTIED;
        return FSStoreStatus(src_, st);
    }

    FSLock* src_;
    FSLock* dst_;
    FSLock* userDst_;  // the destination lock the caller gave (dst_ may become temp_)
    // The handles of the operation's locks and sessions as the caller holds them: checked again
    // after every call of the selection function.
    FSLock* srcHandle_;
    FSSession* srcSession_;
    FSSession* srcRec_;               // the source's session record
    FSSession* dstRec_ = nullptr;     // the destination's session record
    FSLock* dstHandle_ = nullptr;
    FSSession* dstSession_ = nullptr;
    FSSelectFn select_;
    uint32_t dstPos_;
    const bool del_;
    const bool copy_;
    bool dstValid_ = false;   // dst_ passed its handle test
    bool gone_ = false;       // a lock or session vanished under the selection function
    bool same_ = false;       // a copy or move within one table
    bool bothRids_ = false;
    bool deleted_ = false;    // a source record was deleted
    bool ridsDrawn_ = false;  // the add drew RIDs, from ridBefore_ up to ridAfter_
    uint16_t copyBytes_ = 0;
    FSLock* temp_ = nullptr;  // the destination lock checked out for a copy through one lock
    uint32_t selected_ = 0;   // by the counting pass: the new records made
    uint32_t copied_ = 0;     // new records filled
    uint8_t* dptr_ = nullptr; // where the next copy goes
    FSStatus stepFailure_ = FSE_OK;  // why dptr_ became null before the block was full
    uint32_t ridBefore_ = 0;
    uint32_t ridAfter_ = 0;
    FSIndexHold hold_{};          // what deleting the block of new records again needs
    bool undone_ = false;         // the block of new records was deleted again
    uint64_t* marks_ = nullptr;   // the records to delete, one bit each
    uint32_t markCount_ = 0;      // records the marks cover
    uint32_t marked_ = 0;         // records marked
    uint64_t* tailMarks_ = nullptr;  // the marks as the deletion takes them
    static inline thread_local uint8_t scratch_[65536];  // one page's records
    Kept* kept_ = nullptr;        // the source pages kept in memory for the deletion
    uint32_t keptCount_ = 0;
    uint32_t keptRoom_ = 0;
};

}  // namespace

FSStatus FSListOp(FSLock* src, uint32_t op, FSSelectFn select, FSLock* dst, uint32_t dstPos) {
    // The tables of an operation that is calling the caller back keep their records.
    if (FSRefuseTableInCallback(src) || ((op & FS_LIST_COPY) && dst && FSRefuseTableInCallback(dst)))
        return FSStoreStatus(src, FSE_BUSY);
    if (src->recordCount == 0) return FSStoreStatus(src, FSE_OK);  // dst is not looked at
    ListOp run(src, op, select, dst, dstPos);
    return run.Run();
}

extern "C" {

FSStatus FSDelList(FSLock* handle, FSSelectFn select, uint32_t) {
    if (!select) return FSE_NOMEM;
    FSLock* lock = FSLockOf(handle);
    if (!lock) return FSE_BADLOCK;
    return FSListOp(lock, FS_LIST_DELETE, select, nullptr, 0);
}

FSStatus FSCopyList(FSLock* src, FSSelectFn select, FSLock* dst, uint32_t dstPos, uint32_t) {
    if (!select) return FSE_NOMEM;
    FSLock* lock = FSLockOf(src);
    if (!lock) return FSE_BADLOCK;
    return FSListOp(lock, FS_LIST_COPY, select, FSLockOf(dst), dstPos);
}

FSStatus FSMoveList(FSLock* src, FSSelectFn select, FSLock* dst, uint32_t dstPos, uint32_t) {
    if (!select) return FSE_NOMEM;
    FSLock* lock = FSLockOf(src);
    if (!lock) return FSE_BADLOCK;
    return FSListOp(lock, FS_LIST_COPY | FS_LIST_DELETE, select, FSLockOf(dst), dstPos);
}

}  // extern "C"
