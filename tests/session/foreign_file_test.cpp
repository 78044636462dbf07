// Files written in the other byte order: made by the mirror writer from files of this library,
// they open with every record equal to the source; a refused or failed open leaves the
// caller's file as it was, and a power loss leaves it foreign or converted in full.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/imports.h"
#include "base/record_pool.h"
#include "base/records.h"
#include "support/foreign_files.h"
#include "session/byte_order.h"
#include "support/test_files.h"
#include "zovir32/vm_fault.h"

namespace {

using Tables = std::vector<vt::Bytes>;  // every table's records, by TID

constexpr uint8_t kPlain = 4;   // 16-byte records, 32 to a data page
constexpr uint8_t kRids = 5;    // 12-byte records ending with their RID
constexpr uint8_t kStays = 6;   // 8-byte records the conversion does not walk
constexpr uint32_t kStamp = 1700000000;

uint16_t RecordSize(uint8_t cls) { return cls == kPlain ? 16 : cls == kRids ? 12 : 8; }

struct Swaps {
    static inline int calls = 0;
    static inline FSStatus result = FSE_OK;
    static FSStatus Swap(uint8_t cls, void* page, uint16_t count, uint8_t byteOrder) {
        ++calls;
        EXPECT_EQ(byteOrder, 1);
        EXPECT_NE(cls, kStays);
        vt::Swap32Words(static_cast<uint8_t*>(page), uint32_t{count} * RecordSize(cls));
        return result;
    }
};

void MirrorRecords(uint8_t, uint8_t* records, uint16_t count, uint16_t size) {
    vt::Swap32Words(records, uint32_t{count} * size);
}

class ForeignFiles : public ::testing::Test {
protected:
    vt::TempDir dir;
    FSClassEntry classes[3] = {{FSC_SWAPWALK, 5, 8, 16, 32, 8, 1},
                               {FSC_SWAPWALK | FSC_RIDS, 5, 8, 12, 0, 0, 1},
                               {0, 5, 8, 8, 0, 0, 1}};
    FSFileParams params = MakeParams();
    vt::Bytes native;   // closed, with a saved state and a later commit
    vt::Bytes foreign;  // its mirror
    Tables saved;       // the saved state's records, as this library reads them
    std::string doc = dir.File("doc");

    FSFileParams MakeParams() {
        FSFileParams p = vt::Params(0x4142, 0x0100);
        p.classCount = 3;
        p.classes = classes;
        p.workSpec = vt::Spec(dir.File("w"));
        p.recordSwapper = Swaps::Swap;
        return p;
    }

    void SetUp() override {
        Swaps::calls = 0;
        Swaps::result = FSE_OK;
    }

    static void Add(FSSession* s, uint16_t tid, uint8_t cls, uint32_t n, uint32_t seed) {
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
        std::vector<uint32_t> words(n * RecordSize(cls) / 4);
        for (size_t i = 0; i < words.size(); ++i) words[i] = seed * 0x01000193u + uint32_t(i) * 0x9E3779B9u;
        if (cls != kRids) {
            ASSERT_EQ(FSIAddPtr(l, FS_END_POS, n, 0, words.data()), FSE_OK);
        } else {
            // The library writes each record's RID; the rest is the caller's.
            for (uint32_t i = 0; i < n; ++i) {
                void* rec = nullptr;
                ASSERT_EQ(FSIAddLock(l, FS_END_POS, 1, 0, &rec), FSE_OK);
                std::memcpy(rec, words.data() + 3 * i, 8);
                FSDirtyRec(l);
                FSUnlock(l);
            }
        }
        FSCheckIn(l);
    }

