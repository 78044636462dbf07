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
//
// Positional edits as a table grows, ops only, against Berkeley DB RECNO in the same run:
//   InsertOps/vediz/cap:C/records:N   10,000 one-record inserts at random positions into a table of
//                                     N records in pages of C records, no page budget, no commit
//   DeleteOps/vediz/cap:C/records:N   10,000 one-record deletes at random positions
//   InsertOps/recno/records:N, DeleteOps/recno/records:N   the same on RECNO with renumbering at
//                                     its default page size (the peer as a user leaves it: no
//                                     transactions, a 256 MiB cache, as in the editing benchmark)
// for N of 100,000, 300,000, 1,000,000 and 1,900,000 at 320 records a page (the most an index
// page's 6,144 references hold with room for splits) and up to 3,000,000 at 960. Every store is
// built once per size, saved and closed, untimed; each run edits a fresh copy, reopened untimed.
// Each row runs 3 times (VEDIZ_BENCH_RUNS), giving the median, minimum and maximum of us_per_op;
// the growth of a row is its figure at N over its figure at 100,000 in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vediz32.h"

#ifdef VEDIZ_HAVE_BDB
#include <db.h>
#endif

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

// ---- positional edits as the table grows, against RECNO -------------------------------------

constexpr uint32_t kEditOps = 10000;
constexpr uint64_t kEditSeed = 20241224;

// One store of 64-byte records numbered from 0, in a folder of its own.
class EditStore {
  public:
    virtual ~EditStore() = default;
    // Builds n records made by MakeRecord in a new store in dir, durable, and closes it.
    virtual bool Build(const std::string& dir, uint32_t n) = 0;
    virtual bool Open(const std::string& dir) = 0;
    virtual bool Insert(uint32_t at, const Record& r) = 0;
    virtual bool Delete(uint32_t at) = 0;
    virtual uint32_t Count() = 0;
    virtual void Close() = 0;
    const std::string& error() const { return error_; }

  protected:
    bool Fail(const std::string& what) {
        error_ = what;
        return false;
    }
    std::string error_;
};

class VedizStore : public EditStore {
  public:
    explicit VedizStore(uint16_t capacity) : class_{0, 5, 8, kRecordSize, capacity, 240, 1} {}
    ~VedizStore() override { Close(); }
    bool Build(const std::string& dir, uint32_t n) override {
        FSFileParams p = Params(dir);
        FSStatus st = FSCreate(&p, &s_);
        if (st == FSE_OK) st = FSMakeTable(s_, FS_FIRST_CLASS, &tid_);
        if (st == FSE_OK) st = FSCheckOut(s_, tid_, FS_CHECKOUT_WRITE, &lock_);
        std::vector<Record> batch(class_.pageCapacity);
        for (uint32_t i = 0; st == FSE_OK && i < n;) {
            const uint32_t k = std::min<uint32_t>(n - i, class_.pageCapacity);
            for (uint32_t j = 0; j < k; ++j) batch[j] = MakeRecord(i + j);
            st = FSIAddPtr(lock_, FS_END_POS, k, 0, batch.data());
            i += k;
        }
        if (lock_) FSCheckIn(lock_);
        lock_ = nullptr;
        if (st == FSE_OK) st = FSISaveCommit(s_, FS_SAVE, 0);
        // A new document lives in its working file until it is closed; then it takes its name.
        std::string made;
        if (s_ && FSFileSpec(s_) && VMSpecPath(FSFileSpec(s_))) made = VMSpecPath(FSFileSpec(s_));
        if (s_) FSFileClose(s_, FS_CLOSE_KEEP);
        s_ = nullptr;
        std::error_code ec;
        if (st == FSE_OK && !made.empty()) fs::rename(made, dir + "/doc.vdz", ec);
        return Status(st != FSE_OK ? st : ec ? FSE_FAIL : FSE_OK, "build");
    }
    bool Open(const std::string& dir) override {
        FSFileParams p = Params(dir);
        VMFileSpec spec;
        if (VMMakeSpec((dir + "/doc.vdz").c_str(), &spec) != VME_OK) return Fail("spec");
        FSStatus st = FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &p, &s_, &tid_);
        if (st == FSE_OK) st = FSCheckOut(s_, tid_, FS_CHECKOUT_WRITE, &lock_);
        return Status(st, "open");
    }
    bool Insert(uint32_t at, const Record& r) override {
        void* p = nullptr;
        const FSStatus st = FSIAddLock(lock_, static_cast<int32_t>(at), 1, 0, &p);
        if (st != FSE_OK) return Status(st, "insert");
        std::memcpy(p, &r, sizeof r);
        FSDirtyRec(lock_);
        FSUnlock(lock_);
        return true;
    }
    bool Delete(uint32_t at) override {
        return Status(FSIRecOps(lock_, FS_OP_DELETE, at, 1, nullptr, 0), "delete");
    }
    uint32_t Count() override { return FSTableSize(lock_); }
    void Close() override {
        if (lock_) FSCheckIn(lock_);
        if (s_) FSFileClose(s_, FS_CLOSE_KEEP);
        lock_ = nullptr;
        s_ = nullptr;
    }

  private:
    FSFileParams Params(const std::string& dir) const {
        FSFileParams p;
        std::memset(&p, 0, sizeof p);
        p.fileType = 0x4247;
        p.appVersion = 0x0100;
        p.classCount = 1;
        p.classes = &class_;
        p.memBudget = 0;  // no page budget: the whole table may stay in memory
        if (VMMakeSpec((dir + "/work-").c_str(), &p.workSpec) != VME_OK) std::abort();
        return p;
    }
    bool Status(FSStatus st, const char* what) {
        if (st == FSE_OK) return true;
        char text[160] = {};
        FSErrorStr(st, text, sizeof text);
        return Fail(std::string(what) + ": " + text);
    }
    FSClassEntry class_;
    FSSession* s_ = nullptr;
    FSLock* lock_ = nullptr;
    uint16_t tid_ = FS_NO_TABLE;
};

