// random_ops_test.cpp - thousands of mixed record operations on a few tables, with commits,
// saves, save-as to new files and onto the same file, closes and opens, checked step by step against a plain in-memory model, under a memory
// budget small enough that pages are written out and read back all the time. One run keeps its
// tables small; the others grow them first to many more pages than the page table has slots.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/imports.h"
#include "store/extent_cache.h"
#include "store/page_cache.h"
#include "support/sanitized.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "winmem/winmem.h"

namespace {

using vt::kSanitized;

constexpr uint8_t kCls = 4;  // 8-byte records (a tag at 0), merged below 5
constexpr uint32_t kCopy = 2;
constexpr uint32_t kMove = 3;
constexpr uint32_t kDelete = 1;

using Model = std::vector<uint32_t>;

struct Rec {
    uint32_t tag;
    uint32_t pad;
};

struct Config {
    uint16_t capacity;  // records a page
    int tables;
    uint32_t grown;     // records each table is given before the random steps
    uint32_t budget;
};

constexpr int kMaxTables = 3;

class RandomOps {
public:
    RandomOps(uint32_t seed, const Config& c = {16, 2, 0, 4096})
        : rng_(seed), tables_(c.tables), grown_(c.grown), cls_(vt::Class(8, c.capacity, 5)) {
        params_ = vt::Params(0x4242, 0x0100);
        params_.classCount = 1;
        params_.classes = &cls_;
        params_.memBudget = c.budget;
        params_.workSpec = vt::Spec(dir_.File("work"));
        EXPECT_EQ(FSCreate(&params_, &s_), FSE_OK);
        for (int t = 0; t < tables_; ++t) EXPECT_EQ(FSMakeTable(s_, kCls, &tid_[t]), FSE_OK);
        CheckOut();
        for (int t = 0; t < tables_; ++t) Grow(t);
    }
    ~RandomOps() {
        if (!s_) return;
        const VMFileSpec spec = FileOf();
        FSFileClose(s_, 1);
        std::remove(spec.path);
    }
    FSSession* s() { return s_; }

    // One random operation; false (with a failure recorded) when the library disagreed.
    void Step() {
        const uint32_t kind = Below(100);
        const int t = static_cast<int>(Below(static_cast<uint32_t>(tables_)));
        Model& m = model_[t];
        // Keep the tables around a few hundred records more than they were grown to.
        const bool big = m.size() > grown_ + 600;
        if (kind < 25 && !big)
            AddPtr(t);
        else if (kind < 35 && !big)
            AddLock(t);
        else if (kind < 55)
            Delete(t);
        else if (kind < 80)
            CopyOrMove(t, big);
        else if (kind < 96)
            ChangeInPlace(t);
        else if (kind < 98)
            WMDiscardAll();  // clean pages must be read again
        else
            Store();
    }

    // Every table holds exactly the model's records; no lock holds a chunk. Without full, a
    // random run of records is compared.
    void Check(bool full) {
        for (int t = 0; t < tables_; ++t) {
            ASSERT_EQ(FSTableSize(lock_[t]), model_[t].size()) << "table " << t;
            ASSERT_EQ(FSTableSize(other_[t]), model_[t].size()) << "table " << t;
            ASSERT_FALSE(vt::Rec(lock_[t])->flags & FSL_HELD);
            if (model_[t].empty()) continue;
            if (!full) {
                const uint32_t rix = Below(Size(t));
                const uint32_t n = std::min<uint32_t>(Size(t) - rix, 64);
                std::vector<Rec> recs(n);
                ASSERT_EQ(FSFillPtr(lock_[t], rix, n, recs.data()), FSE_OK);
                for (uint32_t i = 0; i < n; ++i)
                    ASSERT_EQ(recs[i].tag, model_[t][rix + i]) << "table " << t << " rix " << rix + i;
                continue;
            }
            std::vector<Rec> recs(model_[t].size());
            ASSERT_EQ(FSFillPtr(lock_[t], 0, static_cast<uint32_t>(recs.size()), recs.data()),
                      FSE_OK);
            for (size_t i = 0; i < recs.size(); ++i)
                ASSERT_EQ(recs[i].tag, model_[t][i]) << "table " << t << " rix " << i;
        }
    }

