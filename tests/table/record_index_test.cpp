// record_index_test.cpp - locating records, placing new ones, and the page-level operations.
#include "table/record_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/block_memory.h"
#include "base/imports.h"
#include "store/page_cache.h"
#include "support/session_fixture.h"
#include "winmem/winmem.h"
#include "zovir32/vm_fault.h"

namespace {

constexpr uint8_t kSmall = 4;  // 8-byte records, 5 a page
constexpr uint8_t kWide = 5;   // 4-byte records, 256 a page
constexpr uint8_t kFill = 6;   // 16-byte records, as many as fit the largest page (3840)
constexpr uint8_t kHuge = 7;   // 1000-byte records, a capacity of 256 that cannot fit (61)
constexpr uint8_t kEmpty = 8;  // records of no bytes

using Shape = std::vector<uint16_t>;
using Model = std::vector<uint32_t>;

std::vector<FSClassEntry> Classes() {
    // The order matters: the first entry becomes class 4, so the entries must follow the constants
    // kSmall to kEmpty.
    return {vt::Class(8, 5), vt::Class(4, 256), vt::Class(16, 0), vt::Class(1000, 256),
            vt::Class(0, 5)};
}

// A session with one table whose root is made by Build.
struct Table {
    explicit Table(uint8_t cls, uint32_t budget = 0) : ts(Classes(), budget), cls(cls) {}
    FSSession* s() { return ts.s; }

    // Makes the root with pages of the given counts (an index root for more than one) and tags
    // every record with 1000 + its RIX.
    void Build(const Shape& pages) {
        // The first count makes the root itself, so pages must have at least one entry, which may
        // be 0.
        ASSERT_EQ(FSNewPage(s(), &ref, cls, pages[0], &root), FSE_OK);
        if (pages.size() > 1) {
            uint16_t former = 0;
            // Promotion moves the root's records to a page of their own and leaves the root as an
            // index with that one reference. AppendPage needs such an index root to add the other
            // pages.
            ASSERT_EQ(FSPromoteRoot(s(), root, &former), FSE_OK);
            for (size_t i = 1; i < pages.size(); ++i) AppendPage(pages[i]);
        }
        uint32_t total = 0;
        for (uint16_t c : pages) total += c;
        model.clear();
        for (uint32_t r = 0; r < total; ++r) {
            // Tags start at 1000, so an old record can't be mistaken for a newly inserted one,
            // which the tests expect to read as 0.
            SetTag(r, 1000 + r);
            model.push_back(1000 + r);
        }
    }

    void AppendPage(uint16_t count) {
        FSPageRef r;
        uint16_t slot = 0;
        ASSERT_EQ(FSNewPage(s(), &r, cls, count, &slot), FSE_OK);
        void* at = nullptr;
        // The gap is opened behind the last reference, so the new page comes last in RIX order.
        // The root stays locked until the reference has been copied into the gap.
        ASSERT_EQ(FSPageOpenGap(s(), root, FSPageRecCount(s(), root), 1, &at), FSE_OK);
        std::memcpy(at, &r, sizeof r);
        ASSERT_EQ(FSUnlockPage(s(), root, true), FSE_OK);
    }

    void SetTag(uint32_t rix, uint32_t tag) {
        uint16_t page = 0;
        uint32_t first = 0;
        ASSERT_EQ(FSIndexLocate(s(), root, cls, rix, &page, &first, nullptr, nullptr), FSE_OK);
        void* at = nullptr;
        ASSERT_EQ(FSLockPage(s(), page, &at), FSE_OK);
        // The offset counts from the page's first record: in pages of {5, 5}, RIX 7 is record 2 of
        // the second page, at byte 16 for 8-byte records. The tag takes four bytes, so the class
        // needs records at least that long.
        std::memcpy(static_cast<uint8_t*>(at) + (rix - first) * s()->classDir[cls].recordSize, &tag,
                    sizeof tag);
        ASSERT_EQ(FSUnlockPage(s(), page, true), FSE_OK);
    }

    // The record counts of the root's pages in RIX order.
    Shape PageCounts() {
        Shape out;
        void* at = nullptr;
        EXPECT_EQ(FSLockPageTable(s()), FSE_OK);
        const FSPageDesc* d = FSPageDescAt(s(), root);
        const uint8_t rootClass = d->pageClass;
        const uint16_t n = d->count;
        if (rootClass != FS_CLASS_INDEX) {
            FSUnlockPageTable(s());
            return {n};
        }
        // The page table is already locked here, so the form of the lock call that expects this is
        // used, and its counterpart below.
        EXPECT_EQ(FSLockPageLocked(s(), root, &at), FSE_OK);
        const auto* refs = static_cast<const FSPageRef*>(at);
        for (uint16_t i = 0; i < n; ++i) {
            const FSPageRef r = refs[i];
            // While a page is resident, its descriptor has the current count. Otherwise the slot
            // means nothing, and the reference carries the count itself, so no data page has to be
            // read.
            out.push_back(r.refFlags & REF_RESIDENT ? FSPageDescAt(s(), r.slot)->count
                                                    : r.diskCount);
        }
        EXPECT_EQ(FSUnlockPageLocked(s(), root), FSE_OK);
        FSUnlockPageTable(s());
        return out;
    }

    uint32_t RootIsIndex() {
        EXPECT_EQ(FSLockPageTable(s()), FSE_OK);
        // Given as 0 or 1 so that it compares directly with the isIndex output of FSIndexInsert.
        const uint32_t index = FSPageDescAt(s(), root)->pageClass == FS_CLASS_INDEX ? 1 : 0;
        FSUnlockPageTable(s());
        return index;
    }

