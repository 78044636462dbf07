// random_list_ops_test.cpp - the list operations mixed with the record operations, the RID
// operations, commits, saves and reopens, on both tables of one session and with a table as its
// own destination, checked after every step against a plain model of both tables, every RID and
// the class's RID counter, under a memory budget small enough that pages go out and come back
// all the time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "base/imports.h"
#include "support/sanitized.h"
#include "support/session_fixture.h"
#include "support/test_files.h"
#include "winmem/winmem.h"

namespace {

using vt::kSanitized;

constexpr uint8_t kCls = 4;  // 8-byte records with RIDs (a tag at 0), 16 a page, merged below 5

struct Rec {
    uint32_t tag;
    uint32_t rid;
    bool operator==(const Rec&) const = default;
};
using Model = std::vector<Rec>;

// The selection function: records whose tag leaves rest modulo mod.
struct Pick {
    static inline uint32_t mod = 1;
    static inline uint32_t rest = 0;
    static uint32_t Select(void* record) {
        uint32_t tag = 0;
        std::memcpy(&tag, record, sizeof tag);
        return tag % mod == rest ? 1 : 0;
    }
    static bool Selects(const Rec& r) { return r.tag % mod == rest; }
};

class RandomListOps {
public:
    explicit RandomListOps(uint32_t seed) : rng_(seed) {
        params_ = vt::Params(0x4C49, 0x0100);
        params_.classCount = 1;
        params_.classes = &cls_;
        params_.memBudget = 4096;
        params_.workSpec = vt::Spec(dir_.File("work"));
        EXPECT_EQ(FSCreate(&params_, &s_), FSE_OK);
        for (int t = 0; t < 2; ++t) EXPECT_EQ(FSMakeTable(s_, kCls, &tid_[t]), FSE_OK);
        CheckOut();
    }
    ~RandomListOps() {
        if (!s_) return;
        const VMFileSpec spec = FileOf();
        FSFileClose(s_, 1);
        std::remove(spec.path);
    }

    void Step() {
        const uint32_t kind = Below(100);
        const int t = static_cast<int>(Below(2));
        const bool big = model_[t].size() > 500;
        if (kind < 14 && !big)
            Add(t);
        else if (kind < 22)
            Delete(t);
        else if (kind < 30)
            RecordCopyOrMove(t, big);
        else if (kind < 42)
            DelList(t);
        else if (kind < 60 && !big)
            CopyList(t);
        else if (kind < 80)
            MoveList(t);
        else if (kind < 88)
            Retag(t);
        else if (kind < 94)
            Rids(t);
        else if (kind < 96)
            WMDiscardAll();
        else
            Store();
    }

    // Both tables hold the model's records with their RIDs, the counter stands where the model
    // says, and no lock holds a chunk.
    void Check() {
        ASSERT_EQ(uint32_t{vt::Rec(s_)->classDir[kCls].nextRid}, next_);
        for (int t = 0; t < 2; ++t) {
            SCOPED_TRACE(t);
            ASSERT_EQ(FSTableSize(lock_[t]), model_[t].size());
            ASSERT_EQ(FSTableSize(other_[t]), model_[t].size());
            ASSERT_FALSE(vt::Rec(lock_[t])->flags & FSL_HELD);
            ASSERT_FALSE(vt::Rec(other_[t])->flags & FSL_HELD);
            ASSERT_EQ(vt::ReadTable<Rec>(lock_[t]), model_[t]);
        }
    }

