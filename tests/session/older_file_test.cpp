// Files of format major 0, built byte by byte from their layout: open rebuilds them into a new
// working file with every record equal to the source, and never changes the caller's file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/imports.h"
#include "base/record_pool.h"
#include "base/records.h"
#include "support/older_files.h"
#include "support/test_files.h"
#include "zovir32/vm_fault.h"

namespace {

using Tables = std::vector<vt::Bytes>;

// Both numbers index the class directory: the two classes that Shape defines are read back at
// classDir[4] and classDir[5], while a table of class 2 counts as one of a library class and is
// refused. Reordering Shape's classes means changing these too.
constexpr uint8_t kPlain = 4;  // 16-byte records, 32 to a page
constexpr uint8_t kRids = 5;   // 12-byte records ending with a RID

// Fills n records with a pattern that shows a moved or mixed-up block. The i / 251 term breaks the
// repeat that i * 7 alone would have every 256 bytes: with seed 1, byte 0 is 31 and byte 256 is 31
// + 1792 + 1, which is 32 after the cut to eight bits. With n of 0 the result is empty, which Many
// relies on for its tables without records.
vt::Bytes Records(uint32_t n, uint16_t size, uint32_t seed) {
    vt::Bytes r(size_t{n} * size);
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(seed * 31 + i * 7 + i / 251);
    return r;
}

// Every test gets its own instance and so its own folder. The tests write an old file to doc, open
// it and compare three things: the records read through the session, the bytes of doc, and the
// names left in the folder.
class OlderFiles : public ::testing::Test {
protected:
    // Must stay the first member: the initialisers of doc and params both call dir.File, and
    // members are initialised in the order of declaration.
    vt::TempDir dir;
    std::string doc = dir.File("old");
    FSFileParams params = MakeParams();

    FSFileParams MakeParams() {
        FSFileParams p = vt::Params(0, 0);
        // Working files go into the same folder as the document, so that Strays sees one that an
        // open or close left behind.
        p.workSpec = vt::Spec(dir.File("w"));
        return p;
    }

    static vt::OldFile Shape() {
        vt::OldFile f;
        // The last number of a class is its RID counter. 1000 and 77 differ so that the rebuild
        // test can tell whether the counters reached the right classes.
        f.classes = vt::OldClasses({{0, 5, 8, 16, 32, 8, 1000}, {1, 5, 8, 12, 0, 0, 77}});
        return f;
    }

    // Several tables: one indexed over 100 blocks, one of RIDs, a free slot, a page of 61440
    // bytes, and 300 more small ones so that the master index has two groups.
    static vt::OldFile Many(Tables* expected) {
        vt::OldFile f = Shape();
        // Appends a table and its expected records together, which keeps the index in expected
        // equal to the TID. Blocks are joined in order because a reader sees one run of records. A
        // free slot still takes an empty entry, matching what Snapshot gives for it; without that,
        // later tables would be compared with the wrong neighbour.
        auto add = [&](vt::OldTable t) {
            vt::Bytes all;
            for (const auto& b : t.blocks) all.insert(all.end(), b.records.begin(), b.records.end());
            expected->push_back(t.freeSlot ? vt::Bytes{} : all);
            f.tables.push_back(t);
        };
        // The two leading flags of a table are free slot and indexed, in that order.
        vt::OldTable indexed{false, true, kPlain, {}};
        // The block number is the seed, so blocks start with different bytes (0, 31, 62 and so on)
        // and two of them in the wrong order make the comparison fail. Together they hold 3200
        // records.
        for (uint32_t i = 0; i < 100; ++i) indexed.blocks.push_back({Records(32, 16, i)});
        add(indexed);
        add({false, false, kRids, {{Records(500, 12, 7)}}});
        add({true, false, 0, {}});
        // 3840 records of 16 bytes are exactly 61440 bytes, the largest page that open accepts;
        // ShapesAndDamage has one record more, 3841, refused.
        add({false, false, kPlain, {{Records(3840, 16, 9)}}});
        // With i % 5 records a table holds none to four, and every third one is indexed. When i is
        // a multiple of 15 both meet: an indexed table whose single block is empty. These bring
        // the total to 304 tables.
        for (uint32_t i = 0; i < 300; ++i)
            add({false, i % 3 == 0, kPlain, {{Records(i % 5, 16, i)}}});
        return f;
    }

