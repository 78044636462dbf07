// Power loss during commit, save, open, the reverting close and save-as (to a new file and onto
// the session's own file): whatever part of the writes since
// the last flush reached the disk, a reopened file holds the previous or the new states in full.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/imports.h"
#include "base/record_pool.h"
#include "base/records.h"
#include "check/check.h"
#include "support/sanitized.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "zovir32/vm_fault.h"

namespace {

using vt::kSanitized;

using Records = std::vector<uint64_t>;
constexpr uint8_t kClass = 4;

enum class Op { Commit, Save, OpenSaved, OpenCommitted, Revert, SaveAsNew, SaveAsOwn };

const char* Name(Op op) {
    switch (op) {
        case Op::Commit: return "commit";
        case Op::Save: return "save";
        case Op::OpenSaved: return "open saved";
        case Op::OpenCommitted: return "open committed";
        case Op::Revert: return "reverting close";
        case Op::SaveAsNew: return "save-as to a new file";
        case Op::SaveAsOwn: return "save-as onto the same file";
    }
    return "?";
}

void PrintTo(Op op, std::ostream* os) { *os << Name(op); }

// What a reopen in mode 1 and in mode 2 gives: the records, or the status.
struct Outcome {
    FSStatus status1;
    Records saved;
    FSStatus status2;
    Records committed;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "mode1 " << o.status1 << " (" << o.saved.size() << " records), mode2 "
              << o.status2 << " (" << o.committed.size() << " records)";
}

class PowerLoss : public ::testing::Test {
protected:
    vt::TempDir dir;
    FSClassEntry classes[1] = {{0, 5, 8, 8, 16, 4, 1}};
    FSFileParams params = MakeParams();
    Records saved, committed, working;
    vt::Bytes base;  // a closed file with a saved and a later committed state
    uint16_t tid = 0;
    // Records of the saved table: 100, or for a table of more pages than the page table has
    // slots, many more.
    uint32_t grown = 100;

    FSFileParams MakeParams() {
        FSFileParams p = vt::Params(0x4142, 0x0200);
        p.classCount = 1;
        p.classes = classes;
        p.memBudget = 4096;  // small, so that pages are purged while the session works
        p.workSpec = vt::Spec(dir.File("w"));
        return p;
    }

    static void Add(FSSession* s, uint16_t tid, Records* model, uint64_t from, uint32_t n) {
        Records r;
        for (uint32_t i = 0; i < n; ++i) r.push_back(from + i);
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
        ASSERT_EQ(FSIAddPtr(l, FS_END_POS, n, 0, r.data()), FSE_OK);
        FSCheckIn(l);
        model->insert(model->end(), r.begin(), r.end());
    }

    static void Change(FSSession* s, uint16_t tid, Records* model, uint32_t rix, uint64_t v) {
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
        void* rec = nullptr;
        ASSERT_EQ(FSIxLock(l, rix, &rec, nullptr), FSE_OK);
        std::memcpy(rec, &v, sizeof v);
        FSDirtyRec(l);
        FSUnlock(l);
        FSCheckIn(l);
        (*model)[rix] = v;
    }

    void SetUp() override {
        FSSession* s = nullptr;
        ASSERT_EQ(FSCreate(&params, &s), FSE_OK);
        ASSERT_EQ(FSMakeTable(s, kClass, &tid), FSE_OK);
        Add(s, tid, &saved, 0, grown);
        ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        committed = saved;
        Add(s, tid, &committed, 1000, 50);
        Change(s, tid, &committed, 5, 555);
        ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
        const std::string path = FSFileSpec(s)->path;
        FSFileClose(s, 1);
        base = vt::ReadFile(path);
        working = committed;
    }

    // For the list operations: of the records added by Work (values from 2000), the multiples
    // of seven and of eleven, a few records in the last pages.
    static bool Added(uint64_t v, uint64_t m) { return v >= 2000 && v < 3000 && v % m == 0; }
    static uint32_t Sevens(void* record) {
        uint64_t v = 0;
        std::memcpy(&v, record, sizeof v);
        return Added(v, 7) ? 1 : 0;
    }
    static uint32_t Elevens(void* record) {
        uint64_t v = 0;
        std::memcpy(&v, record, sizeof v);
        return Added(v, 11) ? 1 : 0;
    }

