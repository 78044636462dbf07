// index_lock_test.cpp - locking chunks of records and moving between them.
#include "lock/index_lock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "base/block_memory.h"
#include "store/page_cache.h"
#include "support/session_fixture.h"
#include "table/lock_chain.h"
#include "table/master_table.h"
#include "table/record_index.h"

namespace {

constexpr uint8_t kPaged = 4;  // 8-byte records, 4 a page
constexpr uint8_t kFlat = 5;   // 8-byte records, 64 a page
constexpr uint16_t kSize = 8;

// Test fixture over one session with a paged and a flat class. Table() fills records through the
// index and page calls, not through a lock, so the tests start from known contents without relying
// on the lock calls they examine. Out() checks a lock out and remembers it for TearDown. Members
// initialise in declaration order, so t must stay ahead of s and h, which copy from it.
struct Chunks : ::testing::Test {
    vt::TestSession t{{vt::Class(kSize, 4), vt::Class(kSize, 64)}};
    FSSession* s = t.s;  // the record
    FSSession* h = t.h;  // its handle

    // A table of n records, each tagged with its RIX in its first four bytes.
    uint16_t Table(uint8_t cls, uint32_t n) {
        uint16_t tid = FS_NO_TID;
        EXPECT_EQ(FSMakeTable(h, cls, &tid), FSE_OK);
        // An empty table keeps the state FSMakeTable gave it; no root page is attached.
        if (n == 0) return tid;
        FSTableDesc* d = nullptr;
        uint16_t master = 0;
        EXPECT_EQ(FSFindTableDesc(s, tid, &d, &master), FSE_OK);
        uint16_t root = 0;
        EXPECT_EQ(FSAttachPage(s, &d->rootRef, &root), FSE_OK);
        uint32_t isIndex = 0;
        // Inserts all n records at RIX 0 in one call. isIndex reports whether the root now holds
        // an index instead of the records themselves.
        EXPECT_EQ(FSIndexInsert(s, root, cls, 0, n, 0, &isIndex), FSE_OK);
        // The descriptor must agree with the root page. Without this flag a check-out would take
        // the index root for records and give FSE_NOTDOC, as InconsistentTablesAreRefusedAtLoad
        // shows.
        if (isIndex) d->descFlags |= TD_INDEXED;
        FSRefreshLocks(s, d);
        // Released as changed because the descriptor was edited; d points into this page and is
        // not used after this.
        EXPECT_EQ(FSUnlockPage(s, master, true), FSE_OK);
        for (uint32_t rix = 0; rix < n; ++rix) {
            uint16_t page = 0;
            uint32_t first = 0;
            EXPECT_EQ(FSIndexLocate(s, root, cls, rix, &page, &first, nullptr, nullptr), FSE_OK);
            void* at = nullptr;
            EXPECT_EQ(FSLockPage(s, page, &at), FSE_OK);
            // first is the RIX of the page's first record, so the offset is counted within the
            // page: with first = 4, RIX 6 is written at byte 16. Only four of the eight bytes are
            // set.
            std::memcpy(static_cast<uint8_t*>(at) + (rix - first) * kSize, &rix, sizeof rix);
            EXPECT_EQ(FSUnlockPage(s, page, true), FSE_OK);
        }
        return tid;
    }
    vt::LockRef Out(uint16_t tid, int32_t mode = 1) {
        vt::LockRef l = nullptr;
        EXPECT_EQ(FSCheckOut(h, tid, mode, &l.handle), FSE_OK);
        // Kept so TearDown can check it in; a test never checks in its own locks.
        locks.push_back(l);
        return l;
    }
    // Runs before the fixture's members are destroyed, so the locks are given back while the
    // session is still open.
    void TearDown() override {
        for (vt::LockRef l : locks) FSCheckIn(l);
    }

    FSPageDesc Page(uint16_t slot) { return vt::PageDesc(s, slot); }
    uint8_t Locks(uint16_t slot) { return Page(slot).lockCount; }

