// checkout_test.cpp - check-out, check-in, the lock record and the lock chain.
#include "lock/checkout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/block_memory.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "store/page_cache.h"
#include "support/session_fixture.h"
#include "table/lock_chain.h"
#include "table/master_table.h"
#include "table/record_index.h"
#include "winmem/winmem.h"
#include "zovir32/vm_fault.h"

namespace {

constexpr uint8_t kPlain = 4;     // 8-byte records, 4 a page
constexpr uint8_t kRids = 5;      // 8-byte records with RIDs
constexpr uint8_t kShortRid = 6;  // 3-byte records that claim RIDs
constexpr uint8_t kEmpty = 7;     // records of no bytes

struct CheckOut : ::testing::Test {
    vt::TestSession t{{vt::Class(8, 4), vt::Class(8, 4, 0, FSC_RIDS), vt::Class(3, 4, 0, FSC_RIDS),
                       vt::Class(0, 4)}};
    FSSession* s = t.s;  // the record
    FSSession* h = t.h;  // its handle

    uint16_t Make(uint8_t cls = kPlain) {
        uint16_t tid = FS_NO_TID;
        EXPECT_EQ(FSMakeTable(h, cls, &tid), FSE_OK);
        return tid;
    }
    // A lock handle.
    FSLock* Out(uint16_t tid, int32_t mode = 1) {
        FSLock* l = nullptr;
        EXPECT_EQ(FSCheckOut(h, tid, mode, &l), FSE_OK);
        return l;
    }

    // Calls f with the table's descriptor and the slot of its master-table page, which is locked
    // only for the call.
    template <typename F>
    void WithDesc(uint16_t tid, F f) {
        FSTableDesc* desc = nullptr;
        uint16_t page = 0;
        ASSERT_EQ(FSFindTableDesc(s, tid, &desc, &page), FSE_OK);
        f(desc, page);
        ASSERT_EQ(FSUnlockPage(s, page, false), FSE_OK);
    }
    uint32_t Chain(uint16_t tid) {
        uint32_t head = 0;
        WithDesc(tid, [&](FSTableDesc* d, uint16_t) { head = d->lockChain; });
        return head;
    }
    FSPageDesc Page(uint16_t slot) { return vt::PageDesc(s, slot); }
    uint16_t MasterPage(uint16_t tid) {
        uint16_t slot = 0;
        WithDesc(tid, [&](FSTableDesc*, uint16_t page) { slot = page; });
        return slot;
    }
    uint8_t Pins(uint16_t tid) {
        const FSPageDesc d = Page(MasterPage(tid));
        return FSPinCount(&d);
    }
    uint8_t MasterLocks(uint16_t tid) { return Page(MasterPage(tid)).lockCount; }

