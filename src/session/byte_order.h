// byte_order.h - conversion of files written in the other byte order.
//
// Operations, by group:
//   the header       FSConvertHeader
//   the whole file   FSConvertFile
//   flag words       FSConvertDescFlags
#ifndef VEDIZ32_SESSION_BYTE_ORDER_H
#define VEDIZ32_SESSION_BYTE_ORDER_H

#include <cstdint>

#include "base/records.h"

// Converts the header image of s, read from a file of the other byte order, into this order, in
// memory: its numbers are byte-swapped, its flag word re-laid, its run-time tail zeroed,
// byteOrder set to 1 and status to 0. The saved root is left for FSConvertFile's page walk; the
// committed and working roots, which are not converted, are cleared with the committed end.
void FSConvertHeader(FSSession* s);

// Re-lays a table descriptor's flag word as the other byte order stores it (byte-swapped, in
// use in bit 15, indexed in bit 14, bits 2 to 7 in bits 8 to 13, the class in the low byte).
uint16_t FSConvertDescFlags(uint16_t stored);

// Converts file, a copy of a file of the other byte order, into this order in place: the class
// directory, every page reachable from the saved root (records of the caller's classes through
// swapper), the stored free map, and last the header of s (converted by FSConvertHeader), which
// is written only once everything it names is durable. The committed and working states are
// dropped from s->states. A stored free map that cannot be converted is forgotten.
// FSE_NOTDOC for a value of the file that does not fit what it indexes (a class beyond the
// directory, a page beyond the file or larger than the largest page, a page reached twice or
// too deep, a class directory that redefines the library's classes); a swapper's non-zero
// status; FSE_NOHEAP / FSE_NOMEM / FSE_NOLOCK; a read, write or flush failure.
// REQUIRES: the header of s is converted and its places and sizes are checked against file.
[[nodiscard]] FSStatus FSConvertFile(FSSession* s, VMFileSpec* file, FSRecordSwapperFn swapper);

#endif  // VEDIZ32_SESSION_BYTE_ORDER_H
