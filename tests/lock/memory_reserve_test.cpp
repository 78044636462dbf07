// memory_reserve_test.cpp - adds, inserts, deletes, copies, moves and the list operations with
// movable memory failing at each allocation in turn, once or for ever, under a tiny budget and
// under none, on empty and on multi-page tables. A call that fails must leave every table exactly
// as it was; one that succeeds must leave them as it says. Either way, once memory is back, the
// session commits, saves and saves as another file, and both files open holding the tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/imports.h"
#include "store/durability.h"
#include "support/block_faults.h"
#include "support/session_fixture.h"
#include "support/test_files.h"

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

Table Slice(const Table& t, uint32_t at, uint32_t n) {
    return Table(t.begin() + at, t.begin() + at + n);
}

// Empty when the tables are equal, else their sizes and the first record that differs.
std::string Diff(const Table& got, const Table& want) {
    if (got == want) return "";
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    std::string out = std::to_string(got.size()) + " records where " +
                      std::to_string(want.size()) + " were expected, first difference at " +
                      std::to_string(i);
    if (i < got.size())
        out += ": tag " + std::to_string(got[i].tag) + " rid " + std::to_string(got[i].rid);
    return out;
}

// The list operations select records with odd tags.
uint32_t Odd(void* record) { return static_cast<const Rec*>(record)->tag & 1; }

Table Selected(const Table& t, bool odd) {
    Table out;
    for (const Rec& r : t)
        if ((r.tag & 1) == (odd ? 1u : 0u)) out.push_back(r);
    return out;
}

// The sizes the tables start with: a and r empty or many pages, b always 20 records, so that
// copies into an empty table have a source.
struct Shape {
    const char* name;
    uint32_t a, r;
};
constexpr Shape kShapes[] = {{"empty tables", 0, 0}, {"multi-page tables", 161, 30}};

