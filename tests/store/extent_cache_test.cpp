// Extent cache: clean blocks of detached pages kept by extent, what drops them, its bound, and
// the pages it serves: tables of more pages than the page table has slots read again without
// reading the file, and cold scans that read runs of adjacent pages.
#include "store/extent_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/imports.h"
#include "store/durability.h"
#include "store/free_map.h"
#include "store/page_cache.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "table/record_index.h"
#include "winmem/winmem.h"
#include "zovir32/vm_fault.h"

namespace {

constexpr uint8_t kCls = 4;

// A discardable, unlocked block of bytes bytes, each holding fill.
HGLOBAL Block(uint32_t bytes, uint8_t fill) {
    const HGLOBAL h = FSVM()->GlobalAlloc(GMEM_MOVEABLE | GMEM_DISCARDABLE, bytes);
    void* at = FSVM()->GlobalLock(h);
    EXPECT_NE(at, nullptr);
    if (at) std::memset(at, fill, bytes);
    FSVM()->GlobalUnlock(h);
    return h;
}

uint8_t FirstByte(HGLOBAL h) {
    const auto* at = static_cast<const uint8_t*>(FSVM()->GlobalLock(h));
    const uint8_t b = at ? at[0] : 0;
    FSVM()->GlobalUnlock(h);
    return b;
}

class ExtentCacheTest : public ::testing::Test {
protected:
    ~ExtentCacheTest() override { FSCacheRelease(s); }
    vt::TestSession ts{{vt::Class(64, 16)}};
    FSSession* s = ts.s;
};

TEST_F(ExtentCacheTest, HandsBackABlockOnlyForTheSameExtentWhileTheHeapKeepsIt) {
    FSCacheKeep(s, 4096, 640, kCls, Block(640, 0x11));
    // A reference naming the offset with another length or class is not this page: the entry
    // goes, and the block with it.
    EXPECT_EQ(FSCacheTake(s, 4096, 576, kCls), 0u);
    EXPECT_EQ(FSCacheTake(s, 4096, 640, kCls), 0u);
    FSCacheKeep(s, 4096, 640, kCls, Block(640, 0x22));
    EXPECT_EQ(FSCacheTake(s, 4096, 640, kCls + 1), 0u);

    FSCacheKeep(s, 8192, 640, kCls, Block(640, 0x33));
    EXPECT_TRUE(FSCacheHolds(s, 8192));
    const HGLOBAL h = FSCacheTake(s, 8192, 640, kCls);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(FirstByte(h), 0x33);
    EXPECT_EQ(FSCacheTake(s, 8192, 640, kCls), 0u) << "taken once";
    FSVM()->GlobalFree(h);

    FSCacheKeep(s, 8192, 640, kCls, Block(640, 0x44));
    WMDiscardAll();
    EXPECT_EQ(FSCacheTake(s, 8192, 640, kCls), 0u) << "the heap took the bytes";
    EXPECT_EQ(FSCacheCount(s).kept, 0u);
}

TEST_F(ExtentCacheTest, ARangeDropsEveryEntryItOverlapsAndNoOther) {
    // Entries: [8192, 8832), and one across the 64 KB boundary, [65280, 65920).
    const struct {
        uint32_t pos, n;
        bool first, second;  // dropped?
    } cases[] = {
        {7680, 512, false, false},       // ends where the first begins
        {8832, 64, false, false},        // begins where the first ends
        {8000, 200, true, false},        // over its start
        {8800, 100, true, false},        // over its end
        {8300, 10, true, false},         // inside
        {65536 + 100, 8, false, true},   // inside the second, in the region after its start
        {65920, 4096, false, false},     // right behind the second
        {0, 1u << 24, true, true},       // everything
        {0xFFFFFF00u, 0x100, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pos << " + " << c.n);
        FSCacheKeep(s, 8192, 640, kCls, Block(640, 1));
        FSCacheKeep(s, 65280, 640, kCls, Block(640, 2));
        FSCacheDropRange(s, c.pos, c.n);
        EXPECT_EQ(FSCacheHolds(s, 8192), !c.first);
        EXPECT_EQ(FSCacheHolds(s, 65280), !c.second);
        FSCacheDropRange(s, 0, 0xFFFFFFFFu);
        EXPECT_EQ(FSCacheCount(s).kept, 0u);
    }
}

TEST_F(ExtentCacheTest, ExtentsWrittenFreedOrHandedOutAgainAreNotServed) {
    uint32_t pos = 0;
    ASSERT_EQ(FSAllocExtent(s, 640, ST_WORKING, &pos), FSE_OK);
    FSCacheKeep(s, pos, 640, kCls, Block(640, 1));
    const uint8_t bytes[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(FSFileWrite(s, pos + 320, sizeof bytes, bytes), FSE_OK);
    EXPECT_FALSE(FSCacheHolds(s, pos)) << "written over";

    FSCacheKeep(s, pos, 640, kCls, Block(640, 1));
    FSFreeExtent(s, pos, 640, ST_WORKING);
    EXPECT_FALSE(FSCacheHolds(s, pos)) << "freed";
    FSCacheKeep(s, pos, 640, kCls, Block(640, 1));  // as if the free had not been seen
    uint32_t again = 0;
    ASSERT_EQ(FSAllocExtent(s, 640, ST_WORKING, &again), FSE_OK);
    ASSERT_EQ(again, pos) << "the freed extent is the first fit";
    EXPECT_FALSE(FSCacheHolds(s, pos)) << "handed out again";
}

TEST_F(ExtentCacheTest, HoldsAtMostItsLimitAndFreesEveryBlockItHeld) {
    const uint32_t live = WMLiveBlocks();
    for (uint32_t i = 0; i < FS_CACHE_MAX_ENTRIES + 300; ++i)
        FSCacheKeep(s, 4096 + i * 64, 64, kCls, Block(64, static_cast<uint8_t>(i)));
    EXPECT_EQ(FSCacheCount(s).kept, FS_CACHE_MAX_ENTRIES);
    EXPECT_EQ(WMLiveBlocks(), live + FS_CACHE_MAX_ENTRIES) << "evicted blocks are freed";
    // The newest entries are there with their own bytes.
    const uint32_t last = FS_CACHE_MAX_ENTRIES + 299;
    const HGLOBAL h = FSCacheTake(s, 4096 + last * 64, 64, kCls);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(FirstByte(h), static_cast<uint8_t>(last));
    FSVM()->GlobalFree(h);
    FSCacheRelease(s);
    EXPECT_EQ(WMLiveBlocks(), live);
    EXPECT_EQ(FSCacheCount(s).kept, 0u);
}

// Attaching takes the lowest free slot however the slots below it were freed.
TEST_F(ExtentCacheTest, AttachingTakesTheLowestFreeSlot) {
    std::vector<uint16_t> slots;
    for (int i = 0; i < 40; ++i) {
        FSPageRef ref{};
        uint16_t slot = 0;
        ASSERT_EQ(FSNewPage(s, &ref, kCls, 1, &slot), FSE_OK);
        slots.push_back(slot);
    }
    for (const uint16_t freed : {slots[30], slots[3], slots[17]})
        ASSERT_EQ(FSFreePage(s, freed), FSE_OK);
    for (const uint16_t want : {slots[3], slots[17], slots[30]}) {
        FSPageRef ref{};
        uint16_t slot = 0;
        ASSERT_EQ(FSNewPage(s, &ref, kCls, 1, &slot), FSE_OK);
        EXPECT_EQ(slot, want);
    }
    FSPageRef ref{};
    uint16_t slot = 0;
    ASSERT_EQ(FSNewPage(s, &ref, kCls, 1, &slot), FSE_OK);
    EXPECT_EQ(slot, slots.back() + 1);
}

// ---- through the page cache ------------------------------------------------------------------

struct Rec {
    uint32_t tag;
    uint32_t pad;
};

// A document of one table of 8-byte records, capacity records a page, as a caller builds it.
class Document {
public:
    Document(uint16_t capacity, uint16_t recordSize = 8) : cls_(vt::Class(recordSize, capacity)) {
        params_ = vt::Params(0x4242, 0x0100);
        params_.classCount = 1;
        params_.classes = &cls_;
        params_.workSpec = vt::Spec(dir_.File("work"));
        EXPECT_EQ(FSCreate(&params_, &s_), FSE_OK);
        EXPECT_EQ(FSMakeTable(s_, kCls, &tid_), FSE_OK);
    }
    ~Document() {
        if (l_) FSCheckIn(l_);
        if (s_) FSFileClose(s_, 0);
    }
    FSSession* s() const { return vt::Rec(s_); }
    FSLock* lock() const { return l_; }
    // The memory budget of this session and of the next open.
    void Budget(uint32_t bytes) {
        params_.memBudget = bytes;
        s()->memBudget = bytes;
    }

    void Append(uint32_t n, uint16_t recordSize) {
        CheckOut();
        std::vector<uint8_t> recs(size_t{n} * recordSize);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t tag = static_cast<uint32_t>(model.size()) + 1;
            model.push_back(tag);
            std::memcpy(&recs[size_t{i} * recordSize], &tag, sizeof tag);
        }
        ASSERT_EQ(FSIAddPtr(l_, FS_END_POS, n, 0, recs.data()), FSE_OK);
    }
    void CheckOut() {
        if (!l_) {
            ASSERT_EQ(FSCheckOut(s_, tid_, 1, &l_), FSE_OK);
        }
    }
    void Store(uint32_t save) {
        if (l_) FSCheckIn(l_);
        l_ = nullptr;
        ASSERT_EQ(FSISaveCommit(s_, save, 0), FSE_OK);
        CheckOut();
    }
    void Reopen() {
        if (l_) FSCheckIn(l_);
        l_ = nullptr;
        VMFileSpec spec = *FSFileSpec(s_);
        spec.fileId = 0;
        spec.flags = 0;
        FSFileClose(s_, 1);
        s_ = nullptr;
        uint16_t root = 0;
        ASSERT_EQ(FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &params_, &s_, &root), FSE_OK);
        CheckOut();
    }
    // Changes the tag of record rix in place.
    void Change(uint32_t rix, uint32_t tag) {
        void* rec = nullptr;
        ASSERT_EQ(FSIxLock(l_, rix, &rec, nullptr), FSE_OK);
        std::memcpy(rec, &tag, sizeof tag);
        model[rix] = tag;
        FSDirtyRec(l_);
        FSUnlock(l_);
    }
    // The tags of the table in order, walked a chunk at a time; stops at the first failure,
    // whose status goes to *status.
    std::vector<uint32_t> Scan(FSStatus* status = nullptr) {
        std::vector<uint32_t> tags;
        for (auto* r = static_cast<const uint8_t*>(FSIxLockQuiet(l_, 0)); r;
             r = static_cast<const uint8_t*>(FSLockNext(l_))) {
            uint32_t tag;
            std::memcpy(&tag, r, sizeof tag);
            tags.push_back(tag);
        }
        if (status) *status = FSError(l_);
        FSUnlock(l_);
        return tags;
    }

