// vm_files.cpp - file specs, the process-wide open-file table and every file operation.
//
// NOTES ON THE DESIGN
//
// What it owns: the open-file table, a map from open-file id to an OpenFile (descriptor, path,
// writable), guarded by one mutex so that sessions on several threads may open and close files
// at once. A VMFileSpec names its entry by the id at offset 0; copies of a spec share the entry.
//
// Invariants:
//  1. An id is never 0 and is not handed out again soon: ids come from an increasing 32-bit
//     counter that skips 0 and any id still in the table when it wraps.
//  2. An entry's descriptor names a regular file: Open and Create refuse anything else before
//     an entry is made, and O_NONBLOCK (used so that opening a FIFO never hangs) is cleared.
//  3. An entry is reached through a shared_ptr: an operation holds its reference while it uses
//     the descriptor, and the descriptor is closed when the last reference goes. A Close on one
//     thread therefore never lets another thread's pread land on a re-used descriptor.
//  4. An entry's path changes only under the table mutex (ReplaceFile); readers copy it.
//  5. Offsets are 32-bit. Read refuses offset + count past 4 GiB; Write and WriteGather refuse
//     anything past the file's current length (the library lengthens with SetLength first).
//  6. Every operation validates its spec first: null, or a path without a NUL in its 280 bytes,
//     gives VME_BADSPEC; an id of 0 or a stale id gives VME_NOTOPEN.
//  7. Locks (LockRange) are open-file-description locks on one byte each at kLockBase +
//     VM_RANGE_...: they belong to the entry's descriptor, so every Open or Create is a lock
//     owner of its own, and they go when the descriptor closes or the process ends. They cover
//     no data byte and never stop a read or a write.
//  8. No file made here is ever wider than it ends up: a new document is created 0666 (the
//     kernel takes the umask off), a working or temporary file 0600 and no wider than the file
//     it is made from, and a file that takes another's place gets that file's bits and group
//     on its descriptor before the rename gives it the name. Modes are set through the
//     descriptor, never by path, so a name swapped meanwhile changes nothing else.
//
// Spec layout (zovir32.h):
//   offset  size  field
//        0     4  fileId    open-file id, 0 = not open
//        4     2  reserved
//        6     2  flags     VM_SPEC_TEMPORARY 0x0004
//        8     4  fileType  opaque to ZOVIR32
//       12   280  path      NUL-terminated, at most 279 bytes
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

#include "zovir32/vm_internal.h"

namespace zv {
namespace {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;
constexpr size_t kCopyChunk = 64 * 1024;
// Lock ranges lie far past any file this layer makes (offsets are 32-bit), so they never cover
// data.
constexpr uint64_t kLockBase = uint64_t{1} << 40;

constexpr uint64_t kUnknownLength = ~uint64_t{0};

// Modes of files made here; open() takes the umask off each.
constexpr mode_t kDocumentMode = 0666;  // a new document, as fopen makes a file
constexpr mode_t kPrivateMode = 0600;   // a working or temporary file: its owner's alone
constexpr mode_t kPermissionBits = 0777;
// The umask taken when the process's own cannot be read: a new document is then private.
constexpr mode_t kUnknownUmask = 077;
// Symbolic links followed from a target before the chain counts as a loop (as the kernel's).
constexpr int kMaxLinks = 40;

struct OpenFile {
    int fd = -1;
    std::string path;  // guarded by the table mutex
    bool writable = false;
    // The length this entry last set or saw, so that a write within it needs no fstat; unknown
    // after a copy onto the file. Only this entry changes its file's length (one writer).
    std::atomic<uint64_t> length{kUnknownLength};
    // Something was written or re-sized since the last successful fdatasync of this entry, so
    // that a flush with nothing to make durable costs no system call.
    std::atomic<bool> unsynced{true};

