// Tests of the session lifecycle and of commit and save, through the public interface.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/imports.h"
#include "base/record_pool.h"
#include "base/records.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "zovir32/vm_fault.h"

namespace {

using vt::Bytes;

// Takes sessions through their whole life on real files in a temporary folder: create or open,
// change a table, commit or save, close, and open again to see which state comes back. The
// Sessions fixture holds the folder, one caller class and the open parameters, and StoredClasses
// adds a saved file to start from. Results are checked both through the handles and in the file's
// bytes at fixed header offsets. Some tests bind a fault table in place of the imports to make a
// chosen call fail, and they bind the previous table again before they end.
constexpr uint16_t kType = 0x4142;
constexpr uint16_t kApp = 0x0200;
// The library's own classes come first in the numbering: with one caller class the header counts
// 5, so the caller's class is number 4.
constexpr uint8_t kClass = 4;

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The number of entries in a folder, "." and ".." aside.
size_t Entries(const std::string& path) {
    size_t n = 0;
    DIR* d = opendir(path.c_str());
    // A folder that cannot be opened counts as empty.
    if (!d) return 0;
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    closedir(d);
    return n;
}

// The test framework builds a new fixture for each test, so a test may change params or classes
// without affecting the next one.
struct Sessions : ::testing::Test {
    vt::TempDir dir;
    // Records are 8 bytes long, the size of a uint64_t, and a page holds 16 of them.
    FSClassEntry classes[1] = {{0, 5, 8, 8, 16, 0, 1}};
    // This member must stay below dir and classes: members are initialised in the order of
    // declaration, and MakeParams uses both.
    FSFileParams params = MakeParams();

    FSFileParams MakeParams() {
        FSFileParams p = vt::Params(kType, kApp);
        p.classCount = 1;
        // The parameters point at the fixture's array, so a test that changes classes[0] changes
        // what the next create or open is given.
        p.classes = classes;
        // This path serves as the beginning of the names of new files; a file of exactly this name
        // need not exist.
        p.workSpec = vt::Spec(dir.File("work"));
        return p;
    }

    FSSession* Create() {
        FSSession* s = nullptr;
        EXPECT_EQ(FSCreate(&params, &s), FSE_OK);
        return s;
    }

    // Appends records holding the given values to table tid.
    void Append(FSSession* s, uint16_t tid, const std::vector<uint64_t>& values) {
        FSLock* l = nullptr;
        // A failed ASSERT leaves only this helper, and the calling test goes on to its next line.
        // The 1 checks the table out for changes; Records passes 0 to read.
        ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
        ASSERT_EQ(FSIAddPtr(l, FS_END_POS, static_cast<uint32_t>(values.size()), 0, values.data()),
                  FSE_OK);
        FSCheckIn(l);
    }

    std::vector<uint64_t> Records(FSSession* s, uint16_t tid) {
        FSLock* l = nullptr;
        EXPECT_EQ(FSCheckOut(s, tid, 0, &l), FSE_OK);
        const std::vector<uint64_t> out = vt::ReadTable<uint64_t>(l);
        // The lock is given back before returning, so reading a table never leaves a chunk held
        // that a later commit would fail on.
        FSCheckIn(l);
        return out;
    }

    // The working file of s, as a closed spec.
    VMFileSpec FileOf(FSSession* s) {
        // The copy must be taken while the session lives, since the handle of an ended session
        // gives no spec. The file id and the flags belong to the open file and are cleared, so
        // that later opens start from the path.
        VMFileSpec spec = *FSFileSpec(s);
        spec.fileId = 0;
        spec.flags = 0;
        return spec;
    }

    // Mode 1 asks for the saved state and mode 2 for the committed one. Mode 0 names neither, and
    // is refused with a status that tells which states exist if the file was not closed properly.
    // A refused open returns null here.
    FSSession* Open(const VMFileSpec& spec, uint32_t mode, FSStatus want = FSE_OK) {
        // The start values are ones that a refused open must replace: a pointer that is not null,
        // and a root of 0 where 0xFFFF is expected.
        FSSession* s = reinterpret_cast<FSSession*>(1);
        uint16_t root = 0;
        EXPECT_EQ(FSFileOpen(&spec, mode, 0, &params, &s, &root), want);
        if (want != FSE_OK) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(root, 0xFFFF);
        }
        return s;
    }

    // Ends a session as a process that dies would: nothing more is written.
    static void Abandon(FSSession* s) {
        // The bit goes straight into the record's flags and must be set before the close, which
        // then ends the session without marking the file as closed. A later open finds the file as
        // a crash would leave it.
        reinterpret_cast<FSHandleHead*>(FSSessionOf(s))->flags |= 0x0040;
        FSFileClose(s, 1);
    }
};