    // The session's work before the operation: new pages and rewritten ones, a few records moved
    // to the front and a few deleted. In a large table, pages all over it are
    // changed and written out, then the whole table is read, which lets those pages go into the
    // index page, and then more pages are changed.
    void Work(FSSession* s, Records* model) {
        Add(s, tid, model, 2000, 40);
        Change(s, tid, model, 10, 7777);
        Change(s, tid, model, 120, 8888);
        if (grown > 100) {
            for (uint32_t rix = 3; rix < grown; rix += grown / 24)
                Change(s, tid, model, rix, rix * 3);
            EXPECT_EQ(Read(s), *model);
            for (uint32_t rix = 11; rix < grown; rix += grown / 8)
                Change(s, tid, model, rix, rix * 5);
        }
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
        ASSERT_EQ(FSMoveList(l, Elevens, l, 0, 0), FSE_OK);
        ASSERT_EQ(FSDelList(l, Sevens, 0), FSE_OK);
        FSCheckIn(l);
        Records moved, kept;
        for (uint64_t v : *model) (Added(v, 11) ? moved : kept).push_back(v);
        moved.insert(moved.end(), kept.begin(), kept.end());
        model->clear();
        for (uint64_t v : moved)
            if (!Added(v, 7)) model->push_back(v);
    }

    // More work of a fixture's own before the operation: BeforeCut runs before the write cut
    // is armed, InCut after it, so that writes the work makes count among the cut ones. InCut
    // stops at the first failure: after the cut every write fails.
    virtual void BeforeCut(FSSession*, Records*) {}
    virtual void InCut(FSSession*, Records*) {}

    Records Read(FSSession* s) {
        FSLock* l = nullptr;
        EXPECT_EQ(FSCheckOut(s, tid, 0, &l), FSE_OK);
        const std::vector<uint64_t> out = vt::ReadTable<uint64_t>(l);
        FSCheckIn(l);
        return out;
    }

    // Reopens a copy of the file in mode (1 or 2) and reads the table.
    FSStatus Reopen(const vt::Bytes& file, uint32_t mode, Records* out) {
        const std::string copy = dir.File("check");
        vt::WriteFile(copy, file);
        const VMFileSpec spec = vt::Spec(copy);
        FSSession* s = nullptr;
        const FSStatus st = FSFileOpen(&spec, mode, 0, &params, &s, nullptr);
        out->clear();
        if (st == FSE_OK) {
            *out = Read(s);
            FSFileClose(s, 1);
        }
        return st;
    }

    Outcome Judge(const vt::Bytes& file) {
        // Whatever a power loss leaves, every state the file holds is sound.
        if (!file.empty()) {
            const FSCheckReport report = FSCheckFile(FSMemorySource(file.data(), file.size()));
            for (const FSCheckProblem& p : report.problems)
                ADD_FAILURE() << "offset " << p.offset << ": " << p.where << ": " << p.what;
        }
        Outcome o;
        o.status1 = Reopen(file, 1, &o.saved);
        o.status2 = Reopen(file, 2, &o.committed);
        return o;
    }

    static void Abandon(FSSession* s) {
        if (!s) return;
        reinterpret_cast<FSHandleHead*>(FSSessionOf(s))->flags |= FSS_FATAL;
        FSFileClose(s, 1);
    }