    std::vector<uint32_t> model;

private:
    vt::TempDir dir_;
    FSClassEntry cls_;
    FSFileParams params_{};
    FSSession* s_ = nullptr;
    FSLock* l_ = nullptr;
    uint16_t tid_ = 0;
};

class Faults {
public:
    Faults() {
        FSBindImports(VMFaultTable());
        VMFaultReset();
    }
    ~Faults() {
        FSBindImports(nullptr);
        VMFaultReset();
    }
    uint32_t Reads() const { return VMFaultCalls(VMF_READ); }
};

// 4,000 pages of 4 records, for 3,276 slots: data pages are detached while the table is worked
// on, and every one of them comes back from memory.
TEST(ExtentCachePages, ATableOfMorePagesThanSlotsIsReadAgainAfterACommitWithoutReads) {
    const vt::SlotLimit limit(vt::kSmallSlotLimit);
    Document doc(4);
    doc.Append(16000, 8);
    doc.Store(1);
    EXPECT_EQ(doc.s()->pageCount, vt::kSmallSlotLimit);
    {
        Faults faults;
        for (uint32_t round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(doc.Scan(), doc.model);
            for (uint32_t k = 0; k < 50; ++k)
                doc.Change((k * 1031 + round * 17) % 16000, 100000 + k);
            doc.Store(round % 2 == 0 ? 1 : 0);  // a save, a commit, a save
            EXPECT_EQ(vt::ReadTable<Rec>(doc.lock()).size(), doc.model.size());
        }
        EXPECT_EQ(doc.Scan(), doc.model);
        EXPECT_EQ(faults.Reads(), 0u) << "pages read back";
    }
    EXPECT_GT(FSCacheCount(doc.s()).taken, 4000u);
    // What the file holds is what the cache gave.
    doc.Reopen();
    EXPECT_EQ(doc.Scan(), doc.model);
}

