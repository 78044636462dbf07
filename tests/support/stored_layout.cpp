// stored_layout.cpp - the reader of stored_layout.h. It reads bytes at the layout's offsets and
// nothing else: no record of the library, no code of its own readers.
#include "support/stored_layout.h"

#include <cstdio>
#include <set>

namespace vt {

namespace {

// Checks a document's stored bytes against the layout and gathers what differs as text, so one run
// can report many problems. ReadStoredLayout first tests the header and the two reserved classes,
// then walks the saved and committed roots through Root and Descriptors, and last the free map.
// PageAt stands before each page read: it checks bounds and drops pages already visited. Findings
// and counts go straight into the one StoredLayout that the Reader refers to.
constexpr size_t kHeader = 154;
constexpr size_t kRef = 10;
constexpr size_t kDesc = 16;
constexpr size_t kEntry = 10;
constexpr uint16_t kNoSlot = 0xFFFF;

// Stops at the end of the file, so the text can be shorter than n bytes.
std::string Hex(const Bytes& b, size_t at, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n && at + i < b.size(); ++i) {
        std::snprintf(two, sizeof two, "%02x", b[at + i]);
        s += two;
    }
    return s;
}

struct Reader {
    const Bytes& f;
    StoredLayout& out;
    // Shared by both states, so a page that saved and committed both name is counted once, under
    // the state read first.
    std::set<uint32_t> pages;  // descriptor and index pages read already

    void Problem(const std::string& what) { out.problems.push_back(what); }

    // Gives 0 for a class beyond the count at 42 or an entry outside the file, which the caller
    // sees as a wrong size.
    uint16_t RecordSize(uint8_t cls) const {
        const size_t at = Get32(f, 86) + size_t{cls} * 14 + 4;
        return at + 2 <= f.size() && cls < f[42] ? Get16(f, at) : 0;
    }

    // A stored reference: its flag byte 0 and its slot word 0xFFFF.
    void CheckRef(size_t at, const std::string& where) {
        if (f[at] != 0 || Get16(f, at + 8) != kNoSlot)
            Problem(where + ": stored reference " + Hex(f, at, kRef) +
                    " has flags or a slot word of memory");
    }

    // The records of the page a reference names, or false when there are none to read.
    bool PageAt(size_t ref, size_t recordSize, uint32_t* pos, uint16_t* count,
                const std::string& where) {
        *count = Get16(f, ref + 2);
        *pos = Get32(f, ref + 4);
        // Offset 0 is the header, so it can only mean that no page is stored.
        if (*count == 0 || *pos == 0) return false;
        // The sum is taken in 64 bits, because a damaged offset near 4 GB would wrap in 32 and
        // pass.
        if (uint64_t{*pos} + uint64_t{*count} * recordSize > f.size()) {
            Problem(where + ": page at " + std::to_string(*pos) + " runs past the file");
            return false;
        }
        // False here means the page was read before; that is not a problem, and the caller just
        // skips it.
        return pages.insert(*pos).second;
    }

    void Descriptors(size_t ref, const std::string& where) {
        uint32_t pos = 0;
        uint16_t count = 0;
        if (!PageAt(ref, kDesc, &pos, &count, where)) return;
        for (uint16_t i = 0; i < count; ++i) {
            const size_t at = pos + size_t{i} * kDesc;
            // Bit 0 decides which rule applies: a slot in use must hold a clean stored reference,
            // a free one must be zero in all 16 bytes.
            if (Get16(f, at + 10) & 1) {
                ++out.slotsInUse;
                CheckRef(at, "descriptor at " + std::to_string(at));
                continue;
            }
            out.freeSlots.push_back(at);
            bool zero = true;
            for (size_t k = 0; k < kDesc; ++k) zero = zero && f[at + k] == 0;
            if (!zero)
                Problem("free slot at " + std::to_string(at) + " holds " + Hex(f, at, kDesc));
        }
    }

    // A state's master table: one descriptor page, or an index page of them.
    void Root(size_t ref, const std::string& state) {
        CheckRef(ref, state + " root");
        // Class 0 means the root names the descriptors directly; class 1 means one index level
        // lies between.
        if (f[ref + 1] == 0) return Descriptors(ref, state);
        if (f[ref + 1] != 1) return Problem(state + " root of class " + std::to_string(f[ref + 1]));
        uint32_t pos = 0;
        uint16_t count = 0;
        if (!PageAt(ref, kRef, &pos, &count, state)) return;
        for (uint16_t i = 0; i < count; ++i) {
            const size_t at = pos + size_t{i} * kRef;
            CheckRef(at, state + " index record at " + std::to_string(at));
            if (f[at + 1] != 0)
                Problem(state + " index names a page of class " + std::to_string(f[at + 1]));
            else
                Descriptors(at, state);
        }
    }

    void FreeMap() {
        const uint16_t count = Get16(f, 102);
        const uint32_t pos = Get32(f, 104);
        if (pos == 0) return;
        const uint32_t fileEnd = Get32(f, 22);
        // Returns before the counts are set, so a map that does not fit leaves both at 0.
        if (uint64_t{pos} + uint64_t{count} * kEntry > f.size())
            return Problem("the free map runs past the file");
        out.mapEntries = count;
        uint64_t end = 0;
        bool prevFree = false;
        for (uint16_t i = 0; i < count; ++i) {
            const size_t at = pos + size_t{i} * kEntry;
            const uint16_t owners = Get16(f, at);
            const uint32_t offset = Get32(f, at + 2);
            const uint32_t length = Get32(f, at + 6);
            const std::string entry = "free map entry " + std::to_string(i) + " (" +
                                      std::to_string(owners) + ", " + std::to_string(offset) +
                                      ", " + std::to_string(length) + ")";
            if (owners == 0) ++out.freeEntries;
            if (owners & ~0x0007u) Problem(entry + " has owners no state has");
            if (length == 0) Problem(entry + " is empty");
            if (i > 0 && offset < end) Problem(entry + " overlaps or precedes the one before");
            if (uint64_t{offset} + length > fileEnd) Problem(entry + " reaches past fileEnd");
            // Two free neighbours should have been one entry: (0, 1000, 200) ends at 1200, so a
            // following (0, 1200, 50) is reported, while one with an owner at 1200 is fine.
            if (i > 0 && owners == 0 && prevFree && offset == end)
                Problem(entry + " is free and touches the free entry before it");
            prevFree = owners == 0;
            end = uint64_t{offset} + length;
        }
    }
};

}  // namespace

StoredLayout ReadStoredLayout(const Bytes& file) {
    StoredLayout out;
    if (file.size() < kHeader || Get16(file, 6) != 0x99FF) {
        out.problems.push_back("not a document of this byte order");
        return out;
    }
    Reader r{file, out, {}};
    // The page walk steps by these fixed sizes, so with other sizes the roots are skipped; the
    // free map does not depend on the classes and is still read.
    if (r.RecordSize(0) != kDesc || r.RecordSize(1) != kRef)
        out.problems.push_back("the reserved classes are not where the layout has them");
    const uint16_t states = Get16(file, 16);
    if (out.problems.empty()) {
        if (states & 0x0004) r.Root(44, "saved");
        if (states & 0x0002) r.Root(54, "committed");
    }
    r.FreeMap();
    return out;
}

}  // namespace vt
