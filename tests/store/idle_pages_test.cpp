// idle_pages_test.cpp - a full page table lets go of the data pages that have been idle longest,
// found through the idle list, and still finds an idle page whose index page it was not told.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "store/idle_pages.h"
#include "store/page_cache.h"
#include "support/session_fixture.h"

namespace {

constexpr uint8_t kData = 4;  // 16-byte records, 8 to a page

class IdlePages : public ::testing::Test {
protected:
    vt::TestSession ts{{vt::Class(16, 8)}};
    FSSession* s = ts.s;
    uint16_t parent = FS_NO_SLOT;
    std::vector<uint16_t> kids;

    // An index page of n references to one-record data pages, each attached while the index
    // page is locked, as the record index attaches them.
    void Index(uint16_t n) {
        FSPageRef root{};
        root.pageClass = FS_CLASS_INDEX;
        root.diskCount = n;
        root.slot = FS_NO_SLOT;
        ASSERT_EQ(FSAttachPage(s, &root, &parent), FSE_OK);
        void* at = nullptr;
        ASSERT_EQ(FSLockPage(s, parent, &at), FSE_OK);
        auto* refs = static_cast<FSPageRef*>(at);
        for (uint16_t i = 0; i < n; ++i) {
            refs[i] = FSPageRef{0, kData, 1, 0, FS_NO_SLOT};
            uint16_t child = FS_NO_SLOT;
            ASSERT_EQ(FSAttachPage(s, &refs[i], &child), FSE_OK);
            kids.push_back(child);
        }
        ASSERT_EQ(FSUnlockPage(s, parent, true), FSE_OK);
    }
    bool Resident(uint16_t i) {
        void* at = nullptr;
        EXPECT_EQ(FSLockPage(s, parent, &at), FSE_OK);
        FSPageRef ref{};
        std::memcpy(&ref, static_cast<uint8_t*>(at) + i * sizeof ref, sizeof ref);
        EXPECT_EQ(FSUnlockPage(s, parent, false), FSE_OK);
        return (ref.refFlags & REF_RESIDENT) != 0;
    }
    uint16_t Detach(uint16_t want) {
        EXPECT_EQ(FSLockPageTable(s), FSE_OK);
        const uint16_t freed = FSDetachIdlePages(s, want);
        FSUnlockPageTable(s);
        return freed;
    }
};

TEST_F(IdlePages, TheLeastRecentlyIdleGoFirst) {
    Index(6);
    // Used last to first: kids[5] has been idle longest, then kids[4].
    for (int i = 5; i >= 0; --i) {
        void* at = nullptr;
        ASSERT_EQ(FSLockPage(s, kids[i], &at), FSE_OK);
        ASSERT_EQ(FSUnlockPage(s, kids[i], false), FSE_OK);
    }
    // kids[4] is locked again: not idle, and it keeps its slot.
    void* held = nullptr;
    ASSERT_EQ(FSLockPage(s, kids[4], &held), FSE_OK);
    EXPECT_EQ(Detach(2), 2u);
    EXPECT_FALSE(Resident(5));
    EXPECT_TRUE(Resident(4));
    EXPECT_FALSE(Resident(3));
    for (int i : {0, 1, 2}) EXPECT_TRUE(Resident(i)) << i;
    ASSERT_EQ(FSUnlockPage(s, kids[4], false), FSE_OK);  // idle again, most recently
    EXPECT_EQ(Detach(3), 3u);
    EXPECT_FALSE(Resident(2));
    EXPECT_FALSE(Resident(1));
    EXPECT_FALSE(Resident(0));
    EXPECT_TRUE(Resident(4));
    EXPECT_EQ(Detach(3), 1u);
    EXPECT_FALSE(Resident(4));
    EXPECT_EQ(Detach(3), 0u);
}

// The list's entries grow with the page table: 700 pages pass its first 256 entries and a
// doubling while they are listed, and the links made before each growth still hold.
TEST_F(IdlePages, TheOrderHoldsAsTheListGrows) {
    Index(700);
    EXPECT_EQ(Detach(600), 600u);
    for (int i = 0; i < 700; ++i) EXPECT_EQ(Resident(i), i >= 600) << i;
    EXPECT_EQ(Detach(200), 100u);
    for (int i = 600; i < 700; ++i) EXPECT_FALSE(Resident(i)) << i;
}

TEST_F(IdlePages, APageWhoseIndexPageWasNotNotedIsFoundBySearching) {
    Index(3);
    // The list forgets the parents of two pages (as after an attach it could not place).
    for (int i : {0, 2}) {
        ASSERT_EQ(FSLockPageTable(s), FSE_OK);
        FSIdleForget(s, kids[i]);
        FSIdleNote(s, kids[i]);
        FSUnlockPageTable(s);
    }
    EXPECT_EQ(Detach(4), 3u);
    for (int i : {0, 1, 2}) EXPECT_FALSE(Resident(i)) << i;
    EXPECT_EQ(FSIdleUnplaced(s), 0u) << "a whole search leaves nothing unplaced";
}

}  // namespace
