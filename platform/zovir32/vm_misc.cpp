// vm_misc.cpp - fixed memory, movable-block helpers, byte swapping, status texts, resource
// modules, the conversion bracket and the real table.
//
// NOTES ON THE DESIGN
//
// What it owns: the resource-module cache (name -> dlopen handle), guarded by a mutex; the
// per-thread path of the file being converted; the one static VMTable bound to this machine.
// The stream registry lives in vm_streams.cpp.
//
// Invariants:
//  1. A resource module is looked for only beside libzovir32.so itself (dladdr on one of its
//     own functions) and only under a plain file name: no '/', not "." or "..", not empty. A
//     loaded module stays loaded for the life of the process; a missing one is not cached, so
//     it is found once it appears.
//  2. ErrorText knows the VME_ statuses only and gives 0 for every other value, so that the
//     library's own statuses (0x50xx) fall through to the text library DADUZA32.ZOZ.
//  3. The movable-memory members of the table (KeepIdle among them), BlockAddress, DiscardRoom
//     and the string loader are winmem's functions (platform/winmem).
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "winmem/winmem.h"
#include "zovir32/vm_internal.h"

namespace zv {
namespace {

struct ModuleCache {
    std::mutex mu;
    std::unordered_map<std::string, void*> handles;
};

ModuleCache& Modules() {
    static ModuleCache* c = new ModuleCache;
    return *c;
}

thread_local std::string tConverting;

struct StatusText {
    uint16_t status;
    const char* text;
};

const StatusText kTexts[] = {
    {VME_OK, "The operation completed successfully."},
    {VME_DISKFULL, "There is no space left on the disk, or the disk quota is exceeded."},
    {VME_BADSPEC,
     "The file specification is invalid: its path is missing, too long or not "
     "terminated."},
    {VME_NOTFOUND, "The file or folder was not found."},
    {VME_ACCESS, "Access to the file was denied, or the file system is read-only."},
    {VME_NOTOPEN, "The file is not open."},
    {VME_IO, "The device reported an input/output error."},
    {VME_SHORT, "A read ran past the end of the file."},
    {VME_NOTFILE,
     "The path names a folder, a device or another file that is not a regular "
     "file."},
    {VME_EXISTS, "The file already exists."},
    {VME_NOMEM, "There is not enough memory."},
    {VME_TOOMANY, "Too many files are open."},
    {VME_RANGE, "An offset or length lies outside the file, or beyond 4 GiB."},
    {VME_BADHANDLE, "The memory handle, stream or stream id is not valid."},
    {VME_NOROOM, "The stream registry is full."},
    {VME_FAILED, "The operating system reported a failure."},
    {VME_INUSE, "The file is in use: another session has it open for writing."},
};

// The folder that holds this library, with a trailing '/', or "" when it cannot be had. The
// test build links the layer into each test program, and names the folder of the built
// libraries instead.
std::string OwnFolder() {
#ifdef ZOVIR32_MODULE_DIR
    return ZOVIR32_MODULE_DIR "/";
#else
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&OwnFolder), &info) || !info.dli_fname) return "";
    std::string file = info.dli_fname;
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) return "";  // no folder known: refuse rather than search
    return file.substr(0, slash + 1);
#endif
}

uint16_t Bswap16(uint16_t v) {
    return static_cast<uint16_t>((v << 8) | (v >> 8));
}

}  // namespace

// ---- memory --------------------------------------------------------------------------------

void* BlockAddress(HGLOBAL h) {
    // REQUIRES: h is locked (null otherwise). The lock count is left as it is.
    return WMBlockAddress(h);
}

uint64_t DiscardRoom() {
    return WMDiscardRoom();
}

void* Alloc(uint32_t size) {
    return calloc(size ? size : 1, 1);
}

void Free(void* p) {
    free(p);
}

void MemCopy(void* dst, const void* src, uint32_t n) {
    if (n == 0 || dst == src) return;
    memmove(dst, src, n);
}

uint16_t ReAlloc(HGLOBAL* h, uint32_t size) {
    if (!h) return VME_BADHANDLE;
    HGLOBAL r = GlobalReAlloc(*h, size, GMEM_MOVEABLE);
    if (r == 0) return (GlobalFlags(*h) & GMEM_INVALID_HANDLE) ? VME_BADHANDLE : VME_NOMEM;
    *h = r;
    return VME_OK;
}

// ---- byte order ----------------------------------------------------------------------------

void ConvertBegin(const VMFileSpec* spec) {
    const char* path = ValidPath(spec);
    tConverting = path ? path : "";
}

void ConvertEnd() {
    tConverting.clear();
}

