// index_room.cpp - room for an insertion into a full page of a full index page.
//
// An index page names at most maxChunk / 10 data pages; a table that needs more records than
// its pages hold at that count has no room for a split. Then an insertion into a full page
// first spreads: the records of the run of pages from the full one to the nearest pages with
// room enough are spread evenly over the run, and no page is added or freed. The run is looked
// for near the page first (kNearReach references either side), then anywhere in the index page,
// where it is made long enough to leave every page of it a share of the free room it reaches
// (half the index page's mean), so that a stretch whose room is used up is filled up again at
// once and not record by record. Only when no run has room does a window of pages around the full
// one get packed, widened while it holds too many records to free a page.
//
// Invariants:
//  1. Every move takes records from one page of a run or window to its neighbour at the
//     boundary between them, so between two moves the pages hold every record of the table, in
//     order, each once: a failure part way leaves a whole table, only shaped differently.
//  2. A move lands its records in the receiving page before it takes them from the giving one.
//     A failure before they land changes nothing; taking them cannot fail, since the giving page
//     is locked throughout (were it to, the session is marked fatal: such a table is never
//     stored).
//  3. No page of a spread ever holds more than its final share on the way, and every share is
//     at most the class capacity less the room asked for: rightward moves go from the far end
//     back, leftward ones from the near end on, and a run is taken only when each move finds in
//     the page it takes from the records it takes.
//  4. The run is chosen from the references' counts alone (no page is read to choose it), and
//     only among references of the table's class next to the full page; a reference of another
//     class ends the run there.
//  5. The index page is pinned and locked for the whole operation, and each pair of pages a
//     move touches is attached and pinned while the move runs: a full page table lets idle pages
//     go. Every pin and lock taken here is given back on every path.
//  6. A spread keeps the root's locate aid exact (each move tells it both count changes); a
//     pack, which frees pages, leaves it to be rebuilt.
#include "table/index_room.h"

#include <algorithm>
#include <cstring>

#include "base/imports.h"
#include "base/status.h"
#include "store/page_cache.h"
#include "table/locate_aid.h"
#include "table/record_index.h"

