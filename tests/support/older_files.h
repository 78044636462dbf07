// older_files.h - files of format major 0, built byte by byte from their layout.
//
// The header (262 bytes at 0) names a class table, a block directory of 24-byte entries and,
// through one directory entry, the table records (10 bytes per table slot). Data blocks hold a
// table's records back to back; an index block lists, as u16 directory entries, a table's data
// blocks. Every address is a 16-bit block number shifted left by the header's block shift.
#ifndef VEDIZ32_TESTS_SUPPORT_OLDER_FILES_H
#define VEDIZ32_TESTS_SUPPORT_OLDER_FILES_H

#include <cstdint>
#include <vector>

#include "support/test_files.h"

namespace vt {

struct OldClass {
    uint16_t flags = 0;  // bit 0: records end with a RID
    uint8_t shrinkShift = 5;
    uint8_t growShift = 8;
    uint16_t recordSize = 0;
    uint16_t pageCapacity = 0;
    uint16_t mergeThreshold = 0;
    uint32_t nextRid = 1;
};

struct OldBlock {
    Bytes records;
    int kind = -1;  // the kind its directory entry gives; -1: the table's class
};

struct OldTable {
    bool freeSlot = false;
    bool indexed = false;
    uint8_t cls = 4;
    std::vector<OldBlock> blocks;  // one for a table without index
    int indexKind = -1;             // the index block's kind; -1: 1
};

struct OldFile {
    uint8_t variant = 3;
    uint16_t appFlag = 0;   // offset 14 (variant 5: non-zero for application version 0x0300)
    uint8_t blockShift = 6;
    uint16_t rootTable = 0;
    std::vector<OldClass> classes;  // from class 0; the first four are the reserved ones
    std::vector<OldTable> tables;
};

// Offsets of the built file's parts, for tests that damage them.
struct OldLayout {
    size_t classTable = 0;
    size_t directory = 0;
    size_t tableRecords = 0;
    std::vector<size_t> entryOf;  // per table slot: the directory entry its record names
};

// The file's bytes.
Bytes BuildOldFile(const OldFile& file, OldLayout* layout = nullptr);

// Four reserved classes as a major-0 file holds them, then the given ones.
std::vector<OldClass> OldClasses(const std::vector<OldClass>& callers);

}  // namespace vt

#endif  // VEDIZ32_TESTS_SUPPORT_OLDER_FILES_H