TEST_F(Sessions, RoadOfOneRequest) {
    // A saved document to start from.
    FSSession* s = Create();
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(s, kClass, &tid), FSE_OK);
    Append(s, tid, {1, 2});
    // The second argument chooses what is stored: 1 makes a saved state, 0 a committed one.
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    const VMFileSpec spec = FileOf(s);
    FSFileClose(s, 1);

    // Open the saved state, append one record in place, commit, close.
    uint16_t root = 0;
    ASSERT_EQ(FSFileOpen(&spec, 1, 0, &params, &s, &root), FSE_OK);
    // The only table of the file comes back as its root, although the test never named a root.
    EXPECT_EQ(root, tid);
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(s, root, 1, &l), FSE_OK);
    void* rec = nullptr;
    // The new record is handed out in place and its chunk stays locked. The value has to be
    // written and marked dirty before FSUnlock, and the unlock has to come before the commit,
    // which fails on a chunk still held.
    ASSERT_EQ(FSIAddLock(l, FS_END_POS, 1, 0, &rec), FSE_OK);
    const uint64_t three = 3;
    std::memcpy(rec, &three, sizeof three);
    FSDirtyRec(l);
    FSUnlock(l);
    // This catches an error from the two calls above, whose results are not looked at.
    EXPECT_EQ(FSError(l), FSE_OK);
    FSCheckIn(l);
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    FSFileClose(s, 1);

    // The file: closed properly, with the saved state and the new committed one.
    const Bytes header = vt::ReadFile(spec.path);
    ASSERT_GE(header.size(), 154u);
    EXPECT_EQ(vt::Get16(header, 8) & FSS_CLOSED, FSS_CLOSED);
    // The states word at byte 16 keeps the saved bit after the commit, so the file holds two
    // stored states side by side.
    EXPECT_EQ(vt::Get16(header, 16), ST_WORKING | ST_COMMITTED | ST_SAVED);
    // Opening the committed state keeps the saved one; opening the saved state drops the other.
    s = Open(spec, 2);
    EXPECT_EQ(Records(s, tid), (std::vector<uint64_t>{1, 2, 3})) << "the committed state";
    FSFileClose(s, 1);
    s = Open(spec, 1);
    EXPECT_EQ(Records(s, tid), (std::vector<uint64_t>{1, 2})) << "the saved state";
    FSFileClose(s, 1);
    // The open in mode 1 above dropped the committed state, so asking for it now fails.
    Open(spec, 2, FSE_NOCOMMITTED);
}

TEST_F(Sessions, CreateAndClose) {
    FSSession* s = Create();
    EXPECT_EQ(FSDirty(s), 0u);
    EXPECT_EQ(FSSaved(s), 0);
    EXPECT_EQ(FSCommitted(s), 0);
    EXPECT_EQ(FSVersion(s), 0x0209);
    EXPECT_EQ(FSRootTable(s), 0xFFFF);
    EXPECT_EQ(FSMaxChunk(s), 0xF000);
    const std::string path = FSFileSpec(s)->path;
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // a prefix.
    EXPECT_EQ(path.rfind(dir.File("work"), 0), 0u) << "a new file in the working folder";
    FSFileClose(s, 0);
    EXPECT_FALSE(Exists(path)) << "a working file never saved goes with keep 0";

    s = Create();
    const VMFileSpec spec = FileOf(s);
    FSFileClose(s, 1);
    const Bytes header = vt::ReadFile(spec.path);
    ASSERT_GE(header.size(), 154u);
    EXPECT_EQ(vt::Get16(header, 8), FSS_CLOSED);
    // Closing with keep 1 leaves the file but stores no state, so the open for the saved state
    // below is refused.
    EXPECT_EQ(vt::Get16(header, 16), ST_WORKING);
    EXPECT_EQ(header[42], 5);
    Open(spec, 1, FSE_NOSAVED);

    FSSession* none = nullptr;
    EXPECT_EQ(FSCreate(&params, nullptr), FSE_BADARG);
    EXPECT_EQ(FSCreate(nullptr, &none), FSE_BADARG);
    FSFileParams tooMany = params;
    // Together with the library's four classes this makes 256, one more than the single count byte
    // at offset 42 can hold. The array has just one entry, so the count must be refused before the
    // entries are read.
    tooMany.classCount = 252;
    EXPECT_EQ(FSCreate(&tooMany, &none), FSE_BADARG);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Sessions, LostSessionOffersItsStoredStates) {
    FSSession* s = Create();
    const VMFileSpec spec = FileOf(s);
    Abandon(s);
    // Nothing was committed or saved before the session was lost, so the status offers no state.
    Open(spec, 0, FSE_UNCLOSED);

    s = Create();
    const VMFileSpec file = FileOf(s);
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(s, kClass, &tid), FSE_OK);
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    Abandon(s);
    Open(file, 0, FSE_UNCLOSED_COMMITTED);
    Open(file, 1, FSE_NOSAVED);

    // An unclosed file opens without complaint once the caller names a state that exists.
    s = Open(file, 2);
    Append(s, tid, {1});
    // The save takes the place of the committed state, so afterwards only the saved one is
    // offered.
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    Abandon(s);
    Open(file, 0, FSE_UNCLOSED_SAVED);
    Open(file, 2, FSE_NOCOMMITTED);

    // Opening the saved state and committing on top of it leaves both states: {1} saved and {1, 2}
    // committed.
    s = Open(file, 1);
    EXPECT_EQ(FSDirtied(s), 0u);
    Append(s, tid, {2});
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    Abandon(s);
    Open(file, 0, FSE_UNCLOSED_BOTH);
    s = Open(file, 2);
    EXPECT_EQ(Records(s, tid), (std::vector<uint64_t>{1, 2})) << "the committed state";
    // Keep 1 after an open in mode 2 preserves both states, which lets the saved one be read next.
    FSFileClose(s, 1);
    s = Open(file, 1);
    EXPECT_EQ(Records(s, tid), (std::vector<uint64_t>{1})) << "the saved state";
    // Keep 0 on a file that has a saved state does not delete it but takes it back to that state.
    FSFileClose(s, 0);
    s = Open(file, 0);
    EXPECT_EQ(FSCommitted(s), 0) << "the reverting close dropped the committed state";
    EXPECT_EQ(Records(s, tid), (std::vector<uint64_t>{1}));
    FSFileClose(s, 1);
}

