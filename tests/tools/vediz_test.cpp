// The vediz tool, run as a user runs it, on files made by the library: what each subcommand
// prints, its exit code, and that only load changes a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

    r = Run("dump --hex " + f + " 0 --from 5 --count 2");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "5: 2a2b2c2d 2e2f3031 32333435 36373839\n6: 31323334 35363738 393a3b3c 3d3e3f40\n");
    r = Run("dump --hex " + f + " 1");  // RIDs in the last four bytes
    EXPECT_EQ(r.out, "0: 00000000 00000000 01000000\n1: 00000000 00000000 02000000\n"
                     "2: 00000000 00000000 03000000\n");
    EXPECT_EQ(Run("dump --hex " + f + " 2").out, "");

    // The default form describes the document and the table.
    r = Run("dump " + f + " 1");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "VEDIZ32-DUMP=1\nformat=0x0209\nfile_type=0x4142\napp_version=0x0100\n"
              "table_slots=16\n"
              "class=4 flags=0x0000 shrink_shift=5 grow_shift=8 record_size=16 page_capacity=32 "
              "merge_threshold=8 next_rid=1\n"
              "class=5 flags=0x0001 shrink_shift=5 grow_shift=8 record_size=12 page_capacity=0 "
              "merge_threshold=0 next_rid=4\n"
              "HEADER=END\n"
              "table=1 class=5 record_size=12 page_capacity=0 rids=yes records=3\n"
              "0: 00000000 00000000 01000000\n1: 00000000 00000000 02000000\n"
              "2: 00000000 00000000 03000000\nTABLE=END\nDUMP=END\n");
    // The saved state is dumped, with a note that a newer commit exists.
    EXPECT_NE(r.err.find("vediz: note: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--state committed"), std::string::npos) << r.err;

    EXPECT_EQ(Run("dump " + f + " 9").code, 2);  // no such table
    EXPECT_EQ(Run("dump --raw " + f).code, 2);   // raw bytes of which table?
    EXPECT_EQ(vt::ReadFile(f), before);
}

TEST_F(Tool, LoadPutsDumpedRecordsBackIn) {
    const std::string f = MakeFile();
    // A dump of table 0, loaded with no flags, appended to the empty table 2 (a file with a
    // newer commit is loaded into only when it is said what becomes of the commit).
    const std::string raw = Run("dump --raw " + f + " 0").out;
    Result r = Run("load --drop-committed " + f + " 2", Run("dump " + f + " 0").out);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("100 records loaded"), std::string::npos) << r.out;
    EXPECT_EQ(Run("dump --raw " + f + " 2").out, raw);

    // Raw bytes, appended.
    r = Run("load --raw " + f + " 2", AsString(PlainRecords(0, 2, 5)));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Run("dump --raw " + f + " 2").out, raw + AsString(PlainRecords(0, 2, 5)));

    // Hex lines, replacing what the table held.
    const std::string hex = Run("dump --hex " + f + " 0 --from 10 --count 3").out;
    r = Run("load --hex --replace " + f + " 2", hex);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Run("dump --raw " + f + " 2").out, AsString(PlainRecords(10, 3, 7)));

    // Records of a class with RIDs keep their bytes and get new RIDs.
    r = Run("load --hex " + f + " 1", "0: 41424344 45464748 09000000\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Run("dump --hex " + f + " 1 --from 3").out, "3: 41424344 45464748 04000000\n");

    // The load was saved: the file opens normally and checks clean.
    EXPECT_EQ(Run("check " + f).code, 0);
    EXPECT_NE(Run("info " + f).out.find("flags         closed"), std::string::npos);
}

