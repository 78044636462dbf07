// records.cpp - vediz dump and vediz load: a document's tables out as a dump (or one table's
// records as hex lines, raw bytes, JSON or CSV), and back in. Both go through the library: dump
// opens a working copy of the file (the file itself is never written); load into a table opens
// the file in place and saves it once the whole input is in; load of a whole dump builds a new
// document beside its final name and gives it that name only once it is saved and checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <iterator>
#include <vector>

#include "check/check.h"
#include "dump_format.h"
#include "tool.h"

namespace {

// At most this many bytes of records are copied per call.
constexpr uint32_t kBatchBytes = 1u << 20;

// The header and classes of a file, read directly; prints why they cannot be.
bool ReadClasses(const std::string& path, FSCheckReport* r) {
    const std::string why = NotRegular(path);
    if (!why.empty()) {
        Fail("cannot read %s: %s", path.c_str(), why.c_str());
        return false;
    }
    FSFileSource src;
    const int err = src.Open(path);
    if (err != 0) {
        Fail("cannot read %s: %s", path.c_str(), std::strerror(err));
        return false;
    }
    *r = FSCheckHeader(src);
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

std::string HexBytes(const uint8_t* rec, uint32_t rs) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size_t{rs} * 2);
    for (uint32_t i = 0; i < rs; ++i) {
        s += digits[rec[i] >> 4];
        s += digits[rec[i] & 15];
    }
    return s;
}

// Ends a session on the way out: without keeping, unless Keep() was called.
class Session {
public:
    ~Session() {
        if (lock) FSCheckIn(lock);
        if (s) FSFileClose(s, keep_ ? FS_CLOSE_KEEP : FS_CLOSE_REVERT);
    }
    void Keep() { keep_ = true; }
    FSSession* s = nullptr;
    FSLock* lock = nullptr;

private:
    bool keep_ = false;
};

const FSClassEntry* ClassOf(const FSCheckReport& r, uint8_t cls) {
    if (cls < FS_FIRST_CLASS || cls >= r.classes.size() || r.classes[cls].recordSize == 0)
        return nullptr;
    return &r.classes[cls];
}

// Adds n records from data at the end of the lock's table. With stampRids the library's new
// RIDs are kept (all but the last 4 bytes of each record are copied); otherwise the records are
// copied whole, RIDs included.
FSStatus AddRecords(FSLock* lock, const uint8_t* data, uint32_t n, uint32_t rs, bool rids,
                    bool stampRids) {
    const uint32_t batch = rs >= kBatchBytes ? 1 : kBatchBytes / rs;
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min(batch, n - done);
        const uint8_t* from = data + size_t{done} * rs;
        FSStatus st = FSE_OK;
        if (!rids) {
            st = FSIAddPtr(lock, FS_END_POS, k, 0, from);
        } else {
            // Records of a class with RIDs are made by the library, stamped, and then filled
            // chunk by chunk.
            const uint32_t copy = stampRids ? rs - 4 : rs;
            uint32_t rix = FSTableSize(lock);
            st = FSIAddLock(lock, FS_END_POS, k, 0, nullptr);
            for (uint32_t left = k; st == FSE_OK && left != 0;) {
                void* cur = nullptr;
                void* end = nullptr;
                st = FSIxLock(lock, rix, &cur, &end);
                if (st != FSE_OK) break;
                const uint32_t room = static_cast<uint32_t>(static_cast<uint8_t*>(end) -
                                                            static_cast<uint8_t*>(cur)) / rs;
                const uint32_t m = std::min(room, left);
                for (uint32_t i = 0; i < m; ++i)
                    std::memcpy(static_cast<uint8_t*>(cur) + size_t{i} * rs, from + size_t{i} * rs,
                                copy);
                FSDirtyRec(lock);
                from += size_t{m} * rs;
                rix += m;
                left -= m;
                if (m == 0) st = FSE_SHORTINDEX;
            }
            FSUnlock(lock);
        }
        if (st != FSE_OK) return st;
        done += k;
    }
    return FSE_OK;
}

// Refuses a change of a file whose committed state is newer than its saved state unless the
// user said what becomes of it. Gives kExitOk to go on.
int CommittedGuard(const FSCheckReport& r, const std::string& path, CommittedChoice c,
                   const char* verb) {
    if (!r.states[1].present || c != CommittedChoice::Unset) return kExitOk;
    return Fail("%s holds a committed state newer than its saved state, which %s would drop; "
                "nothing changed. --keep-committed works from the committed state (and saves "
                "it), --drop-committed drops it",
                path.c_str(), verb);
}