    OpenFile(int f, std::string p, bool w) : fd(f), path(std::move(p)), writable(w) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};
using FileRef = std::shared_ptr<OpenFile>;

struct FileTable {
    std::mutex mu;
    std::unordered_map<uint32_t, FileRef> files;
    uint32_t next = 1;
};

FileTable& Table() {
    static FileTable* t = new FileTable;  // never destroyed: other statics may close files late
    return *t;
}

// Enters a new entry and gives its id.
uint32_t Register(int fd, const std::string& path, bool writable) {
    auto ref = std::make_shared<OpenFile>(fd, path, writable);
    FileTable& t = Table();
    std::lock_guard<std::mutex> g(t.mu);
    uint32_t id;
    do {
        id = t.next++;
        if (t.next == 0) t.next = 1;
    } while (id == 0 || t.files.count(id) != 0);
    t.files.emplace(id, std::move(ref));
    return id;
}

// The entry of id, or null.
FileRef Find(uint32_t id) {
    if (id == 0) return nullptr;
    FileTable& t = Table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.files.find(id);
    return it == t.files.end() ? nullptr : it->second;
}

// Removes the entry of id and gives it (its descriptor closes when the caller drops it).
FileRef Remove(uint32_t id) {
    if (id == 0) return nullptr;
    FileTable& t = Table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.files.find(id);
    if (it == t.files.end()) return nullptr;
    FileRef ref = std::move(it->second);
    t.files.erase(it);
    return ref;
}

std::string PathOf(const FileRef& ref) {
    std::lock_guard<std::mutex> g(Table().mu);
    return ref->path;
}

// Validates spec and finds its open entry: VME_BADSPEC, VME_NOTOPEN or 0.
[[nodiscard]] uint16_t Lookup(const VMFileSpec* spec, FileRef* out) {
    if (!ValidPath(spec)) return VME_BADSPEC;
    *out = Find(spec->fileId);
    return *out ? VME_OK : VME_NOTOPEN;
}

int OpenRetry(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// After open(..., O_NONBLOCK): refuses a non-regular file (closing fd) and clears O_NONBLOCK.
[[nodiscard]] uint16_t SettleOpened(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return StatusFromErrno(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return VME_NOTFILE;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        return StatusFromErrno(err);
    }
    return VME_OK;
}

// True when path exists and is not a regular file: refused before it is even opened, so that a
// device is never opened (or truncated) by mistake. A failing stat is left to open to report.
bool ExistsNotRegular(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

// Opens an existing regular file; gives a descriptor or -status.
int OpenRegular(const char* path, bool writable, uint16_t* status) {
    if (ExistsNotRegular(path)) {
        *status = VME_NOTFILE;
        return -1;
    }
    int fd = OpenRetry(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) {
        *status = StatusFromErrno(errno);
        return -1;
    }
    *status = SettleOpened(fd);
    return *status == VME_OK ? fd : -1;
}

// Creates or truncates path as a regular file open read-write; a file made new gets mode less
// the umask, a truncated one keeps its own. With exclusive an existing file gives VME_EXISTS.
int CreateRegular(const char* path, mode_t mode, uint16_t* status, bool exclusive = false) {
    if (ExistsNotRegular(path)) {
        *status = VME_NOTFILE;
        return -1;
    }
    const int how = exclusive ? O_EXCL : O_TRUNC;
    int fd = OpenRetry(path, O_RDWR | O_CREAT | how | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) {
        *status = StatusFromErrno(errno);
        return -1;
    }
    *status = SettleOpened(fd);
    return *status == VME_OK ? fd : -1;
}

// Closes the entry a spec names (if live) and zeroes its id.
void DropOpen(VMFileSpec* spec) {
    if (spec->fileId != 0) {
        Remove(spec->fileId);
        spec->fileId = 0;
    }
}

char RandomNameChar() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{[] {
        std::random_device rd;
        uint64_t seed = (uint64_t{rd()} << 32) ^ rd();
        seed ^= static_cast<uint64_t>(::getpid()) << 16;
        seed ^= reinterpret_cast<uintptr_t>(&rd);
        return seed;
    }()};
    return kChars[rng() % (sizeof kChars - 1)];
}

// Makes a new file "folder/prefixXXXXXX" of mode (less the umask) for a temporary spec; writes
// its path to *made.
int CreateTemporary(const char* pattern, mode_t mode, std::string* made, uint16_t* status) {
    std::string base(pattern);
    if (base.size() + 6 > VM_PATH_MAX) {
        *status = VME_BADSPEC;
        return -1;
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = base;
        for (int i = 0; i < 6; ++i) name.push_back(RandomNameChar());
        int fd = OpenRetry(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0) {
            // O_EXCL made it, so it is a new regular file.
            *made = std::move(name);
            *status = VME_OK;
            return fd;
        }
        if (errno != EEXIST) {
            *status = StatusFromErrno(errno);
            return -1;
        }
    }
    *status = VME_EXISTS;
    return -1;
}

[[nodiscard]] uint16_t FileSize(int fd, uint64_t* size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return StatusFromErrno(errno);
    *size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    return VME_OK;
}

[[nodiscard]] uint16_t PWriteAll(int fd, const unsigned char* p, size_t n, uint64_t off) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0) {
            if (errno == EINTR) continue;
            return StatusFromErrno(errno);
        }
        if (w == 0) return VME_IO;
        p += w;
        n -= static_cast<size_t>(w);
        off += static_cast<uint64_t>(w);
    }
    return VME_OK;
}

