// close_test.cpp - what a close, and the check-in of everything before a save-as, read: the
// pages of the tables still checked out, never the whole table directory. A damaged directory
// whose root index claims thousands of references costs a close nothing.
#include <gtest/gtest.h>

#include "base/record_pool.h"
#include "base/records.h"
#include "session/session.h"
#include "support/test_files.h"

namespace {

constexpr size_t kRootRef = 44;  // the saved root's reference in the header
constexpr size_t kFileEnd = 22;
constexpr uint16_t kClaimed = 5440;

struct Close : ::testing::Test {
    vt::TempDir dir;
    FSClassEntry cls{0, 0, 0, 16, 64, 0, 1};
    FSFileParams params = [this] {
        FSFileParams p = vt::Params(0x4142, 0x0100);
        p.classCount = 1;
        p.classes = &cls;
        p.workSpec = vt::Spec(dir.File("w"));
        return p;
    }();

    // A saved document of 300 tables, whose directory is an index of pages; damaged, its root
    // index claims kClaimed references, the real ones followed by empty ones.
    std::string MakeFile(bool damaged) {
        FSSession* s = nullptr;
        EXPECT_EQ(FSCreate(&params, &s), FSE_OK);
        for (int i = 0; i < 300; ++i) EXPECT_EQ(FSMakeTable(s, 4, nullptr), FSE_OK);
        const std::string path = dir.File(damaged ? "damaged" : "intact");
        const VMFileSpec spec = vt::Spec(path);
        EXPECT_EQ(FSSaveAs(s, &spec), FSE_OK);
        FSFileClose(s, 1);
        vt::Bytes file = vt::ReadFile(path);
        EXPECT_EQ(file[kRootRef + 1], FS_CLASS_INDEX);
        if (!damaged) return path;
        const uint32_t at = vt::Get32(file, kRootRef + 4);
        vt::Bytes refs(file.begin() + at, file.begin() + at + vt::Get16(file, kRootRef + 2) * 10);
        refs.resize(size_t{kClaimed} * 10, 0);
        file.resize((file.size() + 63) / 64 * 64, 0);
        vt::Put32(file, kRootRef + 4, static_cast<uint32_t>(file.size()));
        file.insert(file.end(), refs.begin(), refs.end());
        file.resize((file.size() + 63) / 64 * 64, 0);
        vt::Put16(file, kRootRef + 2, kClaimed);
        vt::Put32(file, kFileEnd, static_cast<uint32_t>(file.size()));
        vt::WriteFile(path, file);
        return path;
    }
};

// The check-in of everything attaches no page when nothing is checked out, and only the pages
// of the descriptors it needs when tables are; every lock ends either way.
TEST_F(Close, ChecksInWithoutWalkingTheDirectory) {
    for (const bool damaged : {false, true}) {
        const VMFileSpec spec = vt::Spec(MakeFile(damaged));
        FSSession* h = nullptr;
        ASSERT_EQ(FSFileOpen(&spec, 1, 0, &params, &h, nullptr), FSE_OK) << damaged;
        FSSession* s = FSSessionOf(h);
        const uint16_t before = s->pageCount;
        FSCheckInAll(s);
        EXPECT_EQ(s->pageCount, before) << damaged;
        EXPECT_EQ(s->fullTableBatches, 0u) << damaged;

        FSLock* a = nullptr;
        FSLock* b = nullptr;
        ASSERT_EQ(FSCheckOut(h, 7, 1, &a), FSE_OK);
        ASSERT_EQ(FSCheckOut(h, 250, 0, &b), FSE_OK);
        ASSERT_EQ(FSIAddLock(a, FS_END_POS, 3, 0, nullptr), FSE_OK);
        const uint16_t withLocks = s->pageCount;
        FSCheckInAll(s);
        EXPECT_EQ(FSLockOf(a), nullptr);
        EXPECT_EQ(FSLockOf(b), nullptr);
        EXPECT_LE(s->pageCount, withLocks + 1) << damaged;
        // The tables' pins went with their locks: the session commits.
        EXPECT_EQ(FSISaveCommit(h, 0, 0), FSE_OK) << damaged;
        FSFileClose(h, 1);
    }
}

}  // namespace
