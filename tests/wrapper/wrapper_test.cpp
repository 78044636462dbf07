// The C++ wrapper, used as a caller would: through vediz32.hpp and the shipped libraries only.
// Built twice, as C++17 (the wrapper's own span) and as C++20 (std::span).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <stdexcept>
#include <optional>
#include <type_traits>
#include <unistd.h>

#include "vediz32.hpp"

namespace {

struct Item {
    char name[12];
    uint32_t count;
};

struct Tagged {  // a record of a class with RIDs: the library owns the last 4 bytes
    uint32_t value;
    uint32_t rid;
};

static_assert(!std::is_copy_constructible_v<vediz32::document>);
static_assert(!std::is_copy_assignable_v<vediz32::table>);
static_assert(std::is_nothrow_move_constructible_v<vediz32::document>);
static_assert(std::is_nothrow_move_assignable_v<vediz32::table>);
static_assert(std::is_base_of_v<std::system_error, vediz32::error>);
#if __cplusplus >= 202002L
static_assert(std::is_same_v<vediz32::span<std::byte>, std::span<std::byte>>);
#endif

class Scratch {
public:
    Scratch() {
        char tmpl[] = "/tmp/vediz-wrapper-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~Scratch() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

Item MakeItem(const char* name, uint32_t count) {
    Item it{};
    std::strncpy(it.name, name, sizeof it.name - 1);
    it.count = count;
    return it;
}

class Wrapper : public ::testing::Test {
protected:
    Wrapper() {
        p.file_type = 0x5750;
        p.app_version = 0x0100;
        p.classes = {vediz32::record_class(sizeof(Item)).page_capacity(3),
                     vediz32::record_class(sizeof(Tagged)).page_capacity(0).rids()};
        p.work_folder = scratch.dir();
    }
    Scratch scratch;
    vediz32::params p;
};

// The road of a document: made, filled through a typed view, saved, closed by its destructor,
// opened again and read both as typed values and as byte spans across several pages.
TEST_F(Wrapper, DocumentRoundTrip) {
    std::string path;
    {
        auto doc = vediz32::document::create(p);
        path = doc.path();
        const uint16_t tid = doc.make_table(FS_FIRST_CLASS);
        EXPECT_EQ(doc.root_table(), tid);
        auto items = doc.check_out(tid, vediz32::access::write);
        auto view = items.view<Item>();
        for (uint32_t i = 0; i < 10; ++i) view.push_back(MakeItem("item", i));
        view.insert(0, MakeItem("first", 100));
        view.set(1, MakeItem("second", 200));
        items.check_in();
        doc.save();
    }
    ASSERT_TRUE(Exists(path));

    auto doc = vediz32::document::open(path, p);
    auto items = doc.check_out(doc.root_table());
    EXPECT_EQ(items.size(), 11u);
    EXPECT_EQ(items.record_size(), sizeof(Item));
    const auto all = items.view<Item>().to_vector();
    ASSERT_EQ(all.size(), 11u);
    EXPECT_STREQ(all[0].name, "first");
    EXPECT_EQ(all[1].count, 200u);
    EXPECT_EQ(all[10].count, 9u);

    // Three records to a page: the walk crosses chunks.
    uint32_t seen = 0;
    uint32_t sum = 0;
    for (vediz32::span<std::byte> rec : items.records()) {
        ASSERT_EQ(rec.size(), sizeof(Item));
        Item it;
        std::memcpy(&it, rec.data(), sizeof it);
        sum += it.count;
        ++seen;
    }
    EXPECT_EQ(seen, 11u);
    EXPECT_EQ(sum, 100u + 200u + (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9));
}

// Failures throw vediz32::error, a std::system_error whose code carries the status and whose
// message is the library's text for it.
TEST_F(Wrapper, FailuresThrowWithTheStatusAndItsText) {
    const std::string junk = scratch.dir() + "/junk";
    std::ofstream(junk) << std::string(200, 'x');
    try {
        vediz32::document::open(junk, p);
        FAIL() << "a file that is not a document opened";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), FSE_NOTDOC);
        EXPECT_STREQ(e.code().category().name(), "vediz32");
        char text[256];
        ASSERT_EQ(FSErrorStr(FSE_NOTDOC, text, sizeof text), 1u);
        EXPECT_EQ(e.code().message(), text);
        EXPECT_NE(std::string(e.what()).find("vediz32::document::open"), std::string::npos);
    }
    EXPECT_EQ(vediz32::category().message(0x5555), "status 0x5555");

