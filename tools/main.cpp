// main.cpp - the vediz command line: looks inside document files, checks them, dumps them and
// loads them back, compacts and recovers them.
#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tool.h"

#ifndef VEDIZ_TOOL_VERSION
// Used when the build does not define the version. A definition given by the build must be a
// string literal, since main joins it to a std::string.
#define VEDIZ_TOOL_VERSION "unknown"
#endif

// Prints one prefixed line to standard error and returns kExitError, so a caller can write "return
// Fail(...)". Standard output is flushed first so that text already printed appears before the
// message when both go to the same place. The arguments must match fmt as for printf.
int Fail(const char* fmt, ...) {
    std::fflush(stdout);
    std::fputs("vediz: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return kExitError;
}

// Unlike Fail, this leaves the exit code to the caller and does not flush standard output.
void Note(const char* fmt, ...) {
    std::fputs("vediz: note: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// Call this directly after the failed write: errno is saved first because any later library call
// may change it. EPIPE can only be seen here because main ignores SIGPIPE; otherwise the signal
// would end the process. Clearing the stream's error flag keeps main's last ferror test from
// finding the same failure again.
int OutputFailed() {
    const int err = errno;
    if (err == EPIPE) {
        // The reader has gone (head, a closed pipe): nothing more to say to anybody.
        std::clearerr(stdout);
        return kExitOk;
    }
    // If the failed call left errno at 0, EIO stands in, so that the message does not report
    // success as its reason.
    return Fail("cannot write the output: %s", std::strerror(err ? err : EIO));
}

// Only 1 takes the singular: 0 gives "0 problems" and 1 gives "1 problem".
std::string Plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string StatusText(FSStatus st) {
    // The buffer starts empty, so if FSErrorStr writes no text the result falls back to the number
    // alone, as in "status 0x0012". With text, the number follows in parentheses.
    char text[256] = "";
    FSErrorStr(static_cast<int16_t>(st), text, sizeof text);
    char num[16];
    std::snprintf(num, sizeof num, "0x%04x", st);
    return text[0] ? std::string(text) + " (" + num + ")" : std::string("status ") + num;
}

// An empty result means a regular file; any other result is the reason, ready to print after the
// path. stat follows symbolic links, so a link to a regular file passes and a dangling link gives
// the system's error text.
std::string NotRegular(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "a directory, not a regular file";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    return "";
}

FSFileParams ToolParams() {
    // Any file type, any application version, no classes to sync, no callbacks: the tool reads
    // and writes records as they are stored.
    FSFileParams p{};
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR set to /var/tmp gives the prefix /var/tmp/vediz-work-; unset or empty, it falls back
    // to /tmp.
    const std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/vediz-work-";
    // A nonzero result means the prefix could not be made into a spec, and /tmp is tried instead,
    // so an unusable TMPDIR does not stop the tool here.
    if (VMMakeSpec(work.c_str(), &p.workSpec) != 0) VMMakeSpec("/tmp/vediz-work-", &p.workSpec);
    return p;
}

// These values are compared with the bit field of each checked state, so they must stay in step
// with it. Any other name, including none given, yields 0, which RunCheck takes as no choice.
uint16_t StateBit(const std::string& name) {
    if (name == "saved") return 0x0004;
    if (name == "committed") return 0x0002;
    if (name == "working") return 0x0001;
    return 0;
}

namespace {

// --keep-committed and --drop-committed, which exclude each other.
struct CommittedFlags {
    bool keep = false;
    bool drop = false;
    // The parser keeps references to keep and drop and fills them during the parse. The object
    // must therefore stay where it is, neither copied nor moved in its place, until app.parse has
    // returned.
    void Add(CLI::App* sub, const char* keepWhat) {
        auto* k = sub->add_flag("--keep-committed", keep, keepWhat);
        auto* d = sub->add_flag("--drop-committed", drop,
                                "drop a committed state newer than the saved one");
        k->excludes(d);
    }
    // Meaningful only after the parse. Neither flag gives Unset, which keeps "nothing said"
    // distinct from an explicit choice to drop.
    CommittedChoice Choice() const {
        return keep ? CommittedChoice::Keep : drop ? CommittedChoice::Drop : CommittedChoice::Unset;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe gives write errors, so that a session still open is closed (and its working
    // copy deleted) on the way out; the tool then ends quietly.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Looks inside VEDIZ32 document files, checks their structure, dumps them and "
                 "loads them back, compacts and recovers them.\nExit codes: 0 ok, 1 problems "
                 "found, 2 usage or I/O error, or a change refused because it would lose data.",
                 "vediz"};
    app.set_version_flag("-V,--version", std::string("vediz ") + VEDIZ_TOOL_VERSION +
                                             " (VEDIZ32 document format 2.9, dump format " +
                                             std::to_string(1) + ")");
    // Exactly one subcommand must be given, which is why the chain after the parse needs no final
    // else, and why the subcommands can share variables.
    app.require_subcommand(1);

    // Shared by info, check, compact and recover; only one of them is parsed in a run, so they
    // cannot overwrite each other. json, state and out are shared in the same way, while dump and
    // load fill option structs of their own.
    std::string path;
    bool json = false;
    auto* info = app.add_subcommand(
        "info", "Header fields, states, classes, and each state's tables with their class, "
                "record count and pages; the file's size against its live bytes.");
    info->add_option("FILE", path, "the document file")->required();
    info->add_flag("--json", json, "one JSON object, for scripts");

    std::string state;
    auto* check = app.add_subcommand(
        "check", "Checks the structure of every state the file holds (or the one named): pages "
                 "inside the file, no overlaps, counts, RIDs, the free map and the header. "
                 "Prints each problem with its file offset; reads the file only. It does not "
                 "see damage inside the bytes of records.");
    check->add_option("FILE", path, "the document file")->required();
    // The parser refuses other names, so StateBit's 0 can only mean that the option was not given.
    check->add_option("--state", state, "check this state only")
        ->check(CLI::IsMember({"saved", "committed", "working"}));
    check->add_flag("--json", json, "one JSON object, for scripts");

    DumpOptions d;
    // The TID and count are parsed into plain variables and copied into d only if they were given.
    // Table 0 and a count of 0 are real values, so the number alone cannot show whether the user
    // typed it.
    uint16_t dumpTid = 0;
    uint32_t count = 0;
    auto* dump = app.add_subcommand(
        "dump", "Writes the document's tables (or the one given) to standard output as a dump: "
                "a header describing the document and its classes, then each table with its "
                "TID, class, record size, page capacity, RID flag and record count, and its "
                "records as hex lines. vediz load reads it back. Reads a copy of the file: it "
                "is not changed.");
    dump->add_option("FILE", d.path, "the document file")->required();
    auto* tidOpt = dump->add_option("TID", dumpTid, "the table; every table when not given");
    bool hex = false, raw = false, dumpJson = false, csv = false;
    auto* hexFlag = dump->add_flag("--hex", hex, "bare hex lines (\"RIX: bytes\") of one table");
    auto* rawFlag = dump->add_flag("--raw", raw, "raw bytes of one table, the records back to back");
    auto* jsonFlag = dump->add_flag("--json", dumpJson, "the records as JSON, for scripts");
    auto* csvFlag = dump->add_flag("--csv", csv, "the records as CSV (table,rix,rid,hex)");
    // Makes the four output forms exclude each other pairwise. The pointer test is needed because
    // CLI11 throws when an option is made to exclude itself. A new form must be added to both
    // lists.
    for (auto* a : {hexFlag, rawFlag, jsonFlag, csvFlag})
        for (auto* b : {hexFlag, rawFlag, jsonFlag, csvFlag})
            if (a != b) a->excludes(b);
    dump->add_option("--from", d.from, "the first record (RIX), 0 by default");
    auto* countOpt = dump->add_option(
        "--count", count, "how many records, to the end by default; a range beyond the table "
                          "is cut to the records there, with a note");
    dump->add_option("--state", d.state,
                     "the state to read: saved (the default when the file has one) or committed")
        ->check(CLI::IsMember({"saved", "committed"}));

    LoadOptions l;
    uint16_t loadTid = 0;
    CommittedFlags loadCommitted;
    auto* load = app.add_subcommand(
        "load", "Without TID: makes the new document FILE from a whole dump on standard input, "
                "with the same classes, tables, TIDs, records, RIDs and RID counters. With "
                "TID: appends the records of a dump (or hex lines, or raw bytes) to that table "
                "of the existing FILE and saves it; records of a class with RIDs then get new "
                "RIDs. Nothing is changed unless the whole input loads: empty input, input that "
                "ends early and a bad line are refused. The file must have been closed and must "
                "check clean.");
    load->add_option("FILE", l.path, "the document file")->required();
    auto* loadTidOpt = load->add_option("TID", loadTid, "the table to load into");
    bool loadHex = false, loadRaw = false;
    auto* loadHexFlag = load->add_flag("--hex", loadHex, "the input is bare hex lines");
    auto* loadRawFlag = load->add_flag("--raw", loadRaw, "the input is raw bytes");
    loadHexFlag->excludes(loadRawFlag);
    loadRawFlag->excludes(loadHexFlag);
    load->add_flag("--replace", l.replace, "replace the table's records instead of appending");
    load->add_flag("--allow-empty", l.allowEmpty,
                   "accept input without records (with --replace: empty the table)");
    loadCommitted.Add(load, "load into the committed state, newer than the saved one, and save it");

    std::string out;
    CommittedFlags compactCommitted;
    auto* compact = app.add_subcommand(
        "compact", "Writes the file's saved state packed, without free space, into OUT, or in "
                   "place of the file when OUT is not given. In place, the file keeps its mode, "
                   "owner and group (a file that cannot keep them, or that you could not write, "
                   "is refused) and a symbolic link is followed to its target. The file must "
                   "have been closed and its state must check clean. A progress bar is shown "
                   "on a terminal.");
    compact->add_option("FILE", path, "the document file")->required();
    compact->add_option("OUT", out, "a new file to write; by default the file is replaced");
    compactCommitted.Add(compact, "compact the committed state, newer than the saved one");

    auto* recover = app.add_subcommand(
        "recover", "Writes a stored state of a file whose session ended without close (or of "
                   "any file) into the new file OUT, packed and properly closed. FILE is not "
                   "changed.");
    recover->add_option("FILE", path, "the document file")->required();
    recover->add_option("OUT", out, "the new file")->required();
    recover->add_option("--state", state,
                        "the state to recover: committed (the default when the file has one) "
                        "or saved")
        ->check(CLI::IsMember({"saved", "committed"}));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help and --version by throwing, with exit code 0. app.exit prints
        // their text, and the run then counts as a success.
        if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitOk : kExitError;
        // Usage errors, as every other error, go to standard error with the tool's prefix.
        std::fflush(stdout);
        std::fprintf(stderr, "vediz: %s\n", e.what());
        std::fprintf(stderr, "vediz: run 'vediz --help' for usage\n");
        return kExitError;
    }

    // The error code is the starting value, so a subcommand added above without a branch here
    // fails instead of ending as if it had worked.
    int rc = kExitError;
    if (info->parsed()) {
        rc = RunInfo(path, json);
    } else if (check->parsed()) {
        rc = RunCheck(path, state, json);
    } else if (dump->parsed()) {
        // count() tells how often the option appeared: "dump FILE 0" sets d.tid to 0, while "dump
        // FILE" leaves it unset and so asks for every table.
        if (tidOpt->count() != 0) d.tid = dumpTid;
        if (countOpt->count() != 0) d.count = count;
        // The flags exclude each other, so at most one is true and the order of the tests does not
        // matter. With none, the form is the dump that load reads back.
        d.form = hex ? DumpForm::Hex
                 : raw ? DumpForm::Raw
                 : dumpJson ? DumpForm::Json
                 : csv ? DumpForm::Csv
                       : DumpForm::Dump;
        rc = RunDump(d, stdout);
    } else if (load->parsed()) {
        if (loadTidOpt->count() != 0) l.tid = loadTid;
        l.form = loadHex ? LoadForm::Hex : loadRaw ? LoadForm::Raw : LoadForm::Dump;
        l.committed = loadCommitted.Choice();
        // The last argument tells RunLoad whether standard input is a terminal, where no piped or
        // redirected data is waiting.
        rc = RunLoad(l, std::cin, ::isatty(STDIN_FILENO) == 1);
    } else if (compact->parsed()) {
        rc = RunCompact(path, out, compactCommitted.Choice());
    } else if (recover->parsed()) {
        rc = RunRecover(path, out, state);
    }
    // What is still buffered for standard output: a reader that went away is no error.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // RunInfo and RunCheck do not look at the results of their writes, and short output may
        // stay buffered until this flush, so a full disk can first show here. The flush result
        // catches a failure now and ferror one that happened earlier.
        const int outRc = OutputFailed();
        // Only a success is overridden: if check found problems and the output also failed, its
        // own code is kept. A closed pipe gives kExitOk from OutputFailed and so changes nothing.
        if (rc == kExitOk) rc = outRc;
    }
    return rc;
}
