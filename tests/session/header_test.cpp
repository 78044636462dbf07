// Tests of the file header: building and writing it, probing files, syncing caller classes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/imports.h"
#include "base/record_pool.h"
#include "session/header.h"
#include "support/test_files.h"

namespace {

using vt::Bytes;

// The two bytes differ, so a type read in the wrong byte order gives 0x4241 and cannot match by
// chance.
constexpr uint16_t kType = 0x4142;

// One row: signature, version, fileType and fileApp go into the file, callerType, callerApp and
// openFlags into the request, and status and outdated are the answers expected from the probe.
struct ProbeCase {
    const char* name;
    uint16_t signature;
    uint16_t version;
    uint16_t fileType;
    uint16_t fileApp;
    uint16_t callerType;
    uint16_t callerApp;
    uint8_t openFlags;
    FSStatus status;
    uint32_t outdated;
};

// Writes a header of the given words; a foreign header stores them in the other byte order.
Bytes HeaderWith(const ProbeCase& c) {
    Bytes h = vt::NewHeaderImage(c.fileType, c.fileApp);
    const bool foreign = c.signature == 0xFF99;
    // Swaps the bytes of a word for a foreign header, so 0x0209 is stored as 0x0902; the cast
    // drops the bits that the left shift moves above the low 16.
    auto word = [&](uint16_t v) {
        return foreign ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
    };
    // The signature does not go through word(): the table gives it as stored, and 0xFF99 is
    // already 0x99FF with its bytes swapped.
    vt::Put16(h, 6, c.signature);
    vt::Put16(h, 10, word(c.version));
    vt::Put16(h, 108, word(c.fileType));
    vt::Put16(h, 110, word(c.fileApp));
    return h;
}

// The high byte of a version is its major part. Format 0x0201 passes like 0x0209, 0x0100 passes as
// outdated and 0x0300 is refused as newer unless FSO_EXACT is given. An application version of
// 0x0200 in the file is outdated for a 0x0300 caller, the reverse is refused, and a caller version
// of 0 skips the comparison. With FSO_EXACT a different application version is accepted but counts
// as outdated, even when only the minor part differs. A foreign file that would need an upgrade or
// conversion is refused with outdated still set to 1.
const ProbeCase kProbeCases[] = {
    {"current", 0x99FF, 0x0209, kType, 0x0200, kType, 0x0200, 0, FSE_OK, 0},
    {"minor_not_tested", 0x99FF, 0x0201, kType, 0x0200, kType, 0x0200, 0, FSE_OK, 0},
    {"format_1_outdated", 0x99FF, 0x0100, kType, 0x0200, kType, 0x0200, 0, FSE_OK, 1},
    {"format_3_newer", 0x99FF, 0x0300, kType, 0x0200, kType, 0x0200, 0, FSE_NEWER, 0},
    {"format_3_exact", 0x99FF, 0x0300, kType, 0x0200, kType, 0x0200, FSO_EXACT, FSE_OK, 0},
    {"zero_signature", 0x0000, 0x0209, kType, 0x0200, kType, 0x0200, 0, FSE_NOTDOC, 0},
    {"other_type", 0x99FF, 0x0209, 0x1111, 0x0200, kType, 0x0200, 0, FSE_NOTDOC, 0},
    {"any_type", 0x99FF, 0x0209, 0x1111, 0x0200, 0, 0x0200, 0, FSE_OK, 0},
    {"older_app_converts", 0x99FF, 0x0209, kType, 0x0200, kType, 0x0300, 0, FSE_OK, 1},
    {"newer_app_refused", 0x99FF, 0x0209, kType, 0x0300, kType, 0x0200, 0, FSE_NEWER, 0},
    {"newer_app_exact", 0x99FF, 0x0209, kType, 0x0300, kType, 0x0200, FSO_EXACT, FSE_OK, 1},
    {"caller_app_0", 0x99FF, 0x0209, kType, 0x0300, kType, 0x0000, 0, FSE_OK, 0},
    {"exact_minor_differs", 0x99FF, 0x0209, kType, 0x0200, kType, 0x0201, FSO_EXACT, FSE_OK, 1},
    {"exact_equal", 0x99FF, 0x0209, kType, 0x0201, kType, 0x0201, FSO_EXACT, FSE_OK, 0},
    {"foreign_current", 0xFF99, 0x0209, kType, 0x0200, kType, 0x0200, 0, FSE_OK, 0},
    {"foreign_needs_upgrade", 0xFF99, 0x0100, kType, 0x0200, kType, 0x0200, 0, FSE_FOREIGNOLD, 1},
    {"foreign_needs_conversion", 0xFF99, 0x0209, kType, 0x0200, kType, 0x0300, 0, FSE_FOREIGNOLD,
     1},
    // Format major 0 carries no type or version: it counts as type 0x5158, and as the application
    // version of its layout variant (byte 12 here is 6, a variant no application wrote: 0x0301).
    {"major0_other_caller", 0x99FF, 0x0005, 0, 0, kType, 0x0200, 0, FSE_NOTDOC, 1},
    {"major0_any_type", 0x99FF, 0x0005, 0, 0, 0, 0x0000, 0, FSE_OK, 1},
    {"major0_counts_as_app_3", 0x99FF, 0x0005, 0, 0, 0, 0x0200, 0, FSE_NEWER, 1},
    {"major0_its_type", 0x99FF, 0x0003, 0, 0, 0x5158, 0x0300, 0, FSE_OK, 1},
};

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, JudgesHeader) {
    const ProbeCase& c = GetParam();
    vt::TempDir dir;
    const std::string path = dir.File("doc");
    const Bytes stored = HeaderWith(c);
    vt::WriteFile(path, stored);

    VMFileSpec spec = vt::Spec(path);
    FSFileParams params = vt::Params(c.callerType, c.callerApp, c.openFlags);
    unsigned char buffer[154];
    // Both outputs start at 7, a value the probe never returns here, so one it forgot to set makes
    // the test fail.
    uint32_t outdated = 7, writable = 7;
    EXPECT_EQ(FSProbeHeader(buffer, &spec, &params, &outdated, &writable), c.status);
    EXPECT_EQ(outdated, c.outdated);
    // This holds for refused rows too: writable follows from access to the file, not from the
    // verdict on its header.
    EXPECT_EQ(writable, 1u);
    if (c.status == FSE_OK) {
        EXPECT_NE(spec.fileId, 0u) << "a successful probe leaves the file open";
        // For a foreign row the words are therefore still swapped, version 0x0209 reading as
        // 0x0902, and whoever uses the buffer has to convert it.
        EXPECT_EQ(0, std::memcmp(buffer, stored.data(), 154)) << "the buffer is as stored";
        FSVM()->Close(&spec);
    } else {
        EXPECT_EQ(spec.fileId, 0u) << "a failed probe closes the file";
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, ProbeTest, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A major-0 header says which application wrote it through its layout variant (byte 12, and
// for variant 5 the word at 14): an older application's file is outdated, never "newer".
TEST(ProbeFile, MajorZeroFileIsJudgedByTheApplicationThatWroteIt) {
    // Only a greater major part makes the file newer. Variant 5 with a zero word at 14 counts as
    // 0x0301, which a 0x0300 caller still accepts, while the same variant with 1 there is 0x0300
    // and too new for a 0x0200 caller.
    struct Case {
        const char* name;
        uint8_t variant;
        uint16_t word14;
        uint16_t callerApp;
        FSStatus status;
    } cases[] = {
        {"variant 3 is application 2", 3, 0, 0x0200, FSE_OK},
        {"variant 3 for application 3", 3, 0, 0x0300, FSE_OK},
        {"variant 5 with its mark is application 3.0", 5, 1, 0x0200, FSE_NEWER},
        {"variant 5 for application 3", 5, 0, 0x0300, FSE_OK},
        {"unknown variant counts as newest", 4, 0, 0x0200, FSE_NEWER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        const std::string path = dir.File("doc");
        // HeaderWith uses only the signature, version and two file words of this row; the other
        // values are fillers. The variant bytes must be set after it, because it starts from a
        // fresh header image.
        Bytes h = HeaderWith({"old", 0x99FF, 0x0005, 0, 0, 0, c.callerApp, 0, FSE_OK, 1});
        h[12] = c.variant;
        h[13] = 0;
        vt::Put16(h, 14, c.word14);
        vt::WriteFile(path, h);
        VMFileSpec spec = vt::Spec(path);
        FSFileParams params = vt::Params(0, c.callerApp);
        unsigned char buffer[154];
        uint32_t outdated = 7, writable = 7;
        EXPECT_EQ(FSProbeHeader(buffer, &spec, &params, &outdated, &writable), c.status);
        // Major 0 is outdated whatever the verdict on the application, so the refused rows expect
        // 1 as well.
        EXPECT_EQ(outdated, 1u);
        if (spec.fileId != 0) FSVM()->Close(&spec);
    }
}

TEST(ProbeFile, RefusesWhatIsNoDocument) {
    vt::TempDir dir;
    // Type 0 and application 0 accept any document, so each refusal below comes from the file
    // itself and not from a mismatch with the caller.
    FSFileParams params = vt::Params(0, 0);
    // 100 bytes end inside the 154-byte header, which is reported as no document; a file without a
    // single byte gives the platform's VME_SHORT instead.
    vt::WriteFile(dir.File("short"), Bytes(100, 0xAB));
    vt::WriteFile(dir.File("zeros"), Bytes(154, 0));
    vt::WriteFile(dir.File("empty"), Bytes());
    mkdir(dir.File("folder").c_str(), 0700);
    // A plain blocking open of a FIFO for reading waits for a writer, so a probe that did not look
    // at the kind of file first could hang here instead of failing.
    mkfifo(dir.File("fifo").c_str(), 0600);
    // A header of zeros reads as format major 0, so it counts as outdated before it fails.
    const struct {
        std::string path;
        FSStatus status;
        uint32_t outdated;
    } cases[] = {
        {dir.File("short"), FSE_NOTDOC, 0},   {dir.File("zeros"), FSE_NOTDOC, 1},
        {dir.File("empty"), VME_SHORT, 0},    {dir.File("folder"), VME_NOTFILE, 0},
        {dir.File("fifo"), VME_NOTFILE, 0},   {dir.File("missing"), VME_NOTFOUND, 0},
    };
    for (const auto& c : cases) {
        VMFileSpec spec = vt::Spec(c.path);
        unsigned char buffer[154];
        uint32_t outdated = 7, writable = 7;
        EXPECT_EQ(FSProbeHeader(buffer, &spec, &params, &outdated, &writable), c.status)
            << c.path;
        EXPECT_EQ(spec.fileId, 0u) << c.path;
        // The flag must be written even when the file could not be opened: it comes back as 0, not
        // as the 7 it started with.
        EXPECT_EQ(outdated, c.outdated) << c.path;
    }
}

TEST(ProbeFile, ReadOnlyFileIsAcceptedNotWritable) {
    vt::TempDir dir;
    const std::string path = dir.File("doc");
    vt::WriteFile(path, vt::NewHeaderImage(kType, 0x0200));
    // The guard comes after the file is written, and as a later local than dir it is destroyed
    // before the directory is.
    vt::ReadOnlyFiles readOnly;
    VMFileSpec spec = vt::Spec(path);
    FSFileParams params = vt::Params(kType, 0x0200);
    unsigned char buffer[154];
    uint32_t outdated = 7, writable = 7;
    ASSERT_EQ(FSProbeHeader(buffer, &spec, &params, &outdated, &writable), FSE_OK);
    EXPECT_EQ(writable, 0u);
    FSVM()->Close(&spec);
}

// A session record on an open scratch file, freed with the file closed.
struct HeaderFixture {
    // Members are initialised in the order of declaration: path is built from dir and spec from
    // path, so these three cannot be reordered.
    vt::TempDir dir;
    std::string path = dir.File("doc");
    VMFileSpec spec = vt::Spec(path);
    FSSession* s = nullptr;
    HeaderFixture() {
        EXPECT_EQ(FSNewHeader(&s), FSE_OK);
        EXPECT_EQ(FSVM()->Create(&spec), FSE_OK);
        EXPECT_EQ(FSVM()->SetLength(&spec, 192), FSE_OK);
        // The record points into the fixture itself, so a HeaderFixture must stay where it was
        // built and not be copied.
        s->fileSpec = &spec;
    }
    ~HeaderFixture() {
        FSVM()->Close(&spec);
        FSPoolFreeSession(s);
    }
};

TEST(WriteHeader, ImageMatchesTheFieldTable) {
    HeaderFixture f;
    FSSession* s = f.s;
    s->fileType = kType;
    s->appVersion = 0x0203;
    // Of these bits only 0x0100 may reach the file; the write has to strip the five named flags
    // from the stored word and from the record.
    s->flags = FSS_CLOSED | FSS_FATAL | FSS_DISKFULL | FSS_DIRTIED | FSS_APPDIRTY | 0x0100;
    s->classCount = 6;
    s->classDirOffset = 192;
    // diskCount, filePos and slot get different values, so fields exchanged or stored at a wrong
    // offset show up in the comparison.
    s->currentRoot = FSPageRef{0, 0, 3, 0x1000, 0xFFFF};
    s->rootTable = 0;
    s->memBudget = 0x12345678;

    ASSERT_EQ(FSWriteHeader(s), FSE_OK);
    EXPECT_EQ(s->flags, 0x0100) << "run-time flags cleared in memory too";

    // Starting from a complete image means that bytes the test does not set are compared too, not
    // only the fields patched below.
    Bytes want = vt::NewHeaderImage(kType, 0x0203);
    vt::Put16(want, 8, 0x0100);
    want[42] = 6;
    vt::Put32(want, 86, 192);
    vt::Put16(want, 66, 3);       // currentRoot.diskCount
    vt::Put32(want, 68, 0x1000);  // currentRoot.filePos
    vt::Put16(want, 72, 0xFFFF);  // currentRoot.slot
    vt::Put32(want, 148, 0x12345678);
    Bytes got = vt::ReadFile(f.path);
    // The fixture made the file 192 bytes long, so what follows the 154-byte header is cut off
    // before comparing.
    got.resize(154);
    EXPECT_EQ(got, want);
}

TEST(WriteHeader, FailedWriteReportsStatus) {
    HeaderFixture f;
    // This spec names the same file but was never opened. The fixture still closes its own spec,
    // since only the record's pointer is changed.
    VMFileSpec closed = vt::Spec(f.path);
    f.s->fileSpec = &closed;
    EXPECT_EQ(FSWriteHeader(f.s), VME_NOTOPEN);
}

TEST(NewHeader, ReservedClassesAndDefaults) {
    FSSession* s = nullptr;
    ASSERT_EQ(FSNewHeader(&s), FSE_OK);
    EXPECT_EQ(s->signature, 0x99FF);
    EXPECT_EQ(s->states, ST_WORKING);
    EXPECT_EQ(s->maxChunk, 0xF000);
    EXPECT_EQ(s->rootTable, 0);
    EXPECT_EQ(s->fileSpec, nullptr);
    FSPoolFreeSession(s);
    EXPECT_EQ(s->signature, 0) << "a freed record reads as dead";

    FSClassEntry dir[4];
    FSInitClassDir(dir);
    const FSClassEntry want[4] = {{0x38, 5, 8, 16, 256, 0, 1},
                                  {0x38, 5, 8, 10, 0, 0, 1},
                                  {0x38, 5, 8, 0, 0, 0, 1},
                                  {0x38, 5, 8, 0, 0, 0, 1}};
    EXPECT_EQ(0, std::memcmp(dir, want, sizeof want));
}

TEST(Revision, StampInLibraryData) {
    EXPECT_EQ(FSRevision(), 0x0209FFFFu);
    const Bytes lib = vt::ReadFile(std::string(VEDIZ_LIB_DIR) + "/libvediz32.so");
    // The four bytes between the marks are 0x0209FFFF in little-endian order, the same value that
    // FSRevision returns.
    const unsigned char stamp[12] = {'@', '$', '#', '(', 0xFF, 0xFF, 0x09, 0x02, ')', '#', '$', '@'};
    const auto at = std::search(lib.begin(), lib.end(), stamp, stamp + 12);
    EXPECT_NE(at, lib.end()) << "the stamp is in the shared object";
}

TEST(SyncClasses, TakesPageSizesKeepsLayoutAndRidCounters) {
    HeaderFixture f;
    FSSession* s = f.s;
    FSClassEntry dir[6];
    FSInitClassDir(dir);
    dir[4] = FSClassEntry{0, 5, 8, 32, 100, 4, 77};
    dir[5] = FSClassEntry{FSC_RIDS, 5, 8, 8, 50, 0, 9};
    s->classDir = dir;
    s->classCount = 6;
    s->classDirOffset = 64;
    // A marker where the directory lies in the file: syncing never writes there.
    ASSERT_EQ(FSVM()->Write(&f.spec, 64, 14, Bytes(14, 0xEE).data()), FSE_OK);

    FSFileParams params = vt::Params(kType, 0x0200);
    FSClassEntry caller[2] = {dir[4], dir[5]};
    params.classes = caller;
    // The session has 6 classes, 4 of them the library's, so a caller must describe exactly 2. The
    // array holds only two entries, so a count of 3 has to be refused before a third is read.
    params.classCount = 3;
    EXPECT_EQ(FSSyncClasses(s, &params), FSE_CLASSCOUNT);
    params.classCount = 2;

    // A class whose stored pages would be read with another layout: refused, nothing taken,
    // not even the acceptable change of the class before it.
    const FSClassEntry before[2] = {dir[4], dir[5]};
    caller[0].pageCapacity = 200;
    // Each entry breaks one rule: a record size of 12 instead of 8, the RID flag dropped, page
    // references added, and a reserved flag set. The capacity of 200 in caller[0] stays in place,
    // so a sync that stored classes while still checking them would change dir[4].
    for (const FSClassEntry& bad : {FSClassEntry{FSC_RIDS, 5, 8, 12, 50, 0, 1},
                                    FSClassEntry{0, 5, 8, 8, 50, 0, 1},
                                    FSClassEntry{FSC_RIDS | FSC_PAGEREFS, 5, 8, 8, 50, 0, 1},
                                    FSClassEntry{FSC_RIDS | FSC_RESERVED, 5, 8, 8, 50, 0, 1}}) {
        caller[1] = bad;
        EXPECT_EQ(FSSyncClasses(s, &params), FSE_BADCLASS);
        EXPECT_EQ(0, std::memcmp(dir + 4, before, sizeof before));
    }

    // Everything that may change does so here, while the record size and FSC_RIDS stay. The
    // caller's RID counter of 1 must be ignored, since taking it would move the file's counter
    // back from 9.
    caller[1] = FSClassEntry{FSC_RIDS | FSC_SWAPWALK, 3, 10, 8, 60, 7, 1};
    ASSERT_EQ(FSSyncClasses(s, &params), FSE_OK);
    EXPECT_EQ(dir[4].pageCapacity, 200);
    EXPECT_EQ(dir[5].classFlags, FSC_RIDS | FSC_SWAPWALK);
    EXPECT_EQ(dir[5].shrinkShift, 3);
    EXPECT_EQ(dir[5].growShift, 10);
    EXPECT_EQ(dir[5].pageCapacity, 60);
    EXPECT_EQ(dir[5].mergeThreshold, 7);
    EXPECT_EQ(dir[5].nextRid, 9u) << "the file's RID counter stays";
    EXPECT_EQ(vt::ReadFile(f.path)[64], 0xEE) << "the directory is written by commit and save";
}

}  // namespace
