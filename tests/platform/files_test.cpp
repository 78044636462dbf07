// files_test.cpp - file specs and the file operations of the real ZOVIR32 table.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zovir32.h"
#include "zovir32/vm_table.h"

namespace {

// The real table works directly on the file system, so these tests check the actual calls with no
// faults between.
const VMTable& T() {
    return *VMRealTable();
}

// Each test works in a folder of its own, so names such as "doc" can be used again from test to
// test.
class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vmfiles-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Removes whatever a test left, also after a failed one. Symbolic links are removed as links
    // and not followed.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string P(const std::string& name) const { return dir_ + "/" + name; }
    // Makes a closed spec for a name in the test's folder; the file need not exist. EXPECT is used
    // since an ASSERT cannot stand in a function that returns a value.
    VMFileSpec Spec(const std::string& name) const {
        VMFileSpec s;
        EXPECT_EQ(VMMakeSpec(P(name).c_str(), &s), VME_OK);
        return s;
    }
    // Replaces the whole content in place without going through the table, and has closed the file
    // when it returns.
    static void Put(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Looks at the file from outside the table. A missing file reads as an empty string, so tests
    // of existence use access() instead.
    static std::string Get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Takes the size from FileLength and reads that much in one call, so a wrong length shows up
    // as wrong content. The spec has to be open.
    static std::string ReadAll(VMFileSpec* s) {
        std::string out(T().FileLength(s), '\0');
        EXPECT_EQ(T().Read(s, 0, static_cast<uint32_t>(out.size()), out.data()), VME_OK);
        return out;
    }

    std::string dir_;
};

// ---- specs ---------------------------------------------------------------------------------

TEST(Specs, MakeSpecAcceptsUpTo279BytesAndLeavesTheSpecAloneOtherwise) {
    struct Case {
        const char* what;
        std::string path;
        // A std::string cannot hold a null pointer, so that case needs a flag.
        bool nullPath;
        uint16_t status;
    };
    // 279 bytes is the longest path taken; one more is refused and not cut short. The empty path
    // is accepted here, since making a spec does not look for a file.
    const Case cases[] = {
        {"empty", "", false, VME_OK},
        {"279 bytes", std::string(279, 'a'), false, VME_OK},
        {"280 bytes", std::string(280, 'a'), false, VME_BADSPEC},
        {"far too long", std::string(5000, 'a'), false, VME_BADSPEC},
        {"null path", "", true, VME_BADSPEC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VMFileSpec s;
        // The fill makes untouched bytes visible: success has to overwrite the fields and the
        // path's tail, and failure has to leave each byte at 0x5A.
        memset(&s, 0x5A, sizeof s);
        uint16_t st = VMMakeSpec(c.nullPath ? nullptr : c.path.c_str(), &s);
        EXPECT_EQ(st, c.status);
        if (st == VME_OK) {
            EXPECT_EQ(s.fileId, 0u);
            EXPECT_EQ(s.flags, 0u);
            EXPECT_EQ(s.fileType, 0u);
            EXPECT_EQ(s.reserved, 0u);
            EXPECT_STREQ(VMSpecPath(&s), c.path.c_str());
            // The rest of the path array must be zero up to its end, not just at the terminator,
            // so that no old bytes stay in the spec.
            for (size_t i = c.path.size(); i < VM_PATH_BYTES; ++i) {
                ASSERT_EQ(s.path[i], 0);
            }
        } else {
            for (size_t i = 0; i < sizeof s; ++i)
                ASSERT_EQ(reinterpret_cast<unsigned char*>(&s)[i], 0x5A) << "byte " << i;
        }
    }
    EXPECT_EQ(VMMakeSpec("x", nullptr), VME_BADSPEC);
}

TEST(Specs, BadSpecsAreRefusedByEveryOperation) {
    VMFileSpec unterminated;
    // Fills the path with no zero byte anywhere, so a call that looked for its end without a bound
    // would run out of the array.
    memset(&unterminated, 'a', sizeof unterminated);
    // An id of 0 is what a closed spec has, so the refusals below cannot come from a stale open
    // file.
    unterminated.fileId = 0;
    EXPECT_EQ(VMSpecPath(nullptr), nullptr);
    EXPECT_EQ(VMSpecPath(&unterminated), nullptr);

    VMFileSpec good;
    // A valid spec for the other argument of the two-spec calls. Its file must not come into
    // being, which the last check of the test confirms.
    ASSERT_EQ(VMMakeSpec("/tmp/never-used-by-this-test", &good), VME_OK);
    char buf[8] = {};
    uint32_t stamp = 0;
    for (VMFileSpec* bad : {static_cast<VMFileSpec*>(nullptr), &unterminated}) {
        SCOPED_TRACE(bad ? "unterminated" : "null");
        EXPECT_EQ(T().Open(bad, 1), VME_BADSPEC);
        EXPECT_EQ(T().Create(bad), VME_BADSPEC);
        EXPECT_EQ(T().CreatePrivate(bad, nullptr), VME_BADSPEC);
        // A fresh copy in each round, because the create calls may write into the spec they are
        // given.
        VMFileSpec made = good;
        if (bad) {
            EXPECT_EQ(T().CreatePrivate(&made, bad), VME_BADSPEC);  // null: no file to be like
        }
        EXPECT_EQ(T().CreateBeside(bad, &good), VME_BADSPEC);
        EXPECT_EQ(T().CreateBeside(&made, bad), VME_BADSPEC);
        EXPECT_EQ(T().Read(bad, 0, 1, buf), VME_BADSPEC);
        const VMReadPart into{buf, 1};
        EXPECT_EQ(T().ReadScatter(bad, 0, &into, 1), VME_BADSPEC);
        EXPECT_EQ(T().ReadAhead(bad, 0, 1), VME_BADSPEC);
        EXPECT_EQ(T().Write(bad, 0, 1, buf), VME_BADSPEC);
        const VMWritePart part{buf, 1};
        EXPECT_EQ(T().WriteGather(bad, 0, &part, 1), VME_BADSPEC);
        EXPECT_EQ(T().SetLength(bad, 1), VME_BADSPEC);
        EXPECT_EQ(T().Flush(bad), VME_BADSPEC);
        // FileLength has no way to report an error, so a bad spec reads as length 0; SameFile
        // likewise answers 0.
        EXPECT_EQ(T().FileLength(bad), 0u);
        EXPECT_EQ(T().GetFileTime(bad, &stamp), VME_BADSPEC);
        EXPECT_EQ(T().CopyFile(bad, &good), VME_BADSPEC);
        EXPECT_EQ(T().CopyFile(&good, bad), VME_BADSPEC);
        EXPECT_EQ(T().ReplaceFile(bad, &good), VME_BADSPEC);
        EXPECT_EQ(T().SameFile(bad, &good), 0u);
        EXPECT_EQ(T().LockRange(bad, VM_RANGE_WRITER, VM_LOCK_SHARED), VME_BADSPEC);
        // These three give no status to check. What is tested is that they come back from a null
        // or endless path without touching it.
        T().SetFileTime(bad, 1);
        T().Close(bad);
        T().CloseDelete(bad);
    }
    EXPECT_EQ(access("/tmp/never-used-by-this-test", F_OK), -1);
}

// ---- open files ----------------------------------------------------------------------------

TEST_F(Files, CreateWriteReadLengthRoundTrip) {
    VMFileSpec s = Spec("data");
    ASSERT_EQ(T().Create(&s), VME_OK);
    // A nonzero id is what marks a spec as open; Close sets it back to 0.
    EXPECT_NE(s.fileId, 0u);
    EXPECT_EQ(T().FileLength(&s), 0u);

    const char text[] = "0123456789abcdef";
    // A write does not extend a file. The new file has length 0, so even one byte at 0 is out of
    // range until SetLength has made room.
    EXPECT_EQ(T().Write(&s, 0, 1, "x"), VME_RANGE) << "a write must stay inside the length";
    ASSERT_EQ(T().SetLength(&s, 16), VME_OK);
    EXPECT_EQ(T().FileLength(&s), 16u);
    EXPECT_EQ(T().Write(&s, 0, 16, text), VME_OK);
    // 10 + 7 = 17 passes the length of 16. An empty write at 16 ends exactly at the length and is
    // accepted.
    EXPECT_EQ(T().Write(&s, 10, 7, text), VME_RANGE) << "one byte past the end";
    EXPECT_EQ(T().Write(&s, 16, 0, text), VME_OK);
    EXPECT_EQ(T().Flush(&s), VME_OK);

    char back[17] = {};
    EXPECT_EQ(T().Read(&s, 0, 16, back), VME_OK);
    EXPECT_STREQ(back, text);
    // A read that starts inside the file and runs over its end is short, not out of range: 8 + 9 =
    // 17 against 16 bytes. The buffer has 17 bytes, so it could have held them.
    EXPECT_EQ(T().Read(&s, 8, 9, back), VME_SHORT);
    // The offset plus the count is 0x100000010, which does not fit in 32 bits, so the range itself
    // is refused wherever the file ends.
    EXPECT_EQ(T().Read(&s, 0xFFFFFFF0u, 0x20, back), VME_RANGE);
    EXPECT_EQ(T().Read(&s, 16, 0, back), VME_OK);

    ASSERT_EQ(T().SetLength(&s, 4), VME_OK);
    // 2 + 3 = 5 passes the new length of 4, although the file was long enough before the cut.
    EXPECT_EQ(T().Write(&s, 2, 3, text), VME_RANGE) << "writes are held to the shorter length";
    // Growing from 4 to 6 must give zeros and not bring back the '4' and '5' that stood there
    // before the cut.
    ASSERT_EQ(T().SetLength(&s, 6), VME_OK);
    EXPECT_EQ(Get(P("data")), std::string("0123\0\0", 6)) << "a lengthened tail reads zero";
    T().Close(&s);
    EXPECT_EQ(s.fileId, 0u);
    EXPECT_EQ(T().Read(&s, 0, 1, back), VME_NOTOPEN);

    // Mode 0 opens for reading: writes and length changes give VME_ACCESS, while a flush still
    // succeeds as there is nothing it would change.
    ASSERT_EQ(T().Open(&s, 0), VME_OK);
    EXPECT_EQ(ReadAll(&s), std::string("0123\0\0", 6));
    EXPECT_EQ(T().Write(&s, 0, 1, "z"), VME_ACCESS);
    EXPECT_EQ(T().SetLength(&s, 1), VME_ACCESS);
    EXPECT_EQ(T().Flush(&s), VME_OK);
    T().Close(&s);
    EXPECT_EQ(Get(P("data")), std::string("0123\0\0", 6));

    // Create truncates an existing file.
    ASSERT_EQ(T().Create(&s), VME_OK);
    EXPECT_EQ(T().FileLength(&s), 0u);

    // A copy onto the open file gives it the source's length, and writes are held to that.
    ASSERT_EQ(T().SetLength(&s, 10), VME_OK);
    EXPECT_EQ(T().Write(&s, 0, 10, text), VME_OK);
    Put(P("short"), "abc");
    VMFileSpec shorter = Spec("short");
    // The copy shortens a file that the table already has open, so the length that writes are held
    // to has to move from 10 to 3.
    ASSERT_EQ(T().CopyFile(&shorter, &s), VME_OK);
    EXPECT_EQ(T().Write(&s, 2, 2, "yz"), VME_RANGE) << "one byte past the copied length";
    // 1 + 2 = 3 ends exactly at the copied length, turning "abc" into "ayz"; the refused write
    // just above left no trace.
    EXPECT_EQ(T().Write(&s, 1, 2, "yz"), VME_OK);
    T().Close(&s);
    EXPECT_EQ(Get(P("data")), "ayz");
}

// A gathered write lands as one write of its parts laid end to end would, also with more parts
// than one system call takes and with empty parts among them, and is held to the file's length.
TEST_F(Files, WriteGatherWritesItsPartsBackToBack) {
    VMFileSpec s = Spec("gather");
    ASSERT_EQ(T().Create(&s), VME_OK);
    std::vector<std::string> pieces;
    std::vector<VMWritePart> parts;
    std::string want;
    // On Linux one vectored call takes at most 1024 parts, so 2500 need at least three calls and
    // the offset has to be carried on between them.
    for (int i = 0; i < 2500; ++i) {
        // Each seventh part is empty and the others are 1 to 5 bytes long, with letters that
        // change from part to part, so a skipped or repeated part shows in the content.
        pieces.push_back(i % 7 == 3 ? std::string() : std::string(1 + i % 5, char('a' + i % 26)));
        want += pieces.back();
    }
    // The addresses are taken in a second loop, once the vector has stopped growing. Growth moves
    // the strings, and short ones keep their bytes inside the object, so earlier pointers would
    // dangle.
    for (const std::string& p : pieces)
        parts.push_back(VMWritePart{p.data(), static_cast<uint32_t>(p.size())});
    const uint32_t n = static_cast<uint32_t>(parts.size());
    // A start other than 0 shows whether the offset is applied to the first part and carried on to
    // the later ones.
    const uint32_t at = 5;

    ASSERT_EQ(T().SetLength(&s, at + static_cast<uint32_t>(want.size()) - 1), VME_OK);
    EXPECT_EQ(T().WriteGather(&s, at, parts.data(), n), VME_RANGE) << "one byte past the end";
    // The whole range is checked before the first byte goes out; otherwise the early batches would
    // already be in the file when the last one failed.
    EXPECT_EQ(Get(P("gather")), std::string(at + want.size() - 1, '\0')) << "nothing written";
    ASSERT_EQ(T().SetLength(&s, at + static_cast<uint32_t>(want.size())), VME_OK);
    EXPECT_EQ(T().WriteGather(&s, at, parts.data(), n), VME_OK);
    EXPECT_EQ(Get(P("gather")), std::string(at, '\0') + want);

    // No parts is an empty write and succeeds. A null list with a count, or a part with a length
    // but no data, is refused.
    EXPECT_EQ(T().WriteGather(&s, 0, parts.data(), 0), VME_OK);
    EXPECT_EQ(T().WriteGather(&s, 0, nullptr, 1), VME_FAILED);
    const VMWritePart noData{nullptr, 1};
    EXPECT_EQ(T().WriteGather(&s, 0, &noData, 1), VME_FAILED);
    T().Close(&s);
    EXPECT_EQ(T().WriteGather(&s, 0, parts.data(), 1), VME_NOTOPEN);
    ASSERT_EQ(T().Open(&s, 0), VME_OK);
    // The part would fit the file; the refusal comes from the file being open for reading.
    EXPECT_EQ(T().WriteGather(&s, 0, parts.data(), 1), VME_ACCESS);
    T().Close(&s);
    EXPECT_EQ(Get(P("gather")), std::string(at, '\0') + want);
}

// A scattered read fills its parts as one read of their bytes laid end to end would, also with
// more parts than one system call takes and with empty parts among them, and is held to the
// file's end.
TEST_F(Files, ReadScatterFillsItsPartsBackToBack) {
    std::string content;
    // The characters repeat after 53 bytes and neighbours differ, so bytes that land a few places
    // off do not match.
    for (int i = 0; i < 9000; ++i) content.push_back(static_cast<char>('A' + i * 7 % 53));
    Put(P("scatter"), content);
    VMFileSpec s = Spec("scatter");
    ASSERT_EQ(T().Open(&s, 0), VME_OK);

    const uint32_t at = 3;
    std::vector<std::string> pieces;
    std::vector<VMReadPart> parts;
    size_t total = 0;
    for (int i = 0; i < 2500; ++i) {
        // The pieces are made at their final size and filled with '?', a character the file does
        // not hold, so a part that was not filled is seen.
        pieces.emplace_back(i % 7 == 3 ? 0 : 1 + i % 5, '?');
        total += pieces.back().size();
    }
    // As with the gathered write, pointers are taken after the last piece has been added, because
    // growing the vector would move the strings.
    for (std::string& p : pieces)
        parts.push_back(VMReadPart{p.data(), static_cast<uint32_t>(p.size())});
    const uint32_t n = static_cast<uint32_t>(parts.size());
    // Guards the test's own numbers: the parts must end before the file does, or the read would be
    // short for a reason not meant here.
    ASSERT_LT(at + total, content.size());
    ASSERT_EQ(T().ReadScatter(&s, at, parts.data(), n), VME_OK);
    std::string got;
    for (const std::string& p : pieces) got += p;
    EXPECT_EQ(got, content.substr(at, total));

    // The file ends inside the last part.
    std::string head(10, '?'), tail(10, '?');
    const VMReadPart past[] = {{head.data(), 10}, {tail.data(), 10}};
    // The read starts at 8985 and asks for 20 bytes, 5 more than the file has, so the end falls in
    // the middle of the second part.
    const uint32_t near = static_cast<uint32_t>(content.size()) - 15;
    EXPECT_EQ(T().ReadScatter(&s, near, past, 2), VME_SHORT);
    // 0xFFFFFFF0 + 20 does not fit in 32 bits. This is told apart from merely running past the
    // end, which gave VME_SHORT.
    EXPECT_EQ(T().ReadScatter(&s, 0xFFFFFFF0u, past, 2), VME_RANGE);
    EXPECT_EQ(T().ReadScatter(&s, 0, past, 0), VME_OK);
    EXPECT_EQ(T().ReadScatter(&s, 0, nullptr, 1), VME_FAILED);
    const VMReadPart noRoom{nullptr, 1};
    EXPECT_EQ(T().ReadScatter(&s, 0, &noRoom, 1), VME_FAILED);
    T().Close(&s);
    EXPECT_EQ(T().ReadScatter(&s, 0, past, 2), VME_NOTOPEN);
}

// A read-ahead is a hint: it is taken for any range of an open file, also past its end, and
// changes neither the file nor what a read then gives.
TEST_F(Files, ReadAheadChangesNothing) {
    const std::string content(100000, 'r');
    Put(P("ahead"), content);
    VMFileSpec s = Spec("ahead");
    ASSERT_EQ(T().Open(&s, 0), VME_OK);
    EXPECT_EQ(T().ReadAhead(&s, 0, 100000), VME_OK);
    // 90000 + 50000 passes the end at 100000, which is no error for a hint.
    EXPECT_EQ(T().ReadAhead(&s, 90000, 50000), VME_OK) << "past the end";
    EXPECT_EQ(T().ReadAhead(&s, 0, 0), VME_OK);
    // A sum that does not fit in 32 bits is refused even though nothing would be read.
    EXPECT_EQ(T().ReadAhead(&s, 0xFFFFFFF0u, 0x20), VME_RANGE);
    EXPECT_EQ(ReadAll(&s), content);
    T().Close(&s);
    EXPECT_EQ(T().ReadAhead(&s, 0, 1), VME_NOTOPEN);
    EXPECT_EQ(Get(P("ahead")), content);
}

// A spec is a plain struct, and the open file is found through its id. Copies with the same id
// share one open file, and once that is closed each of them is stale.
TEST_F(Files, CopiesOfASpecShareItsOpenFileAndAStaleIdIsNotOpen) {
    VMFileSpec a = Spec("shared");
    ASSERT_EQ(T().Create(&a), VME_OK);
    ASSERT_EQ(T().SetLength(&a, 3), VME_OK);
    VMFileSpec b = a;
    EXPECT_EQ(T().Write(&b, 0, 3, "abc"), VME_OK);
    char buf[4] = {};
    EXPECT_EQ(T().Read(&a, 0, 3, buf), VME_OK);
    EXPECT_STREQ(buf, "abc");

    // Opening a spec that is open already closes the earlier entry.
    uint32_t first = a.fileId;
    ASSERT_EQ(T().Open(&a, 1), VME_OK);
    // The new id must differ from the old one. If it were reused at once, the copy in b would
    // reach the new open file instead of being refused.
    EXPECT_NE(a.fileId, first);
    EXPECT_EQ(T().Read(&b, 0, 1, buf), VME_NOTOPEN);

    // Keeps the id after a is closed, so the calls below all work with an id that no longer names
    // an open file.
    VMFileSpec c = a;
    T().Close(&a);
    EXPECT_EQ(a.fileId, 0u);
    EXPECT_EQ(T().Read(&c, 0, 1, buf), VME_NOTOPEN);
    EXPECT_EQ(T().Write(&c, 0, 1, "x"), VME_NOTOPEN);
    EXPECT_EQ(T().SetLength(&c, 1), VME_NOTOPEN);
    EXPECT_EQ(T().Flush(&c), VME_NOTOPEN);
    EXPECT_EQ(T().ReplaceFile(&c, &a), VME_NOTOPEN);
    EXPECT_EQ(T().FileLength(&c), 0u);
    T().Close(&c);  // stale: ignored, id cleared
    EXPECT_EQ(c.fileId, 0u);
    EXPECT_EQ(Get(P("shared")), "abc");
}

TEST_F(Files, OpenAndCreateRefuseWhatIsNotARegularFile) {
    ASSERT_EQ(mkdir(P("folder").c_str(), 0755), 0);
    // A plain open of a pipe for reading waits until a writer comes. The calls below have to
    // refuse it without waiting.
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
    struct Case {
        const char* what;
        std::string path;
        uint16_t open0, open1, create;
    };
    // The array holds just path strings, so the file "plain" can be made after it. A path that
    // runs through a regular file counts as not found, the same as a missing folder.
    const Case cases[] = {
        {"folder", P("folder"), VME_NOTFILE, VME_NOTFILE, VME_NOTFILE},
        {"fifo", P("fifo"), VME_NOTFILE, VME_NOTFILE, VME_NOTFILE},
        {"device", "/dev/null", VME_NOTFILE, VME_NOTFILE, VME_NOTFILE},
        {"missing", P("missing"), VME_NOTFOUND, VME_NOTFOUND, VME_OK},
        {"missing folder", P("nofolder/x"), VME_NOTFOUND, VME_NOTFOUND, VME_NOTFOUND},
        {"under a file", P("plain/x"), VME_NOTFOUND, VME_NOTFOUND, VME_NOTFOUND},
    };
    Put(P("plain"), "p");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The limit is far above what these calls need; it is there to show an open that waited on
        // the pipe.
        auto start = std::chrono::steady_clock::now();
        VMFileSpec s;
        ASSERT_EQ(VMMakeSpec(c.path.c_str(), &s), VME_OK);
        EXPECT_EQ(T().Open(&s, 0), c.open0);
        EXPECT_EQ(T().Open(&s, 1), c.open1);
        if (c.open1 != VME_OK) {
            EXPECT_EQ(s.fileId, 0u);
        }
        // Create succeeds for the missing name alone. The Close after it also gets specs that did
        // not open and has to accept their id of 0.
        EXPECT_EQ(T().Create(&s), c.create);
        T().Close(&s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    struct stat st;
    ASSERT_EQ(stat(P("fifo").c_str(), &st), 0);
    // Create must not have emptied, removed or replaced the pipe with a regular file.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Files, PermissionDeniedIsAccess) {
    if (geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
    Put(P("locked"), "x");
    // The owner's write bit is gone, so opening for writing fails while opening for reading still
    // works.
    ASSERT_EQ(chmod(P("locked").c_str(), 0444), 0);
    VMFileSpec s = Spec("locked");
    EXPECT_EQ(T().Open(&s, 1), VME_ACCESS);
    EXPECT_EQ(T().Open(&s, 0), VME_OK);
    T().Close(&s);
}

TEST_F(Files, TemporaryCreateMakesDistinctNewFilesAndWritesTheirPathsBack) {
    // A file whose name is exactly the prefix: a temporary Create must add to the name, not open
    // this one.
    Put(P("wk"), "not to be touched");
    std::set<std::string> seen;
    // The same prefix three times has to give three files. The last prefix ends in a slash, so the
    // file's name is just the six added characters.
    for (const std::string& prefix : {P("wk"), P("wk"), P("wk"), dir_ + "/"}) {
        VMFileSpec s;
        ASSERT_EQ(VMMakeSpec(prefix.c_str(), &s), VME_OK);
        s.flags = VM_SPEC_TEMPORARY;
        ASSERT_EQ(T().Create(&s), VME_OK);
        std::string made = VMSpecPath(&s);
        EXPECT_EQ(made.size(), prefix.size() + 6);
        EXPECT_EQ(made.compare(0, prefix.size(), prefix), 0) << made;
        // The search starts after the slash that follows the folder, so any slash found would mean
        // a deeper folder.
        EXPECT_EQ(made.find('/', dir_.size() + 1), std::string::npos) << "stays in the folder";
        // The files are closed but kept, so a name given twice would be a real clash. insert
        // reports false for a path already seen.
        EXPECT_TRUE(seen.insert(made).second) << "duplicate " << made;
        EXPECT_EQ(s.flags, VM_SPEC_TEMPORARY);
        EXPECT_EQ(T().FileLength(&s), 0u);
        ASSERT_EQ(T().SetLength(&s, 1), VME_OK);
        EXPECT_EQ(T().Write(&s, 0, 1, "t"), VME_OK);
        T().Close(&s);
        EXPECT_EQ(Get(made), "t");
    }
    EXPECT_EQ(Get(P("wk")), "not to be touched");

    // The made path must fit the spec: prefix + 6 bytes at most 279.
    std::string deep = P(std::string(200, 'f'));
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    // 273 + 6 = 279 just fits; 274 + 6 = 280 is one byte too many and must be refused with the
    // spec's path as it was.
    for (size_t len : {273u, 274u}) {
        SCOPED_TRACE(len);
        std::string prefix = deep + "/" + std::string(len - deep.size() - 1, 'p');
        ASSERT_EQ(prefix.size(), len);
        VMFileSpec s;
        ASSERT_EQ(VMMakeSpec(prefix.c_str(), &s), VME_OK);
        s.flags = VM_SPEC_TEMPORARY;
        if (len == 273) {
            ASSERT_EQ(T().Create(&s), VME_OK);
            EXPECT_EQ(strlen(VMSpecPath(&s)), 279u);
            EXPECT_EQ(T().FileLength(&s), 0u);
            T().CloseDelete(&s);
        } else {
            EXPECT_EQ(T().Create(&s), VME_BADSPEC);
            EXPECT_STREQ(VMSpecPath(&s), prefix.c_str());
            EXPECT_EQ(s.fileId, 0u);
        }
    }
    // The file of the first round was deleted with its close, and the refused one must not have
    // been made and left behind.
    EXPECT_TRUE(std::filesystem::is_empty(deep));

    VMFileSpec missing;
    ASSERT_EQ(VMMakeSpec(P("nofolder/tmp").c_str(), &missing), VME_OK);
    missing.flags = VM_SPEC_TEMPORARY;
    EXPECT_EQ(T().Create(&missing), VME_NOTFOUND);

    // CloseDelete removes a temporary file.
    VMFileSpec d;
    ASSERT_EQ(VMMakeSpec(P("del").c_str(), &d), VME_OK);
    d.flags = VM_SPEC_TEMPORARY;
    ASSERT_EQ(T().Create(&d), VME_OK);
    // Takes the path while the spec still names the made file, since it is needed after the file
    // is gone.
    std::string made = VMSpecPath(&d);
    T().CloseDelete(&d);
    EXPECT_EQ(d.fileId, 0u);
    EXPECT_EQ(access(made.c_str(), F_OK), -1);
}

TEST_F(Files, CopyFileCopiesTheWholeContentOpenOrNot) {
    std::string big(200000, '\0');
    // 7 is odd, so the low byte runs through all 256 values, zero included; a copy that stopped at
    // a zero or changed line ends would show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    Put(P("src"), big);
    Put(P("dst-open"), std::string(300000, 'z'));  // longer than the copy: truncated first

    struct Case {
        const char* what;
        bool srcOpen, dstOpen;
        std::string dst;
    };
    const Case cases[] = {
        {"closed to new", false, false, "dst-new"},
        {"open to closed existing", true, false, "dst-open"},
        {"closed to open", false, true, "dst-open"},
        {"open to open", true, true, "dst-new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VMFileSpec from = Spec("src"), to = Spec(c.dst);
        if (c.srcOpen) {
            ASSERT_EQ(T().Open(&from, 0), VME_OK);
        }
        if (c.dstOpen) {
            ASSERT_EQ(T().Open(&to, 1), VME_OK);
        }
        // CopyFile reads both specs but must not alter them: a closed one stays closed and an open
        // one keeps its id.
        VMFileSpec fromBefore = from, toBefore = to;
        ASSERT_EQ(T().CopyFile(&from, &to), VME_OK);
        EXPECT_EQ(memcmp(&from, &fromBefore, sizeof from), 0);
        EXPECT_EQ(memcmp(&to, &toBefore, sizeof to), 0);
        if (c.dstOpen) {
            // Through the open spec, the length must have followed the copy, here from 300000
            // bytes down to 200000.
            EXPECT_EQ(ReadAll(&to), big);
        }
        T().Close(&from);
        T().Close(&to);
        EXPECT_EQ(Get(P(c.dst)), big);
        // Puts a longer file back, so a later case that uses the name again has to truncate. It
        // also gives the last case an existing "dst-new" to open.
        Put(P(c.dst), std::string(300000, 'z'));
    }

    // A copy onto the very same file keeps its content.
    VMFileSpec self = Spec("src");
    ASSERT_EQ(T().Open(&self, 1), VME_OK);
    EXPECT_EQ(T().CopyFile(&self, &self), VME_OK);
    T().Close(&self);
    EXPECT_EQ(Get(P("src")), big);

    VMFileSpec missing = Spec("missing"), to = Spec("dst-x");
    EXPECT_EQ(T().CopyFile(&missing, &to), VME_NOTFOUND);
    VMFileSpec readOnly = Spec("dst-open"), from = Spec("src");
    ASSERT_EQ(T().Open(&readOnly, 0), VME_OK);
    // The file itself may be written; the refusal comes from the way this spec was opened.
    EXPECT_EQ(T().CopyFile(&from, &readOnly), VME_ACCESS);
    T().Close(&readOnly);
}

TEST_F(Files, ReplaceFileMovesTheWrittenFileOverTheTarget) {
    Put(P("doc"), "old content");
    VMFileSpec target = Spec("doc");
    VMFileSpec work;
    ASSERT_EQ(VMMakeSpec(P("~wk").c_str(), &work), VME_OK);
    // The working file gets a unique name that starts with "~wk", so its real path has to be read
    // back from the spec.
    work.flags = VM_SPEC_TEMPORARY;
    ASSERT_EQ(T().Create(&work), VME_OK);
    std::string tempPath = VMSpecPath(&work);
    ASSERT_EQ(T().SetLength(&work, 3), VME_OK);
    ASSERT_EQ(T().Write(&work, 0, 3, "new"), VME_OK);

    // Both specs hold the same id, so closing the copy leaves work with a stale one, and the
    // replace must refuse it.
    VMFileSpec closedCopy = work;
    T().Close(&closedCopy);  // closes the shared entry too
    EXPECT_EQ(T().ReplaceFile(&work, &target), VME_NOTOPEN);
    // The path written back by Create is still in the spec, so it can be opened again by name.
    ASSERT_EQ(T().Open(&work, 1), VME_OK);

    ASSERT_EQ(T().ReplaceFile(&work, &target), VME_OK);
    // After the rename the spec carries the target's path and is no longer temporary, so later
    // calls that go by path reach the file at its new place.
    EXPECT_STREQ(VMSpecPath(&work), P("doc").c_str());
    EXPECT_EQ(work.flags & VM_SPEC_TEMPORARY, 0);
    EXPECT_EQ(access(tempPath.c_str(), F_OK), -1);
    EXPECT_EQ(Get(P("doc")), "new");
    EXPECT_NE(T().SameFile(&work, &target), 0u);
    // Still open, now under the target's name.
    ASSERT_EQ(T().Write(&work, 0, 1, "N"), VME_OK);
    EXPECT_EQ(Get(P("doc")), "New");
    // Deletes under the new name: the path in the spec is the document's, and the working name no
    // longer exists.
    T().CloseDelete(&work);
    EXPECT_EQ(access(P("doc").c_str(), F_OK), -1);
}

// A folder or a pipe at the target's path is left in place; the written file stays open
// under its own name.
TEST_F(Files, ReplaceFileNeverReplacesAFolderOrAPipe) {
    ASSERT_EQ(mkdir(P("folder").c_str(), 0755), 0);
    // rename() by itself refuses to put a file over a folder but would replace a pipe, so the
    // table has to look at the target first.
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0644), 0);
    for (const char* name : {"folder", "pipe"}) {
        SCOPED_TRACE(name);
        VMFileSpec work;
        ASSERT_EQ(VMMakeSpec(P("~wk").c_str(), &work), VME_OK);
        work.flags = VM_SPEC_TEMPORARY;
        ASSERT_EQ(T().Create(&work), VME_OK);
        const std::string tempPath = VMSpecPath(&work);
        const VMFileSpec target = Spec(name);
        EXPECT_EQ(T().ReplaceFile(&work, &target), VME_NOTFILE);
        EXPECT_STREQ(VMSpecPath(&work), tempPath.c_str());
        struct stat st {};
        // lstat looks at the name itself, so the check is on what stands there now and not on
        // something it might lead to.
        ASSERT_EQ(lstat(P(name).c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
        T().CloseDelete(&work);
        EXPECT_EQ(access(tempPath.c_str(), F_OK), -1);
    }
}

// ---- who may read the files made here ------------------------------------------------------

// Sets the process's umask while it lives.
class ScopedUmask {
  public:
    // umask() sets the new mask and returns the old one, which the destructor puts back even when
    // an ASSERT leaves the scope early. The mask belongs to the whole process, so it covers the
    // table's calls too.
    explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
    ~ScopedUmask() { umask(previous_); }
    // A copy would set the mask back a second time, at a moment when another mask may be in force.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t previous_;
};

// The umasks every case of a mode runs under: the usual one, a private one, and one that leaves
// files writable by their group.
constexpr mode_t kUmasks[] = {022, 077, 002};

// A file that cannot be looked at gives 07777, which no test here expects, so a missing file fails
// the comparison instead of passing by chance.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

gid_t GroupOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// A group other than the one new files get that the process may give a file: a group it belongs
// to, or for root (which may give any group) another. -1 when there is none.
gid_t OtherGroup() {
    const gid_t own = getegid();
    // The first call just asks for the number of groups. The extra element keeps the size above 0,
    // since a size of 0 would make the second call another question instead of filling the list.
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)) + 1);
    const int n = getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[i] != own) return groups[i];
    // Root may give a file to a group it is not in, so any number other than its own will do.
    if (geteuid() == 0) return own == 65534 ? 1 : 65534;
    return static_cast<gid_t>(-1);
}

// Every way of making a file gives the mode its use calls for, under each umask: a new document
// 0666, a working or temporary file 0600 and never a bit its source lacks, a copy made by
// CopyFile its source's bits; the kernel takes the umask off each.
TEST_F(Files, NewFilesGetTheModeTheirUseCallsFor) {
    Put(P("src-0640"), "s");
    Put(P("src-0444"), "s");
    // The modes are set with chmod, which the umask does not touch, so the sources are the same
    // wherever the tests run.
    ASSERT_EQ(chmod(P("src-0640").c_str(), 0640), 0);
    ASSERT_EQ(chmod(P("src-0444").c_str(), 0444), 0);
    for (mode_t mask : kUmasks) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        ScopedUmask scoped(mask);
        struct Case {
            const char* what;
            std::function<uint16_t(VMFileSpec*)> make;
            bool temporary;
            mode_t mode;
        };
        const VMFileSpec like0640 = Spec("src-0640"), like0444 = Spec("src-0444");
        // No file of this name exists, so the file made to take its place has no source to limit
        // its bits.
        const VMFileSpec target = Spec("target");
        // A private copy gets the bits that 0600 and its source have in common: 0640 leaves 0600,
        // and 0444 leaves 0400.
        const Case cases[] = {
            {"a named document", [](VMFileSpec* s) { return T().Create(s); }, false, 0666},
            {"a document of a unique name", [](VMFileSpec* s) { return T().Create(s); }, true,
             0666},
            {"a private file", [](VMFileSpec* s) { return T().CreatePrivate(s, nullptr); }, true,
             0600},
            {"a named private file", [](VMFileSpec* s) { return T().CreatePrivate(s, nullptr); },
             false, 0600},
            {"a private copy of a 0640 file",
             [&](VMFileSpec* s) { return T().CreatePrivate(s, &like0640); }, true, 0600},
            {"a private copy of a 0444 file",
             [&](VMFileSpec* s) { return T().CreatePrivate(s, &like0444); }, true, 0400},
            {"a file to take another's place",
             [&](VMFileSpec* s) { return T().CreateBeside(s, &target); }, true, 0600},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            VMFileSpec s = Spec("made");
            if (c.temporary) s.flags = VM_SPEC_TEMPORARY;
            ASSERT_EQ(c.make(&s), VME_OK);
            const std::string made = VMSpecPath(&s);
            // The umask is taken off last: a document of 0666 becomes 0644 under 022, 0600 under
            // 077 and 0664 under 002.
            EXPECT_EQ(ModeOf(made), c.mode & ~mask);
            EXPECT_EQ(s.flags & VM_SPEC_TEMPORARY, c.temporary ? VM_SPEC_TEMPORARY : 0);
            // The named private file is made again under the next umask and would be refused if
            // this one were still there.
            T().CloseDelete(&s);
            EXPECT_EQ(access(made.c_str(), F_OK), -1);
        }

        // A copy CopyFile makes itself gets its source's bits, as cp gives them.
        VMFileSpec from = Spec("src-0640"), to = Spec("copy");
        ASSERT_EQ(T().CopyFile(&from, &to), VME_OK);
        EXPECT_EQ(ModeOf(P("copy")), 0640 & ~mask);
        // Removed so that the next umask meets a new file: the mode is chosen at creation, and a
        // copy onto an existing file would not show it.
        ASSERT_EQ(unlink(P("copy").c_str()), 0);
    }