// A document with three tables checked out for writing: a and b of plain records tagged in
// order, r of records with RIDs 1, 2, ...
class World {
public:
    World(const Shape& shape, uint32_t budget) {
        classes_[0] = vt::Class(8, 16, 5);
        classes_[1] = vt::Class(8, 16, 5, FSC_RIDS);
        params_ = vt::Params(0x4d52, 0x0100);
        params_.classCount = 2;
        params_.classes = classes_;
        params_.memBudget = budget;
        params_.workSpec = vt::Spec(dir_.File("work"));
        EXPECT_EQ(FSCreate(&params_, &h), FSE_OK);
        for (uint16_t& t : tid) EXPECT_EQ(FSMakeTable(h, &t == &tid[2] ? kRids : kPlain, &t), FSE_OK);
        CheckOut();
        model.a = Tags(0, shape.a);
        model.b = Tags(500, 20);
        if (shape.a) {
            EXPECT_EQ(FSIAddPtr(a, 0, shape.a, 0, model.a.data()), FSE_OK);
        }
        EXPECT_EQ(FSIAddPtr(b, 0, 20, 0, model.b.data()), FSE_OK);
        if (shape.r) {
            EXPECT_EQ(FSIAddLock(r, 0, shape.r, 0, nullptr), FSE_OK);
        }
        for (uint32_t i = 0; i < shape.r; ++i) model.r.push_back({0, i + 1});
        EXPECT_EQ(Read(), model);
    }
    ~World() {
        if (h) FSFileClose(h, 0);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    void CheckOut() {
        FSLock* l[3] = {};
        for (int i = 0; i < 3; ++i) EXPECT_EQ(FSCheckOut(h, tid[i], 1, &l[i]), FSE_OK);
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
    uint32_t NextRid() const { return vt::Rec(h)->classDir[kRids].nextRid; }
    uint32_t CountedMemory() { return vt::CountedMemory(vt::Rec(h)); }

    // With memory back: a commit, a save and a save-as succeed, and what the save left in the
    // session's file and the file saved as both open holding want. Gives what went wrong.
    std::string StoresAndReopens(const Tables& want) {
        std::string wrong;
        CheckIn();
        if (const FSStatus st = FSISaveCommit(h, 0, 0)) wrong += " commit " + std::to_string(st);
        if (const FSStatus st = FSISaveCommit(h, 1, 0)) wrong += " save " + std::to_string(st);
        // The session's own file goes when the save-as moves the session on: keep its bytes.
        const VMFileSpec saved = vt::Spec(dir_.File("saved"));
        vt::WriteFile(saved.path, vt::ReadFile(FSFileSpec(h)->path));
        const VMFileSpec copy = vt::Spec(dir_.File("copy"));
        if (const FSStatus st = FSSaveAs(h, &copy)) wrong += " save-as " + std::to_string(st);
        FSFileClose(h, 1);
        h = nullptr;
        for (const VMFileSpec& spec : {saved, copy}) {
            FSSession* opened = nullptr;
            uint16_t root = 0;
            const FSStatus st = FSFileOpen(&spec, FS_OPEN_SAVED, 0, &params_, &opened, &root);
            if (st == FSE_OK) {
                h = opened;
                CheckOut();
                const Tables got = Read();
                CheckIn();
                FSFileClose(h, 0);
                h = nullptr;
                if (!(got == want)) wrong += std::string(" ") + spec.path + " opens with other tables";
            } else {
                wrong += std::string(" ") + spec.path + " opens with " + std::to_string(st);
            }
            std::remove(spec.path);
        }
        return wrong;
    }

    FSSession* h = nullptr;
    uint16_t tid[3] = {};
    vt::LockRef a, b, r;
    Tables model;

private:
    vt::TempDir dir_;
    FSClassEntry classes_[2];
    FSFileParams params_{};
};

struct Case {
    const char* name;
    uint32_t minA;  // the size of table a the case needs to change anything
    std::function<FSStatus(World&)> run;
    // What the call does to the tables when it succeeds; nextRid is the class counter before it.
    std::function<void(Tables&, uint32_t nextRid)> apply;
};

const Table& Source() {
    static const Table src = Tags(1000, 60);
    return src;
}

uint32_t A(const World& w) { return static_cast<uint32_t>(w.model.a.size()); }

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"add at the end", 0,
         [](World& w) { return FSIAddLock(w.a, FS_END_POS, 20, 0, nullptr); },
         [](Tables& t, uint32_t) { Insert(&t.a, uint32_t(t.a.size()), Table(20, Rec{0, 0})); }},
        {"add in the middle", 0,
         [](World& w) { return FSIAddLock(w.a, int32_t(A(w) / 2), 40, 0, nullptr); },
         [](Tables& t, uint32_t) { Insert(&t.a, uint32_t(t.a.size() / 2), Table(40, Rec{0, 0})); }},
        {"add in one page", 0,
         [](World& w) { return FSIAddLock(w.a, int32_t(A(w) / 3), 16, 1, nullptr); },
         [](Tables& t, uint32_t) { Insert(&t.a, uint32_t(t.a.size() / 3), Table(16, Rec{0, 0})); }},
        {"add and lock the first", 0,
         [](World& w) {
             void* p = nullptr;
             const FSStatus st = FSIAddLock(w.a, int32_t(A(w) / 4), 3, 0, &p);
             if (st == FSE_OK) FSUnlock(w.a);
             return st;
         },
         [](Tables& t, uint32_t) { Insert(&t.a, uint32_t(t.a.size() / 4), Table(3, Rec{0, 0})); }},
        {"add from memory", 0,
         [](World& w) { return FSIAddPtr(w.a, int32_t(A(w) / 5), 60, 0, Source().data()); },
         [](Tables& t, uint32_t) { Insert(&t.a, uint32_t(t.a.size() / 5), Source()); }},
        {"replace from memory", 0,
         [](World& w) { return FSIAddPtr(w.b, 0, 30, 1, Source().data()); },
         [](Tables& t, uint32_t) { t.b = Slice(Source(), 0, 30); }},
        {"add with RIDs", 0,
         [](World& w) {
             return FSIAddLock(w.r, int32_t(w.model.r.size() / 3), 40, 0, nullptr);
         },
         [](Tables& t, uint32_t next) {
             Table fresh;
             for (uint32_t i = 0; i < 40; ++i) fresh.push_back({0, next + i});
             Insert(&t.r, uint32_t(t.r.size() / 3), fresh);
         }},
        {"delete a few", 8,
         [](World& w) { return FSIRecOps(w.a, kDelete, A(w) / 2, 3, nullptr, 0); },
         [](Tables& t, uint32_t) { Erase(&t.a, uint32_t(t.a.size() / 2), 3); }},
        {"delete across pages", 80,
         [](World& w) { return FSIRecOps(w.a, kDelete, 10, 60, nullptr, 0); },
         [](Tables& t, uint32_t) { Erase(&t.a, 10, 60); }},
        {"delete all", 1,
         [](World& w) { return FSIRecOps(w.a, kDelete, 0, A(w), nullptr, 0); },
         [](Tables& t, uint32_t) { t.a.clear(); }},
        {"copy into another table", 0,
         [](World& w) { return FSIRecOps(w.b, kCopy, 2, 15, w.a, A(w) / 2); },
         [](Tables& t, uint32_t) { Insert(&t.a, uint32_t(t.a.size() / 2), Slice(t.b, 2, 15)); }},
        {"copy within the table", 80,
         [](World& w) { return FSIRecOps(w.a, kCopy, 20, 50, w.a, 100); },
         [](Tables& t, uint32_t) { Insert(&t.a, 100, Slice(t.a, 20, 50)); }},
        {"move into another table", 80,
         [](World& w) { return FSIRecOps(w.a, kMove, 20, 50, w.b, FS_LAST_RIX); },
         [](Tables& t, uint32_t) {
             Insert(&t.b, 20, Slice(t.a, 20, 50));
             Erase(&t.a, 20, 50);
         }},
        {"move out of a table", 0,
         [](World& w) { return FSIRecOps(w.b, kMove, 3, 12, w.a, 0); },
         [](Tables& t, uint32_t) {
             Insert(&t.a, 0, Slice(t.b, 3, 12));
             Erase(&t.b, 3, 12);
         }},
        {"move within the table", 140,
         [](World& w) { return FSIRecOps(w.a, kMove, 100, 30, w.a, 10); },
         [](Tables& t, uint32_t) {
             const Table moved = Slice(t.a, 100, 30);
             Erase(&t.a, 100, 30);
             Insert(&t.a, 10, moved);
         }},
        {"delete a list", 1, [](World& w) { return FSDelList(w.a, Odd, 0); },
         [](Tables& t, uint32_t) { t.a = Selected(t.a, false); }},
        {"copy a list into another table", 0,
         [](World& w) { return FSCopyList(w.b, Odd, w.a, A(w) / 2, 0); },
         [](Tables& t, uint32_t) { Insert(&t.a, uint32_t(t.a.size() / 2), Selected(t.b, true)); }},
        {"copy a list within the table", 1,
         [](World& w) { return FSCopyList(w.a, Odd, w.a, FS_LAST_RIX, 0); },
         [](Tables& t, uint32_t) { Insert(&t.a, uint32_t(t.a.size()), Selected(t.a, true)); }},
        {"move a list into another table", 1,
         [](World& w) { return FSMoveList(w.a, Odd, w.b, 7, 0); },
         [](Tables& t, uint32_t) {
             Insert(&t.b, 7, Selected(t.a, true));
             t.a = Selected(t.a, false);
         }},
        {"move a list within the table", 1,
         [](World& w) { return FSMoveList(w.a, Odd, w.a, 0, 0); },
         [](Tables& t, uint32_t) {
             Table moved = Selected(t.a, true);
             Insert(&moved, uint32_t(moved.size()), Selected(t.a, false));
             t.a = moved;
         }},
    };
    return cases;
}