    // A document of several tables, one spread over an index of 94 pages, one of RIDs, one of
    // a class the conversion leaves alone, and enough tables in all for the master table to
    // need an index of its own. big = false makes the same shape with few records.
    void Build(bool big) {
        FSSession* s = nullptr;
        ASSERT_EQ(FSCreate(&params, &s), FSE_OK);
        const struct {
            uint8_t cls;
            uint32_t n;
        } tables[] = {{kPlain, big ? 3000u : 100u}, {kRids, big ? 700u : 30u}, {kPlain, 7}, {kStays, 40}};
        uint32_t seed = 1;
        for (const auto& t : tables) {
            uint16_t tid = 0;
            ASSERT_EQ(FSMakeTable(s, t.cls, &tid), FSE_OK);
            Add(s, tid, t.cls, t.n, seed++);
        }
        for (int i = 0; i < 260; ++i) {
            uint16_t tid = 0;
            ASSERT_EQ(FSMakeTable(s, i % 2 ? kPlain : kRids, &tid), FSE_OK);
            if (i % 50 == 0) Add(s, tid, i % 2 ? kPlain : kRids, 3, seed++);
        }
        ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        Add(s, 0, kPlain, 100, 99);
        Add(s, 1, kRids, 5, 98);
        ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
        const std::string path = FSFileSpec(s)->path;
        FSFileClose(s, 1);
        native = vt::ReadFile(path);
        std::filesystem::remove(path);
        foreign = vt::ForeignMirror(native, MirrorRecords);
        vt::WriteFile(doc, native);
        ASSERT_EQ(Snapshot(doc, 1, 1, &saved), FSE_OK);
        // The class the conversion does not walk keeps the other byte order.
        for (size_t tid = 0; tid < saved.size(); ++tid)
            if (TableClass(tid) == kStays)
                vt::Swap32Words(saved[tid].data(), static_cast<uint32_t>(saved[tid].size()));
        std::filesystem::remove(doc);
    }

    uint8_t TableClass(size_t tid) const { return tid == 3 ? kStays : 0; }

    // Opens path and reads every table; closes keeping the file (a copy is deleted).
    FSStatus Snapshot(const std::string& path, uint32_t mode, uint32_t useCopy, Tables* out,
                      const FSFileParams* with = nullptr) {
        const VMFileSpec spec = vt::Spec(path);
        FSSession* s = nullptr;
        out->clear();
        const FSStatus st = FSFileOpen(&spec, mode, useCopy, with ? with : &params, &s, nullptr);
        if (st != FSE_OK) return st;
        for (uint16_t tid = 0; tid < FSTableCount(s); ++tid) {
            FSLock* l = nullptr;
            uint8_t cls = 0;
            if (FSTableClass(s, tid, &cls) != FSE_OK) {  // a free slot
                out->emplace_back();
                continue;
            }
            EXPECT_EQ(FSCheckOut(s, tid, 0, &l), FSE_OK);
            vt::Bytes records(size_t{FSTableSize(l)} * RecordSize(cls));
            if (!records.empty()) {
                EXPECT_EQ(FSFillPtr(l, 0, FSTableSize(l), records.data()), FSE_OK);
            }
            FSCheckIn(l);
            out->push_back(records);
        }
        FSFileClose(s, useCopy ? 0 : 1);
        return FSE_OK;
    }

    // Names in the folder other than the document and the work-file prefix's files.
    std::vector<std::string> Strays() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename() != "doc") out.push_back(e.path().filename());
        return out;
    }

    // The file offset of the descriptor of tid in a native file.
    static size_t Descriptor(const vt::Bytes& file, uint16_t tid) {
        const uint32_t index = vt::Get32(file, 44 + 4);
        uint32_t first = 0;
        for (uint16_t i = 0; i < vt::Get16(file, 44 + 2); ++i) {
            const uint16_t n = vt::Get16(file, index + 10 * i + 2);
            if (tid < first + n) return vt::Get32(file, index + 10 * i + 4) + 16 * (tid - first);
            first += n;
        }
        return 0;
    }
};