    // A private file is made new or not at all: a file somebody may hold open already is never
    // taken over, and a source that cannot be looked at makes nothing.
    Put(P("there"), "kept");
    VMFileSpec there = Spec("there");
    // Unlike Create, which empties an existing file, CreatePrivate refuses the name and leaves the
    // content alone.
    EXPECT_EQ(T().CreatePrivate(&there, nullptr), VME_EXISTS);
    EXPECT_EQ(Get(P("there")), "kept");
    VMFileSpec made = Spec("wk");
    made.flags = VM_SPEC_TEMPORARY;
    const VMFileSpec missing = Spec("missing");
    EXPECT_EQ(T().CreatePrivate(&made, &missing), VME_NOTFOUND);
    EXPECT_EQ(made.fileId, 0u);
    // Counts the folder's entries: src-0640, src-0444 and there. A fourth would be a file left by
    // one of the two refused calls.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              3) << "nothing made";
}

// The file that takes another's place gets, before it takes the name, that file's permission
// bits and group; a name that no file had makes it a new document.
TEST_F(Files, ReplaceFileGivesTheModeAndGroupOfTheFileReplaced) {
    const gid_t other = OtherGroup();
    for (mode_t mask : kUmasks) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        ScopedUmask scoped(mask);
        struct Case {
            const char* what;
            // Signed, because mode_t is unsigned on Linux and could not hold -1 as a value below
            // zero.
            int mode;  // of the file replaced; -1: none
            bool group;
            mode_t after;
        };
        // The mode of a replaced file is carried over exactly, without the umask: 0640 stays 0640
        // even under 077. The umask counts for the last row alone, where a new document is made.
        const Case cases[] = {
            {"a private file", 0600, false, 0600},
            {"a file its group may read, of another group", 0640, true, 0640},
            {"a file others may read and its group not", 0604, false, 0604},
            {"a file only its owner may read", 0400, false, 0400},
            {"no file", -1, false, 0666 & ~mask},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.group && other == static_cast<gid_t>(-1)) continue;  // one group, not root
            const VMFileSpec target = Spec("doc");
            if (c.mode >= 0) {
                Put(P("doc"), "old");
                ASSERT_EQ(chmod(P("doc").c_str(), static_cast<mode_t>(c.mode)), 0);
                if (c.group) {
                    // A user id of -1 leaves the owner as it is, so just the group changes.
                    ASSERT_EQ(chown(P("doc").c_str(), static_cast<uid_t>(-1), other), 0);
                }
            }
            const gid_t group = c.group ? other : getegid();
            // The name given here does not matter: CreateBeside writes the path it makes, next to
            // the target, into the spec.
            VMFileSpec work = Spec("any");
            ASSERT_EQ(T().CreateBeside(&work, &target), VME_OK);
            ASSERT_EQ(T().SetLength(&work, 3), VME_OK);
            ASSERT_EQ(T().Write(&work, 0, 3, "new"), VME_OK);
            // While the content is being written the file has no rights for group or others,
            // whatever the target allows; ReplaceFile widens them.
            EXPECT_EQ(ModeOf(VMSpecPath(&work)), 0600 & ~mask) << "private while it is written";
            ASSERT_EQ(T().ReplaceFile(&work, &target), VME_OK);
            EXPECT_EQ(ModeOf(P("doc")), c.after);
            EXPECT_EQ(GroupOf(P("doc")), group);
            EXPECT_EQ(Get(P("doc")), "new");
            // Removes the new document too, so the row for "no file" and the first row under the
            // next umask start without one.
            T().CloseDelete(&work);
        }
    }
}

