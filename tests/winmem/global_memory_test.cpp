// Tests of the movable memory blocks: handles, locking, sizes, re-sizing, discarding, the
// discard cap, the fail switch, the pool of idle storage, and several threads at once.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "winmem/winmem.h"
#include "zovir32.h"

namespace {

// With GMEM_MODIFY set, GlobalReAlloc changes the attribute and ignores its size argument, so the
// tests pass 0 or 5000 with this mask alike.
constexpr uint32_t kMakeDiscardable = GMEM_MODIFY | GMEM_DISCARDABLE | GMEM_MOVEABLE;  // 0x0182
constexpr uint64_t kLargeCap = uint64_t{1} << 40;

// Every test starts with the fail switch off and a cap that never discards, and must leave no
// block behind.
class GlobalMemoryTest : public ::testing::Test {
  protected:
    // The caps and the fail switch are global settings, so each is put into a known state here and
    // the values the setters return are kept for TearDown. The idle cap is set to 0 to select its
    // default, which follows the discard cap; the reuse tests need freed storage to stay in the
    // pool.
    void SetUp() override {
        WMFailNthAlloc(0, 0);
        savedCap_ = VMSetDiscardCap(kLargeCap);
        savedIdleCap_ = WMSetPoolIdleCap(0);
        // A baseline rather than an assumed zero, so blocks that were alive before the test are
        // not counted as its leaks.
        liveAtStart_ = WMLiveBlocks();
    }
    // Runs even when an ASSERT ended the test early, so an armed fail switch or a tiny cap cannot
    // reach the next test. Blocks that such a test did not get to free show up in the count below.
    void TearDown() override {
        WMFailNthAlloc(0, 0);
        VMSetDiscardCap(savedCap_);
        WMSetPoolIdleCap(savedIdleCap_);
        EXPECT_EQ(WMLiveBlocks(), liveAtStart_) << "blocks leaked";
    }

    // A movable block of bytes, filled with fill.
    static HGLOBAL Filled(uint32_t bytes, uint8_t fill, uint32_t flags = GMEM_MOVEABLE) {
        // EXPECT is used because ASSERT cannot return from a function with a result, hence the
        // separate null check before memset. Only the requested bytes are filled: for 100 bytes,
        // the last 12 of the 112 reported are left as allocated. The block comes back unlocked, so
        // a discardable one is a discard candidate at once.
        HGLOBAL h = GlobalAlloc(flags, bytes);
        EXPECT_NE(h, 0u);
        void* p = GlobalLock(h);
        EXPECT_NE(p, nullptr);
        if (p != nullptr) memset(p, fill, bytes);
        GlobalUnlock(h);
        return h;
    }

    // The range is half open, and an empty one counts as equal. The resize tests rely on that:
    // shrinking 900 to 10 checks the zeroed part from 10 to 10.
    static bool AllEqual(const void* p, size_t from, size_t to, uint8_t value) {
        const auto* b = static_cast<const uint8_t*>(p);
        return std::all_of(b + from, b + to, [value](uint8_t x) { return x == value; });
    }

    static bool Discarded(HGLOBAL h) { return (GlobalFlags(h) & GMEM_DISCARDED) != 0; }

  private:
    uint64_t savedCap_ = 0;
    uint64_t savedIdleCap_ = 0;
    uint32_t liveAtStart_ = 0;
};

TEST_F(GlobalMemoryTest, AllocLockUnlockFreeRoundTrip) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 100);
    ASSERT_NE(h, 0u);
    // The flags word holds the lock count in its low byte and the discard bits above it. Comparing
    // the whole word therefore checks both: 0 means unlocked with no attribute set, and 1 means
    // one lock and nothing else.
    EXPECT_EQ(GlobalFlags(h), 0u);
    // A movable block has an address to report only while it is locked.
    EXPECT_EQ(WMBlockAddress(h), nullptr);

    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllEqual(p, 0, 100, 0));
    memset(p, 0x5A, 100);
    EXPECT_EQ(GlobalFlags(h), 1u);
    EXPECT_EQ(GlobalLock(h), p);
    EXPECT_EQ(GlobalFlags(h), 2u);
    EXPECT_EQ(WMBlockAddress(h), p);
    EXPECT_EQ(GlobalFlags(h), 2u) << "WMBlockAddress must not change the lock count";

    // GlobalUnlock returns nonzero while locks remain and 0 once the count is 0. From a count of
    // 2, the calls give nonzero, 0 and 0 again.
    EXPECT_NE(GlobalUnlock(h), 0);
    EXPECT_EQ(GlobalUnlock(h), 0);
    EXPECT_EQ(GlobalUnlock(h), 0) << "unlocking an unlocked block keeps the count at 0";
    EXPECT_EQ(GlobalFlags(h), 0u);
    EXPECT_EQ(WMBlockAddress(h), nullptr);

    p = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllEqual(p, 0, 100, 0x5A));
    // GlobalFree returns 0 for success and the handle itself for failure, so 0 is the good result
    // here.
    EXPECT_EQ(GlobalFree(h), 0u) << "a locked block is freed as well";
    EXPECT_EQ(GlobalFlags(h), static_cast<uint32_t>(GMEM_INVALID_HANDLE));
}

TEST_F(GlobalMemoryTest, LockCountBeyond255IsKeptAndReportedAs255) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
    for (int i = 0; i < 300; ++i) ASSERT_NE(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 255u);
    // If the count itself stopped at 255, the 255th unlock (i = 254) would already return 0. All
    // 299 must return nonzero, leaving exactly one lock for the checks below.
    for (int i = 0; i < 299; ++i) ASSERT_NE(GlobalUnlock(h), 0) << i;
    EXPECT_EQ(GlobalFlags(h), 1u);
    EXPECT_EQ(GlobalUnlock(h), 0);
    GlobalFree(h);
}

