// editing_bench.cpp - the editing loop against embedded peers and the floors of the same run.
//
// Every row works on 1,000,000 records of 64 bytes (VEDIZ_BENCH_RECORDS sets another count;
// one caller class, pages of 320 records in this library, VEDIZ_BENCH_PAGE sets another
// capacity) in files of a scratch folder made with mkdtemp and removed at exit. The engines:
//   vediz        this library, through its public C interface, with no page budget
//   lmdb         one database of integer keys, a durable commit per write transaction, on the
//                freshly built file
//   lmdb_churned the same after the keyed form of the editing workloads (Lmdb::Churn: 10,000
//                random deletes and a commit, the same records put back and a commit, 1,000
//                rounds of 100 records rewritten with a durable commit each), which leave the
//                same records in a file of split pages with free pages in it
//   sqlite       a rowid table in WAL mode with synchronous=FULL (a durable commit)
//   recno        Berkeley DB RECNO with renumbering at its default page size, no transactions;
//                durable = DB->sync
//   recno_txn    the same in a transactional environment, durable commits, with a lock table
//                large enough for the one transaction that builds the table
//   recno_64k, recno_txn_64k   the same two with 64 KiB pages (set_pagesize), a tuned variant
// The peers are compiled in when their development packages were found; otherwise main names
// the missing ones and their rows are not registered.
//
// Rows (each engine builds its store of 1,000,000 records once a process and closes it, untimed;
// a row that starts from a built store starts from a flushed copy of its files):
//   UpdateCommit     100 rounds of 100 in-place updates at random positions, each round followed
//                    by a durable commit; the table is read once before the rounds, untimed.
//                    (No row of bytes read: read calls miss what a memory map reads, so no
//                    counter of them means the same for every engine.)
//   UpdateCommit1000 the same over 1,000 rounds, with the store's files against its live bytes
//                    (file_per_live: the bytes of every file in its folder over the records'
//                    64 bytes each) at
//                    the end, and ms_first100 / ms_last100 for the first and last 100 rounds
//   InsertOps        10,000 one-record inserts at random positions, no commit (positional
//                    engines only)
//   DeleteOps        10,000 one-record deletes at random positions, no commit
//   InsertCommit     10,000 positional inserts and one durable commit
//   DeleteCommit     10,000 positional deletes and one durable commit
//   Append           1,000,000 records appended to a new store, one record per call in every
//                    engine, then a durable commit
//   AppendBatch      the same in calls of one page of records each (this library only; the
//                    peers have no call that appends several records)
//   Scan / Get       warm: every record in order; 1,000,000 reads at random positions
//   ColdScan         every record in order right after a reopen, the file's OS-cached pages
//                    dropped first (posix_fadvise DONTNEED)
//   Compact          a packed copy of the built store, right after a reopen, into a new file,
//                    flushed (this library's save-as, LMDB's compacting copy, SQLite's VACUUM
//                    INTO; RECNO has no packed copy); file_per_live is the copy against the
//                    records' bytes
//   Open             the built store opened until ready to read, the file in the OS cache; ten
//                    opens a run, each closed untimed, and us_per_op is one open
//   CloseAfterAppend the close of a store right after 1,000,000 records were appended to it
//                    (in calls of a page of records in this library) and durably committed
//   (Before each open and that close the file system is synced, untimed, so that they do not
//   wait for the writes of earlier rows or of other programs.)
// The churned kind runs only the rows that start from a built store and do not edit by position.
// Floors: Memcpy (64,000,000 bytes), WriteFloor (the same bytes in 1 MiB pwrites and one
// fdatasync) and CommitFloor (per round of UpdateCommit: the changed data pages, the index
// records naming every data page and the 154-byte header, in one pwrite, and 2 fdatasync);
// ScatterFloor, the same bytes with each changed page in a pwrite of its own at its page's
// offset in a file of the table's size, as a store whose free space is scattered writes them.
// Times are per item (us_per_op) as well as per row. Every row runs several times (5, or
// VEDIZ_BENCH_RUNS) and is reported as the median of the runs with their minimum and maximum;
// a ratio of two rows is best taken run by run from --benchmark_out, which keeps every run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vediz32.h"

#ifdef VEDIZ_HAVE_LMDB
#include <lmdb.h>
#endif
#ifdef VEDIZ_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef VEDIZ_HAVE_BDB
#include <db.h>
#endif

namespace {

namespace fs = std::filesystem;

// The records of every store: 1,000,000, or VEDIZ_BENCH_RECORDS (20,000 to 10,000,000; the
// positional rows and the churn take 10,000 of them), to see how a row grows with the table.
uint32_t RecordCount() {
    const char* e = getenv("VEDIZ_BENCH_RECORDS");
    const long v = e ? strtol(e, nullptr, 10) : 0;
    return static_cast<uint32_t>(v >= 20000 && v <= 10000000 ? v : 1000000);
}
const uint32_t kRecords = RecordCount();
constexpr uint32_t kRecordSize = 64;
constexpr uint32_t kRounds = 100;
constexpr uint32_t kUpdatesPerRound = 100;
constexpr uint32_t kPositionalOps = 10000;
constexpr uint32_t kGets = 1000000;
constexpr uint64_t kSeed = 20241224;

uint16_t PageRecords() {
    static const uint16_t n = [] {
        const char* e = getenv("VEDIZ_BENCH_PAGE");
        const long v = e ? strtol(e, nullptr, 10) : 0;
        return static_cast<uint16_t>(v > 0 && v <= 1000 ? v : 320);
    }();
    return n;
}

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
        std::string pattern = (fs::temp_directory_path() / "vediz-edit-XXXXXX").string();
        if (mkdtemp(pattern.data())) folder_ = pattern;
    }
    std::string folder_;
};

// A fresh empty folder for one store.
std::string NewFolder(const std::string& name) {
    static int serial = 0;
    const std::string dir = Scratch::Folder() + "/" + name + "-" + std::to_string(++serial);
    fs::create_directories(dir);
    return dir;
}

