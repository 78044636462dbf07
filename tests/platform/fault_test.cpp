// fault_test.cpp - the fault-injection table: switches, the write cut and simulated power loss.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zovir32.h"
#include "zovir32/vm_fault.h"
#include "zovir32/vm_table.h"

namespace {

// Calls made through this table are counted and can be made to fail; a test that wants a plain
// call goes to VMRealTable() instead.
const VMTable& F() {
    return *VMFaultTable();
}

// The switches and counters live outside the fixture, since VMFaultArm and VMFaultReset take no
// handle. Each test therefore resets them on both sides, and works in a folder of its own.
class Fault : public ::testing::Test {
  protected:
    void SetUp() override {
        VMFaultReset();
        // mkdtemp writes the made name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/vmfault-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        VMFaultReset();
        std::filesystem::remove_all(dir_);
    }

    std::string P(const std::string& name) const { return dir_ + "/" + name; }
    // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
    // that gives one.
    VMFileSpec Spec(const std::string& name) const {
        VMFileSpec s;
        EXPECT_EQ(VMMakeSpec(P(name).c_str(), &s), VME_OK);
        return s;
    }
    // Truncates and rewrites the file in place, so a spec that has it open sees the new bytes. The
    // temporary stream is closed at the end of the statement, so they can be read on the next
    // line.
    static void Put(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Reads through the standard library, so the check does not pass through the table under test.
    // A missing file gives an empty string just as an empty file does; tests that care ask
    // access().
    static std::string Get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
};

// Each kind is armed to fail at call 2, first once and then persistently. Of four calls, the
// single switch gives OK, fail, OK, OK and fires once; the persistent one gives OK, fail, fail,
// fail and fires three times.
TEST_F(Fault, NthCallFailsOnceOrFromThenOnWithNoEffect) {
    Put(P("f"), "abcdefgh");
    // Opened through the real table but used through the fault table: a spec opened by one works
    // in the other.
    VMFileSpec open = Spec("f");
    ASSERT_EQ(VMRealTable()->Open(&open, 1), VME_OK);
    HGLOBAL block = F().GlobalAlloc(GMEM_MOVEABLE, 8);
    ASSERT_NE(block, 0u);

    // One call of each kind; gives its status (Alloc: VME_NOMEM for a null address) and checks
    // that a failed call changed nothing.
    struct Kind {
        VMFaultKind kind;
        const char* name;
        std::function<uint16_t()> call;
        std::function<bool()> unchanged;
    };
    char buf[8];
    // The plain and scattered reads share VMF_READ, and the plain and gathered writes share
    // VMF_WRITE, so rows are told apart by name and counters by kind.
    const Kind kinds[] = {
        {VMF_READ, "read", [&] { return F().Read(&open, 0, 4, buf); }, [] { return true; }},
        {VMF_READ, "scattered read",
         [&] {
             // File bytes 0-1 go to buf[0..1] and bytes 2-3 to buf[4..5], which leaves a gap in
             // memory but none in the file.
             const VMReadPart parts[] = {{buf, 2}, {buf + 4, 2}};
             return F().ReadScatter(&open, 0, parts, 2);
         },
         [] { return true; }},
        {VMF_READAHEAD, "read-ahead", [&] { return F().ReadAhead(&open, 0, 8); },
         [] { return true; }},
        {VMF_WRITE, "write", [&] { return F().Write(&open, 0, 4, "WXYZ"); },
         [&] { return Get(P("f")) == "abcdefgh"; }},
        {VMF_WRITE, "gathered write",
         [&] {
             const VMWritePart parts[] = {{"WX", 2}, {"YZ", 2}};
             return F().WriteGather(&open, 0, parts, 2);
         },
         [&] { return Get(P("f")) == "abcdefgh"; }},
        {VMF_FLUSH, "flush", [&] { return F().Flush(&open); }, [] { return true; }},
        {VMF_SETLENGTH, "setlength", [&] { return F().SetLength(&open, 4); },
         [&] { return Get(P("f")) == "abcdefgh"; }},
        {VMF_ALLOC, "alloc",
         [&]() -> uint16_t {
             // Alloc has no status of its own, so a null address stands for the failure. Free is
             // then handed that null as well.
             void* p = F().Alloc(16);
             F().Free(p);
             return p ? VME_OK : VME_NOMEM;
         },
         [] { return true; }},
        {VMF_OPEN, "open",
         [&] {
             VMFileSpec s = Spec("f");
             uint16_t st = F().Open(&s, 0);
             if (st == VME_OK) F().Close(&s);
             return st;
         },
         [] { return true; }},
        {VMF_CREATE, "create",
         [&] {
             // A successful call removes its file again, so that after a refused call the file's
             // absence shows that nothing was created.
             VMFileSpec s = Spec("created");
             uint16_t st = F().Create(&s);
             if (st == VME_OK) F().CloseDelete(&s);
             return st;
         },
         [&] { return access(P("created").c_str(), F_OK) != 0; }},
        {VMF_COPY, "copy",
         [&] {
             VMFileSpec from = Spec("f"), to = Spec("copy");
             return F().CopyFile(&from, &to);
         },
         [&] { return access(P("copy").c_str(), F_OK) != 0; }},
        {VMF_REALLOC, "realloc", [&] { return F().ReAlloc(&block, 8); }, [] { return true; }},
    };

    for (const Kind& k : kinds) {
        for (int persistent = 0; persistent < 2; ++persistent) {
            SCOPED_TRACE(std::string(k.name) + (persistent ? " persistent" : " once"));
            // Sets the counts back to zero, so the totals checked below belong to this pass alone.
            VMFaultReset();
            unlink(P("copy").c_str());
            const uint16_t status = k.kind == VMF_ALLOC ? VME_NOMEM : VME_IO;
            VMFaultArm(k.kind, 2, status, persistent);
            EXPECT_EQ(k.call(), VME_OK) << "call 1";
            // Call 1 of the copy row left its target behind; with it still there, the check after
            // call 2 could not tell a refused copy from a made one.
            unlink(P("copy").c_str());
            // Call 1 may have put "WXYZ" at the front or cut the file to four bytes, so the
            // content is restored before the call that must change nothing.
            Put(P("f"), "abcdefgh");  // the open spec sees it: same file
            EXPECT_EQ(k.call(), status) << "call 2";
            EXPECT_TRUE(k.unchanged()) << "a failed call has no effect";
            EXPECT_EQ(k.call(), persistent ? status : VME_OK) << "call 3";
            EXPECT_EQ(k.call(), persistent ? status : VME_OK) << "call 4";
            // A refused call counts as a call: four were made, whether one or three of them fired.
            EXPECT_EQ(VMFaultCalls(k.kind), 4u);
            EXPECT_EQ(VMFaultFired(k.kind), persistent ? 3u : 1u);
            // Position 0 disarms the switch, so the fifth call succeeds even after a persistent
            // fault.
            VMFaultArm(k.kind, 0, 0, 0);
            EXPECT_EQ(k.call(), VME_OK) << "disarmed";
            // Other kinds were not touched by this one's switch.
            for (const Kind& other : kinds)
                if (other.kind != k.kind) {
                    // Compared by kind and not by row, because two rows can share one counter.
                    EXPECT_EQ(VMFaultFired(other.kind), 0u) << other.name;
                }
        }
    }
    F().GlobalFree(block);
    VMRealTable()->Close(&open);
}

// A switch can report a status other than VME_IO, here a full disk and too many open files.
TEST_F(Fault, DiskFullOnFlushAndTheSpecStaysUnchangedOnAFailedOpen) {
    VMFileSpec s = Spec("df");
    ASSERT_EQ(F().Create(&s), VME_OK);
    VMFaultArm(VMF_FLUSH, 1, VME_DISKFULL, 0);
    EXPECT_EQ(F().Flush(&s), VME_DISKFULL);
    EXPECT_EQ(F().Flush(&s), VME_OK);

    // The spec is still open from Create. Opening it again for real would give it a new id, so the
    // injected failure has to come before anything is done to the spec.
    VMFaultArm(VMF_OPEN, 1, VME_TOOMANY, 0);
    VMFileSpec before = s;
    EXPECT_EQ(F().Open(&s, 1), VME_TOOMANY);
    // Compares the whole struct, so a changed id, flag or path byte would show.
    EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);
    EXPECT_EQ(F().FileLength(&s), 0u) << "still open";
    F().Close(&s);
}

// Two writes pass, then each write, length change and flush is refused while reads still work, as
// if the disk stopped taking changes at one moment.
TEST_F(Fault, CutWritesAfterNStopsEveryLaterChange) {
    VMFileSpec s = Spec("cut");
    ASSERT_EQ(F().Create(&s), VME_OK);
    // Writes must stay inside the length, so the room for all of them is made before the cut is
    // armed.
    ASSERT_EQ(F().SetLength(&s, 8), VME_OK);
    VMFaultCutWritesAfter(2);
    EXPECT_EQ(F().Write(&s, 0, 2, "AA"), VME_OK);
    EXPECT_EQ(F().Flush(&s), VME_OK) << "the cut has not come yet";
    // This is the second write the cut allows: the flush in between did not use up any of the two.
    EXPECT_EQ(F().Write(&s, 2, 2, "BB"), VME_OK);
    EXPECT_EQ(F().Write(&s, 4, 2, "CC"), VME_IO);
    EXPECT_EQ(F().SetLength(&s, 2), VME_IO);
    EXPECT_EQ(F().Flush(&s), VME_IO);
    EXPECT_EQ(F().Write(&s, 6, 2, "DD"), VME_IO);
    const VMWritePart parts[] = {{"E", 1}, {"F", 1}};
    EXPECT_EQ(F().WriteGather(&s, 6, parts, 2), VME_IO);
    char buf[8];
    EXPECT_EQ(F().Read(&s, 0, 8, buf), VME_OK) << "reads go on";
    // The refused SetLength left the length at 8, so four zeros follow the two writes that passed.
    // The explicit count is needed because a plain literal would end at its first zero.
    EXPECT_EQ(Get(P("cut")), std::string("AABB\0\0\0\0", 8));
    // AA, BB, CC, DD and the gathered write make five calls, the last counting once for its two
    // parts; all but AA and BB were refused, which gives three fired.
    EXPECT_EQ(VMFaultCalls(VMF_WRITE), 5u);
    EXPECT_EQ(VMFaultFired(VMF_WRITE), 3u);
    EXPECT_EQ(VMFaultFired(VMF_SETLENGTH), 1u);
    EXPECT_EQ(VMFaultFired(VMF_FLUSH), 1u);
    // Zero switches the cut off; it does not mean that the very next write is cut.
    VMFaultCutWritesAfter(0);
    EXPECT_EQ(F().Write(&s, 6, 2, "DD"), VME_OK) << "disarmed";
    F().Close(&s);
}

// ---- power loss ----------------------------------------------------------------------------

// A file whose durable content is "AAAAAAAA", followed by four changes since its last flush:
//   1 write "BBBB" at 0   2 length 12   3 write "CCCC" at 8   4 write "DDDD" at 4
class PowerLoss : public Fault {
  protected:
    // The file goes from AAAAAAAA to BBBBAAAA, then gains four zeros, then reads BBBBAAAACCCC and
    // at last BBBBDDDDCCCC. Tests call this repeatedly in one folder; Create empties the file left
    // by the round before.
    void Prepare() {
        spec_ = Spec("doc");
        VMFaultTrack(1);
        ASSERT_EQ(F().Create(&spec_), VME_OK);
        ASSERT_EQ(F().SetLength(&spec_, 8), VME_OK);
        ASSERT_EQ(F().Write(&spec_, 0, 8, "AAAAAAAA"), VME_OK);
        // The flush makes the eight A's durable and empties the list of pending changes, so what
        // follows is exactly the four changes.
        ASSERT_EQ(F().Flush(&spec_), VME_OK);
        EXPECT_EQ(VMFaultPendingChanges(), 0u);
        ASSERT_EQ(F().Write(&spec_, 0, 4, "BBBB"), VME_OK);
        ASSERT_EQ(F().SetLength(&spec_, 12), VME_OK);
        ASSERT_EQ(F().Write(&spec_, 8, 4, "CCCC"), VME_OK);
        ASSERT_EQ(F().Write(&spec_, 4, 4, "DDDD"), VME_OK);
        EXPECT_EQ(VMFaultPendingChanges(), 4u);
        EXPECT_EQ(Get(P("doc")), "BBBBDDDDCCCC");
        // Closing is not flushing: the four changes are still pending when the test calls for the
        // power loss.
        F().Close(&spec_);
    }
    VMFileSpec spec_;
};

TEST_F(PowerLoss, EachKeepModeLeavesTheExactBytes) {
    struct Case {
        const char* what;
        VMLossKeep keep;
        // VML_KEEP_PREFIX takes this as the number of changes to keep, counted from the oldest.
        uint32_t arg;
        std::string want;
    };
    // Prefix 2 keeps the longer length but not the data written there, hence four zeros. Prefix 9
    // asks for more changes than the four there are and keeps them all. The torn DDDD covers bytes
    // 4 to 7, inside one sector, so the result equals prefix 3.
    const Case cases[] = {
        {"none", VML_KEEP_NONE, 0, "AAAAAAAA"},
        {"all", VML_KEEP_ALL, 0, "BBBBDDDDCCCC"},
        {"prefix 0", VML_KEEP_PREFIX, 0, "AAAAAAAA"},
        {"prefix 1", VML_KEEP_PREFIX, 1, "BBBBAAAA"},
        {"prefix 2", VML_KEEP_PREFIX, 2, std::string("BBBBAAAA\0\0\0\0", 12)},
        {"prefix 3", VML_KEEP_PREFIX, 3, "BBBBAAAACCCC"},
        {"prefix 9", VML_KEEP_PREFIX, 9, "BBBBDDDDCCCC"},
        // A torn write keeps whole sectors only: one inside a sector is lost.
        {"torn last", VML_KEEP_TORN_LAST, 0, "BBBBAAAACCCC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VMFaultReset();
        Prepare();
        ASSERT_EQ(VMFaultPowerLoss(c.keep, c.arg), VME_OK);
        EXPECT_EQ(Get(P("doc")), c.want);
        EXPECT_EQ(VMFaultPendingChanges(), 0u);
        // The result is the new durable content: a second loss keeps it.
        ASSERT_EQ(VMFaultPowerLoss(VML_KEEP_NONE, 0), VME_OK);
        EXPECT_EQ(Get(P("doc")), c.want);
    }
}

// A gathered write is one change of its parts' bytes end to end: kept whole, lost whole, or torn
// as one write is, at the sector before its middle.
TEST_F(PowerLoss, AGatheredWriteIsOneChange) {
    // The write covers 2048 bytes, so a tear falls at 1024: the B and C parts are new and the last
    // 1024 bytes are still A's.
    const std::string a(2048, 'A');
    const std::string parts[] = {std::string(512, 'B'), std::string(512, 'C'),
                                 std::string(512, 'D'), std::string(512, 'E')};
    const std::string all = parts[0] + parts[1] + parts[2] + parts[3];
    const struct {
        const char* what;
        VMLossKeep keep;
        std::string want;
    } cases[] = {
        {"none", VML_KEEP_NONE, a},
        {"all", VML_KEEP_ALL, all},
        {"prefix 1", VML_KEEP_PREFIX, all},
        {"torn", VML_KEEP_TORN_LAST, parts[0] + parts[1] + a.substr(1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VMFaultReset();
        VMFileSpec s = Spec("gathered");
        VMFaultTrack(1);
        ASSERT_EQ(F().Create(&s), VME_OK);
        ASSERT_EQ(F().SetLength(&s, 2048), VME_OK);
        ASSERT_EQ(F().Write(&s, 0, 2048, a.data()), VME_OK);
        ASSERT_EQ(F().Flush(&s), VME_OK);
        VMWritePart gather[4];
        for (int i = 0; i < 4; ++i) gather[i] = {parts[i].data(), 512};
        ASSERT_EQ(F().WriteGather(&s, 0, gather, 4), VME_OK);
        EXPECT_EQ(VMFaultCalls(VMF_WRITE), 2u);
        // Four parts give one pending change, which is why keeping a prefix of 1 below keeps the
        // whole write.
        EXPECT_EQ(VMFaultPendingChanges(), 1u);
        EXPECT_EQ(Get(P("gathered")), all);
        F().Close(&s);
        ASSERT_EQ(VMFaultPowerLoss(c.keep, 1), VME_OK);
        EXPECT_EQ(Get(P("gathered")), c.want);
    }
}

TEST_F(PowerLoss, RandomKeepIsASeededSubsetAppliedInOrder) {
    // The file a power loss leaves for each of the 16 subsets of the four changes, applied in
    // the order they were made (bit i: change i kept).
    auto image = [](unsigned subset) {
        // Starts from the durable content and replays the kept changes oldest first, as the power
        // loss is expected to do.
        std::string out = "AAAAAAAA";
        if (subset & 1u) out.replace(0, 4, "BBBB");
        if (subset & 2u) out.resize(12, '\0');
        if (subset & 4u) {
            // CCCC at 8 lies past the end if the length change was dropped. The write then extends
            // the file itself, so AAAAAAAA becomes AAAAAAAACCCC.
            if (out.size() < 12) out.resize(12, '\0');
            out.replace(8, 4, "CCCC");
        }
        if (subset & 8u) out.replace(4, 4, "DDDD");
        return out;
    };
    std::set<std::string> images;
    for (unsigned subset = 0; subset < 16; ++subset) images.insert(image(subset));
    // With CCCC kept, the length change makes no difference, so those 8 subsets give 4 images; the
    // other 8 subsets all differ. That makes 4 + 8 = 12.
    ASSERT_EQ(images.size(), 12u) << "a set length under a later write is lost in it";
    std::set<std::string> outcomes;
    for (uint32_t seed = 0; seed < 200; ++seed) {
        SCOPED_TRACE(seed);
        VMFaultReset();
        Prepare();
        ASSERT_EQ(VMFaultPowerLoss(VML_KEEP_RANDOM, seed), VME_OK);
        std::string got = Get(P("doc"));
        EXPECT_EQ(images.count(got), 1u) << "not a subset applied in order: " << got;
        outcomes.insert(got);
        // The second run starts again from a reset with the same seed, so an equal result shows
        // that the draw does not depend on what earlier rounds left.
        VMFaultReset();
        Prepare();
        ASSERT_EQ(VMFaultPowerLoss(VML_KEEP_RANDOM, seed), VME_OK);
        EXPECT_EQ(Get(P("doc")), got) << "the same seed draws the same subset";
    }
    // Equality goes further than the check in the loop: each of the 12 images must also have come
    // up for some seed.
    EXPECT_EQ(outcomes, images) << "some seed draws each subset, none and all included";
}

TEST_F(PowerLoss, TrackingMeetsFilesFollowsReplaceAndSkipsDeletedOnes) {
    Put(P("pre"), "XYZ");
    VMFaultTrack(1);

    // Met at Open: the content then is durable.
    VMFileSpec pre = Spec("pre");
    ASSERT_EQ(F().Open(&pre, 1), VME_OK);
    ASSERT_EQ(F().Write(&pre, 0, 3, "123"), VME_OK);
    F().Close(&pre);

    // A working file written, flushed and renamed over a target: tracked under its new name.
    Put(P("target"), "target before");
    VMFileSpec target = Spec("target");
    VMFileSpec work = Spec("wk");
    work.flags = VM_SPEC_TEMPORARY;
    ASSERT_EQ(F().Create(&work), VME_OK);
    ASSERT_EQ(F().SetLength(&work, 5), VME_OK);
    ASSERT_EQ(F().Write(&work, 0, 5, "saved"), VME_OK);
    // Makes "saved" durable while the file still has its working name; the loss must later find
    // that content under the target's name.
    ASSERT_EQ(F().Flush(&work), VME_OK);
    ASSERT_EQ(F().ReplaceFile(&work, &target), VME_OK);
    // Made after the rename, so this change belongs to the target's name and is the one the loss
    // takes back.
    ASSERT_EQ(F().Write(&work, 0, 5, "lost!"), VME_OK);
    F().Close(&work);

    // A tracked file deleted before the loss is not brought back.
    VMFileSpec gone = Spec("gone");
    ASSERT_EQ(F().Create(&gone), VME_OK);
    ASSERT_EQ(F().SetLength(&gone, 1), VME_OK);
    F().CloseDelete(&gone);

    // A file met at its first write, opened before tracking began.
    VMFaultTrack(0);
    Put(P("late"), "late");
    VMFileSpec late = Spec("late");
    ASSERT_EQ(F().Open(&late, 1), VME_OK);
    VMFaultTrack(1);
    // The old content has to be recorded before this write lands, or there would be nothing to go
    // back to.
    ASSERT_EQ(F().Write(&late, 0, 4, "LATE"), VME_OK);
    F().Close(&late);

    // One pending write each on pre, target and late; the deleted file's length change no longer
    // counts.
    EXPECT_EQ(VMFaultPendingChanges(), 3u);
    ASSERT_EQ(VMFaultPowerLoss(VML_KEEP_NONE, 0), VME_OK);
    EXPECT_EQ(Get(P("pre")), "XYZ");
    EXPECT_EQ(Get(P("target")), "saved");
    EXPECT_EQ(access(P("gone").c_str(), F_OK), -1);
    EXPECT_EQ(Get(P("late")), "late");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted first. The list also
    // shows that no file came back under the working name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"late", "pre", "target"}));
}

}  // namespace