    // Pages went out to the file: the budget was small enough to matter.
    void ExpectPagesWritten() { EXPECT_GT(FSVM()->FileLength(vt::Rec(s())->fileSpec), 4096u); }
    void ExpectReopened() { EXPECT_GT(reopened_, 0u); }
    void ExpectSavedAs() { EXPECT_GT(savedAs_, 0u); }
    // A save, then a close and an open of the saved state.
    void SaveAndReopen() {
        Store(1);
        if (!testing::Test::HasFatalFailure()) Store(3);
    }

private:
    // Appends grown_ records to the end of table t, in runs of many pages.
    void Grow(int t) {
        std::vector<Rec> recs;
        while (model_[t].size() < grown_) {
            const uint32_t n = std::min<uint32_t>(grown_ - Size(t), 8192);
            recs.clear();
            for (uint32_t i = 0; i < n; ++i) {
                model_[t].push_back(next_++);
                recs.push_back({model_[t].back(), 0});
            }
            ASSERT_EQ(FSIAddPtr(lock_[t], FS_END_POS, n, 0, recs.data()), FSE_OK);
        }
    }

    void CheckOut() {
        for (int t = 0; t < tables_; ++t) {
            EXPECT_EQ(FSCheckOut(s_, tid_[t], 1, &lock_[t]), FSE_OK);
            EXPECT_EQ(FSCheckOut(s_, tid_[t], 1, &other_[t]), FSE_OK);
        }
    }

    void CheckIn() {
        for (int t = 0; t < tables_; ++t) {
            FSCheckIn(lock_[t]);
            FSCheckIn(other_[t]);
        }
    }

    VMFileSpec FileOf() {
        VMFileSpec spec = *FSFileSpec(s_);
        spec.fileId = 0;
        spec.flags = 0;
        return spec;
    }

    // A commit or a save, a save-as, and now and then a close and an open of the stored state.
    void Store() { Store(Below(6)); }

    // what: 0 commit, 1 save, 2 reopen the commit (or else the save), 3 reopen the save,
    // 4 save-as to a new file, 5 save-as onto the session's own file.
    void Store(uint32_t what) {
        if (what >= 4) {
            // The tables' locks are checked in by the save-as.
            const VMFileSpec target =
                what == 4 ? vt::Spec(dir_.File("named" + std::to_string(++savedAs_))) : FileOf();
            FSLock* old = lock_[0];
            uint32_t estimate = 0;
            ASSERT_EQ(FSCompSize(s_, &estimate), FSE_OK);
            ASSERT_EQ(FSSaveAs(s_, &target), FSE_OK);
            ASSERT_GE(estimate, FSVM()->FileLength(vt::Rec(s_)->fileSpec)) << "the estimate";
            void* rec = nullptr;
            ASSERT_EQ(FSIxLock(old, 0, &rec, nullptr), FSE_BADLOCK);
            ASSERT_EQ(std::string(FSFileSpec(s_)->path), std::string(target.path));
            for (int t = 0; t < tables_; ++t) stored_[1][t] = model_[t];
            has_[1] = true;
            has_[0] = false;
            CheckOut();
            return;
        }
        if (what < 2) {
            // A checked-out table pins its descriptor's page, which a commit must write.
            CheckIn();
            ASSERT_EQ(FSISaveCommit(s_, what, 0), FSE_OK);
            CheckOut();
            for (int t = 0; t < tables_; ++t) stored_[what][t] = model_[t];
            has_[what] = true;
            if (what == 1) has_[0] = false;  // the save supersedes the commit
            return;
        }
        const uint32_t mode = has_[0] && (what == 2 || !has_[1]) ? FS_OPEN_COMMITTED
                              : has_[1]                          ? FS_OPEN_SAVED
                                                                 : 0;
        if (mode == 0) return;
        const VMFileSpec spec = FileOf();
        FSFileClose(s_, 1);  // checks the locks in
        uint16_t root = 0;
        s_ = nullptr;
        ASSERT_EQ(FSFileOpen(&spec, mode, 0, &params_, &s_, &root), FSE_OK);
        ASSERT_EQ(root, tid_[0]);
        const int state = mode == FS_OPEN_COMMITTED ? 0 : 1;
        for (int t = 0; t < tables_; ++t) model_[t] = stored_[state][t];
        has_[0] = false;  // an open leaves the saved state, not necessarily the commit
        ++reopened_;
        CheckOut();
    }

    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
    uint32_t Size(int t) const { return static_cast<uint32_t>(model_[t].size()); }