TEST_F(GlobalMemoryTest, BadAndStaleHandlesAreRefused) {
    HGLOBAL freed = GlobalAlloc(GMEM_MOVEABLE, 32);
    ASSERT_EQ(GlobalFree(freed), 0u);
    // Later blocks may reuse the freed slot; the old handle must stay dead.
    std::vector<HGLOBAL> later;
    // Many allocations make it likely that the freed slot is taken again, which is when a stale
    // handle could be mistaken for a live one.
    for (int i = 0; i < 64; ++i) later.push_back(GlobalAlloc(GMEM_MOVEABLE, 32));
    HGLOBAL live = later.front();

    // The masks show the handle layout: the top 8 bits are the generation and the low 24 bits the
    // slot part. Flipping bit 24 keeps the slot and changes only the generation.
    const HGLOBAL bad[] = {
        0,                                   // no handle
        freed,                               // freed
        live ^ 0x01000000u,                  // right slot, wrong generation
        (live & 0xFF000000u),                // slot part 0
        (live & 0xFF000000u) | 0x00FFFFFFu,  // slot beyond the table
    };
    for (HGLOBAL h : bad) {
        SCOPED_TRACE(h);
        // Makes sure that no entry happens to equal a live handle, since the GlobalFree at the end
        // of the loop would then release a block the test still owns.
        for (HGLOBAL l : later) ASSERT_NE(l, h);
        EXPECT_EQ(GlobalFlags(h), static_cast<uint32_t>(GMEM_INVALID_HANDLE));
        EXPECT_EQ(GlobalLock(h), nullptr);
        EXPECT_EQ(GlobalUnlock(h), 0);
        EXPECT_EQ(GlobalSize(h), 0u);
        // A plain resize and an attribute change are both tried, as each must check the handle for
        // itself.
        EXPECT_EQ(GlobalReAlloc(h, 64, GMEM_MOVEABLE), 0u);
        EXPECT_EQ(GlobalReAlloc(h, 0, kMakeDiscardable), 0u);
        EXPECT_EQ(WMBlockAddress(h), nullptr);
        // A refused free gives back the handle it was passed; for handle 0 that is 0.
        EXPECT_EQ(GlobalFree(h), h);
    }
    EXPECT_EQ(GlobalFlags(live), 0u) << "refusing bad handles leaves live blocks alone";
    for (HGLOBAL l : later) GlobalFree(l);
}

TEST_F(GlobalMemoryTest, SizeIsTheRequestRoundedToTheHeapGranule) {
    struct Case {
        uint32_t request;
        uint32_t size;
    };
    // Sizes go up to the next multiple of 16: 17 gives 32, 100 gives 112 and 65535 gives 65536,
    // while exact multiples such as 4096 stay as they are.
    const Case cases[] = {{1, 16},      {15, 16},     {16, 16},     {17, 32},     {100, 112},
                          {1024, 1024}, {1025, 1040}, {4096, 4096}, {5000, 5008}, {65535, 65536}};
    for (const Case& c : cases) {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, c.request);
        ASSERT_NE(h, 0u) << c.request;
        EXPECT_EQ(GlobalSize(h), c.size) << c.request;
        // The whole heap size is usable.
        auto* p = static_cast<uint8_t*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        memset(p, 1, c.size);
        GlobalUnlock(h);
        GlobalFree(h);
    }
}

TEST_F(GlobalMemoryTest, EmptyAndOversizedRequests) {
    // A request for 0 bytes yields a valid handle without storage, so locking gives null. The
    // flags stay 0, which tells it apart from a discarded block.
    HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);
    ASSERT_NE(empty, 0u);
    EXPECT_EQ(GlobalSize(empty), 0u);
    EXPECT_EQ(GlobalLock(empty), nullptr);
    EXPECT_EQ(GlobalFlags(empty), 0u) << "a failed lock leaves the count alone";
    // Resizing is how an empty block gets storage; the handle stays the same and the new bytes
    // read as zero even without GMEM_ZEROINIT.
    ASSERT_EQ(GlobalReAlloc(empty, 40, GMEM_MOVEABLE), empty);
    auto* p = static_cast<uint8_t*>(GlobalLock(empty));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllEqual(p, 0, 40, 0));
    GlobalUnlock(empty);
    GlobalFree(empty);

    // A heap size above 32 bits cannot be reported, so such requests are refused.
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 0xFFFFFFF1u), 0u);
    // The rounded size would be 0x100000000, one more than 32 bits hold. Rounding in 32-bit
    // arithmetic would wrap instead: 0xFFFFFFFF + 15 is 14, which rounds down to 0 and would look
    // like an empty request.
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 0xFFFFFFFFu), 0u);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 16);
    // A refused resize returns 0 but does not free the block, so the caller still owns the handle
    // with its old size.
    EXPECT_EQ(GlobalReAlloc(h, 0xFFFFFFFFu, GMEM_MOVEABLE), 0u);
    EXPECT_EQ(GlobalSize(h), 16u);
    GlobalFree(h);
}

