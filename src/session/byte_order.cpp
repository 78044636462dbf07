// byte_order.cpp - converting a file of the other byte order into this one.
//
// A machine of the other byte order writes the same format with every 16- and 32-bit number
// byte-swapped and the bit-fields of flag words laid out from the most significant bit. Such a
// file is recognised by its signature (0xFF99). The conversion rewrites a working copy of it:
// the class directory, every page of the saved state, the stored free map and last the header.
// The caller's file is replaced by the copy only once the copy is converted in full and durable
// (the open does that), so a failure or a power loss leaves it in one byte order throughout.
//
// Header fields converted (offsets of the 154-byte image):
//   16-bit   6 signature, 10, 12, 14, 16, 84, 90, 92, 98, 100, 102, 108, 110
//   32-bit   22, 26, 30, 34, 86, 94, 104
//   flags    8 (re-laid by the platform's flag-word conversion)
//   left     the single bytes, the roots (the saved root is converted by the page walk),
//            offsets 0-3 and 74-83; the run-time tail 112-153 is zeroed.
//
// Page references: the first word needs no swap (its first byte is the flag byte, its second
// the class); the flag byte is cleared, the count and offset are swapped, the slot is set to
// "not resident". A table descriptor's flag word (offset 10) is swapped and re-laid
// (FSConvertDescFlags); its lock chain (offset 12) is cleared. A free table slot (not in use
// once its flag word is re-laid) is written all zero.
//
// Invariants:
//  1. Nothing read from the file is followed before it is checked: a class below classCount,
//     count x recordSize in 32 bits and at most maxChunk, a page inside the file's used end and
//     clear of the header, class directory and free map, a walk at most kMaxDepth deep.
//  2. Every granule of the file is converted at most once: a page that overlaps one converted
//     before (a reference cycle, or two references to one page) is refused, since converting
//     it twice would swap it back.
//  3. The header is written last, after a flush of everything else.
#include "session/byte_order.h"

#include <cstring>

#include "base/imports.h"
#include "base/status.h"
#include "session/header.h"

namespace {

const VMTable* VM() { return FSVM(); }

// Header root -> master index -> master data -> table index -> table data, with room to spare.
constexpr int kMaxDepth = 8;

constexpr size_t kHeader16[] = {6, 10, 12, 14, 16, 84, 90, 92, 98, 100, 102, 108, 110};
constexpr size_t kHeader32[] = {22, 26, 30, 34, 86, 94, 104};
constexpr size_t kTailStart = 112;

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t Swap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

void ConvertRef(FSPageRef* ref) {
    FSPageRef r;
    std::memcpy(&r, ref, sizeof r);
    r.refFlags = 0;
    VM()->Swap16(&r.diskCount, &r.diskCount, 2);
    VM()->Swap32(&r.filePos, &r.filePos, 4);
    r.slot = FS_NO_SLOT;
    std::memcpy(ref, &r, sizeof r);
}

// The state of one conversion's page walk.
struct Walk {
    FSSession* s;
    VMFileSpec* file;
    const FSClassEntry* classes;
    FSRecordSwapperFn swapper;
    uint8_t* seen;  // one bit per granule of the file: converted already, or not a page's
    uint32_t granules;

    // Marks the granules of [at, at + n); false when one was marked before.
    bool Claim(uint32_t at, uint32_t n) {
        const uint32_t first = at >> s->allocShift;
        const uint32_t last = static_cast<uint32_t>((uint64_t{at} + n - 1) >> s->allocShift);
        if (last >= granules) return false;
        for (uint32_t g = first; g <= last; ++g)
            if (seen[g >> 3] & (1u << (g & 7))) return false;
        for (uint32_t g = first; g <= last; ++g) seen[g >> 3] |= static_cast<uint8_t>(1u << (g & 7));
        return true;
    }