    auto doc = vediz32::document::create(p);
    const uint16_t tid = doc.make_table(FS_FIRST_CLASS);
    auto reader = doc.check_out(tid, vediz32::access::read);
    Item it = MakeItem("x", 1);
    auto status = [](auto&& f) {
        try {
            f();
        } catch (const vediz32::error& e) {
            return e.status();
        }
        return FSStatus{FSE_OK};
    };
    EXPECT_EQ(status([&] { reader.push_back(&it); }), FSE_READONLY);
    EXPECT_EQ(status([&] { reader.records_for_update(); }), FSE_READONLY);
    EXPECT_EQ(status([&] { reader.view<Tagged>(); }), FSE_BADCLASS);
    EXPECT_EQ(status([&] { reader.read(5); }), FSE_RANGE);
    EXPECT_EQ(status([&] { doc.check_out(77); }), FSE_NOTABLE);
    EXPECT_EQ(status([&] { doc.destroy_table(tid); }), FSE_ROOTTABLE);
}

// A table checks in when it goes: while it is out, a commit is refused.
TEST_F(Wrapper, TableChecksInWhenDestroyedOrMoved) {
    auto doc = vediz32::document::create(p);
    const uint16_t tid = doc.make_table(FS_FIRST_CLASS);
    {
        auto t = doc.check_out(tid, vediz32::access::write);
        try {
            doc.commit();
            FAIL() << "commit with a table checked out";
        } catch (const vediz32::error& e) {
            EXPECT_EQ(e.status(), FSE_PINNED);
        }
        vediz32::table moved = std::move(t);
        EXPECT_FALSE(t);
        EXPECT_TRUE(moved);
        Item it = MakeItem("kept", 5);
        moved.push_back(&it);
        t = std::move(moved);  // the target owned nothing: nothing is checked in
        EXPECT_EQ(t.size(), 1u);
    }
    EXPECT_NO_THROW(doc.commit());
    EXPECT_TRUE(doc.committed());
}

// Closing a document ends its tables' check-outs: a table that outlives it is refused with
// FSE_BADLOCK, and its destructor does nothing (the sanitizer build would see a stray access).
TEST_F(Wrapper, TableOutlivingItsDocument) {
    vediz32::table t;
    {
        auto doc = vediz32::document::create(p);
        t = doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write);
        t.view<Item>().push_back(MakeItem("gone", 1));
    }
    EXPECT_TRUE(t);
    EXPECT_EQ(t.size(), 0u);
    try {
        t.read(0);
        FAIL() << "a table of a closed document was read";
    } catch (const vediz32::error& e) {
        EXPECT_EQ(e.status(), FSE_BADLOCK);
    }
}

// The destructor keeps a document that holds a stored state, and deletes one that holds none.
TEST_F(Wrapper, DestructorKeepsStoredStatesAndDropsNewEmptyDocuments) {
    std::string unstored, committed;
    {
        auto doc = vediz32::document::create(p);
        unstored = doc.path();
        doc.make_table(FS_FIRST_CLASS);
    }
    EXPECT_FALSE(Exists(unstored)) << "a document never stored leaves no file";
    {
        auto doc = vediz32::document::create(p);
        committed = doc.path();
        auto items = doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write);
        items.view<Item>().push_back(MakeItem("c", 7));
        items.check_in();
        doc.commit();
        vediz32::document other = std::move(doc);  // the moved-from one closes nothing
    }
    ASSERT_TRUE(Exists(committed));
    auto doc = vediz32::document::open(committed, p, vediz32::open_mode::committed);
    EXPECT_EQ(doc.check_out(doc.root_table()).view<Item>().get(0).count, 7u);
    doc.close(vediz32::on_close::revert);  // never saved: reverting deletes it
    EXPECT_FALSE(Exists(committed));
}

