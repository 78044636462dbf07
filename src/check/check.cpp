// check.cpp - the integrity checker.
//
// One pass reads the header, the class directory and the stored free map; then each state's
// tree is walked from its root: the master table (one data page, or an index page over data
// pages of table descriptors), and from each descriptor in use the table's root (a data page, or
// an index page over data pages). The index is flat, so a walk is at most two levels deep under
// each root. Every page extent met is recorded; the overlap and free-map checks run over all of
// them at the end.
//
// Invariants:
//  1. Nothing is read before its offset and length have been tested against the file's size;
//     a page is read only when its size is at most the largest page.
//  2. An index page is walked once per state: a second reference to it is reported, not
//     followed, so a walk costs at most the file's size in references.
//  3. The report keeps at most FS_CHECK_MAX_PROBLEMS problems and counts the rest.
#include "check/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>

#include "session/header.h"
#include "store/free_map.h"

// ---- sources --------------------------------------------------------------------------------

FSFileSource::~FSFileSource() {
    // Zero is a valid descriptor, so the sign of fd_ alone tells whether one is held.
    if (fd_ >= 0) ::close(fd_);
}

// Gives 0 on success or an errno value. size_ is set last, once the file is known to be regular,
// because Read takes its bounds from it.
int FSFileSource::Open(const std::string& path) {
    // A source may be opened again. The earlier descriptor has to be closed before fd_ is
    // overwritten, or nothing could close it any more.
    if (fd_ >= 0) ::close(fd_);
    // Without O_NONBLOCK the open of a pipe would wait for a writer; any file but a regular
    // one is refused right after the open.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return errno;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return errno;
    // A directory can be opened with O_RDONLY, so the mode is what catches it. It gets its own
    // error; a pipe or a device gives EINVAL.
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // The size is taken once. If the file shrinks later, Read still passes its bounds test but
    // then meets the end of the file and fails.
    size_ = static_cast<uint64_t>(st.st_size);
    return 0;
}

