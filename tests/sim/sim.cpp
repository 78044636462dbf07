// sim.cpp - the simulation's model, step generator, step interpreter, checks and shrinker.
//
// The model. The working state of the session is a Snap: every live table, its class and its
// records as bytes; beside it the RID counter of every class. Each file the
// run knows (the document, the file save-as writes to, a working copy) has a list of candidate
// Disks: the saved and committed states it may hold. A call that returned 0 leaves one candidate
// per earlier one (a commit: the earlier saved state, the new committed one); a failed commit or
// save may or may not have reached the disk, so it adds its outcome to the earlier candidates.
// Only what the disk is known to hold narrows the list again: a successful open in place (it
// makes the state it opened durable), or a power loss (after which the disk is what it is).
//
// The rules checked after each step:
//  1. A step in which no fault fired returns 0: no failure locks a session for good.
//  2. Status 0: the session's tables (and RID counters) equal the model with the call applied.
//  3. A failure: they equal the model before the call (RID counters may have moved on), or
//     FSFatalError says the session cannot go on; it is then closed without writing, every file
//     is checked, and the run goes on from a stored state.
//  4. Every commit, save and save-as is followed by a check of the session's file; a power loss
//     (and a fatal session) by a check of every file: the checker finds no problem, and a copy
//     of the file opens in mode 1 and mode 2 to states of one candidate.
//  5. An open gives a state of a candidate; mode 0 fails only when the file was not closed, and
//     a close in which nothing failed leaves it closed (keep) or back at its last save.
//
// What the generator leaves out, because the library defines no result for it: a move within a
// table to a place inside the run moved. Faults last one step: a fault "for ever" fails every later
// call of its kind until the step ends, and the device is well again for the checks and the next
// step.
#include "sim/sim.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>

#include "base/imports.h"
#include "base/record_pool.h"
#include "base/records.h"
#include "check/check.h"
#include "support/test_files.h"
#include "vediz32.h"
#include "winmem/winmem.h"
#include "zovir32/vm_fault.h"