    FSStatus Page(FSPageRef* ref, int depth);
};

FSStatus Walk::Page(FSPageRef* stored, int depth) {
    ConvertRef(stored);
    FSPageRef ref;
    std::memcpy(&ref, stored, sizeof ref);
    const uint8_t c = ref.pageClass;
    if (c >= s->classCount) return FSE_NOTDOC;
    const FSClassEntry& cls = classes[c];
    if (!(cls.classFlags & (FSC_SWAPWALK | FSC_PAGEREFS))) return FSE_OK;  // stays as it is
    const uint32_t n = uint32_t{ref.diskCount} * cls.recordSize;
    if (n == 0) return FSE_OK;
    if (depth >= kMaxDepth || n > s->maxChunk || ref.filePos == 0 ||
        uint64_t{ref.filePos} + n > s->fileEnd || !Claim(ref.filePos, n))
        return FSE_NOTDOC;

    const HGLOBAL h = VM()->GlobalAlloc(GMEM_MOVEABLE, n);
    if (!h) return FSE_NOMEM;
    auto* buf = static_cast<uint8_t*>(VM()->GlobalLock(h));
    if (!buf) {
        VM()->GlobalFree(h);
        return FSE_NOLOCK;
    }
    FSStatus st = VM()->Read(file, ref.filePos, n, buf);
    if (st == FSE_OK && c < FS_RESERVED_CLASSES) {
        for (uint16_t i = 0; i < ref.diskCount && st == FSE_OK; ++i) {
            uint8_t* rec = buf + size_t{i} * cls.recordSize;
            if (c == FS_CLASS_MASTER) {
                FSTableDesc d;
                std::memcpy(&d, rec, sizeof d);
                d.descFlags = FSConvertDescFlags(d.descFlags);
                d.lockChain = 0;
                std::memcpy(rec, &d, sizeof d);
                // A free slot's reference leads nowhere: it is not followed, and the slot is
                // stored all zero, as this byte order keeps every free slot.
                if (d.descFlags & TD_INUSE)
                    st = Page(reinterpret_cast<FSPageRef*>(rec), depth + 1);
                else
                    std::memset(rec, 0, sizeof d);
            } else if (cls.classFlags & FSC_PAGEREFS) {
                st = Page(reinterpret_cast<FSPageRef*>(rec), depth + 1);
            }
        }
    } else if (st == FSE_OK && swapper) {
        st = swapper(c, buf, ref.diskCount, s->byteOrder);
    }
    if (st == FSE_OK) st = VM()->Write(file, ref.filePos, n, buf);
    VM()->GlobalUnlock(h);
    VM()->GlobalFree(h);
    return st;
}

void ConvertClass(FSClassEntry* e) {
    FSClassEntry c;
    std::memcpy(&c, e, sizeof c);
    VM()->SwapFlags(&c.classFlags);
    c.recordSize = Swap16(c.recordSize);
    c.pageCapacity = Swap16(c.pageCapacity);
    c.mergeThreshold = Swap16(c.mergeThreshold);
    c.nextRid = Swap32(c.nextRid);
    std::memcpy(e, &c, sizeof c);
}

// Converts the class directory in the file and the pages of the saved state.
FSStatus ConvertClassesAndPages(FSSession* s, VMFileSpec* file, FSRecordSwapperFn swapper) {
    const uint32_t bytes = uint32_t{s->classCount} * sizeof(FSClassEntry);
    auto* dir = static_cast<FSClassEntry*>(VM()->Alloc(bytes));
    if (!dir) return FSE_NOHEAP;
    FSStatus st = VM()->Read(file, s->classDirOffset, bytes, dir);
    if (st == FSE_OK) {
        for (uint8_t c = 0; c < s->classCount; ++c) ConvertClass(dir + c);
        // The walk reads pages by these definitions: the library's own classes must be what
        // they always are, and a caller class may not claim to hold page references.
        for (uint8_t c = 0; c < s->classCount && st == FSE_OK; ++c) {
            const bool ok = c < FS_RESERVED_CLASSES
                                ? std::memcmp(dir + c, FS_RESERVED_CLASS_ENTRIES + c,
                                              offsetof(FSClassEntry, nextRid)) == 0
                                : FSCallerClassValid(dir[c]);
            if (!ok) st = FSE_NOTDOC;
        }
    }
    if (st == FSE_OK) st = VM()->Write(file, s->classDirOffset, bytes, dir);

    uint8_t* seen = nullptr;
    const uint32_t granules =
        static_cast<uint32_t>((uint64_t{s->fileEnd} + (1u << s->allocShift) - 1) >> s->allocShift);
    if (st == FSE_OK) {
        seen = static_cast<uint8_t*>(VM()->Alloc(granules / 8 + 1));
        if (!seen) st = FSE_NOHEAP;
    }
    if (st == FSE_OK) {
        Walk walk{s, file, dir, swapper, seen, granules};
        // No page lies over the header, the class directory or the stored free map.
        const bool clear =
            walk.Claim(0, FS_HEADER_BYTES) && walk.Claim(s->classDirOffset, bytes) &&
            (s->freeMapCount == 0 || s->freeMapOffset == 0 ||
             walk.Claim(s->freeMapOffset, uint32_t{s->freeMapCount} * sizeof(FSFreeEntry)));
        st = clear ? walk.Page(&s->savedRoot, 0) : FSE_NOTDOC;
    }
    VM()->Free(seen);
    VM()->Free(dir);
    return st;
}

// Converts the stored free map in the file.
FSStatus ConvertFreeMap(FSSession* s, VMFileSpec* file) {
    if (s->freeMapCount == 0 || s->freeMapOffset == 0) return FSE_OK;
    const uint32_t bytes = uint32_t{s->freeMapCount} * sizeof(FSFreeEntry);
    auto* map = static_cast<FSFreeEntry*>(VM()->Alloc(bytes));
    if (!map) return 0xFFFF;
    FSStatus st = VM()->Read(file, s->freeMapOffset, bytes, map);
    if (st == FSE_OK) {
        for (uint16_t i = 0; i < s->freeMapCount; ++i) {
            FSFreeEntry e;
            std::memcpy(&e, map + i, sizeof e);
            e.owners = Swap16(e.owners);
            e.offset = Swap32(e.offset);
            e.length = Swap32(e.length);
            std::memcpy(map + i, &e, sizeof e);
        }
        st = VM()->Write(file, s->freeMapOffset, bytes, map);
    }
    VM()->Free(map);
    return st;
}

}  // namespace

