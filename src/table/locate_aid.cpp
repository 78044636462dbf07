// locate_aid.cpp - the locate aids of a session's index pages.
//
// This unit owns, per session, up to four aids, each for one index page named by its slot. An
// aid holds the count of every reference of its index page and, for each block of kBlock
// references, the RIX its first reference starts at. The reference holding a RIX is found by a
// binary search over the blocks and a walk of at most one block; a count that changes adds its
// change to the blocks behind it; a new reference is a move of the counts behind it and a
// correction of the blocks behind it. Each of these touches at most 6,144 / kBlock block starts,
// so an edit costs the same whether the table has a hundred pages or six thousand.
//
// Invariants:
//  1. An aid lives only in memory and names its index page by slot. It is used only while it
//     carries the session's current index epoch: counts change only through FSPageResize,
//     FSFreePage and the attaching of an index page, which all move the epoch on, so an aid that
//     carries another value is stale and is rebuilt at its next use.
//  2. count[i] (i < refs) is the number of records reference i stands for, by the record
//     index's rule: a resident reference's descriptor count, any other reference's diskCount.
//  3. start[b] = count[0] + ... + count[min(b * kBlock, refs) - 1] for b = 0 .. blocks(refs),
//     where blocks(refs) = ceil(refs / kBlock); so start[0] = 0 and start[blocks(refs)] = total,
//     the table's count. Entries past blocks(refs) mean nothing.
//  4. refs <= room, room is a power of two of at least kMinRoom, and start has room / kBlock + 1
//     entries; both arrays are one allocation from the platform layer's fixed memory.
//  5. indexAidBytes is the memory of the aid table and of every entry's arrays; it counts in
//     memInUse and stays within an eighth of a non-zero memory budget.
//  6. An operation brings an aid along (FSAidAdd, FSAidInserted, FSIndexNoteCount) only when it
//     knows every change since the epoch the aid was exact for; then it moves the epochs of the
//     other exact aids on too, since no page of theirs changed.
//
// Nothing here is stored: an aid that cannot be had, or that disagrees with the index, only
// makes the record index sum its references' counts as it would without one.
#include "table/locate_aid.h"

#include <algorithm>
#include <cstring>

#include "base/block_memory.h"
#include "base/imports.h"
#include "base/status.h"
#include "store/page_cache.h"

struct FSLocateAid {
    uint16_t root;    // the index page's slot; FS_NO_SLOT: unused or stale
    uint16_t refs;    // its references
    uint32_t epoch;   // the s->indexEpoch the aid is exact for
    uint32_t total;   // the sum of every count: the table's records
    uint32_t use;     // when it was last used, to choose the one to replace
    uint32_t room;    // references the arrays have memory for
    uint16_t* count;  // count[i]: the records of reference i
    uint32_t* start;  // start[b]: the RIX of the first record of block b (invariant 3)
};

struct FSIndexAids {
    static constexpr uint32_t kEntries = 4;
    uint32_t clock;
    FSLocateAid entry[kEntries];
};

namespace {

using Aid = FSLocateAid;

// References to a block: a change of a count touches up to 6,144 / kBlock block starts, a
// locate walks up to kBlock counts.
constexpr uint32_t kBlock = 32;
// Index pages with fewer references are summed: that is as quick as an aid.
constexpr uint16_t kMinRefs = 16;
constexpr uint32_t kMinRoom = 64;
// The aids of a session hold at most this share of its memory budget.
constexpr uint32_t kBudgetShare = 8;

uint32_t Blocks(uint32_t refs) {
    return (refs + kBlock - 1) / kBlock;
}

uint32_t ArrayBytes(uint32_t room) {
    return room * sizeof(uint16_t) + (room / kBlock + 1) * sizeof(uint32_t);
}

// True when adding bytes to what the aids hold stays within their share of the budget.
bool WithinShare(const FSSession* s, uint64_t heldAfter) {
    return s->memBudget == 0 || heldAfter * kBudgetShare <= s->memBudget;
}

void FreeArrays(FSSession* s, Aid& a) {
    if (!a.count) return;
    const uint32_t bytes = ArrayBytes(a.room);
    FSVM()->Free(a.start);  // the base of the one allocation (invariant 4)
    a.count = nullptr;
    a.start = nullptr;
    a.room = 0;
    s->indexAidBytes -= bytes;
    s->memInUse = s->memInUse >= bytes ? s->memInUse - bytes : 0;
}

Aid* AidOf(FSSession* s, uint16_t root) {
    if (!s->indexAids) return nullptr;
    for (Aid& a : s->indexAids->entry)
        if (a.root == root) return &a;
    return nullptr;
}

// Every aid that was exact at epochBefore is exact now: the change since touched none of them,
// or the caller brought its own aid along.
void MoveEpochs(FSSession* s, uint32_t epochBefore) {
    for (Aid& a : s->indexAids->entry)
        if (a.root != FS_NO_SLOT && a.epoch == epochBefore) a.epoch = s->indexEpoch;
}

// The sum of count[from .. to).
uint32_t SumCounts(const uint16_t* count, uint32_t from, uint32_t to) {
    uint32_t sum = 0;
    for (uint32_t i = from; i < to; ++i) sum += count[i];
    return sum;
}

// Sets start[b + 1] for every block from b0 on, from start[b0] and the counts.
void RestartBlocks(Aid& a, uint32_t b0) {
    const uint32_t blocks = Blocks(a.refs);
    for (uint32_t b = b0; b < blocks; ++b)
        a.start[b + 1] = a.start[b] + SumCounts(a.count, b * kBlock,
                                                std::min<uint32_t>((b + 1) * kBlock, a.refs));
}

}  // namespace

