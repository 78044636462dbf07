// memory_fault_test.cpp - every record operation and state change with movable memory failing at
// each allocation in turn, once or for ever: the operation completes, or every table is exactly
// as it was and the session goes on storing.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/imports.h"
#include "store/durability.h"
#include "store/free_map.h"
#include "support/block_faults.h"
#include "support/session_fixture.h"

namespace {

constexpr uint8_t kPlain = 4;  // 8-byte records, 16 a page, merged below 5
constexpr uint8_t kRids = 5;   // the same, with a RID in the last 4 bytes
constexpr uint32_t kDelete = 1;
constexpr uint32_t kCopy = 2;
constexpr uint32_t kMove = 3;

struct Rec {
    uint32_t tag;
    uint32_t rid;
    bool operator==(const Rec&) const = default;
};
using Table = std::vector<Rec>;

struct Tables {
    Table a, b, r;
    bool operator==(const Tables&) const = default;
};

Table Tags(uint32_t from, uint32_t n) {
    Table t;
    for (uint32_t i = 0; i < n; ++i) t.push_back({from + i, 0});
    return t;
}

void Insert(Table* t, uint32_t at, const Table& what) {
    t->insert(t->begin() + at, what.begin(), what.end());
}

void Erase(Table* t, uint32_t at, uint32_t n) { t->erase(t->begin() + at, t->begin() + at + n); }

// A session with three tables, each checked out for writing: a (161 records, an index root over
// eleven data pages), b (20) and r (30, with RIDs 1 to 30), under a budget that makes the page
// cache write pages out and read them back all the time.
struct World {
    vt::TestSession ts{{vt::Class(8, 16, 5), vt::Class(8, 16, 5, FSC_RIDS)}, 512};
    uint16_t tid[3] = {};
    vt::LockRef a, b, r;
    Tables model;

    World() {
        for (uint16_t& t : tid) EXPECT_EQ(FSMakeTable(ts.h, &t == &tid[2] ? kRids : kPlain, &t), FSE_OK);
        CheckOut();
        model.a = Tags(0, 161);
        model.b = Tags(500, 20);
        EXPECT_EQ(FSIAddPtr(a, 0, 161, 0, model.a.data()), FSE_OK);
        EXPECT_EQ(FSIAddPtr(b, 0, 20, 0, model.b.data()), FSE_OK);
        EXPECT_EQ(FSIAddLock(r, 0, 30, 0, nullptr), FSE_OK);
        for (uint32_t i = 0; i < 30; ++i) model.r.push_back({0, i + 1});
        EXPECT_EQ(Read(), model);
    }

    void CheckOut() {
        FSLock* l[3] = {};
        for (int i = 0; i < 3; ++i) EXPECT_EQ(FSCheckOut(ts.h, tid[i], 1, &l[i]), FSE_OK);
        a = l[0];
        b = l[1];
        r = l[2];
    }

    void CheckIn() {
        for (FSLock* l : {a.handle, b.handle, r.handle}) FSCheckIn(l);
    }

