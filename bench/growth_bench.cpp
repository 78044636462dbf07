// growth_bench.cpp - what each record operation costs as a table grows from 10,000 to 1,000,000
// records, against a std::vector of the same records measured in the same run.
//
// Records of 64 bytes in one caller class (up to 960 to a page), a session with a 4 MiB page
// budget, files in a scratch folder removed at exit. For a table of N records (the benchmark's
// argument):
//   Append     N records appended with FSIAddPtr at the end, one page's worth per call, then a save
//   Walk       FSIxLockQuiet(0), then FSLockNext to the end, reading a field of each record
//   Read       100,000 FSIxLock at uniform random positions (fixed seed)
//   Insert     1,000 one-record FSIAddLock at random positions (write, FSDirtyRec, FSUnlock)
//   Delete     1,000 one-record deletions with FSIRecOps at random positions
// and the same five on a std::vector<Record> (push_back, a loop, operator[], insert, erase). The
// tables the later four start from are built once per size, untimed; Insert and Delete change a
// copy. The time per item (ns) is what bench/plot_growth.py draws.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vediz32.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRecordSize = 64;
constexpr uint32_t kPageRecords = 960;
constexpr uint32_t kBudget = 4u << 20;
constexpr uint32_t kReads = 100000;
constexpr uint32_t kChanges = 1000;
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

const std::string& Folder() {
    static struct Scratch {
        std::string path;
        Scratch() {
            std::string pattern = (fs::temp_directory_path() / "vediz-growth-XXXXXX").string();
            if (mkdtemp(pattern.data())) path = pattern;
        }
        ~Scratch() {
            std::error_code ignored;
            if (!path.empty()) fs::remove_all(path, ignored);
        }
    } scratch;
    return scratch.path;
}

const FSClassEntry kClass = {0, 5, 8, kRecordSize, kPageRecords, 240, 1};

FSFileParams Params() {
    FSFileParams p;
    std::memset(&p, 0, sizeof p);
    p.fileType = 0x4247;
    p.appVersion = 0x0100;
    p.classCount = 1;
    p.classes = &kClass;
    p.memBudget = kBudget;
    const std::string prefix = Folder() + "/work-";
    if (VMMakeSpec(prefix.c_str(), &p.workSpec) != VME_OK) std::abort();
    return p;
}

// A failed call ends the benchmark with its status as the error.
bool Ok(benchmark::State& state, FSStatus st, const char* what) {
    if (st == FSE_OK) return true;
    char text[160] = {};
    FSErrorStr(st, text, sizeof text);
    state.SkipWithError((std::string(what) + ": " + text).c_str());
    return false;
}

struct Session {
    FSSession* s = nullptr;
    FSLock* lock = nullptr;
    uint16_t tid = FS_NO_TABLE;
    ~Session() { Close(); }
    void Close() {
        if (lock) FSCheckIn(lock);
        if (s) FSFileClose(s, FS_CLOSE_KEEP);
        lock = nullptr;
        s = nullptr;
    }
    std::string Path() const { return VMSpecPath(FSFileSpec(s)); }
};

FSStatus Create(Session* o) {
    const FSFileParams p = Params();
    FSStatus st = FSCreate(&p, &o->s);
    if (st == FSE_OK) st = FSMakeTable(o->s, FS_FIRST_CLASS, &o->tid);
    if (st == FSE_OK) st = FSCheckOut(o->s, o->tid, FS_CHECKOUT_WRITE, &o->lock);
    return st;
}

FSStatus Open(const std::string& path, int32_t mode, Session* o) {
    const FSFileParams p = Params();
    VMFileSpec spec;
    if (VMMakeSpec(path.c_str(), &spec) != VME_OK) return FSE_BADARG;
    FSStatus st = FSFileOpen(&spec, FS_OPEN_NORMAL, FS_IN_PLACE, &p, &o->s, &o->tid);
    if (st == FSE_OK) st = FSCheckOut(o->s, o->tid, mode, &o->lock);
    return st;
}