    // Reads the tables in TID order into out and leaves the session open, so callers can go on to
    // save or close it. If a check-out fails, its status is returned and out holds only the tables
    // before it.
    FSStatus Snapshot(FSSession* s, Tables* out) {
        out->clear();
        for (uint16_t tid = 0; tid < FSTableCount(s); ++tid) {
            uint8_t cls = 0;
            // A slot without a class is a free one. It gets an empty entry so that the positions
            // in out remain TIDs.
            if (FSTableClass(s, tid, &cls) != FSE_OK) {
                out->emplace_back();
                continue;
            }
            FSLock* l = nullptr;
            const FSStatus st = FSCheckOut(s, tid, 0, &l);
            if (st != FSE_OK) return st;
            // The size follows from the two classes of Shape: anything that is not kRids is taken
            // as 16 bytes, so a further class needs its size added here.
            vt::Bytes records(size_t{FSTableSize(l)} * (cls == kRids ? 12 : 16));
            if (!records.empty()) {
                // EXPECT, since gtest's ASSERT macros return without a value and do not compile in
                // a function that returns a status.
                EXPECT_EQ(FSFillPtr(l, 0, FSTableSize(l), records.data()), FSE_OK);
            }
            FSCheckIn(l);
            out->push_back(records);
        }
        return FSE_OK;
    }

    // Lists names without their folder, so a caller that deletes them has to go through dir.File.
    // Files saved by a test count as well, which is why the rebuild test removes its named file
    // before checking.
    std::vector<std::string> Strays() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path() != doc) out.push_back(e.path().filename());
        return out;
    }
};

TEST_F(OlderFiles, RebuiltWithEveryRecordEqualToTheSource) {
    Tables expected;
    const vt::OldFile shape = Many(&expected);
    // The variant byte and the flag together decide the reported application version: variant 5
    // gives 0x0300 with the flag set and 0x0301 without it, and variant 3 gives 0x0200.
    const struct {
        uint8_t variant;
        uint16_t flag;
        uint16_t appVersion;
    } variants[] = {{3, 0, 0x0200}, {5, 1, 0x0300}, {5, 0, 0x0301}};
    for (const auto& v : variants) {
        vt::OldFile f = shape;
        f.variant = v.variant;
        f.appFlag = v.flag;
        const vt::Bytes old = vt::BuildOldFile(f);
        // Mode and copy must make no difference here: an older file is rebuilt into a working file
        // even when the caller asks for neither a copy nor read-only use.
        for (uint32_t mode : {0u, 1u}) {
            for (uint32_t useCopy : {0u, 1u}) {
                SCOPED_TRACE(testing::Message() << "variant " << int{v.variant} << "/" << v.flag
                                                << ", mode " << mode << ", copy " << useCopy);
                vt::WriteFile(doc, old);
                const VMFileSpec spec = vt::Spec(doc);
                FSSession* s = nullptr;
                ASSERT_EQ(FSFileOpen(&spec, mode, useCopy, &params, &s, nullptr), FSE_OK);
                EXPECT_EQ(FSError(s), FSE_OK);
                EXPECT_EQ(FSAppVersion(s), v.appVersion);
                EXPECT_EQ(FSVersion(s), 0x0201);
                const std::string work = FSFileSpec(s)->path;
                // rfind with position 0 matches only at the start, so this checks that the
                // session's path begins with the work prefix.
                EXPECT_EQ(work.rfind(dir.File("w"), 0), 0u) << work;
                EXPECT_EQ(vt::ReadFile(doc), old) << "the caller's file is only read";
                // RID counters come from the old header.
                const FSSession* rec = FSSessionOf(s);
                // The braces pass a copy of the field, where EXPECT_EQ would otherwise bind a
                // reference to it, and they stop compiling if the field becomes wider than the
                // type named.
                EXPECT_EQ(uint16_t{rec->fileType}, 0x5158);
                EXPECT_EQ(uint32_t{rec->classDir[kPlain].nextRid}, 1000u);
                EXPECT_EQ(uint32_t{rec->classDir[kRids].nextRid}, 77u);
                EXPECT_EQ(uint8_t{rec->savedRoot.pageClass}, FS_CLASS_INDEX);
                // The 304 tables of Many need two groups in the master index; with fewer tables
                // this count could drop and the indexed master table would go untested.
                EXPECT_EQ(uint16_t{rec->savedRoot.diskCount}, 2);
                Tables got;
                ASSERT_EQ(Snapshot(s, &got), FSE_OK);
                EXPECT_EQ(got, expected);
                // The rebuilt file is the session's to save under a name of the caller's.
                const VMFileSpec named = vt::Spec(dir.File("named"));
                ASSERT_EQ(FSSaveAs(s, &named), FSE_OK);
                // The saved file has to outlive this close, since the next open reads it in place
                // and must find the same records.
                FSFileClose(s, 0);
                ASSERT_EQ(FSFileOpen(&named, 0, 0, &params, &s, nullptr), FSE_OK);
                ASSERT_EQ(Snapshot(s, &got), FSE_OK);
                EXPECT_EQ(got, expected);
                // Closing with 1 keeps the file, so the test deletes it itself before looking for
                // strays.
                FSFileClose(s, 1);
                std::filesystem::remove(named.path);
                EXPECT_TRUE(Strays().empty());
            }
        }
    }
}