    Tables Read() {
        return Tables{vt::ReadTable<Rec>(a), vt::ReadTable<Rec>(b), vt::ReadTable<Rec>(r)};
    }
};

struct Case {
    const char* name;
    std::function<FSStatus(World&)> run;
    std::function<void(Tables&)> apply;  // what the operation does to the tables when it succeeds
    bool checksIn = false;               // the operation needs every table checked in
    void (*prepare)(World&) = nullptr;   // work before the operation, without faults
};

// Before a commit or save: one commit, then changed pages, so that the state change writes
// pages to extents the free map records.
void ChangeAfterACommit(World& w) {
    w.CheckIn();
    EXPECT_EQ(FSISaveCommit(w.ts.h, 0, 0), FSE_OK);
    w.CheckOut();
    EXPECT_EQ(FSIRecOps(w.a, kDelete, 40, 3, nullptr, 0), FSE_OK);
    EXPECT_EQ(FSIAddLock(w.b, 0, 30, 0, nullptr), FSE_OK);
    Erase(&w.model.a, 40, 3);
    Insert(&w.model.b, 0, Table(30, Rec{0, 0}));
}

const std::vector<Case>& Cases() {
    static const Table src = Tags(1000, 50);
    static const std::vector<Case> cases = {
        {"add at the end", [](World& w) { return FSIAddLock(w.a, FS_END_POS, 20, 0, nullptr); },
         [](Tables& t) { Insert(&t.a, 161, Table(20, Rec{0, 0})); }},
        {"add in the middle", [](World& w) { return FSIAddLock(w.a, 77, 40, 0, nullptr); },
         [](Tables& t) { Insert(&t.a, 77, Table(40, Rec{0, 0})); }},
        {"add in one page", [](World& w) { return FSIAddLock(w.a, 50, 16, 1, nullptr); },
         [](Tables& t) { Insert(&t.a, 50, Table(16, Rec{0, 0})); }},
        {"add and lock the first", [](World& w) {
             void* p = nullptr;
             const FSStatus st = FSIAddLock(w.a, 5, 3, 0, &p);
             if (st == FSE_OK) FSUnlock(w.a);
             return st;
         },
         [](Tables& t) { Insert(&t.a, 5, Table(3, Rec{0, 0})); }},
        {"add from memory", [](World& w) { return FSIAddPtr(w.a, 33, 50, 0, src.data()); },
         [](Tables& t) { Insert(&t.a, 33, src); }},
        {"replace from memory", [](World& w) { return FSIAddPtr(w.b, 0, 30, 1, src.data()); },
         [](Tables& t) { t.b.assign(src.begin(), src.begin() + 30); }},
        {"add with RIDs", [](World& w) { return FSIAddLock(w.r, 10, 40, 0, nullptr); },
         [](Tables& t) {
             Table fresh;
             for (uint32_t i = 0; i < 40; ++i) fresh.push_back({0, 31 + i});
             Insert(&t.r, 10, fresh);
         }},
        {"delete a few", [](World& w) { return FSIRecOps(w.a, kDelete, 80, 3, nullptr, 0); },
         [](Tables& t) { Erase(&t.a, 80, 3); }},
        {"delete across pages", [](World& w) { return FSIRecOps(w.a, kDelete, 10, 60, nullptr, 0); },
         [](Tables& t) { Erase(&t.a, 10, 60); }},
        {"delete all", [](World& w) { return FSIRecOps(w.a, kDelete, 0, 161, nullptr, 0); },
         [](Tables& t) { t.a.clear(); }},
        {"copy to another table", [](World& w) { return FSIRecOps(w.a, kCopy, 20, 50, w.b, 5); },
         [](Tables& t) { Insert(&t.b, 5, Table(t.a.begin() + 20, t.a.begin() + 70)); }},
        {"copy within the table", [](World& w) { return FSIRecOps(w.a, kCopy, 20, 50, w.a, 100); },
         [](Tables& t) { Insert(&t.a, 100, Table(t.a.begin() + 20, t.a.begin() + 70)); }},
        {"move to another table",
         [](World& w) { return FSIRecOps(w.a, kMove, 20, 50, w.b, FS_LAST_RIX); },
         [](Tables& t) {
             Insert(&t.b, 20, Table(t.a.begin() + 20, t.a.begin() + 70));
             Erase(&t.a, 20, 50);
         }},
        {"move within the table", [](World& w) { return FSIRecOps(w.a, kMove, 100, 30, w.a, 10); },
         [](Tables& t) {
             const Table moved(t.a.begin() + 100, t.a.begin() + 130);
             Erase(&t.a, 100, 30);
             Insert(&t.a, 10, moved);
         }},
        // No first commit or save: it writes the pages it holds and allocates no movable memory,
        // so no allocation can fail it. After a commit, a state change reads pages back and
        // records freed extents, which allocates.
        {"commit after changes", [](World& w) { return FSISaveCommit(w.ts.h, 0, 0); },
         [](Tables&) {}, true, ChangeAfterACommit},
        {"save after changes", [](World& w) { return FSISaveCommit(w.ts.h, 1, 0); },
         [](Tables&) {}, true, ChangeAfterACommit},
    };
    return cases;
}

TEST(MemoryFaults, EveryOperationCompletesOrChangesNothing) {
    for (const Case& c : Cases()) {
        for (const bool forever : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (forever ? ", for ever" : ", once"));
            uint32_t nth = 1;
            for (;; ++nth) {
                World w;
                if (c.prepare) c.prepare(w);
                const Tables before = w.model;
                Tables after = before;
                c.apply(after);
                if (c.checksIn) w.CheckIn();
                FSStatus st;
                bool fired;
                {
                    vt::BlockFaults faults(nth, forever);
                    st = c.run(w);
                    fired = faults.Fired();
                }
                if (c.checksIn) w.CheckOut();
                SCOPED_TRACE(::testing::Message() << "allocation " << nth << ", status " << st);
                for (const vt::LockRef& l : {w.a, w.b, w.r}) {
                    EXPECT_FALSE(l->flags & FSL_HELD) << "no chunk stays held";
                }
                const Tables got = w.Read();
                if (st == FSE_OK) {
                    EXPECT_EQ(got, after);
                } else {
                    EXPECT_EQ(got, before) << "a failure leaves every table as it was";
                    EXPECT_EQ(FSStoreRefused(w.ts.s), FSE_OK) << "and the session stores on";
                }
                EXPECT_EQ(w.ts.CountedMemory(), w.ts.s->memInUse);
                w.CheckIn();
                if (!fired) break;
                ASSERT_LT(nth, 3000u);
            }
            EXPECT_GT(nth, 1u) << "the operation allocates";
        }
    }
}

}  // namespace