    // Where a sweep cuts an operation of `writes` writes: after each of its first three writes,
    // after every headStride-th of its first `head`, after each of its last `tail` (the last
    // pages, the class directory, the free map and the header are written there, and a cut
    // after the last write fails the flush and whatever follows it, a rename included), after
    // every stride-th write between, and last after a write the operation never makes, which
    // lets it run through without a fault.
    struct Cuts {
        uint32_t head = 3;
        uint32_t headStride = 1;
        uint32_t stride = 1;
        uint32_t tail = 0;
    };
    static std::vector<uint32_t> CutPoints(uint32_t writes, Cuts c) {
        std::vector<uint32_t> out;
        for (uint32_t cut = 1; cut <= writes + 1; ++cut) {
            const bool head = cut <= c.head ? cut <= 3 || cut % c.headStride == 0
                                            : cut % c.stride == 0;
            if (head || cut + c.tail > writes) out.push_back(cut);
        }
        return out;
    }

    // Crashes each op at the cut points above, with each way of keeping unflushed writes: a
    // reopened file holds the old or the new states in full. The sweep ends on the run that no
    // fault reached, which must succeed.
    template <size_t N, size_t K>
    void Sweep(const Op (&ops)[N], const VMLossKeep (&keeps)[K], Cuts cuts) {
        for (Op op : ops) {
            SCOPED_TRACE(Name(op));
            // The states before and after the operation, as a reopen sees them.
            bool finished = false;
            uint32_t writes = 0;
            // Before a save-as to a new file its target does not exist.
            const Outcome before = Judge(op == Op::SaveAsNew ? vt::Bytes{} : base);
            const Outcome after = Judge(Crash(op, 0, VML_KEEP_ALL, &finished, &writes));
            ASSERT_TRUE(finished);
            ASSERT_GE(writes, 1u) << "the operation writes";
            if (op != Op::SaveAsNew) {
                ASSERT_EQ(before.status1, FSE_OK);
                EXPECT_EQ(before.saved, saved);
                EXPECT_EQ(before.committed, committed);
            }
            if (op == Op::Commit) {
                EXPECT_EQ(after.committed, working);
            }
            if (op == Op::Save) {
                EXPECT_EQ(after.saved, working);
            }
            if (op == Op::SaveAsNew || op == Op::SaveAsOwn) {
                EXPECT_EQ(after.saved, working);
                EXPECT_EQ(after.status2, FSE_NOCOMMITTED);
            }

            bool done = false;
            uint32_t reached = 0;
            for (uint32_t cut : CutPoints(writes, cuts)) {
                for (VMLossKeep keep : keeps) {
                    // After each of the last three writes (the header's among them) a random
                    // part is drawn eight times: a header kept without a page it names shows
                    // only in a draw that keeps the one and loses the other.
                    const bool last = cut + 3 > writes && cut <= writes;
                    const uint32_t draws = keep == VML_KEEP_RANDOM && last ? 8 : 1;
                    for (uint32_t draw = 0; draw < draws; ++draw) {
                        const uint32_t seed = cut + draw * 7919;
                        SCOPED_TRACE(::testing::Message()
                                     << "cut after write " << cut << " of " << writes
                                     << ", keep " << keep << ", seed " << seed);
                        uint32_t ignored = 0;
                        const Outcome o = Judge(Crash(op, cut, keep, &done, &ignored, seed));
                        EXPECT_TRUE(o == before || o == after)
                            << o << "\nbefore " << before << "\nafter " << after;
                    }
                }
                reached = cut;
                if (done || ::testing::Test::HasFatalFailure()) break;
            }
            EXPECT_TRUE(done) << "the sweep ends on a run that no fault reached";
            EXPECT_EQ(reached, writes + 1) << "every cut point up to the last write was reached";
        }
    }

    // The file a reopen judges: the target of a save-as to a new file, else the document.
    std::string Judged(Op op) { return dir.File(op == Op::SaveAsNew ? "named" : "doc"); }

