// Tests of the table directory: making, finding, classifying, counting and destroying tables.
#include <gtest/gtest.h>

#include <cstring>

#include "base/imports.h"
#include "store/page_cache.h"
#include "support/block_faults.h"
#include "support/session_fixture.h"
#include "table/master_table.h"
#include "table/record_index.h"
#include "winmem/winmem.h"
#include "zovir32/vm_fault.h"

namespace {

// The first of the fixture's two classes, with 8-byte records. The second, class 5, has records of
// size 0 and is there for the refusals.
constexpr uint8_t kClass = 4;

struct Directory : ::testing::Test {
    vt::TestSession t{{vt::Class(8, 32), vt::Class(0, 10)}};
    // Initialized from `t`, so it has to stay declared after it.
    FSSession* s = t.s;

    // The id starts as 0x1234, so a make that reports success without storing an id shows up as a
    // wrong number in the caller's comparison.
    uint16_t Make(uint8_t cls = kClass) {
        uint16_t tid = 0x1234;
        EXPECT_EQ(FSMakeTable(vt::H(s), cls, &tid), FSE_OK);
        return tid;
    }
    // Tells whether the directory still fits one data page (class 0) or has grown an index above
    // its pages. The descriptor is read under the page table lock, and the class is copied out
    // before the lock goes.
    uint8_t MasterRootClass() {
        uint16_t root;
        EXPECT_EQ(FSAttachPage(s, &s->currentRoot, &root), FSE_OK);
        EXPECT_EQ(FSLockPageTable(s), FSE_OK);
        const uint8_t cls = FSPageDescAt(s, root)->pageClass;
        FSUnlockPageTable(s);
        return cls;
    }
};

// The count is of slots, not of tables: one make takes it from 0 to 16. Slot 1 exists but is free
// and slot 16 does not exist, yet both answer FSE_NOTABLE.
TEST_F(Directory, FirstTableMakesSixteenSlots) {
    EXPECT_EQ(FSTableCount(vt::H(s)), 0);
    EXPECT_EQ(Make(), 0);
    EXPECT_EQ(s->rootTable, 0);
    EXPECT_EQ(FSTableCount(vt::H(s)), 16);
    EXPECT_TRUE(s->flags & FSS_DIRTIED);
    uint8_t cls = 0;
    EXPECT_EQ(FSTableClass(vt::H(s), 0, &cls), FSE_OK);
    EXPECT_EQ(cls, kClass);
    EXPECT_EQ(FSTableClass(vt::H(s), 1, &cls), FSE_NOTABLE);
    EXPECT_EQ(cls, 0) << "a free slot has no class";
    EXPECT_EQ(FSTableClass(vt::H(s), 16, &cls), FSE_NOTABLE);
}

// Ids 0 to 15 fill the first sixteen slots, so the table with id 16 brings in sixteen more and the
// count becomes 32. With slot 3 freed the next make gets 3, and the one after it 17, the first
// slot never used.
TEST_F(Directory, SeventeenTablesAndSlotReuse) {
    for (uint16_t i = 0; i < 17; ++i) EXPECT_EQ(Make(), i);
    EXPECT_EQ(FSTableCount(vt::H(s)), 32);
    EXPECT_EQ(FSDestroyTable(vt::H(s), 3), FSE_OK);
    EXPECT_EQ(FSError(vt::H(s)), FSE_OK);
    uint8_t cls = 9;
    EXPECT_EQ(FSTableClass(vt::H(s), 3, &cls), FSE_NOTABLE);
    EXPECT_EQ(Make(), 3) << "the lowest free slot is taken again";
    EXPECT_EQ(Make(), 17);
}

// A table whose first page cannot be had (the page table full, and each block allocation
// failing in turn, once or for ever) is not made: its slot stays free, taken by the next table.
TEST_F(Directory, AFailedMakeLeavesItsSlotFree) {
    for (const bool forever : {false, true}) {
        // The loop moves the fault one allocation further each round and ends at the first `nth`
        // that no allocation reaches, so each allocation of the make has failed once by then.
        uint32_t nth = 1, failures = 0;
        for (;; ++nth) {
            SCOPED_TRACE(::testing::Message() << "allocation " << nth << (forever ? " on" : ""));
            ASSERT_LT(nth, 100u);
            // A new session for each round, so that the nth allocation is counted from the same
            // starting state.
            vt::TestSession ts{{vt::Class(8, 32)}};
            // Tables until every slot of the page table is in use: the next root needs more.
            uint16_t next = 0;
            for (;; ++next) {
                ASSERT_EQ(FSLockPageTable(ts.s), FSE_OK);
                uint16_t used = 0;
                for (uint16_t i = 0; i < ts.s->pageCount; ++i)
                    used += (FSPageDescAt(ts.s, i)->state & PD_INUSE) ? 1 : 0;
                const bool full = used == ts.s->pageCount;
                FSUnlockPageTable(ts.s);
                // At least one table is made first, so the make under test is not the one that
                // creates the directory. `next` is then the id it should get.
                if (full && next > 0) break;
                uint16_t tid = 0;
                ASSERT_EQ(FSMakeTable(ts.h, kClass, &tid), FSE_OK);
                ASSERT_EQ(tid, next);
            }
            uint16_t tid = 0x1234;
            FSStatus st;
            bool fired;
            {
                // The faults live only in this block: `Fired` is read before they go, and the
                // second make below has to run without them.
                vt::BlockFaults faults(nth, forever);
                st = FSMakeTable(ts.h, kClass, &tid);
                fired = faults.Fired();
            }
            if (st != FSE_OK) {
                ++failures;
                EXPECT_EQ(tid, FS_NO_TID);
                uint8_t cls = 9;
                EXPECT_EQ(FSTableClass(ts.h, next, &cls), FSE_NOTABLE) << "the failed table's slot";
                uint16_t again = 0;
                EXPECT_EQ(FSMakeTable(ts.h, kClass, &again), FSE_OK);
                EXPECT_EQ(again, next) << "the slot is taken again";
            } else {
                // A make may succeed although a fault fired; it must then have taken the expected
                // slot.
                EXPECT_EQ(tid, next);
            }
            if (!fired) break;
        }
        EXPECT_GT(nth, 1u) << "making the table allocates";
        EXPECT_GT(failures, 0u) << "a failed allocation fails it";
    }
}

TEST_F(Directory, Refusals) {
    EXPECT_EQ(Make(), 0);
    EXPECT_EQ(Make(), 1);
    uint16_t tid = 0;
    const struct {
        const char* what;
        uint8_t cls;
    } badClasses[] = {{"reserved", 3}, {"empty records", 5}, {"beyond the directory", 6}};
    for (const auto& c : badClasses) {
        // Cleared before each call, so that FS_NO_TID can only have been stored by the refused
        // make.
        tid = 0;
        EXPECT_EQ(FSMakeTable(vt::H(s), c.cls, &tid), FSE_BADCLASS) << c.what;
        EXPECT_EQ(tid, FS_NO_TID) << c.what;
        EXPECT_EQ(FSError(vt::H(s)), FSE_BADCLASS) << c.what;
    }
    EXPECT_EQ(FSMakeTable(nullptr, kClass, &tid), FSE_BADSESSION);
    EXPECT_EQ(tid, FS_NO_TID);

    // Table 0 was the first one made and is the root table, which cannot be destroyed.
    EXPECT_EQ(FSDestroyTable(vt::H(s), 0), FSE_ROOTTABLE);
    EXPECT_EQ(FSDestroyTable(vt::H(s), 5), FSE_NOTABLE) << "a free slot";
    EXPECT_EQ(FSDestroyTable(vt::H(s), 16), FSE_NOTABLE) << "beyond the slots";
    EXPECT_EQ(FSDestroyTable(nullptr, 1), FSE_BADSESSION);

    // A table with a lock chain is checked out.
    FSTableDesc* desc;
    uint16_t page;
    ASSERT_EQ(FSFindTableDesc(s, 1, &desc, &page), FSE_OK);
    // Any chain value but 0 counts as checked out. The descriptor lies in a locked page, so the
    // pointer is used only until the unlock and is looked up again after the refused destroy.
    desc->lockChain = 7;
    ASSERT_EQ(FSUnlockPage(s, page, false), FSE_OK);
    EXPECT_EQ(FSDestroyTable(vt::H(s), 1), FSE_CHECKEDOUT);
    ASSERT_EQ(FSFindTableDesc(s, 1, &desc, &page), FSE_OK);
    EXPECT_TRUE(desc->descFlags & TD_INUSE) << "a refused destroy leaves the table";
    desc->lockChain = 0;
    ASSERT_EQ(FSUnlockPage(s, page, false), FSE_OK);
    EXPECT_EQ(FSDestroyTable(vt::H(s), 1), FSE_OK);

    EXPECT_EQ(FSFindTableDesc(s, 0, nullptr, &page), FSE_NOOUT);
    EXPECT_EQ(FSTableClass(vt::H(s), 0, nullptr), FSE_NOOUT);
}

TEST_F(Directory, MasterRootBecomesIndexPastTwoHundredFiftySixSlots) {
    for (uint16_t i = 0; i < 256; ++i) ASSERT_EQ(Make(), i);
    EXPECT_EQ(MasterRootClass(), 0) << "256 descriptors fit the root data page";
    EXPECT_EQ(Make(), 256);
    EXPECT_EQ(MasterRootClass(), FS_CLASS_INDEX);
    // Slots still come in sixteens: 257 tables need 17 runs, 17 * 16 = 272.
    EXPECT_EQ(FSTableCount(vt::H(s)), 272);
    for (uint16_t i = 257; i < 300; ++i) ASSERT_EQ(Make(), i);
    ASSERT_EQ(FSDestroyTable(vt::H(s), 100), FSE_OK);
    ASSERT_EQ(FSDestroyTable(vt::H(s), 280), FSE_OK);
    // Both freed slots are found again through the index, the lower one first, although slots 300
    // to 303 are free as well.
    EXPECT_EQ(Make(), 100);
    EXPECT_EQ(Make(), 280);
    uint8_t cls = 0;
    for (uint16_t i = 0; i < 300; ++i) {
        ASSERT_EQ(FSTableClass(vt::H(s), i, &cls), FSE_OK) << i;
        ASSERT_EQ(cls, kClass);
    }
}

TEST_F(Directory, SurvivesPurgeAndReadBack) {
    for (uint16_t i = 0; i < 300; ++i) ASSERT_EQ(Make(), i);
    // Flushed first, because the discard drops clean pages only; what follows then has to read the
    // directory back. 300 tables occupy 19 runs of sixteen, hence the 304 slots.
    ASSERT_EQ(BKFlush(vt::H(s), 0xFFFFFFFF), FSE_OK);
    WMDiscardAll();
    EXPECT_EQ(FSTableCount(vt::H(s)), 304);
    ASSERT_EQ(FSDestroyTable(vt::H(s), 150), FSE_OK);
    EXPECT_EQ(Make(), 150);
    uint8_t cls = 0;
    EXPECT_EQ(FSTableClass(vt::H(s), 299, &cls), FSE_OK);
    EXPECT_EQ(cls, kClass);
}

TEST_F(Directory, UnreadablePageEndsTheScan) {
    for (uint16_t i = 0; i < 300; ++i) ASSERT_EQ(Make(), i);
    ASSERT_EQ(BKFlush(vt::H(s), 0xFFFFFFFF), FSE_OK);
    WMDiscardAll();
    ASSERT_EQ(FSTableCount(vt::H(s)), 304);  // reads the root index page only

    const VMTable* previous = FSBindImports(VMFaultTable());
    VMFaultReset();
    // The root index page is in memory after the count, so the first read to fail is that of a
    // page below it, during the search for a free slot. The make must report this and not pass
    // over the page.
    VMFaultArm(VMF_READ, 1, VME_IO, 0);
    uint16_t tid = 0;
    EXPECT_EQ(FSMakeTable(vt::H(s), kClass, &tid), FSE_READFAIL);
    EXPECT_EQ(tid, FS_NO_TID);
    VMFaultReset();
    FSBindImports(previous);
}

TEST_F(Directory, NoTidBeyond0xFFFE) {
    // Fill the master table with 65520 descriptors in use, as if that many tables existed.
    uint16_t root;
    ASSERT_EQ(FSAttachPage(s, &s->currentRoot, &root), FSE_OK);
    uint32_t isIndex = 0;
    // Inserts the slots straight into the index, as 65520 separate makes would be slow; 65520 is
    // 4095 runs of sixteen.
    ASSERT_EQ(FSIndexInsert(s, root, FS_CLASS_MASTER, 0, 65520, 0, &isIndex), FSE_OK);
    for (uint32_t rix = 0; rix < 65520;) {
        uint16_t page, n;
        uint32_t first;
        ASSERT_EQ(FSIndexLocate(s, root, FS_CLASS_MASTER, rix, &page, &first, &n, nullptr), FSE_OK);
        void* records = nullptr;
        ASSERT_EQ(FSLockPage(s, page, &records), FSE_OK);
        auto* descs = static_cast<FSTableDesc*>(records);
        for (uint16_t i = 0; i < n; ++i) descs[i].descFlags = TD_INUSE | (kClass << 8);
        ASSERT_EQ(FSUnlockPage(s, page, true), FSE_OK);
        // On to the first slot of the next page: `first` is the number of slots before this page
        // and `n` its own count.
        rix = first + n;
    }
    // Fifteen ids are left, 65520 to 65534 (0xFFFE). The last run is therefore cut to fifteen
    // slots, and the count ends at 65535 instead of 65536.
    for (uint32_t i = 65520; i < 65535; ++i) ASSERT_EQ(Make(), i);
    EXPECT_EQ(FSTableCount(vt::H(s)), 65535);
    uint16_t tid = 0;
    EXPECT_EQ(FSMakeTable(vt::H(s), kClass, &tid), FSE_LIMIT);
    EXPECT_EQ(tid, FS_NO_TID);
}

}  // namespace
