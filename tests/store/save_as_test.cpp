// Save-as and compaction: the packed layout and header of the new file, the records in every
// open mode, the session afterwards, the veto and progress reports, the write buffer, the
// estimate, and a session left exactly as it was by a save-as that fails anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/block_memory.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "store/free_map.h"
#include "store/page_cache.h"
#include "store/save_as.h"
#include "support/block_faults.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "table/master_table.h"
#include "winmem/winmem.h"
#include "zovir32/vm_fault.h"

namespace {

using vt::Bytes;
namespace fs = std::filesystem;

constexpr uint8_t kSmall = 4;  // 8-byte records, 16 to a page: index pages
constexpr uint8_t kBig = 5;    // 64-byte records, 960 to a page: 61440-byte pages
constexpr uint16_t kBigPage = 960 * 64;

uint16_t RecordSize(uint8_t cls) { return cls == kSmall ? 8 : 64; }

// The layout of a compacted file, read from its bytes: header values, and every page's extent
// found by walking the tree from the root.
struct Layout {
    std::string problem;  // empty when the file is packed as it must be
    uint64_t pages = 0;
};

class Walker {
public:
    explicit Walker(const Bytes& f) : f_(f) {}

    Layout Check() {
        Layout out;
        auto fail = [&](const std::string& what) {
            if (out.problem.empty()) out.problem = what;
        };
        if (f_.size() < 192) return {"file too short", 0};
        const uint32_t end = vt::Get32(f_, 22);
        if (end != f_.size()) fail("fileEnd is not the file's length");
        if (vt::Get16(f_, 16) != 0x0005) fail("states");
        if (vt::Get32(f_, 26) != end) fail("savedEnd");
        if (vt::Get32(f_, 30) != 0 || vt::Get32(f_, 34) != 0) fail("committedEnd / reserved");
        if (vt::Get32(f_, 86) != 192) fail("classDirOffset");
        if (vt::Get16(f_, 102) != 0 || vt::Get32(f_, 104) != 0) fail("free map");
        if (vt::Get16(f_, 8) & 0x006F) fail("flags");
        for (size_t i = 54; i < 64; ++i)
            if (f_[i] != 0 || f_[i + 20] != 0) fail("committed root or reserved bytes");
        if (!std::equal(f_.begin() + 44, f_.begin() + 54, f_.begin() + 64)) fail("saved root");
        classes_ = f_[42];
        const uint64_t first = 192 + ((uint64_t{classes_} * 14 + 63) & ~uint64_t{63});
        Walk(64, 0, fail);
        std::sort(extents_.begin(), extents_.end());
        uint64_t at = first;
        for (const auto& [pos, bytes] : extents_) {
            if (pos != at) fail("a gap or an overlap at " + std::to_string(pos));
            at = pos + ((bytes + 63) & ~uint64_t{63});
        }
        if (at != end) fail("the pages do not end at fileEnd");
        out.pages = extents_.size();
        return out;
    }

private:
    template <typename F>
    void Walk(size_t refAt, int depth, F& fail) {
        const uint8_t flags = f_[refAt];
        const uint8_t cls = f_[refAt + 1];
        const uint16_t count = vt::Get16(f_, refAt + 2);
        const uint32_t pos = vt::Get32(f_, refAt + 4);
        if (flags & 0x03) fail("a stored reference carries a run-time bit");
        if (cls >= classes_ || depth > 5) return fail("a bad reference");
        const size_t entry = 192 + size_t{cls} * 14;
        const uint16_t classFlags = vt::Get16(f_, entry);
        const uint16_t size = vt::Get16(f_, entry + 4);
        if (pos == 0) {
            if (count != 0 && (classFlags & 0x20)) fail("a page of references without extent");
            return;
        }
        const uint64_t bytes = uint64_t{count} * size;
        if (pos + bytes > f_.size()) return fail("an extent past the end");
        extents_.push_back({pos, bytes});
        if (!(classFlags & 0x20)) return;
        for (uint16_t i = 0; i < count; ++i) {
            const size_t rec = pos + size_t{i} * size;
            if (cls == 0 && vt::Get32(f_, rec + 12) != 0) fail("a lock chain word is stored");
            Walk(rec, depth + 1, fail);
        }
    }

