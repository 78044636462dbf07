// Page table and page cache: locking and queueing, reading in, purging and writing out, the
// slot limit, read failures, and the checks on references and records that come from a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "base/block_memory.h"
#include "base/imports.h"
#include "check/check.h"
#include "store/free_map.h"
#include "store/page_cache.h"
#include "support/session_fixture.h"
#include "winmem/winmem.h"
#include "zovir32/vm_fault.h"

namespace {

constexpr uint8_t kData = 4;  // 16-byte records, 8 to a page
constexpr uint8_t kIndex = FS_CLASS_INDEX;
constexpr uint16_t kRec = 16;

class PageCacheTest : public ::testing::Test {
  protected:
    ~PageCacheTest() override {
        FSBindImports(nullptr);
        VMFaultReset();
    }

    vt::TestSession ts{{vt::Class(kRec, 8)}};
    FSSession* s = ts.s;

    // A new page of count zero records of class cls, as the record index makes one.
    uint16_t NewPage(uint8_t cls, uint16_t count) {
        FSPageRef ref{};
        ref.pageClass = cls;
        ref.diskCount = count;
        ref.slot = FS_NO_SLOT;
        uint16_t slot = FS_NO_SLOT;
        EXPECT_EQ(FSAttachPage(s, &ref, &slot), FSE_OK);
        return slot;
    }

    // A copy of slot's descriptor.
    FSPageDesc Desc(uint16_t slot) {
        FSPageDesc d{};
        EXPECT_EQ(FSLockPageTable(s), FSE_OK);
        if (slot < s->pageCount) d = *FSPageDescAt(s, slot);
        FSUnlockPageTable(s);
        return d;
    }

    // Runs f on slot's descriptor with the page table locked.
    template <typename F>
    void Edit(uint16_t slot, F f) {
        ASSERT_EQ(FSLockPageTable(s), FSE_OK);
        f(FSPageDescAt(s, slot));
        FSUnlockPageTable(s);
    }

    // Fills every record byte of the page with fill and releases it changed.
    void Fill(uint16_t slot, uint8_t fill) {
        void* at = nullptr;
        ASSERT_EQ(FSLockPage(s, slot, &at), FSE_OK);
        const uint16_t count = FSPageRecCount(s, slot);
        std::memset(at, fill, size_t{count} * kRec);
        ASSERT_EQ(FSUnlockPage(s, slot, true), FSE_OK);
    }

    std::vector<uint8_t> Read(uint16_t slot, size_t bytes) {
        void* at = nullptr;
        EXPECT_EQ(FSLockPage(s, slot, &at), FSE_OK);
        if (!at) return {};
        std::vector<uint8_t> out(static_cast<uint8_t*>(at), static_cast<uint8_t*>(at) + bytes);
        EXPECT_EQ(FSUnlockPage(s, slot, false), FSE_OK);
        return out;
    }

    // Appends bytes to the file in a 64-byte-aligned place of its own; gives the offset.
    uint32_t Stored(const std::vector<uint8_t>& bytes) {
        const uint32_t pos = s->fileEnd;
        const uint32_t end = pos + ((static_cast<uint32_t>(bytes.size()) + 63) & ~63u);
        EXPECT_EQ(FSVM()->SetLength(s->fileSpec, end), FSE_OK);
        EXPECT_EQ(
            FSVM()->Write(s->fileSpec, pos, static_cast<uint32_t>(bytes.size()), bytes.data()),
            FSE_OK);
        s->fileEnd = end;
        return pos;
    }

    // An index page of n references whose children are new data pages of the given counts.
    uint16_t IndexWithChildren(const std::vector<uint16_t>& counts, std::vector<uint16_t>* kids) {
        const uint16_t parent = NewPage(kIndex, static_cast<uint16_t>(counts.size()));
        void* at = nullptr;
        EXPECT_EQ(FSLockPage(s, parent, &at), FSE_OK);
        auto* refs = static_cast<FSPageRef*>(at);
        for (size_t i = 0; i < counts.size(); ++i) {
            refs[i].pageClass = kData;
            refs[i].diskCount = counts[i];
            refs[i].slot = FS_NO_SLOT;
            uint16_t child = FS_NO_SLOT;
            EXPECT_EQ(FSAttachPage(s, &refs[i], &child), FSE_OK);
            kids->push_back(child);
        }
        EXPECT_EQ(FSUnlockPage(s, parent, true), FSE_OK);
        return parent;
    }

    FSPageRef RefAt(uint16_t parent, uint16_t i) {
        void* at = nullptr;
        FSPageRef ref{};
        EXPECT_EQ(FSLockPage(s, parent, &at), FSE_OK);
        if (at) std::memcpy(&ref, static_cast<uint8_t*>(at) + i * sizeof ref, sizeof ref);
        EXPECT_EQ(FSUnlockPage(s, parent, false), FSE_OK);
        return ref;
    }
};

bool Has(const FSPageDesc& d, uint8_t flag) {
    return (d.state & flag) != 0;
}

// ---- locking and queueing -------------------------------------------------------------------

TEST_F(PageCacheTest, SecondUnlockQueuesOrSurrendersOnceAndAThirdIsRefused) {
    struct Case {
        uint8_t cls;
        bool dirty;
        bool queued;  // else discardable
    };
    for (const Case c :
         {Case{kData, false, false}, Case{kData, true, true}, Case{kIndex, false, true}}) {
        SCOPED_TRACE(testing::Message() << "class " << int{c.cls} << " dirty " << c.dirty);
        const uint16_t slot = NewPage(c.cls, 2);
        void* first = nullptr;
        void* second = nullptr;
        ASSERT_EQ(FSLockPage(s, slot, &first), FSE_OK);
        ASSERT_EQ(FSLockPage(s, slot, &second), FSE_OK);
        EXPECT_EQ(first, second);
        ASSERT_EQ(FSUnlockPage(s, slot, c.dirty), FSE_OK);
        FSPageDesc d = Desc(slot);
        EXPECT_EQ(d.lockCount, 1);
        EXPECT_FALSE(Has(d, PD_INLRU) || Has(d, PD_DISCARDABLE));

        ASSERT_EQ(FSUnlockPage(s, slot, false), FSE_OK);
        d = Desc(slot);
        EXPECT_EQ(d.lockCount, 0);
        EXPECT_EQ(Has(d, PD_INLRU), c.queued);
        EXPECT_EQ(Has(d, PD_DISCARDABLE), !c.queued);
        if (c.queued) {
            EXPECT_EQ(s->lruHead, slot);
            EXPECT_EQ(s->lruTail, slot);
        }
        EXPECT_EQ(FSUnlockPage(s, slot, true), FSE_NOCHUNK);
        EXPECT_EQ(Has(Desc(slot), PD_DIRTY), c.dirty) << "a refused unlock marked the page";
        ASSERT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), FSE_OK);
        EXPECT_EQ(s->lruHead, FS_NO_DESC);
    }
}

TEST_F(PageCacheTest, SlotsAndEmptyPagesAreRefused) {
    const uint16_t empty = NewPage(kData, 0);
    void* at = &at;
    EXPECT_EQ(FSLockPage(s, empty, &at), FSE_EMPTYPAGE);
    EXPECT_EQ(at, nullptr);
    EXPECT_EQ(FSLockPage(s, s->pageCount, &at), FSE_BADARG);
    EXPECT_EQ(FSUnlockPage(s, s->pageCount, false), FSE_BADARG);
    EXPECT_EQ(FSLockPage(s, empty + 1, &at), FSE_BADPAGE);  // a free slot
    EXPECT_EQ(s->memInUse, ts.CountedMemory());
}