// What open gives for old files of every shape that matters; the caller's file never changes and
// nothing is left behind.
TEST_F(OlderFiles, ShapesAndDamage) {
    using Change = void (*)(vt::OldFile&);
    using Damage = void (*)(vt::Bytes&, const vt::OldLayout&);
    // A case can alter the file at two stages: change edits the model before the bytes are built,
    // so offsets and counts stay consistent, while damage overwrites built bytes at places taken
    // from the layout. Either may be null. The fields left and sizes matter only when the open
    // succeeds.
    const struct Case {
        const char* what;
        Change change;
        Damage damage;
        FSStatus expected;
        FSStatus left;              // FSError after a successful open
        std::vector<size_t> sizes;  // records per table after it
    } cases[] = {
        {"no tables", nullptr, nullptr, FSE_OK, FSE_OK, {}},
        {"a table of another class's block",
         [](vt::OldFile& f) { f.tables[0].blocks[0].kind = kRids; }, nullptr, FSE_OK,
         FSE_TABLESLOST, {0, 5}},
        {"an index of another kind", [](vt::OldFile& f) { f.tables[1].indexKind = kPlain; },
         nullptr, FSE_OK, FSE_TABLESLOST, {5, 0}},
        {"one data block of another class",
         [](vt::OldFile& f) { f.tables[1].blocks[1].kind = kRids; }, nullptr, FSE_OK,
         FSE_TABLESLOST, {5, 2}},
        {"an unknown variant", [](vt::OldFile& f) { f.variant = 4; }, nullptr, FSE_NEWER, 0, {}},
        {"33 classes",
         [](vt::OldFile& f) { f.classes.resize(33, vt::OldClass{0, 5, 8, 8, 0, 0, 1}); }, nullptr,
         FSE_NOTDOC, 0, {}},
        {"3 classes", [](vt::OldFile& f) { f.classes.resize(3); f.tables.clear(); }, nullptr,
         FSE_NOTDOC, 0, {}},
        {"a table of a library class", [](vt::OldFile& f) { f.tables[0].cls = 2; }, nullptr,
         FSE_NOTDOC, 0, {}},
        {"a table of a class beyond the table", [](vt::OldFile& f) { f.tables[0].cls = 9; },
         nullptr, FSE_NOTDOC, 0, {}},
        {"a page larger than the largest page",
         [](vt::OldFile& f) { f.tables[0].blocks[0].records = Records(3841, 16, 1); }, nullptr,
         FSE_NOTDOC, 0, {}},
        {"a directory entry beyond the directory", nullptr,
         [](vt::Bytes& b, const vt::OldLayout& l) { vt::Put16(b, l.tableRecords + 4, 999); },
         FSE_NOTDOC, 0, {}},
        {"the table records beyond the directory", nullptr,
         [](vt::Bytes& b, const vt::OldLayout&) { vt::Put16(b, 260, 999); }, FSE_NOTDOC, 0, {}},
        {"a block beyond the file", nullptr,
         [](vt::Bytes& b, const vt::OldLayout& l) {
             // The field at +18 of a 24-byte directory entry is a position in units of 64 bytes,
             // so 0xFFFF points to byte 4194240, far past the end of this small file.
             vt::Put16(b, l.directory + 24 * l.entryOf[0] + 18, 0xFFFF);
         },
         FSE_NOTDOC, 0, {}},
        {"a count beyond the file", nullptr,
         [](vt::Bytes& b, const vt::OldLayout& l) {
             // The field at +16 is the entry's count. Table 1 is indexed, so its directory entry
             // describes the index and not a block of records.
             vt::Put16(b, l.directory + 24 * l.entryOf[1] + 16, 0xFFFF);
         },
         FSE_NOTDOC, 0, {}},
        {"an index entry beyond the directory", nullptr,
         [](vt::Bytes& b, const vt::OldLayout& l) {
             // The stored position is shifted by 6 to get a byte offset, for example 10 becomes
             // 640. The first two bytes found there are the directory entry number of the table's
             // first data block.
             const size_t index = size_t{vt::Get16(b, l.directory + 24 * l.entryOf[1] + 18)} << 6;
             vt::Put16(b, index, 999);
         },
         FSE_NOTDOC, 0, {}},
        {"a class table beyond the file", nullptr,
         [](vt::Bytes& b, const vt::OldLayout&) { vt::Put16(b, 50, 0xFFF0); }, FSE_NOTDOC, 0, {}},
        {"a block shift that takes everything past the file", nullptr,
         [](vt::Bytes& b, const vt::OldLayout&) { b[44] = 40; }, FSE_NOTDOC, 0, {}},
    };
    // Unless a case changes them, table 0 has one block of 5 records and table 1 an index over
    // blocks of 2 and 3. Expected sizes such as {5, 2} follow from that: the second block of table
    // 1 is dropped and the rest is kept.
    for (const Case& c : cases) {
        for (uint32_t useCopy : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << c.what << ", copy " << useCopy);
            vt::OldFile f = Shape();
            // The text of the case is compared here, so rewording "no tables" in the list would
            // give that case two tables and fail it.
            if (std::string(c.what) != "no tables") {
                f.tables.push_back({false, false, kPlain, {{Records(5, 16, 1)}}});
                f.tables.push_back({false, true, kPlain,
                                    {{Records(2, 16, 2)}, {Records(3, 16, 3)}}});
            }
            if (c.change) c.change(f);
            vt::OldLayout layout;
            vt::Bytes old = vt::BuildOldFile(f, &layout);
            if (c.damage) c.damage(old, layout);
            vt::WriteFile(doc, old);
            const VMFileSpec spec = vt::Spec(doc);
            FSSession* s = nullptr;
            ASSERT_EQ(FSFileOpen(&spec, 1, useCopy, &params, &s, nullptr), c.expected);
            // s starts as null, and a refused open is expected to leave it so; only the cases that
            // open go on to the record counts.
            if (s) {
                EXPECT_EQ(FSError(s), c.left);
                Tables got;
                ASSERT_EQ(Snapshot(s, &got), FSE_OK);
                std::vector<size_t> sizes;
                // Dividing by 16 gives a record count because the tables that open in these cases
                // are of class kPlain.
                for (const auto& t : got) sizes.push_back(t.size() / 16);
                EXPECT_EQ(sizes, c.sizes);
                if (c.sizes.empty()) {
                    EXPECT_EQ(uint16_t{FSSessionOf(s)->savedRoot.diskCount}, 0);
                }
                FSFileClose(s, 0);
            }
            // The comparison is with the bytes after the damage, so an open that repaired the
            // caller's file would fail as well.
            EXPECT_EQ(vt::ReadFile(doc), old);
            EXPECT_TRUE(Strays().empty());
        }
    }
}

