// A document file is outside input: whatever bytes it holds, opening it, reading every table,
// changing records and saving it under another name give statuses, and checking it gives a report, never a crash or an access out of bounds (the
// sanitizer build checks that).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "check/check.h"
#include "support/test_files.h"

namespace {

struct CorruptFiles : ::testing::Test {
    vt::TempDir dir;
    FSClassEntry classes[2] = {{0, 5, 8, 16, 32, 8, 1}, {FSC_RIDS, 5, 8, 12, 0, 0, 1}};
    FSFileParams params = MakeParams();

    FSFileParams MakeParams() {
        FSFileParams p = vt::Params(0x4142, 0x0100);
        p.classCount = 2;
        p.classes = classes;
        p.memBudget = 8192;
        p.workSpec = vt::Spec(dir.File("w"));
        return p;
    }

    // A saved file with two tables, one of them spread over an index of pages.
    vt::Bytes MakeFile() {
        FSSession* s = nullptr;
        EXPECT_EQ(FSCreate(&params, &s), FSE_OK);
        for (uint8_t cls : {4, 5}) {
            uint16_t tid = 0;
            EXPECT_EQ(FSMakeTable(s, cls, &tid), FSE_OK);
            FSLock* l = nullptr;
            EXPECT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
            void* first = nullptr;
            EXPECT_EQ(FSIAddLock(l, FS_END_POS, cls == 4 ? 300 : 40, 0, &first), FSE_OK);
            FSUnlock(l);
            FSCheckIn(l);
        }
        EXPECT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        const std::string path = FSFileSpec(s)->path;
        FSFileClose(s, 1);
        return vt::ReadFile(path);
    }

    // Opens the file and walks every record of every table, forwards and backwards.
    void ReadEverything(const std::string& path, uint32_t mode) {
        const VMFileSpec spec = vt::Spec(path);
        FSSession* s = nullptr;
        if (FSFileOpen(&spec, mode, 0, &params, &s, nullptr) != FSE_OK) return;
        const uint16_t slots = FSTableCount(s);
        for (uint16_t tid = 0; tid < slots; ++tid) {
            FSLock* l = nullptr;
            if (FSCheckOut(s, tid, 0, &l) != FSE_OK) continue;
            uint32_t seen = 0;
            for (void* r = FSIxLockQuiet(l, 0); r && seen <= FSTableSize(l); r = FSLockNext(l))
                ++seen;
            for (void* r = FSIxLockQuiet(l, FS_LAST_RIX); r && seen > 0; r = FSLockPrev(l))
                --seen;
            FSUnlock(l);
            // RIDs read and searched for, and the counter raised from them.
            RIX2RID(l, FSTableSize(l) / 2);
            RID2RIX(l, 7);
            Ignore(FSBumpRIDCounter(l));
            FSCheckIn(l);
            // And changes: a record added, one deleted, records copied within the table.
            if (FSCheckOut(s, tid, 1, &l) != FSE_OK) continue;
            Ignore(FSIAddLock(l, FS_END_POS, 3, 0, nullptr));
            Ignore(FSIRecOps(l, FS_OP_DELETE, 0, 1, nullptr, 0));
            Ignore(FSIRecOps(l, FS_OP_COPY, 0, FSTableSize(l) / 2, l, 1));
            FSCheckIn(l);
        }
        if (mode != 1) {
            Ignore(FSISaveCommit(s, 0, 0));
            FSFileClose(s, 0);
            return;
        }
        // A save-as copies whatever the session can reach; a failed one leaves no file.
        const std::string copy = dir.File("copy");
        const VMFileSpec copySpec = vt::Spec(copy);
        if (FSSaveAs(s, &copySpec) != FSE_OK) {
            EXPECT_FALSE(std::filesystem::exists(copy));
        }
        Ignore(FSISaveCommit(s, 0, 0));
        FSFileClose(s, 0);
        std::filesystem::remove(copy);
    }
    static void Ignore(FSStatus) {}  // any status will do: only crashes count
};

TEST_F(CorruptFiles, NeverCrash) {
    const vt::Bytes good = MakeFile();
    ASSERT_GT(good.size(), 1024u);
    ASSERT_TRUE(FSCheckFile(FSMemorySource(good.data(), good.size())).problems.empty());
    std::mt19937 rng(20261222);
    const std::string path = dir.File("bad");
    for (int round = 0; round < 1500; ++round) {
        vt::Bytes bad = good;
        // A few bytes anywhere, in the header, or in the class directory behind it.
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < flips; ++i) {
            size_t at = rng() % bad.size();
            if (round % 3 == 0) at = rng() % 154;
            if (round % 3 == 1) at = 192 + rng() % (6 * 14);
            bad[at] = static_cast<uint8_t>(rng());
        }
        vt::WriteFile(path, bad);
        // The checker reads whatever is there, and only reads it.
        {
            FSFileSource src;
            ASSERT_EQ(src.Open(path), 0);
            const FSCheckReport report = FSCheckFile(src);
            EXPECT_LE(report.liveBytes, bad.size());
            ASSERT_EQ(vt::ReadFile(path), bad);
        }
        ReadEverything(path, 1);
        vt::WriteFile(path, bad);
        ReadEverything(path, 0);
    }
}

}  // namespace
