// records_bench.cpp - speed and memory of the record operations, seen from a caller.
//
// Every benchmark works on 64-byte records of one caller class (pages of up to 960 records,
// 61440 bytes) in a session with a 4 MiB page budget, in files of a scratch folder made with
// mkdtemp and removed at exit. What is timed:
//   Append/<batch>     1,000,000 records appended with FSIAddPtr at the end in batches, then a
//                      save (the save alone is the save_s counter)
//   AppendOne          the same, one FSIAddLock, write, FSDirtyRec, FSUnlock per record
//   Walk               FSIxLockQuiet(0), then FSLockNext to the end, summing a field
//   RandomRead         1,000,000 FSIxLock at uniform random positions (fixed seed)
//   RandomInsert       10,000 one-record FSIAddLock at random positions (write, FSUnlock)
//   RandomDelete       10,000 one-record deletions with FSIRecOps at random positions
//   UpdateRounds       100 rounds of 100 in-place updates, each round followed by a save
//   Memcpy, VectorAppend   the same 64,000,000 bytes copied plainly and pushed into a vector
// The 1,000,000-record file that Walk to UpdateRounds start from is built once, untimed; the
// benchmarks that change it work on a fresh copy. Opening and closing are outside the timed
// region. A save is refused while a table is checked out, so every save checks the table in
// and out again around FSISaveCommit, inside the timed region.
//
// Counters: peak_rss_MiB is the process's resident high-water mark over the benchmark (reset
// through /proc/self/clear_refs just before its setup, read from VmHWM after it), base_rss_MiB
// the resident set at that reset, file_MiB the size of the file at the end. The variants
// ".../cap_MiB:4" also limit the platform layer's cache of clean pages to 4 MiB, which by
// default may hold an eighth of physical memory; with it the resident set stays near the
// budget.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vediz32.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRecords = 1000000;
constexpr uint32_t kRecordSize = 64;
constexpr uint32_t kPageRecords = 960;
constexpr uint32_t kBudget = 4u << 20;
constexpr uint32_t kRandomReads = 1000000;
constexpr uint32_t kRandomOps = 10000;
constexpr uint32_t kRounds = 100;
constexpr uint32_t kUpdatesPerRound = 100;
constexpr uint64_t kSeed = 20240601;

struct Record {
    uint64_t key;
    uint64_t value;
    uint8_t payload[48];
};
static_assert(sizeof(Record) == kRecordSize);

Record MakeRecord(uint64_t i) {
    Record r{};
    r.key = i;
    r.value = i * 7 + 1;
    std::memset(r.payload, static_cast<int>(i & 0xFF), sizeof r.payload);
    return r;
}

// ---- The scratch folder --------------------------------------------------------------------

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
        std::string pattern = (fs::temp_directory_path() / "vediz-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) folder_ = pattern;
    }
    std::string folder_;
};

// ---- Memory probes -------------------------------------------------------------------------

// A "Vm...:" line of /proc/self/status in KiB, or 0.
uint64_t StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::stoull(line.substr(n));
    return 0;
}

// The resident high-water mark from Start to Report. Start hands freed heap memory back first,
// so that what earlier benchmarks left behind does not hide this one's peak.
class PeakRss {
  public:
    void Start() {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        base_ = StatusKiB("VmRSS:");
    }
    void Report(benchmark::State& state) const {
        state.counters["peak_rss_MiB"] = static_cast<double>(StatusKiB("VmHWM:")) / 1024.0;
        state.counters["base_rss_MiB"] = static_cast<double>(base_) / 1024.0;
    }

  private:
    uint64_t base_ = 0;
};

