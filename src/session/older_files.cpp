// older_files.cpp - rebuilding a file of format major 0 into the current layout.
//
// A major-0 file addresses everything by 16-bit block numbers shifted left by its block shift.
// Its header (262 bytes at 0), the fields read:
//
//   offset  width  field
//        6  u16    signature 0x99FF
//       10  u16    version (high byte 0)
//       12  u8     layout variant: 3 or 5
//       14  u16    variant 5: non-zero for application version 0x0300, zero for 0x0301
//       44  u8     block shift
//       50  u16    block of the class table
//       58  u16    number of classes (at most 32: the header holds 32 RID counters)
//       72  u16    block of the block directory
//       74  u16    entries of the block directory (24 bytes each)
//      130  u16    root table
//      132  32 x u32  RID counter of each class
//      260  u16    block-directory entry of the table records
//
//   old class (10)       0 u16 flags (bits 0-2 kept), 2 u8 shrink, 3 u8 grow, 4 u16 recordSize,
//                        6 u16 pageCapacity, 8 u16 mergeThreshold
//   directory entry (24) 2 u8 kind (the class of the block's records, 1 for an index block),
//                        16 u16 count, 18 u16 block
//   table record (10)    0 u16 flags (bit 0 free slot, bit 1 no index), 2 u8 class,
//                        4 u16 directory entry of the table's data or index block
//   index block          u16 directory entries, one per data block of the table
//
// The rebuilt file: the header (extent 192), the class directory at 192, then per group of up
// to 256 table slots the group's tables (index page before its data pages) and the group's
// master data page; last the master index page (class 1) that savedRoot names. Every extent
// starts on a 64-byte boundary; there is no free map.
//
// Invariants:
//  1. Every number of the old file is checked against the buffer or file it indexes before it
//     is used; a bad one gives FSE_NOTDOC.
//  2. Extents are copied whole whatever their size (never cut at 16 bits).
//  3. The new header is written only after everything it names is flushed.
//  4. The old file is only read.
#include "session/older_files.h"

#include <cstring>

#include "base/imports.h"
#include "base/status.h"
#include "base/file_lock.h"
#include "session/header.h"

namespace {

const VMTable* VM() { return FSVM(); }

constexpr uint32_t kOldHeaderBytes = 262;
constexpr uint8_t kOldMaxClasses = 32;
constexpr uint16_t kMaxChunk = 0xF000;
constexpr uint16_t kGroup = 256;
constexpr uint32_t kGranule = 64;
constexpr uint16_t kOldFileType = 0x5158;

uint16_t Get16(const uint8_t* p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }
uint32_t Get32(const uint8_t* p, size_t at) {
    return uint32_t{p[at]} | uint32_t{p[at + 1]} << 8 | uint32_t{p[at + 2]} << 16 |
           uint32_t{p[at + 3]} << 24;
}
uint32_t Round(uint64_t n) { return static_cast<uint32_t>((n + kGranule - 1) & ~uint64_t{kGranule - 1}); }

// One rebuild: the old file read, the new one written from `pos` on.
struct Rebuild {
    VMFileSpec* old;
    VMFileSpec* out;
    const uint8_t* header;  // the old header's 262 bytes
    uint32_t oldLength;
    uint32_t length = 0;  // the new file's length
    uint32_t pos = 0;     // where the next extent goes
    FSClassEntry* classes = nullptr;
    uint8_t classCount = 0;
    uint8_t* dir = nullptr;  // the block directory
    uint16_t dirCount = 0;
    bool lost = false;  // a table was emptied

    uint64_t Address(uint16_t block) const { return uint64_t{block} << header[44]; }

    // Reads n bytes at block's address of the old file; FSE_NOTDOC past its end.
    FSStatus ReadOld(uint16_t block, uint32_t n, void* to) const {
        const uint64_t at = Address(block);
        if (at + n > oldLength) return FSE_NOTDOC;
        return n == 0 ? FSE_OK : VM()->Read(old, static_cast<uint32_t>(at), n, to);
    }

    // Reserves n bytes at pos (lengthening the new file), giving their offset.
    FSStatus Reserve(uint32_t n, uint32_t* at) {
        *at = pos;
        const uint64_t end = uint64_t{pos} + Round(n);
        if (end > 0xFFFFF000u) return FSE_NOTDOC;
        if (end > length) {
            const FSStatus st = VM()->SetLength(out, static_cast<uint32_t>(end));
            if (st != FSE_OK) return st;
            length = static_cast<uint32_t>(end);
        }
        pos = static_cast<uint32_t>(end);
        return FSE_OK;
    }