TEST_F(PageCacheTest, LockAndPinCountsNeverWrap) {
    const uint16_t slot = NewPage(kData, 1);
    for (int i = 0; i < 255; ++i) ASSERT_EQ(FSLockPage(s, slot, nullptr), FSE_OK);
    void* at = &at;
    EXPECT_EQ(FSLockPage(s, slot, &at), FSE_LIMIT);
    EXPECT_EQ(at, nullptr);
    EXPECT_EQ(Desc(slot).lockCount, 255);
    for (int i = 0; i < 255; ++i) ASSERT_EQ(FSUnlockPage(s, slot, false), FSE_OK);
    EXPECT_EQ(FSUnlockPage(s, slot, false), FSE_NOCHUNK);

    Edit(slot, [](FSPageDesc* d) { d->refFlags = REF_COPIED; });  // the save-as mark stays
    struct Step {
        int16_t delta;
        FSStatus status;
        uint8_t pins;
    };
    for (const Step st : {Step{63, FSE_OK, 63}, Step{1, FSE_LIMIT, 63}, Step{-64, FSE_BADARG, 63},
                          Step{-60, FSE_OK, 3}, Step{-4, FSE_BADARG, 3}, Step{-3, FSE_OK, 0}}) {
        EXPECT_EQ(FSPinPage(s, slot, st.delta), st.status) << st.delta;
        const FSPageDesc d = Desc(slot);
        EXPECT_EQ(FSPinCount(&d), st.pins) << st.delta;
        EXPECT_EQ(d.refFlags & 0x03, REF_COPIED);
        EXPECT_EQ(d.pageClass, kData);
    }
}

// ---- reading in -----------------------------------------------------------------------------

TEST_F(PageCacheTest, PageWithoutExtentReadsAsZeroRecords) {
    const uint16_t slot = NewPage(kData, 3);
    EXPECT_EQ(Read(slot, 3 * kRec), std::vector<uint8_t>(3 * kRec, 0));
}

TEST_F(PageCacheTest, LiveCountAboveDiskCountReadsOnlyTheDiskRecords) {
    std::vector<uint8_t> file(5 * kRec, 0xEE);
    for (size_t i = 0; i < 2 * kRec; ++i) file[i] = static_cast<uint8_t>(i + 1);
    FSPageRef ref{0, kData, 2, Stored(file), FS_NO_SLOT};
    uint16_t slot = 0;
    ASSERT_EQ(FSAttachPage(s, &ref, &slot), FSE_OK);
    Edit(slot, [](FSPageDesc* d) { d->count = 5; });  // grown while not in memory

    const auto got = Read(slot, 5 * kRec);
    ASSERT_EQ(got.size(), 5u * kRec);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2 * kRec, file.begin()));
    for (size_t i = 2 * kRec; i < got.size(); ++i) ASSERT_NE(got[i], 0xEE) << "read past disk";
    EXPECT_FALSE(s->flags & FSS_FATAL);
}

TEST_F(PageCacheTest, RecordsFromTheFileAreNotTrustedAsRunTimeValues) {
    // Two table descriptors with a resident-looking root and a stale lock chain.
    std::vector<uint8_t> file(32, 0);
    for (int i = 0; i < 2; ++i) {
        uint8_t* rec = file.data() + i * 16;
        rec[0] = REF_RESIDENT | REF_COPIED;
        rec[1] = kData;
        rec[8] = 7;  // slot
        rec[10] = TD_INUSE;
        std::memset(rec + 12, 0xA5, 4);
    }
    FSPageRef ref{0, FS_CLASS_MASTER, 2, Stored(file), FS_NO_SLOT};
    uint16_t slot = 0;
    ASSERT_EQ(FSAttachPage(s, &ref, &slot), FSE_OK);
    const auto got = Read(slot, 32);
    ASSERT_EQ(got.size(), 32u);
    for (int i = 0; i < 2; ++i) {
        const uint8_t* rec = got.data() + i * 16;
        EXPECT_EQ(rec[0], REF_COPIED);
        EXPECT_EQ(rec[1], kData);
        EXPECT_EQ(rec[10], TD_INUSE);
        EXPECT_EQ(std::vector<uint8_t>(rec + 12, rec + 16), std::vector<uint8_t>(4, 0));
    }
}

TEST_F(PageCacheTest, ReferencesFromTheFileAreChecked) {
    const uint32_t end = s->fileEnd;
    struct Case {
        const char* what;
        FSPageRef ref;
        FSStatus status;
    };
    const Case cases[] = {
        {"class beyond the directory", {0, 5, 1, 0, FS_NO_SLOT}, FSE_NOTDOC},
        {"records of a class without size", {0, 2, 1, 0, FS_NO_SLOT}, FSE_NOTDOC},
        {"larger than a chunk", {0, kData, 0xF010 / kRec, 0, FS_NO_SLOT}, FSE_NOTDOC},
        {"extent past the file end", {0, kData, 2, end - 16, FS_NO_SLOT}, FSE_NOTDOC},
        {"extent wrapping 4 GiB", {0, kData, 2, 0xFFFFFFF0u, FS_NO_SLOT}, FSE_NOTDOC},
        {"resident slot outside the table", {REF_RESIDENT, kData, 1, 0, 40}, FSE_NOTDOC},
        {"extent ending at the file end", {0, kData, 2, end - 32, FS_NO_SLOT}, FSE_OK},
        {"a chunk exactly", {0, kData, 0xF000 / kRec, 0, FS_NO_SLOT}, FSE_OK},
        {"empty class without records", {0, 2, 0, 0, FS_NO_SLOT}, FSE_OK},
    };
    for (const Case& c : cases) {
        FSPageRef ref = c.ref;
        uint16_t slot = 0xABCD;
        EXPECT_EQ(FSAttachPage(s, &ref, &slot), c.status) << c.what;
        if (c.status != FSE_OK) {
            EXPECT_EQ(slot, 0xABCD) << c.what;
            EXPECT_EQ(std::memcmp(&ref, &c.ref, sizeof ref), 0) << c.what;
        }
    }
}

TEST_F(PageCacheTest, FailedReadIsFatalForEveryLaterPageIn) {
    const uint16_t stored = NewPage(kData, 2);
    const uint16_t fresh = NewPage(kData, 1);
    Fill(stored, 0x11);
    ASSERT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), FSE_OK);
    WMDiscardAll();

    FSBindImports(VMFaultTable());
    VMFaultReset();
    VMFaultArm(VMF_READ, 1, VME_IO, 0);
    void* at = &at;
    EXPECT_EQ(FSLockPage(s, stored, &at), FSE_READFAIL);
    EXPECT_EQ(at, nullptr);
    EXPECT_TRUE(s->flags & FSS_FATAL);
    EXPECT_EQ(Desc(stored).lockCount, 0);
    EXPECT_EQ(s->memInUse, ts.CountedMemory());

    // The switch has fired; the session stays failed, also for a page with nothing to read.
    EXPECT_EQ(FSLockPage(s, stored, &at), FSE_READFAIL);
    EXPECT_EQ(FSLockPage(s, fresh, &at), FSE_READFAIL);
    EXPECT_EQ(VMFaultCalls(VMF_READ), 1u);
}

// ---- purging and writing out ----------------------------------------------------------------