    // The slot of the root's reference at pos (the reference must be resident).
    uint16_t RefSlot(uint16_t pos) {
        void* at = nullptr;
        EXPECT_EQ(FSLockPage(s(), root, &at), FSE_OK);
        // The reference is copied while the root is locked, because the pointer is not to be used
        // after the unlock.
        const FSPageRef r = static_cast<const FSPageRef*>(at)[pos];
        EXPECT_TRUE(r.refFlags & REF_RESIDENT);
        EXPECT_EQ(FSUnlockPage(s(), root, false), FSE_OK);
        return r.slot;
    }

    // Every record holds its model tag, page by page, and the count matches.
    void ExpectRecords(const Model& m) {
        ASSERT_EQ(FSIndexCount(s(), root), m.size());
        const uint16_t size = s()->classDir[cls].recordSize;
        // A RIX below the total is found in a page that holds it, never in an empty one, so each
        // round moves forward and the loop ends.
        for (uint32_t rix = 0; rix < m.size();) {
            uint16_t page = 0, count = 0;
            uint32_t first = 0;
            ASSERT_EQ(FSIndexLocate(s(), root, cls, rix, &page, &first, &count, nullptr), FSE_OK);
            void* at = nullptr;
            ASSERT_EQ(FSLockPage(s(), page, &at), FSE_OK);
            for (; rix < first + count; ++rix) {
                uint32_t tag = 0;
                std::memcpy(&tag, static_cast<uint8_t*>(at) + (rix - first) * size, sizeof tag);
                EXPECT_EQ(tag, m[rix]) << "rix " << rix;
            }
            ASSERT_EQ(FSUnlockPage(s(), page, false), FSE_OK);
        }
    }

    // No lock or pin is left on any page, and memInUse agrees with the blocks.
    void ExpectQuiet() {
        ASSERT_EQ(FSLockPageTable(s()), FSE_OK);
        for (uint16_t i = 0; i < s()->pageCount; ++i) {
            const FSPageDesc* d = FSPageDescAt(s(), i);
            // A free descriptor has no page, so its counters are not looked at.
            if (!(d->state & PD_INUSE)) continue;
            const uint8_t locks = d->lockCount;
            EXPECT_EQ(locks, 0) << "slot " << i;
            EXPECT_EQ(FSPinCount(d), 0) << "slot " << i;
        }
        // The LRU list links exactly the descriptors marked as queued, both ways.
        uint32_t queued = 0;
        for (uint16_t i = 0; i < s()->pageCount; ++i)
            if (FSPageDescAt(s(), i)->state & PD_INLRU) ++queued;
        uint32_t linked = 0;
        uint16_t prev = 0xFFFF;
        // The list ends at 0xFFFF. The bound on linked stops the walk if the links form a ring,
        // and the comparison after the loop then fails.
        for (uint16_t i = s()->lruHead; i != 0xFFFF && linked <= queued; ++linked) {
            ASSERT_LT(i, s()->pageCount);
            const FSPageDesc* d = FSPageDescAt(s(), i);
            EXPECT_TRUE(d->state & PD_INLRU) << "slot " << i;
            const uint16_t back = d->lruPrev;
            // The first entry must point back to 0xFFFF and each later one to the slot visited
            // before it.
            EXPECT_EQ(back, prev) << "slot " << i;
            prev = i;
            i = d->lruNext;
        }
        EXPECT_EQ(linked, queued);
        const uint16_t tail = s()->lruTail;
        // The tail must be the last slot visited. For an empty list prev is still 0xFFFF, and the
        // tail must be that too.
        EXPECT_EQ(tail, prev);
        FSUnlockPageTable(s());
        // A lock still held by an unbalanced call would keep this pointer set after the unlock
        // above.
        EXPECT_EQ(s()->pageTableLocked, nullptr);
        const uint32_t inUse = s()->memInUse;
        EXPECT_EQ(inUse, ts.CountedMemory());
    }

    // Slots in use: the root, its data pages, nothing else.
    // Slots in use by this table's pages (the master table's root has one of its own).
    uint32_t UsedSlots() {
        // The slot of currentRoot is left out only while that reference is resident, since
        // otherwise its slot field names no page. An index root with two data pages gives 3.
        uint32_t used = 0;
        EXPECT_EQ(FSLockPageTable(s()), FSE_OK);
        for (uint16_t i = 0; i < s()->pageCount; ++i)
            if ((FSPageDescAt(s(), i)->state & PD_INUSE) &&
                !((s()->currentRoot.refFlags & REF_RESIDENT) && s()->currentRoot.slot == i))
                ++used;
        FSUnlockPageTable(s());
        return used;
    }

