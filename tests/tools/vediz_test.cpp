// The vediz tool, run as a user runs it, on files made by the library: what each subcommand
// prints, its exit code, and that only load changes a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/documents.h"

namespace {

using vt::Bytes;
using vt::Document;

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class Tool : public ::testing::Test {
protected:
    vt::TempDir dir;
    vt::TempDir scratch;  // TMPDIR of the tool: where its working copies go

    // Runs vediz with the arguments (a shell word list) and the given standard input.
    Result Run(const std::string& args, const std::string& in = "") {
        return Shell("'" VEDIZ_TOOL "' " + args, in);
    }

    // Runs a shell command with the given standard input.
    Result Shell(const std::string& command, const std::string& in = "") {
        const std::string inPath = scratch.File("in"), outPath = scratch.File("out"),
                          errPath = scratch.File("err");
        std::ofstream(inPath, std::ios::binary) << in;
        const std::string cmd = "export TMPDIR='" + scratch.path() + "'; " + command + " <'" +
                                inPath + "' >'" + outPath + "' 2>'" + errPath + "'";
        const int status = std::system(cmd.c_str());
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Slurp(outPath);
        r.err = Slurp(errPath);
        for (const auto& e : std::filesystem::directory_iterator(scratch.path()))
            EXPECT_EQ(e.path().filename().string().rfind("vediz-work-", 0), std::string::npos)
                << "a working copy was left behind: " << e.path();
        return r;
    }

    // A closed file: table 0 of 100 plain records, table 1 of 3 records with RIDs, table 2 empty
    // (plain); saved, then committed with 20 more records in table 0.
    std::string MakeFile() {
        Document d(dir);
        d.Append(d.MakeTable(Document::kPlain), 100, 7);
        d.Append(d.MakeTable(Document::kRids), 3);
        d.MakeTable(Document::kPlain);
        d.Save();
        d.Append(0, 20, 9);
        d.Commit();
        d.Close();
        return d.path;
    }

    // Every table of a state, dumped raw: what a copy of that state must hold.
    std::string Tables(const std::string& f, const char* state, int tables) {
        std::string all;
        for (int tid = 0; tid < tables; ++tid)
            all += "table " + std::to_string(tid) + ":" +
                   Run("dump --raw --state " + std::string(state) + " " + f + " " +
                       std::to_string(tid)).out;
        return all;
    }

    static Bytes PlainRecords(uint32_t from, uint32_t n, uint8_t seed) {
        Bytes b;
        for (uint32_t i = 0; i < n; ++i) {
            const Bytes r = Document::PlainRecord(from + i, seed);
            b.insert(b.end(), r.begin(), r.end());
        }
        return b;
    }
};

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(Tool, EverySubcommandHasHelpAndUsageErrorsGiveTwo) {
    for (const char* sub : {"", "info", "check", "dump", "load", "compact", "recover"}) {
        const Result r = Run(std::string(sub) + " --help");
        EXPECT_EQ(r.code, 0) << sub;
        EXPECT_NE(r.out.find(std::string("Usage: vediz") + (*sub ? " " : "") + sub),
                  std::string::npos) << r.out;
    }
    const std::string f = MakeFile();
    for (const std::string& args :
         {std::string(""), std::string("frobnicate"), std::string("check"),
          "check --state elsewhere " + f, "dump " + f + " notatid", "dump --hex --raw " + f + " 0",
          "dump " + f + " 70000", "info " + f + " extra", "recover " + f,
          "recover --state working " + f + " " + dir.File("x")}) {
        EXPECT_EQ(Run(args).code, 2) << args;
    }
}

// A pipe once made every subcommand wait for a writer; a folder or a pipe is refused at once.
TEST_F(Tool, APipeOrAFolderIsRefusedWithoutWaiting) {
    const std::string pipe = dir.File("pipe"), folder = dir.File("folder");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    std::filesystem::create_directory(folder);
    for (const std::string& f : {pipe, folder}) {
        for (const std::string& args :
             {"info " + f, "check " + f, "dump " + f + " 0", "load " + f + " 0", "compact " + f,
              "recover " + f + " " + dir.File("out")}) {
            const Result r = Shell("timeout 10 '" VEDIZ_TOOL "' " + args);
            EXPECT_EQ(r.code, 2) << args << ": " << r.err;
        }
    }
    EXPECT_NE(Run("info " + folder).err.find("directory"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
}

TEST_F(Tool, InfoShowsHeaderStatesAndTables) {
    const std::string f = MakeFile();
    const Result r = Run("info " + f);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* want :
         {"states        saved, committed, working", "application   file type 0x4142",
          "flags         closed", "saved state: 3 tables in 16 slots, 103 records",
          "committed state: 3 tables in 16 slots, 123 records", "RIDs", "live"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
}

TEST_F(Tool, CheckReportsProblemsWithOffsetsAndReadsOnly) {
    const std::string f = MakeFile();
    const Bytes before = vt::ReadFile(f);
    Result r = Run("check " + f);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(": ok"), std::string::npos);
    EXPECT_EQ(Run("check --state committed " + f).code, 0);
    EXPECT_EQ(vt::ReadFile(f), before);

    Bytes bad = before;
    vt::Put32(bad, 22, static_cast<uint32_t>(bad.size()) + 4096);  // the used end
    const std::string damaged = dir.File("damaged");
    vt::WriteFile(damaged, bad);
    r = Run("check " + damaged);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("offset 22: header: "), std::string::npos) << r.out;
    EXPECT_EQ(vt::ReadFile(damaged), bad);

    EXPECT_EQ(Run("check " + dir.File("missing")).code, 2);
    vt::WriteFile(damaged, Bytes(100, 0));
    EXPECT_EQ(Run("check " + damaged).code, 1);

    // A file saved once and never committed holds no committed state to check.
    Document d(dir);
    d.MakeTable(Document::kPlain);
    d.Save();
    d.Close();
    r = Run("check --state committed " + d.path);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("no committed state"), std::string::npos) << r.err;
}

TEST_F(Tool, DumpWritesRecordsOfEitherStateAndChangesNothing) {
    const std::string f = MakeFile();
    const Bytes before = vt::ReadFile(f);

    Result r = Run("dump --raw " + f + " 0");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, AsString(PlainRecords(0, 100, 7)));
    r = Run("dump --raw --state committed " + f + " 0");
    EXPECT_EQ(r.out, AsString(PlainRecords(0, 100, 7)) + AsString(PlainRecords(100, 20, 9)));

