// list_ops_test.cpp - deleting, copying and moving the records a selection function picks.
#include "lock/list_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "base/imports.h"
#include "base/record_pool.h"
#include "store/extent_cache.h"
#include "store/page_cache.h"
#include "support/block_faults.h"
#include "support/session_fixture.h"
#include "table/master_table.h"

namespace {

// 8-byte records (a tag at 0, a RID or nothing at 4), four a page, so that A below is indexed.
constexpr uint8_t kPlain = 4;
constexpr uint8_t kWide = 5;  // 12-byte records
constexpr uint8_t kRids = 6;  // 8-byte records with RIDs
constexpr uint8_t kMerged = 7;  // as kPlain, merged below 2 records

using Tags = std::vector<uint32_t>;

struct Rec {
    uint32_t tag;
    uint32_t rid;
};

Tags Range(uint32_t from, uint32_t n) {
    Tags out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(from + i);
    return out;
}

// The selection function's state: what it selects on each pass, and every tag it was shown.
// A pass begins when it is shown the tag of the source's first record.
struct Selector {
    static inline std::set<uint32_t> first;   // selected on the first pass
    static inline std::set<uint32_t> second;  // selected on later passes
    static inline uint32_t firstTag = 0;
    static inline uint32_t passes = 0;
    static inline Tags seen;

    static void Set(const std::set<uint32_t>& both, uint32_t sourceFirstTag) {
        first = second = both;
        firstTag = sourceFirstTag;
        passes = 0;
        seen.clear();
    }
    static uint32_t Select(void* record) {
        uint32_t tag = 0;
        std::memcpy(&tag, record, sizeof tag);
        if (tag == firstTag) ++passes;
        seen.push_back(tag);
        return (passes <= 1 ? first : second).count(tag) ? 0x100 : 0;  // any non-zero selects
    }
};

class ListOps : public testing::Test {
protected:
    explicit ListOps(uint32_t budget = 0)
        : ts_({vt::Class(8, 4), vt::Class(12, 4), vt::Class(8, 4, 0, FSC_RIDS), vt::Class(8, 4, 2)},
              budget) {}
    ~ListOps() override {
        for (vt::LockRef l : locks_) FSCheckIn(l);
    }
    FSSession* s() { return ts_.s; }  // the record
    FSSession* h() { return ts_.h; }  // its handle
    uint32_t Counter() { return s()->classDir[kRids].nextRid; }

    vt::LockRef Table(uint8_t cls, const Tags& tags = {}) {
        uint16_t tid = 0;
        EXPECT_EQ(FSMakeTable(h(), cls, &tid), FSE_OK);
        vt::LockRef l = Lock(tid, 1);
        if (tags.empty()) return l;
        EXPECT_EQ(FSIAddLock(l, FS_END_POS, static_cast<uint32_t>(tags.size()), 0, nullptr),
                  FSE_OK);
        // Tagged in place, keeping whatever RIDs were stamped.
        uint8_t* p = static_cast<uint8_t*>(FSIxLockQuiet(l, 0));
        for (uint32_t t : tags) {
            EXPECT_NE(p, nullptr);
            std::memcpy(p, &t, sizeof t);
            FSDirtyRec(l);
            p = static_cast<uint8_t*>(FSLockNext(l));
        }
        return l;
    }
    vt::LockRef Lock(uint16_t tid, int mode) {
        vt::LockRef l = nullptr;
        EXPECT_EQ(FSCheckOut(h(), tid, mode, &l.handle), FSE_OK);
        locks_.push_back(l);
        return l;
    }
    // Checks every lock in and destroys the tables they were on.
    void DropTables() {
        std::set<uint16_t> tids;
        for (vt::LockRef l : locks_) {
            tids.insert(l->tid);
            FSCheckIn(l);
        }
        locks_.clear();
        for (uint16_t tid : tids) {
            if (tid != FSRootTable(h())) {
                EXPECT_EQ(FSDestroyTable(h(), tid), FSE_OK);
            }
        }
    }
    uint32_t LocksOn(uint16_t tid) {
        FSTableDesc* d = nullptr;
        uint16_t page = 0;
        EXPECT_EQ(FSFindTableDesc(s(), tid, &d, &page), FSE_OK);
        uint32_t n = 0;
        for (uint32_t id = d->lockChain; id != 0; id = FSLockById(id)->next) ++n;
        EXPECT_EQ(FSUnlockPage(s(), page, false), FSE_OK);
        return n;
    }

