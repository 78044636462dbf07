// Tests of movable page blocks: memory accounting, discard and reclaim, the budget and the purge,
// heap refusals, and the LRU list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/block_memory.h"
#include "base/imports.h"
#include "base/records.h"
#include "winmem/winmem.h"
#include "zovir32.h"
#include "zovir32/vm_fault.h"
#include "zovir32/vm_table.h"

namespace {

// Drives the block calls directly on a session record and page table held as plain fixture
// members, so no document is opened. Each block test gives a descriptor a block, takes it through
// lock, discard, reclaim, resize or free, and compares memInUse and the state bits with what the
// heap reports through GlobalSize and GlobalFlags. Purge requests land in gPurges, where amount
// and order are checked. Refusals are armed with WMFailNthAlloc for allocation and through the
// VMFaultTable imports for reallocation, and TearDown takes both off again. The LRU tests use the
// same table without blocks.
constexpr uint16_t kSlots = 8;

// A copy of a field of a packed record, for the assertion macros, which bind references.
template <typename T>
T Get(T value) {
    return value;
}

// Every purge request of the session under test, in order.
std::vector<uint32_t> gPurges;

// Frees nothing but reports success, so whether a retry after a purge works depends only on the
// refusal the test armed, and memInUse moves only by what the block calls do.
FSStatus RecordPurge(FSSession*, uint32_t bytes) {
    gPurges.push_back(bytes);
    return FSE_OK;
}

// A session record with a locked page table of kSlots descriptors and a recording purge.
class BlockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gPurges.clear();
        // A zero memBudget means no budget: until a test sets one, only a heap refusal can cause a
        // purge.
        std::memset(&s_, 0, sizeof s_);
        std::memset(pages_, 0, sizeof pages_);
        s_.signature = FS_SIGNATURE;
        // Zero is a valid descriptor number, so the cleared fields would name page 0 as head and
        // tail. An empty list needs FS_NO_DESC at both ends.
        s_.lruHead = s_.lruTail = FS_NO_DESC;
        s_.pageCount = kSlots;
        s_.pageTableLocked = pages_;
        s_.purgePages = RecordPurge;
    }

    void TearDown() override {
        // Refusals and the replaced imports go first, so that the cleanup below runs on the normal
        // heap.
        WMFailNthAlloc(0, 0);
        VMFaultReset();
        FSBindImports(nullptr);
        s_.pageTableLocked = pages_;
        for (FSPageDesc& d : pages_) {
            // A failed ASSERT can leave a test early with its block still locked. The low bits of
            // GlobalFlags hold the lock count, and each GlobalUnlock takes one off until it
            // reaches 0.
            while (d.block != 0 && (GlobalFlags(d.block) & GMEM_LOCKCOUNT) != 0) {
                GlobalUnlock(d.block);
            }
            FSBlockFree(&s_, &d);
        }
    }

    // A page of `count` records with a fresh block of `size` bytes.
    FSPageDesc& Page(uint16_t n, uint32_t size, uint16_t count = 1) {
        FSPageDesc& d = pages_[n];
        d.count = count;
        // The default count is 1 because FSBlockLock refuses a page without records. EXPECT is
        // used since ASSERT macros return without a value and cannot stand in a function that
        // returns a reference.
        EXPECT_EQ(FSBlockAlloc(&s_, &d, size), FSE_OK);
        return d;
    }

    FSSession s_;
    FSPageDesc pages_[kSlots];
};

// ---- accounting -----------------------------------------------------------------------------

