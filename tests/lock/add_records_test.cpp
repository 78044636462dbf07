// add_records_test.cpp - adding records, stamping RIDs, and copying records in and out.
#include "lock/add_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/imports.h"
#include "support/block_faults.h"
#include "support/session_fixture.h"

namespace {

// Classes of 8-byte records: a tag at 0, a RID (or nothing) at 4. Small pages, so that a few
// dozen records already make an index root.
constexpr uint8_t kPlain = 4;
constexpr uint8_t kRids = 5;
constexpr uint8_t kTiny = 6;  // 2-byte records

using Tags = std::vector<uint32_t>;

struct Rec {
    uint32_t tag;
    uint32_t rid;
};
static_assert(sizeof(Rec) == 8);

std::vector<Rec> Recs(const Tags& tags) {
    std::vector<Rec> out;
    for (uint32_t t : tags) out.push_back({t, 0});
    return out;
}

Tags Range(uint32_t from, uint32_t n) {
    Tags out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(from + i);
    return out;
}

class AddRecords : public testing::Test {
protected:
    AddRecords() : ts_({vt::Class(8, 16), vt::Class(8, 4, 0, FSC_RIDS), vt::Class(2, 16)}) {}
    ~AddRecords() override {
        for (vt::LockRef l : locks_) FSCheckIn(l);
    }
    FSSession* s() { return ts_.s; }  // the record
    FSSession* h() { return ts_.h; }  // its handle

    // A new table of cls checked out in mode, with the records of tags.
    vt::LockRef Table(uint8_t cls, const Tags& tags = {}, int mode = 1) {
        uint16_t tid = 0;
        EXPECT_EQ(FSMakeTable(h(), cls, &tid), FSE_OK);
        vt::LockRef l = Lock(tid, 1);
        if (!tags.empty()) {
            const auto recs = Recs(tags);
            EXPECT_EQ(FSIAddPtr(l, FS_END_POS, static_cast<uint32_t>(tags.size()), 0, recs.data()),
                      FSE_OK);
        }
        return mode == 1 ? l : Lock(tid, mode);
    }
    vt::LockRef Lock(uint16_t tid, int mode) {
        vt::LockRef l = nullptr;
        EXPECT_EQ(FSCheckOut(h(), tid, mode, &l.handle), FSE_OK);
        locks_.push_back(l);
        return l;
    }

    static std::vector<Rec> Records(vt::LockRef l) { return vt::ReadTable<Rec>(l); }
    static Tags TagsOf(vt::LockRef l) {
        Tags out;
        for (const Rec& r : Records(l)) out.push_back(r.tag);
        return out;
    }

