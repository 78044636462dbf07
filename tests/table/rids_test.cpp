// rids_test.cpp - RID counters, RIX to RID and back, and RIDs kept through commit, save and
// reopen.
#include "table/rids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/record_pool.h"
#include "store/page_cache.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "table/master_table.h"

namespace {

// 8-byte records, four a page (so a dozen records span several chunks): a tag at 0, the RID
// (or, in kPlain, just a field) at 4.
constexpr uint8_t kRids = 4;
constexpr uint8_t kPlain = 5;
constexpr uint8_t kTiny = 6;  // 2-byte records
constexpr uint32_t kNoRid = 0xFFFFFFFF;

using Values = std::vector<uint32_t>;

class Rids : public testing::Test {
protected:
    Rids() : ts_({vt::Class(8, 4, 0, FSC_RIDS), vt::Class(8, 4), vt::Class(2, 16)}) {}
    ~Rids() override {
        for (vt::LockRef l : locks_) FSCheckIn(l);
    }
    FSSession* s() { return ts_.s; }  // the record
    FSSession* h() { return ts_.h; }  // its handle
    // The class's counter (a packed field: read and written by value).
    uint32_t Counter(uint8_t cls) { return s()->classDir[cls].nextRid; }
    void SetCounter(uint8_t cls, uint32_t v) { s()->classDir[cls].nextRid = v; }

    // A table of cls whose records carry the given values at offset 4 (over the stamped RIDs).
    vt::LockRef Table(uint8_t cls, const Values& fields) {
        uint16_t tid = 0;
        EXPECT_EQ(FSMakeTable(h(), cls, &tid), FSE_OK);
        vt::LockRef l = Lock(tid, 1);
        if (fields.empty()) return l;
        EXPECT_EQ(FSIAddLock(l, FS_END_POS, static_cast<uint32_t>(fields.size()), 0, nullptr),
                  FSE_OK);
        auto* p = static_cast<uint8_t*>(FSIxLockQuiet(l, 0));
        for (uint32_t v : fields) {
            EXPECT_NE(p, nullptr);
            if (!p) break;
            std::memcpy(p + 4, &v, sizeof v);
            FSDirtyRec(l);
            p = static_cast<uint8_t*>(FSLockNext(l));
        }
        EXPECT_EQ(FSError(l), FSE_OK);
        return l;
    }
    vt::LockRef Lock(uint16_t tid, int mode) {
        vt::LockRef l = nullptr;
        EXPECT_EQ(FSCheckOut(h(), tid, mode, &l.handle), FSE_OK);
        locks_.push_back(l);
        return l;
    }
    // The number of locks checked out on the lock's table.
    static uint32_t LocksOn(vt::LockRef l) {
        uint32_t n = 0;
        FSTableDesc* d = nullptr;
        uint16_t page = 0;
        EXPECT_EQ(FSFindTableDesc(l->session, l->tid, &d, &page), FSE_OK);
        for (uint32_t id = d->lockChain; id != 0; id = FSLockById(id)->next) ++n;
        EXPECT_EQ(FSUnlockPage(l->session, page, false), FSE_OK);
        return n;
    }