    static std::vector<Rec> Records(vt::LockRef l) { return vt::ReadTable<Rec>(l); }
    static Tags TagsOf(vt::LockRef l) {
        Tags out;
        for (const Rec& r : Records(l)) out.push_back(r.tag);
        return out;
    }
    static Tags RidsOf(vt::LockRef l) {
        Tags out;
        for (const Rec& r : Records(l)) out.push_back(r.rid);
        return out;
    }

    vt::TestSession ts_;
    std::vector<vt::LockRef> locks_;
};

constexpr uint32_t kDel = FS_LIST_DELETE;
constexpr uint32_t kCopy = FS_LIST_COPY;
constexpr uint32_t kMove = FS_LIST_DELETE | FS_LIST_COPY;

FSStatus ListRun(uint32_t op, FSLock* src, FSLock* dst, uint32_t dstPos) {
    switch (op) {
        case kDel: return FSDelList(src, Selector::Select, 0);
        case kCopy: return FSCopyList(src, Selector::Select, dst, dstPos, 0);
        default: return FSMoveList(src, Selector::Select, dst, dstPos, 0);
    }
}

// The locks a case names.
enum Who { kA, kAread, kA2, kB, kBread, kWideT, kNone };

struct ListCase {
    const char* name;
    uint32_t op;
    Who src;
    Who dst;
    uint32_t dstPos;
    std::set<uint32_t> select;
    Who holding;  // a lock that holds a chunk when the operation starts
    FSStatus status;
    Tags a;  // A afterwards (A starts as 0..9 over three pages)
    Tags b;  // B afterwards (B starts as 20, 21, 22)
};

const Tags kA0 = Range(0, 10);
const Tags kB0 = {20, 21, 22};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ListOpsCases : public ListOps, public testing::WithParamInterface<ListCase> {};

TEST_P(ListOpsCases, Run) {
    const ListCase& c = GetParam();
    vt::LockRef a = Table(kPlain, kA0);
    vt::LockRef b = Table(kPlain, kB0);
    vt::LockRef locks[] = {a, Lock(a->tid, 0), Lock(a->tid, 1), b, Lock(b->tid, 0), Table(kWide, {1}),
                       nullptr};
    ASSERT_FALSE(a->flags & FSL_FLAT);
    if (c.holding != kNone) {
        ASSERT_NE(FSIxLockQuiet(locks[c.holding], 0), nullptr);
    }
    const uint32_t aLocks = LocksOn(a->tid);
    vt::LockRef src = locks[c.src];
    Selector::Set(c.select, 0);

    EXPECT_EQ(ListRun(c.op, src, locks[c.dst], c.dstPos), c.status);
    if (src) {
        EXPECT_EQ(FSError(src), c.status);
    }
    if (c.holding != kNone) FSUnlock(locks[c.holding]);

    EXPECT_EQ(TagsOf(a), c.a);
    EXPECT_EQ(TagsOf(b), c.b);
    // Each pass shows the selection function every record of the source as it was, in order,
    // and never one of the new records: two passes for a copy that selected something.
    Tags want;
    if (c.status == FSE_OK) {
        const bool counted = (c.op & kCopy) != 0;
        const bool selectsAny = !c.select.empty();
        for (uint32_t pass = 0; pass < (counted && selectsAny ? 2u : 1u); ++pass)
            want.insert(want.end(), kA0.begin(), kA0.end());
    }
    EXPECT_EQ(Selector::seen, want);
    // A temporary lock is gone again, and no lock holds a chunk.
    EXPECT_EQ(LocksOn(a->tid), aLocks);
    for (vt::LockRef l : locks) {
        EXPECT_TRUE(!l || !(l->flags & FSL_HELD));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListOpsCases,
    testing::Values(
        // Deleting.
        ListCase{"Delete", kDel, kA, kNone, 0, {1, 2, 5, 9}, kNone, 0, {0, 3, 4, 6, 7, 8}, kB0},
        ListCase{"DeleteEverything", kDel, kA, kNone, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, kNone, 0,
                 {}, kB0},
        ListCase{"DeleteNothing", kDel, kA, kNone, 0, {}, kNone, 0, kA0, kB0},
        ListCase{"DeleteThroughAReadLock", kDel, kAread, kNone, 0, {1}, kNone, FSE_READONLY, kA0,
                 kB0},
        ListCase{"NoSource", kDel, kNone, kNone, 0, {1}, kNone, FSE_BADLOCK, kA0, kB0},
        ListCase{"SourceHoldsAChunk", kDel, kA, kNone, 0, {1}, kA, FSE_BUSY, kA0, kB0},
        ListCase{"AnotherLockHoldsAChunk", kDel, kA, kNone, 0, {1}, kA2, FSE_BUSY, kA0, kB0},
        // Copying and moving to another table.
        ListCase{"Copy", kCopy, kA, kB, 1, {2, 5, 7}, kNone, 0, kA0, {20, 2, 5, 7, 21, 22}},
        ListCase{"CopyFromAReadLockToTheEnd", kCopy, kAread, kB, FS_LAST_RIX, {0, 9}, kNone, 0,
                 kA0, {20, 21, 22, 0, 9}},
        ListCase{"CopyNothing", kCopy, kA, kB, 0, {}, kNone, 0, kA0, kB0},
        ListCase{"CopyIntoAReadLock", kCopy, kA, kBread, 0, {1}, kNone, FSE_READONLY, kA0, kB0},
        ListCase{"CopyWithoutDestination", kCopy, kA, kNone, 0, {1}, kNone, FSE_BADLOCK, kA0, kB0},
        ListCase{"CopyBeyondTheDestination", kCopy, kA, kB, 4, {1}, kNone, FSE_RANGE, kA0, kB0},
        ListCase{"CopyRecordSizesDiffer", kCopy, kA, kWideT, 0, {1}, kNone, FSE_BADCLASS, kA0, kB0},
        ListCase{"MoveRecordSizesDiffer", kMove, kA, kWideT, 0, {1}, kNone, FSE_BADCLASS, kA0,
                 kB0},
        ListCase{"CopyDestinationHoldsAChunk", kCopy, kA, kB, 0, {1}, kBread, FSE_BUSY, kA0, kB0},
        ListCase{"Move", kMove, kA, kB, 0, {1, 4, 8}, kNone, 0, {0, 2, 3, 5, 6, 7, 9},
                 {1, 4, 8, 20, 21, 22}},
        ListCase{"MoveEverything", kMove, kA, kB, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, kNone, 0, {},
                 {20, 21, 22, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        ListCase{"MoveThroughAReadLock", kMove, kAread, kB, 0, {1}, kNone, FSE_READONLY, kA0, kB0},
        // Within one table, through the source lock itself or another write lock of the table.
        ListCase{"CopyToItsEnd", kCopy, kA, kA, FS_LAST_RIX, {1, 3}, kNone, 0,
                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 3}, kB0},
        ListCase{"CopyIntoItsMiddle", kCopy, kA, kA, 2, {0, 5, 9}, kNone, 0,
                 {0, 1, 0, 5, 9, 2, 3, 4, 5, 6, 7, 8, 9}, kB0},
        ListCase{"CopyThroughASecondLock", kCopy, kA, kA2, 2, {0, 5, 9}, kNone, 0,
                 {0, 1, 0, 5, 9, 2, 3, 4, 5, 6, 7, 8, 9}, kB0},
        ListCase{"CopyToItselfThroughAReadLock", kCopy, kAread, kAread, 0, {1}, kNone,
                 FSE_READONLY, kA0, kB0},
        ListCase{"CopyIntoASecondReadLock", kCopy, kA, kAread, 0, {1}, kNone, FSE_READONLY, kA0,
                 kB0},
        ListCase{"MoveToItsFront", kMove, kA, kA, 0, {3, 7}, kNone, 0,
                 {3, 7, 0, 1, 2, 4, 5, 6, 8, 9}, kB0},
        ListCase{"MoveToItsEnd", kMove, kA, kA, FS_LAST_RIX, {0, 1, 6}, kNone, 0,
                 {2, 3, 4, 5, 7, 8, 9, 0, 1, 6}, kB0},
        ListCase{"MoveIntoItsMiddle", kMove, kA, kA, 5, {1, 8}, kNone, 0,
                 {0, 2, 3, 4, 1, 8, 5, 6, 7, 9}, kB0},
        ListCase{"MoveThroughASecondLock", kMove, kA, kA2, 5, {1, 4, 5, 8}, kNone, 0,
                 {0, 2, 3, 1, 4, 5, 8, 6, 7, 9}, kB0},
        ListCase{"MoveEverythingWithin", kMove, kA, kA2, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, kNone,
                 0, kA0, kB0},
        ListCase{"MoveWithinWhileASecondLockHoldsAChunk", kMove, kA, kA, 0, {1}, kA2, FSE_BUSY,
                 kA0, kB0}),
    [](const testing::TestParamInfo<ListCase>& i) { return i.param.name; });

TEST_F(ListOps, EmptySourceAndMissingSelection) {
    vt::LockRef empty = Table(kPlain);
    vt::LockRef b = Table(kPlain, kB0);
    Selector::Set({20}, 0);
    // An empty source gives 0 without looking at the destination.
    EXPECT_EQ(FSCopyList(empty, Selector::Select, nullptr, 77, 0), FSE_OK);
    EXPECT_EQ(FSMoveList(empty, Selector::Select, b, 77, 0), FSE_OK);
    EXPECT_EQ(FSDelList(empty, Selector::Select, 0), FSE_OK);
    // No selection function: FSE_NOMEM, and the lock's status stays.
    ASSERT_EQ(FSIxLock(b, 9, nullptr, nullptr), FSE_RANGE);
    EXPECT_EQ(FSDelList(b, nullptr, 0), FSE_NOMEM);
    EXPECT_EQ(FSCopyList(b, nullptr, b, 0, 0), FSE_NOMEM);
    EXPECT_EQ(FSMoveList(b, nullptr, b, 0, 0), FSE_NOMEM);
    EXPECT_EQ(FSError(b), FSE_RANGE);
    EXPECT_EQ(TagsOf(b), kB0);
    EXPECT_TRUE(Selector::seen.empty());
}

TEST_F(ListOps, DirtiedMarks) {
    vt::LockRef a = Table(kPlain, kA0);
    vt::LockRef b = Table(kPlain, kB0);
    struct Case {
        uint32_t op;
        std::set<uint32_t> select;
        bool dirtied;
    };
    // A copy marks the destination's session even when it selects nothing; a deletion only
    // when it deleted something.
    for (const Case& c : {Case{kCopy, {}, true}, Case{kDel, {}, false}, Case{kDel, {3}, true},
                          Case{kMove, {}, true}}) {
        s()->flags &= static_cast<uint16_t>(~FSS_DIRTIED);
        Selector::Set(c.select, 0);
        EXPECT_EQ(ListRun(c.op, a, b, 0), FSE_OK);
        EXPECT_EQ((s()->flags & FSS_DIRTIED) != 0, c.dirtied) << c.op;
    }
}

TEST_F(ListOps, RidsOfCopiesAndMoves) {
    // A: tags 0..5 with RIDs 1..6; B: tags 20..22 with RIDs 7..9.
    vt::LockRef a = Table(kRids, Range(0, 6));
    vt::LockRef b = Table(kRids, kB0);
    ASSERT_EQ(RidsOf(a), Range(1, 6));
    ASSERT_EQ(Counter(), 10u);

    // Between two tables with RIDs the copies get fresh RIDs; the rest of each record is copied.
    Selector::Set({1, 4}, 0);
    ASSERT_EQ(FSCopyList(a, Selector::Select, b, 1, 0), FSE_OK);
    EXPECT_EQ(TagsOf(b), (Tags{20, 1, 4, 21, 22}));
    EXPECT_EQ(RidsOf(b), (Tags{7, 10, 11, 8, 9}));
    EXPECT_EQ(Counter(), 12u);
    // So do copies within one table.
    Selector::Set({0}, 0);
    ASSERT_EQ(FSCopyList(a, Selector::Select, a, FS_LAST_RIX, 0), FSE_OK);
    EXPECT_EQ(RidsOf(a), (Tags{1, 2, 3, 4, 5, 6, 12}));
    EXPECT_EQ(Counter(), 13u);

    // A move takes whole records: the moved records keep their RIDs.
    Selector::Set({2, 3}, 0);
    ASSERT_EQ(FSMoveList(a, Selector::Select, b, FS_LAST_RIX, 0), FSE_OK);
    EXPECT_EQ(TagsOf(b), (Tags{20, 1, 4, 21, 22, 2, 3}));
    EXPECT_EQ(RidsOf(b), (Tags{7, 10, 11, 8, 9, 3, 4}));
    EXPECT_EQ(Counter(), 15u);  // the RIDs drawn for the new records are not reused
    // Within one table, through the lock itself or a second lock, the counter is given back.
    vt::LockRef b2 = Lock(b->tid, 1);
    for (vt::LockRef dst : {b, b2}) {
        Selector::Set({21, 2}, 20);
        ASSERT_EQ(FSMoveList(b, Selector::Select, dst, 0, 0), FSE_OK);
        EXPECT_EQ(Counter(), 15u);
    }
    EXPECT_EQ(TagsOf(b), (Tags{21, 2, 20, 1, 4, 22, 3}));
    EXPECT_EQ(RidsOf(b), (Tags{8, 3, 7, 10, 11, 9, 4}));
}

TEST_F(ListOps, DeletionPassesMergePages) {
    // Twenty records over five pages; all but two go. Pages below the threshold merge and the
    // root collapses; without a threshold the emptied pages stay in the index.
    for (uint32_t op : {kDel, kMove}) {
        SCOPED_TRACE(op);
        vt::LockRef merged = Table(kMerged, Range(1, 20));
        vt::LockRef kept = Table(kPlain, Range(1, 20));
        vt::LockRef dst = Table(kPlain);
        ASSERT_FALSE(merged->flags & FSL_FLAT);
        Selector::Set({1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20}, 1);
        ASSERT_EQ(ListRun(op, merged, dst, 0), FSE_OK);
        EXPECT_EQ(TagsOf(merged), (Tags{5, 17}));
        EXPECT_TRUE(merged->flags & FSL_FLAT);
        Selector::Set(Selector::first, 1);
        ASSERT_EQ(ListRun(op, kept, dst, 0), FSE_OK);
        EXPECT_EQ(TagsOf(kept), (Tags{5, 17}));
        EXPECT_FALSE(kept->flags & FSL_FLAT);
    }
}

TEST_F(ListOps, SecondPassSelectingMoreChangesNothing) {
    struct Case {
        const char* name;
        bool within;  // A to A, else A to B at 0
        uint32_t op;
    };
    // The first pass selects 2, later ones 2 and 5: the block is full when 5 comes, and the call
    // fails with both tables as they were.
    const Case cases[] = {
        {"CopyToAnother", false, kCopy},
        {"MoveToAnother", false, kMove},
        {"CopyWithin", true, kCopy},
        {"MoveWithin", true, kMove},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::LockRef a = Table(kPlain, kA0);
        vt::LockRef b = Table(kPlain, kB0);
        Selector::Set({2}, 0);
        Selector::second = {2, 5};
        EXPECT_EQ(ListRun(c.op, a, c.within ? a : b, c.within ? 2 : 0), FSE_NODEST);
        EXPECT_EQ(TagsOf(a), kA0);
        EXPECT_EQ(TagsOf(b), kB0);
        EXPECT_FALSE(a->flags & FSL_HELD);
        EXPECT_FALSE(b->flags & FSL_HELD);
    }
}

TEST_F(ListOps, SecondPassSelectingFewerChangesNothing) {
    for (uint32_t op : {kCopy, kMove}) {
        SCOPED_TRACE(op);
        vt::LockRef a = Table(kPlain, kA0);
        vt::LockRef b = Table(kPlain, kB0);
        Selector::Set({2, 5, 7}, 0);
        Selector::second = {5};
        EXPECT_EQ(ListRun(op, a, b, 1), FSE_NODEST);
        EXPECT_EQ(TagsOf(b), kB0);
        EXPECT_EQ(TagsOf(a), kA0);
    }
}

}  // namespace

namespace {

// While it lives, the nth lock of the block of a data page of class cls in session s fails
// (null), as when a block cannot be locked; every other call goes through. (Index, directory and
// page-table blocks are left alone: their failures are the business of other units' tests.)
class DataPageLockFaults {
public:
    DataPageLockFaults(FSSession* s, uint8_t cls, uint32_t nth) {
        real_ = FSVM();
        table_ = *real_;
        table_.GlobalLock = Lock;
        session_ = s;
        class_ = cls;
        nth_ = nth;
        calls_ = 0;
        previous_ = FSBindImports(&table_);
    }
    ~DataPageLockFaults() { FSBindImports(previous_); }
    DataPageLockFaults(const DataPageLockFaults&) = delete;
    DataPageLockFaults& operator=(const DataPageLockFaults&) = delete;
    bool Fired() const { return calls_ >= nth_; }

private:
    static bool IsDataPage(HGLOBAL h) {
        if (h == session_->pageTable) return false;
        const FSPageDesc* table = session_->pageTableLocked;
        if (!table) table = static_cast<const FSPageDesc*>(real_->GlobalLock(session_->pageTable));
        bool found = false;
        for (uint16_t i = 0; table && i < session_->pageCount && !found; ++i)
            found = table[i].block == h && (table[i].state & PD_INUSE) && table[i].pageClass == class_;
        if (!session_->pageTableLocked) real_->GlobalUnlock(session_->pageTable);
        return found;
    }
    static void* Lock(HGLOBAL h) {
        if (IsDataPage(h) && ++calls_ == nth_) return nullptr;
        return real_->GlobalLock(h);
    }
    static inline const VMTable* real_ = nullptr;
    static inline VMTable table_{};
    static inline FSSession* session_ = nullptr;
    static inline uint8_t class_ = 0;
    static inline uint32_t nth_ = 0;
    static inline uint32_t calls_ = 0;
    const VMTable* previous_ = nullptr;
};

// A budget of a few pages: the walks page records out and in all the time, so that loading a
// chunk, stepping the destination and locking it again after a deletion all allocate.
class ListOpsUnderFaults : public ListOps {
protected:
    ListOpsUnderFaults() : ListOps(1024) {}
};

// A failure at each block allocation in turn, then at each lock of a data page's block. On
// success the tables are exactly as without faults; on failure the status is the allocation's
// (or the lock's) and both tables are exactly as they were: no selected record is lost or
// copied, and no record the operation made is left.
TEST_F(ListOpsUnderFaults, EveryFailureKeepsEveryRecord) {
    struct Case {
        const char* name;
        uint32_t op;
        int dst;  // 0: another table, 1: the source lock, 2: a second lock of the source's table
        uint32_t dstPos;
    };
    const Case cases[] = {
        {"Delete", kDel, 0, 0},          {"Copy", kCopy, 0, 4},
        {"Move", kMove, 0, 4},           {"CopyWithin", kCopy, 1, 17},
        {"MoveWithin", kMove, 1, 17},    {"MoveWithinToTheFront", kMove, 2, 0},
        {"MoveWithinToTheEnd", kMove, 2, FS_LAST_RIX},
    };
    const Tags a0 = Range(1, 40);
    const Tags b0 = Range(100, 10);
    std::set<uint32_t> pick;
    for (uint32_t t : a0)
        if (t % 3 == 0 || t == 1) pick.insert(t);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outcome without faults.
        Tags wantA, wantB;
        {
            vt::LockRef a = Table(kPlain, a0);
            vt::LockRef b = Table(kPlain, b0);
            Selector::Set(pick, 1);
            ASSERT_EQ(ListRun(c.op, a, c.dst == 0 ? b : c.dst == 1 ? a : Lock(a->tid, 1), c.dstPos),
                      FSE_OK);
            wantA = TagsOf(a);
            wantB = TagsOf(b);
            DropTables();
        }
        for (bool locking : {false, true}) {
        uint32_t failures = 0;
        for (uint32_t nth = 1;; ++nth) {
            SCOPED_TRACE(testing::Message() << (locking ? "lock " : "allocation ") << nth);
            vt::LockRef a = Table(kPlain, a0);
            vt::LockRef b = Table(kPlain, b0);
            vt::LockRef dst = c.dst == 0 ? b : c.dst == 1 ? a : Lock(a->tid, 1);
            Selector::Set(pick, 1);
            FSStatus st;
            bool fired;
            if (locking) {
                DataPageLockFaults faults(s(), kPlain, nth);
                st = ListRun(c.op, a, dst, c.dstPos);
                fired = faults.Fired();
            } else {
                // The blocks kept for the pages the set-up paged out go, so that the walk reads
                // those pages back into new blocks.
                FSCacheRelease(s());
                vt::BlockFaults faults(nth);
                st = ListRun(c.op, a, dst, c.dstPos);
                fired = faults.Fired();
            }
            EXPECT_FALSE(a->flags & FSL_HELD);
            EXPECT_FALSE(dst->flags & FSL_HELD);
            const Tags gotA = TagsOf(a);
            const Tags gotB = TagsOf(b);
            if (st == FSE_OK) {
                EXPECT_EQ(gotA, wantA);
                EXPECT_EQ(gotB, wantB);
            } else {
                ++failures;
                if (locking) {
                    EXPECT_TRUE(st == FSE_NOLOCK || st == FSE_PAGETABLE) << st;
                } else {
                    EXPECT_TRUE(st == FSE_NOMEM || st == VME_NOMEM) << st;
                }
                // A failure leaves both tables exactly as they were.
                EXPECT_EQ(gotA, a0);
                EXPECT_EQ(gotB, b0);
                Tags all = gotA;
                all.insert(all.end(), gotB.begin(), gotB.end());
                Tags unselected;
                for (uint32_t t : gotA)
                    if (!pick.count(t)) unselected.push_back(t);
                Tags a0Unselected;
                for (uint32_t t : a0)
                    if (!pick.count(t)) a0Unselected.push_back(t);
                EXPECT_EQ(unselected, a0Unselected);
                if (c.dst != 0) {
                    EXPECT_EQ(gotB, b0);
                }
                for (uint32_t t : pick) {
                    const auto n = std::count(all.begin(), all.end(), t);
                    EXPECT_LE(n, 2) << t;
                    if (c.op != kDel) {
                        EXPECT_GE(n, 1) << t;
                    }
                }
                for (uint32_t t : all) EXPECT_TRUE(t >= 100 || pick.count(t) || t <= 40) << t;
                for (uint32_t t : all) EXPECT_NE(t, 0u) << "an unfilled record stayed";
                if (c.dst == 0 && c.op != kDel) {
                    // B holds its own records in order, with a run of copies at dstPos.
                    Tags own;
                    for (uint32_t t : gotB)
                        if (t >= 100) own.push_back(t);
                    EXPECT_EQ(own, b0);
                }
            }
            DropTables();
            if (!fired) break;
            ASSERT_LT(nth, 2000u);
        }
        EXPECT_GT(failures, 0u);
        }
    }
}

}  // namespace
