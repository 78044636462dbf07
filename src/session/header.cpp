// header.cpp - building, writing and judging the file header.
//
// The header is the first 154 bytes of the session record (records.h gives every offset). A
// document file starts with it; every header write stores the whole image at offset 0.
//
// Invariants:
//  1. A header written by create or open never carries the closed mark: FSWriteHeader clears
//     it with the other run-time flags, so a file in use reads as not closed properly.
//  2. The probe never changes the file and never converts the buffer: a header in the other
//     byte order is judged on swapped copies of its words.
//  3. The revision stamp lies in the library's data as 12 bytes: "@$#(", 0xFFFF, 0x0209,
//     ")#$@"; FSRevision reads its middle four bytes.
#include "session/header.h"

#include <cstring>

#include "base/imports.h"
#include "base/record_pool.h"
#include "base/status.h"
#include "session/older_files.h"
#include "store/durability.h"
#include "store/free_map.h"

namespace {

// The stamp is kept in the shared object's data so that a look at the file shows the revision.
[[gnu::used]] const unsigned char kRevisionStamp[12] = {'@',  '$',  '#',  '(', 0xFF, 0xFF,
                                                        0x09, 0x02, ')', '#', '$',  '@'};

constexpr uint16_t kFsMaxChunk = 0xF000;
constexpr uint16_t kOlderFileType = 0x5158;  // what files of format major 0 count as

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint8_t Major(uint16_t version) { return static_cast<uint8_t>(version >> 8); }
uint16_t LoadU16(const unsigned char* p, size_t at) {
    return static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
}

}  // namespace

FSStatus FSNewHeader(FSSession** out) {
    FSSession* s = FSPoolNewSession();
    if (out) *out = s;
    if (!s) return FSE_NOMEM;
    s->signature = FS_SIGNATURE;
    s->version = FS_FORMAT_VERSION;
    s->allocShift = 6;
    s->fileGrowShift = 12;
    s->states = ST_WORKING;
    s->byteOrder = 1;
    s->maxChunk = kFsMaxChunk;
    s->lruHead = FS_NO_SLOT;
    s->lruTail = FS_NO_SLOT;
    return FSE_OK;
}

void FSInitClassDir(FSClassEntry* dir) {
    std::memcpy(dir, FS_RESERVED_CLASS_ENTRIES, sizeof FS_RESERVED_CLASS_ENTRIES);
}

FSStatus FSWriteHeader(FSSession* s) {
    s->flags &= static_cast<uint16_t>(
        ~(FSS_CLOSED | FSS_FATAL | FSS_DISKFULL | FSS_DIRTIED | FSS_APPDIRTY));
    return FSFileWrite(s, 0, FS_HEADER_BYTES, s);
}

uint32_t FSAppMismatch(uint16_t fileAppVersion, const FSFileParams* params) {
    if (params->openFlags & FSO_EXACT) return params->appVersion != fileAppVersion ? 1 : 0;
    return Major(params->appVersion) > Major(fileAppVersion) ? 1 : 0;
}

FSStatus FSProbeHeader(void* buffer, VMFileSpec* spec, const FSFileParams* params,
                       uint32_t* outdated, uint32_t* writable) {
    *outdated = 0;
    *writable = 0;
    const VMTable* vm = FSVM();

    // Only a file that truly cannot be written (no permission, a read-only file system) is read
    // through a read-only open, to be worked on in a copy. Any other failure (an I/O error, a
    // full disk, too many open files) is the open's: moving to a copy the caller never asked
    // for would have every later save go to that copy.
    FSStatus st = vm->Open(spec, 1);
    if (st == FSE_OK) {
        *writable = 1;
    } else if (st == VME_ACCESS) {
        st = vm->Open(spec, 0);
        if (st != FSE_OK) return st;
    } else {
        return st;
    }

    const uint32_t length = vm->FileLength(spec);
    if (length >= 1 && length < FS_HEADER_BYTES) {
        st = FSE_NOTDOC;
    } else {
        st = vm->Read(spec, 0, FS_HEADER_BYTES, buffer);
    }
    if (st == FSE_OK) {
        const auto* image = static_cast<const unsigned char*>(buffer);
        uint16_t signature = LoadU16(image, offsetof(FSSession, signature));
        uint16_t version = LoadU16(image, offsetof(FSSession, version));
        uint16_t appVersion = LoadU16(image, offsetof(FSSession, appVersion));
        uint16_t fileType = LoadU16(image, offsetof(FSSession, fileType));
        const bool foreign = signature == FS_SIGNATURE_FOREIGN;
        if (foreign) {
            signature = FS_SIGNATURE;
            version = Swap16(version);
            appVersion = Swap16(appVersion);
            fileType = Swap16(fileType);
        }
        if (Major(version) < 2 || FSAppMismatch(appVersion, params)) *outdated = 1;
        if (Major(version) == 0) {
            appVersion = FSOlderAppVersion(image);
            fileType = kOlderFileType;
        }

        const bool exact = (params->openFlags & FSO_EXACT) != 0;
        if (signature != FS_SIGNATURE) {
            st = FSE_NOTDOC;
        } else if (params->fileType != 0 && params->fileType != fileType) {
            st = FSE_NOTDOC;
        } else if (!exact && (Major(version) > 2 ||
                              (params->appVersion != 0 &&
                               Major(params->appVersion) < Major(appVersion)))) {
            st = FSE_NEWER;
        } else if (*outdated && foreign) {
            st = FSE_FOREIGNOLD;
        }
    }
    if (st != FSE_OK) vm->Close(spec);
    return st;
}

bool FSCallerClassValid(const FSClassEntry& c) {
    return (c.classFlags & FS_LIBRARY_CLASS_BITS) == 0;
}

FSStatus FSSyncClasses(FSSession* s, const FSFileParams* params) {
    if (params->classCount != static_cast<uint8_t>(s->classCount - FS_RESERVED_CLASSES))
        return FSE_CLASSCOUNT;
    if (params->classCount != 0 && !params->classes) return FSE_BADARG;

    // Stored pages hold records of the stored size, with or without a RID at their end: a class
    // that would read them otherwise is refused before anything changes.
    constexpr uint16_t kLayoutBits = FSC_RIDS | FSC_PAGEREFS;
    for (uint8_t i = 0; i < params->classCount; ++i) {
        const FSClassEntry& stored = s->classDir[FS_RESERVED_CLASSES + i];
        const FSClassEntry& wanted = params->classes[i];
        if (!FSCallerClassValid(wanted) || wanted.recordSize != stored.recordSize ||
            ((wanted.classFlags ^ stored.classFlags) & kLayoutBits) != 0)
            return FSE_BADCLASS;
    }
    // Everything but the RID counter comes from the caller; the counter is the file's own.
    constexpr size_t kDefinitionBytes = offsetof(FSClassEntry, nextRid);
    for (uint8_t i = 0; i < params->classCount; ++i)
        std::memcpy(&s->classDir[FS_RESERVED_CLASSES + i], &params->classes[i], kDefinitionBytes);
    return FSE_OK;
}

extern "C" uint32_t FSRevision(void) {
    uint32_t value;
    std::memcpy(&value, kRevisionStamp + 4, sizeof value);
    return value;  // the stamp is stored little-endian
}
