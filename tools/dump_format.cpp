// dump_format.cpp - writing and reading the text form of vediz dump.
#include "dump_format.h"

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <map>

namespace {

// A short count from fwrite becomes false. True means only that stdio took the bytes, since a
// buffered write can still fail at a later flush or close. An empty string counts as written.
bool Put(std::FILE* out, const std::string& s) {
    return std::fwrite(s.data(), 1, s.size(), out) == s.size();
}

// Only the low 16 bits are printed, so 0x12345 comes out as 0x2345. The text is then at most six
// characters and fits buf.
std::string Hex16(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(v & 0xFFFF));
    return buf;
}

// Both letter cases are accepted. -1 marks anything else, which lets callers test for a negative
// result instead of checking the character first.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A number written in decimal or as 0x followed by hex digits, at most max.
bool Number(const std::string& s, uint64_t max, uint64_t* out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    size_t i = 0;
    // More than two characters are required, so a bare "0x" is read as decimal and fails at the x.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (hex) i = 2;
    for (; i < s.size(); ++i) {
        // isdigit is undefined for negative values other than EOF, so a char that may be signed is
        // cast first.
        const int d = hex ? HexValue(s[i]) : (std::isdigit(static_cast<unsigned char>(s[i]))
                                                  ? s[i] - '0'
                                                  : -1);
        if (d < 0) return false;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        // Testing after each digit keeps v small enough that the next multiplication cannot wrap
        // for the 32-bit limits used in these functions. With max 255, "256" goes 2, 25, 256 and
        // is refused on the last digit. *out is not written on failure.
        if (v > max) return false;
    }
    *out = v;
    return true;
}

// Lines of the text, each without its newline; the last one noted when no newline ends it.
class Lines {
public:
    // Only a reference to the text is kept, so the string must outlive this object; a temporary
    // must not be passed.
    explicit Lines(const std::string& text) : text_(text) {}
    // The next line into *line; false at the end of the text.
    bool Next(std::string* line) {
        if (at_ >= text_.size()) return false;
        size_t end = text_.find('\n', at_);
        // For "a\nb" the second call finds no newline and returns "b" with the flag set. Text that
        // ends in a newline gives no extra empty line after it.
        unterminated_ = end == std::string::npos;
        if (unterminated_) end = text_.size();
        line->assign(text_, at_, end - at_);
        // One carriage return is dropped, so text with CRLF line ends reads the same as text with
        // plain newlines.
        if (!line->empty() && line->back() == '\r') line->pop_back();
        // After an unterminated last line this lands one past the size of the text, which is why
        // the end test above uses >= and not ==.
        at_ = end + 1;
        // Counted only when a line was delivered, so the first line is 1, and after a failed call
        // number() still names the last line read.
        ++number_;
        return true;
    }
    size_t number() const { return number_; }
    bool unterminated() const { return unterminated_; }

private:
    const std::string& text_;
    size_t at_ = 0;
    size_t number_ = 0;
    bool unterminated_ = false;
};

// "key=value key=value ..." into fields; false when a word is not key=value or a key repeats.
bool Fields(const std::string& line, std::map<std::string, std::string>* fields) {
    // Callers reuse one map for line after line, so fields of the previous line must go first.
    // When this returns false, the words read before the bad one are still in the map.
    fields->clear();
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) break;
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        const std::string word = line.substr(at, end - at);
        // The split is at the first '=', so "a=b=c" gives a the value "b=c". "a=" gives an empty
        // value, which passes here and is refused later if Number reads it.
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        if (!fields->emplace(word.substr(0, eq), word.substr(eq + 1)).second) return false;
        // This leaves at on the space or at the end of the line; the skip at the top of the loop
        // moves past any run of spaces.
        at = end;
    }
    return true;
}

std::string At(size_t line) { return "line " + std::to_string(line) + ": "; }