TEST_F(Tool, LoadChangesNothingUnlessEverythingLoads) {
    std::string f = MakeFile();
    ASSERT_EQ(Run("compact --keep-committed " + f).code, 0);  // no commit left to guard
    const Bytes before = vt::ReadFile(f);
    const std::string dump = Run("dump " + f + " 0").out;
    ASSERT_EQ(dump.substr(dump.size() - 19), "TABLE=END\nDUMP=END\n");
    const size_t firstRecord = dump.find("\n0: ") + 1;
    struct Case {
        std::string args;
        std::string input;
    };
    const Case cases[] = {
        // Empty input, in every form, even when replacing (it once emptied the table).
        {"load " + f + " 0", ""},
        {"load --replace " + f + " 0", ""},
        {"load --hex --replace " + f + " 0", ""},
        {"load --raw " + f + " 0", ""},
        // A dump that ends early: in its header, inside a table, before its end line, inside
        // a line.
        {"load " + f + " 2", dump.substr(0, 40)},
        {"load " + f + " 2", dump.substr(0, firstRecord + 10 * 45)},
        {"load " + f + " 2", dump.substr(0, dump.size() - 9)},
        {"load " + f + " 2", dump.substr(0, dump.size() - 30)},
        // Bad lines: a record out of order, a bad digit, a count that disagrees.
        {"load " + f + " 2", std::string(dump).replace(firstRecord, 2, "7:")},
        {"load " + f + " 2", std::string(dump).replace(firstRecord + 3, 1, "z")},
        {"load " + f + " 2", std::string(dump).replace(dump.find("records=120"), 11, "records=99")},
        // Bare hex lines of a dump's table read as a dump, and a dump read as hex lines (once
        // loaded as the ASCII of its text).
        {"load " + f + " 2", Run("dump --hex " + f + " 0").out},
        {"load --hex " + f + " 2", dump},
        {"load --raw " + f + " 2", dump},
        // Another table's records: other sizes.
        {"load " + f + " 2", Run("dump " + f + " 1").out},
        {"load " + f + " 2", std::string(17, 'x')},
        {"load --raw " + f + " 2", std::string(17, 'x')},
        {"load --hex " + f + " 2", "0: 0102\n"},
        {"load --hex " + f + " 2", "0: 01zz\n"},
        {"load " + f + " 9", dump},  // no such table
        {"load " + dir.File("missing") + " 0", dump},
        {"load " + f, dump},  // a whole load makes a new document, never over an old one
    };
    for (const Case& c : cases) {
        const Result r = Run(c.args, c.input);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << c.input.substr(0, 200);
        EXPECT_EQ(r.err.rfind("vediz: ", 0), 0u) << r.err;
        EXPECT_EQ(vt::ReadFile(f), before) << c.args << "\n" << c.input.substr(0, 200);
    }

    // Asked for by name, empty input empties a table.
    Result r = Run("load --replace --allow-empty " + f + " 0", "");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Run("dump --raw " + f + " 0").out, "");

    // With standard input on a terminal, load refuses at once instead of waiting.
    r = Shell("timeout 10 script -qec \"'" VEDIZ_TOOL "' load " + f + " 2\" /dev/null");
    EXPECT_NE(r.out.find("standard input is a terminal"), std::string::npos) << r.out;
    EXPECT_EQ(Run("dump --raw " + f + " 2").out, "");
}

TEST_F(Tool, LoadIntoACorruptOrUnclosedFileChangesNothing) {
    const std::string f = MakeFile();
    const Bytes before = vt::ReadFile(f);
    // A damaged file is refused before it is opened.
    Bytes bad = before;
    vt::Put16(bad, 90, 0xFFFF);  // no root table, yet tables
    vt::WriteFile(f, bad);
    EXPECT_EQ(Run("load --raw --drop-committed " + f + " 2", std::string(16, 'x')).code, 1);
    EXPECT_EQ(vt::ReadFile(f), bad);

    // So is a file whose session ended without close.
    Document d(dir);
    d.Append(d.MakeTable(Document::kPlain), 4);
    d.Save();
    const Bytes crashed = d.OnDisk();
    const std::string left = dir.File("crashed");
    vt::WriteFile(left, crashed);
    const Result r = Run("load --raw " + left + " 0", std::string(16, 'x'));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("without close"), std::string::npos) << r.err;
    EXPECT_EQ(vt::ReadFile(left), crashed);
}

TEST_F(Tool, CompactPacksTheSavedState) {
    const std::string f = MakeFile();
    ASSERT_EQ(Run("compact --drop-committed " + f).code, 0);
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
    EXPECT_NE(r.out.find("compacted in place"), std::string::npos) << r.out;
    EXPECT_EQ(vt::ReadFile(f).size(), vt::ReadFile(out).size());
    EXPECT_EQ(Tables(f, "saved", 3), records);
    EXPECT_EQ(Run("check " + f).code, 0);
}

