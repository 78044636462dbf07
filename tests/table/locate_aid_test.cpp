// locate_aid_test.cpp - the index's locate aid against a plain sum of the references' counts:
// random edits of every kind (inserts, deletes that merge pages, moves, list deletions, commits,
// reopens, discarded pages) with small pages, and aids whose memory cannot be had.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/imports.h"
#include "base/record_pool.h"
#include "store/page_cache.h"
#include "support/block_faults.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "table/locate_aid.h"
#include "table/record_index.h"
#include "winmem/winmem.h"
#include "zovir32/vm_fault.h"

namespace {

constexpr uint8_t kCls = 4;

// What FSIndexLocate must find for rix, by summing every reference's count from the first.
struct Plain {
    FSStatus st = FSE_OK;
    uint16_t pos = 0;
    uint32_t first = 0;
    uint16_t count = 0;
};

Plain PlainLocate(FSSession* s, uint16_t root, uint32_t rix) {
    Plain p;
    EXPECT_EQ(FSLockPageTable(s), FSE_OK);
    void* records = nullptr;
    EXPECT_EQ(FSLockPageLocked(s, root, &records), FSE_OK);
    const auto* ref = static_cast<const FSPageRef*>(records);
    const uint16_t refs = FSPageDescAt(s, root)->count;
    p.st = FSE_RANGE;
    uint32_t first = 0;
    for (uint16_t i = 0; i < refs; ++i) {
        const uint16_t c = FSRefCount(s, ref + i);
        if (first + c > rix || (first + c == rix && i + 1 == refs)) {
            p = {FSE_OK, i, first, c};
            break;
        }
        first += c;
    }
    EXPECT_EQ(FSUnlockPageLocked(s, root), FSE_OK);
    FSUnlockPageTable(s);
    return p;
}

uint32_t PlainCount(FSSession* s, uint16_t root) {
    EXPECT_EQ(FSLockPageTable(s), FSE_OK);
    void* records = nullptr;
    EXPECT_EQ(FSLockPageLocked(s, root, &records), FSE_OK);
    const auto* ref = static_cast<const FSPageRef*>(records);
    uint32_t total = 0;
    for (uint16_t i = 0; i < FSPageDescAt(s, root)->count; ++i) total += FSRefCount(s, ref + i);
    EXPECT_EQ(FSUnlockPageLocked(s, root), FSE_OK);
    FSUnlockPageTable(s);
    return total;
}

// Locates rix through the index and checks it against the plain sum.
void ExpectLocate(FSSession* s, uint16_t root, uint32_t rix) {
    const Plain want = PlainLocate(s, root, rix);
    uint16_t page = 0, count = 0, pos = 0;
    uint32_t first = 0;
    const FSStatus st = FSIndexLocate(s, root, kCls, rix, &page, &first, &count, &pos);
    ASSERT_EQ(st, want.st) << "rix " << rix;
    if (st != FSE_OK) return;
    ASSERT_EQ(pos, want.pos) << "rix " << rix;
    ASSERT_EQ(first, want.first) << "rix " << rix;
    ASSERT_EQ(count, want.count) << "rix " << rix;
    ASSERT_EQ(FSPageRecCount(s, page), count) << "rix " << rix;
}

struct Rec {
    uint32_t tag;
    uint32_t pad;
};

uint32_t SelectOdd(void* record) { return static_cast<Rec*>(record)->tag % 7 == 3 ? 1 : 0; }

class AidModel {
public:
    AidModel(uint16_t capacity, uint32_t budget, uint32_t seed)
        : rng_(seed), cls_(vt::Class(sizeof(Rec), capacity, static_cast<uint16_t>(capacity / 3))) {
        params_ = vt::Params(0x4242, 0x0100);
        params_.classCount = 1;
        params_.classes = &cls_;
        params_.memBudget = budget;
        params_.workSpec = vt::Spec(dir_.File("work"));
        EXPECT_EQ(FSCreate(&params_, &h_), FSE_OK);
        EXPECT_EQ(FSMakeTable(h_, kCls, &tid_), FSE_OK);
        EXPECT_EQ(FSCheckOut(h_, tid_, 1, &lock_), FSE_OK);
    }
    ~AidModel() {
        const VMFileSpec spec = File();
        FSFileClose(h_, 0);
        std::remove(spec.path);
    }