    // Runs op on a fresh copy of the base file with the machine stopping after `cut` writes of
    // the operation (0: never), loses power keeping `keep` of the unflushed writes, and gives
    // the file as it is then (a random part drawn from seed). *finished: the operation ran to
    // its end. *writes: the writes made from the moment the cut is armed.
    vt::Bytes Crash(Op op, uint32_t cut, VMLossKeep keep, bool* finished, uint32_t* writes,
                    uint32_t seed = 0) {
        const std::string path = dir.File("doc");
        vt::WriteFile(path, base);
        std::filesystem::remove(dir.File("named"));
        const VMFileSpec spec = vt::Spec(path);
        const VMFileSpec named = vt::Spec(dir.File("named"));
        const VMTable* previous = FSBindImports(VMFaultTable());
        VMFaultReset();
        VMFaultTrack(1);
        FSSession* s = nullptr;
        Records model = committed;
        const bool opening = op == Op::OpenSaved || op == Op::OpenCommitted;
        if (!opening) {
            EXPECT_EQ(FSFileOpen(&spec, 2, 0, &params, &s, nullptr), FSE_OK);
            Work(s, &model);
            BeforeCut(s, &model);
        }
        const uint32_t armed = VMFaultCalls(VMF_WRITE);
        if (cut != 0) VMFaultCutWritesAfter(armed + cut);
        if (!opening) InCut(s, &model);
        FSStatus st = FSE_OK;
        switch (op) {
            case Op::Commit: st = FSISaveCommit(s, 0, 0); break;
            case Op::Save: st = FSISaveCommit(s, 1, 0); break;
            case Op::OpenSaved: st = FSFileOpen(&spec, 1, 0, &params, &s, nullptr); break;
            case Op::OpenCommitted: st = FSFileOpen(&spec, 2, 0, &params, &s, nullptr); break;
            case Op::Revert:
                FSFileClose(s, 0);
                s = nullptr;
                break;
            case Op::SaveAsNew: st = FSSaveAs(s, &named); break;
            case Op::SaveAsOwn: st = FSSaveAs(s, &spec); break;
        }
        *finished = VMFaultFired(VMF_WRITE) == 0 && VMFaultFired(VMF_FLUSH) == 0 &&
                    VMFaultFired(VMF_SETLENGTH) == 0;
        *writes = VMFaultCalls(VMF_WRITE) - armed;
        if (*finished) {
            EXPECT_EQ(st, FSE_OK) << Name(op);
        }
        if (st != FSE_OK && opening) s = nullptr;
        Abandon(s);
        const uint32_t pending = VMFaultPendingChanges();
        EXPECT_EQ(VMFaultPowerLoss(keep, keep == VML_KEEP_PREFIX ? pending / 2 : seed), FSE_OK);
        FSBindImports(previous);
        VMFaultReset();
        working = model;
        return vt::ReadFile(Judged(op));
    }

    // What one run with a failing flush did, and the file the power loss left.
    struct FlushRun {
        FSStatus first = FSE_OK;  // the operation
        FSStatus retry = FSE_OK;  // commit and save: the same again after more work
        bool fired = false;
        Records model1, model2;  // the working state at the operation and at the retry
        vt::Bytes file;
    };

