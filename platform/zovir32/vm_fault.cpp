// vm_fault.cpp - the fault-injection table and the power-loss simulation (vm_fault.h).
//
// NOTES ON THE DESIGN
//
// What it owns: one FaultState behind one mutex: per kind the calls seen, the calls failed and
// the armed switch; the write cut; and, while tracking, one TrackedFile per path.
//
// Invariants:
//  1. Every member of the wrapper table forwards to VMRealTable(). Read (ReadScatter counts as
//     Read), ReadAhead, Write, Flush, SetLength, Alloc, Open, Create (CreatePrivate and
//     CreateBeside count as Create), CopyFile and ReAlloc first count the call and, when a
//     switch fires, give its status (Alloc: null) without calling the real layer at all.
//     WriteGather counts, fails, cuts and logs as one Write of its parts' bytes end to end, so
//     the write switches, the write cut and every power-loss mode treat it as that one write.
//  2. The write cut is active once cutAfter > 0 and that many writes have succeeded since the
//     reset; from then on Write, SetLength, Flush and CopyFile (which writes its target) fail
//     with VME_IO. The cut is checked before the armed switches.
//  3. Operations that change a file (Write, SetLength, Flush, Create, Open, CopyFile,
//     ReplaceFile, CloseDelete) hold the state mutex across the real call, so that the counts,
//     the cut and the change log agree with what reached the disk, in one order.
//  4. A TrackedFile's image is durable + every logged change, in order; it is also the file's
//     content on disk as long as every change to the file went through this table. A Flush
//     folds the log into durable; a PowerLoss rewrites the file from durable plus the kept
//     changes and makes that the new durable content. With loseOnFailedFlush, a failed Flush
//     marks the logged writes doubtful, and a later Flush folds all but those (Fold).
//  5. Tracking meets a file at Open or Create through this table, or at its first Write,
//     SetLength or CopyFile target: its content then (empty for Create) is durable. ReplaceFile
//     moves the written file's record to the target's path (the rename is synced, so the
//     record stays valid); CloseDelete forgets the record of the deleted path. Stopping
//     tracking keeps the records (a power loss can still be simulated, tracking can resume),
//     but a file changed while it is off is forgotten: its record no longer describes it.
//  6. Changes carry a sequence number across files, so that PREFIX, RANDOM and TORN_LAST choose
//     from the changes of all tracked files in the order they were made.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "zovir32/vm_fault.h"
#include "zovir32/vm_internal.h"

namespace {

struct Switch {
    uint32_t nth = 0;  // 0: disarmed
    uint16_t status = 0;
    bool persistent = false;
};

struct Change {
    uint64_t seq = 0;
    bool isWrite = false;
    uint32_t offset = 0;               // write: where
    uint32_t length = 0;               // length change: the new length
    std::vector<unsigned char> bytes;  // write: what
    bool doubtful = false;             // write: a flush failed after it (it may or may not land)
};

struct TrackedFile {
    std::vector<unsigned char> durable;
    std::vector<Change> log;
};

struct FaultState {
    std::mutex mu;
    uint32_t calls[VMF_KIND_COUNT] = {};
    uint32_t fired[VMF_KIND_COUNT] = {};
    Switch arm[VMF_KIND_COUNT];
    uint32_t cutAfter = 0;
    uint32_t writesDone = 0;
    bool tracking = false;
    bool loseOnFailedFlush = false;
    uint64_t seq = 0;
    std::map<std::string, TrackedFile> files;
};

FaultState& S() {
    static FaultState* s = new FaultState;
    return *s;
}

const VMTable& Real() {
    return *VMRealTable();
}

bool CutKind(VMFaultKind kind) {
    return kind == VMF_WRITE || kind == VMF_SETLENGTH || kind == VMF_FLUSH || kind == VMF_COPY;
}

// Counts a call of kind; true (with *status) when a switch makes it fail.
// REQUIRES: s.mu held.
bool GateLocked(FaultState& s, VMFaultKind kind, uint16_t* status) {
    uint32_t n = ++s.calls[kind];
    if (CutKind(kind) && s.cutAfter != 0 && s.writesDone >= s.cutAfter) {
        ++s.fired[kind];
        *status = VME_IO;
        return true;
    }
    const Switch& sw = s.arm[kind];
    if (sw.nth != 0 && (n == sw.nth || (sw.persistent && n > sw.nth))) {
        ++s.fired[kind];
        *status = sw.status ? sw.status : VME_FAILED;
        return true;
    }
    return false;
}

bool Gate(VMFaultKind kind, uint16_t* status) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    return GateLocked(s, kind, status);
}

