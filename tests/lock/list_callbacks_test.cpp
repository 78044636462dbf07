// list_callbacks_test.cpp - selection functions that try to pull a list operation's locks,
// tables or session away while it runs: check-ins, a close, a save-as, moving or releasing a
// chunk, changing a table. Each is refused, and the operation ends with FSE_BUSY through its
// normal failure path; the session then commits a file that the checker finds clean.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "check/check.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "vediz32.h"

namespace {

using Tags = std::vector<uint32_t>;

enum class Op { Del, Copy, Move };
enum class Act { CheckInSrc, CheckInDst, Close, SaveAs, UnlockSrc, LockSrcElsewhere, AddToSrc };

// What the selection function does, and at which of its calls (1 = the first).
struct Misbehaviour {
    static inline Act act = Act::Close;
    static inline uint32_t at = 0;
    static inline uint32_t calls = 0;
    static inline FSSession* session = nullptr;
    static inline FSLock* src = nullptr;
    static inline FSLock* dst = nullptr;
    static inline FSLock* other = nullptr;  // a second, idle lock of the source table
    static inline VMFileSpec target{};
    static inline uint32_t innerStatus = 0;  // what the refused call left behind

    static uint32_t Select(void*) {
        if (++calls != at) return 1;
        switch (act) {
        case Act::CheckInSrc:
            FSCheckIn(src);
            innerStatus = FSError(src);
            break;
        case Act::CheckInDst:
            FSCheckIn(dst);
            innerStatus = FSError(dst);
            break;
        case Act::Close:
            FSFileClose(session, FS_CLOSE_KEEP);
            innerStatus = FSError(session);
            break;
        case Act::SaveAs:
            innerStatus = FSSaveAs(session, &target);
            break;
        case Act::UnlockSrc:
            FSUnlock(src);
            innerStatus = FSError(src);
            break;
        case Act::LockSrcElsewhere:
            innerStatus = FSIxLock(src, 0, nullptr, nullptr);
            break;
        case Act::AddToSrc:
            innerStatus = FSIAddLock(other, 0, 1, 0, nullptr);
            break;
        }
        return 1;  // every record is selected
    }
};

struct Case {
    const char* name;
    Op op;
    Act act;
    uint32_t at;
    Tags src;  // the source table afterwards (it starts as 1..6)
    Tags dst;  // the destination afterwards (it starts as 100, 101)
};

class ListCallbacks : public testing::TestWithParam<Case> {
protected:
    ListCallbacks() : ts_({vt::Class(8, 4)}) {}

    FSLock* Table(const Tags& tags) {
        uint16_t tid = 0;
        EXPECT_EQ(FSMakeTable(ts_.h, 4, &tid), FSE_OK);
        FSLock* l = nullptr;
        EXPECT_EQ(FSCheckOut(ts_.h, tid, 1, &l), FSE_OK);
        std::vector<uint32_t> recs;
        for (uint32_t t : tags) recs.insert(recs.end(), {t, 0});
        EXPECT_EQ(FSIAddPtr(l, FS_END_POS, static_cast<uint32_t>(tags.size()), 0, recs.data()),
                  FSE_OK);
        return l;
    }
    static Tags TagsOf(FSLock* l) {
        Tags out;
        for (uint64_t r : vt::ReadTable<uint64_t>(l)) out.push_back(static_cast<uint32_t>(r));
        return out;
    }