TEST_F(PageCacheTest, WrittenPageReadsBackItsBytes) {
    const uint16_t slot = NewPage(kData, 3);
    void* at = nullptr;
    ASSERT_EQ(FSLockPage(s, slot, &at), FSE_OK);
    for (int i = 0; i < 3 * kRec; ++i) static_cast<uint8_t*>(at)[i] = static_cast<uint8_t>(3 * i);
    const std::vector<uint8_t> bytes(static_cast<uint8_t*>(at), static_cast<uint8_t*>(at) + 48);
    ASSERT_EQ(FSUnlockPage(s, slot, true), FSE_OK);
    ASSERT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), FSE_OK);

    FSPageDesc d = Desc(slot);
    EXPECT_NE(d.filePos, 0u);
    EXPECT_EQ(d.diskCount, 3);
    EXPECT_FALSE(Has(d, PD_DIRTY) || Has(d, PD_INLRU));
    EXPECT_TRUE(Has(d, PD_DISCARDABLE));

    FSBindImports(VMFaultTable());
    VMFaultReset();
    EXPECT_EQ(Read(slot, 48), bytes);
    EXPECT_EQ(VMFaultCalls(VMF_READ), 0u) << "a kept clean block is reclaimed, not read";
    WMDiscardAll();
    EXPECT_EQ(Read(slot, 48), bytes);
    EXPECT_EQ(VMFaultCalls(VMF_READ), 1u);
    EXPECT_EQ(s->memInUse, ts.CountedMemory());
}

TEST_F(PageCacheTest, PurgeStopsWhenTheBytesAreReleasedAndWantedZeroDoesNothing) {
    const uint16_t a = NewPage(kData, 2);
    const uint16_t b = NewPage(kData, 2);
    Fill(a, 1);
    Fill(b, 2);
    ASSERT_EQ(BKFlush(vt::H(s), 0), FSE_OK);
    EXPECT_TRUE(Has(Desc(a), PD_DIRTY) && Has(Desc(a), PD_INLRU));
    EXPECT_EQ(Desc(a).filePos, 0u);

    ASSERT_EQ(BKFlush(vt::H(s), 1), FSE_OK);
    EXPECT_NE(Desc(a).filePos, 0u);
    EXPECT_FALSE(Has(Desc(a), PD_DIRTY));
    EXPECT_TRUE(Has(Desc(b), PD_DIRTY) && Has(Desc(b), PD_INLRU));
    EXPECT_EQ(s->lruHead, b);
}

TEST_F(PageCacheTest, PurgeGoesPastLockedAndPinnedPagesAndReportsTheLastFailure) {
    // Queued in this order: a pinned page, an index page whose child is locked, a free page;
    // and the first two the other way round.
    struct Case {
        bool pinnedFirst;
        FSStatus status;
    };
    for (const Case c : {Case{true, FSE_BUSY}, Case{false, FSE_PINNED}}) {
        SCOPED_TRACE(c.pinnedFirst);
        std::vector<uint16_t> kids;
        const uint16_t pinned = NewPage(kData, 1);
        uint16_t parent = 0;
        if (c.pinnedFirst) Fill(pinned, 7);
        parent = IndexWithChildren({1}, &kids);
        if (!c.pinnedFirst) Fill(pinned, 7);
        const uint16_t free1 = NewPage(kData, 1);
        Fill(free1, 8);
        ASSERT_EQ(FSPinPage(s, pinned, 1), FSE_OK);
        ASSERT_EQ(FSLockPage(s, kids[0], nullptr), FSE_OK);

        EXPECT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), c.status);
        EXPECT_NE(Desc(free1).filePos, 0u) << "the purge stopped at a failure";
        EXPECT_EQ(Desc(pinned).filePos, 0u);
        EXPECT_TRUE(Has(Desc(pinned), PD_DIRTY) && Has(Desc(pinned), PD_INLRU));
        EXPECT_TRUE(Has(Desc(parent), PD_DIRTY) && Has(Desc(parent), PD_INLRU));
        EXPECT_EQ(Desc(kids[0]).lockCount, 1);

        ASSERT_EQ(FSUnlockPage(s, kids[0], false), FSE_OK);
        ASSERT_EQ(FSPinPage(s, pinned, -1), FSE_OK);
        EXPECT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), FSE_OK);
        EXPECT_EQ(s->lruHead, FS_NO_DESC);
        EXPECT_NE(Desc(pinned).filePos, 0u);
        EXPECT_EQ(s->memInUse, ts.CountedMemory());
    }
}

TEST_F(PageCacheTest, IndexPagePurgeDetachesItsChildrenAndIsWrittenOnlyWhenChanged) {
    std::vector<uint16_t> kids;
    const uint16_t parent = IndexWithChildren({2, 3}, &kids);
    Fill(kids[0], 0x21);
    ASSERT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), FSE_OK);

    // Children are written first, then detached into the parent's records.
    for (uint16_t i = 0; i < 2; ++i) EXPECT_FALSE(Has(Desc(kids[i]), PD_INUSE)) << i;
    const uint32_t firstPos = Desc(parent).filePos;
    EXPECT_NE(firstPos, 0u);
    FSPageRef r0 = RefAt(parent, 0);
    FSPageRef r1 = RefAt(parent, 1);
    EXPECT_EQ(r0.refFlags & REF_RESIDENT, 0);
    EXPECT_EQ(r0.slot, FS_NO_SLOT);
    EXPECT_NE(r0.filePos, 0u);
    EXPECT_EQ(r0.diskCount, 2);
    EXPECT_EQ(r1.filePos, 0u);  // clean and never stored: no extent
    EXPECT_EQ(r1.diskCount, 3);

    // Attached again and only read: nothing changes, nothing is written.
    struct Case {
        bool dirtyChild;
        uint32_t writes;  // the child, then the parent whose reference to it changed
    };
    for (const Case c : {Case{false, 0}, Case{true, 2}}) {
        void* at = nullptr;
        ASSERT_EQ(FSLockPage(s, parent, &at), FSE_OK);
        auto* refs = static_cast<FSPageRef*>(at);
        uint16_t k0 = 0, k1 = 0;
        ASSERT_EQ(FSAttachPage(s, &refs[0], &k0), FSE_OK);
        ASSERT_EQ(FSAttachPage(s, &refs[1], &k1), FSE_OK);
        ASSERT_EQ(FSUnlockPage(s, parent, false), FSE_OK);
        EXPECT_EQ(Read(k0, 2 * kRec), std::vector<uint8_t>(2 * kRec, 0x21));
        if (c.dirtyChild) Fill(k1, 0x31);
        FSBindImports(VMFaultTable());
        VMFaultReset();
        ASSERT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), FSE_OK);
        EXPECT_EQ(VMFaultCalls(VMF_WRITE), c.writes) << c.dirtyChild;
        FSBindImports(nullptr);
        EXPECT_FALSE(Has(Desc(k0), PD_INUSE));
        EXPECT_FALSE(Has(Desc(k1), PD_INUSE));
        EXPECT_FALSE(Has(Desc(parent), PD_DIRTY));
    }
    r1 = RefAt(parent, 1);
    EXPECT_NE(r1.filePos, 0u);
    WMDiscardAll();
    r1 = RefAt(parent, 1);  // read back from the parent's new extent
    uint16_t k1 = 0;
    ASSERT_EQ(FSAttachPage(s, &r1, &k1), FSE_OK);
    EXPECT_EQ(Read(k1, 3 * kRec), std::vector<uint8_t>(3 * kRec, 0x31));
    EXPECT_EQ(s->memInUse, ts.CountedMemory());
}

