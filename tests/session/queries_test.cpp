// Tests of the session queries, the dirty flags on both kinds of handle, and the file probes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>

#include "base/imports.h"
#include "base/record_pool.h"
#include "session/header.h"
#include "support/test_files.h"

namespace {

using vt::Bytes;

// Checks the query functions in two ways: on records made directly in the pool, where a field can
// be set and read back through a handle, and on header images written to temporary files, which
// the probes examine without a session. The tests on live records free their session and then use
// the old handle again, so stale handles are covered as well as null ones. In the file tests the
// flag outputs start at 7, which no expected result of a successful probe equals, so an output
// left alone can be told from one set to zero.
TEST(FlagReaders, SessionAndLockAlike) {
    FSSession* rec = nullptr;
    ASSERT_EQ(FSNewHeader(&rec), FSE_OK);
    uint32_t id = 0;
    FSLock* lrec = FSPoolNewLock(rec, &id);
    ASSERT_NE(lrec, nullptr);
    lrec->signature = 0x99FF;
    FSSession* s = FSSessionHandle(rec);
    FSLock* l = FSLockHandle(lrec);

    EXPECT_EQ(FSDirty(s), 0u);
    // One call raises what FSDirtied, FSDirtiedPage and FSDirty read, which makes it the starting
    // point for clearing the page flag and the session's own flag separately.
    FSDirtyFile(s);
    EXPECT_EQ(FSDirtied(s), 1u);
    EXPECT_EQ(FSDirtiedPage(s), 1u);
    EXPECT_EQ(FSDirty(s), 1u);
    FSClearPageDirty(s);
    EXPECT_EQ(FSDirtiedPage(s), 0u);
    EXPECT_EQ(FSDirty(s), 1u) << "the library's own flag stays";
    FSClearDirty(s);
    EXPECT_EQ(FSDirty(s), 0u);

    // On a lock the same bits are "chunk changed" and "table changed".
    lrec->flags = FSL_DIRTY;
    EXPECT_EQ(FSDirty(l), 1u);
    EXPECT_EQ(FSIsSessDirty(l), 1u);
    // FSL_CHANGED counts for FSIsSessDirty alone, while FSL_DIRTY above counts for both readers.
    lrec->flags = FSL_CHANGED;
    EXPECT_EQ(FSIsSessDirty(l), 1u);
    EXPECT_EQ(FSDirty(l), 0u);
    // A session's flag constant is put into a lock's flags on purpose: FSClearPageDirty must clear
    // the same bit on either kind of record.
    lrec->flags = FSS_APPDIRTY;
    FSClearPageDirty(l);
    EXPECT_EQ(lrec->flags, 0);

    // Freeing the session ends its lock too; both handles are then left alone by the setters
    // and read as clean, even when their records are in use again.
    FSPoolFreeSession(rec);
    EXPECT_EQ(FSLockOf(l), nullptr);
    FSSession* again = nullptr;
    ASSERT_EQ(FSNewHeader(&again), FSE_OK);
    // The old handle must not reach the new session, which may occupy the same record, so its
    // flags have to stay 0.
    FSDirtyFile(s);
    EXPECT_EQ(again->flags, 0);
    EXPECT_EQ(FSDirty(s), 0u);
    FSPoolFreeSession(again);
}

TEST(FlagReaders, NullHandles) {
    EXPECT_EQ(FSDirty(nullptr), 0u);
    EXPECT_EQ(FSDirtied(nullptr), 0u);
    EXPECT_EQ(FSDirtiedPage(nullptr), 0u);
    EXPECT_EQ(FSIsSessDirty(nullptr), 0u);
    FSDirtyFile(nullptr);
    FSClearDirty(nullptr);
    FSClearPageDirty(nullptr);
    EXPECT_EQ(FSSaved(nullptr), 0);
    EXPECT_EQ(FSCommitted(nullptr), 0);
    EXPECT_EQ(FSVersion(nullptr), 0);
    // The answer for no root table is 0xFFFF and not 0; a session without a root gives the same
    // value.
    EXPECT_EQ(FSRootTable(nullptr), 0xFFFF);
    EXPECT_EQ(FSFileType(nullptr), 0u);
    EXPECT_EQ(FSFileSpec(nullptr), nullptr);
}

TEST(SessionQueries, ReadTheHeader) {
    FSSession* rec = nullptr;
    ASSERT_EQ(FSNewHeader(&rec), FSE_OK);
    FSSession* s = FSSessionHandle(rec);
    VMFileSpec spec = vt::Spec("/tmp/x");
    spec.fileType = 0xCAFE1234;
    // The record points at a spec on the stack, so FSFileSpec can be checked by address.
    rec->fileSpec = &spec;
    rec->rootTable = 0xFFFF;
    rec->appVersion = 0x0310;
    rec->states = ST_WORKING | ST_SAVED;
    // The test sets neither the format version nor the chunk limit; both come from FSNewHeader.
    EXPECT_EQ(FSVersion(s), 0x0209);
    EXPECT_EQ(FSMaxChunk(s), 0xF000);
    EXPECT_EQ(FSRootTable(s), 0xFFFF);
    EXPECT_EQ(FSAppVersion(s), 0x0310);
    // The state readers return the masked bit itself, so a saved state reads as 4 and not as 1.
    EXPECT_EQ(FSSaved(s), 4);
    EXPECT_EQ(FSCommitted(s), 0);
    EXPECT_EQ(FSFileType(s), 0xCAFE1234u);
    EXPECT_EQ(FSFileSpec(s), &spec);
    FSPoolFreeSession(rec);
    EXPECT_EQ(FSFileSpec(s), nullptr) << "a freed session's handle names nothing";
    EXPECT_EQ(FSVersion(s), 0);
}

constexpr uint16_t kType = 0x4142;

// Builds a header image in native byte order, with the signature patched in at byte 6 and the
// format version at byte 10.
Bytes Header(uint16_t signature, uint16_t version, uint16_t app) {
    Bytes h = vt::NewHeaderImage(kType, app);
    vt::Put16(h, 6, signature);
    vt::Put16(h, 10, version);
    return h;
}

// Builds the same header as a machine of the other byte order would store it: 0x99FF becomes
// 0xFF99, and a version of 0x0209 becomes 0x0902.
Bytes Foreign(uint16_t version, uint16_t app) {
    auto sw = [](uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); };
    Bytes h = vt::NewHeaderImage(sw(kType), sw(app));
    vt::Put16(h, 6, 0xFF99);
    vt::Put16(h, 10, sw(version));
    return h;
}