// A target that is a symbolic link is followed to the file at the end of its chain: the file
// that is to take its place is made beside that file, the rename replaces it, and every link
// stays a link with its text.
TEST_F(Files, ASymbolicLinkTargetIsFollowedAndStaysALink) {
    ASSERT_EQ(mkdir(P("real").c_str(), 0755), 0);
    Put(P("real/doc"), "old");
    ASSERT_EQ(chmod(P("real/doc").c_str(), 0640), 0);
    ASSERT_EQ(symlink(P("real/doc").c_str(), P("absolute").c_str()), 0);
    // A relative link text is read from the folder the link is in, not from the process's current
    // folder, so the table has to join the two itself.
    ASSERT_EQ(symlink("real/doc", P("relative").c_str()), 0);
    ASSERT_EQ(symlink("relative", P("chain").c_str()), 0);
    // Names a file that does not exist yet. The link is still followed, and the document is made
    // new at its end.
    ASSERT_EQ(symlink("real/new", P("dangling").c_str()), 0);
    struct Case {
        const char* link;
        const char* file;  // what the chain ends at, in the folder
        mode_t after;
    };
    // The first three links end at one file, so its 0640 has to be handed on from each replacement
    // to the next. The file made new gets 0666 less the umask, 0644.
    const Case cases[] = {
        {"absolute", "real/doc", 0640},
        {"relative", "real/doc", 0640},
        {"chain", "real/doc", 0640},
        {"dangling", "real/new", 0666 & ~022},
    };
    ScopedUmask scoped(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const VMFileSpec target = Spec(c.link);
        VMFileSpec work = Spec("any");
        ASSERT_EQ(T().CreateBeside(&work, &target), VME_OK);
        const std::string temp = VMSpecPath(&work);
        // The temporary path starts with the path of the file at the end of the chain, so it lies
        // in that file's folder and not in the link's. A rename works within one file system only.
        EXPECT_EQ(temp.compare(0, P(c.file).size(), P(c.file)), 0) << temp << ": beside the file";
        ASSERT_EQ(T().SetLength(&work, 1), VME_OK);
        // Writes the first letter of the link's name, a different one in each case, so the content
        // shows that this round's file took the place.
        ASSERT_EQ(T().Write(&work, 0, 1, c.link), VME_OK);
        ASSERT_EQ(T().ReplaceFile(&work, &target), VME_OK);
        EXPECT_STREQ(VMSpecPath(&work), P(c.file).c_str());
        EXPECT_EQ(work.flags & VM_SPEC_TEMPORARY, 0);
        EXPECT_TRUE(std::filesystem::is_symlink(P(c.link)));
        EXPECT_EQ(Get(P(c.file)), std::string(1, c.link[0]));
        EXPECT_EQ(ModeOf(P(c.file)), c.after);
        T().Close(&work);
    }
    // The text of the links is as it was made; a rename over a link would have put a regular file
    // there.
    EXPECT_EQ(std::filesystem::read_symlink(P("chain")), "relative");
    EXPECT_EQ(std::filesystem::read_symlink(P("dangling")), "real/new");

    // A loop of links names no file: nothing is made, nothing replaced.
    ASSERT_EQ(symlink("loop-b", P("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", P("loop-b").c_str()), 0);
    const VMFileSpec loop = Spec("loop-a");
    VMFileSpec work = Spec("any");
    // Any status but OK will do. What matters is that the spec stays closed and no file is made
    // for a target that cannot be found.
    EXPECT_NE(T().CreateBeside(&work, &loop), VME_OK);
    EXPECT_EQ(work.fileId, 0u);
    // CreateBeside made nothing to work with, so a plain temporary file is used to try ReplaceFile
    // on the loop.
    work = Spec("~wk");
    work.flags = VM_SPEC_TEMPORARY;
    ASSERT_EQ(T().Create(&work), VME_OK);
    EXPECT_NE(T().ReplaceFile(&work, &loop), VME_OK);
    EXPECT_NE(work.flags & VM_SPEC_TEMPORARY, 0) << "not renamed";
    EXPECT_TRUE(std::filesystem::is_symlink(P("loop-a")));
    T().CloseDelete(&work);
}

// A process that may not give the new file the old one's group leaves it the process's group,
// with no right for that group that others lack. Only root can set this up (a file of a group
// a user is not in, in a folder the user may write), so a child process that root starts
// becomes such a user.
TEST_F(Files, AGroupThatCannotBeGivenGetsNoMoreThanOthers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of a group the user lacks";
    constexpr uid_t kUser = 65534;
    constexpr gid_t kUserGroup = 65534;
    // Picks a group other than the one the child will have, also when root itself runs with group
    // 65534.
    const gid_t fileGroup = getegid() == kUserGroup ? 1 : getegid();
    // mkdtemp makes the folder for its owner alone, so the child could not create or rename
    // anything in it.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    Put(P("doc"), "old");
    ASSERT_EQ(chown(P("doc").c_str(), kUser, fileGroup), 0);
    // The group may write and others may just read; that difference is what must not pass to the
    // child's own group.
    ASSERT_EQ(chmod(P("doc").c_str(), 0664), 0);
    // Rights once given up cannot be taken back, so this happens in a child and the test process
    // stays root.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The groups go first, because after setuid the process no longer has the right to change
        // them. _exit leaves without running the test program's own cleanup, and its code tells
        // the parent which step failed.
        if (setgroups(0, nullptr) != 0 || setgid(kUserGroup) != 0 || setuid(kUser) != 0) _exit(2);
        umask(022);
        VMFileSpec target, work;
        if (VMMakeSpec(P("doc").c_str(), &target) != VME_OK) _exit(3);
        work = target;
        if (T().CreateBeside(&work, &target) != VME_OK) _exit(4);
        if (T().ReplaceFile(&work, &target) != VME_OK) _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(GroupOf(P("doc")), kUserGroup);
    // The old mode 0664 has 6 for the group and 4 for others. With another group in place the
    // group keeps what both have, 4, which gives 0644.
    EXPECT_EQ(ModeOf(P("doc")), 0644u) << "the group reads as others do, and writes not";
}

// Every open is a lock owner of its own, in one process as in two; the ranges cover no data.
TEST_F(Files, LockRangesConflictBetweenOpensAndGoWithTheClose) {
    VMFileSpec a = Spec("doc");
    ASSERT_EQ(T().Create(&a), VME_OK);
    ASSERT_EQ(T().SetLength(&a, 16), VME_OK);
    // The same path opened a second time gets an entry of its own, and so counts as another lock
    // owner.
    VMFileSpec b = Spec("doc");
    ASSERT_EQ(T().Open(&b, 1), VME_OK);
    VMFileSpec ro = Spec("doc");
    ASSERT_EQ(T().Open(&ro, 0), VME_OK);
    VMFileSpec copyOfA = a;  // a copy of a spec shares its open, and so its locks

    const struct {
        uint32_t first, second;
        uint16_t want;
    } cases[] = {
        {VM_LOCK_EXCLUSIVE, VM_LOCK_EXCLUSIVE, VME_INUSE},
        {VM_LOCK_EXCLUSIVE, VM_LOCK_SHARED, VME_INUSE},
        {VM_LOCK_SHARED, VM_LOCK_EXCLUSIVE, VME_INUSE},
        {VM_LOCK_SHARED, VM_LOCK_SHARED, VME_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.second));
        ASSERT_EQ(T().LockRange(&a, VM_RANGE_WRITER, c.first), VME_OK);
        EXPECT_EQ(T().LockRange(&b, VM_RANGE_WRITER, c.second), c.want);
        EXPECT_EQ(T().LockRange(&b, VM_RANGE_STATE, c.second), VME_OK) << "ranges are apart";
        // A lock asked for through the copy changes the one a holds instead of meeting it, so even
        // exclusive after shared is granted.
        EXPECT_EQ(T().LockRange(&copyOfA, VM_RANGE_WRITER, c.second), VME_OK) << "same open";
        // One release is enough for a and its copy, which hold a single lock between them.
        ASSERT_EQ(T().LockRange(&a, VM_RANGE_WRITER, VM_LOCK_NONE), VME_OK);
        // In the refused cases b holds nothing here; releasing a lock that is not held must
        // succeed as well.
        ASSERT_EQ(T().LockRange(&b, VM_RANGE_WRITER, VM_LOCK_NONE), VME_OK);
        ASSERT_EQ(T().LockRange(&b, VM_RANGE_STATE, VM_LOCK_NONE), VME_OK);
    }
    // Locks never stop reads or writes of the data.
    ASSERT_EQ(T().LockRange(&a, VM_RANGE_WRITER, VM_LOCK_EXCLUSIVE), VME_OK);
    // The exclusive lock held by a does not stop b's write: it binds those who ask for a lock and
    // nobody else.
    EXPECT_EQ(T().Write(&b, 0, 4, "abcd"), VME_OK);
    char back[4];
    EXPECT_EQ(T().Read(&ro, 0, 4, back), VME_OK);
    EXPECT_EQ(T().LockRange(&ro, VM_RANGE_STATE, VM_LOCK_EXCLUSIVE), VME_ACCESS)
        << "an exclusive lock needs the file open for writing";
    // Without VM_LOCK_WAIT a conflict is reported at once. The refusal comes from the exclusive
    // lock that a still holds on this range.
    EXPECT_EQ(T().LockRange(&ro, VM_RANGE_WRITER, VM_LOCK_SHARED), VME_INUSE);

    // A waiting lock is granted once the holder closes its file.
    ASSERT_EQ(T().LockRange(&a, VM_RANGE_STATE, VM_LOCK_EXCLUSIVE), VME_OK);
    // The pause makes it likely that the main thread is already waiting when a is closed. If it is
    // not, the lock is free by then or soon after, so the result is the same.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        T().Close(&a);
    });
    EXPECT_EQ(T().LockRange(&ro, VM_RANGE_STATE, VM_LOCK_SHARED | VM_LOCK_WAIT), VME_OK);
    // The thread works on a by reference, so it has to be finished before a is used again below.
    closer.join();
    // Closing a gave up both of its ranges, so b can now take the one it was refused before.
    EXPECT_EQ(T().LockRange(&b, VM_RANGE_WRITER, VM_LOCK_EXCLUSIVE), VME_OK);
    EXPECT_EQ(T().LockRange(&a, VM_RANGE_WRITER, VM_LOCK_SHARED), VME_NOTOPEN);
    EXPECT_EQ(T().LockRange(&b, 2, VM_LOCK_SHARED), VME_FAILED) << "no such range";
    T().Close(&b);
    T().Close(&ro);
}

