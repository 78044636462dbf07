// File space and the free map: allocation and growth, freeing and merging, the map limit, a full
// disk, the retag of every state change, storing the map, and maps that cannot be trusted.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/block_memory.h"
#include "base/imports.h"
#include "store/durability.h"
#include "store/free_map.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "zovir32/vm_fault.h"

namespace {

// An entry as the tests write it: by value, comparable, printable.
struct E {
    uint16_t owners;
    uint32_t offset;
    uint32_t length;
    bool operator==(const E&) const = default;
};

void PrintTo(const E& e, std::ostream* os) {
    *os << "{" << e.owners << ", " << e.offset << ", " << e.length << "}";
}

using Map = std::vector<E>;

// A packed field copied out, so that gtest's reference binding never sees a misaligned member.
template <typename T>
T Val(T v) {
    return v;
}

constexpr uint16_t W = ST_WORKING;
constexpr uint16_t C = ST_COMMITTED;
constexpr uint16_t S = ST_SAVED;
constexpr uint16_t H = FS_OWNER_HELD;

class FreeMapTest : public ::testing::Test {
  protected:
    ~FreeMapTest() override {
        FSBindImports(nullptr);
        VMFaultReset();
    }

    vt::TestSession ts;  // header and class directory in [0, 256), states = working
    FSSession* s = ts.s;

    Map MapOf() {
        Map m;
        const uint16_t n = s->freeMapEntries;
        auto* p = static_cast<const uint8_t*>(FSVM()->GlobalLock(s->freeMap));
        if (!p) return m;
        for (uint16_t i = 0; i < n; ++i) {
            FSFreeEntry f;
            std::memcpy(&f, p + i * sizeof f, sizeof f);
            m.push_back(E{f.owners, f.offset, f.length});
        }
        FSVM()->GlobalUnlock(s->freeMap);
        return m;
    }

    void SetMap(const Map& m) {
        HGLOBAL h = s->freeMap;
        ASSERT_EQ(FSBlockRealloc(s, &h, static_cast<uint32_t>(m.size() * 10 + 1)), FSE_OK);
        s->freeMap = h;
        auto* p = static_cast<uint8_t*>(FSVM()->GlobalLock(s->freeMap));
        ASSERT_NE(p, nullptr);
        for (size_t i = 0; i < m.size(); ++i) {
            const FSFreeEntry f{m[i].owners, m[i].offset, m[i].length};
            std::memcpy(p + i * sizeof f, &f, sizeof f);
        }
        FSVM()->GlobalUnlock(s->freeMap);
        s->freeMapEntries = static_cast<uint16_t>(m.size());
        s->freeHint = 0;  // a map set by hand may have free entries anywhere
        s->fitHint = 0;
    }

    // The file ends at end, with no room reserved past it.
    void SetEnd(uint32_t end) {
        s->fileEnd = end;
        s->fileLength = end;
        ASSERT_EQ(FSVM()->SetLength(s->fileSpec, end), FSE_OK);
    }

    uint32_t FileLength() { return FSVM()->FileLength(s->fileSpec); }

    uint32_t Alloc(uint16_t size, uint16_t owners) {
        uint32_t pos = 0xDEAD;
        EXPECT_EQ(FSAllocExtent(s, size, owners, &pos), FSE_OK);
        return pos;
    }

    void Fill(uint32_t at, uint32_t n, uint8_t byte) {
        const std::vector<uint8_t> b(n, byte);
        ASSERT_EQ(FSVM()->Write(s->fileSpec, at, n, b.data()), FSE_OK);
    }

    std::vector<uint8_t> ReadBack(uint32_t at, uint32_t n) {
        std::vector<uint8_t> b(n);
        EXPECT_EQ(FSVM()->Read(s->fileSpec, at, n, b.data()), FSE_OK);
        return b;
    }

