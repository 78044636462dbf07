// misc_test.cpp - memory, byte swapping, status texts, resource modules and the stream registry
// of the real ZOVIR32 table.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "winmem/winmem.h"
#include "zovir32.h"
#include "zovir32/vm_table.h"

namespace {

// Checks the parts of the real table that don't work on open files, each through the reference T()
// returns. Most tests call an operation with good input, compare the exact bytes or id it gives
// back, then repeat it with null, zero or unknown input and check that nothing was written. Memory
// blocks, the failure switch of the heap and the stream registry outlive a single call, so the
// tests that use them put them back before they end.
const VMTable& T() {
    return *VMRealTable();
}

TEST(RealTable, EveryMemberIsBound) {
    const VMTable& t = T();
    // Walks the table as an array of pointers, which works as long as it consists of pointer-sized
    // members only. A member added to the table but left unset then fails here with its index.
    const void* const* members = reinterpret_cast<const void* const*>(&t);
    for (size_t i = 0; i < sizeof t / sizeof(void*); ++i) EXPECT_NE(members[i], nullptr) << i;
    EXPECT_EQ(t.GlobalAlloc, &GlobalAlloc);
    EXPECT_EQ(t.LoadStringA, &LoadStringA);
}

// ---- memory --------------------------------------------------------------------------------

TEST(Memory, AllocZeroFillsAndMemCopyHandlesOverlap) {
    // A size of zero still gives a real pointer that has to be freed, so callers can take null to
    // mean failure. Freeing null is allowed.
    void* none = T().Alloc(0);
    ASSERT_NE(none, nullptr);
    T().Free(none);
    T().Free(nullptr);

    auto* p = static_cast<unsigned char*>(T().Alloc(4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
    memcpy(p, "abcdefgh", 8);
    // Source and target share four bytes. Copying upwards from the start would read bytes it had
    // already overwritten and give "abababab"; the right result is "ababcdef". The second call
    // overlaps the other way round.
    T().MemCopy(p + 2, p, 6);  // forward overlap
    EXPECT_EQ(memcmp(p, "ababcdef", 8), 0);
    T().MemCopy(p, p + 2, 6);  // backward overlap
    EXPECT_EQ(memcmp(p, "abcdefef", 8), 0);
    T().MemCopy(nullptr, nullptr, 0);
    T().Free(p);
}

TEST(Memory, BlockAddressKeepsTheLockCountAndReAllocKeepsTheContent) {
    HGLOBAL h = T().GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(T().BlockAddress(h), nullptr) << "not locked";
    auto* p = static_cast<char*>(T().GlobalLock(h));
    ASSERT_NE(p, nullptr);
    memcpy(p, "0123456789abcdef", 16);
    // BlockAddress gives the address of a locked block without locking it again: the count is
    // still 1 afterwards, so the single unlock brings it to 0.
    EXPECT_EQ(T().BlockAddress(h), p);
    EXPECT_EQ(T().GlobalFlags(h) & GMEM_LOCKCOUNT, 1u);
    EXPECT_EQ(T().GlobalUnlock(h), 0);

    HGLOBAL grown = h;
    // The handle is passed by address because growing may change it. From here on only grown is
    // valid to use, and h may be out of date.
    ASSERT_EQ(T().ReAlloc(&grown, 100000), VME_OK);
    ASSERT_NE(grown, 0u);
    EXPECT_GE(T().GlobalSize(grown), 100000u);
    p = static_cast<char*>(T().GlobalLock(grown));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "0123456789abcdef", 16), 0);
    T().GlobalUnlock(grown);

    // The heap refuses: VME_NOMEM, handle and content unchanged.
    WMFailNthAlloc(1, 0);
    HGLOBAL same = grown;
    EXPECT_EQ(T().ReAlloc(&same, 200000), VME_NOMEM);
    // Switched off before anything else is asserted, as the heap has to work again for the rest of
    // this test and for later ones.
    WMFailNthAlloc(0, 0);
    EXPECT_EQ(same, grown);
    p = static_cast<char*>(T().GlobalLock(grown));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "0123456789abcdef", 16), 0);
    T().GlobalUnlock(grown);

    EXPECT_EQ(T().GlobalFree(grown), 0u);
    HGLOBAL dead = grown;
    EXPECT_EQ(T().ReAlloc(&dead, 10), VME_BADHANDLE);
    EXPECT_EQ(T().BlockAddress(dead), nullptr);
    EXPECT_EQ(T().ReAlloc(nullptr, 10), VME_BADHANDLE);
}

