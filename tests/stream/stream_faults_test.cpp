// stream_faults_test.cpp - stream writes under power loss and under failing platform calls.
//
// A file holds a stream table with a saved and a later committed state. A session opens the
// committed state and works on the stream (writes inside, writes that grow it, size changes)
// under a memory budget so small that the writes purge pages to the file all the time, then
// commits. Power loss at every write of that work: a reopened file holds the old or the new
// states in full. A failure of any one platform call during the work: a step that fails holds
// no chunk and changes only the bytes it wrote, and what the session then reads is what a
// commit stores.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "base/imports.h"
#include "stream/stream_fixture.h"
#include "support/block_faults.h"
#include "support/test_files.h"
#include "zovir32/vm_fault.h"

namespace {

using vt::Bytes;
using vt::Pattern;

// What a reopen in mode 1 and in mode 2 gives: the stream's bytes, or the status.
struct Outcome {
    FSStatus status1;
    Bytes saved;
    FSStatus status2;
    Bytes committed;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "mode1 " << o.status1 << " (" << o.saved.size() << " bytes), mode2 " << o.status2
              << " (" << o.committed.size() << " bytes)";
}

class StreamFaults : public ::testing::Test {
  protected:
    vt::TempDir dir;
    FSClassEntry cls = vt::Class(1, 256);
    FSFileParams params = MakeParams();
    uint16_t type = 0;
    uint16_t tid = FS_NO_TID;
    Bytes saved, committed;
    vt::Bytes base;  // a closed file with a saved and a later committed state

    FSFileParams MakeParams() {
        FSFileParams p = vt::Params(0x5346, 0x0100);
        p.classCount = 1;
        p.classes = &cls;
        p.memBudget = 4096;
        p.workSpec = vt::Spec(dir.File("w"));
        return p;
    }

    VMStream* Stream(FSSession* s, uint32_t mode) {
        const uintptr_t args[3] = {reinterpret_cast<uintptr_t>(s), tid, 4};
        VMStream* st = nullptr;
        EXPECT_EQ(VMStreamNew(type, args, &st), VME_OK);
        EXPECT_EQ(VMStreamOpen(st, mode), FSE_OK);
        return st;
    }

    void SetUp() override {
        ASSERT_EQ(FSInstallSFM(&type), FSE_OK);
        FSSession* s = nullptr;
        ASSERT_EQ(FSCreate(&params, &s), FSE_OK);
        uint16_t root = FS_NO_TID;
        ASSERT_EQ(FSMakeTable(s, 4, &root), FSE_OK);
        const uintptr_t args[3] = {reinterpret_cast<uintptr_t>(s), 0, 4};
        VMStream* st = nullptr;
        ASSERT_EQ(VMStreamNew(type, args, &st), VME_OK);
        ASSERT_EQ(VMStreamCreate(st), FSE_OK);
        tid = FSStreamFields(st)->tid;
        saved = Pattern(3000, 1);
        ASSERT_EQ(VMStreamWrite(st, 0, 3000, saved.data()), VME_OK);
        VMStreamClose(st);
        ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        committed = saved;
        const Bytes more = Pattern(1000, 2);
        ASSERT_EQ(VMStreamOpen(st, 1), FSE_OK);
        ASSERT_EQ(VMStreamWrite(st, 2500, 1000, more.data()), VME_OK);
        committed.resize(3500);
        std::memcpy(committed.data() + 2500, more.data(), more.size());
        VMStreamFree(st);
        ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
        const std::string path = FSFileSpec(s)->path;
        FSFileClose(s, 1);
        base = vt::ReadFile(path);
    }
    void TearDown() override { FSUninstallSFM(); }

    // The work on the stream, applied to model as it goes. Stops at the first failure and gives
    // its status; *before holds the model as it was before the failing step.
    FSStatus Work(VMStream* st, Bytes* model, Bytes* before) {
        struct Step {
            bool setSize;
            uint32_t pos;  // set size: the size
            uint32_t len;
        };
        const Step steps[] = {{false, 100, 2000},  {false, 3000, 4000}, {true, 5000, 0},
                              {false, 6500, 3000}, {true, 9000, 0},     {false, 0, 700}};
        uint32_t seed = 10;
        for (const Step& step : steps) {
            *before = *model;
            if (step.setSize) {
                const FSStatus got = VMStreamSetSize(st, step.pos);
                if (got != FSE_OK) return got;
                model->resize(step.pos, 0);
            } else {
                const Bytes src = Pattern(step.len, seed++);
                const FSStatus got = VMStreamWrite(st, step.pos, step.len, src.data());
                if (got != FSE_OK) return got;
                if (step.pos + step.len > model->size()) model->resize(step.pos + step.len, 0);
                std::memcpy(model->data() + step.pos, src.data(), src.size());
            }
        }
        *before = *model;
        return FSE_OK;
    }

