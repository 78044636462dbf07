// records.cpp - vediz dump and vediz load: a table's records out as hex lines or raw bytes, and
// back in. Both go through the library: dump opens a working copy of the file (the file itself
// is never written), load opens the file in place and saves it once the whole input is in.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <iterator>
#include <vector>

#include "check/check.h"
#include "tool.h"

namespace {

// At most this many bytes of records are copied per call.
constexpr uint32_t kBatchBytes = 1u << 20;

// The header and classes of a file, read directly; prints why they cannot be.
bool ReadClasses(const std::string& path, FSCheckReport* r) {
    // Only the header and the classes are read, not the pages, so a dump is not refused because of
    // problems the full check would find elsewhere in the file.
    FSFileSource src;
    const int err = src.Open(path);
    if (err != 0) {
        Fail("cannot read %s: %s", path.c_str(), std::strerror(err));
        return false;
    }
    *r = FSCheckHeader(src);
    // A file without classes is turned away as well: the record size comes from the class
    // directory, and nothing can be dumped without it.
    if (!r->headerRead || r->classes.empty()) {
        Fail("%s is not a readable document: %s", path.c_str(),
             r->problems.empty() ? "no class directory" : r->problems.front().what.c_str());
        return false;
    }
    return true;
}

// With an item size of 1 fwrite counts bytes, so a short write shows up as a smaller number.
// Writing 0 bytes succeeds.
bool Write(std::FILE* out, const void* p, size_t n) { return std::fwrite(p, 1, n, out) == n; }

// Bytes go out in groups of four: record 0 with the bytes 1 to 5 becomes "0: 01020304 05".
// ParseHex reads this form back.
bool WriteHex(std::FILE* out, uint32_t rix, const uint8_t* rec, uint32_t rs) {
    static const char digits[] = "0123456789abcdef";
    std::string line = std::to_string(rix) + ":";
    // Two digits per byte, a space per group, one more for a last partial group, and the newline.
    // For 5 bytes that is 10 + 1 + 2 = 13 characters, which is exactly what is added.
    line.reserve(line.size() + rs * 2 + rs / 4 + 2);
    for (uint32_t i = 0; i < rs; ++i) {
        if (i % 4 == 0) line += ' ';
        line += digits[rec[i] >> 4];
        line += digits[rec[i] & 15];
    }
    line += '\n';
    return Write(out, line.data(), line.size());
}

// Takes both cases, so 'c' and 'C' give 12; -1 marks anything that is not a hex digit.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex lines as dump writes them ("RIX: bytes", the RIX prefix optional, spaces ignored), one
// record of rs bytes per line; empty lines are passed over.
bool ParseHex(const std::string& text, uint32_t rs, std::vector<uint8_t>* out, std::string* err) {
    // Counts blank lines too, so the number in a message matches what an editor shows. When
    // parsing fails, out may already hold earlier records, and the caller must drop it.
    size_t lineNo = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline counts as a full line; at then moves past the end of the
        // text and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNo;
        // The prefix is checked for its form only and then cut off. Its number is not used:
        // records are taken in the order of the lines, so a dump started with --from can be loaded
        // as it is.
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            for (size_t i = 0; i < colon; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(line[i])) &&
                    !std::isspace(static_cast<unsigned char>(line[i]))) {
                    *err = "line " + std::to_string(lineNo) + ": the prefix is not a RIX";
                    return false;
                }
            }
            line.erase(0, colon + 1);
        }
        size_t bytes = 0;
        // The first digit of a pair waits here; -1 means that none is waiting.
        int high = -1;
        for (char c : line) {
            // This also drops the carriage return of lines that end in CR LF. Spaces do not have
            // to fall between bytes: "0 1" is the single byte 01.
            if (std::isspace(static_cast<unsigned char>(c))) continue;
            const int v = HexValue(c);
            if (v < 0) {
                *err = "line " + std::to_string(lineNo) + ": '" + c + "' is not a hex digit";
                return false;
            }
            if (high < 0) {
                high = v;
            } else {
                // "a3" arrives as 10 and then 3, and gives 10 * 16 + 3 = 163.
                out->push_back(static_cast<uint8_t>(high << 4 | v));
                high = -1;
                ++bytes;
            }
        }
        // A digit left waiting at the end of a line is an error; it is never paired with the first
        // digit of the next line.
        if (high >= 0) {
            *err = "line " + std::to_string(lineNo) + ": an odd number of hex digits";
            return false;
        }
        // A line with no bytes, blank or with just a prefix, adds no record. Any other line must
        // hold exactly one.
        if (bytes != 0 && bytes != rs) {
            *err = "line " + std::to_string(lineNo) + " holds " + std::to_string(bytes) +
                   " bytes; the table's records have " + std::to_string(rs);
            return false;
        }
    }
    return true;
}