    // Runs op on a fresh copy of the base file with the nth flush from the operation on failing
    // (once, or for ever) and each failed flush losing the writes it should have made durable.
    // Commit and save are run again after more work, which makes the page cache hand out file
    // space. Then the power fails, keeping `keep` of what was not made durable. nth 0: no fault.
    FlushRun FlushFault(Op op, uint32_t nth, bool persistent, FSStatus status, VMLossKeep keep) {
        FlushRun r;
        const std::string path = dir.File("doc");
        vt::WriteFile(path, base);
        std::filesystem::remove(dir.File("named"));
        const VMFileSpec spec = vt::Spec(path);
        const VMFileSpec named = vt::Spec(dir.File("named"));
        const VMTable* previous = FSBindImports(VMFaultTable());
        VMFaultReset();
        VMFaultTrack(1);
        VMFaultLoseOnFailedFlush(1);
        FSSession* s = nullptr;
        Records model = committed;
        const bool opening = op == Op::OpenSaved || op == Op::OpenCommitted;
        const bool storing = op == Op::Commit || op == Op::Save;
        if (!opening) {
            EXPECT_EQ(FSFileOpen(&spec, 2, 0, &params, &s, nullptr), FSE_OK);
            Work(s, &model);
        }
        r.model1 = model;
        if (nth != 0) VMFaultArm(VMF_FLUSH, VMFaultCalls(VMF_FLUSH) + nth, status, persistent);
        switch (op) {
            case Op::Commit: r.first = FSISaveCommit(s, 0, 0); break;
            case Op::Save: r.first = FSISaveCommit(s, 1, 0); break;
            case Op::OpenSaved: r.first = FSFileOpen(&spec, 1, 0, &params, &s, nullptr); break;
            case Op::OpenCommitted: r.first = FSFileOpen(&spec, 2, 0, &params, &s, nullptr); break;
            case Op::Revert:
                FSFileClose(s, 0);
                s = nullptr;
                break;
            case Op::SaveAsNew: r.first = FSSaveAs(s, &named); break;
            case Op::SaveAsOwn: r.first = FSSaveAs(s, &spec); break;
        }
        if (storing) {
            if (r.first == VME_DISKFULL) {
                EXPECT_EQ(FSDiskFull(s), 1u);
            }
            Add(s, tid, &model, 3000, 60);
            Change(s, tid, &model, 20, 4242);
            Change(s, tid, &model, 140, 4343);
            // Pages out to whatever space is free, and syncs before it lets them go: a flush
            // that keeps failing fails it too, and the pages stay in memory, changed.
            const FSStatus flushed = BKFlush(s, 0xFFFFFFFF);
            if (flushed != FSE_OK) {
                EXPECT_EQ(flushed, status);
            }
            r.model2 = model;
            r.retry = FSISaveCommit(s, op == Op::Save ? 1 : 0, 0);
        }
        r.fired = VMFaultFired(VMF_FLUSH) != 0;
        if (opening && r.first != FSE_OK) s = nullptr;
        Abandon(s);
        const uint32_t pending = VMFaultPendingChanges();
        EXPECT_EQ(VMFaultPowerLoss(keep, keep == VML_KEEP_PREFIX ? pending / 2 : nth), FSE_OK);
        FSBindImports(previous);
        VMFaultReset();
        r.file = vt::ReadFile(Judged(op));
        return r;
    }

    // How a reopen sees the file after a commit or save of the working state m.
    Outcome Stored(Op op, const Records& m) {
        if (op == Op::Save) return Outcome{FSE_OK, m, FSE_NOCOMMITTED, {}};
        return Outcome{FSE_OK, saved, FSE_OK, m};
    }
};

TEST_F(PowerLoss, EveryWriteOfEveryStateChange) {
    const Op ops[] = {Op::Commit,  Op::Save,      Op::OpenSaved, Op::OpenCommitted,
                      Op::Revert,  Op::SaveAsNew, Op::SaveAsOwn};
    const VMLossKeep keeps[] = {VML_KEEP_NONE, VML_KEEP_ALL, VML_KEEP_PREFIX, VML_KEEP_RANDOM,
                                VML_KEEP_TORN_LAST};
    Sweep(ops, keeps, Cuts{});
}

// A file whose only state is a saved one, closed: its open drops nothing, so it stores nothing
// before its header and syncs once, after it. Saved once, its map is empty; saved again after
// changes, the map holds the space the first save's pages left, and stays where it is stored. A
// power loss at the header's write, whatever part of it lands, leaves the file as it was.
class PowerLossSavedOnly : public PowerLoss, public ::testing::WithParamInterface<bool> {
protected:
    PowerLossSavedOnly() { params.memBudget = 0; }