// The record bytes of one hex line (after its "RIX:" prefix, when there is one) into out.
// rix receives the prefix, or stays as it is without one.
bool HexLine(const std::string& text, uint32_t size, bool* hasRix, uint64_t* rix,
             std::vector<uint8_t>* out, size_t* bytes, std::string* err) {
    std::string line = text;
    *hasRix = false;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string prefix = line.substr(0, colon);
        while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
        while (!prefix.empty() && prefix.front() == ' ') prefix.erase(0, 1);
        // Number takes no empty string, so a line that starts with a colon is refused here rather
        // than treated as having no prefix.
        if (!Number(prefix, 0xFFFFFFFFu, rix) || prefix.find('x') != std::string::npos) {
            *err = "the prefix is not a RIX";
            return false;
        }
        *hasRix = true;
        line.erase(0, colon + 1);
    }
    *bytes = 0;
    // The first digit of a pair waits here, with -1 for none waiting. In "1f" the 1 is held, then
    // 1 << 4 | 15 gives 31. Blanks do not reset it, so "1 f" is the same byte.
    int high = -1;
    for (char c : line) {
        if (c == ' ' || c == '\t') continue;
        const int v = HexValue(c);
        if (v < 0) {
            *err = std::string("'") + c + "' is not a hex digit";
            return false;
        }
        if (high < 0) {
            high = v;
        } else {
            // Bytes go straight to the caller's vector, before the length of the line is checked.
            // After a failure, out can therefore end in part of a record.
            out->push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
            ++*bytes;
        }
    }
    if (high >= 0) {
        *err = "an odd number of hex digits";
        return false;
    }
    // A line without digits passes with *bytes at 0, and the caller decides: ParseDump refuses it
    // inside a table, ParseHexLines skips it.
    if (*bytes != 0 && *bytes != size) {
        *err = "the line holds " + std::to_string(*bytes) + " bytes; the records have " +
               std::to_string(size);
        return false;
    }
    return true;
}

}  // namespace

// The text is built whole and written with one Put. ParseDump reads these lines strictly in this
// order, with these exact keys, so a change to either function needs the same change in the other.
bool WriteDumpHeader(std::FILE* out, const DumpHeader& h) {
    std::string s = "VEDIZ32-DUMP=" + std::to_string(kDumpVersion) + "\n";
    s += "format=" + Hex16(h.format) + "\n";
    s += "file_type=" + Hex16(h.fileType) + "\n";
    s += "app_version=" + Hex16(h.appVersion) + "\n";
    s += "table_slots=" + std::to_string(h.tableSlots) + "\n";
    for (size_t i = 0; i < h.classes.size(); ++i) {
        const FSClassEntry& c = h.classes[i];
        // The class number is not stored in the entry but comes from its position. ParseDump
        // insists on the same unbroken numbering.
        s += "class=" + std::to_string(FS_FIRST_CLASS + i) + " flags=" + Hex16(c.classFlags) +
             " shrink_shift=" + std::to_string(c.shrinkShift) +
             " grow_shift=" + std::to_string(c.growShift) +
             " record_size=" + std::to_string(c.recordSize) +
             " page_capacity=" + std::to_string(c.pageCapacity) +
             " merge_threshold=" + std::to_string(c.mergeThreshold) +
             " next_rid=" + std::to_string(c.nextRid) + "\n";
    }
    s += "HEADER=END\n";
    return Put(out, s);
}

// The records= count is a promise: ParseDump reads exactly that many record lines and then wants
// TABLE=END, so the caller must follow with as many WriteHexRecord calls and one WriteTableEnd.
bool WriteTableStart(std::FILE* out, const DumpTable& t) {
    std::string s = "table=" + std::to_string(t.tid) + " class=" + std::to_string(t.cls) +
                    " record_size=" + std::to_string(t.recordSize) +
                    " page_capacity=" + std::to_string(t.pageCapacity) +
                    " rids=" + (t.rids ? "yes" : "no") + " records=" + std::to_string(t.records);
    // The two fields are written together or not at all; ParseDump refuses one without the other.
    if (t.partial) s += " first=" + std::to_string(t.first) + " of=" + std::to_string(t.of);
    s += "\n";
    return Put(out, s);
}

