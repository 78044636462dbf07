// table_stream_test.cpp - the table stream methods through the platform layer's stream calls:
// registration, the byte-stream operations, and the refusals that keep tables and locks sound.
#include "stream/table_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/imports.h"
#include "lock/checkout.h"
#include "stream/stream_fixture.h"
#include "support/block_faults.h"
#include "support/session_fixture.h"
#include "winmem/winmem.h"
#include "zovir32/vm_fault.h"

namespace {

using vt::Bytes;
using vt::kByteClass;
using vt::kSmallClass;
using vt::kWideClass;
using vt::Pattern;

// ---- registration ----------------------------------------------------------------------------

// An import table that counts registrations and removals, and fails registrations on request.
struct CountingImports {
    // The replacement entries are lambdas without captures, since they must convert to plain
    // function pointers, so what they count and forward to has to be static. One CountingImports
    // at a time can therefore be in use, and the constructor resets the counters for the next
    // test.
    static inline const VMTable* real = nullptr;
    static inline VMTable table{};
    static inline int installs = 0;
    static inline int removals = 0;
    static inline uint16_t failWith = 0;
    const VMTable* previous = nullptr;

    CountingImports() {
        // The live table is taken and copied before the counting one is bound. Entries that are
        // not replaced below keep their real behaviour, and the replaced ones still have the real
        // functions to forward to.
        real = FSVM();
        table = *real;
        installs = removals = 0;
        failWith = 0;
        table.InstallStream = [](const void* m, uint16_t* id) -> uint16_t {
            // Attempts are counted, not successes, so a registration failed through failWith adds
            // to installs as well.
            ++installs;
            // A requested failure returns before the real call and leaves id unwritten, so
            // whatever a caller sees in its id afterwards was put there by FSInstallSFM.
            return failWith ? failWith : real->InstallStream(m, id);
        };
        table.RemoveStream = [](uint16_t id) {
            ++removals;
            real->RemoveStream(id);
        };
        previous = FSBindImports(&table);
    }
    // Binding the earlier table again ends the counting even when an ASSERT leaves the test early.
    // Otherwise later tests would keep calling through the static copy.
    ~CountingImports() { FSBindImports(previous); }
};

// True when streams of type can be made, i.e. the type is registered.
bool Registered(uint16_t type) {
    VMStream* st = nullptr;
    // A zero session is enough for this probe, because making a stream does not check its session;
    // create, open and the other operations do. The probe is freed at once and leaves nothing
    // behind.
    const uintptr_t args[3] = {0, 0, 0};
    if (VMStreamNew(type, args, &st) != VME_OK) return false;
    VMStreamFree(st);
    return true;
}

// Uses a plain TEST, as the stream fixture installs the methods in its SetUp and the count of uses
// has to start at zero here. Two installs share one registration, so the first uninstall keeps it
// and the second removes it.
TEST(InstallSFM, RegistersOnceForAnyNumberOfUses) {
    CountingImports c;
    FSUninstallSFM();  // without an install: nothing
    EXPECT_EQ(c.removals, 0);

    uint16_t first = 0, second = 0;
    ASSERT_EQ(FSInstallSFM(&first), FSE_OK);
    ASSERT_EQ(FSInstallSFM(&second), FSE_OK);
    EXPECT_EQ(c.installs, 1);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(Registered(first));

    FSUninstallSFM();
    EXPECT_EQ(c.removals, 0);
    EXPECT_TRUE(Registered(first));
    FSUninstallSFM();
    EXPECT_EQ(c.removals, 1);
    EXPECT_FALSE(Registered(first));
    // An uninstall beyond the last use must not take the count below zero, or the install that
    // follows would not register anew.
    FSUninstallSFM();
    EXPECT_EQ(c.removals, 1);

    // Installing again registers anew.
    uint16_t again = 0;
    ASSERT_EQ(FSInstallSFM(&again), FSE_OK);
    EXPECT_EQ(c.installs, 2);
    EXPECT_TRUE(Registered(again));
    FSUninstallSFM();
    // A null result pointer is refused before the import table is called, as the unchanged install
    // count shows.
    EXPECT_EQ(FSInstallSFM(nullptr), FSE_NOOUT);
    EXPECT_EQ(c.installs, 2);
}

TEST(InstallSFM, AFailedRegistrationIsNoUse) {
    CountingImports c;
    c.failWith = VME_NOROOM;
    uint16_t id = 0;
    EXPECT_EQ(FSInstallSFM(&id), VME_NOROOM);
    // The id went in as 0 and the failing import did not write it, so FSInstallSFM itself stores
    // this value on failure. VMStreamNew refuses the same value as a type in a later test.
    EXPECT_EQ(id, 0xFF9D);
    FSUninstallSFM();  // matched no use: nothing to remove
    EXPECT_EQ(c.removals, 0);

    c.failWith = 0;
    ASSERT_EQ(FSInstallSFM(&id), FSE_OK);
    EXPECT_EQ(c.installs, 2) << "the next install registers";
    EXPECT_TRUE(Registered(id));
    FSUninstallSFM();
    EXPECT_EQ(c.removals, 1) << "one uninstall matches the one use";
    EXPECT_FALSE(Registered(id));
}

// ---- the operations --------------------------------------------------------------------------

using Streams = vt::StreamTest;

TEST_F(Streams, CreateWriteReadAndReopenTheTable) {
    VMStream* st = New();
    EXPECT_EQ(VMStreamPosition(st), VM_STREAM_NOPOS);
    EXPECT_EQ(F(st)->position, 0xFFFFFFFFu);
    EXPECT_EQ(F(st)->lock, nullptr);
    EXPECT_EQ(VMStreamSize(st), 0xFFFFFFFFu) << "not open";
    ASSERT_EQ(VMStreamCreate(st), FSE_OK);
    EXPECT_EQ(VMStreamPosition(st), 0u);
    EXPECT_EQ(VMStreamSize(st), 0u);
    ASSERT_NE(Tid(st), FS_NO_TID);

    // Longer than one method call takes, so the platform layer calls in pieces.
    const Bytes data = Pattern(200000, 1);
    ASSERT_EQ(VMStreamWrite(st, 0, static_cast<uint32_t>(data.size()), data.data()), VME_OK);
    EXPECT_EQ(VMStreamPosition(st), data.size());
    // The position is kept twice, by the platform layer and in the stream's own fields, and the
    // two have to agree after an operation.
    EXPECT_EQ(F(st)->position, data.size());
    EXPECT_EQ(All(st), data);
    EXPECT_EQ(FSIsSessDirty(s), 1u);

    const uint16_t tid = Tid(st);
    VMStreamClose(st);
    EXPECT_EQ(VMStreamPosition(st), VM_STREAM_NOPOS);
    EXPECT_EQ(F(st)->lock, nullptr);
    // The table number stays usable after the close has dropped the lock, so the bytes can be
    // checked through a separate checkout that owes nothing to the stream.
    EXPECT_EQ(TableBytes(tid), data);

    VMStream* reader = New(tid);
    ASSERT_EQ(VMStreamOpen(reader, 0), FSE_OK);
    EXPECT_EQ(All(reader), data);
    ASSERT_EQ(VMStreamReopen(reader), FSE_OK);
    EXPECT_EQ(Lock(reader)->mode, 0u) << "reopened in its mode";
    // The position is at the end because the All call above read the whole stream. The reopen must
    // neither rewind it nor change the read-only mode.
    EXPECT_EQ(VMStreamPosition(reader), data.size()) << "a reopen keeps the position";
    EXPECT_EQ(All(reader), data);
}

// The Part's edge cases, on a stream of 100 bytes in pages of 64: each operation, then the
// stream's bytes, its size and its position as a byte vector model says.
TEST_F(Streams, OperationsAgreeWithAByteModel) {
    enum Kind { Write, SetSize, Read };
    struct Case {
        const char* what;
        Kind kind;
        uint32_t pos;  // write, read: where; set size: the size
        uint32_t len;
        FSStatus status;
    };
    // The starting stream has 100 bytes, with a page boundary at 64. Writing 5 bytes at 120 gives
    // 125 bytes with zeros in 100 to 119; writing 8 at 60 puts 4 in the first page and 4 in the
    // second; reading 10 at 95 would end at 105 and is refused whole.
    const Case cases[] = {
        {"write past the end grows the stream with zeros first", Write, 95, 10, FSE_OK},
        {"write far past the end leaves zeros between", Write, 120, 5, FSE_OK},
        {"write inside", Write, 10, 20, FSE_OK},
        {"write of nothing past the end still grows", Write, 130, 0, FSE_OK},
        {"write across two chunks", Write, 60, 8, FSE_OK},
        {"shrink removes the tail", SetSize, 40, 0, FSE_OK},
        {"the same size changes nothing but the position", SetSize, 100, 0, FSE_OK},
        {"grow appends zeros", SetSize, 150, 0, FSE_OK},
        {"to nothing", SetSize, 0, 0, FSE_OK},
        {"read across two chunks", Read, 55, 20, FSE_OK},
        {"read of the whole", Read, 0, 100, FSE_OK},
        {"read of nothing moves the position", Read, 30, 0, FSE_OK},
        {"read past the end reads nothing", Read, 95, 10, FSE_RANGE},
        {"read beyond the end", Read, 101, 1, FSE_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new stream and model for every case keeps the cases independent, so they can be
        // reordered or extended freely.
        Bytes model = Pattern(100, 7);
        VMStream* st = Holding(model);
        const Bytes src = Pattern(c.len, 99);
        // The filler makes a partial copy visible: a refused read must leave all of these bytes as
        // they are.
        Bytes got(c.len, 0xEE);
        // The write in Holding left the position at the end of the data. A refused operation must
        // keep it there, so this is also the expected value for the failing reads.
        uint32_t position = static_cast<uint32_t>(model.size());
        FSStatus status = FSE_FAIL;
        switch (c.kind) {
            case Write:
                status = VMStreamWrite(st, c.pos, c.len, src.data());
                // The model grows before the copy so that the target range exists, and the added
                // bytes are zeros. With no bytes to write at 130 it still grows from 100 to 130,
                // as the stream does.
                if (c.pos + c.len > model.size()) model.resize(c.pos + c.len, 0);
                std::copy(src.begin(), src.end(), model.begin() + c.pos);
                position = c.pos + c.len;
                break;
            case SetSize:
                status = VMStreamSetSize(st, c.pos);
                model.resize(c.pos, 0);
                position = c.pos;
                break;
            case Read:
                status = VMStreamRead(st, c.pos, c.len, got.data());
                if (c.status == FSE_OK) {
                    EXPECT_EQ(got, Bytes(model.begin() + c.pos, model.begin() + c.pos + c.len));
                    position = c.pos + c.len;
                } else {
                    EXPECT_EQ(got, Bytes(c.len, 0xEE)) << "nothing copied";
                }
                break;
        }
        EXPECT_EQ(status, c.status);
        // The positions are compared before All is called, because All reads the stream to its end
        // and so moves the position.
        EXPECT_EQ(VMStreamPosition(st), position);
        EXPECT_EQ(F(st)->position, position);
        EXPECT_EQ(VMStreamSize(st), model.size());
        EXPECT_EQ(All(st), model);
        EXPECT_FALSE(Lock(st)->flags & FSL_HELD);
        VMStreamClose(st);
        EXPECT_EQ(TableBytes(Tid(st)), model);
    }
}

TEST_F(Streams, OpenModes) {
    VMStream* st = Holding(Pattern(10, 3));
    const uint16_t tid = Tid(st);
    VMStreamClose(st);
    // Only modes 0 and 1 are accepted. A refused mode must leave a closed stream closed, with
    // neither a lock nor a position.
    for (uint32_t mode : {2u, 0xFFFFFFFFu}) {
        EXPECT_EQ(VMStreamOpen(st, mode), FSE_BADMODE);
        EXPECT_EQ(F(st)->lock, nullptr) << "the lock stays as it was";
        EXPECT_EQ(VMStreamPosition(st), VM_STREAM_NOPOS);
    }
    ASSERT_EQ(VMStreamOpen(st, 1), FSE_OK);
    FSLock* lock = F(st)->lock;
    // The mode is checked before the open state: a bad mode on an open stream gives FSE_BADMODE,
    // where a good one would give FSE_BUSY. The lock already held has to survive the refusal.
    EXPECT_EQ(VMStreamOpen(st, 2), FSE_BADMODE);
    EXPECT_EQ(F(st)->lock, lock);
    EXPECT_TRUE(Lock(st)->flags & FSL_WRITE);

    VMStream* none = New(tid + 40);
    EXPECT_EQ(VMStreamOpen(none, 0), FSE_NOTABLE);
    EXPECT_EQ(F(none)->lock, nullptr);
}

TEST_F(Streams, SameTableOfTheSameFile) {
    vt::TestSession other{vt::StreamClasses()};
    VMStream* a = Created();
    const uint16_t tid = Tid(a);
    uint16_t there = FS_NO_TID;
    // Tables are made in the other session until the last one has the number of a's table. If tid
    // is 1, the loop runs for 0 and 1 and the second table gets number 1. Equal numbers leave the
    // session as the only difference between a and otherFile.
    for (uint16_t i = 0; i <= tid; ++i) ASSERT_EQ(FSMakeTable(other.h, kByteClass, &there), FSE_OK);
    ASSERT_EQ(there, tid);

    VMStream* sameTable = New(tid);
    VMStream* otherFile = New(tid, kByteClass, other.h);
    VMStream* otherTable = Created();
    EXPECT_EQ(VMStreamSame(a, sameTable), 1u) << "open or not";
    EXPECT_EQ(VMStreamSame(a, a), 1u);
    EXPECT_EQ(VMStreamSame(a, otherFile), 0u);
    EXPECT_EQ(VMStreamSame(a, otherTable), 0u);
    EXPECT_EQ(VMStreamSame(a, nullptr), 0u);
    // One of these streams belongs to the local session, which ends before TearDown runs. Clearing
    // the list afterwards keeps TearDown from freeing the same streams twice.
    for (VMStream* st : made) VMStreamFree(st);  // before the other session closes
    made.clear();
}

TEST_F(Streams, DeleteDestroysTheTableOfAClosedStream) {
    VMStream* st = Holding(Pattern(10, 1));
    const uint16_t tid = Tid(st);
    EXPECT_EQ(VMStreamDelete(st), FSE_CHECKEDOUT) << "open";
    VMStreamClose(st);
    ASSERT_EQ(VMStreamDelete(st), FSE_OK);
    uint8_t cls = 0;
    EXPECT_EQ(FSTableClass(s, tid, &cls), FSE_NOTABLE);
    // The stream object outlives its table and still carries the old number, so opening it has to
    // report the missing table.
    EXPECT_EQ(VMStreamOpen(st, 0), FSE_NOTABLE);
}

// ---- refusals that keep the table sound -------------------------------------------------------

TEST_F(Streams, AFailedReadOrWriteHoldsNoChunk) {
    // A read running past the end would fail on a chunk after the first one.
    VMStream* st = Holding(Pattern(200, 5));
    Bytes buf(200);
    // With pages of 64 the read starts in the third page and would end at 250, past the 200 bytes.
    // The refusal must leave no page of the table held.
    EXPECT_EQ(VMStreamRead(st, 150, 100, buf.data()), FSE_RANGE);
    EXPECT_FALSE(Lock(st)->flags & FSL_HELD);
    EXPECT_EQ(FSTableBusy(Lock(st)), FSE_OK);

    // A page that cannot be read in again for want of memory, half way through a read and a
    // write.
    const uint16_t tid = Tid(st);
    VMStreamClose(st);
    // The table is saved first so that its pages can be discarded and read in again. That reading
    // in is where the faults below are meant to strike.
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    int failures = 0;
    for (bool write : {false, true}) {
        // Fails the first allocation, then the second, and so on. The loop ends with the first
        // round in which no fault fired, meaning that the operation needed fewer allocations than
        // nth.
        for (uint32_t nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << (write ? "write" : "read") << ", fault " << nth);
            ASSERT_EQ(VMStreamOpen(st, 1), FSE_OK);
            WMDiscardAll();
            FSStatus got = FSE_OK;
            bool fired = false;
            {
                // The inner block ends the fault injection before the checks and the close run, so
                // those work with normal memory.
                vt::BlockFaults faults(nth);
                got = write ? VMStreamWrite(st, 0, 200, Pattern(200, 6).data())
                            : VMStreamRead(st, 0, 200, buf.data());
                fired = faults.Fired();
            }
            // A fired fault need not make the call fail, so success is accepted too. What is fixed
            // is the status of a failure and that nothing stays held either way.
            if (got != FSE_OK) {
                ++failures;
                EXPECT_EQ(got, FSE_NOMEM);
            }
            EXPECT_FALSE(Lock(st)->flags & FSL_HELD);
            EXPECT_EQ(FSTableBusy(Lock(st)), FSE_OK);
            VMStreamClose(st);
            if (!fired) break;
            ASSERT_LT(nth, 100u);
        }
    }
    // Guards against a loop that passes without testing anything: at least two faults, over the
    // reads and writes together, must have reached the caller.
    EXPECT_GE(failures, 2);
    EXPECT_EQ(FSISaveCommit(s, 0, 0), FSE_OK) << "no chunk is left held";
    EXPECT_EQ(TableBytes(tid).size(), 200u);
}

TEST_F(Streams, AGrowingWriteThatRunsOutOfMemoryLeavesTheStreamAsItWas) {
    // The write grows the stream by about fifty pages (filling the last page first) and writes
    // across the end: at every allocation, once or for ever, it completes or the stream is as
    // it was, and the session stores on.
    const Bytes more = Pattern(3000, 7);
    for (const bool forever : {false, true}) {
        uint32_t nth = 1;
        for (;; ++nth) {
            SCOPED_TRACE(::testing::Message() << (forever ? "for ever" : "once") << ", fault " << nth);
            // Every round gets a new table of 100 bytes, since a write that succeeded in an
            // earlier round has already grown its stream.
            VMStream* st = Holding(Pattern(100, 8));
            const Bytes before = All(st);
            FSStatus got = FSE_OK;
            bool fired = false;
            {
                vt::BlockFaults faults(nth, forever);
                // The write covers 90 to 3089, so it overwrites the last ten old bytes and then
                // needs 49 pages where 2 were in use. Undoing it means restoring the old size and
                // leaving those ten bytes as they were.
                got = VMStreamWrite(st, 90, static_cast<uint32_t>(more.size()), more.data());
                fired = faults.Fired();
            }
            Bytes want = before;
            if (got == FSE_OK) {
                want.resize(90);
                want.insert(want.end(), more.begin(), more.end());
            }
            // Comparing to a bool keeps a mismatch from printing thousands of bytes; the message
            // gives the status and the sizes instead.
            EXPECT_EQ(All(st) == want, true) << "status " << got << ", " << All(st).size()
                                             << " bytes where " << want.size() << " were expected";
            EXPECT_EQ(FSFatalError(s), 0u);
            VMStreamClose(st);
            EXPECT_EQ(FSISaveCommit(s, 0, 0), FSE_OK) << "nothing stays pinned or refused";
            // A failed expectation ends the loop as well, so that one defect is not reported again
            // for every later fault.
            if (!fired || HasFailure()) break;
            ASSERT_LT(nth, 500u);
        }
        // The count passes 1 only if the first round had a fault that fired, so this proves that
        // the injection reached the write.
        EXPECT_GT(nth, 1u);
    }
}

TEST_F(Streams, AReadOnlyStreamChangesNothing) {
    const Bytes data = Pattern(100, 2);
    VMStream* w = Holding(data);
    const uint16_t tid = Tid(w);
    VMStreamClose(w);
    VMStream* r = New(tid);
    ASSERT_EQ(VMStreamOpen(r, 0), FSE_OK);
    const Bytes other = Pattern(50, 3);
    EXPECT_EQ(VMStreamWrite(r, 10, 50, other.data()), FSE_READONLY) << "inside";
    EXPECT_EQ(VMStreamWrite(r, 90, 50, other.data()), FSE_READONLY) << "growing";
    EXPECT_EQ(VMStreamSetSize(r, 20), FSE_READONLY);
    EXPECT_EQ(VMStreamSetSize(r, 200), FSE_READONLY);
    // The open set the position to 0, and none of the four refused changes may move it.
    EXPECT_EQ(VMStreamPosition(r), 0u);
    EXPECT_FALSE(Lock(r)->flags & FSL_HELD);
    VMStreamClose(r);
    EXPECT_EQ(TableBytes(tid), data);
}

TEST_F(Streams, BoundsAreComputedWideAndTheLimitHolds) {
    VMStream* st = Holding(Pattern(100, 4), kSmallClass);
    const uint32_t limit = FSStreamLimit(Lock(st));
    EXPECT_EQ(limit, 16u * (FSMaxChunk(s) / sizeof(FSPageRef)));
    const Bytes src = Pattern(0xFFFF, 5);
    // Calling a method through the set goes round the platform layer's own range check, which
    // would otherwise answer VME_RANGE before the method is reached.
    const VMStreamMethods* m = FSStreamMethodSet();

    // An end beyond 32 bits, through the method itself and through the platform layer.
    EXPECT_EQ(m->write(st, 0xFFFFFFF0u, 0x20, src.data()), FSE_LIMIT);
    EXPECT_EQ(m->read(st, 0xFFFFFFF0u, 0x20, Bytes(0x20).data()), FSE_RANGE);
    EXPECT_EQ(VMStreamWrite(st, 0xFFFFFFF0u, 0x20, src.data()), VME_RANGE);
    EXPECT_EQ(VMStreamRead(st, 0xFFFFFFF0u, 0x20, Bytes(0x20).data()), VME_RANGE);
    // Past the table's limit.
    EXPECT_EQ(VMStreamWrite(st, limit - 5, 10, src.data()), FSE_LIMIT);
    EXPECT_EQ(VMStreamSetSize(st, limit + 1), FSE_LIMIT);
    EXPECT_EQ(m->setSize(st, 0xFFFFFFFFu), FSE_LIMIT);
    EXPECT_EQ(VMStreamSize(st), 100u) << "nothing changed";
    EXPECT_EQ(VMStreamPosition(st), 100u);
    EXPECT_EQ(All(st), Pattern(100, 4));
}

TEST_F(Streams, OnlyTablesOfOneByteRecords) {
    uint16_t wide = FS_NO_TID;
    ASSERT_EQ(FSMakeTable(s, kWideClass, &wide), FSE_OK);
    VMStream* st = New(FS_NO_TID, kWideClass);
    EXPECT_EQ(VMStreamCreate(st), FSE_BADCLASS);
    EXPECT_EQ(F(st)->lock, nullptr);
    uint16_t next = FS_NO_TID;
    ASSERT_EQ(FSMakeTable(s, kByteClass, &next), FSE_OK);
    EXPECT_EQ(next, wide + 1) << "the refused create made no table";

    // The class given to New is left at kByteClass, so the refusal rests on the class of the table
    // itself and not on what the stream was told.
    VMStream* over = New(wide);
    for (uint32_t mode : {0u, 1u}) {
        EXPECT_EQ(VMStreamOpen(over, mode), FSE_BADCLASS);
        EXPECT_EQ(F(over)->lock, nullptr);
    }
    EXPECT_EQ(FSDestroyTable(s, next), FSE_OK);
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(s, wide, 1, &l), FSE_OK);
    EXPECT_EQ(FSTableBusy(FSLockOf(l)), FSE_OK);
    FSCheckIn(l);
    uint16_t tid = FS_NO_TID;
    ASSERT_EQ(FSMakeTable(s, kWideClass, &tid), FSE_OK);
    EXPECT_EQ(FSDestroyTable(s, tid), FSE_OK) << "the refused opens left no lock behind";
}