TEST_F(Tool, CompactShowsAProgressBarOnATerminal) {
    const std::string f = MakeFile();
    // script(1) gives the tool a terminal for its output.
    const Result r = Shell("script -qec \"'" VEDIZ_TOOL "' compact --drop-committed " + f + " " +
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

// ---- a whole document dumped and loaded back ----------------------------------------------

// A document of three classes (plain records, records with RIDs, and plain records of 40 bytes
// with no page capacity and a merge threshold), closed.
std::string ThreeClassDocument(const vt::TempDir& dir, const std::function<void(FSSession*)>& fill) {
    FSClassEntry classes[3] = {{0, 5, 8, 16, 32, 8, 1}, {FSC_RIDS, 5, 8, 12, 0, 0, 1},
                               {0, 4, 9, 40, 0, 4, 1}};
    FSFileParams p = vt::Params(0x5151, 0x0302);
    p.classCount = 3;
    p.classes = classes;
    p.workSpec = vt::Spec(dir.File("three-"));
    FSSession* s = nullptr;
    EXPECT_EQ(FSCreate(&p, &s), FSE_OK);
    if (!s) return "";
    const std::string path = FSFileSpec(s)->path;
    fill(s);
    FSFileClose(s, FS_CLOSE_KEEP);
    return path;
}

void AddPlain(FSSession* s, uint16_t tid, uint32_t n, uint16_t size, uint8_t seed) {
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
    Bytes b(size_t{n} * size);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    EXPECT_EQ(FSIAddPtr(l, FS_END_POS, n, 0, b.data()), FSE_OK);
    FSCheckIn(l);
}

void AddWithRids(FSSession* s, uint16_t tid, uint32_t n) {
    FSLock* l = nullptr;
    ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
    EXPECT_EQ(FSIAddLock(l, FS_END_POS, n, 0, nullptr), FSE_OK);
    FSUnlock(l);
    FSCheckIn(l);
}

TEST_F(Tool, DumpLoadDumpIsByteIdentical) {
    struct Case {
        const char* name;
        std::function<std::string()> make;
        const char* dumpArgs;
    };
    const Case cases[] = {
        {"three classes, RID tables, moved RIDs",
         [&] {
             return ThreeClassDocument(dir, [](FSSession* s) {
                 uint16_t t;
                 ASSERT_EQ(FSMakeTable(s, 4, &t), FSE_OK);
                 AddPlain(s, t, 300, 16, 1);  // index pages
                 ASSERT_EQ(FSMakeTable(s, 5, &t), FSE_OK);
                 AddWithRids(s, t, 50);
                 ASSERT_EQ(FSMakeTable(s, 6, &t), FSE_OK);
                 AddPlain(s, t, 7, 40, 3);
                 ASSERT_EQ(FSMakeTable(s, 5, &t), FSE_OK);
                 AddWithRids(s, t, 5);
                 // RIDs out of order: the first ten records of table 1 moved to its end.
                 FSLock* l = nullptr;
                 ASSERT_EQ(FSCheckOut(s, 1, 1, &l), FSE_OK);
                 ASSERT_EQ(FSIRecOps(l, FS_OP_MOVE, 0, 10, l, FS_LAST_RIX), FSE_OK);
                 FSCheckIn(l);
                 ASSERT_EQ(FSISaveCommit(s, FS_SAVE, 0), FSE_OK);
             });
         },
         ""},
        {"destroyed slots, inside and at the end",
         [&] {
             return ThreeClassDocument(dir, [](FSSession* s) {
                 for (int i = 0; i < 20; ++i) {
                     uint16_t t;
                     ASSERT_EQ(FSMakeTable(s, i % 2 ? 5 : 4, &t), FSE_OK);
                     if (i % 2) {
                         AddWithRids(s, t, 2);
                     } else {
                         AddPlain(s, t, 3, 16, 9);
                     }
                 }
                 for (uint16_t t : {2, 3, 7, 15, 16, 17, 18, 19})
                     ASSERT_EQ(FSDestroyTable(s, t), FSE_OK);
                 ASSERT_EQ(FSISaveCommit(s, FS_SAVE, 0), FSE_OK);
             });
         },
         ""},
        {"empty tables and RID counters drawn ahead",
         [&] {
             return ThreeClassDocument(dir, [](FSSession* s) {
                 uint16_t t;
                 for (uint8_t c : {4, 5, 6, 5}) ASSERT_EQ(FSMakeTable(s, c, &t), FSE_OK);
                 AddWithRids(s, 3, 1);
                 for (int i = 0; i < 70000; ++i) FSAllocRID(s, 5);  // past a draw one by one
                 for (int i = 0; i < 5; ++i) FSAllocRID(s, 6);      // a class without RIDs
                 ASSERT_EQ(FSISaveCommit(s, FS_SAVE, 0), FSE_OK);
             });
         },
         ""},
        {"RID counter drawn ahead with no record of the class",
         [&] {
             return ThreeClassDocument(dir, [](FSSession* s) {
                 uint16_t t;
                 ASSERT_EQ(FSMakeTable(s, 4, &t), FSE_OK);
                 ASSERT_EQ(FSMakeTable(s, 5, &t), FSE_OK);
                 for (int i = 0; i < 12; ++i) FSAllocRID(s, 5);
                 ASSERT_EQ(FSISaveCommit(s, FS_SAVE, 0), FSE_OK);
             });
         },
         ""},
        {"no tables", [&] {
             return ThreeClassDocument(dir, [](FSSession* s) {
                 ASSERT_EQ(FSISaveCommit(s, FS_SAVE, 0), FSE_OK);
             });
         },
         ""},
        {"committed and saved: the saved state", [&] { return MakeFile(); }, ""},
        {"committed and saved: the committed state", [&] { return MakeFile(); },
         "--state committed "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = c.make();
        ASSERT_FALSE(f.empty());
        const Bytes before = vt::ReadFile(f);
        const Result first = Run(std::string("dump ") + c.dumpArgs + f);
        ASSERT_EQ(first.code, 0) << first.err;
        const std::string copy = dir.File("copy" + std::to_string(n++) + ".vdz");
        const Result loaded = Run("load " + copy, first.out);
        ASSERT_EQ(loaded.code, 0) << loaded.err;
        const Result again = Run("dump " + copy);
        ASSERT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(again.out, first.out);
        EXPECT_EQ(Run("check " + copy).code, 0);
        EXPECT_EQ(vt::ReadFile(f), before);  // dump never writes
    }
}

TEST_F(Tool, ADumpOfOneTableLoadsIntoAnotherDocument) {
    const std::string f = MakeFile();
    Document d(dir);
    d.MakeTable(Document::kPlain);
    d.Append(d.MakeTable(Document::kRids), 1);
    d.Save();
    d.Close();
    // dump | load with no flags: the records come back, not the text of the dump.
    Result r = Run("load " + d.path + " 0", Run("dump " + f + " 0").out);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Run("dump --raw " + d.path + " 0").out, Run("dump --raw " + f + " 0").out);
    // Records of a class with RIDs get new ones in a table that already has records.
    r = Run("load " + d.path + " 1", Run("dump " + f + " 1").out);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Run("dump --hex " + d.path + " 1").out,
              "0: 00000000 00000000 01000000\n1: 00000000 00000000 02000000\n"
              "2: 00000000 00000000 03000000\n3: 00000000 00000000 04000000\n");
    EXPECT_EQ(Run("check " + d.path).code, 0);
}

TEST_F(Tool, ANewerCommitIsNeverDroppedWithoutAFlag) {
    // MakeFile: table 0 holds 100 saved records and 120 committed ones.
    struct Case {
        std::string args;  // FILE is appended, and "0" for load
        bool load;
        uint32_t saved;    // records of table 0 in the saved state afterwards
    };
    const Case cases[] = {
        {"load --keep-committed", true, 121},
        {"load --drop-committed", true, 101},
        {"compact --keep-committed", false, 120},
        {"compact --drop-committed", false, 100},
    };
    const std::string one = AsString(PlainRecords(0, 1, 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string f = MakeFile();
        const Bytes before = vt::ReadFile(f);
        const std::string plain = c.args.substr(0, c.args.find(' '));
        const std::string tail = c.load ? " 0" : "";
        Result r = Run(plain + (c.load ? " --raw " : " ") + f + tail, one);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("--keep-committed"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--drop-committed"), std::string::npos) << r.err;
        EXPECT_EQ(vt::ReadFile(f), before);

        r = Run(c.args + (c.load ? " --raw " : " ") + f + tail, one);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Run("dump --raw " + f + " 0").out.size(), c.saved * 16u);
        EXPECT_EQ(Run("check " + f).code, 0);
    }
}

TEST_F(Tool, CompactInPlaceKeepsTheFile) {
    std::string f = MakeFile();
    ASSERT_EQ(Run("compact --keep-committed " + f).code, 0);
    const std::string records = Tables(f, "saved", 3);

    // Mode, owner and group are kept.
    ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
    }
    Result r = Run("compact " + f);
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(Tables(f, "saved", 3), records);
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind(".vediz-", 0), std::string::npos) << e.path();

    // A symbolic link is followed: the target is compacted, the link stays a link.
    const std::string link = dir.File("link.vdz");
    ASSERT_EQ(::symlink(f.c_str(), link.c_str()), 0);
    r = Run("compact " + link);
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat lst;
    ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(Tables(f, "saved", 3), records);

    // A second name (hard link) would keep the old file: refused.
    const std::string second = dir.File("second.vdz");
    ASSERT_EQ(::link(f.c_str(), second.c_str()), 0);
    const Bytes before = vt::ReadFile(f);
    r = Run("compact " + f);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("hard link"), std::string::npos) << r.err;
    EXPECT_EQ(vt::ReadFile(f), before);
    ASSERT_EQ(::unlink(second.c_str()), 0);

    if (!root) GTEST_SKIP() << "the checks of another user's file need root to play that user";
    // Another user, in a folder it may write, on a read-only file of root's: refused, the file
    // unchanged; and on a file of root's it may write, refused too (it would take the file).
    ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0777), 0);
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups '" VEDIZ_TOOL "' ";
    // The other user must reach the installed tool and its libraries: a build under a private
    // folder (a fresh clone in a mktemp folder, say) leaves it nothing to run.
    if (Shell(asNobody + "--version").code != 0)
        GTEST_SKIP() << "the installed tool cannot run as another user from this folder";
    r = Shell(asNobody + "compact " + f);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(vt::ReadFile(f), before);
    // A load into it would go to a working copy and be lost with it: refused too.
    r = Shell(asNobody + "load --raw " + f + " 0", AsString(PlainRecords(0, 1, 1)));
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out.find("loaded"), std::string::npos) << r.out;
    EXPECT_EQ(vt::ReadFile(f), before);
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
    r = Shell(asNobody + "compact " + f);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.err.find("another user"), std::string::npos) << r.err;
    EXPECT_EQ(vt::ReadFile(f), before);
}