TEST_F(GlobalMemoryTest, ResizeKeepsContentsAndZeroesNewBytes) {
    struct Case {
        uint32_t from;
        uint32_t to;
    };
    // Within a capacity, across capacities, from the heap to a mapping, within and beyond a
    // mapping's reserve, and shrinking.
    const Case cases[] = {{100, 120},     {100, 900},   {1000, 3000}, {3000, 60000},
                          {5000, 300000}, {60000, 100}, {900, 10},    {300000, 2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        HGLOBAL h = Filled(c.from, 0xC3);
        ASSERT_EQ(GlobalReAlloc(h, c.to, GMEM_MOVEABLE), h);
        EXPECT_EQ(GlobalSize(h), (c.to + 15) / 16 * 16);
        auto* p = static_cast<uint8_t*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        // For 100 to 900, bytes 0 to 99 must keep the fill and 100 to 899 must be zero. That
        // includes the rounding tail at 100 to 111, which lay inside the old block but was never
        // requested.
        uint32_t kept = std::min(c.from, c.to);
        EXPECT_TRUE(AllEqual(p, 0, kept, 0xC3));
        EXPECT_TRUE(AllEqual(p, kept, c.to, 0));
        GlobalUnlock(h);
        GlobalFree(h);
    }
}

TEST_F(GlobalMemoryTest, ShrinkThenGrowShowsNoStaleBytes) {
    // One size small enough for the heap and one large enough for a mapping, as the two kinds of
    // storage are resized differently.
    for (uint32_t size : {200u, 20000u}) {
        SCOPED_TRACE(size);
        HGLOBAL h = Filled(size, 0xEE);
        // After this the bytes from 10 on are no longer part of the block, though the old fill may
        // still lie in its storage. Growing back must show them as zero, so either the shrink or
        // the growth has to clear them.
        ASSERT_EQ(GlobalReAlloc(h, 10, GMEM_MOVEABLE), h);
        ASSERT_EQ(GlobalReAlloc(h, size, GMEM_MOVEABLE), h);
        auto* p = static_cast<uint8_t*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(AllEqual(p, 0, 10, 0xEE));
        EXPECT_TRUE(AllEqual(p, 10, size, 0));
        GlobalUnlock(h);
        GlobalFree(h);
    }
}

TEST_F(GlobalMemoryTest, LockedBlockKeepsItsAddressOrTheResizeFails) {
    struct Case {
        uint32_t from;
        uint32_t to;
        bool mustSucceed;  // growth that the capacity policy guarantees in place
    };
    const Case cases[] = {
        {100, 128, true},     // inside the power-of-two capacity
        {3000, 65535, true},  // a page block growing to the largest page, inside the reserve
        {2000, 500, true},    // shrinking
        {100, 5000, false},   // beyond the capacity of a heap block
        {3000, 1000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        HGLOBAL h = Filled(c.from, 0x77);
        auto* p = static_cast<uint8_t*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        // The block is locked, so a caller may hold p. The resize must succeed without moving the
        // block or be refused; which of the two is left open for rows without mustSucceed.
        HGLOBAL r = GlobalReAlloc(h, c.to, GMEM_MOVEABLE);
        if (c.mustSucceed) {
            EXPECT_EQ(r, h);
        }
        // Checked for both outcomes: neither a successful nor a refused resize may move the block
        // or change its lock count.
        EXPECT_EQ(WMBlockAddress(h), p);
        EXPECT_EQ(GlobalFlags(h), 1u);
        if (r == h) {
            EXPECT_EQ(GlobalSize(h), (c.to + 15) / 16 * 16);
            uint32_t kept = std::min(c.from, c.to);
            EXPECT_TRUE(AllEqual(p, 0, kept, 0x77));
            EXPECT_TRUE(AllEqual(p, kept, c.to, 0));
            memset(p, 0x11, c.to);  // the new size is usable at the old address
        } else {
            // After a refusal nothing has changed: the 100-byte block still reports 112 and holds
            // its fill.
            EXPECT_EQ(r, 0u);
            EXPECT_EQ(GlobalSize(h), (c.from + 15) / 16 * 16);
            EXPECT_TRUE(AllEqual(p, 0, c.from, 0x77));
        }
        GlobalUnlock(h);
        GlobalFree(h);
    }
}

TEST_F(GlobalMemoryTest, ResizeToZeroDiscardsAnUnlockedBlockOnly) {
    HGLOBAL h = Filled(64, 1);
    ASSERT_NE(GlobalLock(h), nullptr);
    // Discarding would take the memory away from under the lock holder, so it is refused with 0.
    EXPECT_EQ(GlobalReAlloc(h, 0, GMEM_MOVEABLE), 0u);
    EXPECT_FALSE(Discarded(h));
    EXPECT_EQ(GlobalSize(h), 64u);
    GlobalUnlock(h);

    // The handle outlives the contents, so success returns h. An explicit resize to 0 works on a
    // block that was never made discardable, which is why the flags show GMEM_DISCARDED alone.
    EXPECT_EQ(GlobalReAlloc(h, 0, GMEM_MOVEABLE), h);
    EXPECT_EQ(GlobalFlags(h), static_cast<uint32_t>(GMEM_DISCARDED));
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalFree(h), 0u);
}

TEST_F(GlobalMemoryTest, ModifyTogglesDiscardableAndIgnoresTheSize) {
    HGLOBAL h = Filled(100, 9);
    // The byte count covers all blocks, so the test compares against its starting value.
    uint64_t before = WMDiscardableBytes();

    // The size of 5000 must have no effect. The discardable total then rises by the rounded 112
    // bytes, not by the 100 requested.
    EXPECT_EQ(GlobalReAlloc(h, 5000, kMakeDiscardable), h);
    EXPECT_EQ(GlobalFlags(h), static_cast<uint32_t>(GMEM_DISCARDABLE));
    EXPECT_EQ(GlobalSize(h), 112u);
    EXPECT_EQ(WMDiscardableBytes(), before + 112);

    // A locked discardable block is no candidate.
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(WMDiscardableBytes(), before);
    EXPECT_TRUE(AllEqual(p, 0, 100, 9));
    GlobalUnlock(h);
    EXPECT_EQ(WMDiscardableBytes(), before + 112);

    // GMEM_MODIFY without GMEM_DISCARDABLE clears the attribute, which also takes the block out of
    // the discardable total.
    EXPECT_EQ(GlobalReAlloc(h, 0, GMEM_MODIFY), h);
    EXPECT_EQ(GlobalFlags(h), 0u);
    EXPECT_EQ(WMDiscardableBytes(), before);
    GlobalFree(h);
    EXPECT_EQ(WMDiscardableBytes(), before);
}

TEST_F(GlobalMemoryTest, DiscardAllTakesOnlyUnlockedDiscardableBlocks) {
    HGLOBAL unlockedDiscardable = Filled(100, 1, GMEM_MOVEABLE | GMEM_DISCARDABLE);
    HGLOBAL lockedDiscardable = Filled(100, 2, GMEM_MOVEABLE | GMEM_DISCARDABLE);
    HGLOBAL plain = Filled(100, 3);
    void* locked = GlobalLock(lockedDiscardable);
    ASSERT_NE(locked, nullptr);

    WMDiscardAll();
    // Discarding keeps the discardable attribute, so both bits are set afterwards.
    EXPECT_EQ(GlobalFlags(unlockedDiscardable),
              static_cast<uint32_t>(GMEM_DISCARDED | GMEM_DISCARDABLE));
    EXPECT_EQ(GlobalLock(unlockedDiscardable), nullptr);
    EXPECT_EQ(GlobalFlags(unlockedDiscardable) & GMEM_LOCKCOUNT, 0u);
    EXPECT_EQ(GlobalSize(unlockedDiscardable), 0u);
    EXPECT_EQ(GlobalFlags(lockedDiscardable), static_cast<uint32_t>(GMEM_DISCARDABLE | 1));
    EXPECT_TRUE(AllEqual(locked, 0, 100, 2));
    EXPECT_EQ(GlobalFlags(plain), 0u);
    // The locked block does not count as long as its lock is held, and the discarded one has no
    // bytes left to count.
    EXPECT_EQ(WMDiscardableBytes(), 0u);

    // Making a discarded block non-discardable does not bring its contents back.
    EXPECT_EQ(GlobalReAlloc(unlockedDiscardable, 0, GMEM_MODIFY), unlockedDiscardable);
    EXPECT_EQ(GlobalFlags(unlockedDiscardable), static_cast<uint32_t>(GMEM_DISCARDED));

    GlobalUnlock(lockedDiscardable);
    // The last unlock makes the block a candidate again, so the second sweep takes it.
    EXPECT_EQ(WMDiscardableBytes(), 112u);
    WMDiscardAll();
    EXPECT_TRUE(Discarded(lockedDiscardable));
    for (HGLOBAL h : {unlockedDiscardable, lockedDiscardable, plain}) EXPECT_EQ(GlobalFree(h), 0u);
}

TEST_F(GlobalMemoryTest, ResizeRevivesADiscardedBlockWithZeroedMemory) {
    HGLOBAL h = Filled(100, 0xAB, GMEM_MOVEABLE | GMEM_DISCARDABLE);
    WMDiscardAll();
    ASSERT_TRUE(Discarded(h));
    // The resize gives the block fresh storage under the same handle: 50 bytes round to 64,
    // GMEM_DISCARDED is cleared and GMEM_DISCARDABLE stays. The block thus counts as discardable
    // again with its new size, and the old 0xAB bytes must not return.
    ASSERT_EQ(GlobalReAlloc(h, 50, GMEM_MOVEABLE), h);
    EXPECT_EQ(GlobalFlags(h), static_cast<uint32_t>(GMEM_DISCARDABLE));
    EXPECT_EQ(GlobalSize(h), 64u);
    EXPECT_EQ(WMDiscardableBytes(), 64u);
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllEqual(p, 0, 50, 0));
    GlobalUnlock(h);
    GlobalFree(h);
}