    // Reads the RIX that Table() stored. A null record gives 0xFFFFFFFF, which matches no tag in
    // these tables, so a failed lock shows up as a mismatch instead of a crash.
    static uint32_t Tag(const void* record) {
        uint32_t v = 0xFFFFFFFF;
        if (record) std::memcpy(&v, record, sizeof v);
        return v;
    }
    // chunkEnd is one past the last record: a chunk of 32 bytes counts as 4 records.
    static uint32_t ChunkRecords(vt::LockRef l) {
        return static_cast<uint32_t>(static_cast<uint8_t*>(l->chunkEnd) -
                                     static_cast<uint8_t*>(l->chunkStart)) /
               kSize;
    }
    static bool Idle(vt::LockRef l) {
        return !(l->flags & FSL_HELD) && !l->chunkStart && !l->current && !l->chunkEnd;
    }

    std::vector<vt::LockRef> locks;
};

TEST_F(Chunks, LastRecordAndRangeErrors) {
    vt::LockRef l = Out(Table(kPaged, 10));
    void* current = nullptr;
    void* end = nullptr;
    EXPECT_EQ(FSIxLock(l, FS_LAST_RIX, &current, &end), FSE_OK);
    EXPECT_EQ(Tag(current), 9u);
    EXPECT_EQ(end, l->chunkEnd);
    EXPECT_EQ(FSxGetCurrent(l), 9);

    // RIX = recordCount: refused, and the held chunk stays as it was.
    const uint8_t before = Locks(l->chunkPage);
    // Both outputs start non-null, so a null afterwards proves the call stored it.
    current = end = reinterpret_cast<void*>(1);
    EXPECT_EQ(FSIxLock(l, 10, &current, &end), FSE_RANGE);
    EXPECT_EQ(end, nullptr);
    EXPECT_EQ(Tag(current), 9u) << "the current output is the old current";
    EXPECT_TRUE(l->flags & FSL_HELD);
    EXPECT_EQ(Locks(l->chunkPage), before);
    // 0xFFFFFFFF is treated as an ordinary RIX out of range; the last record is asked for with
    // FS_LAST_RIX.
    EXPECT_EQ(FSIxOldLock(l, 0xFFFFFFFF, &end), nullptr);
    EXPECT_EQ(FSError(l), FSE_RANGE);

    vt::LockRef empty = Out(Table(kPaged, 0));
    current = end = reinterpret_cast<void*>(1);
    EXPECT_EQ(FSIxLock(empty, FS_LAST_RIX, &current, &end), FSE_RANGE);
    EXPECT_EQ(current, nullptr);
    EXPECT_EQ(end, nullptr);
    // A leftover status that is not FSE_OK, so the check below proves the quiet call set it.
    empty->status = 0x1234;
    EXPECT_EQ(FSIxLockQuiet(empty, 0), nullptr);
    EXPECT_EQ(FSError(empty), FSE_OK) << "an empty table is no error for the quiet form";
    EXPECT_TRUE(Idle(empty));
}

TEST_F(Chunks, RelockInsideTheChunkTouchesNoPage) {
    vt::LockRef l = Out(Table(kPaged, 10));
    void* end = nullptr;
    auto* r0 = static_cast<uint8_t*>(FSIxOldLock(l, 0, &end));
    ASSERT_NE(r0, nullptr);
    // RIX 1 must share the chunk with RIX 0, or the relock below would rightly move to another
    // page.
    ASSERT_GE(ChunkRecords(l), 2u);
    const uint16_t page = l->chunkPage;
    EXPECT_EQ(Locks(page), 1);

    void* current = nullptr;
    EXPECT_EQ(FSIxLock(l, 1, &current, nullptr), FSE_OK);
    EXPECT_EQ(current, r0 + kSize);
    EXPECT_EQ(Tag(current), 1u);
    EXPECT_EQ(Locks(page), 1) << "no second page lock for a RIX in the held chunk";
    EXPECT_EQ(l->chunkStart, r0);

    // A RIX in another chunk releases the first page.
    EXPECT_EQ(Tag(FSIxLockQuiet(l, 9)), 9u);
    EXPECT_NE(l->chunkPage, page);
    EXPECT_EQ(Locks(page), 0);
    EXPECT_EQ(Locks(l->chunkPage), 1);
    FSUnlock(l);
    EXPECT_TRUE(Idle(l));
    // With no chunk held, the first RIX is set to a value no record has, not left at the old
    // chunk's start.
    EXPECT_EQ(l->chunkFirstRix, 0xFFFFFFFFu);
}

TEST_F(Chunks, StepsAcrossChunksAndOffBothEnds) {
    vt::LockRef l = Out(Table(kPaged, 10));
    ASSERT_NE(FSIxLockQuiet(l, 0), nullptr);
    // The chunk length is measured, not assumed to be 4, since how the insert spreads records over
    // pages is not this test's concern. If it is 4, the steps below go from RIX 3 to RIX 4 and
    // back.
    const uint32_t firstChunk = ChunkRecords(l);
    ASSERT_LT(firstChunk, 10u);
    const uint16_t page = l->chunkPage;

    // From the last record of a chunk to the first of the next.
    ASSERT_NE(FSIxLockQuiet(l, firstChunk - 1), nullptr);
    void* next = FSLockNext(l);
    EXPECT_EQ(Tag(next), firstChunk);
    EXPECT_EQ(next, l->chunkStart);
    EXPECT_EQ(l->chunkFirstRix, firstChunk);
    EXPECT_EQ(Locks(page), 0);

    // ... and back.
    void* prev = FSLockPrev(l);
    EXPECT_EQ(Tag(prev), firstChunk - 1);
    EXPECT_EQ(l->chunkPage, page);

    // Off the end: null, status 0, nothing held.
    ASSERT_NE(FSIxLockQuiet(l, FS_LAST_RIX), nullptr);
    const uint16_t lastPage = l->chunkPage;
    EXPECT_EQ(FSLockNext(l), nullptr);
    EXPECT_EQ(FSError(l), FSE_OK);
    EXPECT_TRUE(Idle(l));
    EXPECT_EQ(Locks(lastPage), 0);

    // Off the start likewise.
    ASSERT_NE(FSIxLockQuiet(l, 0), nullptr);
    EXPECT_EQ(FSLockPrev(l), nullptr);
    EXPECT_EQ(FSError(l), FSE_OK);
    EXPECT_TRUE(Idle(l));
    EXPECT_EQ(Locks(page), 0);
}

TEST_F(Chunks, FlatTableIsOneChunk) {
    vt::LockRef l = Out(Table(kFlat, 10));
    // Ten records fit in a 64-record page, so the root holds them directly and no index exists.
    ASSERT_TRUE(l->flags & FSL_FLAT);
    void* end = nullptr;
    ASSERT_NE(FSIxOldLock(l, 3, &end), nullptr);
    EXPECT_EQ(ChunkRecords(l), 10u);
    EXPECT_EQ(l->chunkPage, l->rootPage);
    l->current = l->chunkEnd;  // a walk steps past the last record, then asks for the next chunk
    EXPECT_EQ(FSINextChunk(l), nullptr);
    EXPECT_EQ(FSError(l), FSE_OK);
    EXPECT_TRUE(Idle(l));
    // Running off the end released the chunk, so it must be locked again before trying the other
    // direction. current is at RIX 3 here, yet there is still no earlier chunk: the call moves by
    // chunk, not by record.
    ASSERT_NE(FSIxOldLock(l, 3, &end), nullptr);
    EXPECT_EQ(FSIPrevChunk(l), nullptr);
    EXPECT_EQ(FSError(l), FSE_OK);
    EXPECT_TRUE(Idle(l));
}

TEST_F(Chunks, NavigationWithoutAChunk) {
    vt::LockRef l = Out(Table(kPaged, 10));
    const struct {
        const char* what;
        std::function<bool(FSLock*)> call;  // true when the result is the failure value
    } cases[] = {
        {"FSINextChunk", [](vt::LockRef x) { return FSINextChunk(x) == nullptr; }},
        {"FSIPrevChunk", [](vt::LockRef x) { return FSIPrevChunk(x) == nullptr; }},
        {"FSLockNext", [](vt::LockRef x) { return FSLockNext(x) == nullptr; }},
        {"FSLockPrev", [](vt::LockRef x) { return FSLockPrev(x) == nullptr; }},
        {"FSxGetCurrent", [](vt::LockRef x) { return FSxGetCurrent(x) == -1; }},
    };
    for (const auto& c : cases) {
        // Cleared each time, or FSE_NOCHUNK left by the previous case would satisfy the check.
        l->status = 0;
        EXPECT_TRUE(c.call(l)) << c.what;
        EXPECT_EQ(FSError(l), FSE_NOCHUNK) << c.what;
        EXPECT_TRUE(Idle(l)) << c.what;

        // A dead handle: the failure value, and nothing is stored.
        FSLock dead{};
        dead.status = 0x1234;
        EXPECT_TRUE(c.call(&dead)) << c.what;
        EXPECT_TRUE(c.call(nullptr)) << c.what;
        EXPECT_EQ(dead.status, 0x1234) << c.what;
    }
    FSLock dead{};
    void* end = reinterpret_cast<void*>(1);
    EXPECT_EQ(FSIxLock(&dead, 0, nullptr, nullptr), FSE_BADLOCK);
    EXPECT_EQ(FSIxLock(nullptr, 0, nullptr, nullptr), FSE_BADLOCK);
    EXPECT_EQ(FSIxOldLock(nullptr, 0, &end), nullptr);
    EXPECT_EQ(end, nullptr);
    EXPECT_EQ(FSIxLockQuiet(&dead, 0), nullptr);
    FSDirtyRec(&dead);
    EXPECT_EQ(dead.flags, 0);
}

TEST_F(Chunks, UnlockStatusAndChangedPages) {
    const uint16_t tid = Table(kPaged, 10);
    // Table() released its pages as changed. Flushing first means a PD_DIRTY seen later comes from
    // the unlocks in this test.
    ASSERT_EQ(BKFlush(h, FS_PURGE_ALL), FSE_OK);  // every page clean
    vt::LockRef w = Out(tid, 1);
    vt::LockRef r = Out(tid, 2);

    FSUnlock(r);
    EXPECT_EQ(FSError(r), FSE_OK) << "nothing held, nothing changed";
    // Marks a change with no chunk held: the unlock must still report it and clear the marks.
    FSDirtyRec(r);
    FSUnlock(r);
    EXPECT_EQ(FSError(r), FSE_READONLY) << "a change marked through a read lock";
    EXPECT_FALSE(r->flags & (FSL_DIRTY | FSL_CHANGED));

    ASSERT_NE(FSIxLockQuiet(r, 5), nullptr);
    const uint16_t page = r->chunkPage;
    FSDirtyRec(r);
    FSUnlock(r);
    EXPECT_EQ(FSError(r), FSE_READONLY);
    EXPECT_FALSE(Page(page).state & PD_DIRTY) << "released unchanged";
    EXPECT_FALSE(r->flags & FSL_CHANGED);

    // Clears what building the table left in the session flags, so both bits below must come from
    // FSDirtyRec.
    s->flags = 0;
    ASSERT_NE(FSIxLockQuiet(w, 5), nullptr);
    FSDirtyRec(w);
    EXPECT_EQ(s->flags & (FSS_DIRTIED | FSS_APPDIRTY), FSS_DIRTIED | FSS_APPDIRTY);
    FSUnlock(w);
    EXPECT_EQ(FSError(w), FSE_OK);
    EXPECT_TRUE(Page(page).state & PD_DIRTY) << "released as changed";
    // Unlike on the read lock, FSL_CHANGED outlasts the unlock, recording that a change went
    // through this lock.
    EXPECT_TRUE(w->flags & FSL_CHANGED);
    EXPECT_EQ(Locks(page), 0);
    EXPECT_TRUE(Idle(w));
}

TEST_F(Chunks, FullWalkVisitsEveryRecordInOrder) {
    constexpr uint32_t kCount = 50;
    vt::LockRef l = Out(Table(kPaged, kCount));
    ASSERT_FALSE(l->flags & FSL_FLAT);

    std::vector<uint32_t> forward;
    uint32_t chunks = 0;
    void* lastStart = nullptr;
    for (void* p = FSIxLockQuiet(l, 0); p; p = FSLockNext(l)) {
        forward.push_back(Tag(p));
        EXPECT_EQ(FSxGetCurrent(l), static_cast<int32_t>(Tag(p)));
        // A new chunkStart marks a move to another page. At most 4 records fit a page, so 50
        // records need at least 13 chunks; the bound below is 50 / 4 = 12.
        if (l->chunkStart != lastStart) ++chunks;
        lastStart = l->chunkStart;
    }
    // A null from FSLockNext ends the loop both at the end of the table and on failure; the status
    // tells them apart.
    EXPECT_EQ(FSError(l), FSE_OK);
    EXPECT_GE(chunks, kCount / 4) << "one chunk per data page";

    std::vector<uint32_t> backward;
    for (void* p = FSIxLockQuiet(l, FS_LAST_RIX); p; p = FSLockPrev(l)) backward.push_back(Tag(p));
    EXPECT_EQ(FSError(l), FSE_OK);

    std::vector<uint32_t> expected(kCount);
    for (uint32_t i = 0; i < kCount; ++i) expected[i] = i;
    EXPECT_EQ(forward, expected);
    std::vector<uint32_t> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(backward, reversed);
    EXPECT_TRUE(Idle(l));
}

// An internal walk steps current to chunkEnd before moving on; FSLockNext from there must go to
// the next chunk's first record, not skip it.
TEST_F(Chunks, LockNextFromChunkEndSkipsNoRecord) {
    vt::LockRef l = Out(Table(kPaged, 10));
    ASSERT_NE(FSIxLockQuiet(l, 0), nullptr);
    const uint32_t firstChunk = ChunkRecords(l);
    // With a first chunk of 4 records this is 32 bytes past its start, where RIX 4 would be. The
    // step must give tag 4, not 5.
    l->current = l->chunkEnd;
    EXPECT_EQ(Tag(FSLockNext(l)), firstChunk);
}

// Descriptors, pages and counts that disagree (a damaged or foreign file) give a status and
// leave the lock idle instead of handing out addresses past the page.
TEST_F(Chunks, InconsistentTablesAreRefusedAtLoad) {
    const uint16_t indexed = Table(kPaged, 10);
    FSTableDesc* d = nullptr;
    uint16_t master = 0;
    ASSERT_EQ(FSFindTableDesc(s, indexed, &d, &master), FSE_OK);
    d->descFlags &= static_cast<uint16_t>(~TD_INDEXED);  // the root claims to hold the records
    ASSERT_EQ(FSUnlockPage(s, master, false), FSE_OK);
    FSLock* none = nullptr;
    EXPECT_EQ(FSCheckOut(h, indexed, 1, &none), FSE_NOTDOC) << "an index root taken for records";
    EXPECT_EQ(none, nullptr);

    vt::LockRef flatCount = Out(Table(kFlat, 4));
    flatCount->recordCount = 6;  // more than the root holds
    vt::LockRef indexedCount = Out(Table(kPaged, 10));
    indexedCount->recordCount = 11;  // more than the last page holds
    // Pages in memory of another class than their tables' (of records of the same size): a
    // flat root, and the second data page of an indexed table.
    vt::LockRef flatClass = Out(Table(kFlat, 4));
    vt::LockRef pageClass = Out(Table(kPaged, 10));
    uint16_t second = 0;
    ASSERT_EQ(FSIndexLocate(s, pageClass->rootPage, kPaged, 5, &second, nullptr, nullptr, nullptr),
              FSE_OK);
    ASSERT_EQ(FSLockPageTable(s), FSE_OK);
    FSPageDescAt(s, flatClass->rootPage)->pageClass = kPaged;
    FSPageDescAt(s, second)->pageClass = kFlat;
    FSUnlockPageTable(s);

    const struct {
        const char* what;
        vt::LockRef lock;
        uint32_t rix;
        FSStatus status;
    } cases[] = {{"a flat count beyond the page", flatCount, 5, FSE_NOTDOC},
                 {"a count beyond the last page", indexedCount, 10, FSE_RANGE},
                 {"a flat root of another class", flatClass, 1, FSE_NOTDOC},
                 {"a data page of another class", pageClass, 5, FSE_NOTDOC}};
    for (const auto& c : cases) {
        void* current = reinterpret_cast<void*>(1);
        void* end = reinterpret_cast<void*>(1);
        EXPECT_EQ(FSIxLock(c.lock, c.rix, &current, &end), c.status) << c.what;
        EXPECT_EQ(current, nullptr) << c.what;
        EXPECT_EQ(end, nullptr) << c.what;
        EXPECT_TRUE(Idle(c.lock)) << c.what;
        EXPECT_EQ(Locks(c.lock->rootPage), 0) << c.what;
    }
    EXPECT_EQ(Locks(second), 0);
    ASSERT_EQ(FSLockPageTable(s), FSE_OK);
    FSPageDescAt(s, flatClass->rootPage)->pageClass = kFlat;
    FSPageDescAt(s, second)->pageClass = kPaged;
    FSUnlockPageTable(s);
}

}  // namespace