void ReportFile(benchmark::State& state, const std::string& path) {
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    state.counters["file_MiB"] = ec ? 0.0 : static_cast<double>(bytes) / (1024.0 * 1024.0);
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- Sessions ------------------------------------------------------------------------------

const FSClassEntry kClass = {0, 5, 8, kRecordSize, kPageRecords, 240, 1};

FSFileParams Params() {
    FSFileParams p;
    std::memset(&p, 0, sizeof p);
    p.fileType = 0x4245;
    p.appVersion = 0x0100;
    p.classCount = 1;
    p.classes = &kClass;
    p.memBudget = kBudget;
    const std::string prefix = Scratch::Folder() + "/work-";
    if (VMMakeSpec(prefix.c_str(), &p.workSpec) != VME_OK) std::abort();
    return p;
}

std::string StatusText(FSStatus st, const char* what) {
    char text[160] = {};
    FSErrorStr(static_cast<int16_t>(st), text, sizeof text);
    char line[256];
    std::snprintf(line, sizeof line, "%s: 0x%04X %s", what, st, text);
    return line;
}

// A failed call ends the benchmark with its status as the error.
bool Ok(benchmark::State& state, FSStatus st, const char* what) {
    if (st == FSE_OK) return true;
    state.SkipWithError(StatusText(st, what).c_str());
    return false;
}

// The path of a session's file, as a closed spec names it.
std::string SessionPath(FSSession* s) {
    const VMFileSpec* spec = FSFileSpec(s);
    const char* path = spec ? VMSpecPath(spec) : nullptr;
    return path ? path : "";
}

// An open session with one table checked out.
struct Open {
    FSSession* session = nullptr;
    FSLock* lock = nullptr;
    uint16_t table = 0xFFFF;
    int32_t mode = 1;  // the check-out mode

    // Saves the session. A save refuses to run while a table is checked out (the check-out
    // pins its descriptor's page), so the table is checked in for it and out again after.
    FSStatus Save() {
        if (lock) FSCheckIn(lock);
        lock = nullptr;
        FSStatus st = FSISaveCommit(session, 1, 0);
        const FSStatus out = FSCheckOut(session, table, mode, &lock);
        return st != FSE_OK ? st : out;
    }

    void Close(uint32_t keep) {
        if (lock) FSCheckIn(lock);
        if (session) FSFileClose(session, keep);
        lock = nullptr;
        session = nullptr;
    }
};

FSStatus OpenFile(const std::string& path, int32_t mode, Open* out) {
    const FSFileParams p = Params();
    VMFileSpec spec;
    if (VMMakeSpec(path.c_str(), &spec) != VME_OK) return FSE_BADARG;
    FSStatus st = FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &p, &out->session, &out->table);
    out->mode = mode;
    if (st == FSE_OK) st = FSCheckOut(out->session, out->table, mode, &out->lock);
    return st;
}

FSStatus CreateFile(Open* out) {
    const FSFileParams p = Params();
    FSStatus st = FSCreate(&p, &out->session);
    if (st == FSE_OK) st = FSMakeTable(out->session, FS_FIRST_CLASS, &out->table);
    if (st == FSE_OK) st = FSCheckOut(out->session, out->table, 1, &out->lock);
    return st;
}

// Appends records [from, to) with FSIAddPtr in batches of up to `batch`.
FSStatus AppendBatches(FSLock* lock, uint32_t from, uint32_t to, uint32_t batch,
                       std::vector<Record>* buffer) {
    buffer->resize(batch);
    for (uint32_t i = from; i < to;) {
        const uint32_t n = to - i < batch ? to - i : batch;
        for (uint32_t k = 0; k < n; ++k) (*buffer)[k] = MakeRecord(i + k);
        const FSStatus st = FSIAddPtr(lock, FS_END_POS, n, 0, buffer->data());
        if (st != FSE_OK) return st;
        i += n;
    }
    return FSE_OK;
}

