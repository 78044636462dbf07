// list_bench.cpp - the list operations and the RID lookup, each against a full walk of the same
// table measured in the same run.
//
// Every benchmark works on a 1,000,000-record table of 64-byte records (pages of up to 960
// records) in a session with a 4 MiB page budget, in files of a scratch folder made with mkdtemp
// and removed at exit. The reference file (built once, untimed) holds two such tables: one of a
// plain class and one of a class with RIDs. A benchmark that changes a table works on a fresh
// copy of that file. In each benchmark the baseline is a full walk of the table it works on
// (FSIxLockQuiet(0), then FSLockNext to the end, summing a field), timed just before the
// operation on the same open session; the counter `walks` is the operation's time divided by
// the walk's. What is timed:
//   DelListEveryOther    FSDelList selecting every other record
//   MoveListEveryOther   FSMoveList of every other record to a new table of the same class
//   CopyListHalf         FSCopyList of every other record to a new table of the same class
//   RID2RIX              one RID2RIX lookup of a RID no record carries (a full scan) in the
//                        warm table with RIDs; the lookup of the last record's RID is checked
// Each runs with the platform layer's cache of clean pages at its default cap (an eighth of
// physical memory: the table stays in memory) and at 4 MiB (cap_MiB:4: pages are read back from
// the file, by the walk as by the operation). Opening, closing and the check-outs are outside
// the timed region.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "vediz32.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRecords = 1000000;
constexpr uint32_t kRecordSize = 64;
constexpr uint32_t kPageRecords = 960;
constexpr uint32_t kBudget = 4u << 20;
constexpr uint8_t kPlain = FS_FIRST_CLASS;
constexpr uint8_t kRids = FS_FIRST_CLASS + 1;

struct Record {
    uint64_t key;
    uint64_t value;
    uint8_t payload[44];
    uint32_t rid;  // the RID in the class with RIDs; payload in the other
};
static_assert(sizeof(Record) == kRecordSize);

class Scratch {
  public:
    static const std::string& Folder() {
        static Scratch scratch;
        return scratch.folder_;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }

  private:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "vediz-list-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) folder_ = pattern;
    }
    std::string folder_;
};

const FSClassEntry kClasses[2] = {{0, 5, 8, kRecordSize, kPageRecords, 240, 1},
                                  {FSC_RIDS, 5, 8, kRecordSize, kPageRecords, 240, 1}};

FSFileParams Params() {
    FSFileParams p;
    std::memset(&p, 0, sizeof p);
    p.fileType = 0x4C42;
    p.appVersion = 0x0100;
    p.classCount = 2;
    p.classes = kClasses;
    p.memBudget = kBudget;
    const std::string prefix = Scratch::Folder() + "/work-";
    if (VMMakeSpec(prefix.c_str(), &p.workSpec) != VME_OK) std::abort();
    return p;
}