// Writes out everything the file system of the scratch folder holds dirty (the files of earlier
// rows, their removal), so that a short timed step that syncs pays for its own writes only.
void SettleDisk() {
    const int fd = open(Scratch::Folder().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    if (syncfs(fd) != 0) std::perror("syncfs");
    close(fd);
}

// Drops the OS-cached pages of every file below dir.
void DropCache(const std::string& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const int fd = open(e.path().c_str(), O_RDWR);
        if (fd < 0) continue;
        if (fdatasync(fd) != 0) std::perror("fdatasync");
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

// ---- the engines ---------------------------------------------------------------------------

// One store of fixed 64-byte records numbered from 0. Every call gives false on failure, with
// the reason in error().
class Engine {
  public:
    virtual ~Engine() = default;
    virtual bool positional() const { return false; }
    // Creates the store in dir, open.
    virtual bool Create(const std::string& dir) = 0;
    // Opens the store of dir.
    virtual bool Open(const std::string& dir) = 0;
    virtual bool Close() = 0;
    // Appends n records made by MakeRecord(from ...) at the end, perCall of them a call where
    // the engine has a call that appends several (else one a call).
    virtual bool Append(uint32_t from, uint32_t n, uint32_t perCall) = 0;
    // Makes every change so far durable.
    virtual bool Commit() = 0;
    // Makes every change so far what the next open finds.
    virtual bool Seal() { return Commit(); }
    // Adds 1 to the value of record at.
    virtual bool Update(uint32_t at) = 0;
    virtual bool Get(uint32_t at, Record* out) = 0;
    // Sums the values of every record in order; *count gets the number of records.
    virtual bool Scan(uint64_t* sum, uint32_t* count) = 0;
    virtual bool Insert(uint32_t, const Record&) { return Fail("no positional insert"); }
    virtual bool Delete(uint32_t) { return Fail("no positional delete"); }
    // Puts the store through the editing workloads, leaving the same records: only engines
    // with a churned variant have it.
    virtual bool Churn() { return Fail("no churn"); }
    // Writes a packed copy of the store into the empty folder dir; *file gets the copy's file.
    // Only engines with compacts() have it. The store stays open, but may refuse further calls.
    virtual bool compacts() const { return false; }
    virtual bool CompactTo(const std::string&, std::string*) { return Fail("no packed copy"); }
    virtual uint32_t Count() = 0;
    const std::string& error() const { return error_; }

  protected:
    bool Fail(const std::string& what) {
        error_ = what;
        return false;
    }
    std::string error_;
};

// ---- this library ---

const FSClassEntry& VedizClass() {
    static const FSClassEntry c = {0, 5, 8, kRecordSize, PageRecords(), 240, 1};
    return c;
}

class Vediz : public Engine {
  public:
    bool positional() const override { return true; }
    bool Create(const std::string& dir) override {
        FSFileParams p = Params(dir);
        FSStatus st = FSCreate(&p, &session_);
        if (st == FSE_OK) st = FSMakeTable(session_, FS_FIRST_CLASS, &table_);
        if (st == FSE_OK) st = FSCheckOut(session_, table_, 1, &lock_);
        path_ = dir + "/doc.vdz";
        created_ = true;
        return Status(st, "create");
    }
    bool Open(const std::string& dir) override {
        FSFileParams p = Params(dir);
        path_ = dir + "/doc.vdz";
        VMFileSpec spec;
        if (VMMakeSpec(path_.c_str(), &spec) != VME_OK) return Fail("spec");
        FSStatus st = FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &p, &session_, &table_);
        if (st == FSE_OK) st = FSCheckOut(session_, table_, 1, &lock_);
        return Status(st, "open");
    }
    bool Close() override {
        if (lock_) FSCheckIn(lock_);
        std::string made;
        if (session_ && created_) {
            const VMFileSpec* spec = FSFileSpec(session_);
            if (spec && VMSpecPath(spec)) made = VMSpecPath(spec);
        }
        if (session_) FSFileClose(session_, 1);
        // A new document lives in its working file, named by the platform layer; it takes the
        // folder's document name once closed.
        if (!made.empty()) fs::rename(made, path_);
        created_ = false;
        lock_ = nullptr;
        session_ = nullptr;
        return true;
    }
    bool Append(uint32_t from, uint32_t n, uint32_t perCall) override {
        std::vector<Record> buffer(perCall);
        for (uint32_t i = 0; i < n;) {
            const uint32_t k = std::min<uint32_t>(n - i, perCall);
            for (uint32_t j = 0; j < k; ++j) buffer[j] = MakeRecord(from + i + j);
            const FSStatus st = FSIAddPtr(lock_, FS_END_POS, k, 0, buffer.data());
            if (st != FSE_OK) return Status(st, "append");
            i += k;
        }
        return true;
    }
    // A commit or save is refused while the table is checked out, so it is checked in and out
    // around it.
    bool Commit() override { return SaveCommit(FS_COMMIT); }
    // The saved state is what an open finds.
    bool Seal() override { return SaveCommit(FS_SAVE); }
    bool Update(uint32_t at) override {
        void* p = nullptr;
        const FSStatus st = FSIxLock(lock_, at, &p, nullptr);
        if (st != FSE_OK) return Status(st, "lock");
        static_cast<Record*>(p)->value += 1;
        FSDirtyRec(lock_);
        FSUnlock(lock_);
        return true;
    }
    bool Get(uint32_t at, Record* out) override {
        void* p = nullptr;
        const FSStatus st = FSIxLock(lock_, at, &p, nullptr);
        if (st != FSE_OK) return Status(st, "lock");
        std::memcpy(out, p, sizeof *out);
        FSUnlock(lock_);
        return true;
    }
    bool Scan(uint64_t* sum, uint32_t* count) override {
        *sum = 0;
        *count = 0;
        for (auto* r = static_cast<const Record*>(FSIxLockQuiet(lock_, 0)); r;
             r = static_cast<const Record*>(FSLockNext(lock_))) {
            *sum += r->value;
            ++*count;
        }
        FSUnlock(lock_);
        return true;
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
    // Save-as: the session goes on in the copy, with its table checked in.
    bool compacts() const override { return true; }
    bool CompactTo(const std::string& dir, std::string* file) override {
        FSCheckIn(lock_);
        lock_ = nullptr;
        *file = dir + "/doc.vdz";
        VMFileSpec spec;
        if (VMMakeSpec(file->c_str(), &spec) != VME_OK) return Fail("spec");
        return Status(FSSaveAs(session_, &spec), "save-as");
    }

  private:
    bool SaveCommit(uint32_t save) {
        FSCheckIn(lock_);
        lock_ = nullptr;
        FSStatus st = FSISaveCommit(session_, save, 0);
        const FSStatus out = FSCheckOut(session_, table_, 1, &lock_);
        return Status(st != FSE_OK ? st : out, save ? "save" : "commit");
    }
    static FSFileParams Params(const std::string& dir) {
        FSFileParams p;
        std::memset(&p, 0, sizeof p);
        p.fileType = 0x4245;
        p.appVersion = 0x0100;
        p.classCount = 1;
        p.classes = &VedizClass();
        p.memBudget = 0;  // no page budget: the whole table may stay in memory
        const std::string prefix = dir + "/work-";
        if (VMMakeSpec(prefix.c_str(), &p.workSpec) != VME_OK) std::abort();
        return p;
    }
    bool Status(FSStatus st, const char* what) {
        if (st == FSE_OK) return true;
        char text[160] = {};
        FSErrorStr(static_cast<int16_t>(st), text, sizeof text);
        char line[256];
        std::snprintf(line, sizeof line, "%s: 0x%04X %s", what, st, text);
        return Fail(line);
    }
    FSSession* session_ = nullptr;
    FSLock* lock_ = nullptr;
    uint16_t table_ = 0;
    std::string path_;
    bool created_ = false;
};

#ifdef VEDIZ_HAVE_LMDB
class Lmdb : public Engine {
  public:
    ~Lmdb() override { Close(); }
    bool Create(const std::string& dir) override { return Open(dir); }
    bool Open(const std::string& dir) override {
        if (mdb_env_create(&env_) != 0) return Fail("env");
        mdb_env_set_mapsize(env_, size_t{1} << 32);
        int rc = mdb_env_open(env_, dir.c_str(), 0, 0644);
        if (rc == 0) rc = mdb_txn_begin(env_, nullptr, 0, &txn_);
        if (rc == 0) rc = mdb_dbi_open(txn_, nullptr, MDB_INTEGERKEY, &dbi_);
        return Rc(rc, "open");
    }
    bool Close() override {
        if (txn_) mdb_txn_abort(txn_);
        if (env_) mdb_env_close(env_);
        txn_ = nullptr;
        env_ = nullptr;
        return true;
    }
    bool Append(uint32_t from, uint32_t n, uint32_t) override {
        MDB_cursor* c = nullptr;
        int rc = mdb_cursor_open(txn_, dbi_, &c);
        for (uint32_t i = 0; i < n && rc == 0; ++i) {
            uint32_t k = from + i;
            Record r = MakeRecord(k);
            MDB_val key{sizeof k, &k}, val{sizeof r, &r};
            rc = mdb_cursor_put(c, &key, &val, MDB_APPEND);
        }
        if (c) mdb_cursor_close(c);
        return Rc(rc, "append");
    }
    bool Commit() override {
        int rc = mdb_txn_commit(txn_);
        txn_ = nullptr;
        if (rc == 0) rc = mdb_txn_begin(env_, nullptr, 0, &txn_);
        return Rc(rc, "commit");
    }
    bool Update(uint32_t at) override {
        MDB_val key{sizeof at, &at}, val;
        int rc = mdb_get(txn_, dbi_, &key, &val);
        if (rc != 0) return Rc(rc, "get");
        Record r;
        std::memcpy(&r, val.mv_data, sizeof r);
        r.value += 1;
        MDB_val nv{sizeof r, &r};
        return Rc(mdb_put(txn_, dbi_, &key, &nv, 0), "put");
    }
    bool Get(uint32_t at, Record* out) override {
        MDB_val key{sizeof at, &at}, val;
        const int rc = mdb_get(txn_, dbi_, &key, &val);
        if (rc == 0) std::memcpy(out, val.mv_data, sizeof *out);
        return Rc(rc, "get");
    }
    bool Scan(uint64_t* sum, uint32_t* count) override {
        *sum = 0;
        *count = 0;
        MDB_cursor* c = nullptr;
        if (mdb_cursor_open(txn_, dbi_, &c) != 0) return Fail("cursor");
        MDB_val key, val;
        for (int rc = mdb_cursor_get(c, &key, &val, MDB_FIRST); rc == 0;
             rc = mdb_cursor_get(c, &key, &val, MDB_NEXT)) {
            *sum += static_cast<const Record*>(val.mv_data)->value;
            ++*count;
        }
        mdb_cursor_close(c);
        return true;
    }
    uint32_t Count() override {
        MDB_stat st;
        return mdb_stat(txn_, dbi_, &st) == 0 ? static_cast<uint32_t>(st.ms_entries) : 0;
    }
    // What the positional rows and the long update row do to a store, in keyed form: 10,000
    // distinct random keys deleted and one durable commit, the same records put back and one
    // durable commit, then 1,000 rounds of 100 random records rewritten (with the bytes they
    // had) and a durable commit each. The records stay those of the fresh store; the file keeps
    // the split pages and the free pages the commits left.
    // A compacting copy of the environment, made outside the write transaction (a thread has
    // one transaction at a time).
    bool compacts() const override { return true; }
    bool CompactTo(const std::string& dir, std::string* file) override {
        mdb_txn_abort(txn_);
        txn_ = nullptr;
        *file = dir + "/data.mdb";
        int rc = mdb_env_copy2(env_, dir.c_str(), MDB_CP_COMPACT);
        if (rc == 0) rc = mdb_txn_begin(env_, nullptr, 0, &txn_);
        return Rc(rc, "copy");
    }
    bool Churn() override {
        std::mt19937_64 rng(kSeed + 1);
        std::uniform_int_distribution<uint32_t> at(0, kRecords - 1);
        std::set<uint32_t> keys;
        while (keys.size() < kPositionalOps) keys.insert(at(rng));
        std::vector<uint32_t> order(keys.begin(), keys.end());
        std::shuffle(order.begin(), order.end(), rng);
        for (uint32_t k : order) {
            MDB_val key{sizeof k, &k};
            if (!Rc(mdb_del(txn_, dbi_, &key, nullptr), "churn delete")) return false;
        }
        if (!Commit()) return false;
        std::shuffle(order.begin(), order.end(), rng);
        for (uint32_t k : order)
            if (!Put(k)) return false;
        if (!Commit()) return false;
        for (uint32_t round = 0; round < 10 * kRounds; ++round) {
            for (uint32_t i = 0; i < kUpdatesPerRound; ++i)
                if (!Put(at(rng))) return false;
            if (!Commit()) return false;
        }
        return true;
    }

  private:
    bool Put(uint32_t k) {
        Record r = MakeRecord(k);
        MDB_val key{sizeof k, &k}, val{sizeof r, &r};
        return Rc(mdb_put(txn_, dbi_, &key, &val, 0), "churn put");
    }
    bool Rc(int rc, const char* what) {
        return rc == 0 ? true : Fail(std::string(what) + ": " + mdb_strerror(rc));
    }
    MDB_env* env_ = nullptr;
    MDB_txn* txn_ = nullptr;
    MDB_dbi dbi_ = 0;
};
#endif

#ifdef VEDIZ_HAVE_SQLITE
class Sqlite : public Engine {
  public:
    ~Sqlite() override { Close(); }
    bool Create(const std::string& dir) override {
        if (!Open(dir)) return false;
        return Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB NOT NULL)") && Prepare() &&
               Exec("BEGIN");
    }
    bool Open(const std::string& dir) override {
        if (sqlite3_open((dir + "/doc.db").c_str(), &db_) != SQLITE_OK) return Fail("open");
        if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=FULL") ||
            !Exec("PRAGMA cache_size=-262144"))
            return false;
        bool has = false;
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE name='t'", -1, &q,
                               nullptr) == SQLITE_OK)
            has = sqlite3_step(q) == SQLITE_ROW;
        sqlite3_finalize(q);
        return has ? Prepare() && Exec("BEGIN") : true;
    }
    bool Close() override {
        if (!db_) return true;
        Exec("COMMIT");
        for (sqlite3_stmt* q : {insert_, update_, get_, scan_, count_}) sqlite3_finalize(q);
        insert_ = update_ = get_ = scan_ = count_ = nullptr;
        sqlite3_close(db_);
        db_ = nullptr;
        return true;
    }
    bool Append(uint32_t from, uint32_t n, uint32_t) override {
        for (uint32_t i = 0; i < n; ++i) {
            const Record r = MakeRecord(from + i);
            sqlite3_bind_int64(insert_, 1, from + i);
            sqlite3_bind_blob(insert_, 2, &r, sizeof r, SQLITE_STATIC);
            if (!Step(insert_, "insert")) return false;
        }
        return true;
    }
    bool Commit() override { return Exec("COMMIT") && Exec("BEGIN"); }
    bool Update(uint32_t at) override {
        Record r;
        if (!Get(at, &r)) return false;
        r.value += 1;
        sqlite3_bind_blob(update_, 1, &r, sizeof r, SQLITE_STATIC);
        sqlite3_bind_int64(update_, 2, at);
        return Step(update_, "update");
    }
    bool Get(uint32_t at, Record* out) override {
        sqlite3_bind_int64(get_, 1, at);
        const int rc = sqlite3_step(get_);
        bool ok = rc == SQLITE_ROW && sqlite3_column_bytes(get_, 0) == sizeof *out;
        if (ok) std::memcpy(out, sqlite3_column_blob(get_, 0), sizeof *out);
        sqlite3_reset(get_);
        return ok ? true : Fail("get");
    }
    bool Scan(uint64_t* sum, uint32_t* count) override {
        *sum = 0;
        *count = 0;
        while (sqlite3_step(scan_) == SQLITE_ROW) {
            *sum += static_cast<const Record*>(sqlite3_column_blob(scan_, 0))->value;
            ++*count;
        }
        sqlite3_reset(scan_);
        return true;
    }
    // VACUUM INTO, which runs outside a transaction.
    bool compacts() const override { return true; }
    bool CompactTo(const std::string& dir, std::string* file) override {
        *file = dir + "/doc.db";
        char* sql = sqlite3_mprintf("VACUUM INTO %Q", file->c_str());
        const bool ok = Exec("COMMIT") && Exec(sql) && Exec("BEGIN");
        sqlite3_free(sql);
        return ok;
    }
    uint32_t Count() override {
        uint32_t n = 0;
        if (sqlite3_step(count_) == SQLITE_ROW) n = static_cast<uint32_t>(sqlite3_column_int64(count_, 0));
        sqlite3_reset(count_);
        return n;
    }

  private:
    bool Exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
        std::string m = std::string(sql) + ": " + (message ? message : "?");
        sqlite3_free(message);
        return Fail(m);
    }
    bool Prepare() {
        const auto prep = [&](const char* sql, sqlite3_stmt** q) {
            return sqlite3_prepare_v2(db_, sql, -1, q, nullptr) == SQLITE_OK;
        };
        if (prep("INSERT INTO t VALUES(?, ?)", &insert_) &&
            prep("UPDATE t SET v = ? WHERE id = ?", &update_) &&
            prep("SELECT v FROM t WHERE id = ?", &get_) && prep("SELECT v FROM t", &scan_) &&
            prep("SELECT count(*) FROM t", &count_))
            return true;
        return Fail(sqlite3_errmsg(db_));
    }
    bool Step(sqlite3_stmt* q, const char* what) {
        const int rc = sqlite3_step(q);
        sqlite3_reset(q);
        return rc == SQLITE_DONE ? true : Fail(std::string(what) + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr, *update_ = nullptr, *get_ = nullptr, *scan_ = nullptr,
                 *count_ = nullptr;
};
#endif

#ifdef VEDIZ_HAVE_BDB
class Recno : public Engine {
  public:
    // pageSize 0 leaves the page size to the library.
    Recno(bool txn, uint32_t pageSize) : txn_(txn), pageSize_(pageSize) {}
    ~Recno() override { Close(); }
    bool positional() const override { return true; }
    bool Create(const std::string& dir) override { return Open(dir); }
    bool Open(const std::string& dir) override {
        int rc = db_env_create(&env_, 0);
        if (rc == 0) rc = env_->set_cachesize(env_, 0, 256u << 20, 1);
        uint32_t flags = DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE;
        if (txn_) flags = DB_CREATE | DB_INIT_MPOOL | DB_INIT_TXN | DB_INIT_LOCK | DB_INIT_LOG;
        if (rc == 0 && txn_) rc = env_->set_lg_bsize(env_, 8u << 20);
        // At the default page size, the one transaction that builds the table locks more pages
        // than the default lock table holds ("Cannot allocate memory"): room for them.
        if (rc == 0 && txn_) rc = env_->set_lk_max_locks(env_, 1u << 20);
        if (rc == 0 && txn_) rc = env_->set_lk_max_objects(env_, 1u << 20);
        if (rc == 0) rc = env_->open(env_, dir.c_str(), flags, 0644);
        if (rc == 0) rc = db_create(&db_, env_, 0);
        if (rc == 0) rc = db_->set_flags(db_, DB_RENUMBER);
        if (rc == 0) rc = db_->set_re_len(db_, kRecordSize);
        if (rc == 0 && pageSize_ != 0) rc = db_->set_pagesize(db_, pageSize_);
        if (rc == 0)
            rc = db_->open(db_, nullptr, "doc.db", nullptr, DB_RECNO,
                           DB_CREATE | (txn_ ? DB_AUTO_COMMIT : 0), 0644);
        if (rc == 0) rc = Begin();
        return Rc(rc, "open");
    }
    bool Close() override {
        if (tx_) tx_->commit(tx_, 0);
        tx_ = nullptr;
        if (db_) db_->close(db_, 0);
        db_ = nullptr;
        if (env_) env_->close(env_, 0);
        env_ = nullptr;
        return true;
    }
    bool Append(uint32_t from, uint32_t n, uint32_t) override {
        for (uint32_t i = 0; i < n; ++i) {
            Record r = MakeRecord(from + i);
            db_recno_t no = 0;
            DBT key = Key(&no), val = Val(&r);
            const int rc = db_->put(db_, tx_, &key, &val, DB_APPEND);
            if (rc != 0) return Rc(rc, "append");
        }
        return true;
    }
    bool Commit() override {
        if (!txn_) return Rc(db_->sync(db_, 0), "sync");
        int rc = tx_->commit(tx_, 0);
        tx_ = nullptr;
        if (rc == 0) rc = Begin();
        return Rc(rc, "commit");
    }
    bool Update(uint32_t at) override {
        Record r;
        if (!Get(at, &r)) return false;
        r.value += 1;
        db_recno_t no = at + 1;
        DBT key = Key(&no), val = Val(&r);
        return Rc(db_->put(db_, tx_, &key, &val, 0), "put");
    }
    bool Get(uint32_t at, Record* out) override {
        db_recno_t no = at + 1;
        DBT key = Key(&no), val = Val(out);
        val.flags = DB_DBT_USERMEM;
        val.ulen = sizeof *out;
        return Rc(db_->get(db_, tx_, &key, &val, 0), "get");
    }
    bool Scan(uint64_t* sum, uint32_t* count) override {
        *sum = 0;
        *count = 0;
        DBC* c = nullptr;
        if (db_->cursor(db_, tx_, &c, 0) != 0) return Fail("cursor");
        db_recno_t no = 0;
        Record r;
        DBT key = Key(&no), val = Val(&r);
        val.flags = DB_DBT_USERMEM;
        val.ulen = sizeof r;
        while (c->get(c, &key, &val, DB_NEXT) == 0) {
            *sum += r.value;
            ++*count;
        }
        c->close(c);
        return true;
    }
    // Inserts before record at (appends when at is the count).
    bool Insert(uint32_t at, const Record& r) override {
        Record copy = r;
        if (at >= Count()) {
            db_recno_t no = 0;
            DBT key = Key(&no), val = Val(&copy);
            const int rc = db_->put(db_, tx_, &key, &val, DB_APPEND);
            if (rc == 0) ++count_;
            return Rc(rc, "append");
        }
        DBC* c = nullptr;
        int rc = db_->cursor(db_, tx_, &c, 0);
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
        const int rc = db_->del(db_, tx_, &key, 0);
        if (rc == 0 && count_ != 0) --count_;
        return Rc(rc, "delete");
    }
    uint32_t Count() override {
        if (count_ != 0) return count_;
        DBC* c = nullptr;
        if (db_->cursor(db_, tx_, &c, 0) != 0) return 0;
        db_recno_t no = 0;
        Record r;
        DBT key = Key(&no), val = Val(&r);
        val.flags = DB_DBT_USERMEM;
        val.ulen = sizeof r;
        if (c->get(c, &key, &val, DB_LAST) == 0) count_ = no;
        c->close(c);
        return count_;
    }

  private:
    int Begin() { return txn_ ? env_->txn_begin(env_, nullptr, &tx_, 0) : 0; }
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
    bool txn_;
    uint32_t pageSize_;
    DB_ENV* env_ = nullptr;
    DB* db_ = nullptr;
    DB_TXN* tx_ = nullptr;
    uint32_t count_ = 0;
};
#endif

using Factory = std::function<std::unique_ptr<Engine>()>;

struct EngineKind {
    const char* name;
    Factory make;
    // The store each row starts from has been through Engine::Churn after it was built.
    bool churned = false;
};

std::vector<EngineKind> Engines() {
    std::vector<EngineKind> e;
    e.push_back({"vediz", [] { return std::make_unique<Vediz>(); }});
#ifdef VEDIZ_HAVE_LMDB
    e.push_back({"lmdb", [] { return std::make_unique<Lmdb>(); }});
    e.push_back({"lmdb_churned", [] { return std::make_unique<Lmdb>(); }, true});
#endif
#ifdef VEDIZ_HAVE_SQLITE
    e.push_back({"sqlite", [] { return std::make_unique<Sqlite>(); }});
#endif
#ifdef VEDIZ_HAVE_BDB
    e.push_back({"recno", [] { return std::make_unique<Recno>(false, 0); }});
    e.push_back({"recno_txn", [] { return std::make_unique<Recno>(true, 0); }});
    e.push_back({"recno_64k", [] { return std::make_unique<Recno>(false, 65536); }});
    e.push_back({"recno_txn_64k", [] { return std::make_unique<Recno>(true, 65536); }});
#endif
    return e;
}

// ---- the rows ------------------------------------------------------------------------------

bool Check(benchmark::State& state, Engine& e, bool ok) {
    if (!ok) state.SkipWithError(e.error().c_str());
    return ok;
}

// A store of kRecords records in a new folder: built, committed (and churned, for a churned
// kind) and closed. Each kind builds its store once a process, untimed; every row then starts
// from a copy of every file the build left (lock files and environment regions too, as a user
// who reopens the store finds them), each flushed, so that it finds the same bytes on disk and
// nothing of the copy left to write, without paying for the build (or the churn's 1,000 commits)
// again.
std::string Built(benchmark::State& state, const EngineKind& kind) {
    static std::map<std::string, std::string> made;
    auto it = made.find(kind.name);
    if (it == made.end()) {
        const std::string dir = NewFolder(std::string(kind.name) + "-built");
        auto e = kind.make();
        if (!Check(state, *e,
                   e->Create(dir) && e->Append(0, kRecords, PageRecords()) && e->Seal() &&
                       (!kind.churned || (e->Churn() && e->Seal())) && e->Close()))
            return "";
        it = made.emplace(kind.name, dir).first;
    }
    const std::string dir = NewFolder(kind.name);
    for (const auto& from : fs::directory_iterator(it->second)) {
        if (!from.is_regular_file()) continue;
        const fs::path to = fs::path(dir) / from.path().filename();
        std::error_code ec;
        fs::copy_file(from.path(), to, ec);
        const int fd = ec ? -1 : open(to.c_str(), O_RDWR);
        const bool synced = fd >= 0 && fdatasync(fd) == 0;
        if (fd >= 0) close(fd);
        if (!synced) {
            state.SkipWithError("the built store could not be copied");
            return "";
        }
    }
    return dir;
}

// Opens the built store of dir; null (the row skipped) on failure.
std::unique_ptr<Engine> Reopened(benchmark::State& state, const EngineKind& kind,
                                 const std::string& dir) {
    if (dir.empty()) return nullptr;
    auto e = kind.make();
    if (!Check(state, *e, e->Open(dir))) return nullptr;
    return e;
}

void PerOp(benchmark::State& state, double seconds, uint64_t ops) {
    state.counters["us_per_op"] = seconds * 1e6 / static_cast<double>(ops);
    state.SetIterationTime(seconds);
    state.SetItemsProcessed(static_cast<int64_t>(ops));
}

double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The bytes of every file below dir.
uint64_t FolderBytes(const std::string& dir) {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

void UpdateCommit(benchmark::State& state, const EngineKind& kind, uint32_t rounds) {
    for (auto _ : state) {
        const std::string dir = Built(state, kind);
        auto e = Reopened(state, kind, dir);
        if (!e) break;
        uint64_t sum = 0;
        uint32_t count = 0;
        if (!Check(state, *e, e->Scan(&sum, &count))) break;
        std::mt19937_64 rng(kSeed);
        std::uniform_int_distribution<uint32_t> at(0, kRecords - 1);
        const auto t = std::chrono::steady_clock::now();
        bool ok = true;
        double first = 0;
        double last = 0;
        for (uint32_t round = 0; round < rounds && ok; ++round) {
            const auto r0 = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < kUpdatesPerRound && ok; ++i) ok = e->Update(at(rng));
            ok = ok && e->Commit();
            if (round < 100) first += Since(r0);
            if (round + 100 >= rounds) last += Since(r0);
        }
        const double seconds = Since(t);
        if (!Check(state, *e, ok)) break;
        const uint64_t bytes = FolderBytes(dir);
        e->Close();
        state.counters["ms_per_round"] = seconds * 1e3 / rounds;
        if (rounds > kRounds) {
            state.counters["ms_first100"] = first * 1e3 / 100;
            state.counters["ms_last100"] = last * 1e3 / 100;
            state.counters["file_per_live"] =
                static_cast<double>(bytes) / (static_cast<double>(kRecords) * kRecordSize);
        }
        PerOp(state, seconds, uint64_t{rounds} * kUpdatesPerRound);
        fs::remove_all(dir);
    }
}

void Positional(benchmark::State& state, const EngineKind& kind, bool insert, bool commit) {
    for (auto _ : state) {
        const std::string dir = Built(state, kind);
        auto e = Reopened(state, kind, dir);
        if (!e) break;
        std::mt19937_64 rng(kSeed);
        uint32_t count = e->Count();
        bool ok = count == kRecords || (state.SkipWithError("wrong count"), false);
        const auto t = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kPositionalOps && ok; ++i) {
            if (insert) {
                const auto pos = std::uniform_int_distribution<uint32_t>(0, count)(rng);
                ok = e->Insert(pos, MakeRecord(kRecords + i));
                ++count;
            } else {
                const auto pos = std::uniform_int_distribution<uint32_t>(0, count - 1)(rng);
                ok = e->Delete(pos);
                --count;
            }
        }
        if (commit && ok) ok = e->Commit();
        const double seconds = Since(t);
        if (!Check(state, *e, ok)) break;
        if (e->Count() != count) {
            state.SkipWithError("the count after the edits is wrong");
            break;
        }
        e->Close();
        PerOp(state, seconds, kPositionalOps);
        fs::remove_all(dir);
    }
}