// In a class with RIDs the library stamps each new record's last 4 bytes, and writes keep them.
TEST_F(Wrapper, RecordsWithRidsKeepTheirRids) {
    auto doc = vediz32::document::create(p);
    auto t = doc.check_out(doc.make_table(FS_FIRST_CLASS + 1), vediz32::access::write);
    auto view = t.view<Tagged>();
    for (uint32_t v = 1; v <= 3; ++v) view.push_back(Tagged{v * 10, 0xDEADBEEF});
    view.set(1, Tagged{99, 0});
    const auto all = view.to_vector();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].value, 10u);
    EXPECT_EQ(all[1].value, 99u);
    EXPECT_EQ(all[0].rid, 1u);
    EXPECT_EQ(all[1].rid, 2u);
    EXPECT_EQ(all[2].rid, 3u);
    EXPECT_EQ(t.rid(2), 3u);
}

// A visit for update keeps what is written through the spans; a loop left early lets its chunk
// go, so the table can be changed right after it.
TEST_F(Wrapper, UpdatesThroughSpansAndEarlyExit) {
    auto doc = vediz32::document::create(p);
    auto t = doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write);
    auto view = t.view<Item>();
    for (uint32_t i = 0; i < 7; ++i) view.push_back(MakeItem("n", i));
    for (vediz32::span<std::byte> rec : t.records_for_update()) {
        Item it;
        std::memcpy(&it, rec.data(), sizeof it);
        it.count *= 2;
        std::memcpy(rec.data(), &it, sizeof it);
    }
    for (vediz32::span<std::byte> rec : t.records()) {
        (void)rec;
        break;
    }
    view.push_back(MakeItem("n", 100));  // FSE_BUSY if the loop had kept its chunk
    const auto all = view.to_vector();
    ASSERT_EQ(all.size(), 8u);
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(all[i].count, 2 * i);
    t.erase(0, 7);
    EXPECT_EQ(t.size(), 1u);
}

// save_as packs the working state into a new file, which the document goes on with; the old
// file keeps what it had saved.
TEST_F(Wrapper, SaveAsGoesOnWithTheNewFile) {
    auto doc = vediz32::document::create(p);
    const std::string first = doc.path();
    auto t = doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write);
    for (uint32_t i = 0; i < 50; ++i) t.view<Item>().push_back(MakeItem("s", i));
    t.check_in();
    const uint32_t estimate = doc.packed_size();
    const std::string packed = scratch.dir() + "/packed.vdz";
    doc.save_as(packed);
    EXPECT_EQ(doc.path(), packed);
    EXPECT_TRUE(doc.saved());
    EXPECT_FALSE(Exists(first)) << "a working file never saved goes with the save-as";
    std::ifstream f(packed, std::ios::binary | std::ios::ate);
    EXPECT_LE(static_cast<uint32_t>(f.tellg()), estimate);
    doc.close(vediz32::on_close::keep);

    auto again = vediz32::document::open(packed, p);
    EXPECT_EQ(again.check_out(again.root_table()).view<Item>().to_vector().back().count, 49u);
}

// A document opened without its classes measures its tables' record size from the records.
TEST_F(Wrapper, RecordSizeWithoutClasses) {
    std::string path;
    {
        auto doc = vediz32::document::create(p);
        path = doc.path();
        auto t = doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write);
        Item it{};  // zero bytes at its end must not shorten the measure
        t.push_back(&it);
        t.check_in();
        doc.save();
    }
    vediz32::params bare = p;
    bare.classes.clear();
    auto doc = vediz32::document::open(path, bare);
    auto t = doc.check_out(doc.root_table());
    EXPECT_EQ(t.record_size(), sizeof(Item));
    EXPECT_EQ(t.read(0).size(), sizeof(Item));
}