    // The stored map the header fields name, read back from the file byte by byte.
    Map Stored() {
        const vt::Bytes b = ReadBack(s->freeMapOffset, uint32_t{s->freeMapCount} * 10);
        Map m;
        for (size_t at = 0; at < b.size(); at += 10)
            m.push_back(E{vt::Get16(b, at), vt::Get32(b, at + 2), vt::Get32(b, at + 6)});
        return m;
    }
};

TEST_F(FreeMapTest, NewFileGrowsByGranulesAndRecordsOnlyFreedSpace) {
    uint32_t none = 0xDEAD;
    ASSERT_EQ(FSAllocExtent(s, 0, W, &none), FSE_OK);
    EXPECT_EQ(none, 0u);

    EXPECT_EQ(Alloc(100, W), 256u);
    EXPECT_EQ(Alloc(64, W), 384u);
    EXPECT_EQ(Val(s->fileEnd), 448u);
    EXPECT_GE(FileLength(), 448u);
    EXPECT_EQ(MapOf(), Map{});

    FSFreeExtent(s, 256, 100, W);
    EXPECT_EQ(MapOf(), (Map{{0, 256, 128}}));
    EXPECT_EQ(Alloc(50, W), 256u) << "first fit reuses freed space, front first";
    EXPECT_EQ(MapOf(), (Map{{0, 320, 64}}));
    EXPECT_EQ(Alloc(64, W), 320u);
    EXPECT_EQ(MapOf(), (Map{{W, 320, 64}})) << "an exact fit keeps its entry";
    EXPECT_EQ(Val(s->fileEnd), 448u);
}

TEST_F(FreeMapTest, AfterCommitOldExtentsStayCommittedAndGrowthIsInSteps) {
    EXPECT_EQ(Alloc(64, W), 256u);
    s->states = W | C;  // as a commit leaves a file whose map is empty

    FSFreeExtent(s, 256, 64, W);
    EXPECT_EQ(MapOf(), (Map{{C, 256, 64}})) << "the committed state still uses it";

    EXPECT_EQ(Alloc(100, W), 320u);
    EXPECT_EQ(Alloc(64, W), 448u);
    EXPECT_EQ(MapOf(), (Map{{C, 256, 64}, {W, 320, 128}, {W, 448, 64}, {0, 512, 3904}}));
    EXPECT_EQ(Val(s->fileEnd), 320u + 4096u);
    EXPECT_GE(FileLength(), Val(s->fileEnd));

    // The next commit frees the old page; the new map must not go there (the header on disk
    // still names it) but into space that was free already. The page stays held until the new
    // header is durable.
    FSWriteFreeMap(s, FS_CHANGE_COMMIT);
    EXPECT_EQ(Val(s->states), W | C);
    EXPECT_EQ(Val(s->freeMapOffset), 512u);
    EXPECT_EQ(Val(s->freeMapCount), 2);
    EXPECT_EQ(MapOf(), (Map{{H, 256, 64}, {0, 576, 3840}}));
    FSHeaderDurable(s);
    EXPECT_EQ(MapOf(), (Map{{0, 256, 64}, {0, 576, 3840}}));

    // Byte for byte, laid out from the stored format.
    vt::Bytes want(20);
    vt::Put16(want, 0, 0);
    vt::Put32(want, 2, 256);
    vt::Put32(want, 6, 64);
    vt::Put16(want, 10, 0);
    vt::Put32(want, 12, 576);
    vt::Put32(want, 16, 3840);
    EXPECT_EQ(ReadBack(512, 20), want);
}

// First fit starts its scan past the space known to hold no free entry; whatever frees space
// below that point (a free, a retag) makes the next allocation find it.
TEST_F(FreeMapTest, FirstFitFindsSpaceFreedBelowWhereItLastLooked) {
    s->states = W | C;
    SetEnd(1024);
    SetMap({{C, 256, 64}, {C, 320, 64}, {W, 384, 64}});
    EXPECT_EQ(Alloc(64, W), 1024u) << "nothing free: the file grows";
    EXPECT_EQ(Alloc(64, W), 1088u);
    FSFreeExtent(s, 384, 64, W);
    EXPECT_EQ(Alloc(64, W), 384u) << "freed below the last scan";
    ASSERT_EQ(FSRetagFreeMap(s, FS_CHANGE_COMMIT.clear, FS_CHANGE_COMMIT.test,
                             FS_CHANGE_COMMIT.set, false),
              FSE_OK);
    EXPECT_EQ(Alloc(64, W), 1152u) << "held, not free, until the header is durable";
    FSHeaderDurable(s);
    EXPECT_EQ(Alloc(64, W), 256u);
    EXPECT_EQ(Alloc(64, W), 320u);
}

// Mixed sizes, frees and allocations: every allocation that the map can serve takes the first
// free entry long enough, however the scans before it were sized, so the hints skip only what
// no scan could take (small free pieces below a large request among them).
TEST_F(FreeMapTest, FirstFitOverMixedSizesMatchesAFullScan) {
    s->states = W | C;
    SetEnd(1024);
    SetMap({});
    std::mt19937 rng(7);
    const uint16_t sizes[] = {64, 192, 1024, 4096};
    std::vector<std::pair<uint32_t, uint16_t>> live;
    for (int step = 0; step < 3000; ++step) {
        if (!live.empty() && rng() % 5 < 2) {
            const size_t k = rng() % live.size();
            FSFreeExtent(s, live[k].first, live[k].second, W);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
            continue;
        }
        const uint16_t size = sizes[rng() % 4];
        uint32_t want = UINT32_MAX;
        for (const E& e : MapOf()) {
            if (e.owners == 0 && e.length >= size && e.offset >= FS_HEADER_BYTES &&
                uint64_t{e.offset} + e.length <= Val(s->fileEnd)) {
                want = e.offset;
                break;
            }
        }
        const uint32_t end = Val(s->fileEnd);
        const uint32_t got = Alloc(size, W);
        if (want != UINT32_MAX) {
            ASSERT_EQ(got, want) << "step " << step << ", " << size << " bytes";
        } else {
            ASSERT_GE(uint64_t{got} + size, end)
                << "step " << step << ": grew into a free tail or past the end";
        }
        live.emplace_back(got, size);
    }
}

struct AllocCase {
    std::string name;
    uint16_t states;
    Map before;
    uint16_t size;
    uint16_t owners;
    uint32_t wantPos;
    Map after;
    uint32_t wantEnd;
};

TEST_F(FreeMapTest, AllocationTable) {
    const uint32_t end = 1024;
    // clang-format off
    const std::vector<AllocCase> cases = {
        // name, states, map before, size, owners, offset, map after, file end
        {"exact fit takes requested owners", W | C, {{C, 256, 64}, {0, 320, 128}}, 128, W,
         320, {{C, 256, 64}, {W, 320, 128}}, end},
        {"larger fit splits, allocated part first", W | C, {{0, 256, 256}}, 64, W,
         256, {{W, 256, 64}, {0, 320, 192}}, end},
        {"direct split records nothing", W | C, {{0, 256, 256}}, 64, W | C,
         256, {{0, 320, 192}}, end},
        {"first fit skips busy and small entries", W, {{C, 256, 128}, {0, 384, 64}, {0, 512, 128}},
         65, W, 512, {{C, 256, 128}, {0, 384, 64}, {W, 512, 128}}, end},
        {"growth lengthens a free tail", W | C, {{0, 960, 64}}, 128, W,
         960, {{W, 960, 128}, {0, 1088, 4032}}, end + 4096},
        {"growth appends a free entry", W | C, {{0, 256, 64}}, 61440, W,
         end, {{0, 256, 64}, {W, end, 61440}}, end + 61440},
        {"damaged entries are not handed out", W, {{0, 0, 128}, {0, 128, 64}, {0, 960, 128}},
         64, W, end, {{0, 0, 128}, {0, 128, 64}, {0, 960, 128}}, end + 64},
    };
    // clang-format on
    for (const AllocCase& c : cases) {
        SCOPED_TRACE(c.name);
        s->states = c.states;
        SetEnd(end);
        SetMap(c.before);
        EXPECT_EQ(Alloc(c.size, c.owners), c.wantPos);
        EXPECT_EQ(MapOf(), c.after);
        EXPECT_EQ(Val(s->fileEnd), c.wantEnd);
        EXPECT_GE(FileLength(), c.wantEnd);
    }
}

struct FreeCase {
    std::string name;
    uint16_t states;
    Map before;
    uint32_t offset;
    uint16_t size;
    Map after;
};

TEST_F(FreeMapTest, FreeTable) {
    // clang-format off
    const std::vector<FreeCase> cases = {
        // name, states, map before, offset, size, map after
        {"between two free neighbours", W, {{0, 256, 64}, {0, 384, 64}}, 320, 64,
         {{0, 256, 192}}},
        {"recorded, between free neighbours", W | C, {{0, 256, 64}, {W, 320, 64}, {0, 384, 128}},
         320, 50, {{0, 256, 256}}},
        {"a gap keeps entries apart", W, {{0, 256, 64}, {0, 512, 64}}, 384, 64,
         {{0, 256, 64}, {0, 384, 64}, {0, 512, 64}}},
        {"committed keeps the extent", W | C, {{0, 256, 64}}, 320, 64,
         {{0, 256, 64}, {C, 320, 64}}},
        {"a size that rounds the same", W, {{W, 256, 128}}, 256, 65, {{0, 256, 128}}},
        {"longer than the entry at its offset", W, {{W, 256, 128}}, 256, 129, {{W, 256, 128}}},
        {"overlapping a recorded neighbour", W, {{C, 256, 128}}, 320, 64, {{C, 256, 128}}},
        {"past the end of the file", W, {}, 960, 128, {}},
        // Extents of the same owners share one entry; a free parts its extent out of it.
        {"front of a joined run", W, {{W, 256, 128}}, 256, 64, {{0, 256, 64}, {W, 320, 64}}},
        {"middle of a joined run", W | C, {{0, 256, 64}, {W, 320, 192}}, 384, 64,
         {{0, 256, 64}, {W, 320, 64}, {0, 384, 64}, {W, 448, 64}}},
        {"back of a joined run, into a free neighbour", W | C, {{W, 256, 128}, {0, 384, 64}},
         320, 64, {{W, 256, 64}, {0, 320, 128}}},
        {"a joined run keeps the owners not dropped", W | C | S, {{W | S, 256, 192}}, 320, 64,
         {{W | S, 256, 64}, {S, 320, 64}, {W | S, 384, 64}}},
        {"inside a run the dropped owner does not own", W | C, {{C, 256, 192}}, 320, 64,
         {{C, 256, 192}}},
        {"inside free space", W | C, {{0, 256, 192}}, 320, 64, {{0, 256, 192}}},
        {"inside held space", W | C, {{H, 256, 192}}, 320, 64, {{H, 256, 192}}},
        {"reaching past the joined run", W | C, {{W, 256, 128}, {C, 384, 64}}, 320, 128,
         {{W, 256, 128}, {C, 384, 64}}},
    };
    // clang-format on
    for (const FreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        s->states = c.states;
        SetEnd(1024);
        SetMap(c.before);
        FSFreeExtent(s, c.offset, c.size, W);
        EXPECT_EQ(MapOf(), c.after);
    }
}

TEST_F(FreeMapTest, FullMapRefusesEntriesAndAllocatesDirectly) {
    Map full;
    for (uint32_t i = 0; i < FS_MAP_MAX_ENTRIES; ++i) full.push_back(E{C, 256 + i * 128, 64});
    const uint32_t end = 256 + FS_MAP_MAX_ENTRIES * 128;
    s->states = W | C;
    SetEnd(end);
    SetMap(full);

    EXPECT_EQ(FSMapInsert(s, end, 64, 0, FS_MAP_MAX_ENTRIES), FSE_MAPFULL);
    EXPECT_EQ(Alloc(100, W), end);
    EXPECT_EQ(Val(s->fileEnd), end + 128) << "lengthened by the allocation alone";
    EXPECT_GE(FileLength(), end + 128);
    FSFreeExtent(s, 256 + 64, 64, W);  // unrecorded, no room to record it: stays in use
    EXPECT_EQ(MapOf(), full);

    // A joined run whose extent cannot be parted out of it keeps the extent in use too.
    full.back() = E{W, full.back().offset, 128};
    SetMap(full);
    FSFreeExtent(s, full.back().offset, 64, W);
    EXPECT_EQ(MapOf(), full);
}

TEST_F(FreeMapTest, SplitWithoutRoomInTheMapLeavesItIntact) {
    s->states = W | C;
    SetEnd(1024);
    SetMap({{0, 256, 256}});
    FSBindImports(VMFaultTable());
    VMFaultReset();
    VMFaultArm(VMF_REALLOC, 1, VME_NOMEM, 1);
    EXPECT_EQ(Alloc(64, W), 1024u);
    EXPECT_EQ(MapOf(), (Map{{0, 256, 256}}));
    EXPECT_EQ(Val(s->fileEnd), 1088u);
    EXPECT_GE(FileLength(), 1088u);
}

TEST_F(FreeMapTest, DiskFullGivesItsStatusAndNoExtent) {
    for (const uint16_t owners : {W, C}) {
        SCOPED_TRACE(owners);
        s->flags = 0;
        FSBindImports(nullptr);
        SetEnd(s->fileEnd);
        FSBindImports(VMFaultTable());
        VMFaultReset();
        VMFaultArm(VMF_SETLENGTH, 1, 99, 1);
        const uint32_t end = s->fileEnd;
        uint32_t pos = 0xDEAD;
        EXPECT_EQ(FSAllocExtent(s, 64, owners, &pos), 99);
        EXPECT_EQ(VMFaultCalls(VMF_SETLENGTH), 2u) << "the growth step, then the extent alone";
        EXPECT_EQ(pos, 0u);
        EXPECT_TRUE(s->flags & FSS_DISKFULL);
        EXPECT_EQ(Val(s->fileEnd), end);
        EXPECT_EQ(FileLength(), end);
        EXPECT_EQ(MapOf(), Map{});
    }
}

// Growth reserves room past the end in a step that scales with the file, so that a run of
// allocations lengthens the file once; a disk too full for the step still takes the extent
// alone, and the cut leaves the file at its end again.
TEST_F(FreeMapTest, GrowthReservesAStepThatScalesWithTheFile) {
    FSBindImports(VMFaultTable());
    const struct {
        uint32_t end;
        uint32_t step;
    } cases[] = {{1024, 64 * 1024}, {1 << 20, 1 << 18}, {8 << 20, 2 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        SetEnd(c.end);
        VMFaultReset();
        for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(Alloc(640, W), c.end + i * 640) << i;
        EXPECT_EQ(VMFaultCalls(VMF_SETLENGTH), 1u);
        EXPECT_EQ(Val(s->fileEnd), c.end + 64000);
        EXPECT_EQ(FileLength(), c.end + 640 + c.step);
        EXPECT_EQ(Val(s->fileLength), FileLength());
        EXPECT_EQ(MapOf(), Map{});
        ASSERT_EQ(FSCutReserve(s), FSE_OK);
        EXPECT_EQ(FileLength(), c.end + 64000);
    }

    // The step does not fit the disk: the file grows by the extent alone.
    SetEnd(1024);
    VMFaultReset();
    VMFaultArm(VMF_SETLENGTH, 1, 99, 0);
    s->flags = 0;
    EXPECT_EQ(Alloc(640, W), 1024u);
    EXPECT_EQ(FileLength(), 1024u + 640u);
    EXPECT_FALSE(s->flags & FSS_DISKFULL);
}

struct RetagCase {
    std::string name;
    FSStateChange change;
    Map after;
    uint32_t wantEnd;
};

TEST_F(FreeMapTest, RetagForEveryStateChange) {
    // All three states live; each entry stands for one history of an extent.
    const Map before = {
        {C, 256, 64},      // committed page, freed by working
        {0, 320, 64},      // free
        {C | S, 384, 64},  // committed and saved page, freed by working
        {W | S, 448, 64},  // saved page still in use, replaced after the commit
        {W, 512, 64},      // written since the commit
        {0, 576, 64},      // free, at the end of the file
    };
    // clang-format off
    const std::vector<RetagCase> cases = {
        // name, change, map after, file end
        // Space only the replaced states used is held (H) until the new header is durable.
        {"commit", FS_CHANGE_COMMIT,
         {{H, 256, 64}, {0, 320, 64}, {S, 384, 64}, {W | C, 512, 64}, {0, 576, 64}}, 640},
        {"save", FS_CHANGE_SAVE, {{H, 256, 64}, {0, 320, 64}, {H, 384, 64}, {0, 576, 64}}, 640},
        {"open saved", FS_CHANGE_OPEN_SAVED, {{H, 256, 64}, {0, 320, 64}, {0, 512, 128}}, 640},
        {"open committed", FS_CHANGE_OPEN_COMMITTED,
         {{W | C, 256, 64}, {0, 320, 64}, {S, 448, 64}, {0, 512, 128}}, 640},
        // The session ends with it: nothing is held, the free run at the end is cut.
        {"reverting close", FS_CHANGE_REVERT, {{0, 256, 128}}, 512},
    };
    // clang-format on
    for (const RetagCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetEnd(640);
        SetMap(before);
        s->states = static_cast<uint16_t>(((W | C | S) & ~c.change.clear) | c.change.set);
        ASSERT_EQ(FSRetagFreeMap(s, c.change.clear, c.change.test, c.change.set, c.change.truncate),
                  FSE_OK);
        EXPECT_EQ(MapOf(), c.after);
        EXPECT_EQ(Val(s->fileEnd), c.wantEnd);
        EXPECT_EQ(FileLength(), 640u) << "the file is cut only once a header names its new end";
    }
}

// Held space is never handed out, and a durable header frees it, joined with its neighbours.
// A retag joins neighbours owned alike: a state's pages that lost the same owners, a commit's
// new extents. Space between them (unrecorded, free or held) keeps them apart, and a free of one
// extent parts it out again.
// Up to the join threshold every extent keeps an entry of its own, as older versions store and
// check the map.
TEST_F(FreeMapTest, RetagJoinsNeighboursOwnedAlikePastTheThreshold) {
    struct Case {
        const char* name;
        uint16_t joinFrom;
        Map retagged;
        Map freed;  // after the working state let the page at 448 go
    };
    // clang-format off
    const Case cases[] = {
        {"past the threshold", 9,
         {{S, 256, 128}, {W | C, 384, 128}, {W | C, 576, 128}, {0, 704, 64}, {W | C, 768, 64},
          {H, 832, 64}, {H, 896, 64}},
         {{S, 256, 128}, {W | C, 384, 64}, {C, 448, 64}, {W | C, 576, 128}, {0, 704, 64},
          {W | C, 768, 64}, {H, 832, 64}, {H, 896, 64}}},
        {"at the threshold", 10,
         {{S, 256, 64}, {S, 320, 64}, {W | C, 384, 64}, {W | C, 448, 64}, {W | C, 576, 64},
          {W | C, 640, 64}, {0, 704, 64}, {W | C, 768, 64}, {H, 832, 64}, {H, 896, 64}},
         {{S, 256, 64}, {S, 320, 64}, {W | C, 384, 64}, {C, 448, 64}, {W | C, 576, 64},
          {W | C, 640, 64}, {0, 704, 64}, {W | C, 768, 64}, {H, 832, 64}, {H, 896, 64}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vt::MapJoinFrom join{c.joinFrom};
        s->states = W | C | S;
        SetEnd(1024);
        SetMap({
            {C | S, 256, 64},  // saved pages replaced since the commit: saved only after it
            {C | S, 320, 64},
            {W, 384, 64},  // written since the commit
            {W, 448, 64},
            {W, 576, 64},  // after unrecorded space
            {W, 640, 64},
            {0, 704, 64},
            {W, 768, 64},  // after free space
            {C, 832, 64},  // held after the commit
            {C, 896, 64},
        });
        ASSERT_EQ(FSRetagFreeMap(s, FS_CHANGE_COMMIT.clear, FS_CHANGE_COMMIT.test,
                                 FS_CHANGE_COMMIT.set, false),
                  FSE_OK);
        EXPECT_EQ(MapOf(), c.retagged);
        FSFreeExtent(s, 448, 64, W);
        EXPECT_EQ(MapOf(), c.freed);
    }
}

// An allocation that follows an entry of its owners lengthens it once the map joins.
TEST_F(FreeMapTest, AnAllocationJoinsTheEntryOfItsOwnersPastTheThreshold) {
    struct Case {
        const char* name;
        uint16_t joinFrom;
        Map want;
    };
    const Case cases[] = {
        {"past the threshold", 2, {{C, 256, 64}, {W, 320, 192}, {0, 512, 64}}},
        {"at the threshold", 3, {{C, 256, 64}, {W, 320, 128}, {W, 448, 64}, {0, 512, 64}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vt::MapJoinFrom join{c.joinFrom};
        s->states = W | C;
        SetEnd(576);
        SetMap({{C, 256, 64}, {0, 320, 256}});
        EXPECT_EQ(Alloc(100, W), 320u);
        EXPECT_EQ(Alloc(64, W), 448u);
        EXPECT_EQ(MapOf(), c.want);
    }
}

TEST_F(FreeMapTest, HeldSpaceIsReusedOnlyAfterTheNewHeaderIsDurable) {
    s->states = W | C;
    SetEnd(4096 + 448);
    SetMap({{C, 256, 64}, {0, 320, 64}, {W, 384, 64}, {0, 448, 4096}});
    FSWriteFreeMap(s, FS_CHANGE_COMMIT);
    // The map (3 entries) goes into space that was free before the change.
    ASSERT_EQ(MapOf(), (Map{{H, 256, 64}, {W | C, 320, 64}, {0, 448, 4096}}));
    const uint32_t mapAt = Val(s->freeMapOffset);
    EXPECT_EQ(mapAt, 320u);

    // The stored map records the held extent as free: the header that stores it names it no more.
    vt::Bytes want(10);
    vt::Put16(want, 0, 0);
    vt::Put32(want, 2, 256);
    vt::Put32(want, 6, 64);
    EXPECT_EQ(ReadBack(mapAt, 10), want);

    EXPECT_EQ(Alloc(64, W), 448u) << "first fit passes the held extent by";
    FSFreeExtent(s, 448, 64, W);
    FSHeaderDurable(s);
    EXPECT_EQ(MapOf(), (Map{{0, 256, 64}, {0, 448, 4096}}));
    EXPECT_EQ(Alloc(64, W), 256u);
}

TEST_F(FreeMapTest, RetagThatLeavesNothingStoresNoMap) {
    SetEnd(512);
    SetMap({{W, 256, 64}, {W, 448, 64}});
    FSWriteFreeMap(s, FS_CHANGE_COMMIT);
    EXPECT_EQ(Val(s->freeMapEntries), 0);
    EXPECT_EQ(Val(s->freeMapOffset), 0u);
    EXPECT_EQ(Val(s->freeMapCount), 0);
    EXPECT_LE(FSVM()->GlobalSize(s->freeMap), 16u) << "shrunk to the smallest block";
    EXPECT_EQ(Val(s->fileEnd), 512u);
}

// A crash between the map write and the header write must find every byte the old header names
// intact: the old stored map and the pages of the state being replaced.
TEST_F(FreeMapTest, NewMapNeverOverwritesWhatTheOldHeaderNames) {
    s->states = W | C;
    SetEnd(576);
    // 256: the previous stored map (6 entries, owned by states, unrecorded);
    // 320 and 448: committed pages the working state has replaced; 512: free all along.
    s->freeMapOffset = 256;
    s->freeMapCount = 6;
    SetMap({{C, 320, 64}, {C, 448, 64}, {0, 512, 64}});
    Fill(256, 64, 0xA1);
    Fill(320, 64, 0xB2);
    Fill(448, 64, 0xC3);

    FSWriteFreeMap(s, FS_CHANGE_COMMIT);
    // Everything the header on disk names is held; the map goes to the one extent that was free
    // all along. Stored, the held extents are free, the two that touch joined.
    EXPECT_EQ(MapOf(), (Map{{H, 256, 64}, {H, 320, 64}, {H, 448, 64}, {W | C, 512, 64}}));
    EXPECT_EQ(Val(s->freeMapOffset), 512u);
    EXPECT_EQ(Stored(), (Map{{0, 256, 128}, {0, 448, 64}, {W | C, 512, 64}}));
    EXPECT_EQ(Val(s->fileEnd), 576u);
    EXPECT_EQ(ReadBack(256, 64), std::vector<uint8_t>(64, 0xA1));
    EXPECT_EQ(ReadBack(320, 64), std::vector<uint8_t>(64, 0xB2));
    EXPECT_EQ(ReadBack(448, 64), std::vector<uint8_t>(64, 0xC3));

    // Once that header is durable the space is free, and the next commit may put its map there.
    FSHeaderDurable(s);
    EXPECT_EQ(MapOf(), (Map{{0, 256, 128}, {0, 448, 64}}));
    FSWriteFreeMap(s, FS_CHANGE_COMMIT);
    EXPECT_EQ(Val(s->freeMapOffset), 256u);
    EXPECT_EQ(MapOf(), (Map{{0, 320, 64}, {0, 448, 64}, {H, 512, 64}}));
}

// The stored map is the map as a retag that holds nothing leaves it: held entries are free and
// joined with the free and held entries they touch, while memory keeps them held. Its extent is
// sized for the stored entries, and an entry whose taking would part a stored run into more
// entries than that extent holds is passed by.
TEST_F(FreeMapTest, StoredMapJoinsHeldSpaceWithTheFreeSpaceItTouches) {
    const struct {
        const char* name;
        Map before;  // states W | C | S, committed
        Map memory;
        Map stored;
    } cases[] = {
        // Free and held space alternate: one stored run. Its first entry fits the map exactly;
        // taking it parts the run, and two entries still fit the one granule.
        {"alternating",
         {{0, 256, 64}, {C, 320, 64}, {0, 384, 64}, {C, 448, 64}, {0, 512, 64}},
         {{W | C | S, 256, 64}, {H, 320, 64}, {0, 384, 64}, {H, 448, 64}, {0, 512, 64}},
         {{W | C | S, 256, 64}, {0, 320, 256}}},
        // Six stored entries fill one granule; the first free entry would make seven and is
        // passed by for the next one, which parts nothing.
        {"passed by",
         {{C, 256, 64}, {0, 320, 64}, {S, 384, 64}, {0, 448, 64}, {S, 512, 64}, {0, 576, 64},
          {S, 640, 64}},
         {{H, 256, 64}, {0, 320, 64}, {S, 384, 64}, {W | C | S, 448, 64}, {S, 512, 64},
          {0, 576, 64}, {S, 640, 64}},
         {{0, 256, 128}, {S, 384, 64}, {W | C | S, 448, 64}, {S, 512, 64}, {0, 576, 64},
          {S, 640, 64}}},
        // A larger free entry loses its front to the map: the held space before it stays apart.
        {"front taken",
         {{C, 256, 64}, {0, 320, 192}, {S, 512, 64}},
         {{H, 256, 64}, {0, 384, 128}, {S, 512, 64}},
         {{0, 256, 64}, {0, 384, 128}, {S, 512, 64}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s->states = W | C | S;
        s->freeMapOffset = 0;
        s->freeMapCount = 0;
        SetEnd(704);
        SetMap(c.before);
        FSWriteFreeMap(s, FS_CHANGE_COMMIT);
        EXPECT_EQ(MapOf(), c.memory);
        EXPECT_EQ(Stored(), c.stored);
        EXPECT_EQ(Val(s->fileEnd), 704u);
        // The next store frees the whole extent of this one: the count it records sizes it. (A
        // save, since a commit that changes nothing keeps the stored map where it is.)
        const uint32_t mapAt = Val(s->freeMapOffset);
        FSHeaderDurable(s);
        FSWriteFreeMap(s, FS_CHANGE_SAVE);
        const Map after = MapOf();
        bool freed = false;
        for (const E& e : after) freed = freed || (e.offset <= mapAt && mapAt < e.offset + e.length &&
                                                   (e.owners == H || e.owners == 0));
        EXPECT_TRUE(freed) << "the old map's extent is free or held";
    }
}

// A change that leaves the states and every entry as they are, and finds the map stored as it
// is in memory, stores nothing: the open of a file saved and closed writes only its header. Any
// change to store, or a stored form that differs from the map in memory, stores the map anew.
TEST_F(FreeMapTest, AChangeThatChangesNothingStoresNothing) {
    const struct {
        const char* name;
        uint16_t states;
        FSStateChange change;
        Map map;  // the stored map lies at 320, in space the states own
        bool stores;
        uint16_t joinFrom = FS_MAP_JOIN_FROM;
    } cases[] = {
        {"open of the saved state, nothing else there", W | S, FS_CHANGE_OPEN_SAVED,
         {{0, 256, 64}, {0, 384, 64}}, false},
        {"open of the committed state of a file never saved", W | C, FS_CHANGE_OPEN_COMMITTED,
         {{0, 256, 64}, {0, 384, 64}}, false},
        {"a commit with nothing new", W | C | S, FS_CHANGE_COMMIT,
         {{0, 256, 64}, {S, 384, 64}}, false},
        {"open of the saved state drops the committed one", W | C | S, FS_CHANGE_OPEN_SAVED,
         {{0, 256, 64}, {C, 384, 64}}, true},
        {"the working state gains a stored one", W, FS_CHANGE_COMMIT,
         {{0, 256, 64}, {0, 384, 64}}, true},
        {"held space is stored as free", W | S, FS_CHANGE_OPEN_SAVED,
         {{H, 256, 64}, {0, 384, 64}}, true},
        {"free entries that touch are joined", W | S, FS_CHANGE_OPEN_SAVED,
         {{0, 256, 64}, {0, 384, 32}, {0, 416, 32}}, true},
        {"an entry the states own in full is dropped", W | S, FS_CHANGE_OPEN_SAVED,
         {{0, 256, 64}, {W | S, 384, 64}}, true},
        {"neighbours owned alike, one entry each below the join threshold", W | C | S,
         FS_CHANGE_COMMIT, {{0, 256, 64}, {S, 384, 32}, {S, 416, 32}}, false},
        {"neighbours owned alike past the join threshold are joined", W | C | S,
         FS_CHANGE_COMMIT, {{0, 256, 64}, {S, 384, 32}, {S, 416, 32}}, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vt::MapJoinFrom join{c.joinFrom};
        s->states = c.states;
        SetEnd(704);
        SetMap(c.map);
        s->freeMapOffset = 320;
        s->freeMapCount = static_cast<uint16_t>(c.map.size());
        const uint32_t writes = s->unflushedWrites;
        FSWriteFreeMap(s, c.change);
        EXPECT_EQ(s->unflushedWrites != writes, c.stores);
        EXPECT_EQ(Val(s->freeMapOffset) != 320u, c.stores);
        if (!c.stores) {
            EXPECT_EQ(MapOf(), c.map);
        }
    }
}

// The reverting close cuts the free run at the end off the file; until its header is durable
// the header on disk may still name what lies there (here a committed page at 512).
TEST_F(FreeMapTest, RevertKeepsTheCutSpaceUntouched) {
    const struct {
        const char* name;
        Map before;
        Map after;
        uint32_t mapAt;
        uint32_t end;
    } cases[] = {
        // Space that was free all along lies below the new end: the map goes there.
        {"cut", {{0, 256, 128}, {W | C, 512, 128}}, {{0, 320, 64}}, 256, 512},
        // No such space: the cut is given up and the map goes to new space at the end.
        {"cut given up", {{W | C, 256, 64}, {W | C, 512, 128}},
         {{0, 256, 64}, {0, 512, 128}}, 640, 704},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s->states = W | C | S;
        s->freeMapOffset = 0;
        s->freeMapCount = 0;
        SetEnd(640);
        SetMap(c.before);
        Fill(512, 128, 0xC3);
        FSWriteFreeMap(s, FS_CHANGE_REVERT);
        EXPECT_EQ(MapOf(), c.after);
        EXPECT_EQ(Val(s->freeMapOffset), c.mapAt);
        EXPECT_EQ(Val(s->fileEnd), c.end);
        EXPECT_GE(FileLength(), 640u);
        EXPECT_EQ(ReadBack(512, 128), std::vector<uint8_t>(128, 0xC3));
    }
}

TEST_F(FreeMapTest, StoreThatFailsDropsTheMap) {
    s->states = W | C;
    SetEnd(512);
    s->freeMapOffset = 448;
    s->freeMapCount = 3;
    SetMap({{C, 256, 64}, {0, 384, 64}});
    FSBindImports(VMFaultTable());
    VMFaultReset();
    VMFaultArm(VMF_WRITE, 1, VME_IO, 0);

    FSWriteFreeMap(s, FS_CHANGE_COMMIT);
    EXPECT_EQ(VMFaultFired(VMF_WRITE), 1u);
    EXPECT_EQ(Val(s->freeMapEntries), 0);
    EXPECT_EQ(Val(s->freeMapOffset), 0u);
    EXPECT_EQ(Val(s->freeMapCount), 0);
    EXPECT_LE(FSVM()->GlobalSize(s->freeMap), 16u);
    EXPECT_EQ(ts.CountedMemory(), Val(s->memInUse));
}

// A map or header read from a damaged file: a count the block cannot hold, entries out of order,
// overlapping and past the end. Nothing may reach past the block (the sanitizer build checks).
TEST_F(FreeMapTest, DamagedMapIsNeverTrusted) {
    SetEnd(1024);
    SetMap({{0, 768, 128}, {0, 256, 512}, {0, 300, 64}, {C, 900, 0xFFFFFF00u}});
    s->freeMapEntries = 40000;
    EXPECT_EQ(Alloc(64, W), 768u);
    EXPECT_EQ(Val(s->freeMapEntries), 4);

    s->freeMapEntries = 9000;
    s->freeMapOffset = 512;
    s->freeMapCount = 9000;  // the previous map's extent cannot be this large: left alone
    FSWriteFreeMap(s, FS_CHANGE_COMMIT);
    EXPECT_LE(Val(s->freeMapEntries), 4);
    EXPECT_EQ(Val(s->fileEnd), FileLength());
    for (const E& e : MapOf()) EXPECT_NE(e.length, 0u);
}

// A map block the heap refuses to lock: allocation still succeeds, a free does nothing, and a
// store drops the map instead of writing it.
HGLOBAL gRefused = 0;
VMTable gRefusingTable;
void* RefusingLock(HGLOBAL h) {
    return h == gRefused ? nullptr : VMRealTable()->GlobalLock(h);
}

TEST_F(FreeMapTest, MapThatCannotBeLocked) {
    s->states = W | C;
    SetEnd(512);
    SetMap({{0, 256, 128}, {C, 384, 64}});
    gRefusingTable = *VMRealTable();
    gRefusingTable.GlobalLock = RefusingLock;
    gRefused = s->freeMap;
    FSBindImports(&gRefusingTable);

    EXPECT_EQ(Alloc(64, W), 512u);
    EXPECT_EQ(Val(s->fileEnd), 576u);
    FSFreeExtent(s, 384, 64, W);
    EXPECT_EQ(Val(s->freeMapEntries), 2);
    FSWriteFreeMap(s, FS_CHANGE_COMMIT);
    EXPECT_EQ(Val(s->freeMapEntries), 0);
    EXPECT_EQ(Val(s->freeMapOffset), 0u);
    FSBindImports(nullptr);
}

}  // namespace

namespace {

// Runs: where FSBeginRun opens one and where the extents of the run go. The file ends at 16384;
// the states own everything the map does not name.
TEST_F(FreeMapTest, ARunTakesOneFreeEntryOrTheEndWithinTheBound) {
    struct Case {
        const char* name;
        Map map;
        uint32_t bytes;
        bool open;
        std::vector<uint32_t> want;  // where three extents of 64, 128 and 64 bytes go
    };
    const Case cases[] = {
        {"the first entry that holds the run, past smaller holes",
         {{0, 1024, 64}, {0, 2048, 512}, {0, 8192, 1024}},
         256, true, {2048, 2112, 2240}},
        {"a free tail too short: the run starts there and the file grows",
         {{0, 1024, 64}, {0, 16320, 64}},
         256, true, {16320, 16384, 16512}},
        {"a free tail shorter than the extent at the run's next offset grows by what it lacks",
         {{0, 1024, 64}, {0, 16256, 128}},
         256, true, {16256, 16320, 16448}},
        {"the end of the file when no entry holds it",
         {{0, 1024, 64}, {0, 4096, 128}},
         256, true, {16384, 16448, 16576}},
        {"past the bound: the largest hole, not the end of the file",
         {{0, 1024, 64}, {0, 2048, 192}, {0, 4096, 4096}, {0, 10240, 5888}},
         8192, true, {10240, 10304, 10432}},
        {"a run too short for an extent goes on in the largest hole that holds two, else ends",
         {{0, 1024, 64}, {0, 2048, 128}},
         128, true, {2048, 16384, 1024}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s->states = W | C;
        SetEnd(16384);
        SetMap(c.map);
        EXPECT_EQ(FSBeginRun(s, c.bytes), c.open);
        std::vector<uint32_t> got;
        for (const uint16_t size : {64, 128, 64}) got.push_back(Alloc(size, W));
        FSEndRun(s);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(Val(s->runEnd), 0u);
    }
    // A map of more than FS_MAP_RUN_UNTIL entries takes no run, however large its holes: first
    // fit fills the small ones.
    for (const uint32_t entries : {uint32_t{FS_MAP_RUN_UNTIL}, FS_MAP_RUN_UNTIL + 1u}) {
        SCOPED_TRACE(entries);
        Map many;
        for (uint32_t i = 0; i + 1 < entries; ++i)
            many.push_back(E{static_cast<uint16_t>(i % 2 ? 0 : W), 1024 + 128 * i, 128});
        many.push_back(E{0, 1024 + 128 * (entries - 1), 65536});
        SetEnd(many.back().offset + 65536);
        SetMap(many);
        const bool runs = entries <= FS_MAP_RUN_UNTIL;
        EXPECT_EQ(FSBeginRun(s, 4096), runs);
        EXPECT_EQ(Alloc(64, W), runs ? many.back().offset : 1024u + 128u);
        FSEndRun(s);
    }
}

}  // namespace
