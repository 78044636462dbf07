// merge.cpp - merging under-filled data pages, and turning an index root back into a data page.
//
// This unit owns the shrinking half of a table root's life: after records were removed from a
// table whose root is an index page, neighbouring data pages that became under-filled are
// merged, and an index root left with fewer than two references becomes a data-page root
// again. It owns no memory; it changes pages through the page cache and the record index, and
// the table's descriptor through the table directory.
//
// Invariants:
//  1. Two neighbours are merged only when one of them holds fewer records than the class's
//     merge threshold and together they fit the class capacity (FSClassCapacity), so a merge
//     never makes a page that an insertion could not have made. A threshold of 0 never merges.
//  2. A merge keeps every record and its order: the right page's records are appended to the
//     left page, then the right page is freed and its reference removed.
//  3. The root stays pinned and locked while it is merged, so its references do not move and
//     the children it names stay attached.
//  4. A collapse leaves the table flat (TD_INDEXED clear) and every lock of the table told so;
//     when it cannot finish it changes nothing.
//  5. Nothing is reported: a failure stops the merging with the table whole, and the
//     references removed so far are dropped from the index page.
#include "table/merge.h"

#include <cstring>

#include "base/imports.h"
#include "base/status.h"
#include "store/page_cache.h"
#include "table/lock_chain.h"
#include "table/master_table.h"
#include "table/record_index.h"

namespace {

// Appends the b records of page bSlot to page aSlot, which holds a records.
FSStatus AppendPage(FSSession* s, uint16_t aSlot, uint16_t a, uint16_t bSlot, uint16_t b,
                    uint32_t recordSize) {
    void* from = nullptr;
    FSStatus st = FSLockPage(s, bSlot, &from);
    if (st != FSE_OK) return st;
    void* gap = nullptr;
    st = FSPageOpenGapToCopy(s, aSlot, a, b, &gap);  // the copy below fills it
    if (st != FSE_OK) {
        FSIgnoreStatus(FSUnlockPage(s, bSlot, false));
        return st;
    }
    FSVM()->MemCopy(gap, from, uint32_t{b} * recordSize);
    FSIgnoreStatus(FSUnlockPage(s, bSlot, false));  // both are locked above: these cannot fail
    FSIgnoreStatus(FSUnlockPage(s, aSlot, true));
    return FSE_OK;
}

}  // namespace