TEST_F(BlockTest, MemInUseFollowsHeapSizesAndReturnsToStart) {
    // Starting above 0 shows that the calls add to and subtract from memInUse instead of setting
    // it.
    constexpr uint32_t kStart = 500;
    const uint32_t liveBlocks = WMLiveBlocks();
    s_.memInUse = kStart;
    FSPageDesc& d = Page(0, 1001);  // the heap rounds the request up
    const uint32_t heap = GlobalSize(d.block);
    // If the heap gave exactly 1001 bytes, the next check could not tell the heap's size from the
    // requested one.
    ASSERT_GT(heap, 1001u);
    EXPECT_EQ(Get(s_.memInUse), kStart + heap);
    EXPECT_EQ(d.state & (PD_HASBLOCK | PD_DISCARDABLE), PD_HASBLOCK);

    // Discarding or reclaiming twice must not count the block twice.
    for (int i = 0; i < 2; ++i) FSBlockDiscard(&s_, &d);
    // A second subtraction would take more than 1001 from 500 and wrap the unsigned total.
    EXPECT_EQ(Get(s_.memInUse), kStart);
    EXPECT_TRUE(d.state & PD_DISCARDABLE);
    // Discarding only permits the heap to drop the block; until it does, the block is still
    // present.
    EXPECT_TRUE(FSBlockPresent(&d));
    for (int i = 0; i < 2; ++i) FSBlockReclaim(&s_, &d);
    EXPECT_EQ(Get(s_.memInUse), kStart + heap);
    EXPECT_FALSE(d.state & PD_DISCARDABLE);

    ASSERT_EQ(FSBlockResize(&s_, &d, 3000), FSE_OK);
    EXPECT_EQ(Get(s_.memInUse), kStart + GlobalSize(d.block));

    FSBlockFree(&s_, &d);
    EXPECT_EQ(Get(s_.memInUse), kStart);
    EXPECT_EQ(Get(d.block), 0u);
    EXPECT_FALSE(d.state & PD_HASBLOCK);

    // Freed while discardable: it no longer counted, so nothing comes off.
    FSPageDesc& e = Page(1, 64);
    FSBlockDiscard(&s_, &e);
    FSBlockFree(&s_, &e);
    EXPECT_EQ(Get(s_.memInUse), kStart);
    EXPECT_EQ(WMLiveBlocks(), liveBlocks);
}

TEST_F(BlockTest, ReclaimOfABlockTheHeapDiscardedCountsNothing) {
    FSPageDesc& d = Page(0, 256);
    void* p = nullptr;
    ASSERT_EQ(FSBlockLock(&s_, &d, &p), FSE_OK);
    FSBlockUnlock(&d);
    FSBlockDiscard(&s_, &d);
    // Makes the heap drop the contents of the discardable block now, while the descriptor keeps
    // its handle.
    WMDiscardAll();
    EXPECT_FALSE(FSBlockPresent(&d));

    FSBlockReclaim(&s_, &d);
    EXPECT_FALSE(d.state & PD_DISCARDABLE);
    EXPECT_TRUE(d.state & PD_HASBLOCK);  // the dead handle stays for the page-in to free
    EXPECT_NE(Get(d.block), 0u);
    EXPECT_EQ(Get(s_.memInUse), 0u);
    EXPECT_FALSE(FSBlockPresent(&d));

    // The page must be read again: a lock fails and a resize says so.
    p = &d;
    EXPECT_EQ(FSBlockLock(&s_, &d, &p), FSE_NOLOCK);
    // p was set to a non-null address before the call, so the null was written by the failed lock.
    // A lock refused for want of a block or of records leaves the out pointer alone instead.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(FSBlockResize(&s_, &d, 512), FSE_FAIL);
    FSBlockFree(&s_, &d);
    // The dead block was never counted again, so freeing it must subtract nothing; anything else
    // would wrap below 0.
    EXPECT_EQ(Get(s_.memInUse), 0u);
}

TEST_F(BlockTest, ReclaimKeepsContentsTheHeapKept) {
    FSPageDesc& d = Page(0, 32);
    void* p = nullptr;
    ASSERT_EQ(FSBlockLock(&s_, &d, &p), FSE_OK);
    // Eight bytes are the seven letters and the terminator that EXPECT_STREQ relies on.
    std::memcpy(p, "records", 8);
    FSBlockUnlock(&d);
    FSBlockDiscard(&s_, &d);

    // Locking reclaims a discardable block: it counts again and keeps its bytes.
    ASSERT_EQ(FSBlockLock(&s_, &d, &p), FSE_OK);
    EXPECT_FALSE(d.state & PD_DISCARDABLE);
    EXPECT_EQ(Get(s_.memInUse), GlobalSize(d.block));
    EXPECT_STREQ(static_cast<const char*>(p), "records");
    EXPECT_EQ(FSBlockAddress(&d), p);
    EXPECT_EQ(GlobalFlags(d.block) & GMEM_LOCKCOUNT, 1u);  // the address query took no lock
    FSBlockUnlock(&d);
}

