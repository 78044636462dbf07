// durability_test.cpp - a failed write or flush never reads as success and never locks a
// session for good: pages whose writes may be lost keep their memory, the next commit writes
// them again, and a session that truly cannot go on says so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/imports.h"
#include "base/records.h"
#include "check/check.h"
#include "support/test_files.h"
#include "zovir32/vm_fault.h"

namespace {

using Records = std::vector<uint64_t>;
constexpr uint8_t kClass = 4;

// Binds the fault layer for the test's length and leaves the real one behind.
struct Faults {
    Faults() {
        VMFaultReset();
        FSBindImports(VMFaultTable());
    }
    ~Faults() {
        VMFaultReset();
        FSBindImports(nullptr);
    }
};

void ExpectClean(const std::string& path) {
    const vt::Bytes file = vt::ReadFile(path);
    const FSCheckReport report = FSCheckFile(FSMemorySource(file.data(), file.size()));
    for (const FSCheckProblem& p : report.problems)
        ADD_FAILURE() << "offset " << p.offset << ": " << p.where << ": " << p.what;
}

class Durability : public ::testing::Test {
protected:
    vt::TempDir dir;
    // 8-byte records, 16 a page, merged below 4.
    FSClassEntry classes[1] = {{0, 4, 6, 8, 16, 4, 1}};
    std::string path;
    uint16_t tids[2] = {0, 0};
    Records model[2];

    FSFileParams Params(uint32_t budget) {
        FSFileParams p = vt::Params(0x4142, 0x0200);
        p.classCount = 1;
        p.classes = classes;
        p.memBudget = budget;
        p.workSpec = vt::Spec(dir.File("w"));
        return p;
    }

    static FSStatus Append(FSSession* s, uint16_t tid, uint64_t from, uint32_t n,
                           Records* model) {
        Records r;
        for (uint32_t i = 0; i < n; ++i) r.push_back(from + i);
        FSLock* l = nullptr;
        FSStatus st = FSCheckOut(s, tid, 1, &l);
        if (st != FSE_OK) return st;
        st = FSIAddPtr(l, FS_END_POS, n, 0, r.data());
        FSCheckIn(l);
        if (st == FSE_OK) model->insert(model->end(), r.begin(), r.end());
        return st;
    }

    static Records Read(FSSession* s, uint16_t tid) {
        FSLock* l = nullptr;
        if (FSCheckOut(s, tid, 0, &l) != FSE_OK) return {0xDEAD};
        Records r(FSTableSize(l));
        if (!r.empty() && FSFillPtr(l, 0, static_cast<uint32_t>(r.size()), r.data()) != FSE_OK)
            r = {0xDEAD};
        FSCheckIn(l);
        return r;
    }

    // A closed, saved file with two tables of 60 records each.
    void SetUp() override {
        FSFileParams p = Params(0);
        FSSession* s = nullptr;
        ASSERT_EQ(FSCreate(&p, &s), FSE_OK);
        for (int t = 0; t < 2; ++t) {
            ASSERT_EQ(FSMakeTable(s, kClass, &tids[t]), FSE_OK);
            ASSERT_EQ(Append(s, tids[t], 1000u * (t + 1), 60, &model[t]), FSE_OK);
        }
        ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        path = FSFileSpec(s)->path;
        FSFileClose(s, 1);
    }

    FSSession* Open(uint32_t mode, uint32_t budget) {
        FSFileParams p = Params(budget);
        VMFileSpec spec = vt::Spec(path);
        FSSession* s = nullptr;
        EXPECT_EQ(FSFileOpen(&spec, mode, 0, &p, &s, nullptr), FSE_OK);
        return s;
    }

    // Both tables as the model has them, through the session and after a reopen in mode.
    void ExpectTables(FSSession* s, const Records* want, const char* what) {
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(Read(s, tids[t]), want[t]) << what << ", table " << t;
        }
    }
};

