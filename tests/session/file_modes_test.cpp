// Who may read the files the library writes: a new document gets the mode a new file gets (0666
// less the umask); a working copy, and the working file of a conversion, is private and never
// has a permission bit its source lacks; a file that takes another's place (save-as, a
// conversion in place) keeps that file's mode and group, and is private until it takes the
// name; a target that is a symbolic link is followed, and the link stays. Every case runs
// under several umasks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/imports.h"
#include "support/foreign_files.h"
#include "support/older_files.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kType = 0x4142;
constexpr uint16_t kApp = 0x0200;
constexpr uint8_t kWords = 4;  // 16-byte records of 32-bit words, walked by a byte-order conversion
constexpr uint16_t kWordsSize = 16;

// Sets the process's umask while it lives.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

gid_t GroupOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// A group other than the one new files get that the process may give a file: a group it belongs
// to, or for root (which may give any group) another. -1 when there is none.
gid_t OtherGroup() {
    const gid_t own = ::getegid();
    std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)) + 1);
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[i] != own) return groups[i];
    if (::geteuid() == 0) return own == 65534 ? 1 : 65534;
    return static_cast<gid_t>(-1);
}
constexpr gid_t kNoGroup = static_cast<gid_t>(-1);

// Every file below a folder, by its path relative to it, links included.
std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (!e.is_directory() || e.is_symlink()) out.insert(e.path().lexically_relative(folder));
    return out;
}

// While it lives, every ReplaceFile first notes the mode of the file about to take the name.
class WatchReplace {
public:
    WatchReplace() {
        real_ = FSVM();
        table_ = *real_;
        modes.clear();
        table_.ReplaceFile = [](VMFileSpec* written, const VMFileSpec* target) -> uint16_t {
            modes.push_back(ModeOf(written->path));
            return real_->ReplaceFile(written, target);
        };
        previous_ = FSBindImports(&table_);
    }
    ~WatchReplace() { FSBindImports(previous_); }
    WatchReplace(const WatchReplace&) = delete;
    WatchReplace& operator=(const WatchReplace&) = delete;

    static inline std::vector<mode_t> modes;

private:
    static inline const VMTable* real_ = nullptr;
    static inline VMTable table_{};
    const VMTable* previous_ = nullptr;
};

FSStatus SwapWords(uint8_t, void* records, uint16_t count, uint8_t) {
    vt::Swap32Words(static_cast<uint8_t*>(records), uint32_t{count} * kWordsSize);
    return FSE_OK;
}

class FileModes : public ::testing::TestWithParam<mode_t> {
protected:
    ScopedUmask umask_{GetParam()};
    vt::TempDir dir;
    FSClassEntry classes[1] = {{FSC_SWAPWALK, 5, 8, kWordsSize, 32, 0, 1}};
    FSFileParams params = MakeParams();
    const gid_t other = OtherGroup();

    FSFileParams MakeParams() {
        FSFileParams p = vt::Params(kType, kApp);
        p.classCount = 1;
        p.classes = classes;
        p.workSpec = vt::Spec(dir.File("work-"));
        p.recordSwapper = SwapWords;
        return p;
    }

    mode_t Masked(mode_t mode) const { return mode & ~GetParam(); }

    // The records of table 0 that a document made with the seed holds.
    static std::vector<uint32_t> Words(uint32_t seed) {
        std::vector<uint32_t> w(40 * kWordsSize / 4);
        for (size_t i = 0; i < w.size(); ++i) w[i] = seed * 0x01000193u + uint32_t(i) * 0x9E3779B9u;
        return w;
    }

