// The vediz tool, run as a user runs it, on files made by the library: what each subcommand
// prints, its exit code, and that only load changes a file.
#include <gtest/gtest.h>
#include <sys/wait.h>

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
        const std::string inPath = scratch.File("in"), outPath = scratch.File("out"),
                          errPath = scratch.File("err");
        std::ofstream(inPath, std::ios::binary) << in;
        const std::string cmd = "TMPDIR='" + scratch.path() + "' '" VEDIZ_TOOL "' " + args +
                                " <'" + inPath + "' >'" + outPath + "' 2>'" + errPath + "'";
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
    for (const char* sub : {"", "info", "check", "dump", "load"}) {
        const Result r = Run(std::string(sub) + " --help");
        EXPECT_EQ(r.code, 0) << sub;
        EXPECT_NE(r.out.find(std::string("Usage: vediz") + (*sub ? " " : "") + sub),
                  std::string::npos) << r.out;
    }
    const std::string f = MakeFile();
    for (const std::string& args :
         {std::string(""), std::string("frobnicate"), std::string("check"),
          "check --state elsewhere " + f, "dump " + f + " notatid", "dump --hex --raw " + f + " 0",
          "dump " + f + " 70000", "info " + f + " extra"}) {
        EXPECT_EQ(Run(args).code, 2) << args;
    }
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

}  // namespace
