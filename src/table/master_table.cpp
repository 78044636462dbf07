// master_table.cpp - the table directory.
//
// The master table is a table of class 0 whose records are 16-byte table descriptors; its root
// reference is the session's currentRoot. A TID is the RIX of a descriptor:
//
//   FSTableDesc (16 bytes)
//   0  FSPageRef rootRef    the table's root page: a data page, or an index page (TD_INDEXED)
//   10 u16 descFlags        TD_INUSE 0x0001, TD_INDEXED 0x0002, high byte: the table's class
//   12 u32 lockChain        id of the first lock checked out on the table; run-time only
//
// Invariants:
//  1. A free slot is all zero. Slots are never removed, so the TIDs of live tables never change;
//     the next table made takes the lowest free slot.
//  2. The master table grows FS_TABLE_SLOT_STEP slots at a time, and never to a slot 0xFFFF,
//     which stands for "no table".
//  3. Only classes of the caller's part of the class directory, with records of at least one
//     byte, have tables.
//  4. The first table ever made is the root table and cannot be destroyed.
#include "table/master_table.h"

#include <cstring>

#include "base/record_pool.h"
#include "base/status.h"
#include "store/page_cache.h"
#include "table/record_index.h"

namespace {

constexpr uint32_t kDescBytes = sizeof(FSTableDesc);
constexpr uint32_t kUsableTids = FS_NO_TID;  // TIDs 0 to 0xFFFE

uint8_t DescClass(const FSTableDesc* d) { return static_cast<uint8_t>(d->descFlags >> 8); }

// The master root's slot and whether it is an index page, with its record count. A root of any
// other class than the two the master table uses came from a damaged file.
FSStatus MasterRoot(FSSession* s, uint16_t* root, bool* isIndex, uint16_t* count) {
    FSStatus st = FSAttachPage(s, &s->currentRoot, root);
    if (st != FSE_OK) return st;
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    const FSPageDesc* d = FSPageDescAt(s, *root);
    const uint8_t cls = d->pageClass;
    *isIndex = cls == FS_CLASS_INDEX;
    *count = d->count;
    FSUnlockPageTable(s);
    return cls == FS_CLASS_MASTER || cls == FS_CLASS_INDEX ? FSE_OK : FSE_NOTDOC;
}

// FSE_OK when the page in slot holds table descriptors; a page of another class under the
// master table came from a damaged file, and its records must not be read as descriptors.
FSStatus DescriptorPage(FSSession* s, uint16_t slot) {
    if (FSLockPageTable(s) != FSE_OK) return FSE_PAGETABLE;
    const uint8_t cls = FSPageDescAt(s, slot)->pageClass;
    FSUnlockPageTable(s);
    return cls == FS_CLASS_MASTER ? FSE_OK : FSE_NOTDOC;
}

// Looks through the data page of ref for a free descriptor. On a find the page stays locked and
// *found is set; otherwise the page is released and *tid has gone past its descriptors.
FSStatus ScanPage(FSSession* s, FSPageRef* ref, uint32_t* tid, bool* found, FSTableDesc** desc,
                  uint16_t* page) {
    uint16_t slot;
    FSStatus st = FSAttachPage(s, ref, &slot);
    if (st == FSE_OK) st = DescriptorPage(s, slot);
    if (st != FSE_OK) return st;
    const uint16_t n = FSPageRecCount(s, slot);
    if (n == 0) return FSE_OK;  // an emptied page holds no descriptors to look at
    void* records = nullptr;
    st = FSLockPage(s, slot, &records);
    if (st != FSE_OK) return st;
    auto* descs = static_cast<FSTableDesc*>(records);
    for (uint16_t i = 0; i < n; ++i, ++*tid) {
        uint16_t flags;
        std::memcpy(&flags, reinterpret_cast<const uint8_t*>(descs + i) +
                                offsetof(FSTableDesc, descFlags), sizeof flags);
        if (!(flags & TD_INUSE)) {
            *found = true;
            *desc = descs + i;
            *page = slot;
            return FSE_OK;
        }
    }
    return FSUnlockPage(s, slot, false);
}

FSStatus StoreTid(FSSession* s, uint16_t* out, FSStatus st) {
    if (out) *out = FS_NO_TID;
    return FSStoreStatus(s, st);
}

}  // namespace