// The whole content of path through plain POSIX; false when it cannot be read (missing: empty).
bool ReadWhole(const std::string& path, std::vector<unsigned char>* out) {
    out->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    unsigned char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (r == 0) break;
        out->insert(out->end(), buf, buf + r);
    }
    ::close(fd);
    return true;
}

// Writes image over path (which must exist) and cuts it to the image's length.
uint16_t WriteWhole(const std::string& path, const std::vector<unsigned char>& image) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return zv::StatusFromErrno(errno);
    size_t done = 0;
    while (done < image.size()) {
        ssize_t w =
            ::pwrite(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return zv::StatusFromErrno(err);
        }
        done += static_cast<size_t>(w);
    }
    if (::ftruncate(fd, static_cast<off_t>(image.size())) != 0) {
        int err = errno;
        ::close(fd);
        return zv::StatusFromErrno(err);
    }
    ::close(fd);
    return VME_OK;
}

void Apply(std::vector<unsigned char>* image, const Change& c, size_t writeBytes) {
    if (c.isWrite) {
        size_t end = size_t{c.offset} + writeBytes;
        if (image->size() < end) image->resize(end, 0);
        std::copy(c.bytes.begin(), c.bytes.begin() + static_cast<ptrdiff_t>(writeBytes),
                  image->begin() + c.offset);
    } else {
        image->resize(c.length, 0);
    }
}

// The record of path, made (durable = content now on disk) when tracking meets it first.
// REQUIRES: s.mu held and s.tracking.
TrackedFile& Meet(FaultState& s, const std::string& path) {
    auto it = s.files.find(path);
    if (it != s.files.end()) return it->second;
    TrackedFile& f = s.files[path];
    (void)ReadWhole(path, &f.durable);
    return f;
}

// The record to log a change of path in: met now while tracking, null while tracking is off.
// REQUIRES: s.mu held.
TrackedFile* Changing(FaultState& s, const char* path) {
    return path && s.tracking ? &Meet(s, path) : nullptr;
}

// After a change made while tracking is off: a record of path no longer describes the file, so
// it is forgotten (and met afresh, with the content the file then has, when tracking resumes).
// REQUIRES: s.mu held.
void ChangedUntracked(FaultState& s, const char* path) {
    if (path && !s.tracking) s.files.erase(path);
}

// A flush succeeded: every change but the doubtful writes becomes durable. A doubtful write stays
// pending (a power loss may or may not keep it) unless a later change that is now durable
// overlaps it or cuts the file below its end: the page it was in holds newer content now.
void Fold(TrackedFile* f) {
    std::vector<Change> left;
    for (size_t i = 0; i < f->log.size(); ++i) {
        Change& c = f->log[i];
        if (!c.doubtful) {
            Apply(&f->durable, c, c.bytes.size());
            continue;
        }
        const uint64_t begin = c.offset;
        const uint64_t end = begin + c.bytes.size();
        bool superseded = false;
        for (size_t j = i + 1; j < f->log.size() && !superseded; ++j) {
            const Change& later = f->log[j];
            if (later.doubtful) continue;
            if (later.isWrite)
                superseded = later.offset < end && begin < later.offset + later.bytes.size();
            else
                superseded = later.length < end;
        }
        if (!superseded) left.push_back(std::move(c));
    }
    f->log = std::move(left);
}

void Log(FaultState& s, TrackedFile& f, Change c) {
    c.seq = ++s.seq;
    f.log.push_back(std::move(c));
}

// ---- the wrapped members -------------------------------------------------------------------

uint16_t FRead(VMFileSpec* spec, uint32_t offset, uint32_t count, void* dst) {
    uint16_t st;
    if (Gate(VMF_READ, &st)) return st;
    return Real().Read(spec, offset, count, dst);
}