bool Ok(benchmark::State& state, FSStatus st, const char* what) {
    if (st == FSE_OK) return true;
    char text[160] = {};
    FSErrorStr(st, text, sizeof text);
    char line[256];
    std::snprintf(line, sizeof line, "%s: 0x%04X %s", what, st, text);
    state.SkipWithError(line);
    return false;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Fills every record of the lock's table in place: key = RIX, value = 7 RIX + 1.
FSStatus FillKeys(FSLock* lock) {
    uint64_t i = 0;
    for (auto* r = static_cast<Record*>(FSIxLockQuiet(lock, 0)); r;
         r = static_cast<Record*>(FSLockNext(lock)), ++i) {
        r->key = i;
        r->value = i * 7 + 1;
        std::memset(r->payload, static_cast<int>(i & 0xFF), sizeof r->payload);
        FSDirtyRec(lock);
    }
    return FSError(lock);
}

// The TIDs of the reference file's plain table and its table with RIDs.
uint16_t gTables[2] = {0xFFFF, 0xFFFF};

// The saved reference file: a table of the plain class and one of the class with RIDs (their
// TIDs in gTables), each of kRecords records. Built on first use; empty when it could not be
// built.
const std::string& ReferenceFile(FSStatus* failure) {
    static FSStatus status = FSE_OK;
    static const std::string path = [] {
        const FSFileParams p = Params();
        FSSession* s = nullptr;
        status = FSCreate(&p, &s);
        uint16_t* tids = gTables;
        for (int t = 0; t < 2 && status == FSE_OK; ++t) {
            status = FSMakeTable(s, t == 0 ? kPlain : kRids, &tids[t]);
            FSLock* l = nullptr;
            if (status == FSE_OK) status = FSCheckOut(s, tids[t], 1, &l);
            for (uint32_t n = 0; n < kRecords && status == FSE_OK; n += kPageRecords)
                status = FSIAddLock(l, FS_END_POS, std::min(kPageRecords, kRecords - n), 0, nullptr);
            if (status == FSE_OK) status = FillKeys(l);
            if (l) FSCheckIn(l);
        }
        if (status == FSE_OK) status = FSISaveCommit(s, FS_SAVE, 0);
        std::string made;
        if (status == FSE_OK) made = VMSpecPath(FSFileSpec(s));
        if (s) FSFileClose(s, status == FSE_OK ? FS_CLOSE_KEEP : FS_CLOSE_REVERT);
        return made;
    }();
    *failure = status;
    return path;
}

// An open copy of the reference file with one of its tables (0: plain, 1: with RIDs) checked
// out for writing.
struct Open {
    FSSession* s = nullptr;
    FSLock* lock = nullptr;
    std::string path;

    FSStatus Start(benchmark::State& state, int table) {
        FSStatus st = FSE_OK;
        const std::string& from = ReferenceFile(&st);
        if (st != FSE_OK) return st;
        static int serial = 0;
        path = Scratch::Folder() + "/copy-" + std::to_string(++serial) + ".vdz";
        std::error_code ec;
        fs::copy_file(from, path, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            state.SkipWithError("copying the reference file");
            return FSE_FAIL;
        }
        const FSFileParams p = Params();
        VMFileSpec spec;
        if (VMMakeSpec(path.c_str(), &spec) != VME_OK) return FSE_BADARG;
        uint16_t root = 0;
        st = FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &p, &s, &root);
        if (st == FSE_OK) st = FSCheckOut(s, gTables[table], 1, &lock);
        return st;
    }
    ~Open() {
        if (lock) FSCheckIn(lock);
        if (s) FSFileClose(s, FS_CLOSE_REVERT);
        std::error_code ignored;
        if (!path.empty()) fs::remove(path, ignored);
    }
};

// The baseline: one full walk of the lock's table; its time in seconds, or -1 when the walk saw
// the wrong number of records.
double Walk(FSLock* lock, uint32_t records) {
    const auto t = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    uint32_t seen = 0;
    for (auto* r = static_cast<const Record*>(FSIxLockQuiet(lock, 0)); r;
         r = static_cast<const Record*>(FSLockNext(lock))) {
        sum += r->value;
        ++seen;
    }
    benchmark::DoNotOptimize(sum);
    return seen == records ? Seconds(t) : -1;
}

uint32_t OddKeys(void* record) {
    uint64_t key = 0;
    std::memcpy(&key, record, sizeof key);
    return static_cast<uint32_t>(key & 1);
}

// Sets the clean-page cache cap from the benchmark's argument (MiB, 0 = the default) and puts
// the previous one back when it goes.
class CacheCap {
  public:
    explicit CacheCap(int64_t mib) : previous_(VMSetDiscardCap(static_cast<uint64_t>(mib) << 20)) {}
    ~CacheCap() { VMSetDiscardCap(previous_); }

  private:
    uint64_t previous_;
};

void Report(benchmark::State& state, double walk, double op) {
    state.counters["walk_ms"] = walk * 1e3;
    state.counters["op_ms"] = op * 1e3;
    state.counters["walks"] = walk > 0 ? op / walk : 0;
}