    void Grow(uint32_t n) {
        std::vector<Rec> recs;
        for (uint32_t i = 0; i < n; ++i) {
            model_.push_back(next_++);
            recs.push_back({model_.back(), 0});
        }
        ASSERT_EQ(FSIAddPtr(lock_, FS_END_POS, n, 0, recs.data()), FSE_OK);
        cap_ = Size() + 3000;
    }

    // Adds n records at pos, with the nth block allocation from then on failing (and the one
    // after it, so that the retry after a purge fails too); the model follows only a
    // successful add. True when a fault fired.
    bool AddUnderFault(uint32_t pos, uint32_t n, uint32_t nth) {
        std::vector<Rec> recs;
        std::vector<uint32_t> tags;
        for (uint32_t i = 0; i < n; ++i) {
            tags.push_back(next_++);
            recs.push_back({tags.back(), 0});
        }
        FSStatus st;
        bool fired;
        {
            vt::BlockFaults faults(nth);
            st = FSIAddPtr(lock_, static_cast<int32_t>(pos), n, 0, recs.data());
            fired = faults.Fired();
        }
        if (st == FSE_OK) {
            model_.insert(model_.begin() + pos, tags.begin(), tags.end());
        } else {
            EXPECT_TRUE(st == FSE_NOMEM || st == VME_NOMEM) << st;
        }
        return fired;
    }
    uint32_t Records() const { return Size(); }

    void FreeAids() { FSIndexAidsFree(vt::Rec(lock_)->session); }
    uint32_t AidBytes() { return FSIndexAidBytes(vt::Rec(lock_)->session); }

    // One random edit, or now and then a commit, a reopen or the discarding of clean pages;
    // kinds from `kinds` on are left out.
    void Step(uint32_t kinds = 100) {
        const uint32_t kind = Below(kinds);
        const uint32_t size = Size();
        refsBefore_ = Refs();
        counted_ = kind < 80;  // inserts and deletes: the aid follows them, unless pages merge
        if (kind < 30 && size < cap_) {
            const uint32_t pos = Below(size + 1);
            void* p = nullptr;
            ASSERT_EQ(FSIAddLock(lock_, static_cast<int32_t>(pos), 1, 0, &p), FSE_OK);
            model_.insert(model_.begin() + pos, next_);
            const Rec r{next_++, 0};
            std::memcpy(p, &r, sizeof r);
            FSDirtyRec(lock_);
            FSUnlock(lock_);
        } else if (kind < 70 && size > 0) {
            const uint32_t rix = Below(size);
            const uint32_t n = 1 + Below(std::min<uint32_t>(size - rix, 3));
            ASSERT_EQ(FSIRecOps(lock_, FS_OP_DELETE, rix, n, nullptr, 0), FSE_OK);
            model_.erase(model_.begin() + rix, model_.begin() + rix + n);
        } else if (kind < 80 && size < cap_) {
            const uint32_t n = 1 + Below(200);
            const uint32_t pos = Below(size + 1);
            std::vector<Rec> recs;
            std::vector<uint32_t> tags;
            for (uint32_t i = 0; i < n; ++i) {
                tags.push_back(next_++);
                recs.push_back({tags.back(), 0});
            }
            ASSERT_EQ(FSIAddPtr(lock_, static_cast<int32_t>(pos), n, 0, recs.data()), FSE_OK);
            model_.insert(model_.begin() + pos, tags.begin(), tags.end());
        } else if (kind < 88 && size > 0) {
            const uint32_t rix = Below(size);
            const uint32_t n = Below(std::min<uint32_t>(size - rix, 100) + 1);
            const uint32_t to = Below(size - n + 1);
            ASSERT_EQ(FSIRecOps(lock_, FS_OP_MOVE, rix, n, lock_, to), FSE_OK);
            // Within one table the copies go in at `to` before the originals leave.
            std::vector<uint32_t> moved(model_.begin() + rix, model_.begin() + rix + n);
            std::vector<uint32_t> m = model_;
            m.insert(m.begin() + to, moved.begin(), moved.end());
            const uint32_t from = to <= rix ? rix + n : rix;
            m.erase(m.begin() + from, m.begin() + from + n);
            model_ = m;
        } else if (kind < 90) {
            ASSERT_EQ(FSDelList(lock_, SelectOdd, 0), FSE_OK);
            std::vector<uint32_t> kept;
            for (uint32_t tag : model_)
                if (tag % 7 != 3) kept.push_back(tag);
            model_ = kept;
        } else if (kind < 94) {
            WMDiscardAll();
        } else if (kind < 98) {
            FSCheckIn(lock_);
            ASSERT_EQ(FSISaveCommit(h_, 1, 0), FSE_OK);
            ASSERT_EQ(FSCheckOut(h_, tid_, 1, &lock_), FSE_OK);
        } else {
            FSCheckIn(lock_);
            ASSERT_EQ(FSISaveCommit(h_, 1, 0), FSE_OK);
            const VMFileSpec spec = File();
            FSFileClose(h_, 1);
            h_ = nullptr;
            uint16_t root = 0;
            ASSERT_EQ(FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &params_, &h_, &root), FSE_OK);
            ASSERT_EQ(FSCheckOut(h_, tid_, 1, &lock_), FSE_OK);
        }
    }

