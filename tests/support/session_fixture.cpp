// session_fixture.cpp - a session made by FSCreate over a scratch working file.
#include "support/session_fixture.h"

#include <gtest/gtest.h>

#include "base/imports.h"
#include "store/page_cache.h"

namespace vt {

// Sets up a storage session over a scratch working file and gives tests both its handle and the
// record behind it. Page descriptors are read under the page-table lock and handed out as copies.
// Memory is counted afresh from heap block sizes, so the result can be compared with the session's
// own counter.
FSClassEntry Class(uint16_t recordSize, uint16_t capacity, uint16_t mergeThreshold,
                   uint16_t flags) {
    return FSClassEntry{flags, 5, 8, recordSize, capacity, mergeThreshold, 1};
}

FSPageDesc PageDesc(FSSession* s, uint16_t slot) {
    FSPageDesc copy{};
    EXPECT_EQ(FSLockPageTable(s), FSE_OK);
    copy = *FSPageDescAt(s, slot);
    FSUnlockPageTable(s);
    return copy;
}

TestSession::TestSession(const std::vector<FSClassEntry>& classes, uint32_t memBudget) {
    FSFileParams params = Params(0x5445, 0x0100);
    params.classCount = static_cast<uint8_t>(classes.size());
    params.classes = classes.data();
    params.memBudget = memBudget;
    params.workSpec = Spec(dir_.File("work"));
    EXPECT_EQ(FSCreate(&params, &h), FSE_OK);
    s = FSSessionOf(h);
    path = FSFileSpec(h)->path;
}

uint32_t CountedMemory(FSSession* s) {
    const VMTable* vm = FSVM();
    // The record index's locate aids are fixed memory, counted with the blocks.
    uint32_t total =
        vm->GlobalSize(s->pageTable) + vm->GlobalSize(s->freeMap) + s->indexAidBytes;
    if (s->pageCount == 0) return total;
    auto* table = static_cast<FSPageDesc*>(vm->GlobalLock(s->pageTable));
    for (uint16_t i = 0; i < s->pageCount; ++i) {
        const FSPageDesc& d = table[i];
        // A block set aside until its write is durable counts apart, in asideBytes.
        if ((d.state & PD_INUSE) && d.block && !(d.state & (PD_DISCARDABLE | PD_ASIDE)))
            total += vm->GlobalSize(d.block);
    }
    vm->GlobalUnlock(s->pageTable);
    return total;
}

// dir_ is destroyed after this body, so the session is closed before its folder is removed.
TestSession::~TestSession() { FSFileClose(h, 0); }

}  // namespace vt
