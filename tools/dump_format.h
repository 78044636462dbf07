// dump_format.h - the text form of vediz dump, which vediz load reads back.
//
// A dump describes itself: a header of the document (format version, file type, application
// version, table slots, and every caller class whole, RID counter included), then one section
// per table with the table's TID, class, record size, page capacity, RID flag and record count,
// the records as hex lines, and an end line. The dump ends with an end line of its own, so a
// dump cut short is told from a whole one.
//
//   VEDIZ32-DUMP=1
//   format=0x0209
//   file_type=0x4142
//   app_version=0x0100
//   table_slots=16
//   class=4 flags=0x0000 shrink_shift=5 grow_shift=8 record_size=16 page_capacity=32 merge_threshold=0 next_rid=1
//   HEADER=END
//   table=0 class=4 record_size=16 page_capacity=32 rids=no records=2
//   0: 00010203 04050607 08090a0b 0c0d0e0f
//   1: 01020304 05060708 090a0b0c 0d0e0f10
//   TABLE=END
//   DUMP=END
//
// A section of part of a table (dump --from/--count) carries "first=F of=N" after its record
// count: its records are F, F+1, ... of the N the table holds.
#ifndef VEDIZ_TOOLS_DUMP_FORMAT_H
#define VEDIZ_TOOLS_DUMP_FORMAT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vediz32.h"

inline constexpr int kDumpVersion = 1;

struct DumpHeader {
    uint16_t format = 0;
    uint16_t fileType = 0;
    uint16_t appVersion = 0;
    uint32_t tableSlots = 0;
    std::vector<FSClassEntry> classes;  // the caller's classes, FS_FIRST_CLASS first
};

struct DumpTable {
    uint16_t tid = 0;
    uint8_t cls = 0;
    uint16_t recordSize = 0;
    uint16_t pageCapacity = 0;
    bool rids = false;
    uint32_t records = 0;  // records in this section
    bool partial = false;  // first/of given
    uint32_t first = 0;
    uint32_t of = 0;
    std::vector<uint8_t> data;  // records x recordSize bytes (filled by the parser)
};

struct DumpDocument {
    DumpHeader header;
    std::vector<DumpTable> tables;
};

// Writers; each gives false when the output fails (errno tells why).
bool WriteDumpHeader(std::FILE* out, const DumpHeader& h);
bool WriteTableStart(std::FILE* out, const DumpTable& t);
bool WriteHexRecord(std::FILE* out, uint32_t rix, const uint8_t* rec, uint32_t size);
bool WriteTableEnd(std::FILE* out);
bool WriteDumpEnd(std::FILE* out);

// Reads a whole dump. Gives false with a message naming the line at fault when the text is not
// a whole dump: a missing or unknown header line, a section whose lines disagree with its
// header, a record of the wrong size, a RIX out of order, or a missing end line.
bool ParseDump(const std::string& text, DumpDocument* doc, std::string* err);

// True when text starts as a dump does.
bool LooksLikeDump(const std::string& text);

// Hex record lines ("RIX: bytes", the RIX optional, spaces ignored), one record of size bytes a
// line, empty lines passed over. Appends to out.
bool ParseHexLines(const std::string& text, uint32_t size, std::vector<uint8_t>* out,
                   std::string* err);

#endif  // VEDIZ_TOOLS_DUMP_FORMAT_H
