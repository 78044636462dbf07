// test_files.h - scratch folders and files built byte by byte for the tests.
#ifndef VEDIZ32_TESTS_SUPPORT_TEST_FILES_H
#define VEDIZ32_TESTS_SUPPORT_TEST_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "vediz32.h"
#include "zovir32/vm_table.h"

namespace vt {

using Bytes = std::vector<uint8_t>;

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void Put16(Bytes& b, size_t at, uint16_t v);
void Put32(Bytes& b, size_t at, uint32_t v);
uint16_t Get16(const Bytes& b, size_t at);
uint32_t Get32(const Bytes& b, size_t at);

// The 154 bytes of a new file's header, laid out field by field from the byte offsets of the
// format (not from the library's record), with the given file type and application version.
Bytes NewHeaderImage(uint16_t fileType, uint16_t appVersion);

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);

// A closed spec for path.
VMFileSpec Spec(const std::string& path);

// Parameters of an application with the given file type and version, no classes, no callbacks.
FSFileParams Params(uint16_t fileType, uint16_t appVersion, uint8_t openFlags = 0);

// While it lives, the import table refuses every read-write open with VME_ACCESS, as for a
// file the process may only read (a chmod does not stop a test that runs as root).
class ReadOnlyFiles {
public:
    ReadOnlyFiles();
    ~ReadOnlyFiles();
    ReadOnlyFiles(const ReadOnlyFiles&) = delete;
    ReadOnlyFiles& operator=(const ReadOnlyFiles&) = delete;

private:
    const VMTable* previous_;
};

}  // namespace vt

#endif  // VEDIZ32_TESTS_SUPPORT_TEST_FILES_H
