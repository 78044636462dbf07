// Tests of the status and condition readers and of status texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/imports.h"
#include "base/records.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "vediz32.h"
#include "zovir32.h"
#include "zovir32/vm_table.h"

namespace {

// ---- readers --------------------------------------------------------------------------------

struct ReaderCase {
    const char* name;
    // Picks the record this row is written into and read back through: the lock when true, the
    // session when false.
    bool lock;
    uint16_t status;
    uint16_t flags;
    uint32_t fatal;
    uint32_t diskFull;
};

TEST(StatusReaders, ReadTheHeadOfSessionsAndLocks) {
    // Status and flags vary independently, because the two conditions must come from the flags
    // alone: status 99 goes with disk full, and FSE_FAIL on a lock goes with neither. On a lock,
    // FSL_CHANGED is expected to read as fatal and FSL_WRITE as disk full.
    const ReaderCase cases[] = {
        {"clean session", false, 0, 0, 0, 0},
        {"session: fatal", false, FSE_READFAIL, FSS_FATAL, 1, 0},
        {"session: disk full", false, 99, FSS_DISKFULL, 0, 1},
        {"session: both and others", false, 0x5049, 0xFFFF, 1, 1},
        {"session: other bits only", false, 0, static_cast<uint16_t>(~(FSS_FATAL | FSS_DISKFULL)),
         0, 0},
        {"lock: changed", true, FSE_RANGE, FSL_CHANGED, 1, 0},
        {"lock: write", true, 0, FSL_WRITE | FSL_HELD, 0, 1},
        {"lock: other bits only", true, FSE_FAIL, FSL_HELD | FSL_DIRTY | FSL_RIDS, 0, 0},
    };
    // The records come straight from the pool, with no file opened, so the test stamps both
    // signatures itself before it reads through a handle.
    FSSession* s = FSPoolNewSession();
    ASSERT_NE(s, nullptr);
    s->signature = FS_SIGNATURE;
    FSLock* l = FSPoolNewLock(s, nullptr);
    ASSERT_NE(l, nullptr);
    l->signature = FS_SIGNATURE;
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The readers take either kind of handle as a plain pointer, so one loop can serve
        // sessions and locks.
        const void* handle = c.lock ? static_cast<const void*>(FSLockHandle(l))
                                    : static_cast<const void*>(FSSessionHandle(s));
        // The cast relies on both record types beginning with an FSHandleHead; a field placed
        // before it in either type would break these writes.
        FSHandleHead* head = c.lock ? reinterpret_cast<FSHandleHead*>(l)
                                    : reinterpret_cast<FSHandleHead*>(s);
        head->status = c.status;
        head->flags = c.flags;
        EXPECT_EQ(FSError(handle), c.status);
        EXPECT_EQ(FSFatalError(handle), c.fatal);
        EXPECT_EQ(FSDiskFull(handle), c.diskFull);
    }
    // A record's own address is no handle, and a freed record's handle names nothing.
    s->flags = FSS_FATAL;
    EXPECT_EQ(FSError(s), FSE_BADSESSION);
    // The fatal flag was set in the record just above, so 0 shows that the address was refused and
    // the flags behind it were not reported.
    EXPECT_EQ(FSFatalError(s), 0u);
    // Both handles are taken while the records still live, since they are needed after the free.
    const void* sessionHandle = FSSessionHandle(s);
    const void* lockHandle = FSLockHandle(l);
    // Only the session is freed, yet the lock's handle must go dead too: a lock does not outlive
    // its session.
    FSPoolFreeSession(s);
    EXPECT_EQ(FSError(sessionHandle), FSE_BADSESSION);
    EXPECT_EQ(FSError(lockHandle), FSE_BADLOCK);
    EXPECT_EQ(FSDiskFull(lockHandle), 0u);
    // Null differs from a dead handle: it reads as status 0, not as FSE_BADSESSION or FSE_BADLOCK.
    EXPECT_EQ(FSError(nullptr), 0);
    EXPECT_EQ(FSFatalError(nullptr), 0u);
    EXPECT_EQ(FSDiskFull(nullptr), 0u);
}

// ---- texts through a table of our own -------------------------------------------------------

constexpr VMModule kModule = 0x7A;
// The fakes are plain functions with no object to hold state, so their setting and what they
// record live in globals, which the test loop resets for each case.
bool gLibraryThere = true;
std::string gModuleName;
std::vector<uint32_t> gLoadedIds;

// Size must be at least 1. strncpy writes no terminator when the text fills the room, so the last
// byte is set by hand: "junk" in 3 bytes becomes "ju".
void CopyCut(const char* text, char* buffer, size_t size) {
    std::strncpy(buffer, text, size - 1);
    buffer[size - 1] = '\0';
}

// Knows VME_IO; for any other status it scribbles on the buffer and reports no text.
uint32_t FakeErrorText(uint16_t status, char* buffer, uint16_t size) {
    if (status == VME_IO) {
        CopyCut("device error", buffer, size);
        return 1;
    }
    CopyCut("junk", buffer, size);
    return 0;
}

