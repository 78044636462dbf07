// The integrity checker: files the library makes are clean in every state they hold, and each
// kind of damage is reported at the offset where it lies.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "check/check.h"
#include "support/documents.h"

namespace {

using vt::Bytes;
using vt::Document;

FSCheckReport Check(const Bytes& b, uint16_t states = 0) {
    return FSCheckFile(FSMemorySource(b.data(), b.size()), states);
}

std::string Problems(const FSCheckReport& r) {
    std::string s;
    for (const FSCheckProblem& p : r.problems)
        s += "  offset " + std::to_string(p.offset) + ": " + p.where + ": " + p.what + "\n";
    return s;
}

const FSCheckTable* FindTable(const FSCheckState& st, uint16_t tid) {
    for (const FSCheckTable& t : st.tables)
        if (t.tid == tid) return &t;
    return nullptr;
}

void DeleteRecords(FSSession* s, uint16_t tid, uint32_t rix, uint32_t n) {
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
    EXPECT_EQ(FSIRecOps(l, FS_OP_DELETE, rix, n, nullptr, 0), FSE_OK);
    FSCheckIn(l);
}

// ---- files made by the library --------------------------------------------------------------

struct Made {
    const char* name;
    // Builds the file; gives its bytes (a file whose session is still open is taken as a crash
    // would leave it).
    std::function<Bytes(const vt::TempDir&)> make;
    uint16_t checked;                                 // states the checker walks
    std::vector<std::pair<uint16_t, uint64_t>> saved;  // tables of the saved state: TID, records
};

class LibraryFiles : public ::testing::TestWithParam<Made> {};

TEST_P(LibraryFiles, AreCleanInEveryState) {
    vt::TempDir dir;
    const Bytes file = GetParam().make(dir);
    const FSCheckReport r = Check(file);
    ASSERT_TRUE(r.headerRead);
    EXPECT_TRUE(r.problems.empty()) << Problems(r);
    uint16_t checked = 0;
    for (const FSCheckState& st : r.states)
        if (st.checked) checked |= st.bit;
    EXPECT_EQ(checked, GetParam().checked);
    for (auto [tid, records] : GetParam().saved) {
        const FSCheckTable* t = FindTable(r.states[0], tid);
        ASSERT_NE(t, nullptr) << "table " << tid;
        EXPECT_EQ(t->records, records) << "table " << tid;
    }
    EXPECT_GT(r.liveBytes, 0u);
    EXPECT_LE(r.liveBytes, file.size());
}

INSTANTIATE_TEST_SUITE_P(
    Checker, LibraryFiles,
    ::testing::Values(
        Made{"Saved",
             [](const vt::TempDir& dir) {
                 Document d(dir);
                 d.Append(d.MakeTable(Document::kPlain), 300);
                 d.Append(d.MakeTable(Document::kRids), 40);
                 d.Save();
                 d.Close();
                 return vt::ReadFile(d.path);
             },
             ST_SAVED, {{0, 300}, {1, 40}}},
        Made{"SavedThenCommitted",
             [](const vt::TempDir& dir) {
                 Document d(dir);
                 d.Append(d.MakeTable(Document::kPlain), 100);
                 d.Append(d.MakeTable(Document::kRids), 10);
                 d.Save();
                 d.Append(0, 50, 9);
                 d.Append(1, 500);
                 d.Commit();
                 d.Close();
                 return vt::ReadFile(d.path);
             },
             ST_SAVED | ST_COMMITTED, {{0, 100}, {1, 10}}},
        // The session ends without close after a commit and more work, with a budget so small
        // that the work after the commit reaches the file.
        Made{"CrashedAfterCommit",
             [](const vt::TempDir& dir) {
                 Document d(dir, 4096);
                 d.Append(d.MakeTable(Document::kPlain), 200);
                 d.Append(d.MakeTable(Document::kRids), 300);
                 d.Save();
                 d.Append(0, 200, 3);
                 d.Commit();
                 d.Append(0, 400, 5);
                 DeleteRecords(d.s, 1, 0, 250);
                 EXPECT_EQ(BKFlush(d.s, 0xFFFFFFFF), FSE_OK);
                 return d.OnDisk();
             },
             ST_SAVED | ST_COMMITTED | ST_WORKING, {{0, 200}, {1, 300}}},
        Made{"TablesDestroyedAndRecordsDeleted",
             [](const vt::TempDir& dir) {
                 Document d(dir);
                 for (int i = 0; i < 20; ++i) d.Append(d.MakeTable(Document::kPlain), 40);
                 d.Save();
                 EXPECT_EQ(FSDestroyTable(d.s, 3), FSE_OK);
                 DeleteRecords(d.s, 5, 0, 35);
                 d.Append(d.MakeTable(Document::kRids), 7);
                 d.Save();
                 d.Close();
                 return vt::ReadFile(d.path);
             },
             ST_SAVED, {{0, 40}, {3, 7}, {5, 5}}},
        // A close without keeping returns the file to its last save.
        Made{"Reverted",
             [](const vt::TempDir& dir) {
                 Document d(dir);
                 d.Append(d.MakeTable(Document::kPlain), 64);
                 d.Save();
                 d.Close();
                 d.Reopen();
                 d.Append(0, 500);
                 d.Commit();
                 FSFileClose(d.s, 0);
                 d.s = nullptr;
                 return vt::ReadFile(d.path);
             },
             ST_SAVED, {{0, 64}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- damaged files ----------------------------------------------------------------------------

// A saved file with an indexed table 0 (300 plain records) and table 1 (40 records with RIDs),
// then committed with five more records in table 1; and where its parts lie.
struct Base {
    Bytes file;
    uint32_t dir = 0;      // class directory
    uint32_t master = 0;   // the saved master table's data page
    uint32_t index0 = 0;   // table 0's index page (saved)
    uint32_t page1 = 0;    // table 1's data page (saved)
    uint32_t desc(uint16_t tid) const { return master + tid * 16u; }
};

Base MakeBase() {
    vt::TempDir dir;
    Base b;
    {
        Document d(dir);
        d.Append(d.MakeTable(Document::kPlain), 300);
        d.Append(d.MakeTable(Document::kRids), 40);
        d.Save();
        d.Append(1, 5);
        d.Commit();
        d.Close();
        b.file = vt::ReadFile(d.path);
    }
    b.dir = vt::Get32(b.file, 86);
    b.master = vt::Get32(b.file, 44 + 4);
    b.index0 = vt::Get32(b.file, b.desc(0) + 4);
    b.page1 = vt::Get32(b.file, b.desc(1) + 4);
    return b;
}

struct Damage {
    const char* name;
    std::function<void(const Base&, Bytes&)> damage;
    std::function<uint64_t(const Base&)> offset;  // where the problem must be reported
    const char* text;                             // a part of its message
};

class DamagedFiles : public ::testing::TestWithParam<Damage> {
protected:
    static void SetUpTestSuite() { base_ = new Base(MakeBase()); }
    static void TearDownTestSuite() { delete base_; }
    static Base* base_;
};
Base* DamagedFiles::base_ = nullptr;

TEST_P(DamagedFiles, AreReportedWhereTheDamageLies) {
    const Base& b = *base_;
    ASSERT_TRUE(Check(b.file).problems.empty()) << Problems(Check(b.file));
    ASSERT_EQ(b.file[vt::Get32(b.file, 44 + 4) + 0 * 16 + 1], FS_CLASS_INDEX);  // table 0 indexed
    Bytes bad = b.file;
    GetParam().damage(b, bad);
    const FSCheckReport r = Check(bad);
    const uint64_t at = GetParam().offset(b);
    bool found = false;
    for (const FSCheckProblem& p : r.problems)
        found = found || (p.offset == at && p.what.find(GetParam().text) != std::string::npos);
    EXPECT_TRUE(found) << "wanted at offset " << at << ": " << GetParam().text << "\ngot:\n"
                       << Problems(r);
}

uint32_t Size(const Base& b) { return static_cast<uint32_t>(b.file.size()); }

INSTANTIATE_TEST_SUITE_P(
    Checker, DamagedFiles,
    ::testing::Values(
        Damage{"ShortFile", [](const Base&, Bytes& f) { f.resize(100); },
               [](const Base&) { return 0; }, "fewer than a header"},
        Damage{"NotADocument", [](const Base&, Bytes& f) { vt::Put16(f, 6, 0x1234); },
               [](const Base&) { return 6; }, "not a document"},
        Damage{"OtherByteOrder", [](const Base&, Bytes& f) { vt::Put16(f, 6, 0xFF99); },
               [](const Base&) { return 6; }, "other byte order"},
        Damage{"UsedEndBeyondFile",
               [](const Base& b, Bytes& f) { vt::Put32(f, 22, Size(b) + 4096); },
               [](const Base&) { return 22; }, "beyond the end of the file"},
        Damage{"ClassDirectoryOutside",
               [](const Base& b, Bytes& f) { vt::Put32(f, 86, Size(b)); },
               [](const Base&) { return 86; }, "class directory"},
        Damage{"ReservedClassChanged",
               [](const Base& b, Bytes& f) { vt::Put16(f, b.dir + 14 + 4, 11); },
               [](const Base& b) { return b.dir + 14; }, "reserved class 1"},
        Damage{"NoRootTable", [](const Base&, Bytes& f) { vt::Put16(f, 90, 0xFFFF); },
               [](const Base&) { return 90; }, "no root table"},
        Damage{"PagePastTheEnd",
               [](const Base& b, Bytes& f) { vt::Put32(f, b.desc(1) + 4, vt::Get32(f, 22)); },
               [](const Base& b) { return vt::Get32(b.file, 22); }, "past the used end"},
        Damage{"PageOffGranule",
               [](const Base& b, Bytes& f) { vt::Put32(f, b.desc(1) + 4, b.page1 + 8); },
               [](const Base& b) { return b.page1 + 8; }, "granule boundary"},
        Damage{"PageOverClassDirectory",
               [](const Base& b, Bytes& f) { vt::Put32(f, b.desc(1) + 4, b.dir); },
               [](const Base& b) { return b.dir; }, "overlaps"},
        // Table 0's first data page made to name table 1's page: one page named twice.
        Damage{"PageNamedTwice",
               [](const Base& b, Bytes& f) {
                   vt::Put16(f, b.index0 + 2, 30);
                   vt::Put32(f, b.index0 + 4, b.page1);
               },
               [](const Base& b) { return b.page1; }, "also"},
        Damage{"PageLargerThanLargest",
               [](const Base& b, Bytes& f) { vt::Put16(f, b.desc(1) + 2, 6000); },
               [](const Base& b) { return b.page1; }, "larger than the largest"},
        Damage{"ResidentReference",
               [](const Base& b, Bytes& f) { f[b.desc(1)] |= REF_RESIDENT; },
               [](const Base& b) { return b.desc(1); }, "marked resident"},
        Damage{"IndexFlagCleared",
               [](const Base& b, Bytes& f) { f[b.desc(0) + 10] &= ~TD_INDEXED; },
               [](const Base& b) { return b.desc(0); }, "descriptor says"},
        Damage{"ClassNotInDirectory",
               [](const Base& b, Bytes& f) { f[b.desc(1) + 11] = 200; },
               [](const Base& b) { return b.desc(1); }, "not in the class directory"},
        Damage{"IndexNamesWrongClass",
               [](const Base& b, Bytes& f) { f[b.index0 + 10 + 1] = Document::kRids; },
               [](const Base& b) { return b.index0 + 10; }, "class 5, not 4"},
        Damage{"DuplicateRid",
               [](const Base& b, Bytes& f) { vt::Put32(f, b.page1 + 12 + 8, vt::Get32(f, b.page1 + 8)); },
               [](const Base& b) { return b.page1 + 12 + 8; }, "also carried"},
        // RIDs 1 to 45 were drawn; with the counter at 10 the record holding RID 10 (RIX 9 of
        // the saved table) is the first at or above it.
        Damage{"CounterBelowRids",
               [](const Base& b, Bytes& f) { vt::Put32(f, b.dir + 5 * 14 + 10, 10); },
               [](const Base& b) { return b.page1 + 9 * 12 + 8; }, "not below"},
        // The map replaced by one entry that calls table 1's saved page free.
        Damage{"LivePageRecordedFree",
               [](const Base& b, Bytes& f) {
                   const uint32_t map = vt::Get32(f, 104);
                   vt::Put16(f, 102, 1);
                   vt::Put16(f, map, 0);
                   vt::Put32(f, map + 2, b.page1);
                   vt::Put32(f, map + 6, 512);
               },
               [](const Base& b) { return b.page1; }, "records as free"},
        Damage{"MapEntriesOutOfOrder",
               [](const Base&, Bytes& f) {
                   const uint32_t map = vt::Get32(f, 104);
                   vt::Put16(f, 102, 2);
                   vt::Put32(f, map + 2, 4096);
                   vt::Put32(f, map + 6, 64);
                   vt::Put32(f, map + 12, 192);
                   vt::Put32(f, map + 16, 64);
               },
               [](const Base& b) { return vt::Get32(b.file, 104) + 10; }, "precedes"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- choosing states -----------------------------------------------------------------------

TEST(Checker, ChecksOnlyTheStatesAskedFor) {
    const Base b = MakeBase();
    Bytes bad = b.file;
    vt::Put32(bad, b.desc(1) + 4, b.dir);  // damages the saved state only
    EXPECT_FALSE(Check(bad).problems.empty());
    EXPECT_FALSE(Check(bad, ST_SAVED).problems.empty());
    const FSCheckReport committed = Check(bad, ST_COMMITTED);
    EXPECT_TRUE(committed.problems.empty()) << Problems(committed);
    EXPECT_TRUE(committed.states[1].checked);
    EXPECT_FALSE(committed.states[0].checked);
    EXPECT_EQ(FindTable(committed.states[1], 1)->records, 45u);

    // A file that never committed: asking for the committed state checks nothing.
    vt::TempDir dir;
    Document d(dir);
    d.Append(d.MakeTable(Document::kPlain), 3);
    d.Save();
    d.Close();
    const FSCheckReport none = Check(vt::ReadFile(d.path), ST_COMMITTED);
    EXPECT_FALSE(none.states[1].present);
    EXPECT_FALSE(none.states[1].checked);
    EXPECT_NE(none.states[1].note.find("no committed state"), std::string::npos);
}

}  // namespace

namespace {

// Random work on a small memory budget, so that pages reach the file between commits; after
// every step the file, taken as a crash would leave it, must check clean in every state, and
// after a close as well.
TEST(Checker, FilesLeftByRandomWorkAreClean) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        vt::TempDir dir;
        Document d(dir, 16384);
        std::vector<uint16_t> tids = {d.MakeTable(Document::kPlain), d.MakeTable(Document::kRids)};
        for (int step = 0; step < 120; ++step) {
            const uint16_t tid = tids[rng() % tids.size()];
            FSLock* l = nullptr;
            switch (rng() % 8) {
            case 0:
            case 1:
            case 2:
                d.Append(tid, 1 + rng() % 200, static_cast<uint8_t>(step));
                break;
            case 3:
                ASSERT_EQ(FSCheckOut(d.s, tid, 1, &l), FSE_OK);
                if (const uint32_t n = FSTableSize(l)) {
                    const uint32_t at = rng() % n;
                    EXPECT_EQ(FSIRecOps(l, FS_OP_DELETE, at, 1 + rng() % (n - at), nullptr, 0),
                              FSE_OK);
                }
                FSCheckIn(l);
                break;
            case 4:
                tids.push_back(d.MakeTable(rng() % 2 ? Document::kPlain : Document::kRids));
                break;
            case 5:
                if (tids.size() > 2) {
                    const size_t i = 2 + rng() % (tids.size() - 2);
                    EXPECT_EQ(FSDestroyTable(d.s, tids[i]), FSE_OK);
                    tids.erase(tids.begin() + static_cast<std::ptrdiff_t>(i));
                }
                break;
            default:
                if (rng() % 2) d.Commit(); else d.Save();
                break;
            }
            // Pages written by purges since the last commit never touch a stored state.
            const FSCheckReport r = Check(d.OnDisk());
            ASSERT_TRUE(r.problems.empty()) << "step " << step << "\n" << Problems(r);
        }
        d.Close();
        const FSCheckReport r = Check(vt::ReadFile(d.path));
        EXPECT_TRUE(r.problems.empty()) << Problems(r);
    }
}

}  // namespace
