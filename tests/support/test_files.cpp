// test_files.cpp - scratch folders and hand-built files.
#include "support/test_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/imports.h"

namespace vt {

TempDir::TempDir() {
    // A memory file system where there is one: the tests judge what the library writes and
    // flushes, and power loss is simulated by the fault layer, so a device's sync costs them
    // time and proves nothing (every purge that writes pages syncs before it lets them go).
    char shm[] = "/dev/shm/vediz-test-XXXXXX";
    char tmp[] = "/tmp/vediz-test-XXXXXX";
    const char* made = mkdtemp(shm);
    if (!made) made = mkdtemp(tmp);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner rights come back first, so a folder left without write permission can still be
    // emptied. Errors go to ec, as a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void Put16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

// The low half goes first: 0x12345678 is stored as 78 56 34 12. An offset past the end throws from
// at().
void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, static_cast<uint16_t>(v));
    Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

uint16_t Get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

uint32_t Get32(const Bytes& b, size_t at) {
    return Get16(b, at) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}

Bytes NewHeaderImage(uint16_t fileType, uint16_t appVersion) {
    Bytes h(154, 0);
    Put16(h, 6, 0x99FF);    // signature
    Put16(h, 10, 0x0209);   // format version
    // Both sizes are stored as shifts: 1 << 6 is 64 and 1 << 12 is 4096.
    Put16(h, 12, 6);        // 64-byte granules
    Put16(h, 14, 12);       // 4096-byte growth
    Put16(h, 16, 0x0001);   // states: working
    h[38] = 1;              // this byte order
    Put16(h, 84, 0xF000);   // largest page
    Put16(h, 108, fileType);
    Put16(h, 110, appVersion);
    Put16(h, 116, 0xFFFF);  // LRU head
    Put16(h, 118, 0xFFFF);  // LRU tail
    return h;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives empty bytes, not an exception.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

VMFileSpec Spec(const std::string& path) {
    VMFileSpec spec;
    if (VMMakeSpec(path.c_str(), &spec) != 0) throw std::runtime_error("path too long");
    return spec;
}

FSFileParams Params(uint16_t fileType, uint16_t appVersion, uint8_t openFlags) {
    FSFileParams p;
    std::memset(&p, 0, sizeof p);
    p.fileType = fileType;
    p.appVersion = appVersion;
    p.openFlags = openFlags;
    return p;
}

namespace {
VMTable gReadOnlyTable;
uint16_t OpenReadOnly(VMFileSpec* spec, uint32_t mode) {
    if (mode == 1) return VME_ACCESS;
    // Other modes go to the real table, not to the one bound before.
    return VMRealTable()->Open(spec, mode);
}
}  // namespace

ReadOnlyFiles::ReadOnlyFiles() {
    // Copying the bound table keeps its other entries in force; only Open changes.
    gReadOnlyTable = *FSVM();
    gReadOnlyTable.Open = OpenReadOnly;
    previous_ = FSBindImports(&gReadOnlyTable);
}

ReadOnlyFiles::~ReadOnlyFiles() { FSBindImports(previous_); }

}  // namespace vt