// ---- locking --------------------------------------------------------------------------------

TEST_F(BlockTest, LockRefusesNoBlockAndEmptyPageAndLocksWithoutOut) {
    // Any non-null address that is not a block's will do as a marker: a refusal that wrote null or
    // a block address would show.
    void* const kUntouched = &s_;
    void* out = kUntouched;
    FSPageDesc& none = pages_[0];
    // With records but no block here, and a block but no records in the next case, each refusal
    // has a single possible cause.
    none.count = 3;
    EXPECT_EQ(FSBlockLock(&s_, &none, &out), FSE_NOLOCK);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(FSBlockAddress(&none), nullptr);

    FSPageDesc& empty = Page(1, 64, 0);
    EXPECT_EQ(FSBlockLock(&s_, &empty, &out), FSE_EMPTYPAGE);
    EXPECT_EQ(out, kUntouched);
    // A refused lock may not leave a lock count behind, since the caller has no reason to unlock.
    EXPECT_EQ(GlobalFlags(empty.block) & GMEM_LOCKCOUNT, 0u);

    FSPageDesc& full = Page(2, 64, 5);
    EXPECT_EQ(FSBlockLock(&s_, &full, nullptr), FSE_OK);
    EXPECT_EQ(GlobalFlags(full.block) & GMEM_LOCKCOUNT, 1u);
    FSBlockUnlock(&full);
    EXPECT_EQ(GlobalFlags(full.block) & GMEM_LOCKCOUNT, 0u);
}

// ---- the budget and the purge ---------------------------------------------------------------

struct ReserveCase {
    const char* name;
    uint32_t budget;
    uint32_t inUse;
    uint32_t bytes;
    bool purges;
};

// With budget 1000 and 500 in use, 500 more makes exactly 1000 and passes, while 501 makes 1001
// and purges. The request asks for all 501 bytes, not for the 1 byte of excess. In the last case
// 0xFFFFFFE0 + 0x40 is 0x20 in 32 bits, which would look well under the budget, so the comparison
// has to survive the wrap.
TEST_F(BlockTest, ReservePurgesOnlyOverANonZeroBudgetAskingForTheRequest) {
    const ReserveCase cases[] = {
        {"no budget", 0, 0xFFFFFF00u, 0x1000, false},
        {"under", 1000, 500, 400, false},
        {"exactly at the budget", 1000, 500, 500, false},
        {"over by one", 1000, 500, 501, true},
        {"already over", 1000, 2000, 1, true},
        {"sum wraps past 4 GiB", 0xFFFFFFF0u, 0xFFFFFFE0u, 0x40, true},
    };
    for (const ReserveCase& c : cases) {
        SCOPED_TRACE(c.name);
        gPurges.clear();
        s_.memBudget = c.budget;
        s_.memInUse = c.inUse;
        FSMemReserve(&s_, c.bytes);
        EXPECT_EQ(gPurges, c.purges ? std::vector<uint32_t>{c.bytes} : std::vector<uint32_t>{});
        // Reserving only makes room; the bytes are counted when a block is really allocated.
        EXPECT_EQ(Get(s_.memInUse), c.inUse);
    }
    s_.purgePages = nullptr;  // no purge bound: nothing to call
    // The budget and usage of the last case still stand, so this request is over budget and does
    // reach the missing purge.
    FSMemReserve(&s_, 0xFFFFFFFFu);
}

struct AllocCase {
    const char* name;
    uint32_t budget;
    uint32_t failNth;  // heap refusals: 0 none, 1 the first only
    // Non-zero keeps refusing after the failNth allocation, so the retry fails as well.
    int persistent;
    FSStatus status;
    std::vector<uint32_t> purges;
};