void AppendRow(benchmark::State& state, const EngineKind& kind, uint32_t perCall) {
    for (auto _ : state) {
        const std::string dir = NewFolder(kind.name);
        auto e = kind.make();
        if (!Check(state, *e, e->Create(dir))) break;
        const auto t = std::chrono::steady_clock::now();
        const bool ok = e->Append(0, kRecords, perCall) && e->Commit();
        const double seconds = Since(t);
        if (!Check(state, *e, ok)) break;
        e->Close();
        PerOp(state, seconds, kRecords);
        fs::remove_all(dir);
    }
}

// Flushes path to the disk; false when it cannot be opened or flushed.
bool SyncFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    const bool ok = fdatasync(fd) == 0;
    close(fd);
    return ok;
}

// A packed copy of the built store into a new folder, right after a reopen, and the copy's
// file flushed (whatever the engine's copy promises, every copy ends durable the same way);
// file_per_live is the copy's bytes over the records' bytes.
void CompactRow(benchmark::State& state, const EngineKind& kind) {
    for (auto _ : state) {
        const std::string dir = Built(state, kind);
        auto e = Reopened(state, kind, dir);
        if (!e) break;
        const std::string out = NewFolder(std::string(kind.name) + "-copy");
        std::string file;
        const auto t = std::chrono::steady_clock::now();
        const bool ok = e->CompactTo(out, &file);
        const bool synced = ok && SyncFile(file);
        const double seconds = Since(t);
        if (!Check(state, *e, ok)) break;
        if (!synced) {
            state.SkipWithError("the copy could not be flushed");
            break;
        }
        e->Close();
        state.counters["file_per_live"] =
            static_cast<double>(FolderBytes(out)) / (static_cast<double>(kRecords) * kRecordSize);
        PerOp(state, seconds, kRecords);
        fs::remove_all(dir);
        fs::remove_all(out);
    }
}