TEST_F(Sessions, WorkingCopies) {
    FSSession* s = Create();
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    const VMFileSpec spec = FileOf(s);
    FSFileClose(s, 1);
    const Bytes before = vt::ReadFile(spec.path);

    {
        // The guard is confined to this block, because the open further down needs the file to be
        // writable again.
        vt::ReadOnlyFiles readOnly;
        s = Open(spec, 1);
        ASSERT_NE(s, nullptr);
        EXPECT_STRNE(FSFileSpec(s)->path, spec.path) << "a file that cannot be written is copied";
        EXPECT_TRUE(FSFileSpec(s)->flags & VM_SPEC_TEMPORARY);
        const std::string copy = FSFileSpec(s)->path;
        // The copy is marked temporary, so keep 0 deletes it even though it holds a saved state.
        FSFileClose(s, 0);
        EXPECT_FALSE(Exists(copy));
    }
    EXPECT_EQ(vt::ReadFile(spec.path), before) << "the caller's file is never written";

    s = Open(spec, 1);
    EXPECT_STREQ(FSFileSpec(s)->path, spec.path) << "a writable file is worked on in place";
    EXPECT_FALSE(FSFileSpec(s)->flags & VM_SPEC_TEMPORARY);
    FSFileClose(s, 1);
    EXPECT_TRUE(Exists(spec.path));

    // A working copy that cannot be made: the open fails and deletes nothing, not even a file
    // that happens to bear the working spec's own name.
    vt::WriteFile(dir.File("work"), vt::Bytes(10, 1));
    const VMTable* previous = FSBindImports(VMFaultTable());
    VMFaultReset();
    // The first file creation fails with VME_ACCESS. The open asks for a copy, so the failure
    // comes while the copy is being made.
    VMFaultArm(VMF_CREATE, 1, VME_ACCESS, 0);
    FSSession* failed = nullptr;
    EXPECT_EQ(FSFileOpen(&spec, 1, 1, &params, &failed, nullptr), VME_ACCESS);
    FSBindImports(previous);
    VMFaultReset();
    EXPECT_TRUE(Exists(dir.File("work")));
    EXPECT_TRUE(Exists(spec.path));

    // With useCopy and the copy hook.
    static int hookCalls;
    hookCalls = 0;
    params.openFlags = FSO_COPYHOOK;
    params.copyHook = [](const VMFileSpec*, const VMFileSpec*) -> FSStatus {
        ++hookCalls;
        return 0x7777;
    };
    FSSession* none = nullptr;
    // The hook's status comes back unchanged, and 0x7777 cannot be mistaken for the other results
    // expected here.
    EXPECT_EQ(FSFileOpen(&spec, 1, 1, &params, &none, nullptr), 0x7777);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Sessions, OutdatedFilesGetWorkingCopiesToo) {
    FSSession* s = Create();
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(s, kClass, &tid), FSE_OK);
    Append(s, tid, {1, 2, 3});
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    const VMFileSpec spec = FileOf(s);
    FSFileClose(s, 1);
    const Bytes current = vt::ReadFile(spec.path);
    // Only the format version is changed, to 0x0100, so nothing else can explain how this file is
    // treated.
    Bytes formatOne = current;
    vt::Put16(formatOne, 10, 0x0100);

    const struct {
        const char* what;
        // A reference is enough, since both byte arrays outlive the table of cases.
        const Bytes& file;
        uint16_t callerApp;
    } cases[] = {
        {"an older application's file", current, 0x0300},
        {"a file of format major 1", formatOne, kApp},
    };
    for (const auto& c : cases) {
        for (bool readOnly : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (readOnly ? ", read-only" : ", useCopy 1"));
            vt::WriteFile(spec.path, c.file);
            // The first case asks for application version 0x0300 against the stored 0x0200. The
            // second asks for the stored version, so only the file format is old there.
            params.appVersion = c.callerApp;
            FSSession* t = nullptr;
            {
                // The optional makes the guard in just one of the two rounds. The inner block ends
                // it right after the open, before the test changes and stores the copy.
                std::optional<vt::ReadOnlyFiles> guard;
                if (readOnly) guard.emplace();
                ASSERT_EQ(FSFileOpen(&spec, 1, readOnly ? 0 : 1, &params, &t, nullptr), FSE_OK);
            }
            EXPECT_STRNE(FSFileSpec(t)->path, spec.path);
            EXPECT_TRUE(FSFileSpec(t)->flags & VM_SPEC_TEMPORARY);
            Append(t, tid, {4});
            // A commit and then a save both go to the copy, so the comparison with the caller's
            // file below covers either kind of store.
            EXPECT_EQ(FSISaveCommit(t, 0, 0), FSE_OK);
            EXPECT_EQ(FSISaveCommit(t, 1, 0), FSE_OK);
            EXPECT_EQ(Records(t, tid), (std::vector<uint64_t>{1, 2, 3, 4}));
            FSFileClose(t, 0);
            EXPECT_EQ(vt::ReadFile(spec.path), c.file) << "the caller's file is never written";
            EXPECT_EQ(Entries(dir.path()), 1u) << "the copy is gone";
        }
    }
}