TEST_F(Streams, OpeningAnOpenStreamIsRefused) {
    VMStream* st = Created();
    const uint16_t tid = Tid(st);
    FSLock* lock = F(st)->lock;
    EXPECT_EQ(VMStreamOpen(st, 1), FSE_BUSY);
    EXPECT_EQ(VMStreamOpen(st, 0), FSE_BUSY);
    EXPECT_EQ(VMStreamCreate(st), FSE_BUSY);
    EXPECT_EQ(F(st)->lock, lock);
    EXPECT_EQ(Tid(st), tid) << "no second table";
    VMStreamClose(st);
    // A delete is refused with FSE_CHECKEDOUT while the table is out, so success here shows that
    // the refused opens took no extra lock.
    EXPECT_EQ(VMStreamDelete(st), FSE_OK) << "no lock was left checked out";
}

TEST_F(Streams, ACreateThatCannotCheckOutDestroysItsTable) {
    // The first table of a session becomes its root table, which an ordinary destroy refuses.
    // Undoing a failed create has to work there too and leave the session without a root, so both
    // places are tried.
    for (bool first : {true, false}) {
        SCOPED_TRACE(first ? "the session's first table" : "a later table");
        vt::TestSession holder{vt::StreamClasses()};
        vt::TestSession fresh{vt::StreamClasses()};
        uint16_t held = FS_NO_TID, kept = FS_NO_TID;
        ASSERT_EQ(FSMakeTable(holder.h, kByteClass, &held), FSE_OK);
        if (!first) {
            ASSERT_EQ(FSMakeTable(fresh.h, kByteClass, &kept), FSE_OK);
        }
        const uint16_t candidate = first ? 0 : 1;  // the lowest free descriptor
        VMStream* st = New(FS_NO_TID, kByteClass, fresh.h);

        // Fixed memory runs out, and another session holds every free lock record, so the
        // create's table is made (pages are movable memory) but cannot be checked out.
        const VMTable* previous = FSBindImports(VMFaultTable());
        VMFaultReset();
        VMFaultArm(VMF_ALLOC, 1, VME_NOMEM, 1);
        std::vector<FSLock*> locks;
        // Checks the same table out until no lock record can be had, and keeps the locks so they
        // can be returned. The assertion after it makes sure that the loop ended for want of
        // memory.
        for (FSLock* l = nullptr; FSCheckOut(holder.h, held, 0, &l) == FSE_OK;) locks.push_back(l);
        ASSERT_EQ(FSError(holder.h), FSE_NOMEM);

        EXPECT_EQ(VMStreamCreate(st), FSE_NOMEM);
        EXPECT_EQ(F(st)->lock, nullptr);
        EXPECT_EQ(VMStreamPosition(st), VM_STREAM_NOPOS);
        uint8_t cls = 0;
        EXPECT_EQ(FSTableClass(fresh.h, candidate, &cls), FSE_NOTABLE) << "destroyed";
        // In the first round the root must be unset again, not left naming the destroyed table. In
        // the second it must still be the table made before the create.
        EXPECT_EQ(FSRootTable(fresh.h), first ? FS_NO_TID : kept);
        // A table can still be made under the same faults, in the descriptor the create used.
        uint16_t again = FS_NO_TID;
        EXPECT_EQ(FSMakeTable(fresh.h, kByteClass, &again), FSE_OK);
        EXPECT_EQ(again, candidate);
        EXPECT_EQ(FSRootTable(fresh.h), first ? candidate : kept);

        // The normal imports come back before the clean-up. The stream is freed and taken off the
        // list here because its session ends with this round, before TearDown would reach it.
        FSBindImports(previous);
        VMFaultReset();
        for (FSLock* l : locks) FSCheckIn(l);
        VMStreamFree(st);
        made.pop_back();
    }
}