// Moves the parts back to back from off with call (preadv or pwritev), at most kVecParts of them
// a call, going on after a short transfer where it stopped; atEnd is the status of a call that
// moves nothing (a read at the end of the file, a write the disk takes nothing of).
template <class Part, class Call>
[[nodiscard]] uint16_t TransferParts(int fd, const Part* parts, uint32_t count, uint64_t off,
                                     uint16_t atEnd, Call call) {
    constexpr uint32_t kVecParts = 1024;  // the kernel's limit of vectors per call
    struct iovec vec[kVecParts];
    uint32_t next = 0;  // the first part not yet moved in full
    size_t done = 0;    // bytes of parts[next] moved already
    while (next < count) {
        int n = 0;
        for (uint32_t i = next; i < count && n < static_cast<int>(kVecParts); ++i) {
            const size_t skip = i == next ? done : 0;
            if (parts[i].count == skip) continue;
            vec[n].iov_base = const_cast<unsigned char*>(
                static_cast<const unsigned char*>(parts[i].data) + skip);
            vec[n].iov_len = parts[i].count - skip;
            ++n;
        }
        if (n == 0) return VME_OK;
        const ssize_t r = call(fd, vec, n, static_cast<off_t>(off));
        if (r < 0) {
            if (errno == EINTR) continue;
            return StatusFromErrno(errno);
        }
        if (r == 0) return atEnd;
        off += static_cast<uint64_t>(r);
        size_t left = static_cast<size_t>(r);
        while (left > 0 && next < count) {
            const size_t rest = parts[next].count - done;
            if (left < rest) {
                done += left;
                left = 0;
            } else {
                left -= rest;
                ++next;
                done = 0;
            }
        }
        while (next < count && parts[next].count == done) {
            ++next;
            done = 0;
        }
    }
    return VME_OK;
}

// Writes the parts back to back from off, going on after a short write where it stopped.
[[nodiscard]] uint16_t PWriteVAll(int fd, const VMWritePart* parts, uint32_t count, uint64_t off) {
    return TransferParts(fd, parts, count, off, VME_IO, ::pwritev);
}

[[nodiscard]] uint16_t Truncate(int fd, uint64_t length) {
    int r;
    do {
        r = ::ftruncate(fd, static_cast<off_t>(length));
    } while (r != 0 && errno == EINTR);
    return r == 0 ? VME_OK : StatusFromErrno(errno);
}

// Copies all of src (from offset 0 to its end) over dst, which is truncated first.
[[nodiscard]] uint16_t CopyContent(int src, int dst) {
    struct stat a, b;
    if (::fstat(src, &a) == 0 && ::fstat(dst, &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return VME_OK;  // one file: it holds its own content already, and truncating would lose it
    if (uint16_t s = Truncate(dst, 0)) return s;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kCopyChunk]);
    if (!buf) return VME_NOMEM;
    uint64_t off = 0;
    for (;;) {
        ssize_t r = ::pread(src, buf.get(), kCopyChunk, static_cast<off_t>(off));
        if (r < 0) {
            if (errno == EINTR) continue;
            return StatusFromErrno(errno);
        }
        if (r == 0) return VME_OK;
        if (uint16_t s = PWriteAll(dst, buf.get(), static_cast<size_t>(r), off)) return s;
        off += static_cast<uint64_t>(r);
    }
}