// ---- what the tool says, and how ---------------------------------------------------------

TEST_F(Tool, MessagesFollowOneConvention) {
    const std::string f = MakeFile();
    // Version.
    for (const char* v : {"--version", "-V"}) {
        const Result r = Run(v);
        EXPECT_EQ(r.code, 0) << v;
        EXPECT_EQ(r.out.rfind("vediz " VEDIZ_PROJECT_VERSION, 0), 0u) << r.out;
    }
    // Usage errors and failures: stderr, with the prefix.
    for (const std::string& args : {std::string("frobnicate"), "dump " + f + " 9",
                                    "info " + dir.File("missing")}) {
        const Result r = Run(args);
        EXPECT_EQ(r.code, 2) << args;
        EXPECT_EQ(r.err.rfind("vediz: ", 0), 0u) << args << ": " << r.err;
    }
    // A device is not a regular file, for every subcommand.
    for (const std::string& args :
         {std::string("info /dev/null"), std::string("check /dev/null"),
          std::string("dump /dev/null"), std::string("load --raw /dev/null 0"),
          std::string("compact /dev/null"), "recover /dev/null " + dir.File("out")}) {
        const Result r = Run(args, "x");
        EXPECT_EQ(r.code, 2) << args;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << args << ": " << r.err;
    }
    // One problem, or several.
    Bytes bad = vt::ReadFile(f);
    vt::Put16(bad, 90, 0xFFFF);  // no root table, yet tables
    const std::string damaged = dir.File("damaged");
    vt::WriteFile(damaged, bad);
    Result r = Run("check " + damaged);
    EXPECT_EQ(r.code, 1);
    const size_t problems = [&] {
        size_t k = 0;
        for (size_t at = 0; (at = r.out.find("offset ", at)) != std::string::npos; ++at) ++k;
        return k;
    }();
    EXPECT_NE(r.out.find(damaged + ": " + std::to_string(problems) +
                         (problems == 1 ? " problem\n" : " problems\n")),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("1 problems"), std::string::npos) << r.out;
}

