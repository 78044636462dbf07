// load_string.cpp - LoadStringA: strings from the string table of a loaded resource module.
//
// Owns nothing; it reads the module's table in place on every call.
//
// Invariants:
//  1. The module's table is the array WM_STRING_TABLE_SYMBOL of WM_STRING_COUNT_SYMBOL entries,
//     sorted by id compared as signed 32-bit values; ids are unique.
//  2. Whenever a buffer of at least one byte is given, it ends up NUL-terminated: with the
//     string (cut to size - 1 bytes) or empty.
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include "winmem/winmem.h"

namespace {

// The text of id in module's table, or null.
// REQUIRES: module is a handle from dlopen.
const char* FindString(uintptr_t module, int32_t id) {
    void* handle = reinterpret_cast<void*>(module);
    const auto* table = static_cast<const WMStringEntry*>(dlsym(handle, WM_STRING_TABLE_SYMBOL));
    const auto* count = static_cast<const uint32_t*>(dlsym(handle, WM_STRING_COUNT_SYMBOL));
    if (table == nullptr || count == nullptr) return nullptr;
    uint32_t low = 0;
    uint32_t high = *count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        if (table[mid].id < id) {
            low = mid + 1;
        } else if (table[mid].id > id) {
            high = mid;
        } else {
            return table[mid].text;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" int LoadStringA(uintptr_t module, uint32_t id, char* buffer, int size) {
    if (buffer == nullptr || size < 1) return 0;
    buffer[0] = '\0';
    if (module == 0) return 0;
    const char* text = FindString(module, static_cast<int32_t>(id));
    if (text == nullptr) return 0;
    size_t n = strnlen(text, static_cast<size_t>(size) - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}