int DataSync(int fd) {
    int r;
    do {
        r = ::fdatasync(fd);
    } while (r != 0 && errno == EINTR);
    return r;
}

// The folder part of path ("." when there is no '/', "/" for "/name").
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool StatSpec(const VMFileSpec* spec, struct stat* st) {
    const char* path = ValidPath(spec);
    if (!path) return false;
    if (FileRef ref = Find(spec->fileId)) return ::fstat(ref->fd, st) == 0;
    return ::stat(path, st) == 0;
}

// The process's umask, read without changing it (umask(2) would widen, for a moment, every
// file another thread creates). kUnknownUmask when the kernel does not tell it.
mode_t ProcessUmask() {
    int fd = OpenRetry("/proc/self/status", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return kUnknownUmask;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        text.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    const size_t at = text.find("\nUmask:");
    if (at == std::string::npos) return kUnknownUmask;
    char* end = nullptr;
    const unsigned long mask = strtoul(text.c_str() + at + 7, &end, 8);
    if (end == text.c_str() + at + 7 || mask > kPermissionBits) return kUnknownUmask;
    return static_cast<mode_t>(mask);
}

// The path a chain of symbolic links starting at path ends at: the first name in it that is
// not a link, or that does not exist yet (a link may name a file still to be made).
[[nodiscard]] uint16_t FollowLinks(const std::string& path, std::string* out) {
    std::string at = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return StatusFromErrno(errno);
            *out = at;
            return VME_OK;
        }
        if (!S_ISLNK(st.st_mode)) {
            *out = at;
            return VME_OK;
        }
        char text[VM_PATH_BYTES];
        const ssize_t n = ::readlink(at.c_str(), text, sizeof text);
        if (n < 0) return StatusFromErrno(errno);
        if (n == 0) return VME_NOTFOUND;
        if (static_cast<size_t>(n) >= sizeof text) return VME_BADSPEC;  // no spec could name it
        std::string link(text, static_cast<size_t>(n));
        if (link[0] != '/') {
            // Relative to the folder that holds the link.
            const std::string folder = FolderOf(at);
            link = (folder == "/" ? folder : folder + "/") + link;
        }
        at = std::move(link);
    }
    return StatusFromErrno(ELOOP);
}

// Gives the open file fd what a file taking the place of old needs before it takes the name:
// old's permission bits and group, or, when old is null (no file had the name), the mode of a
// new document. A group the process may not give it: its bits become those of others, so that
// the file's group (the process's) gains nothing that others lack.
[[nodiscard]] uint16_t TakeModeOf(int fd, const struct stat* old) {
    struct stat mine;
    if (::fstat(fd, &mine) != 0) return StatusFromErrno(errno);
    mode_t mode;
    if (!old) {
        mode = kDocumentMode & ~ProcessUmask();
    } else {
        mode = old->st_mode & kPermissionBits;
        // The owner stays the process's; only the group is asked for.
        if (mine.st_gid != old->st_gid && ::fchown(fd, static_cast<uid_t>(-1), old->st_gid) != 0)
            mode = (mode & ~mode_t{070}) | ((mode & 07) << 3);
    }
    if ((mine.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return StatusFromErrno(errno);
    return VME_OK;
}

}  // namespace

// ---- statuses and specs --------------------------------------------------------------------

uint16_t StatusFromErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return VME_NOTFOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case ETXTBSY:
            return VME_ACCESS;
        case EISDIR:
        case ENXIO:
        case ENODEV:
            return VME_NOTFILE;
        case EMFILE:
        case ENFILE:
            return VME_TOOMANY;
        case ENOMEM:
            return VME_NOMEM;
        case EIO:
            return VME_IO;
        case ENOSPC:
        case EDQUOT:
            return VME_DISKFULL;
        case EEXIST:
            return VME_EXISTS;
        case EFBIG:  // the process's file-size limit: as good as a full disk to the caller
            return VME_DISKFULL;
        case ENAMETOOLONG:
            return VME_BADSPEC;
        default:
            return VME_FAILED;
    }
}