// A fault at any call of the platform: the open fails or goes through with every record; the
// caller's file is never changed and no working file is left.
TEST_F(OlderFiles, FaultAtEveryCall) {
    // The expected records are built from the same blocks that go into the file. There is no free
    // slot here, so joining the blocks is enough.
    Tables expected;
    vt::OldFile f = Shape();
    f.tables.push_back({false, true, kPlain, {{Records(32, 16, 1)}, {Records(20, 16, 2)}}});
    f.tables.push_back({false, false, kRids, {{Records(50, 12, 3)}}});
    f.tables.push_back({false, false, kPlain, {{Records(3000, 16, 4)}}});  // beyond 256 bytes
    for (const auto& t : f.tables) {
        vt::Bytes all;
        for (const auto& b : t.blocks) all.insert(all.end(), b.records.begin(), b.records.end());
        expected.push_back(all);
    }
    const vt::Bytes old = vt::BuildOldFile(f);
    // No file copy: an older file is rebuilt into a new file from what is read of it.
    const VMFaultKind kinds[] = {VMF_READ,  VMF_WRITE, VMF_FLUSH, VMF_SETLENGTH,
                                 VMF_ALLOC, VMF_OPEN,  VMF_CREATE};
    // For each kind of call, n moves the fault one call further until an open finishes without
    // reaching it. If an open made three reads, n of 1 to 3 would fail one read each, n of 4 would
    // fire nothing, and the loop would end with faults at 3.
    for (VMFaultKind kind : kinds) {
        bool ran = false;
        uint32_t faults = 0;
        for (uint32_t n = 1; !ran; ++n) {
            // Stops the test if the fault still fires after hundreds of calls, which would
            // otherwise loop forever.
            ASSERT_LT(n, 500u) << "kind " << kind << ": the open calls it without end";
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", call " << n);
            vt::WriteFile(doc, old);
            const VMFileSpec spec = vt::Spec(doc);
            const VMTable* previous = FSBindImports(VMFaultTable());
            VMFaultReset();
            VMFaultArm(kind, n, VME_IO, 0);
            FSSession* s = nullptr;
            const FSStatus st = FSFileOpen(&spec, 1, 0, &params, &s, nullptr);
            // Nothing fired means that the open made fewer than n calls of this kind, so this run
            // had no fault and has to succeed.
            ran = VMFaultFired(kind) == 0;
            // The previous table is bound again before the session is read and closed, so the
            // fault concerns the open alone.
            FSBindImports(previous);
            VMFaultReset();
            if (ran) {
                EXPECT_EQ(st, FSE_OK);
            } else {
                ++faults;
            }
            // An open may succeed although a call failed, but then it must deliver all records;
            // success with some missing is not accepted.
            if (st == FSE_OK) {
                Tables got;
                ASSERT_EQ(Snapshot(s, &got), FSE_OK);
                EXPECT_EQ(got, expected);
                FSFileClose(s, 0);
            }
            EXPECT_EQ(vt::ReadFile(doc), old);
            EXPECT_TRUE(Strays().empty()) << (Strays().empty() ? "" : Strays()[0]);
        }
        EXPECT_TRUE(ran);
        EXPECT_GT(faults, 0u) << "kind " << kind << " never fired";
    }
}

