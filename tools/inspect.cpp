// inspect.cpp - vediz info and vediz check: both read the file directly through the checker.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "check/check.h"
#include "tool.h"

namespace {

using ull = unsigned long long;

// Opens path for the checker; prints why it cannot be read.
bool OpenSource(FSFileSource& src, const std::string& path) {
    // The kind of file is tested before the open, so a directory, pipe or other special file is
    // refused without being opened. NotRegular gives an empty string for a regular file and
    // otherwise the reason to print.
    const std::string why = NotRegular(path);
    if (!why.empty()) {
        Fail("cannot read %s: %s", path.c_str(), why.c_str());
        return false;
    }
    const int err = src.Open(path);
    // Open's result is 0 or an errno value, so strerror takes err and not the global errno. Both
    // callers return kExitError on false and print nothing more, because the message is already
    // out.
    if (err != 0) {
        Fail("cannot read %s: %s", path.c_str(), std::strerror(err));
        return false;
    }
    return true;
}

void PrintProblems(const FSCheckReport& r) {
    for (const FSCheckProblem& p : r.problems)
        std::printf("offset %llu: %s: %s\n", static_cast<ull>(p.offset), p.where.c_str(),
                    p.what.c_str());
    // The report lists some problems and only counts the rest in moreProblems. With 2 listed and 5
    // counted, two offset lines are followed by "... and 5 problems more".
    if (r.moreProblems)
        std::printf("... and %s more\n", Plural(r.moreProblems, "problem", "problems").c_str());
}

// ---- JSON ----------------------------------------------------------------------------------

std::string Quote(const std::string& s) {
    std::string q = "\"";
    // The loop variable must be unsigned: as a signed char, a byte of 0x80 or more would be
    // negative, pass the test for less than 0x20 and be escaped as a control byte. This way the
    // bytes of UTF-8 text are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\n': q += "\\n"; break;
        case '\t': q += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                q += esc;
            } else {
                q += static_cast<char>(c);
            }
        }
    }
    return q + "\"";
}

std::string Num(uint64_t v) { return std::to_string(v); }

std::string JsonProblems(const FSCheckReport& r) {
    std::string s = "[";
    for (size_t i = 0; i < r.problems.size(); ++i) {
        const FSCheckProblem& p = r.problems[i];
        // The std::string in the middle is needed because two plain character pointers cannot be
        // joined with +. The comma goes before each element but the first, so an empty list gives
        // "[]".
        s += (i ? "," : "") + std::string("{\"offset\":") + Num(p.offset) +
             ",\"where\":" + Quote(p.where) + ",\"what\":" + Quote(p.what) + "}";
    }
    return s + "]";
}

// One state as a JSON object. The name, present, checked and note fields are there for any state,
// but slots and tables follow only for a checked one, so a reader of the JSON must look at
// "checked" before using them.
std::string JsonState(const FSCheckState& st) {
    std::string s = "{\"name\":" + Quote(st.name) + ",\"present\":" +
                    (st.present ? "true" : "false") + ",\"checked\":" +
                    (st.checked ? "true" : "false") + ",\"note\":" + Quote(st.note);
    if (st.checked) {
        s += ",\"slots\":" + Num(st.slots) + ",\"tables\":[";
        for (size_t i = 0; i < st.tables.size(); ++i) {
            const FSCheckTable& t = st.tables[i];
            // The page count is the data pages plus one for the index page of an indexed table: 5
            // data pages under an index give 6, and a table without an index reports its data
            // pages alone. PrintState computes the same sum, so change both together.
            s += (i ? "," : "") + std::string("{\"tid\":") + Num(t.tid) + ",\"class\":" +
                 Num(t.cls) + ",\"records\":" + Num(t.records) + ",\"pages\":" +
                 Num(t.dataPages + (t.indexed ? 1u : 0u)) + ",\"bytes\":" + Num(t.bytes) +
                 ",\"indexed\":" + (t.indexed ? "true" : "false") + "}";
        }
        s += "]";
    }
    return s + "}";
}