// ---- byte order ----------------------------------------------------------------------------

TEST(Swaps, WordsAreSwappedInPlaceAndTrailingBytesLeftAlone) {
    struct Case {
        bool wide;
        std::vector<unsigned char> in, out;
    };
    const Case cases[] = {
        {false, {1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}},
        {false, {1}, {1}},
        {false, {}, {}},
        {true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {4, 3, 2, 1, 8, 7, 6, 5, 9, 10, 11}},
        {true, {1, 2, 3}, {1, 2, 3}},
    };
    // Source and target are the same buffer. Only whole words are swapped: of 11 bytes, Swap32
    // turns round two groups of four and leaves the last three, and Swap16 leaves the fifth of 5.
    for (const Case& c : cases) {
        std::vector<unsigned char> buf = c.in;
        buf.push_back(0xEE);  // a guard byte past the count
        uint32_t n = static_cast<uint32_t>(c.in.size());
        (c.wide ? T().Swap32 : T().Swap16)(buf.data(), buf.data(), n);
        std::vector<unsigned char> want = c.out;
        want.push_back(0xEE);
        EXPECT_EQ(buf, want) << (c.wide ? "Swap32" : "Swap16") << " of " << n << " bytes";
    }
}

TEST(Swaps, SwapFlagsSwapsTheBytesThenReversesTheBits) {
    const uint16_t cases[][2] = {
        {0x0001, 0x0080}, {0x0080, 0x0001}, {0x0100, 0x8000}, {0x8000, 0x0100},
        {0x1234, 0x482C}, {0x00FF, 0x00FF}, {0xFFFF, 0xFFFF}, {0x0000, 0x0000},
    };
    for (const auto& c : cases) {
        // For 0x1234 the byte swap gives 0x3412, and reversing its 16 bits gives 0x482C. In effect
        // each byte stays in its place with its own bits reversed, so a second call restores the
        // value.
        uint16_t w = c[0];
        T().SwapFlags(&w);
        EXPECT_EQ(w, c[1]) << std::hex << "0x" << c[0];
        T().SwapFlags(&w);
        EXPECT_EQ(w, c[0]) << "the conversion is its own inverse";
    }
    T().SwapFlags(nullptr);
}

// ---- texts and resources -------------------------------------------------------------------

TEST(ErrorText, EveryStatusHasItsOwnTextAndOthersGetNone) {
    const uint16_t known[] = {VME_DISKFULL, VME_BADSPEC, VME_NOTFOUND,  VME_ACCESS, VME_NOTOPEN,
                              VME_IO,       VME_SHORT,   VME_NOTFILE,   VME_EXISTS, VME_NOMEM,
                              VME_TOOMANY,  VME_RANGE,   VME_BADHANDLE, VME_NOROOM, VME_FAILED,
                              VME_INUSE};
    std::set<std::string> texts;
    for (uint16_t st : known) {
        char buf[256];
        memset(buf, 0x7F, sizeof buf);
        ASSERT_EQ(T().ErrorText(st, buf, sizeof buf), 1u) << st;
        size_t n = strnlen(buf, sizeof buf);
        ASSERT_LT(n, sizeof buf);
        EXPECT_GT(n, 10u) << st;
        EXPECT_TRUE(texts.insert(buf).second) << "shared text for " << st;

        // A size of 5 holds four characters and the terminator. The full text is longer than 10
        // bytes, so it must be cut here, and the sixth byte shows whether the size was respected.
        // A size of 1 leaves room for the terminator alone.
        char small[6];
        memset(small, 0x7F, sizeof small);
        EXPECT_EQ(T().ErrorText(st, small, 5), 1u);
        EXPECT_EQ(strlen(small), 4u);
        EXPECT_EQ(memcmp(small, buf, 4), 0);
        EXPECT_EQ(small[5], 0x7F) << "nothing past size";
        EXPECT_EQ(T().ErrorText(st, small, 1), 1u);
        EXPECT_EQ(small[0], '\0');
    }
    // A status without a text returns 0 and leaves the buffer alone, so the caller can tell it
    // from a text that was cut short.
    for (uint16_t unknown : {0x5001, 0x5047, 0xFFFF, 0x0100, 0x0110, 0x0062}) {
        char buf[16];
        memset(buf, 0x7F, sizeof buf);
        EXPECT_EQ(T().ErrorText(unknown, buf, sizeof buf), 0u) << unknown;
        EXPECT_EQ(buf[0], 0x7F);
    }
    char buf[4] = {0x7F};
    EXPECT_EQ(T().ErrorText(VME_IO, buf, 0), 0u);
    EXPECT_EQ(buf[0], 0x7F);
    EXPECT_EQ(T().ErrorText(VME_IO, nullptr, 16), 0u);
}

