// queries.cpp - session queries, the dirty flags and the file probes.
//
// The flag readers take either kind of handle: sessions and locks share their first ten bytes
// (FSHandleHead), and on a lock the same bits mean "chunk changed" (0x0002) and "table changed"
// (0x0040). A handle that names no live session or lock reads as all flags clear, and the
// queries of a session give 0 (FSRootTable: no table, FSFileSpec: null) for it.
//
// Invariants:
//  1. No query changes a session, and no probe changes a file: FSFileInfo even puts the file's
//     time stamp back after looking at it.
//  2. The probes work on a private copy of the caller's spec, so a caller's open file is never
//     closed or replaced by them.
//  3. A file that another session has open in place reads as not writable: an open in place
//     would be refused with VME_INUSE.
#include <cstring>

#include "base/imports.h"
#include "base/record_pool.h"
#include "base/records.h"
#include "session/header.h"

namespace {

uint16_t HeadFlags(const void* handle) {
    const FSHandleHead* head = FSHeadOf(handle);
    return head ? head->flags : 0;
}

// A closed copy of the caller's spec: the probe opens it on its own.
VMFileSpec ProbeSpec(const VMFileSpec* spec) {
    VMFileSpec copy = *spec;
    copy.fileId = 0;
    return copy;
}

// Whether the probed file is free of other writers: a shared hold of the writer's range, which
// a session that has the file in place refuses. Closing the probe drops the hold.
bool NoOtherWriter(VMFileSpec* probe) {
    return FSVM()->LockRange(probe, VM_RANGE_WRITER, VM_LOCK_SHARED) == FSE_OK;
}

}  // namespace

extern "C" {

uint32_t FSDirty(const void* handle) {
    return (HeadFlags(handle) & (FSS_APPDIRTY | FSS_DIRTIED)) ? 1 : 0;
}

uint32_t FSDirtied(const void* handle) { return (HeadFlags(handle) & FSS_DIRTIED) ? 1 : 0; }

uint32_t FSDirtiedPage(const void* handle) { return (HeadFlags(handle) & FSS_APPDIRTY) ? 1 : 0; }

uint32_t FSIsSessDirty(const void* handle) {
    return (HeadFlags(handle) & (FSS_FATAL | FSS_DIRTIED)) ? 1 : 0;
}

void FSDirtyFile(FSSession* handle) {
    if (FSSession* s = FSSessionOf(handle)) FSMarkDirty(s);
}

void FSClearDirty(FSSession* handle) {
    if (FSSession* s = FSSessionOf(handle)) s->flags &= static_cast<uint16_t>(~(FSS_APPDIRTY | FSS_DIRTIED));
}

void FSClearPageDirty(void* handle) {
    if (FSHandleHead* head = FSHeadOf(handle))
        head->flags &= static_cast<uint16_t>(~FSS_APPDIRTY);
}

uint16_t FSSaved(const FSSession* handle) {
    const FSSession* s = FSSessionOf(handle);
    return s ? (s->states & ST_SAVED) : 0;
}

uint16_t FSCommitted(const FSSession* handle) {
    const FSSession* s = FSSessionOf(handle);
    return s ? (s->states & ST_COMMITTED) : 0;
}

uint16_t FSVersion(const FSSession* handle) {
    const FSSession* s = FSSessionOf(handle);
    return s ? s->version : 0;
}

uint16_t FSAppVersion(const FSSession* handle) {
    const FSSession* s = FSSessionOf(handle);
    return s ? s->appVersion : 0;
}

// A bad handle has no tables: it reads as "none made yet", never as table 0.
uint16_t FSRootTable(const FSSession* handle) {
    const FSSession* s = FSSessionOf(handle);
    return s ? s->rootTable : FS_NO_TID;
}

uint16_t FSMaxChunk(const FSSession* handle) {
    const FSSession* s = FSSessionOf(handle);
    return s ? s->maxChunk : 0;
}

uint32_t FSFileType(const FSSession* handle) {
    const FSSession* s = FSSessionOf(handle);
    return (s && s->fileSpec) ? s->fileSpec->fileType : 0;
}

VMFileSpec* FSFileSpec(FSSession* handle) {
    FSSession* s = FSSessionOf(handle);
    return s ? s->fileSpec : nullptr;
}

uint32_t FSIsFileWriteable(const VMFileSpec* spec, const FSFileParams* params,
                           uint32_t* foreign) {
    if (foreign) *foreign = 0;
    if (!spec || !params) return 0;
    VMFileSpec probe = ProbeSpec(spec);
    unsigned char header[FS_HEADER_BYTES];
    uint32_t outdated = 0;
    uint32_t writable = 0;
    const FSStatus st = FSProbeHeader(header, &probe, params, &outdated, &writable);
    if (st != FSE_OK) return 0;
    // A file another session has in place would be refused by an open in place.
    if (writable && !NoOtherWriter(&probe)) writable = 0;
    FSVM()->Close(&probe);
    if (foreign) {
        uint16_t signature;
        std::memcpy(&signature, header + offsetof(FSSession, signature), sizeof signature);
        *foreign = signature == FS_SIGNATURE_FOREIGN ? 1 : 0;
    }
    return (writable == 1 && outdated == 0) ? 1 : 0;
}

FSStatus FSFileInfo(const VMFileSpec* spec, const FSFileParams* params, uint32_t* foreign,
                    uint32_t* outdated, uint32_t* writable, uint16_t* appVersion) {
    if (!spec || !params) return FSE_BADARG;
    const VMTable* vm = FSVM();
    VMFileSpec probe = ProbeSpec(spec);

    uint32_t stamp = 0;
    const bool stamped = vm->GetFileTime(&probe, &stamp) == FSE_OK;

    unsigned char header[FS_HEADER_BYTES];
    uint32_t isOutdated = 0;
    uint32_t isWritable = 0;
    const FSStatus st = FSProbeHeader(header, &probe, params, &isOutdated, &isWritable);
    if (st == FSE_OK && isWritable && !NoOtherWriter(&probe)) isWritable = 0;
    if (outdated) *outdated = isOutdated;
    if (writable) *writable = isWritable;
    if (st == FSE_OK) {
        vm->Close(&probe);
        uint16_t signature;
        uint16_t storedAppVersion;
        std::memcpy(&signature, header + offsetof(FSSession, signature), sizeof signature);
        std::memcpy(&storedAppVersion, header + offsetof(FSSession, appVersion),
                    sizeof storedAppVersion);
        if (foreign) *foreign = signature == FS_SIGNATURE_FOREIGN ? 1 : 0;
        if (appVersion) *appVersion = storedAppVersion;  // as stored, even in the other order
    }
    if (stamped) vm->SetFileTime(&probe, stamp);
    return st;
}

}  // extern "C"
