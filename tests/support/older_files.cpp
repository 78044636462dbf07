// older_files.cpp - the builder of older_files.h. Layout, in order: the header (block 0), the
// class table, the table records, the data and index blocks, last the block directory, each
// starting on a block boundary. Directory entry 0 holds the table records.
//
//   header   6 u16 0x99FF, 10 u16 version 0x0005, 12 u8 variant, 14 u16 application flag,
//            44 u8 block shift, 50 u16 class-table block, 58 u16 class count,
//            72 u16 directory block, 74 u16 directory entries, 130 u16 root table,
//            132 32 x u32 RID counters, 260 u16 entry of the table records
//   class (10)       0 u16 flags, 2 u8, 3 u8, 4 u16 record size, 6 u16 capacity, 8 u16 merge
//   entry (24)       2 u8 kind, 16 u16 count, 18 u16 block
//   table (10)       0 u16 flags (bit 0 free, bit 1 no index), 2 u8 class, 4 u16 entry
#include "support/older_files.h"

namespace vt {

namespace {

struct Builder {
    Bytes out;
    uint8_t shift;
    Bytes dir;  // 24-byte entries

    // Appends bytes at the next block boundary; gives the block number.
    uint16_t Block(const Bytes& bytes) {
        const size_t unit = size_t{1} << shift;
        out.resize((out.size() + unit - 1) / unit * unit);
        const size_t at = out.size();
        out.insert(out.end(), bytes.begin(), bytes.end());
        if (bytes.empty()) out.resize(at + 1);  // an address of its own
        return static_cast<uint16_t>(at >> shift);
    }

    uint16_t Entry(uint8_t kind, uint16_t count, uint16_t block) {
        Bytes e(24, 0xEE);  // bytes the rebuild does not read
        e[2] = kind;
        Put16(e, 16, count);
        Put16(e, 18, block);
        dir.insert(dir.end(), e.begin(), e.end());
        return static_cast<uint16_t>(dir.size() / 24 - 1);
    }
};

}  // namespace

std::vector<OldClass> OldClasses(const std::vector<OldClass>& callers) {
    std::vector<OldClass> out = {{0x10, 5, 8, 16, 256, 0, 1}, {0x10, 5, 8, 10, 0, 0, 1},
                                 {0x10, 5, 8, 0, 0, 0, 1}, {0x10, 5, 8, 0, 0, 0, 1}};
    out.insert(out.end(), callers.begin(), callers.end());
    return out;
}

Bytes BuildOldFile(const OldFile& f, OldLayout* layout) {
    Builder b{Bytes(262, 0), f.blockShift, {}};
    Bytes& h = b.out;
    Put16(h, 6, 0x99FF);
    Put16(h, 10, 0x0005);
    h[12] = f.variant;
    Put16(h, 14, f.appFlag);
    h[44] = f.blockShift;
    Put16(h, 58, static_cast<uint16_t>(f.classes.size()));
    Put16(h, 130, f.rootTable);
    for (size_t c = 0; c < f.classes.size() && c < 32; ++c) Put32(h, 132 + 4 * c, f.classes[c].nextRid);

    Bytes classes;
    for (const OldClass& c : f.classes) {
        Bytes e(10);
        Put16(e, 0, c.flags);
        e[2] = c.shrinkShift;
        e[3] = c.growShift;
        Put16(e, 4, c.recordSize);
        Put16(e, 6, c.pageCapacity);
        Put16(e, 8, c.mergeThreshold);
        classes.insert(classes.end(), e.begin(), e.end());
    }
    const uint16_t classBlock = b.Block(classes);
    Put16(b.out, 50, classBlock);

    // The table records are written once their entries are known; their place comes first.
    const uint16_t recordsBlock = b.Block(Bytes(f.tables.size() * 10));
    b.Entry(0, static_cast<uint16_t>(f.tables.size()), recordsBlock);
    Put16(b.out, 260, 0);
    Bytes records;
    OldLayout l;
    for (const OldTable& t : f.tables) {
        Bytes r(10);
        uint16_t flags = t.freeSlot ? 1 : 0;
        if (!t.indexed) flags |= 2;
        Put16(r, 0, flags);
        r[2] = t.cls;
        const uint16_t size = t.cls < f.classes.size() ? f.classes[t.cls].recordSize : 1;
        auto data = [&](const OldBlock& d) {
            const uint16_t count = static_cast<uint16_t>(size ? d.records.size() / size : 0);
            return b.Entry(static_cast<uint8_t>(d.kind < 0 ? t.cls : d.kind), count, b.Block(d.records));
        };
        uint16_t entry = 0;
        if (t.freeSlot) {
            entry = 0;
        } else if (!t.indexed) {
            entry = t.blocks.empty() ? b.Entry(t.cls, 0, 0) : data(t.blocks[0]);
        } else {
            Bytes list;
            for (const OldBlock& d : t.blocks) {
                const uint16_t e = data(d);
                list.push_back(static_cast<uint8_t>(e));
                list.push_back(static_cast<uint8_t>(e >> 8));
            }
            entry = b.Entry(static_cast<uint8_t>(t.indexKind < 0 ? 1 : t.indexKind),
                            static_cast<uint16_t>(t.blocks.size()), b.Block(list));
        }
        Put16(r, 4, entry);
        l.entryOf.push_back(entry);
        records.insert(records.end(), r.begin(), r.end());
    }
    l.classTable = size_t{classBlock} << f.blockShift;
    l.tableRecords = size_t{recordsBlock} << f.blockShift;
    std::copy(records.begin(), records.end(), b.out.begin() + static_cast<long>(l.tableRecords));
    const Bytes dir = b.dir;
    const uint16_t dirBlock = b.Block(dir);
    l.directory = size_t{dirBlock} << f.blockShift;
    Put16(b.out, 72, dirBlock);
    Put16(b.out, 74, static_cast<uint16_t>(dir.size() / 24));
    if (layout) *layout = l;
    return b.out;
}

}  // namespace vt