// ---- classes by name ---------------------------------------------------------------------

// Positional arguments once gave record_class(sizeof(Item), FSC_RIDS) a page capacity of 1 and
// no RIDs; a class is now built by name, and that call no longer compiles.
static_assert(!std::is_constructible_v<vediz32::record_class, std::size_t, int>);
static_assert(!std::is_convertible_v<std::size_t, vediz32::record_class>);

TEST(RecordClass, BuiltByNameWithPagesOfAbout16KB) {
    struct Case {
        vediz32::record_class c;
        uint16_t flags, size, capacity, merge;
    };
    const Case cases[] = {
        {vediz32::record_class(16), 0, 16, 1024, 0},
        {vediz32::record_class(12).rids(), FSC_RIDS, 12, 1365, 0},
        {vediz32::record_class(1), 0, 1, 16384, 0},
        {vediz32::record_class(20000), 0, 20000, 1, 0},
        {vediz32::record_class(40).page_capacity(64).merge_threshold(16), 0, 40, 64, 16},
        {vediz32::record_class(8).page_capacity(0), 0, 8, 0, 0},
        {vediz32::record_class(8).rids().rids(false), 0, 8, 2048, 0},
    };
    for (const Case& c : cases) {
        // The fields of the packed entry are copied out before they are compared.
        const FSClassEntry e = c.c;
        const uint16_t flags = e.classFlags, size = e.recordSize, capacity = e.pageCapacity,
                       merge = e.mergeThreshold;
        const uint32_t next = e.nextRid;
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(capacity, c.capacity) << c.size;
        EXPECT_EQ(merge, c.merge);
        EXPECT_EQ(next, 1u);
        EXPECT_LE(uint32_t{size} * capacity, FS_LIMIT_PAGE_BYTES);
    }
}

// ---- RIDs --------------------------------------------------------------------------------

TEST_F(Wrapper, RidsAreReadFoundAndDrawn) {
    auto doc = vediz32::document::create(p);
    auto plain = doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write);
    auto tagged = doc.check_out(doc.make_table(FS_FIRST_CLASS + 1), vediz32::access::write);
    plain.view<Item>().push_back(MakeItem("a", 1));
    for (uint32_t v = 0; v < 5; ++v) tagged.view<Tagged>().push_back(Tagged{v, 0});

    // A class without RIDs has no RID to give: its last four bytes once came back as one.
    try {
        (void)plain.rid(0);
        FAIL() << "rid() of a class without RIDs";
    } catch (const vediz32::error& e) {
        EXPECT_EQ(e.status(), FSE_BADCLASS);
    }
    EXPECT_THROW((void)plain.find_rid(1), vediz32::error);

    EXPECT_EQ(tagged.rid(4), 5u);
    EXPECT_EQ(tagged.find_rid(3), std::optional<uint32_t>(2));
    EXPECT_EQ(tagged.find_rid(99), std::nullopt);
    try {
        (void)tagged.rid(5);
        FAIL() << "rid() past the end";
    } catch (const vediz32::error& e) {
        EXPECT_EQ(e.status(), FSE_RANGE);
    }

    // A RID drawn by the caller is not handed out again.
    EXPECT_EQ(doc.alloc_rid(FS_FIRST_CLASS + 1), 6u);
    tagged.view<Tagged>().push_back(Tagged{9, 0});
    EXPECT_EQ(tagged.rid(5), 7u);
    EXPECT_THROW(doc.alloc_rid(200), vediz32::error);
    tagged.bump_rid_counter();  // the counter is above every RID already: it stays
    EXPECT_EQ(doc.alloc_rid(FS_FIRST_CLASS + 1), 8u);
}

// ---- list operations ---------------------------------------------------------------------

