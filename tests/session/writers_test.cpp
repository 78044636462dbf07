// writers_test.cpp - one writer per document: a second session that wants a document in place,
// in this process or another, is refused and changes nothing; the lock goes with the writer's
// close and with its process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

constexpr uint8_t kCls = 4;

struct Writers : ::testing::Test {
    vt::TempDir dir;
    FSClassEntry cls = {0, 5, 8, 8, 16, 0, 1};
    FSFileParams params = [this] {
        FSFileParams p = vt::Params(0x4142, 0x0100);
        p.classCount = 1;
        p.classes = &cls;
        p.workSpec = vt::Spec(dir.File("work"));
        return p;
    }();

    // A saved document with one table of the given records, closed properly.
    VMFileSpec Document(const std::vector<uint64_t>& records) {
        FSSession* s = nullptr;
        EXPECT_EQ(FSCreate(&params, &s), FSE_OK);
        uint16_t tid = 0;
        EXPECT_EQ(FSMakeTable(s, kCls, &tid), FSE_OK);
        Append(s, tid, records);
        EXPECT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        VMFileSpec spec = *FSFileSpec(s);
        spec.fileId = 0;
        spec.flags = 0;
        FSFileClose(s, 1);
        return spec;
    }
    static void Append(FSSession* s, uint16_t tid, const std::vector<uint64_t>& records) {
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
        ASSERT_EQ(FSIAddPtr(l, FS_END_POS, static_cast<uint32_t>(records.size()), 0,
                            records.data()),
                  FSE_OK);
        FSCheckIn(l);
    }
    static std::vector<uint64_t> Records(FSSession* s, uint16_t tid) {
        FSLock* l = nullptr;
        EXPECT_EQ(FSCheckOut(s, tid, 0, &l), FSE_OK);
        std::vector<uint64_t> out(FSTableSize(l));
        if (!out.empty()) {
            EXPECT_EQ(FSFillPtr(l, 0, static_cast<uint32_t>(out.size()), out.data()), FSE_OK);
        }
        FSCheckIn(l);
        return out;
    }
    FSStatus Open(const VMFileSpec& spec, uint32_t mode, uint32_t useCopy, FSSession** s) {
        uint16_t root = 0;
        return FSFileOpen(&spec, mode, useCopy, &params, s, &root);
    }
};