// ---- dump --------------------------------------------------------------------------------

// What one table is dumped from: its section header and its check-out.
struct Dumped {
    DumpTable t;
    uint32_t from = 0;
};

// Writes the records of section d through the lock in the form asked for.
int DumpRecords(std::FILE* out, FSLock* lock, const Dumped& d, DumpForm form, bool* firstJson) {
    const uint32_t rs = d.t.recordSize;
    const uint32_t batch = rs >= kBatchBytes ? 1 : kBatchBytes / rs;
    std::vector<uint8_t> buf(size_t{batch} * rs);
    for (uint32_t done = 0; done < d.t.records;) {
        const uint32_t k = std::min(batch, d.t.records - done);
        const FSStatus st = FSFillPtr(lock, d.from + done, k, buf.data());
        if (st != FSE_OK)
            return Fail("cannot read records %u..%u of table %u: %s", d.from + done,
                        d.from + done + k - 1, d.t.tid, StatusText(st).c_str());
        bool ok = true;
        for (uint32_t i = 0; ok && i < k; ++i) {
            const uint8_t* rec = buf.data() + size_t{i} * rs;
            const uint32_t rix = d.from + done + i;
            switch (form) {
            case DumpForm::Raw:
                ok = i != 0 || Write(out, buf.data(), size_t{k} * rs);
                break;
            case DumpForm::Dump:
            case DumpForm::Hex:
                ok = WriteHexRecord(out, rix, rec, rs);
                break;
            case DumpForm::Json: {
                std::string line = *firstJson ? "\n" : ",\n";
                *firstJson = false;
                line += "{\"table\":" + std::to_string(d.t.tid) + ",\"rix\":" +
                        std::to_string(rix);
                if (d.t.rids) {
                    uint32_t rid;
                    std::memcpy(&rid, rec + rs - 4, 4);
                    line += ",\"rid\":" + std::to_string(rid);
                }
                line += ",\"hex\":\"" + HexBytes(rec, rs) + "\"}";
                ok = Write(out, line.data(), line.size());
                break;
            }
            case DumpForm::Csv: {
                std::string line = std::to_string(d.t.tid) + "," + std::to_string(rix) + ",";
                if (d.t.rids) {
                    uint32_t rid;
                    std::memcpy(&rid, rec + rs - 4, 4);
                    line += std::to_string(rid);
                }
                line += "," + HexBytes(rec, rs) + "\n";
                ok = Write(out, line.data(), line.size());
                break;
            }
            }
        }
        if (!ok) return OutputFailed();
        done += k;
    }
    return kExitOk;
}

}  // namespace