struct Outcome {
    bool fired;         // the fault fired
    std::string wrong;  // what went wrong, empty when nothing did
};

// One call with the nth movable allocation failing (and the retry after it, or every one from
// then on): the tables are the state before or the state after, exactly, and with memory back
// the session stores and reopens them.
Outcome RunOnce(const Case& c, const Shape& shape, uint32_t budget, uint32_t nth, bool forever) {
    World w(shape, budget);
    const Tables before = w.model;
    Tables after = before;
    c.apply(after, w.NextRid());
    FSStatus st;
    Outcome out{};
    {
        vt::BlockFaults faults(nth, forever);
        st = c.run(w);
        out.fired = faults.Fired();
    }
    std::string& wrong = out.wrong;
    for (const vt::LockRef& l : {w.a, w.b, w.r})
        if (l->flags & FSL_HELD) wrong += " a chunk stays held;";
    const Tables got = w.Read();
    const Tables& want = st == FSE_OK ? after : before;
    const char* which = st == FSE_OK ? "the state after" : "the state before";
    for (const auto& [name, g, x] : {std::tuple{"a", &got.a, &want.a},
                                     std::tuple{"b", &got.b, &want.b},
                                     std::tuple{"r", &got.r, &want.r}}) {
        const std::string d = Diff(*g, *x);
        if (!d.empty()) wrong += std::string(" table ") + name + ": " + d + " (" + which + ");";
    }
    if (!out.fired && st != FSE_OK) wrong += " a call that met no fault failed;";
    if (FSStoreRefused(vt::Rec(w.h)) != FSE_OK) wrong += " the session refuses to store;";
    if (FSFatalError(w.h) != 0) wrong += " the session is marked fatal;";
    if (w.CountedMemory() != vt::Rec(w.h)->memInUse) wrong += " memInUse is off;";
    wrong += w.StoresAndReopens(want);
    if (!wrong.empty())
        wrong = "allocation " + std::to_string(nth) + ", status " + std::to_string(st) + ":" + wrong;
    return out;
}