// The rebuilt file's header is written only after a flush of everything written before it.
struct WriteOrder {
    // The members are static because a VMTable entry is a plain function pointer with no object to
    // carry state. Calls are counted here and then passed on to this table.
    static inline const VMTable* real = nullptr;
    // True while something other than a header has been written since the last flush.
    static inline bool pending = false;
    static inline int headers = 0;
    static inline int early = 0;
    static uint16_t Write(VMFileSpec* s, uint32_t at, uint32_t n, const void* from) {
        // A header is recognised by its place and length: offset 0 and exactly FS_HEADER_BYTES.
        // Other writes set pending, a header does not. For the sequence data, flush, header, data,
        // header the result is headers 2 and early 1, because the second header follows unflushed
        // data.
        if (at == 0 && n == FS_HEADER_BYTES) {
            ++headers;
            if (pending) ++early;
        } else {
            pending = true;
        }
        return real->Write(s, at, n, from);
    }
    static uint16_t Flush(VMFileSpec* s) {
        pending = false;
        return real->Flush(s);
    }
};

TEST_F(OlderFiles, HeaderWrittenAfterEverythingItNamesIsDurable) {
    vt::OldFile f = Shape();
    f.tables.push_back({false, true, kPlain, {{Records(32, 16, 1)}, {Records(20, 16, 2)}}});
    const vt::Bytes old = vt::BuildOldFile(f);
    vt::WriteFile(doc, old);
    // Starts as a copy of the current table so that calls other than Write and Flush go straight
    // through. Both this copy and real are taken before the new table is bound, so that real names
    // the platform and not the wrappers.
    VMTable table = *FSVM();
    WriteOrder::real = FSVM();
    table.Write = WriteOrder::Write;
    table.Flush = WriteOrder::Flush;
    const VMTable* previous = FSBindImports(&table);
    const VMFileSpec spec = vt::Spec(doc);
    FSSession* s = nullptr;
    const FSStatus st = FSFileOpen(&spec, 1, 0, &params, &s, nullptr);
    // Restored before the assertion: table is a local variable, and a failed ASSERT_EQ returns at
    // once, which would leave the library bound to a table that no longer exists.
    FSBindImports(previous);
    ASSERT_EQ(st, FSE_OK);
    FSFileClose(s, 0);
    // Without this lower bound the check on early would also pass if no write had been recognised
    // as a header.
    EXPECT_GE(WriteOrder::headers, 2) << "the rebuild's header and the open's";
    EXPECT_EQ(WriteOrder::early, 0);
}