// ---- stale streams ---------------------------------------------------------------------------

TEST_F(Streams, NullFreedAndForgedStreamsAreRefused) {
    VMStream* freed = Created();
    VMStreamFree(freed);
    made.pop_back();
    VMStream* reused = Created();  // may take the freed stream's record
    // Even if the record is used again the handle must differ, or the old handle would reach the
    // new stream.
    EXPECT_NE(reused, freed);
    VMStream* forged = reinterpret_cast<VMStream*>(uintptr_t{0x12345678});
    Bytes buf(4);
    for (VMStream* bad : {static_cast<VMStream*>(nullptr), freed, forged}) {
        EXPECT_EQ(VMStreamCreate(bad), VME_BADHANDLE);
        EXPECT_EQ(VMStreamOpen(bad, 0), VME_BADHANDLE);
        EXPECT_EQ(VMStreamRead(bad, 0, 4, buf.data()), VME_BADHANDLE);
        EXPECT_EQ(VMStreamWrite(bad, 0, 4, buf.data()), VME_BADHANDLE);
        EXPECT_EQ(VMStreamSetSize(bad, 4), VME_BADHANDLE);
        EXPECT_EQ(VMStreamSize(bad), 0xFFFFFFFFu);
        EXPECT_EQ(VMStreamPosition(bad), VM_STREAM_NOPOS);
        EXPECT_EQ(VMStreamReopen(bad), VME_BADHANDLE);
        EXPECT_EQ(VMStreamDelete(bad), VME_BADHANDLE);
        EXPECT_EQ(VMStreamSame(bad, reused), 0u);
        EXPECT_EQ(VMStreamData(bad), nullptr);
        // Close and free return no status, so the check on the live stream after the loop is what
        // shows that they did nothing to it.
        VMStreamClose(bad);
        VMStreamFree(bad);
    }
    EXPECT_EQ(VMStreamSize(reused), 0u) << "the live stream is untouched";
    VMStream* none = nullptr;
    // The three refusals differ: missing arguments for a registered type give FSE_BADARG, while a
    // missing result pointer and an unregistered type both give VME_BADHANDLE.
    EXPECT_EQ(VMStreamNew(type, nullptr, &none), FSE_BADARG);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(VMStreamNew(type, nullptr, nullptr), VME_BADHANDLE);
    EXPECT_EQ(VMStreamNew(0xFF9D, nullptr, &none), VME_BADHANDLE);
}