TEST_F(PageCacheTest, FailedWriteOrAllocationKeepsThePageDirtyAndQueued) {
    const uint16_t a = NewPage(kData, 2);
    const uint16_t b = NewPage(kData, 2);
    Fill(a, 0x61);
    Fill(b, 0x62);
    FSBindImports(VMFaultTable());
    auto expectWaiting = [&](const char* when) {
        for (uint16_t slot : {a, b}) {
            const FSPageDesc d = Desc(slot);
            EXPECT_EQ(d.filePos, 0u) << when << slot;
            EXPECT_TRUE(Has(d, PD_DIRTY) && Has(d, PD_INLRU)) << when << slot;
            EXPECT_FALSE(Has(d, PD_DISCARDABLE)) << when << slot;
        }
    };

    // The file cannot grow: the purge stops at the first page (after the growth step and the
    // extent alone were refused).
    VMFaultReset();
    s->fileLength = s->fileEnd;
    VMFaultArm(VMF_SETLENGTH, 1, VME_DISKFULL, 1);
    EXPECT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), VME_DISKFULL);
    EXPECT_EQ(VMFaultCalls(VMF_SETLENGTH), 2u);
    EXPECT_EQ(VMFaultCalls(VMF_WRITE), 0u);
    expectWaiting("disk full ");

    VMFaultReset();
    VMFaultArm(VMF_WRITE, 1, VME_IO, 1);
    EXPECT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), VME_IO);
    expectWaiting("write failed ");

    // A page rewritten after a failed write: the working state no longer uses its old extent.
    VMFaultReset();
    ASSERT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), FSE_OK);
    Fill(a, 0x63);
    VMFaultReset();
    VMFaultArm(VMF_WRITE, 1, VME_IO, 0);
    EXPECT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), VME_IO);
    EXPECT_EQ(Desc(a).filePos, 0u);
    EXPECT_TRUE(Has(Desc(a), PD_DIRTY) && Has(Desc(a), PD_INLRU));

    ASSERT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), FSE_OK);
    WMDiscardAll();
    EXPECT_EQ(Read(a, 2 * kRec), std::vector<uint8_t>(2 * kRec, 0x63));
    EXPECT_EQ(Read(b, 2 * kRec), std::vector<uint8_t>(2 * kRec, 0x62));
    EXPECT_EQ(s->memInUse, ts.CountedMemory());
}

TEST_F(PageCacheTest, PageWithoutRecordsIsWrittenAsNoExtent) {
    const uint16_t slot = NewPage(kData, 1);
    Fill(slot, 0x44);
    ASSERT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), FSE_OK);
    const uint32_t old = Desc(slot).filePos;
    ASSERT_NE(old, 0u);

    ASSERT_EQ(FSLockPage(s, slot, nullptr), FSE_OK);
    Edit(slot, [](FSPageDesc* d) { d->count = 0; });  // its last record removed
    ASSERT_EQ(FSUnlockPage(s, slot, true), FSE_OK);
    ASSERT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), FSE_OK);
    const FSPageDesc d = Desc(slot);
    EXPECT_EQ(d.filePos, 0u);
    EXPECT_EQ(d.diskCount, 0);
    EXPECT_FALSE(Has(d, PD_HASBLOCK) || Has(d, PD_DIRTY) || Has(d, PD_INLRU));

    uint32_t again = 0;
    ASSERT_EQ(FSAllocExtent(s, kRec, ST_WORKING, &again), FSE_OK);
    EXPECT_EQ(again, old) << "the old extent was not released";
    EXPECT_EQ(s->memInUse, ts.CountedMemory());
}

// ---- the page table -------------------------------------------------------------------------

TEST_F(PageCacheTest, FullTableDetachesIdleDataPagesIntoTheirIndexPage) {
    const vt::SlotLimit limit(vt::kSmallSlotLimit);
    std::vector<uint16_t> kids;
    const uint16_t parent = IndexWithChildren({1, 1, 1, 1}, &kids);
    // kids[0] was changed and written out: its reference in the index page is stale.
    Fill(kids[0], 0x5A);
    ASSERT_EQ(FSLockPageTable(s), FSE_OK);
    uint32_t wanted = FS_PURGE_ALL;
    ASSERT_EQ(FSPageOut(s, kids[0], &wanted), FSE_OK);
    FSUnlockPageTable(s);
    const FSPageDesc written = Desc(kids[0]);
    ASSERT_NE(written.filePos, 0u);
    void* held = nullptr;
    ASSERT_EQ(FSLockPage(s, kids[1], &held), FSE_OK);  // locked: stays
    ASSERT_EQ(FSPinPage(s, kids[2], +1), FSE_OK);       // pinned: stays
    Fill(kids[3], 0x33);                                // changed: written first, then let go
    // The index page stays locked throughout, as it is while the record index attaches.
    void* parentRecords = nullptr;
    ASSERT_EQ(FSLockPage(s, parent, &parentRecords), FSE_OK);
    Edit(parent, [](FSPageDesc* d) { d->state &= static_cast<uint8_t>(~PD_DIRTY); });
    // Pages that no index page names are never let go; the master root holds a slot too.
    while (s->pageCount < vt::kSmallSlotLimit || FSPageRecCount(s, vt::kSmallSlotLimit - 1) == 0)
        ASSERT_NE(NewPage(kData, 1), FS_NO_SLOT);

    uint16_t slot = 0;
    FSPageRef ref{0, kData, 1, 0, FS_NO_SLOT};
    ASSERT_EQ(FSAttachPage(s, &ref, &slot), FSE_OK);
    EXPECT_EQ(slot, kids[0]) << "the idle page's slot is taken";
    const FSPageRef r0 = RefAt(parent, 0);
    EXPECT_EQ(r0.refFlags & REF_RESIDENT, 0);
    EXPECT_EQ(r0.slot, FS_NO_SLOT);
    EXPECT_EQ(r0.filePos, written.filePos) << "the index record takes the page's reference";
    EXPECT_EQ(r0.diskCount, 1u);
    EXPECT_TRUE(Has(Desc(parent), PD_DIRTY)) << "the index page names a new extent";
    EXPECT_EQ(Desc(parent).lockCount, 1u) << "and stays as it was, locked";

    // No idle page left: the purge writes kids[3], which is then let go as well.
    FSPageRef second{0, kData, 1, 0, FS_NO_SLOT};
    ASSERT_EQ(FSAttachPage(s, &second, &slot), FSE_OK);
    EXPECT_EQ(slot, kids[3]);
    const FSPageRef r3 = RefAt(parent, 3);
    EXPECT_EQ(r3.refFlags & REF_RESIDENT, 0);
    EXPECT_NE(r3.filePos, 0u);
    EXPECT_TRUE(RefAt(parent, 1).refFlags & REF_RESIDENT);
    EXPECT_TRUE(RefAt(parent, 2).refFlags & REF_RESIDENT);

    FSPageRef more{0, kData, 1, 0, FS_NO_SLOT};
    EXPECT_EQ(FSAttachPage(s, &more, &slot), FSE_LIMIT);
    EXPECT_EQ(more.refFlags & REF_RESIDENT, 0);
    EXPECT_EQ(s->pageCount, vt::kSmallSlotLimit);
    EXPECT_EQ(s->memInUse, ts.CountedMemory());

    // The pages let go read back as they were written.
    ASSERT_EQ(FSUnlockPage(s, kids[1], false), FSE_OK);
    ASSERT_EQ(FSPinPage(s, kids[2], -1), FSE_OK);
    auto* refs = static_cast<FSPageRef*>(parentRecords);
    ASSERT_EQ(FSLockPageTable(s), FSE_OK);
    FSDetachIdlePages(s, 2);  // kids[1] and kids[2] are idle now
    FSUnlockPageTable(s);
    uint16_t back = 0;
    ASSERT_EQ(FSAttachPage(s, &refs[0], &back), FSE_OK);
    EXPECT_EQ(Read(back, kRec), std::vector<uint8_t>(kRec, 0x5A));
    ASSERT_EQ(FSAttachPage(s, &refs[3], &back), FSE_OK);
    EXPECT_EQ(Read(back, kRec), std::vector<uint8_t>(kRec, 0x33));
    ASSERT_EQ(FSUnlockPage(s, parent, false), FSE_OK);
}

