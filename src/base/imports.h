// imports.h - VEDIZ32's one way to the platform layer.
//
// Every file, fixed-memory, movable-memory, time, swap, text and stream call goes through the
// table FSVM(). It is bound to the real ZOVIR32 table until a test binds another one (a fault
// wrapper, or a table of its own that forwards what it does not override).
#ifndef VEDIZ32_BASE_IMPORTS_H
#define VEDIZ32_BASE_IMPORTS_H

#include "zovir32/vm_table.h"

// The bound table. Never null.
const VMTable* FSVM();

// Binds table as the import table; null binds the real one again. Gives the previous table.
// REQUIRES: no session is in use on another thread while the table changes.
const VMTable* FSBindImports(const VMTable* table);

#endif  // VEDIZ32_BASE_IMPORTS_H
