// record_ops_test.cpp - deleting, copying and moving runs of records.
#include "lock/record_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/imports.h"
#include "base/record_pool.h"
#include "check/check.h"
#include "support/block_faults.h"
#include "support/session_fixture.h"
#include "store/page_cache.h"
#include "table/master_table.h"
#include "table/rids.h"

namespace {

constexpr uint32_t kDelete = 1;
constexpr uint32_t kCopy = 2;
constexpr uint32_t kMove = 3;

// 8-byte records (a tag at 0, a RID or nothing at 4), four a page, so that A below is indexed.
constexpr uint8_t kPlain = 4;
// The differing record size is what makes a copy from kPlain fail with FSE_BADCLASS.
constexpr uint8_t kWide = 5;    // 12-byte records
// Same record size as kPlain, so a refused copy between the two rests on the RID flag alone.
constexpr uint8_t kRids = 6;    // 8-byte records with RIDs
constexpr uint8_t kMerged = 7;  // as kPlain, merged below 2 records

using Tags = std::vector<uint32_t>;

struct Rec {
    uint32_t tag;
    uint32_t rid;
};

// The second argument is a count, not an end: Range(13, 17) gives 13 to 29.
Tags Range(uint32_t from, uint32_t n) {
    Tags out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(from + i);
    return out;
}

class RecordOps : public testing::Test {
protected:
    // The order of this list must match the constants above: the first class gets id 4 (kPlain),
    // the last id 7 (kMerged).
    RecordOps()
        : ts_({vt::Class(8, 4), vt::Class(12, 4), vt::Class(8, 4, 0, FSC_RIDS),
               vt::Class(8, 4, 2)}) {}
    // The body runs before ts_ is destroyed, so the session still exists while the locks are
    // checked in.
    ~RecordOps() override {
        for (vt::LockRef l : locks_) FSCheckIn(l);
    }
    FSSession* s() { return ts_.s; }  // the record
    FSSession* h() { return ts_.h; }  // its handle

    // Returns a write lock on a new table. Records are first appended without data and then tagged
    // one by one through the lock's walk, so the tag at 0 is written and the RID at 4 is left
    // alone.
    vt::LockRef Table(uint8_t cls, const Tags& tags = {}) {
        uint16_t tid = 0;
        EXPECT_EQ(FSMakeTable(h(), cls, &tid), FSE_OK);
        vt::LockRef l = Lock(tid, 1);
        if (tags.empty()) return l;
        EXPECT_EQ(FSIAddLock(l, FS_END_POS, static_cast<uint32_t>(tags.size()), 0, nullptr),
                  FSE_OK);
        // Tag in place, keeping whatever RIDs were stamped.
        uint8_t* p = static_cast<uint8_t*>(FSIxLockQuiet(l, 0));
        for (uint32_t t : tags) {
            EXPECT_NE(p, nullptr);
            std::memcpy(p, &t, sizeof t);
            FSDirtyRec(l);
            // The step after the last record ends the walk. The lock must hold no chunk from then
            // on, since an operation started with one held is refused as FSE_BUSY.
            p = static_cast<uint8_t*>(FSLockNext(l));
        }
        return l;
    }
    // Mode 1 allows changes; mode 0 gives a lock through which they fail with FSE_READONLY. Each
    // lock is remembered in locks_ for the destructor.
    vt::LockRef Lock(uint16_t tid, int mode) {
        vt::LockRef l = nullptr;
        EXPECT_EQ(FSCheckOut(h(), tid, mode, &l.handle), FSE_OK);
        locks_.push_back(l);
        return l;
    }

    // Rec fits only the 8-byte classes, so a kWide table must not be read this way.
    static std::vector<Rec> Records(vt::LockRef l) { return vt::ReadTable<Rec>(l); }
    static Tags TagsOf(vt::LockRef l) {
        Tags out;
        for (const Rec& r : Records(l)) out.push_back(r.tag);
        return out;
    }