    uint32_t listOps = 0;  // list operations that changed something
    uint32_t reopened = 0;
    uint32_t pagesWritten() { return FSVM()->FileLength(vt::Rec(s_)->fileSpec); }

private:
    void CheckOut() {
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(FSCheckOut(s_, tid_[t], 1, &lock_[t]), FSE_OK);
            EXPECT_EQ(FSCheckOut(s_, tid_[t], 1, &other_[t]), FSE_OK);
        }
    }
    void CheckIn() {
        for (int t = 0; t < 2; ++t) {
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
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
    uint32_t Size(int t) const { return static_cast<uint32_t>(model_[t].size()); }

    // A commit or a save, and now and then a close and an open of a stored state. The class
    // directory, with the counter, is written by every commit and save.
    void Store() {
        const uint32_t what = Below(4);
        if (what < 2) {
            CheckIn();
            ASSERT_EQ(FSISaveCommit(s_, what, 0), FSE_OK);
            CheckOut();
            stored_[what][0] = model_[0];
            stored_[what][1] = model_[1];
            has_[what] = true;
            if (what == 1) has_[0] = false;
            storedNext_ = next_;
            return;
        }
        const uint32_t mode = has_[0] && (what == 2 || !has_[1]) ? FS_OPEN_COMMITTED
                              : has_[1]                          ? FS_OPEN_SAVED
                                                                 : 0;
        if (mode == 0) return;
        const VMFileSpec spec = FileOf();
        FSFileClose(s_, 1);
        s_ = nullptr;
        ASSERT_EQ(FSFileOpen(&spec, mode, 0, &params_, &s_, nullptr), FSE_OK);
        const int state = mode == FS_OPEN_COMMITTED ? 0 : 1;
        model_[0] = stored_[state][0];
        model_[1] = stored_[state][1];
        has_[0] = false;
        // Every RID handed out before the last commit or save stays used.
        next_ = storedNext_;
        ++reopened;
        CheckOut();
    }

    // n new records: stamped with the next RIDs, the first one tagged now and then.
    void Add(int t) {
        const uint32_t n = 1 + Below(30);
        const uint32_t pos = Below(Size(t) + 1);
        const bool tag = Below(3) != 0;
        void* first = nullptr;
        ASSERT_EQ(FSIAddLock(lock_[t], static_cast<int32_t>(pos), n, 0, tag ? &first : nullptr),
                  FSE_OK);
        Model fresh;
        for (uint32_t i = 0; i < n; ++i) fresh.push_back({0, next_++});
        Model& m = model_[t];
        m.insert(m.begin() + pos, fresh.begin(), fresh.end());
        if (!tag) return;
        m[pos].tag = tag_++;
        std::memcpy(first, &m[pos].tag, sizeof m[pos].tag);
        FSDirtyRec(lock_[t]);
        FSUnlock(lock_[t]);
    }

    // Tags for a run of records, so that the selections have something to choose from.
    void Retag(int t) {
        if (Size(t) == 0) return;
        FSLock* l = Below(2) ? lock_[t] : other_[t];
        uint32_t rix = Below(Size(t));
        void* cur = nullptr;
        ASSERT_EQ(FSIxLock(l, rix, &cur, nullptr), FSE_OK);
        for (uint32_t k = Below(60); cur; --k, ++rix) {
            model_[t][rix].tag = tag_++;
            std::memcpy(cur, &model_[t][rix].tag, sizeof(uint32_t));
            FSDirtyRec(l);
            if (k == 0) break;
            cur = FSLockNext(l);
        }
        FSUnlock(l);
        ASSERT_EQ(FSError(l), FSE_OK);
    }

    void Delete(int t) {
        const uint32_t rix = Below(Size(t) + 1);
        const uint32_t n = Below(Size(t) - rix + 1) % 40;
        ASSERT_EQ(FSIRecOps(lock_[t], FS_OP_DELETE, rix, n, nullptr, 0), FSE_OK);
        model_[t].erase(model_[t].begin() + rix, model_[t].begin() + rix + n);
    }

    // A run copied (the copies with fresh RIDs) or moved whole (with its RIDs).
    void RecordCopyOrMove(int t, bool big) {
        const int d = Below(3) == 0 ? 1 - t : t;
        const bool move = big || Below(2) == 0;
        const uint32_t rix = Below(Size(t) + 1);
        const uint32_t n = Below(Size(t) - rix + 1) % 30;
        const uint32_t dstPos = Below(Size(d) + 1);
        FSLock* dst = d != t ? lock_[d] : Below(2) ? lock_[t] : other_[t];
        ASSERT_EQ(FSIRecOps(lock_[t], move ? FS_OP_MOVE : FS_OP_COPY, rix, n, dst, dstPos), FSE_OK);
        Model copies(model_[t].begin() + rix, model_[t].begin() + rix + n);
        if (!move)
            for (Rec& r : copies) r.rid = next_++;
        model_[d].insert(model_[d].begin() + dstPos, copies.begin(), copies.end());
        if (!move) return;
        for (uint32_t i = rix + n; i-- > rix;) {
            const uint32_t at = d == t && i >= dstPos ? i + n : i;
            model_[t].erase(model_[t].begin() + at);
        }
    }

    void ChoosePick() {
        const uint32_t how = Below(10);
        Pick::mod = how == 0 ? 1 : how == 1 ? 1000000 : 2 + Below(6);  // all, (almost) none, some
        Pick::rest = how == 0 ? 0 : Below(Pick::mod);
    }

    // The destination of a list copy or move: the other table, the source lock itself, or the
    // second lock of the source's table.
    FSLock* Destination(int t, int* d) {
        const uint32_t which = Below(3);
        *d = which == 0 ? 1 - t : t;
        return which == 0 ? lock_[1 - t] : which == 1 ? lock_[t] : other_[t];
    }

    Model Selected(int t) const {
        Model out;
        for (const Rec& r : model_[t])
            if (Pick::Selects(r)) out.push_back(r);
        return out;
    }
    void Unselected(int t) {
        Model kept;
        for (const Rec& r : model_[t])
            if (!Pick::Selects(r)) kept.push_back(r);
        model_[t] = kept;
    }

    void DelList(int t) {
        ChoosePick();
        FSLock* l = Below(2) ? lock_[t] : other_[t];
        ASSERT_EQ(FSDelList(l, Pick::Select, 0), FSE_OK);
        if (!Selected(t).empty()) ++listOps;
        Unselected(t);
    }

    void CopyList(int t) {
        ChoosePick();
        int d = 0;
        FSLock* dst = Destination(t, &d);
        const bool end = Below(5) == 0;
        const uint32_t pos = end ? Size(d) : Below(Size(d) + 1);
        ASSERT_EQ(FSCopyList(lock_[t], Pick::Select, dst, end ? FS_LAST_RIX : pos, 0), FSE_OK);
        // Copies between tables with RIDs keep the fresh RIDs of the new records.
        Model copies = Selected(t);
        for (Rec& r : copies) r.rid = next_++;
        if (!copies.empty()) ++listOps;
        model_[d].insert(model_[d].begin() + pos, copies.begin(), copies.end());
    }

    void MoveList(int t) {
        ChoosePick();
        int d = 0;
        FSLock* dst = Destination(t, &d);
        const bool end = Below(5) == 0;
        const uint32_t pos = end ? Size(d) : Below(Size(d) + 1);
        ASSERT_EQ(FSMoveList(lock_[t], Pick::Select, dst, end ? FS_LAST_RIX : pos, 0), FSE_OK);
        // Moved records keep their RIDs. The RIDs drawn for the new records are given back
        // within one table only.
        const Model moved = Selected(t);
        if (!moved.empty()) ++listOps;
        if (d != t) next_ += static_cast<uint32_t>(moved.size());
        Model& to = model_[d];
        if (d != t) {
            Unselected(t);
            to.insert(to.begin() + pos, moved.begin(), moved.end());
            return;
        }
        Model result;
        for (uint32_t i = 0; i <= Size(t); ++i) {
            if (i == pos) result.insert(result.end(), moved.begin(), moved.end());
            if (i < Size(t) && !Pick::Selects(model_[t][i])) result.push_back(model_[t][i]);
        }
        model_[t] = result;
    }

    // RIX to RID and back, a RID drawn by hand, and the counter raised over the table.
    void Rids(int t) {
        FSLock* l = lock_[t];
        const uint32_t what = Below(4);
        if (what == 0) {
            ASSERT_EQ(FSAllocRID(s_, kCls), next_++);
            return;
        }
        if (what == 1) {
            // Raise the counter by hand now and then, so that bumping it finds work.
            uint32_t highest = 0;
            for (const Rec& r : model_[t]) highest = std::max(highest, r.rid);
            if (Below(2) && highest > 3) {
                next_ = highest - 2;
                vt::Rec(s_)->classDir[kCls].nextRid = next_;
            }
            ASSERT_EQ(FSBumpRIDCounter(l), FSE_OK);
            if (next_ <= highest) next_ = highest + 1;
            return;
        }
        if (Size(t) == 0) return;
        const uint32_t rix = Below(Size(t));
        ASSERT_EQ(RIX2RID(l, rix), model_[t][rix].rid);
        uint32_t lowest = 0;
        while (model_[t][lowest].rid != model_[t][rix].rid) ++lowest;
        ASSERT_EQ(RID2RIX(l, model_[t][rix].rid), lowest);
        ASSERT_EQ(FSError(l), FSE_OK);
    }

    vt::TempDir dir_;
    FSClassEntry cls_ = vt::Class(8, 16, 5, FSC_RIDS);
    FSFileParams params_{};
    FSSession* s_ = nullptr;
    uint16_t tid_[2] = {};
    FSLock* lock_[2] = {};
    FSLock* other_[2] = {};  // a second write lock on each table
    Model model_[2];
    Model stored_[2][2];  // [commit, save][table]
    bool has_[2] = {};
    uint32_t next_ = 1;        // the class's RID counter
    uint32_t storedNext_ = 1;  // the counter at the last commit or save
    uint32_t tag_ = 1;
    std::mt19937 rng_;
};

TEST(RandomListOps, TablesAndRidsFollowTheModel) {
    const uint32_t steps = kSanitized ? 2000 : 5000;
    for (uint32_t seed : {11u, 12u}) {
        SCOPED_TRACE(seed);
        RandomListOps r(seed);
        for (uint32_t i = 0; i < steps; ++i) {
            SCOPED_TRACE(i);
            r.Step();
            if (testing::Test::HasFatalFailure()) return;
            r.Check();
            if (testing::Test::HasFatalFailure()) return;
        }
        EXPECT_GT(r.listOps, steps / 4);
        EXPECT_GT(r.reopened, 0u);
        EXPECT_GT(r.pagesWritten(), 4096u) << "the budget was small enough to matter";
    }
}

}  // namespace