const char* ValidPath(const VMFileSpec* spec) {
    if (!spec) return nullptr;
    if (!memchr(spec->path, 0, VM_PATH_BYTES)) return nullptr;
    return spec->path;
}

// ---- file operations -----------------------------------------------------------------------

void Close(VMFileSpec* spec) {
    if (!ValidPath(spec)) return;
    DropOpen(spec);
}

void CloseDelete(VMFileSpec* spec) {
    const char* specPath = ValidPath(spec);
    if (!specPath) return;
    // The entry's path is the file actually open (ReplaceFile may have moved it).
    std::string path = specPath;
    if (FileRef ref = Remove(spec->fileId)) path = PathOf(ref);
    spec->fileId = 0;
    if (!path.empty()) ::unlink(path.c_str());
}

uint16_t Open(VMFileSpec* spec, uint32_t mode) {
    const char* path = ValidPath(spec);
    if (!path) return VME_BADSPEC;
    DropOpen(spec);
    bool writable = (mode & 1u) != 0;
    uint16_t status;
    int fd = OpenRegular(path, writable, &status);
    if (fd < 0) return status;
    spec->fileId = Register(fd, path, writable);
    return VME_OK;
}

uint16_t Create(VMFileSpec* spec) {
    const char* path = ValidPath(spec);
    if (!path) return VME_BADSPEC;
    DropOpen(spec);
    uint16_t status;
    if (spec->flags & VM_SPEC_TEMPORARY) {
        std::string made;
        int fd = CreateTemporary(path, kDocumentMode, &made, &status);
        if (fd < 0) return status;
        memset(spec->path, 0, VM_PATH_BYTES);
        memcpy(spec->path, made.data(), made.size());
        spec->fileId = Register(fd, made, true);
        return VME_OK;
    }
    int fd = CreateRegular(path, kDocumentMode, &status);
    if (fd < 0) return status;
    spec->fileId = Register(fd, path, true);
    return VME_OK;
}

uint16_t CreatePrivate(VMFileSpec* spec, const VMFileSpec* like) {
    const char* path = ValidPath(spec);
    if (!path) return VME_BADSPEC;
    mode_t mode = kPrivateMode;
    if (like) {
        if (!ValidPath(like)) return VME_BADSPEC;
        struct stat st;
        if (!StatSpec(like, &st)) return StatusFromErrno(errno);
        mode &= st.st_mode;
    }
    DropOpen(spec);
    uint16_t status;
    if (spec->flags & VM_SPEC_TEMPORARY) {
        std::string made;
        int fd = CreateTemporary(path, mode, &made, &status);
        if (fd < 0) return status;
        memset(spec->path, 0, VM_PATH_BYTES);
        memcpy(spec->path, made.data(), made.size());
        spec->fileId = Register(fd, made, true);
        return VME_OK;
    }
    int fd = CreateRegular(path, mode, &status, true);
    if (fd < 0) return status;
    spec->fileId = Register(fd, path, true);
    return VME_OK;
}

uint16_t CreateBeside(VMFileSpec* spec, const VMFileSpec* target) {
    const char* targetPath = ValidPath(target);
    if (!ValidPath(spec) || !targetPath) return VME_BADSPEC;
    std::string end;
    if (uint16_t s = FollowLinks(targetPath, &end)) return s;
    DropOpen(spec);
    uint16_t status;
    std::string made;
    int fd = CreateTemporary(end.c_str(), kPrivateMode, &made, &status);
    if (fd < 0) return status;
    memset(spec->path, 0, VM_PATH_BYTES);
    memcpy(spec->path, made.data(), made.size());
    spec->flags = static_cast<uint16_t>(spec->flags | VM_SPEC_TEMPORARY);
    spec->fileId = Register(fd, made, true);
    return VME_OK;
}