    vt::TestSession ts;
    uint8_t cls;
    FSPageRef ref{};
    uint16_t root = 0;
    // The expected tag of each record, with the RIX as position. Build fills it, and a test that
    // changes records must change it in the same way before calling ExpectRecords.
    Model model;
};

// Binds the fault-injection table for the life of the object.
struct FaultTable {
    // The binding comes first, so that the former table is saved before the counters and armed
    // faults are reset.
    FaultTable() : previous(FSBindImports(VMFaultTable())) { VMFaultReset(); }
    ~FaultTable() {
        // Armed faults are cleared before the former table is bound, so none is left for a later
        // test.
        VMFaultReset();
        FSBindImports(previous);
    }
    const VMTable* previous;
};

// ---- locating -------------------------------------------------------------------------------

TEST(RecordIndex, LocateFindsThePageOfARixAndPassesOverEmptyPages) {
    struct Case {
        Shape pages;
        uint32_t rix;
        FSStatus status;
        uint16_t pos;
        uint32_t first;
        uint16_t count;
    };
    // A RIX equal to the total is valid because it names the place to append. In {5, 0, 3}, RIX 5
    // passes over the empty page to position 2, where first is 5. RIX 8 is the end and stays in
    // that page, and 9 is out of range. An empty page is chosen only at the end of the table, as
    // for RIX 8 in {5, 3, 0}.
    const Case cases[] = {
        {{5}, 0, FSE_OK, 0, 0, 5},       {{5}, 5, FSE_OK, 0, 0, 5},
        {{5}, 6, FSE_RANGE, 0, 0, 0},    {{0}, 0, FSE_OK, 0, 0, 0},
        {{0}, 1, FSE_RANGE, 0, 0, 0},    {{5, 0, 3}, 0, FSE_OK, 0, 0, 5},
        {{5, 0, 3}, 4, FSE_OK, 0, 0, 5}, {{5, 0, 3}, 5, FSE_OK, 2, 5, 3},
        {{5, 0, 3}, 8, FSE_OK, 2, 5, 3}, {{5, 0, 3}, 9, FSE_RANGE, 0, 0, 0},
        {{5, 3, 0}, 8, FSE_OK, 2, 8, 0}, {{5, 3, 0}, 7, FSE_OK, 1, 5, 3},
        {{0, 4}, 0, FSE_OK, 1, 0, 4},    {{0, 4}, 4, FSE_OK, 1, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pages " << c.pages.size() << " rix " << c.rix);
        Table t(kSmall);
        t.Build(c.pages);
        // The presets match no expected result, so an output that the call does not write is
        // noticed.
        uint16_t page = 0xEEEE, count = 0xEEEE, pos = 0xEEEE;
        uint32_t first = 0xEEEE;
        ASSERT_EQ(FSIndexLocate(t.s(), t.root, t.cls, c.rix, &page, &first, &count, &pos), c.status);
        t.ExpectQuiet();
        if (c.status != FSE_OK) continue;
        EXPECT_EQ(pos, c.pos);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(count, c.count);
        // A root that is a data page is itself the answer. Under an index root it is the page
        // named by the reference at pos.
        EXPECT_EQ(page, c.pages.size() == 1 ? t.root : t.RefSlot(pos));
        // Every output is optional.
        EXPECT_EQ(FSIndexLocate(t.s(), t.root, t.cls, c.rix, nullptr, nullptr, nullptr, nullptr), FSE_OK);
    }
}

// A reference under an index root that names a page of another class than the table's (as a
// damaged file may hold) is refused, whether the page is in memory or only in the file, and
// nothing of the other class is handed out as the table's page.
TEST(RecordIndex, LocateRefusesADataPageOfAnotherClass) {
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "written out" : "in memory");
        Table t(kSmall);
        t.Build({5, 5, 3});
        if (written) {
            ASSERT_EQ(BKFlush(vt::H(t.s()), FS_PURGE_ALL), FSE_OK);
        }
        void* records = nullptr;
        ASSERT_EQ(FSLockPage(t.s(), t.root, &records), FSE_OK);
        static_cast<FSPageRef*>(records)[1].pageClass = kWide;
        ASSERT_EQ(FSUnlockPage(t.s(), t.root, true), FSE_OK);
        uint16_t page = 0xEEEE;
        EXPECT_EQ(FSIndexLocate(t.s(), t.root, t.cls, 7, &page, nullptr, nullptr, nullptr),
                  FSE_NOTDOC);
        EXPECT_EQ(page, 0xEEEE);
        // The pages on either side are still found.
        EXPECT_EQ(FSIndexLocate(t.s(), t.root, t.cls, 2, &page, nullptr, nullptr, nullptr), FSE_OK);
        EXPECT_EQ(FSIndexLocate(t.s(), t.root, t.cls, 11, &page, nullptr, nullptr, nullptr), FSE_OK);
        t.ExpectQuiet();
    }
}