class MemoryReserve : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MemoryReserve, AFailedChangeLeavesTheTablesAsTheyWere) {
    const uint32_t budget = GetParam();
    for (const Shape& shape : kShapes) {
        for (const Case& c : Cases()) {
            if (shape.a < c.minA) continue;
            for (const bool forever : {false, true}) {
                SCOPED_TRACE(::testing::Message() << c.name << ", " << shape.name
                                                  << (forever ? ", for ever" : ", once"));
                // Every allocation point in turn until the call runs through without a fault;
                // a case stops at its first point that goes wrong.
                uint32_t nth = 1;
                for (;; ++nth) {
                    const Outcome o = RunOnce(c, shape, budget, nth, forever);
                    if (!o.wrong.empty()) {
                        ADD_FAILURE() << o.wrong;
                        break;
                    }
                    if (!o.fired) {
                        EXPECT_GT(nth, 1u) << "the call allocates, so a fault fired";
                        break;
                    }
                    ASSERT_LT(nth, 5000u);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Budgets, MemoryReserve, ::testing::Values(64u, 0u),
                         [](const auto& info) {
                             return info.param ? std::string("Budget") + std::to_string(info.param)
                                               : std::string("NoBudget");
                         });

// An add from memory of 8192 records whose memory runs out half way: it fails, the table is as
// it was, and the session goes on storing.
TEST(MemoryReserve, AddPtrOf8192RecordsThatRunsOutOfMemoryChangesNothing) {
    const Shape shape{"multi-page tables", 161, 30};
    World w(shape, 0);
    const Tables before = w.model;
    const Table src = Tags(20000, 8192);
    FSStatus st;
    {
        vt::BlockFaults faults(300, true);
        st = FSIAddPtr(w.a, 40, 8192, 0, src.data());
        EXPECT_TRUE(faults.Fired());
    }
    EXPECT_EQ(st, FSE_NOMEM);
    EXPECT_EQ(Diff(w.Read().a, before.a), "");
    EXPECT_EQ(FSStoreRefused(vt::Rec(w.h)), FSE_OK);
    EXPECT_EQ(w.StoresAndReopens(before), "");
}

}  // namespace