// Ends a session on the way out: without keeping, unless keep() was called.
class Session {
public:
    // The table is checked in before its session is closed. Since closing without keep is the
    // default, every early return in RunDump and RunLoad drops the session's changes without any
    // code of its own.
    ~Session() {
        if (lock) FSCheckIn(lock);
        if (s) FSFileClose(s, keep_ ? 1 : 0);
    }
    void Keep() { keep_ = true; }
    // Both pointers are filled in by library calls and stay null until then, and the destructor
    // skips a null one. Whoever checks the table in by hand must set lock back to null.
    FSSession* s = nullptr;
    FSLock* lock = nullptr;

private:
    bool keep_ = false;
};

// The record size of a table of the open session; prints why there is none.
bool TableRecords(FSSession* s, const FSCheckReport& r, const std::string& path, uint16_t tid,
                  uint32_t* rs, bool* rids) {
    // The class number comes from the open session, while the record size comes from the directory
    // that was read from the file beforehand.
    uint8_t cls = 0;
    const FSStatus st = FSTableClass(s, tid, &cls);
    if (st != FSE_OK) {
        Fail("%s has no table %u: %s", path.c_str(), tid, StatusText(st).c_str());
        return false;
    }
    // The class number indexes the directory, so it is tested against its length first. A record
    // size of 0 is refused because the caller divides by it to size its batches.
    if (cls >= r.classes.size() || r.classes[cls].recordSize == 0) {
        Fail("table %u of %s has class %u, which the class directory does not describe", tid,
             path.c_str(), cls);
        return false;
    }
    *rs = r.classes[cls].recordSize;
    *rids = (r.classes[cls].classFlags & FSC_RIDS) != 0 && *rs >= 4;
    return true;
}

}  // namespace

// Reads the classes straight from the file, chooses a state, opens a copy in that state and writes
// the range out in batches. Keep is never called, so the copy is closed without being kept.
int RunDump(const DumpOptions& o, std::FILE* out) {
    FSCheckReport r;
    if (!ReadClasses(o.path, &r)) return kExitError;
    // Entry 0 of the report's states is the saved one and entry 1 the committed one.
    const bool saved = r.states[0].present;
    const bool committed = r.states[1].present;
    uint32_t mode = 0;
    // With no state named, the saved one wins if the file has it, and the committed one is used
    // otherwise.
    if (o.state == "saved" || (o.state.empty() && saved)) {
        if (!saved) return Fail("%s holds no saved state", o.path.c_str());
        mode = FS_OPEN_SAVED;
    } else {
        if (!committed) return Fail("%s holds no %s state", o.path.c_str(),
                                    o.state.empty() ? "saved or committed" : "committed");
        mode = FS_OPEN_COMMITTED;
    }

    VMFileSpec spec;
    if (VMMakeSpec(o.path.c_str(), &spec) != 0) return Fail("%s: the path is too long", o.path.c_str());
    const FSFileParams params = ToolParams();
    Session ses;
    // The 1 asks for a working copy; RunLoad passes 0 to open the file in place.
    FSStatus st = FSFileOpen(&spec, mode, 1, &params, &ses.s, nullptr);
    if (st != FSE_OK) return Fail("cannot open %s: %s", o.path.c_str(), StatusText(st).c_str());
    uint32_t rs = 0;
    bool rids = false;
    if (!TableRecords(ses.s, r, o.path, o.tid, &rs, &rids)) return kExitError;
    st = FSCheckOut(ses.s, o.tid, 0, &ses.lock);
    if (st != FSE_OK) return Fail("cannot check out table %u: %s", o.tid, StatusText(st).c_str());

    const uint32_t n = FSTableSize(ses.lock);
    // A start equal to the table size is allowed and gives an empty dump.
    if (o.from > n) return Fail("table %u holds %u records; --from %u is beyond them", o.tid, n, o.from);
    const uint32_t count = o.count.value_or(n - o.from);
    // Compared with what is left rather than by adding: with 10 records, a start of 8 and a count
    // of 0xFFFFFFFF, the sum would wrap to 7 and pass. The subtraction cannot wrap, because the
    // start was tested just before.
    if (count > n - o.from)
        return Fail("table %u holds %u records; %u from %u reach beyond them", o.tid, n, count,
                    o.from);

    // Records of 16 bytes go 65536 at a time. A record larger than the limit would give a batch of
    // 0 and a loop that never moves on, so such records go singly.
    const uint32_t batch = rs >= kBatchBytes ? 1 : kBatchBytes / rs;
    std::vector<uint8_t> buf(size_t{batch} * rs);
    for (uint32_t done = 0; done < count;) {
        const uint32_t k = std::min(batch, count - done);
        st = FSFillPtr(ses.lock, o.from + done, k, buf.data());
        if (st != FSE_OK)
            return Fail("cannot read records %u..%u of table %u: %s", o.from + done,
                        o.from + done + k - 1, o.tid, StatusText(st).c_str());
        bool ok = true;
        if (o.raw) {
            ok = Write(out, buf.data(), size_t{k} * rs);
        } else {
            // The number printed is the record's place in the table, not in the dump: with --from
            // 100 the first line begins "100:". The first failed write ends the loop.
            for (uint32_t i = 0; ok && i < k; ++i)
                ok = WriteHex(out, o.from + done + i, buf.data() + size_t{i} * rs, rs);
        }
        if (!ok) return Fail("cannot write the records: %s", std::strerror(errno));
        done += k;
    }
    // Output is buffered, so a full disk may show only here. Without this step the command could
    // report success for a dump that was cut short.
    if (std::fflush(out) != 0) return Fail("cannot write the records: %s", std::strerror(errno));
    return kExitOk;
}