TEST_F(Writers, SecondWriterInOneProcessIsRefusedAndChangesNothing) {
    const VMFileSpec spec = Document({1, 2, 3});
    FSSession* writer = nullptr;
    ASSERT_EQ(Open(spec, FS_OPEN_NORMAL, 0, &writer), FSE_OK);
    Append(writer, 0, {4});
    ASSERT_EQ(FSISaveCommit(writer, 0, 0), FSE_OK);
    const vt::Bytes before = vt::ReadFile(spec.path);

    for (uint32_t mode : {FS_OPEN_NORMAL, FS_OPEN_SAVED, FS_OPEN_COMMITTED}) {
        FSSession* second = reinterpret_cast<FSSession*>(1);
        EXPECT_EQ(Open(spec, mode, 0, &second), VME_INUSE) << mode;
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(vt::ReadFile(spec.path), before) << mode;
    }
    // The probes say so too, and leave the file as it is.
    EXPECT_EQ(FSIsFileWriteable(&spec, &params, nullptr), 0u);
    uint32_t writable = 1;
    EXPECT_EQ(FSFileInfo(&spec, &params, nullptr, nullptr, &writable, nullptr), FSE_OK);
    EXPECT_EQ(writable, 0u);
    EXPECT_EQ(vt::ReadFile(spec.path), before);
    char text[128];
    EXPECT_EQ(FSErrorStr(VME_INUSE, text, sizeof text), 1u);
    EXPECT_NE(std::string(text).find("in use"), std::string::npos) << text;

    // A working copy may be had meanwhile: the last commit as it stood.
    FSSession* reader = nullptr;
    ASSERT_EQ(Open(spec, FS_OPEN_COMMITTED, 1, &reader), FSE_OK);
    EXPECT_EQ(Records(reader, 0), (std::vector<uint64_t>{1, 2, 3, 4}));
    FSFileClose(reader, 0);

    // The writer's own commits and saves are not held up by the refusals, and its close
    // releases the file.
    Append(writer, 0, {5});
    ASSERT_EQ(FSISaveCommit(writer, 1, 0), FSE_OK);
    FSFileClose(writer, 1);
    EXPECT_EQ(FSIsFileWriteable(&spec, &params, nullptr), 1u);
    FSSession* next = nullptr;
    ASSERT_EQ(Open(spec, FS_OPEN_NORMAL, 0, &next), FSE_OK);
    EXPECT_EQ(Records(next, 0), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    FSFileClose(next, 1);
}

TEST_F(Writers, CreatedAndCopiedWorkingFilesHaveOneWriterToo) {
    FSSession* made = nullptr;
    ASSERT_EQ(FSCreate(&params, &made), FSE_OK);
    VMFileSpec work = *FSFileSpec(made);
    work.fileId = 0;
    work.flags = 0;
    FSSession* other = nullptr;
    EXPECT_EQ(Open(work, FS_OPEN_COMMITTED, 0, &other), VME_INUSE) << "a new working file";
    FSFileClose(made, 0);

    const VMFileSpec spec = Document({7});
    FSSession* copy = nullptr;
    ASSERT_EQ(Open(spec, FS_OPEN_NORMAL, 1, &copy), FSE_OK);
    VMFileSpec copied = *FSFileSpec(copy);
    copied.fileId = 0;
    copied.flags = 0;
    EXPECT_EQ(Open(copied, FS_OPEN_SAVED, 0, &other), VME_INUSE) << "a working copy";
    FSSession* inPlace = nullptr;
    ASSERT_EQ(Open(spec, FS_OPEN_NORMAL, 0, &inPlace), FSE_OK) << "the original is free";
    FSFileClose(inPlace, 1);
    FSFileClose(copy, 0);
}

// A writer in another process holds the document until it dies: killing it releases the lock,
// and the document then opens with what the writer had saved.
TEST_F(Writers, WriterInAnotherProcessHoldsTheFileUntilItIsKilled) {
    const VMFileSpec spec = Document({1});
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        FSSession* s = nullptr;
        uint16_t root = 0;
        char ok = 'n';
        if (FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &params, &s, &root) == FSE_OK) {
            FSLock* l = nullptr;
            const uint64_t rec = 2;
            if (FSCheckOut(s, 0, 1, &l) == FSE_OK && FSIAddPtr(l, FS_END_POS, 1, 0, &rec) == 0) {
                FSCheckIn(l);
                if (FSISaveCommit(s, 1, 0) == FSE_OK) ok = 'y';
            }
        }
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();  // holds the session until it is killed
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y');

    const vt::Bytes before = vt::ReadFile(spec.path);
    FSSession* s = reinterpret_cast<FSSession*>(1);
    for (uint32_t mode : {FS_OPEN_NORMAL, FS_OPEN_SAVED}) {
        EXPECT_EQ(Open(spec, mode, 0, &s), VME_INUSE) << mode;
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(vt::ReadFile(spec.path), before);

    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(Open(spec, FS_OPEN_NORMAL, 0, &s), FSE_UNCLOSED_SAVED) << "it died without close";
    ASSERT_EQ(Open(spec, FS_OPEN_SAVED, 0, &s), FSE_OK);
    EXPECT_EQ(Records(s, 0), (std::vector<uint64_t>{1, 2}));
    FSFileClose(s, 1);
}


// Save-as never renames a file over a document another session has in place, and the session
// holds the file it continues on.
TEST_F(Writers, SaveAsRespectsTheWriterOfItsTarget) {
    const VMFileSpec held = Document({1, 2});
    const VMFileSpec mine = Document({9});
    FSSession* owner = nullptr;
    ASSERT_EQ(Open(held, FS_OPEN_NORMAL, 0, &owner), FSE_OK);
    FSSession* s = nullptr;
    ASSERT_EQ(Open(mine, FS_OPEN_NORMAL, 0, &s), FSE_OK);
    const vt::Bytes before = vt::ReadFile(held.path);
    EXPECT_EQ(FSSaveAs(s, &held), VME_INUSE);
    EXPECT_EQ(FSError(s), VME_INUSE);
    EXPECT_EQ(vt::ReadFile(held.path), before);
    EXPECT_EQ(Records(owner, 0), (std::vector<uint64_t>{1, 2}));
    FSFileClose(owner, 1);

    // Once free, the target is replaced, and the session then holds it.
    ASSERT_EQ(FSSaveAs(s, &held), FSE_OK);
    FSSession* other = nullptr;
    EXPECT_EQ(Open(held, FS_OPEN_SAVED, 0, &other), VME_INUSE);
    FSFileClose(s, 1);
    ASSERT_EQ(Open(held, FS_OPEN_NORMAL, 0, &other), FSE_OK);
    EXPECT_EQ(Records(other, 0), (std::vector<uint64_t>{9}));
    FSFileClose(other, 1);
}

// A save-as callback that closes the session it serves is refused (FSE_BUSY): the copy goes on
// reading the session's pages, and the save-as completes.
TEST_F(Writers, SaveAsCallbackCannotCloseItsSession) {
    const VMFileSpec spec = Document({1, 2, 3});
    static FSSession* current = nullptr;
    static int calls = 0;
    ASSERT_EQ(Open(spec, FS_OPEN_NORMAL, 0, &current), FSE_OK);
    calls = 0;
    const FSSaveAsFn closing = [](const void*, const void*) -> FSStatus {
        ++calls;
        FSFileClose(current, 0);
        return 0;
    };
    const VMFileSpec target = vt::Spec(dir.File("target"));
    EXPECT_EQ(FSSaveAsExt(closing, 7, current, &target), FSE_OK);
    EXPECT_GT(calls, 1);
    EXPECT_EQ(Records(current, 0), (std::vector<uint64_t>{1, 2, 3}));
    FSFileClose(current, 1);
    EXPECT_EQ(FSVersion(current), 0) << "closed now";
}

}  // namespace