#ifdef VEDIZ_HAVE_BDB
class RecnoStore : public EditStore {
  public:
    ~RecnoStore() override { Close(); }
    bool Build(const std::string& dir, uint32_t n) override {
        if (!Open(dir)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            Record r = MakeRecord(i);
            db_recno_t no = 0;
            DBT key = Key(&no), val = Val(&r);
            const int rc = db_->put(db_, nullptr, &key, &val, DB_APPEND);
            if (rc != 0) return Rc(rc, "append");
        }
        const int rc = db_->sync(db_, 0);
        Close();
        return Rc(rc, "sync");
    }
    bool Open(const std::string& dir) override {
        int rc = db_env_create(&env_, 0);
        if (rc == 0) rc = env_->set_cachesize(env_, 0, 256u << 20, 1);
        if (rc == 0) rc = env_->open(env_, dir.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE, 0644);
        if (rc == 0) rc = db_create(&db_, env_, 0);
        if (rc == 0) rc = db_->set_flags(db_, DB_RENUMBER);
        if (rc == 0) rc = db_->set_re_len(db_, kRecordSize);
        if (rc == 0) rc = db_->open(db_, nullptr, "doc.db", nullptr, DB_RECNO, DB_CREATE, 0644);
        count_ = 0;
        return Rc(rc, "open");
    }
    // Inserts before record at (appends when at is the count).
    bool Insert(uint32_t at, const Record& r) override {
        Record copy = r;
        if (at >= Count()) {
            db_recno_t no = 0;
            DBT key = Key(&no), val = Val(&copy);
            const int rc = db_->put(db_, nullptr, &key, &val, DB_APPEND);
            if (rc == 0) ++count_;
            return Rc(rc, "append");
        }
        DBC* c = nullptr;
        int rc = db_->cursor(db_, nullptr, &c, 0);
        if (rc != 0) return Rc(rc, "cursor");
        db_recno_t no = at + 1;
        Record old;
        DBT key = Key(&no), val = Val(&old);
        val.flags = DB_DBT_USERMEM;
        val.ulen = sizeof old;
        rc = c->get(c, &key, &val, DB_SET);
        DBT nv = Val(&copy);
        if (rc == 0) rc = c->put(c, &key, &nv, DB_BEFORE);
        c->close(c);
        if (rc == 0) ++count_;
        return Rc(rc, "insert");
    }
    bool Delete(uint32_t at) override {
        db_recno_t no = at + 1;
        DBT key = Key(&no);
        const int rc = db_->del(db_, nullptr, &key, 0);
        if (rc == 0 && count_ != 0) --count_;
        return Rc(rc, "delete");
    }
    uint32_t Count() override {
        if (count_ != 0) return count_;
        DBC* c = nullptr;
        if (db_->cursor(db_, nullptr, &c, 0) != 0) return 0;
        db_recno_t no = 0;
        Record r;
        DBT key = Key(&no), val = Val(&r);
        val.flags = DB_DBT_USERMEM;
        val.ulen = sizeof r;
        if (c->get(c, &key, &val, DB_LAST) == 0) count_ = no;
        c->close(c);
        return count_;
    }
    void Close() override {
        if (db_) db_->close(db_, 0);
        if (env_) env_->close(env_, 0);
        db_ = nullptr;
        env_ = nullptr;
    }

  private:
    static DBT Key(db_recno_t* no) {
        DBT k;
        std::memset(&k, 0, sizeof k);
        k.data = no;
        k.size = sizeof *no;
        k.ulen = sizeof *no;
        k.flags = DB_DBT_USERMEM;
        return k;
    }
    static DBT Val(Record* r) {
        DBT v;
        std::memset(&v, 0, sizeof v);
        v.data = r;
        v.size = sizeof *r;
        return v;
    }
    bool Rc(int rc, const char* what) {
        return rc == 0 ? true : Fail(std::string(what) + ": " + db_strerror(rc));
    }
    DB_ENV* env_ = nullptr;
    DB* db_ = nullptr;
    uint32_t count_ = 0;
};
#endif