VMModule FakeResModule(const char* name) {
    gModuleName = name;
    return gLibraryThere ? kModule : 0;
}

// Returns the length copied, or 0 for an unknown id. The id is recorded before the lookup, so
// failed requests show up in gLoadedIds as well.
int FakeLoadString(VMModule module, uint32_t id, char* buffer, int size) {
    gLoadedIds.push_back(id);
    const char* text = nullptr;
    if (module == kModule && id == FSE_NOTDOC) text = "not a document";
    if (module == kModule && id == 0xFFFFFFFFu) text = "general failure";
    if (!text) return 0;
    CopyCut(text, buffer, static_cast<size_t>(size));
    return static_cast<int>(std::strlen(buffer));
}

struct TextCase {
    const char* name;
    // Signed, so FSE_FAIL (0xFFFF) becomes -1 and widens to the id 0xFFFFFFFF, while 0x5555 stays
    // as it is.
    int16_t status;
    bool libraryThere;
    uint32_t result;
    const char* text;
    // The ids requested from the text library, in order. An empty list demands that no string was
    // requested at all.
    std::vector<uint32_t> loadedIds;
};

TEST(ErrorStr, AsksThePlatformThenTheTextLibrary) {
    // Starts as a copy of the real table, so the entries not replaced below keep working.
    VMTable fake = *VMRealTable();
    fake.ErrorText = FakeErrorText;
    fake.ResModule = FakeResModule;
    fake.LoadStringA = FakeLoadString;
    FSBindImports(&fake);

    const TextCase cases[] = {
        {"status 0", 0, true, 0, "", {}},
        {"platform status", VME_IO, true, 1, "device error", {}},
        {"library status", FSE_NOTDOC, true, 1, "not a document", {FSE_NOTDOC}},
        {"0xFFFF is looked up as -1",
         static_cast<int16_t>(FSE_FAIL),
         true,
         1,
         "general failure",
         {0xFFFFFFFFu}},
        {"no text anywhere", 0x5555, true, 0, "", {0x5555}},
        // A text library that was moved away, or one without the status, once gave an empty
        // text: the library's own texts stand in.
        {"text library missing", FSE_NOTDOC, false, 1,
         "The file is not a document file of this application.", {}},
        {"text library missing, unknown status", 0x5555, false, 0, "", {}},
        {"status missing from the text library", FSE_NOTABLE, true, 1,
         "There is no table with this number.", {FSE_NOTABLE}},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        gLibraryThere = c.libraryThere;
        gModuleName.clear();
        gLoadedIds.clear();
        char buffer[80];
        // Filled with x so that an expected empty text passes only if the call itself wrote the
        // terminator. In the 0x5555 rows it must also clear the "junk" left by FakeErrorText.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(FSErrorStr(c.status, buffer, sizeof buffer), c.result);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(gLoadedIds, c.loadedIds);
        if (!c.loadedIds.empty()) {
            EXPECT_EQ(gModuleName, "DADUZA32.ZOZ");
        }
    }
    // Unbinds the table before it goes out of scope; the tests further down need the real layer.
    FSBindImports(nullptr);
}