    vt::TestSession ts_;
};

TEST_P(ListCallbacks, RefusedAndUndoneAsAnyFailure) {
    const Case& c = GetParam();
    FSLock* src = Table({1, 2, 3, 4, 5, 6});
    FSLock* dst = Table({100, 101});
    FSLock* other = nullptr;
    ASSERT_EQ(FSCheckOut(ts_.h, vt::Rec(src)->tid, 1, &other), FSE_OK);
    const std::string copy = std::filesystem::path(ts_.path).parent_path() / "saved-as";
    Misbehaviour::act = c.act;
    Misbehaviour::at = c.at;
    Misbehaviour::calls = 0;
    Misbehaviour::session = ts_.h;
    Misbehaviour::src = src;
    Misbehaviour::dst = dst;
    Misbehaviour::other = other;
    Misbehaviour::target = vt::Spec(copy);
    Misbehaviour::innerStatus = 0;

    FSStatus st = FSE_OK;
    switch (c.op) {
    case Op::Del: st = FSDelList(src, Misbehaviour::Select, 0); break;
    case Op::Copy: st = FSCopyList(src, Misbehaviour::Select, dst, FS_LAST_RIX, 0); break;
    case Op::Move: st = FSMoveList(src, Misbehaviour::Select, dst, FS_LAST_RIX, 0); break;
    }
    EXPECT_EQ(st, FSE_BUSY);
    EXPECT_EQ(FSError(src), FSE_BUSY);
    EXPECT_EQ(Misbehaviour::innerStatus, FSE_BUSY);
    EXPECT_GE(Misbehaviour::calls, c.at);

    // Nothing the callback asked for happened: the session and both locks live, no file was
    // written, and no lock holds a chunk.
    ASSERT_NE(FSFileSpec(ts_.h), nullptr);
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(FSxGetCurrent(src), -1);
    EXPECT_EQ(FSxGetCurrent(dst), -1);
    EXPECT_EQ(TagsOf(src), c.src);
    EXPECT_EQ(TagsOf(dst), c.dst);

    // Everything works as before, and the committed file is sound.
    EXPECT_EQ(FSIAddLock(src, FS_END_POS, 1, 0, nullptr), FSE_OK);
    EXPECT_EQ(FSDelList(src, [](void*) -> uint32_t { return 0; }, 0), FSE_OK);
    for (FSLock* l : {src, dst, other}) FSCheckIn(l);
    ASSERT_EQ(FSISaveCommit(ts_.h, FS_COMMIT, 0), FSE_OK);
    FSFileSource file;
    ASSERT_EQ(file.Open(ts_.path), 0);
    const FSCheckReport report = FSCheckFile(file);
    EXPECT_TRUE(report.problems.empty()) << report.problems.front().what;
}

const Tags kSrc = {1, 2, 3, 4, 5, 6};
const Tags kDst = {100, 101};

// A copy counts on calls 1 to 6 and fills on calls 7 to 12; a deletion marks in its one pass
// and deletes after it. A refusal fails the operation as any failure does: both tables are as
// they were, whatever had been copied or marked by then.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListCallbacks,
    testing::Values(
        Case{"CopyChecksInTheDestination", Op::Copy, Act::CheckInDst, 9, kSrc, kDst},
        Case{"CopyClosesTheSession", Op::Copy, Act::Close, 2, kSrc, kDst},
        Case{"CopySavesAs", Op::Copy, Act::SaveAs, 9, kSrc, kDst},
        Case{"DelClosesTheSession", Op::Del, Act::Close, 3, kSrc, kDst},
        Case{"DelChecksInTheSource", Op::Del, Act::CheckInSrc, 3, kSrc, kDst},
        Case{"CopyChecksInTheSourceWhileCounting", Op::Copy, Act::CheckInSrc, 1, kSrc, kDst},
        Case{"MoveClosesTheSession", Op::Move, Act::Close, 9, kSrc, kDst},
        Case{"MoveReleasesTheSourceChunk", Op::Move, Act::UnlockSrc, 11, kSrc, kDst},
        Case{"DelMovesTheSourceLock", Op::Del, Act::LockSrcElsewhere, 6, kSrc, kDst},
        Case{"DelAddsThroughAnotherLock", Op::Del, Act::AddToSrc, 1, kSrc, kDst}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Calls that leave the operation's locks and tables alone still work from the callback.
TEST(ListCallbacksHarmless, ReadingOtherTablesAndTheSourceRids) {
    vt::TestSession ts({vt::Class(8, 4, 0, FSC_RIDS)});
    static FSLock* src = nullptr;
    static FSLock* reader = nullptr;  // of another table
    static uint32_t readOk = 0;
    uint16_t a = 0, b = 0;
    ASSERT_EQ(FSMakeTable(ts.h, 4, &a), FSE_OK);
    ASSERT_EQ(FSMakeTable(ts.h, 4, &b), FSE_OK);
    ASSERT_EQ(FSCheckOut(ts.h, a, 1, &src), FSE_OK);
    ASSERT_EQ(FSCheckOut(ts.h, b, 1, &reader), FSE_OK);
    ASSERT_EQ(FSIAddLock(src, FS_END_POS, 9, 0, nullptr), FSE_OK);
    ASSERT_EQ(FSIAddLock(reader, FS_END_POS, 9, 0, nullptr), FSE_OK);
    readOk = 0;
    auto select = [](void* record) -> uint32_t {
        uint32_t rid = 0;
        std::memcpy(&rid, static_cast<uint8_t*>(record) + 4, sizeof rid);
        if (FSIxLockQuiet(reader, 8) && RID2RIX(src, rid) != 0xFFFFFFFF) ++readOk;
        FSUnlock(reader);
        return rid % 2;
    };
    EXPECT_EQ(FSDelList(src, select, 0), FSE_OK);
    EXPECT_EQ(readOk, 9u);
    EXPECT_EQ(FSTableSize(src), 4u);
    FSCheckIn(src);
    FSCheckIn(reader);
}

}  // namespace