// A write or a flush that fails once, anywhere among the appends of two tables under a budget
// that makes every append purge, and the failed flush's writes lost: every call that returned 0
// keeps its records, in the session and in the commit after, and the session stores again.
TEST_F(Durability, AFailureInAPurgeLosesNoRecordAndStopsNothing) {
    struct Case {
        VMFaultKind kind;
        FSStatus status;
    };
    const Case cases[] = {{VMF_WRITE, VME_IO}, {VMF_WRITE, 99}, {VMF_FLUSH, VME_IO},
                          {VMF_FLUSH, 99}};
    for (const Case& c : cases) {
        uint32_t faults = 0;
        for (uint32_t nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << (c.kind == VMF_WRITE ? "write " : "flush ")
                                              << nth << " fails with " << c.status);
            const vt::Bytes original = vt::ReadFile(path);
            Records want[2] = {model[0], model[1]};
            bool fired = false;
            {
                Faults faults;
                FSSession* s = Open(0, 64);
                ASSERT_NE(s, nullptr);
                VMFaultReset();  // calls are counted from the open on
                VMFaultTrack(1);
                VMFaultLoseOnFailedFlush(1);
                VMFaultArm(c.kind, nth, c.status, 0);
                for (int i = 0; i < 24; ++i) {
                    const int t = i % 2;
                    const FSStatus st = Append(s, tids[t], 100000u * (i + 1), 24, &want[t]);
                    if (st != FSE_OK) {
                        EXPECT_EQ(Read(s, tids[t]), want[t]) << "append " << i;
                    }
                }
                ExpectTables(s, want, "in the session");
                FSStatus st = FSISaveCommit(s, 0, 0);
                fired = VMFaultFired(c.kind) != 0;
                if (st != FSE_OK) {
                    EXPECT_TRUE(fired);
                    EXPECT_EQ(st, c.status);
                    EXPECT_EQ(FSFatalError(s), 0u);
                    st = FSISaveCommit(s, 0, 0);  // the device is well again
                }
                EXPECT_EQ(st, FSE_OK);
                ExpectTables(s, want, "after the commit");
                FSFileClose(s, 1);
                // Nothing but what the flushes that succeeded made durable reaches the disk.
                EXPECT_EQ(VMFaultPowerLoss(VML_KEEP_NONE, 0), FSE_OK);
            }
            FSSession* s = Open(2, 0);
            ASSERT_NE(s, nullptr);
            ExpectTables(s, want, "committed state reopened");
            FSFileClose(s, 0);
            ExpectClean(path);
            vt::WriteFile(path, original);
            if (!fired) break;
            ++faults;
        }
        // The appends purge: every purge writes, and the purges sync, more often than the
        // commit's own two syncs.
        EXPECT_GT(faults, c.kind == VMF_WRITE ? 24u : 3u) << "the purges write and sync";
    }
}

// A session that finds its file damaged (a page that cannot be read back) is fatal: it says so,
// and commit, save, save-as and close write nothing more to the file.
TEST_F(Durability, ASessionThatCannotReadItsFileStoresNothing) {
    FSSession* s = Open(0, 64);
    ASSERT_NE(s, nullptr);
    // Shortened under the live session: the tables' pages are gone from the file.
    ASSERT_EQ(truncate(path.c_str(), 1024), 0);
    const vt::Bytes damaged = vt::ReadFile(path);
    FSLock* l = nullptr;
    EXPECT_EQ(FSCheckOut(s, tids[1], 1, &l), FSE_READFAIL);
    EXPECT_EQ(FSFatalError(s), 1u);
    EXPECT_EQ(FSISaveCommit(s, 0, 0), FSE_READFAIL);
    EXPECT_EQ(FSISaveCommit(s, 1, 0), FSE_READFAIL);
    const VMFileSpec own = vt::Spec(path);
    EXPECT_EQ(FSSaveAs(s, &own), FSE_READFAIL);
    FSFileClose(s, 1);
    EXPECT_EQ(vt::ReadFile(path), damaged);
}

// An open whose write or flush fails puts the old header back: the same open tried again finds
// the file as the first try did, and the states it held. An open that stores nothing before its
// header (the saved file opened as it is) syncs once, after the header; one that drops a
// committed state stores the map first and syncs before the header too.
TEST_F(Durability, AnOpenThatFailsLeavesTheFileAsItWas) {
    struct Case {
        bool committed;  // the file holds a committed state beside the saved one
        uint32_t writes;  // writes of the open: the map it stores, then its header
        uint32_t flushes;
    };
    for (const Case& c : {Case{false, 1, 1}, Case{true, 2, 2}}) {
        if (c.committed) {
            FSSession* s = Open(0, 0);
            ASSERT_NE(s, nullptr);
            Records ignored;
            ASSERT_EQ(Append(s, tids[0], 5000, 20, &ignored), FSE_OK);
            ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
            FSFileClose(s, 1);
        }
        for (const VMFaultKind kind : {VMF_WRITE, VMF_FLUSH}) {
            uint32_t faults = 0;
            for (uint32_t nth = 1;; ++nth) {
                SCOPED_TRACE(::testing::Message() << (c.committed ? "committed, " : "saved, ")
                                                  << (kind == VMF_WRITE ? "write " : "flush ")
                                                  << nth);
                const vt::Bytes original = vt::ReadFile(path);
                bool fired = false;
                {
                    Faults faults;
                    VMFaultArm(kind, nth, VME_IO, 0);
                    FSFileParams p = Params(0);
                    VMFileSpec spec = vt::Spec(path);
                    FSSession* s = nullptr;
                    const FSStatus st = FSFileOpen(&spec, FS_OPEN_SAVED, 0, &p, &s, nullptr);
                    fired = VMFaultFired(kind) != 0;
                    VMFaultArm(kind, 0, 0, 0);  // the close is not the case here
                    if (st != FSE_OK) {
                        EXPECT_TRUE(fired);
                        EXPECT_EQ(s, nullptr);
                    } else {
                        FSFileClose(s, 1);
                    }
                }
                FSSession* s = Open(0, 0);
                ASSERT_NE(s, nullptr) << "the second try opens";
                ExpectTables(s, model, "reopened");
                FSFileClose(s, 1);
                vt::WriteFile(path, original);
                if (!fired) break;
                ++faults;
            }
            EXPECT_EQ(faults, kind == VMF_WRITE ? c.writes : c.flushes)
                << (c.committed ? "committed" : "saved");
        }
    }
}

}  // namespace