// Appends records 0 to n - 1, one page's worth per call, then saves.
FSStatus Fill(Session* o, uint32_t n) {
    std::vector<Record> batch(kPageRecords);
    for (uint32_t i = 0; i < n;) {
        const uint32_t k = n - i < kPageRecords ? n - i : kPageRecords;
        for (uint32_t j = 0; j < k; ++j) batch[j] = MakeRecord(i + j);
        const FSStatus st = FSIAddPtr(o->lock, FS_END_POS, k, 0, batch.data());
        if (st != FSE_OK) return st;
        i += k;
    }
    FSCheckIn(o->lock);
    o->lock = nullptr;
    FSStatus st = FSISaveCommit(o->s, FS_SAVE, 0);
    if (st == FSE_OK) st = FSCheckOut(o->s, o->tid, FS_CHECKOUT_WRITE, &o->lock);
    return st;
}

// The saved file of n records the reading and changing benchmarks start from, built on first
// use; "" when it could not be made.
const std::string& Reference(uint32_t n) {
    static std::map<uint32_t, std::string> files;
    auto it = files.find(n);
    if (it != files.end()) return it->second;
    Session o;
    std::string path;
    if (Create(&o) == FSE_OK && Fill(&o, n) == FSE_OK) path = o.Path();
    o.Close();
    return files[n] = path;
}

std::string CopyOf(const std::string& from) {
    static int serial = 0;
    const std::string to = Folder() + "/copy-" + std::to_string(++serial);
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec ? "" : to;
}

uint32_t Size(const benchmark::State& state) { return static_cast<uint32_t>(state.range(0)); }

// ---- VEDIZ32 ------------------------------------------------------------------------------

void BM_Append(benchmark::State& state) {
    const uint32_t n = Size(state);
    for (auto _ : state) {
        Session o;
        if (!Ok(state, Create(&o), "create") || !Ok(state, Fill(&o, n), "append")) break;
        state.PauseTiming();
        const std::string path = o.Path();
        o.Close();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t{state.iterations()} * n);
}

void BM_Walk(benchmark::State& state) {
    const uint32_t n = Size(state);
    Session o;
    if (!Ok(state, Open(Reference(n), FS_CHECKOUT_READ, &o), "open")) return;
    for (auto _ : state) {
        uint64_t sum = 0;
        uint32_t seen = 0;
        for (auto* r = static_cast<const Record*>(FSIxLockQuiet(o.lock, 0)); r;
             r = static_cast<const Record*>(FSLockNext(o.lock))) {
            sum += r->value;
            ++seen;
        }
        if (seen != n) state.SkipWithError("the walk missed records");
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t{state.iterations()} * n);
}

void BM_Read(benchmark::State& state) {
    const uint32_t n = Size(state);
    Session o;
    if (!Ok(state, Open(Reference(n), FS_CHECKOUT_READ, &o), "open")) return;
    for (auto _ : state) {
        std::mt19937_64 rng(kSeed);
        std::uniform_int_distribution<uint32_t> at(0, n - 1);
        uint64_t sum = 0;
        for (uint32_t i = 0; i < kReads; ++i) {
            void* p = nullptr;
            if (!Ok(state, FSIxLock(o.lock, at(rng), &p, nullptr), "read")) break;
            sum += static_cast<const Record*>(p)->value;
        }
        FSUnlock(o.lock);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t{state.iterations()} * kReads);
}

