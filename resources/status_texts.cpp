// status_texts.cpp - DADUZA32.ZOZ, the status-text resource module.
//
// Owns the string table that LoadStringA reads: one English sentence for every status code of
// vediz32.h except FSE_OK, keyed by the status value sign-extended from 16 bits.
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
    {ID(FSE_FAIL),
     "The operation failed: a memory block was discarded, a buffer check failed, or records "
     "could not be converted."},
    {ID(FSE_NOHEAP), "There is not enough heap memory for the byte-order conversion."},
    {ID(FSE_NOMEM), "There is not enough memory to complete the operation."},
    {ID(FSE_NOLOCK), "A movable memory block could not be locked."},
    {ID(FSE_BADMODE), "A table stream can only be opened with mode 0 or 1."},
    {ID(FSE_LIMIT),
     "A size limit was reached: the page table is full, or a page would grow too large."},
    {ID(FSE_NOTDOC), "The file is not a document file of this application."},
    {ID(FSE_NOSAVED), "The file holds no saved state to open."},
    {ID(FSE_NOCOMMITTED), "The file holds no committed state to open."},
    {ID(FSE_CLASSCOUNT), "The number of table classes differs from the one stored in the file."},
    {ID(FSE_NEWER), "The file was written by a newer version and cannot be opened."},
    {ID(FSE_NOSWAPPER), "The file is in the other byte order and no record converter was given."},
    {ID(FSE_FOREIGNOLD),
     "The file is in the other byte order and also needs upgrading, which cannot be done at "
     "once."},
    {ID(FSE_UNCLOSED),
     "The file was not closed properly and holds neither a saved nor a committed state."},
    {ID(FSE_UNCLOSED_SAVED), "The file was not closed properly; its saved state can be opened."},
    {ID(FSE_UNCLOSED_COMMITTED),
     "The file was not closed properly; its committed state can be opened."},
    {ID(FSE_UNCLOSED_BOTH),
     "The file was not closed properly; its saved and its committed state can be opened."},
    {ID(FSE_BADSESSION), "The session handle is not valid."},
    {ID(FSE_BADLOCK), "The lock handle is not valid."},
    {ID(FSE_NOTABLE), "There is no table with this number."},
    {ID(FSE_RANGE), "The record position lies beyond the end of the table."},
    {ID(FSE_NORID), "No record has this record id."},
    {ID(FSE_BADCLASS), "The table class cannot be used for this operation."},
    {ID(FSE_BADARG), "An argument is missing or out of range."},
    {ID(FSE_ROOTTABLE), "The root table cannot be destroyed."},
    {ID(FSE_CHECKEDOUT), "The table is checked out."},
    {ID(FSE_READONLY), "The table was checked out for reading and cannot be changed."},
    {ID(FSE_NOSOURCE), "No source of records was given."},
    {ID(FSE_TOOBIG), "There are more records than fit in one page."},
    {ID(FSE_BADPAGE), "A page of the table is missing or damaged."},
    {ID(FSE_NOOUT), "A required output argument is missing."},
    {ID(FSE_BUSY), "The page or the table is in use by a lock."},
    {ID(FSE_NOCHUNK), "The lock holds no records."},
    {ID(FSE_EMPTYPAGE), "The page holds no records."},
    {ID(FSE_PAGETABLE), "The page table could not be locked."},
    {ID(FSE_HEADERPOS), "The header of the new file could not be placed at its start."},
    {ID(FSE_NODEST), "A selected record found no destination record left."},
    {ID(FSE_SHORTINDEX), "The table index ran out of pages before all records were deleted."},
    {ID(FSE_READFAIL), "A page could not be read back from the file."},
    {ID(FSE_PINNED), "The page is in use by a checked-out table."},
    {ID(FSE_TABLESLOST), "Some tables were emptied while an old file was rebuilt."},
    {ID(FSE_MAPFULL), "The map of free file space is full."},
};

const uint32_t WMStringCount = sizeof(WMStringTable) / sizeof(WMStringTable[0]);