int RunDump(const DumpOptions& o, std::FILE* out) {
    if (!o.tid && (o.form == DumpForm::Hex || o.form == DumpForm::Raw))
        return Fail("--hex and --raw write the records of one table: give its TID");
    if (!o.tid && (o.from != 0 || o.count))
        return Fail("--from and --count pick records of one table: give its TID");
    FSCheckReport r;
    if (!ReadClasses(o.path, &r)) return kExitError;
    const bool saved = r.states[0].present;
    const bool committed = r.states[1].present;
    uint32_t mode = 0;
    if (o.state == "saved" || (o.state.empty() && saved)) {
        if (!saved) return Fail("%s holds no saved state", o.path.c_str());
        mode = FS_OPEN_SAVED;
        if (o.state.empty() && committed)
            Note("%s holds a committed state newer than its saved state; this is the saved "
                 "state (--state committed dumps the other)", o.path.c_str());
    } else {
        if (!committed) return Fail("%s holds no %s state", o.path.c_str(),
                                    o.state.empty() ? "saved or committed" : "committed");
        mode = FS_OPEN_COMMITTED;
    }

    VMFileSpec spec;
    if (VMMakeSpec(o.path.c_str(), &spec) != 0) return Fail("%s: the path is too long", o.path.c_str());
    const FSFileParams params = ToolParams();
    Session ses;
    FSStatus st = FSFileOpen(&spec, mode, FS_USE_COPY, &params, &ses.s, nullptr);
    if (st != FSE_OK) return Fail("cannot open %s: %s", o.path.c_str(), StatusText(st).c_str());

    // The tables to dump, with their classes.
    std::vector<uint16_t> tids;
    if (o.tid) {
        tids.push_back(*o.tid);
    } else {
        const uint16_t slots = FSTableCount(ses.s);
        for (uint32_t tid = 0; tid < slots; ++tid) {
            uint8_t cls = 0;
            st = FSTableClass(ses.s, static_cast<uint16_t>(tid), &cls);
            if (st == FSE_NOTABLE || (st == FSE_OK && cls == 0)) continue;
            if (st != FSE_OK)
                return Fail("cannot read table %u of %s: %s", tid, o.path.c_str(),
                            StatusText(st).c_str());
            tids.push_back(static_cast<uint16_t>(tid));
        }
    }

    DumpHeader h;
    h.format = r.header.version;
    h.fileType = r.header.fileType;
    h.appVersion = r.header.appVersion;
    h.tableSlots = FSTableCount(ses.s);
    h.classes.assign(r.classes.begin() + std::min<size_t>(FS_FIRST_CLASS, r.classes.size()),
                     r.classes.end());
    const bool framed = o.form == DumpForm::Dump;
    if (framed && !WriteDumpHeader(out, h)) return OutputFailed();
    if (o.form == DumpForm::Json) {
        std::string head = "{\"format\":" + std::to_string(h.format) + ",\"file_type\":" +
                           std::to_string(h.fileType) + ",\"app_version\":" +
                           std::to_string(h.appVersion) + ",\"records\":[";
        if (!Write(out, head.data(), head.size())) return OutputFailed();
    }
    if (o.form == DumpForm::Csv) {
        static const char head[] = "table,rix,rid,hex\n";
        if (!Write(out, head, sizeof head - 1)) return OutputFailed();
    }

    bool firstJson = true;
    for (const uint16_t tid : tids) {
        uint8_t cls = 0;
        st = FSTableClass(ses.s, tid, &cls);
        if (st == FSE_OK && cls == 0) st = FSE_NOTABLE;
        if (st != FSE_OK)
            return Fail("%s has no table %u: %s", o.path.c_str(), tid, StatusText(st).c_str());
        const FSClassEntry* c = ClassOf(r, cls);
        if (!c)
            return Fail("table %u of %s has class %u, which the class directory does not "
                        "describe", tid, o.path.c_str(), cls);
        st = FSCheckOut(ses.s, tid, FS_CHECKOUT_READ, &ses.lock);
        if (st != FSE_OK) return Fail("cannot check out table %u: %s", tid, StatusText(st).c_str());

        Dumped d;
        d.t.tid = tid;
        d.t.cls = cls;
        d.t.recordSize = c->recordSize;
        d.t.pageCapacity = c->pageCapacity;
        d.t.rids = (c->classFlags & FSC_RIDS) != 0 && c->recordSize >= 4;
        const uint32_t n = FSTableSize(ses.lock);
        // A range beyond the table is cut to the records that are there, with a note.
        uint32_t from = o.from;
        if (from > n) {
            Note("table %u holds %u records; --from %u is beyond them: no records", tid, n, from);
            from = n;
        }
        uint32_t count = o.count.value_or(n - from);
        if (count > n - from) {
            Note("table %u holds %u records; %u from %u reach beyond them: %u dumped", tid, n,
                 count, from, n - from);
            count = n - from;
        }
        d.from = from;
        d.t.records = count;
        d.t.partial = from != 0 || count != n;
        d.t.first = from;
        d.t.of = n;
        if (framed && !WriteTableStart(out, d.t)) return OutputFailed();
        const int rc = DumpRecords(out, ses.lock, d, o.form, &firstJson);
        if (rc != kExitOk) return rc;
        if (framed && !WriteTableEnd(out)) return OutputFailed();
        FSCheckIn(ses.lock);
        ses.lock = nullptr;
    }
    if (framed && !WriteDumpEnd(out)) return OutputFailed();
    if (o.form == DumpForm::Json && !Write(out, "\n]}\n", 4)) return OutputFailed();
    if (std::fflush(out) != 0) return OutputFailed();
    return kExitOk;
}

