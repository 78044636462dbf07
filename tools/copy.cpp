// copy.cpp - vediz compact and vediz recover: a state of a file written packed into a file of
// its own, through the library's save-as, with progress on a terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Opens path (in place, or a working copy), saves the session as out and closes it.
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
    FSFileClose(s, 1);
    std::printf("%s: %s into %s, %llu bytes (from %llu)\n", path.c_str(), verb, out.c_str(),
                static_cast<ull>(FileSize(out)), static_cast<ull>(before));
    return kExitOk;
}

}  // namespace

int RunCompact(const std::string& path, const std::string& out) {
    FSCheckReport r;
    const int checked = CheckState(path, ST_SAVED, "saved", &r);
    if (checked != kExitOk) return checked;
    if (!(r.header.flags & 0x0001))
        return Fail("the last session of %s ended without close; vediz recover makes a copy of "
                    "one of its states", path.c_str());
    if (out.empty()) return SaveAs(path, FS_OPEN_NORMAL, false, path, "compacted");
    if (Exists(out)) return Fail("%s exists; give a new file, or none to compact in place", out.c_str());
    return SaveAs(path, FS_OPEN_NORMAL, true, out, "compacted");
}

int RunRecover(const std::string& path, const std::string& out, const std::string& state) {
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