// ---- using ------------------------------------------------------------------------------------

FSLocateAid* FSAidFor(FSSession* s, uint16_t root, const FSPageRef* ref, uint16_t refs,
                      FSRefCounter countOf) {
    Aid* a = AidOf(s, root);
    if (a && a->epoch == s->indexEpoch && a->refs == refs && a->count) {
        a->use = ++s->indexAids->clock;
        return a;
    }
    if (refs < kMinRefs) return nullptr;
    const VMTable* vm = FSVM();
    if (!s->indexAids) {
        constexpr uint32_t bytes = sizeof(FSIndexAids);
        if (!WithinShare(s, uint64_t{s->indexAidBytes} + bytes)) return nullptr;
        auto* aids = static_cast<FSIndexAids*>(vm->Alloc(bytes));
        if (!aids) return nullptr;
        aids->clock = 0;
        for (Aid& x : aids->entry) x = Aid{FS_NO_SLOT, 0, 0, 0, 0, 0, nullptr, nullptr};
        s->indexAids = aids;
        s->indexAidBytes += bytes;
        s->memInUse += bytes;
    }
    if (!a) {
        // An unused entry, else the one used longest ago.
        a = &s->indexAids->entry[0];
        for (Aid& x : s->indexAids->entry) {
            if (x.root == FS_NO_SLOT) {
                a = &x;
                break;
            }
            if (x.use < a->use) a = &x;
        }
    }
    a->root = FS_NO_SLOT;  // until it is built in full
    if (a->room < refs) {
        uint32_t room = kMinRoom;
        while (room < refs) room *= 2;
        const uint32_t bytes = ArrayBytes(room);
        const uint32_t old = a->count ? ArrayBytes(a->room) : 0;
        if (!WithinShare(s, uint64_t{s->indexAidBytes} - old + bytes)) return nullptr;
        auto* memory = static_cast<uint8_t*>(vm->Alloc(bytes));
        if (!memory) return nullptr;
        FreeArrays(s, *a);
        // The block starts first: they are 4-byte aligned at the start of the allocation.
        a->start = reinterpret_cast<uint32_t*>(memory);
        a->count = reinterpret_cast<uint16_t*>(memory + (room / kBlock + 1) * sizeof(uint32_t));
        a->room = room;
        s->indexAidBytes += bytes;
        s->memInUse += bytes;
    }
    bool ok = true;
    for (uint16_t i = 0; i < refs; ++i) a->count[i] = countOf(s, ref + i, &ok);
    if (!ok) return nullptr;  // a damaged index is summed, and reported, as it always was
    a->refs = refs;
    a->start[0] = 0;
    RestartBlocks(*a, 0);
    a->total = a->start[Blocks(refs)];
    a->root = root;
    a->epoch = s->indexEpoch;
    a->use = ++s->indexAids->clock;
    return a;
}

bool FSAidFind(const FSLocateAid* a, uint32_t rix, uint16_t* pos, uint32_t* first) {
    if (a->refs == 0 || rix > a->total) return false;
    if (rix == a->total) {
        *pos = static_cast<uint16_t>(a->refs - 1);
        *first = a->total - a->count[a->refs - 1];
        return true;
    }
    // The first block that ends beyond rix, then its first reference that does.
    const uint32_t blocks = Blocks(a->refs);
    const uint32_t* above = std::upper_bound(a->start + 1, a->start + blocks + 1, rix);
    const auto b = static_cast<uint32_t>(above - a->start) - 1;
    uint32_t at = a->start[b];
    uint32_t i = b * kBlock;
    while (i + 1 < a->refs && at + a->count[i] <= rix) at += a->count[i++];
    *pos = static_cast<uint16_t>(i);
    *first = at;
    return true;
}

uint32_t FSAidTotal(const FSLocateAid* a) {
    return a->total;
}

void FSAidDrop(FSLocateAid* a) {
    a->root = FS_NO_SLOT;
}

// ---- bringing an aid along ---------------------------------------------------------------------

void FSAidAdd(FSLocateAid* a, uint16_t pos, int32_t delta) {
    const auto d = static_cast<uint32_t>(delta);
    a->count[pos] = static_cast<uint16_t>(a->count[pos] + d);
    const uint32_t blocks = Blocks(a->refs);
    for (uint32_t b = pos / kBlock + 1; b <= blocks; ++b) a->start[b] += d;
    a->total += d;
}