    void SetUp() override {
        FSSession* s = nullptr;
        ASSERT_EQ(FSCreate(&params, &s), FSE_OK);
        ASSERT_EQ(FSMakeTable(s, kClass, &tid), FSE_OK);
        Add(s, tid, &saved, 0, grown);
        ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        if (GetParam()) {
            Change(s, tid, &saved, 5, 555);
            Change(s, tid, &saved, 60, 666);
            ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        }
        const std::string path = FSFileSpec(s)->path;
        FSFileClose(s, 1);
        base = vt::ReadFile(path);
        committed.clear();
        working = saved;
    }
};

TEST_P(PowerLossSavedOnly, TheOpenWritesOnlyItsHeader) {
    bool finished = false;
    uint32_t writes = 0;
    Crash(Op::OpenSaved, 0, VML_KEEP_ALL, &finished, &writes);
    ASSERT_TRUE(finished);
    EXPECT_EQ(writes, 1u) << "the open stores nothing but its header";
    const Op ops[] = {Op::OpenSaved};
    const VMLossKeep keeps[] = {VML_KEEP_NONE, VML_KEEP_ALL, VML_KEEP_PREFIX, VML_KEEP_RANDOM,
                                VML_KEEP_TORN_LAST};
    Sweep(ops, keeps, Cuts{});
}

INSTANTIATE_TEST_SUITE_P(SavedOnceOrTwice, PowerLossSavedOnly, ::testing::Bool());

// A table of 3,400 pages, beyond the 3,276 slots of the page table: commits and saves after
// pages were let go into their index page, cut at each of their last 16 writes (8 under the
// sanitizers, which make each run slow), where the last index and master pages, the class
// directory, the free map and the header are written, and at every 16th write before (32nd).
class PowerLossLargeTable : public PowerLoss {
protected:
    PowerLossLargeTable() { grown = 54400; }

    void Sweep(Op op) {
        const Op ops[] = {op};
        const VMLossKeep keeps[] = {VML_KEEP_NONE, VML_KEEP_RANDOM};
        PowerLoss::Sweep(ops, keeps,
                         kSanitized ? Cuts{.stride = 32, .tail = 8}
                                    : Cuts{.stride = 16, .tail = 16});
    }
};

TEST_F(PowerLossLargeTable, CommitAfterPagesWereLetGoAtItsLastWritesAndEvery16th) {
    Sweep(Op::Commit);
}

TEST_F(PowerLossLargeTable, SaveAfterPagesWereLetGoAtItsLastWritesAndEvery16th) {
    Sweep(Op::Save);
}

// A table of 3,400 pages and no page budget, every page in memory changed: an attach then finds
// the page table full of changed pages and writes a batch of the least recently changed ones to
// free slots, while the index page that names them stays in memory. A power loss at any of
// those writes, or during the commit or save that follows, leaves the old or the new states.
class PowerLossFullPageTable : public PowerLoss {
protected:
    PowerLossFullPageTable() {
        classes[0].pageCapacity = kCapacity;
        grown = 3400 * kCapacity;
        params.memBudget = 0;
    }

    static constexpr uint16_t kCapacity = 2;
    // 3,400 pages against a page table of fewer slots.
    const vt::SlotLimit limit{vt::kSmallSlotLimit};

    // One record of every page changed, in order: the pages in memory are all changed then.
    void BeforeCut(FSSession* s, Records* model) override {
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
        for (uint32_t rix = 1; rix < model->size(); rix += kCapacity) {
            void* rec = nullptr;
            ASSERT_EQ(FSIxLock(l, rix, &rec, nullptr), FSE_OK);
            const uint64_t v = rix + 9;
            std::memcpy(rec, &v, sizeof v);
            FSDirtyRec(l);
            FSUnlock(l);
            (*model)[rix] = v;
        }
        FSCheckIn(l);
        batches = FSSessionOf(s)->fullTableBatches;
    }

    // Changes to 100 pages at the front, which were written and let go: the first attach finds
    // no idle page and writes a batch, whose slots the others take. The commit or save writes
    // next.
    void InCut(FSSession* s, Records* model) override {
        FSLock* l = nullptr;
        if (FSCheckOut(s, tid, 1, &l) != FSE_OK) return;
        for (uint32_t rix = 0; rix < kCapacity * 100u && rix < model->size(); rix += kCapacity) {
            void* rec = nullptr;
            if (FSIxLock(l, rix, &rec, nullptr) != FSE_OK) break;
            const uint64_t v = rix + 99;
            std::memcpy(rec, &v, sizeof v);
            FSDirtyRec(l);
            FSUnlock(l);
            (*model)[rix] = v;
        }
        FSCheckIn(l);
        EXPECT_GT(FSSessionOf(s)->fullTableBatches, batches) << "no batch was written";
    }