TEST_F(Wrapper, ListOperationsTakeAnyPredicate) {
    auto doc = vediz32::document::create(p);
    auto a = doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write);
    auto b = doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write);
    for (uint32_t i = 0; i < 10; ++i) a.view<Item>().push_back(MakeItem("n", i));
    const auto counts = [](vediz32::table& t) {
        std::vector<uint32_t> v;
        for (const Item& it : t.view<Item>().to_vector()) v.push_back(it.count);
        return v;
    };

    uint32_t limit = 7;  // a capturing predicate
    a.copy_if<Item>([&](const Item& it) { return it.count >= limit; }, b);
    EXPECT_EQ(counts(b), (std::vector<uint32_t>{7, 8, 9}));
    a.move_if<Item>([](const Item& it) { return it.count % 3 == 0; }, b, 0);
    EXPECT_EQ(counts(b), (std::vector<uint32_t>{0, 3, 6, 9, 7, 8, 9}));
    EXPECT_EQ(counts(a), (std::vector<uint32_t>{1, 2, 4, 5, 7, 8}));
    a.erase_if([](vediz32::span<const std::byte> r) { return r[12] == std::byte{2}; });
    EXPECT_EQ(counts(a), (std::vector<uint32_t>{1, 4, 5, 7, 8}));

    // A predicate that throws ends the operation and its exception comes out.
    int calls = 0;
    EXPECT_THROW(a.erase_if<Item>([&](const Item&) -> bool {
        if (++calls == 2) throw std::runtime_error("stop");
        return false;
    }),
                 std::runtime_error);
    EXPECT_EQ(counts(a), (std::vector<uint32_t>{1, 4, 5, 7, 8}));
    b.erase_if<Item>([](const Item& it) { return it.count == 9; });
    EXPECT_EQ(counts(b), (std::vector<uint32_t>{0, 3, 6, 7, 8}));

    auto reader = std::move(a);
    reader.check_in();
    auto ro = doc.check_out(doc.root_table(), vediz32::access::read);
    EXPECT_THROW(ro.erase_if<Item>([](const Item&) { return true; }), vediz32::error);
    EXPECT_THROW(b.erase_if<Tagged>([](const Tagged&) { return true; }), vediz32::error);
}

// ---- typed iteration ---------------------------------------------------------------------

TEST_F(Wrapper, TypedIterationReadsAndUpdatesInPlace) {
    std::string path;
    {
        auto doc = vediz32::document::create(p);
        path = doc.path();
        auto items = doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write);
        for (uint32_t i = 0; i < 10; ++i) items.view<Item>().push_back(MakeItem("x", i));
        for (Item& it : items.records<Item>()) it.count *= 10;  // across pages of 3 records
        items.check_in();
        doc.save();
    }
    auto doc = vediz32::document::open(path, p);
    auto items = doc.check_out(doc.root_table());
    uint32_t sum = 0, n = 0;
    for (const Item& it : items.records<const Item>()) {
        sum += it.count;
        ++n;
    }
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(sum, 450u);
    EXPECT_THROW(items.records<Item>(), vediz32::error);      // a read lock
    EXPECT_THROW(items.records<const Tagged>(), vediz32::error);  // another size
}

// ---- save-as with progress ---------------------------------------------------------------

