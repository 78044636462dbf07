// merge_test.cpp - merging under-filled data pages and collapsing an index root.
#include "table/merge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lock/add_records.h"
#include "store/page_cache.h"
#include "support/session_fixture.h"
#include "table/lock_chain.h"
#include "table/master_table.h"
#include "table/record_index.h"

namespace {

constexpr uint8_t kCls = 4;  // 8-byte records: a tag at 0
using Shape = std::vector<uint16_t>;

// One checked-out table of a class with the given threshold and capacity, whose root is built
// page by page.
class MergeTable {
public:
    MergeTable(uint16_t threshold, uint16_t capacity) : ts_({vt::Class(8, capacity, threshold)}) {
        EXPECT_EQ(FSMakeTable(ts_.h, kCls, &tid_), FSE_OK);
        EXPECT_EQ(FSCheckOut(ts_.h, tid_, 1, &handle), FSE_OK);
        lock = vt::Rec(handle);
    }
    ~MergeTable() { FSCheckIn(handle); }
    FSSession* s() { return ts_.s; }

    // Makes the root hold pages of the given counts: an index root when index is set or there
    // is more than one page. Record r is tagged 1000 + r.
    void Build(const Shape& pages, bool index = false) {
        FSTableDesc* d = nullptr;
        uint16_t master = 0;
        ASSERT_EQ(FSFindTableDesc(s(), tid_, &d, &master), FSE_OK);
        uint16_t root = 0;
        ASSERT_EQ(FSAttachPage(s(), &d->rootRef, &root), FSE_OK);
        if (pages[0] > 0) {
            ASSERT_EQ(FSPageOpenGap(s(), root, 0, pages[0], nullptr), FSE_OK);
        }
        if (index || pages.size() > 1) {
            ASSERT_EQ(FSPromoteRoot(s(), root, nullptr), FSE_OK);
            for (uint16_t i = 1; i < pages.size(); ++i) {
                FSPageRef ref;
                uint16_t slot = 0;
                ASSERT_EQ(FSNewPage(s(), &ref, kCls, pages[i], &slot), FSE_OK);
                void* at = nullptr;
                ASSERT_EQ(FSPageOpenGap(s(), root, i, 1, &at), FSE_OK);
                std::memcpy(at, &ref, sizeof ref);
                ASSERT_EQ(FSUnlockPage(s(), root, true), FSE_OK);
            }
            d->descFlags |= TD_INDEXED;
        }
        FSRefreshLocks(s(), d);
        ASSERT_EQ(FSUnlockPage(s(), master, true), FSE_OK);
        std::vector<uint32_t> recs;
        for (uint32_t r = 0; r < lock->recordCount; ++r) recs.insert(recs.end(), {1000 + r, 0});
        ASSERT_EQ(FSWriteRecords(recs.data(), lock->recordCount, lock, 0), FSE_OK);
    }

    // The record counts of the root's data pages; a flat root gives one count.
    Shape Pages() {
        const uint16_t root = lock->rootPage;
        if (lock->flags & FSL_FLAT) return {FSPageRecCount(s(), root)};
        Shape out;
        const uint16_t n = FSPageRecCount(s(), root);
        if (n == 0) return out;
        void* at = nullptr;
        EXPECT_EQ(FSLockPage(s(), root, &at), FSE_OK);
        for (uint16_t i = 0; i < n; ++i) {
            uint16_t slot = 0;
            EXPECT_EQ(FSAttachPage(s(), static_cast<FSPageRef*>(at) + i, &slot), FSE_OK);
            out.push_back(FSPageRecCount(s(), slot));
        }
        EXPECT_EQ(FSUnlockPage(s(), root, false), FSE_OK);
        return out;
    }

    // The slot of the root's reference at pos.
    uint16_t RefSlot(uint16_t pos) {
        void* at = nullptr;
        EXPECT_EQ(FSLockPage(s(), lock->rootPage, &at), FSE_OK);
        uint16_t slot = 0;
        EXPECT_EQ(FSAttachPage(s(), static_cast<FSPageRef*>(at) + pos, &slot), FSE_OK);
        EXPECT_EQ(FSUnlockPage(s(), lock->rootPage, false), FSE_OK);
        return slot;
    }

    uint16_t DescFlags() {
        FSTableDesc* d = nullptr;
        uint16_t master = 0;
        EXPECT_EQ(FSFindTableDesc(s(), tid_, &d, &master), FSE_OK);
        const uint16_t flags = d->descFlags;
        EXPECT_EQ(FSUnlockPage(s(), master, false), FSE_OK);
        return flags;
    }