TEST(FileProbes, WriteableAndForeign) {
    vt::TempDir dir;
    FSFileParams params = vt::Params(kType, 0x0200);
    const struct {
        const char* name;
        Bytes bytes;
        uint32_t writeable;
        uint32_t foreign;
    } cases[] = {
        {"plain", Header(0x99FF, 0x0209, 0x0200), 1, 0},
        {"format1", Header(0x99FF, 0x0100, 0x0200), 0, 0},  // would be upgraded
        {"foreign", Foreign(0x0209, 0x0200), 1, 1},
        {"notdoc", Bytes(154, 0), 0, 0},
    };
    for (const auto& c : cases) {
        const std::string path = dir.File(c.name);
        vt::WriteFile(path, c.bytes);
        VMFileSpec spec = vt::Spec(path);
        uint32_t foreign = 7;
        EXPECT_EQ(FSIsFileWriteable(&spec, &params, &foreign), c.writeable) << c.name;
        // FSIsFileWriteable sets foreign even when it answers 0, so the 7 must be gone in each
        // case.
        EXPECT_EQ(foreign, c.foreign) << c.name;
        EXPECT_EQ(vt::ReadFile(path), c.bytes) << c.name << ": the probe changes nothing";
    }
    VMFileSpec missing = vt::Spec(dir.File("missing"));
    uint32_t foreign = 7;
    EXPECT_EQ(FSIsFileWriteable(&missing, &params, &foreign), 0u);
    EXPECT_EQ(foreign, 0u);
    EXPECT_EQ(FSIsFileWriteable(&missing, &params, nullptr), 0u);
}

