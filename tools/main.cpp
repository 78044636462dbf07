// main.cpp - the vediz command line: looks inside document files, checks them, moves a table's
// records out and back in.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <iostream>

#include "tool.h"

// Prints one line to standard error, so that it never mixes with records dumped to standard
// output, and returns kExitError so that callers can write "return Fail(...)". It does not end the
// process: a caller that wants another exit code calls it and returns its own. The format is a
// printf format, so text from outside belongs in an argument, not in fmt.
int Fail(const char* fmt, ...) {
    std::fputs("vediz: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return kExitError;
}

// Gives the library's text followed by the number, or "status 0x...." when there is no text.
std::string StatusText(FSStatus st) {
    // Starts as an empty string so that the test at the end still works if the library writes
    // nothing into it.
    char text[256] = "";
    FSErrorStr(static_cast<int16_t>(st), text, sizeof text);
    char num[16];
    std::snprintf(num, sizeof num, "0x%04x", st);
    return text[0] ? std::string(text) + " (" + num + ")" : std::string("status ") + num;
}

FSFileParams ToolParams() {
    // Any file type, any application version, no classes to sync, no callbacks: the tool reads
    // and writes records as they are stored.
    FSFileParams p{};
    // A TMPDIR that is set but empty is treated like one that is not set.
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR=/var/tmp gives "/var/tmp/vediz-work-".
    const std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/vediz-work-";
    // A nonzero result means the path does not fit a file spec. The short path under /tmp then
    // takes its place, so a very long TMPDIR does not stop the tool.
    if (VMMakeSpec(work.c_str(), &p.workSpec) != 0) VMMakeSpec("/tmp/vediz-work-", &p.workSpec);
    return p;
}

// The values must agree with the library's state bits: callers compare them with ST_COMMITTED and
// test them against the states field of the header. 0 means that no state was named, which check
// takes as all states and recover as its cue to choose one itself.
uint16_t StateBit(const std::string& name) {
    if (name == "saved") return 0x0004;
    if (name == "committed") return 0x0002;
    if (name == "working") return 0x0001;
    return 0;
}

int main(int argc, char** argv) {
    // A closed pipe gives write errors, so that a session still open is closed (and its working
    // copy deleted) on the way out.
    std::signal(SIGPIPE, SIG_IGN);
    // The options below are bound to local variables by reference. Parsing fills them, so they
    // have to live until the command has run.
    CLI::App app{"Looks inside VEDIZ32 document files, checks them, and moves a table's records "
                 "out and in.\nExit codes: 0 ok, 1 problems found, 2 usage or I/O error.",
                 "vediz"};
    // Exactly one subcommand per run. This is what lets several of them share a variable.
    app.require_subcommand(1);

    // Shared by info, check, compact and recover.
    std::string path;
    auto* info = app.add_subcommand(
        "info", "Header fields, states, classes, and each state's tables with their class, "
                "record count and pages; the file's size against its live bytes.");
    info->add_option("FILE", path, "the document file")->required();

    // Shared by check and recover, each with its own list of accepted names. Empty means the
    // option was not given.
    std::string state;
    auto* check = app.add_subcommand(
        "check", "Checks every state the file holds (or the one named): pages inside the file, "
                 "no overlaps, counts, RIDs, the free map and the header. Prints each problem "
                 "with its file offset; reads the file only.");
    check->add_option("FILE", path, "the document file")->required();
    check->add_option("--state", state, "check this state only")
        ->check(CLI::IsMember({"saved", "committed", "working"}));

    DumpOptions d;
    // Kept apart from d.count, which stays unset unless the option was given. That way "--count 0"
    // asks for no records, while leaving it out asks for all the rest.
    uint32_t count = 0;
    auto* dump = app.add_subcommand(
        "dump", "Writes a table's records to standard output, one hex line per record "
                "(\"RIX: bytes\") or as raw bytes. Reads a copy of the file: it is not changed.");
    dump->add_option("FILE", d.path, "the document file")->required();
    dump->add_option("TID", d.tid, "the table")->required();
    // Exists for the parser only: RunDump looks at raw alone. Having the flag lets --hex be
    // spelled out and lets the parser refuse it together with --raw.
    bool hex = false;
    auto* hexFlag = dump->add_flag("--hex", hex, "hex lines (the default)");
    auto* rawFlag = dump->add_flag("--raw", d.raw, "raw bytes, the records back to back");
    rawFlag->excludes(hexFlag);
    dump->add_option("--from", d.from, "the first record (RIX), 0 by default");
    auto* countOpt = dump->add_option("--count", count, "how many records, to the end by default");
    // Left empty when not given, and RunDump then picks the state from what the file holds.
    dump->add_option("--state", d.state,
                     "the state to read: saved (the default when the file has one) or committed")
        ->check(CLI::IsMember({"saved", "committed"}));

    LoadOptions l;
    auto* load = app.add_subcommand(
        "load", "Appends records read from standard input to a table of the file's saved state "
                "and saves the file; raw bytes, or hex lines as dump writes them. Records of a "
                "class with RIDs get new RIDs. The file must have been closed and must check "
                "clean; like every open of the saved state, the load drops a committed state. "
                "Nothing is changed unless the whole input loads.");
    load->add_option("FILE", l.path, "the document file")->required();
    load->add_option("TID", l.tid, "the table")->required();
    load->add_flag("--hex", l.hex, "the input is hex lines");
    load->add_flag("--replace", l.replace, "replace the table's records instead of appending");

    // Shared by compact, where an empty value means replacing the file itself, and recover, where
    // it is required.
    std::string out;
    auto* compact = app.add_subcommand(
        "compact", "Writes the file's saved state packed, without free space, into OUT, or in "
                   "place of the file when OUT is not given. The file must have been closed and "
                   "its saved state must check clean. A progress bar is shown on a terminal.");
    compact->add_option("FILE", path, "the document file")->required();
    compact->add_option("OUT", out, "a new file to write; by default the file is replaced");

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
        // CLI11 reports a request for help through the same exception, with code 0. Its own error
        // codes are folded into kExitError, so that the process keeps to the exit codes named in
        // the help text.
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitError;
    }

    if (info->parsed()) return RunInfo(path);
    if (check->parsed()) return RunCheck(path, state);
    if (dump->parsed()) {
        // Asks whether the option was given rather than looking at its value, since 0 is a valid
        // count.
        if (countOpt->count() != 0) d.count = count;
        return RunDump(d, stdout);
    }
    if (load->parsed()) return RunLoad(l, std::cin);
    if (compact->parsed()) return RunCompact(path, out);
    if (recover->parsed()) return RunRecover(path, out, state);
    // Not reached in practice, since the parser insists on a subcommand and each has its branch
    // above.
    return kExitError;
}
