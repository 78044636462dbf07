// The free map under many commits of pages changed all over a saved table: the map stays small
// enough for every commit to take a run, no free space is forgotten, and the file stays within
// its bound of the bytes its states own. Each commit's file is one the checker finds clean and a
// copy of it opens to the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/imports.h"
#include "check/check.h"
#include "store/free_map.h"
#include "support/session_fixture.h"
#include "support/test_files.h"

namespace {

constexpr uint8_t kCls = 4;
constexpr uint16_t kCapacity = 4;  // 256-byte pages: many pages, so the map has much to track
constexpr uint32_t kPages = 4000;
constexpr uint32_t kRecords = kPages * kCapacity;

FSCheckReport Check(const std::string& path) {
    const vt::Bytes file = vt::ReadFile(path);
    return FSCheckFile(FSMemorySource(file.data(), file.size()));
}

// Changes records at random positions and commits, round after round, with a saved state that
// differs more and more from the working one (and is replaced halfway). With an entry for every
// extent owned by some states but not all, the map would need two entries for each changed page
// (the saved copy and the working one), more than it may hold: it would forget free space and
// the file would grow without end (to some 8x its live bytes in these rounds).
TEST(FreeMapChurn, ManyCommitsOverASavedTableKeepTheMapSmallAndTheFileBounded) {
    const FSClassEntry cls = vt::Class(64, kCapacity);
    vt::TestSession ts{{cls}};
    vt::TempDir dir;
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(ts.h, kCls, &tid), FSE_OK);
    std::vector<uint64_t> model(size_t{kRecords} * 8);
    for (size_t i = 0; i < model.size(); ++i) model[i] = i;
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
    ASSERT_EQ(FSIAddPtr(l, FS_END_POS, kRecords, 0, model.data()), FSE_OK);
    FSCheckIn(l);
    ASSERT_EQ(FSISaveCommit(ts.h, 1, 0), FSE_OK);

    constexpr uint32_t kRounds = 200;
    std::mt19937 rng(7);
    uint16_t mostEntries = 0;
    uint64_t mostLive = 0;
    for (uint32_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
        for (uint32_t k = 0; k < 150; ++k) {
            const uint32_t rix = static_cast<uint32_t>(rng() % kRecords);
            void* rec = nullptr;
            ASSERT_EQ(FSIxLock(l, rix, &rec, nullptr), FSE_OK);
            model[size_t{rix} * 8] = 1000000 + round * 1000 + k;
            std::memcpy(rec, &model[size_t{rix} * 8], sizeof(uint64_t));
            FSDirtyRec(l);
            FSUnlock(l);
        }
        FSCheckIn(l);
        ASSERT_EQ(FSISaveCommit(ts.h, round == kRounds / 2, 0), FSE_OK);
        const uint16_t entries = ts.s->freeMapEntries;  // a packed field, copied out
        mostEntries = std::max(mostEntries, entries);
        if (round % 25 == 24 || round == kRounds / 2) {
            const FSCheckReport report = Check(ts.path);
            for (const FSCheckProblem& p : report.problems)
                ADD_FAILURE() << "offset " << p.offset << ": " << p.where << ": " << p.what;
            mostLive = std::max(mostLive, report.liveBytes);
        }
    }
    EXPECT_LT(mostEntries, FS_MAP_MAX_ENTRIES) << "the map filled up";
    // Runs grow the file up to 1.5x what its states own; pages of 256 bytes under an index page
    // of 40,000 also leave holes too small for that index page, which then goes to the end.
    EXPECT_LE(uint64_t{ts.s->fileEnd}, 3 * mostLive) << "the file grew past its bound";

    std::vector<uint64_t> got(model.size());
    ASSERT_EQ(FSCheckOut(ts.h, tid, 0, &l), FSE_OK);
    ASSERT_EQ(FSFillPtr(l, 0, kRecords, got.data()), FSE_OK);
    FSCheckIn(l);
    EXPECT_EQ(got, model);

    // A copy opens at its committed state and reads the same.
    const std::string copy = dir.File("copy");
    vt::WriteFile(copy, vt::ReadFile(ts.path));
    FSFileParams params = vt::Params(0x5445, 0x0100);
    params.classCount = 1;
    params.classes = &cls;
    params.workSpec = vt::Spec(dir.File("work"));
    const VMFileSpec spec = vt::Spec(copy);
    FSSession* r = nullptr;
    ASSERT_EQ(FSFileOpen(&spec, FS_OPEN_COMMITTED, FS_USE_COPY, &params, &r, nullptr), FSE_OK);
    ASSERT_EQ(FSCheckOut(r, tid, 0, &l), FSE_OK);
    ASSERT_EQ(FSFillPtr(l, 0, kRecords, got.data()), FSE_OK);
    EXPECT_EQ(got, model);
    FSCheckIn(l);
    FSFileClose(r, 0);
}

// A saved table with a few commits of neighbouring pages since: the map stays below the join
// threshold, so the stored map has an entry for each extent in use, the form older versions read
// and check. Joined from the first entry, the same commits store the replaced saved pages, and
// each commit's new ones, as one entry a run.
TEST(FreeMapChurn, AMapBelowTheJoinThresholdStoresAnEntryForEachExtent) {
    struct Case {
        const char* name;
        uint16_t joinFrom;
        bool joined;
    };
    const Case cases[] = {{"below the threshold", FS_MAP_JOIN_FROM, false},
                          {"joined from the first entry", 0, true}};
    constexpr uint32_t kSmall = 400;  // 100 data pages of 256 bytes under an index page of 1,000
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vt::MapJoinFrom join{c.joinFrom};
        const FSClassEntry cls = vt::Class(64, kCapacity);
        vt::TestSession ts{{cls}};
        uint16_t tid = 0;
        ASSERT_EQ(FSMakeTable(ts.h, kCls, &tid), FSE_OK);
        std::vector<uint64_t> records(size_t{kSmall} * 8);
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
        ASSERT_EQ(FSIAddPtr(l, FS_END_POS, kSmall, 0, records.data()), FSE_OK);
        FSCheckIn(l);
        ASSERT_EQ(FSISaveCommit(ts.h, 1, 0), FSE_OK);
        for (uint32_t round = 0; round < 3; ++round) {
            ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
            for (uint32_t page = 0; page < 10; ++page) {
                void* rec = nullptr;
                ASSERT_EQ(FSIxLock(l, (round * 10 + page) * kCapacity, &rec, nullptr), FSE_OK);
                std::memset(rec, 0x5A, sizeof(uint64_t));
                FSDirtyRec(l);
                FSUnlock(l);
            }
            FSCheckIn(l);
            ASSERT_EQ(FSISaveCommit(ts.h, 0, 0), FSE_OK);
        }
        const FSCheckReport report = Check(ts.path);
        for (const FSCheckProblem& p : report.problems)
            ADD_FAILURE() << "offset " << p.offset << ": " << p.where << ": " << p.what;
        // An extent in use is a data or master-table page (256 bytes) or an index page (1,024).
        bool joined = false;
        for (const FSFreeEntry& e : report.freeMap) {
            const uint16_t owners = e.owners;
            const uint32_t length = e.length;
            if (owners != 0 && owners != report.header.states && length != 256 && length != 1024)
                joined = true;
        }
        EXPECT_EQ(joined, c.joined);
    }
}

}  // namespace
