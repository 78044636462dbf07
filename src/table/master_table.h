// master_table.h - the table directory: the master table of 16-byte table descriptors.
//
// A TID is the RIX of a table's descriptor in the master table, whose root is the session's
// currentRoot. The exported FSMakeTable, FSDestroyTable, FSTableClass and FSTableCount are
// declared in vediz32.h.
#ifndef VEDIZ32_TABLE_MASTER_TABLE_H
#define VEDIZ32_TABLE_MASTER_TABLE_H

#include <cstdint>

#include "base/records.h"

// Descriptor slots added to the master table at a time.
inline constexpr uint16_t FS_TABLE_SLOT_STEP = 16;

// The descriptor of tid, with the slot of the master-table page holding it. On success that
// page stays locked; the caller releases it (FSUnlockPage, dirty when it changed the
// descriptor). FSE_NOTABLE for a TID beyond the slots.
[[nodiscard]] FSStatus FSFindTableDesc(FSSession* s, uint16_t tid, FSTableDesc** desc,
                                       uint16_t* page);
// The lowest free descriptor (16 more are appended when none is free), zeroed with TD_INUSE
// set; its page stays locked as with FSFindTableDesc.
[[nodiscard]] FSStatus FSAllocTableDesc(FSSession* s, uint16_t* tid, FSTableDesc** desc,
                                        uint16_t* page);

#endif  // VEDIZ32_TABLE_MASTER_TABLE_H
