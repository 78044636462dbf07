// random_stream_test.cpp - random writes, size changes and reads of two table streams, with
// commits, saves, closes and opens of the file, checked against byte vectors, under a memory
// budget small enough that pages are written out and read back all the time.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "stream/stream_fixture.h"
#include "support/test_files.h"

namespace {

using vt::Bytes;

class RandomStreams {
  public:
    explicit RandomStreams(uint32_t seed) : rng_(seed) {
        params_ = vt::Params(0x5354, 0x0100);
        params_.classCount = 1;
        params_.classes = &cls_;
        params_.memBudget = 16384;
        params_.workSpec = vt::Spec(dir_.File("work"));
        EXPECT_EQ(FSCreate(&params_, &s_), FSE_OK);
        EXPECT_EQ(FSInstallSFM(&type_), FSE_OK);
        uint16_t root = FS_NO_TID;
        EXPECT_EQ(FSMakeTable(s_, 4, &root), FSE_OK);  // the root table; the streams come after
        for (int i = 0; i < 2; ++i) {
            stream_[i] = NewStream(FS_NO_TID);
            EXPECT_EQ(VMStreamCreate(stream_[i]), FSE_OK);
            tid_[i] = FSStreamFields(stream_[i])->tid;
        }
        Store(1);  // a saved state from the start, so that every open mode has one
    }
    ~RandomStreams() {
        for (VMStream* st : stream_) VMStreamFree(st);
        FSUninstallSFM();
        if (!s_) return;
        const VMFileSpec spec = FileOf();
        FSFileClose(s_, 1);
        std::remove(spec.path);
    }

    void Step() {
        const uint32_t kind = Below(100);
        const int i = static_cast<int>(Below(2));
        Bytes& m = working_[i];
        VMStream* st = stream_[i];
        const auto size = static_cast<uint32_t>(m.size());
        if (kind < 40) {
            // Mostly short writes near the end, now and then one that takes several pieces.
            const uint32_t len = Below(10) == 0 ? 70000 + Below(70000) : Below(3000);
            const uint32_t pos = size > 300000 ? Below(size) : Below(size + 500);
            const Bytes src = vt::Pattern(len, next_++);
            ASSERT_EQ(VMStreamWrite(st, pos, len, src.data()), VME_OK);
            if (pos + len > m.size()) m.resize(pos + len, 0);
            std::copy(src.begin(), src.end(), m.begin() + pos);
            EXPECT_EQ(VMStreamPosition(st), pos + len);
        } else if (kind < 55) {
            const uint32_t to = Below(size / 2 * 3 + 200);
            ASSERT_EQ(VMStreamSetSize(st, to), VME_OK);
            m.resize(to, 0);
            EXPECT_EQ(VMStreamPosition(st), to);
        } else if (kind < 85) {
            const uint32_t pos = Below(size + 1);
            const uint32_t len = Below(size - pos + 1);
            Bytes got(len);
            ASSERT_EQ(VMStreamRead(st, pos, len, got.data()), VME_OK);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), m.begin() + pos)) << pos << "+" << len;
        } else if (kind < 90) {
            ASSERT_EQ(VMStreamReopen(st), VME_OK);
        } else if (kind < 95) {
            Store(Below(3) == 0 ? 1 : 0);
        } else {
            Reopen();
        }
    }

    void Check() {
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(VMStreamSize(stream_[i]), working_[i].size());
            Bytes got(working_[i].size());
            ASSERT_EQ(VMStreamRead(stream_[i], 0, static_cast<uint32_t>(got.size()), got.data()),
                      VME_OK);
            ASSERT_TRUE(got == working_[i]) << "stream " << i;
        }
    }

    uint32_t reopened = 0;

  private:
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

    VMStream* NewStream(uint16_t tid) {
        const uintptr_t args[3] = {reinterpret_cast<uintptr_t>(s_), tid, 4};
        VMStream* st = nullptr;
        EXPECT_EQ(VMStreamNew(type_, args, &st), VME_OK);
        return st;
    }

    VMFileSpec FileOf() {
        VMFileSpec spec = *FSFileSpec(s_);
        spec.fileId = 0;
        spec.flags = 0;
        return spec;
    }

    // Commit (0) or save (1): the streams are closed around it, since a commit needs every
    // table checked in.
    void Store(uint32_t save) {
        for (VMStream* st : stream_) VMStreamClose(st);
        ASSERT_EQ(FSISaveCommit(s_, save, 0), FSE_OK);
        for (int i = 0; i < 2; ++i) {
            committed_[i] = working_[i];
            if (save) saved_[i] = working_[i];
            ASSERT_EQ(VMStreamOpen(stream_[i], 1), VME_OK);
        }
        // A save drops the committed state.
        hasCommitted_ = save == 0;
    }

    // Closes the file keeping its states and opens one of them again, with new streams.
    void Reopen() {
        for (VMStream* st : stream_) VMStreamFree(st);
        const VMFileSpec spec = FileOf();
        FSFileClose(s_, 1);
        const uint32_t mode = hasCommitted_ && Below(2) ? FS_OPEN_COMMITTED : FS_OPEN_SAVED;
        ASSERT_EQ(FSFileOpen(&spec, mode, 0, &params_, &s_, nullptr), FSE_OK);
        for (int i = 0; i < 2; ++i) {
            working_[i] = mode == FS_OPEN_SAVED ? saved_[i] : committed_[i];
            stream_[i] = NewStream(tid_[i]);
            ASSERT_EQ(VMStreamOpen(stream_[i], 1), VME_OK);
        }
        // Opening the saved state drops the committed one.
        if (mode == FS_OPEN_SAVED) hasCommitted_ = false;
        ++reopened;
    }

    vt::TempDir dir_;
    FSClassEntry cls_ = vt::Class(1, 4096);
    FSFileParams params_{};
    FSSession* s_ = nullptr;
    uint16_t type_ = 0;
    VMStream* stream_[2] = {};
    uint16_t tid_[2] = {};
    Bytes working_[2], committed_[2], saved_[2];
    bool hasCommitted_ = false;
    std::mt19937 rng_;
    uint32_t next_ = 1;
};

TEST(RandomStreams, StreamsFollowTheModel) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        RandomStreams r(seed);
        for (uint32_t i = 0; i < 1500; ++i) {
            SCOPED_TRACE(i);
            r.Step();
            if (testing::Test::HasFatalFailure()) return;
            if (i % 10 == 0) r.Check();
            if (testing::Test::HasFatalFailure()) return;
        }
        r.Check();
        EXPECT_GT(r.reopened, 0u);
    }
}

}  // namespace