// The close right after an append of kRecords records and a durable commit: the append as the
// store's build makes it (this library in calls of a page of records), untimed, then the disk
// settled, untimed, then the close.
void CloseAfterAppend(benchmark::State& state, const EngineKind& kind) {
    for (auto _ : state) {
        const std::string dir = NewFolder(kind.name);
        auto e = kind.make();
        if (!Check(state, *e, e->Create(dir) && e->Append(0, kRecords, PageRecords()) &&
                                  e->Commit()))
            break;
        SettleDisk();
        const auto t = std::chrono::steady_clock::now();
        const bool ok = e->Close();
        const double seconds = Since(t);
        if (!Check(state, *e, ok)) break;
        PerOp(state, seconds, 1);
        fs::remove_all(dir);
    }
}

constexpr uint32_t kOpens = 10;

// Opening the built store: from no handle to a store ready to read (this library's table
// checked out, LMDB's read-write transaction and database handle, SQLite's statements, RECNO's
// environment and database), with the file in the OS cache and the disk settled first. kOpens
// opens a run, each followed by an untimed close.
void OpenRow(benchmark::State& state, const EngineKind& kind) {
    for (auto _ : state) {
        const std::string dir = Built(state, kind);
        if (dir.empty()) break;
        double seconds = 0;
        bool ok = true;
        for (uint32_t i = 0; i < kOpens && ok; ++i) {
            auto e = kind.make();
            SettleDisk();
            const auto t = std::chrono::steady_clock::now();
            ok = e->Open(dir);
            seconds += Since(t);
            if (!Check(state, *e, ok)) break;
            if (e->Count() != kRecords) {
                state.SkipWithError("the reopened store has the wrong count");
                ok = false;
                break;
            }
            e->Close();
        }
        if (!ok) break;
        PerOp(state, seconds, kOpens);
        fs::remove_all(dir);
    }
}

