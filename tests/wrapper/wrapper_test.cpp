// The C++ wrapper, used as a caller would: through vediz32.hpp and the shipped libraries only.
// Built twice, as C++17 (the wrapper's own span) and as C++20 (std::span).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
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
        p.classes = {vediz32::record_class(sizeof(Item), 3),
                     vediz32::record_class(sizeof(Tagged), 0, true)};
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

}  // namespace
