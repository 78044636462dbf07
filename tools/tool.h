// tool.h - the subcommands of the vediz tool and what they share.
//
// Exit codes of every subcommand: 0 all went well, 1 problems were found in the file, 2 a usage
// or input/output error (a file that cannot be read or written, a table that does not exist,
// input that is not records of the table).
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

// The library's text for a status, with its number.
std::string StatusText(FSStatus st);

// Parameters under which the tool opens any document: every file type and application version,
// no classes, no callbacks; working copies go to $TMPDIR (or /tmp).
FSFileParams ToolParams();

// ST_ bit of a state name ("saved", "committed", "working"); 0 for "".
uint16_t StateBit(const std::string& name);

int RunInfo(const std::string& path);
int RunCheck(const std::string& path, const std::string& state);

struct DumpOptions {
    std::string path;
    uint16_t tid = 0;
    bool raw = false;
    uint32_t from = 0;
    std::optional<uint32_t> count;
    std::string state;  // "saved", "committed" or "" (the saved state, else the committed one)
};
int RunDump(const DumpOptions& o, std::FILE* out);

struct LoadOptions {
    std::string path;
    uint16_t tid = 0;
    bool hex = false;
    bool replace = false;
};
int RunLoad(const LoadOptions& o, std::istream& in);

// out empty: the file is compacted in place.
int RunCompact(const std::string& path, const std::string& out);
// state: "committed", "saved" or "" (committed when the file holds it, else saved).
int RunRecover(const std::string& path, const std::string& out, const std::string& state);

#endif  // VEDIZ_TOOLS_TOOL_H