uint16_t Read(VMFileSpec* spec, uint32_t offset, uint32_t count, void* dst) {
    FileRef ref;
    if (uint16_t s = Lookup(spec, &ref)) return s;
    if (uint64_t{offset} + count > kFourGiB) return VME_RANGE;
    if (count == 0) return VME_OK;
    if (!dst) return VME_FAILED;
    auto* p = static_cast<unsigned char*>(dst);
    uint64_t off = offset;
    size_t left = count;
    while (left > 0) {
        ssize_t r = ::pread(ref->fd, p, left, static_cast<off_t>(off));
        if (r < 0) {
            if (errno == EINTR) continue;
            return StatusFromErrno(errno);
        }
        if (r == 0) return VME_SHORT;
        p += r;
        left -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return VME_OK;
}

namespace {

// Reads the parts back to back from off, going on after a short read where it stopped;
// VME_SHORT when the file ends first.
[[nodiscard]] uint16_t PReadVAll(int fd, const VMReadPart* parts, uint32_t count, uint64_t off) {
    return TransferParts(fd, parts, count, off, VME_SHORT, ::preadv);
}

}  // namespace

uint16_t ReadScatter(VMFileSpec* spec, uint32_t offset, const VMReadPart* parts, uint32_t count) {
    FileRef ref;
    if (uint16_t s = Lookup(spec, &ref)) return s;
    if (count != 0 && !parts) return VME_FAILED;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (parts[i].count != 0 && !parts[i].data) return VME_FAILED;
        total += parts[i].count;
    }
    if (uint64_t{offset} + total > kFourGiB) return VME_RANGE;
    if (total == 0) return VME_OK;
    return PReadVAll(ref->fd, parts, count, offset);
}

uint16_t ReadAhead(VMFileSpec* spec, uint32_t offset, uint32_t count) {
    FileRef ref;
    if (uint16_t s = Lookup(spec, &ref)) return s;
    if (uint64_t{offset} + count > kFourGiB) return VME_RANGE;
    if (count == 0) return VME_OK;
    // WILLNEED starts the reads of the range into the system's cache and returns without
    // waiting for them; pages already cached are left alone.
    const int err = ::posix_fadvise(ref->fd, static_cast<off_t>(offset),
                                    static_cast<off_t>(count), POSIX_FADV_WILLNEED);
    return err == 0 ? VME_OK : StatusFromErrno(err);
}

namespace {

// VME_OK when [offset, end) lies inside the file's length, which is known without a system call
// unless the write reaches past the length last seen.
[[nodiscard]] uint16_t InsideFile(OpenFile& file, uint64_t end) {
    if (end > kFourGiB) return VME_RANGE;
    uint64_t size = file.length.load(std::memory_order_relaxed);
    if (size == kUnknownLength || end > size) {
        if (uint16_t s = FileSize(file.fd, &size)) return s;
        file.length.store(size, std::memory_order_relaxed);
    }
    return end > size ? VME_RANGE : VME_OK;
}

}  // namespace

uint16_t Write(VMFileSpec* spec, uint32_t offset, uint32_t count, const void* src) {
    FileRef ref;
    if (uint16_t s = Lookup(spec, &ref)) return s;
    if (!ref->writable) return VME_ACCESS;
    if (uint16_t s = InsideFile(*ref, uint64_t{offset} + count)) return s;
    if (count == 0) return VME_OK;
    if (!src) return VME_FAILED;
    ref->unsynced.store(true);
    return PWriteAll(ref->fd, static_cast<const unsigned char*>(src), count, offset);
}

uint16_t WriteGather(VMFileSpec* spec, uint32_t offset, const VMWritePart* parts,
                     uint32_t count) {
    FileRef ref;
    if (uint16_t s = Lookup(spec, &ref)) return s;
    if (!ref->writable) return VME_ACCESS;
    if (count != 0 && !parts) return VME_FAILED;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (parts[i].count != 0 && !parts[i].data) return VME_FAILED;
        total += parts[i].count;
    }
    if (uint16_t s = InsideFile(*ref, uint64_t{offset} + total)) return s;
    if (total == 0) return VME_OK;
    ref->unsynced.store(true);
    return PWriteVAll(ref->fd, parts, count, offset);
}