// A list operation on the plain table of a fresh copy: op, then a check of the table sizes.
template <typename Op>
void ListBenchmark(benchmark::State& state, bool toNewTable, Op op, uint32_t srcAfter,
                   uint32_t dstAfter) {
    CacheCap cap(state.range(0));
    for (auto _ : state) {
        Open o;
        if (!Ok(state, o.Start(state, 0), "open")) break;
        FSLock* dst = nullptr;
        if (toNewTable) {
            uint16_t tid = 0;
            if (!Ok(state, FSMakeTable(o.s, kPlain, &tid), "make table")) break;
            if (!Ok(state, FSCheckOut(o.s, tid, 1, &dst), "check out")) break;
        }
        const double walk = Walk(o.lock, kRecords);
        if (walk < 0) {
            state.SkipWithError("the walk saw the wrong number of records");
            break;
        }
        const auto t = std::chrono::steady_clock::now();
        const FSStatus st = op(o.lock, dst);
        const double took = Seconds(t);
        state.SetIterationTime(took);
        if (!Ok(state, st, "list operation")) break;
        if (FSTableSize(o.lock) != srcAfter || (dst && FSTableSize(dst) != dstAfter)) {
            state.SkipWithError("the tables hold the wrong number of records");
            break;
        }
        Report(state, walk, took);
        if (dst) FSCheckIn(dst);
    }
    state.SetItemsProcessed(int64_t{state.iterations()} * kRecords);
}

void BM_DelListEveryOther(benchmark::State& state) {
    ListBenchmark(
        state, false, [](FSLock* src, FSLock*) { return FSDelList(src, OddKeys, 0); },
        kRecords / 2, 0);
}
BENCHMARK(BM_DelListEveryOther)->ArgName("cap_MiB")->Arg(0)->Arg(4)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MoveListEveryOther(benchmark::State& state) {
    ListBenchmark(
        state, true,
        [](FSLock* src, FSLock* dst) { return FSMoveList(src, OddKeys, dst, FS_LAST_RIX, 0); },
        kRecords / 2, kRecords / 2);
}
BENCHMARK(BM_MoveListEveryOther)->ArgName("cap_MiB")->Arg(0)->Arg(4)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CopyListHalf(benchmark::State& state) {
    ListBenchmark(
        state, true,
        [](FSLock* src, FSLock* dst) { return FSCopyList(src, OddKeys, dst, FS_LAST_RIX, 0); },
        kRecords, kRecords / 2);
}
BENCHMARK(BM_CopyListHalf)->ArgName("cap_MiB")->Arg(0)->Arg(4)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A RID that no record carries: the lookup scans the whole table. The table is warm: the walk
// that is the baseline read it just before.
void BM_RID2RIX(benchmark::State& state) {
    CacheCap cap(state.range(0));
    Open o;
    if (!Ok(state, o.Start(state, 1), "open")) return;
    const double walk = Walk(o.lock, kRecords);
    if (walk < 0) {
        state.SkipWithError("the walk saw the wrong number of records");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        const uint32_t rix = RID2RIX(o.lock, 0xFFFFFFF0u);
        const double took = Seconds(t);
        state.SetIterationTime(took);
        total += took;
        if (rix != FS_RID_NONE || FSError(o.lock) != FSE_NORID) {
            state.SkipWithError("RID2RIX found a RID that is not there");
            break;
        }
    }
    // The last record's RID, found at the end of the same scan.
    const uint32_t last = RIX2RID(o.lock, kRecords - 1);
    if (RID2RIX(o.lock, last) != kRecords - 1) state.SkipWithError("RID2RIX missed the last RID");
    Report(state, walk, state.iterations() ? total / static_cast<double>(state.iterations()) : 0);
}
BENCHMARK(BM_RID2RIX)->ArgName("cap_MiB")->Arg(0)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (Scratch::Folder().empty()) {
        std::fprintf(stderr, "vediz_list_bench: no scratch folder\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