FSStatus FSFindTableDesc(FSSession* s, uint16_t tid, FSTableDesc** desc, uint16_t* page) {
    if (!desc || !page) return FSE_NOOUT;
    uint16_t root;
    bool isIndex;
    uint16_t rootCount;
    FSStatus st = MasterRoot(s, &root, &isIndex, &rootCount);
    if (st != FSE_OK) return st;
    if (tid >= FSIndexCount(s, root)) return FSE_NOTABLE;
    uint16_t dataPage;
    uint32_t first;
    st = FSIndexLocate(s, root, FS_CLASS_MASTER, tid, &dataPage, &first, nullptr, nullptr);
    if (st == FSE_RANGE) return FSE_NOTABLE;
    if (st == FSE_OK) st = DescriptorPage(s, dataPage);
    if (st != FSE_OK) return st;
    void* records = nullptr;
    st = FSLockPage(s, dataPage, &records);
    if (st != FSE_OK) return st;
    *desc = reinterpret_cast<FSTableDesc*>(static_cast<uint8_t*>(records) +
                                           (tid - first) * kDescBytes);
    *page = dataPage;
    return FSE_OK;
}

FSStatus FSAllocTableDesc(FSSession* s, uint16_t* outTid, FSTableDesc** outDesc,
                          uint16_t* outPage) {
    uint16_t root;
    bool isIndex;
    uint16_t rootCount;
    FSStatus st = MasterRoot(s, &root, &isIndex, &rootCount);
    if (st != FSE_OK) return st;

    uint32_t tid = 0;
    bool found = false;
    FSTableDesc* desc = nullptr;
    uint16_t page = FS_NO_SLOT;
    if (isIndex) {
        void* records = nullptr;
        st = FSLockPage(s, root, &records);
        if (st != FSE_OK) return st;
        auto* refs = static_cast<FSPageRef*>(records);
        // A page that cannot be reached ends the scan: counting on past it would give wrong
        // TIDs and put new slots in the middle of the table.
        for (uint16_t i = 0; i < rootCount && !found && st == FSE_OK; ++i)
            st = ScanPage(s, refs + i, &tid, &found, &desc, &page);
        const FSStatus unlocked = FSUnlockPage(s, root, false);
        if (st == FSE_OK) st = unlocked;
    } else if (rootCount != 0) {
        st = ScanPage(s, &s->currentRoot, &tid, &found, &desc, &page);
    }
    if (st != FSE_OK) {
        if (found) FSIgnoreStatus(FSUnlockPage(s, page, false));
        return st;
    }

    if (found && tid >= kUsableTids) {
        FSIgnoreStatus(FSUnlockPage(s, page, false));
        found = false;
    }
    if (!found) {
        if (tid >= kUsableTids) return FSE_LIMIT;
        const uint32_t add = tid + FS_TABLE_SLOT_STEP <= kUsableTids ? FS_TABLE_SLOT_STEP
                                                                     : kUsableTids - tid;
        uint32_t rootIsIndex;
        st = FSIndexInsert(s, root, FS_CLASS_MASTER, tid, add, 0, &rootIsIndex);
        if (st != FSE_OK) return st;
        st = FSFindTableDesc(s, static_cast<uint16_t>(tid), &desc, &page);
        if (st != FSE_OK) return st;
    }

    std::memset(static_cast<void*>(desc), 0, kDescBytes);
    desc->descFlags = TD_INUSE;
    *outTid = static_cast<uint16_t>(tid);
    *outDesc = desc;
    *outPage = page;
    return FSE_OK;
}