const uint64_t kValueSum = uint64_t{kRecords} * (kRecords - 1) / 2 * 7 + kRecords;

void ScanRow(benchmark::State& state, const EngineKind& kind, bool cold) {
    for (auto _ : state) {
        const std::string dir = Built(state, kind);
        if (dir.empty()) break;
        if (cold) DropCache(dir);
        const auto t0 = std::chrono::steady_clock::now();
        auto e = Reopened(state, kind, dir);
        if (!e) break;
        uint64_t sum = 0;
        uint32_t count = 0;
        if (!cold && !Check(state, *e, e->Scan(&sum, &count))) break;  // warms the caches
        const auto t = cold ? t0 : std::chrono::steady_clock::now();
        const bool ok = e->Scan(&sum, &count);
        const double seconds = Since(t);
        if (!Check(state, *e, ok)) break;
        if (count != kRecords || sum != kValueSum) {
            state.SkipWithError("the scan saw the wrong records");
            break;
        }
        e->Close();
        PerOp(state, seconds, kRecords);
        fs::remove_all(dir);
    }
}

void GetRow(benchmark::State& state, const EngineKind& kind) {
    for (auto _ : state) {
        const std::string dir = Built(state, kind);
        auto e = Reopened(state, kind, dir);
        if (!e) break;
        uint64_t sum = 0;
        uint32_t count = 0;
        if (!Check(state, *e, e->Scan(&sum, &count))) break;
        std::mt19937_64 rng(kSeed);
        std::uniform_int_distribution<uint32_t> at(0, kRecords - 1);
        bool ok = true;
        Record r;
        const auto t = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kGets && ok; ++i) {
            const uint32_t k = at(rng);
            ok = e->Get(k, &r) && r.key == k;
        }
        const double seconds = Since(t);
        if (!ok) {
            state.SkipWithError(e->error().empty() ? "a record is wrong" : e->error().c_str());
            break;
        }
        e->Close();
        PerOp(state, seconds, kGets);
        fs::remove_all(dir);
    }
}