namespace {

// Sets the length of fd from old to length.
[[nodiscard]] uint16_t Lengthen(int fd, uint64_t old, uint64_t length) {
    if (length < old) return Truncate(fd, length);
    // Lengthening: reserve the blocks, so that a full disk shows here and not at a later write.
    int err;
    do {
        err = ::posix_fallocate(fd, static_cast<off_t>(old), static_cast<off_t>(length - old));
    } while (err == EINTR);
    if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) {
        // The file system cannot reserve: lengthen without a reservation.
        if (uint16_t s = Truncate(fd, length)) return s;
    } else if (err != 0) {
        // A failed reservation may have left part of the range behind: put the length back.
        uint64_t now = 0;
        if (FileSize(fd, &now) == VME_OK && now != old) (void)Truncate(fd, old);
        return StatusFromErrno(err);
    }
    uint64_t now = 0;
    if (uint16_t s = FileSize(fd, &now)) return s;
    if (now != length) return Truncate(fd, length);
    return VME_OK;
}

}  // namespace

uint16_t SetLength(VMFileSpec* spec, uint32_t length) {
    FileRef ref;
    if (uint16_t s = Lookup(spec, &ref)) return s;
    if (!ref->writable) return VME_ACCESS;
    uint64_t old = 0;
    if (uint16_t s = FileSize(ref->fd, &old)) return s;
    if (length == old) {
        ref->length.store(old, std::memory_order_relaxed);
        return VME_OK;
    }
    ref->unsynced.store(true);
    ref->length.store(kUnknownLength, std::memory_order_relaxed);
    const uint16_t status = Lengthen(ref->fd, old, length);
    if (status == VME_OK) ref->length.store(length, std::memory_order_relaxed);
    return status;
}