    // The ids of the locks in the table's chain, newest first.
    std::vector<uint32_t> Chain(uint16_t tid) {
        // The descriptor is reached through a page that stays locked during the walk, and d must
        // not be used after FSUnlockPage. An id of 0 ends the chain.
        FSTableDesc* d = nullptr;
        uint16_t page = 0;
        EXPECT_EQ(FSFindTableDesc(s(), tid, &d, &page), FSE_OK);
        std::vector<uint32_t> out;
        for (uint32_t id = d->lockChain; id != 0; id = FSLockById(id)->next) out.push_back(id);
        EXPECT_EQ(FSUnlockPage(s(), page, false), FSE_OK);
        return out;
    }

    vt::TestSession ts_;
    std::vector<vt::LockRef> locks_;
};

// The locks a case names.
enum Who { kA, kAread, kA2, kB, kBread, kWideT, kRidT, kNone };

// One call of FSIRecOps on fresh tables A and B with the result it must give. A refused call
// expects both tables unchanged, so those cases list kA0 and kB0.
struct OpCase {
    const char* name;
    Who src;
    uint32_t op;
    uint32_t rix;
    uint32_t n;
    Who dst;
    // Counted in the destination as it was before the call; FS_LAST_RIX appends.
    uint32_t dstPos;
    Who holding;  // a lock that holds a chunk when the operation starts
    FSStatus status;
    Tags a;  // A afterwards (A starts as 0..5)
    Tags b;  // B afterwards (B starts as 20, 21, 22)
};

// Six records at four a page need a second page, which makes A an indexed table.
const Tags kA0 = Range(0, 6);
const Tags kB0 = {20, 21, 22};

// GoogleTest finds this by argument-dependent lookup and shows the case name instead of the raw
// bytes of the struct.
void PrintTo(const OpCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordOpsCases : public RecordOps, public testing::WithParamInterface<OpCase> {};

// Sets up both tables and every lock a case can name, optionally lets one lock hold a chunk, runs
// the operation, then compares status, contents and the state of the locks.
TEST_P(RecordOpsCases, Run) {
    const OpCase& c = GetParam();
    vt::LockRef a = Table(kPlain, kA0);
    vt::LockRef b = Table(kPlain, kB0);
    // The entries must stay in the order of Who; kNone picks the null at the end.
    vt::LockRef locks[] = {a,  // indexed by Who
                       Lock(a->tid, 0),
                       Lock(a->tid, 1),
                       b,
                       Lock(b->tid, 0),
                       Table(kWide, {1}),
                       Table(kRids, {1}),
                       nullptr};
    ASSERT_FALSE(a->flags & FSL_FLAT);
    if (c.holding != kNone) {
        ASSERT_NE(FSIxLockQuiet(locks[c.holding], 0), nullptr);
    }
    vt::LockRef src = locks[c.src];
    // Taken after the setup, so it covers the three locks on A made above. The same count
    // afterwards shows that the operation left no lock of its own in the chain.
    const uint32_t aLocks = static_cast<uint32_t>(Chain(a->tid).size());

    EXPECT_EQ(FSIRecOps(src, c.op, c.rix, c.n, locks[c.dst], c.dstPos), c.status);
    // NoSource passes a null lock, which has no error to read back.
    if (src) {
        EXPECT_EQ(FSError(src), c.status);
    }

    // The chunk held for the case is released first, so that the reads and the held-flag check
    // below see only what the operation left.
    if (c.holding != kNone) FSUnlock(locks[c.holding]);
    EXPECT_EQ(TagsOf(a), c.a);
    EXPECT_EQ(TagsOf(b), c.b);
    // A temporary lock is gone again, and no lock holds a chunk.
    EXPECT_EQ(Chain(a->tid).size(), aLocks);
    for (vt::LockRef l : locks) {
        EXPECT_TRUE(!l || !(l->flags & FSL_HELD));
    }
}

// Positions refer to the table before the call. MoveBehind takes records 1 and 2 to position 4, in
// front of tag 4, giving 0, 3, 1, 2, 4, 5. CopyIntoTheSource puts 1, 2, 3 at position 2 and splits
// its own source: 0, 1, then 1, 2, 3, then 2, 3, 4, 5. A move into its own run changes nothing. An
// empty run may start at the end (6) but not beyond it (7).
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordOpsCases,
    testing::Values(
        // Deleting.
        OpCase{"DeleteNothingAtTheEnd", kA, kDelete, 6, 0, kNone, 0, kNone, 0, kA0, kB0},
        OpCase{"DeleteAcrossPages", kA, kDelete, 2, 3, kNone, 0, kNone, 0, {0, 1, 5}, kB0},
        OpCase{"DeleteBeyondTheEnd", kA, kDelete, 4, 3, kNone, 0, kNone, FSE_BADARG, kA0, kB0},
        OpCase{"DeleteFromBeyondTheEnd", kA, kDelete, 7, 0, kNone, 0, kNone, FSE_BADARG, kA0, kB0},
        OpCase{"DeleteThroughAReadLock", kAread, kDelete, 0, 1, kNone, 0, kNone, FSE_READONLY, kA0,
               kB0},
        OpCase{"NoSource", kNone, kDelete, 0, 0, kNone, 0, kNone, FSE_BADLOCK, kA0, kB0},
        OpCase{"SourceHoldsAChunk", kA, kDelete, 0, 1, kNone, 0, kA, FSE_BUSY, kA0, kB0},
        OpCase{"AnotherLockHoldsAChunk", kA, kDelete, 0, 1, kNone, 0, kA2, FSE_BUSY, kA0, kB0},
        // Copying between tables.
        OpCase{"CopyFromAReadLock", kAread, kCopy, 1, 2, kB, 1, kNone, 0, kA0, {20, 1, 2, 21, 22}},
        OpCase{"CopyAppends", kA, kCopy, 4, 2, kB, FS_LAST_RIX, kNone, 0, kA0, {20, 21, 22, 4, 5}},
        OpCase{"CopyIntoAReadLock", kA, kCopy, 0, 1, kBread, 0, kNone, FSE_READONLY, kA0, kB0},
        OpCase{"CopyWithoutDestination", kA, kCopy, 0, 1, kNone, 0, kNone, FSE_BADLOCK, kA0, kB0},
        OpCase{"CopyBeyondTheDestination", kA, kCopy, 0, 1, kB, 4, kNone, FSE_RANGE, kA0, kB0},
        OpCase{"CopyRecordSizesDiffer", kA, kCopy, 0, 1, kWideT, 0, kNone, FSE_BADCLASS, kA0, kB0},
        OpCase{"CopyRidFlagsDiffer", kA, kCopy, 0, 1, kRidT, 0, kNone, FSE_BADCLASS, kA0, kB0},
        OpCase{"CopyDestinationHoldsAChunk", kA, kCopy, 0, 1, kB, 0, kBread, FSE_BUSY, kA0, kB0},
        OpCase{"MoveBetweenTables",
               kA,
               kMove,
               2,
               3,
               kB,
               0,
               kNone,
               0,
               {0, 1, 5},
               {2, 3, 4, 20, 21, 22}},
        // Within one table, through the source lock itself or a second lock.
        OpCase{"CopyToItself",
               kA,
               kCopy,
               0,
               2,
               kA,
               FS_LAST_RIX,
               kNone,
               0,
               {0, 1, 2, 3, 4, 5, 0, 1},
               kB0},
        OpCase{"CopyToItselfThroughAReadLock", kAread, kCopy, 0, 2, kAread, 0, kNone, FSE_READONLY,
               kA0, kB0},
        OpCase{"CopyInFront", kA, kCopy, 3, 2, kA2, 1, kNone, 0, {0, 3, 4, 1, 2, 3, 4, 5}, kB0},
        OpCase{"CopyAtTheSource", kA, kCopy, 1, 2, kA, 1, kNone, 0, {0, 1, 2, 1, 2, 3, 4, 5}, kB0},
        OpCase{"CopyRightBehindTheSource",
               kA,
               kCopy,
               1,
               2,
               kA,
               3,
               kNone,
               0,
               {0, 1, 2, 1, 2, 3, 4, 5},
               kB0},
        OpCase{"CopyIntoTheSource",
               kA,
               kCopy,
               1,
               3,
               kA,
               2,
               kNone,
               0,
               {0, 1, 1, 2, 3, 2, 3, 4, 5},
               kB0},
        OpCase{"MoveInFront", kA, kMove, 3, 2, kA, 1, kNone, 0, {0, 3, 4, 1, 2, 5}, kB0},
        OpCase{"MoveBehind", kA, kMove, 1, 2, kA, 4, kNone, 0, {0, 3, 1, 2, 4, 5}, kB0},
        OpCase{
            "MoveToTheEnd", kA, kMove, 0, 2, kA2, FS_LAST_RIX, kNone, 0, {2, 3, 4, 5, 0, 1}, kB0},
        OpCase{"MoveIntoTheSource", kA, kMove, 1, 4, kA, 3, kNone, 0, kA0, kB0}),
    [](const testing::TestParamInfo<OpCase>& i) { return i.param.name; });

// Two tables get the same delete; only kMerged has a merge threshold, so only it may drop its
// index.
TEST_F(RecordOps, DeletingEverythingMergesDownToAFlatTable) {
    vt::LockRef merged = Table(kMerged, Range(0, 20));
    vt::LockRef kept = Table(kPlain, Range(0, 20));
    ASSERT_FALSE(merged->flags & FSL_FLAT);
    ASSERT_EQ(FSIRecOps(merged, kDelete, 0, 20, nullptr, 0), FSE_OK);
    EXPECT_TRUE(merged->flags & FSL_FLAT);
    EXPECT_EQ(FSTableSize(merged), 0u);
    // Without a threshold the emptied pages stay in the index.
    ASSERT_EQ(FSIRecOps(kept, kDelete, 0, 20, nullptr, 0), FSE_OK);
    EXPECT_FALSE(kept->flags & FSL_FLAT);
    EXPECT_EQ(FSTableSize(kept), 0u);
    // Both take records again.
    for (vt::LockRef l : {merged, kept}) {
        // Nine records exceed one page of four, so the flat table has to grow an index again while
        // the other reuses its own.
        ASSERT_EQ(FSIAddLock(l, FS_END_POS, 9, 0, nullptr), FSE_OK);
        EXPECT_EQ(FSTableSize(l), 9u);
    }
    // The session's running total must still match the fixture's count after pages were merged
    // away and added.
    EXPECT_EQ(ts_.CountedMemory(), s()->memInUse);
}

// A RID names one record of its class: copies draw fresh RIDs, as adds do, and a counter that
// cannot give them all refuses the copy before anything changes. Moves keep their RIDs.
TEST_F(RecordOps, CopiesDrawFreshRids) {
    auto tagsAndRids = [&](vt::LockRef l) {
        Tags tags, rids;
        for (const Rec& r : Records(l)) {
            tags.push_back(r.tag);
            rids.push_back(r.rid);
        }
        return std::make_pair(tags, rids);
    };
    vt::LockRef l = Table(kRids, Range(0, 6));
    // The copied records hold RIDs 2, 3 and 4; the copies get 7, 8 and 9, the next after the six
    // given by the adds.
    ASSERT_EQ(FSIRecOps(l, kCopy, 1, 3, l, FS_LAST_RIX), FSE_OK);
    EXPECT_EQ(tagsAndRids(l), std::make_pair(Tags{0, 1, 2, 3, 4, 5, 1, 2, 3},
                                             Tags{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // The copies were appended in the order their RIDs were drawn, so here each RID is its
    // position plus one.
    for (uint32_t rix = 0; rix < 9; ++rix) EXPECT_EQ(RID2RIX(l, rix + 1), rix);

    // The counter belongs to the class, not the table, so a second table carries on at 10.
    vt::LockRef m = Table(kRids, Range(50, 2));  // RIDs 10 and 11
    ASSERT_EQ(FSIRecOps(l, kCopy, 0, 2, m, 0), FSE_OK);
    EXPECT_EQ(tagsAndRids(m), std::make_pair(Tags{0, 1, 50, 51}, Tags{12, 13, 10, 11}));
    ASSERT_EQ(FSIRecOps(m, kMove, 0, 1, l, 0), FSE_OK);
    // The moved record was a copy that drew RID 12 in m, and it brings that number along.
    EXPECT_EQ(tagsAndRids(l).second.front(), 12u);

    // Two RIDs left: a copy of three is refused and changes nothing; one of two takes them.
    s()->classDir[kRids].nextRid = FS_LAST_RID - 1;
    const auto before = tagsAndRids(l);
    EXPECT_EQ(FSIRecOps(l, kCopy, 0, 3, l, 2), FSE_LIMIT);
    EXPECT_EQ(tagsAndRids(l), before);
    // The refusal must not use up any RIDs, or the copy of two below would fail too.
    EXPECT_EQ(uint32_t{s()->classDir[kRids].nextRid}, FS_LAST_RID - 1);
    ASSERT_EQ(FSIRecOps(l, kCopy, 0, 2, l, FS_LAST_RIX), FSE_OK);
    // FS_LAST_RID itself can be given out: the two copies take FS_LAST_RID - 1 and FS_LAST_RID.
    EXPECT_EQ(tagsAndRids(l).second.back(), FS_LAST_RID);

    // The checker finds every RID of the class once.
    FSCheckIn(l);
    FSCheckIn(m);
    // The checker opens the file by its path, so the tables have to be committed to it first.
    ASSERT_EQ(FSISaveCommit(h(), FS_COMMIT, 0), FSE_OK);
    FSFileSource file;
    ASSERT_EQ(file.Open(ts_.path), 0);
    const FSCheckReport report = FSCheckFile(file);
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(report.problems.empty()) << report.problems.front().what;
}


// Repeats each move on fresh tables with the first allocation failing, then the second, and so on,
// until a run in which no fault fires. Each run must end in the complete move or in no change at
// all.
TEST_F(RecordOps, FailedMovesLeaveBothTablesAsTheyWere) {
    struct Move {
        bool sameTable;
        uint32_t rix, n, dstPos;
        Tags a, b;  // afterwards, on success
    };
    const Tags a0 = Range(0, 30);
    const Tags b0 = Range(100, 10);
    // Tags 5 to 12 leave a0, so 0 to 4 are followed by 13 to 29.
    Tags moved = Range(0, 5);
    for (uint32_t t : Range(13, 17)) moved.push_back(t);
    Tags b1 = Range(100, 3);
    for (uint32_t t : Range(5, 8)) b1.push_back(t);
    for (uint32_t t : Range(103, 7)) b1.push_back(t);
    // Within one table the run 5 to 12 goes in front of tag 25: 0 to 4, 13 to 24, 5 to 12, 25 to
    // 29.
    Tags within = Range(0, 5);
    for (uint32_t t : Range(13, 12)) within.push_back(t);
    for (uint32_t t : Range(5, 8)) within.push_back(t);
    for (uint32_t t : Range(25, 5)) within.push_back(t);
    for (const Move& m : {Move{false, 5, 8, 3, moved, b1}, Move{true, 5, 8, 25, within, b0}}) {
        uint32_t nth = 1, failures = 0;
        for (;; ++nth) {
            vt::LockRef a = Table(kPlain, a0);
            vt::LockRef b = Table(kPlain, b0);
            FSStatus st;
            bool fired;
            {
                // The faults object lives only for the move, and Fired() has to be read before it
                // goes.
                vt::BlockFaults faults(nth);
                st = FSIRecOps(a, kMove, m.rix, m.n, m.sameTable ? a : b, m.dstPos);
                fired = faults.Fired();
            }
            // Success is judged by the contents whether or not a fault fired, so a move may also
            // survive a failed allocation.
            if (st == FSE_OK) {
                EXPECT_EQ(TagsOf(a), m.a);
                EXPECT_EQ(TagsOf(b), m.b);
            } else {
                EXPECT_TRUE(st == FSE_NOMEM || st == VME_NOMEM) << st;
                EXPECT_EQ(TagsOf(a), a0) << "fault at allocation " << nth;
                EXPECT_EQ(TagsOf(b), b0) << "fault at allocation " << nth;
                ++failures;
            }
            // No fault fired, so the move made fewer than nth allocations and every one of them
            // has been failed once.
            if (!fired) break;
            // Bounds the loop in case a fault fires on every pass.
            ASSERT_LT(nth, 500u);
        }
        EXPECT_GT(nth, 1u) << "the move allocates";
        // Counted apart from nth, because a fault that fires need not make the move fail.
        EXPECT_GT(failures, 0u) << "a failed allocation fails the move";
    }
}

}  // namespace