// The saved 1,000,000-record file the reading and changing benchmarks start from; built on first
// use. Empty when it could not be built (the status is in *failure).
const std::string& ReferenceFile(FSStatus* failure) {
    static FSStatus status = FSE_OK;
    static const std::string path = [] {
        Open o;
        std::vector<Record> buffer;
        status = CreateFile(&o);
        if (status == FSE_OK) status = AppendBatches(o.lock, 0, kRecords, kPageRecords, &buffer);
        if (status == FSE_OK) status = o.Save();
        std::string made = status == FSE_OK ? SessionPath(o.session) : "";
        o.Close(status == FSE_OK ? 1 : 0);
        return made;
    }();
    *failure = status;
    return path;
}

// A fresh copy of the reference file for a benchmark that changes it.
std::string CopyOfReference(benchmark::State& state) {
    FSStatus st = FSE_OK;
    const std::string& from = ReferenceFile(&st);
    if (!Ok(state, st, "building the reference file")) return "";
    static int serial = 0;
    const std::string to = Scratch::Folder() + "/copy-" + std::to_string(++serial) + ".vdz";
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        state.SkipWithError(("copying the reference file: " + ec.message()).c_str());
        return "";
    }
    return to;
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

// ---- 1: appending and saving ---------------------------------------------------------------

// A new file filled with kRecords records by fill (timed with the save after it), then closed,
// measured and removed outside the timing.
template <typename Fill>
void AppendAndSave(benchmark::State& state, int64_t capMiB, Fill fill) {
    CacheCap cap(capMiB);
    PeakRss rss;
    std::string path;
    double save = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rss.Start();
        Open o;
        const FSStatus made = CreateFile(&o);
        state.ResumeTiming();
        if (!Ok(state, made, "create")) break;
        if (!fill(o)) break;
        const auto t = std::chrono::steady_clock::now();
        if (!Ok(state, o.Save(), "save")) break;
        save = Seconds(t);
        state.PauseTiming();
        rss.Report(state);
        path = SessionPath(o.session);
        o.Close(1);
        ReportFile(state, path);
        fs::remove(path);
        state.ResumeTiming();
    }
    state.counters["save_s"] = save;
    state.SetItemsProcessed(int64_t{state.iterations()} * kRecords);
    state.SetBytesProcessed(int64_t{state.iterations()} * kRecords * kRecordSize);
}

