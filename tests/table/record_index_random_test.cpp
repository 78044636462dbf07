// record_index_random_test.cpp - random inserts checked against a plain model, under a memory
// budget small enough that pages are purged, written and read back all the time.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/imports.h"
#include "store/page_cache.h"
#include "support/session_fixture.h"
#include "table/record_index.h"
#include "winmem/winmem.h"
#include "zovir32/vm_fault.h"

namespace {

constexpr uint8_t kCls = 4;
// Small against the runs of up to 36 records inserted below, so splits and new pages come often.
constexpr uint16_t kCapacity = 12;
// The size of one uint64_t tag, so a tag fills its record and no byte of it goes unchecked.
constexpr uint16_t kRecord = 8;

struct RandomTable {
    explicit RandomTable(uint32_t budget) : ts({vt::Class(kRecord, kCapacity)}, budget) {
        // The root starts as a data page without records and keeps its slot number when it later
        // turns into an index.
        EXPECT_EQ(FSNewPage(ts.s, &ref, kCls, 0, &root), FSE_OK);
    }

    // Writes tags to the n records from rix, which lie in one page when together.
    void Fill(uint32_t rix, uint32_t n, uint64_t firstTag, bool together) {
        // Only the inner loop advances i. When a page ends before the run does, the outer loop
        // locates the page of the next record.
        for (uint32_t i = 0; i < n;) {
            uint16_t page = 0, count = 0;
            uint32_t first = 0;
            ASSERT_EQ(FSIndexLocate(ts.s, root, kCls, rix + i, &page, &first, &count, nullptr), FSE_OK);
            if (together) {
                // The run must end inside the page. With rix 10, first 6 and n 5, the offset 4
                // plus 5 gives 9, which a page of 12 records can hold.
                ASSERT_LE(rix - first + n, count);
            }
            void* at = nullptr;
            ASSERT_EQ(FSLockPage(ts.s, page, &at), FSE_OK);
            for (; i < n && rix + i < first + count; ++i) {
                const uint64_t tag = firstTag + i;
                std::memcpy(static_cast<uint8_t*>(at) + (rix + i - first) * kRecord, &tag,
                            sizeof tag);
            }
            // Passing true marks the page as changed. Without it a purge could drop the tags
            // instead of writing them.
            ASSERT_EQ(FSUnlockPage(ts.s, page, true), FSE_OK);
        }
    }

    void Check(const std::vector<uint64_t>& model) {
        ASSERT_EQ(FSIndexCount(ts.s, root), model.size());
        // Each round starts at the first record of a page and ends at the first of the next, so
        // the whole table is compared with one lock per page.
        for (uint32_t rix = 0; rix < model.size();) {
            uint16_t page = 0, count = 0;
            uint32_t first = 0;
            ASSERT_EQ(FSIndexLocate(ts.s, root, kCls, rix, &page, &first, &count, nullptr), FSE_OK);
            ASSERT_LE(count, kCapacity);
            void* at = nullptr;
            ASSERT_EQ(FSLockPage(ts.s, page, &at), FSE_OK);
            for (; rix < first + count; ++rix) {
                uint64_t tag = 0;
                std::memcpy(&tag, static_cast<uint8_t*>(at) + (rix - first) * kRecord, sizeof tag);
                ASSERT_EQ(tag, model[rix]) << "rix " << rix;
            }
            ASSERT_EQ(FSUnlockPage(ts.s, page, false), FSE_OK);
        }
        // Descriptors may be read only while the page table is locked. A lock or pin left behind
        // by an earlier call shows up in this walk.
        ASSERT_EQ(FSLockPageTable(ts.s), FSE_OK);
        for (uint16_t i = 0; i < ts.s->pageCount; ++i) {
            const FSPageDesc* d = FSPageDescAt(ts.s, i);
            const uint8_t locks = d->lockCount;
            EXPECT_EQ(locks, 0) << "slot " << i;
            EXPECT_EQ(FSPinCount(d), 0) << "slot " << i;
        }
        FSUnlockPageTable(ts.s);
        const uint32_t inUse = ts.s->memInUse;
        ASSERT_EQ(inUse, ts.CountedMemory());
    }

    vt::TestSession ts;
    FSPageRef ref{};
    uint16_t root = 0;
};

TEST(RecordIndexRandom, InsertRunsAnywhereUnderASmallBudget) {
    const VMTable* previous = FSBindImports(VMFaultTable());
    for (const uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        // The call counters start again for each seed, so the minimum numbers of reads and writes
        // below hold for each seed alone.
        VMFaultReset();
        std::mt19937 rng(seed);
        RandomTable t(4096);
        std::vector<uint64_t> model;
        uint64_t nextTag = 1;
        for (int step = 0; step < 200; ++step) {
            SCOPED_TRACE(::testing::Message() << "step " << step);
            // The range includes model.size(), so records are also appended at the end.
            const uint32_t rix = std::uniform_int_distribution<uint32_t>(
                0, static_cast<uint32_t>(model.size()))(rng);
            const uint32_t n = std::uniform_int_distribution<uint32_t>(1, 3 * kCapacity)(rng);
            // A run can be asked to share one page only if it has at most 12 records. About half
            // of those runs ask for it.
            const uint32_t fit = n <= kCapacity && rng() % 2 ? 1 : 0;
            uint32_t isIndex = 0;
            ASSERT_EQ(FSIndexInsert(t.ts.s, t.root, kCls, rix, n, fit, &isIndex), FSE_OK);
            // The model does not have the new records yet, so n is added here. 7 old and 6 new
            // records make 13, one more than a page holds, and the root must be an index.
            ASSERT_EQ(isIndex, model.size() + n > kCapacity ? 1u : 0u);
            t.Fill(rix, n, nextTag, fit != 0);
            for (uint32_t i = 0; i < n; ++i) model.insert(model.begin() + rix + i, nextTag + i);
            // No tag is used twice within a seed, so a record that is moved, lost or doubled
            // cannot match the model by chance.
            nextTag += n;
            if (step % 3 == 0) WMDiscardAll();  // the heap takes the written, clean pages
            t.Check(model);
            // A failed ASSERT inside Fill or Check returns only from that helper. This test stops
            // the steps, and the one after the loop stops the seeds.
            if (::testing::Test::HasFatalFailure()) break;
        }
        // The budget was small enough that pages went to the file and came back.
        EXPECT_GT(VMFaultCalls(VMF_WRITE), 100u);
        EXPECT_GT(VMFaultCalls(VMF_READ), 100u);
        if (::testing::Test::HasFatalFailure()) break;
    }
    VMFaultReset();
    FSBindImports(previous);
}

}  // namespace