TEST_F(ForeignFiles, OpenWithEveryRecordEqualToTheSource) {
    Build(true);
    ASSERT_EQ(vt::Get16(native, 44), 0x0100) << "the master table is indexed";
    ASSERT_EQ(vt::Get16(foreign, 6), 0xFF99);
    for (uint32_t mode : {0u, 1u}) {
        for (uint32_t useCopy : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", copy " << useCopy);
            vt::WriteFile(doc, foreign);
            const VMFileSpec spec = vt::Spec(doc);
            VMRealTable()->SetFileTime(&spec, kStamp);
            Swaps::calls = 0;
            Tables got;
            ASSERT_EQ(Snapshot(doc, mode, useCopy, &got), FSE_OK);
            EXPECT_EQ(got, saved);
            EXPECT_GT(Swaps::calls, 90);
            EXPECT_TRUE(Strays().empty());
            const vt::Bytes after = vt::ReadFile(doc);
            if (useCopy) {
                EXPECT_EQ(after, foreign) << "a caller who asked for a copy keeps the file";
                continue;
            }
            // Converted in place: a file of this byte order with its saved state only, and the
            // caller's stamp.
            EXPECT_EQ(vt::Get16(after, 6), FS_SIGNATURE);
            EXPECT_EQ(after[38], 1);
            EXPECT_EQ(vt::Get16(after, 16) & ST_COMMITTED, 0);
            EXPECT_EQ(vt::Bytes(after.begin() + 54, after.begin() + 64), vt::Bytes(10, 0));
            EXPECT_EQ(vt::Get32(after, 94), kStamp);
            uint32_t stamp = 0;
            ASSERT_EQ(VMRealTable()->GetFileTime(&spec, &stamp), FSE_OK);
            EXPECT_EQ(stamp, kStamp) << "close puts the caller's stamp back";
            FSFileParams plain = params;
            plain.recordSwapper = nullptr;
            Swaps::calls = 0;
            ASSERT_EQ(Snapshot(doc, 0, 0, &got, &plain), FSE_OK);
            EXPECT_EQ(got, saved);
            EXPECT_EQ(Swaps::calls, 0);
        }
    }
}

// A descriptor's flag word as the other machine stores it (big-endian, in use in bit 15, indexed
// in bit 14, bits 2-7 in bits 8-13, the class in the low byte) and as this library reads it.
TEST(DescriptorFlags, AreReLaid) {
    const struct {
        uint16_t foreign;  // the word as the other machine means it
        uint16_t here;
    } cases[] = {
        {0x8105, 0x0505},  // in use, not indexed, 1 in bits 2-7, class 5
        {0xC004, 0x0403},  // in use and indexed, class 4
        {0x3FFF, 0xFFFC},  // every middle bit, class 0xFF, neither flag
        {0x0000, 0x0000},
    };
    for (const auto& c : cases) {
        const uint16_t stored = static_cast<uint16_t>((c.foreign >> 8) | (c.foreign << 8));
        EXPECT_EQ(FSConvertDescFlags(stored), c.here) << std::hex << c.foreign;
    }
}

// A file the process may only read is converted in a working copy and never changes.
TEST_F(ForeignFiles, ReadOnlyFileIsConvertedInACopy) {
    Build(false);
    vt::WriteFile(doc, foreign);
    Tables got;
    {
        vt::ReadOnlyFiles guard;
        const VMFileSpec spec = vt::Spec(doc);
        FSSession* s = nullptr;
        ASSERT_EQ(FSFileOpen(&spec, 1, 0, &params, &s, nullptr), FSE_OK);
        EXPECT_NE(std::string(FSFileSpec(s)->path), doc);
        FSFileClose(s, 0);
    }
    EXPECT_EQ(vt::ReadFile(doc), foreign);
    EXPECT_TRUE(Strays().empty());
    ASSERT_EQ(Snapshot(doc, 1, 1, &got), FSE_OK);
    EXPECT_EQ(got, saved);
}

// Descriptors are re-laid and their lock chains cleared; references lose their flag byte.
TEST_F(ForeignFiles, StoredRecordsOfTheLibraryComeOutAsThisLibraryWritesThem) {
    Build(false);
    vt::WriteFile(doc, foreign);
    Tables got;
    ASSERT_EQ(Snapshot(doc, 1, 0, &got), FSE_OK);
    const vt::Bytes after = vt::ReadFile(doc);
    for (uint16_t tid : {0, 1, 2, 3, 200}) {
        const size_t was = Descriptor(native, tid);
        const size_t now = Descriptor(after, tid);
        ASSERT_NE(was, 0u);
        ASSERT_NE(now, 0u);
        EXPECT_EQ(vt::Get16(after, now + 10), vt::Get16(native, was + 10)) << "TID " << tid;
        EXPECT_EQ(vt::Get32(after, now + 12), 0u) << "TID " << tid;
        EXPECT_EQ(after[now], 0) << "TID " << tid;
        EXPECT_EQ(vt::Get16(after, now + 8), FS_NO_SLOT) << "TID " << tid;
    }
}