    // A closed document at path with one table of 40 records, saved, with the given mode (and
    // group, when given).
    void MakeDocument(const std::string& path, mode_t mode, gid_t group = kNoGroup,
                      uint32_t seed = 1) {
        FSSession* s = nullptr;
        ASSERT_EQ(FSCreate(&params, &s), FSE_OK);
        uint16_t tid = 0;
        ASSERT_EQ(FSMakeTable(s, kWords, &tid), FSE_OK);
        FSLock* l = nullptr;
        ASSERT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
        const std::vector<uint32_t> w = Words(seed);
        ASSERT_EQ(FSIAddPtr(l, FS_END_POS, 40, 0, w.data()), FSE_OK);
        FSCheckIn(l);
        ASSERT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
        const std::string made = FSFileSpec(s)->path;
        FSFileClose(s, 1);
        ASSERT_EQ(::rename(made.c_str(), path.c_str()), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        if (group != kNoGroup) {
            ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), group), 0);
        }
    }

    // The records of table 0 of the document at path, read from a working copy.
    std::vector<uint32_t> Records(const std::string& path) {
        const VMFileSpec spec = vt::Spec(path);
        FSSession* s = nullptr;
        std::vector<uint32_t> out;
        EXPECT_EQ(FSFileOpen(&spec, FS_OPEN_SAVED, FS_USE_COPY, &params, &s, nullptr), FSE_OK);
        if (!s) return out;
        FSLock* l = nullptr;
        EXPECT_EQ(FSCheckOut(s, 0, 0, &l), FSE_OK);
        out.resize(size_t{FSTableSize(l)} * kWordsSize / 4);
        if (!out.empty()) {
            EXPECT_EQ(FSFillPtr(l, 0, FSTableSize(l), out.data()), FSE_OK);
        }
        FSCheckIn(l);
        FSFileClose(s, 0);
        return out;
    }

    FSSession* OpenInPlace(const std::string& path, const FSFileParams* with = nullptr) {
        const VMFileSpec spec = vt::Spec(path);
        FSSession* s = nullptr;
        EXPECT_EQ(FSFileOpen(&spec, FS_OPEN_SAVED, 0, with ? with : &params, &s, nullptr),
                  FSE_OK);
        return s;
    }
};

// A new document, made by FSCreate or saved under a name no file has, gets the mode fopen gives
// a new file.
TEST_P(FileModes, NewDocumentsGetTheModeOfANewFile) {
    FSSession* s = nullptr;
    ASSERT_EQ(FSCreate(&params, &s), FSE_OK);
    EXPECT_EQ(ModeOf(FSFileSpec(s)->path), Masked(0666));
    const VMFileSpec named = vt::Spec(dir.File("named"));
    ASSERT_EQ(FSSaveAs(s, &named), FSE_OK);
    EXPECT_EQ(ModeOf(dir.File("named")), Masked(0666));
    FSFileClose(s, 1);
}

// A save-as onto the session's own file or onto another file leaves the file under that name
// with its old mode and group; while it is written under its temporary name it is private.
TEST_P(FileModes, SaveAsKeepsTheModeAndGroupOfTheFileItReplaces) {
    struct Case {
        const char* what;
        bool own;
        mode_t file;    // the session's file
        mode_t target;  // the file replaced (the session's own when own)
        bool group;     // the file replaced is of another group
    };
    const Case cases[] = {
        {"a private document onto itself", true, 0600, 0600, false},
        {"onto another private file", false, 0644, 0600, false},
        {"a document its group reads, of another group, onto itself", true, 0640, 0640, true},
        {"onto another file of another group", false, 0600, 0660, true},
        {"onto another file that others may read", false, 0600, 0644, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.group && other == kNoGroup) continue;  // one group, and not root
        const std::string doc = dir.File("doc"), target = c.own ? doc : dir.File("target");
        const gid_t group = c.group ? other : kNoGroup;
        MakeDocument(doc, c.file, c.own ? group : kNoGroup, 1);
        if (!c.own) MakeDocument(target, c.target, group, 2);
        FSSession* s = OpenInPlace(doc);
        ASSERT_NE(s, nullptr);
        const auto before = FilesIn(dir.path());
        FSStatus st;
        {
            WatchReplace watch;
            const VMFileSpec spec = vt::Spec(target);
            st = FSSaveAs(s, &spec);
            EXPECT_EQ(WatchReplace::modes, std::vector<mode_t>{Masked(0600)});
        }
        ASSERT_EQ(st, FSE_OK);
        EXPECT_STREQ(FSFileSpec(s)->path, target.c_str());
        FSFileClose(s, 1);
        EXPECT_EQ(ModeOf(target), c.target);
        EXPECT_EQ(GroupOf(target), c.group ? other : ::getegid());
        EXPECT_EQ(ModeOf(doc), c.file) << "the old file keeps its own";
        EXPECT_EQ(Records(target), Words(1));
        EXPECT_EQ(FilesIn(dir.path()), before) << "nothing left under a temporary name";
        fs::remove(doc);
        fs::remove(target);
    }
}