TEST(ResModule, LoadsOnlyPlainNamesBesideTheLibrary) {
    // Any name with a slash is refused, even where it might lead to an existing library, as are
    // the empty name and the two dot names.
    for (const char* bad :
         {"", ".", "..", "../DADUZA32.ZOZ", "a/b", "/DADUZA32.ZOZ", "lib/DADUZA32.ZOZ"}) {
        EXPECT_EQ(T().ResModule(bad), 0u) << '"' << bad << '"';
    }
    EXPECT_EQ(T().ResModule(nullptr), 0u);
    EXPECT_EQ(T().ResModule("NO-SUCH-MODULE.ZOZ"), 0u);

    std::string text = std::string(VEDIZ_LIB_DIR) + "/DADUZA32.ZOZ";
    ASSERT_EQ(access(text.c_str(), R_OK), 0) << "the text library is built beside the layer";
    VMModule m = T().ResModule("DADUZA32.ZOZ");
    EXPECT_NE(m, 0u);
    EXPECT_EQ(T().ResModule("DADUZA32.ZOZ"), m) << "cached";
}

// ---- streams -------------------------------------------------------------------------------

TEST(Streams, ThirtyTwoRegistrationsThenNoRoom) {
    // Only the addresses matter: 33 different ones, one more than the registry has room for.
    static const int methods[33] = {};
    std::vector<uint16_t> ids;
    std::set<uint16_t> distinct;
    for (int i = 0; i < 32; ++i) {
        uint16_t id = 0;
        ASSERT_EQ(T().InstallStream(&methods[i], &id), VME_OK) << i;
        // 32 different ids between 1 and 32 mean that each number is in use, which leaves 0 free
        // to mean no stream.
        EXPECT_GE(id, 1);
        EXPECT_LE(id, 32);
        EXPECT_TRUE(distinct.insert(id).second);
        ids.push_back(id);
    }
    uint16_t id = 0xABCD;
    EXPECT_EQ(T().InstallStream(&methods[32], &id), VME_NOROOM);
    EXPECT_EQ(id, 0xABCD);

    T().RemoveStream(0);
    T().RemoveStream(33);
    T().RemoveStream(0xFFFF);
    EXPECT_EQ(T().InstallStream(&methods[32], &id), VME_NOROOM) << "bad ids freed nothing";

    // With the registry full, this is the one free place, so the next registration must get the
    // same id back.
    T().RemoveStream(ids[5]);
    ASSERT_EQ(T().InstallStream(&methods[32], &id), VME_OK);
    EXPECT_EQ(id, ids[5]);
    ids[5] = id;

    // The registry is full again, yet a null argument gives VME_BADHANDLE and not VME_NOROOM, so
    // arguments are checked before room.
    EXPECT_EQ(T().InstallStream(nullptr, &id), VME_BADHANDLE);
    EXPECT_EQ(T().InstallStream(&methods[0], nullptr), VME_BADHANDLE);
    // The registrations last beyond this test, so all are removed. One more install then proves
    // that there is room again.
    for (uint16_t i : ids) T().RemoveStream(i);
    ASSERT_EQ(T().InstallStream(&methods[0], &id), VME_OK);
    T().RemoveStream(id);
}

TEST(Convert, BeginAndEndBracketAnyNumberOfTimes) {
    VMFileSpec s;
    ASSERT_EQ(VMMakeSpec("/tmp/converted", &s), VME_OK);
    // An end without a matching begin and a begin with a null spec are both accepted, so callers
    // needn't keep count of the pairs.
    T().ConvertBegin(&s);
    T().ConvertEnd();
    T().ConvertEnd();
    T().ConvertBegin(nullptr);
    T().ConvertEnd();
}

}  // namespace