// All or nothing: true means that all n bytes arrived. After false, out may already hold some of
// them and must not be used.
bool FSFileSource::Read(uint64_t offset, void* out, size_t n) const {
    // Subtracting instead of adding keeps a huge offset or n from wrapping, and the offset test
    // before it keeps the difference from going below zero. With a size of 100 and an offset of
    // 90, n = 10 passes and n = 20 is refused.
    if (fd_ < 0 || offset > size_ || n > size_ - offset) return false;
    auto* to = static_cast<uint8_t*>(out);
    while (n != 0) {
        // pread may deliver fewer bytes than asked, hence the loop. It takes its position as an
        // argument and leaves the descriptor's own position alone, so reads do not depend on each
        // other.
        const ssize_t got = ::pread(fd_, to, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 is the end of the file, met before the n bytes the bounds test promised.
        // Without this exit the loop would never end.
        if (got <= 0) return false;
        to += got;
        offset += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Keeps the same contract as the file source: the range is tested without a sum that could wrap,
// and reading 0 bytes at the very end succeeds.
bool FSMemorySource::Read(uint64_t offset, void* out, size_t n) const {
    if (offset > size_ || n > size_ - offset) return false;
    // memcpy must not be given a null pointer even for 0 bytes, and an empty source may have one.
    if (n != 0) std::memcpy(out, data_ + offset, n);
    return true;
}

namespace {

// 61440 bytes. It caps the header's own limit and stands in for it when that field is out of
// range.
constexpr uint16_t kLargestPage = 0xF000;
constexpr uint32_t kMaxSlots = 0xFFFF;  // TIDs run from 0 to 0xFFFE; 0xFFFF names no table
constexpr uint16_t kAllStates = ST_WORKING | ST_COMMITTED | ST_SAVED;
// Allows granules of up to 4096 bytes and keeps the shift that computes the granule within the
// width of its type.
constexpr uint8_t kMaxGranuleShift = 12;

// The attribute lets the compiler check the arguments against the format string. It needs this
// separate declaration because GCC does not accept it in that place on a definition.
std::string Text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Text(const char* fmt, ...) {
    // A longer text is cut to 511 characters and its terminator, never written past the buffer.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Turns a state mask into words for messages, in the fixed order of the list below: working and
// saved together give "saved+working".
std::string Owners(uint16_t owners) {
    if (owners == 0) return "free";
    std::string s;
    for (auto [bit, name] : {std::pair{ST_SAVED, "saved"}, std::pair{ST_COMMITTED, "committed"},
                             std::pair{ST_WORKING, "working"}})
        if (owners & bit) s += s.empty() ? name : std::string("+") + name;
    // Bits that name no known state are shown in hex, so that a damaged mask stays visible. The
    // plus sign is left out when no known state came before them.
    if (owners & ~kAllStates) s += Text("%s0x%04x", s.empty() ? "" : "+", owners & ~kAllStates);
    return s;
}

// A stretch of the file that something the checked states use occupies.
struct Extent {
    uint64_t offset;
    // Rounded up to whole granules, since a page takes up its last granule entirely even when its
    // records end earlier.
    uint64_t length;
    uint16_t states;  // the states that use it; kAllStates for header, directory and map
    // True only for pages met in a walk. Two such extents may coincide when different states share
    // a page; the header, the class directory and the free map may share space with nothing.
    bool page;
    std::string what;
};

// What one state's walk collects.
struct Walk {
    // Points into the report, so the walk's results land there directly.
    FSCheckState* state;
    // Kept per walk, so two states may both lead to one index page while a single state may not do
    // so twice.
    std::set<uint64_t> indexPages;  // offsets of index pages walked
    // Per class with RIDs: RID -> offset of the first record carrying it.
    std::unordered_map<uint8_t, std::unordered_map<uint32_t, uint64_t>> rids;
};

// Holds the working data of one check and is meant for a single Run. ReadHeader sets the granule,
// the used end and the page limit, and the later steps rely on these. The walks then fill
// extents_, which CheckExtents examines at the end.
class Checker {
public:
    Checker(const FSCheckSource& src, FSCheckReport& r) : src_(src), r_(r) {}

    // want is a mask of states, or 0 for every state the file holds. With walk false only the
    // header, the class directory and the free map are examined.
    void Run(uint16_t want, bool walk) {
        r_.fileSize = src_.Size();
        const std::pair<const char*, uint16_t> names[] = {
            {"saved", ST_SAVED}, {"committed", ST_COMMITTED}, {"working", ST_WORKING}};
        // The names go in before any test can fail, so even the report on a refused file has them.
        // The roots below are assigned by this same order: 0 saved, 1 committed, 2 working.
        for (int i = 0; i < 3; ++i) {
            r_.states[i].name = names[i].first;
            r_.states[i].bit = names[i].second;
        }
        if (!ReadHeader()) return;
        // A failure does not end the run here: the free map can be read without the classes. Only
        // the walks need them.
        const bool classes = ReadClasses();
        ReadFreeMap();
        const FSSession& h = r_.header;
        r_.states[0].root = h.savedRoot;
        r_.states[1].root = h.committedRoot;
        r_.states[2].root = h.currentRoot;
        for (FSCheckState& st : r_.states) st.present = (h.states & st.bit) != 0;
        if (!walk) return;
        for (FSCheckState& st : r_.states) {
            // With want 0 an absent state is passed over silently. A state asked for by name gets
            // a note instead, so the caller learns why nothing was checked.
            const bool asked = want == 0 ? st.present : (want & st.bit) != 0;
            if (!asked) continue;
            if (!st.present) {
                st.note = Text("the file holds no %s state", st.name);
                continue;
            }
            // Page sizes come from the record sizes in the directory, so no page can be measured
            // without it.
            if (!classes) {
                st.note = "not checked: the class directory cannot be read";
                continue;
            }
            // The states are walked in array order, so a later one can take over the result of an
            // earlier one that has the same root.
            WalkState(st);
        }
        CheckRootTable();
        // Must come last: it sorts extents_ and needs the pages of all walked states, or overlaps
        // between states would go unseen.
        CheckExtents();
    }

private:
    const FSCheckSource& src_;
    FSCheckReport& r_;
    uint64_t end_ = 0;        // the file's used end, as far as the file reaches
    // This default and the next two are replaced once the header's own values have passed their
    // tests.
    uint32_t granule_ = 64;
    uint32_t headerExtent_ = 192;
    uint16_t maxChunk_ = kLargestPage;
    // In order of discovery until CheckExtents sorts it. WalkState copies entries from it by
    // index.
    std::vector<Extent> extents_;

    // Problems are kept in the order they are found, not by offset, so those of the header come
    // before those of the walks.
    void Problem(uint64_t offset, const std::string& where, const std::string& what) {
        if (r_.problems.size() < FS_CHECK_MAX_PROBLEMS)
            r_.problems.push_back({offset, where, what});
        else
            ++r_.moreProblems;
    }

    // Rounds up to a whole number of granules. With a granule of 64, 192 stays 192 and 193 becomes
    // 256.
    uint64_t Round(uint64_t n) const { return (n + granule_ - 1) / granule_ * granule_; }

    // ---- header, class directory, free map ----

    bool ReadHeader() {
        const uint64_t size = r_.fileSize;
        if (size < FS_HEADER_BYTES) {
            Problem(0, "header",
                    Text("the file holds %llu bytes, fewer than a header (%u)",
                         static_cast<unsigned long long>(size), FS_HEADER_BYTES));
            return false;
        }
        if (!src_.Read(0, &r_.header, FS_HEADER_BYTES)) {
            Problem(0, "header", "the header cannot be read");
            return false;
        }
        const FSSession& h = r_.header;
        // Tested before the general mismatch so that a file in the other byte order gets a message
        // of its own. Its numbers would all be misread, so nothing more is examined.
        if (h.signature == FS_SIGNATURE_FOREIGN) {
            Problem(6, "header",
                    "the file was written in the other byte order; only files of this byte "
                    "order are checked");
            return false;
        }
        if (h.signature != FS_SIGNATURE) {
            Problem(6, "header", Text("signature 0x%04x: not a document file", h.signature));
            return false;
        }
        // Only the high byte, the major version, has to match; a different low byte is accepted.
        if ((h.version >> 8) != (FS_FORMAT_VERSION >> 8)) {
            Problem(10, "header",
                    Text("format version 0x%04x: only format major %u is checked", h.version,
                         FS_FORMAT_VERSION >> 8));
            return false;
        }
        // Must come before the granule is computed: a shift as wide as the type or wider is
        // undefined in C++.
        if (h.allocShift > kMaxGranuleShift) {
            Problem(12, "header", Text("granule shift %u is above %u", h.allocShift,
                                       kMaxGranuleShift));
            return false;
        }
        // From here on the header counts as read. The findings below are reported, but they no
        // longer stop the check.
        r_.headerRead = true;
        granule_ = uint32_t{1} << h.allocShift;
        headerExtent_ = static_cast<uint32_t>(Round(FS_HEADER_BYTES));
        // With a granule shift of 6, values from 6 to 16 are accepted.
        if (h.fileGrowShift < h.allocShift || h.fileGrowShift > 16)
            Problem(14, "header", Text("file growth shift %u is outside %u..16", h.fileGrowShift,
                                       h.allocShift));
        if (h.states == 0 || (h.states & ~kAllStates) != 0)
            Problem(16, "header", Text("states word 0x%04x names no state or unknown ones",
                                       h.states));
        // Starts as the header's figure and is cut to the real size when the file is shorter. With
        // a used end of 8192 in a file of 6000 bytes, end_ becomes 6000, and a page reaching
        // beyond that is reported rather than read.
        end_ = h.fileEnd;
        if (h.fileEnd > size) {
            Problem(22, "header",
                    Text("the used end %u lies beyond the end of the file (%llu bytes)",
                         h.fileEnd, static_cast<unsigned long long>(size)));
            end_ = size;
        } else if (h.fileEnd % granule_ != 0) {
            Problem(22, "header", Text("the used end %u is not a multiple of the granule (%u)",
                                       h.fileEnd, granule_));
        } else if (h.fileEnd < headerExtent_) {
            Problem(22, "header", Text("the used end %u lies inside the header", h.fileEnd));
        }
        // A limit out of range is reported and the default kept, so the walks still have a sound
        // bound for page sizes.
        if (h.maxChunk == 0 || h.maxChunk > kLargestPage)
            Problem(84, "header", Text("largest page %u is outside 1..%u", h.maxChunk,
                                       kLargestPage));
        else
            maxChunk_ = h.maxChunk;
        // Recorded like any other extent, so that a page lying over the header shows up in the
        // overlap check.
        extents_.push_back({0, headerExtent_, kAllStates, false, "the header"});
        return true;
    }

    // Gives false when no class entry can be used; the states are then noted as not checked.
    bool ReadClasses() {
        const FSSession& h = r_.header;
        if (h.classCount < FS_RESERVED_CLASSES) {
            Problem(42, "header", Text("%u classes, fewer than the %u every file has",
                                       h.classCount, FS_RESERVED_CLASSES));
            return false;
        }
        // Widened before the multiplication, so neither the product nor the sum in the next test
        // can wrap at 32 bits.
        const uint64_t bytes = uint64_t{h.classCount} * sizeof(FSClassEntry);
        if (h.classDirOffset < headerExtent_ || h.classDirOffset + bytes > end_) {
            Problem(86, "header",
                    Text("the class directory (%llu bytes at %u) lies outside the used file",
                         static_cast<unsigned long long>(bytes), h.classDirOffset));
            return false;
        }
        r_.classes.resize(h.classCount);
        if (!src_.Read(h.classDirOffset, r_.classes.data(), bytes)) {
            Problem(h.classDirOffset, "class directory", "the class directory cannot be read");
            // Emptied so that a partly filled directory is not taken for a real one in the report.
            r_.classes.clear();
            return false;
        }
        // A directory off its boundary is reported but still used, since its bytes were read in
        // full.
        if (h.classDirOffset % granule_ != 0)
            Problem(86, "header", Text("the class directory at %u is not on a granule boundary",
                                       h.classDirOffset));
        extents_.push_back({h.classDirOffset, Round(bytes), kAllStates, false,
                            "the class directory"});
        // The comparison and the copy both stop at nextRid. That field is a counter which differs
        // from file to file, so the file's own value is kept.
        for (uint8_t c = 0; c < FS_RESERVED_CLASSES; ++c) {
            if (std::memcmp(&r_.classes[c], &FS_RESERVED_CLASS_ENTRIES[c],
                            offsetof(FSClassEntry, nextRid)) != 0)
                Problem(h.classDirOffset + c * sizeof(FSClassEntry), "class directory",
                        Text("reserved class %u differs from its fixed definition", c));
            // The walks read the library's classes by their fixed definitions.
            std::memcpy(&r_.classes[c], &FS_RESERVED_CLASS_ENTRIES[c],
                        offsetof(FSClassEntry, nextRid));
        }
        return true;
    }

    // Every early return leaves the report's free map empty. CheckOwners then has no entry to
    // compare with and reports nothing.
    void ReadFreeMap() {
        const FSSession& h = r_.header;
        if (h.freeMapCount == 0) {
            if (h.freeMapOffset != 0)
                Problem(104, "header", Text("a free map at %u with no entries", h.freeMapOffset));
            return;
        }
        // Tested before the vector is sized, so a damaged count cannot ask for a huge allocation.
        if (h.freeMapCount > FS_MAP_MAX_ENTRIES) {
            Problem(102, "header", Text("%u free-map entries, more than %u", h.freeMapCount,
                                        FS_MAP_MAX_ENTRIES));
            return;
        }
        const uint64_t bytes = uint64_t{h.freeMapCount} * sizeof(FSFreeEntry);
        if (h.freeMapOffset < headerExtent_ || h.freeMapOffset + bytes > end_) {
            Problem(104, "header",
                    Text("the free map (%u entries at %u) lies outside the used file",
                         h.freeMapCount, h.freeMapOffset));
            return;
        }
        std::vector<FSFreeEntry> map(h.freeMapCount);
        if (!src_.Read(h.freeMapOffset, map.data(), bytes)) {
            Problem(h.freeMapOffset, "free map", "the free map cannot be read");
            return;
        }
        // Recorded before the entries are judged: the stored map takes up its space whether or not
        // they make sense.
        extents_.push_back({h.freeMapOffset, Round(bytes), kAllStates, false, "the free map"});
        // The furthest end of the entries seen so far. Each entry has to start at or after it,
        // which tests order and overlap at once.
        uint64_t end = 0;
        bool usable = true;
        for (size_t i = 0; i < map.size(); ++i) {
            const FSFreeEntry& e = map[i];
            const uint64_t at = h.freeMapOffset + i * sizeof(FSFreeEntry);
            if (e.length == 0) Problem(at, "free map", Text("entry %zu has length 0", i));
            if (e.offset % granule_ != 0 || e.length % granule_ != 0)
                Problem(at, "free map", Text("entry %zu (%u bytes at %u) is not in whole granules",
                                             i, e.length, e.offset));
            // Unknown bits are tested first, and the other test is skipped then, so one bad mask
            // does not give two problems.
            if (e.owners & ~kAllStates)
                Problem(at, "free map", Text("entry %zu has unknown owners 0x%04x", i, e.owners));
            else if (e.owners & ~h.states)
                Problem(at, "free map", Text("entry %zu is owned by %s, a state the file does "
                                             "not hold", i, Owners(e.owners).c_str()));
            // After an entry covering 256 to 512, one starting at 512 is fine and one starting at
            // 448 is reported.
            if (e.offset < end) {
                Problem(at, "free map", Text("entry %zu at %u overlaps or precedes the one "
                                             "before it", i, e.offset));
                usable = false;
            }
            // Compared with the header's own used end, not with end_, which may have been cut to
            // the file's size.
            if (uint64_t{e.offset} + e.length > h.fileEnd)
                Problem(at, "free map", Text("entry %zu (%u bytes at %u) reaches past the used "
                                             "end %u", i, e.length, e.offset, h.fileEnd));
            // The maximum keeps an entry lying inside an earlier one from pulling the end back and
            // hiding a later overlap.
            end = std::max(end, uint64_t{e.offset} + e.length);
        }
        // An unsorted map cannot be searched; what is wrong with it has been reported.
        if (usable) r_.freeMap = std::move(map);
    }

    // ---- walking a state ----

    const FSClassEntry* Class(uint8_t c) const {
        // Null for a class the directory does not hold. The pointer goes into r_.classes, which is
        // not resized once the walks have begun.
        return c < r_.classes.size() ? &r_.classes[c] : nullptr;
    }

    // Checks the page that ref names (ref lies at refAt) and, when out is given, reads its
    // records. expected: the class the page must be of. Gives false when the page cannot be
    // used; a page without an extent reads as diskCount zero records.
    bool Page(Walk& w, const FSPageRef& ref, uint64_t refAt, uint8_t expected,
              const std::string& what, std::vector<uint8_t>* out, uint64_t* bytesOut = nullptr) {
        const char* where = w.state->name;
        // Reported without giving up: the file position in the reference can still be followed and
        // tested.
        if ((ref.refFlags & REF_RESIDENT) || ref.slot != FS_NO_SLOT)
            Problem(refAt, where, Text("%s: the reference is marked resident (slot %u)",
                                       what.c_str(), ref.slot));
        if (ref.pageClass != expected) {
            Problem(refAt, where, Text("%s: the reference names a page of class %u, not %u",
                                       what.c_str(), ref.pageClass, expected));
            return false;
        }
        // There is no null test here, so expected must be in the directory. Table refuses a class
        // that is not before it asks for any of its pages.
        const FSClassEntry* c = Class(expected);
        const uint32_t bytes = uint32_t{ref.diskCount} * c->recordSize;
        // Set before the remaining tests, but not when the class was wrong; a caller should start
        // it at 0.
        if (bytesOut) *bytesOut = bytes;
        // This also bounds the buffer allocated below, whatever count a damaged reference carries.
        if (bytes > maxChunk_) {
            Problem(ref.filePos != 0 ? ref.filePos : refAt, where,
                    Text("%s: %u records of %u bytes make a page larger than the largest (%u)",
                         what.c_str(), ref.diskCount, c->recordSize, maxChunk_));
            return false;
        }
        // Position 0 is the header's, so it can stand for a page that was not stored. Such a page,
        // like one with no records, occupies nothing and adds no extent.
        if (ref.filePos == 0 || bytes == 0) {
            if (out) out->assign(bytes, 0);
            return true;
        }
        const uint64_t at = ref.filePos;
        if (at % granule_ != 0)
            Problem(at, where, Text("%s: the page at %u is not on a granule boundary",
                                    what.c_str(), ref.filePos));
        if (at < headerExtent_) {
            Problem(at, where, Text("%s: the page at %u lies inside the header", what.c_str(),
                                    ref.filePos));
            return false;
        }
        if (at + bytes > end_) {
            Problem(at, where, Text("%s: the page (%u bytes at %u) reaches past the used end "
                                    "(%llu)", what.c_str(), bytes, ref.filePos,
                                    static_cast<unsigned long long>(end_)));
            return false;
        }
        // Recorded before the page is read, so a page that fails to read, or whose content nobody
        // asked for, still takes part in the overlap and free-map checks.
        extents_.push_back({at, Round(bytes), w.state->bit, true, what});
        // Without out the caller wants only the size and the extent tested, and reading is
        // avoided.
        if (!out) return true;
        out->resize(bytes);
        if (!src_.Read(at, out->data(), bytes)) {
            Problem(at, where, Text("%s: the page cannot be read", what.c_str()));
            return false;
        }
        return true;
    }

    // The references of an index page, each with the offset it lies at. Gives false when the
    // page cannot be used (or was walked before in this state).
    bool IndexPage(Walk& w, const FSPageRef& ref, uint64_t refAt, const std::string& what,
                   std::vector<std::pair<FSPageRef, uint64_t>>* refs) {
        // The insertion itself tells whether the page is new to this walk. Position 0 is left out
        // because it names no place: several references without an extent are not repeats of one
        // page.
        if (ref.filePos != 0 && !w.indexPages.insert(ref.filePos).second) {
            Problem(refAt, w.state->name,
                    Text("%s: the index page at %u is named a second time", what.c_str(),
                         ref.filePos));
            return false;
        }
        std::vector<uint8_t> bytes;
        if (!Page(w, ref, refAt, FS_CLASS_INDEX, what, &bytes)) return false;
        refs->clear();
        // Copied out piece by piece because a byte buffer need not be aligned for FSPageRef. The
        // loop condition ignores a tail shorter than one reference.
        for (size_t i = 0; i + sizeof(FSPageRef) <= bytes.size(); i += sizeof(FSPageRef)) {
            FSPageRef child;
            std::memcpy(&child, bytes.data() + i, sizeof child);
            // A problem in a child is reported at the place of its own reference. An index page
            // without an extent has no such place, so the offset of the reference to it is used.
            refs->push_back({child, ref.filePos != 0 ? ref.filePos + i : refAt});
        }
        return true;
    }

    // Collects the master table's pages first, then goes through their descriptors and hands each
    // one in use to Table. An equal root found in a state already walked replaces all of this.
    void WalkState(FSCheckState& st) {
        // Where the state's root reference lies in the header; used only to place problems.
        const uint64_t rootAt = st.bit == ST_SAVED ? 44 : st.bit == ST_COMMITTED ? 54 : 64;
        // This is a note and not a problem. The state stays unchecked, so the root table is not
        // looked for in it.
        if (st.bit == ST_WORKING && ((st.root.refFlags & REF_RESIDENT) || st.root.slot != FS_NO_SLOT)) {
            st.note = "not stored: the header was written while its session held the working "
                      "root in memory";
            return;
        }
        // A state whose root is another checked state's shares that state's whole tree.
        for (const FSCheckState& other : r_.states) {
            // A state with a note did not walk a tree itself. If all three roots are equal,
            // committed and working both take their results from saved, the one that did.
            if (&other == &st || !other.checked || !other.note.empty()) continue;
            // Compares the references byte for byte, so roots that differ in anything are walked
            // separately.
            if (std::memcmp(&other.root, &st.root, sizeof(FSPageRef)) == 0) {
                st.checked = true;
                st.note = Text("the same tree as the %s state", other.name);
                st.slots = other.slots;
                st.tables = other.tables;
                // Its pages must be given to this state too.
                const size_t n = extents_.size();
                // The count is fixed beforehand because the loop appends to the same vector.
                // Access is by index, and the element is copied first, because appending may move
                // the storage.
                for (size_t i = 0; i < n; ++i) {
                    if (!extents_[i].page || extents_[i].states != other.bit) continue;
                    Extent e = extents_[i];
                    // CheckOwners then demands that the free map give these pages to this state as
                    // well. CheckExtents accepts the doubled extents because their states differ.
                    e.states = st.bit;
                    extents_.push_back(std::move(e));
                }
                return;
            }
        }
        st.checked = true;
        // Starts empty for each state: the same record may be met in several states, so repeated
        // RIDs and index pages count only within one.
        Walk w{&st, {}, {}};

        // The master table's data pages, each with the offset of its reference.
        std::vector<std::pair<FSPageRef, uint64_t>> pages;
        // The class of the root decides its form. Any other class is taken for a single data page,
        // and Page refuses it if it is not of the master class.
        if (st.root.pageClass == FS_CLASS_INDEX) {
            if (!IndexPage(w, st.root, rootAt, "the master table's index page", &pages)) return;
        } else {
            pages.push_back({st.root, rootAt});
        }
        // Runs on across pages: if page 0 holds 100 slots, the first slot of page 1 is TID 100.
        uint32_t tid = 0;
        for (size_t k = 0; k < pages.size(); ++k) {
            const auto& [ref, refAt] = pages[k];
            std::vector<uint8_t> descs;
            if (!Page(w, ref, refAt, FS_CLASS_MASTER, Text("master table page %zu", k), &descs)) {
                tid += ref.diskCount;  // the TIDs behind it keep their numbers
                continue;
            }
            for (size_t i = 0; i + sizeof(FSTableDesc) <= descs.size();
                 i += sizeof(FSTableDesc), ++tid) {
                if (tid >= kMaxSlots) break;
                FSTableDesc d;
                std::memcpy(&d, descs.data() + i, sizeof d);
                // A slot not in use is skipped but still takes up its TID, because the loop header
                // counts it.
                if (!(d.descFlags & TD_INUSE)) continue;
                const uint64_t descAt = ref.filePos != 0 ? ref.filePos + i : refAt;
                // tid is below 0xFFFF here, so the cast loses nothing.
                Table(w, static_cast<uint16_t>(tid), d, descAt);
            }
        }
        if (tid > kMaxSlots)
            Problem(rootAt, st.name, Text("the master table holds %u slots, more than TIDs can "
                                          "name (%u)", tid, kMaxSlots));
        st.slots = tid;
    }

    // Adds an entry to the state's tables on every path, even for a damaged table, so
    // CheckRootTable does not also report such a table as missing.
    void Table(Walk& w, uint16_t tid, const FSTableDesc& d, uint64_t descAt) {
        const char* where = w.state->name;
        // The class is the high byte of the flags word: 0x0503 gives class 5.
        const uint8_t cls = static_cast<uint8_t>(d.descFlags >> 8);
        FSCheckTable t;
        t.tid = tid;
        t.cls = cls;
        t.indexed = (d.descFlags & TD_INDEXED) != 0;
        const FSClassEntry* c = Class(cls);
        if (cls < FS_FIRST_CLASS || !c) {
            Problem(descAt, where,
                    Text("table %u: class %u is %s", tid, cls,
                         cls < FS_FIRST_CLASS ? "reserved" : "not in the class directory"));
            w.state->tables.push_back(t);
            return;
        }
        // Records of 0 bytes would make every page empty whatever its count, and such a page would
        // pass the size tests unseen.
        if (c->recordSize == 0) {
            Problem(descAt, where, Text("table %u: its class %u has records of 0 bytes", tid, cls));
            w.state->tables.push_back(t);
            return;
        }
        const bool rids = (c->classFlags & FSC_RIDS) != 0;
        if (rids && c->recordSize < 4)
            Problem(descAt, where, Text("table %u: class %u has RIDs in records of %u bytes",
                                        tid, cls, c->recordSize));
        // A RID fills the last 4 bytes of a record. In a shorter record the computed position
        // would fall before its start.
        const bool readRids = rids && c->recordSize >= 4;
        const std::string name = Text("table %u", tid);
        // The walk follows the class in the reference, not the descriptor's flag. If the two
        // disagree, this is reported and the walk goes on.
        const bool rootIndex = d.rootRef.pageClass == FS_CLASS_INDEX;
        if (t.indexed != rootIndex)
            Problem(descAt, where,
                    Text("table %u: the descriptor says its root is %s, but it is a page of "
                         "class %u", tid, t.indexed ? "an index page" : "a data page",
                         d.rootRef.pageClass));

        std::vector<std::pair<FSPageRef, uint64_t>> pages;
        if (rootIndex) {
            uint64_t bytes = 0;
            if (!IndexPage(w, d.rootRef, descAt, name + ", index page", &pages)) {
                w.state->tables.push_back(t);
                return;
            }
            // The index page counts towards the table's bytes, but not towards its records or data
            // pages.
            bytes = uint64_t{d.rootRef.diskCount} * sizeof(FSPageRef);
            t.bytes += bytes;
        } else {
            pages.push_back({d.rootRef, descAt});
        }
        std::vector<uint8_t> records;
        for (size_t k = 0; k < pages.size(); ++k) {
            const auto& [ref, refAt] = pages[k];
            uint64_t bytes = 0;
            const std::string what =
                rootIndex ? Text("table %u, data page %zu", tid, k) : name + ", data page";
            // Data pages are read only when there are RIDs to check; otherwise their size and
            // place are tested and the content stays untouched. A page that fails is left out of
            // the totals.
            if (!Page(w, ref, refAt, cls, what, readRids ? &records : nullptr, &bytes)) continue;
            t.records += ref.diskCount;
            t.bytes += bytes;
            ++t.dataPages;
            if (readRids) Rids(w, cls, *c, ref, records, tid);
        }
        w.state->tables.push_back(t);
    }

    // Checks each RID against the class's counter and against all others of that class met in this
    // state, across tables.
    void Rids(Walk& w, uint8_t cls, const FSClassEntry& c, const FSPageRef& ref,
              const std::vector<uint8_t>& records, uint16_t tid) {
        auto& seen = w.rids[cls];
        const uint32_t rs = c.recordSize;
        // The RID is the last 4 bytes of each record. With records of 32 bytes the third starts at
        // 64 and its RID lies at 92.
        for (size_t i = 0; i + rs <= records.size(); i += rs) {
            uint32_t rid;
            std::memcpy(&rid, records.data() + i + rs - 4, sizeof rid);
            if (rid == 0) continue;  // a record never stamped carries RID 0
            // A page without an extent reads as zeros, so its records were already skipped above.
            const uint64_t at = ref.filePos != 0 ? ref.filePos + i + rs - 4 : 0;
            // The counter must lie above every RID in use: with a counter of 10, RID 9 passes and
            // RID 10 is reported.
            if (rid >= c.nextRid)
                Problem(at, w.state->name,
                        Text("table %u: RID %u is not below class %u's counter (%u)", tid, rid,
                             cls, c.nextRid));
            // emplace keeps the entry already there, so each further repeat is reported against
            // the first record that carried the RID.
            const auto [it, fresh] = seen.emplace(rid, at);
            if (!fresh)
                Problem(at, w.state->name,
                        Text("table %u: RID %u of class %u is also carried by the record at %llu",
                             tid, rid, cls, static_cast<unsigned long long>(it->second)));
        }
    }

    // ---- across states ----

    void CheckRootTable() {
        const uint16_t root = r_.header.rootTable;
        for (const FSCheckState& st : r_.states) {
            // States that took over another's result are included, since their tables were copied.
            // A state without slots has nothing to compare.
            if (!st.checked || st.slots == 0) continue;
            // Having no root table is right only for a state without tables.
            if (root == FS_NO_TID) {
                if (!st.tables.empty())
                    Problem(90, "header", Text("no root table, but the %s state has tables",
                                               st.name));
                continue;
            }
            const bool inUse = std::any_of(st.tables.begin(), st.tables.end(),
                                           [&](const FSCheckTable& t) { return t.tid == root; });
            if (!inUse)
                Problem(90, "header", Text("the root table %u is not a table of the %s state",
                                           root, st.name));
        }
    }

    // Makes one sweep in offset order to find overlaps and add up the live bytes, then compares
    // every extent with the free map.
    void CheckExtents() {
        std::sort(extents_.begin(), extents_.end(), [](const Extent& a, const Extent& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
        });
        // Overlaps: each extent against the one reaching furthest so far. Pages of several
        // states may be one and the same extent.
        const Extent* reach = nullptr;
        // The states that already use the extent in reach as a page. A second use by one of them
        // is a fault in the file; use by another state is normal sharing.
        uint16_t sharing = 0;
        uint64_t live = 0;
        uint64_t liveEnd = 0;
        for (const Extent& e : extents_) {
            const uint64_t end = e.offset + e.length;
            // The sort ensures that e does not start before reach, so one comparison is enough. An
            // extent starting exactly where reach ends does not overlap it.
            if (reach && e.offset < reach->offset + reach->length) {
                if (e.page && reach->page && e.offset == reach->offset &&
                    e.length == reach->length) {
                    // A page used by saved and again by committed passes; a second use by saved is
                    // reported.
                    if (sharing & e.states)
                        Problem(e.offset, Owners(e.states),
                                Text("%s: the page at %llu is also %s", e.what.c_str(),
                                     static_cast<unsigned long long>(e.offset),
                                     reach->what.c_str()));
                    sharing |= e.states;
                } else {
                    Problem(e.offset, e.page ? Owners(e.states) : std::string("header"),
                            Text("%s (%llu bytes at %llu) overlaps %s (%llu bytes at %llu)",
                                 e.what.c_str(), static_cast<unsigned long long>(e.length),
                                 static_cast<unsigned long long>(e.offset),
                                 reach->what.c_str(),
                                 static_cast<unsigned long long>(reach->length),
                                 static_cast<unsigned long long>(reach->offset)));
                }
            }
            // An extent lying inside a longer one does not replace it. With 0 to 4096, then 256 to
            // 512, then 1024 to 2048, the last is still compared with the first and found to
            // overlap.
            if (!reach || end > reach->offset + reach->length) {
                if (!reach || e.offset != reach->offset || e.length != reach->length)
                    sharing = e.states;
                reach = &e;
            }
            // Live bytes: the union of all extents, as far as the file reaches.
            const uint64_t liveTo = std::min(end, r_.fileSize);
            // Only the part beyond what was already counted is added. Extents 0 to 192 and 128 to
            // 320 give 192 and then 128, in all 320.
            const uint64_t liveFrom = std::max(liveEnd, e.offset);
            // An extent already covered, or lying past the end of the file, would make the
            // unsigned difference wrap; it is skipped.
            if (liveTo > liveFrom) {
                live += liveTo - liveFrom;
                liveEnd = liveTo;
            }
        }
        r_.liveBytes = live;
        for (const Extent& e : extents_) CheckOwners(e);
    }

    // The free map must give each page to the states that use it; the header, the class
    // directory and the map itself are never free.
    void CheckOwners(const Extent& e) {
        const auto& map = r_.freeMap;
        // Needs the order that ReadFreeMap has confirmed. The search finds the first entry
        // starting after the extent, and one step back gives the entry that may cover its start.
        // With entries at 0, 256 and 1024, an extent at 512 begins with the one at 256.
        auto it = std::upper_bound(map.begin(), map.end(), e.offset,
                                   [](uint64_t off, const FSFreeEntry& m) { return off < m.offset; });
        if (it != map.begin()) --it;
        for (; it != map.end() && it->offset < e.offset + e.length; ++it) {
            // The entry reached by the step back may end before the extent starts, or exactly
            // there, and then says nothing about it.
            if (uint64_t{it->offset} + it->length <= e.offset) continue;
            const std::string where = e.page ? Owners(e.states) : std::string("free map");
            if (!e.page) {
                if (it->owners == 0)
                    Problem(e.offset, "free map",
                            Text("%s lies in an extent the free map records as free (%u bytes "
                                 "at %u)", e.what.c_str(), it->length, it->offset));
                continue;
            }
            // Every state using the page must be among the owners; further owners do no harm. A
            // saved page in an entry owned by saved and committed passes, a working page there
            // does not.
            if ((it->owners & e.states) != e.states) {
                Problem(e.offset, where,
                        Text("%s lies in an extent the free map records as %s (%u bytes at %u)",
                             e.what.c_str(), Owners(it->owners).c_str(), it->length,
                             it->offset));
            } else if (it->offset == e.offset && it->length < e.length) {
                // (A longer entry is a run of extents owned alike, joined into one entry.)
                Problem(e.offset, where,
                        Text("%s takes %llu bytes, but the free map records %u bytes there",
                             e.what.c_str(), static_cast<unsigned long long>(e.length),
                             it->length));
            }
        }
    }
};

}  // namespace

// states is the mask handed on to Run, where 0 stands for every state the file holds. Failures are
// not returned separately; they are problems or notes in the report.
FSCheckReport FSCheckFile(const FSCheckSource& source, uint16_t states) {
    FSCheckReport report;
    Checker(source, report).Run(states, true);
    return report;
}

// Walks no tree, so the tables stay unlisted and no overlaps or page owners are checked. Problems
// in the header, the class directory and the free map's own entries are still reported.
FSCheckReport FSCheckHeader(const FSCheckSource& source) {
    FSCheckReport report;
    Checker(source, report).Run(0, false);
    return report;
}
