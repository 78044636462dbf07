// The limits and constants vediz32.h publishes are the ones the library enforces.
#include <gtest/gtest.h>

#include "base/records.h"
#include "session/header.h"
#include "store/free_map.h"
#include "store/page_cache.h"
#include "support/session_fixture.h"
#include "table/record_index.h"
#include "table/rids.h"

namespace {

static_assert(FS_LIMIT_CHECKED_OUT == FS_MAX_PINS);
static_assert(FS_LIMIT_PAGE_SLOTS == FS_MAX_PAGES);
static_assert(FS_LIMIT_FREE_MAP == FS_MAP_MAX_ENTRIES);
static_assert(FS_LIMIT_INDEX_REFS * sizeof(FSPageRef) == FS_LIMIT_PAGE_BYTES);
static_assert(FS_NO_TABLE == FS_NO_TID);
static_assert(FS_RID_NONE == FS_NO_RID);
static_assert(FS_LIMIT_TABLES == FS_NO_TID);
static_assert(VEDIZ32_FORMAT_VERSION == FS_FORMAT_VERSION);
static_assert(FS_LIMIT_CLASSES + FS_RESERVED_CLASSES == 0xFF);

TEST(Limits, NewSessionReportsTheLargestPage) {
    vt::TestSession t;
    EXPECT_EQ(FSMaxChunk(t.h), FS_LIMIT_PAGE_BYTES);
    EXPECT_EQ(FSVersion(t.h), VEDIZ32_FORMAT_VERSION);
    EXPECT_EQ(FSRootTable(t.h), FS_NO_TABLE);
}

// What one data page of a class holds, as the header's macro computes it, is what insertion uses.
TEST(Limits, PageRecordsMatchTheIndex) {
    struct Case {
        uint16_t recordSize, capacity;
    };
    const Case cases[] = {{16, 0}, {16, 64}, {7, 0}, {1000, 100}, {61440, 0}, {4, 65535}};
    std::vector<FSClassEntry> classes;
    for (const Case& c : cases) classes.push_back(vt::Class(c.recordSize, c.capacity));
    vt::TestSession t(classes);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const uint8_t cls = static_cast<uint8_t>(FS_FIRST_CLASS + i);
        EXPECT_EQ(FSClassCapacity(t.s, cls),
                  FS_LIMIT_PAGE_RECORDS(cases[i].recordSize, cases[i].capacity));
    }
    // The table directory keeps 256 descriptors to a page: TIDs 0 to 255 share one.
    EXPECT_EQ(FSClassCapacity(t.s, FS_CLASS_MASTER), FS_LIMIT_DIRECTORY_PAGE);
}

// A class count beyond what classCount can name with the reserved classes is refused.
TEST(Limits, TooManyClassesAreRefused) {
    vt::TempDir dir;
    std::vector<FSClassEntry> classes(FS_LIMIT_CLASSES + 1, vt::Class(8, 0));
    FSFileParams params = vt::Params(0x5445, 0x0100);
    params.classes = classes.data();
    params.workSpec = vt::Spec(dir.File("work"));
    FSSession* s = nullptr;
    params.classCount = static_cast<uint8_t>(FS_LIMIT_CLASSES + 1);
    EXPECT_EQ(FSCreate(&params, &s), FSE_BADARG);
    EXPECT_EQ(s, nullptr);
    params.classCount = static_cast<uint8_t>(FS_LIMIT_CLASSES);
    ASSERT_EQ(FSCreate(&params, &s), FSE_OK);
    FSFileClose(s, FS_CLOSE_REVERT);
}

}  // namespace