// A table growing past the page table's slots with every page changed: each attach that finds
// the table full writes about a batch of the least recently queued pages to let them go, not
// every changed page of the session.
TEST(ExtentCachePages, AFullTableOfChangedPagesWritesABatchToFreeSlots) {
    constexpr uint32_t kPages = 4000;
    const vt::SlotLimit limit(vt::kSmallSlotLimit);
    Document doc(4);
    {
        Faults faults;
        for (uint32_t i = 0; i < kPages / 250; ++i) doc.Append(1000, 8);
        EXPECT_EQ(doc.s()->pageCount, vt::kSmallSlotLimit);
        EXPECT_LT(VMFaultCalls(VMF_WRITE), kPages - vt::kSmallSlotLimit + 2 * FS_DETACH_BATCH);
    }
    EXPECT_EQ(doc.Scan(), doc.model);
    doc.Store(1);
    doc.Reopen();
    EXPECT_EQ(doc.Scan(), doc.model);
}

// Changes one record of every other group of group pages of doc's table (pages of records
// records) and saves: those pages move to new extents, so that in table order each group's
// first extent does not follow the one before it, while the pages of a group stay adjacent.
void Scatter(Document& doc, uint32_t pages, uint32_t records, uint32_t group = 1) {
    for (uint32_t p = 0; p < pages; ++p)
        if (p / group % 2 == 1) doc.Change(p * records, 900000 + p);
    doc.Store(1);
}