// The process's file-size limit is reported as a full disk, not as a range error.
TEST_F(Files, FileSizeLimitIsAFullDisk) {
    const std::string path = P("big");
    // The lowered limit would hold for the rest of the test program, and a process without special
    // rights cannot raise its hard limit again. A child takes it along when it ends.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going over the limit sends SIGXFSZ, which ends the process by default. With the signal
        // ignored, the system call fails instead and the table can report it.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
        VMFileSpec s;
        if (VMMakeSpec(path.c_str(), &s) != VME_OK || T().Create(&s) != VME_OK) _exit(3);
        // Exactly the limit is still allowed, which shows that the failure at 8192 comes from the
        // limit and not from setting a length as such.
        if (T().SetLength(&s, 4096) != VME_OK) _exit(4);
        _exit(T().SetLength(&s, 8192) == VME_DISKFULL ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Codes 2 to 5 tell which step in the child failed; assertions made there would not reach this
    // process.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Files, SameFileComparesTheFilesNotThePaths) {
    Put(P("one"), "1");
    Put(P("two"), "2");
    // A hard link is a second name for the same file, so paths that differ must compare as the
    // same.
    ASSERT_EQ(link(P("one").c_str(), P("alias").c_str()), 0);
    // "./one" gives another text for the same path, which a comparison of strings would take for a
    // different file.
    VMFileSpec one = Spec("one"), two = Spec("two"), alias = Spec("alias"), dotted = Spec("./one"),
               missing = Spec("missing");
    VMFileSpec oneOpen = one;
    ASSERT_EQ(T().Open(&oneOpen, 0), VME_OK);
    struct Case {
        const VMFileSpec* a;
        const VMFileSpec* b;
        bool same;
    };
    // A missing file is not the same as anything, not even itself, because there is no file to
    // compare. The pairs with oneOpen mix an open spec with a closed one.
    const Case cases[] = {{&one, &one, true},      {&one, &alias, true},
                          {&one, &dotted, true},   {&oneOpen, &alias, true},
                          {&one, &two, false},     {&oneOpen, &two, false},
                          {&one, &missing, false}, {&missing, &missing, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a->path) + " vs " + c.b->path);
        EXPECT_EQ(T().SameFile(c.a, c.b) != 0, c.same);
    }
    T().Close(&oneOpen);
}