// A working copy, whether asked for or made of a file the process may not write, is private:
// it never has a permission bit that its source lacks, whatever the umask allows.
TEST_P(FileModes, WorkingCopiesArePrivateAndNeverWiderThanTheirSource) {
    const std::string doc = dir.File("doc");
    for (mode_t mode : {0600, 0640, 0644, 0440}) {
        for (bool readOnly : {false, true}) {
            SCOPED_TRACE(testing::Message() << "source 0" << std::oct << mode
                                            << (readOnly ? ", read-only" : ", asked for"));
            MakeDocument(doc, mode);
            const VMFileSpec spec = vt::Spec(doc);
            FSSession* s = nullptr;
            {
                std::unique_ptr<vt::ReadOnlyFiles> refusing;
                if (readOnly) refusing = std::make_unique<vt::ReadOnlyFiles>();
                ASSERT_EQ(FSFileOpen(&spec, FS_OPEN_SAVED, readOnly ? 0 : FS_USE_COPY, &params,
                                     &s, nullptr),
                          FSE_OK);
            }
            const std::string copy = FSFileSpec(s)->path;
            EXPECT_NE(copy, doc);
            EXPECT_EQ(ModeOf(copy), Masked(0600 & mode));
            FSFileClose(s, 0);
            EXPECT_FALSE(fs::exists(copy));
            fs::remove(doc);
        }
    }
}

// The working file that a conversion makes of a caller's file (the rebuild of a file of the
// oldest format, the file an application's converter fills) is private like a working copy.
TEST_P(FileModes, WorkingFilesOfConversionsArePrivate) {
    const std::string doc = dir.File("doc");

    // The rebuild of an older file.
    vt::OldFile old;
    old.classes = vt::OldClasses({{0, 5, 8, 16, 32, 8, 1}});
    old.tables.push_back({false, false, kWords, {{vt::Bytes(16 * 5, 7)}}});
    vt::WriteFile(doc, vt::BuildOldFile(old));
    ASSERT_EQ(::chmod(doc.c_str(), 0644), 0);
    FSFileParams any = vt::Params(0, 0);
    any.workSpec = params.workSpec;
    FSSession* s = OpenInPlace(doc, &any);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(std::string(FSFileSpec(s)->path), doc);
    EXPECT_EQ(ModeOf(FSFileSpec(s)->path), Masked(0600));
    FSFileClose(s, 0);

    // The file an application's converter fills from a document of an older version.
    fs::remove(doc);
    MakeDocument(doc, 0640);
    FSFileParams newer = params;
    newer.appVersion = kApp + 0x0100;
    newer.converter = [](FSSession*, FSSession*) -> FSStatus { return FSE_OK; };
    s = OpenInPlace(doc, &newer);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(std::string(FSFileSpec(s)->path), doc);
    EXPECT_EQ(ModeOf(FSFileSpec(s)->path), Masked(0600));
    FSFileClose(s, 0);
    EXPECT_EQ(ModeOf(doc), 0640u);
}