    FSStatus Write(uint32_t n, const void* from, uint32_t* at) {
        FSStatus st = Reserve(n, at);
        if (st == FSE_OK && n != 0) st = VM()->Write(out, *at, n, from);
        return st;
    }

    // Copies n bytes of the old file at block to a new extent, through one buffer of n bytes,
    // or piece by piece through a small one when that cannot be had.
    FSStatus CopyExtent(uint16_t block, uint32_t n, uint32_t* at) {
        const uint64_t from = Address(block);
        if (from + n > oldLength) return FSE_NOTDOC;
        FSStatus st = Reserve(n, at);
        if (st != FSE_OK) return st;
        uint8_t small[256];
        void* big = VM()->Alloc(n);
        uint8_t* buf = big ? static_cast<uint8_t*>(big) : small;
        const uint32_t piece = big ? n : sizeof small;
        for (uint32_t done = 0; done < n && st == FSE_OK; done += piece) {
            const uint32_t k = n - done < piece ? n - done : piece;
            st = VM()->Read(old, static_cast<uint32_t>(from + done), k, buf);
            if (st == FSE_OK) st = VM()->Write(out, *at + done, k, buf);
        }
        VM()->Free(big);
        return st;
    }

    // The directory entry idx: kind, count and block.
    bool Entry(uint32_t idx, uint8_t* kind, uint16_t* count, uint16_t* block) const {
        if (idx >= dirCount) return false;
        const uint8_t* e = dir + size_t{idx} * 24;
        *kind = e[2];
        *count = Get16(e, 16);
        *block = Get16(e, 18);
        return true;
    }

    // Bytes of count records of class cls, when they fit one page.
    bool PageBytes(uint8_t cls, uint16_t count, uint32_t* n) const {
        *n = uint32_t{count} * classes[cls].recordSize;
        return *n <= kMaxChunk;
    }