TEST_F(GlobalMemoryTest, CapDiscardsLeastRecentlyUsedFirst) {
    HGLOBAL a = Filled(100, 1), b = Filled(100, 2), c = Filled(100, 3), d = Filled(100, 4);
    EXPECT_EQ(VMSetDiscardCap(3 * 112), kLargeCap);
    for (HGLOBAL h : {a, b, c}) ASSERT_EQ(GlobalReAlloc(h, 0, kMakeDiscardable), h);
    EXPECT_EQ(WMDiscardableBytes(), 3u * 112);
    ASSERT_NE(GlobalLock(a), nullptr);  // a becomes the most recently used
    GlobalUnlock(a);

    ASSERT_EQ(GlobalReAlloc(d, 0, kMakeDiscardable), d);  // 4 x 112 passes the cap
    EXPECT_TRUE(Discarded(b));
    for (HGLOBAL h : {a, c, d}) EXPECT_FALSE(Discarded(h)) << h;
    EXPECT_EQ(WMDiscardableBytes(), 3u * 112);
    EXPECT_EQ(WMDiscardRoom(), 0u) << "the cache is full";

    // Lowering the cap applies at once, oldest first: c, then a.
    EXPECT_EQ(VMSetDiscardCap(2 * 112), 3u * 112);
    EXPECT_TRUE(Discarded(c));
    EXPECT_FALSE(Discarded(a));
    EXPECT_EQ(VMSetDiscardCap(112), 2u * 112);
    EXPECT_TRUE(Discarded(a));
    EXPECT_FALSE(Discarded(d));
    auto* p = static_cast<uint8_t*>(GlobalLock(d));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllEqual(p, 0, 100, 4));
    GlobalUnlock(d);

    // Growing a queued block counts against the cap too.
    ASSERT_EQ(GlobalReAlloc(d, 200, GMEM_MOVEABLE), d);
    EXPECT_TRUE(Discarded(d));
    EXPECT_EQ(WMDiscardableBytes(), 0u);
    EXPECT_EQ(WMDiscardRoom(), 112u) << "the whole cap";

    // 0 restores the default, an eighth of physical memory.
    EXPECT_EQ(VMSetDiscardCap(0), 112u);
    uint64_t physical = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(VMSetDiscardCap(kLargeCap), physical / 8);
    for (HGLOBAL h : {a, b, c, d}) GlobalFree(h);
}