    Bytes Read(FSSession* s) {
        VMStream* st = Stream(s, 0);
        Bytes b(VMStreamSize(st));
        EXPECT_EQ(VMStreamRead(st, 0, static_cast<uint32_t>(b.size()), b.data()), VME_OK);
        VMStreamFree(st);
        return b;
    }

    // Reopens a copy of file in mode (1 or 2) and reads the stream.
    FSStatus Reopen(const vt::Bytes& file, uint32_t mode, Bytes* out) {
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
        Outcome o;
        o.status1 = Reopen(file, 1, &o.saved);
        o.status2 = Reopen(file, 2, &o.committed);
        return o;
    }

    static void Abandon(FSSession* s) {
        FSSessionOf(s)->flags |= FSS_FATAL;
        FSFileClose(s, 1);
    }

    // Opens the committed state of a fresh copy of the base file, works on the stream and
    // commits, with the machine stopping after `cut` writes of the work (0: never); then loses
    // power keeping `keep` of the unflushed writes (a random part drawn from seed) and gives the
    // file. *finished: every write went through. *worked: the model after the work. *writes: the
    // writes of the work and the commit.
    vt::Bytes Crash(uint32_t cut, VMLossKeep keep, bool* finished, Bytes* worked,
                    uint32_t* writes = nullptr, uint32_t seed = 0) {
        const std::string path = dir.File("doc");
        vt::WriteFile(path, base);
        const VMFileSpec spec = vt::Spec(path);
        const VMTable* previous = FSBindImports(VMFaultTable());
        VMFaultReset();
        VMFaultTrack(1);
        FSSession* s = nullptr;
        EXPECT_EQ(FSFileOpen(&spec, 2, 0, &params, &s, nullptr), FSE_OK);
        const uint32_t armed = VMFaultCalls(VMF_WRITE);
        if (cut != 0) VMFaultCutWritesAfter(armed + cut);
        VMStream* st = Stream(s, 1);
        Bytes model = committed, before;
        FSStatus got = Work(st, &model, &before);
        VMStreamFree(st);
        if (got == FSE_OK) got = FSISaveCommit(s, 0, 0);
        *finished = VMFaultFired(VMF_WRITE) == 0 && VMFaultFired(VMF_FLUSH) == 0 &&
                    VMFaultFired(VMF_SETLENGTH) == 0;
        if (writes) *writes = VMFaultCalls(VMF_WRITE) - armed;
        if (*finished) {
            EXPECT_EQ(got, FSE_OK);
        }
        Abandon(s);
        const uint32_t pending = VMFaultPendingChanges();
        EXPECT_EQ(VMFaultPowerLoss(keep, keep == VML_KEEP_PREFIX ? pending / 2 : seed), FSE_OK);
        FSBindImports(previous);
        VMFaultReset();
        *worked = model;
        return vt::ReadFile(path);
    }
};

TEST_F(StreamFaults, PowerLossAtEveryWriteOfTheWorkAndItsCommit) {
    const VMLossKeep keeps[] = {VML_KEEP_NONE, VML_KEEP_ALL, VML_KEEP_PREFIX, VML_KEEP_RANDOM,
                                VML_KEEP_TORN_LAST};
    bool finished = false;
    Bytes worked;
    const Outcome before = Judge(base);
    ASSERT_EQ(before, (Outcome{FSE_OK, saved, FSE_OK, committed}));
    uint32_t writes = 0;
    const Outcome after = Judge(Crash(0, VML_KEEP_ALL, &finished, &worked, &writes));
    ASSERT_TRUE(finished);
    ASSERT_EQ(after, (Outcome{FSE_OK, saved, FSE_OK, worked}));
    ASSERT_NE(worked, committed);

    uint32_t cuts = 0;
    bool done = false;
    for (uint32_t cut = 1; !done; ++cut) {
        ASSERT_LT(cut, 5000u) << "the work writes without end";
        for (VMLossKeep keep : keeps) {
            // After each of the commit's last three writes (the header's among them) a random
            // part is drawn eight times: a header kept without a page it names shows only in a
            // draw that keeps the one and loses the other.
            const bool last = cut + 3 > writes && cut <= writes;
            const uint32_t draws = keep == VML_KEEP_RANDOM && last ? 8 : 1;
            for (uint32_t draw = 0; draw < draws; ++draw) {
                const uint32_t seed = cut + draw * 7919;
                SCOPED_TRACE(::testing::Message() << "cut after write " << cut << " of " << writes
                                                  << ", keep " << keep << ", seed " << seed);
                const Outcome o = Judge(Crash(cut, keep, &done, &worked, nullptr, seed));
                EXPECT_TRUE(o == before || o == after) << o;
            }
        }
        ++cuts;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(done) << "the sweep ends on a run that no fault reached";
    EXPECT_GT(cuts, 10u) << "the work writes pages out as it goes";
}

TEST_F(StreamFaults, OneFailingPlatformCallDuringTheWork) {
    struct Kind {
        const char* name;
        VMFaultKind kind;  // VMF_KIND_COUNT: a movable block allocation
    };
    const Kind kinds[] = {{"read", VMF_READ},
                          {"write", VMF_WRITE},
                          {"set length", VMF_SETLENGTH},
                          {"re-size", VMF_REALLOC},
                          {"block", VMF_KIND_COUNT}};
    const std::string path = dir.File("doc");
    uint32_t totalFailedSteps = 0;
    for (const Kind& k : kinds) {
        uint32_t faults = 0, failedSteps = 0;
        for (uint32_t nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << k.name << " fault " << nth);
            vt::WriteFile(path, base);
            const VMFileSpec spec = vt::Spec(path);
            FSSession* s = nullptr;
            ASSERT_EQ(FSFileOpen(&spec, 2, 0, &params, &s, nullptr), FSE_OK);
            VMStream* st = Stream(s, 1);
            Bytes model = committed, before;
            FSStatus got = FSE_OK;
            bool fired = false;
            {
                const VMTable* previous = FSBindImports(VMFaultTable());
                VMFaultReset();
                if (k.kind != VMF_KIND_COUNT) {
                    VMFaultArm(k.kind, nth, VME_IO, 0);
                    got = Work(st, &model, &before);
                    fired = VMFaultFired(k.kind) != 0;
                } else {
                    vt::BlockFaults blocks(nth);
                    got = Work(st, &model, &before);
                    fired = blocks.Fired();
                }
                FSBindImports(previous);
                VMFaultReset();
            }
            EXPECT_FALSE(FSLockOf(FSStreamFields(st)->lock)->flags & FSL_HELD);
            const bool fatal = (FSSessionOf(s)->flags & FSS_FATAL) != 0;
            if (got != FSE_OK) {
                ++failedSteps;
                EXPECT_TRUE(fired) << got;
                // The failing step changed at most the bytes it wrote, and kept the old size.
                const Bytes now = fatal ? before : Read(s);
                ASSERT_EQ(now.size(), before.size());
                for (size_t i = 0; i < now.size(); ++i)
                    ASSERT_TRUE(now[i] == before[i] || (i < model.size() && now[i] == model[i]))
                        << i;
                model = now;
            } else if (!fatal) {
                EXPECT_EQ(Read(s), model);
            }
            VMStreamFree(st);
            if (fatal) {
                // A page that could not be read back ends the session's work: nothing it did
                // reaches the file.
                Abandon(s);
                Bytes stored;
                EXPECT_EQ(Reopen(vt::ReadFile(path), 2, &stored), FSE_OK);
                EXPECT_EQ(stored, committed);
            } else {
                ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
                FSFileClose(s, 1);
                Bytes stored;
                EXPECT_EQ(Reopen(vt::ReadFile(path), 2, &stored), FSE_OK);
                EXPECT_EQ(stored, model) << "a commit stores what the session read";
            }
            if (!fired) break;
            ++faults;
            ASSERT_LT(nth, 3000u);
        }
        // A failed page write during the work leaves the page to a later purge or the commit,
        // so not every fault fails a step; but every kind is met by the work.
        EXPECT_GT(faults, 0u) << k.name;
        totalFailedSteps += failedSteps;
    }
    EXPECT_GT(totalFailedSteps, 0u) << "some faults fail a step of the work";
}

}  // namespace