TEST_F(PageCacheTest, TableLockNestsAndALockedTableIsNotMoved) {
    // The master table's root holds slot 0: these fill the rest of the first 16.
    for (int i = 1; i < FS_PAGE_TABLE_STEP; ++i) NewPage(kData, 1);
    ASSERT_EQ(FSLockPageTable(s), FSE_OK);
    FSPageDesc* table = s->pageTableLocked;
    ASSERT_EQ(FSLockPageTable(s), FSE_OK);
    EXPECT_EQ(s->pageTableDepth, 2u);
    FSPageRef ref{0, kData, 1, 0, FS_NO_SLOT};
    uint16_t slot = 0;
    EXPECT_EQ(FSAttachPage(s, &ref, &slot), FSE_PAGETABLE);
    EXPECT_EQ(s->pageTableLocked, table);
    EXPECT_EQ(s->pageCount, FS_PAGE_TABLE_STEP);
    FSUnlockPageTable(s);
    EXPECT_EQ(s->pageTableLocked, table);
    FSUnlockPageTable(s);
    EXPECT_EQ(s->pageTableLocked, nullptr);
    EXPECT_EQ(s->pageTableDepth, 0u);

    // Between operations the block stays heap-locked once, so that the next lock calls nothing;
    // growing lets it go first, since a heap-locked block could only grow in place.
    EXPECT_EQ(FSVM()->GlobalFlags(s->pageTable) & GMEM_LOCKCOUNT, 1u);
    ASSERT_EQ(FSAttachPage(s, &ref, &slot), FSE_OK);
    EXPECT_EQ(slot, FS_PAGE_TABLE_STEP);
    EXPECT_EQ(s->pageCount, 2 * FS_PAGE_TABLE_STEP);
    EXPECT_EQ(s->pageTableLocked, nullptr);
    EXPECT_EQ(FSVM()->GlobalFlags(s->pageTable) & GMEM_LOCKCOUNT, 1u);
}

TEST_F(PageCacheTest, MemoryInUseFollowsTheHeapThroughAMixedSequence) {
    vt::TestSession budget{{vt::Class(kRec, 8)}, 2048};
    s = budget.s;
    std::vector<uint16_t> kids;
    const uint16_t parent = IndexWithChildren({4, 8, 2}, &kids);
    ASSERT_EQ(FSPinPage(s, parent, 1), FSE_OK);  // keeps the children attached meanwhile
    for (int i = 0; i < 40; ++i) {
        const uint16_t slot = NewPage(kData, static_cast<uint16_t>(1 + i % 8));
        if (i % 3 == 0) {
            Fill(slot, static_cast<uint8_t>(i));
        } else {
            ASSERT_EQ(Read(slot, kRec).size(), size_t{kRec});
        }
        ASSERT_EQ(s->memInUse, budget.CountedMemory()) << i;
        if (i % 7 == 0) WMDiscardAll();
    }
    for (uint16_t k : kids) Fill(k, 0x55);
    EXPECT_EQ(s->memInUse, budget.CountedMemory());
    ASSERT_EQ(FSPinPage(s, parent, -1), FSE_OK);
    ASSERT_EQ(FSLockPage(s, kids[1], nullptr), FSE_OK);
    EXPECT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), FSE_BUSY);
    EXPECT_EQ(s->memInUse, budget.CountedMemory());
    ASSERT_EQ(FSUnlockPage(s, kids[1], false), FSE_OK);
    EXPECT_EQ(BKFlush(vt::H(s), FS_PURGE_ALL), FSE_OK);
    EXPECT_EQ(s->lruHead, FS_NO_DESC);
    EXPECT_EQ(s->memInUse, budget.CountedMemory());
    EXPECT_LE(s->memInUse, 2048u);
    s = ts.s;
}

TEST(BKFlushTest, RefusesABadSession) {
    EXPECT_EQ(BKFlush(nullptr, FS_PURGE_ALL), FSE_BADSESSION);
    FSSession dead{};
    EXPECT_EQ(BKFlush(&dead, FS_PURGE_ALL), FSE_BADSESSION);
}

}  // namespace

// A commit or save writes its pages and keeps them cached: reading and changing the same records
// afterwards reads nothing from the file, and the file still holds every state in full.
TEST(CommitCacheTest, PagesSurviveCommitAndSaveSoTheNextReadsReadNothing) {
    constexpr uint8_t kCls = 4;
    const FSClassEntry cls = vt::Class(8, 16);
    vt::TestSession ts{{cls}};
    vt::TempDir dir;
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(ts.h, kCls, &tid), FSE_OK);
    std::vector<uint64_t> model(3000);
    for (size_t i = 0; i < model.size(); ++i) model[i] = i * 3;
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
    ASSERT_EQ(FSIAddPtr(l, FS_END_POS, static_cast<uint32_t>(model.size()), 0, model.data()),
              FSE_OK);
    FSCheckIn(l);
    ASSERT_EQ(FSISaveCommit(ts.h, 1, 0), FSE_OK);

    std::vector<uint64_t> saved = model;
    FSBindImports(VMFaultTable());
    VMFaultReset();
    for (uint32_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
        EXPECT_EQ(vt::ReadTable<uint64_t>(l), model);
        for (uint32_t k = 0; k < 40; ++k) {
            const uint32_t rix = (k * 577 + round * 131) % static_cast<uint32_t>(model.size());
            void* rec = nullptr;
            ASSERT_EQ(FSIxLock(l, rix, &rec, nullptr), FSE_OK);
            model[rix] = 1000000 + round * 1000 + k;
            std::memcpy(rec, &model[rix], sizeof model[rix]);
            FSDirtyRec(l);
            FSUnlock(l);
        }
        EXPECT_EQ(vt::ReadTable<uint64_t>(l), model);
        FSCheckIn(l);
        const uint32_t save = round % 2;  // a commit, then a save, ..., the last a save
        ASSERT_EQ(FSISaveCommit(ts.h, save, 0), FSE_OK);
        if (save) saved = model;
        EXPECT_GT(VMFaultCalls(VMF_WRITE), 0u);
    }
    EXPECT_EQ(VMFaultCalls(VMF_READ), 0u) << "pages read back after a commit or save";
    FSBindImports(nullptr);
    VMFaultReset();

    // A last commit on top of the save: a copy of the file opens in both states, from pages
    // written while their index pages stayed in memory.
    ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
    const std::vector<uint64_t> more = {7, 8, 9};
    ASSERT_EQ(FSIAddPtr(l, 1500, 3, 0, more.data()), FSE_OK);
    model.insert(model.begin() + 1500, more.begin(), more.end());
    FSCheckIn(l);
    ASSERT_EQ(FSISaveCommit(ts.h, 0, 0), FSE_OK);
    const std::string copy = dir.File("copy");
    vt::WriteFile(copy, vt::ReadFile(ts.path));
    const VMFileSpec spec = vt::Spec(copy);
    FSFileParams params = vt::Params(0x5445, 0x0100);
    params.classCount = 1;
    params.classes = &cls;
    params.workSpec = vt::Spec(dir.File("work"));
    for (uint32_t mode : {FS_OPEN_SAVED, FS_OPEN_COMMITTED}) {
        SCOPED_TRACE(mode);
        FSSession* r = nullptr;
        ASSERT_EQ(FSFileOpen(&spec, mode, FS_USE_COPY, &params, &r, nullptr), FSE_OK);
        ASSERT_EQ(FSCheckOut(r, tid, 0, &l), FSE_OK);
        EXPECT_EQ(vt::ReadTable<uint64_t>(l), mode == FS_OPEN_SAVED ? saved : model);
        FSCheckIn(l);
        FSFileClose(r, 0);
    }
}