TEST_F(Files, FileTimeRoundTripsOnClosedAndOpenSpecs) {
    Put(P("t"), "x");
    VMFileSpec s = Spec("t");
    // The values run from just above zero to near the top of a signed 32-bit number, so a cut or
    // sign change on the way would show.
    for (uint32_t stamp : {1000000000u, 1u, 0x7FFFFFF0u}) {
        // SetFileTime returns nothing, so reading the stamp back is the check that it worked.
        T().SetFileTime(&s, stamp);
        uint32_t got = 0;
        ASSERT_EQ(T().GetFileTime(&s, &got), VME_OK);
        EXPECT_EQ(got, stamp);
    }
    // Opened for reading, which is still enough for the time to be set.
    ASSERT_EQ(T().Open(&s, 0), VME_OK);
    T().SetFileTime(&s, 123456789u);
    uint32_t got = 0;
    EXPECT_EQ(T().GetFileTime(&s, &got), VME_OK);
    EXPECT_EQ(got, 123456789u);
    T().Close(&s);

    VMFileSpec missing = Spec("missing");
    EXPECT_EQ(T().GetFileTime(&missing, &got), VME_NOTFOUND);
    T().SetFileTime(&missing, 5);  // not reported, and creates nothing
    EXPECT_EQ(access(P("missing").c_str(), F_OK), -1);
}