// The true total, including problems the report counted but did not list. Exit codes and summaries
// must use this and not problems.size(), which can be smaller.
uint64_t ProblemCount(const FSCheckReport& r) { return r.problems.size() + r.moreProblems; }

std::string Flags(uint16_t flags) {
    static const std::pair<uint16_t, const char*> names[] = {
        {0x0001, "closed"}, {0x0002, "dirtied"}, {0x0004, "disk-full"}, {0x0020, "app-dirty"},
        {0x0040, "fatal"}};
    std::string s;
    for (auto [bit, name] : names)
        if (flags & bit) s += (s.empty() ? "" : ", ") + std::string(name);
    // 0x0067 is the union of the five named bits, so a bit added to the table must be added to
    // this mask too, or it shows up twice. Flags of 0x0009 give "closed, 0x0008": bit 0 has a name
    // and the remainder is printed as one hex number.
    if (flags & ~0x0067) {
        char other[32];
        std::snprintf(other, sizeof other, "%s0x%04x", s.empty() ? "" : ", ", flags & ~0x0067);
        s += other;
    }
    return s.empty() ? "none" : s;
}

std::string States(const FSCheckReport& r) {
    std::string s;
    for (const FSCheckState& st : r.states)
        if (st.present) s += (s.empty() ? "" : ", ") + std::string(st.name);
    return s.empty() ? "none" : s;
}

// Takes seconds since 1970 and formats them in UTC, so the output does not depend on the local
// time zone: 86400 gives "1970-01-02 00:00:00 UTC". Zero is shown as "none", not as the first
// second of 1970.
std::string Time(uint32_t t) {
    if (t == 0) return "none";
    const time_t when = static_cast<time_t>(t);
    struct tm tm;
    char buf[64];
    // If the conversion or the formatting fails, the raw number is printed, so the stored value is
    // still visible.
    if (!gmtime_r(&when, &tm) || !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm))
        return std::to_string(t);
    return buf;
}

void PrintRef(const char* name, const FSPageRef& ref) {
    std::printf("  %-10s page of class %u, %u records at %u\n", name, ref.pageClass,
                ref.diskCount, ref.filePos);
}

// Ends in one of three ways: "none" for an absent state, the note alone for one that is present
// but was not checked, or totals and a table list. The record totals are read only in the last
// case.
void PrintState(const FSCheckState& st) {
    std::printf("\n%s state", st.name);
    if (!st.present) {
        std::printf(": none\n");
        return;
    }
    if (!st.checked) {
        std::printf(": %s\n", st.note.c_str());
        return;
    }
    uint64_t records = 0;
    // Summed in 64 bits so that the total over many tables does not wrap at 32 bits.
    for (const FSCheckTable& t : st.tables) records += t.records;
    std::printf(": %zu tables in %u slots, %llu records", st.tables.size(), st.slots,
                static_cast<ull>(records));
    if (!st.note.empty()) std::printf(" (%s)", st.note.c_str());
    std::printf("\n");
    if (st.tables.empty()) return;
    std::printf("  %5s %5s %10s %7s %12s  %s\n", "tid", "class", "records", "pages", "bytes",
                "root");
    for (const FSCheckTable& t : st.tables)
        std::printf("  %5u %5u %10llu %7u %12llu  %s\n", t.tid, t.cls, static_cast<ull>(t.records),
                    t.dataPages + (t.indexed ? 1u : 0u), static_cast<ull>(t.bytes),
                    t.indexed ? "index page" : "data page");
}

}  // namespace

