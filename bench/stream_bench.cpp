// stream_bench.cpp - speed of table streams, seen from a caller, against memcpy of the same
// bytes in the same run.
//
// 64 MiB pass through a stream in calls of 64 KiB, in a session whose page budget holds them
// all, on a table of one-byte records (pages of up to 61440 records), in files of a scratch
// folder made with mkdtemp and removed at exit. What is timed:
//   Memcpy/64KiB        the 64 MiB copied between two buffers in 64 KiB pieces: the baseline
//   StreamWrite         a stream over a new table opened for writing, 64 MiB written into it,
//                       the stream closed, then a commit (the commit alone is commit_s, and
//                       writes_vs_memcpy the rate of the writes without it); the session is
//                       made before and closed after the timed region
//   StreamReadWarm      the 64 MiB read back from a committed stream whose pages are in memory
// Each reports bytes per second; the counter vs_memcpy is its rate over the Memcpy rate of the
// same run (1 = as fast as memcpy), so the figures stand beside their baseline.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vediz32.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBytes = 64u << 20;
constexpr uint32_t kCall = 64u << 10;
constexpr uint32_t kBudget = 160u << 20;
constexpr uint8_t kClass = FS_FIRST_CLASS;

double gMemcpyRate = 0;  // bytes per second of the Memcpy benchmark in this run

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
        std::string pattern = (fs::temp_directory_path() / "vediz-stream-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) folder_ = pattern;
    }
    std::string folder_;
};

const std::vector<uint8_t>& Source() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(kBytes);
        uint32_t x = 1;
        for (auto& v : b) {
            x = x * 1103515245u + 12345u;
            v = static_cast<uint8_t>(x >> 16);
        }
        return b;
    }();
    return bytes;
}

const FSClassEntry kBytesClass = {0, 12, 12, 1, 0, 0, 1};

FSFileParams Params() {
    FSFileParams p;
    std::memset(&p, 0, sizeof p);
    p.fileType = 0x5342;
    p.appVersion = 0x0100;
    p.classCount = 1;
    p.classes = &kBytesClass;
    p.memBudget = kBudget;
    const std::string prefix = Scratch::Folder() + "/stream-";
    if (VMMakeSpec(prefix.c_str(), &p.workSpec) != VME_OK) std::abort();
    return p;
}

bool Ok(benchmark::State& state, FSStatus st, const char* what) {
    if (st == FSE_OK) return true;
    char line[128];
    std::snprintf(line, sizeof line, "%s: 0x%04X", what, st);
    state.SkipWithError(line);
    return false;
}

uint16_t TypeId() {
    static const uint16_t id = [] {
        uint16_t t = 0;
        if (FSInstallSFM(&t) != FSE_OK) std::abort();
        return t;
    }();
    return id;
}

// A new document with its root table and an empty table for the stream.
struct Document {
    FSSession* session = nullptr;
    uint16_t tid = 0xFFFF;

    FSStatus Make() {
        const FSFileParams p = Params();
        uint16_t root = 0xFFFF;
        FSStatus st = FSCreate(&p, &session);
        if (st == FSE_OK) st = FSMakeTable(session, kClass, &root);
        if (st == FSE_OK) st = FSMakeTable(session, kClass, &tid);
        return st;
    }
    FSStatus Stream(uint32_t mode, VMStream** out) const {
        const uintptr_t args[3] = {reinterpret_cast<uintptr_t>(session), tid, kClass};
        FSStatus st = VMStreamNew(TypeId(), args, out);
        if (st == FSE_OK) st = VMStreamOpen(*out, mode);
        return st;
    }
    ~Document() {
        if (session) FSFileClose(session, 0);  // never saved: the working file goes
    }
};

void SetRate(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

void Compare(benchmark::State& state, double seconds) {
    const double rate = double(state.iterations()) * kBytes / seconds;
    state.counters["MiB_per_s"] = rate / (1024.0 * 1024.0);
    if (gMemcpyRate > 0) state.counters["vs_memcpy"] = rate / gMemcpyRate;
}

void BM_Memcpy(benchmark::State& state) {
    const std::vector<uint8_t>& src = Source();
    std::vector<uint8_t> dst(kBytes, 1);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t at = 0; at < kBytes; at += kCall)
            std::memcpy(dst.data() + at, src.data() + at, kCall);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    gMemcpyRate = double(state.iterations()) * kBytes / seconds;
    state.counters["MiB_per_s"] = gMemcpyRate / (1024.0 * 1024.0);
    SetRate(state);
}

void BM_StreamWrite(benchmark::State& state) {
    const std::vector<uint8_t>& src = Source();
    double seconds = 0, commit = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto doc = std::make_unique<Document>();
        if (!Ok(state, doc->Make(), "make the document")) break;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        VMStream* st = nullptr;
        if (!Ok(state, doc->Stream(1, &st), "open the stream")) break;
        FSStatus status = FSE_OK;
        for (uint32_t at = 0; at < kBytes && status == FSE_OK; at += kCall)
            status = VMStreamWrite(st, at, kCall, src.data() + at);
        VMStreamFree(st);
        if (!Ok(state, status, "write")) break;
        const auto committing = std::chrono::steady_clock::now();
        if (!Ok(state, FSISaveCommit(doc->session, 0, 0), "commit")) break;
        const auto end = std::chrono::steady_clock::now();
        seconds += std::chrono::duration<double>(end - start).count();
        commit += std::chrono::duration<double>(end - committing).count();
        state.PauseTiming();
        doc.reset();  // closing and deleting the file is not timed
        state.ResumeTiming();
    }
    state.counters["commit_s"] = commit / double(state.iterations());
    // The writes alone, without the commit's flushes to the device.
    if (gMemcpyRate > 0 && seconds > commit)
        state.counters["writes_vs_memcpy"] =
            double(state.iterations()) * kBytes / (seconds - commit) / gMemcpyRate;
    Compare(state, seconds);
    SetRate(state);
}

void BM_StreamReadWarm(benchmark::State& state) {
    const std::vector<uint8_t>& src = Source();
    Document doc;
    VMStream* st = nullptr;
    if (!Ok(state, doc.Make(), "make the document") || !Ok(state, doc.Stream(1, &st), "open") ||
        !Ok(state, VMStreamWrite(st, 0, kBytes, src.data()), "write"))
        return;
    VMStreamFree(st);
    if (!Ok(state, FSISaveCommit(doc.session, 0, 0), "commit") ||
        !Ok(state, doc.Stream(0, &st), "open to read"))
        return;
    std::vector<uint8_t> dst(kBytes, 1);
    // One read first, so that every page is in memory.
    if (!Ok(state, VMStreamRead(st, 0, kBytes, dst.data()), "warm-up read")) return;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        FSStatus status = FSE_OK;
        for (uint32_t at = 0; at < kBytes && status == FSE_OK; at += kCall)
            status = VMStreamRead(st, at, kCall, dst.data() + at);
        benchmark::DoNotOptimize(dst.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!Ok(state, status, "read")) break;
    }
    if (std::memcmp(dst.data(), src.data(), kBytes) != 0) state.SkipWithError("read back differs");
    VMStreamFree(st);
    Compare(state, seconds);
    SetRate(state);
}

BENCHMARK(BM_Memcpy)->Name("Memcpy/64KiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamWrite)->Name("StreamWrite")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamReadWarm)->Name("StreamReadWarm")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