TEST_F(Wrapper, SaveAsReportsProgressAndCanBeVetoed) {
    auto doc = vediz32::document::create(p);
    {
        auto items = doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write);
        for (uint32_t i = 0; i < 3000; ++i) items.view<Item>().push_back(MakeItem("s", i));
    }
    doc.save();
    const std::string first = doc.path();

    const std::string vetoed = scratch.dir() + "/vetoed.vdz";
    int calls = 0;
    EXPECT_FALSE(doc.save_as(vetoed, [&](const vediz32::document::save_progress& s) {
        ++calls;
        EXPECT_EQ(s.what, vediz32::document::save_progress::stage::start);
        EXPECT_GT(s.total, 0u);
        return false;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(Exists(vetoed));
    EXPECT_EQ(doc.path(), first);

    const std::string named = scratch.dir() + "/named.vdz";
    std::vector<vediz32::document::save_progress> seen;
    EXPECT_TRUE(doc.save_as(named, [&](const vediz32::document::save_progress& s) {
        seen.push_back(s);
        return true;
    }));
    EXPECT_EQ(doc.path(), named);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().what, vediz32::document::save_progress::stage::start);
    EXPECT_EQ(seen.back().what, vediz32::document::save_progress::stage::end);
    uint64_t written = 0;
    for (size_t i = 1; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].what, vediz32::document::save_progress::stage::written);
        written += seen[i].amount;
        EXPECT_EQ(seen[i].written, written);
    }
    EXPECT_EQ(seen.back().written, written);

    // A callback that throws at the start vetoes, and its exception comes out.
    EXPECT_THROW(doc.save_as(vetoed, [](const vediz32::document::save_progress&) -> bool {
        throw std::runtime_error("no");
    }),
                 std::runtime_error);
    EXPECT_FALSE(Exists(vetoed));
}

// ---- probes and streams ------------------------------------------------------------------

TEST_F(Wrapper, FileProbes) {
    std::string path;
    {
        auto doc = vediz32::document::create(p);
        path = doc.path();
        doc.make_table(FS_FIRST_CLASS);
        doc.save();
    }
    const vediz32::file_info info = vediz32::probe(path, p);
    EXPECT_FALSE(info.foreign);
    EXPECT_FALSE(info.outdated);
    EXPECT_TRUE(info.writable);
    EXPECT_EQ(info.app_version, 0x0100);
    EXPECT_TRUE(vediz32::is_writable(path, p));

    vediz32::params newer = p;
    newer.app_version = 0x0200;  // a newer application would convert the file
    EXPECT_TRUE(vediz32::probe(path, newer).outdated);
    EXPECT_FALSE(vediz32::is_writable(path, newer));

    const std::string junk = scratch.dir() + "/junk";
    std::ofstream(junk) << std::string(200, 'x');
    EXPECT_THROW(vediz32::probe(junk, p), vediz32::error);
    EXPECT_FALSE(vediz32::is_writable(junk, p));
    EXPECT_FALSE(vediz32::is_writable(scratch.dir() + "/missing", p));
}

TEST_F(Wrapper, TableStreamsReadWriteAndSeek) {
    vediz32::params sp = p;
    sp.classes.push_back(vediz32::record_class(1));  // class FS_FIRST_CLASS + 2: bytes
    std::string path;
    uint16_t tid = 0;
    std::string text(100000, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    {
        auto doc = vediz32::document::create(sp);
        path = doc.path();
        doc.make_table(FS_FIRST_CLASS);
        auto s = vediz32::table_stream::create(doc, FS_FIRST_CLASS + 2);
        tid = s.tid();
        s.write(text.data(), text.size());  // across many chunks
        EXPECT_EQ(s.size(), text.size());
        EXPECT_EQ(s.tell(), text.size());
        s.seek(10);
        s.write("XYZ", 3);
        s.seek(text.size() + 5);  // past the end: zero bytes in between
        s.write("!", 1);
        EXPECT_EQ(s.size(), text.size() + 6);
        s.resize(text.size());
        s.close();
        doc.save();
    }
    text.replace(10, 3, "XYZ");
    auto doc = vediz32::document::open(path, sp);
    auto s = vediz32::table_stream::open(doc, tid);
    std::string back(text.size() + 10, '\0');
    EXPECT_EQ(s.read(&back[0], back.size()), text.size());  // short at the end
    back.resize(text.size());
    EXPECT_EQ(back, text);
    EXPECT_EQ(s.read(&back[0], 1), 0u);
    s.seek(26);
    char c = 0;
    EXPECT_EQ(s.read(&c, 1), 1u);
    EXPECT_EQ(c, 'a');
    EXPECT_THROW(s.write("no", 2), vediz32::error);  // opened for reading
    auto moved = std::move(s);
    EXPECT_EQ(moved.tid(), tid);
}

}  // namespace
