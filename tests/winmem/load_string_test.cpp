// Tests of LoadStringA against the built DADUZA32.ZOZ, and of the status texts in it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "vediz32.h"
#include "winmem/winmem.h"

namespace {

// Sign-extends a 16-bit status to the 32-bit id used for lookup: 0xFFFF becomes int16_t -1 and
// then 0xFFFFFFFF, while a code below 0x8000 keeps its value.
uint32_t IdOf(uint16_t status) {
    return static_cast<uint32_t>(int32_t(int16_t(status)));
}

// The library is opened once for the suite and its handle shared by all tests, so a test must not
// close it; TearDownTestSuite does that after the last one.
class LoadStringTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        module_ = dlopen(VEDIZ_LIB_DIR "/DADUZA32.ZOZ", RTLD_NOW | RTLD_LOCAL);
    }
    static void TearDownTestSuite() {
        if (module_ != nullptr) dlclose(module_);
        module_ = nullptr;
    }
    // A fatal failure here keeps the test body from running, so no test works with a null handle
    // after a failed dlopen.
    void SetUp() override { ASSERT_NE(module_, nullptr) << dlerror(); }

    static uintptr_t Module() { return reinterpret_cast<uintptr_t>(module_); }

    // Requires a positive size, which includes the terminator: with the default 512, at most 511
    // characters fit. The '#' fill makes a missing terminator visible, since strlen would then run
    // on past the returned length.
    static std::string Load(uint32_t id, int size = 512) {
        std::string buffer(static_cast<size_t>(size), '#');
        int n = LoadStringA(Module(), id, buffer.data(), size);
        EXPECT_EQ(static_cast<size_t>(n), strlen(buffer.c_str()));
        return std::string(buffer.c_str());
    }

  private:
    static void* module_;
};

void* LoadStringTest::module_ = nullptr;

TEST_F(LoadStringTest, LoadsAKnownText) {
    EXPECT_EQ(Load(IdOf(FSE_NOTDOC)), "The file is not a document file of this application.");
    EXPECT_FALSE(Load(IdOf(FSE_FAIL)).empty()) << "0xFFFF is looked up as id -1";
    EXPECT_EQ(Load(0xFFFFu), "") << "id 0xFFFF is not the sign-extended 0xFFFF";
}

TEST_F(LoadStringTest, CutsToTheBufferSize) {
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    // Size 8 leaves room for seven characters and the terminator, and the result counts only the
    // characters.
    EXPECT_EQ(LoadStringA(Module(), IdOf(FSE_NOTDOC), buffer, 8), 7);
    EXPECT_STREQ(buffer, "The fil");

    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(LoadStringA(Module(), IdOf(FSE_NOTDOC), buffer, 1), 0);
    EXPECT_EQ(buffer[0], '\0');
    // The surviving '#' shows that a size of 1 permits writing the terminator and nothing after
    // it.
    EXPECT_EQ(buffer[1], '#');
}

TEST_F(LoadStringTest, NothingToLoad) {
    char buffer[16];
    struct Case {
        const char* what;
        uintptr_t module;
        uint32_t id;
    };
    // A loaded shared object that has no string table.
    void* other = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(other, nullptr);
    const Case cases[] = {
        {"missing id", Module(), 0x1234},
        {"FSE_OK has no text", Module(), 0},
        {"module 0", 0, IdOf(FSE_NOTDOC)},
        {"module without a string table", reinterpret_cast<uintptr_t>(other), IdOf(FSE_NOTDOC)},
    };
    for (const Case& c : cases) {
        // Refilled for each case; otherwise the terminator left by the previous case would satisfy
        // the check on buffer[0].
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(LoadStringA(c.module, c.id, buffer, sizeof buffer), 0) << c.what;
        EXPECT_EQ(buffer[0], '\0') << c.what;
    }
    // Closed only after the loop, because the last case still passes this handle.
    dlclose(other);

    // No usable buffer: nothing is written.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(LoadStringA(Module(), IdOf(FSE_NOTDOC), nullptr, 16), 0);
    EXPECT_EQ(LoadStringA(Module(), IdOf(FSE_NOTDOC), buffer, 0), 0);
    EXPECT_EQ(LoadStringA(Module(), IdOf(FSE_NOTDOC), buffer, -5), 0);
    EXPECT_EQ(buffer[0], '#');
}

// Every status code of vediz32.h but FSE_OK, and no other entry.
TEST_F(LoadStringTest, EveryStatusCodeHasOneSentence) {
    const uint16_t codes[] = {
        FSE_NOHEAP,        FSE_NOMEM,          FSE_NOLOCK,
        FSE_BADMODE,       FSE_LIMIT,          FSE_NOTDOC,
        FSE_NOSAVED,       FSE_NOCOMMITTED,    FSE_CLASSCOUNT,
        FSE_NEWER,         FSE_NOSWAPPER,      FSE_FOREIGNOLD,
        FSE_UNCLOSED,      FSE_UNCLOSED_SAVED, FSE_UNCLOSED_COMMITTED,
        FSE_UNCLOSED_BOTH, FSE_BADSESSION,     FSE_BADLOCK,
        FSE_NOTABLE,       FSE_RANGE,          FSE_NORID,
        FSE_BADCLASS,      FSE_BADARG,         FSE_ROOTTABLE,
        FSE_CHECKEDOUT,    FSE_READONLY,       FSE_NOSOURCE,
        FSE_TOOBIG,        FSE_BADPAGE,        FSE_NOOUT,
        FSE_BUSY,          FSE_NOCHUNK,        FSE_EMPTYPAGE,
        FSE_PAGETABLE,     FSE_HEADERPOS,      FSE_NODEST,
        FSE_SHORTINDEX,    FSE_READFAIL,       FSE_PINNED,
        FSE_TABLESLOST,    FSE_MAPFULL,        FSE_FAIL,
    };
    for (uint16_t code : codes) {
        std::string text = Load(IdOf(code));
        SCOPED_TRACE(testing::Message() << std::hex << code << ": " << text);
        // Must be fatal: front() and back() below need a non-empty string.
        ASSERT_GT(text.size(), 10u);
        // The cast matters where char is signed, as isupper is undefined for negative values other
        // than EOF.
        EXPECT_TRUE(isupper(static_cast<unsigned char>(text.front())));
        EXPECT_EQ(text.back(), '.');
    }

    // The table is strictly sorted (the loader's binary search needs it) and holds these only.
    auto* module = reinterpret_cast<void*>(Module());
    const auto* table = static_cast<const WMStringEntry*>(dlsym(module, WM_STRING_TABLE_SYMBOL));
    const auto* count = static_cast<const uint32_t*>(dlsym(module, WM_STRING_COUNT_SYMBOL));
    ASSERT_NE(table, nullptr);
    ASSERT_NE(count, nullptr);
    // The loop above found a text for every listed code, so an equal count leaves no room for
    // further ids.
    EXPECT_EQ(*count, sizeof codes / sizeof codes[0]);
    // Starting at 1 keeps i - 1 in range and skips tables of zero or one entry. The strict
    // comparison also rules out duplicate ids.
    for (uint32_t i = 1; i < *count; ++i) EXPECT_LT(table[i - 1].id, table[i].id) << i;
}

}  // namespace
