// A document file is outside input: whatever bytes it holds, opening it, reading every table
// (also as a table stream), changing records and saving it under another name give statuses,
// and checking it gives a report, never a crash or an access out of bounds (the sanitizer build
// checks that). Random bytes are flipped anywhere; then every field that names a class, places
// the free map or defines a class is set, one at a time, to values that do not fit.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/records.h"
#include "check/check.h"
#include "support/foreign_files.h"
#include "support/older_files.h"
#include "support/test_files.h"

namespace {

struct CorruptFiles : ::testing::Test {
    vt::TempDir dir;
    // The third class has no table: its two-byte records are what a damaged reference may claim.
    // The fourth has one-byte records, as a table stream's table does.
    FSClassEntry classes[4] = {{0, 5, 8, 16, 32, 8, 1},
                               {FSC_RIDS, 5, 8, 12, 0, 0, 1},
                               {0, 5, 8, 2, 0, 0, 1},
                               {0, 5, 8, 1, 64, 0, 1}};
    FSFileParams params = MakeParams();

    FSFileParams MakeParams() {
        FSFileParams p = vt::Params(0x4142, 0x0100);
        p.classCount = 4;
        p.classes = classes;
        p.memBudget = 8192;
        p.workSpec = vt::Spec(dir.File("w"));
        p.recordSwapper = Swap;  // files of the other byte order are converted too
        return p;
    }

    // Leaves the records as they are: a damaged class may give them any size, which the
    // swapper cannot know, and any record bytes will do here.
    static FSStatus Swap(uint8_t, void*, uint16_t, uint8_t) { return FSE_OK; }
    static void Mirror(uint8_t, uint8_t* records, uint16_t count, uint16_t size) {
        vt::Swap32Words(records, uint32_t{count} * size);
    }

    // A saved file with three tables, two of them spread over an index of pages; the last one
    // holds one-byte records, as a table stream does.
    vt::Bytes MakeFile() {
        FSSession* s = nullptr;
        EXPECT_EQ(FSCreate(&params, &s), FSE_OK);
        for (uint8_t cls : {4, 5, 7}) {
            uint16_t tid = 0;
            EXPECT_EQ(FSMakeTable(s, cls, &tid), FSE_OK);
            FSLock* l = nullptr;
            EXPECT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
            void* first = nullptr;
            const uint32_t n = cls == 4 ? 300 : cls == 5 ? 40 : 200;
            EXPECT_EQ(FSIAddLock(l, FS_END_POS, n, 0, &first), FSE_OK);
            FSUnlock(l);
            FSCheckIn(l);
        }
        EXPECT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        const std::string path = FSFileSpec(s)->path;
        FSFileClose(s, 1);
        return vt::ReadFile(path);
    }