TEST_F(Sessions, OpenRefusals) {
    FSSession* s = Create();
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    const VMFileSpec spec = FileOf(s);
    // The file is left with a committed state, no saved one and no closing mark, which the cases
    // below build on.
    Abandon(s);

    FSSession* none = nullptr;
    // The modes end at 2.
    EXPECT_EQ(FSFileOpen(&spec, 3, 0, &params, &none, nullptr), FSE_BADARG);
    EXPECT_EQ(FSFileOpen(nullptr, 1, 0, &params, &none, nullptr), FSE_BADARG);
    EXPECT_EQ(FSFileOpen(&spec, 1, 0, nullptr, &none, nullptr), FSE_BADARG);
    EXPECT_EQ(FSFileOpen(&spec, 1, 0, &params, nullptr, nullptr), FSE_BADARG);
    Open(spec, 1, FSE_NOSAVED);
    // The file was made with one caller class, so passing two must be refused even though both
    // entries equal the stored one.
    FSFileParams twoClasses = params;
    FSClassEntry two[2] = {classes[0], classes[0]};
    twoClasses.classes = two;
    twoClasses.classCount = 2;
    EXPECT_EQ(FSFileOpen(&spec, 2, 0, &twoClasses, &none, nullptr), FSE_CLASSCOUNT);

    // A committed file never saved becomes temporary when opened: keep 0 deletes it.
    s = Open(spec, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(FSFileSpec(s)->flags & VM_SPEC_TEMPORARY);
    FSFileClose(s, 0);
    EXPECT_FALSE(Exists(spec.path));

    // Files that would need converting are refused.
    Bytes foreign = vt::NewHeaderImage(0x4241, 0x0002);
    vt::Put16(foreign, 6, 0xFF99);
    vt::Put16(foreign, 10, 0x0902);
    // The image is padded well beyond its header, so the refusal cannot come from a short file.
    foreign.resize(4096);
    vt::WriteFile(dir.File("foreign"), foreign);
    const VMFileSpec foreignSpec = vt::Spec(dir.File("foreign"));
    Open(foreignSpec, 1, FSE_NOSWAPPER);
}

TEST_F(Sessions, DamagedHeaderIsRefused) {
    FSSession* s = Create();
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    const VMFileSpec spec = FileOf(s);
    FSFileClose(s, 1);
    const Bytes good = vt::ReadFile(spec.path);
    const struct {
        const char* what;
        size_t at;
        uint32_t value;
        int width;
        FSStatus want;
    } cases[] = {
        {"class count below the reserved classes", 42, 2, 1, FSE_NOTDOC},
        {"class directory past the end", 86, 0x7FFFFFF0, 4, FSE_NOTDOC},
        {"file end past the file", 22, 0x10000000, 4, FSE_NOTDOC},
        {"free map of too many entries", 102, 6145, 2, FSE_MAPFULL},
        {"granule shift out of range", 12, 40, 2, FSE_NOTDOC},
    };
    for (const auto& c : cases) {
        // Each case starts again from the good bytes and damages one field, so a refusal has a
        // single cause.
        Bytes bad = good;
        // The width says how many bytes the field takes; the class count, for example, is a single
        // byte at offset 42.
        if (c.width == 1) bad[c.at] = static_cast<uint8_t>(c.value);
        if (c.width == 2) vt::Put16(bad, c.at, static_cast<uint16_t>(c.value));
        if (c.width == 4) vt::Put32(bad, c.at, c.value);
        vt::WriteFile(spec.path, bad);
        SCOPED_TRACE(c.what);
        Open(spec, 1, c.want);
    }
}

TEST_F(Sessions, FreeMapOverLiveDataIsNeitherTakenNorFreed) {
    FSSession* s = Create();
    uint16_t kept = 0, grown = 0;
    ASSERT_EQ(FSMakeTable(s, kClass, &kept), FSE_OK);
    ASSERT_EQ(FSMakeTable(s, kClass, &grown), FSE_OK);
    // Sixteen records fill one page exactly, so the page can be found later by its bytes.
    const std::vector<uint64_t> fortyTwos(16, 42);
    Append(s, kept, fortyTwos);
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    const VMFileSpec spec = FileOf(s);
    FSFileClose(s, 1);
    const Bytes good = vt::ReadFile(spec.path);
    // The header holds the offset of the class directory at byte 86 and the end of the file at
    // byte 22.
    const uint32_t dirAt = vt::Get32(good, 86);
    const uint32_t end = vt::Get32(good, 22);

    // Each entry gives the free map's place and its number of entries. Offset 160 lies past the
    // 154 bytes of the header but is refused all the same, because the header occupies whole
    // granules. The two cases that start 4 bytes before a limit are refused because even one entry
    // is longer than that.
    const struct {
        const char* what;
        uint32_t offset;
        uint16_t count;
    } refused[] = {
        {"inside the header", 64, 1},
        {"in the header's last granule", 160, 1},
        {"over the class directory", dirAt, 1},
        {"ending inside the class directory", dirAt - 4, 1},
        {"across the file's end", end - 4, 1},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        // The map's offset is stored at byte 104 and its count of entries at byte 102.
        vt::Put32(bad, 104, c.offset);
        vt::Put16(bad, 102, c.count);
        vt::WriteFile(spec.path, bad);
        Open(spec, 1, FSE_NOTDOC);
        EXPECT_EQ(vt::ReadFile(spec.path), bad) << "a refused open writes nothing";
    }

    // A map that points at a page of records passes the header's checks but not its own: it is
    // not taken, and the page it points at is not freed for later pages to overwrite.
    Bytes page(16 * 8, 0);
    // A stored 42 is one byte of 42 followed by seven zeros, so every eighth byte is set and the
    // page is 128 bytes long.
    for (size_t i = 0; i < page.size(); i += 8) page[i] = 42;
    const auto at = std::search(good.begin(), good.end(), page.begin(), page.end());
    ASSERT_NE(at, good.end());
    Bytes bad = good;
    vt::Put32(bad, 104, static_cast<uint32_t>(at - good.begin()));
    vt::Put16(bad, 102, 1);
    vt::WriteFile(spec.path, bad);
    s = Open(spec, 1);
    ASSERT_NE(s, nullptr);
    std::vector<uint64_t> more;
    // With 16 records to a page, 24 appends need more than one page, and storing after each append
    // keeps asking for space. Had the bad map been believed, the page of 42s could be given out in
    // one of these rounds.
    for (uint64_t v = 1; v <= 24; ++v) {
        more.push_back(v);
        Append(s, grown, {v});
        // Odd rounds commit and even ones save. The last round, 24, is a save, so the open in mode
        // 1 below must find all the values.
        ASSERT_EQ(FSISaveCommit(s, v % 2 == 0 ? 1 : 0, 0), FSE_OK);
    }
    FSFileClose(s, 1);
    s = Open(spec, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Records(s, kept), fortyTwos);
    EXPECT_EQ(Records(s, grown), more);
    FSFileClose(s, 0);
}

TEST_F(Sessions, ApplicationConversion) {
    FSSession* s = Create();
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    const VMFileSpec spec = FileOf(s);
    FSFileClose(s, 1);

    // Without a converter a file of an older application version opens as it is.
    FSFileParams newer = params;
    newer.appVersion = 0x0300;
    FSSession* t = nullptr;
    ASSERT_EQ(FSFileOpen(&spec, 1, 0, &newer, &t, nullptr), FSE_OK);
    EXPECT_EQ(FSAppVersion(t), kApp);
    FSFileClose(t, 1);

    // A failing converter: its status, the new file gone, the old one closed properly.
    static std::string made;
    newer.converter = [](FSSession*, FSSession* m) -> FSStatus {
        made = FSFileSpec(m)->path;
        return 0x6666;
    };
    t = nullptr;
    EXPECT_EQ(FSFileOpen(&spec, 1, 0, &newer, &t, nullptr), 0x6666);
    EXPECT_EQ(t, nullptr);
    // A path here proves that the converter ran; without it the next check would pass on an empty
    // name.
    EXPECT_FALSE(made.empty());
    EXPECT_FALSE(Exists(made));
    EXPECT_EQ(vt::Get16(vt::ReadFile(spec.path), 8) & FSS_CLOSED, FSS_CLOSED);
    // The same on a working copy: the copy goes too, the caller's file is untouched.
    const Bytes before = vt::ReadFile(spec.path);
    EXPECT_EQ(FSFileOpen(&spec, 1, 1, &newer, &t, nullptr), 0x6666);
    // The one entry left is the caller's own file.
    EXPECT_EQ(Entries(dir.path()), 1u) << "neither the new file nor the copy is left behind";
    EXPECT_EQ(vt::ReadFile(spec.path), before);

    // A converter that succeeds: the session is the new file's.
    newer.converter = [](FSSession*, FSSession* m) -> FSStatus {
        made = FSFileSpec(m)->path;
        return 0;
    };
    ASSERT_EQ(FSFileOpen(&spec, 1, 0, &newer, &t, nullptr), FSE_OK);
    // The handed-out session works on the file the converter was given as its second argument, and
    // not on the caller's.
    EXPECT_STREQ(FSFileSpec(t)->path, made.c_str());
    EXPECT_EQ(FSAppVersion(t), 0x0300);
    FSFileClose(t, 0);
}

// A converter may call anything through the handles it gets, closing either session too: the
// open then fails with FSE_BADSESSION, hands out no session, deletes the file it made and
// leaves the old file closed properly.
TEST_F(Sessions, ConverterThatClosesASession) {
    FSSession* s = Create();
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    const VMFileSpec spec = FileOf(s);
    FSFileClose(s, 1);

    static std::string made;
    const struct {
        const char* what;
        FSConverterFn converter;
        FSStatus want;
    } cases[] = {
        {"closes the old session",
         [](FSSession* old, FSSession* m) -> FSStatus {
             made = FSFileSpec(m)->path;
             FSFileClose(old, 1);
             return 0;
         },
         FSE_BADSESSION},
        {"closes the new session",
         [](FSSession*, FSSession* m) -> FSStatus {
             // The path has to be read before the close, since afterwards the handle no longer
             // leads to a spec.
             made = FSFileSpec(m)->path;
             FSFileClose(m, 1);
             return 0;
         },
         FSE_BADSESSION},
        {"closes both",
         [](FSSession* old, FSSession* m) -> FSStatus {
             made = FSFileSpec(m)->path;
             FSFileClose(m, 0);
             FSFileClose(old, 1);
             return 0;
         },
         FSE_BADSESSION},
        {"closes the old one and fails",
         [](FSSession* old, FSSession* m) -> FSStatus {
             made = FSFileSpec(m)->path;
             FSFileClose(old, 1);
             // When the converter itself fails, its status is the one returned, even though the
             // old session is gone too.
             return 0x6666;
         },
         0x6666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FSFileParams newer = params;
        newer.appVersion = 0x0300;
        newer.converter = c.converter;
        // The static still holds the path from the round before, so it is cleared to show that
        // this round's converter ran.
        made.clear();
        FSSession* t = reinterpret_cast<FSSession*>(1);
        EXPECT_EQ(FSFileOpen(&spec, 1, 0, &newer, &t, nullptr), c.want);
        EXPECT_EQ(t, nullptr);
        EXPECT_FALSE(made.empty());
        EXPECT_FALSE(Exists(made)) << "the new file is deleted";
        EXPECT_EQ(vt::Get16(vt::ReadFile(spec.path), 8) & FSS_CLOSED, FSS_CLOSED);
        // Opening in mode 0 succeeds only on a file that was closed properly, so this confirms the
        // mark just read. Closing with keep 1 leaves the file ready for the next round.
        FSFileClose(Open(spec, 0), 1);
    }
}

TEST_F(Sessions, CommitAndSave) {
    FSSession* s = Create();
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(s, kClass, &tid), FSE_OK);
    Append(s, tid, {5, 6, 7});
    EXPECT_EQ(FSDirtied(s), 1u);
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    // The readers give the state bits themselves: 2 for committed, 4 for saved.
    EXPECT_EQ(FSCommitted(s), 2);
    EXPECT_EQ(FSSaved(s), 0);
    EXPECT_EQ(FSDirtied(s), 1u) << "only a save clears the dirty flag";
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    // A save ends the committed state as well, which is why committedEnd is 0 below.
    EXPECT_EQ(FSCommitted(s), 0);
    EXPECT_EQ(FSSaved(s), 4);
    EXPECT_EQ(FSDirtied(s), 0u);
    const uint32_t committedEnd = FSSessionOf(s)->committedEnd;
    EXPECT_EQ(committedEnd, 0u);

    // A commit right after another writes no page: directory, map and header only.
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    const VMTable* previous = FSBindImports(VMFaultTable());
    VMFaultReset();
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    EXPECT_LE(VMFaultCalls(VMF_WRITE), 3u);

    // A chunk still held: the purge fails and no header is written.
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
    void* rec = nullptr;
    // The record is locked and not unlocked, so its chunk is still held when the commit starts.
    ASSERT_EQ(FSIxLock(l, 0, &rec, nullptr), FSE_OK);
    FSDirtyRec(l);
    VMFaultReset();
    EXPECT_NE(FSISaveCommit(s, 0, 0), FSE_OK);
    EXPECT_NE(FSError(s), FSE_OK);
    // Checking the lock in gives up the chunk without a separate unlock, and the later commit goes
    // through.
    FSCheckIn(l);

    // Disk full at the first flush: 99, the flag set, nothing written; a later commit clears it.
    VMFaultReset();
    // The first flush comes before any write of the commit, so a full disk is noticed while the
    // file is still as it was.
    VMFaultArm(VMF_FLUSH, 1, VME_DISKFULL, 0);
    EXPECT_EQ(FSISaveCommit(s, 0, 0), VME_DISKFULL);
    EXPECT_EQ(FSDiskFull(s), 1u);
    EXPECT_EQ(VMFaultCalls(VMF_WRITE), 0u);
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    EXPECT_EQ(FSDiskFull(s), 0u);

    // A flush that fails before the header write ends the commit with no header written.
    VMFaultReset();
    // The second flush stands between the data and the header. If it fails, pages may have been
    // written, but the header does not name them.
    VMFaultArm(VMF_FLUSH, 2, VME_IO, 0);
    Append(s, tid, {8});
    // The count is taken after the append, so the rise checked below comes from the commit alone.
    const uint32_t writesBefore = VMFaultCalls(VMF_WRITE);
    EXPECT_EQ(FSISaveCommit(s, 0, 0), VME_IO);
    EXPECT_GT(VMFaultCalls(VMF_WRITE), writesBefore);
    FSBindImports(previous);
    VMFaultReset();

    EXPECT_EQ(FSISaveCommit(nullptr, 0, 0), FSE_BADSESSION);
    // The failed commit costs no records: the 8 is still there to read through the session.
    EXPECT_EQ(Records(s, tid), (std::vector<uint64_t>{5, 6, 7, 8}));
    FSFileClose(s, 0);
}

// A saved file with one table of 40 records in pages of 16; the file is closed.
struct StoredClasses : Sessions {
    uint16_t tid = 0;
    std::vector<uint64_t> values;
    VMFileSpec spec{};

    // The base fixture is complete by now, so Create can use its parameters. The 40 records fill
    // two pages of 16 and half of a third.
    void SetUp() override {
        for (uint64_t v = 1; v <= 40; ++v) values.push_back(v * 7);
        FSSession* s = Create();
        ASSERT_EQ(FSMakeTable(s, kClass, &tid), FSE_OK);
        Append(s, tid, values);
        ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        spec = FileOf(s);
        FSFileClose(s, 1);
    }

    // The stored class directory entry of the caller's class.
    FSClassEntry StoredClass() {
        const Bytes file = vt::ReadFile(spec.path);
        FSClassEntry c;
        // The entry lies at the directory's offset plus four whole entries, since the caller's
        // class is number 4. It is copied out because the offset need not suit the alignment of
        // the type.
        std::memcpy(&c, file.data() + vt::Get32(file, 86) + kClass * sizeof c, sizeof c);
        return c;
    }
};

TEST_F(StoredClasses, LayoutOfStoredRecordsCannotChange) {
    const Bytes before = vt::ReadFile(spec.path);
    // The loop overwrites classes[0], so the original entry is kept to be put back at the end.
    const FSClassEntry stored = classes[0];
    const struct {
        const char* what;
        FSClassEntry cls;
    } cases[] = {
        {"larger records", {0, 5, 8, 16, 16, 0, 1}},
        {"smaller records", {0, 5, 8, 4, 16, 0, 1}},
        {"records gain a RID", {FSC_RIDS, 5, 8, 8, 16, 0, 1}},
        {"records of page references", {FSC_PAGEREFS, 5, 8, 8, 16, 0, 1}},
        {"a reserved class", {FSC_RESERVED, 5, 8, 8, 16, 0, 1}},
    };
    for (const auto& c : cases) {
        for (uint32_t useCopy : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.what) + (useCopy ? ", on a copy" : ", in place"));
            // The parameters point at this array, so the open sees the altered class without any
            // further change.
            classes[0] = c.cls;
            FSSession* t = reinterpret_cast<FSSession*>(1);
            EXPECT_EQ(FSFileOpen(&spec, 1, useCopy, &params, &t, nullptr), FSE_BADCLASS);
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(vt::ReadFile(spec.path), before) << "a refused open changes nothing";
            EXPECT_EQ(Entries(dir.path()), 1u) << "and leaves no copy behind";
        }
    }

    // A class count that does not match leaves no copy behind either.
    FSClassEntry two[2] = {stored, stored};
    params.classes = two;
    params.classCount = 2;
    FSSession* t = nullptr;
    EXPECT_EQ(FSFileOpen(&spec, 1, 1, &params, &t, nullptr), FSE_CLASSCOUNT);
    EXPECT_EQ(Entries(dir.path()), 1u);
    EXPECT_EQ(vt::ReadFile(spec.path), before);

    // The stored layout still opens and reads as it was saved.
    params.classes = classes;
    params.classCount = 1;
    classes[0] = stored;
    FSSession* s = Open(spec, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Records(s, tid), values);
    FSFileClose(s, 0);
}