uint32_t FileLength(VMFileSpec* spec) {
    FileRef ref;
    if (Lookup(spec, &ref) != VME_OK) return 0;
    uint64_t size = 0;
    if (FileSize(ref->fd, &size) != VME_OK) return 0;
    return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

uint16_t Flush(VMFileSpec* spec) {
    FileRef ref;
    if (uint16_t s = Lookup(spec, &ref)) return s;
    // Nothing written through this entry since its last sync: everything is durable already.
    if (!ref->unsynced.exchange(false)) return VME_OK;
    if (DataSync(ref->fd) == 0) return VME_OK;
    const int err = errno;
    ref->unsynced.store(true);
    return StatusFromErrno(err);
}

uint16_t CopyFile(const VMFileSpec* from, VMFileSpec* to) {
    const char* fromPath = ValidPath(from);
    const char* toPath = ValidPath(to);
    if (!fromPath || !toPath) return VME_BADSPEC;

    FileRef src, dst;
    if (from->fileId != 0 && !(src = Find(from->fileId))) return VME_NOTOPEN;
    if (to->fileId != 0 && !(dst = Find(to->fileId))) return VME_NOTOPEN;
    if (dst && !dst->writable) return VME_ACCESS;

    uint16_t status = VME_OK;
    int srcFd = src ? src->fd : OpenRegular(fromPath, false, &status);
    if (srcFd < 0) return status;
    // A destination made here gets the source's permission bits less the umask, as cp does.
    struct stat source;
    const mode_t mode =
        ::fstat(srcFd, &source) == 0 ? (source.st_mode & kPermissionBits) : kPrivateMode;
    int dstFd = dst ? dst->fd : CreateRegular(toPath, mode, &status);
    if (dstFd < 0) {
        if (!src) ::close(srcFd);
        return status;
    }
    if (dst) {
        dst->unsynced.store(true);
        dst->length.store(kUnknownLength, std::memory_order_relaxed);
    }
    status = CopyContent(srcFd, dstFd);
    // A destination opened here is closed here, so nobody could flush it later: sync it now.
    if (!dst && status == VME_OK && DataSync(dstFd) != 0) status = StatusFromErrno(errno);
    if (!dst) ::close(dstFd);
    if (!src) ::close(srcFd);
    return status;
}

uint16_t ReplaceFile(VMFileSpec* written, const VMFileSpec* target) {
    FileRef ref;
    if (uint16_t s = Lookup(written, &ref)) return s;
    const char* targetPath = ValidPath(target);
    if (!targetPath) return VME_BADSPEC;
    // A link stays a link: the file at the end of its chain is replaced (target may be written
    // itself, so its path is copied first).
    std::string to;
    if (uint16_t s = FollowLinks(targetPath, &to)) return s;
    if (to.size() > VM_PATH_MAX) return VME_BADSPEC;
    std::string from = PathOf(ref);
    struct stat old;
    const bool exists = ::stat(to.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return StatusFromErrno(errno);
    // A folder, a device or a pipe is never replaced by a file.
    if (exists && !S_ISREG(old.st_mode)) return VME_NOTFILE;
    // The name never shows the new file with more rights than the old one gave.
    if (from != to) {
        if (uint16_t s = TakeModeOf(ref->fd, exists ? &old : nullptr)) return s;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return StatusFromErrno(errno);
    {
        std::lock_guard<std::mutex> g(Table().mu);
        ref->path = to;
    }
    memset(written->path, 0, VM_PATH_BYTES);
    memcpy(written->path, to.data(), to.size());
    written->flags = static_cast<uint16_t>(written->flags & ~VM_SPEC_TEMPORARY);

    // Make the rename itself durable.
    std::string folder = FolderOf(to);
    int dfd = OpenRetry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dfd < 0) return StatusFromErrno(errno);
    int r;
    do {
        r = ::fsync(dfd);
    } while (r != 0 && errno == EINTR);
    int err = errno;
    ::close(dfd);
    if (r != 0 && err != EINVAL) return StatusFromErrno(err);  // EINVAL: folder cannot sync
    return VME_OK;
}

uint32_t SameFile(const VMFileSpec* a, const VMFileSpec* b) {
    struct stat sa, sb;
    if (!StatSpec(a, &sa) || !StatSpec(b, &sb)) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1u : 0u;
}

uint16_t GetFileTime(const VMFileSpec* spec, uint32_t* stamp) {
    const char* path = ValidPath(spec);
    if (!path) return VME_BADSPEC;
    if (!stamp) return VME_FAILED;
    struct stat st;
    if (::stat(path, &st) != 0) return StatusFromErrno(errno);
    *stamp = static_cast<uint32_t>(st.st_mtim.tv_sec);
    return VME_OK;
}

void SetFileTime(const VMFileSpec* spec, uint32_t stamp) {
    const char* path = ValidPath(spec);
    if (!path) return;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(stamp);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    (void)::utimensat(AT_FDCWD, path, times, 0);  // failures are not reported (contract)
}

uint16_t LockRange(VMFileSpec* spec, uint32_t range, uint32_t mode) {
    FileRef ref;
    if (uint16_t s = Lookup(spec, &ref)) return s;
    const uint32_t kind = mode & ~uint32_t{VM_LOCK_WAIT};
    if (range > VM_RANGE_STATE || kind > VM_LOCK_EXCLUSIVE) return VME_FAILED;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = kind == VM_LOCK_NONE ? F_UNLCK : kind == VM_LOCK_SHARED ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(kLockBase + range);
    fl.l_len = 1;
    fl.l_pid = 0;  // open-file-description locks require 0
    const int cmd = (mode & VM_LOCK_WAIT) && kind != VM_LOCK_NONE ? F_OFD_SETLKW : F_OFD_SETLK;
    int r;
    do {
        r = ::fcntl(ref->fd, cmd, &fl);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return VME_OK;
    if (errno == EAGAIN || errno == EACCES) return VME_INUSE;
    if (errno == EBADF) return VME_ACCESS;  // an exclusive lock on a file open for reading only
    return StatusFromErrno(errno);
}

}  // namespace zv

// ---- exported spec helpers -----------------------------------------------------------------

extern "C" VM_API uint16_t VMMakeSpec(const char* path, VMFileSpec* spec) {
    if (!path || !spec) return VME_BADSPEC;
    size_t n = strnlen(path, VM_PATH_MAX + 1);
    if (n > VM_PATH_MAX) return VME_BADSPEC;
    memset(spec, 0, sizeof *spec);
    memcpy(spec->path, path, n);
    return VME_OK;
}

extern "C" VM_API const char* VMSpecPath(const VMFileSpec* spec) {
    return zv::ValidPath(spec);
}
