// save_as.h - save-as: the working state written, packed, into a file of its own.
//
// The exported FSSaveAs, FSSaveAsExt and FSCompSize are declared in vediz32.h.
//
// Operations, by group:
//   estimate   FSCompactEstimate (FSCompSize gives it to callers)
//   layout     FSCompactHeaderBytes, FSRoundUp
#ifndef VEDIZ32_STORE_SAVE_AS_H
#define VEDIZ32_STORE_SAVE_AS_H

#include <cstdint>

#include "base/records.h"

// Largest and smallest write buffer of a save-as; each failed allocation halves the size.
inline constexpr uint32_t FS_SAVEAS_BUFFER_MAX = 0xFC00;
inline constexpr uint32_t FS_SAVEAS_BUFFER_MIN = 4096;

// Progress events passed to a save-as callback.
inline constexpr uint32_t FS_PROGRESS_START = 0;
inline constexpr uint32_t FS_PROGRESS_WRITTEN = 1;
inline constexpr uint32_t FS_PROGRESS_END = 2;

// n rounded up to a multiple of 2^shift, in 64 bits.
inline uint64_t FSRoundUp(uint64_t n, uint16_t shift) {
    const uint64_t mask = (uint64_t{1} << (shift > 16 ? 16 : shift)) - 1;
    return (n + mask) & ~mask;
}

// Bytes of a compacted file before its first page: the header and the class directory, each
// rounded up to the allocation granule.
uint64_t FSCompactHeaderBytes(const FSSession* s);

// The size of the session's working state packed without gaps: every extent the working state
// uses, with resident pages counted at their live size and the stored free map left out. It is
// never below the size a save-as writes. FSE_PAGETABLE when the page table cannot be locked.
// REQUIRES: s is a live session.
[[nodiscard]] FSStatus FSCompactEstimate(FSSession* s, uint64_t* bytes);

#endif  // VEDIZ32_STORE_SAVE_AS_H
