// tool.h - the subcommands of the vediz tool and what they share.
//
// Exit codes of every subcommand: 0 all went well, 1 problems were found in the file, 2 a usage
// or input/output error (a file that cannot be read or written, a table that does not exist,
// input that is not records of the table, a change refused because it would lose data).
// Errors and notes go to standard error, each line starting with "vediz: ".
#ifndef VEDIZ_TOOLS_TOOL_H
#define VEDIZ_TOOLS_TOOL_H

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <optional>
#include <string>

#include "vediz32.h"

inline constexpr int kExitOk = 0;
inline constexpr int kExitProblems = 1;
inline constexpr int kExitError = 2;

// Prints "vediz: " and the message to standard error; gives kExitError.
int Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints "vediz: note: " and the message to standard error.
void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// After a failed write to standard output: a reader that went away (a closed pipe) ends the
// tool quietly with kExitOk; any other failure is reported and gives kExitError.
int OutputFailed();

// "1 problem", "3 problems".
std::string Plural(uint64_t n, const char* one, const char* many);

// The library's text for a status, with its number.
std::string StatusText(FSStatus st);

// Empty when path names a regular file (after symlinks), else why not: "no such file",
// "a directory", "not a regular file", ...
std::string NotRegular(const std::string& path);

// Parameters under which the tool opens any document: every file type and application version,
// no classes, no callbacks; working copies go to $TMPDIR (or /tmp).
FSFileParams ToolParams();

// ST_ bit of a state name ("saved", "committed", "working"); 0 for "".
uint16_t StateBit(const std::string& name);

// What the user said of a committed state newer than the saved one, for the subcommands that
// would otherwise drop it.
enum class CommittedChoice { Unset, Keep, Drop };

int RunInfo(const std::string& path, bool json);
int RunCheck(const std::string& path, const std::string& state, bool json);

enum class DumpForm { Dump, Hex, Raw, Json, Csv };

struct DumpOptions {
    std::string path;
    std::optional<uint16_t> tid;  // none: every table
    DumpForm form = DumpForm::Dump;
    uint32_t from = 0;
    std::optional<uint32_t> count;
    std::string state;  // "saved", "committed" or "" (the saved state, else the committed one)
};
int RunDump(const DumpOptions& o, std::FILE* out);

enum class LoadForm { Dump, Hex, Raw };

struct LoadOptions {
    std::string path;
    std::optional<uint16_t> tid;  // none: a new document from a whole dump
    LoadForm form = LoadForm::Dump;
    bool replace = false;
    bool allowEmpty = false;
    CommittedChoice committed = CommittedChoice::Unset;
};
int RunLoad(const LoadOptions& o, std::istream& in, bool inputIsTerminal);

// out empty: the file is compacted in place.
int RunCompact(const std::string& path, const std::string& out, CommittedChoice committed);
// state: "committed", "saved" or "" (committed when the file holds it, else saved).
int RunRecover(const std::string& path, const std::string& out, const std::string& state);

#endif  // VEDIZ_TOOLS_TOOL_H