TEST_F(GlobalMemoryTest, FailSwitchOnceAndPersistent) {
    // Each step is one allocation or re-size; 'M' is a GMEM_MODIFY call, which never counts.
    struct Case {
        uint32_t n;
        int persistent;
        const char* steps;     // A = GlobalAlloc, R = grow with GlobalReAlloc, M = modify
        const char* expected;  // + succeeded, - failed
    };
    // For n = 2 without persistence, AMRA gives ++-+: A is the first counted step, M is not
    // counted, R is the second and fails, and the last A succeeds. With persistence, ARMAR fails
    // every counted step from the second on, while M still works. With n = 0 the switch is off
    // whatever the other argument says.
    const Case cases[] = {
        {1, 0, "AAR", "-++"},     {2, 0, "AMRA", "++-+"}, {2, 0, "ARRA", "+-++"},
        {2, 1, "ARMAR", "+-+--"}, {0, 1, "AR", "++"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << "/" << c.persistent << " " << c.steps);
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 16);
        ASSERT_NE(block, 0u);
        // Armed only after the block exists, so that the setup allocation does not use up a count.
        WMFailNthAlloc(c.n, c.persistent);
        std::vector<HGLOBAL> made;
        std::string got;
        uint32_t size = 16;
        for (const char* s = c.steps; *s; ++s) {
            bool ok = false;
            if (*s == 'A') {
                HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 32);
                ok = h != 0;
                if (ok) made.push_back(h);
            } else if (*s == 'R') {
                ok = GlobalReAlloc(block, size + 2000, GMEM_MOVEABLE) == block;
                if (ok) size += 2000;
                // size follows successful growth only, so this also shows that a failed resize
                // left the block at its former size.
                EXPECT_EQ(GlobalSize(block), (size + 15) / 16 * 16);
            } else {
                ok = GlobalReAlloc(block, 0, kMakeDiscardable) == block;
            }
            got += ok ? '+' : '-';
        }
        EXPECT_EQ(got, c.expected);
        // Switched off before the next round, whose setup allocation would otherwise fail after a
        // persistent case.
        WMFailNthAlloc(0, 0);
        for (HGLOBAL h : made) GlobalFree(h);
        GlobalFree(block);
    }
}

size_t RoundUpForTest(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

// Resident pages of [p, p + n), counting an unmapped range as not resident.
size_t ResidentPages(const void* p, size_t n) {
    // mincore needs a page-aligned start, so p has to be the beginning of a mapping. It writes one
    // byte per page and only the lowest bit means resident. ENOMEM reports an unmapped range;
    // another error fails the test.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((n + page - 1) / page);
    if (mincore(const_cast<void*>(p), n, in.data()) != 0) {
        EXPECT_EQ(errno, ENOMEM);
        return 0;
    }
    return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char b) {
        return (b & 1) != 0;
    }));
}

TEST_F(GlobalMemoryTest, ReusedStorageShowsNoFormerBytes) {
    // A former block filled to its last visible byte; the next block of the same size class gets
    // its storage back (most recently pooled first) and must read as zero however it is made:
    // a new block, a discarded block brought back, or a small request grown in place.
    struct Case {
        const char* how;
        uint32_t former;
        uint32_t next;
        uint32_t grownTo;  // 0: not grown
    };
    const Case cases[] = {
        {"alloc", 61440, 61440, 0},   {"alloc", 65536, 2000, 0},  {"alloc", 100000, 70000, 0},
        {"revive", 61440, 16000, 0},  {"grow", 65536, 1100, 65535}, {"grow", 61440, 100, 0},
        {"grow", 100000, 66000, 131072},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.how << " " << c.former << " -> " << c.next);
        // Discardable, so that one block serves both ways of giving storage back: WMDiscardAll for
        // the revive row and GlobalFree for the others.
        HGLOBAL former = Filled(c.former, 0xA5, GMEM_MOVEABLE | GMEM_DISCARDABLE);
        void* where = GlobalLock(former);
        ASSERT_NE(where, nullptr);
        memset(where, 0xA5, GlobalSize(former));
        GlobalUnlock(former);
        HGLOBAL h = 0;
        if (strcmp(c.how, "revive") == 0) {
            HGLOBAL victim = former;
            // Discarding returns the storage to the pool while the handle lives on. The resize
            // then has to take that same storage back and clear it.
            WMDiscardAll();
            ASSERT_TRUE(Discarded(victim));
            ASSERT_EQ(GlobalReAlloc(victim, c.next, GMEM_MOVEABLE), victim);
            h = victim;
        } else {
            GlobalFree(former);
            h = GlobalAlloc(GMEM_MOVEABLE, c.next);
        }
        ASSERT_NE(h, 0u);
        auto* p = static_cast<uint8_t*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        // Requests of up to 1024 bytes do not use the pooled storage, so the row with 100 bytes is
        // checked for zeroes only, not for its address.
        if (c.next > 1024) {
            EXPECT_EQ(p, where) << "the pooled storage was not reused";
        }
        // Checks up to GlobalSize rather than the request, so former bytes in the rounding tail
        // are found too.
        EXPECT_TRUE(AllEqual(p, 0, GlobalSize(h), 0));
        memset(p, 0x3C, c.next);
        if (c.grownTo != 0) {
            // The block is still locked, so p stays valid and the growth has to happen in place.
            // For 1100 to 65535, everything from byte 1100 up to the rounded 65536 must be zero,
            // although the former user had filled all of it.
            ASSERT_EQ(GlobalReAlloc(h, c.grownTo, GMEM_MOVEABLE), h) << "in place, locked";
            EXPECT_TRUE(AllEqual(p, 0, c.next, 0x3C));
            EXPECT_TRUE(AllEqual(p, c.next, GlobalSize(h), 0));
        } else {
            // Shrinking to a few bytes and growing back shows no bytes of either user.
            ASSERT_EQ(GlobalReAlloc(h, 8, GMEM_MOVEABLE), h);
            ASSERT_EQ(GlobalReAlloc(h, c.next, GMEM_MOVEABLE), h);
            EXPECT_TRUE(AllEqual(p, 0, 8, 0x3C));
            EXPECT_TRUE(AllEqual(p, 8, GlobalSize(h), 0));
        }
        GlobalUnlock(h);
        GlobalFree(h);
    }
}

