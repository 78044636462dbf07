// file_lock.cpp - the writer's and the state-change locks of a document file (file_lock.h).
#include "base/file_lock.h"

#include "base/imports.h"
#include "base/status.h"

FSStatus FSLockDocument(VMFileSpec* spec, bool writable) {
    return FSVM()->LockRange(spec, VM_RANGE_WRITER, writable ? VM_LOCK_EXCLUSIVE : VM_LOCK_SHARED);
}

FSStatus FSBeginStateChange(VMFileSpec* spec) {
    return FSVM()->LockRange(spec, VM_RANGE_STATE, VM_LOCK_EXCLUSIVE | VM_LOCK_WAIT);
}

void FSEndStateChange(VMFileSpec* spec) {
    // Dropping a lock of an open file cannot fail; a closed file has dropped it already.
    FSIgnoreStatus(FSVM()->LockRange(spec, VM_RANGE_STATE, VM_LOCK_NONE));
}

FSStatus FSBeginCopy(VMFileSpec* spec) {
    return FSVM()->LockRange(spec, VM_RANGE_STATE, VM_LOCK_SHARED | VM_LOCK_WAIT);
}