    FSStatus Classes(FSSession* s);
    FSStatus Table(const uint8_t* rec, FSTableDesc* d);
    FSStatus Index(uint8_t cls, uint16_t entries, uint16_t block, FSPageRef* root);
    FSStatus Tables(FSSession* s);
};

FSStatus Rebuild::Classes(FSSession* s) {
    const uint16_t n = Get16(header, 58) & 0xFF;
    if (n < FS_RESERVED_CLASSES || n > kOldMaxClasses) return FSE_NOTDOC;
    classCount = static_cast<uint8_t>(n);
    classes = static_cast<FSClassEntry*>(VM()->Alloc(n * sizeof(FSClassEntry)));
    if (!classes) return FSE_NOMEM;
    uint8_t raw[kOldMaxClasses * 10];
    FSStatus st = ReadOld(Get16(header, 50), n * 10u, raw);
    if (st != FSE_OK) return st;
    for (uint16_t c = 0; c < n; ++c) {
        const uint8_t* o = raw + c * 10;
        FSClassEntry e{};
        e.classFlags = static_cast<uint16_t>((Get16(o, 0) & 0x0007) | FSC_SWAPWALK);
        e.shrinkShift = o[2];
        e.growShift = o[3];
        e.recordSize = Get16(o, 4);
        e.pageCapacity = Get16(o, 6);
        e.mergeThreshold = Get16(o, 8);
        e.nextRid = Get32(header, 132 + 4 * c);
        classes[c] = e;
    }
    FSInitClassDir(classes);
    uint32_t at = 0;
    st = Write(n * sizeof(FSClassEntry), classes, &at);
    s->classDirOffset = at;
    s->classCount = classCount;
    return st;
}

// Rebuilds an index of `entries` data blocks listed at block, for a table of class cls.
FSStatus Rebuild::Index(uint8_t cls, uint16_t entries, uint16_t block, FSPageRef* root) {
    const uint32_t indexBytes = uint32_t{entries} * sizeof(FSPageRef);
    if (entries == 0 || indexBytes > kMaxChunk) return FSE_NOTDOC;
    auto* list = static_cast<uint8_t*>(VM()->Alloc(entries * 2u));
    auto* refs = static_cast<FSPageRef*>(VM()->Alloc(indexBytes));
    FSStatus st = list && refs ? FSE_OK : FSE_NOMEM;
    if (st == FSE_OK) st = ReadOld(block, entries * 2u, list);
    uint32_t indexAt = 0;
    if (st == FSE_OK) st = Reserve(indexBytes, &indexAt);
    uint16_t kept = 0;
    for (uint16_t i = 0; i < entries && st == FSE_OK; ++i) {
        uint8_t kind = 0;
        uint16_t count = 0, data = 0;
        uint32_t n = 0;
        if (!Entry(Get16(list, 2u * i), &kind, &count, &data) || !PageBytes(cls, count, &n)) {
            st = FSE_NOTDOC;
            break;
        }
        if (kind != cls) {
            lost = true;  // the block holds records of another class: they are not taken
            continue;
        }
        if (count == 0) continue;  // an index lists no empty data page
        FSPageRef r{0, cls, count, 0, FS_NO_SLOT};
        st = CopyExtent(data, n, &r.filePos);
        refs[kept++] = r;
    }
    if (st == FSE_OK && kept != 0) st = VM()->Write(out, indexAt, kept * uint32_t{sizeof(FSPageRef)}, refs);
    if (st == FSE_OK) *root = kept != 0 ? FSPageRef{0, FS_CLASS_INDEX, kept, indexAt, FS_NO_SLOT}
                                        : FSPageRef{0, cls, 0, 0, FS_NO_SLOT};
    VM()->Free(list);
    VM()->Free(refs);
    return st;
}

FSStatus Rebuild::Table(const uint8_t* rec, FSTableDesc* d) {
    *d = FSTableDesc{};
    const uint16_t flags = Get16(rec, 0);
    if (flags & 0x0001) return FSE_OK;  // a free slot stays all zero
    const uint8_t cls = rec[2];
    if (cls < FS_RESERVED_CLASSES || cls >= classCount || classes[cls].recordSize == 0)
        return FSE_NOTDOC;
    uint8_t kind = 0;
    uint16_t count = 0, block = 0;
    if (!Entry(Get16(rec, 4), &kind, &count, &block)) return FSE_NOTDOC;
    d->descFlags = static_cast<uint16_t>(TD_INUSE | (uint16_t{cls} << 8));
    d->rootRef = FSPageRef{0, cls, 0, 0, FS_NO_SLOT};
    const bool indexed = (flags & 0x0002) == 0;
    if (indexed) {
        if (kind != FS_CLASS_INDEX) {
            lost = true;
            return FSE_OK;
        }
        if (count == 0) return FSE_OK;
        const FSStatus st = Index(cls, count, block, &d->rootRef);
        if (st == FSE_OK && d->rootRef.pageClass == FS_CLASS_INDEX) d->descFlags |= TD_INDEXED;
        return st;
    }
    if (kind != cls) {
        lost = true;
        return FSE_OK;
    }
    uint32_t n = 0;
    if (!PageBytes(cls, count, &n)) return FSE_NOTDOC;
    if (count == 0) return FSE_OK;
    d->rootRef.diskCount = count;
    return CopyExtent(block, n, &d->rootRef.filePos);
}

FSStatus Rebuild::Tables(FSSession* s) {
    dirCount = Get16(header, 74);
    const uint32_t dirBytes = uint32_t{dirCount} * 24;
    dir = static_cast<uint8_t*>(VM()->Alloc(dirBytes + 1));
    if (!dir) return FSE_NOMEM;
    FSStatus st = ReadOld(Get16(header, 72), dirBytes, dir);
    if (st != FSE_OK) return st;
    uint8_t kind = 0;
    uint16_t slots = 0, block = 0;
    if (!Entry(Get16(header, 260), &kind, &slots, &block)) return FSE_NOTDOC;
    const uint32_t groups = (uint32_t{slots} + kGroup - 1) / kGroup;
    auto* records = static_cast<uint8_t*>(VM()->Alloc(uint32_t{slots} * 10 + 1));
    auto* master = static_cast<FSPageRef*>(VM()->Alloc(groups * sizeof(FSPageRef) + 1));
    auto* page = static_cast<FSTableDesc*>(VM()->Alloc(kGroup * sizeof(FSTableDesc)));
    st = records && master && page ? FSE_OK : FSE_NOMEM;
    if (st == FSE_OK) st = ReadOld(block, uint32_t{slots} * 10, records);
    for (uint32_t g = 0; g < groups && st == FSE_OK; ++g) {
        const uint32_t first = g * kGroup;
        const uint16_t n = static_cast<uint16_t>(slots - first < kGroup ? slots - first : kGroup);
        for (uint16_t i = 0; i < n && st == FSE_OK; ++i)
            st = Table(records + size_t{first + i} * 10, page + i);
        FSPageRef r{0, FS_CLASS_MASTER, n, 0, FS_NO_SLOT};
        if (st == FSE_OK) st = Write(n * uint32_t{sizeof(FSTableDesc)}, page, &r.filePos);
        master[g] = r;
    }
    uint32_t at = 0;
    if (st == FSE_OK) st = Write(groups * uint32_t{sizeof(FSPageRef)}, master, &at);
    // The master table of a rebuilt file is always indexed; an index of no pages has no extent.
    s->savedRoot = FSPageRef{0, FS_CLASS_INDEX, static_cast<uint16_t>(groups), groups ? at : 0,
                             FS_NO_SLOT};
    VM()->Free(records);
    VM()->Free(master);
    VM()->Free(page);
    return st;
}

}  // namespace