// In the last case 200 bytes pass the budget of 100, so the reserve asks the purge for 200. The
// heap then refuses, FS_PURGE_ALL is requested, and the retry is refused too, giving FSE_NOMEM
// after exactly two purges. With persistent 0 the same retry succeeds.
TEST_F(BlockTest, AllocPurgesForRoomAndRetriesOnceAfterAFullPurge) {
    const AllocCase cases[] = {
        {"fits", 0, 0, 0, FSE_OK, {}},
        {"over budget", 100, 0, 0, FSE_OK, {200}},
        {"heap refuses once, no budget", 0, 1, 0, FSE_OK, {FS_PURGE_ALL}},
        {"heap refuses for good", 0, 1, 1, FSE_NOMEM, {FS_PURGE_ALL}},
        {"over budget and refused", 100, 1, 1, FSE_NOMEM, {200, FS_PURGE_ALL}},
    };
    for (const AllocCase& c : cases) {
        SCOPED_TRACE(c.name);
        gPurges.clear();
        s_.memBudget = c.budget;
        s_.memInUse = 0;
        FSPageDesc& d = pages_[3];
        // Leftovers of an earlier use of the descriptor: a new block must drop the dirty, LRU and
        // discardable bits and the lock count of 7, and keep only PD_INUSE beside PD_HASBLOCK.
        d.state = PD_INUSE | PD_DIRTY | PD_INLRU | PD_DISCARDABLE | PD_HASBLOCK;
        d.block = 0;
        d.lockCount = 7;
        WMFailNthAlloc(c.failNth, c.persistent);
        EXPECT_EQ(FSBlockAlloc(&s_, &d, 200), c.status);
        WMFailNthAlloc(0, 0);
        EXPECT_EQ(gPurges, c.purges);
        if (c.status == FSE_OK) {
            EXPECT_NE(Get(d.block), 0u);
            EXPECT_EQ(d.state, PD_INUSE | PD_HASBLOCK);
            EXPECT_EQ(Get(d.lockCount), 0u);
            EXPECT_EQ(Get(s_.memInUse), GlobalSize(d.block));
        } else {
            EXPECT_EQ(Get(d.block), 0u);
            EXPECT_FALSE(d.state & PD_HASBLOCK);
            EXPECT_EQ(Get(s_.memInUse), 0u);
        }
        FSBlockFree(&s_, &d);
    }
}

TEST_F(BlockTest, ResizeReservesTheGrowthAndSkipsMissingOrDiscardedBlocks) {
    // No block: nothing to do.
    EXPECT_EQ(FSBlockResize(&s_, &pages_[0], 4096), FSE_OK);
    EXPECT_EQ(Get(pages_[0].block), 0u);

    FSPageDesc& d = Page(1, 100);
    void* p = nullptr;
    ASSERT_EQ(FSBlockLock(&s_, &d, &p), FSE_OK);
    std::memcpy(p, "kept", 5);
    FSBlockUnlock(&d);
    // Growth is measured from the heap's size of the block, which may be more than the 100 bytes
    // asked for.
    const uint32_t before = GlobalSize(d.block);

    s_.memBudget = s_.memInUse + 10;  // growing by more than 10 bytes passes the budget
    gPurges.clear();
    ASSERT_EQ(FSBlockResize(&s_, &d, 1000), FSE_OK);
    // The purge freed nothing and the resize still succeeded: the budget prompts a purge but does
    // not refuse memory.
    EXPECT_EQ(gPurges, std::vector<uint32_t>{1000 - before});
    EXPECT_EQ(Get(s_.memInUse), GlobalSize(d.block));
    ASSERT_EQ(FSBlockLock(&s_, &d, &p), FSE_OK);
    EXPECT_STREQ(static_cast<const char*>(p), "kept");
    FSBlockUnlock(&d);

    gPurges.clear();
    // Usage is over the budget at this point, so even a tiny reserve would purge; a shrink has to
    // skip the reserve altogether.
    ASSERT_EQ(FSBlockResize(&s_, &d, 50), FSE_OK);  // shrinking reserves nothing
    EXPECT_TRUE(gPurges.empty());
    EXPECT_EQ(Get(s_.memInUse), GlobalSize(d.block));

    FSBlockDiscard(&s_, &d);
    WMDiscardAll();
    EXPECT_EQ(FSBlockResize(&s_, &d, 1000), FSE_FAIL);
}