// Eight threads create, fill, read back and delete their own files at the same time, so the
// table's list of open files is changed from all of them at once. An id given to two threads would
// mix up their data.
TEST_F(Files, SessionsOnSeveralThreadsKeepTheirFilesApart) {
    constexpr int kThreads = 8, kRounds = 50;
    std::vector<std::thread> threads;
    // Sized before the threads start, with one counter for each. A thread writes to its own
    // element alone, and the main thread reads them after the joins, so no lock is needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the rest is taken by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                VMFileSpec s;
                std::string path = P("th" + std::to_string(t));
                // VME_OK is zero, so a status can be used as a condition. After a failed Create
                // there is nothing to close, and the round is left.
                if (VMMakeSpec(path.c_str(), &s) || T().Create(&s)) {
                    ++failures[t];
                    continue;
                }
                // The value is different for each thread and round, as r stays below 1000: thread
                // 3 in round 7 writes 3007. Reading another thread's file would be noticed.
                uint32_t v = static_cast<uint32_t>(t * 1000 + r), back = 0;
                if (T().SetLength(&s, 4) || T().Write(&s, 0, 4, &v) || T().Read(&s, 0, 4, &back) ||
                    back != v)
                    ++failures[t];
                // Deleting in each round makes ids and entries come and go quickly, so the threads
                // meet in the table far more often than with one file each.
                T().CloseDelete(&s);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
}

}  // namespace
