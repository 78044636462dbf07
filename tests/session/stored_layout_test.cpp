// Files as another program of the same format reads them: every free table slot is all zero and
// no two entries of the stored free map are free and touch, whichever way the library made the
// file: commit, save, save-as (from memory and from the old file), a conversion from the other
// byte order, the rebuild of an older file, and a save of a file that an earlier writer left with
// set slot words in its free slots. The files are read by a reader of the stored layout's own
// (support/stored_layout), not through the library.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "support/documents.h"
#include "support/foreign_files.h"
#include "support/older_files.h"
#include "support/stored_layout.h"
#include "support/test_files.h"

namespace {

// Reads file by the stored layout and expects no problem; the layout is given back so that a
// test can tell that there was something to check.
vt::StoredLayout Expect(const vt::Bytes& file, const std::string& what) {
    vt::StoredLayout layout = vt::ReadStoredLayout(file);
    EXPECT_TRUE(layout.problems.empty()) << what << ": " << layout.problems.size()
                                         << " problems, the first: " << layout.problems.front();
    return layout;
}

vt::Bytes OnDisk(FSSession* s) {
    return vt::ReadFile(FSFileSpec(s)->path);
}

// Changes record rix of table tid in place.
void Change(FSSession* s, uint16_t tid, uint32_t rix, uint8_t byte) {
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
    void* rec = nullptr;
    ASSERT_EQ(FSIxLock(l, rix, &rec, nullptr), FSE_OK);
    std::memset(rec, byte, 4);
    FSDirtyRec(l);
    FSUnlock(l);
    FSCheckIn(l);
}

FSStatus KeepRecords(uint8_t, void*, uint16_t, uint8_t) {
    return FSE_OK;
}

class StoredLayoutTest : public ::testing::Test {
  protected:
    vt::TempDir dir;

    // Tables of both classes, one of them indexed, and `tables` in all; then every third table
    // after the first is destroyed. The directory so holds free slots between and after tables.
    static void Fill(vt::Document& d, int tables) {
        for (int i = 0; i < tables; ++i) {
            const uint16_t tid = d.MakeTable(i % 2 ? vt::Document::kRids : vt::Document::kPlain);
            d.Append(tid, i == 0 ? 100 : i % 7 + 1, static_cast<uint8_t>(i));
        }
        for (int i = 3; i < tables; i += 3) EXPECT_EQ(FSDestroyTable(d.s, uint16_t(i)), FSE_OK);
    }
};

// Directories of one page (a few tables) and of an index of pages (more than 256 slots).
TEST_F(StoredLayoutTest, FreeSlotsAreZeroAfterCommitSaveAndSaveAs) {
    for (int tables : {5, 270}) {
        SCOPED_TRACE(testing::Message() << tables << " tables");
        vt::Document d(dir);
        Fill(d, tables);
        d.Commit();
        const size_t free = Expect(d.OnDisk(), "commit").freeSlots.size();
        EXPECT_GE(free, 12u);
        d.Save();
        Expect(d.OnDisk(), "save");

        // From memory (the first pass), then a save of the new file.
        const VMFileSpec copy = vt::Spec(dir.File("copy"));
        ASSERT_EQ(FSSaveAs(d.s, &copy), FSE_OK);
        EXPECT_EQ(Expect(OnDisk(d.s), "save-as").freeSlots.size(), free);
        d.Append(0, 3);
        ASSERT_EQ(FSMakeTable(d.s, vt::Document::kPlain, nullptr), FSE_OK);
        d.Save();
        Expect(OnDisk(d.s), "save after save-as");

        // From the file (the second pass): nothing is in memory after an open.
        d.Close();
        d.path = dir.File("copy");
        d.Reopen();
        const VMFileSpec again = vt::Spec(dir.File("again"));
        ASSERT_EQ(FSSaveAs(d.s, &again), FSE_OK);
        EXPECT_EQ(Expect(OnDisk(d.s), "save-as from the file").freeSlots.size(), free - 1);
    }
}

// A file of the other byte order whose free slots the foreign machine left with run-time words
// converts into one whose free slots are zero.
TEST_F(StoredLayoutTest, FreeSlotsAreZeroAfterAConversion) {
    vt::Document d(dir);
    d.params.recordSwapper = KeepRecords;
    Fill(d, 20);
    d.Save();
    d.Commit();
    d.Close();
    const vt::Bytes native = vt::ReadFile(d.path);
    EXPECT_GE(Expect(native, "native").freeSlots.size(), 12u);
    const vt::Bytes foreign =
        vt::ForeignMirror(native, [](uint8_t, uint8_t*, uint16_t, uint16_t) {});
    for (bool useCopy : {false, true}) {
        SCOPED_TRACE(useCopy ? "working copy" : "in place");
        vt::WriteFile(d.path, foreign);
        const VMFileSpec spec = vt::Spec(d.path);
        FSSession* s = nullptr;
        ASSERT_EQ(FSFileOpen(&spec, FS_OPEN_NORMAL, useCopy, &d.params, &s, nullptr), FSE_OK);
        EXPECT_GE(Expect(OnDisk(s), "conversion").freeSlots.size(), 12u);
        FSFileClose(s, useCopy ? 0 : 1);
    }
}

// The rebuild of an older file, and a commit of the rebuilt file after its directory changed.
TEST_F(StoredLayoutTest, FreeSlotsAreZeroAfterARebuild) {
    vt::OldFile f;
    f.classes = vt::OldClasses({{0, 5, 8, 16, 32, 8, 1}});
    for (int i = 0; i < 6; ++i) {
        if (i == 2 || i == 4)
            f.tables.push_back({true, false, 0, {}});
        else
            f.tables.push_back({false, false, 4, {{vt::Bytes(16u * (i + 1), uint8_t(i))}}});
    }
    const std::string old = dir.File("old");
    vt::WriteFile(old, vt::BuildOldFile(f));
    FSFileParams params = vt::Params(0, 0);
    params.workSpec = vt::Spec(dir.File("w"));
    const VMFileSpec spec = vt::Spec(old);
    FSSession* s = nullptr;
    ASSERT_EQ(FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &params, &s, nullptr), FSE_OK);
    EXPECT_GE(Expect(OnDisk(s), "rebuild").freeSlots.size(), 2u);
    EXPECT_EQ(FSDestroyTable(s, 5), FSE_OK);
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    EXPECT_GE(Expect(OnDisk(s), "commit of the rebuilt file").freeSlots.size(), 3u);
    FSFileClose(s, 0);
}

