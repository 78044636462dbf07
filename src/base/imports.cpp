// imports.cpp - the binding of the import table.
#include "base/imports.h"

#include <atomic>

namespace {
// Null stands for the real table, so FSVM works before any bind.
std::atomic<const VMTable*> gBound{nullptr};
}

const VMTable* FSVM() {
    const VMTable* t = gBound.load(std::memory_order_acquire);
    return t ? t : VMRealTable();
}

const VMTable* FSBindImports(const VMTable* table) {
    const VMTable* previous = FSVM();
    // Pairs with the acquire load in FSVM, so whoever sees the new pointer also sees entries
    // written before the bind.
    gBound.store(table, std::memory_order_release);
    return previous;
}