    const Bytes& f_;
    uint8_t classes_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> extents_;
};

// What a callback heard.
struct Heard {
    std::string from, to;
    std::vector<std::pair<uint32_t, uint32_t>> events;  // event, amount
    FSStatus veto = 0;
    FSSession* s = nullptr;
    uint32_t mostMem = 0;
};

Heard* gHeard = nullptr;  // the callback's context points at it too; this one checks the match

FSStatus Listen(const void* a, const void* b) {
    if (a) {
        gHeard->from = static_cast<const VMFileSpec*>(a)->path;
        gHeard->to = static_cast<const VMFileSpec*>(b)->path;
        return gHeard->veto;
    }
    const auto* r = static_cast<const FSProgressReport*>(b);
    Heard* h = reinterpret_cast<Heard*>(r->context);
    h->events.push_back({r->event, r->amount});
    if (h->s) h->mostMem = std::max(h->mostMem, vt::Rec(h->s)->memInUse);
    return 0x7777;  // ignored
}

class SaveAsTest : public ::testing::Test {
protected:
    vt::TempDir dir;
    FSClassEntry classes[2] = {vt::Class(8, 16, 4), vt::Class(64, 960, 100)};
    FSFileParams params{};
    FSSession* s = nullptr;
    uint16_t small = 0, empty = 0, big = 0;
    std::map<uint16_t, Bytes> model;
    uint64_t next = 1;

    void SetUp() override {
        params = vt::Params(0x5341, 0x0100);
        params.classCount = 2;
        params.classes = classes;
        params.workSpec = vt::Spec(dir.File("work-"));
    }
    void TearDown() override {
        FSBindImports(nullptr);
        VMFaultReset();
        if (s) FSFileClose(s, 0);
    }

    std::string Path(const std::string& name) { return dir.File(name); }

    // A new document: a table of small records over index pages, an empty table, a destroyed
    // table and a table of two large pages.
    void Create(uint32_t budget = 0) {
        params.memBudget = budget;
        ASSERT_EQ(FSCreate(&params, &s), FSE_OK);
        uint16_t gone = 0;
        ASSERT_EQ(FSMakeTable(s, kSmall, &small), FSE_OK);
        ASSERT_EQ(FSMakeTable(s, kSmall, &empty), FSE_OK);
        ASSERT_EQ(FSMakeTable(s, kBig, &gone), FSE_OK);
        ASSERT_EQ(FSMakeTable(s, kBig, &big), FSE_OK);
        Append(gone, 10);
        ASSERT_EQ(FSDestroyTable(s, gone), FSE_OK);
        model.erase(gone);
        model[empty];
        Append(small, 300);
        Append(big, 1500);
    }

    void Append(uint16_t tid, uint32_t n) {
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
        uint8_t cls = 0;
        ASSERT_EQ(FSTableClass(s, tid, &cls), FSE_OK);
        Bytes recs(size_t{n} * RecordSize(cls));
        for (size_t i = 0; i < recs.size(); i += 8) {
            const uint64_t v = next++ * 0x9E3779B97F4A7C15ull;
            std::memcpy(&recs[i], &v, 8);
        }
        ASSERT_EQ(FSIAddPtr(l, FS_END_POS, n, 0, recs.data()), FSE_OK);
        FSCheckIn(l);
        Bytes& m = model[tid];
        m.insert(m.end(), recs.begin(), recs.end());
    }

    // Changes the first 8 bytes of record rix in place.
    void Change(uint16_t tid, uint32_t rix) {
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
        void* rec = nullptr;
        ASSERT_EQ(FSIxLock(l, rix, &rec, nullptr), FSE_OK);
        const uint64_t v = next++;
        std::memcpy(rec, &v, 8);
        FSDirtyRec(l);
        FSUnlock(l);
        FSCheckIn(l);
        uint8_t cls = 0;
        ASSERT_EQ(FSTableClass(s, tid, &cls), FSE_OK);
        std::memcpy(&model[tid][size_t{rix} * RecordSize(cls)], &v, 8);
    }

    static Bytes Read(FSSession* on, uint16_t tid) {
        FSLock* l = nullptr;
        EXPECT_EQ(FSCheckOut(on, tid, 0, &l), FSE_OK);
        if (!l) return {};
        uint8_t cls = 0;
        EXPECT_EQ(FSTableClass(on, tid, &cls), FSE_OK);
        Bytes out(size_t{FSTableSize(l)} * RecordSize(cls));
        if (!out.empty()) {
            EXPECT_EQ(FSFillPtr(l, 0, FSTableSize(l), out.data()), FSE_OK);
        }
        FSCheckIn(l);
        return out;
    }

    void ExpectModel(FSSession* on, const std::map<uint16_t, Bytes>& want) {
        for (const auto& [tid, recs] : want) {
            const Bytes got = Read(on, tid);
            size_t diff = 0;
            while (diff < got.size() && diff < recs.size() && got[diff] == recs[diff]) ++diff;
            EXPECT_TRUE(got == recs) << "table " << tid << ": " << got.size() << " bytes, "
                                     << recs.size() << " expected, first difference at " << diff;
        }
    }