// 2,000 pages of 16 records of 64 bytes, saved in order and opened again. The pages are read
// in runs, and the system's own read-ahead is left to follow them: nothing is announced.
TEST(ExtentCachePages, AColdScanReadsRunsOfAdjacentPages) {
    constexpr uint32_t kPages = 2000;
    Document doc(16, 64);
    doc.Append(kPages * 16, 64);
    doc.Store(1);
    doc.Reopen();
    Faults faults;
    EXPECT_EQ(doc.Scan(), doc.model);
    EXPECT_LT(faults.Reads(), kPages / 16) << "one read a page";
    EXPECT_EQ(VMFaultCalls(VMF_READAHEAD), 0u);
}

// Every read and read-ahead of the file, in order, through a table that forwards to the one
// bound before it; a read-ahead fails with VME_IO (without reaching the platform) while failAhead.
class FileLog {
public:
    struct Call {
        bool ahead;  // a read-ahead, else a read (alone or scattered)
        uint32_t pos;
        uint32_t bytes;
    };
    FileLog() {
        calls.clear();
        failAhead = false;
        real = FSVM();
        table_ = *real;
        table_.Read = Read;
        table_.ReadScatter = ReadScatter;
        table_.ReadAhead = ReadAhead;
        FSBindImports(&table_);
    }
    ~FileLog() { FSBindImports(real == VMRealTable() ? nullptr : real); }
    // The reads alone.
    static std::vector<std::pair<uint32_t, uint32_t>> Reads() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const Call& c : calls)
            if (!c.ahead) out.emplace_back(c.pos, c.bytes);
        return out;
    }
    // True when every byte each read-ahead named was then read, and none lay past end.
    static bool AheadWasReadNext(uint32_t end) {
        for (size_t i = 0; i < calls.size(); ++i) {
            if (!calls[i].ahead) continue;
            uint64_t next = calls[i].pos;
            const uint64_t stop = uint64_t{calls[i].pos} + calls[i].bytes;
            if (stop > end) return false;
            for (size_t j = i + 1; j < calls.size() && next < stop; ++j)
                if (!calls[j].ahead && calls[j].pos <= next && calls[j].pos + calls[j].bytes > next)
                    next = uint64_t{calls[j].pos} + calls[j].bytes;
            if (next < stop) return false;
        }
        return true;
    }
    static inline std::vector<Call> calls;
    static inline bool failAhead = false;