uint16_t FSOlderAppVersion(const uint8_t* old) {
    const uint8_t variant = old[12];
    if (variant == 3) return 0x0200;
    return variant == 5 && Get16(old, 14) != 0 ? 0x0300 : 0x0301;
}

namespace {

// The new header's fixed values; FSE_NEWER for an unknown layout variant.
FSStatus OldHeader(FSSession* s, const uint8_t* old) {
    const uint8_t variant = old[12];
    if (variant != 3 && variant != 5) return FSE_NEWER;
    std::memset(s, 0, FS_HEADER_BYTES);
    s->signature = FS_SIGNATURE;
    s->version = 0x0201;
    s->flags = FSS_CLOSED;
    s->byteOrder = 1;
    s->states = ST_WORKING | ST_SAVED;
    s->allocShift = 6;
    s->fileGrowShift = 12;
    s->maxChunk = kMaxChunk;
    s->rootTable = Get16(old, 130);
    s->fileType = kOldFileType;
    s->appVersion = FSOlderAppVersion(old);
    s->lruHead = FS_NO_SLOT;
    s->lruTail = FS_NO_SLOT;
    return FSE_OK;
}

FSStatus ConvertOldFile(FSSession* s, VMFileSpec* old, const FSFileParams* params,
                        VMFileSpec* made) {
    uint8_t header[kOldHeaderBytes];
    const uint32_t oldLength = VM()->FileLength(old);
    if (oldLength < kOldHeaderBytes) return FSE_NOTDOC;
    FSStatus st = VM()->Read(old, 0, kOldHeaderBytes, header);
    if (st != FSE_OK) return st;
    FSSession image{};
    st = OldHeader(&image, header);
    if (st != FSE_OK) return st;
    if (header[44] > 16) return FSE_NOTDOC;  // block numbers reach past 32-bit offsets

    // The rebuilt file is a working file of the caller's data: private, as a copy is.
    *made = params->workSpec;
    made->fileId = 0;
    made->flags |= VM_SPEC_TEMPORARY;
    st = VM()->CreatePrivate(made, old);
    if (st != FSE_OK) return st;
    st = FSLockDocument(made, true);

    Rebuild r{old, made, header, oldLength};
    uint32_t at = 0;
    if (st == FSE_OK) st = r.Reserve(FS_HEADER_BYTES, &at);
    if (st == FSE_OK) st = r.Classes(&image);
    if (st == FSE_OK) st = r.Tables(&image);
    image.fileEnd = r.pos;
    image.savedEnd = r.pos;
    // Everything the header names is durable before it is written.
    if (st == FSE_OK) st = VM()->Flush(made);
    if (st == FSE_OK) st = VM()->Write(made, 0, FS_HEADER_BYTES, &image);
    if (st == FSE_OK) st = VM()->Flush(made);
    VM()->Free(r.classes);
    VM()->Free(r.dir);
    if (st != FSE_OK) {
        VM()->CloseDelete(made);
        return st;
    }
    std::memcpy(s, &image, FS_HEADER_BYTES);
    s->status = r.lost ? FSE_TABLESLOST : FSE_OK;
    return FSE_OK;
}

}  // namespace

FSStatus FSUpgradeHeader(FSSession* s, VMFileSpec* w, const FSFileParams* params) {
    if ((s->version >> 8) != 0) return FSE_OK;  // major 1 or 2: opened as it is
    VMFileSpec made{};
    const FSStatus st = ConvertOldFile(s, w, params, &made);
    if (st != FSE_OK) return st;
    // The caller's file was only read; a working copy of it is of no more use.
    if (w->flags & VM_SPEC_TEMPORARY)
        VM()->CloseDelete(w);
    else
        VM()->Close(w);
    *w = made;
    return FSE_OK;
}