    uint32_t batches = 0;
};

// The batch makes the first 128 writes and the commit some 3,260 after it. Cut at every write of
// the batch and of the start of the commit (every sixth under the sanitizers, which make each
// run slow), at each of the commit's last 64 writes (16 under the sanitizers), where it writes
// its last pages, the class directory, the free map and the header, and at every 64th write
// between (every 400th), keeping every write before the cut: no write of the batch touches what
// a stored state holds, whichever write fails first.
TEST_F(PowerLossFullPageTable, EveryWriteOfABatchAndOfTheEndOfTheCommitAndEvery64thBetween) {
    const Op ops[] = {Op::Commit};
    const VMLossKeep keeps[] = {VML_KEEP_ALL};
    Sweep(ops, keeps,
          kSanitized ? Cuts{.head = 136, .headStride = 6, .stride = 400, .tail = 16}
                     : Cuts{.head = 136, .headStride = 1, .stride = 64, .tail = 64});
}

// Keeping part of the writes: cut at each of the last 24 writes of the commit or save (8 under
// the sanitizers) and at every 256th write before (every 512th), the batch's included.
class PowerLossFullPageTableInPart : public PowerLossFullPageTable {
protected:
    void Sweep(Op op) {
        const Op ops[] = {op};
        const VMLossKeep keeps[] = {VML_KEEP_NONE, VML_KEEP_RANDOM, VML_KEEP_TORN_LAST};
        PowerLoss::Sweep(ops, keeps,
                         kSanitized ? Cuts{.stride = 512, .tail = 8}
                                    : Cuts{.stride = 256, .tail = 24});
    }
};

TEST_F(PowerLossFullPageTableInPart, WritesOfABatchAndOfTheCommitAtItsLastAndEvery256th) {
    Sweep(Op::Commit);
}

TEST_F(PowerLossFullPageTableInPart, WritesOfABatchAndOfTheSaveAtItsLastAndEvery256th) {
    Sweep(Op::Save);
}

// A status of 0 means durable: with every flush from the nth on failing, once or for ever, and
// failed flushes losing their writes, whatever part of the rest reaches the disk, a reopen finds
// the state of the last call that returned 0, or (after a failure) that of the failed call; and
// no failure lets later work overwrite what a header on disk names.
TEST_F(PowerLoss, EveryFlushFailingOnceOrForEver) {
    const Op ops[] = {Op::Commit,  Op::Save,      Op::OpenSaved, Op::OpenCommitted,
                      Op::Revert,  Op::SaveAsNew, Op::SaveAsOwn};
    const VMLossKeep keeps[] = {VML_KEEP_NONE, VML_KEEP_ALL, VML_KEEP_PREFIX, VML_KEEP_RANDOM,
                                VML_KEEP_TORN_LAST};
    for (Op op : ops) {
        SCOPED_TRACE(Name(op));
        // Before a save-as to a new file its target does not exist.
        const Outcome before = Judge(op == Op::SaveAsNew ? vt::Bytes{} : base);
        const bool storing = op == Op::Commit || op == Op::Save;
        const FlushRun clean = FlushFault(op, 0, false, FSE_OK, VML_KEEP_NONE);
        ASSERT_EQ(clean.first, FSE_OK);
        ASSERT_EQ(clean.retry, FSE_OK);
        const Outcome after = Judge(clean.file);
        if (storing) {
            ASSERT_EQ(after, Stored(op, clean.model2));
        }
        for (const bool persistent : {false, true}) {
            for (const FSStatus status : {FSStatus{VME_DISKFULL}, FSStatus{VME_IO}}) {
                uint32_t faults = 0;
                bool fired = true;
                for (uint32_t nth = 1; fired; ++nth) {
                    ASSERT_LT(nth, 1000u) << "the operation flushes without end";
                    for (VMLossKeep keep : keeps) {
                        SCOPED_TRACE(::testing::Message()
                                     << "flush " << nth << (persistent ? " on" : " once")
                                     << ", status " << status << ", keep " << keep);
                        const FlushRun r = FlushFault(op, nth, persistent, status, keep);
                        fired = r.fired;
                        const Outcome o = Judge(r.file);
                        if (!storing) {
                            // The reverting close reports nothing.
                            if (op != Op::Revert && r.first == FSE_OK) {
                                EXPECT_EQ(o, after);
                            } else {
                                EXPECT_TRUE(o == before || o == after) << o;
                            }
                            continue;
                        }
                        const Outcome first = Stored(op, r.model1);
                        const Outcome second = Stored(op, r.model2);
                        if (r.retry == FSE_OK) {
                            EXPECT_EQ(o, second) << "the retry returned 0";
                        } else if (r.first == FSE_OK) {
                            EXPECT_TRUE(o == first || o == second) << o;
                        } else {
                            EXPECT_TRUE(o == before || o == first || o == second) << o;
                        }
                    }
                    if (fired) ++faults;
                }
                // The loop ends on the first run that no fault reached.
                EXPECT_GE(faults, storing ? 2u : 1u) << "the operation flushes";
            }
        }
    }
}

// Tables of small and of larger pages many times the page budget, so that pages are purged,
// written and read back while the session works and commit keeps what it wrote: every write
// of every state change.
struct Shape {
    uint16_t capacity;  // records to a page
    uint32_t records;   // of the saved table
    uint32_t budget;
};

void PrintTo(const Shape& p, std::ostream* os) {
    *os << p.capacity << " to a page, " << p.records << " records, budget " << p.budget;
}

class PowerLossSmallPages : public PowerLoss,
                            public ::testing::WithParamInterface<std::tuple<Shape, Op>> {
protected:
    PowerLossSmallPages() {
        const Shape& shape = std::get<0>(GetParam());
        classes[0].pageCapacity = shape.capacity;
        grown = shape.records;
        params.memBudget = shape.budget;
    }
};

// One test for each shape and state change, so that they run side by side.
TEST_P(PowerLossSmallPages, EveryWriteOfEveryStateChange) {
    const Op ops[] = {std::get<1>(GetParam())};
    const VMLossKeep keeps[] = {VML_KEEP_NONE, VML_KEEP_ALL, VML_KEEP_PREFIX, VML_KEEP_RANDOM,
                                VML_KEEP_TORN_LAST};
    Sweep(ops, keeps, Cuts{});
}

INSTANTIATE_TEST_SUITE_P(Shapes, PowerLossSmallPages,
                         ::testing::Combine(::testing::Values(Shape{16, 4000, 2048},
                                                              Shape{256, 8000, 4096}),
                                            ::testing::Values(Op::Commit, Op::Save,
                                                              Op::OpenSaved, Op::OpenCommitted,
                                                              Op::Revert, Op::SaveAsNew,
                                                              Op::SaveAsOwn)));

// The same with a free map that joins neighbours owned alike from its first entry, as a large
// one does: runs of pages share entries, and every free parts its extent out of one.
class PowerLossJoinedMap : public PowerLossSmallPages {
protected:
    const vt::MapJoinFrom join{0};
};

TEST_P(PowerLossJoinedMap, EveryWriteOfEveryStateChange) {
    const Op ops[] = {std::get<1>(GetParam())};
    const VMLossKeep keeps[] = {VML_KEEP_NONE, VML_KEEP_ALL, VML_KEEP_PREFIX, VML_KEEP_RANDOM,
                                VML_KEEP_TORN_LAST};
    Sweep(ops, keeps, Cuts{});
}

INSTANTIATE_TEST_SUITE_P(Shapes, PowerLossJoinedMap,
                         ::testing::Combine(::testing::Values(Shape{16, 4000, 2048}),
                                            ::testing::Values(Op::Commit, Op::Save,
                                                              Op::OpenSaved, Op::OpenCommitted,
                                                              Op::Revert, Op::SaveAsNew,
                                                              Op::SaveAsOwn)));

}  // namespace