// Every refused open, whatever it met, leaves the caller's file byte for byte as it was and no
// other file behind.
TEST_F(ForeignFiles, RefusedOpensLeaveTheFileAsItWas) {
    Build(false);
    const size_t plainDesc = Descriptor(native, 0);
    const uint32_t plainIndex = vt::Get32(native, plainDesc + 4);
    ASSERT_EQ(native[plainDesc + 1], FS_CLASS_INDEX);
    const struct Case {
        const char* what;
        void (*change)(vt::Bytes& nativeFile, size_t desc, uint32_t index);
        FSRecordSwapperFn swapper;
        FSStatus swapResult;
        uint32_t mode;
        FSStatus expected;
    } cases[] = {
        {"no swapper", nullptr, nullptr, FSE_OK, 1, FSE_NOSWAPPER},
        {"the committed state is not converted", nullptr, Swaps::Swap, FSE_OK, 2, FSE_NOCOMMITTED},
        {"a swapper that fails", nullptr, Swaps::Swap, 0x7777, 1, 0x7777},
        {"not closed properly",
         [](vt::Bytes& f, size_t, uint32_t) { f[8] &= static_cast<uint8_t>(~FSS_CLOSED); },
         Swaps::Swap, FSE_OK, 0, FSE_UNCLOSED_BOTH},
        {"foreign and outdated", [](vt::Bytes& f, size_t, uint32_t) { vt::Put16(f, 10, 0x0109); },
         Swaps::Swap, FSE_OK, 1, FSE_FOREIGNOLD},
        {"a page class beyond the directory",
         [](vt::Bytes& f, size_t, uint32_t index) { f[index + 10 + 1] = 7; }, Swaps::Swap,
         FSE_OK, 1, FSE_NOTDOC},
        {"a reference cycle",
         [](vt::Bytes& f, size_t, uint32_t index) {
             f[index + 1] = FS_CLASS_INDEX;
             vt::Put32(f, index + 4, index);
         },
         Swaps::Swap, FSE_OK, 1, FSE_NOTDOC},
        {"a page larger than the largest page",
         [](vt::Bytes& f, size_t, uint32_t index) { vt::Put16(f, index + 2, 0xF000 / 16 + 1); },
         Swaps::Swap, FSE_OK, 1, FSE_NOTDOC},
        {"a page beyond the file",
         [](vt::Bytes& f, size_t, uint32_t index) {
             vt::Put32(f, index + 4, static_cast<uint32_t>(f.size()) - 64);
         },
         Swaps::Swap, FSE_OK, 1, FSE_NOTDOC},
        {"a page over the class directory",
         [](vt::Bytes& f, size_t, uint32_t index) { vt::Put32(f, index + 4, vt::Get32(f, 86)); },
         Swaps::Swap, FSE_OK, 1, FSE_NOTDOC},
        {"a class count below the library's",
         [](vt::Bytes& f, size_t, uint32_t) { f[42] = 3; }, Swaps::Swap, FSE_OK, 1, FSE_NOTDOC},
        {"a library class redefined",
         [](vt::Bytes& f, size_t, uint32_t) { vt::Put16(f, vt::Get32(f, 86) + 14 + 4, 16); },
         Swaps::Swap, FSE_OK, 1, FSE_NOTDOC},
        {"a caller class that claims page references",
         [](vt::Bytes& f, size_t, uint32_t) { f[vt::Get32(f, 86) + 4 * 14] |= FSC_PAGEREFS; },
         Swaps::Swap, FSE_OK, 1, FSE_NOTDOC},
    };
    for (const Case& c : cases) {
        for (uint32_t useCopy : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << c.what << ", copy " << useCopy);
            vt::Bytes source = native;
            if (c.change) c.change(source, plainDesc, plainIndex);
            const vt::Bytes bad = vt::ForeignMirror(source, MirrorRecords);
            vt::WriteFile(doc, bad);
            FSFileParams p = params;
            p.recordSwapper = c.swapper;
            Swaps::result = c.swapResult;
            Tables got;
            EXPECT_EQ(Snapshot(doc, c.mode, useCopy, &got, &p), c.expected);
            EXPECT_EQ(vt::ReadFile(doc), bad);
            EXPECT_TRUE(Strays().empty());
            Swaps::result = FSE_OK;
        }
    }
}