int RunInfo(const std::string& path, bool json) {
    FSFileSource src;
    if (!OpenSource(src, path)) return kExitError;
    const FSCheckReport r = FSCheckFile(src);
    const uint64_t problems = ProblemCount(r);
    if (json) {
        const FSSession& h = r.header;
        std::string s = "{\"file\":" + Quote(path) + ",\"size\":" + Num(r.fileSize) +
                        ",\"header_read\":" + (r.headerRead ? "true" : "false");
        // Header fields are added only when the header was read. Otherwise the object holds just
        // the file, its size, header_read and the problem count, and is still complete JSON.
        if (r.headerRead) {
            s += ",\"live_bytes\":" + Num(r.liveBytes) + ",\"format\":" + Num(h.version) +
                 ",\"file_type\":" + Num(h.fileType) + ",\"app_version\":" +
                 Num(h.appVersion) + ",\"flags\":" + Num(h.flags) + ",\"closed\":" +
                 ((h.flags & 0x0001) ? "true" : "false") + ",\"states\":" + Num(h.states) +
                 ",\"granule\":" + Num(1u << h.allocShift) + ",\"largest_page\":" +
                 Num(h.maxChunk) + ",\"time_stamp\":" + Num(h.fileTime) +
                 ",\"root_table\":" + (h.rootTable == 0xFFFF ? "null" : Num(h.rootTable)) +
                 ",\"free_map_entries\":" + Num(h.freeMapCount) + ",\"classes\":[";
            // The position in r.classes is the class number, and the caller's classes start at 4,
            // so lower entries are passed over. With six entries, classes 4 and 5 are listed; with
            // four or fewer, the list is empty.
            for (size_t c = 4; c < r.classes.size(); ++c) {
                const FSClassEntry& e = r.classes[c];
                s += (c > 4 ? "," : "") + std::string("{\"class\":") + Num(c) +
                     ",\"flags\":" + Num(e.classFlags) + ",\"record_size\":" +
                     Num(e.recordSize) + ",\"page_capacity\":" + Num(e.pageCapacity) +
                     ",\"merge_threshold\":" + Num(e.mergeThreshold) + ",\"rids\":" +
                     ((e.classFlags & FSC_RIDS) ? "true" : "false") + ",\"next_rid\":" +
                     Num(e.nextRid) + "}";
            }
            s += "],\"state_list\":[";
            // Absent states are included here with "present" false, unlike in RunCheck's JSON,
            // which leaves them out. The loop needs r.states to hold at least three entries.
            for (size_t i = 0; i < 3; ++i) s += (i ? "," : "") + JsonState(r.states[i]);
            s += "]";
        }
        s += ",\"problem_count\":" + Num(problems) + "}\n";
        std::fputs(s.c_str(), stdout);
        // A header that could not be read counts as a problem even if the count is zero, which
        // matches the early return of the text form below.
        return problems == 0 && r.headerRead ? kExitOk : kExitProblems;
    }
    // Without a header there are no fields to show, so the problems themselves are printed here.
    // In the normal text form only their number is given, at the end.
    if (!r.headerRead) {
        PrintProblems(r);
        return kExitProblems;
    }
    const FSSession& h = r.header;
    std::printf("file          %s\n", path.c_str());
    // The test avoids dividing by zero for an empty file. A file of 4096 bytes with 1024 live
    // gives 25.0%.
    const double share = r.fileSize ? 100.0 * static_cast<double>(r.liveBytes) /
                                          static_cast<double>(r.fileSize)
                                    : 0.0;
    std::printf("size          %llu bytes, %llu live (%.1f%%)\n", static_cast<ull>(r.fileSize),
                static_cast<ull>(r.liveBytes), share);
    std::printf("format        0x%04x\n", h.version);
    std::printf("application   file type 0x%04x, version 0x%04x\n", h.fileType, h.appVersion);
    std::printf("flags         %s\n", Flags(h.flags).c_str());
    std::printf("states        %s\n", States(r).c_str());
    std::printf("granule       %u bytes, growth %u bytes, largest page %u bytes\n",
                1u << h.allocShift, h.fileGrowShift < 32 ? 1u << h.fileGrowShift : 0u,
                h.maxChunk);
    std::printf("used end      %u (saved end %u, committed end %u)\n", h.fileEnd, h.savedEnd,
                h.committedEnd);
    std::printf("time stamp    %s\n", Time(h.fileTime).c_str());
    std::printf("root table    ");
    // 0xFFFF marks a document without a root table; the JSON form writes null for it.
    if (h.rootTable == 0xFFFF)
        std::printf("none\n");
    else
        std::printf("%u\n", h.rootTable);
    std::printf("class dir     %u classes at %u\n", h.classCount, h.classDirOffset);
    std::printf("free map      %u entries at %u\n", h.freeMapCount, h.freeMapOffset);
    std::printf("roots\n");
    PrintRef("saved", h.savedRoot);
    PrintRef("committed", h.committedRoot);
    PrintRef("working", h.currentRoot);
    if (r.classes.size() > 4) {
        std::printf("\nclasses\n  %5s %6s %7s %8s %6s %9s\n", "class", "flags", "record",
                    "capacity", "merge", "next RID");
        for (size_t c = 4; c < r.classes.size(); ++c) {
            const FSClassEntry& e = r.classes[c];
            std::printf("  %5zu 0x%04x %7u %8u %6u %9u%s\n", c, e.classFlags, e.recordSize,
                        e.pageCapacity, e.mergeThreshold, e.nextRid,
                        (e.classFlags & FSC_RIDS) ? "  RIDs" : "");
        }
    }
    for (const FSCheckState& st : r.states) PrintState(st);
    // Problems do not stop the report: the fields and states are printed first, and the exit code
    // alone then tells a script that something was found.
    if (problems != 0) {
        std::printf("\n%s found; vediz check lists them\n",
                    Plural(problems, "problem", "problems").c_str());
        return kExitProblems;
    }
    return kExitOk;
}