FSLocateAid* FSAidInserted(FSSession* s, uint16_t root, uint32_t epochBefore, uint16_t pos,
                           uint32_t m, uint32_t per, uint32_t records) {
    Aid* a = AidOf(s, root);
    if (!a || !a->count || a->epoch != epochBefore) return nullptr;
    const uint32_t refs = a->refs;
    if (m == 0 || pos > refs || refs + m > a->room || refs + m > 0xFFFF) {
        a->root = FS_NO_SLOT;
        return nullptr;
    }
    uint16_t* count = a->count;
    std::memmove(count + pos + m, count + pos, (refs - pos) * sizeof(uint16_t));
    // Each new page takes per records until they run out, as FSInsertPages fills them.
    for (uint32_t k = 0, left = records; k < m; ++k) {
        const uint32_t c = std::min(per, left);
        count[pos + k] = static_cast<uint16_t>(c);
        left -= c;
    }
    const uint32_t oldBlocks = Blocks(refs);
    const uint32_t oldTotal = a->total;
    const uint32_t grown = refs + m;
    a->refs = static_cast<uint16_t>(grown);
    a->total = oldTotal + records;
    const uint32_t blocks = Blocks(grown);
    const uint32_t b0 = pos / kBlock;
    if (m > kBlock) {
        // Many new references: the blocks behind pos are summed again.
        RestartBlocks(*a, b0);
    } else {
        // A block boundary j behind the new references started at RIX P(j - m) before, so it
        // starts at P(j) + records - (the m counts that moved across it) now; one among the new
        // references starts where pos did plus the new counts in front of it. Starts past the
        // old last block stood for the old total.
        uint32_t* start = a->start;
        const uint32_t atPos = start[b0] + SumCounts(count, b0 * kBlock, pos);
        for (uint32_t b = b0 + 1; b < blocks; ++b) {
            const uint32_t j = b * kBlock;
            if (j >= pos + m) {
                const uint32_t before = b <= oldBlocks ? start[b] : oldTotal;
                start[b] = before + records - SumCounts(count, j, std::min(j + m, grown));
            } else {
                start[b] = atPos + SumCounts(count, pos, j);
            }
        }
        start[blocks] = a->total;
    }
    MoveEpochs(s, epochBefore);
    return a;
}

void FSIndexNoteCount(FSSession* s, uint16_t root, uint32_t epochBefore, uint16_t refPos,
                      int32_t delta) {
    if (!s->indexAids || s->indexEpoch != epochBefore + 1) return;
    // The one change was to a page of root, so every other aid that was exact still is.
    for (Aid& a : s->indexAids->entry) {
        if (a.root == FS_NO_SLOT || a.epoch != epochBefore) continue;
        if (a.root == root) {
            if (refPos >= a.refs) {
                a.root = FS_NO_SLOT;
                continue;
            }
            FSAidAdd(&a, refPos, delta);
        }
        a.epoch = s->indexEpoch;
    }
}

void FSIndexNotePageCount(FSSession* s, uint16_t root, uint32_t epochBefore, uint16_t page,
                          uint32_t firstRix, int32_t delta) {
    if (!s->indexAids || s->indexEpoch != epochBefore + 1) return;
    const Aid* a = AidOf(s, root);
    if (!a || !a->count || a->epoch != epochBefore) return;
    // The aid still holds the counts from before the change, so it finds the page's reference
    // by the page's first record; the reference must name the page.
    uint16_t pos = 0;
    uint32_t first = 0;
    if (!FSAidFind(a, firstRix, &pos, &first) || first != firstRix) return;
    if (FSLockPageTable(s) != FSE_OK) return;
    void* records = nullptr;
    bool named = false;
    // Only an index page in memory is looked at: bringing the aid along never reads the file.
    const FSPageDesc* rd = root < s->pageCount && (s->pageTableLocked[root].state & PD_INUSE)
                               ? FSPageDescAt(s, root)
                               : nullptr;
    if (rd && rd->count == a->refs && (rd->state & PD_HASBLOCK) && FSBlockPresent(rd) &&
        FSLockPageLocked(s, root, &records) == FSE_OK) {
        const FSPageRef* ref = static_cast<const FSPageRef*>(records) + pos;
        named = (ref->refFlags & REF_RESIDENT) && ref->slot == page;
        FSIgnoreStatus(FSUnlockPageLocked(s, root));  // locked just above
    }
    FSUnlockPageTable(s);
    if (named) FSIndexNoteCount(s, root, epochBefore, pos, delta);
}

// ---- the session's aids ------------------------------------------------------------------------

bool FSIndexAidExact(const FSSession* s, uint16_t root) {
    if (!s->indexAids) return false;
    for (const Aid& a : s->indexAids->entry)
        if (a.root == root && a.count && a.epoch == s->indexEpoch) return true;
    return false;
}

void FSIndexAidsFree(FSSession* s) {
    if (!s->indexAids) return;
    for (Aid& a : s->indexAids->entry) FreeArrays(s, a);
    FSVM()->Free(s->indexAids);
    s->indexAids = nullptr;
    const uint32_t bytes = sizeof(FSIndexAids);
    s->indexAidBytes -= bytes;
    s->memInUse = s->memInUse >= bytes ? s->memInUse - bytes : 0;
}