// Bytes are grouped by four for the eye only, as HexLine ignores the spaces. Record 7 with bytes
// 01 02 03 04 ff becomes "7: 01020304 ff".
bool WriteHexRecord(std::FILE* out, uint32_t rix, const uint8_t* rec, uint32_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string line = std::to_string(rix) + ":";
    // Two digits a byte, a space for each started group of four, and the newline. For 5 bytes that
    // is 10 + 1 + 2 = 13, exactly what gets added. Widening size first keeps the doubling from
    // wrapping in 32 bits where size_t is wider.
    line.reserve(line.size() + size_t{size} * 2 + size / 4 + 2);
    for (uint32_t i = 0; i < size; ++i) {
        if (i % 4 == 0) line += ' ';
        line += digits[rec[i] >> 4];
        line += digits[rec[i] & 15];
    }
    line += '\n';
    return Put(out, line);
}

bool WriteTableEnd(std::FILE* out) { return Put(out, "TABLE=END\n"); }
// This line is the mark of a whole dump: ParseDump treats text without it as cut short.
bool WriteDumpEnd(std::FILE* out) { return Put(out, "DUMP=END\n"); }

// rfind with position 0 can match only at the start, so a long text is not searched. The version
// after the '=' is left to ParseDump.
bool LooksLikeDump(const std::string& text) { return text.rfind("VEDIZ32-DUMP=", 0) == 0; }