private:
    static uint16_t Read(VMFileSpec* spec, uint32_t offset, uint32_t count, void* dst) {
        calls.push_back({false, offset, count});
        return real->Read(spec, offset, count, dst);
    }
    static uint16_t ReadScatter(VMFileSpec* spec, uint32_t offset, const VMReadPart* parts,
                                uint32_t count) {
        uint32_t bytes = 0;
        for (uint32_t i = 0; i < count; ++i) bytes += parts[i].count;
        calls.push_back({false, offset, bytes});
        return real->ReadScatter(spec, offset, parts, count);
    }
    static uint16_t ReadAhead(VMFileSpec* spec, uint32_t offset, uint32_t count) {
        calls.push_back({true, offset, count});
        return failAhead ? uint16_t{VME_IO} : real->ReadAhead(spec, offset, count);
    }
    static inline const VMTable* real = nullptr;
    VMTable table_{};
};

// Pages whose extents do not follow the page read before them are announced before they are
// read, a group of adjacent ones in one call; those that do follow it are left to the system's
// own read-ahead. What a cold scan announces lies inside the file and is exactly what it reads
// next, and announcements that fail change neither a read nor a result.
TEST(ExtentCachePages, AColdScanAnnouncesScatteredPagesAndAFailedAnnouncementChangesNothing) {
    constexpr uint32_t kPages = 500;
    for (const uint32_t group : {1u, 2u}) {
        Document doc(16, 64);
        doc.Append(kPages * 16, 64);
        doc.Store(1);
        Scatter(doc, kPages, 16, group);
        std::vector<std::pair<uint32_t, uint32_t>> reads[2];
        for (const bool fail : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "groups of " << group << (fail ? ", announcements fail" : ""));
            doc.Reopen();
            FileLog log;
            FileLog::failAhead = fail;
            FSStatus st = FSE_FAIL;
            EXPECT_EQ(doc.Scan(&st), doc.model);
            EXPECT_EQ(st, FSE_OK);
            EXPECT_FALSE(doc.s()->flags & FSS_FATAL);
            // Every group but the first is announced once; a group that the end of the
            // announced window cuts takes a second call, and the window moves on in steps of
            // half its size.
            const size_t announced = FileLog::calls.size() - FileLog::Reads().size();
            EXPECT_GE(announced, kPages / group - 2);
            EXPECT_LE(announced, kPages / group + kPages / (FS_READ_RUN_PAGES / 2) + 1);
            EXPECT_TRUE(FileLog::AheadWasReadNext(doc.s()->fileEnd));
            reads[fail] = FileLog::Reads();
        }
        EXPECT_EQ(reads[0], reads[1]);
    }
}

// Records read here and there announce nothing, however scattered their pages: only a pass in
// record order (a page read in right behind the pages read in before it) tells the platform
// what it reads next.
TEST(ExtentCachePages, ReadsHereAndThereAnnounceNothing) {
    constexpr uint32_t kPages = 500;
    Document doc(16, 64);
    doc.Append(kPages * 16, 64);
    doc.Store(1);
    Scatter(doc, kPages, 16);
    doc.Reopen();
    FileLog log;
    for (const uint32_t page : {400u, 17u, 250u, 3u, 252u, 120u, 499u, 60u, 62u, 300u}) {
        void* rec = nullptr;
        ASSERT_EQ(FSIxLock(doc.lock(), page * 16 + 5, &rec, nullptr), FSE_OK) << page;
        uint32_t tag = 0;
        std::memcpy(&tag, rec, sizeof tag);
        EXPECT_EQ(tag, doc.model[page * 16 + 5]);
        FSUnlock(doc.lock());
    }
    EXPECT_GE(FileLog::Reads().size(), 10u);
    EXPECT_EQ(FileLog::calls.size(), FileLog::Reads().size()) << "announcements";
}