TEST(FileProbes, ReadOnlyFileIsNotWriteable) {
    vt::TempDir dir;
    const std::string path = dir.File("ro");
    vt::WriteFile(path, Header(0x99FF, 0x0209, 0x0200));
    // The guard works until the end of the scope, so the file has to be written before it is made.
    vt::ReadOnlyFiles readOnly;
    VMFileSpec spec = vt::Spec(path);
    FSFileParams params = vt::Params(kType, 0x0200);
    EXPECT_EQ(FSIsFileWriteable(&spec, &params, nullptr), 0u);
    uint32_t foreign = 7, outdated = 7, writable = 7;
    uint16_t app = 0;
    // A file that cannot be written still probes with FSE_OK; only the writable output tells the
    // difference.
    EXPECT_EQ(FSFileInfo(&spec, &params, &foreign, &outdated, &writable, &app), FSE_OK);
    EXPECT_EQ(writable, 0u);
    EXPECT_EQ(app, 0x0200);
}

TEST(FileProbes, FileInfoKeepsTimeAndGivesStoredVersion) {
    vt::TempDir dir;
    const std::string path = dir.File("foreign");
    vt::WriteFile(path, Foreign(0x0209, 0x0201));
    // A modification time far in the past would show any write, because writing moves it to the
    // present.
    struct utimbuf old = {1000000000, 1000000000};
    ASSERT_EQ(utime(path.c_str(), &old), 0);

    VMFileSpec spec = vt::Spec(path);
    FSFileParams params = vt::Params(kType, 0x0200);
    uint32_t foreign = 7, outdated = 7, writable = 7;
    uint16_t app = 0;
    ASSERT_EQ(FSFileInfo(&spec, &params, &foreign, &outdated, &writable, &app), FSE_OK);
    EXPECT_EQ(foreign, 1u);
    EXPECT_EQ(outdated, 0u);
    EXPECT_EQ(writable, 1u);
    EXPECT_EQ(app, 0x0102) << "the stored word, bytes in the other order";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);

    // A failed probe leaves foreign and the version alone and still reports its status.
    const std::string other = dir.File("other");
    // A hundred bytes are fewer than the 154 of a header.
    vt::WriteFile(other, Bytes(100, 1));
    VMFileSpec otherSpec = vt::Spec(other);
    foreign = 7;
    app = 7;
    EXPECT_EQ(FSFileInfo(&otherSpec, &params, &foreign, &outdated, &writable, &app), FSE_NOTDOC);
    EXPECT_EQ(foreign, 7u);
    EXPECT_EQ(app, 7);
    EXPECT_EQ(FSFileInfo(nullptr, &params, &foreign, &outdated, &writable, &app), FSE_BADARG);
}

TEST(FileProbes, CallerOpenFileStaysOpen) {
    vt::TempDir dir;
    const std::string path = dir.File("doc");
    vt::WriteFile(path, Header(0x99FF, 0x0209, 0x0200));
    VMFileSpec spec = vt::Spec(path);
    ASSERT_EQ(FSVM()->Open(&spec, 1), FSE_OK);
    FSFileParams params = vt::Params(kType, 0x0200);
    // The spec is already open here, so the probe has to work with that open file and must not
    // close it.
    EXPECT_EQ(FSIsFileWriteable(&spec, &params, nullptr), 1u);
    unsigned char head[2];
    EXPECT_EQ(FSVM()->Read(&spec, 6, 2, head), FSE_OK) << "the caller's open file still works";
    FSVM()->Close(&spec);
}

}  // namespace