    // The lock's count, every locate (each page's first and last record, the end and beyond)
    // and the index's count agree with the plain sum, and the records with the model.
    void Check() {
        FSLock* l = vt::Rec(lock_);
        FSSession* s = l->session;
        ASSERT_EQ(FSTableSize(lock_), model_.size());
        if (l->flags & FSL_FLAT) return;
        const uint16_t root = l->rootPage;
        // An insert, a split or a deletion within pages leaves the aid exact, without a
        // rebuild (a merge of pages rebuilds it).
        if (counted_ && Refs() >= refsBefore_ && refsBefore_ >= 64) {
            ++countedEdits_;
            if (FSIndexAidExact(s, root)) ++keptExact_;
        }
        ASSERT_EQ(FSIndexCount(s, root), PlainCount(s, root));
        ASSERT_EQ(FSIndexCount(s, root), model_.size());
        const uint32_t size = Size();
        // Every page of a few hundred, else the pages of 100 records drawn at random.
        const bool every = Refs() <= 300;
        for (uint32_t i = 0, rix = 0; every ? rix < size : i < 100; ++i) {
            if (!every) rix = Below(size);
            const Plain p = PlainLocate(s, root, rix);
            ASSERT_EQ(p.st, FSE_OK);
            ExpectLocate(s, root, p.first);
            ExpectLocate(s, root, p.first + p.count - 1);
            if (testing::Test::HasFatalFailure()) return;
            rix = p.first + p.count;
        }
        ExpectLocate(s, root, size);
        ExpectLocate(s, root, size + 1);
        if (FSIndexAidExact(s, root)) ++aided_;
        std::vector<Rec> recs(model_.size());
        if (!recs.empty()) {
            ASSERT_EQ(FSFillPtr(lock_, 0, Size(), recs.data()), FSE_OK);
        }
        for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(recs[i].tag, model_[i]) << i;
        ASSERT_EQ(s->memInUse, CountedMemory(s));
    }

    uint32_t aided_ = 0;        // checks that found the aid exact after locating
    uint32_t countedEdits_ = 0;  // inserts and deletes in a large index, without merges
    uint32_t keptExact_ = 0;     // ... after which the aid was still exact

private:
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
    uint32_t Size() const { return static_cast<uint32_t>(model_.size()); }
    uint16_t Refs() {
        FSLock* l = vt::Rec(lock_);
        return (l->flags & FSL_FLAT) ? 0 : FSPageRecCount(l->session, l->rootPage);
    }
    VMFileSpec File() {
        VMFileSpec spec = *FSFileSpec(h_);
        spec.fileId = 0;
        spec.flags = 0;
        return spec;
    }
    static uint32_t CountedMemory(FSSession* s) {
        const VMTable* vm = FSVM();
        uint32_t total =
            vm->GlobalSize(s->pageTable) + vm->GlobalSize(s->freeMap) + FSIndexAidBytes(s);
        auto* table = static_cast<FSPageDesc*>(vm->GlobalLock(s->pageTable));
        for (uint16_t i = 0; i < s->pageCount; ++i)
            if ((table[i].state & PD_INUSE) && table[i].block &&
                !(table[i].state & (PD_DISCARDABLE | PD_ASIDE)))
                total += vm->GlobalSize(table[i].block);
        vm->GlobalUnlock(s->pageTable);
        return total;
    }

    vt::TempDir dir_;
    std::mt19937 rng_;
    FSClassEntry cls_;
    FSFileParams params_{};
    FSSession* h_ = nullptr;
    FSLock* lock_ = nullptr;
    uint16_t tid_ = 0;
    std::vector<uint32_t> model_;
    uint32_t next_ = 1;
    uint32_t cap_ = 0;  // inserts stop while the table holds more records
    uint16_t refsBefore_ = 0;
    bool counted_ = false;
};