    vt::TestSession ts_;
    std::vector<vt::LockRef> locks_;
};

TEST_F(Rids, AllocRidHandsOutEachRidOnce) {
    // A new file's caller class starts at 1.
    EXPECT_EQ(FSAllocRID(h(), kRids), 1u);
    EXPECT_EQ(FSAllocRID(h(), kRids), 2u);
    EXPECT_EQ(Counter(kRids), 3u);
    EXPECT_EQ(FSError(h()), FSE_OK);
    // The class's flag is not consulted, and nothing marks the session changed.
    EXPECT_EQ(FSAllocRID(h(), kPlain), 1u);
    EXPECT_EQ(FSIsSessDirty(h()), 0u);

    struct Case {
        uint32_t counter;
        uint32_t rid;  // what FSAllocRID gives
        FSStatus status;
        uint32_t after;  // the counter afterwards
    };
    for (const Case& c : {Case{0, 1, FSE_OK, 2},  // 0 is never a RID
                          Case{0xFFFFFFFD, 0xFFFFFFFD, FSE_OK, 0xFFFFFFFE},
                          Case{0xFFFFFFFE, 0xFFFFFFFE, FSE_OK, 0xFFFFFFFF},
                          Case{0xFFFFFFFF, kNoRid, FSE_LIMIT, 0xFFFFFFFF}}) {
        SCOPED_TRACE(c.counter);
        SetCounter(kRids, c.counter);
        EXPECT_EQ(FSAllocRID(h(), kRids), c.rid);
        EXPECT_EQ(FSError(h()), c.status);
        EXPECT_EQ(Counter(kRids), c.after);
    }

    // A class beyond the directory, and a dead session.
    EXPECT_EQ(FSAllocRID(h(), s()->classCount), kNoRid);
    EXPECT_EQ(FSError(h()), FSE_BADCLASS);
    EXPECT_EQ(FSAllocRID(nullptr, kRids), kNoRid);
}

TEST_F(Rids, AddingRecordsNeverStampsAnExhaustedCounter) {
    vt::LockRef l = Table(kRids, {});
    SetCounter(kRids, 0xFFFFFFFC);
    EXPECT_EQ(FSIAddLock(l, FS_END_POS, 4, 0, nullptr), FSE_LIMIT);
    EXPECT_EQ(FSTableSize(l), 0u);
    EXPECT_EQ(Counter(kRids), 0xFFFFFFFCu);
    ASSERT_EQ(FSIAddLock(l, FS_END_POS, 3, 0, nullptr), FSE_OK);
    EXPECT_EQ(RIX2RID(l, 2), 0xFFFFFFFEu);
    EXPECT_EQ(FSIAddLock(l, 0, 1, 0, nullptr), FSE_LIMIT);
    EXPECT_EQ(FSTableSize(l), 3u);
    // A counter of 0 skips 0.
    SetCounter(kRids, 0);
    ASSERT_EQ(FSIAddLock(l, 0, 1, 0, nullptr), FSE_OK);
    EXPECT_EQ(RIX2RID(l, 0), 1u);
}

TEST_F(Rids, BumpRaisesTheCounterAboveEveryRidOfTheTable) {
    struct Case {
        const char* name;
        Values rids;  // the table's records
        uint32_t counter;
        FSStatus status;
        uint32_t after;
    };
    const Case cases[] = {
        {"Raised", {3, 41, 0, 17, 5, 9}, 10, FSE_OK, 42},
        {"AlreadyAbove", {3, 41, 0, 17, 5, 9}, 50, FSE_OK, 50},
        {"EqualIsRaised", {41}, 41, FSE_OK, 42},
        {"EmptyKeepsOne", {}, 1, FSE_OK, 1},
        {"EmptyTurnsZeroIntoOne", {}, 0, FSE_OK, 1},
        {"ToTheLastRid", {1, 0xFFFFFFFD}, 7, FSE_OK, 0xFFFFFFFE},
        {"PastTheLastRid", {1, 0xFFFFFFFE, 2}, 7, FSE_LIMIT, 7},
        {"NotARid", {0xFFFFFFFF}, 7, FSE_LIMIT, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetCounter(kRids, 1);  // room for the stamps the table is made with
        vt::LockRef l = Table(kRids, c.rids);
        SetCounter(kRids, c.counter);
        EXPECT_EQ(FSBumpRIDCounter(l), c.status);
        EXPECT_EQ(FSError(l), c.status);
        EXPECT_EQ(Counter(kRids), c.after);
        EXPECT_FALSE(l->flags & FSL_HELD);
    }
}

TEST_F(Rids, BumpRefusals) {
    // A class without RIDs: nothing to do.
    vt::LockRef plain = Table(kPlain, {100, 200});
    SetCounter(kPlain, 5);
    EXPECT_EQ(FSBumpRIDCounter(plain), FSE_OK);
    EXPECT_EQ(Counter(kPlain), 5u);

    // A held chunk is the caller's: the walk would release it.
    vt::LockRef l = Table(kRids, {1, 2, 30, 4, 5});
    SetCounter(kRids, 2);
    void* held = FSIxLockQuiet(l, 4);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(FSBumpRIDCounter(l), FSE_BUSY);
    EXPECT_TRUE(l->flags & FSL_HELD);
    EXPECT_EQ(l->current, held);
    EXPECT_EQ(Counter(kRids), 2u);
    FSUnlock(l);
    EXPECT_EQ(FSBumpRIDCounter(l), FSE_OK);
    EXPECT_EQ(Counter(kRids), 31u);

    EXPECT_EQ(FSBumpRIDCounter(nullptr), FSE_BADLOCK);
    vt::LockRef dead = Lock(l->tid, 0);
    locks_.pop_back();
    FSCheckIn(dead);
    EXPECT_EQ(FSBumpRIDCounter(dead), FSE_BADLOCK);
}

TEST_F(Rids, RixToRidAndBack) {
    // Twelve records over three chunks; RID 7 twice.
    const Values rids = {11, 12, 13, 14, 7, 16, 17, 18, 19, 7, 21, 22};
    vt::LockRef l = Table(kRids, rids);
    ASSERT_FALSE(l->flags & FSL_FLAT);
    for (uint32_t rix = 0; rix < rids.size(); ++rix) {
        EXPECT_EQ(RIX2RID(l, rix), rids[rix]) << rix;
        EXPECT_EQ(FSError(l), FSE_OK);
    }
    struct Find {
        uint32_t rid;
        uint32_t rix;
        FSStatus status;
    };
    for (const Find& f : {Find{7, 4, FSE_OK},  // the lowest RIX of two
                          Find{11, 0, FSE_OK}, Find{22, 11, FSE_OK}, Find{19, 8, FSE_OK},
                          Find{99, kNoRid, FSE_NORID}, Find{0, kNoRid, FSE_NORID}}) {
        SCOPED_TRACE(f.rid);
        EXPECT_EQ(RID2RIX(l, f.rid), f.rix);
        EXPECT_EQ(FSError(l), f.status);
    }
    EXPECT_EQ(RIX2RID(l, 12), kNoRid);
    EXPECT_EQ(FSError(l), FSE_RANGE);
    EXPECT_EQ(RIX2RID(l, FS_LAST_RIX), kNoRid);
    EXPECT_EQ(FSError(l), FSE_RANGE);
    EXPECT_EQ(RIX2RID(nullptr, 0), kNoRid);
    EXPECT_EQ(RID2RIX(nullptr, 7), kNoRid);

    // An empty table and a flat one.
    vt::LockRef empty = Table(kRids, {});
    EXPECT_EQ(RID2RIX(empty, 1), kNoRid);
    EXPECT_EQ(FSError(empty), FSE_NORID);
    vt::LockRef flat = Table(kRids, {5, 6});
    ASSERT_TRUE(flat->flags & FSL_FLAT);
    EXPECT_EQ(RID2RIX(flat, 6), 1u);
    EXPECT_EQ(RIX2RID(flat, 1), 6u);
}

TEST_F(Rids, LookupsLeaveTheCallersChunkAlone) {
    vt::LockRef l = Table(kRids, {11, 12, 13, 14, 15, 16, 17, 18, 19});
    const uint32_t locks = LocksOn(l);
    auto* held = static_cast<uint8_t*>(FSIxLockQuiet(l, 1));
    ASSERT_NE(held, nullptr);
    const FSLock before = *l.rec();
    EXPECT_EQ(RIX2RID(l, 7), 18u);
    EXPECT_EQ(RID2RIX(l, 18), 7u);
    EXPECT_EQ(RID2RIX(l, 12), 1u);  // in the held chunk itself
    EXPECT_EQ(RID2RIX(l, 99), kNoRid);
    EXPECT_TRUE(l->flags & FSL_HELD);
    EXPECT_EQ(l->chunkStart, before.chunkStart);
    EXPECT_EQ(l->current, before.current);
    EXPECT_EQ(l->chunkEnd, before.chunkEnd);
    EXPECT_EQ(l->chunkPage, before.chunkPage);
    EXPECT_EQ(l->flags, before.flags);
    // The scan's own lock is checked in again.
    EXPECT_EQ(LocksOn(l), locks);
    FSUnlock(l);
}

TEST_F(Rids, TablesWithoutRidsGiveNoRid) {
    // The field at offset 4 of a plain record is not a RID, whatever it holds.
    vt::LockRef plain = Table(kPlain, {7, 8, 9});
    EXPECT_EQ(RIX2RID(plain, 0), kNoRid);
    EXPECT_EQ(FSError(plain), FSE_BADCLASS);
    EXPECT_EQ(RID2RIX(plain, 8), kNoRid);
    EXPECT_EQ(FSError(plain), FSE_BADCLASS);
    // Records too short to hold a RID, even on a lock that claims RIDs.
    vt::LockRef tiny = Table(kTiny, {});
    ASSERT_EQ(FSIAddLock(tiny, FS_END_POS, 3, 0, nullptr), FSE_OK);
    tiny->flags |= FSL_RIDS;
    EXPECT_EQ(RIX2RID(tiny, 0), kNoRid);
    EXPECT_EQ(FSError(tiny), FSE_BADCLASS);
    EXPECT_EQ(RID2RIX(tiny, 0), kNoRid);
    EXPECT_EQ(FSError(tiny), FSE_BADCLASS);
    tiny->flags &= static_cast<uint16_t>(~FSL_RIDS);
}

// Through the public interface only: stamps and the counter survive commit, save, close and
// reopen, and a RID handed out before a save is never handed out again.
TEST(RidsEndToEnd, StampsAndCounterSurviveReopening) {
    vt::TempDir dir;
    const FSClassEntry cls = vt::Class(16, 8, 0, FSC_RIDS);
    FSFileParams params = vt::Params(0x5249, 0x0100);
    params.classCount = 1;
    params.classes = &cls;
    params.memBudget = 4096;
    params.workSpec = vt::Spec(dir.File("w"));

    FSSession* s = nullptr;
    ASSERT_EQ(FSCreate(&params, &s), FSE_OK);
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(s, FS_FIRST_CLASS, &tid), FSE_OK);
    vt::LockRef l = nullptr;
    ASSERT_EQ(FSCheckOut(s, tid, 1, &l.handle), FSE_OK);
    ASSERT_EQ(FSIAddLock(l, FS_END_POS, 40, 0, nullptr), FSE_OK);
    // Inserted in front: the neighbours keep their RIDs, their RIXes move.
    ASSERT_EQ(FSIAddLock(l, 10, 5, 0, nullptr), FSE_OK);
    Values rids;
    for (uint32_t rix = 0; rix < FSTableSize(l); ++rix) rids.push_back(RIX2RID(l, rix));
    ASSERT_EQ(rids.size(), 45u);
    EXPECT_EQ(rids[9], 10u);
    EXPECT_EQ(rids[10], 41u);
    EXPECT_EQ(rids[15], 11u);
    EXPECT_EQ(RID2RIX(l, 11), 15u);
    FSCheckIn(l);
    uint32_t handed = FSAllocRID(s, FS_FIRST_CLASS);  // 46, in no record
    EXPECT_EQ(handed, 46u);
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    // After the save: one more record and one more RID, then a commit.
    ASSERT_EQ(FSCheckOut(s, tid, 1, &l.handle), FSE_OK);
    ASSERT_EQ(FSIAddLock(l, FS_END_POS, 1, 0, nullptr), FSE_OK);
    EXPECT_EQ(RIX2RID(l, 45), 47u);
    FSCheckIn(l);
    EXPECT_EQ(FSAllocRID(s, FS_FIRST_CLASS), 48u);
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    const std::string path = FSFileSpec(s)->path;
    FSFileClose(s, 1);
    const vt::Bytes file = vt::ReadFile(path);

    struct Reopen {
        uint32_t mode;
        uint32_t records;
    };
    for (const Reopen& r : {Reopen{FS_OPEN_SAVED, 45}, Reopen{FS_OPEN_COMMITTED, 46}}) {
        SCOPED_TRACE(r.mode);
        vt::WriteFile(path, file);
        const VMFileSpec spec = vt::Spec(path);
        ASSERT_EQ(FSFileOpen(&spec, r.mode, 0, &params, &s, nullptr), FSE_OK);
        ASSERT_EQ(FSCheckOut(s, tid, 1, &l.handle), FSE_OK);
        ASSERT_EQ(FSTableSize(l), r.records);
        for (uint32_t rix = 0; rix < 45; ++rix) ASSERT_EQ(RIX2RID(l, rix), rids[rix]) << rix;
        // No RID handed out before the save comes back, in a record or from FSAllocRID.
        ASSERT_EQ(FSIAddLock(l, 0, 1, 0, nullptr), FSE_OK);
        EXPECT_GT(RIX2RID(l, 0), handed);
        EXPECT_GT(FSAllocRID(s, FS_FIRST_CLASS), handed);
        FSCheckIn(l);
        FSFileClose(s, 0);
    }
}

}  // namespace