uint16_t FReadScatter(VMFileSpec* spec, uint32_t offset, const VMReadPart* parts,
                      uint32_t count) {
    uint16_t st;
    if (Gate(VMF_READ, &st)) return st;
    return Real().ReadScatter(spec, offset, parts, count);
}

uint16_t FReadAhead(VMFileSpec* spec, uint32_t offset, uint32_t count) {
    uint16_t st;
    if (Gate(VMF_READAHEAD, &st)) return st;
    return Real().ReadAhead(spec, offset, count);
}

uint16_t FWrite(VMFileSpec* spec, uint32_t offset, uint32_t count, const void* src) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    uint16_t st;
    if (GateLocked(s, VMF_WRITE, &st)) return st;
    const char* path = zv::ValidPath(spec);
    TrackedFile* f = Changing(s, path);
    st = Real().Write(spec, offset, count, src);
    if (st != VME_OK) return st;
    ++s.writesDone;
    ChangedUntracked(s, path);
    if (f && count > 0) {
        Change c;
        c.isWrite = true;
        c.offset = offset;
        auto* p = static_cast<const unsigned char*>(src);
        c.bytes.assign(p, p + count);
        Log(s, *f, std::move(c));
    }
    return VME_OK;
}

uint16_t FWriteGather(VMFileSpec* spec, uint32_t offset, const VMWritePart* parts,
                      uint32_t count) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    uint16_t st;
    if (GateLocked(s, VMF_WRITE, &st)) return st;
    const char* path = zv::ValidPath(spec);
    TrackedFile* f = Changing(s, path);
    st = Real().WriteGather(spec, offset, parts, count);
    if (st != VME_OK) return st;
    ++s.writesDone;
    ChangedUntracked(s, path);
    if (f) {
        Change c;
        c.isWrite = true;
        c.offset = offset;
        for (uint32_t i = 0; i < count; ++i) {
            auto* p = static_cast<const unsigned char*>(parts[i].data);
            if (parts[i].count != 0) c.bytes.insert(c.bytes.end(), p, p + parts[i].count);
        }
        if (!c.bytes.empty()) Log(s, *f, std::move(c));
    }
    return VME_OK;
}

uint16_t FSetLength(VMFileSpec* spec, uint32_t length) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    uint16_t st;
    if (GateLocked(s, VMF_SETLENGTH, &st)) return st;
    const char* path = zv::ValidPath(spec);
    TrackedFile* f = Changing(s, path);
    st = Real().SetLength(spec, length);
    if (st == VME_OK) ChangedUntracked(s, path);
    if (st == VME_OK && f) {
        Change c;
        c.length = length;
        Log(s, *f, std::move(c));
    }
    return st;
}

uint16_t FFlush(VMFileSpec* spec) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    uint16_t st;
    const char* path = zv::ValidPath(spec);
    if (GateLocked(s, VMF_FLUSH, &st)) {
        // The writes since the last flush may have been dropped: no later flush vouches for them.
        if (s.loseOnFailedFlush && path) {
            auto it = s.files.find(path);
            if (it != s.files.end())
                for (Change& c : it->second.log) c.doubtful = c.doubtful || c.isWrite;
        }
        return st;
    }
    st = Real().Flush(spec);
    if (st == VME_OK && path) {
        auto it = s.files.find(path);
        if (it != s.files.end()) Fold(&it->second);
    }
    return st;
}

void* FAlloc(uint32_t size) {
    uint16_t st;
    if (Gate(VMF_ALLOC, &st)) return nullptr;
    return Real().Alloc(size);
}

uint16_t FReAlloc(HGLOBAL* h, uint32_t size) {
    uint16_t st;
    if (Gate(VMF_REALLOC, &st)) return st;
    return Real().ReAlloc(h, size);
}

uint16_t FOpen(VMFileSpec* spec, uint32_t mode) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    uint16_t st;
    if (GateLocked(s, VMF_OPEN, &st)) return st;
    st = Real().Open(spec, mode);
    if (st == VME_OK && s.tracking) (void)Meet(s, spec->path);
    return st;
}