// Reads the dump in one forward pass: version, header fields, class lines, then table sections up
// to DUMP=END. *doc is emptied first and filled on the way, so after false it may hold the parts
// read before the error, and only a true result makes it usable.
bool ParseDump(const std::string& text, DumpDocument* doc, std::string* err) {
    *doc = DumpDocument{};
    Lines lines(text);
    std::string line;
    std::map<std::string, std::string> f;
    uint64_t v = 0;

    // Returns false so that a caller can report and leave in one statement. The message names the
    // line that Next delivered last.
    auto fail = [&](const std::string& what) {
        *err = At(lines.number()) + what;
        return false;
    };
    // The next line, which must be "key=value" with exactly the keys given (optional ones may
    // be missing).
    auto expect = [&](std::initializer_list<const char*> keys,
                      std::initializer_list<const char*> optional = {}) -> bool {
        if (!lines.Next(&line)) {
            *err = "the dump ends early, after line " + std::to_string(lines.number()) +
                   " (a whole dump ends with DUMP=END)";
            return false;
        }
        // A line without its newline may have lost its tail: "table_slots=12" could be the start
        // of 128. It is refused even when it parses.
        if (lines.unterminated()) return fail("the dump ends early, inside a line");
        if (!Fields(line, &f)) return fail("not a line of a dump: " + line.substr(0, 60));
        // Fields allows no repeated key, so counting the known keys and comparing with the map's
        // size finds strangers. "format=1 x=2" has one known key but two fields and fails.
        size_t found = 0;
        for (const char* k : keys) {
            if (!f.count(k)) return fail(std::string("expected ") + k + "=");
            ++found;
        }
        for (const char* k : optional) found += f.count(k);
        if (found != f.size()) return fail("unknown fields: " + line.substr(0, 60));
        return true;
    };
    // f[key] would insert an empty value for a missing key, so the presence of the key has to be
    // checked before this is called.
    auto number = [&](const char* key, uint64_t max, uint64_t* out) {
        if (!Number(f[key], max, out)) return fail(std::string(key) + "=" + f[key] +
                                                   " is not a number up to " +
                                                   std::to_string(max));
        return true;
    };

    if (!expect({"VEDIZ32-DUMP"})) return false;
    // Compared as text, so the version must be spelled just as WriteDumpHeader spells it; a hex
    // form of the same number is refused.
    if (f["VEDIZ32-DUMP"] != std::to_string(kDumpVersion))
        return fail("a dump of version " + f["VEDIZ32-DUMP"] + "; this vediz reads version " +
                    std::to_string(kDumpVersion));
    DumpHeader& h = doc->header;
    // The limit given to number matches the width of the field, so the cast that follows loses
    // nothing. The same pairing holds for the fields below.
    if (!expect({"format"}) || !number("format", 0xFFFF, &v)) return false;
    h.format = static_cast<uint16_t>(v);
    if (!expect({"file_type"}) || !number("file_type", 0xFFFF, &v)) return false;
    h.fileType = static_cast<uint16_t>(v);
    if (!expect({"app_version"}) || !number("app_version", 0xFFFF, &v)) return false;
    h.appVersion = static_cast<uint16_t>(v);
    if (!expect({"table_slots"}) || !number("table_slots", 0xFFFF, &v)) return false;
    h.tableSlots = static_cast<uint32_t>(v);
    for (;;) {
        if (!lines.Next(&line)) return fail("the dump ends early, inside its header");
        // Tested before Fields, which would accept this line as a key HEADER and then have it
        // refused for lacking class=.
        if (line == "HEADER=END" && !lines.unterminated()) break;
        if (lines.unterminated()) return fail("the dump ends early, inside a line");
        if (!Fields(line, &f)) return fail("not a line of a dump header: " + line.substr(0, 60));
        for (const char* k : {"class", "flags", "shrink_shift", "grow_shift", "record_size",
                              "page_capacity", "merge_threshold", "next_rid"})
            if (!f.count(k)) return fail(std::string("expected ") + k + "=");
        // All eight names were found above and keys cannot repeat, so any other size means an
        // extra field.
        if (f.size() != 8) return fail("unknown fields: " + line.substr(0, 60));
        FSClassEntry c{};
        if (!number("class", 255, &v)) return false;
        // Classes must follow one another without gaps, because the table sections below find a
        // class by its number minus FS_FIRST_CLASS as an index into this vector.
        if (v != FS_FIRST_CLASS + h.classes.size())
            return fail("class " + std::to_string(v) + " out of order; expected class " +
                        std::to_string(FS_FIRST_CLASS + h.classes.size()));
        if (!number("flags", 0xFFFF, &v)) return false;
        c.classFlags = static_cast<uint16_t>(v);
        if (!number("shrink_shift", 31, &v)) return false;
        c.shrinkShift = static_cast<uint8_t>(v);
        if (!number("grow_shift", 31, &v)) return false;
        c.growShift = static_cast<uint8_t>(v);
        if (!number("record_size", 0xFFFF, &v)) return false;
        c.recordSize = static_cast<uint16_t>(v);
        if (!number("page_capacity", 0xFFFF, &v)) return false;
        c.pageCapacity = static_cast<uint16_t>(v);
        if (!number("merge_threshold", 0xFFFF, &v)) return false;
        c.mergeThreshold = static_cast<uint16_t>(v);
        if (!number("next_rid", 0xFFFFFFFFu, &v)) return false;
        c.nextRid = static_cast<uint32_t>(v);
        h.classes.push_back(c);
    }

    for (;;) {
        if (!lines.Next(&line))
            return fail("the dump ends early, after its last table (a whole dump ends with "
                        "DUMP=END)");
        if (lines.unterminated()) return fail("the dump ends early, inside a line");
        if (line == "DUMP=END") break;
        if (!Fields(line, &f) || !f.count("table"))
            return fail("expected a table= line or DUMP=END: " + line.substr(0, 60));
        for (const char* k : {"class", "record_size", "page_capacity", "rids", "records"})
            if (!f.count(k)) return fail(std::string("expected ") + k + "=");
        const size_t optional = f.count("first") + f.count("of");
        if (optional == 1) return fail("first= and of= go together");
        // Six required fields, including table=, plus none or both of first= and of=.
        if (f.size() != 6 + optional) return fail("unknown fields: " + line.substr(0, 60));
        DumpTable t;
        if (!number("table", 0xFFFE, &v)) return false;
        t.tid = static_cast<uint16_t>(v);
        // Tables may come in any order of number, but each number only once.
        for (const DumpTable& seen : doc->tables)
            if (seen.tid == t.tid) return fail("table " + std::to_string(v) + " again");
        if (!number("class", 255, &v)) return false;
        t.cls = static_cast<uint8_t>(v);
        if (!number("record_size", 0xFFFF, &v)) return false;
        t.recordSize = static_cast<uint16_t>(v);
        // HexLine reports 0 bytes for a blank line, so a record of that size could not be told
        // from an empty line.
        if (t.recordSize == 0) return fail("records of 0 bytes");
        if (!number("page_capacity", 0xFFFF, &v)) return false;
        t.pageCapacity = static_cast<uint16_t>(v);
        if (f["rids"] != "yes" && f["rids"] != "no") return fail("rids= is yes or no");
        t.rids = f["rids"] == "yes";
        if (!number("records", 0xFFFFFFFEu, &v)) return false;
        t.records = static_cast<uint32_t>(v);
        if (optional) {
            if (!number("first", 0xFFFFFFFEu, &v)) return false;
            t.first = static_cast<uint32_t>(v);
            if (!number("of", 0xFFFFFFFEu, &v)) return false;
            t.of = static_cast<uint32_t>(v);
            // first > of is tested first, so the unsigned subtraction cannot wrap. With first=90
            // and of=100, 10 records pass and 11 are refused.
            if (t.first > t.of || t.records > t.of - t.first)
                return fail("records " + std::to_string(t.first) + " to " +
                            std::to_string(uint64_t{t.first} + t.records) + " of a table of " +
                            std::to_string(t.of));
            t.partial = true;
        }
        // The section must agree with the class it names.
        const size_t ci = t.cls >= FS_FIRST_CLASS ? t.cls - FS_FIRST_CLASS : SIZE_MAX;
        // A class number below FS_FIRST_CLASS was turned into SIZE_MAX, so this one bounds test
        // catches numbers too low and too high.
        if (ci >= h.classes.size()) return fail("class " + std::to_string(t.cls) +
                                                " is not in the header");
        const FSClassEntry& c = h.classes[ci];
        if (c.recordSize != t.recordSize || c.pageCapacity != t.pageCapacity ||
            ((c.classFlags & FSC_RIDS) != 0) != t.rids)
            return fail("the table's record size, page capacity or RID flag differs from its "
                        "class's");

        t.data.reserve(size_t{t.records} * t.recordSize);
        for (uint32_t i = 0; i < t.records; ++i) {
            if (!lines.Next(&line))
                return fail("the dump ends early, inside table " + std::to_string(t.tid) +
                            " (" + std::to_string(i) + " of " + std::to_string(t.records) +
                            " records)");
            if (lines.unterminated()) return fail("the dump ends early, inside a line");
            bool hasRix = false;
            uint64_t rix = 0;
            size_t bytes = 0;
            std::string why;
            // Records are appended to t.data back to back, so record i of the section starts at i
            // * recordSize; with 8-byte records the third starts at 16.
            if (!HexLine(line, t.recordSize, &hasRix, &rix, &t.data, &bytes, &why))
                return fail(why);
            if (bytes == 0) return fail("expected record " + std::to_string(t.first + i) +
                                        " of table " + std::to_string(t.tid));
            // Here the prefix is required and must count up by one from the section's first
            // record: with first=10 and records=3 the lines are 10, 11 and 12. A lost, doubled or
            // swapped line is caught at once.
            if (!hasRix || rix != uint64_t{t.first} + i)
                return fail("expected record " + std::to_string(t.first + i) + " of table " +
                            std::to_string(t.tid));
        }
        // A section with more record lines than records= promised also fails here, since the
        // surplus line is not TABLE=END.
        if (!lines.Next(&line) || lines.unterminated() || line != "TABLE=END")
            return fail("expected TABLE=END after the " + std::to_string(t.records) +
                        " records of table " + std::to_string(t.tid));
        // A table is added only once its section is complete, and it is moved so that its record
        // bytes are not copied.
        doc->tables.push_back(std::move(t));
    }
    // Nothing but blank lines may follow the end.
    while (lines.Next(&line))
        if (line.find_first_not_of(" \t") != std::string::npos)
            return fail("text after DUMP=END");
    return true;
}

// Each line that is not blank must hold one whole record of size bytes. Records are appended to
// what out already holds, and after a failure those of earlier lines stay there. Unlike in
// ParseDump, the last line may lack its newline.
bool ParseHexLines(const std::string& text, uint32_t size, std::vector<uint8_t>* out,
                   std::string* err) {
    Lines lines(text);
    std::string line;
    while (lines.Next(&line)) {
        bool hasRix = false;
        uint64_t rix = 0;
        size_t bytes = 0;
        std::string why;
        // A RIX prefix is accepted but its value is dropped, so lines copied from a dump can be
        // used as they are; the order of the lines alone sets the order of the records.
        if (!HexLine(line, size, &hasRix, &rix, out, &bytes, &why)) {
            *err = At(lines.number()) + why;
            return false;
        }
    }
    return true;
}