TEST_F(Streams, AStreamWhoseSessionIsGone) {
    // Allocated on the heap so that the session can end in the middle of the test while its
    // streams live on; TearDown frees those later.
    auto* other = new vt::TestSession(vt::StreamClasses());
    VMStream* open = Created(kByteClass, other->h);
    ASSERT_EQ(VMStreamWrite(open, 0, 10, Pattern(10, 1).data()), VME_OK);
    VMStream* closed = New(Tid(open), kByteClass, other->h);
    delete other;  // closes the session, which checks the open stream's table in

    Bytes buf(4);
    // The session is checked before anything else. The stream left open gets FSE_BADSESSION from
    // an open and not FSE_BUSY, and the closed one gets it from a read and not FSE_BADLOCK.
    for (VMStream* st : {open, closed}) {
        EXPECT_EQ(VMStreamRead(st, 0, 4, buf.data()), FSE_BADSESSION);
        EXPECT_EQ(VMStreamWrite(st, 0, 4, buf.data()), FSE_BADSESSION);
        EXPECT_EQ(VMStreamSetSize(st, 1), FSE_BADSESSION);
        EXPECT_EQ(VMStreamSize(st), 0xFFFFFFFFu);
        EXPECT_EQ(VMStreamReopen(st), FSE_BADSESSION);
        EXPECT_EQ(VMStreamOpen(st, 0), FSE_BADSESSION);
        EXPECT_EQ(VMStreamCreate(st), FSE_BADSESSION);
        EXPECT_EQ(VMStreamDelete(st), FSE_BADSESSION);
        // Not even a stream compared with itself counts as the same once its session is gone.
        EXPECT_EQ(VMStreamSame(st, open), 0u);
        VMStreamClose(st);
    }
    // A session argument that names no live session: a lock handle, the session's record
    // address, a forged value. Nothing is made or checked out through it.
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(s, rootTid, 0, &l), FSE_OK);
    // The count is taken before the attempts, so a table made through a bad session value would
    // show up as a difference afterwards.
    const uint16_t slots = FSTableCount(s);
    for (uintptr_t bad : {reinterpret_cast<uintptr_t>(l), reinterpret_cast<uintptr_t>(t.s),
                          uintptr_t{0x12345678}}) {
        VMStream* st = New(rootTid, kByteClass, reinterpret_cast<FSSession*>(bad));
        EXPECT_EQ(VMStreamOpen(st, 0), FSE_BADSESSION);
        EXPECT_EQ(VMStreamCreate(st), FSE_BADSESSION);
        EXPECT_EQ(VMStreamDelete(st), FSE_BADSESSION);
        EXPECT_EQ(VMStreamSame(st, st), 0u);
    }
    FSCheckIn(l);
    EXPECT_EQ(FSTableCount(s), slots);
    EXPECT_EQ(FSDestroyTable(s, rootTid), FSE_ROOTTABLE) << "still there, not checked out";

    // A stream of a live session that is not open has no lock to use.
    VMStream* idle = New(0);
    EXPECT_EQ(VMStreamRead(idle, 0, 1, buf.data()), FSE_BADLOCK);
    EXPECT_EQ(VMStreamWrite(idle, 0, 1, buf.data()), FSE_BADLOCK);
    EXPECT_EQ(VMStreamSetSize(idle, 1), FSE_BADLOCK);
    EXPECT_EQ(VMStreamReopen(idle), FSE_BADLOCK);
}

