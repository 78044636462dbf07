// foreign_files.cpp - the mirror writer of foreign_files.h, from the stored layouts:
//
//   header (154)   16-bit at 6, 10, 12, 14, 16, 84, 90, 92, 98, 100, 102, 108, 110
//                  32-bit at 22, 26, 30, 34, 86, 94, 104; flag word at 8
//                  page references at 44 (saved), 54 (committed), 64 (working)
//                  classCount at 42, classDirOffset at 86, freeMapCount at 102,
//                  freeMapOffset at 104
//   class entry (14)  0 flag word, 2 u8, 3 u8, 4 u16 recordSize, 6 u16, 8 u16, 10 u32
//   free entry (10)   0 u16 owners, 2 u32 offset, 6 u32 length
//   page ref (10)     0 u8 flags, 1 u8 class, 2 u16 count, 4 u32 offset, 8 u16 slot
//   descriptor (16)   0 page ref, 10 flag word (bit 0 in use, 1 indexed, 2-7, class 8-15),
//                     12 u32 lock chain
#include "support/foreign_files.h"

#include <set>
#include <utility>

namespace vt {

namespace {

// The other machine stores words big-endian.
void PutBig16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// A flag word as the other machine lays it out: bit-fields from the most significant bit, so
// the bit that is bit i here is bit 15 - i there.
uint16_t Reversed(uint16_t word) {
    uint16_t r = 0;
    for (int i = 0; i < 16; ++i)
        if (word & (1u << i)) r = static_cast<uint16_t>(r | (1u << (15 - i)));
    return r;
}

void Flip16(Bytes& b, size_t at) {
    if (at + 2 <= b.size()) std::swap(b[at], b[at + 1]);
}
void Flip32(Bytes& b, size_t at) {
    if (at + 4 > b.size()) return;
    std::swap(b[at], b[at + 3]);
    std::swap(b[at + 1], b[at + 2]);
}

struct Mirror {
    const Bytes& in;  // the native file, read
    Bytes out;        // its mirror, written
    const RecordMirror& records;
    MirrorOptions options;
    std::set<uint32_t> done;  // pages mirrored already (shared by both states)

    uint16_t RecordSize(uint8_t cls) const {
        const uint32_t dir = Get32(in, 86);
        const size_t at = dir + size_t{cls} * 14;
        if (cls >= in[42] || at + 14 > in.size()) return 0;
        return Get16(in, at + 4);
    }

    // Mirrors the reference at `at` (read from the native file) and the page it names.
    void Ref(size_t at, int depth) {
        if (at + 10 > in.size()) return;
        const uint8_t cls = in[at + 1];
        const uint16_t count = Get16(in, at + 2);
        const uint32_t pos = Get32(in, at + 4);
        out[at] = options.refFlags;
        Flip16(out, at + 2);
        Flip32(out, at + 4);
        Flip16(out, at + 8);
        const uint16_t size = RecordSize(cls);
        const uint64_t bytes = uint64_t{count} * size;
        if (depth > 6 || pos == 0 || bytes == 0 || pos + bytes > in.size()) return;
        if (!done.insert(pos).second) return;
        if (cls == 1) {
            for (uint32_t i = 0; i < count; ++i) Ref(pos + 10 * i, depth + 1);
        } else if (cls == 0) {
            for (uint32_t i = 0; i < count; ++i) Descriptor(pos + 16 * i, depth + 1);
        } else if (cls >= 4) {
            records(cls, out.data() + pos, count, size);
        }
    }

    void Descriptor(size_t at, int depth) {
        const uint16_t d = Get16(in, at + 10);
        const uint16_t f = static_cast<uint16_t>(((d & 1) << 15) | (((d >> 1) & 1) << 14) |
                                                 (((d >> 2) & 0x3F) << 8) | (d >> 8));
        PutBig16(out, at + 10, f);
        Put32(out, at + 12, options.lockChain);
        if (d & 1) {
            Ref(at, depth);
        } else {
            Flip16(out, at + 2);
            Flip32(out, at + 4);
        }
    }
};

}  // namespace

void Swap32Words(uint8_t* records, uint32_t bytes) {
    for (uint32_t i = 0; i + 4 <= bytes; i += 4) {
        std::swap(records[i], records[i + 3]);
        std::swap(records[i + 1], records[i + 2]);
    }
}

Bytes ForeignMirror(const Bytes& file, const RecordMirror& records, const MirrorOptions& options) {
    Mirror m{file, file, records, options, {}};
    if (file.size() < 154) return file;
    Bytes& out = m.out;
    // The class directory and the free map, read before the header's numbers are flipped.
    const uint8_t classes = file[42];
    const uint32_t dir = Get32(file, 86);
    for (uint8_t c = 0; c < classes && dir + size_t{c} * 14 + 14 <= file.size(); ++c) {
        const size_t at = dir + size_t{c} * 14;
        PutBig16(out, at, Reversed(Get16(file, at)));
        for (size_t f : {4, 6, 8}) Flip16(out, at + f);
        Flip32(out, at + 10);
    }
    const uint16_t entries = Get16(file, 102);
    const uint32_t map = Get32(file, 104);
    for (uint32_t i = 0; map != 0 && i < entries && map + 10 * i + 10 <= file.size(); ++i) {
        Flip16(out, map + 10 * i);
        Flip32(out, map + 10 * i + 2);
        Flip32(out, map + 10 * i + 6);
    }
    // Both stored states' pages; the working root is never read from a file.
    const uint16_t states = Get16(file, 16);
    if (states & 0x0004) m.Ref(44, 0);
    if (states & 0x0002) m.Ref(54, 0);
    PutBig16(out, 8, Reversed(Get16(file, 8)));
    for (size_t at : {6, 10, 12, 14, 16, 84, 90, 92, 98, 100, 102, 108, 110}) Flip16(out, at);
    for (size_t at : {22, 26, 30, 34, 86, 94, 104}) Flip32(out, at);
    return out;
}

}  // namespace vt