namespace {

// How far the first look for a run goes from the full page, in references on either side.
constexpr uint32_t kNearReach = 64;
// The feasibility checks of one look cost at most this many references per reference looked at,
// so that a look costs time in proportion to its window however uneven the pages are.
constexpr uint32_t kCheckBudget = 4;

const FSClassEntry* ClassOf(const FSSession* s, uint8_t cls) {
    return cls < s->classCount ? &s->classDir[cls] : nullptr;
}

// Moves the m records at from of page src to at of page dst (records of rs bytes each); both
// pages are attached and pinned by the caller.
FSStatus MoveRecords(FSSession* s, uint16_t src, uint16_t from, uint16_t dst, uint16_t at,
                     uint16_t m, uint32_t rs) {
    if (m == 0) return FSE_OK;
    void* base = nullptr;
    FSStatus st = FSLockPage(s, src, &base);
    if (st != FSE_OK) return st;
    void* gap = nullptr;
    st = FSPageOpenGapToCopy(s, dst, at, m, &gap);
    if (st != FSE_OK) {
        FSIgnoreStatus(FSUnlockPage(s, src, false));
        return st;
    }
    std::memcpy(gap, static_cast<uint8_t*>(base) + uint32_t{from} * rs, uint32_t{m} * rs);
    FSIgnoreStatus(FSUnlockPage(s, dst, true));  // both are locked above: these cannot fail
    st = FSPageCloseGap(s, src, from, m);
    FSIgnoreStatus(FSUnlockPage(s, src, false));
    // The moved records are in both pages now: such a table must never be stored.
    if (st != FSE_OK) FSIndexFatal(s, st);
    return st;
}

// Packs the data pages named by references lo to hi of the index root: records move towards
// the first of them, in order, until each page but the last one used is full, and the pages left
// empty are freed and their references removed. Used when the index page holds as many
// references as it can, so that a split has one to take; FSE_LIMIT when the window holds too
// many records to free a page.
FSStatus PackPages(FSSession* s, uint16_t root, uint8_t cls, uint16_t lo, uint16_t hi,
                   uint32_t capacity) {
    const FSClassEntry* c = ClassOf(s, cls);
    if (!c) return FSE_BADCLASS;
    const uint32_t rs = c->recordSize;
    FSStatus st = FSPinPage(s, root, +1);
    if (st != FSE_OK) return st;
    void* records = nullptr;
    st = FSLockPage(s, root, &records);
    if (st != FSE_OK) {
        FSIgnoreStatus(FSPinPage(s, root, -1));
        return st;
    }
    auto* ref = static_cast<FSPageRef*>(records);
    uint16_t refs = FSPageRecCount(s, root);
    if (hi >= refs) hi = static_cast<uint16_t>(refs - 1);
    // The window's counts come from the references alone, without reading its pages.
    uint64_t total = 0;
    bool ok = FSLockPageTable(s) == FSE_OK;
    if (ok) {
        for (uint16_t i = lo; i <= hi; ++i) {
            if (ref[i].pageClass != cls) ok = false;
            total += FSRefCount(s, ref + i);
        }
        FSUnlockPageTable(s);
    }
    if (!ok || hi <= lo || total > (uint64_t{hi} - lo) * capacity) {
        FSIgnoreStatus(FSUnlockPage(s, root, false));  // locked above: this cannot fail
        FSIgnoreStatus(FSPinPage(s, root, -1));
        return ok ? FSE_LIMIT : FSE_NOTDOC;
    }
    uint16_t d = lo;
    uint16_t dSlot = 0;
    st = FSAttachPage(s, ref + d, &dSlot);
    if (st == FSE_OK) st = FSPinPage(s, dSlot, +1);
    bool dPinned = st == FSE_OK;
    uint16_t removed = 0;
    for (uint16_t j = static_cast<uint16_t>(lo + 1); st == FSE_OK && j <= hi;) {
        // The page to move from; the one filled stays pinned while it is attached.
        uint16_t jSlot = 0;
        st = FSAttachPage(s, ref + j, &jSlot);
        if (st != FSE_OK) break;
        st = FSPinPage(s, jSlot, +1);
        if (st != FSE_OK) break;
        for (;;) {
            const uint16_t have = FSPageRecCount(s, dSlot);
            const uint16_t left = FSPageRecCount(s, jSlot);
            if (left == 0 || have >= capacity) break;
            const uint16_t m = static_cast<uint16_t>(std::min<uint32_t>(capacity - have, left));
            st = MoveRecords(s, jSlot, 0, dSlot, have, m, rs);
            if (st != FSE_OK) break;
        }
        if (st != FSE_OK) {
            FSIgnoreStatus(FSPinPage(s, jSlot, -1));
            break;
        }
        if (FSPageRecCount(s, jSlot) == 0) {
            // Emptied: its page goes and the references behind it close up.
            FSIgnoreStatus(FSPinPage(s, jSlot, -1));
            FSIgnoreStatus(FSFreePage(s, jSlot));  // an attached slot: this cannot fail
            std::memmove(ref + j, ref + j + 1, uint32_t(refs - j - 1) * sizeof(FSPageRef));
            --refs;
            --hi;
            ++removed;
            continue;
        }
        // The filled page is full: the page moved from is filled next.
        if (dPinned) FSIgnoreStatus(FSPinPage(s, dSlot, -1));
        d = j;
        dSlot = jSlot;
        dPinned = true;
        ++j;
    }
    if (dPinned) FSIgnoreStatus(FSPinPage(s, dSlot, -1));
    FSIgnoreStatus(FSUnlockPage(s, root, removed > 0));  // locked above: this cannot fail
    // Drops the stale tail the moves left behind.
    if (removed > 0 && FSPageCloseGap(s, root, refs, removed) != FSE_OK)
        FSIndexFatal(s, FSE_FAIL);
    FSIgnoreStatus(FSPinPage(s, root, -1));
    if (st == FSE_OK && removed == 0) st = FSE_LIMIT;
    return st;
}

// The farthest a spread looks from the full page for room, in references on either side.

// Moves the m records at from of page src (reference srcRef of root) to at of page dst
// (reference dstRef), bringing root's locate aid along with both count changes. Both pages are
// attached and pinned by the caller. The records land in dst first and then leave src: a failure
// before they land changes nothing, one after it marks the session fatal (MoveRecords).
FSStatus MoveAlong(FSSession* s, uint16_t root, uint16_t srcRef, uint16_t src, uint16_t from,
                   uint16_t dstRef, uint16_t dst, uint16_t at, uint16_t m, uint32_t rs) {
    if (m == 0) return FSE_OK;
    void* base = nullptr;
    FSStatus st = FSLockPage(s, src, &base);
    if (st != FSE_OK) return st;
    void* gap = nullptr;
    uint32_t epoch = s->indexEpoch;
    st = FSPageOpenGapToCopy(s, dst, at, m, &gap);
    if (st != FSE_OK) {
        FSIgnoreStatus(FSUnlockPage(s, src, false));
        return st;
    }
    FSIndexNoteCount(s, root, epoch, dstRef, m);
    std::memcpy(gap, static_cast<uint8_t*>(base) + uint32_t{from} * rs, uint32_t{m} * rs);
    FSIgnoreStatus(FSUnlockPage(s, dst, true));  // both are locked above: these cannot fail
    epoch = s->indexEpoch;
    st = FSPageCloseGap(s, src, from, m);
    FSIgnoreStatus(FSUnlockPage(s, src, false));
    if (st != FSE_OK) {
        // The moved records are in both pages now: such a table must never be stored.
        FSIndexFatal(s, st);
        return st;
    }
    FSIndexNoteCount(s, root, epoch, srcRef, -int32_t{m});
    return FSE_OK;
}

// The counts of a window of references, lo0 to hi0, as running sums: pre[i] is the sum of the
// counts of references lo0 to lo0 + i - 1.
struct Window {
    uint32_t lo0 = 0;
    uint32_t hi0 = 0;
    uint32_t* pre = nullptr;
    uint32_t Sum(uint32_t a, uint32_t b) const { return pre[b + 1 - lo0] - pre[a - lo0]; }
    uint32_t Count(uint32_t i) const { return Sum(i, i); }
};

// A run of pages lo to hi whose total records are spread evenly: each page gets total / pages,
// the first total % pages of them one more.
struct Run {
    uint32_t lo = 0;
    uint32_t hi = 0;
    uint32_t total = 0;
    uint32_t Pages() const { return hi - lo + 1; }
    // The records of the run's first i + 1 pages once spread.
    uint32_t WantUpTo(uint32_t i) const {
        const uint32_t pages = Pages();
        return (i + 1) * (total / pages) + std::min(i + 1, total % pages);
    }
    // What crosses the boundary behind the run's page i (towards hi when positive).
    int64_t Flow(const Window& w, uint32_t i) const {
        return int64_t{w.Sum(lo, lo + i)} - int64_t{WantUpTo(i)};
    }
};

// True when the moves of run r each find what they take (invariant 3): a rightward move takes
// from a page that has given nothing yet, a leftward one from a page that has given only its
// rightward flow.
bool Feasible(const Window& w, const Run& r) {
    const uint32_t d = r.hi - r.lo;
    for (uint32_t i = 0; i < d; ++i) {
        const int64_t f = r.Flow(w, i);
        if (f > 0 && f > w.Count(r.lo + i)) return false;
        if (f < 0) {
            const int64_t next = i + 1 < d ? r.Flow(w, i + 1) : 0;
            if (-f + std::max<int64_t>(next, 0) > w.Count(r.lo + i + 1)) return false;
        }
    }
    return true;
}

// The shortest run from k to one side, within the window, whose records spread evenly leave
// every page of it room for room records; the right side first at the same length.
bool FindRun(const Window& w, uint32_t k, uint32_t room, uint32_t capacity, Run* out) {
    const uint64_t per = capacity - room;
    uint64_t budget = uint64_t{kCheckBudget} * (w.hi0 - w.lo0 + 1);
    const uint32_t reach = std::max(k - w.lo0, w.hi0 - k);
    for (uint32_t d = 1; d <= reach; ++d) {
        for (int side = 0; side < 2; ++side) {
            if (side == 0 ? k + d > w.hi0 : k < w.lo0 + d) continue;
            Run r;
            r.lo = side == 0 ? k : k - d;
            r.hi = side == 0 ? k + d : k;
            r.total = w.Sum(r.lo, r.hi);
            if (r.total > uint64_t{r.Pages()} * per) continue;
            if (budget < d) return false;
            budget -= d;
            if (Feasible(w, r)) {
                *out = r;
                return true;
            }
        }
    }
    return false;
}

// Spreads the records of the run found within reach references of k (every reference of the
// index page when reach is 0) so that each page of it has room for n records, or for the share
// of the free room described at the top when the whole index page is looked at. pre is room
// for the window's running sums. FSE_LIMIT when no run has room.
FSStatus SpreadPages(FSSession* s, uint16_t root, uint8_t cls, uint16_t k, uint32_t n,
                     uint32_t capacity, uint32_t reach, uint32_t* pre) {
    const FSClassEntry* c = ClassOf(s, cls);
    if (!c) return FSE_BADCLASS;
    const uint32_t rs = c->recordSize;
    if (n >= capacity) return FSE_LIMIT;
    FSStatus st = FSPinPage(s, root, +1);
    if (st != FSE_OK) return st;
    void* records = nullptr;
    st = FSLockPage(s, root, &records);
    if (st != FSE_OK) {
        FSIgnoreStatus(FSPinPage(s, root, -1));
        return st;
    }
    auto* ref = static_cast<FSPageRef*>(records);
    const uint16_t refs = FSPageRecCount(s, root);
    // The counts around k, from the references alone, as far as the references of the class
    // reach on either side.
    Window w;
    w.pre = pre;
    bool ok = k < refs && FSLockPageTable(s) == FSE_OK;
    if (ok) {
        ok = ref[k].pageClass == cls;
        const uint32_t lo = reach != 0 && k > reach ? k - reach : 0;
        const uint32_t hi = reach != 0 ? std::min<uint32_t>(refs - 1u, k + reach) : refs - 1u;
        w.lo0 = w.hi0 = k;
        while (ok && w.lo0 > lo && ref[w.lo0 - 1].pageClass == cls) --w.lo0;
        while (ok && w.hi0 < hi && ref[w.hi0 + 1].pageClass == cls) ++w.hi0;
        if (ok) {
            pre[0] = 0;
            for (uint32_t i = w.lo0; i <= w.hi0; ++i)
                pre[i + 1 - w.lo0] = pre[i - w.lo0] + FSRefCount(s, ref + i);
        }
        FSUnlockPageTable(s);
    }
    uint32_t room = n;
    if (ok && reach == 0) {
        const uint64_t free = uint64_t{w.hi0 - w.lo0 + 1} * capacity - w.Sum(w.lo0, w.hi0);
        room = std::max<uint32_t>(n, static_cast<uint32_t>(free / (w.hi0 - w.lo0 + 1) / 2));
    }
    Run run;
    bool found = ok && FindRun(w, k, room, capacity, &run);
    if (ok && !found && room > n) found = FindRun(w, k, n, capacity, &run);
    if (!found) {
        FSIgnoreStatus(FSUnlockPage(s, root, false));  // locked above: this cannot fail
        FSIgnoreStatus(FSPinPage(s, root, -1));
        return FSE_LIMIT;
    }
    // One move across boundary i (between pages lo + i and lo + i + 1), both pages attached
    // and pinned while it runs.
    auto cross = [&](uint32_t i, int64_t flow) -> FSStatus {
        const auto a = static_cast<uint16_t>(run.lo + i);
        const auto b = static_cast<uint16_t>(a + 1);
        uint16_t aSlot = 0, bSlot = 0;
        FSStatus r = FSAttachPage(s, ref + a, &aSlot);
        if (r == FSE_OK) r = FSPinPage(s, aSlot, +1);
        if (r != FSE_OK) return r;
        r = FSAttachPage(s, ref + b, &bSlot);
        if (r == FSE_OK) r = FSPinPage(s, bSlot, +1);
        if (r == FSE_OK) {
            if (flow > 0) {
                const auto m = static_cast<uint16_t>(flow);
                const auto from = static_cast<uint16_t>(FSPageRecCount(s, aSlot) - m);
                r = MoveAlong(s, root, a, aSlot, from, b, bSlot, 0, m, rs);
            } else {
                const auto m = static_cast<uint16_t>(-flow);
                r = MoveAlong(s, root, b, bSlot, 0, a, aSlot, FSPageRecCount(s, aSlot), m, rs);
            }
            FSIgnoreStatus(FSPinPage(s, bSlot, -1));  // pinned just above
        }
        FSIgnoreStatus(FSPinPage(s, aSlot, -1));
        return r;
    };
    const uint32_t d = run.hi - run.lo;
    for (uint32_t i = d; st == FSE_OK && i-- > 0;)
        if (const int64_t f = run.Flow(w, i); f > 0) st = cross(i, f);
    for (uint32_t i = 0; st == FSE_OK && i < d; ++i)
        if (const int64_t f = run.Flow(w, i); f < 0) st = cross(i, f);
    FSIgnoreStatus(FSUnlockPage(s, root, false));  // locked above: this cannot fail
    FSIgnoreStatus(FSPinPage(s, root, -1));
    return st;
}

}  // namespace