TEST_F(StoredClasses, PageSizesMayChangeAndReachTheFileWithTheNextCommit) {
    // Class flags and record size stay as they were stored. Those describe the records already in
    // the file, while the values changed here only affect how pages are laid out from now on.
    classes[0] = {0, 4, 6, 8, 5, 2, 1};  // other granules, capacity and merge threshold
    FSSession* s = Open(spec, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(StoredClass().pageCapacity, 16u) << "open writes no class directory";
    EXPECT_EQ(Records(s, tid), values);
    // Seven more records cannot fit in one page of the new capacity of 5, so pages of the new size
    // stand beside the old ones of 16.
    Append(s, tid, {1000, 1001, 1002, 1003, 1004, 1005, 1006});
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    const FSClassEntry c = StoredClass();
    EXPECT_EQ(c.pageCapacity, 5u);
    EXPECT_EQ(c.mergeThreshold, 2u);
    EXPECT_EQ(c.shrinkShift, 4u);
    EXPECT_EQ(c.growShift, 6u);
    FSFileClose(s, 1);

    // The state stored last is a commit, so mode 2 is needed to see the seven added records.
    s = Open(spec, 2);
    ASSERT_NE(s, nullptr);
    std::vector<uint64_t> want = values;
    for (uint64_t v = 1000; v <= 1006; ++v) want.push_back(v);
    EXPECT_EQ(Records(s, tid), want);
    FSFileClose(s, 0);
}

TEST_F(Sessions, CallerClassesWithLibraryBitsAreRefused) {
    // The last combination shows that adding FSC_RIDS does not make a class with a library bit
    // acceptable.
    for (int bits : {FSC_PAGEREFS, FSC_RESERVED, FSC_PAGEREFS | FSC_RIDS}) {
        SCOPED_TRACE(bits);
        classes[0].classFlags = static_cast<uint16_t>(bits);
        FSSession* s = reinterpret_cast<FSSession*>(1);
        EXPECT_EQ(FSCreate(&params, &s), FSE_BADCLASS);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(Entries(dir.path()), 0u) << "a refused create leaves no file";
    }
}

// A failed flush stops nothing for good: the pages whose writes it may have lost are still in
// memory, the next commit writes them again to new places, and the file then holds them even
// when nothing the failed flush should have made durable ever reached the disk.
TEST_F(Sessions, ACommitAfterAFailedFlushStoresEverything) {
    FSSession* s = Create();
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(s, kClass, &tid), FSE_OK);
    Append(s, tid, {1, 2});
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    Append(s, tid, {3});
    const VMFileSpec spec = FileOf(s);
    const VMTable* previous = FSBindImports(VMFaultTable());
    VMFaultReset();
    VMFaultTrack(1);
    VMFaultLoseOnFailedFlush(1);
    VMFaultArm(VMF_FLUSH, 2, VME_IO, 0);
    EXPECT_EQ(FSISaveCommit(s, 0, 0), VME_IO);
    EXPECT_EQ(FSError(s), VME_IO);
    EXPECT_EQ(FSFatalError(s), 0u);
    EXPECT_EQ(Records(s, tid), (std::vector<uint64_t>{1, 2, 3})) << "the records stay readable";
    EXPECT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    FSFileClose(s, 1);
    EXPECT_EQ(VMFaultPowerLoss(VML_KEEP_NONE, 0), FSE_OK);
    FSBindImports(previous);
    VMFaultReset();
    s = Open(spec, 2);
    EXPECT_EQ(Records(s, tid), (std::vector<uint64_t>{1, 2, 3}));
    FSFileClose(s, 1);
    s = Open(spec, 1);
    EXPECT_EQ(Records(s, tid), (std::vector<uint64_t>{1, 2}));
    FSFileClose(s, 1);
}