    // Appends n zero records to the table as the record operations do: through the index on the
    // root, then the indexed flag and the locks of the table follow the new shape.
    void Add(uint16_t tid, uint32_t n) {
        WithDesc(tid, [&](FSTableDesc* d, uint16_t) {
            uint16_t root = 0;
            ASSERT_EQ(FSAttachPage(s, &d->rootRef, &root), FSE_OK);
            uint32_t isIndex = 0;
            ASSERT_EQ(FSIndexInsert(s, root, static_cast<uint8_t>(d->descFlags >> 8),
                                    FSIndexCount(s, root), n, 0, &isIndex), FSE_OK);
            d->descFlags = static_cast<uint16_t>(isIndex ? d->descFlags | TD_INDEXED
                                                         : d->descFlags & ~TD_INDEXED);
            FSRefreshLocks(s, d);
        });
    }
};

TEST_F(CheckOut, ModeSetsWriteFlagAndCachesTheTable) {
    const uint16_t plain = Make();
    const uint16_t rids = Make(kRids);
    const struct {
        int32_t mode;
        uint16_t tid;
        bool write;
        bool rids;
    } cases[] = {{1, plain, true, false},
                 {2, plain, false, false},
                 {0, rids, false, true},
                 {0x10001, rids, false, true}};
    for (const auto& c : cases) {
        FSLock* l = Out(c.tid, c.mode);
        ASSERT_NE(l, nullptr) << c.mode;
        const FSLock* r = vt::Rec(l);
        const uint16_t flags = r->flags, mode = r->mode, tid = r->tid, size = r->recordSize;
        EXPECT_EQ((flags & FSL_WRITE) != 0, c.write) << c.mode;
        EXPECT_EQ((flags & FSL_RIDS) != 0, c.rids) << c.mode;
        EXPECT_TRUE(flags & FSL_FLAT) << c.mode;
        EXPECT_FALSE(flags & (FSL_HELD | FSL_DIRTY | FSL_CHANGED)) << c.mode;
        EXPECT_EQ(mode, static_cast<uint16_t>(c.mode)) << "the mode as given, low 16 bits";
        EXPECT_EQ(tid, c.tid);
        EXPECT_EQ(size, 8);
        EXPECT_EQ(r->tableClass, c.tid == plain ? kPlain : kRids);
        EXPECT_EQ(r->chunkStart, nullptr);
        EXPECT_EQ(FSError(l), FSE_OK);
        EXPECT_EQ(FSError(h), FSE_OK);
        FSCheckIn(l);
    }
}

TEST_F(CheckOut, OnePinPerTableUntilTheLastCheckIn) {
    const uint16_t a = Make();
    const uint16_t b = Make();
    ASSERT_EQ(MasterPage(a), MasterPage(b));
    EXPECT_EQ(Pins(a), 0);
    FSLock* first = Out(a);
    FSLock* second = Out(a, 2);
    EXPECT_EQ(Pins(a), 1) << "two locks of one table share one pin";
    EXPECT_EQ(Chain(a), FSLockId(vt::Rec(second))) << "new locks go to the front";
    EXPECT_EQ(vt::Rec(second)->next, FSLockId(vt::Rec(first)));
    EXPECT_EQ(MasterLocks(a), 0) << "check-out leaves the master-table page unlocked";

    FSLock* other = Out(b);
    EXPECT_EQ(Pins(a), 2) << "each checked-out table pins the page once";
    FSCheckIn(other);

    FSCheckIn(first);
    EXPECT_EQ(Pins(a), 1);
    EXPECT_EQ(Chain(a), FSLockId(vt::Rec(second)));
    EXPECT_EQ(vt::Rec(second)->next, 0u);
    FSCheckIn(second);
    EXPECT_EQ(Pins(a), 0);
    EXPECT_EQ(Chain(a), 0u);
    EXPECT_EQ(MasterLocks(a), 0);

    // A null out-argument: a lock nobody could check in is never made, and commits still run.
    EXPECT_EQ(FSCheckOut(h, a, 1, nullptr), FSE_NOOUT);
    EXPECT_EQ(FSError(h), FSE_NOOUT);
    EXPECT_EQ(Chain(a), 0u);
    EXPECT_EQ(Pins(a), 0);
    EXPECT_EQ(FSISaveCommit(h, 0, 0), FSE_OK);
}

TEST_F(CheckOut, FailedCheckOutLeavesChainPinAndPageAsBefore) {
    const uint16_t busy = Make();
    const uint16_t idle = Make();
    FSLock* held = Out(busy);

    // Fixed memory runs out: the lock pool hands out what it has left, then cannot grow.
    const VMTable* previous = FSBindImports(VMFaultTable());
    VMFaultReset();
    VMFaultArm(VMF_ALLOC, 1, 0, 1);
    std::vector<FSLock*> taken;
    FSStatus st = FSE_OK;
    for (int i = 0; i < 100000 && st == FSE_OK; ++i) {
        FSLock* l = nullptr;
        const uint32_t chainBefore = Chain(busy);
        st = FSCheckOut(h, busy, 1, &l);
        if (st == FSE_OK) {
            taken.push_back(l);
            continue;
        }
        EXPECT_EQ(st, FSE_NOMEM);
        EXPECT_EQ(l, nullptr);
        EXPECT_EQ(Chain(busy), chainBefore);
    }
    ASSERT_EQ(st, FSE_NOMEM);
    EXPECT_EQ(FSError(h), FSE_NOMEM);
    EXPECT_EQ(Pins(busy), 1) << "a failed check-out of a checked-out table";
    EXPECT_EQ(MasterLocks(busy), 0);

    // A table that was not checked out: the pin taken for it is given back.
    FSLock* l = held;
    EXPECT_EQ(FSCheckOut(h, idle, 1, &l), FSE_NOMEM);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(Chain(idle), 0u);
    EXPECT_EQ(Pins(idle), 1) << "only the other table's pin is left";
    EXPECT_EQ(MasterLocks(idle), 0);

    VMFaultReset();
    FSBindImports(previous);
    for (FSLock* t2 : taken) FSCheckIn(t2);
    FSCheckIn(held);
    EXPECT_EQ(Pins(busy), 0);
}

TEST_F(CheckOut, PinOverflowIsACheckOutFailure) {
    std::vector<FSLock*> locks;
    for (int i = 0; i < FS_MAX_PINS; ++i) locks.push_back(Out(Make()));
    const uint16_t last = Make();
    ASSERT_EQ(MasterPage(last), MasterPage(0));
    EXPECT_EQ(Pins(last), FS_MAX_PINS);
    FSLock* l = locks[0];
    EXPECT_EQ(FSCheckOut(h, last, 1, &l), FSE_LIMIT);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(FSError(h), FSE_LIMIT);
    EXPECT_EQ(Chain(last), 0u);
    EXPECT_EQ(Pins(last), FS_MAX_PINS) << "the count must not wrap to 0";
    for (FSLock* x : locks) FSCheckIn(x);
    EXPECT_EQ(Pins(last), 0);
}

TEST_F(CheckOut, Refusals) {
    const uint16_t root = Make();
    const uint16_t shortRid = Make(kShortRid);
    const uint16_t zeroSize = Make();
    const uint16_t foreign = Make();
    // Descriptors as a file from outside may carry them.
    WithDesc(zeroSize, [](FSTableDesc* d, uint16_t) {
        d->descFlags = static_cast<uint16_t>((kEmpty << 8) | TD_INUSE);
    });
    WithDesc(foreign, [](FSTableDesc* d, uint16_t) {
        d->descFlags = static_cast<uint16_t>((40 << 8) | TD_INUSE);
    });
    // A library class (the index class has records of ten bytes, so it would pass for a table).
    uint16_t reserved[4];
    for (uint8_t cls = 0; cls < 4; ++cls) {
        reserved[cls] = Make();
        WithDesc(reserved[cls], [cls](FSTableDesc* d, uint16_t) {
            d->descFlags = static_cast<uint16_t>((cls << 8) | TD_INUSE);
        });
    }
    // A flat table whose root is a page of another caller class.
    const uint16_t otherRoot = Make();
    WithDesc(otherRoot, [](FSTableDesc* d, uint16_t) {
        d->descFlags = static_cast<uint16_t>((kRids << 8) | TD_INUSE);
    });
    const uint16_t slots = FSTableCount(h);
    const struct {
        const char* what;
        uint16_t tid;
        FSStatus status;
    } cases[] = {{"a TID beyond the slots", slots, FSE_NOTABLE},
                 {"a free slot", static_cast<uint16_t>(slots - 1), FSE_NOTABLE},
                 {"records of no bytes", zeroSize, FSE_BADCLASS},
                 {"RIDs in records shorter than a RID", shortRid, FSE_BADCLASS},
                 {"a class beyond the directory", foreign, FSE_BADCLASS},
                 {"the master table's class", reserved[0], FSE_NOTDOC},
                 {"the index class", reserved[1], FSE_NOTDOC},
                 {"reserved class 2", reserved[2], FSE_NOTDOC},
                 {"reserved class 3", reserved[3], FSE_NOTDOC},
                 {"a root of another class", otherRoot, FSE_NOTDOC}};
    for (const auto& c : cases) {
        FSLock* l = reinterpret_cast<FSLock*>(1);
        s->status = 0x1234;
        EXPECT_EQ(FSCheckOut(h, c.tid, 1, &l), c.status) << c.what;
        EXPECT_EQ(l, nullptr) << c.what;
        EXPECT_EQ(FSError(h), c.status) << c.what;
        EXPECT_EQ(Pins(root), 0) << c.what;
        EXPECT_EQ(MasterLocks(root), 0) << c.what;
    }

    s->status = 0x1234;
    FSLock* l = reinterpret_cast<FSLock*>(1);
    EXPECT_EQ(FSCheckOut(nullptr, root, 1, &l), FSE_BADSESSION);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(FSCheckOut(s, root, 1, &l), FSE_BADSESSION) << "a record's address is no handle";
    EXPECT_EQ(FSCheckOut(h, root, 1, nullptr), FSE_NOOUT);
    s->status = 0x1234;
    EXPECT_EQ(FSCheckOut(s, root, 1, nullptr), FSE_BADSESSION);
    EXPECT_EQ(FSError(h), 0x1234) << "a bad session is not touched";
}

TEST_F(CheckOut, TableSizeFollowsTheTable) {
    const uint16_t tid = Make();
    FSLock* a = Out(tid);
    EXPECT_EQ(FSTableSize(a), 0u);
    Add(tid, 10);
    FSLock* b = Out(tid, 2);
    EXPECT_EQ(FSTableSize(a), 10u) << "refreshed";
    EXPECT_EQ(FSTableSize(b), 10u);
    EXPECT_FALSE(vt::Rec(a)->flags & FSL_FLAT) << "ten records of four a page need an index";
    EXPECT_EQ(vt::Rec(a)->rootPage, vt::Rec(b)->rootPage);
    EXPECT_EQ(FSTableSize(nullptr), 0u);
    FSCheckIn(a);
    FSCheckIn(b);
}

// An index page that cannot be read in is no empty table: a check-out of it fails with the
// read's status, and a refresh of the locks keeps the count they had.
TEST_F(CheckOut, AnIndexThatCannotBeReadIsNotAnEmptyTable) {
    const uint16_t keeper = Make();  // its lock pins the master-table page both tables share
    const uint16_t tid = Make();
    FSLock* pin = Out(keeper);
    FSLock* a = Out(tid);
    Add(tid, 20);
    ASSERT_EQ(FSTableSize(a), 20u);
    const uint16_t root = vt::Rec(a)->rootPage;
    ASSERT_EQ(FSLockPageTable(s), FSE_OK);
    uint32_t wanted = FS_PURGE_ALL;
    ASSERT_EQ(FSPageOut(s, root, &wanted), FSE_OK);  // the index page goes out to the file
    FSUnlockPageTable(s);
    WMDiscardAll();  // nor does any copy of it stay in memory
    ASSERT_TRUE(!(Page(root).state & PD_HASBLOCK) || (Page(root).state & PD_DISCARDABLE))
        << int{Page(root).state};

    VMFaultReset();
    const VMTable* previous = FSBindImports(VMFaultTable());
    VMFaultArm(VMF_READ, 1, VME_IO, 1);
    WithDesc(tid, [&](FSTableDesc* d, uint16_t) { FSRefreshLocks(s, d); });
    EXPECT_EQ(FSTableSize(a), 20u);
    FSLock* b = nullptr;
    EXPECT_NE(FSCheckOut(h, tid, 1, &b), FSE_OK);
    EXPECT_EQ(b, nullptr);
    const uint32_t fired = VMFaultFired(VMF_READ);
    FSBindImports(previous);
    VMFaultReset();
    EXPECT_GT(fired, 0u);
    FSCheckIn(a);
    FSCheckIn(pin);
}

TEST_F(CheckOut, StaleHandleIsRefused) {
    const uint16_t tid = Make();
    FSLock* keep = Out(tid);
    FSLock* stale = Out(tid);
    FSLock* record = vt::Rec(stale);
    FSCheckIn(stale);
    EXPECT_EQ(record->signature, 0) << "the record is zero-filled when freed";
    EXPECT_EQ(vt::Rec(stale), nullptr);
    EXPECT_EQ(FSTableSize(stale), 0u);
    EXPECT_EQ(FSIxLock(stale, 0, nullptr, nullptr), FSE_BADLOCK);
    FSUnlock(stale);
    FSCheckIn(stale);
    EXPECT_EQ(Chain(tid), FSLockId(vt::Rec(keep)));
    EXPECT_EQ(Pins(tid), 1) << "a second check-in of a stale handle changes nothing";
    FSCheckIn(keep);
    EXPECT_EQ(Pins(tid), 0);
}

TEST_F(CheckOut, DestroyOfACheckedOutTable) {
    Make();
    const uint16_t tid = Make();
    FSLock* l = Out(tid);
    EXPECT_EQ(FSDestroyTable(h, tid), FSE_CHECKEDOUT);
    FSCheckIn(l);
    EXPECT_EQ(FSDestroyTable(h, tid), FSE_OK);
}

TEST_F(CheckOut, CheckInReleasesTheChunk) {
    const uint16_t tid = Make();
    Add(tid, 3);
    const struct {
        int32_t mode;
        bool dirtyAfter;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(BKFlush(h, FS_PURGE_ALL), FSE_OK);  // every page clean
        FSLock* l = Out(tid, c.mode);
        ASSERT_EQ(FSIxLock(l, 1, nullptr, nullptr), FSE_OK);
        const uint16_t page = vt::Rec(l)->chunkPage;
        EXPECT_EQ(Page(page).lockCount, 1);
        FSDirtyRec(l);
        FSCheckIn(l);
        EXPECT_EQ(Page(page).lockCount, 0) << c.mode;
        EXPECT_EQ((Page(page).state & PD_DIRTY) != 0, c.dirtyAfter)
            << "a read lock's change is not written back";
        EXPECT_EQ(Pins(tid), 0);
    }
}

TEST_F(CheckOut, TableBusyWhileALockHoldsAChunk) {
    const uint16_t tid = Make();
    Add(tid, 2);
    FSLock* a = Out(tid);
    FSLock* b = Out(tid);
    EXPECT_EQ(FSTableBusy(vt::Rec(a)), FSE_OK);
    ASSERT_EQ(FSIxLock(b, 0, nullptr, nullptr), FSE_OK);
    EXPECT_EQ(FSTableBusy(vt::Rec(a)), FSE_BUSY) << "another lock of the table holds a chunk";
    FSUnlock(b);
    EXPECT_EQ(FSTableBusy(vt::Rec(a)), FSE_OK);
    EXPECT_EQ(MasterLocks(tid), 0);
    FSCheckIn(a);
    FSCheckIn(b);
}

// The chain walks by lock id; a record that is no longer live ends every walk.
TEST(LockChain, PushUnlinkAndDeadEntries) {
    FSSession* owner = FSPoolNewSession();
    ASSERT_NE(owner, nullptr);
    FSTableDesc desc{};
    uint32_t ids[3];
    FSLock* l[3];
    for (int i = 0; i < 3; ++i) {
        l[i] = FSPoolNewLock(owner, &ids[i]);
        ASSERT_NE(l[i], nullptr);
        l[i]->signature = FS_SIGNATURE;
        FSChainPush(&desc, l[i]);
    }
    FSChainPush(&desc, nullptr);
    EXPECT_EQ(desc.lockChain, ids[2]);
    EXPECT_FALSE(FSLockChainBusy(&desc));

    l[0]->flags = FSL_HELD;
    EXPECT_TRUE(FSLockChainBusy(&desc)) << "the last lock of the chain holds a chunk";
    l[0]->flags = 0;

    FSChainUnlink(&desc, l[1]);  // from the middle
    EXPECT_EQ(desc.lockChain, ids[2]);
    EXPECT_EQ(l[2]->next, ids[0]);
    FSChainUnlink(&desc, l[1]);  // not in the chain: nothing happens
    EXPECT_EQ(l[2]->next, ids[0]);

    FSChainUnlink(&desc, l[2]);  // the head
    EXPECT_EQ(desc.lockChain, ids[0]);
    FSChainUnlink(&desc, l[0]);
    EXPECT_EQ(desc.lockChain, 0u);
    FSChainUnlink(&desc, l[0]);  // an empty chain

    // A freed record in the chain (its id stays in the pool): busy, and the walk stops there.
    FSChainPush(&desc, l[0]);
    FSChainPush(&desc, l[1]);
    FSPoolFreeLock(l[1]);
    EXPECT_EQ(FSLockById(ids[1]), nullptr);
    EXPECT_TRUE(FSLockChainBusy(&desc));
    FSPoolFreeSession(owner);
    EXPECT_EQ(FSLockById(ids[0]), nullptr) << "freeing the session ends its locks";
}

TEST_F(CheckOut, RefreshStopsAtADeadEntry) {
    const uint16_t tid = Make();
    FSLock* older = Out(tid);
    FSLock* newer = Out(tid);
    FSPoolFreeLock(vt::Rec(newer));  // the head of the chain is no longer live
    Add(tid, 2);
    EXPECT_EQ(FSTableSize(older), 0u) << "the walk ends at the dead head";
    FSCheckIn(older);
}

}  // namespace