    // Opens the file at path in mode and compares it with want; gives the open's status.
    FSStatus ExpectFile(const std::string& path, uint32_t mode, uint32_t copy,
                        const std::map<uint16_t, Bytes>& want) {
        const VMFileSpec spec = vt::Spec(path);
        FSSession* o = nullptr;
        const FSStatus st = FSFileOpen(&spec, mode, copy, &params, &o, nullptr);
        if (st != FSE_OK) return st;
        ExpectModel(o, want);
        FSFileClose(o, 1);
        return FSE_OK;
    }

    FSStatus SaveAs(const std::string& path) {
        const VMFileSpec spec = vt::Spec(path);
        return FSSaveAs(s, &spec);
    }

    // Files in the folder, apart from the working file.
    std::vector<std::string> Files() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// ---- the new file -----------------------------------------------------------------------------

enum class Prep { InMemory, Saved, Purged, Reopened };

struct LayoutCase {
    const char* name;
    Prep prep;
    bool own;  // onto the session's own (named) file
};

TEST_F(SaveAsTest, PacksEveryStateOfThePagesIntoANamedFile) {
    const LayoutCase cases[] = {
        {"all pages in memory", Prep::InMemory, false},
        {"every page on disk", Prep::Saved, false},
        {"pages purged under a small budget", Prep::Purged, false},
        {"reopened, some pages read, some discarded", Prep::Reopened, false},
        {"own file, all pages in memory", Prep::InMemory, true},
        {"own file, every page on disk", Prep::Saved, true},
        {"own file, reopened", Prep::Reopened, true},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        s = nullptr;
        model.clear();
        const std::string target = Path(c.own ? "doc" : std::string("named-") + c.name);
        Create(c.prep == Prep::Purged ? 4096 : 0);
        if (c.own || c.prep == Prep::Reopened) {
            ASSERT_EQ(SaveAs(Path("doc")), FSE_OK);
        }
        if (c.prep == Prep::Reopened) {
            const VMFileSpec spec = vt::Spec(Path("doc"));
            FSFileClose(s, 1);
            ASSERT_EQ(FSFileOpen(&spec, 1, 0, &params, &s, nullptr), FSE_OK);
            EXPECT_TRUE(Read(s, small) == model[small]);
            WMDiscardAll();
            Change(big, 1200);
        }
        if (c.prep != Prep::Reopened) {
            Append(small, 200);
            Change(small, 3);
            Change(big, 7);
        }
        if (c.prep == Prep::Saved) {
            ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        }
        uint32_t estimate = 0;
        ASSERT_EQ(FSCompSize(s, &estimate), FSE_OK);
        const std::string old = FSFileSpec(s)->path;
        auto files = Files();
        if (!c.own && c.prep != Prep::Reopened) files.erase(std::find(files.begin(), files.end(), old));
        if (!c.own) files.push_back(target);
        std::sort(files.begin(), files.end());
        // The header fields a save-as keeps, and the class directory with its RID counters.
        const FSSession* rec = vt::Rec(s);
        Bytes kept(reinterpret_cast<const uint8_t*>(rec),
                   reinterpret_cast<const uint8_t*>(rec) + FS_HEADER_BYTES);
        const Bytes dir(reinterpret_cast<const uint8_t*>(rec->classDir),
                        reinterpret_cast<const uint8_t*>(rec->classDir) + rec->classCount * 14);

        ASSERT_EQ(SaveAs(target), FSE_OK);
        EXPECT_EQ(FSError(s), FSE_OK);
        EXPECT_EQ(std::string(FSFileSpec(s)->path), target);
        EXPECT_TRUE(FSSaved(s));
        EXPECT_FALSE(FSCommitted(s));
        EXPECT_FALSE(FSDirtied(s));
        EXPECT_EQ(vt::Rec(s)->pageCount, 0u);
        EXPECT_EQ(vt::Rec(s)->freeMapEntries, 0u);
        EXPECT_EQ(Files(), files) << "the working file is deleted, no temporary file is left";

        const Bytes file = vt::ReadFile(target);
        const Layout layout = Walker(file).Check();
        EXPECT_EQ(layout.problem, "");
        EXPECT_GE(layout.pages, 20u);
        EXPECT_GE(estimate, file.size());
        // version, granules, byte order, classes, largest page, root table, file type and
        // application version
        for (size_t at : {10, 12, 14, 38, 42, 84, 90, 108, 110})
            EXPECT_EQ(vt::Get16(file, at), vt::Get16(kept, at)) << "header field at " << at;
        EXPECT_NE(vt::Get32(file, 94), 0u) << "the new file's time stamp";
        EXPECT_TRUE(std::equal(dir.begin(), dir.end(), file.begin() + 192));

        // The session goes on working on the new file.
        ExpectModel(s, model);
        Append(big, 5);
        ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        FSFileClose(s, 1);
        s = nullptr;
        for (uint32_t copy : {0u, 1u}) {
            for (uint32_t mode : {FS_OPEN_NORMAL, FS_OPEN_SAVED})
                EXPECT_EQ(ExpectFile(target, mode, copy, model), FSE_OK) << mode << copy;
            EXPECT_EQ(ExpectFile(target, FS_OPEN_COMMITTED, copy, model), FSE_NOCOMMITTED);
        }
    }
}

TEST_F(SaveAsTest, OldFileKeepsItsLastSave) {
    Create();
    ASSERT_EQ(SaveAs(Path("a")), FSE_OK);
    const auto atSave = model;
    Append(small, 40);
    ASSERT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
    Change(big, 3);
    ASSERT_EQ(SaveAs(Path("b")), FSE_OK);
    EXPECT_EQ(ExpectFile(Path("a"), FS_OPEN_NORMAL, 0, atSave), FSE_OK);
    EXPECT_EQ(ExpectFile(Path("a"), FS_OPEN_COMMITTED, 0, atSave), FSE_NOCOMMITTED);
    EXPECT_EQ(ExpectFile(Path("b"), FS_OPEN_NORMAL, 0, model), VME_INUSE)
        << "the session still has it open for writing";
}

// A session on a working copy saves over the original; the copy goes.
TEST_F(SaveAsTest, WorkingCopySavedOverItsOriginal) {
    Create();
    ASSERT_EQ(SaveAs(Path("doc")), FSE_OK);
    FSFileClose(s, 1);
    const VMFileSpec spec = vt::Spec(Path("doc"));
    ASSERT_EQ(FSFileOpen(&spec, FS_OPEN_NORMAL, 1, &params, &s, nullptr), FSE_OK);
    const std::string copy = FSFileSpec(s)->path;
    ASSERT_NE(copy, Path("doc"));
    Append(small, 30);
    ASSERT_EQ(SaveAs(Path("doc")), FSE_OK);
    EXPECT_FALSE(fs::exists(copy));
    FSFileClose(s, 1);
    s = nullptr;
    EXPECT_EQ(ExpectFile(Path("doc"), FS_OPEN_NORMAL, 0, model), FSE_OK);
    EXPECT_EQ(Files(), std::vector<std::string>{Path("doc")});
}

TEST_F(SaveAsTest, ArgumentsAndHandles) {
    Create();
    const VMFileSpec spec = vt::Spec(Path("x"));
    uint32_t bytes = 0;
    EXPECT_EQ(FSSaveAs(nullptr, &spec), FSE_BADARG);
    EXPECT_EQ(FSSaveAs(s, nullptr), FSE_BADARG);
    EXPECT_EQ(FSCompSize(s, nullptr), FSE_BADARG);
    EXPECT_EQ(FSCompSize(nullptr, &bytes), FSE_BADSESSION);
    VMFileSpec unterminated = spec;
    std::memset(unterminated.path, 'a', sizeof unterminated.path);
    EXPECT_EQ(FSSaveAs(s, &unterminated), VME_BADSPEC);
    EXPECT_EQ(FSError(s), VME_BADSPEC);
    EXPECT_EQ(SaveAs(Path("no-such-folder/x")), VME_NOTFOUND);

    // Tables still checked out are checked in; their handles are refused afterwards.
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(s, small, 1, &l), FSE_OK);
    void* rec = nullptr;
    ASSERT_EQ(FSIxLock(l, 5, &rec, nullptr), FSE_OK);
    ASSERT_EQ(FSSaveAs(s, &spec), FSE_OK);
    EXPECT_EQ(FSIxLock(l, 0, &rec, nullptr), FSE_BADLOCK);
    ExpectModel(s, model);