// A commit syncs twice, before and after its header, also after a purge of everything: that
// purge synced the pages it wrote before it let them go, so the commit's opening flush finds
// nothing to sync.
TEST(CommitCacheTest, ACommitAfterAPurgeFlushesTwice) {
    constexpr uint8_t kCls = 4;
    vt::TestSession ts{{vt::Class(8, 16)}};
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(ts.h, kCls, &tid), FSE_OK);
    std::vector<uint64_t> model(600, 7);
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
    ASSERT_EQ(FSIAddPtr(l, FS_END_POS, static_cast<uint32_t>(model.size()), 0, model.data()),
              FSE_OK);
    FSCheckIn(l);
    ASSERT_EQ(FSISaveCommit(ts.h, 1, 0), FSE_OK);

    for (const bool purged : {false, true}) {
        SCOPED_TRACE(purged);
        ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
        for (uint32_t rix = 0; rix < model.size(); rix += 50) {
            void* rec = nullptr;
            ASSERT_EQ(FSIxLock(l, rix, &rec, nullptr), FSE_OK);
            std::memset(rec, purged ? 0x5A : 0x3C, 8);
            FSDirtyRec(l);
            FSUnlock(l);
        }
        FSCheckIn(l);
        if (purged) {
            ASSERT_EQ(BKFlush(ts.h, FS_PURGE_ALL), FSE_OK);
        }
        FSBindImports(VMFaultTable());
        VMFaultReset();
        ASSERT_EQ(FSISaveCommit(ts.h, 0, 0), FSE_OK);
        // The opening flush finds nothing to sync and costs no system call.
        EXPECT_EQ(VMFaultCalls(VMF_FLUSH), 3u);
        FSBindImports(nullptr);
        VMFaultReset();
    }
}

// The pages of a commit whose new extents follow one another go out in one gathered write. When
// that write fails, every page of it stays changed, so the next commit writes them all again and
// the file holds every record.
TEST(CommitCacheTest, AdjacentPagesGoOutInOneWriteAndAFailedOneIsWrittenAgain) {
    constexpr uint8_t kCls = 4;
    const FSClassEntry cls = vt::Class(8, 16);
    vt::TestSession ts{{cls}};
    vt::TempDir dir;
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(ts.h, kCls, &tid), FSE_OK);
    std::vector<uint64_t> model(3000);
    for (size_t i = 0; i < model.size(); ++i) model[i] = i * 11;
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
    ASSERT_EQ(FSIAddPtr(l, FS_END_POS, static_cast<uint32_t>(model.size()), 0, model.data()),
              FSE_OK);
    FSCheckIn(l);
    FSBindImports(VMFaultTable());
    VMFaultReset();
    ASSERT_EQ(FSISaveCommit(ts.h, 1, 0), FSE_OK);
    // 188 data pages and their index page in one write, then the master table's page, the class
    // directory, the free map and the header.
    EXPECT_LE(VMFaultCalls(VMF_WRITE), 6u);

    // Every page changed; the commit's first write fails.
    ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
    for (uint32_t rix = 0; rix < model.size(); rix += 16) {
        void* rec = nullptr;
        ASSERT_EQ(FSIxLock(l, rix, &rec, nullptr), FSE_OK);
        model[rix] = 500000 + rix;
        std::memcpy(rec, &model[rix], sizeof model[rix]);
        FSDirtyRec(l);
        FSUnlock(l);
    }
    FSCheckIn(l);
    VMFaultReset();
    VMFaultArm(VMF_WRITE, 1, VME_IO, 0);
    EXPECT_EQ(FSISaveCommit(ts.h, 0, 0), VME_IO);
    EXPECT_EQ(VMFaultFired(VMF_WRITE), 1u);
    VMFaultReset();
    ASSERT_EQ(FSISaveCommit(ts.h, 0, 0), FSE_OK);
    FSBindImports(nullptr);

    const std::string copy = dir.File("copy");
    vt::WriteFile(copy, vt::ReadFile(ts.path));
    const VMFileSpec spec = vt::Spec(copy);
    FSFileParams params = vt::Params(0x5445, 0x0100);
    params.classCount = 1;
    params.classes = &cls;
    params.workSpec = vt::Spec(dir.File("work"));
    FSSession* r = nullptr;
    ASSERT_EQ(FSFileOpen(&spec, FS_OPEN_COMMITTED, FS_USE_COPY, &params, &r, nullptr), FSE_OK);
    ASSERT_EQ(FSCheckOut(r, tid, 0, &l), FSE_OK);
    EXPECT_EQ(vt::ReadTable<uint64_t>(l), model);
    FSCheckIn(l);
    FSFileClose(r, 0);
}

// A purge gathers the writes of data pages whose new extents follow one another the same way; a
// failed gathered write leaves every page of it changed and queued, so nothing is lost.
TEST(CommitCacheTest, APurgeGathersItsWritesAndAFailedOneKeepsThePagesChanged) {
    constexpr uint8_t kCls = 4;
    const FSClassEntry cls = vt::Class(8, 16);
    vt::TestSession ts{{cls}};
    vt::TempDir dir;
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(ts.h, kCls, &tid), FSE_OK);
    std::vector<uint64_t> model(1200);
    for (size_t i = 0; i < model.size(); ++i) model[i] = i * 13;
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
    ASSERT_EQ(FSIAddPtr(l, FS_END_POS, static_cast<uint32_t>(model.size()), 0, model.data()),
              FSE_OK);
    FSCheckIn(l);
    FSBindImports(VMFaultTable());
    VMFaultReset();
    VMFaultArm(VMF_WRITE, 1, VME_IO, 0);
    EXPECT_EQ(BKFlush(ts.h, FS_PURGE_ALL), VME_IO);
    EXPECT_EQ(VMFaultFired(VMF_WRITE), 1u);
    VMFaultReset();
    ASSERT_EQ(BKFlush(ts.h, FS_PURGE_ALL), FSE_OK);
    // 75 data pages in one write, their index page and the master table's page.
    EXPECT_LE(VMFaultCalls(VMF_WRITE), 4u);
    FSBindImports(nullptr);
    VMFaultReset();
    ASSERT_EQ(FSISaveCommit(ts.h, 0, 0), FSE_OK);

    const std::string copy = dir.File("copy");
    vt::WriteFile(copy, vt::ReadFile(ts.path));
    const VMFileSpec spec = vt::Spec(copy);
    FSFileParams params = vt::Params(0x5445, 0x0100);
    params.classCount = 1;
    params.classes = &cls;
    params.workSpec = vt::Spec(dir.File("work"));
    FSSession* r = nullptr;
    ASSERT_EQ(FSFileOpen(&spec, FS_OPEN_COMMITTED, FS_USE_COPY, &params, &r, nullptr), FSE_OK);
    ASSERT_EQ(FSCheckOut(r, tid, 0, &l), FSE_OK);
    EXPECT_EQ(vt::ReadTable<uint64_t>(l), model);
    FSCheckIn(l);
    FSFileClose(r, 0);
}

