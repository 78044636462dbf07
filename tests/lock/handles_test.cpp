// handles_test.cpp - every exported function that takes a handle refuses one that names no live
// record of its kind (stale, crossed, forged, wild, a record's raw address) and changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/imports.h"
#include "base/record_pool.h"
#include "support/session_fixture.h"
#include "store/page_cache.h"
#include "support/test_files.h"
#include "table/master_table.h"
#include "table/rids.h"

namespace {

constexpr uint8_t kCls = 4;  // 8-byte records
constexpr uint16_t kSentinel = 0x1234;

struct Call {
    const char* name;
    // Calls the function with handle h in the place of the handle under test (other arguments
    // valid), and says whether it gave its failure value.
    std::function<bool(void* h)> refused;
    // The status and flag readers take either kind of handle: a live handle of the other kind
    // is no bad handle for them.
    bool eitherKind = false;
};

// Every exported function that takes a session handle.
std::vector<Call> SessionCalls() {
    auto S = [](void* h) { return static_cast<FSSession*>(h); };
    return {
        {"FSFileClose",
         [=](void* h) {
             FSFileClose(S(h), 1);
             return true;
         }},
        {"FSDirty", [](void* h) { return FSDirty(h) == 0; }, true},
        {"FSDirtied", [](void* h) { return FSDirtied(h) == 0; }, true},
        {"FSDirtiedPage", [](void* h) { return FSDirtiedPage(h) == 0; }, true},
        {"FSIsSessDirty", [](void* h) { return FSIsSessDirty(h) == 0; }, true},
        {"FSDirtyFile",
         [=](void* h) {
             FSDirtyFile(S(h));
             return true;
         }},
        {"FSClearDirty",
         [=](void* h) {
             FSClearDirty(S(h));
             return true;
         }},
        {"FSClearPageDirty",
         [](void* h) {
             FSClearPageDirty(h);
             return true;
         },
         true},
        {"FSSaved", [=](void* h) { return FSSaved(S(h)) == 0; }},
        {"FSCommitted", [=](void* h) { return FSCommitted(S(h)) == 0; }},
        {"FSVersion", [=](void* h) { return FSVersion(S(h)) == 0; }},
        {"FSAppVersion", [=](void* h) { return FSAppVersion(S(h)) == 0; }},
        {"FSRootTable", [=](void* h) { return FSRootTable(S(h)) == FS_NO_TID; }},
        {"FSMaxChunk", [=](void* h) { return FSMaxChunk(S(h)) == 0; }},
        {"FSFileType", [=](void* h) { return FSFileType(S(h)) == 0; }},
        {"FSFileSpec", [=](void* h) { return FSFileSpec(S(h)) == nullptr; }},
        {"FSError", [](void* h) { return h == nullptr ? FSError(h) == 0 : FSError(h) != 0; }, true},
        {"FSFatalError", [](void* h) { return FSFatalError(h) == 0; }, true},
        {"FSDiskFull", [](void* h) { return FSDiskFull(h) == 0; }, true},
        {"FSMakeTable",
         [=](void* h) {
             uint16_t tid = 7;
             return FSMakeTable(S(h), kCls, &tid) == FSE_BADSESSION && tid == FS_NO_TID;
         }},
        {"FSDestroyTable", [=](void* h) { return FSDestroyTable(S(h), 1) == FSE_BADSESSION; }},
        {"FSTableClass",
         [=](void* h) {
             uint8_t cls = 0;
             return FSTableClass(S(h), 0, &cls) == FSE_BADSESSION;
         }},
        {"FSTableCount", [=](void* h) { return FSTableCount(S(h)) == 0; }},
        {"FSCheckOut",
         [=](void* h) {
             FSLock* l = reinterpret_cast<FSLock*>(1);
             return FSCheckOut(S(h), 0, 1, &l) == FSE_BADSESSION && l == nullptr;
         }},
        {"FSAllocRID", [=](void* h) { return FSAllocRID(S(h), kCls) == FS_NO_RID; }},
        {"FSCompSize",
         [=](void* h) {
             uint32_t bytes = 0;
             return FSCompSize(S(h), &bytes) == FSE_BADSESSION;
         }},
        {"FSSaveAs",
         [=](void* h) {
             const VMFileSpec target = vt::Spec("/tmp/vediz-handles-never-written");
             const FSStatus st = FSSaveAs(S(h), &target);
             return st == (h ? FSE_BADSESSION : FSE_BADARG) && access(target.path, F_OK) != 0;
         }},
        {"FSSaveAsExt",
         [=](void* h) {
             const VMFileSpec target = vt::Spec("/tmp/vediz-handles-never-written");
             const FSStatus st = FSSaveAsExt(nullptr, 0, S(h), &target);
             return st == (h ? FSE_BADSESSION : FSE_BADARG) && access(target.path, F_OK) != 0;
         }},
        {"BKFlush", [=](void* h) { return BKFlush(S(h), 0xFFFFFFFF) == FSE_BADSESSION; }},
        {"FSISaveCommit", [=](void* h) { return FSISaveCommit(S(h), 1, 0) == FSE_BADSESSION; }},
        {"FSCompSize",
         [=](void* h) {
             uint32_t bytes = 7;
             return FSCompSize(S(h), &bytes) == FSE_BADSESSION && bytes == 7;
         }},
        // A null session is a bad argument to save-as.
        {"FSSaveAs",
         [=](void* h) {
             const VMFileSpec spec = vt::Spec("/nonexistent/x");
             return FSSaveAs(S(h), &spec) == (h ? FSE_BADSESSION : FSE_BADARG);
         }},
        {"FSSaveAsExt",
         [=](void* h) {
             const VMFileSpec spec = vt::Spec("/nonexistent/x");
             return FSSaveAsExt(nullptr, 0, S(h), &spec) == (h ? FSE_BADSESSION : FSE_BADARG);
         }},
    };
}

// A selection function for the list operations: every record.
uint32_t SelectAll(void*) { return 1; }

// Every exported function that takes a lock handle; good is a live write lock of a table with
// records, used where a second lock goes.
std::vector<Call> LockCalls(FSLock* good) {
    auto L = [](void* h) { return static_cast<FSLock*>(h); };
    return {
        {"FSBumpRIDCounter", [=](void* h) { return FSBumpRIDCounter(L(h)) == FSE_BADLOCK; }},
        {"RIX2RID", [=](void* h) { return RIX2RID(L(h), 0) == FS_NO_RID; }},
        {"RID2RIX", [=](void* h) { return RID2RIX(L(h), 1) == FS_NO_RID; }},
        {"FSCheckIn",
         [=](void* h) {
             FSCheckIn(L(h));
             return true;
         }},
        {"FSTableSize", [=](void* h) { return FSTableSize(L(h)) == 0; }},
        {"FSUnlock",
         [=](void* h) {
             FSUnlock(L(h));
             return true;
         }},
        {"FSIxLock",
         [=](void* h) {
             void* cur = &cur;
             return FSIxLock(L(h), 0, &cur, nullptr) == FSE_BADLOCK && cur == nullptr;
         }},
        {"FSIxOldLock", [=](void* h) { return FSIxOldLock(L(h), 0, nullptr) == nullptr; }},
        {"FSIxLockQuiet", [=](void* h) { return FSIxLockQuiet(L(h), 0) == nullptr; }},
        {"FSINextChunk", [=](void* h) { return FSINextChunk(L(h)) == nullptr; }},
        {"FSIPrevChunk", [=](void* h) { return FSIPrevChunk(L(h)) == nullptr; }},
        {"FSLockNext", [=](void* h) { return FSLockNext(L(h)) == nullptr; }},
        {"FSLockPrev", [=](void* h) { return FSLockPrev(L(h)) == nullptr; }},
        {"FSxGetCurrent", [=](void* h) { return FSxGetCurrent(L(h)) == -1; }},
        {"FSDirtyRec",
         [=](void* h) {
             FSDirtyRec(L(h));
             return true;
         }},
        {"FSIAddLock",
         [=](void* h) { return FSIAddLock(L(h), FS_END_POS, 1, 0, nullptr) == FSE_BADLOCK; }},
        {"FSIAddPtr",
         [=](void* h) {
             const uint64_t rec = 0;
             return FSIAddPtr(L(h), FS_END_POS, 1, 0, &rec) == FSE_BADLOCK;
         }},
        {"FSIAddHandle",
         [=](void* h) {
             const HGLOBAL block = FSVM()->GlobalAlloc(GMEM_MOVEABLE, 8);
             const bool refused = FSIAddHandle(L(h), FS_END_POS, 1, 0, block) == FSE_BADLOCK;
             FSVM()->GlobalFree(block);
             return refused;
         }},
        {"FSFillPtr",
         [=](void* h) {
             uint64_t rec = 0;
             return FSFillPtr(L(h), 0, 1, &rec) == FSE_BADLOCK;
         }},
        {"FSBuildHandle",
         [=](void* h) {
             HGLOBAL out = 1;
             return FSBuildHandle(L(h), 0, 1, &out) == FSE_BADLOCK && out == 0;
         }},
        {"FSIRecOps as source",
         [=](void* h) { return FSIRecOps(L(h), FS_OP_DELETE, 0, 1, nullptr, 0) == FSE_BADLOCK; }},
        {"FSIRecOps as destination",
         [=](void* h) {
             const bool refused = FSIRecOps(good, FS_OP_COPY, 0, 1, L(h), 0) == FSE_BADLOCK;
             FSLockOf(good)->status = kSentinel;  // the source lock reports the refusal
             return refused;
         }},
        {"FSDelList", [=](void* h) { return FSDelList(L(h), SelectAll, 0) == FSE_BADLOCK; }},
        {"FSCopyList as source",
         [=](void* h) { return FSCopyList(L(h), SelectAll, good, 0, 0) == FSE_BADLOCK; }},
        {"FSMoveList as source",
         [=](void* h) { return FSMoveList(L(h), SelectAll, good, 0, 0) == FSE_BADLOCK; }},
        {"FSCopyList as destination",
         [=](void* h) {
             const bool refused = FSCopyList(good, SelectAll, L(h), 0, 0) == FSE_BADLOCK;
             FSLockOf(good)->status = kSentinel;  // the source lock reports the refusal
             return refused;
         }},
        {"FSMoveList as destination",
         [=](void* h) {
             const bool refused = FSMoveList(good, SelectAll, L(h), 0, 0) == FSE_BADLOCK;
             FSLockOf(good)->status = kSentinel;
             return refused;
         }},
        {"FSError", [](void* h) { return h == nullptr ? FSError(h) == 0 : FSError(h) != 0; }, true},
        {"FSDirty", [](void* h) { return FSDirty(h) == 0; }, true},
        {"FSFatalError", [](void* h) { return FSFatalError(h) == 0; }, true},
        {"FSDiskFull", [](void* h) { return FSDiskFull(h) == 0; }, true},
        {"FSClearPageDirty",
         [](void* h) {
             FSClearPageDirty(h);
             return true;
         },
         true},
    };
}

// A live session with one table of records and a lock on it, and a picture of everything a
// stray call could change.
struct Victim {
    vt::TestSession ts{{vt::Class(8, 4)}};
    uint16_t tid = FS_NO_TID;
    FSLock* lock = nullptr;

