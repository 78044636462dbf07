// save_as_bench.cpp - speed of a save-as against the read and write floors of the same machine.
//
// One document with a table of 1,000,000 records of 64 bytes (pages of 960 records, 61440
// bytes; about 64 MiB) is built once, saved and closed, untimed. What is timed:
//   SaveAs/cold        FSSaveAs of a session just opened on the document: every page is read
//                      from the old file (the file's cached pages are dropped before each run)
//   SaveAs/warm        FSSaveAs after every record was walked: every page is in memory
//   SaveAs/budget64k   the cold case in a session with a 64 KiB page budget
//   WriteFloor         the bytes of the packed file written sequentially with pwrite in pieces
//                      of 61440 bytes, then one fdatasync
//   ReadFloor          the document read sequentially with pread in pieces of 64 KiB, its
//                      cached pages dropped first
// Opening and closing sessions, and removing the files written, are outside the timed region.
// The targets are ratios of the same run: cold <= 1.5 x (ReadFloor + WriteFloor) and
// warm <= 1.3 x WriteFloor.
//
// Counters: file_MiB, the size of the packed file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vediz32.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRecords = 1000000;
constexpr uint32_t kRecordSize = 64;
constexpr uint32_t kPageRecords = 960;
constexpr uint32_t kBatch = 10000;

const FSClassEntry kClass = {0, 5, 8, kRecordSize, kPageRecords, 240, 1};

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
        std::string pattern = (fs::temp_directory_path() / "vediz-saveas-XXXXXX").string();
        if (mkdtemp(pattern.data())) folder_ = pattern;
    }
    std::string folder_;
};

FSFileParams Params(uint32_t budget) {
    FSFileParams p;
    std::memset(&p, 0, sizeof p);
    p.fileType = 0x4245;
    p.appVersion = 0x0100;
    p.classCount = 1;
    p.classes = &kClass;
    p.memBudget = budget;
    const std::string prefix = Scratch::Folder() + "/work-";
    if (VMMakeSpec(prefix.c_str(), &p.workSpec) != VME_OK) std::abort();
    return p;
}

VMFileSpec SpecOf(const std::string& path) {
    VMFileSpec spec;
    if (VMMakeSpec(path.c_str(), &spec) != VME_OK) std::abort();
    return spec;
}

bool Ok(benchmark::State& state, FSStatus st, const char* what) {
    if (st == FSE_OK) return true;
    char line[96];
    std::snprintf(line, sizeof line, "%s: 0x%04X", what, st);
    state.SkipWithError(line);
    return false;
}

// Drops the file's pages from the system's cache, so that reading it goes to the device.
void DropCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// The document, built once: one table of kRecords records, saved under its name.
const std::string& Document() {
    static const std::string path = [] {
        const std::string doc = Scratch::Folder() + "/doc.vdz";
        const FSFileParams p = Params(4u << 20);
        FSSession* s = nullptr;
        uint16_t tid = 0;
        FSLock* l = nullptr;
        if (FSCreate(&p, &s) != FSE_OK || FSMakeTable(s, 4, &tid) != FSE_OK ||
            FSCheckOut(s, tid, 1, &l) != FSE_OK)
            std::abort();
        std::vector<uint8_t> batch(size_t{kBatch} * kRecordSize);
        for (uint32_t done = 0; done < kRecords; done += kBatch) {
            for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<uint8_t>(done + i);
            if (FSIAddPtr(l, FS_END_POS, kBatch, 0, batch.data()) != FSE_OK) std::abort();
        }
        FSCheckIn(l);
        const VMFileSpec spec = SpecOf(doc);
        if (FSSaveAs(s, &spec) != FSE_OK) std::abort();
        FSFileClose(s, 1);
        return doc;
    }();
    return path;
}

uint64_t PackedBytes() {
    static const uint64_t bytes = fs::file_size(Document());
    return bytes;
}

enum class Kind { Cold, Warm, Budget };

void BM_SaveAs(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const std::string& doc = Document();
    const std::string target = Scratch::Folder() + "/copy.vdz";
    const FSFileParams p = Params(kind == Kind::Budget ? 65536 : kind == Kind::Warm ? 256u << 20
                                                                                     : 4u << 20);
    const VMFileSpec from = SpecOf(doc);
    const VMFileSpec to = SpecOf(target);
    for (auto _ : state) {
        state.PauseTiming();
        FSSession* s = nullptr;
        uint16_t root = 0;
        if (!Ok(state, FSFileOpen(&from, FS_OPEN_NORMAL, 0, &p, &s, &root), "open")) break;
        if (kind == Kind::Warm) {
            FSLock* l = nullptr;
            if (!Ok(state, FSCheckOut(s, root, 0, &l), "check-out")) break;
            uint64_t sum = 0;
            for (auto* r = static_cast<uint8_t*>(FSIxLockQuiet(l, 0)); r;
                 r = static_cast<uint8_t*>(FSLockNext(l)))
                sum += r[0];
            benchmark::DoNotOptimize(sum);
            FSCheckIn(l);
        } else {
            DropCache(doc);
        }
        state.ResumeTiming();
        const FSStatus st = FSSaveAs(s, &to);
        state.PauseTiming();
        // The session now names the copy; the document itself is closed untouched.
        FSFileClose(s, 1);
        std::error_code ignored;
        fs::remove(target, ignored);
        state.ResumeTiming();
        if (!Ok(state, st, "save-as")) break;
    }
    state.counters["file_MiB"] = static_cast<double>(PackedBytes()) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PackedBytes()));
}
BENCHMARK(BM_SaveAs)
    ->Arg(static_cast<int>(Kind::Cold))
    ->Arg(static_cast<int>(Kind::Warm))
    ->Arg(static_cast<int>(Kind::Budget))
    ->ArgName("cold0_warm1_budget64k2")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WriteFloor(benchmark::State& state) {
    const std::string target = Scratch::Folder() + "/floor.bin";
    const uint64_t bytes = PackedBytes();
    std::vector<uint8_t> piece(61440, 0x5A);
    for (auto _ : state) {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            state.SkipWithError("open");
            break;
        }
        for (uint64_t at = 0; at < bytes; at += piece.size()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), bytes - at));
            if (::pwrite(fd, piece.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
                std::abort();
        }
        (void)::fdatasync(fd);
        ::close(fd);
        state.PauseTiming();
        ::unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFloor(benchmark::State& state) {
    const std::string& doc = Document();
    std::vector<uint8_t> piece(65536);
    for (auto _ : state) {
        state.PauseTiming();
        DropCache(doc);
        state.ResumeTiming();
        const int fd = ::open(doc.c_str(), O_RDONLY);
        uint64_t sum = 0;
        for (off_t at = 0;; at += static_cast<off_t>(piece.size())) {
            const ssize_t r = ::pread(fd, piece.data(), piece.size(), at);
            if (r <= 0) break;
            sum += piece[0];
        }
        benchmark::DoNotOptimize(sum);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PackedBytes()));
}
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