// ---- the floors ----------------------------------------------------------------------------

void Memcpy(benchmark::State& state) {
    std::vector<Record> from(kRecords), to(kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) from[i] = MakeRecord(i);
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), sizeof(Record) * kRecords);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        PerOp(state, Since(t), kRecords);
    }
}

// Writes bytes at 0 of a new file with pieces of piece bytes, then syncs times times.
double WriteAndSync(const std::string& path, uint64_t bytes, uint64_t piece, int syncs) {
    std::vector<char> buffer(piece, 'x');
    const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0) return -1;
    const auto t = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < bytes; at += piece) {
        const uint64_t n = std::min(piece, bytes - at);
        if (pwrite(fd, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
            close(fd);
            return -1;
        }
    }
    for (int i = 0; i < syncs; ++i)
        if (fdatasync(fd) != 0) {
            close(fd);
            return -1;
        }
    const double seconds = Since(t);
    close(fd);
    return seconds;
}

void WriteFloor(benchmark::State& state) {
    const std::string path = NewFolder("floor") + "/write";
    for (auto _ : state) {
        const double s = WriteAndSync(path, uint64_t{kRecords} * kRecordSize, 1u << 20, 1);
        if (s < 0) {
            state.SkipWithError("write");
            break;
        }
        PerOp(state, s, kRecords);
    }
}