TEST_F(Tool, RangesAreClampedWithANote) {
    const std::string f = MakeFile();
    struct Case {
        std::string range;
        uint32_t from, records;
    };
    const Case cases[] = {{"--from 99 --count 5", 99, 1}, {"--from 101", 100, 0},
                          {"--from 500 --count 2", 100, 0}, {"--count 1000", 0, 100}};
    for (const Case& c : cases) {
        const Result r = Run("dump --raw " + f + " 0 " + c.range);
        EXPECT_EQ(r.code, 0) << c.range << ": " << r.err;
        EXPECT_EQ(r.out, AsString(PlainRecords(c.from, c.records, 7))) << c.range;
        EXPECT_NE(r.err.find("vediz: note: table 0 holds 100 records"), std::string::npos)
            << c.range << ": " << r.err;
    }
    // A part of a table says which part it is; a new document is not made of it.
    const Result part = Run("dump " + f + " 0 --from 99 --count 5");
    EXPECT_NE(part.out.find("records=1 first=99 of=100\n99: "), std::string::npos) << part.out;
    EXPECT_EQ(Run("load " + dir.File("part.vdz"), part.out).code, 2);
    EXPECT_FALSE(std::filesystem::exists(dir.File("part.vdz")));
}

TEST_F(Tool, AClosedPipeEndsTheToolQuietly) {
    Document d(dir);
    d.Append(d.MakeTable(Document::kPlain), 150000, 1);
    d.Save();
    d.Close();
    for (const char* form : {"", "--hex 0", "--raw 0", "--json", "--csv"}) {
        const Result r = Shell("bash -c \"'" VEDIZ_TOOL "' dump " + d.path + " " + form +
                               " | head -c 100 >/dev/null; exit \\${PIPESTATUS[0]}\"");
        EXPECT_EQ(r.code, 0) << form << ": " << r.err;
        EXPECT_EQ(r.err, "") << form;
    }
}

