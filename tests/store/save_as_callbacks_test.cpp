// save_as_callbacks_test.cpp - a save-as callback that checks a table out and leaves it so: the
// save-as fails with FSE_BUSY and the session stays on its file with the lock, which works.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/session_fixture.h"
#include "support/test_files.h"
#include "vediz32.h"

namespace {

struct Leaver {
    static inline FSSession* session = nullptr;
    static inline uint16_t tid = 0;
    static inline FSLock* lock = nullptr;
    static inline bool atFirstCall = false;  // else at the first progress report
    static FSStatus Callback(const void* a, const void*) {
        if (!lock && (a != nullptr) == atFirstCall) {
            EXPECT_EQ(FSCheckOut(session, tid, 1, &lock), FSE_OK);
            EXPECT_NE(FSIxLockQuiet(lock, 0), nullptr);  // and holds a chunk
        }
        return FSE_OK;
    }
};

TEST(SaveAsCallbacks, ATableLeftCheckedOutFailsTheSaveAs) {
    for (const bool first : {true, false}) {
        vt::TestSession ts({vt::Class(16, 8)});
        uint16_t tid = 0;
        ASSERT_EQ(FSMakeTable(ts.h, 4, &tid), FSE_OK);
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(ts.h, tid, 1, &l), FSE_OK);
        ASSERT_EQ(FSIAddLock(l, FS_END_POS, 100, 0, nullptr), FSE_OK);
        FSCheckIn(l);
        Leaver::session = ts.h;
        Leaver::tid = tid;
        Leaver::lock = nullptr;
        Leaver::atFirstCall = first;
        const std::string target = std::filesystem::path(ts.path).parent_path() / "copy";
        const VMFileSpec spec = vt::Spec(target);

        EXPECT_EQ(FSSaveAsExt(Leaver::Callback, 0, ts.h, &spec), FSE_BUSY) << first;
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_EQ(std::string(FSFileSpec(ts.h)->path), ts.path);
        ASSERT_NE(Leaver::lock, nullptr);
        EXPECT_EQ(FSxGetCurrent(Leaver::lock), 0) << "the lock still holds its chunk";
        EXPECT_EQ(FSIxLock(Leaver::lock, 99, nullptr, nullptr), FSE_OK);
        FSCheckIn(Leaver::lock);
        EXPECT_EQ(FSISaveCommit(ts.h, FS_COMMIT, 0), FSE_OK);
        EXPECT_EQ(FSSaveAs(ts.h, &spec), FSE_OK);
        std::filesystem::remove(target);
    }
}

}  // namespace
