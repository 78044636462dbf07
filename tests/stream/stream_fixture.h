// stream_fixture.h - a session with classes for table streams, the stream methods installed, and
// small helpers that drive streams through the platform layer's calls.
#ifndef VEDIZ32_TESTS_STREAM_STREAM_FIXTURE_H
#define VEDIZ32_TESTS_STREAM_STREAM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream/table_stream.h"
#include "support/session_fixture.h"

namespace vt {

constexpr uint8_t kByteClass = 4;   // one-byte records, 64 a page
constexpr uint8_t kWideClass = 5;   // 8-byte records
constexpr uint8_t kSmallClass = 6;  // one-byte records, 16 a page: a small stream limit

inline std::vector<FSClassEntry> StreamClasses() {
    return {Class(1, 64), Class(8, 16), Class(1, 16)};
}

// n bytes that differ from their neighbours, starting from seed.
inline Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

class StreamTest : public ::testing::Test {
  protected:
    TestSession t{StreamClasses()};
    FSSession* s = t.h;
    uint16_t type = 0;
    std::vector<VMStream*> made;

    // The session's first table is its root table, which cannot be destroyed; the streams'
    // tables come after it.
    uint16_t rootTid = FS_NO_TID;

    void SetUp() override {
        ASSERT_EQ(FSMakeTable(s, kByteClass, &rootTid), FSE_OK);
        ASSERT_EQ(FSInstallSFM(&type), FSE_OK);
    }
    void TearDown() override {
        for (VMStream* m : made) VMStreamFree(m);
        FSUninstallSFM();
    }

    // A new, closed stream over tid of session (this fixture's by default), freed at the end.
    VMStream* New(uint16_t tid = FS_NO_TID, uint8_t cls = kByteClass, FSSession* in = nullptr) {
        const uintptr_t args[3] = {reinterpret_cast<uintptr_t>(in ? in : s), tid, cls};
        VMStream* st = nullptr;
        EXPECT_EQ(VMStreamNew(type, args, &st), VME_OK);
        made.push_back(st);
        return st;
    }
    // A stream over a new table of cls, open for writing.
    VMStream* Created(uint8_t cls = kByteClass, FSSession* in = nullptr) {
        VMStream* st = New(FS_NO_TID, cls, in);
        EXPECT_EQ(VMStreamCreate(st), FSE_OK);
        return st;
    }
    // A stream over a new table holding bytes, open for writing.
    VMStream* Holding(const Bytes& bytes, uint8_t cls = kByteClass) {
        VMStream* st = Created(cls);
        EXPECT_EQ(VMStreamWrite(st, 0, static_cast<uint32_t>(bytes.size()), bytes.data()), VME_OK);
        return st;
    }
    static FSStream* F(VMStream* st) { return FSStreamFields(st); }
    // The record of the stream's lock; null while the stream is not open.
    static FSLock* Lock(VMStream* st) { return FSLockOf(F(st)->lock); }
    static uint16_t Tid(VMStream* st) { return F(st)->tid; }

    // Every byte of an open stream.
    static Bytes All(VMStream* st) {
        Bytes b(VMStreamSize(st));
        EXPECT_EQ(VMStreamRead(st, 0, static_cast<uint32_t>(b.size()), b.data()), VME_OK);
        return b;
    }
    // Every byte of table tid, read through a lock of its own.
    Bytes TableBytes(uint16_t tid, FSSession* in = nullptr) {
        FSLock* l = nullptr;
        EXPECT_EQ(FSCheckOut(in ? in : s, tid, 0, &l), FSE_OK);
        if (!l) return {};
        const Bytes b = ReadTable<uint8_t>(l);
        FSCheckIn(l);
        return b;
    }
};

}  // namespace vt

#endif  // VEDIZ32_TESTS_STREAM_STREAM_FIXTURE_H