namespace {

// ---- load into a table ---------------------------------------------------------------------

int LoadIntoTable(const LoadOptions& o, const std::string& input) {
    const uint16_t tid = *o.tid;
    // The file is checked before anything is written to it: records are never loaded into a
    // damaged file.
    const std::string why = NotRegular(o.path);
    if (!why.empty()) return Fail("cannot load into %s: %s", o.path.c_str(), why.c_str());
    FSCheckReport r;
    {
        FSFileSource src;
        const int err = src.Open(o.path);
        if (err != 0) return Fail("cannot read %s: %s", o.path.c_str(), std::strerror(err));
        r = FSCheckFile(src, ST_SAVED | ST_COMMITTED);
    }
    if (!r.headerRead || r.classes.empty())
        return Fail("%s is not a readable document: %s", o.path.c_str(),
                    r.problems.empty() ? "no class directory" : r.problems.front().what.c_str());
    if (!r.problems.empty()) {
        Fail("%s has problems (vediz check lists them); nothing loaded", o.path.c_str());
        return kExitProblems;
    }
    if (!(r.header.flags & 0x0001))
        return Fail("the last session of %s ended without close; vediz recover makes a copy "
                    "of one of its states", o.path.c_str());
    // The library works on a copy of a file it cannot write, and a load saved into that copy
    // would be lost with it.
    if (::faccessat(AT_FDCWD, o.path.c_str(), W_OK, AT_EACCESS) != 0)
        return Fail("cannot load into %s: %s; nothing loaded", o.path.c_str(),
                    std::strerror(errno));
    const int guard = CommittedGuard(r, o.path, o.committed, "a load");
    if (guard != kExitOk) return guard;
    const bool fromCommitted = o.committed == CommittedChoice::Keep && r.states[1].present;
    const FSCheckState& state = r.states[fromCommitted ? 1 : 0];
    if (!state.present) return Fail("%s holds no saved state to load into", o.path.c_str());

    // The input is judged against the table's records before the file is opened, so that bad
    // input leaves the file as it was, byte for byte.
    const FSCheckTable* table = nullptr;
    for (const FSCheckTable& t : state.tables)
        if (t.tid == tid) table = &t;
    if (!table) return Fail("%s has no table %u", o.path.c_str(), tid);
    const FSClassEntry& cls = r.classes[table->cls];
    const uint32_t rs = cls.recordSize;
    const bool rids = (cls.classFlags & FSC_RIDS) != 0 && rs >= 4;
    std::vector<uint8_t> records;
    std::string err;
    if (input.empty() && !o.allowEmpty)
        return Fail("the input is empty; nothing changed (--allow-empty accepts that%s)",
                    o.replace ? ", and with --replace empties the table" : "");
    switch (input.empty() ? LoadForm::Raw : o.form) {
    case LoadForm::Dump: {
        if (!LooksLikeDump(input))
            return Fail("the input is not a dump (it does not begin with VEDIZ32-DUMP=); "
                        "--hex reads hex lines, --raw raw bytes; nothing loaded");
        DumpDocument doc;
        if (!ParseDump(input, &doc, &err)) return Fail("%s; nothing loaded", err.c_str());
        const DumpTable* from = nullptr;
        for (const DumpTable& t : doc.tables)
            if (t.tid == tid) from = &t;
        if (!from && doc.tables.size() == 1) from = &doc.tables[0];
        if (!from)
            return Fail("the dump holds %zu tables and none is table %u: dump the one to load "
                        "(vediz dump FILE TID); nothing loaded", doc.tables.size(), tid);
        if (from->recordSize != rs || from->rids != rids)
            return Fail("the dump's table %u has records of %u bytes%s; table %u of %s has "
                        "records of %u bytes%s; nothing loaded",
                        from->tid, from->recordSize, from->rids ? " with RIDs" : "", tid,
                        o.path.c_str(), rs, rids ? " with RIDs" : "");
        records = from->data;
        break;
    }
    case LoadForm::Hex:
        if (!ParseHexLines(input, rs, &records, &err))
            return Fail("%s; nothing loaded", err.c_str());
        break;
    case LoadForm::Raw:
        if (input.size() % rs != 0)
            return Fail("%zu bytes of input are not whole records of %u bytes; nothing loaded",
                        input.size(), rs);
        records.assign(input.begin(), input.end());
        break;
    }
    if (records.size() / rs > 0xFFFFFFFEu) return Fail("too many records");
    const uint32_t n = static_cast<uint32_t>(records.size() / rs);
    if (n == 0 && !o.allowEmpty)
        return Fail("the input holds no records; nothing changed (--allow-empty accepts that%s)",
                    o.replace ? ", and with --replace empties the table" : "");

    VMFileSpec spec;
    if (VMMakeSpec(o.path.c_str(), &spec) != 0) return Fail("%s: the path is too long", o.path.c_str());
    const FSFileParams params = ToolParams();
    Session ses;
    FSStatus st = FSFileOpen(&spec, fromCommitted ? FS_OPEN_COMMITTED : FS_OPEN_NORMAL,
                             FS_IN_PLACE, &params, &ses.s, nullptr);
    if (st != FSE_OK) return Fail("cannot open %s: %s", o.path.c_str(), StatusText(st).c_str());
    {
        const char* working = VMSpecPath(FSFileSpec(ses.s));
        struct stat a, b;
        if (!working || ::stat(working, &a) != 0 || ::stat(o.path.c_str(), &b) != 0 ||
            a.st_ino != b.st_ino || a.st_dev != b.st_dev)
            return Fail("%s could only be opened as a copy; nothing loaded", o.path.c_str());
    }
    uint8_t opened = 0;
    if (FSTableClass(ses.s, tid, &opened) != FSE_OK || opened != table->cls)
        return Fail("table %u of %s is not what was checked", tid, o.path.c_str());

    st = FSCheckOut(ses.s, tid, FS_CHECKOUT_WRITE, &ses.lock);
    if (st != FSE_OK) return Fail("cannot check out table %u: %s", tid, StatusText(st).c_str());
    if (o.replace && FSTableSize(ses.lock) != 0) {
        st = FSIRecOps(ses.lock, FS_OP_DELETE, 0, FSTableSize(ses.lock), nullptr, 0);
        if (st != FSE_OK) return Fail("cannot empty table %u: %s", tid, StatusText(st).c_str());
    }
    // Records loaded into an existing table get new RIDs: their old ones may be taken.
    st = AddRecords(ses.lock, records.data(), n, rs, rids, true);
    if (st != FSE_OK)
        return Fail("cannot add records to table %u: %s; nothing loaded", tid,
                    StatusText(st).c_str());
    const uint32_t total = FSTableSize(ses.lock);
    FSCheckIn(ses.lock);
    ses.lock = nullptr;
    st = FSISaveCommit(ses.s, FS_SAVE, 0);
    if (st != FSE_OK) return Fail("cannot save %s: %s; nothing loaded", o.path.c_str(),
                                  StatusText(st).c_str());
    ses.Keep();
    std::printf("%s: table %u: %u records loaded, %u in all\n", o.path.c_str(), tid, n, total);
    return kExitOk;
}

// ---- load of a whole dump into a new document ----------------------------------------------

std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Sets the RID counter of class cls from cur to target (target >= cur). A class with RIDs and
// a table with records: the last record's RID is set to target - 1 for the moment, the counter
// bumped above it, and the record given its RID back. Otherwise RIDs are drawn one by one.
FSStatus RaiseCounter(FSSession* s, uint8_t cls, uint32_t cur, uint32_t target, bool rids,
                      const std::vector<DumpTable>& tables) {
    if (target <= cur) return FSE_OK;
    constexpr uint32_t kDrawn = 1u << 16;
    if (rids && target - cur > kDrawn) {
        for (const DumpTable& t : tables) {
            if (t.cls != cls || t.records == 0) continue;
            FSLock* lock = nullptr;
            FSStatus st = FSCheckOut(s, t.tid, FS_CHECKOUT_WRITE, &lock);
            if (st != FSE_OK) return st;
            const uint32_t last = t.records - 1;
            const uint32_t rs = t.recordSize;
            uint32_t old = 0;
            auto setRid = [&](uint32_t rid, uint32_t* was) -> FSStatus {
                void* cur = nullptr;
                void* end = nullptr;
                FSStatus e = FSIxLock(lock, last, &cur, &end);
                if (e != FSE_OK) return e;
                uint8_t* at = static_cast<uint8_t*>(cur) + rs - 4;
                if (was) std::memcpy(was, at, 4);
                std::memcpy(at, &rid, 4);
                FSDirtyRec(lock);
                FSUnlock(lock);
                return FSError(lock);
            };
            st = setRid(target - 1, &old);
            if (st == FSE_OK) st = FSBumpRIDCounter(lock);
            const FSStatus back = setRid(old, nullptr);
            if (st == FSE_OK) st = back;
            FSCheckIn(lock);
            return st;
        }
    }
    for (uint32_t v = cur; v < target; ++v) FSAllocRID(s, cls);
    return FSE_OK;
}

int LoadNewDocument(const LoadOptions& o, const std::string& input) {
    if (o.form != LoadForm::Dump)
        return Fail("--hex and --raw load records into one table: give its TID");
    if (input.empty()) return Fail("the input is empty; %s not made", o.path.c_str());
    if (!LooksLikeDump(input))
        return Fail("the input is not a dump (it does not begin with VEDIZ32-DUMP=); %s not "
                    "made", o.path.c_str());
    DumpDocument doc;
    std::string err;
    if (!ParseDump(input, &doc, &err)) return Fail("%s; %s not made", err.c_str(), o.path.c_str());
    const DumpHeader& h = doc.header;
    if (h.classes.size() > FS_LIMIT_CLASSES)
        return Fail("the dump holds %zu classes; a document holds at most %u", h.classes.size(),
                    FS_LIMIT_CLASSES);
    uint32_t maxTid = 0;
    bool root = false;
    for (const DumpTable& t : doc.tables) {
        if (t.partial)
            return Fail("the dump holds records %u.. of the %u of table %u, not the whole table; "
                        "load it into a table of a document (vediz load FILE TID)",
                        t.first, t.of, t.tid);
        maxTid = std::max<uint32_t>(maxTid, t.tid);
        root = root || t.tid == 0;
    }
    if (!doc.tables.empty() && !root)
        return Fail("the dump has no table 0, which every document with tables has");
    {
        struct stat st;
        if (::lstat(o.path.c_str(), &st) == 0)
            return Fail("%s exists; load makes a new document (vediz load FILE TID loads into a "
                        "table of an existing one)", o.path.c_str());
    }

    // The new document is made under a working name in the folder of its final name.
    FSFileParams params{};
    params.fileType = h.fileType;
    params.appVersion = h.appVersion;
    params.classCount = static_cast<uint8_t>(h.classes.size());
    std::vector<FSClassEntry> classes = h.classes;
    params.classes = classes.empty() ? nullptr : classes.data();
    const std::string work = Folder(o.path) + "/.vediz-load-";
    if (VMMakeSpec(work.c_str(), &params.workSpec) != 0)
        return Fail("%s: the path is too long", o.path.c_str());
    Session ses;
    FSStatus st = FSCreate(&params, &ses.s);
    if (st != FSE_OK)
        return Fail("cannot make a document in %s: %s", Folder(o.path).c_str(),
                    StatusText(st).c_str());
    const std::string made = VMSpecPath(FSFileSpec(ses.s));
    // From here every failure removes what was made.
    struct Remove {
        std::string path;
        ~Remove() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } remove{made};

    // Every TID as it was: the slots of tables that were destroyed are made and destroyed
    // again, and the directory is grown to as many slots as the dump's.
    std::vector<const DumpTable*> byTid(maxTid + 1, nullptr);
    for (const DumpTable& t : doc.tables) byTid[t.tid] = &t;
    uint8_t filler = 0;
    for (size_t i = 0; i < h.classes.size() && !filler; ++i)
        if (h.classes[i].recordSize != 0) filler = static_cast<uint8_t>(FS_FIRST_CLASS + i);
    std::vector<uint16_t> placeholders;
    if (!doc.tables.empty()) {
        for (uint32_t tid = 0; tid <= maxTid || FSTableCount(ses.s) < h.tableSlots; ++tid) {
            if (tid >= FS_NO_TABLE) break;
            const DumpTable* t = tid <= maxTid ? byTid[tid] : nullptr;
            uint16_t got = FS_NO_TABLE;
            st = FSMakeTable(ses.s, t ? t->cls : filler, &got);
            if (st != FSE_OK)
                return Fail("cannot make table %u: %s; %s not made", tid, StatusText(st).c_str(),
                            o.path.c_str());
            if (got != tid)
                return Fail("table %u came out as table %u; %s not made", tid, got, o.path.c_str());
            if (!t) placeholders.push_back(got);
        }
    }
    // Records, whole: RIDs as they were.
    std::vector<uint32_t> stamped(h.classes.size(), 0);
    for (const DumpTable& t : doc.tables) {
        st = FSCheckOut(ses.s, t.tid, FS_CHECKOUT_WRITE, &ses.lock);
        if (st == FSE_OK) st = AddRecords(ses.lock, t.data.data(), t.records, t.recordSize,
                                          t.rids, false);
        if (st != FSE_OK)
            return Fail("cannot load table %u: %s; %s not made", t.tid, StatusText(st).c_str(),
                        o.path.c_str());
        FSCheckIn(ses.lock);
        ses.lock = nullptr;
        if (t.rids) stamped[t.cls - FS_FIRST_CLASS] += t.records;
    }
    for (const uint16_t tid : placeholders) {
        st = FSDestroyTable(ses.s, tid);
        if (st != FSE_OK)
            return Fail("cannot free table slot %u: %s; %s not made", tid, StatusText(st).c_str(),
                        o.path.c_str());
    }
    // RID counters: a new document starts every class at 1, and each record made in a class
    // with RIDs drew one.
    for (size_t i = 0; i < h.classes.size(); ++i) {
        const uint32_t cur = 1 + stamped[i];
        const uint32_t target = h.classes[i].nextRid;
        const uint8_t cls = static_cast<uint8_t>(FS_FIRST_CLASS + i);
        if (target < cur)
            return Fail("class %u: its RID counter %u is below the %u its records draw in a new "
                        "document; %s not made", cls, target, cur, o.path.c_str());
        st = RaiseCounter(ses.s, cls, cur, target, (h.classes[i].classFlags & FSC_RIDS) != 0,
                          doc.tables);
        if (st != FSE_OK)
            return Fail("cannot set the RID counter of class %u: %s; %s not made", cls,
                        StatusText(st).c_str(), o.path.c_str());
    }
    st = FSISaveCommit(ses.s, FS_SAVE, 0);
    if (st != FSE_OK)
        return Fail("cannot save %s: %s; %s not made", made.c_str(), StatusText(st).c_str(),
                    o.path.c_str());
    ses.Keep();
    FSFileClose(ses.s, FS_CLOSE_KEEP);
    ses.s = nullptr;

    // The new file is checked, and its counters compared with the dump's, before it takes its
    // name.
    FSCheckReport r;
    {
        FSFileSource src;
        const int e = src.Open(made);
        if (e != 0) return Fail("cannot read %s: %s", made.c_str(), std::strerror(e));
        r = FSCheckFile(src);
    }
    if (!r.problems.empty())
        return Fail("the document made has problems (%s); %s not made",
                    r.problems.front().what.c_str(), o.path.c_str());
    for (size_t i = 0; i < h.classes.size(); ++i) {
        if (FS_FIRST_CLASS + i >= r.classes.size() ||
            r.classes[FS_FIRST_CLASS + i].nextRid != h.classes[i].nextRid)
            return Fail("the RID counter of class %zu did not come out as dumped; %s not made",
                        FS_FIRST_CLASS + i, o.path.c_str());
    }
    // The final name is taken only when it is still free.
    if (::link(made.c_str(), o.path.c_str()) != 0) {
        if (errno == EEXIST) return Fail("%s exists; nothing loaded", o.path.c_str());
        if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV)
            return Fail("cannot name %s: %s", o.path.c_str(), std::strerror(errno));
        // A file system without hard links: the name is checked again and taken by rename.
        struct stat st2;
        if (::lstat(o.path.c_str(), &st2) == 0) return Fail("%s exists; nothing loaded", o.path.c_str());
        if (::rename(made.c_str(), o.path.c_str()) != 0)
            return Fail("cannot name %s: %s", o.path.c_str(), std::strerror(errno));
        remove.path.clear();
    }
    uint64_t records = 0;
    for (const DumpTable& t : doc.tables) records += t.records;
    std::printf("%s: %zu tables, %llu records loaded\n", o.path.c_str(), doc.tables.size(),
                static_cast<unsigned long long>(records));
    return kExitOk;
}

}  // namespace

int RunLoad(const LoadOptions& o, std::istream& in, bool inputIsTerminal) {
    if (inputIsTerminal)
        return Fail("standard input is a terminal; load reads a dump from a file or a pipe "
                    "(vediz load FILE [TID] < dump)");
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("cannot read the records from standard input");
    if (o.tid) return LoadIntoTable(o, input);
    return LoadNewDocument(o, input);
}