// A table of more pages than the page table has slots, changed all over before anything is
// stored: an attach that finds the table full writes one bounded batch of the least recently
// changed pages, never every changed page at once, and the table still reads as the model after
// inserts that split pages, a commit, a save and a reopen of either state.
TEST(FullPageTableTest, AttachWritesABoundedBatchAndTheTableFollowsTheModel) {
    const vt::SlotLimit limit(vt::kSmallSlotLimit);
    constexpr uint8_t kCls = 4;
    constexpr uint16_t kCapacity = 16;
    const FSClassEntry cls = vt::Class(8, kCapacity);
    vt::TestSession ts{{cls}};
    vt::TempDir dir;
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(ts.h, kCls, &tid), FSE_OK);
    const uint32_t pages = vt::kSmallSlotLimit + 700;
    std::vector<uint64_t> model(pages * kCapacity);
    for (size_t i = 0; i < model.size(); ++i) model[i] = i;
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
    ASSERT_EQ(FSIAddPtr(l, FS_END_POS, static_cast<uint32_t>(model.size()), 0, model.data()),
              FSE_OK);
    FSCheckIn(l);
    ASSERT_EQ(FSISaveCommit(ts.h, 1, 0), FSE_OK);
    const std::vector<uint64_t> saved = model;

    FSBindImports(VMFaultTable());
    VMFaultReset();
    ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
    const uint32_t batches = ts.s->fullTableBatches;
    // Changed pages in the page table: a step that writes pages leaves fewer of them.
    const auto changed = [&ts] {
        uint32_t n = 0;
        EXPECT_EQ(FSLockPageTable(ts.s), FSE_OK);
        for (uint16_t i = 0; i < ts.s->pageCount; ++i)
            if (FSPageDescAt(ts.s, i)->state & PD_DIRTY) ++n;
        FSUnlockPageTable(ts.s);
        return n;
    };
    uint32_t mostWrites = 0;
    uint32_t mostWritten = 0;
    // One record of every page changed, in order, then inserts at scattered places: every page
    // in memory is changed when the table fills up.
    for (uint32_t step = 0; step < pages + 2000; ++step) {
        const uint32_t before = VMFaultCalls(VMF_WRITE);
        const uint32_t changedBefore = changed();
        if (step < pages) {
            const uint32_t rix = step * kCapacity + step % kCapacity;
            void* rec = nullptr;
            ASSERT_EQ(FSIxLock(l, rix, &rec, nullptr), FSE_OK) << step;
            model[rix] = 1000000 + step;
            std::memcpy(rec, &model[rix], sizeof model[rix]);
            FSDirtyRec(l);
            FSUnlock(l);
        } else {
            const uint32_t rix = (step * 7919u) % static_cast<uint32_t>(model.size());
            const uint64_t v = 2000000 + step;
            ASSERT_EQ(FSIAddPtr(l, static_cast<int32_t>(rix), 1, 0, &v), FSE_OK) << step;
            model.insert(model.begin() + rix, v);
        }
        mostWrites = std::max(mostWrites, VMFaultCalls(VMF_WRITE) - before);
        // A step changes at most its own page, and the one a split makes.
        const uint32_t changedAfter = changed();
        if (changedAfter + 2 < changedBefore)
            mostWritten = std::max(mostWritten, changedBefore + 2 - changedAfter);
    }
    EXPECT_GT(ts.s->fullTableBatches, batches) << "the table filled up";
    EXPECT_GT(mostWrites, 0u) << "changed pages were written to free slots";
    EXPECT_LE(mostWrites, uint32_t{FS_DETACH_BATCH}) << "an attach wrote more than a batch";
    EXPECT_GT(mostWritten, 0u);
    EXPECT_LE(mostWritten, uint32_t{FS_DETACH_BATCH} + 2) << "pages written by one attach";
    EXPECT_EQ(vt::ReadTable<uint64_t>(l), model);
    FSCheckIn(l);
    FSBindImports(nullptr);
    VMFaultReset();
    ASSERT_EQ(FSISaveCommit(ts.h, 0, 0), FSE_OK);
    const std::vector<uint64_t> committed = model;

    // More changes over the committed state, then a save of them.
    ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
    for (uint32_t k = 0; k < 3000; ++k) {
        const uint32_t rix = (k * 104729u) % static_cast<uint32_t>(model.size());
        void* rec = nullptr;
        ASSERT_EQ(FSIxLock(l, rix, &rec, nullptr), FSE_OK) << k;
        model[rix] = 3000000 + k;
        std::memcpy(rec, &model[rix], sizeof model[rix]);
        FSDirtyRec(l);
        FSUnlock(l);
    }
    EXPECT_EQ(vt::ReadTable<uint64_t>(l), model);
    FSCheckIn(l);
    const std::string committedCopy = dir.File("committed");
    vt::WriteFile(committedCopy, vt::ReadFile(ts.path));
    ASSERT_EQ(FSISaveCommit(ts.h, 1, 0), FSE_OK);
    const std::string savedCopy = dir.File("saved");
    vt::WriteFile(savedCopy, vt::ReadFile(ts.path));

    FSFileParams params = vt::Params(0x5445, 0x0100);
    params.classCount = 1;
    params.classes = &cls;
    params.workSpec = vt::Spec(dir.File("work"));
    const struct {
        const std::string& file;
        uint32_t mode;
        const std::vector<uint64_t>& want;
    } opens[] = {{committedCopy, FS_OPEN_SAVED, saved},
                 {committedCopy, FS_OPEN_COMMITTED, committed},
                 {savedCopy, FS_OPEN_SAVED, model}};
    for (const auto& o : opens) {
        SCOPED_TRACE(o.file + " mode " + std::to_string(o.mode));
        const VMFileSpec spec = vt::Spec(o.file);
        FSSession* r = nullptr;
        ASSERT_EQ(FSFileOpen(&spec, o.mode, FS_USE_COPY, &params, &r, nullptr), FSE_OK);
        ASSERT_EQ(FSCheckOut(r, tid, 0, &l), FSE_OK);
        EXPECT_EQ(vt::ReadTable<uint64_t>(l), o.want);
        FSCheckIn(l);
        FSFileClose(r, 0);
    }
}

// A table of 6,144 pages, the most one index page names, and a second table beside it: the page
// table grows past the size it had as a 64 KB block and keeps every page attached, so no full
// table ever frees a batch and, after a commit, a scan of both reads nothing. With a budget the
// purge, not the slot count, decides what leaves memory, and the page table's own block is
// counted against it.
TEST(PageTableGrowth, SixThousandPagesStayAttachedAndOnlyTheBudgetWritesThemOut) {
    constexpr uint8_t kCls = 4;
    constexpr uint16_t kCapacity = 4;
    constexpr uint32_t kPages = 6144;
    const FSClassEntry cls = vt::Class(8, kCapacity);
    for (const uint32_t budget : {0u, 512u * 1024}) {
        SCOPED_TRACE(budget);
        vt::TestSession ts{{cls}, budget};
        uint16_t tids[2] = {};
        std::vector<uint64_t> model(kPages * kCapacity);
        for (size_t i = 0; i < model.size(); ++i) model[i] = i * 3 + 1;
        for (uint16_t& tid : tids) {
            ASSERT_EQ(FSMakeTable(ts.h, kCls, &tid), FSE_OK);
            FSLock* l = nullptr;
            ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
            for (uint32_t at = 0; at < model.size(); at += kCapacity)
                ASSERT_EQ(FSIAddPtr(l, FS_END_POS, kCapacity, 0, &model[at]), FSE_OK);
            FSCheckIn(l);
        }
        EXPECT_EQ(ts.s->fullTableBatches, 0u);
        EXPECT_EQ(ts.s->memInUse, ts.CountedMemory());
        if (budget == 0) {
            EXPECT_GT(ts.s->pageCount, 2 * kPages);
            EXPECT_LE(ts.s->pageCount, FS_MAX_PAGES);
        } else {
            EXPECT_LE(ts.s->memInUse, budget + FSVM()->GlobalSize(ts.s->pageTable));
        }
        ASSERT_EQ(FSISaveCommit(ts.h, 0, 0), FSE_OK);
        FSBindImports(VMFaultTable());
        VMFaultReset();
        for (const uint16_t tid : tids) {
            FSLock* l = nullptr;
            ASSERT_EQ(FSCheckOut(ts.h, tid, 0, &l), FSE_OK);
            EXPECT_EQ(vt::ReadTable<uint64_t>(l), model);
            FSCheckIn(l);
        }
        if (budget == 0) {
            EXPECT_EQ(VMFaultCalls(VMF_READ), 0u) << "pages were read back";
        }
        FSBindImports(nullptr);
        VMFaultReset();
        EXPECT_EQ(ts.s->fullTableBatches, 0u);
    }
}