TEST(LocateAid, EveryLocateAgreesWithAPlainSum) {
    const struct {
        uint16_t capacity;
        uint32_t budget;
        uint32_t grown;
    } runs[] = {{16, 0, 4000}, {64, 0, 8000},
                // 160 KB of records under a budget of 96 KB: pages are written and read back.
                {16, 96 * 1024, 20000}};
    for (const auto& run : runs) {
        SCOPED_TRACE(::testing::Message() << run.capacity << " budget " << run.budget);
        AidModel m(run.capacity, run.budget, run.capacity + run.budget);
        m.Grow(run.grown);
        for (uint32_t i = 0; i < 600; ++i) {
            SCOPED_TRACE(i);
            m.Step();
            if (testing::Test::HasFatalFailure()) return;
            m.Check();
            if (testing::Test::HasFatalFailure()) return;
        }
        // The aid was there to be checked, and inserts and deletes kept it without a rebuild.
        EXPECT_GT(m.aided_, 500u);
        EXPECT_GT(m.countedEdits_, 100u);
        EXPECT_GT(m.keptExact_ * 10, m.countedEdits_ * 9);
    }
}

// With the aid's memory refused (its record, its tree, or every allocation), every locate is
// still right: the counts are summed instead.
TEST(LocateAid, FailedAllocationsFallBackToSumming) {
    for (const uint32_t nth : {1u, 2u, 3u}) {
        for (const bool persistent : {false, true}) {
            SCOPED_TRACE(::testing::Message() << nth << (persistent ? " from then on" : ""));
            AidModel m(16, 0, nth);
            m.Grow(3000);
            m.FreeAids();
            VMFaultReset();
            const VMTable* previous = FSBindImports(VMFaultTable());
            VMFaultArm(VMF_ALLOC, nth, VME_NOMEM, persistent ? 1 : 0);
            for (uint32_t i = 0; i < 150; ++i) {
                SCOPED_TRACE(i);
                m.Step(80);  // edits only: a commit needs memory of its own
                if (!testing::Test::HasFatalFailure()) m.Check();
                if (testing::Test::HasFatalFailure()) break;
            }
            const uint32_t fired = VMFaultFired(VMF_ALLOC);
            if (persistent && nth == 1) {
                EXPECT_EQ(m.AidBytes(), 0u);
            }
            FSBindImports(previous);
            VMFaultReset();
            if (testing::Test::HasFatalFailure()) return;
            EXPECT_GT(fired, 0u);
        }
    }
}

// An add that fails at each block allocation in turn (inside a split, while new pages are
// made, while the root grows) and is undone leaves an aid that still agrees with the sum.
TEST(LocateAid, FailedAndUndoneAddsLeaveItExact) {
    AidModel m(16, 0, 5);
    m.Grow(2000);
    m.Check();
    uint32_t nth = 1;
    for (;; ++nth) {
        SCOPED_TRACE(nth);
        const bool fired = m.AddUnderFault(nth * 37 % (m.Records() + 1), 40, nth);
        m.Check();
        if (testing::Test::HasFatalFailure() || !fired) break;
        ASSERT_LT(nth, 200u);
    }
    EXPECT_GT(nth, 3u) << "the adds allocate";
}

}  // namespace

namespace {

// The aid's block starts against a plain list of counts, on a bare session whose references are
// not resident (each stands for its diskCount). The counts include runs of empty pages, which a
// locate passes over, and new references land in front of, inside and across the aid's blocks.
class AidBlocks {
public:
    explicit AidBlocks(uint32_t seed) : rng_(seed) {
        std::memset(&s_, 0, sizeof s_);
        for (uint32_t i = 0; i < 40; ++i) counts_.push_back(Draw());
    }
    ~AidBlocks() { FSIndexAidsFree(&s_); }