// Create, CreatePrivate and CreateBeside count and fail as one kind, VMF_CREATE, and tracking
// meets the file each makes alike.
template <typename Make>
uint16_t TrackedCreate(VMFileSpec* spec, Make make) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    uint16_t st;
    if (GateLocked(s, VMF_CREATE, &st)) return st;
    st = make();
    if (st != VME_OK) return st;
    std::string path = spec->path;  // the real path, for a temporary spec too
    if (!s.tracking) {
        s.files.erase(path);
        return st;
    }
    auto it = s.files.find(path);
    if (it == s.files.end()) {
        s.files[path];  // new to tracking: durable content empty
    } else {
        Change c;  // an existing tracked file truncated: pending until a flush
        c.length = 0;
        Log(s, it->second, std::move(c));
    }
    return st;
}

uint16_t FCreate(VMFileSpec* spec) {
    return TrackedCreate(spec, [&] { return Real().Create(spec); });
}

uint16_t FCreatePrivate(VMFileSpec* spec, const VMFileSpec* like) {
    return TrackedCreate(spec, [&] { return Real().CreatePrivate(spec, like); });
}

uint16_t FCreateBeside(VMFileSpec* spec, const VMFileSpec* target) {
    return TrackedCreate(spec, [&] { return Real().CreateBeside(spec, target); });
}

uint16_t FCopyFile(const VMFileSpec* from, VMFileSpec* to) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    uint16_t st;
    if (GateLocked(s, VMF_COPY, &st)) return st;
    const char* path = zv::ValidPath(to);
    TrackedFile* f = Changing(s, path);
    bool wasOpen = to && to->fileId != 0;
    st = Real().CopyFile(from, to);
    if (st == VME_OK) ChangedUntracked(s, path);
    if (st != VME_OK || !f) return st;
    std::vector<unsigned char> now;
    (void)ReadWhole(path, &now);
    if (!wasOpen) {
        // The real layer synced a target it opened itself: the copy is durable.
        f->durable = std::move(now);
        f->log.clear();
    } else {
        Change cut;
        cut.length = 0;
        Log(s, *f, std::move(cut));
        if (!now.empty()) {
            Change w;
            w.isWrite = true;
            w.bytes = std::move(now);
            Log(s, *f, std::move(w));
        }
    }
    return st;
}

uint16_t FReplaceFile(VMFileSpec* written, const VMFileSpec* target) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    const char* wp = zv::ValidPath(written);
    const char* tp = zv::ValidPath(target);
    std::string from = wp ? wp : "", to = tp ? tp : "";
    uint16_t st = Real().ReplaceFile(written, target);
    if (st == VME_OK) to = written->path;  // the file replaced, at the end of target's links
    if (st != VME_OK || from == to) return st;
    auto it = s.files.find(from);
    if (it != s.files.end()) {
        TrackedFile moved = std::move(it->second);
        s.files.erase(it);
        s.files[to] = std::move(moved);
    } else {
        s.files.erase(to);
    }
    return st;
}

void FCloseDelete(VMFileSpec* spec) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    const char* p = zv::ValidPath(spec);
    std::string path = p ? p : "";
    Real().CloseDelete(spec);
    if (!path.empty()) s.files.erase(path);
}

const VMTable& FaultTable() {
    static const VMTable table = [] {
        VMTable t = Real();
        t.Read = FRead;
        t.ReadScatter = FReadScatter;
        t.ReadAhead = FReadAhead;
        t.Write = FWrite;
        t.WriteGather = FWriteGather;
        t.Flush = FFlush;
        t.SetLength = FSetLength;
        t.Alloc = FAlloc;
        t.Open = FOpen;
        t.Create = FCreate;
        t.CreatePrivate = FCreatePrivate;
        t.CreateBeside = FCreateBeside;
        t.CopyFile = FCopyFile;
        t.ReAlloc = FReAlloc;
        t.ReplaceFile = FReplaceFile;
        t.CloseDelete = FCloseDelete;
        return t;
    }();
    return table;
}

}  // namespace

// ---- the switches --------------------------------------------------------------------------

extern "C" {

VM_API const VMTable* VMFaultTable(void) {
    return &FaultTable();
}

VM_API void VMFaultReset(void) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    for (int k = 0; k < VMF_KIND_COUNT; ++k) {
        s.calls[k] = 0;
        s.fired[k] = 0;
        s.arm[k] = Switch{};
    }
    s.cutAfter = 0;
    s.writesDone = 0;
    s.tracking = false;
    s.loseOnFailedFlush = false;
    s.seq = 0;
    s.files.clear();
}