    void AddPtr(int t) {
        const uint32_t n = 1 + Below(40);
        const bool replace = Below(50) == 0;
        const bool end = !replace && Below(8) == 0;
        const uint32_t pos = replace ? 0 : end ? Size(t) : Below(Size(t) + 1);
        std::vector<Rec> recs;
        Model tags;
        for (uint32_t i = 0; i < n; ++i) {
            tags.push_back(next_++);
            recs.push_back({tags.back(), 0});
        }
        ASSERT_EQ(FSIAddPtr(lock_[t], end ? FS_END_POS : static_cast<int32_t>(pos), n,
                            replace ? 1 : 0, recs.data()),
                  FSE_OK);
        Model& m = model_[t];
        if (replace) m.clear();
        m.insert(m.begin() + pos, tags.begin(), tags.end());
    }

    // Zero records, the first one tagged through the pointer handed back.
    void AddLock(int t) {
        const uint32_t n = 1 + Below(24);
        const uint32_t fit = n <= 16 ? Below(2) : 0;
        const uint32_t pos = Below(Size(t) + 1);
        const bool tag = Below(2) == 0;
        void* first = nullptr;
        FSLock* l = lock_[t];
        ASSERT_EQ(FSIAddLock(l, static_cast<int32_t>(pos), n, fit, tag ? &first : nullptr), FSE_OK);
        Model& m = model_[t];
        m.insert(m.begin() + pos, n, 0);
        if (!tag) return;
        ASSERT_NE(first, nullptr);
        m[pos] = next_++;
        std::memcpy(first, &m[pos], sizeof m[pos]);
        FSDirtyRec(l);
        FSUnlock(l);
        ASSERT_EQ(FSError(l), FSE_OK);
    }

    void Delete(int t) {
        const uint32_t rix = Below(Size(t) + 1);
        const uint32_t n = Below(Size(t) - rix + 1) % 60;
        ASSERT_EQ(FSIRecOps(lock_[t], kDelete, rix, n, nullptr, 0), FSE_OK);
        Model& m = model_[t];
        m.erase(m.begin() + rix, m.begin() + rix + n);
    }

    // Between the tables or within one, through the same lock or another lock of the table.
    void CopyOrMove(int t, bool big) {
        const int d = Below(3) == 0 ? static_cast<int>(Below(static_cast<uint32_t>(tables_))) : t;
        const bool move = big || Below(2) == 0;
        const uint32_t rix = Below(Size(t) + 1);
        const uint32_t n = Below(Size(t) - rix + 1) % 50;
        const bool end = Below(6) == 0;
        const uint32_t dstPos = end ? Size(d) : Below(Size(d) + 1);
        FSLock* dst = d != t ? lock_[d] : Below(2) ? lock_[t] : other_[t];
        ASSERT_EQ(
            FSIRecOps(lock_[t], move ? kMove : kCopy, rix, n, dst, end ? FS_LAST_RIX : dstPos),
            FSE_OK);
        // The copies are the records as they were before the call.
        const Model copies(model_[t].begin() + rix, model_[t].begin() + rix + n);
        Model& to = model_[d];
        to.insert(to.begin() + dstPos, copies.begin(), copies.end());
        if (!move) return;
        Model& from = model_[t];
        // The originals, where the insertion left them.
        for (uint32_t i = rix + n; i-- > rix;) {
            const uint32_t at = d == t && i >= dstPos ? i + n : i;
            from.erase(from.begin() + at);
        }
    }

