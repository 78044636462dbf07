// streams_test.cpp - the platform layer's stream calls over a stream type of the test's own:
// which method each call reaches and with what, the pieces of long reads and writes, the
// position, and the handles that stay refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zovir32.h"
#include "zovir32/vm_table.h"

namespace {

// A stream type that keeps its bytes in a vector and logs every method call.
struct Fake {
    // The log has two number fields for all methods: pos carries the mode for open and the new
    // size for setSize, and stays 0 where a method logs its name alone.
    struct Call {
        std::string method;
        uint32_t pos;
        uint32_t len;
    };
    static inline std::vector<Call> calls;
    static inline uint16_t failWith = 0;  // the status every method but close gives while set
    // One store shared by all streams of this type, so two streams of one test see the same bytes.
    static inline std::vector<uint8_t> bytes;

    struct Room {
        uintptr_t args[3];
    };
    static Room* R(VMStream* s) { return static_cast<Room*>(VMStreamData(s)); }
    // Logs first and then hands back failWith, so a method can record the call and answer in one
    // expression, and a failing call is still counted.
    static uint16_t Log(const char* m, uint32_t pos = 0, uint32_t len = 0) {
        calls.push_back({m, pos, len});
        return failWith;
    }
};

const VMStreamMethods kFakeMethods = {
    .init = [](VMStream* s, const uintptr_t args[3]) -> uint16_t {
        // The size is taken from the member because the parameter args is really a pointer, whose
        // sizeof would cover one pointer and not three values.
        if (args) std::memcpy(Fake::R(s)->args, args, sizeof Fake::R(s)->args);
        return Fake::Log("init");
    },
    .create = [](VMStream*) { return Fake::Log("create"); },
    .open = [](VMStream*, uint32_t mode) { return Fake::Log("open", mode); },
    .destroy = [](VMStream*) { return Fake::Log("destroy"); },
    .close = [](VMStream*) { Fake::Log("close"); },
    .read = [](VMStream*, uint32_t pos, uint16_t len, void* dst) -> uint16_t {
        // A failing read leaves dst untouched.
        if (Fake::failWith) return Fake::Log("read", pos, len);
        // There is no bounds check here: a test must only read bytes that it has written before.
        for (uint32_t i = 0; i < len; ++i) static_cast<uint8_t*>(dst)[i] = Fake::bytes[pos + i];
        return Fake::Log("read", pos, len);
    },
    .write = [](VMStream*, uint32_t pos, uint16_t len, const void* src) -> uint16_t {
        if (Fake::failWith) return Fake::Log("write", pos, len);
        // The store grows before the copy, since resizing may move the data, and it never shrinks.
        if (pos + len > Fake::bytes.size()) Fake::bytes.resize(pos + len);
        std::memcpy(Fake::bytes.data() + pos, src, len);
        return Fake::Log("write", pos, len);
    },
    .reopen = [](VMStream*) { return Fake::Log("reopen"); },
    .setSize = [](VMStream*, uint32_t size) { return Fake::Log("setSize", size); },
    .size = [](VMStream*) -> uint32_t {
        // The status from Log is dropped, as the return value is a byte count; failWith has no
        // effect on it.
        Fake::Log("size");
        return static_cast<uint32_t>(Fake::bytes.size());
    },
    .same = [](VMStream* a, VMStream* b) -> uint32_t {
        Fake::Log("same");
        // Two streams count as the same when their first argument, the tag given to New, is equal.
        return Fake::R(a)->args[0] == Fake::R(b)->args[0];
    },
};

class StreamCalls : public ::testing::Test {
  protected:
    uint16_t type = 0;
    void SetUp() override {
        // The log, the status and the bytes are static and outlive a test, so each test has to
        // start by resetting them.
        Fake::calls.clear();
        Fake::failWith = 0;
        Fake::bytes.clear();
        ASSERT_EQ(VMRealTable()->InstallStream(&kFakeMethods, &type), VME_OK);
    }
    // Relies on type still naming the registered type at the end, also in a test that removes it
    // and registers it again.
    void TearDown() override { VMRealTable()->RemoveStream(type); }
    VMStream* New(uintptr_t tag = 7) {
        const uintptr_t args[3] = {tag, 2, 3};
        VMStream* s = nullptr;
        EXPECT_EQ(VMStreamNew(type, args, &s), VME_OK);
        return s;
    }
    static std::vector<std::string> Methods() {
        std::vector<std::string> m;
        for (const auto& c : Fake::calls) m.push_back(c.method);
        return m;
    }
};

TEST_F(StreamCalls, EachCallReachesItsMethodAndTracksThePosition) {
    VMStream* s = New();
    ASSERT_NE(s, nullptr);
    auto* room = static_cast<uintptr_t*>(VMStreamData(s));
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(room) % 16, 0u);
    EXPECT_EQ(room[0], 7u);
    EXPECT_EQ(room[2], 3u);
    EXPECT_EQ(VMStreamPosition(s), VM_STREAM_NOPOS);
    VMStreamClose(s);  // not open: close is not called

