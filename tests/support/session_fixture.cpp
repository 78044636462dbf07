// session_fixture.cpp - a hand-made session over a scratch working file.
#include "support/session_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/block_memory.h"
#include "base/imports.h"
#include "base/record_pool.h"
#include "session/header.h"
#include "store/page_cache.h"

namespace vt {

FSClassEntry Class(uint16_t recordSize, uint16_t capacity, uint16_t mergeThreshold,
                   uint16_t flags) {
    return FSClassEntry{flags, 5, 8, recordSize, capacity, mergeThreshold, 1};
}

namespace {

HGLOBAL CountedBlock(FSSession* s) {
    const HGLOBAL h = FSVM()->GlobalAlloc(GMEM_MOVEABLE, 1);
    s->memInUse += FSVM()->GlobalSize(h);
    return h;
}

}  // namespace

TestSession::TestSession(const std::vector<FSClassEntry>& classes, uint32_t memBudget) {
    const VMTable* vm = FSVM();
    EXPECT_EQ(FSNewHeader(&s), FSE_OK);
    auto* spec = static_cast<VMFileSpec*>(vm->Alloc(sizeof(VMFileSpec)));
    path = dir_.File("work");
    VMMakeSpec(path.c_str(), spec);
    EXPECT_EQ(vm->Create(spec), FSE_OK);
    s->fileSpec = spec;

    const uint8_t n = static_cast<uint8_t>(4 + classes.size());
    s->classCount = n;
    s->classDir = static_cast<FSClassEntry*>(vm->Alloc(n * sizeof(FSClassEntry)));
    FSInitClassDir(s->classDir);
    for (size_t i = 0; i < classes.size(); ++i) {
        s->classDir[4 + i] = classes[i];
        s->classDir[4 + i].nextRid = 1;
    }
    s->pageTable = CountedBlock(s);
    s->freeMap = CountedBlock(s);
    s->memBudget = memBudget;
    s->purgePages = FSPurgePages;

    // Header in the first 192 bytes, the class directory right behind it.
    s->classDirOffset = 192;
    const uint32_t dirBytes = n * 14u;
    s->fileEnd = 192 + ((dirBytes + 63) & ~63u);
    EXPECT_EQ(vm->SetLength(spec, s->fileEnd), FSE_OK);
    EXPECT_EQ(vm->Write(spec, s->classDirOffset, dirBytes, s->classDir), FSE_OK);
    EXPECT_EQ(FSWriteHeader(s), FSE_OK);

    // The master table starts as an empty data page of class 0 with no extent.
    std::memset(&s->currentRoot, 0, sizeof s->currentRoot);
    s->currentRoot.slot = FS_NO_SLOT;
    s->rootTable = FS_NO_TID;
}

uint32_t TestSession::CountedMemory() {
    const VMTable* vm = FSVM();
    uint32_t total = vm->GlobalSize(s->pageTable) + vm->GlobalSize(s->freeMap);
    if (s->pageCount == 0) return total;
    auto* table = static_cast<FSPageDesc*>(vm->GlobalLock(s->pageTable));
    for (uint16_t i = 0; i < s->pageCount; ++i) {
        const FSPageDesc& d = table[i];
        if ((d.state & PD_INUSE) && d.block && !(d.state & PD_DISCARDABLE))
            total += vm->GlobalSize(d.block);
    }
    vm->GlobalUnlock(s->pageTable);
    return total;
}

TestSession::~TestSession() {
    const VMTable* vm = FSVM();
    if (s->pageTable) {
        auto* table = static_cast<FSPageDesc*>(vm->GlobalLock(s->pageTable));
        for (uint16_t i = 0; table && i < s->pageCount; ++i) {
            FSPageDesc* d = table + i;
            if ((d->state & PD_INUSE) && d->block) FSBlockFree(s, d);
        }
        vm->GlobalUnlock(s->pageTable);
        vm->GlobalFree(s->pageTable);
    }
    if (s->freeMap) vm->GlobalFree(s->freeMap);
    vm->CloseDelete(s->fileSpec);
    vm->Free(s->fileSpec);
    vm->Free(s->classDir);
    FSPoolFreeSession(s);
}

}  // namespace vt