    r = Run("dump " + f + " 0 --from 5 --count 2");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "5: 2a2b2c2d 2e2f3031 32333435 36373839\n6: 31323334 35363738 393a3b3c 3d3e3f40\n");
    r = Run("dump " + f + " 1");  // RIDs in the last four bytes
    EXPECT_EQ(r.out, "0: 00000000 00000000 01000000\n1: 00000000 00000000 02000000\n"
                     "2: 00000000 00000000 03000000\n");
    EXPECT_EQ(Run("dump " + f + " 2").out, "");

    EXPECT_EQ(Run("dump " + f + " 9").code, 2);  // no such table
    EXPECT_EQ(Run("dump " + f + " 0 --from 101").code, 2);
    EXPECT_EQ(Run("dump " + f + " 0 --from 99 --count 2").code, 2);
    EXPECT_EQ(vt::ReadFile(f), before);
}

TEST_F(Tool, LoadPutsDumpedRecordsBackIn) {
    const std::string f = MakeFile();
    // Raw: table 0's saved records appended to the empty table 2.
    const std::string raw = Run("dump --raw " + f + " 0").out;
    Result r = Run("load " + f + " 2", raw);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Run("dump --raw " + f + " 2").out, raw);

    // Hex lines, replacing what the table held.
    const std::string hex = Run("dump " + f + " 0 --from 10 --count 3").out;
    r = Run("load --hex --replace " + f + " 2", hex);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Run("dump --raw " + f + " 2").out, AsString(PlainRecords(10, 3, 7)));

    // Records of a class with RIDs keep their bytes and get new RIDs.
    r = Run("load --hex " + f + " 1", "0: 41424344 45464748 09000000\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Run("dump " + f + " 1 --from 3").out, "3: 41424344 45464748 04000000\n");

    // The load was saved: the file opens normally and checks clean.
    EXPECT_EQ(Run("check " + f).code, 0);
    EXPECT_NE(Run("info " + f).out.find("flags         closed"), std::string::npos);
}

TEST_F(Tool, LoadChangesNothingUnlessEverythingLoads) {
    const std::string f = MakeFile();
    const Bytes before = vt::ReadFile(f);
    struct Case {
        std::string args;
        std::string input;
        int code;
    };
    const Case cases[] = {
        {"load " + f + " 2", std::string(17, 'x'), 2},           // not whole records
        {"load --hex " + f + " 2", "0: 0102\n", 2},             // a record too short
        {"load --hex " + f + " 2", "0: 01zz\n", 2},             // not hex
        {"load " + f + " 9", std::string(16, 'x'), 2},          // no such table
        {"load " + dir.File("missing") + " 0", "", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.args, c.input).code, c.code) << c.args;
        EXPECT_EQ(vt::ReadFile(f), before) << c.args;
    }

    // A damaged file is refused before it is opened.
    Bytes bad = before;
    vt::Put16(bad, 90, 0xFFFF);  // no root table, yet tables
    vt::WriteFile(f, bad);
    EXPECT_EQ(Run("load " + f + " 2", std::string(16, 'x')).code, 1);
    EXPECT_EQ(vt::ReadFile(f), bad);

    // So is a file whose session ended without close.
    Document d(dir);
    d.Append(d.MakeTable(Document::kPlain), 4);
    d.Save();
    const Bytes crashed = d.OnDisk();
    const std::string left = dir.File("crashed");
    vt::WriteFile(left, crashed);
    const Result r = Run("load " + left + " 0", std::string(16, 'x'));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("without close"), std::string::npos) << r.err;
    EXPECT_EQ(vt::ReadFile(left), crashed);
}