// The last FSUninstallSFM while a stream is open leaves the removal to the close of that stream:
// the stream keeps working, its close checks its table in, and the session commits again.
TEST_F(Streams, RemovalWaitsForTheOpenStreams) {
    VMStream* st = Holding(Pattern(10, 1));
    const uint16_t tid = Tid(st);
    // This gives up the only use, the one SetUp took, while st is open. The registration has to
    // last until the close, as the stream's calls go through it.
    FSUninstallSFM();
    EXPECT_TRUE(Registered(type));
    Bytes buf(4);
    EXPECT_EQ(VMStreamRead(st, 0, 4, buf.data()), VME_OK);
    const Bytes written = Pattern(10, 1);
    EXPECT_EQ(buf, Bytes(written.begin(), written.begin() + 4));
    EXPECT_EQ(FSISaveCommit(s, FS_COMMIT, 0), FSE_PINNED) << "the stream's table is out";
    VMStreamClose(st);
    EXPECT_FALSE(Registered(type));
    EXPECT_EQ(FSISaveCommit(s, FS_COMMIT, 0), FSE_OK);
    EXPECT_EQ(TableBytes(tid), written);

    // Installed again before the close: the registration and its id are kept, and the close
    // removes nothing while the install is in use.
    ASSERT_EQ(FSInstallSFM(&type), FSE_OK);  // the fixture's own use
    const uint16_t first = type;
    VMStream* again = Holding(Pattern(5, 2));
    FSUninstallSFM();
    uint16_t second = 0;
    // The use count is back at one before the stream closes, which has to cancel the pending
    // removal; otherwise the close would take away a registration that is in use.
    ASSERT_EQ(FSInstallSFM(&second), FSE_OK);
    EXPECT_EQ(second, first);
    VMStreamClose(again);
    EXPECT_TRUE(Registered(first));
    EXPECT_EQ(FSISaveCommit(s, FS_COMMIT, 0), FSE_OK);
}