void FSMergePages(FSLock* lock, uint32_t first, uint32_t last) {
    if (lock->flags & FSL_FLAT) return;
    FSSession* s = lock->session;
    const uint16_t root = lock->rootPage;
    if (lock->tableClass >= s->classCount) return;
    const FSClassEntry* c = &s->classDir[lock->tableClass];
    const uint32_t threshold = c->mergeThreshold;
    const uint32_t capacity = FSClassCapacity(s, lock->tableClass);
    const uint32_t recordSize = c->recordSize;

    if (FSPinPage(s, root, +1) != FSE_OK) return;
    void* records = nullptr;
    if (FSLockPage(s, root, &records) != FSE_OK) {
        FSIgnoreStatus(FSPinPage(s, root, -1));
        return;
    }
    auto* refs = static_cast<FSPageRef*>(records);
    uint32_t n = FSPageRecCount(s, root);
    uint32_t removed = 0;
    bool failed = false;
    // The pairs looked at: the changed pages with the neighbour on either side. A merge that
    // removes a reference within them moves the last one down.
    for (uint32_t i = first == 0 ? 0 : first - 1; i + 1 < n && i <= last;) {
        // The next pair to merge is found from the references' counts alone, so the pages that
        // stay as they are are neither attached nor read.
        if (FSLockPageTable(s) != FSE_OK) {
            failed = true;
            break;
        }
        for (; i + 1 < n && i <= last; ++i) {
            const uint32_t a = FSRefCount(s, refs + i);
            const uint32_t b = FSRefCount(s, refs + i + 1);
            if ((a < threshold || b < threshold) && a + b <= capacity) break;
        }
        FSUnlockPageTable(s);
        if (i + 1 >= n || i > last) break;

        uint16_t aSlot = 0;
        uint16_t bSlot = 0;
        // Records are moved with the table's record size: both pages must be of its class.
        if (refs[i].pageClass != lock->tableClass || refs[i + 1].pageClass != lock->tableClass ||
            FSAttachPage(s, refs + i, &aSlot) != FSE_OK || FSPinPage(s, aSlot, +1) != FSE_OK) {
            failed = true;
            break;
        }
        // A is pinned while B is attached: a full page table lets idle pages go.
        const FSStatus attached = FSAttachPage(s, refs + i + 1, &bSlot);
        FSIgnoreStatus(FSPinPage(s, aSlot, -1));  // pinned just above
        if (attached != FSE_OK) {
            failed = true;
            break;
        }
        const uint16_t a = FSPageRecCount(s, aSlot);
        const uint16_t b = FSPageRecCount(s, bSlot);
        if (!((a < threshold || b < threshold) && uint32_t{a} + b <= capacity)) {
            ++i;
            continue;
        }
        if (b > 0 && AppendPage(s, aSlot, a, bSlot, b, recordSize) != FSE_OK) {
            failed = true;
            break;
        }
        // B is empty now; its page goes, and the references behind it close up. A is compared
        // again with its new right neighbour.
        FSIgnoreStatus(FSFreePage(s, bSlot));  // an attached slot: this cannot fail
        std::memmove(refs + i + 1, refs + i + 2, (n - i - 2) * sizeof(FSPageRef));
        --n;
        ++removed;
        if (last != 0xFFFFFFFFu && last > i) --last;
    }
    FSIgnoreStatus(FSUnlockPage(s, root, removed > 0));  // locked above: this cannot fail
    // Drops the stale tail the moves left behind.
    FSIgnoreStatus(
        FSPageCloseGap(s, root, static_cast<uint16_t>(n), static_cast<uint16_t>(removed)));
    FSIgnoreStatus(FSPinPage(s, root, -1));
    if (!failed && n < 2) FSCollapseRoot(lock);
}

void FSCollapseRoot(FSLock* lock) {
    if (lock->flags & FSL_FLAT) return;
    FSSession* s = lock->session;
    FSTableDesc* desc = nullptr;
    uint16_t descPage = 0;
    if (FSFindTableDesc(s, lock->tid, &desc, &descPage) != FSE_OK) return;
    auto stop = [&] { FSIgnoreStatus(FSUnlockPage(s, descPage, false)); };

    uint16_t oldRoot = 0;
    if (FSAttachPage(s, &desc->rootRef, &oldRoot) != FSE_OK) return stop();
    const uint16_t refs = FSPageRecCount(s, oldRoot);
    if (refs > 1) return stop();  // still an index: more than one data page

    if (refs == 0) {
        // No data page left: the table starts over with an empty one.
        const uint8_t cls = static_cast<uint8_t>(desc->descFlags >> 8);
        uint16_t newRoot = 0;
        FSPageRef fresh;
        if (FSNewPage(s, &fresh, cls, 0, &newRoot) != FSE_OK) return stop();
        desc->rootRef = fresh;
    } else {
        // The single data page becomes the root, resident or not.
        void* records = nullptr;
        if (FSLockPage(s, oldRoot, &records) != FSE_OK) return stop();
        const uint8_t cls = static_cast<uint8_t>(desc->descFlags >> 8);
        if (static_cast<const FSPageRef*>(records)->pageClass != cls) {
            FSIgnoreStatus(FSUnlockPage(s, oldRoot, false));  // locked above: this cannot fail
            return stop();  // a data page of another class: the file is damaged
        }
        std::memcpy(&desc->rootRef, records, sizeof(FSPageRef));
        FSIgnoreStatus(FSUnlockPage(s, oldRoot, false));  // locked above: this cannot fail
    }
    FSIgnoreStatus(FSFreePage(s, oldRoot));  // an attached slot: this cannot fail
    desc->descFlags = static_cast<uint16_t>(desc->descFlags & ~TD_INDEXED);
    FSRefreshLocks(s, desc);
    FSIgnoreStatus(FSUnlockPage(s, descPage, true));
}