    ASSERT_EQ(VMStreamOpen(s, 1), VME_OK);
    EXPECT_EQ(Fake::calls.back().pos, 1u) << "the mode";
    EXPECT_EQ(VMStreamPosition(s), 0u);
    // Three full pieces of 65535 come to 196605 bytes, which leaves 3395 for a fourth.
    const std::vector<uint8_t> data(200000, 0x5A);
    ASSERT_EQ(VMStreamWrite(s, 0, 200000, data.data()), VME_OK);
    EXPECT_EQ(VMStreamPosition(s), 200000u);
    std::vector<uint8_t> back(200000);
    ASSERT_EQ(VMStreamRead(s, 0, 200000, back.data()), VME_OK);
    EXPECT_EQ(back, data);
    // The method is still called once with length 0, which is the fifth read in the log; dst may
    // be null because no byte is copied.
    ASSERT_EQ(VMStreamRead(s, 50, 0, nullptr), VME_OK);
    EXPECT_EQ(VMStreamPosition(s), 50u) << "a read of nothing moves the position";
    ASSERT_EQ(VMStreamSetSize(s, 99), VME_OK);
    EXPECT_EQ(VMStreamPosition(s), 99u);
    // The fake's setSize only logs, so the size is still that of the stored bytes, while the
    // position has moved to 99.
    EXPECT_EQ(VMStreamSize(s), 200000u);
    ASSERT_EQ(VMStreamReopen(s), VME_OK);
    EXPECT_EQ(VMStreamPosition(s), 99u);
    // Delete reaches destroy but neither closes nor frees the stream: s is compared below, and its
    // close comes only with VMStreamFree.
    EXPECT_EQ(VMStreamDelete(s), VME_OK);
    VMStream* twin = New(7);
    VMStream* other = New(8);
    EXPECT_EQ(VMStreamSame(s, twin), 1u);
    EXPECT_EQ(VMStreamSame(s, other), 0u);
    VMStreamFree(s);  // open: closed first
    VMStreamFree(twin);
    VMStreamFree(other);

    // Pieces of at most 0xFFFF bytes, back to back, for the write and for the read.
    std::vector<Fake::Call> pieces;
    for (const auto& c : Fake::calls)
        if (c.method == "write" || c.method == "read") pieces.push_back(c);
    ASSERT_EQ(pieces.size(), 4u + 4u + 1u);
    // Sums the lengths of the four writes, so each one must start where the one before it ended.
    uint32_t next = 0;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pieces[i].pos, next);
        EXPECT_LE(pieces[i].len, 0xFFFFu);
        next += pieces[i].len;
    }
    EXPECT_EQ(next, 200000u);
    EXPECT_EQ(pieces[8].len, 0u);

    const std::vector<std::string> order = {
        "init", "open",    "write", "write",  "write",   "write", "read", "read", "read", "read",
        "read", "setSize", "size",  "reopen", "destroy", "init",  "init", "same", "same", "close"};
    EXPECT_EQ(Methods(), order);
}