namespace sim {
namespace {

// ---- menus ------------------------------------------------------------------------------------

// Caller classes a run picks from: flags, granule shifts, record size, page capacity, merge
// threshold, first RID.
const FSClassEntry kClassMenu[] = {
    {0, 4, 6, 8, 16, 4, 1},          // 8-byte records, 16 a page, merged below 4
    {FSC_RIDS, 4, 6, 8, 16, 4, 1},   // the same with RIDs
    {0, 5, 8, 16, 4, 0, 1},          // 16-byte records, 4 a page, never merged
    {FSC_RIDS, 5, 8, 12, 32, 8, 1},  // 12-byte records with RIDs, 32 a page
    {0, 4, 6, 1, 64, 16, 1},         // bytes of a table stream, 64 a page
    {0, 4, 6, 1, 16, 0, 1},          // bytes of a table stream, 16 a page
    {0, 5, 8, 100, 0, 10, 1},        // 100-byte records, as many as the largest page holds
    {0, 3, 5, 4, 256, 64, 1},        // 4-byte records, 256 a page
};
constexpr size_t kClassMenuSize = sizeof kClassMenu / sizeof kClassMenu[0];

const uint32_t kBudgets[] = {0, 1, 8, 64, 512, 4096, 65536};
constexpr size_t kBudgetCount = sizeof kBudgets / sizeof kBudgets[0];

constexpr uint32_t kMaxRecords = 2000;  // the model keeps tables below this many records
constexpr uint32_t kMaxStream = 16000;  // and streams below this many bytes
constexpr size_t kMaxTables = 5;

const char* const kOpNames[] = {
    "kAddZeros",   "kAddFill",   "kAddPtr",       "kAddHandle", "kDelete",   "kCopy",
    "kMove",       "kPoke",      "kDelList",      "kCopyList",  "kMoveList", "kStreamWrite",
    "kStreamSize", "kMakeTable", "kDestroyTable", "kCommit",    "kSave",     "kSaveAs",
    "kFlush",      "kDiscard",   "kReopen",
};
static_assert(sizeof kOpNames / sizeof kOpNames[0] == static_cast<size_t>(Op::kCount));

const char* const kFaultNames[] = {"kNone",      "kRead",    "kWrite",   "kFlush",
                                   "kSetLength", "kAlloc",   "kOpen",    "kCreate",
                                   "kCopy",      "kReAlloc", "kMovable", "kCrash"};
static_assert(sizeof kFaultNames / sizeof kFaultNames[0] == static_cast<size_t>(Fault::kCount));

// The platform switch of a fault kind, and the statuses it fails with.
struct SwitchKind {
    VMFaultKind kind;
    std::vector<uint16_t> statuses;
};

const SwitchKind* SwitchOf(Fault f) {
    static const std::map<Fault, SwitchKind> kinds = {
        {Fault::kRead, {VMF_READ, {VME_IO, VME_SHORT}}},
        {Fault::kWrite, {VMF_WRITE, {VME_IO, VME_DISKFULL}}},
        {Fault::kFlush, {VMF_FLUSH, {VME_IO, VME_DISKFULL}}},
        {Fault::kSetLength, {VMF_SETLENGTH, {VME_DISKFULL, VME_IO}}},
        {Fault::kAlloc, {VMF_ALLOC, {VME_NOMEM}}},
        {Fault::kOpen, {VMF_OPEN, {VME_IO, VME_ACCESS, VME_TOOMANY}}},
        {Fault::kCreate, {VMF_CREATE, {VME_IO, VME_DISKFULL, VME_ACCESS}}},
        {Fault::kCopy, {VMF_COPY, {VME_IO, VME_DISKFULL}}},
        {Fault::kReAlloc, {VMF_REALLOC, {VME_NOMEM}}},
    };
    auto it = kinds.find(f);
    return it == kinds.end() ? nullptr : &it->second;
}

// ---- the movable-allocation switch --------------------------------------------------------------

// The platform's fault table has no switch for GlobalAlloc; this one sits on top of it.
struct MovableSwitch {
    uint32_t calls = 0;
    uint32_t nth = 0;   // 0: disarmed
    uint32_t mode = 0;  // 0 the nth call, 1 every call from the nth, 2 the nth and the next
    uint32_t fired = 0;
};
MovableSwitch gMovable;
const VMTable* gBelow = nullptr;

HGLOBAL MovableAlloc(uint32_t flags, uint32_t bytes) {
    MovableSwitch& m = gMovable;
    ++m.calls;
    if (m.nth != 0 && (m.calls == m.nth || (m.mode == 1 && m.calls > m.nth) ||
                       (m.mode == 2 && m.calls == m.nth + 1))) {
        ++m.fired;
        return 0;
    }
    return gBelow->GlobalAlloc(flags, bytes);
}

// ---- the selection function of the list operations ----------------------------------------------

uint32_t gSelectMod = 0;  // 0 selects nothing
uint16_t gSelectSize = 1;

uint32_t HashBytes(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

bool Picks(const uint8_t* record) {
    return gSelectMod != 0 && HashBytes(record, gSelectSize) % gSelectMod == 0;
}

uint32_t Select(void* record) {
    return Picks(static_cast<const uint8_t*>(record)) ? 1 : 0;
}

// ---- the model ----------------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

struct Table {
    uint8_t cls = 0;
    Bytes bytes;
    bool operator==(const Table&) const = default;
};

// The root table is not compared: the header names it once for every state, so a state stored
// before the first table was made reads back with the root table of a later one.
struct Snap {
    std::map<uint16_t, Table> tables;
    bool operator==(const Snap&) const = default;
};

struct Disk {
    std::optional<Snap> saved;
    std::optional<Snap> committed;
    bool operator==(const Disk&) const = default;
};

enum class Closed { kYes, kNo, kMaybe };

struct File {
    std::vector<Disk> cands;
    Closed closed = Closed::kNo;
    bool temporary = false;  // a working copy: not opened again, forgotten at close
};

void AddCand(std::vector<Disk>* list, const Disk& d) {
    if (std::find(list->begin(), list->end(), d) == list->end()) list->push_back(d);
}

struct Violation {
    std::string kind;
    std::string what;
};

[[noreturn]] void Fail(const std::string& kind, const std::string& what) {
    throw Violation{kind, what};
}

std::string Hex(uint32_t v) {
    std::ostringstream os;
    os << "0x" << std::hex << v;
    return os.str();
}

uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// What differs between two working states, for a report.
std::string Diff(const Snap& got, const Snap& want, const std::vector<FSClassEntry>& classes) {
    std::ostringstream os;
    for (const auto& [tid, t] : want.tables) {
        auto it = got.tables.find(tid);
        if (it == got.tables.end()) {
            os << "table " << tid << " missing; ";
            continue;
        }
        const Table& g = it->second;
        if (g == t) continue;
        const uint16_t rs = classes[t.cls - FS_FIRST_CLASS].recordSize;
        size_t first = 0;
        while (first < g.bytes.size() && first < t.bytes.size() && g.bytes[first] == t.bytes[first])
            ++first;
        os << "table " << tid << " (class " << int(t.cls) << "): " << g.bytes.size() / rs
           << " records, model " << t.bytes.size() / rs << ", first difference at RIX "
           << first / rs;
        if (g.cls != t.cls) os << ", class " << int(g.cls);
        os << "; ";
    }
    for (const auto& [tid, t] : got.tables)
        if (!want.tables.count(tid)) os << "table " << tid << " should not exist; ";
    return os.str();
}

std::string Sizes(const Snap& s, const std::vector<FSClassEntry>& classes) {
    std::ostringstream os;
    os << "{";
    for (const auto& [tid, t] : s.tables)
        os << " " << tid << ":" << t.bytes.size() / classes[t.cls - FS_FIRST_CLASS].recordSize;
    os << " }";
    return os.str();
}

// A fresh folder for one run, removed with everything in it at the end. In memory when the
// machine has a memory file system: a run flushes often, and the power losses are simulated
// above the disk, so a real disk would only make runs slow.
class RunDir {
  public:
    RunDir() {
        std::error_code ec;
        const char* base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/vediz-sim-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
        path_ = pattern;
    }
    ~RunDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    RunDir(const RunDir&) = delete;
    RunDir& operator=(const RunDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// ---- the interpreter ----------------------------------------------------------------------------

class Runner {
  public:
    explicit Runner(const Config& config);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    Outcome Run(const std::vector<Step>& steps);

  private:
    struct Result {
        FSStatus status = FSE_OK;
        bool skipped = false;  // the step did not apply to the model as it stands
        bool self = false;     // the step checked itself and set the model
        bool stores = false;   // the session's file is checked after it
    };

    // The working state and the RID counters a successful call leaves.
    struct Expect {
        Snap snap;
        std::vector<uint32_t> rids;
    };

    // ---- classes and tables of the model
    const FSClassEntry& Class(uint8_t cls) const { return classes_[cls - FS_FIRST_CLASS]; }
    uint16_t Size(uint8_t cls) const { return Class(cls).recordSize; }
    bool Rids(uint8_t cls) const { return (Class(cls).classFlags & FSC_RIDS) != 0; }
    uint32_t Capacity(uint8_t cls) const {
        return FS_LIMIT_PAGE_RECORDS(Size(cls), Class(cls).pageCapacity);
    }
    uint32_t Count(const Table& t) const {
        return static_cast<uint32_t>(t.bytes.size() / Size(t.cls));
    }
    std::vector<uint16_t> Tids(bool (Runner::*keep)(const Table&) const = nullptr) const;
    bool Plain(const Table& t) const { return !Rids(t.cls); }
    bool Stream(const Table& t) const { return Size(t.cls) == 1; }
    bool Compatible(const Table& a, const Table& b) const {
        return Size(a.cls) == Size(b.cls) && Rids(a.cls) == Rids(b.cls) &&
               (!Rids(a.cls) || a.cls == b.cls);
    }
    // n records of cls: zero, or filled from the run's counter, RIDs stamped from *rids.
    Bytes NewRecords(uint8_t cls, uint32_t n, bool filled, std::vector<uint32_t>* rids);
    void Fill(uint8_t* rec, uint8_t cls);

    // ---- the session
    void Start();
    void Exec(const Step& step);
    Result Do(const Step& step, Expect* e);
    Result TableOp(const Step& step, Expect* e);
    Result ListOp(const Step& step, Expect* e);
    Result StreamOp(const Step& step, Expect* e);
    Result Store(const Step& step);
    Result Reopen(const Step& step);
    FSStatus Open(const std::string& path, uint32_t mode, bool copy, uint32_t budget);
    void OpenAfter(const std::string& path, uint32_t mode);
    FSStatus ReadSnap(FSSession* s, Snap* out);
    Snap ReadSession(const char* when);
    std::vector<uint32_t> SessionRids() const;
    void CheckSession(const Expect& e, const std::string& kind);
    void CheckUnchanged(const Snap& before, const std::vector<uint32_t>& ridsBefore,
                        const std::string& kind);
    void Abandon();
    void Fatal();
    void Crash(const FaultSpec& f);
    void VerifyFile(const std::string& path, bool collapse);
    void VerifyAll(bool collapse);
    void Forget(const std::string& path);
    void Arm(const FaultSpec& f);
    void DisarmSwitches();
    void DisarmAll();
    // The switch a step armed, held back while the runner checks a file and armed again after
    // it, as many calls of its kind later as the check made.
    struct Armed {
        Fault kind = Fault::kNone;
        uint32_t at = 0;
        uint16_t status = 0;
        uint32_t persistent = 0;
        uint32_t calls = 0;
    };
    uint32_t CallsOf(Fault kind) const;
    Armed Hold();
    void Resume(const Armed& held);
    uint64_t Fired() const;
    std::string OtherFile(uint32_t a) const;

    RunDir dir_;
    std::vector<FSClassEntry> classes_;
    FSFileParams params_{};
    VMTable table_{};
    const VMTable* previous_ = nullptr;
    uint16_t streamType_ = 0;
    bool installed_ = false;
    FSSession* h_ = nullptr;
    std::string path_;  // the session's file
    Snap working_;
    std::vector<uint32_t> rids_;
    std::map<std::string, File> files_;
    std::string doc_, other_;
    uint32_t fill_ = 1;
    Armed armed_;
};

Runner::Runner(const Config& config) {
    for (uint8_t i : config.classes) classes_.push_back(kClassMenu[i % kClassMenuSize]);
    if (classes_.empty()) classes_.push_back(kClassMenu[0]);
    params_ = vt::Params(0x5349, 0x0100);
    params_.classCount = static_cast<uint8_t>(classes_.size());
    params_.classes = classes_.data();
    params_.memBudget = kBudgets[config.budget % kBudgetCount];
    params_.workSpec = vt::Spec(dir_.File("w"));
    doc_ = dir_.File("doc");
    other_ = dir_.File("other");

    gBelow = VMFaultTable();
    table_ = *gBelow;
    table_.GlobalAlloc = MovableAlloc;
    gMovable = MovableSwitch{};
    VMFaultReset();
    previous_ = FSBindImports(&table_);
    VMFaultTrack(1);
    VMFaultLoseOnFailedFlush(1);
}

Runner::~Runner() {
    DisarmAll();
    Abandon();
    if (installed_) FSUninstallSFM();
    VMFaultReset();
    FSBindImports(previous_);
}

std::vector<uint16_t> Runner::Tids(bool (Runner::*keep)(const Table&) const) const {
    std::vector<uint16_t> out;
    for (const auto& [tid, t] : working_.tables)
        if (!keep || (this->*keep)(t)) out.push_back(tid);
    return out;
}

void Runner::Fill(uint8_t* rec, uint8_t cls) {
    const uint16_t rs = Size(cls);
    const uint16_t data = Rids(cls) ? rs - 4 : rs;
    const uint32_t v = fill_++;
    for (uint16_t i = 0; i < data; ++i) rec[i] = static_cast<uint8_t>(Mix(v * 131u + i));
}

Bytes Runner::NewRecords(uint8_t cls, uint32_t n, bool filled, std::vector<uint32_t>* rids) {
    const uint16_t rs = Size(cls);
    Bytes out(size_t{n} * rs, 0);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* rec = out.data() + size_t{i} * rs;
        if (filled) Fill(rec, cls);
        if (Rids(cls)) {
            const uint32_t rid = (*rids)[cls]++;
            std::memcpy(rec + rs - 4, &rid, 4);
        }
    }
    return out;
}

// ---- faults -------------------------------------------------------------------------------------

uint32_t Runner::CallsOf(Fault kind) const {
    if (const SwitchKind* k = SwitchOf(kind)) return VMFaultCalls(k->kind);
    return kind == Fault::kMovable ? gMovable.calls : 0;
}

Runner::Armed Runner::Hold() {
    Armed held = armed_;
    held.calls = CallsOf(held.kind);
    DisarmSwitches();
    return held;
}

void Runner::Resume(const Armed& held) {
    const uint32_t at = held.at + (CallsOf(held.kind) - held.calls);
    if (const SwitchKind* k = SwitchOf(held.kind)) {
        VMFaultArm(k->kind, at, held.status, held.persistent % 2);
    } else if (held.kind == Fault::kMovable) {
        gMovable.nth = at;
        gMovable.mode = held.persistent % 3;
    } else {
        return;
    }
    armed_ = held;
    armed_.at = at;
}

void Runner::Arm(const FaultSpec& f) {
    if (const SwitchKind* k = SwitchOf(f.kind)) {
        const uint16_t status = k->statuses[f.status % k->statuses.size()];
        const uint32_t at = VMFaultCalls(k->kind) + std::max(f.nth, 1u);
        VMFaultArm(k->kind, at, status, f.persistent % 2);
        armed_ = Armed{f.kind, at, status, f.persistent};
    } else if (f.kind == Fault::kMovable) {
        gMovable.nth = gMovable.calls + std::max(f.nth, 1u);
        gMovable.mode = f.persistent % 3;
        armed_ = Armed{f.kind, gMovable.nth, 0, f.persistent};
    } else if (f.kind == Fault::kCrash && f.nth != 0) {
        VMFaultCutWritesAfter(VMFaultCalls(VMF_WRITE) + f.nth);
    }
}

// The switches; the write cut of a power loss stays until the crash is handled.
void Runner::DisarmSwitches() {
    for (int k = 0; k < VMF_KIND_COUNT; ++k) VMFaultArm(static_cast<VMFaultKind>(k), 0, 0, 0);
    gMovable.nth = 0;
    armed_ = Armed{};
}

void Runner::DisarmAll() {
    DisarmSwitches();
    VMFaultCutWritesAfter(0);
}

uint64_t Runner::Fired() const {
    uint64_t n = gMovable.fired;
    for (int k = 0; k < VMF_KIND_COUNT; ++k) n += VMFaultFired(static_cast<VMFaultKind>(k));
    return n;
}

// ---- reading the session ------------------------------------------------------------------------

FSStatus Runner::ReadSnap(FSSession* s, Snap* out) {
    *out = Snap{};
    const uint16_t count = FSTableCount(s);
    for (uint16_t tid = 0; tid < count; ++tid) {
        uint8_t cls = 0;
        const FSStatus st = FSTableClass(s, tid, &cls);
        if (st == FSE_NOTABLE || (st == FSE_OK && cls == 0)) continue;
        if (st != FSE_OK) return st;
        if (cls < FS_FIRST_CLASS || cls >= FS_FIRST_CLASS + classes_.size()) return FSE_BADCLASS;
        FSLock* l = nullptr;
        FSStatus c = FSCheckOut(s, tid, FS_CHECKOUT_READ, &l);
        if (c != FSE_OK) return c;
        Table t;
        t.cls = cls;
        const uint32_t n = FSTableSize(l);
        t.bytes.resize(size_t{n} * Size(cls));
        if (n != 0) c = FSFillPtr(l, 0, n, t.bytes.data());
        FSCheckIn(l);
        if (c != FSE_OK) return c;
        out->tables[tid] = std::move(t);
    }
    return FSE_OK;
}

Snap Runner::ReadSession(const char* when) {
    Snap got;
    const FSStatus st = ReadSnap(h_, &got);
    if (st != FSE_OK)
        Fail("unreadable", std::string("the session cannot read its tables ") + when + ": status " +
                               Hex(st) + (FSFatalError(h_) ? " (fatal)" : " (not fatal)"));
    return got;
}

std::vector<uint32_t> Runner::SessionRids() const {
    std::vector<uint32_t> out(FS_FIRST_CLASS + classes_.size(), 0);
    const FSSession* s = FSSessionOf(h_);
    if (!s) return out;
    for (size_t c = FS_FIRST_CLASS; c < out.size() && c < s->classCount; ++c)
        out[c] = s->classDir[c].nextRid;
    return out;
}

void Runner::CheckSession(const Expect& e, const std::string& kind) {
    const Snap got = ReadSession("after a call that returned 0");
    if (got != e.snap) Fail(kind, Diff(got, e.snap, classes_));
    const std::vector<uint32_t> r = SessionRids();
    for (size_t c = FS_FIRST_CLASS; c < r.size(); ++c)
        if (Rids(static_cast<uint8_t>(c)) && r[c] != e.rids[c])
            Fail("rid-counter", "class " + std::to_string(c) + " counter " + std::to_string(r[c]) +
                                    ", model " + std::to_string(e.rids[c]));
}

void Runner::CheckUnchanged(const Snap& before, const std::vector<uint32_t>& ridsBefore,
                            const std::string& kind) {
    const Snap got = ReadSession("after a failed call, not fatal");
    if (got != before)
        Fail(kind,
             "the call failed, the session is not fatal, yet: " + Diff(got, before, classes_));
    const std::vector<uint32_t> r = SessionRids();
    for (size_t c = FS_FIRST_CLASS; c < r.size(); ++c) {
        if (Rids(static_cast<uint8_t>(c)) && r[c] < ridsBefore[c])
            Fail("rid-counter",
                 "class " + std::to_string(c) + " counter went back to " + std::to_string(r[c]));
    }
    rids_ = r;  // RIDs drawn by a failed add are not given back
}

// ---- ending sessions ----------------------------------------------------------------------------

// Ends the session as a crash would: nothing more is written.
void Runner::Abandon() {
    if (!h_) return;
    if (FSSession* s = FSSessionOf(h_)) reinterpret_cast<FSHandleHead*>(s)->flags |= FSS_FATAL;
    FSFileClose(h_, FS_CLOSE_KEEP);
    h_ = nullptr;
    if (files_.count(path_)) files_[path_].closed = Closed::kNo;
}

void Runner::Forget(const std::string& path) {
    files_.erase(path);
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// The session said it cannot go on: it is closed, every file must hold what was promised, and
// the run goes on from the file's stored saved state.
void Runner::Fatal() {
    const std::string path = path_;
    const bool temporary = files_.count(path) && files_[path].temporary;
    Abandon();
    VerifyAll(false);
    OpenAfter(temporary ? doc_ : path, 1);
}

void Runner::Crash(const FaultSpec& f) {
    const std::string path = path_;
    const bool temporary = files_.count(path) && files_[path].temporary;
    Abandon();
    DisarmAll();
    const auto keep = static_cast<VMLossKeep>(f.status % 5);
    uint32_t arg = 0;
    if (keep == VML_KEEP_PREFIX) arg = f.arg % (VMFaultPendingChanges() + 1);
    if (keep == VML_KEEP_RANDOM) arg = f.arg;
    const uint16_t st = VMFaultPowerLoss(keep, arg);
    if (st != VME_OK) Fail("internal", "the power loss failed: " + Hex(st));
    VerifyAll(true);
    OpenAfter(temporary || !files_.count(path) ? doc_ : path, 1 + f.persistent % 2);
}

// ---- checking files -----------------------------------------------------------------------------

void Runner::VerifyFile(const std::string& path, bool collapse) {
    File& f = files_.at(path);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) Fail("promise", path + " is gone");
    const Bytes image = vt::ReadFile(path);
    const FSCheckReport report = FSCheckFile(FSMemorySource(image.data(), image.size()));
    std::string problem;
    if (!report.problems.empty()) {
        const FSCheckProblem& p = report.problems.front();
        problem = std::filesystem::path(path).filename().string() + ": offset " +
                  std::to_string(p.offset) + ": " + p.where + ": " + p.what;
    }
    if (std::getenv("VEDIZ_SIM_VERBOSE"))
        std::fprintf(stderr, "verify %s: %zu bytes, states %x, flags %x, fileEnd %u\n",
                     path.c_str(), image.size(), report.header.states, report.header.flags,
                     report.header.fileEnd);
    // A copy of the file opened in mode 1 and mode 2: the states it holds.
    VMFaultTrack(0);
    struct Seen {
        FSStatus status;
        Snap snap;
    } seen[2];
    const std::string scratch = dir_.File("check");
    FSFileParams p = params_;
    p.memBudget = 0;
    for (uint32_t mode = 1; mode <= 2; ++mode) {
        vt::WriteFile(scratch, image);
        const VMFileSpec spec = vt::Spec(scratch);
        FSSession* s = nullptr;
        Seen& out = seen[mode - 1];
        out.status = FSFileOpen(&spec, mode, FS_IN_PLACE, &p, &s, nullptr);
        if (out.status == FSE_OK) {
            out.status = ReadSnap(s, &out.snap);
            FSFileClose(s, FS_CLOSE_KEEP);
            if (out.status != FSE_OK) out.status = 0xFFFE;  // opened, but could not be read
        }
        std::filesystem::remove(scratch, ec);
    }
    VMFaultTrack(1);
    std::vector<Disk> match;
    for (const Disk& c : f.cands) {
        const bool saved = c.saved ? seen[0].status == FSE_OK && seen[0].snap == *c.saved
                                   : seen[0].status == FSE_NOSAVED;
        const bool committed = c.committed
                                   ? seen[1].status == FSE_OK && seen[1].snap == *c.committed
                                   : seen[1].status == FSE_NOCOMMITTED;
        if (saved && committed) match.push_back(c);
    }
    if (match.empty()) {
        std::ostringstream os;
        os << std::filesystem::path(path).filename().string() << ": mode 1 gives "
           << Hex(seen[0].status) << " " << Sizes(seen[0].snap, classes_) << ", mode 2 gives "
           << Hex(seen[1].status) << " " << Sizes(seen[1].snap, classes_) << "; promised:";
        for (const Disk& c : f.cands) {
            os << " [saved " << (c.saved ? Sizes(*c.saved, classes_) : "none") << ", committed "
               << (c.committed ? Sizes(*c.committed, classes_) : "none") << "]";
            if (c.saved && seen[0].status == FSE_OK && !(seen[0].snap == *c.saved))
                os << " (saved: " << Diff(seen[0].snap, *c.saved, classes_) << ")";
            if (c.committed && seen[1].status == FSE_OK && !(seen[1].snap == *c.committed))
                os << " (committed: " << Diff(seen[1].snap, *c.committed, classes_) << ")";
        }
        if (!problem.empty()) os << "; the checker: " << problem;
        Fail("promise", os.str());
    }
    if (!problem.empty()) Fail("checker", problem);
    if (collapse) f.cands = match;
}

void Runner::VerifyAll(bool collapse) {
    std::vector<std::string> paths;
    for (const auto& [path, f] : files_) paths.push_back(path);
    for (const std::string& path : paths) {
        VerifyFile(path, collapse);
        if (files_[path].temporary) Forget(path);  // a working copy is not opened again
    }
}

// ---- opening ------------------------------------------------------------------------------------

FSStatus Runner::Open(const std::string& path, uint32_t mode, bool copy, uint32_t budget) {
    File& f = files_.at(path);
    bool anyCommitted = false, anyWithout = false;
    for (const Disk& c : f.cands) (c.committed ? anyCommitted : anyWithout) = true;
    FSFileParams p = params_;
    p.memBudget = budget;
    const VMFileSpec spec = vt::Spec(path);
    FSSession* s = nullptr;
    const uint64_t fired = Fired();
    const bool switchArmed = armed_.kind != Fault::kNone;
    const FSStatus st = FSFileOpen(&spec, mode, copy ? FS_USE_COPY : FS_IN_PLACE, &p, &s, nullptr);
    DisarmSwitches();  // the faults were for the open; the session is read with them off
    const std::string what = "open of " + std::filesystem::path(path).filename().string() +
                             " in mode " + std::to_string(mode) + (copy ? " on a copy" : "");
    if (st != FSE_OK) {
        if (s) Fail("open", what + " failed but gave a session");
        const bool unclosed =
            mode == 0 && f.closed != Closed::kYes && st >= FSE_UNCLOSED && st <= FSE_UNCLOSED_BOTH;
        const bool noCommit = mode == 2 && anyWithout && st == FSE_NOCOMMITTED;
        if (Fired() == fired && !unclosed && !noCommit)
            Fail("failed-without-fault", what + " gave " + Hex(st) + " with no fault");
        // An open that failed after it wrote its header puts the old one back; should the
        // machine stop first, the file may keep the new one, which drops the commit in mode 1.
        if (!copy && mode != 2 && Fired() != fired) {
            std::vector<Disk> next = f.cands;
            for (const Disk& c : f.cands) AddCand(&next, Disk{c.saved, std::nullopt});
            f.cands = next;
        }
        // Nor can it put back the closed mark (with no switch armed, what fired was the cut).
        if (!copy && Fired() != fired && !switchArmed) f.closed = Closed::kMaybe;
        return st;
    }
    if (mode == 0 && f.closed == Closed::kNo)
        Fail("open", what + " opened a file whose last session did not close");
    if (mode == 2 && !anyCommitted) Fail("open", what + " opened a commit no call made");
    h_ = s;
    const Snap got = ReadSession("after an open");
    std::vector<Disk> next;
    for (const Disk& c : f.cands) {
        const std::optional<Snap>& state = mode == 2 ? c.committed : c.saved;
        if (state && *state == got)
            AddCand(&next, mode == 2 ? Disk{c.saved, got} : Disk{got, std::nullopt});
    }
    if (next.empty()) {
        std::string promised;
        for (const Disk& c : f.cands) {
            const std::optional<Snap>& state = mode == 2 ? c.committed : c.saved;
            if (state) promised += " [" + Diff(got, *state, classes_) + "]";
        }
        Fail("promise", what + " gave a state that no call stored:" + promised);
    }
    // A file that cannot be opened for writing is worked on in a copy, asked for or not.
    if (copy || FSFileSpec(h_)->path != path) {
        path_ = FSFileSpec(h_)->path;
        files_[path_] = File{next, Closed::kNo, true};
    } else {
        f.cands = next;
        f.closed = Closed::kNo;
        path_ = path;
    }
    working_ = got;
    rids_ = SessionRids();
    params_.memBudget = budget;
    return FSE_OK;
}

// Opens path in place without faults, in mode (2 falls back to 1 when there is no commit).
void Runner::OpenAfter(const std::string& path, uint32_t mode) {
    DisarmAll();
    if (Open(path, mode, false, params_.memBudget) == FSE_OK) return;
    if (Open(path, 1, false, params_.memBudget) != FSE_OK)
        Fail("failed-without-fault", "the file opens in neither mode");
}

// ---- the steps ----------------------------------------------------------------------------------

void Runner::Start() {
    if (FSInstallSFM(&streamType_) != FSE_OK) Fail("internal", "no table streams");
    installed_ = true;
    if (FSCreate(&params_, &h_) != FSE_OK) Fail("internal", "create failed");
    const VMFileSpec spec = vt::Spec(doc_);
    if (FSSaveAs(h_, &spec) != FSE_OK) Fail("internal", "the first save-as failed");
    path_ = doc_;
    files_[doc_] = File{{Disk{Snap{}, std::nullopt}}, Closed::kNo, false};
    rids_ = SessionRids();
}

Outcome Runner::Run(const std::vector<Step>& steps) {
    size_t i = 0;
    try {
        Start();
        for (; i < steps.size(); ++i) Exec(steps[i]);
    } catch (const Violation& v) {
        return Outcome{false, i, v.kind, v.what};
    } catch (const std::exception& e) {
        return Outcome{false, i, "exception", e.what()};
    }
    return Outcome{};
}

void Runner::Exec(const Step& step) {
    const Snap before = working_;
    const std::vector<uint32_t> ridsBefore = rids_;
    Expect e{working_, rids_};
    const uint64_t firedBefore = Fired();
    Arm(step.fault);
    const Result r = Do(step, &e);
    DisarmSwitches();
    const bool fired = Fired() > firedBefore;
    if (std::getenv("VEDIZ_SIM_VERBOSE"))
        std::fprintf(stderr, "step %-14s status %s%s%s fired %d\n",
                     kOpNames[static_cast<int>(step.op)], Hex(r.status).c_str(),
                     r.skipped ? " skipped" : "", r.self ? " self" : "", fired ? 1 : 0);
    const bool crash = step.fault.kind == Fault::kCrash;
    const char* name = kOpNames[static_cast<int>(step.op)];
    if (crash && fired) {
        // The machine stopped inside the call: what the session holds now is of no account.
        Crash(step.fault);
        return;
    }
    DisarmAll();
    if (!r.self && !r.skipped) {
        if (r.status == FSE_OK) {
            CheckSession(e, std::string("wrong-on-success ") + name);
            working_ = e.snap;
            rids_ = e.rids;
        } else {
            if (!fired)
                Fail(std::string("failed-without-fault ") + name,
                     std::string(name) + " gave " + Hex(r.status) + " with no fault" +
                         (FSFatalError(h_) ? " (fatal)" : ""));
            if (FSFatalError(h_)) {
                Fatal();
                if (crash) Crash(step.fault);
                return;
            }
            CheckUnchanged(before, ridsBefore, std::string("changed-on-failure ") + name);
        }
    }
    if (h_ && FSFatalError(h_)) {
        Fatal();
    } else if (r.stores && h_) {
        VerifyFile(path_, false);
    }
    if (crash) Crash(step.fault);
}

Runner::Result Runner::Do(const Step& step, Expect* e) {
    switch (step.op) {
        case Op::kAddZeros:
        case Op::kAddFill:
        case Op::kAddPtr:
        case Op::kAddHandle:
        case Op::kDelete:
        case Op::kCopy:
        case Op::kMove:
        case Op::kPoke:
            return TableOp(step, e);
        case Op::kDelList:
        case Op::kCopyList:
        case Op::kMoveList:
            return ListOp(step, e);
        case Op::kStreamWrite:
        case Op::kStreamSize:
            return StreamOp(step, e);
        case Op::kMakeTable: {
            if (working_.tables.size() >= kMaxTables) return Result{FSE_OK, true};
            const auto cls = static_cast<uint8_t>(FS_FIRST_CLASS + step.a % classes_.size());
            uint16_t want = 0;
            while (working_.tables.count(want)) ++want;
            uint16_t tid = FS_NO_TID;
            const FSStatus st = FSMakeTable(h_, cls, &tid);
            if (st == FSE_OK && tid != want)
                Fail("wrong-on-success", "FSMakeTable gave TID " + std::to_string(tid) +
                                             ", the lowest free is " + std::to_string(want));
            e->snap.tables[want] = Table{cls, {}};
            return Result{st};
        }
        case Op::kDestroyTable: {
            std::vector<uint16_t> tids;
            for (uint16_t t : Tids())
                if (t != FSRootTable(h_)) tids.push_back(t);
            if (tids.empty()) return Result{FSE_OK, true};
            const uint16_t tid = tids[step.a % tids.size()];
            e->snap.tables.erase(tid);
            return Result{FSDestroyTable(h_, tid)};
        }
        case Op::kCommit:
        case Op::kSave:
        case Op::kSaveAs:
            return Store(step);
        case Op::kFlush: {
            const uint32_t bytes[] = {1, 64, 4096, 0xFFFFFFFF};
            return Result{BKFlush(h_, bytes[step.a % 4])};
        }
        case Op::kDiscard:
            WMDiscardAll();
            return Result{};
        case Op::kReopen:
            return Reopen(step);
        case Op::kCount:
            break;
    }
    return Result{FSE_OK, true};
}

// A count of records from c: mostly a few, now and then many.
uint32_t Many(uint32_t c) {
    const uint32_t spans[] = {4, 24, 64, 400};
    return 1 + (c >> 2) % spans[c % 4];
}

// Where in a table of size records: the end now and then, else any position up to the end.
uint32_t Where(uint32_t x, uint32_t size) {
    return x % 5 == 0 ? size : x % (size + 1);
}

Bytes Slice(const Bytes& b, uint16_t rs, uint32_t at, uint32_t n) {
    return Bytes(b.begin() + size_t{at} * rs, b.begin() + size_t{at + n} * rs);
}

void Insert(Bytes* b, uint16_t rs, uint32_t at, const Bytes& what) {
    b->insert(b->begin() + size_t{at} * rs, what.begin(), what.end());
}

void Erase(Bytes* b, uint16_t rs, uint32_t at, uint32_t n) {
    b->erase(b->begin() + size_t{at} * rs, b->begin() + size_t{at + n} * rs);
}

// Checks tables out for writing and in again.
struct Locks {
    FSLock* l[2] = {};
    ~Locks() {
        for (FSLock* x : l)
            if (x) FSCheckIn(x);
    }
};

Runner::Result Runner::TableOp(const Step& step, Expect* e) {
    const Op op = step.op;
    const bool plainOnly = op == Op::kAddPtr || op == Op::kAddHandle;
    const std::vector<uint16_t> tids = plainOnly ? Tids(&Runner::Plain) : Tids();
    if (tids.empty()) return Result{FSE_OK, true};
    const uint16_t tid = tids[(step.a & 0xFFFF) % tids.size()];
    Table& t = e->snap.tables[tid];
    const uint8_t cls = t.cls;
    const uint16_t rs = Size(cls);
    const uint32_t size = Count(t);
    Locks locks;

    if (op == Op::kAddZeros || op == Op::kAddFill || op == Op::kAddPtr || op == Op::kAddHandle) {
        const bool replace = op == Op::kAddPtr && step.d % 4 == 0;
        const uint32_t at = replace ? 0 : Where(step.b, size);
        const int32_t pos = !replace && step.b % 5 == 0 ? FS_END_POS : static_cast<int32_t>(at);
        uint32_t n = Many(step.c);
        const bool fit = op == Op::kAddFill || (op == Op::kAddZeros && (step.d & 1));
        if (fit) n = std::min(n, Capacity(cls));
        n = std::min(n, kMaxRecords - std::min(kMaxRecords, replace ? 0 : size));
        if (n == 0) return Result{FSE_OK, true};
        const bool filled = op != Op::kAddZeros;
        Bytes recs = NewRecords(cls, n, filled, &e->rids);
        if (replace) t.bytes.clear();
        Insert(&t.bytes, rs, at, recs);
        FSStatus st = FSCheckOut(h_, tid, FS_CHECKOUT_WRITE, &locks.l[0]);
        if (st != FSE_OK) return Result{st};
        FSLock* l = locks.l[0];
        switch (op) {
            case Op::kAddZeros:
                return Result{FSIAddLock(l, pos, n, fit ? 1 : 0, nullptr)};
            case Op::kAddFill: {
                void* first = nullptr;
                st = FSIAddLock(l, pos, n, 1, &first);
                if (st != FSE_OK) return Result{st};
                // Fill the new records in place, leaving the RIDs the library wrote.
                const uint16_t data = Rids(cls) ? rs - 4 : rs;
                for (uint32_t i = 0; i < n; ++i)
                    std::memcpy(static_cast<uint8_t*>(first) + size_t{i} * rs,
                                recs.data() + size_t{i} * rs, data);
                FSDirtyRec(l);
                FSUnlock(l);
                return Result{FSError(l)};
            }
            case Op::kAddPtr:
                return Result{FSIAddPtr(l, pos, n, replace ? 1 : 0, recs.data())};
            default: {
                HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, static_cast<uint32_t>(recs.size()));
                if (!block) Fail("internal", "no block for FSIAddHandle");
                std::memcpy(GlobalLock(block), recs.data(), recs.size());
                GlobalUnlock(block);
                st = FSIAddHandle(l, pos, n, 0, block);
                GlobalFree(block);
                return Result{st};
            }
        }
    }

    if (op == Op::kPoke) {
        if (size == 0) return Result{FSE_OK, true};
        const uint32_t rix = step.b % size;
        uint8_t* rec = t.bytes.data() + size_t{rix} * rs;
        Fill(rec, cls);
        FSStatus st = FSCheckOut(h_, tid, FS_CHECKOUT_WRITE, &locks.l[0]);
        if (st != FSE_OK) return Result{st};
        void* current = nullptr;
        st = FSIxLock(locks.l[0], rix, &current, nullptr);
        if (st != FSE_OK) return Result{st};
        std::memcpy(current, rec, Rids(cls) ? rs - 4 : rs);
        FSDirtyRec(locks.l[0]);
        FSUnlock(locks.l[0]);
        return Result{FSError(locks.l[0])};
    }

    // Delete, copy and move a run of records.
    const uint32_t rix = step.b % (size + 1);
    uint32_t n = std::min(Many(step.c), size - rix);
    if (op == Op::kDelete) {
        Erase(&t.bytes, rs, rix, n);
        FSStatus st = FSCheckOut(h_, tid, FS_CHECKOUT_WRITE, &locks.l[0]);
        if (st != FSE_OK) return Result{st};
        return Result{FSIRecOps(locks.l[0], FS_OP_DELETE, rix, n, nullptr, 0)};
    }
    std::vector<uint16_t> dsts;
    for (uint16_t d : tids)
        if (Compatible(working_.tables.at(d), working_.tables.at(tid))) dsts.push_back(d);
    const uint16_t dtid = dsts[(step.a >> 16) % dsts.size()];
    const bool same = dtid == tid;
    Table& dt = e->snap.tables[dtid];
    const uint32_t dsize = Count(dt);
    if (!same || op == Op::kCopy) n = std::min(n, kMaxRecords - std::min(kMaxRecords, dsize));
    uint32_t dpos = Where(step.d, dsize);
    const uint32_t dposArg = step.d % 5 == 0 ? FS_LAST_RIX : dpos;
    Bytes run = Slice(t.bytes, rs, rix, n);
    uint32_t dposCall = dposArg;
    if (op == Op::kCopy) {
        // Copies in a class with RIDs take fresh ones, in order.
        if (Rids(cls))
            for (size_t i = 0; i < run.size(); i += rs) {
                const uint32_t rid = e->rids[dt.cls]++;
                std::memcpy(&run[i + rs - 4], &rid, 4);
            }
        Insert(&dt.bytes, rs, dpos, run);
    } else if (same) {
        // A move within one table to a place inside the run is not a move the library defines.
        if (rix < dpos && dpos < rix + n) dpos = dposCall = rix;
        Erase(&t.bytes, rs, rix, n);
        Insert(&t.bytes, rs, dpos <= rix ? dpos : dpos - n, run);
    } else {
        Erase(&t.bytes, rs, rix, n);
        Insert(&dt.bytes, rs, dpos, run);
    }
    FSStatus st = FSCheckOut(h_, tid, FS_CHECKOUT_WRITE, &locks.l[0]);
    if (st != FSE_OK) return Result{st};
    if (!same) {
        st = FSCheckOut(h_, dtid, FS_CHECKOUT_WRITE, &locks.l[1]);
        if (st != FSE_OK) return Result{st};
    }
    FSLock* dl = same ? locks.l[0] : locks.l[1];
    return Result{
        FSIRecOps(locks.l[0], op == Op::kCopy ? FS_OP_COPY : FS_OP_MOVE, rix, n, dl, dposCall)};
}

Runner::Result Runner::ListOp(const Step& step, Expect* e) {
    const std::vector<uint16_t> tids = Tids();
    if (tids.empty()) return Result{FSE_OK, true};
    const uint16_t tid = tids[(step.a & 0xFFFF) % tids.size()];
    Table& t = e->snap.tables[tid];
    const uint8_t cls = t.cls;
    const uint16_t rs = Size(cls);
    const uint32_t mods[] = {0, 1, 2, 3, 5, 11};
    gSelectMod = mods[step.b % 6];
    gSelectSize = rs;
    Bytes picked, kept;
    for (size_t i = 0; i < t.bytes.size(); i += rs) {
        Bytes& to = Picks(&t.bytes[i]) ? picked : kept;
        to.insert(to.end(), t.bytes.begin() + i, t.bytes.begin() + i + rs);
    }
    const auto selected = static_cast<uint32_t>(picked.size() / rs);
    Locks locks;
    if (step.op == Op::kDelList) {
        t.bytes = kept;
        const FSStatus st = FSCheckOut(h_, tid, FS_CHECKOUT_WRITE, &locks.l[0]);
        if (st != FSE_OK) return Result{st};
        return Result{FSDelList(locks.l[0], Select, 0)};
    }
    std::vector<uint16_t> dsts;
    for (uint16_t d : tids)
        if (Compatible(working_.tables.at(d), working_.tables.at(tid))) dsts.push_back(d);
    const uint16_t dtid = dsts[(step.a >> 16) % dsts.size()];
    const bool same = dtid == tid;
    Table& dt = e->snap.tables[dtid];
    const uint32_t size = Count(t);
    const uint32_t dsize = Count(dt);
    if ((step.op == Op::kCopyList || !same) && dsize + selected > kMaxRecords)
        return Result{FSE_OK, true};
    const uint32_t dpos = Where(step.d, dsize);
    const uint32_t dposArg = step.d % 5 == 0 ? FS_LAST_RIX : dpos;
    if (size != 0) {
        if (step.op == Op::kCopyList) {
            // Copies between tables with RIDs take fresh ones.
            if (Rids(cls))
                for (size_t i = 0; i < picked.size(); i += rs) {
                    const uint32_t rid = e->rids[dt.cls]++;
                    std::memcpy(&picked[i + rs - 4], &rid, 4);
                }
            Insert(&dt.bytes, rs, dpos, picked);
        } else if (same) {
            // The records not picked before the position, the picked ones, the rest.
            Bytes out;
            for (uint32_t i = 0; i <= size; ++i) {
                if (i == dpos) out.insert(out.end(), picked.begin(), picked.end());
                if (i == size) break;
                const uint8_t* rec = &t.bytes[size_t{i} * rs];
                if (!Picks(rec)) out.insert(out.end(), rec, rec + rs);
            }
            t.bytes = out;
        } else {
            t.bytes = kept;
            Insert(&dt.bytes, rs, dpos, picked);
            if (Rids(dt.cls)) e->rids[dt.cls] += selected;  // drawn for the new records
        }
    }
    FSStatus st = FSCheckOut(h_, tid, FS_CHECKOUT_WRITE, &locks.l[0]);
    if (st != FSE_OK) return Result{st};
    if (!same) {
        st = FSCheckOut(h_, dtid, FS_CHECKOUT_WRITE, &locks.l[1]);
        if (st != FSE_OK) return Result{st};
    }
    FSLock* dl = same ? locks.l[0] : locks.l[1];
    st = step.op == Op::kCopyList ? FSCopyList(locks.l[0], Select, dl, dposArg, 0)
                                  : FSMoveList(locks.l[0], Select, dl, dposArg, 0);
    return Result{st};
}

Runner::Result Runner::StreamOp(const Step& step, Expect* e) {
    const std::vector<uint16_t> tids = Tids(&Runner::Stream);
    if (tids.empty()) return Result{FSE_OK, true};
    const uint16_t tid = tids[step.a % tids.size()];
    Table& t = e->snap.tables[tid];
    const auto size = static_cast<uint32_t>(t.bytes.size());
    uint32_t pos = 0, len = 0, to = 0;
    Bytes data;
    if (step.op == Op::kStreamWrite) {
        const uint32_t spans[] = {16, 400, 6000};
        pos = step.b % (size + 64);
        if (pos >= kMaxStream) return Result{FSE_OK, true};
        len = std::min(1 + (step.c >> 2) % spans[step.c % 3], kMaxStream - pos);
        data.resize(len);
        for (uint32_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(Mix(step.d + i));
        if (pos + len > size) t.bytes.resize(pos + len, 0);
        std::copy(data.begin(), data.end(), t.bytes.begin() + pos);
    } else {
        to = std::min(step.b % (2 * size + 64), kMaxStream);
        t.bytes.resize(to, 0);
    }
    const uintptr_t args[3] = {reinterpret_cast<uintptr_t>(h_), tid, t.cls};
    VMStream* s = nullptr;
    if (VMStreamNew(streamType_, args, &s) != VME_OK) Fail("internal", "no stream");
    FSStatus st = VMStreamOpen(s, 1);
    if (st == FSE_OK) {
        st = step.op == Op::kStreamWrite ? VMStreamWrite(s, pos, len, data.data())
                                         : VMStreamSetSize(s, to);
    }
    VMStreamClose(s);
    VMStreamFree(s);
    return Result{st};
}

std::string Runner::OtherFile(uint32_t a) const {
    if (path_ == doc_) return other_;
    if (path_ == other_) return doc_;
    return (a >> 2) % 2 ? doc_ : other_;
}

Runner::Result Runner::Store(const Step& step) {
    Result r;
    r.stores = true;
    const uint64_t fired = Fired();
    if (step.op == Op::kCommit || step.op == Op::kSave) {
        const bool save = step.op == Op::kSave;
        r.status = FSISaveCommit(h_, save ? FS_SAVE : FS_COMMIT, 0);
        File& f = files_.at(path_);
        std::vector<Disk> next = r.status == FSE_OK ? std::vector<Disk>{} : f.cands;
        for (const Disk& c : f.cands)
            AddCand(&next, save ? Disk{working_, std::nullopt} : Disk{c.saved, working_});
        f.cands = next;
        return r;
    }
    const bool self = step.a % 3 == 0;
    const std::string target = self ? path_ : OtherFile(step.a);
    const VMFileSpec spec = vt::Spec(target);
    r.status = FSSaveAs(h_, &spec);
    if (r.status != FSE_OK) return r;  // the session and both files are as they were
    const bool quiet = Fired() == fired;
    if (!self) {
        File& old = files_.at(path_);
        if (old.temporary) {
            files_.erase(path_);
        } else {
            // The old file is closed without keeping: it goes back to its last save.
            std::vector<Disk> next = quiet ? std::vector<Disk>{} : old.cands;
            for (const Disk& c : old.cands) AddCand(&next, Disk{c.saved, std::nullopt});
            old.cands = next;
            old.closed = quiet ? Closed::kYes : Closed::kMaybe;
        }
    }
    files_[target] = File{{Disk{working_, std::nullopt}}, Closed::kNo, false};
    path_ = target;
    return r;
}

Runner::Result Runner::Reopen(const Step& step) {
    const uint32_t keep = step.a % 3 == 0 ? FS_CLOSE_REVERT : FS_CLOSE_KEEP;
    const uint32_t mode = step.b % 3;
    const bool copy = step.c % 4 == 0;
    const uint32_t budget = kBudgets[step.d % kBudgetCount];
    const uint64_t fired = Fired();
    FSFileClose(h_, keep);
    h_ = nullptr;
    const bool quiet = Fired() == fired;
    File& f = files_.at(path_);
    if (f.temporary) {
        Forget(path_);  // a working copy: deleted by a close without keeping, else not needed
    } else {
        if (keep != FS_CLOSE_KEEP) {
            std::vector<Disk> next = quiet ? std::vector<Disk>{} : f.cands;
            for (const Disk& c : f.cands) AddCand(&next, Disk{c.saved, std::nullopt});
            f.cands = next;
        }
        f.closed = quiet ? Closed::kYes : Closed::kMaybe;
        // The closed file is checked with the step's fault held back for the open (a write cut
        // would count the check's writes: a power loss step checks after the loss instead).
        if (step.fault.kind != Fault::kCrash) {
            const Armed held = Hold();
            VerifyFile(path_, false);
            Resume(held);
        }
    }
    const std::string target = (step.c >> 2) % 2 && files_.count(other_) ? other_ : doc_;
    // A machine that stopped stays stopped until the power loss.
    auto stopped = [&] { return step.fault.kind == Fault::kCrash && Fired() > fired; };
    const Result done{FSE_OK, false, true};
    if (Open(target, mode, copy, budget) == FSE_OK || stopped()) return done;
    // The same open again, with the device well: it works, or fails only as the model allows
    // (mode 0 of a file not closed, mode 2 of one without a commit); then mode 1 works.
    DisarmSwitches();
    if (Open(target, mode, copy, budget) == FSE_OK || stopped()) return done;
    if (Open(target, 1, false, budget) == FSE_OK || stopped()) return done;
    Fail("failed-without-fault", "the file opens in neither mode");
}

}  // namespace

// ---- the generator ------------------------------------------------------------------------------

Trace Generate(uint32_t seed, size_t steps) {
    std::mt19937 rng(seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    Trace t;
    // Two to four distinct classes, and the budget of the first session.
    std::vector<uint8_t> menu;
    for (uint8_t i = 0; i < kClassMenuSize; ++i) menu.push_back(i);
    std::shuffle(menu.begin(), menu.end(), rng);
    t.config.classes.assign(menu.begin(), menu.begin() + 2 + below(3));
    t.config.budget = below(kBudgetCount);

    // How often each call comes.
    struct Weight {
        Op op;
        uint32_t w;
    };
    const Weight weights[] = {
        {Op::kAddZeros, 10},  {Op::kAddFill, 4},   {Op::kAddPtr, 10},      {Op::kAddHandle, 3},
        {Op::kDelete, 7},     {Op::kCopy, 4},      {Op::kMove, 4},         {Op::kPoke, 6},
        {Op::kDelList, 2},    {Op::kCopyList, 2},  {Op::kMoveList, 2},     {Op::kStreamWrite, 6},
        {Op::kStreamSize, 3}, {Op::kMakeTable, 2}, {Op::kDestroyTable, 1}, {Op::kCommit, 5},
        {Op::kSave, 4},       {Op::kSaveAs, 2},    {Op::kFlush, 3},        {Op::kDiscard, 1},
        {Op::kReopen, 5},
    };
    uint32_t total = 0;
    for (const Weight& w : weights) total += w.w;

    const uint32_t tables = 2 + below(3);
    for (size_t i = 0; i < steps; ++i) {
        Step s;
        if (i < tables) {
            s.op = Op::kMakeTable;
        } else {
            uint32_t x = below(total);
            for (const Weight& w : weights) {
                if (x < w.w) {
                    s.op = w.op;
                    break;
                }
                x -= w.w;
            }
        }
        s.a = rng();
        s.b = rng();
        s.c = rng();
        s.d = rng();
        // A fault in about two steps of five, a power loss in about one of twenty, of a kind
        // the call is likely to make. Most steps make a few calls of a kind, so the nth is
        // mostly small.
        const uint32_t f = below(100);
        if (i >= tables && f < 40) {
            using F = Fault;
            static const std::vector<F> records = {
                F::kMovable, F::kMovable, F::kMovable,  F::kReAlloc, F::kReAlloc,
                F::kAlloc,   F::kRead,    F::kRead,     F::kWrite,   F::kWrite,
                F::kWrite,   F::kFlush,   F::kSetLength};
            static const std::vector<F> stores = {
                F::kWrite,   F::kWrite, F::kWrite,     F::kWrite,     F::kFlush,
                F::kFlush,   F::kFlush, F::kSetLength, F::kSetLength, F::kMovable,
                F::kReAlloc, F::kAlloc, F::kRead};
            static const std::vector<F> saveAs = {
                F::kCreate, F::kWrite,     F::kWrite,     F::kWrite, F::kFlush,
                F::kFlush,  F::kSetLength, F::kSetLength, F::kOpen,  F::kRead,
                F::kRead,   F::kMovable,   F::kAlloc};
            static const std::vector<F> opens = {F::kOpen,    F::kOpen,   F::kCreate,    F::kCopy,
                                                 F::kRead,    F::kRead,   F::kWrite,     F::kWrite,
                                                 F::kFlush,   F::kFlush,  F::kSetLength, F::kAlloc,
                                                 F::kMovable, F::kReAlloc};
            const std::vector<F>& kinds =
                s.op == Op::kCommit || s.op == Op::kSave || s.op == Op::kFlush ? stores
                : s.op == Op::kSaveAs                                          ? saveAs
                : s.op == Op::kReopen                                          ? opens
                                                                               : records;
            s.fault.kind =
                f < 5 ? Fault::kCrash : kinds[below(static_cast<uint32_t>(kinds.size()))];
            const uint32_t spans[] = {1, 3, 8, 30};
            s.fault.nth =
                (s.fault.kind == Fault::kCrash && below(3) == 0) ? 0 : 1 + below(spans[below(4)]);
            s.fault.status = below(5);
            s.fault.persistent = below(4) == 0 ? 1 + below(2) : 0;
            s.fault.arg = rng();
        }
        t.steps.push_back(s);
    }
    return t;
}

Outcome Replay(const Trace& trace) {
    Runner runner(trace.config);
    return runner.Run(trace.steps);
}

// ---- the shrinker -------------------------------------------------------------------------------

Trace Shrink(const Trace& trace, const Outcome& failed, size_t replays, Outcome* last) {
    Trace best = trace;
    Outcome bestOutcome = failed;
    size_t runs = 0;
    auto cut = [](Trace* t, const Outcome& o) {
        if (o.step + 1 < t->steps.size()) t->steps.resize(o.step + 1);
    };
    cut(&best, bestOutcome);
    // Keeps candidate when it still fails the same rule.
    auto tryTrace = [&](Trace candidate) {
        if (runs >= replays) return false;
        ++runs;
        const Outcome o = Replay(candidate);
        if (o.ok || o.kind != failed.kind) return false;
        cut(&candidate, o);
        best = std::move(candidate);
        bestOutcome = o;
        return true;
    };
    bool changed = true;
    while (changed && runs < replays) {
        changed = false;
        for (size_t chunk = std::max<size_t>(best.steps.size() / 2, 1); chunk >= 1; chunk /= 2) {
            for (size_t at = 0; at < best.steps.size() && runs < replays;) {
                Trace candidate = best;
                const size_t end = std::min(at + chunk, candidate.steps.size());
                candidate.steps.erase(candidate.steps.begin() + static_cast<ptrdiff_t>(at),
                                      candidate.steps.begin() + static_cast<ptrdiff_t>(end));
                if (tryTrace(std::move(candidate)))
                    changed = true;
                else
                    at += chunk;
            }
            if (chunk == 1) break;
        }
        for (size_t i = 0; i < best.steps.size() && runs < replays; ++i) {
            if (best.steps[i].fault.kind == Fault::kNone) continue;
            Trace candidate = best;
            candidate.steps[i].fault = FaultSpec{};
            if (tryTrace(std::move(candidate))) changed = true;
        }
    }
    *last = bestOutcome;
    return best;
}

std::string Print(const Trace& trace) {
    std::ostringstream os;
    os << "sim::Trace{{{";
    for (size_t i = 0; i < trace.config.classes.size(); ++i)
        os << (i ? ", " : "") << int(trace.config.classes[i]);
    os << "}, " << trace.config.budget << "}, {\n";
    for (const Step& s : trace.steps) {
        os << "    {sim::Op::" << kOpNames[static_cast<int>(s.op)] << ", " << s.a << "u, " << s.b
           << "u, " << s.c << "u, " << s.d << "u";
        if (s.fault.kind != Fault::kNone)
            os << ",\n     {sim::Fault::" << kFaultNames[static_cast<int>(s.fault.kind)] << ", "
               << s.fault.nth << ", " << s.fault.status << ", " << s.fault.persistent << ", "
               << s.fault.arg << "u}";
        os << "},\n";
    }
    os << "}}";
    return os.str();
}

namespace {

std::vector<uint32_t> Numbers(const std::string& text) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size();) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) &&
            (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
            size_t end = i;
            out.push_back(static_cast<uint32_t>(std::stoul(text.substr(i), &end)));
            i += end;
        } else {
            ++i;
        }
    }
    return out;
}

template <typename E, size_t N>
bool Named(const std::string& line, const char* prefix, const char* const (&names)[N], E* out) {
    const size_t at = line.find(prefix);
    if (at == std::string::npos) return false;
    const size_t from = at + std::strlen(prefix);
    const size_t end = line.find_first_of(",}", from);
    const std::string name = line.substr(from, end - from);
    for (size_t i = 0; i < N; ++i)
        if (name == names[i]) {
            *out = static_cast<E>(i);
            return true;
        }
    return false;
}

}  // namespace