    // A run of records changed through an index lock and the walk, then released.
    void ChangeInPlace(int t) {
        if (Size(t) == 0) return;
        FSLock* l = Below(2) ? lock_[t] : other_[t];
        uint32_t rix = Below(Size(t));
        void* cur = nullptr;
        ASSERT_EQ(FSIxLock(l, rix, &cur, nullptr), FSE_OK);
        for (uint32_t k = Below(30); cur; --k) {
            model_[t][rix] = next_++;
            std::memcpy(cur, &model_[t][rix], sizeof(uint32_t));
            FSDirtyRec(l);
            if (k == 0) break;
            cur = FSLockNext(l);
            ++rix;
        }
        ASSERT_EQ(FSError(l), FSE_OK);
        FSUnlock(l);
        ASSERT_EQ(FSError(l), FSE_OK);
    }

    vt::TempDir dir_;
    std::mt19937 rng_;
    int tables_;
    uint32_t grown_;
    FSClassEntry cls_;
    FSFileParams params_{};
    FSSession* s_ = nullptr;
    uint16_t tid_[kMaxTables] = {};
    Model stored_[2][kMaxTables];  // [commit, save][table]: the models the file holds
    bool has_[2] = {};
    uint32_t reopened_ = 0;
    uint32_t savedAs_ = 0;
    FSLock* lock_[kMaxTables] = {};
    FSLock* other_[kMaxTables] = {};  // a second write lock on each table
    Model model_[kMaxTables];
    uint32_t next_ = 1;
};

TEST(RandomOps, TablesFollowTheModel) {
    const uint32_t steps = kSanitized ? 3000 : 6000;
    const uint32_t checkEvery = kSanitized ? 5 : 1;
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        RandomOps r(seed);
        for (uint32_t i = 0; i < steps; ++i) {
            SCOPED_TRACE(i);
            r.Step();
            if (testing::Test::HasFatalFailure()) return;
            r.Check(i % checkEvery == 0);
            if (testing::Test::HasFatalFailure()) return;
        }
        r.Check(true);
        r.ExpectPagesWritten();
        r.ExpectReopened();
        r.ExpectSavedAs();
    }
}

// Tables of many more pages than the page table has slots, with pages of 16 and of 256
// records: data pages are let go while their index pages stay, and every record is still found.
TEST(RandomOps, TablesLargerThanThePageTable) {
    const struct {
        Config config;
        uint32_t steps;
    } runs[] = {
        // 3 tables of 4,000 pages each: 12,000 pages for 3,276 slots.
        {{16, 3, 64000, 64 * 1024}, kSanitized ? 600u : 2000u},
        // 3 tables of 3,000 pages each.
        {{256, 3, 768000, 256 * 1024}, kSanitized ? 150u : 500u},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.config.capacity);
        RandomOps r(7, run.config);
        if (testing::Test::HasFatalFailure()) return;
        r.Check(true);
        for (uint32_t i = 0; i < run.steps; ++i) {
            SCOPED_TRACE(i);
            r.Step();
            if (testing::Test::HasFatalFailure()) return;
            r.Check(false);
            if (testing::Test::HasFatalFailure()) return;
        }
        // Detached pages came back from the blocks kept for their extents, and the model saw
        // their records: none was stale.
        EXPECT_GT(FSCacheCount(vt::Rec(r.s())).taken, 0u);
        r.SaveAndReopen();
        if (testing::Test::HasFatalFailure()) return;
        r.Check(true);
        r.ExpectReopened();
    }
}