TEST_F(GlobalMemoryTest, LockedPooledBlockGrowsInsideItsCapacityOnly) {
    // A page block's storage holds the largest page; a locked block cannot grow past it, an
    // unlocked one moves with its contents into storage of a larger class.
    HGLOBAL h = Filled(3000, 0x42);
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(GlobalReAlloc(h, 65536, GMEM_MOVEABLE), h);
    EXPECT_TRUE(AllEqual(p, 0, 3000, 0x42));
    EXPECT_TRUE(AllEqual(p, 3000, 65536, 0));
    memset(p, 0x43, 65536);
    // One byte past the capacity would need other storage, which a locked block cannot move to.
    EXPECT_EQ(GlobalReAlloc(h, 65537, GMEM_MOVEABLE), 0u);
    EXPECT_EQ(GlobalSize(h), 65536u);
    EXPECT_EQ(WMBlockAddress(h), p);
    GlobalUnlock(h);

    ASSERT_EQ(GlobalReAlloc(h, 200000, GMEM_MOVEABLE), h);
    // The block may have moved once it was unlocked, so p must not be used from here on; the new
    // lock gives the current address.
    auto* q = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(AllEqual(q, 0, 65536, 0x43));
    EXPECT_TRUE(AllEqual(q, 65536, 200000, 0));
    GlobalUnlock(h);
    GlobalFree(h);
}

TEST_F(GlobalMemoryTest, IdleMemoryIsBoundedAndHandedBack) {
    // By default the idle cap follows the discard cap: a quarter of it, at least 1 MiB.
    constexpr uint64_t kIdleCap = 1u << 20;
    constexpr int kBlocks = 96;  // 6 MiB of touched page blocks: several times the cap
    constexpr uint32_t kBytes = 61440;
    // Gives an idle cap of 1 MiB, as SetUp left the idle cap at its default. The 48 discardable
    // blocks come to 2,949,120 bytes, below this 4 MiB discard cap, so they all last until
    // WMDiscardAll.
    VMSetDiscardCap(4 * kIdleCap);
    EXPECT_LE(WMPoolIdleBytes(), kIdleCap);
    std::vector<HGLOBAL> blocks;
    // Addresses kept after unlocking and freeing. They are only handed to mincore and never read
    // through.
    std::vector<void*> where;
    for (int i = 0; i < kBlocks; ++i) {
        // Half of them discardable, to be discarded rather than freed.
        const uint32_t flags = i % 2 ? GMEM_MOVEABLE | GMEM_DISCARDABLE : GMEM_MOVEABLE;
        blocks.push_back(Filled(kBytes, 0x99, flags));
        where.push_back(GlobalLock(blocks.back()));
        GlobalUnlock(blocks.back());
    }
    WMDiscardAll();
    // Half of these handles have lost their storage already and the other half give it up here.
    // The bound is checked after each free, so the pool may not pass it even for a moment between
    // calls.
    for (HGLOBAL h : blocks) {
        GlobalFree(h);
        ASSERT_LE(WMPoolIdleBytes(), kIdleCap);
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t resident = 0;
    for (void* p : where) resident += ResidentPages(p, kBytes);
    EXPECT_LE(resident * page, kIdleCap) << "the system did not get the idle storage back";

    // Lowering the cap hands back at once; what is handed out afterwards still reads as zero.
    WMSetPoolIdleCap(page);
    // A cap of one page is less than the storage of any of these blocks, so none of it can stay
    // idle.
    EXPECT_EQ(WMPoolIdleBytes(), 0u);
    for (void* p : where) EXPECT_EQ(ResidentPages(p, kBytes), 0u);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, kBytes);
    auto* q = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(AllEqual(q, 0, kBytes, 0));
    GlobalUnlock(h);
    GlobalFree(h);
}

TEST_F(GlobalMemoryTest, FreesInAKeepWindowStayForLaterBlocksUntilTheNextWindow) {
    // The idle cap is 1 MiB (a quarter of the discard cap). A closing session's 48 page blocks
    // (2.8 MiB) are freed inside a window and stay resident; the blocks that follow take them
    // back zeroed, and what they take is no longer kept, so frees outside a window are bounded
    // by the idle cap again. The next window hands back what no block took.
    constexpr uint64_t kCap = 4u << 20;
    constexpr uint64_t kIdleCap = kCap / 4;
    constexpr uint32_t kBytes = 61440;  // 15 pages of 4 KiB, touched in full
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uint64_t each = RoundUpForTest(kBytes, page);
    VMSetDiscardCap(kCap);
    WMSetPoolIdleCap(page);  // an empty pool, so that every touched mark below is this test's
    WMSetPoolIdleCap(0);
    auto make = [&](int n, std::vector<HGLOBAL>* blocks, std::vector<void*>* where) {
        for (int i = 0; i < n; ++i) {
            blocks->push_back(Filled(kBytes, 0x77));
            where->push_back(GlobalLock(blocks->back()));
            GlobalUnlock(blocks->back());
        }
    };
    auto residentBytes = [&](const std::vector<void*>& where) {
        size_t pages = 0;
        for (void* p : where) pages += ResidentPages(p, kBytes);
        return pages * page;
    };
    std::vector<HGLOBAL> blocks;
    std::vector<void*> where;
    make(48, &blocks, &where);
    WMKeepIdle(1);
    for (HGLOBAL h : blocks) GlobalFree(h);
    WMKeepIdle(0);
    EXPECT_EQ(WMPoolIdleBytes(), 48 * each) << "the window kept all it freed";
    EXPECT_EQ(residentBytes(where), 48 * each);

    // Later blocks take the kept storage and read as zero, not as the blocks freed before.
    std::vector<HGLOBAL> later;
    std::vector<void*> laterWhere;
    for (int i = 0; i < 48; ++i) {
        later.push_back(GlobalAlloc(GMEM_MOVEABLE, kBytes));
        auto* p = static_cast<uint8_t*>(GlobalLock(later.back()));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(AllEqual(p, 0, kBytes, 0)) << "block " << i << " shows freed bytes";
        EXPECT_NE(std::find(where.begin(), where.end(), p), where.end())
            << "block " << i << " did not take kept storage";
        memset(p, 0x55, kBytes);
        laterWhere.push_back(p);
        GlobalUnlock(later.back());
    }
    EXPECT_EQ(WMPoolIdleBytes(), 0u);
    // What they took is theirs now: freed in their work, outside a window, it is bounded as any
    // free is.
    for (HGLOBAL h : later) {
        GlobalFree(h);
        ASSERT_LE(WMPoolIdleBytes(), kIdleCap);
    }
    EXPECT_LE(residentBytes(laterWhere), kIdleCap);

    // The next window hands back at its start what no block took since the last one.
    std::vector<HGLOBAL> second;
    std::vector<void*> secondWhere;
    make(48, &second, &secondWhere);
    WMKeepIdle(1);
    for (HGLOBAL h : second) GlobalFree(h);
    WMKeepIdle(0);
    std::vector<HGLOBAL> few;
    std::vector<void*> fewWhere;
    make(16, &few, &fewWhere);
    EXPECT_EQ(WMPoolIdleBytes(), 32 * each);
    WMKeepIdle(1);
    EXPECT_EQ(WMPoolIdleBytes(), 0u);
    EXPECT_EQ(residentBytes(secondWhere), 16 * each) << "only the blocks still live are resident";
    WMKeepIdle(0);
    for (HGLOBAL h : few) GlobalFree(h);
}

