// close_bench.cpp - open plus close of a damaged document against the same document undamaged.
//
// A document with enough tables that its table directory is spread over an index of pages is
// built once, saved and closed, untimed. Its damaged twin differs in one thing: the root index
// of the directory claims kClaimed references (its real ones, then empty ones), moved to the end
// of the file so that every one of them can be read. Nothing is checked out, so a close has no
// page to look at; a close that walks the directory attaches a page per reference, and past the
// page table's last slot every attach searches the table for an idle page.
//
// What is timed, per iteration: FSFileOpen (saved state, in place) and FSFileClose (keep) of the
// intact file, then of the damaged one. Counters:
//   intact_us, damaged_us   the mean of each
//   ratio                   damaged_us / intact_us, the figure that matters (about 1 when a
//                           close costs the same whatever the directory claims)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vediz32.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kTables = 300;     // the directory's descriptors span several pages
constexpr uint16_t kClaimed = 5440;   // references the damaged root index claims
constexpr size_t kRootRef = 44;       // the saved root's reference in the header
constexpr size_t kFileEnd = 22;       // the header's end of the file
constexpr uint8_t kIndexClass = 1;
constexpr size_t kRefBytes = 10;

using Bytes = std::vector<uint8_t>;

uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
void Write(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct Files {
    std::string dir;
    std::string intact;
    std::string damaged;
    FSClassEntry cls{};
    FSFileParams params{};

    Files() {
        char pattern[] = "/tmp/vediz-close-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        intact = dir + "/intact.doc";
        damaged = dir + "/damaged.doc";
        cls.recordSize = 16;
        cls.pageCapacity = 64;
        params.fileType = 1;
        params.appVersion = 0x0100;
        params.classCount = 1;
        params.classes = &cls;
        if (VMMakeSpec((dir + "/work-").c_str(), &params.workSpec) != 0) std::abort();

        FSSession* s = nullptr;
        if (FSCreate(&params, &s) != FSE_OK) std::abort();
        for (uint16_t i = 0; i < kTables; ++i) {
            uint16_t tid = 0;
            if (FSMakeTable(s, FS_FIRST_CLASS, &tid) != FSE_OK) std::abort();
        }
        VMFileSpec spec;
        if (VMMakeSpec(intact.c_str(), &spec) != 0 || FSSaveAs(s, &spec) != FSE_OK) std::abort();
        FSFileClose(s, FS_CLOSE_KEEP);

        Bytes file = Read(intact);
        if (file[kRootRef + 1] != kIndexClass) std::abort();  // the directory must be indexed
        const uint16_t refs = Get16(file, kRootRef + 2);
        const uint32_t at = Get32(file, kRootRef + 4);
        Bytes moved(file.begin() + at, file.begin() + at + refs * kRefBytes);
        moved.resize(size_t{kClaimed} * kRefBytes, 0);  // empty references behind the real ones
        file.resize((file.size() + 63) / 64 * 64, 0);
        const auto where = static_cast<uint32_t>(file.size());
        file.insert(file.end(), moved.begin(), moved.end());
        file.resize((file.size() + 63) / 64 * 64, 0);
        Put16(file, kRootRef + 2, kClaimed);
        Put32(file, kRootRef + 4, where);
        Put32(file, kFileEnd, static_cast<uint32_t>(file.size()));
        Write(damaged, file);
    }
    ~Files() { fs::remove_all(dir); }

    // Opens path and closes it again; the time it took, in microseconds.
    double OpenClose(const std::string& path) {
        VMFileSpec spec;
        if (VMMakeSpec(path.c_str(), &spec) != 0) std::abort();
        const auto start = std::chrono::steady_clock::now();
        FSSession* s = nullptr;
        if (FSFileOpen(&spec, FS_OPEN_SAVED, FS_IN_PLACE, &params, &s, nullptr) != FSE_OK)
            std::abort();
        FSFileClose(s, FS_CLOSE_KEEP);
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count();
    }
};

void OpenCloseDamagedOverIntact(benchmark::State& state) {
    Files files;
    double intact = 0;
    double damaged = 0;
    for (auto _ : state) {
        intact += files.OpenClose(files.intact);
        damaged += files.OpenClose(files.damaged);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["intact_us"] = intact / n;
    state.counters["damaged_us"] = damaged / n;
    state.counters["ratio"] = damaged / intact;
}
BENCHMARK(OpenCloseDamagedOverIntact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
