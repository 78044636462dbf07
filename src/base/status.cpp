// status.cpp - the status and condition readers, and the text of a status.
//
// Owns nothing: the readers look at the head that sessions and locks share (FSHandleHead), and
// FSErrorStr asks the platform for a text, then the status-text library "DADUZA32.ZOZ", and
// last its own copy of the library's texts (status_texts.inc), so that a text library moved or
// left out by a packager costs no message.
//
// Invariants:
//  1. FSError, FSFatalError and FSDiskFull read only a handle that names a live session or lock
//     (record_pool.h). A null handle gives 0; FSError gives FSE_BADLOCK for any other bad lock
//     handle and FSE_BADSESSION for anything else.
//  2. FSFatalError and FSDiskFull give 0 or 1, never the raw bit.
//  3. FSErrorStr writes nothing when the buffer is null or its size is 0; otherwise it leaves a
//     NUL-terminated string of at most size - 1 characters, empty when it returns 0.
//  4. A library status is looked up in the text library under its value sign-extended from 16
//     bits (0xFFFF is looked up as -1).
//  5. The built-in texts are the text library's own: both are made from status_texts.inc.
#include "base/status.h"

#include <algorithm>
#include <cstring>

#include "base/imports.h"
#include "base/record_pool.h"
#include "base/records.h"

namespace {

constexpr char kTextLibrary[] = "DADUZA32.ZOZ";

struct BuiltInText {
    FSStatus status;
    const char* text;
};

constexpr BuiltInText kBuiltInTexts[] = {
#define STATUS_TEXT(status, text) {status, text},
#include "base/status_texts.inc"
#undef STATUS_TEXT
};

// Copies the built-in text of status into buffer, cut to size - 1 bytes; 0 when there is none.
uint32_t BuiltInTextOf(FSStatus status, char* buffer, uint16_t size) {
    for (const BuiltInText& t : kBuiltInTexts) {
        if (t.status != status) continue;
        const size_t n = std::min<size_t>(std::strlen(t.text), size_t{size} - 1);
        std::memcpy(buffer, t.text, n);
        buffer[n] = '\0';
        return 1;
    }
    return 0;
}

uint32_t FlagBit(const void* handle, uint16_t bit) {
    const FSHandleHead* head = FSHeadOf(handle);
    return (head && (head->flags & bit)) ? 1 : 0;
}

}  // namespace

extern "C" {

FSStatus FSError(const void* handle) {
    if (!handle) return FSE_OK;
    if (const FSHandleHead* head = FSHeadOf(handle)) return head->status;
    // A handle that names nothing live reports itself as bad, never as a success.
    return FSIsLockHandle(handle) ? FSE_BADLOCK : FSE_BADSESSION;
}

// Session: FSS_FATAL (a page could not be read back). Lock: FSL_CHANGED.
uint32_t FSFatalError(const void* handle) {
    return FlagBit(handle, FSS_FATAL);
}

// Session: FSS_DISKFULL (lengthening or flushing the file failed). Lock: FSL_WRITE.
uint32_t FSDiskFull(const void* handle) {
    return FlagBit(handle, FSS_DISKFULL);
}

uint32_t FSErrorStr(FSStatus status, char* buffer, uint16_t size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    if (status == 0) return 0;

    const VMTable* vm = FSVM();
    // Platform statuses have their texts in the platform layer.
    if (vm->ErrorText(status, buffer, size) != 0) return 1;

    buffer[0] = '\0';
    const VMModule texts = vm->ResModule(kTextLibrary);
    if (texts != 0) {
        const uint32_t id = static_cast<uint32_t>(int32_t{static_cast<int16_t>(status)});
        if (vm->LoadStringA(texts, id, buffer, size) > 0) return 1;
        buffer[0] = '\0';
    }
    // No text library, or one without this status: the texts the library keeps itself.
    return BuiltInTextOf(status, buffer, size);
}

}  // extern "C"