TEST_F(StreamCalls, FailuresAndRanges) {
    VMStream* s = New();
    Fake::failWith = 0x7777;
    EXPECT_EQ(VMStreamOpen(s, 0), 0x7777);
    EXPECT_EQ(VMStreamPosition(s), VM_STREAM_NOPOS) << "a failed open leaves it closed";
    Fake::failWith = 0;
    // Create also opens the stream: the write below succeeds with no open in between.
    ASSERT_EQ(VMStreamCreate(s), VME_OK);
    const std::vector<uint8_t> data(100, 1);
    ASSERT_EQ(VMStreamWrite(s, 0, 100, data.data()), VME_OK);

    // A failing piece stops the call; the position is the end of the pieces before it.
    Fake::calls.clear();
    // 131072 bytes would take three pieces (65535, 65535 and 2), so a single logged call shows
    // that the first failure ended the write.
    const std::vector<uint8_t> big(0x20000, 2);
    Fake::failWith = 0x7777;
    EXPECT_EQ(VMStreamWrite(s, 0, 0x20000, big.data()), 0x7777);
    EXPECT_EQ(Fake::calls.size(), 1u);
    // No piece succeeded, so the position stays at the end of the earlier write and does not go
    // back to 0.
    EXPECT_EQ(VMStreamPosition(s), 100u);
    Fake::failWith = 0;

    // An end beyond the last position is refused before any method is called.
    Fake::calls.clear();
    // The end would be 0x100000010, which wraps to 0x10 in 32 bits and would look valid if only
    // the wrapped sum were checked.
    EXPECT_EQ(VMStreamWrite(s, 0xFFFFFFF0u, 0x20, data.data()), VME_RANGE);
    EXPECT_EQ(VMStreamRead(s, 0xFFFFFFFFu, 1, nullptr), VME_RANGE);
    // This end does not wrap, yet 0xFFFFFFFF itself is already too far.
    EXPECT_EQ(VMStreamRead(s, 0, 0xFFFFFFFFu, nullptr), VME_RANGE);
    EXPECT_TRUE(Fake::calls.empty());

    // A failed reopen leaves the stream closed: freeing it calls no close.
    Fake::failWith = 0x7777;
    EXPECT_EQ(VMStreamReopen(s), 0x7777);
    EXPECT_EQ(VMStreamPosition(s), VM_STREAM_NOPOS);
    Fake::calls.clear();
    VMStreamFree(s);
    EXPECT_TRUE(Fake::calls.empty());

    // A failed init keeps nothing.
    VMStream* none = reinterpret_cast<VMStream*>(uintptr_t{1});
    const uintptr_t args[3] = {};
    EXPECT_EQ(VMStreamNew(type, args, &none), 0x7777);
    EXPECT_EQ(none, nullptr);
    Fake::failWith = 0;
}

TEST_F(StreamCalls, HandlesOfFreedStreamsAndRemovedTypesStayRefused) {
    VMStream* first = New();
    VMStreamFree(first);
    VMStream* second = New();  // takes the freed record
    // The record is reused but the handle must differ, or calls through first would reach the new
    // stream.
    EXPECT_NE(first, second);
    EXPECT_EQ(VMStreamData(first), nullptr);
    EXPECT_NE(VMStreamData(second), nullptr);
    EXPECT_EQ(VMStreamOpen(first, 0), VME_BADHANDLE);
    // The refused open through the old handle must not have opened the stream that now holds the
    // record.
    EXPECT_EQ(VMStreamPosition(second), VM_STREAM_NOPOS);

    // Removed, then the same id registered again: the old stream reaches no method.
    ASSERT_EQ(VMStreamOpen(second, 0), VME_OK);
    VMRealTable()->RemoveStream(type);
    uint16_t again = 0;
    ASSERT_EQ(VMRealTable()->InstallStream(&kFakeMethods, &again), VME_OK);
    // The case depends on getting the same id back: the old stream must then be told apart by more
    // than its type id.
    ASSERT_EQ(again, type);
    Fake::calls.clear();
    EXPECT_EQ(VMStreamRead(second, 0, 0, nullptr), VME_BADHANDLE);
    // Size has no status to return, so the highest value stands for the refusal.
    EXPECT_EQ(VMStreamSize(second), 0xFFFFFFFFu);
    EXPECT_EQ(VMStreamPosition(second), VM_STREAM_NOPOS);
    VMStreamFree(second);
    EXPECT_TRUE(Fake::calls.empty()) << "not even close";
    EXPECT_EQ(VMStreamData(second), nullptr) << "freed all the same";

    VMStream* out = nullptr;
    EXPECT_EQ(VMStreamNew(0, nullptr, &out), VME_BADHANDLE);
    EXPECT_EQ(VMStreamNew(33, nullptr, &out), VME_BADHANDLE);
    // The type is valid here, so it is the missing place for the result that is refused.
    EXPECT_EQ(VMStreamNew(type, nullptr, nullptr), VME_BADHANDLE);
}

}  // namespace