// Commits of pages changed all over a committed table: while the file is within the run's bound
// the new extents of each commit lie one after another, so the commit is a few gathered writes
// (its run, the class directory, the free map, the header), not one write for each page at a
// hole of its own; the file never passes the bound of the bytes its states own, and fills holes
// once it is there. The table reads as the model, and so does a copy of the file.
TEST(CommitRun, ACommitWritesItsPagesInOneRunAndTheFileStaysBounded) {
    constexpr uint8_t kCls = 4;
    constexpr uint16_t kCapacity = 64;
    constexpr uint32_t kPages = 400;
    constexpr uint32_t kChanged = 40;
    const FSClassEntry cls = vt::Class(64, kCapacity);
    vt::TestSession ts{{cls}};
    vt::TempDir dir;
    uint16_t tid = 0;
    ASSERT_EQ(FSMakeTable(ts.h, kCls, &tid), FSE_OK);
    std::vector<uint64_t> model(kPages * kCapacity * 8);
    for (size_t i = 0; i < model.size(); ++i) model[i] = i;
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
    ASSERT_EQ(FSIAddPtr(l, FS_END_POS, kPages * kCapacity, 0, model.data()), FSE_OK);
    FSCheckIn(l);
    ASSERT_EQ(FSISaveCommit(ts.h, 1, 0), FSE_OK);

    // What the states own when a commit begins: every extent the last header names. The file does
    // not shrink when a save lets the old saved pages go, so the bound is of the most they owned.
    const auto owned = [&ts] {
        const vt::Bytes file = vt::ReadFile(ts.path);
        return FSCheckFile(FSMemorySource(file.data(), file.size())).liveBytes;
    };
    uint64_t ownedBefore = owned();
    const uint64_t run = uint64_t{kChanged} * kCapacity * 64 + kPages * sizeof(FSPageRef);
    std::mt19937 rng(23);
    uint32_t mostWrites = 0;
    bool filledHoles = false;
    for (uint32_t round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
        for (uint32_t k = 0; k < kChanged; ++k) {
            const uint32_t rix = static_cast<uint32_t>(rng() % (kPages * kCapacity));
            void* rec = nullptr;
            ASSERT_EQ(FSIxLock(l, rix, &rec, nullptr), FSE_OK);
            model[size_t{rix} * 8] = 1000000 + round * 100 + k;
            std::memcpy(rec, &model[size_t{rix} * 8], sizeof(uint64_t));
            FSDirtyRec(l);
            FSUnlock(l);
        }
        FSCheckIn(l);
        const uint32_t endBefore = ts.s->fileEnd;
        FSBindImports(VMFaultTable());
        VMFaultReset();
        ASSERT_EQ(FSISaveCommit(ts.h, round % 4 == 2, 0), FSE_OK);
        // Below the bound: the file grows by each commit's run.
        if (round < 2) mostWrites = std::max(mostWrites, VMFaultCalls(VMF_WRITE));
        FSBindImports(nullptr);
        VMFaultReset();
        if (round > 0 && ts.s->fileEnd == endBefore) filledHoles = true;
        EXPECT_LE(uint64_t{ts.s->fileEnd} * FS_RUN_SPACE_DEN,
                  (ownedBefore + 2 * run) * FS_RUN_SPACE_NUM + 2 * 65536);
        ownedBefore = std::max(ownedBefore, owned());
    }
    EXPECT_LE(mostWrites, 6u) << "a commit wrote its pages apart";
    EXPECT_TRUE(filledHoles) << "the file never reached its bound";

    std::vector<uint64_t> got(model.size());
    ASSERT_EQ(FSCheckOut(ts.h, tid, 0, &l), FSE_OK);
    ASSERT_EQ(FSFillPtr(l, 0, kPages * kCapacity, got.data()), FSE_OK);
    FSCheckIn(l);
    EXPECT_EQ(got, model);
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
    ASSERT_EQ(FSFillPtr(l, 0, kPages * kCapacity, got.data()), FSE_OK);
    EXPECT_EQ(got, model);
    FSCheckIn(l);
    FSFileClose(r, 0);
}

// Pages that purges write wait set aside for one sync while the heap's cache of clean pages has
// room for them, up to half the file; with the cache full they sync about every eighth of the
// file. The blocks set aside never pass that allowance by more than a purge writes.
TEST(AsideAllowance, PurgesSyncRarelyWhileTheCacheHasRoomAndOftenOnceItIsFull) {
    constexpr uint8_t kCls = 4;
    constexpr uint16_t kCapacity = 960;  // pages of 61,440 bytes
    constexpr uint32_t kPages = 600;     // some 37 MB, appended twice
    constexpr uint32_t kPageBytes = 64u * kCapacity;
    const FSClassEntry cls = vt::Class(64, kCapacity);
    struct Case {
        uint64_t cap;        // the heap's discard cap
        uint32_t fileShare;  // the blocks set aside stay under the file's size / fileShare
        uint32_t minFlushes, maxFlushes;
    };
    const Case cases[] = {{1ull << 30, 2, 0, 1}, {1u << 20, 8, 4, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cap " << c.cap);
        const uint64_t previous = VMSetDiscardCap(c.cap);
        {
            vt::TestSession ts{{cls}, 1u << 20};
            uint16_t tid = 0;
            ASSERT_EQ(FSMakeTable(ts.h, kCls, &tid), FSE_OK);
            const std::vector<uint64_t> page(kCapacity * 8, 5);
            const auto append = [&](uint32_t* mostAside) {
                FSLock* l = nullptr;
                ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
                for (uint32_t p = 0; p < kPages; ++p) {
                    ASSERT_EQ(FSIAddPtr(l, FS_END_POS, kCapacity, 0, page.data()), FSE_OK);
                    const uint32_t aside = ts.s->asideBytes;  // a field of a packed record
                    *mostAside = std::max(*mostAside, aside);
                }
                FSCheckIn(l);
            };
            uint32_t mostAside = 0;
            append(&mostAside);
            ASSERT_EQ(FSISaveCommit(ts.h, 1, 0), FSE_OK);
            const uint32_t fileEnd = ts.s->fileEnd;
            ASSERT_GT(fileEnd, 2 * FS_ASIDE_MAX) << "a file the share alone would not hold";

            FSBindImports(VMFaultTable());
            VMFaultReset();
            mostAside = 0;
            append(&mostAside);
            const uint32_t flushes = VMFaultCalls(VMF_FLUSH);
            EXPECT_GE(flushes, c.minFlushes);
            EXPECT_LE(flushes, c.maxFlushes);
            EXPECT_LE(mostAside, ts.s->fileEnd / c.fileShare + 2 * kPageBytes);
            EXPECT_EQ(FSISaveCommit(ts.h, 0, 0), FSE_OK);
            FSBindImports(nullptr);
            VMFaultReset();
        }
        VMSetDiscardCap(previous);
    }
}