// The data pages that a round of UpdateCommit changes: the page of each record it updates, in a
// table of full pages.
std::set<uint32_t> RoundPages(uint32_t round) {
    std::mt19937_64 rng(kSeed);
    std::uniform_int_distribution<uint32_t> at(0, kRecords - 1);
    std::set<uint32_t> pages;
    for (uint32_t r = 0; r <= round; ++r) {
        pages.clear();
        for (uint32_t i = 0; i < kUpdatesPerRound; ++i) pages.insert(at(rng) / PageRecords());
    }
    return pages;
}

uint64_t PageBytes() { return uint64_t{PageRecords()} * kRecordSize; }
uint64_t DataPages() { return (kRecords + PageRecords() - 1) / PageRecords(); }
// An index page that names every data page of the table, and the header.
uint64_t CommitTailBytes() { return DataPages() * 10 + 154; }

// What a round of UpdateCommit must write at least: its changed data pages, an index page that
// names every data page of the table and the header.
uint64_t CommitFloorBytes(uint32_t round) {
    return RoundPages(round).size() * PageBytes() + CommitTailBytes();
}

void CommitFloor(benchmark::State& state) {
    const std::string path = NewFolder("floor") + "/commit";
    for (auto _ : state) {
        double total = 0;
        uint64_t bytes = 0;
        for (uint32_t round = 0; round < kRounds; ++round) {
            const uint64_t n = CommitFloorBytes(round);
            const double s = WriteAndSync(path, n, n, 2);
            if (s < 0) {
                state.SkipWithError("write");
                return;
            }
            total += s;
            bytes += n;
        }
        state.counters["bytes_per_round"] = static_cast<double>(bytes) / kRounds;
        state.counters["ms_per_round"] = total * 1e3 / kRounds;
        PerOp(state, total, uint64_t{kRounds} * kUpdatesPerRound);
    }
}

