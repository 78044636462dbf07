// status_texts.cpp - DADUZA32.ZOZ, the status-text resource module.
//
// Owns the string table that LoadStringA reads: one English sentence for every status code of
// vediz32.h except FSE_OK, keyed by the status value sign-extended from 16 bits. The texts are
// those of src/base/status_texts.inc, which FSErrorStr also keeps built in.
//
// Invariants:
//  1. WMStringTable is sorted by id as signed 32-bit values, so FSE_FAIL (id -1) comes first;
//     no id appears twice.
//  2. WMStringCount is the number of entries of WMStringTable.
//  3. Every text is one plain sentence ending in a full stop.
#include <stdint.h>

#include "vediz32.h"
#include "winmem/winmem.h"

// The id of a 16-bit status, sign-extended.
#define ID(status) static_cast<int32_t>(static_cast<int16_t>(status))

extern "C" {
VM_API extern const WMStringEntry WMStringTable[];
VM_API extern const uint32_t WMStringCount;
}

const WMStringEntry WMStringTable[] = {
#define STATUS_TEXT(status, text) {ID(status), text},
#include "base/status_texts.inc"
#undef STATUS_TEXT
};

const uint32_t WMStringCount = sizeof(WMStringTable) / sizeof(WMStringTable[0]);