// Growth reserves room past the end of the file while a session works on it; every close that
// leaves the file cuts that room off again, so the closed file ends where its header says.
TEST_F(Sessions, CloseCutsTheRoomGrowthReserved) {
    FSSession* s = Create();
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(s, kClass, &tid), FSE_OK);
    // 3000 records of 8 bytes are 24000 bytes in 188 pages, enough to make the file grow.
    std::vector<uint64_t> values(3000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = i * 5;
    Append(s, tid, values);
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    const VMFileSpec spec = FileOf(s);
    FSFileClose(s, 1);

    for (const uint16_t keep : {1, 0}) {
        SCOPED_TRACE(keep);
        s = Open(spec, 1);
        // More than the space the round before left free, so that the file grows.
        for (int i = 0; i < (keep == 1 ? 1 : 3); ++i) Append(s, tid, values);
        ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
        // The size on disk is compared with the end of the file stored in the header at byte 22;
        // the difference is the reserved room.
        EXPECT_GT(vt::ReadFile(spec.path).size(), vt::Get32(vt::ReadFile(spec.path), 22))
            << "room reserved while open";
        FSFileClose(s, keep);  // 1 keeps the file as it is, 0 reverts it to the save

        const Bytes file = vt::ReadFile(spec.path);
        EXPECT_EQ(file.size(), vt::Get32(file, 22));
        s = Open(spec, 1);
        // Both rounds must read the saved values alone. After keep 1 the committed additions are
        // still in the file, but this open in mode 1 drops them.
        EXPECT_EQ(Records(s, tid), values);
        FSFileClose(s, 1);
    }
}