TEST_F(BlockTest, ResizeRetriesOnceAfterAFullPurgeAndKeepsTheBlockOnFailure) {
    // The refusal has to hit the reallocation and not the allocation in Page, so it is armed by
    // call kind through the replaced imports.
    FSBindImports(VMFaultTable());
    struct {
        const char* name;
        int persistent;
        FSStatus status;
    } const cases[] = {{"refused once", 0, FSE_OK}, {"refused for good", 1, VME_NOMEM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FSPageDesc& d = Page(0, 100);
        const HGLOBAL block = d.block;
        const uint32_t inUse = s_.memInUse;
        gPurges.clear();
        // Also restarts the call counts, which the check for exactly two reallocations depends on.
        VMFaultReset();
        VMFaultArm(VMF_REALLOC, 1, VME_NOMEM, c.persistent);
        EXPECT_EQ(FSBlockResize(&s_, &d, 600), c.status);
        EXPECT_EQ(gPurges, std::vector<uint32_t>{FS_PURGE_ALL});
        // The first try and one retry; a refusal that persists must not loop.
        EXPECT_EQ(VMFaultCalls(VMF_REALLOC), 2u);
        if (c.status == FSE_OK) {
            EXPECT_EQ(Get(s_.memInUse), GlobalSize(d.block));
            EXPECT_GE(GlobalSize(d.block), 600u);
        } else {
            EXPECT_EQ(Get(d.block), block);
            EXPECT_EQ(Get(s_.memInUse), inUse);
            // This is the session's only block, so memInUse before the call was its heap size, and
            // the failed resize must leave both unchanged.
            EXPECT_EQ(GlobalSize(d.block), inUse);
        }
        VMFaultReset();
        FSBlockFree(&s_, &d);
        EXPECT_EQ(Get(s_.memInUse), 0u);
    }
}

TEST_F(BlockTest, ReallocRaisesSizeZeroToOneByteAndPassesFailuresOn) {
    HGLOBAL one = GlobalAlloc(GMEM_MOVEABLE, 1);
    // The size the heap gives a 1-byte block is measured, so the test assumes nothing about
    // rounding.
    const uint32_t oneByteBlock = GlobalSize(one);
    GlobalFree(one);

    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 300);
    ASSERT_NE(h, 0u);
    // This block belongs to no descriptor and was never counted, so its size is entered by hand
    // for the reallocation to subtract.
    s_.memInUse = 1000 + GlobalSize(h);
    ASSERT_EQ(FSBlockRealloc(&s_, &h, 0), FSE_OK);
    EXPECT_EQ(GlobalSize(h), oneByteBlock);
    // Reallocating a movable block to 0 bytes can discard it and leave a handle that does not
    // lock, hence the raise to one byte.
    EXPECT_NE(GlobalLock(h), nullptr);
    GlobalUnlock(h);
    EXPECT_EQ(Get(s_.memInUse), 1000 + oneByteBlock);

    FSBindImports(VMFaultTable());
    VMFaultArm(VMF_REALLOC, 1, VME_NOMEM, 0);
    const HGLOBAL before = h;
    EXPECT_EQ(FSBlockRealloc(&s_, &h, 5000), VME_NOMEM);
    EXPECT_EQ(h, before);
    EXPECT_EQ(Get(s_.memInUse), 1000 + oneByteBlock);
    EXPECT_TRUE(gPurges.empty());  // the retry belongs to the callers that want one
    // TearDown frees only the blocks of descriptors, so this handle is freed here.
    GlobalFree(h);
}

// ---- the LRU list ---------------------------------------------------------------------------

enum Op { kAppend, kRemove };