// The same bytes as CommitFloor, placed the way a store that writes every changed page
// somewhere new must place them once its free space lies in holes all over the file: each
// changed data page one pwrite at that page's own offset in a file of the table's size (written
// and flushed untimed first, so no write extends it), the index page and header one pwrite
// after the table, then 2 fdatasync. Against CommitFloor it gives what the scattering costs.
void ScatterFloor(benchmark::State& state) {
    const std::string path = NewFolder("floor") + "/scatter";
    const uint64_t tableBytes = DataPages() * PageBytes();
    if (WriteAndSync(path, tableBytes + CommitTailBytes(), 1u << 20, 1) < 0) {
        state.SkipWithError("write");
        return;
    }
    std::vector<std::set<uint32_t>> rounds;
    for (uint32_t round = 0; round < kRounds; ++round) rounds.push_back(RoundPages(round));
    const std::vector<char> buffer(std::max(PageBytes(), CommitTailBytes()), 'y');
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) {
        state.SkipWithError("open");
        return;
    }
    const auto put = [&](uint64_t bytes, uint64_t at) {
        return pwrite(fd, buffer.data(), bytes, static_cast<off_t>(at)) ==
               static_cast<ssize_t>(bytes);
    };
    for (auto _ : state) {
        double total = 0;
        uint64_t bytes = 0;
        uint64_t writes = 0;
        bool ok = true;
        for (const std::set<uint32_t>& pages : rounds) {
            const auto t = std::chrono::steady_clock::now();
            for (const uint32_t page : pages) ok = ok && put(PageBytes(), page * PageBytes());
            ok = ok && put(CommitTailBytes(), tableBytes);
            ok = ok && fdatasync(fd) == 0 && fdatasync(fd) == 0;
            total += Since(t);
            bytes += pages.size() * PageBytes() + CommitTailBytes();
            writes += pages.size() + 1;
        }
        if (!ok) {
            state.SkipWithError("write");
            break;
        }
        state.counters["bytes_per_round"] = static_cast<double>(bytes) / kRounds;
        state.counters["writes_per_round"] = static_cast<double>(writes) / kRounds;
        state.counters["ms_per_round"] = total * 1e3 / kRounds;
        PerOp(state, total, uint64_t{kRounds} * kUpdatesPerRound);
    }
    close(fd);
}

uint32_t Runs() {
    const char* e = getenv("VEDIZ_BENCH_RUNS");
    const long v = e ? strtol(e, nullptr, 10) : 0;
    return static_cast<uint32_t>(v > 0 && v <= 100 ? v : 5);
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void Register() {
    // One iteration a run (each builds a store of 1,000,000 records); the runs' median and range.
    const auto add = [](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Iterations(1)
            ->Repetitions(static_cast<int>(Runs()))
            ->ComputeStatistics("min", Min)
            ->ComputeStatistics("max", Max)
            ->DisplayAggregatesOnly(true)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    add("Floor/Memcpy", Memcpy);
    add("Floor/WriteFloor", WriteFloor);
    add("Floor/CommitFloor", CommitFloor);
    add("Floor/ScatterFloor", ScatterFloor);
    for (const EngineKind& kind : Engines()) {
        const std::string n = kind.name;
        add("UpdateCommit/" + n, [kind](benchmark::State& s) { UpdateCommit(s, kind, kRounds); });
        if (kind.churned) {
            // A churned store differs from a fresh one in its file; rows that make a new store
            // (append, close after append) or edit by position have nothing to show for it.
            add("UpdateCommit1000/" + n,
                [kind](benchmark::State& s) { UpdateCommit(s, kind, 10 * kRounds); });
            add("Scan/" + n, [kind](benchmark::State& s) { ScanRow(s, kind, false); });
            add("Get/" + n, [kind](benchmark::State& s) { GetRow(s, kind); });
            add("ColdScan/" + n, [kind](benchmark::State& s) { ScanRow(s, kind, true); });
            if (kind.make()->compacts())
                add("Compact/" + n, [kind](benchmark::State& s) { CompactRow(s, kind); });
            add("Open/" + n, [kind](benchmark::State& s) { OpenRow(s, kind); });
            continue;
        }
        if (n.rfind("recno", 0) != 0)
            add("UpdateCommit1000/" + n,
                [kind](benchmark::State& s) { UpdateCommit(s, kind, 10 * kRounds); });
        if (kind.make()->positional()) {
            add("InsertOps/" + n,
                [kind](benchmark::State& s) { Positional(s, kind, true, false); });
            add("DeleteOps/" + n,
                [kind](benchmark::State& s) { Positional(s, kind, false, false); });
            add("InsertCommit/" + n,
                [kind](benchmark::State& s) { Positional(s, kind, true, true); });
            add("DeleteCommit/" + n,
                [kind](benchmark::State& s) { Positional(s, kind, false, true); });
        }
        add("Append/" + n, [kind](benchmark::State& s) { AppendRow(s, kind, 1); });
        if (n == "vediz") {
            // This library's call that appends several records, one page of them a call.
            add("AppendBatch/" + n,
                [kind](benchmark::State& s) { AppendRow(s, kind, PageRecords()); });
        }
        add("Scan/" + n, [kind](benchmark::State& s) { ScanRow(s, kind, false); });
        add("Get/" + n, [kind](benchmark::State& s) { GetRow(s, kind); });
        add("ColdScan/" + n, [kind](benchmark::State& s) { ScanRow(s, kind, true); });
        if (kind.make()->compacts())
            add("Compact/" + n, [kind](benchmark::State& s) { CompactRow(s, kind); });
        add("Open/" + n, [kind](benchmark::State& s) { OpenRow(s, kind); });
        add("CloseAfterAppend/" + n, [kind](benchmark::State& s) { CloseAfterAppend(s, kind); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (Scratch::Folder().empty()) {
        std::fprintf(stderr, "vediz_editing_bench: no scratch folder\n");
        return 1;
    }
    std::fprintf(stderr, "page capacity %u records\n", PageRecords());
#ifndef VEDIZ_HAVE_LMDB
    std::fprintf(stderr, "lmdb rows skipped: liblmdb-dev was not found at build time\n");
#endif
#ifndef VEDIZ_HAVE_SQLITE
    std::fprintf(stderr, "sqlite rows skipped: libsqlite3-dev was not found at build time\n");
#endif
#ifndef VEDIZ_HAVE_BDB
    std::fprintf(stderr, "recno rows skipped: libdb5.3-dev was not found at build time\n");
#endif
    Register();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