bool Parse(const std::string& text, Trace* trace) {
    *trace = Trace{};
    // The lines from the one that opens the trace to the one that closes it, notes left out.
    std::istringstream in(text);
    std::string line, body;
    bool header = false;
    while (std::getline(in, line)) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        if (!header) {
            const size_t at = line.find("sim::Trace{{{");
            if (at == std::string::npos) continue;
            // "sim::Trace{{{classes...}, budget}, {": the numbers up to the second brace.
            const size_t classesEnd = line.find('}', at);
            const size_t configEnd =
                classesEnd == std::string::npos ? classesEnd : line.find('}', classesEnd + 1);
            if (configEnd == std::string::npos) return false;
            const std::vector<uint32_t> n = Numbers(line.substr(at, configEnd - at));
            if (n.size() < 2) return false;
            for (size_t i = 0; i + 1 < n.size(); ++i)
                trace->config.classes.push_back(static_cast<uint8_t>(n[i]));
            trace->config.budget = n.back();
            header = true;
            continue;
        }
        if (line.compare(first, 2, "}}") == 0) break;
        body += line;
    }
    if (!header) return false;
    // One step from each "{sim::Op::" to the next.
    const std::string kStep = "{sim::Op::";
    for (size_t at = body.find(kStep); at != std::string::npos;) {
        const size_t next = body.find(kStep, at + 1);
        const std::string one =
            body.substr(at, next == std::string::npos ? std::string::npos : next - at);
        Step s;
        if (!Named(one, "sim::Op::", kOpNames, &s.op)) return false;
        const size_t fault = one.find("sim::Fault::");
        const std::vector<uint32_t> n = Numbers(one.substr(0, fault));
        if (n.size() != 4) return false;
        s.a = n[0];
        s.b = n[1];
        s.c = n[2];
        s.d = n[3];
        if (fault != std::string::npos) {
            if (!Named(one, "sim::Fault::", kFaultNames, &s.fault.kind)) return false;
            const std::vector<uint32_t> f = Numbers(one.substr(fault));
            if (f.size() != 4) return false;
            s.fault.nth = f[0];
            s.fault.status = f[1];
            s.fault.persistent = f[2];
            s.fault.arg = f[3];
        }
        trace->steps.push_back(s);
        at = next;
    }
    return true;
}

}  // namespace sim