VM_API void VMFaultLoseOnFailedFlush(int on) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    s.loseOnFailedFlush = on != 0;
}

VM_API void VMFaultArm(enum VMFaultKind kind, uint32_t nth, uint16_t status, int persistent) {
    if (static_cast<int>(kind) < 0 || kind >= VMF_KIND_COUNT) return;
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    s.arm[kind] = nth ? Switch{nth, status, persistent != 0} : Switch{};
}

VM_API uint32_t VMFaultCalls(enum VMFaultKind kind) {
    if (static_cast<int>(kind) < 0 || kind >= VMF_KIND_COUNT) return 0;
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    return s.calls[kind];
}

VM_API uint32_t VMFaultFired(enum VMFaultKind kind) {
    if (static_cast<int>(kind) < 0 || kind >= VMF_KIND_COUNT) return 0;
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    return s.fired[kind];
}

VM_API void VMFaultCutWritesAfter(uint32_t n) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    s.cutAfter = n;
}

VM_API void VMFaultTrack(int on) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    // Stopping keeps the records, so that a power loss can still be simulated afterwards and
    // tracking can resume; a file changed in between has been forgotten (Unmodelled).
    s.tracking = on != 0;
}

// A device writes whole sectors: a torn write keeps the sectors before the middle of its
// range, so a write that lies within one sector either lands whole or, as here, not at all.
size_t TornBytes(const Change& c) {
    constexpr uint64_t kSector = 512;
    const uint64_t middle = c.offset + c.bytes.size() / 2;
    const uint64_t boundary = middle / kSector * kSector;
    return boundary > c.offset ? static_cast<size_t>(boundary - c.offset) : 0;
}

VM_API uint16_t VMFaultPowerLoss(enum VMLossKeep keep, uint32_t arg) {
    if (keep < VML_KEEP_NONE || keep > VML_KEEP_TORN_LAST) return VME_FAILED;
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);

    // Every pending change of every file, in the order it was made.
    struct Ref {
        uint64_t seq;
        const Change* change;
    };
    std::vector<Ref> all;
    for (auto& [path, f] : s.files)
        for (const Change& c : f.log) all.push_back({c.seq, &c});
    std::sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) { return a.seq < b.seq; });

    // What lands: kept changes in full, and the torn one (if any) in part.
    std::map<const Change*, size_t> lands;  // change -> bytes of a write that land
    const Change* torn = nullptr;
    if (keep == VML_KEEP_TORN_LAST) {
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->change->isWrite) {
                torn = it->change;
                break;
            }
    }
    std::mt19937 rng(arg);
    for (size_t i = 0; i < all.size(); ++i) {
        const Change* c = all[i].change;
        bool kept = false;
        switch (keep) {
            case VML_KEEP_NONE:
                kept = false;
                break;
            case VML_KEEP_ALL:
                kept = true;
                break;
            case VML_KEEP_PREFIX:
                kept = i < arg;
                break;
            case VML_KEEP_RANDOM:
                kept = (rng() & 1u) != 0;
                break;
            case VML_KEEP_TORN_LAST:
                kept = true;
                break;
        }
        if (kept) lands[c] = c == torn ? TornBytes(*c) : c->bytes.size();
    }

    uint16_t first = VME_OK;
    for (auto it = s.files.begin(); it != s.files.end();) {
        const std::string& path = it->first;
        TrackedFile& f = it->second;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
            it = s.files.erase(it);  // deleted since: nothing to leave behind
            continue;
        }
        std::vector<unsigned char> image = f.durable;
        for (const Change& c : f.log) {
            auto l = lands.find(&c);
            if (l != lands.end()) Apply(&image, c, l->second);
        }
        uint16_t w = WriteWhole(path, image);
        if (w != VME_OK && first == VME_OK) first = w;
        f.durable = std::move(image);
        f.log.clear();
        ++it;
    }
    return first;
}

VM_API uint32_t VMFaultPendingChanges(void) {
    FaultState& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    size_t n = 0;
    for (const auto& [path, f] : s.files) n += f.log.size();
    return static_cast<uint32_t>(n);
}

}  // extern "C"