    FSSession* dead = s;
    FSFileClose(s, 1);
    s = nullptr;
    EXPECT_EQ(FSSaveAs(dead, &spec), FSE_BADSESSION);
    EXPECT_EQ(FSCompSize(dead, &bytes), FSE_BADSESSION);
}

// A lock that neither a table's chain nor a pin shows still ends at a save-as.
TEST_F(SaveAsTest, LocksOffEveryChainEnd) {
    Create();
    FSLock* lost = nullptr;
    ASSERT_EQ(FSCheckOut(s, small, 1, &lost), FSE_OK);
    FSTableDesc* desc = nullptr;
    uint16_t page = 0;
    ASSERT_EQ(FSFindTableDesc(vt::Rec(s), small, &desc, &page), FSE_OK);
    desc->lockChain = 0;
    ASSERT_EQ(FSUnlockPage(vt::Rec(s), page, false), FSE_OK);
    ASSERT_EQ(FSPinPage(vt::Rec(s), page, -1), FSE_OK);
    ASSERT_EQ(SaveAs(Path("named")), FSE_OK);
    EXPECT_EQ(FSLockOf(lost), nullptr);
    EXPECT_EQ(FSIAddLock(lost, FS_END_POS, 1, 0, nullptr), FSE_BADLOCK);
    ExpectModel(s, model);
}

// ---- veto and progress ------------------------------------------------------------------------

TEST_F(SaveAsTest, VetoStopsBeforeAnythingIsWritten) {
    Create();
    const std::string old = FSFileSpec(s)->path;
    const auto before = Files();
    Heard h;
    h.veto = 0x1234;
    gHeard = &h;
    const VMFileSpec spec = vt::Spec(Path("vetoed"));
    EXPECT_EQ(FSSaveAsExt(Listen, reinterpret_cast<uintptr_t>(&h), s, &spec), 0x1234);
    EXPECT_EQ(h.from, old);
    EXPECT_EQ(h.to, Path("vetoed"));
    EXPECT_TRUE(h.events.empty());
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(std::string(FSFileSpec(s)->path), old);
    ExpectModel(s, model);
    EXPECT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
}

// A progress callback that changed the session while its pages were copied once had the change
// dropped, with success from both, when the session switched to the copy. The save-as now
// fails with FSE_BUSY and the session keeps the change; a save-as from the callback itself is
// refused. A flush changes no data and lets the save-as go on.
struct MidCopy {
    const char* name;
    FSStatus (*change)(FSSession* s, uint16_t small, const std::string& dir);
    FSStatus inner;  // what the change gives inside the callback
    FSStatus outer;  // what the save-as gives
};
FSSession* gMidSession = nullptr;
uint16_t gMidTable = 0;  // the root table, of small records
uint16_t gMidOther = 0;  // the table of large pages
std::string gMidDir;
const MidCopy* gMid = nullptr;
FSStatus gMidInner = 0;
int gMidCalls = 0;

FSStatus ChangeInReport(const void* a, const void* b) {
    if (a || static_cast<const FSProgressReport*>(b)->event != 1 || gMidCalls++ != 0) return 0;
    gMidInner = gMid->change(gMidSession, gMidTable, gMidDir);
    return 0;
}

TEST_F(SaveAsTest, AChangeFromAProgressCallbackIsNeverLost) {
    static const MidCopy cases[] = {
        {"delete records", [](FSSession* on, uint16_t t, const std::string&) -> FSStatus {
             FSLock* l = nullptr;
             FSStatus st = FSCheckOut(on, t, 1, &l);
             if (st == FSE_OK) st = FSIRecOps(l, FS_OP_DELETE, 0, 200, nullptr, 0);
             FSCheckIn(l);
             return st;
         }, FSE_OK, FSE_BUSY},
        {"destroy a table", [](FSSession* on, uint16_t, const std::string&) {
             return FSDestroyTable(on, gMidOther);
         }, FSE_OK, FSE_BUSY},
        {"commit", [](FSSession* on, uint16_t, const std::string&) {
             return FSISaveCommit(on, 0, 0);
         }, FSE_OK, FSE_BUSY},
        {"draw a RID", [](FSSession* on, uint16_t, const std::string&) -> FSStatus {
             return FSAllocRID(on, FS_FIRST_CLASS) == FS_RID_NONE ? FSE_FAIL : FSE_OK;
         }, FSE_OK, FSE_BUSY},
        {"save-as", [](FSSession* on, uint16_t, const std::string& d) {
             const VMFileSpec inner = vt::Spec(d + "/inner");
             return FSSaveAs(on, &inner);
         }, FSE_BUSY, FSE_OK},
        {"flush", [](FSSession* on, uint16_t, const std::string&) {
             return BKFlush(on, FS_PURGE_ALL);
         }, FSE_OK, FSE_OK},
    };
    for (const MidCopy& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        s = nullptr;
        model.clear();
        Create(65536);
        // On disk only, so that the second pass copies through its buffer and reports.
        ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        ASSERT_EQ(BKFlush(s, FS_PURGE_ALL), FSE_OK);
        WMDiscardAll();
        const std::string file = FSFileSpec(s)->path;
        gMidSession = s;
        gMidTable = small;
        gMidOther = big;
        gMidDir = dir.path();
        gMid = &c;
        gMidCalls = 0;
        gMidInner = 0xFFFF;
        const VMFileSpec spec = vt::Spec(Path(c.name));
        const uint32_t ridBefore = vt::Rec(s)->classDir[FS_FIRST_CLASS].nextRid;
        EXPECT_EQ(FSSaveAsExt(ChangeInReport, 0, s, &spec), c.outer);
        ASSERT_GE(gMidCalls, 1);  // the change comes with the first report of the second pass
        EXPECT_EQ(gMidInner, c.inner);
        EXPECT_FALSE(fs::exists(Path("inner")));
        if (c.outer == FSE_OK) {
            EXPECT_EQ(std::string(FSFileSpec(s)->path), Path(c.name));
            ExpectModel(s, model);
            continue;
        }
        // The session stayed on its file with the change made, and stores it.
        EXPECT_EQ(std::string(FSFileSpec(s)->path), file);
        EXPECT_FALSE(fs::exists(Path(c.name)));
        if (std::string(c.name) == "delete records") {
            model[small].erase(model[small].begin(), model[small].begin() + 200 * 8);
        } else if (std::string(c.name) == "destroy a table") {
            model.erase(big);
            uint8_t cls = 0;
            EXPECT_EQ(FSTableClass(s, big, &cls), FSE_NOTABLE);
        } else if (std::string(c.name) == "draw a RID") {
            const uint32_t ridAfter = vt::Rec(s)->classDir[FS_FIRST_CLASS].nextRid;  // packed
            EXPECT_EQ(ridAfter, ridBefore + 1);
        }
        ExpectModel(s, model);
        ASSERT_EQ(FSSaveAs(s, &spec), FSE_OK);
        ExpectModel(s, model);
    }
}

TEST_F(SaveAsTest, ProgressReportsSecondPassWritesOnly) {
    struct ProgressCase {
        const char* name;
        bool onDisk;
        uint32_t largestBuffer;  // block allocations above it fail during the save-as
        uint32_t budget;
    };
    const ProgressCase cases[] = {
        {"all in memory: first pass only", false, FS_SAVEAS_BUFFER_MAX, 0},
        {"on disk, full buffer", true, FS_SAVEAS_BUFFER_MAX, 65536},
        {"on disk, 8064-byte buffer: large pages go directly", true, 8064, 65536},
        {"on disk, no buffer", true, 1000, 65536},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        s = nullptr;
        model.clear();
        Create(c.budget);
        if (c.onDisk) {
            // A save keeps its pages cached; the purge and the discard leave them on disk only.
            ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
            ASSERT_EQ(BKFlush(s, FS_PURGE_ALL), FSE_OK);
            WMDiscardAll();
        }
        uint32_t estimate = 0;
        ASSERT_EQ(FSCompSize(s, &estimate), FSE_OK);

        static uint32_t largest;
        static const VMTable* real;
        largest = c.largestBuffer;
        real = FSVM();
        VMTable small_blocks = *real;
        small_blocks.GlobalAlloc = [](uint32_t flags, uint32_t bytes) -> HGLOBAL {
            return bytes > largest ? 0 : real->GlobalAlloc(flags, bytes);
        };
        Heard h;
        h.s = s;
        gHeard = &h;
        const VMFileSpec spec = vt::Spec(Path(c.name));
        FSBindImports(&small_blocks);
        const FSStatus st = FSSaveAsExt(Listen, reinterpret_cast<uintptr_t>(&h), s, &spec);
        FSBindImports(nullptr);
        ASSERT_EQ(st, FSE_OK);

        ASSERT_GE(h.events.size(), 2u);
        EXPECT_EQ(h.events.front(), std::make_pair(FS_PROGRESS_START, estimate));
        EXPECT_EQ(h.events.back(), std::make_pair(FS_PROGRESS_END, estimate));
        uint64_t written = 0;
        uint32_t direct = 0;
        const uint32_t buffer = c.largestBuffer >= FS_SAVEAS_BUFFER_MAX ? FS_SAVEAS_BUFFER_MAX
                                : c.largestBuffer >= 8064            ? 8064
                                                                     : 0;
        for (size_t i = 1; i + 1 < h.events.size(); ++i) {
            EXPECT_EQ(h.events[i].first, FS_PROGRESS_WRITTEN);
            written += h.events[i].second;
            if (buffer) {
                EXPECT_TRUE(h.events[i].second <= buffer ||
                            (h.events[i].second % 64 == 0 && h.events[i].second <= kBigPage))
                    << h.events[i].second;
            }
            if (h.events[i].second > buffer) ++direct;
        }
        const uint64_t length = fs::file_size(Path(c.name));
        if (c.onDisk) {
            // Everything but the header and the class directory went through the second pass.
            const uint64_t pages = length - FSCompactHeaderBytes(vt::Rec(s));
            const Layout layout = Walker(vt::ReadFile(Path(c.name))).Check();
            EXPECT_LE(written, pages);
            EXPECT_GE(written + 64 * layout.pages, pages) << "bytes reported";
            if (buffer == 8064) {
                EXPECT_EQ(direct, 2u) << "the large pages";
            }
            if (buffer) {
                // Writes of the second pass: whole buffers, plus the pages that do not fit one.
                EXPECT_LE(h.events.size() - 2, pages / buffer + 1 + direct);
            }
            EXPECT_LE(h.mostMem, c.budget + FS_SAVEAS_BUFFER_MAX);
        } else {
            EXPECT_EQ(h.events.size(), 2u);
        }
        EXPECT_EQ(Walker(vt::ReadFile(Path(c.name))).Check().problem, "");
        ExpectModel(s, model);
    }
}

TEST_F(SaveAsTest, EstimateCoversThePackedFile) {
    // Rewritten pages leave old extents behind: the file grows, the estimate does not.
    Create(4096);
    for (int round = 0; round < 5; ++round) {
        for (uint32_t rix = 0; rix < 300; rix += 17) Change(small, rix);
        ASSERT_EQ(FSISaveCommit(s, round % 2, 0), FSE_OK);
    }
    Change(big, 1);
    uint32_t estimate = 0;
    ASSERT_EQ(FSCompSize(s, &estimate), FSE_OK);
    const uint64_t before = fs::file_size(FSFileSpec(s)->path);
    ASSERT_EQ(SaveAs(Path("packed")), FSE_OK);
    const uint64_t after = fs::file_size(Path("packed"));
    EXPECT_GE(estimate, after);
    EXPECT_LT(after, before);
    // A packed file's estimate is its own size.
    ASSERT_EQ(FSCompSize(s, &estimate), FSE_OK);
    EXPECT_EQ(estimate, after);
}

TEST_F(SaveAsTest, ShortEstimateGrowsTheFile) {
    Create();
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    ASSERT_EQ(vt::Rec(s)->freeMapEntries, 0u);
    // A free entry over pages in use: the estimate leaves 61440 bytes of them out.
    ASSERT_EQ(FSMapInsert(vt::Rec(s), 320, 0xF000, 0, 0), FSE_OK);
    uint32_t estimate = 0;
    ASSERT_EQ(FSCompSize(s, &estimate), FSE_OK);
    ASSERT_EQ(SaveAs(Path("grown")), FSE_OK);
    const Bytes file = vt::ReadFile(Path("grown"));
    EXPECT_GT(file.size(), estimate);
    EXPECT_EQ(Walker(file).Check().problem, "");
    ExpectModel(s, model);
}

// ---- failures ---------------------------------------------------------------------------------

// The fault layer with the calls of each kind it had seen when the save-as renamed its new file
// over the target. A fault up to then must fail the save-as; a later one meets only the closing
// of the file the session has left, after the new file is durable under its name.
struct RenameMark {
    static inline uint32_t calls[VMF_KIND_COUNT] = {};
    static inline bool renamed = false;
    static inline VMTable table{};
    static uint16_t Replace(VMFileSpec* written, const VMFileSpec* target) {
        for (int k = 0; k < VMF_KIND_COUNT; ++k) calls[k] = VMFaultCalls(static_cast<VMFaultKind>(k));
        renamed = true;
        return VMFaultTable()->ReplaceFile(written, target);
    }
    static const VMTable* Bind() {
        table = *VMFaultTable();
        table.ReplaceFile = Replace;
        renamed = false;
        return &table;
    }
    // The nth call of kind came before the rename, or there was none.
    static bool Before(VMFaultKind kind, uint32_t nth) { return !renamed || nth <= calls[kind]; }
};

// Every read, write, flush, length change, create and allocation of a save-as fails in turn:
// the session is left as it was, with its records, its file and its ability to commit and save,
// and no file is left behind.
TEST_F(SaveAsTest, EveryFaultLeavesTheSessionAsItWas) {
    const VMFaultKind kinds[] = {VMF_READ, VMF_WRITE, VMF_FLUSH, VMF_SETLENGTH, VMF_ALLOC,
                                 VMF_CREATE};
    for (bool own : {false, true}) {
        for (int k = 0; k <= static_cast<int>(std::size(kinds)); ++k) {
            const bool blocks = k == static_cast<int>(std::size(kinds));
            for (uint32_t n = 1;; ++n) {
                SCOPED_TRACE(::testing::Message() << (own ? "own file, " : "new file, ")
                                                  << (blocks ? -1 : kinds[k]) << " #" << n);
                TearDown();
                s = nullptr;
                model.clear();
                Create(4096);
                ASSERT_EQ(SaveAs(Path("doc")), FSE_OK);
                Append(small, 50);
                Change(big, 2);
                const auto before = Files();
                const std::string file = FSFileSpec(s)->path;
                const std::string target = Path(own ? "doc" : "other");

                FSStatus st;
                bool fired;
                bool mustFail = false;
                if (blocks) {
                    vt::BlockFaults faults(n);
                    st = SaveAs(target);
                    fired = faults.Fired();
                } else {
                    FSBindImports(RenameMark::Bind());
                    VMFaultReset();
                    VMFaultArm(kinds[k], n, VME_IO, 0);
                    st = SaveAs(target);
                    fired = VMFaultFired(kinds[k]) != 0;
                    mustFail = fired && kinds[k] != VMF_ALLOC && RenameMark::Before(kinds[k], n);
                    FSBindImports(nullptr);
                    VMFaultReset();
                }
                if (!fired) {
                    EXPECT_EQ(st, FSE_OK);
                    EXPECT_GT(n, 1u) << "the save-as never reached the fault";
                    break;
                }
                if (st == FSE_OK) {
                    // Only an allocation can fail without failing the save-as (it makes do with
                    // a smaller write buffer), or a call after the rename; a failed read, write,
                    // flush, length change or create before it fails the save-as.
                    EXPECT_FALSE(mustFail) << "a save-as whose call failed returned 0";
                    ExpectModel(s, model);
                    continue;
                }
                EXPECT_EQ(std::string(FSFileSpec(s)->path), file);
                EXPECT_EQ(Files(), before) << "no file is left behind";
                ExpectModel(s, model);
                EXPECT_EQ(FSISaveCommit(s, 0, 0), FSE_OK);
                Append(small, 3);
                EXPECT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
                FSFileClose(s, 1);
                s = nullptr;
                EXPECT_EQ(ExpectFile(file, FS_OPEN_NORMAL, 0, model), FSE_OK);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// A damaged working state that names one extent from several places is refused, not copied
// over and over.
TEST_F(SaveAsTest, AnExtentNamedTwiceIsRefused) {
    Create();
    ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    // The tables' pages leave memory, so the master table names them by extent only.
    ASSERT_EQ(BKFlush(s, FS_PURGE_ALL), FSE_OK);
    FSSession* r = vt::Rec(s);
    uint16_t root = 0;
    void* records = nullptr;
    ASSERT_EQ(FSAttachPage(r, &r->currentRoot, &root), FSE_OK);
    ASSERT_EQ(FSLockPage(r, root, &records), FSE_OK);
    ASSERT_EQ(vt::PageDesc(r, root).pageClass, FS_CLASS_MASTER);
    auto* descs = static_cast<FSTableDesc*>(records);
    descs[small] = descs[big];
    descs[empty] = descs[big];
    ASSERT_EQ(FSUnlockPage(r, root, false), FSE_OK);
    const auto before = Files();
    EXPECT_EQ(SaveAs(Path("twice")), FSE_READFAIL);
    EXPECT_EQ(Files(), before);
}

// A folder or a pipe at the target's path is refused before anything is written and stays as
// it was (a pipe was once renamed over), and no file is left behind.
TEST_F(SaveAsTest, ATargetThatIsNotAFileIsNeverReplaced) {
    Create();
    fs::create_directory(Path("folder"));
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0644), 0);
    const auto before = Files();
    const std::string file = FSFileSpec(s)->path;
    for (const char* name : {"folder", "pipe"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SaveAs(Path(name)), VME_NOTFILE);
        EXPECT_EQ(Files(), before);
        EXPECT_FALSE(fs::is_regular_file(Path(name)));
        EXPECT_EQ(std::string(FSFileSpec(s)->path), file);
    }
    ExpectModel(s, model);
    EXPECT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
}

TEST_F(SaveAsTest, ARenameThatMayNotBeDurableIsReported) {
    Create();
    static const VMTable* real;
    real = FSVM();
    VMTable t = *real;
    t.ReplaceFile = [](VMFileSpec* written, const VMFileSpec* target) -> uint16_t {
        const uint16_t st = real->ReplaceFile(written, target);
        return st ? st : VME_IO;  // renamed, but the folder would not sync
    };
    FSBindImports(&t);
    const FSStatus st = SaveAs(Path("named"));
    FSBindImports(nullptr);
    EXPECT_EQ(st, FSE_READFAIL);
    // The data went with the name: the session is on the new file, which holds everything.
    EXPECT_EQ(std::string(FSFileSpec(s)->path), Path("named"));
    ExpectModel(s, model);
    EXPECT_EQ(Walker(vt::ReadFile(Path("named"))).Check().problem, "");
}

}  // namespace
