// session_fixture.h - a new document with the given classes and budget, for tests of the storage
// engine and the tables. It is made by FSCreate in a scratch folder and closed without keeping,
// which deletes the working file.
#ifndef VEDIZ32_TESTS_SUPPORT_SESSION_FIXTURE_H
#define VEDIZ32_TESTS_SUPPORT_SESSION_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/record_pool.h"
#include "base/records.h"
#include "store/free_map.h"
#include "store/page_cache.h"
#include "support/test_files.h"

namespace vt {

// A caller class: record size, page capacity, merge threshold, class flags.
FSClassEntry Class(uint16_t recordSize, uint16_t capacity, uint16_t mergeThreshold = 0,
                   uint16_t flags = 0);

// Every record of the lock's table, copied out with FSFillPtr as records of type T.
template <typename T>
std::vector<T> ReadTable(FSLock* l) {
    std::vector<T> out(FSTableSize(l));
    if (!out.empty()) {
        EXPECT_EQ(FSFillPtr(l, 0, static_cast<uint32_t>(out.size()), out.data()), FSE_OK);
    }
    return out;
}

// The record of a lock handle (null for a bad handle), for the library's internal operations.
inline FSLock* Rec(FSLock* handle) { return FSLockOf(handle); }
inline FSSession* Rec(FSSession* handle) { return FSSessionOf(handle); }
// The handle of a live record, for the exported functions.
inline FSLock* H(FSLock* rec) { return FSLockHandle(rec); }
inline FSSession* H(FSSession* rec) { return FSSessionHandle(rec); }

// A lock handle as a test holds it: it passes as the handle to the exported functions, and
// `->` reads the record behind it (null for a handle that names nothing).
struct LockRef {
    FSLock* handle = nullptr;
    LockRef() = default;
    LockRef(FSLock* h) : handle(h) {}  // NOLINT: converts from the exported functions' handles
    operator FSLock*() const { return handle; }
    FSLock* operator->() const { return FSLockOf(handle); }
    FSLock* rec() const { return FSLockOf(handle); }
};

// The slot limit of the page tables of this process lowered to slots while the object lives, so
// that a small fixture can hold a table of more pages than the page table has slots.
class SlotLimit {
public:
    explicit SlotLimit(uint16_t slots) { FSSetPageSlotLimit(slots); }
    ~SlotLimit() { FSSetPageSlotLimit(0); }
    SlotLimit(const SlotLimit&) = delete;
    SlotLimit& operator=(const SlotLimit&) = delete;
};
// The slot limit those tests work under: the page table's size when it was a 64 KB block.
inline constexpr uint16_t kSmallSlotLimit = 3276;

// The free map's join threshold of this process set to entries while the object lives (0: the
// map joins neighbours owned alike from its first entry), so that a small map shows what a large
// one does.
class MapJoinFrom {
public:
    explicit MapJoinFrom(uint16_t entries) { FSSetMapJoinFrom(entries); }
    ~MapJoinFrom() { FSSetMapJoinFrom(FS_MAP_JOIN_FROM); }
    MapJoinFrom(const MapJoinFrom&) = delete;
    MapJoinFrom& operator=(const MapJoinFrom&) = delete;
};

// A copy of the descriptor of a page-table slot.
FSPageDesc PageDesc(FSSession* s, uint16_t slot);

// Sum of the heap sizes of every non-discardable block the session holds (but those set aside
// until their writes are durable), computed from the blocks themselves, plus the locate aids of
// the record index: what memInUse must equal.
uint32_t CountedMemory(FSSession* s);

class TestSession {
public:
    explicit TestSession(const std::vector<FSClassEntry>& classes = {}, uint32_t memBudget = 0);
    ~TestSession();
    TestSession(const TestSession&) = delete;
    TestSession& operator=(const TestSession&) = delete;

    FSSession* h = nullptr;  // the handle FSCreate gave, for the exported functions
    FSSession* s = nullptr;  // its record, for the library's internal operations
    std::string path;        // the working file

    // vt::CountedMemory of the session.
    uint32_t CountedMemory() { return vt::CountedMemory(s); }

private:
    TempDir dir_;
};

}  // namespace vt

#endif  // VEDIZ32_TESTS_SUPPORT_SESSION_FIXTURE_H