// A fault at any call of the platform during the conversion fails the open, or it goes through;
// the caller's file is then foreign as it was or converted in full, and nothing else is left.
TEST_F(ForeignFiles, FaultAtEveryCall) {
    Build(false);
    // No set-length: the conversion rewrites a copy of the file in place, at the copy's length.
    const VMFaultKind kinds[] = {VMF_READ,  VMF_WRITE, VMF_FLUSH, VMF_ALLOC,
                                 VMF_OPEN, VMF_CREATE, VMF_COPY};
    for (VMFaultKind kind : kinds) {
        bool ran = false;
        uint32_t faults = 0;
        for (uint32_t n = 1; !ran; ++n) {
            ASSERT_LT(n, 2000u) << "kind " << kind << ": the open calls it without end";
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", call " << n);
            vt::WriteFile(doc, foreign);
            const VMTable* previous = FSBindImports(VMFaultTable());
            VMFaultReset();
            VMFaultArm(kind, n, VME_IO, 0);
            const VMFileSpec spec = vt::Spec(doc);
            FSSession* s = nullptr;
            const FSStatus st = FSFileOpen(&spec, 1, 0, &params, &s, nullptr);
            ran = VMFaultFired(kind) == 0;
            // A working copy (the read-write open failed) goes with its session.
            if (st == FSE_OK) FSFileClose(s, std::string(FSFileSpec(s)->path) == doc ? 1 : 0);
            FSBindImports(previous);
            VMFaultReset();
            if (ran) {
                EXPECT_EQ(st, FSE_OK);
            } else {
                ++faults;
            }
            EXPECT_TRUE(Strays().empty()) << (Strays().empty() ? "" : Strays()[0]);
            if (vt::ReadFile(doc) == foreign) continue;
            Tables got;
            FSFileParams plain = params;
            plain.recordSwapper = nullptr;
            ASSERT_EQ(Snapshot(doc, 1, 1, &got, &plain), FSE_OK);
            EXPECT_EQ(got, saved);
        }
        EXPECT_TRUE(ran);
        EXPECT_GT(faults, 0u) << "kind " << kind << " never fired";
    }
}

// Power lost after any write of the conversion, with any part of the unflushed writes kept: the
// caller's file opens with the source's records, whether it is still foreign or converted.
TEST_F(ForeignFiles, PowerLossAtEveryWrite) {
    Build(false);
    const VMLossKeep keeps[] = {VML_KEEP_NONE, VML_KEEP_ALL, VML_KEEP_PREFIX, VML_KEEP_RANDOM,
                                VML_KEEP_TORN_LAST};
    bool done = false;
    uint32_t cuts = 0;
    for (uint32_t cut = 1; cut < 1000 && !done; ++cut, ++cuts) {
        for (VMLossKeep keep : keeps) {
            SCOPED_TRACE(testing::Message() << "cut after write " << cut << ", keep " << keep);
            vt::WriteFile(doc, foreign);
            const VMTable* previous = FSBindImports(VMFaultTable());
            VMFaultReset();
            VMFaultTrack(1);
            VMFaultCutWritesAfter(cut);
            const VMFileSpec spec = vt::Spec(doc);
            FSSession* s = nullptr;
            const FSStatus st = FSFileOpen(&spec, 1, 0, &params, &s, nullptr);
            done = VMFaultFired(VMF_WRITE) == 0 && VMFaultFired(VMF_FLUSH) == 0 &&
                   VMFaultFired(VMF_SETLENGTH) == 0;
            if (st == FSE_OK) {
                // The machine stops: nothing more is written.
                reinterpret_cast<FSHandleHead*>(FSSessionOf(s))->flags |= FSS_FATAL;
                FSFileClose(s, 1);
            }
            const uint32_t pending = VMFaultPendingChanges();
            ASSERT_EQ(VMFaultPowerLoss(keep, keep == VML_KEEP_PREFIX ? pending / 2 : cut), FSE_OK);
            FSBindImports(previous);
            VMFaultReset();
            for (const std::string& stray : Strays()) std::filesystem::remove(dir.File(stray));
            const vt::Bytes after = vt::ReadFile(doc);
            if (after == foreign) continue;
            ASSERT_EQ(vt::Get16(after, 6), FS_SIGNATURE) << "foreign or converted, never mixed";
            Tables got;
            ASSERT_EQ(Snapshot(doc, 1, 1, &got), FSE_OK);
            EXPECT_EQ(got, saved);
        }
    }
    EXPECT_TRUE(done);
    EXPECT_GT(cuts, 10u) << "the conversion writes";
}

}  // namespace