// Power lost after any write of the rebuild: the caller's file is the same and opens again.
TEST_F(OlderFiles, PowerLossAtEveryWrite) {
    vt::OldFile f = Shape();
    f.tables.push_back({false, true, kPlain, {{Records(32, 16, 1)}, {Records(20, 16, 2)}}});
    f.tables.push_back({false, false, kRids, {{Records(50, 12, 3)}}});
    const vt::Bytes old = vt::BuildOldFile(f);
    bool done = false;
    uint32_t cuts = 0;
    // The cut moves one write further per round until an open completes without meeting it. The
    // limit of 200 only ends a run that never gets there, and the check of done then fails.
    for (uint32_t cut = 1; cut < 200 && !done; ++cut, ++cuts) {
        for (VMLossKeep keep : {VML_KEEP_NONE, VML_KEEP_RANDOM, VML_KEEP_TORN_LAST}) {
            SCOPED_TRACE(testing::Message() << "cut after write " << cut << ", keep " << keep);
            vt::WriteFile(doc, old);
            const VMFileSpec spec = vt::Spec(doc);
            const VMTable* previous = FSBindImports(VMFaultTable());
            VMFaultReset();
            VMFaultTrack(1);
            VMFaultCutWritesAfter(cut);
            FSSession* s = nullptr;
            const FSStatus st = FSFileOpen(&spec, 1, 0, &params, &s, nullptr);
            // Flushes and length changes are looked at as well as writes, so the loop ends only
            // when the cut hindered none of the three.
            done = VMFaultFired(VMF_WRITE) == 0 && VMFaultFired(VMF_FLUSH) == 0 &&
                   VMFaultFired(VMF_SETLENGTH) == 0;
            if (st == FSE_OK) FSFileClose(s, 0);
            ASSERT_EQ(VMFaultPowerLoss(keep, cut), FSE_OK);
            FSBindImports(previous);
            VMFaultReset();
            // A working file may survive the power loss, and this test does not object to it,
            // unlike the fault test. It is removed so that the next round starts with doc alone.
            for (const std::string& stray : Strays()) std::filesystem::remove(dir.File(stray));
            ASSERT_EQ(vt::ReadFile(doc), old);
        }
    }
    EXPECT_TRUE(done);
    // The counter also includes the last round, in which nothing was cut. More than 3 therefore
    // means that at least three cuts really hit the rebuild.
    EXPECT_GT(cuts, 3u);
    FSSession* s = nullptr;
    const VMFileSpec spec = vt::Spec(doc);
    // A last open on the ordinary platform table shows that the file left by the final round can
    // still be rebuilt.
    ASSERT_EQ(FSFileOpen(&spec, 1, 0, &params, &s, nullptr), FSE_OK);
    FSFileClose(s, 0);
}

}  // namespace