int RunCheck(const std::string& path, const std::string& state, bool json) {
    FSFileSource src;
    if (!OpenSource(src, path)) return kExitError;
    // The bit is 0 when no state was named, and the loops below then treat every state as wanted.
    // Otherwise a state is selected by testing this bit against its own.
    const uint16_t want = StateBit(state);
    const FSCheckReport r = FSCheckFile(src, want);
    // A named state that the file lacks is an error, not a problem found, so it ends with Fail's
    // exit code. This is decided before any output, so a script never gets part of a JSON object
    // on standard output.
    if (r.headerRead && want != 0) {
        for (const FSCheckState& st : r.states)
            if ((want & st.bit) && !st.present)
                return Fail("%s holds no %s state", path.c_str(), st.name);
    }
    const uint64_t n = ProblemCount(r);
    if (json) {
        std::string s = "{\"file\":" + Quote(path) + ",\"ok\":" + (n == 0 ? "true" : "false") +
                        ",\"header_read\":" + (r.headerRead ? "true" : "false") +
                        ",\"states\":[";
        // A separate flag places the commas because states can be skipped: if the first one is
        // passed over, the index would put a comma before the first object written.
        bool first = true;
        for (const FSCheckState& st : r.states) {
            if ((want != 0 && !(want & st.bit)) || !st.present) continue;
            s += (first ? "" : ",") + JsonState(st);
            first = false;
        }
        s += "],\"problem_count\":" + Num(n) + ",\"problems\":" + JsonProblems(r) +
             ",\"more_problems\":" + Num(r.moreProblems) + "}\n";
        std::fputs(s.c_str(), stdout);
        return n == 0 ? kExitOk : kExitProblems;
    }
    if (r.headerRead) {
        for (const FSCheckState& st : r.states) {
            if (want != 0 && !(want & st.bit)) continue;
            if (want != 0 && !st.present) return Fail("%s holds no %s state", path.c_str(), st.name);
            if (!st.present) continue;
            // A state that is present but unchecked has only its note to show. For a checked state
            // the note, if there is one, goes in parentheses after the table count.
            if (!st.checked)
                std::printf("%s state: %s\n", st.name, st.note.c_str());
            else
                std::printf("%s state: %zu tables checked%s%s%s\n", st.name, st.tables.size(),
                            st.note.empty() ? "" : " (", st.note.c_str(),
                            st.note.empty() ? "" : ")");
        }
    }
    PrintProblems(r);
    // The last line always names the file, with "ok" or the full problem count, so the output of
    // runs over several files can be told apart.
    if (n == 0) {
        std::printf("%s: ok\n", path.c_str());
        return kExitOk;
    }
    std::printf("%s: %s\n", path.c_str(), Plural(n, "problem", "problems").c_str());
    return kExitProblems;
}
