// copy.cpp - vediz compact and vediz recover: a state of a file written packed into a file of
// its own, through the library's save-as, with progress on a terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <cerrno>
#include <cstring>

#include "check/check.h"
#include "tool.h"

namespace {

using ull = unsigned long long;

// Progress of one save-as, fed by its reports: a bar on standard error when that is a terminal.
struct Progress {
    bool bar = false;
    uint64_t total = 0;
    uint64_t written = 0;
    int shown = -1;  // the last percentage drawn

    void Draw() {
        if (!bar) return;
        const uint64_t done = total == 0 ? 0 : std::min<uint64_t>(written, total);
        const int pct = total == 0 ? 0 : static_cast<int>(done * 100 / total);
        if (pct == shown) return;
        shown = pct;
        constexpr int kWidth = 40;
        const int fill = pct * kWidth / 100;
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", fill,
                     "########################################", kWidth - fill, "", pct);
        std::fflush(stderr);
    }
};

// The save-as callback: the first call (two file specs) lets the copy go on; every later call
// carries a progress report.
FSStatus OnSaveAs(const void* a, const void* b) {
    (void)a;
    const auto* report = static_cast<const FSProgressReport*>(b);
    if (a != nullptr || report == nullptr) return FSE_OK;
    auto* p = reinterpret_cast<Progress*>(report->context);
    switch (report->event) {
    case 0:
        p->total = report->amount;
        p->written = 0;
        break;
    case 1:
        p->written += report->amount;
        break;
    default:
        p->written = p->total;
        break;
    }
    p->Draw();
    return FSE_OK;
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Checks the state the copy is made of; a damaged state is not copied.
int CheckState(const std::string& path, uint16_t bit, const char* name, FSCheckReport* r) {
    FSFileSource src;
    const int err = src.Open(path);
    if (err != 0) return Fail("cannot read %s: %s", path.c_str(), std::strerror(err));
    *r = FSCheckFile(src, bit);
    if (!r->headerRead)
        return Fail("%s is not a readable document: %s", path.c_str(),
                    r->problems.empty() ? "no header" : r->problems.front().what.c_str());
    if (bit != 0 && !(r->header.states & bit))
        return Fail("%s holds no %s state", path.c_str(), name);
    if (!r->problems.empty()) {
        Fail("%s has problems in its %s state (vediz check lists them); nothing written",
             path.c_str(), name);
        return kExitProblems;
    }
    return kExitOk;
}

// Opens path (in place, or a working copy), saves the session as out and closes it; prints
// what was done unless verb is null.
int SaveAs(const std::string& path, uint32_t mode, bool copy, const std::string& out,
           const char* verb) {
    VMFileSpec spec;
    VMFileSpec target;
    if (VMMakeSpec(path.c_str(), &spec) != 0 || VMMakeSpec(out.c_str(), &target) != 0)
        return Fail("the path is too long");
    const FSFileParams params = ToolParams();
    FSSession* s = nullptr;
    FSStatus st = FSFileOpen(&spec, mode, copy ? 1 : 0, &params, &s, nullptr);
    if (st != FSE_OK) return Fail("cannot open %s: %s", path.c_str(), StatusText(st).c_str());
    const uint64_t before = FileSize(path);

    Progress progress;
    progress.bar = ::isatty(STDERR_FILENO) == 1;
    st = FSSaveAsExt(OnSaveAs, reinterpret_cast<uintptr_t>(&progress), s, &target);
    if (progress.bar) std::fputc('\n', stderr);
    if (st != FSE_OK) {
        FSFileClose(s, 0);
        return Fail("cannot write %s: %s", out.c_str(), StatusText(st).c_str());
    }
    FSFileClose(s, FS_CLOSE_KEEP);
    if (verb)
        std::printf("%s: %s into %s, %llu bytes (from %llu)\n", path.c_str(), verb, out.c_str(),
                    static_cast<ull>(FileSize(out)), static_cast<ull>(before));
    return kExitOk;
}

}  // namespace