TEST(RecordIndex, CountAndLocateReadNoDataPage) {
    // Declared before the table, so it is destroyed after it and the session also closes with the
    // fault table bound.
    FaultTable faults;
    Table t(kSmall);
    t.Build({5, 5, 3});

    // Write every data page out and let the heap take their clean blocks.
    ASSERT_EQ(FSLockPageTable(t.s()), FSE_OK);
    for (uint16_t pos = 0; pos < 3; ++pos) {
        uint32_t wanted = FS_PURGE_ALL;
        // RefSlot locks the root through FSLockPage and is called without the page table lock.
        // FSPageOut needs that lock, so it is taken again once the slot is known.
        FSUnlockPageTable(t.s());
        const uint16_t slot = t.RefSlot(pos);
        ASSERT_EQ(FSLockPageTable(t.s()), FSE_OK);
        ASSERT_EQ(FSPageOut(t.s(), slot, &wanted), FSE_OK);
    }
    FSUnlockPageTable(t.s());
    WMDiscardAll();

    // Reads are counted from here, after the setup, so the zero below covers just the two calls
    // under test.
    VMFaultReset();
    EXPECT_EQ(FSIndexCount(t.s(), t.root), 13u);
    uint16_t count = 0;
    // RIX 12 is the last of 13 records and lies in the third page, whose first record is RIX 10.
    EXPECT_EQ(FSIndexLocate(t.s(), t.root, t.cls, 12, nullptr, nullptr, &count, nullptr), FSE_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(VMFaultCalls(VMF_READ), 0u);
    t.ExpectRecords(t.model);  // the data really was gone: reading it back reads the file
    EXPECT_GT(VMFaultCalls(VMF_READ), 0u);

    // With the whole table written and the references detached, the counts come from them.
    ASSERT_EQ(BKFlush(vt::H(t.s()), FS_PURGE_ALL), FSE_OK);
    void* records = nullptr;
    // The root stays locked during the calls below. Its own read is over before the counters are
    // reset, so a read counted after that would be of a data page.
    ASSERT_EQ(FSLockPage(t.s(), t.root, &records), FSE_OK);  // reads the index page
    const FSPageRef r0 = static_cast<const FSPageRef*>(records)[0];
    EXPECT_FALSE(r0.refFlags & REF_RESIDENT);
    VMFaultReset();
    EXPECT_EQ(FSIndexCount(t.s(), t.root), 13u);
    EXPECT_EQ(FSIndexLocate(t.s(), t.root, t.cls, 7, nullptr, nullptr, &count, nullptr), FSE_OK);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(VMFaultCalls(VMF_READ), 0u);
    ASSERT_EQ(FSUnlockPage(t.s(), t.root, false), FSE_OK);
    t.ExpectQuiet();
    t.ExpectRecords(t.model);
}

// ---- inserting ------------------------------------------------------------------------------

TEST(RecordIndex, PromotionKeepsTheRootSlotAndPutsNewPagesFirst) {
    Table t(kSmall);
    t.Build({5});
    const uint16_t root = t.root;
    uint32_t isIndex = 7;
    // The only page is full, so a record at RIX 0 needs a page of its own in front. The root must
    // become an index to hold two references.
    ASSERT_EQ(FSIndexInsert(t.s(), t.root, t.cls, 0, 1, 0, &isIndex), FSE_OK);
    EXPECT_EQ(isIndex, 1u);
    EXPECT_EQ(t.root, root);
    const uint16_t refSlot = t.ref.slot;  // the table's reference still names the root slot
    EXPECT_EQ(refSlot, root);
    EXPECT_EQ(t.PageCounts(), (Shape{1, 5}));
    EXPECT_NE(t.RefSlot(1), root);  // the former root's records moved to a slot of their own
    // A new record is expected to be zero-filled.
    t.model.insert(t.model.begin(), 0);
    t.ExpectRecords(t.model);
    t.ExpectQuiet();
    // The index root and two data pages.
    EXPECT_EQ(t.UsedSlots(), 3u);
}

TEST(RecordIndex, InsertPlacesRecordsByTheFirstRuleThatFits) {
    struct Case {
        const char* rule;
        Shape before;
        uint32_t rix;
        uint32_t n;
        Shape after;
    };
    // A run goes into a neighbouring page if it fits there whole, and the earlier page is tried
    // first. In {5}, 3 records at RIX 2 split the page into 2 and 3, and the head takes them to
    // become 5. 2 records at RIX 4 don't fit the head of 4, so the tail of 1 becomes 3. 11 records
    // at RIX 1 fit neither half and get three pages of 4, 4 and 3 between them.
    const Case cases[] = {
        {"in the page", {3}, 1, 2, {5}},
        {"at the end of a single page", {3}, 3, 2, {5}},
        {"boundary: end of the previous page", {3, 5}, 3, 2, {5, 5}},
        {"boundary: previous page first", {4, 3}, 4, 1, {5, 3}},
        {"boundary: start of the next page", {5, 3}, 5, 2, {5, 5}},
        {"boundary: new pages between", {5, 5}, 5, 2, {5, 2, 5}},
        {"boundary: into an empty previous page", {5, 0, 3}, 5, 1, {5, 1, 3}},
        {"split: end of the head", {5}, 2, 3, {5, 3}},
        {"split: start of the tail", {5}, 4, 2, {4, 3}},
        {"split: new pages between the halves", {5}, 2, 4, {2, 4, 3}},
        {"split under an index root", {5, 5}, 7, 3, {5, 5, 3}},
        {"split: many new pages", {5}, 1, 11, {1, 4, 4, 3, 4}},
        {"full table, at the end", {5}, 5, 1, {5, 1}},
        {"full table, at 0", {5, 5}, 0, 1, {1, 5, 5}},
        {"full pages, at the end", {5, 5}, 10, 6, {5, 5, 3, 3}},
        {"empty table", {0}, 0, 3, {3}},
        {"empty table, more than a page", {0}, 0, 7, {4, 3}},
        {"empty last page, more than a page", {5, 0}, 5, 7, {5, 4, 3}},
    };
    for (const uint32_t fit : {0u, 1u}) {
        for (const Case& c : cases) {
            // A page of this class holds 5 records, so a longer run can't share one and would be
            // refused.
            if (fit && c.n > 5) continue;
            SCOPED_TRACE(std::string(c.rule) + (fit ? " (fit)" : ""));
            Table t(kSmall);
            t.Build(c.before);
            uint32_t isIndex = 7;
            ASSERT_EQ(FSIndexInsert(t.s(), t.root, t.cls, c.rix, c.n, fit, &isIndex), FSE_OK);
            EXPECT_EQ(isIndex, c.after.size() > 1 ? 1u : 0u);
            EXPECT_EQ(t.PageCounts(), c.after);
            t.model.insert(t.model.begin() + c.rix, c.n, 0);
            t.ExpectRecords(t.model);
            t.ExpectQuiet();
            // Each data page takes one slot, and the root takes one more as soon as it is an
            // index.
            EXPECT_EQ(t.UsedSlots(), c.after.size() + (c.after.size() > 1 ? 1 : 0));
            if (fit) {
                uint16_t count = 0;
                uint32_t first = 0;
                ASSERT_EQ(FSIndexLocate(t.s(), t.root, t.cls, c.rix, nullptr, &first, &count, nullptr),
                          FSE_OK);
                // The run's offset in its page plus its length must stay within the page. For RIX
                // 5 and n 2 in {5, 5}, first is 5, and 0 plus 2 is at most 5.
                EXPECT_LE(c.rix - first + c.n, count) << "the new records share one page";
            }
        }
    }
}

TEST(RecordIndex, NewPagesShareTheRecordsEvenly) {
    struct Case {
        uint8_t cls;
        uint32_t n;
        Shape after;  // the former empty root page takes the first share
    };
    // The number of pages is n divided by the capacity, rounded up, and the remainder goes to the
    // first pages. 257 records at 256 a page need two pages and are shared as 129 and 128, not as
    // 256 and 1. 62 records of 1000 bytes need two, since 61440 bytes hold 61.
    const Case cases[] = {
        {kWide, 600, {200, 200, 200}}, {kWide, 257, {129, 128}}, {kWide, 512, {256, 256}},
        {kFill, 3841, {1921, 1920}},  // capacity 0: as many as fit 61440 bytes
        {kHuge, 62, {31, 31}},        // a capacity larger than fits is held to 61
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "class " << int{c.cls} << " n " << c.n);
        Table t(c.cls);
        t.Build({0});
        uint32_t isIndex = 0;
        ASSERT_EQ(FSIndexInsert(t.s(), t.root, t.cls, 0, c.n, 0, &isIndex), FSE_OK);
        EXPECT_EQ(isIndex, 1u);
        EXPECT_EQ(t.PageCounts(), c.after);
        EXPECT_EQ(FSIndexCount(t.s(), t.root), c.n);
        t.ExpectQuiet();
    }
}