TEST_F(GlobalMemoryTest, AKeepWindowLeavesTheCachedBlocksTheirShareOfTheDiscardCap) {
    // Inside a window the pool keeps at most what the discard cap leaves beside the unlocked
    // discardable blocks of live sessions (1.4 MiB of the 4 MiB here), so that neither the cache
    // nor what a close keeps takes the other's room. VMSetDiscardCap hands back what a window
    // kept at once, nested windows count as one, and an end without a begin does nothing.
    constexpr uint64_t kCap = 4u << 20;
    constexpr uint32_t kBytes = 61440;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    VMSetDiscardCap(kCap);
    WMSetPoolIdleCap(page);
    WMSetPoolIdleCap(0);
    std::vector<HGLOBAL> cached;
    for (int i = 0; i < 24; ++i)
        cached.push_back(Filled(kBytes, 0x31, GMEM_MOVEABLE | GMEM_DISCARDABLE));
    const uint64_t lru = WMDiscardableBytes();
    ASSERT_GE(lru, 24u * kBytes);
    std::vector<HGLOBAL> closing;
    for (int i = 0; i < 80; ++i) closing.push_back(Filled(kBytes, 0x32));  // 4.7 MiB
    WMKeepIdle(1);
    WMKeepIdle(1);
    for (HGLOBAL h : closing) {
        GlobalFree(h);
        ASSERT_LE(WMPoolIdleBytes(), kCap - lru);
    }
    WMKeepIdle(0);
    EXPECT_GT(WMPoolIdleBytes(), kCap / 4) << "the inner end closed the window";
    WMKeepIdle(0);
    WMKeepIdle(0);  // an end without a begin does nothing
    for (HGLOBAL h : cached) EXPECT_FALSE(Discarded(h)) << "the window took the cache's room";
    EXPECT_GT(WMPoolIdleBytes(), kCap / 4) << "the window kept nothing";
    VMSetDiscardCap(kCap);
    EXPECT_LE(WMPoolIdleBytes(), kCap / 4);
    for (HGLOBAL h : cached) GlobalFree(h);
}

TEST_F(GlobalMemoryTest, ReusedStorageKeepsLittleMoreThanTheRequestResident) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    HGLOBAL former = Filled(61440, 0x5E);
    GlobalFree(former);
    HGLOBAL h = Filled(2000, 0x11);  // on the storage just freed, touched to 61,440 bytes
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    // With 4 KiB pages the limit is 8192 bytes, or two pages, whereas the former block had touched
    // 15. Reuse must therefore hand the pages beyond the request back to the system instead of
    // clearing them in place.
    EXPECT_LE(ResidentPages(p, 61440) * page, 2 * RoundUpForTest(2000, page));
    EXPECT_TRUE(AllEqual(p, 0, 2000, 0x11));
    // Growing again inside the capacity shows zeroes, not the former block's bytes.
    ASSERT_EQ(GlobalReAlloc(h, 61440, GMEM_MOVEABLE), h);
    EXPECT_TRUE(AllEqual(p, 2000, 61440, 0));
    GlobalUnlock(h);
    GlobalFree(h);
}

#if defined(__SANITIZE_ADDRESS__)
#define WM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro and Clang with __has_feature. The test is nested
// because a preprocessor without __has_feature could not parse the call in the same condition.
#define WM_TEST_ASAN 1
#endif
#endif
#ifdef WM_TEST_ASAN
TEST_F(GlobalMemoryTest, UseOfPooledStorageIsReportedUnderAddressSanitizer) {
    HGLOBAL h = Filled(20000, 1);
    // volatile keeps the compiler from dropping the write, whose result is never read.
    auto* p = static_cast<volatile uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    GlobalFree(h);
    // The write runs in a child process, so the abort does not end the test run. The expected text
    // is the report for memory poisoned by hand: the pool keeps the storage mapped but marks it as
    // off limits.
    EXPECT_DEATH(p[100] = 2, "use-after-poison");
}
#endif