int RunLoad(const LoadOptions& o, std::istream& in) {
    // Stream buffer iterators take each byte as it comes; formatted reading would skip bytes that
    // look like whitespace and so spoil raw records.
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("cannot read the records from standard input");

    // The file is checked before anything is written to it: records are never loaded into a
    // damaged file.
    FSCheckReport r;
    {
        FSFileSource src;
        const int err = src.Open(o.path);
        if (err != 0) return Fail("cannot read %s: %s", o.path.c_str(), std::strerror(err));
        r = FSCheckFile(src, ST_SAVED);
    }
    if (!r.headerRead || r.classes.empty())
        return Fail("%s is not a readable document: %s", o.path.c_str(),
                    r.problems.empty() ? "no class directory" : r.problems.front().what.c_str());
    if (!r.states[0].present) return Fail("%s holds no saved state to load into", o.path.c_str());
    // Fail would return the code for errors; a damaged file gets the code for problems instead.
    if (!r.problems.empty()) {
        Fail("%s has problems (vediz check lists them); nothing loaded", o.path.c_str());
        return kExitProblems;
    }

    // 0x0001 is the flag that the info command shows as "closed".
    if (!(r.header.flags & 0x0001))
        return Fail("the last session of %s ended without close; vediz recover makes a copy "
                    "of one of its states", o.path.c_str());

    // The input is judged against the table's records before the file is opened, so that bad
    // input leaves the file as it was, byte for byte.
    const FSCheckTable* table = nullptr;
    // The pointer leads into the report, as does the class entry taken from it, so r must stay
    // unchanged until the load is done.
    for (const FSCheckTable& t : r.states[0].tables)
        if (t.tid == o.tid) table = &t;
    if (!table) return Fail("%s has no table %u", o.path.c_str(), o.tid);
    const FSClassEntry& cls = r.classes[table->cls];
    const uint32_t rs = cls.recordSize;
    const bool rids = (cls.classFlags & FSC_RIDS) != 0 && rs >= 4;
    std::vector<uint8_t> records;
    if (o.hex) {
        std::string err;
        if (!ParseHex(input, rs, &records, &err)) return Fail("%s", err.c_str());
    } else {
        // With records of 16 bytes, 40 bytes leave a remainder of 8 and are refused; empty input
        // passes as zero records.
        if (input.size() % rs != 0)
            return Fail("%zu bytes of input are not whole records of %u bytes", input.size(), rs);
        records.assign(input.begin(), input.end());
    }
    // Keeps the count within 32 bits, so the cast that follows cannot cut it.
    if (records.size() / rs > 0xFFFFFFFEu) return Fail("too many records");
    const uint32_t n = static_cast<uint32_t>(records.size() / rs);

    VMFileSpec spec;
    if (VMMakeSpec(o.path.c_str(), &spec) != 0) return Fail("%s: the path is too long", o.path.c_str());
    const FSFileParams params = ToolParams();
    Session ses;
    FSStatus st = FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &params, &ses.s, nullptr);
    if (st != FSE_OK) return Fail("cannot open %s: %s", o.path.c_str(), StatusText(st).c_str());
    uint8_t opened = 0;
    // The file was read once for the check and again by this open. The record size and the RID
    // handling rest on the first reading, so the load stops if the table now has another class.
    if (FSTableClass(ses.s, o.tid, &opened) != FSE_OK || opened != table->cls)
        return Fail("table %u of %s is not what was checked", o.tid, o.path.c_str());

    st = FSCheckOut(ses.s, o.tid, 1, &ses.lock);
    if (st != FSE_OK) return Fail("cannot check out table %u: %s", o.tid, StatusText(st).c_str());
    // The old records go only within the session. If a later step fails, the close without keep
    // brings them back.
    if (o.replace && FSTableSize(ses.lock) != 0) {
        st = FSIRecOps(ses.lock, FS_OP_DELETE, 0, FSTableSize(ses.lock), nullptr, 0);
        if (st != FSE_OK) return Fail("cannot empty table %u: %s", o.tid, StatusText(st).c_str());
    }
    const uint32_t batch = rs >= kBatchBytes ? 1 : kBatchBytes / rs;
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min(batch, n - done);
        const uint8_t* from = records.data() + size_t{done} * rs;
        // Without RIDs the library can take whole records straight from the input buffer.
        if (!rids) {
            st = FSIAddPtr(ses.lock, FS_END_POS, k, 0, from);
        } else {
            // New records of a class with RIDs are stamped by the library; everything but the
            // RID is then copied in, chunk by chunk.
            uint32_t rix = FSTableSize(ses.lock);
            // rix was taken before this call and is therefore the place of the first new record:
            // with 5 records in the table and 3 added, the loop fills 5, 6 and 7.
            st = FSIAddLock(ses.lock, FS_END_POS, k, 0, nullptr);
            for (uint32_t left = k; st == FSE_OK && left != 0;) {
                void* cur = nullptr;
                void* end = nullptr;
                // Gives the stretch of memory from record rix to the end of its chunk, which may
                // be shorter than what is left to fill, so the lock is taken again for each
                // stretch.
                st = FSIxLock(ses.lock, rix, &cur, &end);
                if (st != FSE_OK) break;
                const uint32_t room = static_cast<uint32_t>(static_cast<uint8_t*>(end) -
                                                            static_cast<uint8_t*>(cur)) / rs;
                // With 40 records left and room for 30, this round fills 30 and the next one at
                // most 10.
                const uint32_t m = std::min(room, left);
                // The last 4 bytes of each record hold the RID just given out. Those 4 bytes of
                // the input are passed over, though they must be there for its length to be right.
                for (uint32_t i = 0; i < m; ++i)
                    std::memcpy(static_cast<uint8_t*>(cur) + size_t{i} * rs, from + size_t{i} * rs,
                                rs - 4);
                // The records were changed through a bare pointer, so the library has to be told
                // of it before the lock moves on.
                FSDirtyRec(ses.lock);
                from += size_t{m} * rs;
                rix += m;
                left -= m;
                // A stretch without room for one record would repeat this loop forever, so it is
                // turned into an error.
                if (m == 0) st = FSE_SHORTINDEX;
            }
            // Runs after a failed step too, so the last chunk is let go before the error return or
            // the next batch.
            FSUnlock(ses.lock);
        }
        // Batches added before the failure are dropped along with the session, which is why the
        // message can say that nothing was loaded.
        if (st != FSE_OK)
            return Fail("cannot add records to table %u: %s; nothing loaded", o.tid,
                        StatusText(st).c_str());
        done += k;
    }
    // The size has to be asked while the table is still checked out, though it is printed only
    // after the save.
    const uint32_t total = FSTableSize(ses.lock);
    // The table must be in before the save, as the library refuses to store a state while a table
    // is out. Clearing the pointer keeps the destructor from checking it in a second time.
    FSCheckIn(ses.lock);
    ses.lock = nullptr;
    st = FSISaveCommit(ses.s, 1, 0);
    if (st != FSE_OK) return Fail("cannot save %s: %s; nothing loaded", o.path.c_str(),
                                  StatusText(st).c_str());
    // Comes only after the save has succeeded; until this point every way out closes the session
    // without keeping it.
    ses.Keep();
    std::printf("%s: table %u: %u records loaded, %u in all\n", o.path.c_str(), o.tid, n, total);
    return kExitOk;
}