const char* ConvertingPath() {
    return tConverting.c_str();
}

void Swap16(void* dst, const void* src, uint32_t bytes) {
    if (!dst || !src) return;
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    uint32_t words = bytes / 2;
    for (uint32_t i = 0; i < words; ++i) {
        unsigned char a = s[2 * i], b = s[2 * i + 1];
        d[2 * i] = b;
        d[2 * i + 1] = a;
    }
    if (d != s && (bytes & 1)) d[bytes - 1] = s[bytes - 1];
}

void Swap32(void* dst, const void* src, uint32_t bytes) {
    if (!dst || !src) return;
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    uint32_t words = bytes / 4;
    for (uint32_t i = 0; i < words; ++i) {
        unsigned char w[4];
        memcpy(w, s + 4 * i, 4);
        d[4 * i] = w[3];
        d[4 * i + 1] = w[2];
        d[4 * i + 2] = w[1];
        d[4 * i + 3] = w[0];
    }
    if (d != s) {
        for (uint32_t i = words * 4; i < bytes; ++i) d[i] = s[i];
    }
}

void SwapFlags(uint16_t* word) {
    if (!word) return;
    uint16_t v = Bswap16(*word);
    uint16_t r = 0;
    for (int i = 0; i < 16; ++i) {
        if (v & (1u << i)) r = static_cast<uint16_t>(r | (1u << (15 - i)));
    }
    *word = r;
}

// ---- texts and resources -------------------------------------------------------------------

uint32_t ErrorText(uint16_t status, char* buffer, uint16_t size) {
    if (!buffer || size == 0) return 0;
    for (const StatusText& t : kTexts) {
        if (t.status != status) continue;
        size_t n = strlen(t.text);
        if (n > size_t{size} - 1) n = size_t{size} - 1;
        memcpy(buffer, t.text, n);
        buffer[n] = '\0';
        return 1;
    }
    return 0;
}

VMModule ResModule(const char* name) {
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    ModuleCache& c = Modules();
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.handles.find(name);
    if (it != c.handles.end()) return reinterpret_cast<VMModule>(it->second);
    std::string folder = OwnFolder();
    if (folder.empty()) return 0;
    std::string file = folder + name;
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return 0;
    c.handles.emplace(name, h);
    return reinterpret_cast<VMModule>(h);
}

}  // namespace zv

// ---- the real table ------------------------------------------------------------------------

namespace {

// Every member is bound; the movable-memory ones and the string loader are winmem's.
const VMTable kRealTable = {
    .BlockAddress = zv::BlockAddress,
    .Alloc = zv::Alloc,
    .Free = zv::Free,
    .MemCopy = zv::MemCopy,
    .ReAlloc = zv::ReAlloc,
    .Close = zv::Close,
    .CopyFile = zv::CopyFile,
    .CloseDelete = zv::CloseDelete,
    .Flush = zv::Flush,
    .FileLength = zv::FileLength,
    .Create = zv::Create,
    .CreatePrivate = zv::CreatePrivate,
    .CreateBeside = zv::CreateBeside,
    .Open = zv::Open,
    .Read = zv::Read,
    .ReadScatter = zv::ReadScatter,
    .ReadAhead = zv::ReadAhead,
    .ReplaceFile = zv::ReplaceFile,
    .SameFile = zv::SameFile,
    .Write = zv::Write,
    .WriteGather = zv::WriteGather,
    .SetLength = zv::SetLength,
    .GetFileTime = zv::GetFileTime,
    .SetFileTime = zv::SetFileTime,
    .LockRange = zv::LockRange,
    .InstallStream = zv::InstallStream,
    .RemoveStream = zv::RemoveStream,
    .StreamData = zv::StreamData,
    .ConvertBegin = zv::ConvertBegin,
    .ConvertEnd = zv::ConvertEnd,
    .Swap16 = zv::Swap16,
    .Swap32 = zv::Swap32,
    .SwapFlags = zv::SwapFlags,
    .ErrorText = zv::ErrorText,
    .ResModule = zv::ResModule,
    .GlobalAlloc = ::GlobalAlloc,
    .GlobalLock = ::GlobalLock,
    .GlobalUnlock = ::GlobalUnlock,
    .GlobalReAlloc = ::GlobalReAlloc,
    .GlobalFlags = ::GlobalFlags,
    .GlobalSize = ::GlobalSize,
    .GlobalFree = ::GlobalFree,
    .KeepIdle = ::WMKeepIdle,
    .DiscardRoom = zv::DiscardRoom,
    .LoadStringA = ::LoadStringA,
};

}  // namespace

extern "C" VM_API const VMTable* VMRealTable(void) {
    return &kRealTable;
}