    // Every record still holds its tag, in order.
    void ExpectTags(uint32_t count) {
        ASSERT_EQ(lock->recordCount, count);
        if (count == 0) return;
        std::vector<uint32_t> recs(2 * count);
        ASSERT_EQ(FSFillPtr(handle, 0, count, recs.data()), FSE_OK);
        for (uint32_t r = 0; r < count; ++r) ASSERT_EQ(recs[2 * r], 1000 + r) << "rix " << r;
    }

    void ExpectMemoryCounted() { EXPECT_EQ(ts_.CountedMemory(), s()->memInUse); }

    FSLock* handle = nullptr;  // for the exported functions
    FSLock* lock = nullptr;    // its record

private:
    vt::TestSession ts_;
    uint16_t tid_ = 0;
};

struct MergeCase {
    const char* name;
    uint16_t threshold;
    uint16_t capacity;
    Shape before;
    Shape after;  // one count and flat when the root collapsed
    bool flat;
};

void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

class MergePages : public testing::TestWithParam<MergeCase> {};

TEST_P(MergePages, MergesNeighboursAndCollapsesTheRoot) {
    const MergeCase& c = GetParam();
    MergeTable t(c.threshold, c.capacity);
    t.Build(c.before);
    const uint16_t firstPage = t.RefSlot(0);
    uint32_t total = 0;
    for (uint16_t n : c.before) total += n;

    FSMergePages(t.lock);

    EXPECT_EQ(t.Pages(), c.after);
    EXPECT_EQ((t.lock->flags & FSL_FLAT) != 0, c.flat);
    EXPECT_EQ((t.DescFlags() & TD_INDEXED) == 0, c.flat);
    // A collapse makes the surviving data page the root.
    if (c.flat) {
        EXPECT_EQ(t.lock->rootPage, firstPage);
    }
    t.ExpectTags(total);
    t.ExpectMemoryCounted();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergePages,
    testing::Values(
        MergeCase{"SmallPagesMergeThenCollapse", 16, 256, {10, 3, 200}, {213}, true},
        MergeCase{"ThresholdZeroNeverMerges", 0, 256, {10, 3, 200}, {10, 3, 200}, false},
        MergeCase{"TooManyForOnePage", 150, 256, {100, 200}, {100, 200}, false},
        // 5 + 5 fits, 10 + 5 does not: the merged page is compared again, then the next pair.
        MergeCase{"CapacityBoundsEveryMerge", 16, 12, {5, 5, 5, 5}, {10, 10}, false},
        MergeCase{"EmptyPagesAreFreed", 4, 16, {0, 0, 7}, {7}, true}),
    [](const testing::TestParamInfo<MergeCase>& i) { return i.param.name; });

TEST(CollapseRoot, IndexWithoutReferencesBecomesAnEmptyDataPage) {
    MergeTable t(16, 256);
    t.Build({0}, true);
    // Drop the index's only reference and its page.
    const uint16_t child = t.RefSlot(0);
    ASSERT_EQ(FSFreePage(t.s(), child), FSE_OK);
    ASSERT_EQ(FSPageCloseGap(t.s(), t.lock->rootPage, 0, 1), FSE_OK);
    ASSERT_EQ(t.Pages(), Shape{});

    FSCollapseRoot(t.lock);

    EXPECT_TRUE(t.lock->flags & FSL_FLAT);
    EXPECT_EQ(t.DescFlags() & TD_INDEXED, 0);
    EXPECT_EQ(t.Pages(), Shape{0});
    // The new root is a data page of the table's class that takes records.
    ASSERT_EQ(FSIAddLock(t.handle, FS_END_POS, 3, 0, nullptr), FSE_OK);
    EXPECT_EQ(FSTableSize(t.handle), 3u);
    t.ExpectMemoryCounted();
}

TEST(CollapseRoot, FlatTablesAreLeftAlone) {
    MergeTable t(16, 256);
    t.Build({5});
    const uint16_t root = t.lock->rootPage;
    FSMergePages(t.lock);
    FSCollapseRoot(t.lock);
    EXPECT_EQ(t.lock->rootPage, root);
    EXPECT_TRUE(t.lock->flags & FSL_FLAT);
    t.ExpectTags(5);
}

TEST(CollapseRoot, KeepsAnIndexWithTwoReferences) {
    MergeTable t(0, 256);
    t.Build({4, 6});
    FSCollapseRoot(t.lock);
    EXPECT_FALSE(t.lock->flags & FSL_FLAT);
    EXPECT_EQ(t.Pages(), (Shape{4, 6}));
    t.ExpectTags(10);
}

}  // namespace