TEST(ErrorStr, WritesNothingWithoutARoom) {
    // Holds no terminator, so the comparison below passes the length 4 explicitly.
    char buffer[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(FSErrorStr(FSE_NOTDOC, buffer, 0), 0u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(FSErrorStr(FSE_NOTDOC, nullptr, 80), 0u);
    EXPECT_EQ(FSErrorStr(0, nullptr, 0), 0u);
}

// ---- texts of the real layer and the shipped text library -----------------------------------

// The status values are part of the interface: callers compare with them and files of other
// builds carry them nowhere, but a changed value breaks every caller built before.
TEST(StatusTable, EveryNameHasItsFixedValue) {
// Puts the name's text, its value in the headers and the fixed number side by side, so a failing
// row can print its name.
#define ROW(name, value) {#name, name, value}
    const struct {
        const char* name;
        unsigned code;
        unsigned value;
    } table[] = {
        ROW(FSE_OK, 0x0000),          ROW(FSE_NOHEAP, 0x4000),
        ROW(FSE_NOMEM, 0x4001),       ROW(FSE_NOLOCK, 0x4002),
        ROW(FSE_BADMODE, 0x4015),     ROW(FSE_LIMIT, 0x5000),
        ROW(FSE_NOTDOC, 0x5001),      ROW(FSE_NOSAVED, 0x5003),
        ROW(FSE_NOCOMMITTED, 0x5004), ROW(FSE_CLASSCOUNT, 0x5005),
        ROW(FSE_NEWER, 0x5007),       ROW(FSE_NOSWAPPER, 0x5008),
        ROW(FSE_FOREIGNOLD, 0x5009),  ROW(FSE_UNCLOSED, 0x501C),
        ROW(FSE_UNCLOSED_SAVED, 0x501D), ROW(FSE_UNCLOSED_COMMITTED, 0x501E),
        ROW(FSE_UNCLOSED_BOTH, 0x501F),  ROW(FSE_BADSESSION, 0x5020),
        ROW(FSE_BADLOCK, 0x5021),     ROW(FSE_NOTABLE, 0x5022),
        ROW(FSE_RANGE, 0x5023),       ROW(FSE_NORID, 0x5024),
        ROW(FSE_BADCLASS, 0x5025),    ROW(FSE_BADARG, 0x5027),
        ROW(FSE_ROOTTABLE, 0x5029),   ROW(FSE_CHECKEDOUT, 0x502A),
        ROW(FSE_READONLY, 0x502D),    ROW(FSE_NOSOURCE, 0x5030),
        ROW(FSE_TOOBIG, 0x5032),      ROW(FSE_BADPAGE, 0x5038),
        ROW(FSE_NOOUT, 0x5039),       ROW(FSE_BUSY, 0x503A),
        ROW(FSE_NOCHUNK, 0x503B),     ROW(FSE_EMPTYPAGE, 0x503C),
        ROW(FSE_PAGETABLE, 0x503D),   ROW(FSE_HEADERPOS, 0x5042),
        ROW(FSE_NODEST, 0x5043),      ROW(FSE_SHORTINDEX, 0x5046),
        ROW(FSE_READFAIL, 0x5047),    ROW(FSE_PINNED, 0x5048),
        ROW(FSE_TABLESLOST, 0x5049),  ROW(FSE_MAPFULL, 0x504A),
        ROW(FSE_FAIL, 0xFFFF),
    };
#undef ROW
    for (const auto& row : table) EXPECT_EQ(row.code, row.value) << row.name;
    EXPECT_EQ(sizeof(FSStatus), 2u);
}

// The list is kept by hand and matches the table above except for FSE_OK, which has no text and
// returns 0. A new status belongs in both.
TEST(ErrorStr, EveryLibraryStatusHasAText) {
    const FSStatus codes[] = {
        FSE_NOHEAP,        FSE_NOMEM,          FSE_NOLOCK,
        FSE_BADMODE,       FSE_LIMIT,          FSE_NOTDOC,
        FSE_NOSAVED,       FSE_NOCOMMITTED,    FSE_CLASSCOUNT,
        FSE_NEWER,         FSE_NOSWAPPER,      FSE_FOREIGNOLD,
        FSE_UNCLOSED,      FSE_UNCLOSED_SAVED, FSE_UNCLOSED_COMMITTED,
        FSE_UNCLOSED_BOTH, FSE_BADSESSION,     FSE_BADLOCK,
        FSE_NOTABLE,       FSE_RANGE,          FSE_NORID,
        FSE_BADCLASS,      FSE_BADARG,         FSE_ROOTTABLE,
        FSE_CHECKEDOUT,    FSE_READONLY,       FSE_NOSOURCE,
        FSE_TOOBIG,        FSE_BADPAGE,        FSE_NOOUT,
        FSE_BUSY,          FSE_NOCHUNK,        FSE_EMPTYPAGE,
        FSE_PAGETABLE,     FSE_HEADERPOS,      FSE_NODEST,
        FSE_SHORTINDEX,    FSE_READFAIL,       FSE_PINNED,
        FSE_TABLESLOST,    FSE_MAPFULL,        FSE_FAIL,
    };
    for (FSStatus code : codes) {
        char buffer[256];
        EXPECT_EQ(FSErrorStr(static_cast<int16_t>(code), buffer, sizeof buffer), 1u)
            << std::hex << code;
        EXPECT_GT(std::strlen(buffer), 0u) << std::hex << code;
    }
}

// Covers platform and library statuses, since their texts come from different sources.
TEST(ErrorStr, CutsLongTextsToTheBuffer) {
    const int16_t statuses[] = {VME_IO, FSE_NOTDOC, VME_DISKFULL};
    for (int16_t status : statuses) {
        SCOPED_TRACE(status);
        char full[256];
        ASSERT_EQ(FSErrorStr(status, full, sizeof full), 1u);
        // A text of 4 characters or fewer would fit the small buffer whole, and the cut would go
        // untested.
        ASSERT_GT(std::strlen(full), 4u);
        // Room for 4 characters and the terminator. A cut text still counts as found, so the
        // result stays 1.
        char cut[5];
        std::memset(cut, 'x', sizeof cut);
        EXPECT_EQ(FSErrorStr(status, cut, sizeof cut), 1u);
        EXPECT_EQ(std::string(cut), std::string(full, 4));
    }
    // Starts non-empty, so the empty text expected for an unknown status must come from the call.
    char buffer[16] = "x";
    EXPECT_EQ(FSErrorStr(0x1234, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
}

}  // namespace