// A file of the other byte order converted in place keeps its mode and group, also when it is
// opened through a symbolic link, which stays a link to the converted file.
TEST_P(FileModes, AForeignFileConvertedInPlaceKeepsItsModeAndGroup) {
    struct Case {
        const char* what;
        mode_t mode;
        bool group;
        bool link;
    };
    const Case cases[] = {
        {"a private file", 0600, false, false},
        {"a file its group reads, of another group", 0640, true, false},
        {"a private file opened through a link", 0600, false, true},
    };
    const std::string doc = dir.File("doc"), link = dir.File("link");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.group && other == kNoGroup) continue;
        MakeDocument(doc, 0600);
        const vt::Bytes native = vt::ReadFile(doc);
        vt::WriteFile(doc, vt::ForeignMirror(native, [](uint8_t, uint8_t* r, uint16_t n,
                                                        uint16_t size) {
            vt::Swap32Words(r, uint32_t{n} * size);
        }));
        ASSERT_EQ(::chmod(doc.c_str(), c.mode), 0);
        if (c.group) {
            ASSERT_EQ(::chown(doc.c_str(), static_cast<uid_t>(-1), other), 0);
        }
        if (c.link) {
            ASSERT_EQ(::symlink("doc", link.c_str()), 0);
        }
        const auto before = FilesIn(dir.path());
        FSSession* s = OpenInPlace(c.link ? link : doc);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(FSFileSpec(s)->path, doc.c_str());
        FSFileClose(s, 1);
        EXPECT_EQ(vt::Get16(vt::ReadFile(doc), 6), 0x99FF) << "converted";
        EXPECT_EQ(ModeOf(doc), c.mode);
        EXPECT_EQ(GroupOf(doc), c.group ? other : ::getegid());
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(fs::read_symlink(link), "doc");
        }
        EXPECT_EQ(FilesIn(dir.path()), before);
        EXPECT_EQ(Records(doc), Words(1));
        fs::remove(doc);
        fs::remove(link);
    }
}

// A save-as to a symbolic link writes the file the link names, beside it (in its own folder),
// with that file's mode; the link stays a link. A link to a file not there yet makes it.
TEST_P(FileModes, SaveAsToASymbolicLinkWritesTheFileItNames) {
    struct Case {
        const char* what;
        const char* link;  // the link saved to
        bool open;         // the session has the linked file open, through the link
        bool exists;       // the linked file exists
    };
    const Case cases[] = {
        {"a link to another file", "absolute", false, true},
        {"a relative link", "relative", false, true},
        {"a link to a link", "chain", false, true},
        {"a link to the session's own file", "relative", true, true},
        {"a link to no file yet", "relative", false, false},
    };
    fs::create_directory(dir.File("real"));
    const std::string real = dir.File("real/doc"), doc = dir.File("doc");
    ASSERT_EQ(::symlink(real.c_str(), dir.File("absolute").c_str()), 0);
    ASSERT_EQ(::symlink("real/doc", dir.File("relative").c_str()), 0);
    ASSERT_EQ(::symlink("relative", dir.File("chain").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string link = dir.File(c.link);
        if (c.exists) MakeDocument(real, 0600, kNoGroup, c.open ? 1 : 2);
        if (!c.open) MakeDocument(doc, 0644, kNoGroup, 1);
        FSSession* s = OpenInPlace(c.open ? link : doc);
        ASSERT_NE(s, nullptr);
        const auto before = FilesIn(dir.path());
        const VMFileSpec spec = vt::Spec(link);
        ASSERT_EQ(FSSaveAs(s, &spec), FSE_OK);
        EXPECT_STREQ(FSFileSpec(s)->path, real.c_str());
        FSFileClose(s, 1);
        for (const char* name : {"absolute", "relative", "chain"})
            EXPECT_TRUE(fs::is_symlink(dir.File(name))) << name;
        EXPECT_EQ(fs::read_symlink(dir.File("chain")), "relative");
        EXPECT_EQ(ModeOf(real), c.exists ? 0600 : Masked(0666));
        EXPECT_EQ(Records(real), Words(1));
        auto after = before;
        after.insert("real/doc");
        EXPECT_EQ(FilesIn(dir.path()), after) << "nothing beside the link, nothing left over";
        fs::remove(real);
        fs::remove(doc);
    }
}

INSTANTIATE_TEST_SUITE_P(Umasks, FileModes, ::testing::Values(022, 077, 002));

}  // namespace