    vt::TestSession ts_;
    std::vector<vt::LockRef> locks_;
};

TEST_F(AddRecords, AddLockAtTheEndGivesTheNewRecord) {
    vt::LockRef l = Table(kPlain, Range(0, 20));
    void* p = nullptr;
    ASSERT_EQ(FSIAddLock(l, FS_END_POS, 1, 0, &p), FSE_OK);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(l->flags & FSL_HELD);
    Rec r;
    std::memcpy(&r, p, sizeof r);
    EXPECT_EQ(r.tag, 0u);
    r.tag = 99;
    std::memcpy(p, &r, sizeof r);
    FSUnlock(l);
    Tags want = Range(0, 20);
    want.push_back(99);
    EXPECT_EQ(TagsOf(l), want);
}

TEST_F(AddRecords, RefusalsChangeNothing) {
    vt::LockRef w = Table(kPlain, Range(0, 5));
    vt::LockRef r = Lock(w->tid, 0);
    vt::LockRef other = Lock(w->tid, 1);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(FSIAddLock(w, 6, 1, 0, &p), FSE_RANGE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(FSError(w), FSE_RANGE);
    EXPECT_EQ(FSIAddLock(w, -3, 1, 0, nullptr), FSE_RANGE);
    EXPECT_EQ(FSIAddLock(r, 0, 1, 0, nullptr), FSE_READONLY);
    EXPECT_EQ(FSIAddLock(nullptr, 0, 1, 0, nullptr), FSE_BADLOCK);
    // A held chunk, of this lock or of another one of the table.
    ASSERT_NE(FSIxLockQuiet(w, 2), nullptr);
    EXPECT_EQ(FSIAddLock(w, 0, 1, 0, nullptr), FSE_BUSY);
    FSUnlock(w);
    ASSERT_NE(FSIxLockQuiet(other, 2), nullptr);
    EXPECT_EQ(FSIAddLock(w, 0, 1, 0, nullptr), FSE_BUSY);
    EXPECT_EQ(FSIAddPtr(w, 0, 1, 0, Recs({7}).data()), FSE_BUSY);
    FSUnlock(other);
    EXPECT_EQ(TagsOf(w), Range(0, 5));
}

TEST_F(AddRecords, CountZero) {
    vt::LockRef l = Table(kPlain, Range(0, 5));
    EXPECT_EQ(FSIAddLock(l, 2, 0, 0, nullptr), FSE_OK);
    EXPECT_FALSE(l->flags & FSL_HELD);
    // With an output: the existing record at the position, none at the end.
    void* p = nullptr;
    ASSERT_EQ(FSIAddLock(l, 2, 0, 0, &p), FSE_OK);
    Rec r;
    std::memcpy(&r, p, sizeof r);
    EXPECT_EQ(r.tag, 2u);
    FSUnlock(l);
    EXPECT_EQ(FSIAddLock(l, FS_END_POS, 0, 0, &p), FSE_RANGE);
    EXPECT_EQ(p, nullptr);
    // FSIAddPtr with nothing to add holds no chunk afterwards.
    EXPECT_EQ(FSIAddPtr(l, 1, 0, 0, Recs({1}).data()), FSE_OK);
    EXPECT_FALSE(l->flags & FSL_HELD);
    EXPECT_EQ(TagsOf(l), Range(0, 5));
}

TEST_F(AddRecords, StampsRidsInRixOrder) {
    vt::LockRef l = Table(kRids);
    s()->classDir[kRids].nextRid = 7;
    ASSERT_EQ(FSIAddLock(l, FS_END_POS, 3, 0, nullptr), FSE_OK);
    EXPECT_EQ(uint32_t{s()->classDir[kRids].nextRid}, 10u);
    std::vector<Rec> recs = Records(l);
    ASSERT_EQ(recs.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[i].tag, 0u);
        EXPECT_EQ(recs[i].rid, 7 + i);
    }
    // Ten more in front of the last one, across several pages of four.
    ASSERT_EQ(FSIAddLock(l, 2, 10, 0, nullptr), FSE_OK);
    EXPECT_FALSE(l->flags & FSL_HELD);
    EXPECT_FALSE(l->flags & FSL_FLAT);
    recs = Records(l);
    ASSERT_EQ(recs.size(), 13u);
    std::vector<uint32_t> rids;
    for (const Rec& r : recs) rids.push_back(r.rid);
    EXPECT_EQ(rids, (Tags{7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 9}));
    EXPECT_EQ(uint32_t{s()->classDir[kRids].nextRid}, 20u);
}

TEST_F(AddRecords, RecordsShorterThanARidAreRefused) {
    // Check-out refuses such a class; a lock that claims RIDs anyway gets nothing stamped.
    vt::LockRef l = Table(kTiny);
    l->flags |= FSL_RIDS;
    EXPECT_EQ(FSIAddLock(l, 0, 2, 0, nullptr), FSE_BADCLASS);
    EXPECT_EQ(FSTableSize(l), 0u);
}

TEST_F(AddRecords, AddPtrRefusals) {
    vt::LockRef rids = Table(kRids);
    vt::LockRef plain = Table(kPlain, Range(0, 7));
    const auto src = Recs({50, 51, 52});
    EXPECT_EQ(FSIAddPtr(rids, 0, 3, 0, src.data()), FSE_FAIL);
    EXPECT_EQ(FSIAddPtr(plain, 0, 3, 0, nullptr), FSE_NOSOURCE);
    EXPECT_EQ(FSIAddPtr(nullptr, 0, 3, 0, src.data()), FSE_BADLOCK);
    // Replacing everything anywhere but at 0 is refused before anything is deleted.
    EXPECT_EQ(FSIAddPtr(plain, 2, 3, 1, src.data()), FSE_RANGE);
    EXPECT_EQ(FSIAddPtr(plain, FS_END_POS, 3, 1, src.data()), FSE_RANGE);
    EXPECT_EQ(FSError(plain), FSE_RANGE);
    EXPECT_EQ(FSTableSize(rids), 0u);
    EXPECT_EQ(TagsOf(plain), Range(0, 7));
}

TEST_F(AddRecords, AddPtrInsertsAndReplaces) {
    vt::LockRef l = Table(kPlain, Range(0, 20));
    // Forty records into the middle of a table of two pages: they span several chunks.
    const auto many = Recs(Range(100, 40));
    ASSERT_EQ(FSIAddPtr(l, 3, 40, 0, many.data()), FSE_OK);
    EXPECT_FALSE(l->flags & FSL_HELD);
    Tags want = Range(0, 3);
    for (uint32_t t : Range(100, 40)) want.push_back(t);
    for (uint32_t t : Range(3, 17)) want.push_back(t);
    EXPECT_EQ(TagsOf(l), want);

    const auto three = Recs({7, 8, 9});
    ASSERT_EQ(FSIAddPtr(l, 0, 3, 1, three.data()), FSE_OK);
    EXPECT_EQ(TagsOf(l), (Tags{7, 8, 9}));
}

TEST_F(AddRecords, FillPtrRanges) {
    vt::LockRef l = Table(kPlain, Range(0, 40));
    std::vector<Rec> out(40);
    EXPECT_EQ(FSFillPtr(l, 0, 0, out.data()), FSE_RANGE);
    EXPECT_EQ(FSFillPtr(l, 39, 2, out.data()), FSE_RANGE);
    EXPECT_EQ(FSFillPtr(l, 41, 0, out.data()), FSE_RANGE);
    EXPECT_EQ(FSFillPtr(l, 0, 1, nullptr), FSE_BADARG);
    // A run ending exactly at the end, across page boundaries.
    ASSERT_EQ(FSFillPtr(l, 10, 30, out.data()), FSE_OK);
    EXPECT_FALSE(l->flags & FSL_HELD);
    for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(out[i].tag, 10 + i);
    // Read locks may copy out.
    vt::LockRef r = Lock(l->tid, 0);
    ASSERT_EQ(FSFillPtr(r, 39, 1, out.data()), FSE_OK);
    EXPECT_EQ(out[0].tag, 39u);
}

TEST_F(AddRecords, HandleRoundTrip) {
    vt::LockRef a = Table(kPlain, Range(0, 30));
    vt::LockRef b = Table(kPlain, {900});
    HGLOBAL h = 1;
    EXPECT_EQ(FSBuildHandle(a, 25, 6, &h), FSE_RANGE);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(FSBuildHandle(a, 0, 0, &h), FSE_RANGE);
    EXPECT_EQ(FSBuildHandle(a, 0, 1, nullptr), FSE_NOOUT);
    EXPECT_EQ(FSIAddHandle(b, 0, 1, 0, 0), FSE_NOSOURCE);
    EXPECT_EQ(FSError(b), FSE_NOSOURCE);

    ASSERT_EQ(FSBuildHandle(a, 5, 20, &h), FSE_OK);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(FSVM()->GlobalSize(h), 20u * 8);
    EXPECT_FALSE(a->flags & FSL_HELD);
    // A block smaller than the records asked for is refused before anything is read or added,
    // even with replaceAll.
    for (uint32_t replaceAll : {0u, 1u}) {
        EXPECT_EQ(FSIAddHandle(b, 0, 21, replaceAll, h), FSE_BADARG);
        EXPECT_EQ(FSError(b), FSE_BADARG);
        EXPECT_EQ(TagsOf(b), Tags{900});
    }
    ASSERT_EQ(FSIAddHandle(b, 0, 20, 0, h), FSE_OK);
    EXPECT_EQ(FSError(b), FSE_OK);
    Tags want = Range(5, 20);
    want.push_back(900);
    EXPECT_EQ(TagsOf(b), want);
    // The block is the caller's, unlocked again.
    EXPECT_EQ(FSVM()->GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);
    FSVM()->GlobalFree(h);
}

TEST_F(AddRecords, FailedAddsLeaveTheTableAsItWas) {
    // A failure at each block allocation in turn: an add either completes or leaves no trace.
    const Tags before = Range(0, 30);
    const auto src = Recs(Range(500, 60));
    uint32_t nth = 1, failures = 0;
    for (;; ++nth) {
        vt::LockRef l = Table(kPlain, before);
        FSStatus st;
        bool fired;
        {
            vt::BlockFaults faults(nth);
            st = FSIAddPtr(l, 7, 60, 0, src.data());
            fired = faults.Fired();
        }
        EXPECT_FALSE(l->flags & FSL_HELD);
        if (st == FSE_OK) {
            Tags want = Range(0, 7);
            for (uint32_t t : Range(500, 60)) want.push_back(t);
            for (uint32_t t : Range(7, 23)) want.push_back(t);
            EXPECT_EQ(TagsOf(l), want);
        } else {
            EXPECT_TRUE(st == FSE_NOMEM || st == VME_NOMEM) << st;
            EXPECT_EQ(TagsOf(l), before) << "fault at allocation " << nth;
            ++failures;
        }
        if (!fired) break;
        ASSERT_LT(nth, 500u);
    }
    EXPECT_GT(nth, 1u) << "the add allocates";
    EXPECT_GT(failures, 0u) << "a failed allocation fails the add";
}

// A table of one record a page reaches its record limit, whether in one add or in small
// ones, and refuses the record after it.
TEST(AddRecordsLimit, ATableOfSmallPagesFillsToItsLimit) {
    const uint32_t limit = FS_LIMIT_TABLE_RECORDS(8, 1);
    for (const uint32_t step : {limit, 8u, 1000u}) {
        SCOPED_TRACE(step);
        vt::TestSession ts({vt::Class(8, 1)});
        uint16_t tid = 0;
        ASSERT_EQ(FSMakeTable(ts.h, kPlain, &tid), FSE_OK);
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
        for (uint32_t have = 0; have < limit;) {
            const uint32_t n = std::min(step, limit - have);
            ASSERT_EQ(FSIAddLock(l, FS_END_POS, n, 0, nullptr), FSE_OK) << have;
            have += n;
        }
        EXPECT_EQ(FSTableSize(l), limit);
        EXPECT_EQ(FSIAddLock(l, FS_END_POS, 1, 0, nullptr), FSE_LIMIT);
        EXPECT_EQ(FSTableSize(l), limit);
        FSCheckIn(l);
    }
}

}  // namespace