void Change(benchmark::State& state, bool insert) {
    const uint32_t n = Size(state);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string file = CopyOf(Reference(n));
        Session o;
        const bool opened = Ok(state, Open(file, FS_CHECKOUT_WRITE, &o), "open");
        state.ResumeTiming();
        if (!opened) break;
        std::mt19937_64 rng(kSeed);
        for (uint32_t i = 0; i < kChanges; ++i) {
            const uint32_t count = FSTableSize(o.lock);
            if (insert) {
                const auto pos = std::uniform_int_distribution<uint32_t>(0, count)(rng);
                void* p = nullptr;
                if (!Ok(state, FSIAddLock(o.lock, static_cast<int32_t>(pos), 1, 0, &p), "insert"))
                    break;
                *static_cast<Record*>(p) = MakeRecord(n + i);
                FSDirtyRec(o.lock);
                FSUnlock(o.lock);
            } else {
                const auto rix = std::uniform_int_distribution<uint32_t>(0, count - 1)(rng);
                if (!Ok(state, FSIRecOps(o.lock, FS_OP_DELETE, rix, 1, nullptr, 0), "delete"))
                    break;
            }
        }
        state.PauseTiming();
        o.Close();
        fs::remove(file);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t{state.iterations()} * kChanges);
}

void BM_Insert(benchmark::State& state) { Change(state, true); }
void BM_Delete(benchmark::State& state) { Change(state, false); }

// ---- std::vector of the same records -------------------------------------------------------

std::vector<Record> VectorOf(uint32_t n) {
    std::vector<Record> v;
    v.reserve(n);
    for (uint32_t i = 0; i < n; ++i) v.push_back(MakeRecord(i));
    return v;
}

void BM_VectorAppend(benchmark::State& state) {
    const uint32_t n = Size(state);
    for (auto _ : state) {
        std::vector<Record> v;
        for (uint32_t i = 0; i < n; ++i) v.push_back(MakeRecord(i));
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(int64_t{state.iterations()} * n);
}

void BM_VectorWalk(benchmark::State& state) {
    const std::vector<Record> v = VectorOf(Size(state));
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const Record& r : v) sum += r.value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(v.size()));
}

void BM_VectorRead(benchmark::State& state) {
    const uint32_t n = Size(state);
    const std::vector<Record> v = VectorOf(n);
    for (auto _ : state) {
        std::mt19937_64 rng(kSeed);
        std::uniform_int_distribution<uint32_t> at(0, n - 1);
        uint64_t sum = 0;
        for (uint32_t i = 0; i < kReads; ++i) sum += v[at(rng)].value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t{state.iterations()} * kReads);
}

void VectorChange(benchmark::State& state, bool insert) {
    const uint32_t n = Size(state);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Record> v = VectorOf(n);
        v.reserve(n + kChanges);
        state.ResumeTiming();
        std::mt19937_64 rng(kSeed);
        for (uint32_t i = 0; i < kChanges; ++i) {
            const auto count = static_cast<uint32_t>(v.size());
            if (insert) {
                const auto pos = std::uniform_int_distribution<uint32_t>(0, count)(rng);
                v.insert(v.begin() + pos, MakeRecord(n + i));
            } else {
                const auto rix = std::uniform_int_distribution<uint32_t>(0, count - 1)(rng);
                v.erase(v.begin() + rix);
            }
        }
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(int64_t{state.iterations()} * kChanges);
}

void BM_VectorInsert(benchmark::State& state) { VectorChange(state, true); }
void BM_VectorDelete(benchmark::State& state) { VectorChange(state, false); }

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {10000, 30000, 100000, 300000, 1000000}) b->Arg(n);
    b->ArgName("records")->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Append)->Apply(Sizes);
BENCHMARK(BM_VectorAppend)->Apply(Sizes);
BENCHMARK(BM_Walk)->Apply(Sizes);
BENCHMARK(BM_VectorWalk)->Apply(Sizes);
BENCHMARK(BM_Read)->Apply(Sizes);
BENCHMARK(BM_VectorRead)->Apply(Sizes);
BENCHMARK(BM_Insert)->Apply(Sizes);
BENCHMARK(BM_VectorInsert)->Apply(Sizes);
BENCHMARK(BM_Delete)->Apply(Sizes);
BENCHMARK(BM_VectorDelete)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