FSStatus FSMakeIndexRoom(FSSession* s, uint16_t root, uint8_t cls, uint16_t k, uint32_t n,
                         uint32_t capacity) {
    // The nearest pages first, then the whole index page; its running sums need memory of
    // their own, and a look that cannot have it leaves the work to the pack.
    uint32_t near[2 * kNearReach + 2];
    FSStatus st = SpreadPages(s, root, cls, k, n, capacity, kNearReach, near);
    if (st == FSE_LIMIT) {
        const uint32_t refs = FSPageRecCount(s, root);
        const VMTable* vm = FSVM();
        if (auto* pre = static_cast<uint32_t*>(vm->Alloc((refs + 1) * sizeof(uint32_t)))) {
            st = SpreadPages(s, root, cls, k, n, capacity, 0, pre);
            vm->Free(pre);
        }
    }
    const uint16_t refs = FSPageRecCount(s, root);
    for (uint16_t w = 8; st == FSE_LIMIT && w < 2 * refs; w = static_cast<uint16_t>(w * 4)) {
        const uint16_t lo = k > w ? static_cast<uint16_t>(k - w) : 0;
        const uint16_t hi = static_cast<uint16_t>(std::min<uint32_t>(refs - 1u, k + w));
        st = PackPages(s, root, cls, lo, hi, capacity);
    }
    return st;
}