// A saved table of more full data pages than the page table has slots, opened again: inserts
// at random places split page after page before anything is stored, until the index page can
// name no more pages, while the table holds far fewer records than those pages could. The
// inserts go on, with deletes among them, and the table is stored and read back.
TEST(RandomOps, InsertsAfterReopeningATableLargerThanThePageTable) {
    const struct {
        uint16_t capacity;
        uint32_t budget;
    } runs[] = {{16, 0}, {16, 64 * 1024}, {256, 0}};
    const vt::SlotLimit limit(vt::kSmallSlotLimit);
    for (const auto& run : runs) {
        const uint16_t capacity = run.capacity;
        SCOPED_TRACE(::testing::Message() << capacity << " budget " << run.budget);
        vt::TempDir dir;
        FSClassEntry cls = vt::Class(64, capacity, static_cast<uint16_t>(capacity - capacity / 16));
        FSFileParams params = vt::Params(0x4242, 0x0100);
        params.classCount = 1;
        params.classes = &cls;
        params.memBudget = run.budget;
        params.workSpec = vt::Spec(dir.File("work"));
        FSSession* s = nullptr;
        uint16_t table = 0;
        ASSERT_EQ(FSCreate(&params, &s), FSE_OK);
        ASSERT_EQ(FSMakeTable(s, kCls, &table), FSE_OK);
        FSLock* lock = nullptr;
        ASSERT_EQ(FSCheckOut(s, table, 1, &lock), FSE_OK);
        const uint32_t total = (vt::kSmallSlotLimit + vt::kSmallSlotLimit / 5) * uint32_t{capacity};
        std::vector<uint8_t> rec(64 * uint32_t{capacity});
        for (uint32_t at = 0; at < total; at += capacity) {
            for (uint32_t j = 0; j < capacity; ++j) {
                const uint32_t tag = at + j;
                std::memcpy(rec.data() + 64 * j, &tag, sizeof tag);
            }
            ASSERT_EQ(FSIAddPtr(lock, FS_END_POS, capacity, 0, rec.data()), FSE_OK);
        }
        FSCheckIn(lock);
        ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        VMFileSpec spec = *FSFileSpec(s);
        spec.fileId = 0;
        spec.flags = 0;
        FSFileClose(s, 1);
        ASSERT_EQ(FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &params, &s, &table), FSE_OK);
        ASSERT_EQ(FSCheckOut(s, table, 1, &lock), FSE_OK);

        Model model(total);
        for (uint32_t i = 0; i < total; ++i) model[i] = i;
        auto check = [&] {
            ASSERT_EQ(FSTableSize(lock), model.size());
            std::vector<uint8_t> all(model.size() * 64);
            ASSERT_EQ(FSFillPtr(lock, 0, static_cast<uint32_t>(model.size()), all.data()), FSE_OK);
            for (size_t i = 0; i < model.size(); ++i) {
                uint32_t tag = 0;
                std::memcpy(&tag, all.data() + 64 * i, sizeof tag);
                ASSERT_EQ(tag, model[i]) << "rix " << i;
            }
        };
        // Enough one-record inserts that the splits alone would need more pages than the index
        // page names.
        std::mt19937 rng(5);
        const uint32_t steps = 2 * (FS_LIMIT_INDEX_REFS - total / capacity);
        for (uint32_t i = 0; i < steps; ++i) {
            SCOPED_TRACE(i);
            const uint32_t pos = rng() % (model.size() + 1);
            if (i % 8 == 7) {
                ASSERT_EQ(FSIRecOps(lock, kDelete, pos % model.size(), 1, nullptr, 0), FSE_OK);
                model.erase(model.begin() + pos % model.size());
                continue;
            }
            void* p = nullptr;
            ASSERT_EQ(FSIAddLock(lock, static_cast<int32_t>(pos), 1, 0, &p), FSE_OK);
            const uint32_t tag = total + i;
            std::memcpy(p, &tag, sizeof tag);
            FSDirtyRec(lock);
            FSUnlock(lock);
            model.insert(model.begin() + pos, tag);
        }
        check();
        FSCheckIn(lock);
        ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        FSFileClose(s, 1);
        ASSERT_EQ(FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &params, &s, &table), FSE_OK);
        ASSERT_EQ(FSCheckOut(s, table, 1, &lock), FSE_OK);
        check();
        FSFileClose(s, 0);
        std::remove(spec.path);
    }
}

}  // namespace