// Only a file that truly cannot be written is worked on in a copy: any other failure of the
// read-write open is the open's, and no copy is made that the caller did not ask for.
TEST_F(Sessions, OpenMovesToACopyOnlyWhenTheFileCannotBeWritten) {
    FSSession* s = Create();
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    const VMFileSpec spec = FileOf(s);
    FSFileClose(s, 1);
    const Bytes before = vt::ReadFile(spec.path);
    const struct {
        FSStatus fault;  // of the read-write open of the caller's file
        FSStatus want;
    } cases[] = {
        {VME_IO, VME_IO},
        {VME_DISKFULL, VME_DISKFULL},
        {VME_TOOMANY, VME_TOOMANY},
        {VME_ACCESS, FSE_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const VMTable* previous = FSBindImports(VMFaultTable());
        VMFaultReset();
        // The first open the library makes is the read-write one of the caller's file, so that is
        // the call the fault hits.
        VMFaultArm(VMF_OPEN, 1, c.fault, 0);
        FSSession* t = reinterpret_cast<FSSession*>(1);
        const FSStatus st = FSFileOpen(&spec, 1, 0, &params, &t, nullptr);
        // The previous table is bound again before the result is checked, so the close and the
        // file checks below run without faults.
        FSBindImports(previous);
        VMFaultReset();
        EXPECT_EQ(st, c.want);
        if (st == FSE_OK) {
            EXPECT_STRNE(FSFileSpec(t)->path, spec.path) << "a read-only file is worked on in a copy";
            // The second entry is the working copy, which is deleted by the close with keep 0.
            EXPECT_EQ(Entries(dir.path()), 2u);
            FSFileClose(t, 0);
        } else {
            EXPECT_EQ(t, nullptr);
        }
        EXPECT_EQ(Entries(dir.path()), 1u) << "no copy is left behind";
        EXPECT_EQ(vt::ReadFile(spec.path), before);
    }
}

TEST_F(Sessions, FatalSessionClosesWithoutWriting) {
    FSSession* s = Create();
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    const VMFileSpec spec = FileOf(s);
    // The bytes are taken after the save and before the table is made, so a close that wrote the
    // new table would show.
    const Bytes before = vt::ReadFile(spec.path);
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(s, kClass, &tid), FSE_OK);
    FSLock* l = nullptr;
    // The lock is left checked out on purpose: ending the session has to cope with it and still
    // write nothing.
    ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
    Abandon(s);
    EXPECT_EQ(vt::ReadFile(spec.path), before);
}

}  // namespace