    // Opens the file and walks every record of every table, forwards and backwards, then
    // changes every table.
    void ReadEverything(const std::string& path, uint32_t mode, const FSFileParams* with = nullptr) {
        const VMFileSpec spec = vt::Spec(path);
        FSSession* s = nullptr;
        if (FSFileOpen(&spec, mode, 0, with ? with : &params, &s, nullptr) != FSE_OK) return;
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
            // An insert in the middle splits a page; deleting most records merges pages.
            Ignore(FSIAddLock(l, static_cast<int32_t>(FSTableSize(l) / 2), 40, 0, nullptr));
            Ignore(FSIRecOps(l, FS_OP_DELETE, 1, FSTableSize(l) * 3 / 4, nullptr, 0));
            // And the list operations: within the table, and between it and another table.
            Ignore(FSDelList(l, EveryThird, 0));
            Ignore(FSMoveList(l, EveryThird, l, 2, 0));
            Ignore(FSCopyList(l, EveryThird, l, FS_LAST_RIX, 0));
            FSLock* other = nullptr;
            if (tid > 0 && FSCheckOut(s, static_cast<uint16_t>(tid - 1), 1, &other) == FSE_OK) {
                Ignore(FSMoveList(l, EveryThird, other, 0, 0));
                Ignore(FSCopyList(other, EveryThird, l, 1, 0));
            }
            // And a selection function that checks a lock in, closes the session or saves it
            // as another file at a random call: all refused while the operation runs.
            Careless::Set(s, l, other ? other : l, dir.File("careless"));
            Ignore(FSDelList(l, Careless::Select, 0));
            Careless::Set(s, l, other ? other : l, dir.File("careless"));
            Ignore(FSCopyList(l, Careless::Select, Careless::dst, FS_LAST_RIX, 0));
            Careless::Set(s, Careless::dst, l, dir.File("careless"));
            Ignore(FSMoveList(Careless::src, Careless::Select, l, 0, 0));
            FSCheckIn(other);
            FSCheckIn(l);
            // And as a table stream: read whole, written across its end, cut, reopened.
            StreamEverything(s, tid);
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
    void StreamEverything(FSSession* s, uint16_t tid) {
        const uintptr_t args[3] = {reinterpret_cast<uintptr_t>(s), tid, 7};
        VMStream* st = nullptr;
        if (VMStreamNew(streamType, args, &st) != VME_OK) return;
        if (VMStreamOpen(st, 1) == FSE_OK) {
            const uint32_t size = VMStreamSize(st);
            std::vector<uint8_t> bytes(size < 100000 ? size : 100000);
            Ignore(VMStreamRead(st, 0, static_cast<uint32_t>(bytes.size()), bytes.data()));
            const uint8_t more[100] = {1, 2, 3};
            Ignore(VMStreamWrite(st, size > 50 ? size - 50 : 0, sizeof more, more));
            Ignore(VMStreamSetSize(st, size / 2));
            Ignore(VMStreamReopen(st));
            Ignore(VMStreamRead(st, 0, 10, bytes.data()));
        }
        VMStreamFree(st);
    }
    static void Ignore(FSStatus) {}  // any status will do: only crashes count

    // Opens the file in mode and reads every record of the tables of TIDs 0 to tables - 1, one
    // lock each: the first status that is not FSE_OK, or FSE_OK when every record was read.
    FSStatus ReadAll(const vt::Bytes& file, uint32_t mode, const FSFileParams* with,
                     uint16_t tables) {
        const std::string path = dir.File("strict");
        vt::WriteFile(path, file);
        const VMFileSpec spec = vt::Spec(path);
        FSSession* s = nullptr;
        FSStatus st = FSFileOpen(&spec, mode, 0, with, &s, nullptr);
        if (st != FSE_OK) return st;
        for (uint16_t tid = 0; st == FSE_OK && tid < tables; ++tid) {
            FSLock* l = nullptr;
            st = FSCheckOut(s, tid, 0, &l);
            if (st != FSE_OK) break;
            const uint32_t n = FSTableSize(l);
            for (uint32_t rix = 0; st == FSE_OK && rix < n; ++rix) {
                void* r = nullptr;
                st = FSIxLock(l, rix, &r, nullptr);
                if (st == FSE_OK) FSUnlock(l);
            }
            FSCheckIn(l);
        }
        FSFileClose(s, 0);
        return st;
    }
    uint16_t streamType = 0;
    void SetUp() override { ASSERT_EQ(FSInstallSFM(&streamType), FSE_OK); }
    void TearDown() override { FSUninstallSFM(); }

    // Writes bad to a file and reads and changes it with the caller's classes and without any.
    void Try(const vt::Bytes& bad) {
        const std::string path = dir.File("bad");
        FSFileParams stored = params;  // the file's own classes
        stored.classCount = 0;
        for (const FSFileParams* with : {&params, &stored}) {
            vt::WriteFile(path, bad);
            ReadEverything(path, 1, with);
        }
    }

    // The file offsets of every page reference reachable from the saved root: the header's
    // roots, the master table's index records and descriptors, the tables' index records.
    static std::vector<size_t> References(const vt::Bytes& file) {
        std::vector<size_t> out;
        auto walk = [&](auto&& self, size_t at, int depth) -> void {
            if (depth > 3 || at + 10 > file.size()) return;
            out.push_back(at);
            const uint8_t cls = file[at + 1];
            const uint16_t n = vt::Get16(file, at + 2);
            const uint32_t pos = vt::Get32(file, at + 4);
            if (pos == 0) return;
            if (cls == FS_CLASS_INDEX) {
                for (uint32_t i = 0; i < n; ++i) self(self, pos + 10 * i, depth + 1);
            } else if (cls == FS_CLASS_MASTER) {
                for (uint32_t i = 0; i < n; ++i) {
                    const size_t desc = pos + 16 * i;
                    if (desc + 16 <= file.size() && (vt::Get16(file, desc + 10) & TD_INUSE))
                        self(self, desc, depth + 1);
                }
            }
        };
        walk(walk, 44, 0);
        return out;
    }
    struct Careless {
        static inline std::mt19937 rng{7};
        static inline FSSession* session = nullptr;
        static inline FSLock* src = nullptr;
        static inline FSLock* dst = nullptr;
        static inline std::string target;
        static inline uint32_t calls = 0;
        static inline uint32_t at = 0;
        static void Set(FSSession* s, FSLock* from, FSLock* to, const std::string& file) {
            session = s;
            src = from;
            dst = to;
            target = file;
            calls = 0;
            at = 1 + rng() % 40;
        }
        static uint32_t Select(void* record) {
            if (++calls == at) {
                switch (rng() % 4) {
                case 0: FSCheckIn(src); break;
                case 1: FSCheckIn(dst); break;
                case 2: FSFileClose(session, 1); break;
                default: {
                    const VMFileSpec spec = vt::Spec(target);
                    Ignore(FSSaveAs(session, &spec));
                    std::filesystem::remove(target);
                }
                }
            }
            return *static_cast<const uint8_t*>(record) & 1;
        }
    };
    static uint32_t EveryThird(void* record) {
        static uint32_t n = 0;
        (void)record;
        return ++n % 3 == 0 ? 1 : 0;
    }
};

// A reference of another class than the page it names always damages the file: reading every
// record fails (with FSE_NOTDOC), and the checker names the problem.
TEST_F(CorruptFiles, ClassesOfReferencesThatDoNotFit) {
    const vt::Bytes good = MakeFile();
    FSFileParams stored = params;  // the file's own classes
    stored.classCount = 0;
    for (const FSFileParams* with : {&params, &stored}) {
        ASSERT_EQ(ReadAll(good, 1, with, 3), FSE_OK);
    }
    ASSERT_TRUE(FSCheckFile(FSMemorySource(good.data(), good.size())).problems.empty());
    const std::vector<size_t> refs = References(good);
    ASSERT_GT(refs.size(), 6u) << "roots, master descriptors and index records";
    for (size_t at : refs) {
        for (uint8_t cls : {0, 1, 2, 3, 4, 5, 6, 7, 0xFF}) {
            if (good[at + 1] == cls) continue;
            SCOPED_TRACE(testing::Message() << "reference at " << at << " of class " << int{cls});
            vt::Bytes bad = good;
            bad[at + 1] = cls;
            for (const FSFileParams* with : {&params, &stored}) {
                EXPECT_EQ(ReadAll(bad, 1, with, 3), FSE_NOTDOC)
                    << (with == &params ? "the caller's" : "the file's own") << " classes";
            }
            const FSCheckReport report = FSCheckFile(FSMemorySource(bad.data(), bad.size()));
            ASSERT_FALSE(report.problems.empty());
            bool named = false;
            for (const FSCheckProblem& p : report.problems)
                named = named || std::string(p.what).find("class") != std::string::npos;
            const FSCheckProblem& first = report.problems[0];
            EXPECT_TRUE(named) << "the first problem, at " << first.offset << ": " << first.where
                               << ": " << first.what;
            Try(bad);
        }
    }
}

TEST_F(CorruptFiles, FreeMapsThatDoNotFit) {
    const vt::Bytes good = MakeFile();
    const uint32_t offset = vt::Get32(good, 104);
    const uint16_t count = vt::Get16(good, 102);
    const uint32_t dirAt = vt::Get32(good, 86);
    const uint32_t end = vt::Get32(good, 22);
    const std::vector<size_t> refs = References(good);
    std::vector<uint32_t> offsets = {0, 1, 64, 154, dirAt, dirAt + 14, end - 10, end, 0xFFFFFFF0};
    for (size_t at : refs) offsets.push_back(vt::Get32(good, at + 4));  // over pages of records
    for (uint32_t o : offsets) {
        for (uint16_t n : {uint16_t{1}, uint16_t{3}, count}) {
            SCOPED_TRACE(testing::Message() << "map at " << o << " of " << n);
            vt::Bytes bad = good;
            vt::Put32(bad, 104, o);
            vt::Put16(bad, 102, n);
            Try(bad);
        }
    }
    for (uint16_t n : {0, 2, 100, 6144, 6145, 0xFFFF}) {
        SCOPED_TRACE(testing::Message() << "map at " << offset << " of " << n);
        vt::Bytes bad = good;
        vt::Put16(bad, 102, n);
        Try(bad);
    }
}

TEST_F(CorruptFiles, ClassDirectoryFieldsThatDoNotFit) {
    const vt::Bytes good = MakeFile();
    const uint32_t dirAt = vt::Get32(good, 86);
    const uint8_t classCount = good[42];
    const struct {
        size_t at;
        int width;
    } fields[] = {{0, 2}, {2, 1}, {3, 1}, {4, 2}, {6, 2}, {8, 2}, {10, 4}};
    for (uint8_t c = 0; c < classCount; ++c) {
        for (const auto& f : fields) {
            const size_t at = dirAt + c * 14u + f.at;
            const uint32_t was = f.width == 1 ? good[at] : f.width == 2 ? vt::Get16(good, at)
                                                                         : vt::Get32(good, at);
            for (uint32_t v : {0u, 1u, was + 1, was * 2, 17u, 40u, 0xFFFFFFFFu}) {
                if (v == was) continue;
                SCOPED_TRACE(testing::Message() << "class " << int{c} << " field " << f.at << " = " << v);
                vt::Bytes bad = good;
                if (f.width == 1) bad[at] = static_cast<uint8_t>(v);
                if (f.width == 2) vt::Put16(bad, at, static_cast<uint16_t>(v));
                if (f.width == 4) vt::Put32(bad, at, v);
                Try(bad);
            }
        }
    }
}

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
            if (round % 3 == 1) at = 192 + rng() % (7 * 14);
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

// The same damage in a file of the other byte order, which the conversion meets first: classes
// of references, the class directory's fields and bytes flipped anywhere.
TEST_F(CorruptFiles, ForeignFilesToo) {
    const vt::Bytes native = MakeFile();
    const vt::Bytes good = vt::ForeignMirror(native, Mirror);
    for (size_t at : References(native)) {
        for (uint8_t cls : {0, 1, 3, 4, 6, 0xFF}) {
            if (good[at + 1] == cls) continue;
            SCOPED_TRACE(testing::Message() << "reference at " << at << " of class " << int{cls});
            vt::Bytes bad = good;
            bad[at + 1] = cls;
            Try(bad);
        }
    }
    const uint32_t dirAt = vt::Get32(native, 86);
    std::mt19937 rng(20261224);
    for (int round = 0; round < 600; ++round) {
        vt::Bytes bad = good;
        const int flips = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < flips; ++i) {
            size_t at = rng() % bad.size();
            if (round % 3 == 0) at = rng() % 154;
            if (round % 3 == 1) at = dirAt + rng() % (native[42] * 14u);
            bad[at] = static_cast<uint8_t>(rng());
        }
        Try(bad);
    }
}

// Files of format major 0 with bytes flipped anywhere: the rebuild meets the damage first.
TEST_F(CorruptFiles, OlderFilesToo) {
    vt::OldFile f;
    f.classes = vt::OldClasses({{0, 5, 8, 16, 32, 8, 1}, {1, 5, 8, 12, 0, 0, 1}});
    vt::Bytes records(16 * 40);
    for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(i * 13);
    f.tables.push_back({false, true, 4, {{records}, {records}}});
    f.tables.push_back({false, false, 5, {{vt::Bytes(12 * 30, 5)}}});
    f.tables.push_back({true, false, 0, {}});
    f.tables.push_back({false, false, 4, {{vt::Bytes(records.begin(), records.begin() + 48)}}});
    vt::OldLayout layout;
    const vt::Bytes good = vt::BuildOldFile(f, &layout);
    FSFileParams old = params;
    old.fileType = 0;
    old.appVersion = 0;
    old.classCount = 0;
    const std::string path = dir.File("bad");
    std::mt19937 rng(20261225);
    for (int round = 0; round < 800; ++round) {
        vt::Bytes bad = good;
        const int flips = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < flips; ++i) {
            size_t at = rng() % bad.size();
            if (round % 3 == 0) at = rng() % 262;
            if (round % 3 == 1) at = layout.directory + rng() % (bad.size() - layout.directory);
            bad[at] = static_cast<uint8_t>(rng());
        }
        vt::WriteFile(path, bad);
        ReadEverything(path, 1, &old);
        ASSERT_EQ(vt::ReadFile(path), bad) << "the old file is only read";
    }
}

}  // namespace