TEST_F(Tool, CompactPacksTheSavedState) {
    const std::string f = MakeFile();
    // Free space: records deleted and saved again.
    {
        Document d(dir);
        d.path = f;
        d.Reopen();
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(d.s, 0, 1, &l), FSE_OK);
        ASSERT_EQ(FSIRecOps(l, FS_OP_DELETE, 10, 60, nullptr, 0), FSE_OK);
        FSCheckIn(l);
        d.Save();
        d.Close();
    }
    const Bytes before = vt::ReadFile(f);
    const std::string records = Tables(f, "saved", 3);

    const std::string out = dir.File("packed");
    Result r = Run("compact " + f + " " + out);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no bar off a terminal
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(vt::ReadFile(f), before);
    EXPECT_LT(vt::ReadFile(out).size(), before.size());
    EXPECT_EQ(Tables(out, "saved", 3), records);
    EXPECT_EQ(Run("check " + out).code, 0);
    r = Run("info " + out);
    EXPECT_NE(r.out.find("free map      0 entries"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("size          " + std::to_string(vt::ReadFile(out).size()) + " bytes, " +
                         std::to_string(vt::ReadFile(out).size()) + " live"),
              std::string::npos) << r.out;

    // An existing OUT is never overwritten.
    EXPECT_EQ(Run("compact " + f + " " + out).code, 2);

    // In place: the file itself is replaced by the packed copy.
    r = Run("compact " + f);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(vt::ReadFile(f).size(), vt::ReadFile(out).size());
    EXPECT_EQ(Tables(f, "saved", 3), records);
    EXPECT_EQ(Run("check " + f).code, 0);
}

TEST_F(Tool, CompactShowsAProgressBarOnATerminal) {
    const std::string f = MakeFile();
    // script(1) gives the tool a terminal for its output.
    const Result r = Shell("script -qec \"'" VEDIZ_TOOL "' compact " + f + " " +
                           dir.File("packed") + "\" /dev/null");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("] 100%"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("compacted into"), std::string::npos) << r.out;
}

TEST_F(Tool, RecoverCopiesAStoredStateOfAnUnclosedFile) {
    Document d(dir);
    d.Append(d.MakeTable(Document::kPlain), 50, 3);
    d.Append(d.MakeTable(Document::kRids), 5);
    d.Save();
    d.Append(0, 30, 4);
    d.Commit();
    d.Append(0, 30, 5);  // lost with the session
    const std::string crashed = dir.File("crashed");
    vt::WriteFile(crashed, d.OnDisk());
    const Bytes before = vt::ReadFile(crashed);

    EXPECT_EQ(Run("compact " + crashed).code, 2);  // compact wants a closed file

    const std::string out = dir.File("recovered");
    Result r = Run("recover " + crashed + " " + out);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("committed state recovered"), std::string::npos) << r.out;
    EXPECT_EQ(Tables(out, "saved", 2), Tables(crashed, "committed", 2));
    EXPECT_EQ(Run("dump --raw " + out + " 0").out,
              AsString(PlainRecords(0, 50, 3)) + AsString(PlainRecords(50, 30, 4)));
    EXPECT_EQ(Run("check " + out).code, 0);
    EXPECT_NE(Run("info " + out).out.find("flags         closed"), std::string::npos);

    const std::string saved = dir.File("saved");
    ASSERT_EQ(Run("recover --state saved " + crashed + " " + saved).code, 0);
    EXPECT_EQ(Run("dump --raw " + saved + " 0").out, AsString(PlainRecords(0, 50, 3)));

    EXPECT_EQ(Run("recover " + crashed + " " + out).code, 2);  // OUT exists
    EXPECT_EQ(vt::ReadFile(crashed), before);

    // A damaged state is not copied.
    Bytes bad = before;
    bad[vt::Get32(bad, 54 + 4) + 16 + 11] = 200;  // table 1's class, in the committed state
    vt::WriteFile(crashed, bad);
    EXPECT_EQ(Run("recover " + crashed + " " + dir.File("bad")).code, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("bad")));
    EXPECT_EQ(Run("recover --state saved " + crashed + " " + dir.File("good")).code, 0);
}

}  // namespace