namespace {

// The in-place form of compact. The packed copy is written beside the file (through the
// library's save-as, from a working copy, so the file itself is never written), given the
// file's mode, owner and group, made durable, and only then renamed over the file. A symbolic
// link is followed: its target is compacted and the link stays. A file the user could not
// write, one whose owner or group cannot be kept, and one with other hard links are refused.
int CompactInPlace(const std::string& given, uint32_t mode) {
    char* resolved = ::realpath(given.c_str(), nullptr);
    if (!resolved) return Fail("cannot compact %s: %s", given.c_str(), std::strerror(errno));
    const std::string path = resolved;
    std::free(resolved);

    struct stat before;
    if (::stat(path.c_str(), &before) != 0)
        return Fail("cannot compact %s: %s", given.c_str(), std::strerror(errno));
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return Fail("cannot compact %s in place: %s (compact FILE OUT writes a new file)",
                    given.c_str(), std::strerror(errno));
    if (before.st_nlink > 1)
        return Fail("cannot compact %s in place: it has %ju other names (hard links), which "
                    "would keep the old file; compact FILE OUT writes a new file", given.c_str(),
                    static_cast<uintmax_t>(before.st_nlink - 1));
    const uid_t euid = ::geteuid();
    if (euid != 0) {
        if (before.st_uid != euid)
            return Fail("cannot compact %s in place: it belongs to another user, and the new "
                        "file would belong to you; compact FILE OUT writes a new file",
                        given.c_str());
        bool member = before.st_gid == ::getegid();
        if (!member) {
            const int n = ::getgroups(0, nullptr);
            std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
            if (n > 0 && ::getgroups(n, groups.data()) == n)
                member = std::find(groups.begin(), groups.end(), before.st_gid) != groups.end();
        }
        if (!member)
            return Fail("cannot compact %s in place: its group is not one of yours, so the new "
                        "file could not keep it; compact FILE OUT writes a new file",
                        given.c_str());
    }

    // The packed copy's name, in the file's folder so that the rename stays on one file system.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    std::string temp = path.substr(0, slash + 1) + ".vediz-compact-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return Fail("cannot write beside %s: %s", given.c_str(), std::strerror(errno));
    ::close(fd);
    temp = name.data();
    struct Remove {
        std::string path;
        ~Remove() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } remove{temp};

    const int saved = SaveAs(path, mode, true, temp, nullptr);
    if (saved != kExitOk) return saved;

    // The file must be the one that was checked: a change made meanwhile is not overwritten.
    struct stat now;
    if (::stat(path.c_str(), &now) != 0 || now.st_ino != before.st_ino ||
        now.st_dev != before.st_dev || now.st_size != before.st_size ||
        now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        return Fail("%s changed while it was compacted; it is left as it is", given.c_str());

    const int out = ::open(temp.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) return Fail("cannot open %s: %s", temp.c_str(), std::strerror(errno));
    bool ok = true;
    const char* step = "";
    if (::fchown(out, before.st_uid, before.st_gid) != 0) {
        ok = false;
        step = "keep the owner and group of";
    }
    if (ok && ::fchmod(out, before.st_mode & 07777) != 0) {
        ok = false;
        step = "keep the mode of";
    }
    if (ok && ::fsync(out) != 0) {
        ok = false;
        step = "write";
    }
    const int err = errno;
    ::close(out);
    if (!ok)
        return Fail("cannot %s %s: %s; it is left as it is", step, given.c_str(),
                    std::strerror(err));
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return Fail("cannot replace %s: %s; it is left as it is", given.c_str(),
                    std::strerror(errno));
    remove.path.clear();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        const int synced = ::fsync(dir);
        ::close(dir);
        if (synced != 0)
            return Fail("%s was compacted, but its folder could not be synced: %s",
                        given.c_str(), std::strerror(errno));
    }
    std::printf("%s: compacted in place, %llu bytes (from %llu)\n", given.c_str(),
                static_cast<ull>(FileSize(path)), static_cast<ull>(before.st_size));
    return kExitOk;
}

}  // namespace

int RunCompact(const std::string& path, const std::string& out, CommittedChoice committed) {
    const std::string why = NotRegular(path);
    if (!why.empty()) return Fail("cannot compact %s: %s", path.c_str(), why.c_str());
    FSCheckReport h;
    {
        FSFileSource src;
        const int err = src.Open(path);
        if (err != 0) return Fail("cannot read %s: %s", path.c_str(), std::strerror(err));
        h = FSCheckHeader(src);
    }
    if (!h.headerRead)
        return Fail("%s is not a readable document: %s", path.c_str(),
                    h.problems.empty() ? "no header" : h.problems.front().what.c_str());
    if (!(h.header.flags & 0x0001))
        return Fail("the last session of %s ended without close; vediz recover makes a copy of "
                    "one of its states", path.c_str());
    const bool hasCommit = (h.header.states & ST_COMMITTED) != 0;
    const bool fromCommitted = hasCommit && committed == CommittedChoice::Keep;
    if (hasCommit && committed == CommittedChoice::Unset) {
        if (out.empty())
            return Fail("%s holds a committed state newer than its saved state, which compact "
                        "would drop; nothing changed. --keep-committed compacts the committed "
                        "state, --drop-committed the saved one", path.c_str());
        Note("%s holds a committed state newer than its saved state; %s gets the saved state "
             "(--keep-committed compacts the committed one)", path.c_str(), out.c_str());
    }
    FSCheckReport r;
    const int checked = fromCommitted ? CheckState(path, ST_COMMITTED, "committed", &r)
                                      : CheckState(path, ST_SAVED, "saved", &r);
    if (checked != kExitOk) return checked;
    const uint32_t mode = fromCommitted ? FS_OPEN_COMMITTED : FS_OPEN_NORMAL;
    if (out.empty()) return CompactInPlace(path, mode);
    if (Exists(out)) return Fail("%s exists; give a new file, or none to compact in place", out.c_str());
    return SaveAs(path, mode, true, out, "compacted");
}

int RunRecover(const std::string& path, const std::string& out, const std::string& state) {
    const std::string why = NotRegular(path);
    if (!why.empty()) return Fail("cannot recover %s: %s", path.c_str(), why.c_str());
    uint16_t bit = StateBit(state);
    if (bit == 0) {
        // The newer of the stored states: a commit comes after the last save.
        FSCheckReport h;
        {
            FSFileSource src;
            const int err = src.Open(path);
            if (err != 0) return Fail("cannot read %s: %s", path.c_str(), std::strerror(err));
            h = FSCheckHeader(src);
        }
        if (!h.headerRead)
            return Fail("%s is not a readable document: %s", path.c_str(),
                        h.problems.empty() ? "no header" : h.problems.front().what.c_str());
        bit = (h.header.states & ST_COMMITTED) ? ST_COMMITTED : ST_SAVED;
    }
    const char* name = bit == ST_COMMITTED ? "committed" : "saved";
    FSCheckReport r;
    const int checked = CheckState(path, bit, name, &r);
    if (checked != kExitOk) return checked;
    if (Exists(out)) return Fail("%s exists; give a new file", out.c_str());
    return SaveAs(path, bit == ST_COMMITTED ? FS_OPEN_COMMITTED : FS_OPEN_SAVED, true, out,
                  bit == ST_COMMITTED ? "committed state recovered" : "saved state recovered");
}