// With a memory budget a run spans at most an eighth of it.
TEST(ExtentCachePages, ARunStaysWithinAShareOfTheBudget) {
    constexpr uint32_t kBudget = 64 * 1024;
    Document doc(16, 64);  // pages of 1 KiB
    doc.Append(500 * 16, 64);
    doc.Store(1);
    doc.Budget(kBudget);
    doc.Reopen();
    FileLog log;
    EXPECT_EQ(doc.Scan(), doc.model);
    uint32_t longest = 0;
    for (const FileLog::Call& c : FileLog::calls) {
        EXPECT_LE(c.bytes, kBudget / FS_READ_RUN_BUDGET_SHARE) << c.pos;
        longest = std::max(longest, c.bytes);
    }
    EXPECT_GT(longest, 4 * 1024u) << "runs of several pages";
}

// A read of more than one page that fails, or finds the file shorter, is no failure: the page
// is read alone, and so is every page after it.
const VMTable* gReal = nullptr;
uint16_t gRunStatus = 0;
uint32_t gRunsRefused = 0;
uint16_t FailRuns(VMFileSpec*, uint32_t, const VMReadPart*, uint32_t) {
    ++gRunsRefused;
    return gRunStatus;
}

TEST(ExtentCachePages, AColdScanWhoseRunsFailReadsPageByPage) {
    for (const uint16_t status : {uint16_t{VME_IO}, uint16_t{VME_SHORT}}) {
        SCOPED_TRACE(status);
        Document doc(16, 64);
        doc.Append(500 * 16, 64);
        doc.Store(1);
        doc.Reopen();
        gReal = FSVM();
        gRunStatus = status;
        gRunsRefused = 0;
        VMTable table = *gReal;
        table.ReadScatter = FailRuns;
        FSBindImports(&table);
        FSStatus st = FSE_FAIL;
        EXPECT_EQ(doc.Scan(&st), doc.model);
        EXPECT_EQ(st, FSE_OK);
        FSBindImports(nullptr);
        EXPECT_GT(gRunsRefused, 0u);
        EXPECT_FALSE(doc.s()->flags & FSS_FATAL);
    }
}

// A damaged reference among those a run would take, or among those announced ahead of a
// page, ends the run or the announcements before it: the scan gets every page in front of it
// and then the status an attach of that reference gives, and nothing past it was announced.
TEST(ExtentCachePages, ARunOrAnAnnouncementStopsAtADamagedReference) {
    constexpr uint16_t kPages = 200;
    constexpr uint16_t kDamaged = 100;  // the page whose reference is damaged: inside a run
    const struct {
        const char* name;
        void (*damage)(FSPageRef*, const FSSession*);
    } cases[] = {
        {"class outside the directory", [](FSPageRef* r, const FSSession*) { r->pageClass = 200; }},
        {"extent past the end", [](FSPageRef* r, const FSSession* s) { r->filePos = s->fileEnd; }},
        {"more bytes than a page holds",
         [](FSPageRef* r, const FSSession*) { r->diskCount = 4000; }},
    };
    for (const bool scattered : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (scattered ? ", scattered pages" : ", in order"));
            Document doc(16, 64);
            doc.Append(kPages * 16, 64);
            doc.Store(1);
            if (scattered) Scatter(doc, kPages, 16);
            doc.Reopen();
            // The index page as the open read it; the damage stays in memory.
            FSSession* s = doc.s();
            const uint16_t root = vt::Rec(doc.lock())->rootPage;
            void* at = nullptr;
            ASSERT_EQ(FSLockPage(s, root, &at), FSE_OK);
            auto* refs = static_cast<FSPageRef*>(at);
            ASSERT_FALSE(refs[kDamaged].refFlags & REF_RESIDENT);
            c.damage(&refs[kDamaged], s);
            ASSERT_EQ(FSUnlockPage(s, root, false), FSE_OK);

            FSStatus st = FSE_OK;
            FileLog log;
            const std::vector<uint32_t> tags = doc.Scan(&st);
            EXPECT_EQ(st, FSE_NOTDOC);
            const std::vector<uint32_t> front(doc.model.begin(), doc.model.begin() + kDamaged * 16);
            EXPECT_EQ(tags, front);
            EXPECT_EQ(FileLog::Reads().size() < FileLog::calls.size(), scattered)
                << "announcements";
            EXPECT_TRUE(FileLog::AheadWasReadNext(s->fileEnd));
        }
    }
}

}  // namespace
