// foreign_files.h - files as a machine of the other byte order writes them.
//
// The writer takes a file made by this library and lays out its mirror field by field, from the
// stored layouts: every 16- and 32-bit number big-endian, flag words with their bit-fields from
// the most significant bit, page references with the flag byte first and the class second, and
// table descriptors with their flag word re-laid. Records of the caller's classes are mirrored
// by the caller's function. Both stored states (saved and committed) are mirrored, every page
// once.
#ifndef VEDIZ32_TESTS_SUPPORT_FOREIGN_FILES_H
#define VEDIZ32_TESTS_SUPPORT_FOREIGN_FILES_H

#include <cstdint>
#include <functional>

#include "support/test_files.h"

namespace vt {

// Mirrors count records of caller class cls (recordSize bytes each) in place.
using RecordMirror = std::function<void(uint8_t cls, uint8_t* records, uint16_t count,
                                        uint16_t recordSize)>;

// Options of the mirror: values a foreign machine leaves in its run-time fields.
struct MirrorOptions {
    uint32_t lockChain = 0x12345678;  // left in every table descriptor's lock chain
    uint8_t refFlags = 0x03;          // left in the flag byte of every page reference
};

// The mirror of file. A file whose layout cannot be followed (a test's damaged input) is
// mirrored as far as it can be.
Bytes ForeignMirror(const Bytes& file, const RecordMirror& mirror, const MirrorOptions& options = {});

// Reverses the bytes of each 32-bit word of records (a record mirror and record swapper for
// classes whose records are 32-bit numbers).
void Swap32Words(uint8_t* records, uint32_t bytes);

}  // namespace vt

#endif  // VEDIZ32_TESTS_SUPPORT_FOREIGN_FILES_H