void BM_Append(benchmark::State& state) {
    const auto batch = static_cast<uint32_t>(state.range(0));
    std::vector<Record> buffer;
    AppendAndSave(state, state.range(1), [&](Open& o) {
        return Ok(state, AppendBatches(o.lock, 0, kRecords, batch, &buffer), "append");
    });
}
BENCHMARK(BM_Append)
    ->ArgNames({"batch", "cap_MiB"})
    ->Args({kPageRecords, 0})
    ->Args({kRecords, 0})
    ->Args({kPageRecords, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_AppendOne(benchmark::State& state) {
    AppendAndSave(state, state.range(0), [&](Open& o) {
        for (uint32_t i = 0; i < kRecords; ++i) {
            void* p = nullptr;
            if (!Ok(state, FSIAddLock(o.lock, FS_END_POS, 1, 0, &p), "add")) return false;
            *static_cast<Record*>(p) = MakeRecord(i);
            FSDirtyRec(o.lock);
            FSUnlock(o.lock);
        }
        return true;
    });
}
BENCHMARK(BM_AppendOne)
    ->ArgName("cap_MiB")
    ->Arg(0)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- 2 and 3: reading ----------------------------------------------------------------------

void BM_Walk(benchmark::State& state) {
    FSStatus st = FSE_OK;
    const std::string& file = ReferenceFile(&st);
    if (!Ok(state, st, "building the reference file")) return;
    CacheCap cap(state.range(0));
    PeakRss rss;
    rss.Start();
    Open o;
    if (!Ok(state, OpenFile(file, 0, &o), "open")) {
        o.Close(1);
        return;
    }
    uint64_t seen = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        seen = 0;
        for (auto* r = static_cast<const Record*>(FSIxLockQuiet(o.lock, 0)); r;
             r = static_cast<const Record*>(FSLockNext(o.lock))) {
            sum += r->value;
            ++seen;
        }
        benchmark::DoNotOptimize(sum);
        if (seen != kRecords || sum != uint64_t{kRecords} * (kRecords - 1) / 2 * 7 + kRecords) {
            state.SkipWithError(("walk saw " + std::to_string(seen) + " records").c_str());
            break;
        }
    }
    rss.Report(state);
    o.Close(1);
    ReportFile(state, file);
    state.SetItemsProcessed(int64_t{state.iterations()} * kRecords);
    state.SetBytesProcessed(int64_t{state.iterations()} * kRecords * kRecordSize);
}
BENCHMARK(BM_Walk)->ArgName("cap_MiB")->Arg(0)->Arg(4)->Iterations(3)->Unit(
    benchmark::kMillisecond);

void BM_RandomRead(benchmark::State& state) {
    FSStatus st = FSE_OK;
    const std::string& file = ReferenceFile(&st);
    if (!Ok(state, st, "building the reference file")) return;
    const auto reads = static_cast<uint32_t>(state.range(1));
    CacheCap cap(state.range(0));
    PeakRss rss;
    rss.Start();
    Open o;
    if (!Ok(state, OpenFile(file, 0, &o), "open")) {
        o.Close(1);
        return;
    }
    for (auto _ : state) {
        std::mt19937_64 rng(kSeed);
        std::uniform_int_distribution<uint32_t> at(0, kRecords - 1);
        uint64_t sum = 0;
        for (uint32_t i = 0; i < reads; ++i) {
            const uint32_t rix = at(rng);
            void* p = nullptr;
            if (!Ok(state, FSIxLock(o.lock, rix, &p, nullptr), "read")) break;
            const auto* r = static_cast<const Record*>(p);
            if (r->key != rix) {
                state.SkipWithError(("record " + std::to_string(rix) + " is wrong").c_str());
                break;
            }
            sum += r->value;
        }
        FSUnlock(o.lock);
        benchmark::DoNotOptimize(sum);
    }
    rss.Report(state);
    o.Close(1);
    ReportFile(state, file);
    state.SetItemsProcessed(int64_t{state.iterations()} * reads);
    state.SetBytesProcessed(int64_t{state.iterations()} * reads * kRecordSize);
}
BENCHMARK(BM_RandomRead)
    ->ArgNames({"cap_MiB", "reads"})
    ->Args({0, kRandomReads})
    ->Args({4, kRandomReads / 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- 4: inserting and deleting at random positions -----------------------------------------

// One record at a time at random positions of a copy of the reference table: inserted (write,
// FSDirtyRec, FSUnlock) when insert, else deleted; then a save, outside the timing.
void RandomOneRecord(benchmark::State& state, bool insert) {
    const std::string file = CopyOfReference(state);
    if (file.empty()) return;
    CacheCap cap(state.range(0));
    PeakRss rss;
    rss.Start();
    Open o;
    if (!Ok(state, OpenFile(file, 1, &o), "open")) {
        o.Close(1);
        return;
    }
    for (auto _ : state) {
        std::mt19937_64 rng(kSeed);
        for (uint32_t i = 0; i < kRandomOps; ++i) {
            const uint32_t count = FSTableSize(o.lock);
            if (insert) {
                const auto pos = std::uniform_int_distribution<uint32_t>(0, count)(rng);
                void* p = nullptr;
                if (!Ok(state, FSIAddLock(o.lock, static_cast<int32_t>(pos), 1, 0, &p), "insert"))
                    break;
                *static_cast<Record*>(p) = MakeRecord(kRecords + i);
                FSDirtyRec(o.lock);
                FSUnlock(o.lock);
            } else {
                const auto rix = std::uniform_int_distribution<uint32_t>(0, count - 1)(rng);
                if (!Ok(state, FSIRecOps(o.lock, FS_OP_DELETE, rix, 1, nullptr, 0), "delete"))
                    break;
            }
        }
    }
    const int64_t changed = int64_t{kRandomOps} * state.iterations();
    const uint32_t count = FSTableSize(o.lock);
    if (count != kRecords + (insert ? changed : -changed))
        state.SkipWithError(("the table holds " + std::to_string(count)).c_str());
    const auto t = std::chrono::steady_clock::now();
    Ok(state, o.Save(), "save");
    state.counters["save_s"] = Seconds(t);
    rss.Report(state);
    o.Close(1);
    ReportFile(state, file);
    fs::remove(file);
    state.SetItemsProcessed(changed);
}

void BM_RandomInsert(benchmark::State& state) { RandomOneRecord(state, true); }
BENCHMARK(BM_RandomInsert)
    ->ArgName("cap_MiB")
    ->Arg(0)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_RandomDelete(benchmark::State& state) { RandomOneRecord(state, false); }
BENCHMARK(BM_RandomDelete)
    ->ArgName("cap_MiB")
    ->Arg(0)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- 5: updating in place, saving after every round ----------------------------------------

void BM_UpdateRounds(benchmark::State& state) {
    const std::string file = CopyOfReference(state);
    if (file.empty()) return;
    CacheCap cap(state.range(0));
    PeakRss rss;
    rss.Start();
    Open o;
    if (!Ok(state, OpenFile(file, 1, &o), "open")) {
        o.Close(1);
        return;
    }
    double saving = 0;
    for (auto _ : state) {
        std::mt19937_64 rng(kSeed);
        std::uniform_int_distribution<uint32_t> at(0, kRecords - 1);
        bool ok = true;
        for (uint32_t round = 0; round < kRounds && ok; ++round) {
            for (uint32_t i = 0; i < kUpdatesPerRound && ok; ++i) {
                const uint32_t rix = at(rng);
                void* p = nullptr;
                ok = Ok(state, FSIxLock(o.lock, rix, &p, nullptr), "lock");
                if (!ok) break;
                static_cast<Record*>(p)->value += 1;
                FSDirtyRec(o.lock);
                FSUnlock(o.lock);
            }
            if (!ok) break;
            const auto t = std::chrono::steady_clock::now();
            ok = Ok(state, o.Save(), "save");
            saving += Seconds(t);
        }
        if (!ok) break;
    }
    state.counters["save_s"] = saving;
    rss.Report(state);
    o.Close(1);
    ReportFile(state, file);
    fs::remove(file);
    state.SetItemsProcessed(int64_t{state.iterations()} * kRounds * kUpdatesPerRound);
}
BENCHMARK(BM_UpdateRounds)
    ->ArgName("cap_MiB")
    ->Arg(0)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- 7: baselines --------------------------------------------------------------------------

void BM_Memcpy(benchmark::State& state) {
    PeakRss rss;
    rss.Start();
    std::vector<Record> from(kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) from[i] = MakeRecord(i);
    std::vector<Record> to(kRecords);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), sizeof(Record) * kRecords);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    rss.Report(state);
    state.SetItemsProcessed(int64_t{state.iterations()} * kRecords);
    state.SetBytesProcessed(int64_t{state.iterations()} * kRecords * kRecordSize);
}
BENCHMARK(BM_Memcpy)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_VectorAppend(benchmark::State& state) {
    PeakRss rss;
    rss.Start();
    for (auto _ : state) {
        std::vector<Record> v;
        for (uint32_t i = 0; i < kRecords; ++i) v.push_back(MakeRecord(i));
        benchmark::DoNotOptimize(v.data());
        benchmark::ClobberMemory();
    }
    rss.Report(state);
    state.SetItemsProcessed(int64_t{state.iterations()} * kRecords);
    state.SetBytesProcessed(int64_t{state.iterations()} * kRecords * kRecordSize);
}
BENCHMARK(BM_VectorAppend)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (Scratch::Folder().empty()) {
        std::fprintf(stderr, "vediz_bench: no scratch folder\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