// A stream tells the table its create made; its delete destroys only tables of one-byte records,
// as its open and create use.
TEST_F(Streams, CreateTellsItsTableAndDeleteKeepsToStreamTables) {
    VMStream* st = Created();
    // The pointer leads to the stream's live fields, not to a copy: after the close below, the
    // same pointer shows the lock as null.
    const FSStream* f = static_cast<const FSStream*>(VMStreamData(st));
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->tid, rootTid);
    uint8_t cls = 0;
    EXPECT_EQ(FSTableClass(s, f->tid, &cls), FSE_OK);
    EXPECT_EQ(cls, kByteClass);
    EXPECT_NE(f->lock, nullptr);
    VMStreamClose(st);
    EXPECT_EQ(f->lock, nullptr);

    uint16_t wide = 0;
    ASSERT_EQ(FSMakeTable(s, kWideClass, &wide), FSE_OK);
    // The stream was made with the default class, so the delete has to look up the class of the
    // table before destroying it.
    EXPECT_EQ(VMStreamDelete(New(wide)), FSE_BADCLASS);
    EXPECT_EQ(FSTableClass(s, wide, &cls), FSE_OK) << "the table of 8-byte records stays";
    EXPECT_EQ(VMStreamDelete(New(rootTid)), FSE_ROOTTABLE);
    EXPECT_EQ(VMStreamDelete(st), FSE_OK);
}

}  // namespace