TEST(RecordIndex, RefusedInsertsChangeNothing) {
    struct Case {
        const char* what;
        uint8_t cls;
        Shape before;
        uint32_t rix;
        uint32_t n;
        uint32_t fit;
        FSStatus status;
    };
    // The last case asks for 30721 records. At 5 a page that is 6145 pages, one more than 6144, so
    // it must be refused before any page is made.
    const Case cases[] = {
        {"fit, more than a page holds", kSmall, {3}, 1, 6, 1, FSE_TOOBIG},
        {"fit under an index root", kSmall, {5, 5}, 5, 6, 1, FSE_TOOBIG},
        {"beyond the end", kSmall, {5, 5}, 11, 1, 0, FSE_RANGE},
        {"no records", kSmall, {5}, 0, 0, 0, FSE_BADARG},
        {"records of no bytes", kEmpty, {0}, 0, 1, 0, FSE_BADCLASS},
        {"more than any index holds", kSmall, {5}, 2, 0xFFFFFFFF, 0, FSE_LIMIT},
        {"more than any index holds, indexed", kSmall, {5, 5}, 10, 6144 * 5 + 1, 0, FSE_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table t(c.cls);
        t.Build(c.before);
        uint32_t isIndex = 7;
        EXPECT_EQ(FSIndexInsert(t.s(), t.root, t.cls, c.rix, c.n, c.fit, &isIndex), c.status);
        // A refused insert still reports what the root is, so the preset 7 must be gone here too.
        EXPECT_EQ(isIndex, c.before.size() > 1 ? 1u : 0u);
        EXPECT_EQ(t.PageCounts(), c.before);
        if (c.cls != kEmpty) t.ExpectRecords(t.model);
        t.ExpectQuiet();
    }
}

TEST(RecordIndex, InsertThatRunsOutOfMemoryLeavesEveryOldRecordInPlace) {
    struct Case {
        Shape before;
        uint32_t rix;
        uint32_t n;
    };
    const Case cases[] = {{{5}, 0, 1}, {{5}, 2, 9}, {{5, 5}, 5, 6}, {{4, 5}, 6, 2}};
    for (const Case& c : cases) {
        bool done = false;
        uint32_t failures = 0;
        // Each round uses a new table and lets the failure start one allocation later, until the
        // insert gets through. The bound of 100 ends the loop if it never does.
        for (uint32_t nth = 1; !done && nth < 100; ++nth) {
            SCOPED_TRACE(::testing::Message()
                         << "rix " << c.rix << " n " << c.n << " alloc " << nth);
            Table t(kSmall);
            t.Build(c.before);
            ASSERT_EQ(BKFlush(vt::H(t.s()), FS_PURGE_ALL), FSE_OK);  // pages must be read again
            // With the blocks gone, the insert must allocate memory for pages it reads back as
            // well as for new ones, which gives more places to fail.
            WMDiscardAll();
            // Counted before the failure is armed, so that it does not hit the test's own calls.
            const uint32_t slots = t.UsedSlots();
            WMFailNthAlloc(nth, 1);
            uint32_t isIndex = 7;
            const FSStatus st = FSIndexInsert(t.s(), t.root, t.cls, c.rix, c.n, 0, &isIndex);
            // Disarmed before the checks, which have to read pages back and need memory for that.
            WMFailNthAlloc(0, 0);
            // A failed insert may already have promoted the root, so the output is compared with
            // the root as it is now, not as it was.
            EXPECT_EQ(isIndex, t.RootIsIndex());
            t.ExpectQuiet();
            if (st == FSE_OK) {
                t.model.insert(t.model.begin() + c.rix, c.n, 0);
                done = true;
            } else {
                EXPECT_TRUE(st == FSE_NOMEM || st == VME_NOMEM) << st;
                ++failures;
                // Only a promotion or split may stay behind: one slot each at most.
                EXPECT_LE(t.UsedSlots(), slots + 2);
            }
            // After a failure the model is unchanged: a promotion or split that stays behind moves
            // records between pages but leaves each at its RIX.
            t.ExpectRecords(t.model);
        }
        EXPECT_TRUE(done);
        // Without at least one refused allocation the case would have tested only the plain
        // insert.
        EXPECT_GT(failures, 0u);
    }
}

// ---- pages and their bytes ------------------------------------------------------------------

TEST(RecordIndex, NewSizeIsBoundedByTheLargestPage) {
    struct Case {
        uint16_t maxChunk;
        uint32_t current;
        uint32_t add;
        uint8_t shift;
        FSStatus status;
        uint32_t size;
    };
    // The sum is rounded up to a multiple of 1 << shift: 0 + 1 with shift 8 gives 256, while 300 +
    // 20 with shift 5 is a multiple already. 61000 with shift 13 would round to 65536 and is held
    // to 61440. The limit applies to the sum before rounding, and 0xFFFFFFFF + 1 must be refused
    // even though it wraps to 0 in 32 bits.
    const Case cases[] = {
        {61440, 0, 1, 8, FSE_OK, 256},           {61440, 300, 20, 5, FSE_OK, 320},
        {61440, 61439, 1, 8, FSE_OK, 61440},     {61440, 61440, 1, 0, FSE_LIMIT, 0},
        {61440, 61000, 0, 13, FSE_OK, 61440},  // rounding stops at the largest page
        {61440, 100, 0, 40, FSE_OK, 61440},    // so does a granule wider than any block
        {65535, 65000, 535, 8, FSE_OK, 65535},   {65535, 65535, 1, 0, FSE_LIMIT, 0},
        {65535, 0xFFFFFFFF, 1, 0, FSE_LIMIT, 0},
    };
    for (const Case& c : cases) {
        // maxChunk is changed in the session, so each case gets a new one.
        vt::TestSession ts;
        ts.s->maxChunk = c.maxChunk;
        // A refused size must come back as 0, which the preset makes visible.
        uint32_t size = 12345;
        EXPECT_EQ(FSPageNewSize(ts.s, c.current, c.add, c.shift, &size), c.status)
            << c.current << " + " << c.add;
        EXPECT_EQ(size, c.size) << c.current << " + " << c.add;
    }
}

TEST(RecordIndex, GrowingAPagePastTheLargestPageIsRefused) {
    Table t(kFill);
    t.Build({3840});  // 61440 bytes
    EXPECT_EQ(FSPageOpenGap(t.s(), t.root, 0, 1, nullptr), FSE_LIMIT);
    EXPECT_EQ(FSPageRecCount(t.s(), t.root), 3840);
    t.ExpectRecords(t.model);
    t.ExpectQuiet();
    // The index goes to a new page instead.
    ASSERT_EQ(FSIndexInsert(t.s(), t.root, t.cls, 3840, 1, 0, nullptr), FSE_OK);
    EXPECT_EQ(t.PageCounts(), (Shape{3840, 1}));
}

TEST(RecordIndex, GapsMoveOnlyTheRecordsBehindThem) {
    Table t(kSmall);
    t.Build({4});
    void* gap = nullptr;
    ASSERT_EQ(FSPageOpenGap(t.s(), t.root, 1, 1, &gap), FSE_OK);  // left locked for the caller
    // The gap is at position 1, so record 0 stays where it is and the three behind it move up by
    // one.
    const uint32_t tag = 77;
    std::memcpy(gap, &tag, sizeof tag);
    ASSERT_EQ(FSUnlockPage(t.s(), t.root, true), FSE_OK);
    t.ExpectRecords({1000, 77, 1001, 1002, 1003});
    // Takes out the first two records, 1000 and 77, and moves the other three to the front.
    ASSERT_EQ(FSPageCloseGap(t.s(), t.root, 0, 2), FSE_OK);
    t.ExpectRecords({1001, 1002, 1003});
    // The removed record is the last of the three, so nothing behind it has to move.
    ASSERT_EQ(FSPageCloseGap(t.s(), t.root, 2, 1), FSE_OK);
    t.ExpectRecords({1001, 1002});
    EXPECT_EQ(FSPageCloseGap(t.s(), t.root, 0, 0), FSE_OK);
    // Position 1 plus 2 records ends at 3, but the page holds only 2.
    EXPECT_EQ(FSPageCloseGap(t.s(), t.root, 1, 2), FSE_BADARG);  // past the page
    // Opening at position 2, the end, would be allowed, as AppendPage does it. 3 is beyond it, and
    // the refused call also clears the pointer.
    EXPECT_EQ(FSPageOpenGap(t.s(), t.root, 3, 1, &gap), FSE_BADARG);
    EXPECT_EQ(gap, nullptr);
    t.ExpectRecords({1001, 1002});
    t.ExpectQuiet();
}

TEST(RecordIndex, ResizesThatFailOrPurgeKeepRecordsAndAccounting) {
    // A refused re-size purges everything and tries once more: persistent 0 lets the retry
    // succeed, with the page itself kept out of the purge.
    for (const int persistent : {1, 0}) {
        SCOPED_TRACE(persistent ? "refused" : "refused once");
        Table t(kSmall);
        t.Build({5, 3});
        // The second page is changed directly, not through FSIndexInsert. The index still counts
        // right afterwards, since the count of a resident page comes from its descriptor.
        const uint16_t page = t.RefSlot(1);
        WMFailNthAlloc(1, persistent);
        // Without a place for the gap's address the page is not left locked, so no unlock follows.
        const FSStatus grow = FSPageOpenGap(t.s(), page, 0, 1, nullptr);
        WMFailNthAlloc(0, 0);
        if (persistent) {
            EXPECT_TRUE(grow == FSE_NOMEM || grow == VME_NOMEM) << grow;
        } else {
            EXPECT_EQ(grow, FSE_OK);
            // The first page holds RIX 0 to 4, so position 0 of the second page is RIX 5.
            t.model.insert(t.model.begin() + 5, 0);
        }
        t.ExpectQuiet();
        t.ExpectRecords(t.model);
        // Shrinking never fails: the records go, the block may stay larger.
        t.SetTag(5, 55);  // dirty again, so that the purge would write it
        t.model[5] = 55;
        WMFailNthAlloc(1, persistent);
        EXPECT_EQ(FSPageCloseGap(t.s(), page, 1, 2), FSE_OK);
        WMFailNthAlloc(0, 0);
        t.ExpectQuiet();
        // Positions 1 and 2 of the second page are RIX 6 and 7. One record is left there in the
        // refused run, and two in the other, where the page had grown to 4.
        t.model.erase(t.model.begin() + 6, t.model.begin() + 8);
        t.ExpectRecords(t.model);
    }
}

TEST(RecordIndex, PageOperationsRefuseBadArguments) {
    Table t(kSmall);
    t.Build({3});
    ASSERT_EQ(FSLockPageTable(t.s()), FSE_OK);
    FSPageDesc* d = FSPageDescAt(t.s(), t.root);
    EXPECT_EQ(FSPageResize(t.s(), d, 0, 0), FSE_BADARG);
    EXPECT_EQ(FSPageResize(t.s(), d, 1, 1), FSE_BADARG);
    EXPECT_EQ(FSPageResize(t.s(), d, 0, 4), FSE_BADARG);
    // None of the three refused calls may have changed the count. It is read while the page table
    // is still locked.
    const uint16_t count = d->count;
    EXPECT_EQ(count, 3);
    FSUnlockPageTable(t.s());

    uint16_t slot = 0;
    // The root is a data page here, but these calls need an index page to put the new reference
    // into, so they refuse it.
    EXPECT_EQ(FSSplitPage(t.s(), t.root, 0, t.root, 0, 3, &slot), FSE_BADPAGE);
    EXPECT_EQ(FSSplitPage(t.s(), t.root, 0, t.root, 3, 0, &slot), FSE_BADPAGE);
    EXPECT_EQ(FSInsertPage(t.s(), t.root, kSmall, 0, 0, &slot, nullptr), FSE_BADPAGE);
    FSPageRef r;
    // The class itself exists, and a page of it with no records can be made. Asking for one record
    // of no bytes is what is refused.
    EXPECT_EQ(FSNewPage(t.s(), &r, kEmpty, 1, &slot), FSE_BADCLASS);
    // The directory ends at class 8.
    EXPECT_EQ(FSNewPage(t.s(), &r, 200, 0, &slot), FSE_BADCLASS);
    t.ExpectRecords(t.model);
    t.ExpectQuiet();
    // The refused calls must not leave behind a slot they had taken for a new page.
    EXPECT_EQ(t.UsedSlots(), 1u);
}

TEST(RecordIndex, FreePageGivesUpItsSlotAndMemory) {
    Table t(kSmall);
    t.Build({5, 5});
    const uint16_t page = t.RefSlot(1);
    ASSERT_EQ(FSFreePage(t.s(), page), FSE_OK);
    // Before the call there were three: the index root and two data pages.
    EXPECT_EQ(t.UsedSlots(), 2u);
    t.ExpectQuiet();
    // The slot is no longer in use, so freeing it a second time is refused.
    EXPECT_EQ(FSFreePage(t.s(), page), FSE_BADARG);
}

// An index page that names all the references it can (8 here: the largest page is cut to 80
// bytes) has no room for the reference of a split: an insert into a full page spreads the records
// of the run of pages from it to the nearest one with room enough evenly over the run (to the
// right first at the same distance), and only when no page near has room does it pack, or fail.
// Either way no page is added, and every record keeps its place.
TEST(RecordIndex, InsertIntoAFullIndexSpreadsTheNearestPagesWithRoom) {
    struct Case {
        const char* what;
        Shape before;
        uint32_t rix;
        uint32_t n;
        FSStatus want;
        Shape after;
    };
    const Case cases[] = {
        {"records move right", {5, 5, 5, 2, 5, 5, 5, 5}, 7, 1, FSE_OK, {5, 5, 4, 4, 5, 5, 5, 5}},
        {"records move left", {5, 2, 5, 5, 5, 5, 5, 5}, 17, 1, FSE_OK, {5, 4, 4, 5, 5, 5, 5, 5}},
        {"the nearer room", {3, 5, 5, 5, 5, 5, 0, 5}, 27, 1, FSE_OK, {3, 5, 5, 5, 5, 3, 3, 5}},
        {"the right side first", {5, 3, 5, 3, 5, 5, 5, 5}, 11, 1, FSE_OK, {5, 3, 5, 4, 5, 5, 5, 5}},
        {"room for two", {5, 1, 0, 5, 5, 5, 5, 5}, 2, 2, FSE_OK, {5, 3, 0, 5, 5, 5, 5, 5}},
        {"no room at all", {5, 5, 5, 5, 5, 5, 5, 5}, 12, 1, FSE_LIMIT, {5, 5, 5, 5, 5, 5, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table t(kSmall);
        t.s()->maxChunk = 80;
        t.Build(c.before);
        uint32_t isIndex = 0;
        ASSERT_EQ(FSIndexInsert(t.s(), t.root, t.cls, c.rix, c.n, 0, &isIndex), c.want);
        if (c.want == FSE_OK) t.model.insert(t.model.begin() + c.rix, c.n, 0);
        EXPECT_EQ(t.PageCounts(), c.after);
        t.ExpectRecords(t.model);
        t.ExpectQuiet();
        EXPECT_EQ(t.UsedSlots(), c.before.size() + 1);
    }
}

// When no page within 64 references of the full one has room, the whole index page is looked
// at: here the only room is 70 pages away, in pages 80 and 81, and the records of the run up to
// them are spread over it, so that every page of the run keeps room for later inserts and the
// pages past it are not touched. A pack would have filled every page of a window around the
// full one to the brim instead.
TEST(RecordIndex, InsertIntoAFullIndexSpreadsFromRoomFarAway) {
    constexpr uint16_t kCap = 256;
    Table t(kWide);
    t.s()->maxChunk = 1500;  // 150 references
    Shape before(150, kCap);
    for (size_t i = 80; i < 90; ++i) before[i] = 200;
    t.Build(before);
    const uint32_t rix = 10 * kCap + 7;
    uint32_t isIndex = 0;
    ASSERT_EQ(FSIndexInsert(t.s(), t.root, t.cls, rix, 1, 0, &isIndex), FSE_OK);
    t.model.insert(t.model.begin() + rix, 0);
    const Shape after = t.PageCounts();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        if (i < 10 || i >= 82) {
            EXPECT_EQ(after[i], before[i]);
        } else if (i > 10) {
            EXPECT_LT(after[i], kCap);
            EXPECT_GE(after[i], kCap - 2);
        }
    }
    t.ExpectRecords(t.model);
    t.ExpectQuiet();
    EXPECT_EQ(t.UsedSlots(), before.size() + 1);
}

// A reference of another class than the table's (as a damaged file may hold) ends a spread's
// run: the records of the table never move into that page. A full page with room beside it on
// the near side still gets it; one whose only room lies past the foreign page is refused.
TEST(RecordIndex, SpreadStopsAtAReferenceOfAnotherClass) {
    struct Case {
        const char* what;
        uint32_t rix;
        FSStatus want;
        Shape after;
    };
    const Case cases[] = {
        {"room on the near side", 17, FSE_OK, {5, 5, 4, 4, 5, 5, 5, 5}},
        {"room only past it", 2, FSE_NOTDOC, {5, 5, 2, 5, 5, 5, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table t(kSmall);
        t.s()->maxChunk = 80;
        t.Build({5, 5, 2, 5, 5, 5, 5, 5});
        void* records = nullptr;
        ASSERT_EQ(FSLockPage(t.s(), t.root, &records), FSE_OK);
        static_cast<FSPageRef*>(records)[1].pageClass = kWide;
        ASSERT_EQ(FSUnlockPage(t.s(), t.root, true), FSE_OK);
        uint32_t isIndex = 0;
        EXPECT_EQ(FSIndexInsert(t.s(), t.root, t.cls, c.rix, 1, 0, &isIndex), c.want);
        if (c.want == FSE_OK) t.model.insert(t.model.begin() + c.rix, 0);
        EXPECT_EQ(t.PageCounts(), c.after);
        t.ExpectQuiet();
    }
}

// Spreading needs memory for the pages it reads in and grows; whichever allocation fails, the
// insert fails with every record where it was, and no page is added or lost.
TEST(RecordIndex, SpreadThatRunsOutOfMemoryLeavesEveryRecordInPlace) {
    bool done = false;
    uint32_t failures = 0;
    for (uint32_t nth = 1; !done && nth < 100; ++nth) {
        SCOPED_TRACE(::testing::Message() << "alloc " << nth);
        Table t(kSmall);
        t.s()->maxChunk = 80;
        t.Build({5, 5, 5, 0, 5, 5, 5, 5});
        ASSERT_EQ(BKFlush(vt::H(t.s()), FS_PURGE_ALL), FSE_OK);  // pages must be read again
        WMDiscardAll();
        WMFailNthAlloc(nth, 1);
        uint32_t isIndex = 0;
        const FSStatus st = FSIndexInsert(t.s(), t.root, t.cls, 7, 1, 0, &isIndex);
        WMFailNthAlloc(0, 0);
        if (st == FSE_OK) {
            t.model.insert(t.model.begin() + 7, 0);
            done = true;
        } else {
            EXPECT_TRUE(st == FSE_NOMEM || st == VME_NOMEM) << st;
            ++failures;
        }
        EXPECT_EQ(t.PageCounts().size(), 8u);
        t.ExpectRecords(t.model);
        t.ExpectQuiet();
    }
    EXPECT_TRUE(done);
    EXPECT_GT(failures, 2u);  // failures in the middle of the spread, not only at its start
}

}  // namespace