// A file whose free slots hold the slot word 0xFFFF, as an earlier writer's save-as left them:
// a save of a changed directory page and a save-as store them as zero again.
TEST_F(StoredLayoutTest, SetSlotWordsOfFreeSlotsAreStoredAsZero) {
    vt::Document d(dir);
    Fill(d, 8);
    d.Save();
    d.Close();
    vt::Bytes file = vt::ReadFile(d.path);
    const vt::StoredLayout clean = Expect(file, "clean");
    ASSERT_GE(clean.freeSlots.size(), 8u);
    for (size_t at : clean.freeSlots) vt::Put16(file, at + 8, 0xFFFF);
    ASSERT_FALSE(vt::ReadStoredLayout(file).problems.empty()) << "the reader sees them";

    for (bool saveAs : {false, true}) {
        SCOPED_TRACE(saveAs ? "save-as" : "save");
        vt::WriteFile(d.path, file);
        d.Reopen();
        if (saveAs) {
            const VMFileSpec copy = vt::Spec(dir.File("copy"));
            ASSERT_EQ(FSSaveAs(d.s, &copy), FSE_OK);
        } else {
            ASSERT_EQ(FSMakeTable(d.s, vt::Document::kPlain, nullptr), FSE_OK);
            d.Save();
        }
        Expect(OnDisk(d.s), saveAs ? "save-as" : "save");
        d.Close();
    }
}

// Space that only the replaced state used is held in memory until the new header is durable;
// stored, it is free and joined with the free space it touches.
TEST_F(StoredLayoutTest, StoredFreeMapNeverHoldsTouchingFreeEntries) {
    {
        // Save, change a record and commit, change it again and save.
        vt::Document d(dir);
        const uint16_t tid = d.MakeTable(vt::Document::kPlain);
        d.Append(tid, 4);
        d.Save();
        Change(d.s, tid, 1, 0xAA);
        d.Commit();
        Expect(d.OnDisk(), "commit");
        Change(d.s, tid, 1, 0xBB);
        d.Save();
        const vt::StoredLayout saved = Expect(d.OnDisk(), "save");
        EXPECT_GE(saved.freeEntries, 1u);
        d.Close();
        Expect(vt::ReadFile(d.path), "close");
    }
    // Random work over several tables, each step stored by a commit or a save, with reopens.
    std::mt19937 rng(21);
    vt::Document d(dir, 64 * 1024);
    for (int t = 0; t < 4; ++t) d.Append(d.MakeTable(vt::Document::kPlain), 64);
    uint32_t freeSeen = 0;
    for (int step = 0; step < 120; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const uint16_t tid = static_cast<uint16_t>(rng() % 4);
        if (rng() % 3 == 0)
            d.Append(tid, rng() % 40 + 1, static_cast<uint8_t>(step));
        else
            Change(d.s, tid, rng() % 64, static_cast<uint8_t>(step));
        const uint32_t what = rng() % 10;
        if (what < 6) {
            d.Commit();
        } else if (what < 9) {
            d.Save();
        } else {
            d.Save();
            d.Close();
            d.Reopen();
        }
        const vt::StoredLayout layout = Expect(d.OnDisk(), "step");
        if (!layout.problems.empty()) break;
        freeSeen += layout.freeEntries;
    }
    EXPECT_GT(freeSeen, 100u) << "the maps held free space to check";
}

}  // namespace
