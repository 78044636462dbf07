// stored_layout.h - a reader of a document's table directory and stored free map, written from
// the byte offsets of the stored layout alone, for tests that check files as another program
// that reads or writes the format would.
//
//   header        12 u16 allocShift, 16 u16 states, 22 u32 fileEnd, 42 u8 classCount,
//                 44 saved root, 54 committed root, 86 u32 classDirOffset,
//                 102 u16 freeMapCount, 104 u32 freeMapOffset
//   class entry   14 bytes, 4 u16 recordSize (class 0: 16, class 1: 10)
//   page ref      10 bytes: 0 u8 flags (0 stored), 1 u8 class, 2 u16 count, 4 u32 offset,
//                 8 u16 slot (0xFFFF stored)
//   descriptor    16 bytes: 0 page ref, 10 u16 flags (bit 0 in use); a free slot is all zero
//   free entry    10 bytes: 0 u16 owners (0 free), 2 u32 offset, 6 u32 length; sorted, never
//                 overlapping, and no two free entries touch
#ifndef VEDIZ32_TESTS_SUPPORT_STORED_LAYOUT_H
#define VEDIZ32_TESTS_SUPPORT_STORED_LAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace vt {

struct StoredLayout {
    uint32_t slotsInUse = 0;            // descriptors in use, over the stored states' pages
    std::vector<size_t> freeSlots;      // file offset of every free descriptor met
    uint32_t mapEntries = 0;            // entries of the stored free map
    uint32_t freeEntries = 0;           // of them free
    std::vector<std::string> problems;  // every place the bytes differ from the layout
};

// Reads the descriptor pages of the saved and committed states (each page once) and the stored
// free map of file.
StoredLayout ReadStoredLayout(const Bytes& file);

}  // namespace vt

#endif  // VEDIZ32_TESTS_SUPPORT_STORED_LAYOUT_H