    // Builds the aid from the counts anew; false when none could be had.
    bool Build() {
        refs_.assign(counts_.size(), FSPageRef{});
        for (size_t i = 0; i < counts_.size(); ++i) refs_[i].diskCount = counts_[i];
        ++s_.indexEpoch;  // the aid there was is stale
        aid_ = FSAidFor(&s_, kRoot, refs_.data(), static_cast<uint16_t>(refs_.size()), Count);
        return aid_ != nullptr;
    }
    // A count change of a random reference, as one page's records change.
    void Add() {
        const auto pos = static_cast<uint16_t>(rng_() % counts_.size());
        const int32_t down = counts_[pos] < 4 ? 0 : 4;
        const int32_t delta = static_cast<int32_t>(rng_() % 9) - down;
        counts_[pos] = static_cast<uint16_t>(counts_[pos] + delta);
        const uint32_t epoch = s_.indexEpoch++;
        FSIndexNoteCount(&s_, kRoot, epoch, pos, delta);
    }
    // m new references at pos, per records each until records run out. False when the aid was
    // not brought along (its arrays had no room): it is stale then.
    bool Insert(uint16_t pos, uint32_t m, uint32_t per, uint32_t records) {
        std::vector<uint16_t> added;
        for (uint32_t k = 0, left = records; k < m; ++k) {
            added.push_back(static_cast<uint16_t>(std::min(per, left)));
            left -= added.back();
        }
        counts_.insert(counts_.begin() + pos, added.begin(), added.end());
        const uint32_t epoch = s_.indexEpoch;
        s_.indexEpoch += 3;  // an insertion moves the epoch on several times
        aid_ = FSAidInserted(&s_, kRoot, epoch, pos, m, per, records);
        return aid_ != nullptr;
    }
    uint16_t Refs() const { return static_cast<uint16_t>(counts_.size()); }
    uint16_t Pick() { return static_cast<uint16_t>(rng_() % (counts_.size() + 1)); }

    // Every RIX of the table, and one past its end, where a plain walk finds it: the first
    // reference whose page ends beyond it, or the last reference for the end of the table.
    void ExpectAgrees(const std::string& after) {
        ASSERT_TRUE(FSIndexAidExact(&s_, kRoot)) << after;
        uint32_t total = 0;
        for (uint16_t c : counts_) total += c;
        ASSERT_EQ(FSAidTotal(aid_), total) << after;
        const auto last = static_cast<uint16_t>(counts_.size() - 1);
        uint32_t first = 0;
        size_t i = 0;
        for (uint32_t rix = 0; rix <= total; ++rix) {
            while (i + 1 < counts_.size() && first + counts_[i] <= rix) first += counts_[i++];
            uint16_t pos = 0;
            uint32_t at = 0;
            ASSERT_TRUE(FSAidFind(aid_, rix, &pos, &at)) << after << ", rix " << rix;
            ASSERT_EQ(pos, rix == total ? last : i) << after << ", rix " << rix;
            ASSERT_EQ(at, rix == total ? total - counts_[last] : first) << after << ", rix " << rix;
        }
        uint16_t pos = 0;
        uint32_t at = 0;
        EXPECT_FALSE(FSAidFind(aid_, total + 1, &pos, &at)) << after;
    }

private:
    static constexpr uint16_t kRoot = 7;
    static uint16_t Count(const FSSession*, const FSPageRef* ref, bool*) { return ref->diskCount; }
    // Mostly small counts, a third of them 0.
    uint16_t Draw() { return rng_() % 3 == 0 ? 0 : static_cast<uint16_t>(rng_() % 50); }

    std::mt19937 rng_;
    FSSession s_;
    std::vector<uint16_t> counts_;
    std::vector<FSPageRef> refs_;
    FSLocateAid* aid_ = nullptr;
};

}  // namespace

// Splits (one reference behind a page), runs of new pages of every size around the block length,
// at the front, at the end and anywhere, and count changes, each followed by a locate of every
// RIX. An aid whose arrays are full is rebuilt, so growth past its room is covered too.
TEST(LocateAid, BlockStartsFollowEveryChange) {
    struct Case {
        uint32_t m, per, records;
    };
    const Case cases[] = {{1, 7, 7}, {1, 0, 0}, {2, 5, 9}, {31, 3, 90},
                          {32, 2, 64}, {33, 4, 100}, {70, 1, 40}, {5, 10, 12}};
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        AidBlocks aid(seed);
        ASSERT_TRUE(aid.Build());
        aid.ExpectAgrees("build");
        uint32_t rebuilt = 0;
        for (uint32_t step = 0; step < 60; ++step) {
            const Case& c = cases[step % (sizeof cases / sizeof cases[0])];
            const uint16_t pos = step % 5 == 0 ? 0 : step % 5 == 1 ? aid.Refs() : aid.Pick();
            if (!aid.Insert(pos, c.m, c.per, c.records)) {
                ASSERT_TRUE(aid.Build());
                ++rebuilt;
            }
            aid.Add();
            aid.Add();
            aid.ExpectAgrees("seed " + std::to_string(seed) + " step " + std::to_string(step));
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_GT(rebuilt, 0u);  // the references grew past the aid's first arrays
    }
}