uint16_t FSConvertDescFlags(uint16_t stored) {
    const uint16_t f = Swap16(stored);
    return static_cast<uint16_t>(((f >> 15) & 1u) | (((f >> 14) & 1u) << 1) |
                                 (((f >> 8) & 0x3Fu) << 2) | ((f & 0xFFu) << 8));
}

void FSConvertHeader(FSSession* s) {
    auto* image = reinterpret_cast<uint8_t*>(s);
    for (size_t at : kHeader16) VM()->Swap16(image + at, image + at, 2);
    for (size_t at : kHeader32) VM()->Swap32(image + at, image + at, 4);
    uint16_t flags;
    std::memcpy(&flags, image + offsetof(FSSession, flags), sizeof flags);
    VM()->SwapFlags(&flags);
    std::memcpy(image + offsetof(FSSession, flags), &flags, sizeof flags);
    std::memset(image + kTailStart, 0, FS_HEADER_BYTES - kTailStart);
    s->fileSpec32 = 0;
    s->byteOrder = 1;
    s->status = FSE_OK;
    s->committedRoot = FSPageRef{};
    s->currentRoot = FSPageRef{};
    s->committedEnd = 0;
}

FSStatus FSConvertFile(FSSession* s, VMFileSpec* file, FSRecordSwapperFn swapper) {
    VM()->ConvertBegin(file);
    FSStatus st = ConvertClassesAndPages(s, file, swapper);
    if (st == FSE_OK && ConvertFreeMap(s, file) != FSE_OK) {
        // Its extents are no longer known to be free; they stay in use.
        s->freeMapCount = 0;
        s->freeMapOffset = 0;
    }
    // Only the saved state was converted.
    s->states &= static_cast<uint16_t>(~(ST_WORKING | ST_COMMITTED));
    if (st == FSE_OK) st = VM()->Flush(file);
    if (st == FSE_OK) st = VM()->Write(file, 0, FS_HEADER_BYTES, s);
    if (st == FSE_OK) st = VM()->Flush(file);
    VM()->ConvertEnd();
    return st;
}