using StoreFactory = std::function<std::unique_ptr<EditStore>()>;

// The folder of the store of n records that kind builds, built on first use; "" when it could
// not be made (the error in *why).
const std::string& BuiltStore(const std::string& kind, const StoreFactory& make, uint32_t n,
                              std::string* why) {
    static std::map<std::string, std::string> folders;
    const std::string name = kind + "-" + std::to_string(n);
    auto it = folders.find(name);
    if (it != folders.end()) return it->second;
    const std::string dir = Folder() + "/" + name;
    fs::create_directories(dir);
    auto store = make();
    const bool ok = store->Build(dir, n);
    if (!ok) *why = store->error();
    return folders[name] = ok ? dir : "";
}

// A copy of the folder from, for one run to change.
std::string CopyFolder(const std::string& from) {
    static int serial = 0;
    const std::string to = Folder() + "/edit-" + std::to_string(++serial);
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive, ec);
    return ec ? "" : to;
}

void EditOps(benchmark::State& state, const std::string& kind, const StoreFactory& make,
             uint32_t n, bool insert) {
    for (auto _ : state) {
        std::string why = "build";
        const std::string& built = BuiltStore(kind, make, n, &why);
        const std::string dir = built.empty() ? "" : CopyFolder(built);
        auto store = make();
        if (dir.empty() || !store->Open(dir)) {
            state.SkipWithError((dir.empty() ? why : store->error()).c_str());
            break;
        }
        std::mt19937_64 rng(kEditSeed);
        uint32_t count = n;
        bool ok = store->Count() == n;
        const auto t = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kEditOps && ok; ++i) {
            if (insert) {
                const auto at = std::uniform_int_distribution<uint32_t>(0, count)(rng);
                ok = store->Insert(at, MakeRecord(uint64_t{n} + i));
                ++count;
            } else {
                const auto at = std::uniform_int_distribution<uint32_t>(0, count - 1)(rng);
                ok = store->Delete(at);
                --count;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        if (ok && store->Count() != count) ok = false;
        if (!ok) {
            state.SkipWithError(store->error().empty() ? "a count is wrong" : store->error().c_str());
            break;
        }
        store->Close();
        fs::remove_all(dir);
        state.counters["us_per_op"] = seconds * 1e6 / kEditOps;
        state.SetIterationTime(seconds);
        state.SetItemsProcessed(kEditOps);
    }
}

uint32_t EditRuns() {
    const char* e = getenv("VEDIZ_BENCH_RUNS");
    const long v = e ? strtol(e, nullptr, 10) : 0;
    return static_cast<uint32_t>(v > 0 && v <= 100 ? v : 3);
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void RegisterEditRows() {
    const auto add = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Iterations(1)
            ->Repetitions(static_cast<int>(EditRuns()))
            ->ComputeStatistics("min", Min)
            ->ComputeStatistics("max", Max)
            ->DisplayAggregatesOnly(true)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    struct Shape {
        uint16_t capacity;
        std::vector<uint32_t> sizes;
    };
    const Shape shapes[] = {{320, {100000, 300000, 1000000, 1900000}},
                            {960, {100000, 300000, 1000000, 3000000}}};
    for (const Shape& shape : shapes) {
        const std::string kind = "vediz-" + std::to_string(shape.capacity);
        const uint16_t capacity = shape.capacity;
        const StoreFactory make = [capacity] { return std::make_unique<VedizStore>(capacity); };
        for (const bool insert : {true, false}) {
            for (const uint32_t n : shape.sizes) {
                const std::string name = std::string(insert ? "InsertOps" : "DeleteOps") +
                                         "/vediz/cap:" + std::to_string(capacity) +
                                         "/records:" + std::to_string(n);
                add(name, [=](benchmark::State& s) { EditOps(s, kind, make, n, insert); });
            }
        }
    }
#ifdef VEDIZ_HAVE_BDB
    const StoreFactory recno = [] { return std::make_unique<RecnoStore>(); };
    for (const bool insert : {true, false}) {
        for (const uint32_t n : {100000u, 300000u, 1000000u, 1900000u, 3000000u}) {
            const std::string name = std::string(insert ? "InsertOps" : "DeleteOps") +
                                     "/recno/records:" + std::to_string(n);
            add(name, [=](benchmark::State& s) { EditOps(s, "recno", recno, n, insert); });
        }
    }
#endif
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

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterEditRows();
#ifndef VEDIZ_HAVE_BDB
    std::fprintf(stderr, "recno rows skipped: libdb5.3-dev was not found at build time\n");
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