TEST_F(GlobalMemoryTest, ThreadsUseBlocksAtOnce) {
    VMSetDiscardCap(64 * 1024);  // small, so that discarding runs alongside
    constexpr int kThreads = 8;
    constexpr int kRounds = 1500;
    // Threads only count what went wrong, and the main thread checks the total after joining them.
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &faults] {
            // Each thread gets its own fixed seed, so its sequence of sizes and choices is the
            // same in every run, though the interleaving is not.
            uint32_t seed = 2654435761u * uint32_t(t + 1);
            auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
            // Values 1 to 8: distinct per thread and never 0, so neither another thread's bytes
            // nor cleared memory can pass for the own fill.
            const auto fill = static_cast<uint8_t>(t + 1);
            std::vector<HGLOBAL> held;
            for (int r = 0; r < kRounds; ++r) {
                uint32_t size = 1 + next() % 6000;
                HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
                if (h == 0) {
                    ++faults;
                    continue;
                }
                auto* p = static_cast<uint8_t*>(GlobalLock(h));
                if (p == nullptr) {
                    ++faults;
                    GlobalFree(h);
                    continue;
                }
                memset(p, fill, size);
                uint32_t grown = size + next() % 3000;
                // The block is locked, so p stays valid whether this succeeds or not. A refusal is
                // no fault; size then keeps its old value and the check below covers the old
                // range.
                if (GlobalReAlloc(h, grown, GMEM_MOVEABLE) == h) {
                    memset(p + size, fill, grown - size);
                    size = grown;
                }
                if (!AllEqual(p, 0, size, fill)) ++faults;
                GlobalUnlock(h);
                if (next() % 2) {
                    // Left discardable: the block may vanish, but never show others' bytes.
                    GlobalReAlloc(h, 0, kMakeDiscardable);
                    held.push_back(h);
                } else {
                    GlobalFree(h);
                }
                if (held.size() > 16) {
                    HGLOBAL old = held.front();
                    held.erase(held.begin());
                    // Locking and testing the result is the only sound order: a successful lock
                    // pins the block, while a check made beforehand could be outdated by another
                    // thread's discard. A null result is acceptable only if the block was
                    // discarded, and it stays discarded because no other thread resizes it.
                    if (auto* q = static_cast<uint8_t*>(GlobalLock(old))) {
                        if (q[0] != fill) ++faults;
                        GlobalUnlock(old);
                    } else if (!Discarded(old)) {
                        ++faults;
                    }
                    if (GlobalFree(old) != 0) ++faults;
                }
            }
            for (HGLOBAL h : held) GlobalFree(h);
        });
    }
    // The threads hold a reference to faults, so they must all end before it is read and goes out
    // of scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(faults.load(), 0);
}

TEST_F(GlobalMemoryTest, ThreadsShareThePoolWhileItIsHandedBack) {
    // Page blocks and larger ones go round the pool between threads while a small idle cap
    // makes it hand everything back again and again: every new block reads as zero and keeps
    // its owner's bytes.
    WMSetPoolIdleCap(512u << 10);
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &faults] {
            uint32_t seed = 40503u * uint32_t(t + 7);
            auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
            const auto fill = static_cast<uint8_t>(0x80 + t);
            std::vector<HGLOBAL> held;
            for (int r = 0; r < kRounds; ++r) {
                // About one in eight sizes lies between 65537 and 165536, the others between 1025
                // and 65535. All are above 1024, so every block takes part in the pool.
                uint32_t size = next() % 8 == 0 ? 65537 + next() % 100000 : 1025 + next() % 64511;
                HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
                auto* p = static_cast<uint8_t*>(h != 0 ? GlobalLock(h) : nullptr);
                if (p == nullptr) {
                    ++faults;
                    if (h != 0) GlobalFree(h);
                    continue;
                }
                // Run before the fill: a nonzero byte here would be left over from a former owner,
                // possibly in another thread.
                if (!AllEqual(p, 0, GlobalSize(h), 0)) ++faults;
                memset(p, fill, size);
                GlobalUnlock(h);
                held.push_back(h);
                // held cannot be empty, as a block was just added, so the modulo below is valid.
                // Picking at random returns storage in a different order from that in which it was
                // taken.
                if (held.size() > 6 || next() % 3 == 0) {
                    HGLOBAL old = held[next() % held.size()];
                    held.erase(std::find(held.begin(), held.end(), old));
                    auto* q = static_cast<uint8_t*>(GlobalLock(old));
                    // These blocks are not discardable, so a null lock is a fault here. The middle
                    // byte always lies in the filled part: for 1025 bytes the size is 1040 and the
                    // index 520.
                    if (q == nullptr || q[0] != fill || q[GlobalSize(old) / 2] != fill) ++faults;
                    GlobalUnlock(old);
                    GlobalFree(old);
                }
            }
            for (HGLOBAL h : held) GlobalFree(h);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(faults.load(), 0);
    // With every block freed, whatever is still idle must fit the cap set at the start.
    EXPECT_LE(WMPoolIdleBytes(), 512u << 10);
}

// A block that shrinks keeps the pages it touched while they are at most twice its new size, so
// a page block that loses records and gains them again neither gives its memory back nor faults
// it in anew; below half of what it touched the rest goes back to the system. Either way growing
// again shows zeroes.
TEST_F(GlobalMemoryTest, ShrinkingKeepsAtMostTwiceTheNewSizeResident) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Case {
        uint32_t from;
        uint32_t to;
        bool kept;  // every page touched stays resident
    };
    const Case cases[] = {
        {20480, 10240, true},  // a page split in two halves
        {20480, 10300, true},
        {40960, 12288, false},
        {61440, 2000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        // The pool handed back first, so that the block touches exactly what it asks for.
        WMSetPoolIdleCap(WMSetPoolIdleCap(1));
        HGLOBAL h = Filled(c.from, 0x3C);
        auto* p = static_cast<uint8_t*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        const size_t touched = ResidentPages(p, c.from);
        ASSERT_EQ(touched * page, RoundUpForTest(c.from, page));
        ASSERT_EQ(GlobalReAlloc(h, c.to, GMEM_MOVEABLE), h);  // locked: shrinks in place
        const size_t resident = ResidentPages(p, c.from);
        if (c.kept) {
            EXPECT_EQ(resident, touched);
        } else {
            EXPECT_EQ(resident * page, RoundUpForTest(c.to, page));
        }
        EXPECT_TRUE(AllEqual(p, 0, c.to, 0x3C));
        ASSERT_EQ(GlobalReAlloc(h, c.from, GMEM_MOVEABLE), h);
        EXPECT_TRUE(AllEqual(p, c.to, c.from, 0));
        GlobalUnlock(h);
        GlobalFree(h);
    }
}

}  // namespace
