// header.h - the file header (which is also the session record) and the class directory.
//
// Operations, by group:
//   making a header     FSNewHeader, FSInitClassDir
//   writing it          FSWriteHeader
//   judging a file      FSProbeHeader, FSAppMismatch
//   caller classes      FSSyncClasses
#ifndef VEDIZ32_SESSION_HEADER_H
#define VEDIZ32_SESSION_HEADER_H

#include <cstdint>

#include "base/records.h"

// Number of reserved classes at the start of every class directory.
inline constexpr uint8_t FS_RESERVED_CLASSES = 4;

// The reserved classes as every file has them: 0 holds table descriptors, 1 index-page
// references; 2 and 3 are unused. Readers of a file compare its entries (all but the RID
// counter) with these.
inline constexpr FSClassEntry FS_RESERVED_CLASS_ENTRIES[FS_RESERVED_CLASSES] = {
    {FSC_PAGEREFS | FSC_RESERVED | FSC_SWAPWALK, 5, 8, 16, 256, 0, 1},
    {FSC_PAGEREFS | FSC_RESERVED | FSC_SWAPWALK, 5, 8, 10, 0, 0, 1},
    {FSC_PAGEREFS | FSC_RESERVED | FSC_SWAPWALK, 5, 8, 0, 0, 0, 1},
    {FSC_PAGEREFS | FSC_RESERVED | FSC_SWAPWALK, 5, 8, 0, 0, 0, 1},
};

// A new file's header in a fresh session record: signature, format version, granules, largest
// page, byte order, empty LRU list, states = working only, all else zero. FSE_NOMEM when there
// is no memory for the record.
[[nodiscard]] FSStatus FSNewHeader(FSSession** out);

// Writes the four reserved classes into the first four entries of a class directory.
// REQUIRES: dir holds at least FS_RESERVED_CLASSES entries.
void FSInitClassDir(FSClassEntry* dir);

// Clears the closed, fatal, disk-full and both dirty flags, then writes the 154-byte header
// image at offset 0 of the session's file. Gives the write's status.
// REQUIRES: s->fileSpec names the open file.
[[nodiscard]] FSStatus FSWriteHeader(FSSession* s);

// Opens the file of spec (read-write when it can, else read-only) and judges its header against
// the caller's params. On success the file stays open in spec and buffer holds the 154 stored
// bytes unconverted; on failure the file is closed. outdated: the file needs an upgrade or an
// application conversion; writable: the read-write open succeeded. Both are 0 when the probe
// fails before reading.
[[nodiscard]] FSStatus FSProbeHeader(void* buffer, VMFileSpec* spec, const FSFileParams* params,
                                     uint32_t* outdated, uint32_t* writable);

// Whether the caller's application version asks for converting a file of fileAppVersion.
uint32_t FSAppMismatch(uint16_t fileAppVersion, const FSFileParams* params);

// Class bits that only the library's own classes carry; a caller class with either is refused.
inline constexpr uint16_t FS_LIBRARY_CLASS_BITS = FSC_PAGEREFS | FSC_RESERVED;

// True when a caller's class definition is acceptable for a new file: none of the library's
// own class bits.
bool FSCallerClassValid(const FSClassEntry& c);

// Brings the stored caller classes in line with the caller's, in memory only: the fields that
// steer page sizes (granules, capacity, merge threshold) and the class flags are taken from
// the caller; the record size and the RID and page-reference bits must match the stored ones,
// since stored pages are laid out by them. The directory reaches the file with the next commit
// or save. FSE_CLASSCOUNT when the caller's number of classes differs from the file's;
// FSE_BADCLASS for a caller class with a library bit or one that differs in layout. On failure
// nothing changes.
// REQUIRES: s->classDir holds s->classCount entries.
[[nodiscard]] FSStatus FSSyncClasses(FSSession* s, const FSFileParams* params);

#endif  // VEDIZ32_SESSION_HEADER_H