extern "C" {

FSStatus FSMakeTable(FSSession* handle, uint8_t cls, uint16_t* outTid) {
    FSSession* s = FSSessionOf(handle);
    if (!s) {
        if (outTid) *outTid = FS_NO_TID;
        return FSE_BADSESSION;
    }
    // Reserved classes, classes the directory does not have and classes of empty records
    // cannot hold tables.
    if (cls < FS_FIRST_CLASS || cls >= s->classCount || s->classDir[cls].recordSize == 0)
        return StoreTid(s, outTid, FSE_BADCLASS);

    uint16_t tid;
    FSTableDesc* desc;
    uint16_t page;
    FSStatus st = FSAllocTableDesc(s, &tid, &desc, &page);
    if (st != FSE_OK) return StoreTid(s, outTid, st);
    desc->descFlags = static_cast<uint16_t>(TD_INUSE | (cls << 8));

    uint16_t rootSlot;
    st = FSNewPage(s, &desc->rootRef, cls, 0, &rootSlot);
    if (st != FSE_OK) {
        std::memset(static_cast<void*>(desc), 0, kDescBytes);
        FSIgnoreStatus(FSUnlockPage(s, page, true));
        return StoreTid(s, outTid, st);
    }
    st = FSUnlockPage(s, page, true);
    if (st != FSE_OK) return StoreTid(s, outTid, st);
    s->flags |= FSS_DIRTIED;
    if (s->rootTable == FS_NO_TID) s->rootTable = tid;
    if (outTid) *outTid = tid;
    return FSStoreStatus(s, FSE_OK);
}

FSStatus FSDestroyTable(FSSession* handle, uint16_t tid) {
    FSSession* s = FSSessionOf(handle);
    if (!s) return FSE_BADSESSION;
    if (tid == s->rootTable) return FSStoreStatus(s, FSE_ROOTTABLE);

    FSTableDesc* desc;
    uint16_t page;
    FSStatus st = FSFindTableDesc(s, tid, &desc, &page);
    if (st != FSE_OK) return FSStoreStatus(s, st);

    auto fail = [&](FSStatus status) {
        FSIgnoreStatus(FSUnlockPage(s, page, false));
        return FSStoreStatus(s, status);
    };
    if (!(desc->descFlags & TD_INUSE)) return fail(FSE_NOTABLE);
    uint16_t root;
    st = FSAttachPage(s, &desc->rootRef, &root);
    if (st != FSE_OK) return fail(st);
    if (desc->lockChain != 0) return fail(FSE_CHECKEDOUT);

    if (desc->descFlags & TD_INDEXED) {
        void* records = nullptr;
        st = FSLockPage(s, root, &records);
        if (st != FSE_OK) return fail(st);
        auto* refs = static_cast<FSPageRef*>(records);
        const uint16_t n = FSPageRecCount(s, root);
        for (uint16_t i = 0; i < n; ++i) {
            uint16_t child;
            // A reference that cannot be attached is passed over: its page is lost with the
            // table either way.
            if (FSAttachPage(s, refs + i, &child) == FSE_OK)
                FSIgnoreStatus(FSFreePage(s, child));
        }
        FSIgnoreStatus(FSUnlockPage(s, root, false));
    }
    FSIgnoreStatus(FSFreePage(s, root));

    std::memset(static_cast<void*>(desc), 0, kDescBytes);
    st = FSUnlockPage(s, page, true);
    s->flags |= FSS_DIRTIED;
    return FSStoreStatus(s, st);
}

FSStatus FSTableClass(FSSession* handle, uint16_t tid, uint8_t* cls) {
    FSSession* s = FSSessionOf(handle);
    if (!s) return FSE_BADSESSION;
    if (!cls) return FSE_NOOUT;
    FSTableDesc* desc;
    uint16_t page;
    FSStatus st = FSFindTableDesc(s, tid, &desc, &page);
    if (st != FSE_OK) return st;
    if (desc->descFlags & TD_INUSE) {
        *cls = DescClass(desc);
    } else {
        *cls = 0;
        st = FSE_NOTABLE;
    }
    FSIgnoreStatus(FSUnlockPage(s, page, false));
    return st;
}

uint16_t FSTableCount(FSSession* handle) {
    FSSession* s = FSSessionOf(handle);
    if (!s) return 0;
    uint16_t root;
    if (FSAttachPage(s, &s->currentRoot, &root) != FSE_OK) return 0;
    return static_cast<uint16_t>(FSIndexCount(s, root));
}

}  // extern "C"