struct LruCase {
    const char* name;
    std::vector<uint16_t> start;  // appended in this order
    Op op;
    uint16_t n;
    std::vector<uint16_t> expect;  // head to tail
};

// The list from head to tail, checked link by link in both directions and against PD_INLRU.
std::vector<uint16_t> Walk(const FSSession& s, const FSPageDesc* pages) {
    std::vector<uint16_t> order;
    uint16_t prev = FS_NO_DESC;
    // A sound list has at most kSlots entries; the size test ends the walk if broken links form a
    // ring.
    for (uint16_t n = s.lruHead; n != FS_NO_DESC && order.size() <= kSlots; n = pages[n].lruNext) {
        EXPECT_EQ(Get(pages[n].lruPrev), prev) << "descriptor " << n;
        order.push_back(n);
        prev = n;
    }
    // prev is the last page visited, or FS_NO_DESC for an empty list, so one check covers both.
    EXPECT_EQ(Get(s.lruTail), prev);
    for (uint16_t n = 0; n < kSlots; ++n) {
        const bool queued = std::find(order.begin(), order.end(), n) != order.end();
        EXPECT_EQ((pages[n].state & PD_INLRU) != 0, queued) << "descriptor " << n;
    }
    return order;
}

// Appending a page already queued moves it: with 1, 2, 3 queued, appending 1 unlinks it, makes 2
// the head and puts 1 behind 3. kSlots is the first number outside the table, and both it and
// FS_NO_DESC must change nothing.
TEST_F(BlockTest, LruAppendAndRemoveKeepTheListLinked) {
    const LruCase cases[] = {
        {"append to empty", {}, kAppend, 3, {3}},
        {"append behind others", {1, 2}, kAppend, 5, {1, 2, 5}},
        {"append of the head moves it to the tail", {1, 2, 3}, kAppend, 1, {2, 3, 1}},
        {"append of a middle page", {1, 2, 3}, kAppend, 2, {1, 3, 2}},
        {"append of the tail", {1, 2, 3}, kAppend, 3, {1, 2, 3}},
        {"remove the head", {1, 2, 3}, kRemove, 1, {2, 3}},
        {"remove a middle page", {1, 2, 3}, kRemove, 2, {1, 3}},
        {"remove the tail", {1, 2, 3}, kRemove, 3, {1, 2}},
        {"remove the only page", {4}, kRemove, 4, {}},
        {"remove a page not queued", {1, 2}, kRemove, 6, {1, 2}},
        {"append of no slot", {1}, kAppend, kSlots, {1}},
        {"remove of no slot", {1}, kRemove, FS_NO_DESC, {1}},
    };
    for (const LruCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the list and clears the links for the next case; no blocks are allocated here,
        // so nothing is lost.
        SetUp();
        for (uint16_t n : c.start) FSLruAppend(&s_, n);
        (c.op == kAppend ? FSLruAppend : FSLruRemove)(&s_, c.n);
        EXPECT_EQ(Walk(s_, pages_), c.expect);
        if (c.expect.empty()) {
            EXPECT_EQ(Get(s_.lruHead), FS_NO_DESC);
        }
        if (c.expect.size() == 1) {
            EXPECT_EQ(Get(pages_[c.expect[0]].lruNext), FS_NO_DESC);
            EXPECT_EQ(Get(pages_[c.expect[0]].lruPrev), FS_NO_DESC);
        }
    }
}

TEST_F(BlockTest, LruDoesNothingWhileThePageTableIsNotLocked) {
    FSLruAppend(&s_, 1);
    FSLruAppend(&s_, 2);
    // The links live in the descriptors, so without the table a call must leave head and tail
    // alone too, or they would no longer match the links.
    s_.pageTableLocked = nullptr;
    FSLruAppend(&s_, 3);
    FSLruRemove(&s_, 1);
    EXPECT_EQ(Get(s_.lruHead), 1u);
    EXPECT_EQ(Get(s_.lruTail), 2u);
    s_.pageTableLocked = pages_;
    EXPECT_EQ(Walk(s_, pages_), (std::vector<uint16_t>{1, 2}));
}

}  // namespace
