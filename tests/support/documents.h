// documents.h - document files made through the library, for tests that read files as a whole
// (the checker, the vediz tool).
#ifndef VEDIZ32_TESTS_SUPPORT_DOCUMENTS_H
#define VEDIZ32_TESTS_SUPPORT_DOCUMENTS_H

#include <cstdint>
#include <string>

#include "support/test_files.h"

namespace vt {

// A new document in a scratch folder, with two caller classes: class 4 of 16-byte records, 32 to
// a data page (so a table of more than 32 records has an index page), and class 5 of 12-byte
// records ending with RIDs. The session stays open until Close (or the destructor, which closes
// without keeping).
class Document {
public:
    static constexpr uint8_t kPlain = 4;
    static constexpr uint8_t kRids = 5;
    static constexpr uint16_t kPlainSize = 16;
    static constexpr uint16_t kRidSize = 12;

    explicit Document(const TempDir& dir, uint32_t memBudget = 0);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    uint16_t MakeTable(uint8_t cls);
    // Appends n records. Plain records hold bytes that depend on seed and position; records
    // with RIDs are zero but for their RID.
    void Append(uint16_t tid, uint32_t n, uint8_t seed = 1);
    void Commit();
    void Save();
    void Close();           // keeps the file, with its closed mark
    void Reopen();          // opens the closed file again, in place
    Bytes OnDisk() const;   // the file's bytes as they are now

    // The bytes Append gives plain record rix.
    static Bytes PlainRecord(uint32_t rix, uint8_t seed);

    FSFileParams params{};
    FSSession* s = nullptr;
    std::string path;

private:
    FSClassEntry classes_[2];
};

}  // namespace vt

#endif  // VEDIZ32_TESTS_SUPPORT_DOCUMENTS_H