TEST_F(Tool, JsonForScripts) {
    const std::string f = MakeFile();
    // Each subcommand's JSON is read by a JSON parser; a few values are picked out.
    const auto pick = [&](const std::string& args, const std::string& expr) {
        return Shell("('" VEDIZ_TOOL "' " + args +
                     " | python3 -c 'import json,sys; d=json.load(sys.stdin); print(" + expr +
                     ")')");
    };
    Result r = pick("info --json " + f,
                    "d[\"file_type\"], d[\"closed\"], [c[\"next_rid\"] for c in d[\"classes\"]], "
                    "[[t[\"records\"] for t in s.get(\"tables\", [])] for s in d[\"state_list\"]]");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "16706 True [1, 4] [[100, 3, 0], [120, 3, 0], []]\n");
    r = pick("check --json " + f, "d[\"ok\"], d[\"problem_count\"], len(d[\"states\"])");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "True 0 3\n");
    r = pick("dump --json " + f, "len(d[\"records\"]), d[\"records\"][101]");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "103 {'table': 1, 'rix': 1, 'rid': 2, 'hex': '000000000000000002000000'}\n");

    Bytes bad = vt::ReadFile(f);
    vt::Put32(bad, 22, static_cast<uint32_t>(bad.size()) + 4096);
    vt::WriteFile(dir.File("damaged"), bad);
    r = pick("check --json " + dir.File("damaged"),
             "d[\"ok\"], d[\"problem_count\"] == len(d[\"problems\"]) > 0, d[\"problems\"][0][\"offset\"]");
    EXPECT_EQ(r.out, "False True 22\n") << r.err;

    r = Run("dump --csv " + f + " 1");
    EXPECT_EQ(r.out, "table,rix,rid,hex\n1,0,1,000000000000000001000000\n"
                     "1,1,2,000000000000000002000000\n1,2,3,000000000000000003000000\n");
}

}  // namespace
