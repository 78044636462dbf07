// check.h - the integrity checker: reads a document file and reports every problem it finds.
//
// The checker reads the file through an FSCheckSource and never changes it. Nothing it reads is
// trusted: every offset, count and class is tested against the file and the class directory
// before it is followed, and every walk is bounded by the file's size, so any input gives a
// report, never a crash. It reads the stored records directly (base/records.h); it does not
// open a session, so it also reads files that the library refuses to open, such as those whose
// last session ended without close.
//
// What it checks, for every state it is asked for (by default every state the file holds):
//  1. The header: signature, format version, granules, largest page, the class directory and
//     the free map inside the file's used end, which lies inside the file.
//  2. The class directory: the library's four classes as every file has them.
//  3. Every page reachable from the state's root lies inside the file's used end, on a granule
//     boundary, is no larger than the largest page, and has the class its reference names;
//     references in the file are never marked resident.
//  4. No two pages overlap each other or the header, the class directory or the free map, and
//     no state names one page twice (states may share a page).
//  5. Tables: a class the directory defines, the index flag agrees with the root page, an index
//     page names data pages of the table's class, the root table is in use.
//  6. RIDs are unique within their class in one state and below the class's counter.
//  7. The free map: its entries are sorted, disjoint, inside the file's used end, with known
//     owners; no page of a state lies in an extent the map does not give to that state (a free
//     one included), and an extent recorded at a page has the page's size.
//
// A stored header's working root is meaningful only when it was written as a plain reference
// (a session writes it as it holds it in memory): the working state is checked when it is, and
// is noted as not stored otherwise.
#ifndef VEDIZ32_CHECK_CHECK_H
#define VEDIZ32_CHECK_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/records.h"

// Where the checker reads from.
class FSCheckSource {
public:
    virtual ~FSCheckSource() = default;
    // The number of bytes the file holds.
    virtual uint64_t Size() const = 0;
    // Reads n bytes at offset into out; false when they are not all there or the read fails.
    virtual bool Read(uint64_t offset, void* out, size_t n) const = 0;
};

// A file read through its own read-only descriptor.
class FSFileSource : public FSCheckSource {
public:
    FSFileSource() = default;
    ~FSFileSource() override;
    FSFileSource(const FSFileSource&) = delete;
    FSFileSource& operator=(const FSFileSource&) = delete;
    // Opens path for reading; gives 0 or the errno of the failure.
    int Open(const std::string& path);
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, void* out, size_t n) const override;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Bytes in memory; the caller keeps them alive.
class FSMemorySource : public FSCheckSource {
public:
    FSMemorySource(const void* data, size_t size)
        : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, void* out, size_t n) const override;

private:
    const uint8_t* data_;
    size_t size_;
};

struct FSCheckProblem {
    uint64_t offset;    // file offset of the bytes concerned
    std::string where;  // "header", "class directory", "free map" or a state's name
    std::string what;
};

struct FSCheckTable {
    uint16_t tid = 0;
    uint8_t cls = 0;
    bool indexed = false;
    uint64_t records = 0;
    uint32_t dataPages = 0;
    uint64_t bytes = 0;  // stored bytes of its pages, index page included
};

struct FSCheckState {
    const char* name = "";
    uint16_t bit = 0;
    bool present = false;  // the header's states word names it
    bool checked = false;  // its tree was walked (or is the same as one that was)
    std::string note;      // why it was not checked, or which state it shares its tree with
    FSPageRef root{};
    uint32_t slots = 0;    // table slots of its master table, free ones included
    std::vector<FSCheckTable> tables;  // the tables in use, by TID
};

struct FSCheckReport {
    uint64_t fileSize = 0;
    bool headerRead = false;  // a native header of format major 2 was read
    FSSession header{};       // the stored header image; the run-time tail is zero
    std::vector<FSClassEntry> classes;
    std::vector<FSFreeEntry> freeMap;
    FSCheckState states[3];   // saved, committed, working
    uint64_t liveBytes = 0;   // bytes of the file that the checked states use, header included
    std::vector<FSCheckProblem> problems;  // at most FS_CHECK_MAX_PROBLEMS
    uint64_t moreProblems = 0;             // problems found beyond those kept
};

// Most problems a report keeps; further ones are only counted.
inline constexpr size_t FS_CHECK_MAX_PROBLEMS = 10000;

// Reads the header, the class directory and the free map and checks them, without walking
// any state: what a caller needs to know the file's classes and record sizes.
FSCheckReport FSCheckHeader(const FSCheckSource& source);

// Checks the file. states: the ST_ bits of the states to check; 0 checks every state the file
// holds. A state asked for that the file does not hold is left unchecked with a note.
FSCheckReport FSCheckFile(const FSCheckSource& source, uint16_t states = 0);

#endif  // VEDIZ32_CHECK_CHECK_H