    Victim() {
        EXPECT_EQ(FSMakeTable(ts.h, kCls, &tid), FSE_OK);
        EXPECT_EQ(FSCheckOut(ts.h, tid, 1, &lock), FSE_OK);
        const uint64_t recs[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(FSIAddPtr(lock, FS_END_POS, 6, 0, recs), FSE_OK);
        Mark();
    }
    ~Victim() { FSCheckIn(lock); }

    void Mark() {
        ts.s->status = kSentinel;
        ts.s->flags = 0;
        vt::Rec(lock)->status = kSentinel;
        vt::Rec(lock)->flags &= static_cast<uint16_t>(~(FSL_DIRTY | FSL_CHANGED));
    }

    std::string Picture() {
        std::string p = std::to_string(ts.s->status) + "/" + std::to_string(ts.s->flags) + "/" +
                        std::to_string(vt::Rec(lock)->status) + "/" +
                        std::to_string(vt::Rec(lock)->flags) + "/" +
                        std::to_string(FSTableCount(ts.h)) + ":";
        FSLock* reader = nullptr;
        EXPECT_EQ(FSCheckOut(ts.h, tid, 0, &reader), FSE_OK);
        for (uint64_t r : vt::ReadTable<uint64_t>(reader)) p += std::to_string(r) + ",";
        FSCheckIn(reader);
        ts.s->status = kSentinel;  // the check-out above left its status
        return p;
    }
};

// Makes a session with a table and a lock, and closes it in one of several ways, keeping the
// handles it gave out; the next round gets the same records again.
struct Stale {
    FSSession* session = nullptr;
    FSLock* checkedIn = nullptr;
    FSLock* leftOut = nullptr;
};

Stale Round(int round, const vt::TempDir& dir) {
    FSClassEntry cls = vt::Class(8, 4);
    FSFileParams params = vt::Params(0x5445, 0x0100);
    params.classCount = 1;
    params.classes = &cls;
    params.workSpec = vt::Spec(dir.File("round"));
    Stale out;
    EXPECT_EQ(FSCreate(&params, &out.session), FSE_OK);
    uint16_t tid = 0;
    EXPECT_EQ(FSMakeTable(out.session, kCls, &tid), FSE_OK);
    EXPECT_EQ(FSCheckOut(out.session, tid, 1, &out.checkedIn), FSE_OK);
    EXPECT_EQ(FSIAddLock(out.checkedIn, FS_END_POS, 3, 0, nullptr), FSE_OK);
    FSCheckIn(out.checkedIn);
    EXPECT_EQ(FSCheckOut(out.session, tid, 1, &out.leftOut), FSE_OK);
    void* at = nullptr;
    if (round % 2) {
        EXPECT_EQ(FSIxLock(out.leftOut, 0, &at, nullptr), FSE_OK);
    }
    // Every way out of a session ends its locks: a close that checks them in, and a close of a
    // session whose fatal flag is set, which checks in nothing.
    if (round % 3 == 0) FSSessionOf(out.session)->flags |= FSS_FATAL;
    FSFileClose(out.session, round % 4 == 0 ? 1 : 0);
    return out;
}

TEST(Handles, StaleCrossedAndForgedHandlesAreRefusedEverywhere) {
    vt::TempDir dir;
    std::vector<void*> badSessions;
    std::vector<void*> badLocks;
    for (int round = 0; round < 12; ++round) {
        const Stale s = Round(round, dir);
        badSessions.push_back(s.session);
        badLocks.push_back(s.checkedIn);
        badLocks.push_back(s.leftOut);
    }
    // The victims reuse the records the rounds left behind.
    Victim v;
    Victim other;
    EXPECT_EQ(FSLockOf(badLocks.back()), nullptr);

    FSHandleHead fake{0, 0, 0x99FF, 0};  // carries the live signature
    const std::vector<void*> forged = {
        nullptr,
        &fake,
        reinterpret_cast<void*>(uintptr_t{0x12345678}),  // a wild pointer
        reinterpret_cast<void*>(~uintptr_t{0}),
        reinterpret_cast<void*>(uintptr_t{1} << 63),  // the form of a handle, generation 0
        reinterpret_cast<void*>(uintptr_t{0xC0000001FFFFFFFF}),  // no such lock record
    };
    for (void* f : forged) {
        badSessions.push_back(f);
        badLocks.push_back(f);
    }
    badSessions.push_back(v.ts.s);        // a live session's record, not its handle
    badSessions.push_back(v.lock);        // crossed: a live lock where a session goes
    badLocks.push_back(vt::Rec(v.lock));  // a live lock's record
    badLocks.push_back(v.ts.h);           // crossed: a live session where a lock goes
    badLocks.push_back(other.ts.h);

    const std::string before = v.Picture();
    const std::string otherBefore = other.Picture();
    auto check = [&](const std::vector<Call>& calls, const std::vector<void*>& bad) {
        for (const Call& c : calls) {
            for (size_t i = 0; i < bad.size(); ++i) {
                if (c.eitherKind && FSHeadOf(bad[i])) continue;
                EXPECT_TRUE(c.refused(bad[i])) << c.name << " with bad handle " << i;
                ASSERT_EQ(v.Picture(), before) << c.name << " with bad handle " << i;
                ASSERT_EQ(other.Picture(), otherBefore) << c.name << " with bad handle " << i;
            }
        }
    };
    check(SessionCalls(), badSessions);
    check(LockCalls(other.lock), badLocks);
    EXPECT_NE(FSSessionOf(v.ts.h), nullptr);
}

// A handle is refused for good once its record is freed, however often the record is reused.
TEST(Handles, GenerationsOutliveManyReuses) {
    FSSession* first = FSPoolNewSession();
    ASSERT_NE(first, nullptr);
    FSSession* firstHandle = FSSessionHandle(first);
    FSPoolFreeSession(first);
    std::vector<FSSession*> handles = {firstHandle};
    for (int i = 0; i < 2000; ++i) {
        FSSession* r = FSPoolNewSession();
        ASSERT_NE(r, nullptr);
        FSSession* h = FSSessionHandle(r);
        for (FSSession* old : handles) ASSERT_EQ(FSSessionOf(old), nullptr) << i;
        ASSERT_EQ(FSSessionOf(h), r);
        FSPoolFreeSession(r);
        if (i % 100 == 0) handles.push_back(h);
    }
}


// A lock that no table's chain leads to any more (a chain that was dropped, as a damaged file
// can make it) ends when the session checks in everything, here at a save-as, and its handle
// is refused from then on.
TEST(Handles, LocksOffTheirChainEndWithTheCheckInOfAll) {
    vt::TempDir dir;
    vt::TestSession ts{{vt::Class(8, 4)}};
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(ts.h, kCls, &tid), FSE_OK);
    FSLock* lost = nullptr;
    ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &lost), FSE_OK);
    FSTableDesc* desc = nullptr;
    uint16_t page = 0;
    ASSERT_EQ(FSFindTableDesc(ts.s, tid, &desc, &page), FSE_OK);
    desc->lockChain = 0;
    ASSERT_EQ(FSUnlockPage(ts.s, page, false), FSE_OK);

    const VMFileSpec target = vt::Spec(dir.File("saved"));
    ASSERT_EQ(FSSaveAs(ts.h, &target), FSE_OK);
    EXPECT_EQ(FSLockOf(lost), nullptr);
    EXPECT_EQ(FSIAddLock(lost, FS_END_POS, 1, 0, nullptr), FSE_BADLOCK);
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(ts.h, tid, 0, &l), FSE_OK);
    EXPECT_EQ(FSTableSize(l), 0u);
    FSCheckIn(l);
}

}  // namespace
