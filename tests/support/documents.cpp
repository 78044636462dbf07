// documents.cpp - document files made through the library.
#include "support/documents.h"

#include <gtest/gtest.h>

namespace vt {

Document::Document(const TempDir& dir, uint32_t memBudget)
    : classes_{{0, 5, 8, kPlainSize, 32, 8, 1}, {FSC_RIDS, 5, 8, kRidSize, 0, 0, 1}} {
    params = Params(0x4142, 0x0100);
    params.classCount = 2;
    // Points into this object, so the entries are still there when Reopen passes params again.
    params.classes = classes_;
    params.memBudget = memBudget;
    params.workSpec = Spec(dir.File("doc-"));
    EXPECT_EQ(FSCreate(&params, &s), FSE_OK);
    // A failed EXPECT does not leave the constructor, so s may be null here. The path is kept
    // because Close clears s and Reopen needs it.
    if (s) path = FSFileSpec(s)->path;
}

Document::~Document() {
    // Close sets s to null, so a document already closed is not closed twice.
    if (s) FSFileClose(s, 0);
}

uint16_t Document::MakeTable(uint8_t cls) {
    uint16_t tid = 0xFFFF;
    EXPECT_EQ(FSMakeTable(s, cls, &tid), FSE_OK);
    return tid;
}

Bytes Document::PlainRecord(uint32_t rix, uint8_t seed) {
    Bytes r(kPlainSize);
    // Sums wrap at 256. With seed 1, record 2 starts at 1 + 14 = 15 and its byte 3 is 18.
    for (uint16_t i = 0; i < kPlainSize; ++i) r[i] = static_cast<uint8_t>(seed + rix * 7 + i);
    return r;
}

void Document::Append(uint16_t tid, uint32_t n, uint8_t seed) {
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
    uint8_t cls = 0;
    ASSERT_EQ(FSTableClass(s, tid, &cls), FSE_OK);
    if (cls == kRids) {
        EXPECT_EQ(FSIAddLock(l, FS_END_POS, n, 0, nullptr), FSE_OK);
    } else {
        // Numbering goes on from the present size: appending to 3 records starts at record 3, so
        // the bytes match PlainRecord for the record's place in the table.
        const uint32_t at = FSTableSize(l);
        Bytes records;
        for (uint32_t i = 0; i < n; ++i) {
            const Bytes r = PlainRecord(at + i, seed);
            records.insert(records.end(), r.begin(), r.end());
        }
        EXPECT_EQ(FSIAddPtr(l, FS_END_POS, n, 0, records.data()), FSE_OK);
    }
    FSCheckIn(l);
}

void Document::Commit() { EXPECT_EQ(FSISaveCommit(s, 0, 0), FSE_OK); }

void Document::Save() { EXPECT_EQ(FSISaveCommit(s, 1, 0), FSE_OK); }

void Document::Close() {
    FSFileClose(s, 1);
    s = nullptr;
}

void Document::Reopen() {
    const VMFileSpec spec = Spec(path);
    EXPECT_EQ(FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &params, &s, nullptr), FSE_OK);
}

Bytes Document::OnDisk() const { return ReadFile(path); }

}  // namespace vt
