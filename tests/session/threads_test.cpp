// Sessions are independent: several threads each work on a session of their own at once, and
// every one of them ends with exactly its own records. The stream registration and the stream
// objects are shared by all of them.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"
#include "vediz32.h"

namespace {

// A file name of thread t: head, the number, tail. Built by appending, since GCC 12 at -O3
// reports a false overlap (-Wrestrict) in a chain of + on strings.
std::string Named(const char* head, int t, const char* tail) {
    std::string name = head;
    name += std::to_string(t);
    name += tail;
    return name;
}

TEST(Threads, SessionsOfTheirOwnAtOnce) {
    vt::TempDir dir;
    constexpr int kThreads = 4;
    constexpr uint32_t kRecords = 3000;
    std::vector<int> failures(kThreads, 0);
    auto work = [&](int t) {
        FSClassEntry cls = {0, 5, 8, 8, 64, 16, 1};
        FSFileParams p = vt::Params(0x4142, 0x0100);
        p.classCount = 1;
        p.classes = &cls;
        p.memBudget = 16384;  // small: pages are purged and read back all the time
        p.workSpec = vt::Spec(dir.File(Named("t", t, "-")));
        FSSession* s = nullptr;
        uint16_t tid = 0;
        FSLock* l = nullptr;
        if (FSCreate(&p, &s) != FSE_OK || FSMakeTable(s, 4, &tid) != FSE_OK ||
            FSCheckOut(s, tid, 1, &l) != FSE_OK) {
            ++failures[t];
            return;
        }
        for (uint32_t i = 0; i < kRecords; ++i) {
            const uint64_t v = (uint64_t{static_cast<uint32_t>(t)} << 32) | i;
            // Half at the end, half at the front, so pages split and move.
            if (FSIAddPtr(l, i % 2 ? FS_END_POS : 0, 1, 0, &v) != FSE_OK) ++failures[t];
        }
        FSCheckIn(l);
        if (FSISaveCommit(s, 1, 0) != FSE_OK) ++failures[t];
        VMFileSpec spec = *FSFileSpec(s);
        spec.fileId = 0;
        FSFileClose(s, 1);
        if (FSFileOpen(&spec, 1, 0, &p, &s, nullptr) != FSE_OK ||
            FSCheckOut(s, tid, 0, &l) != FSE_OK) {
            ++failures[t];
            return;
        }
        std::vector<uint64_t> got(FSTableSize(l));
        if (got.size() != kRecords || FSFillPtr(l, 0, kRecords, got.data()) != FSE_OK) {
            ++failures[t];
        } else {
            for (uint32_t i = 0; i < kRecords; ++i) {
                // Odd i went to the end in order; even i to the front, newest first.
                const uint32_t want = i < kRecords / 2 ? kRecords - 2 - 2 * i : 2 * (i - kRecords / 2) + 1;
                if (got[i] != ((uint64_t{static_cast<uint32_t>(t)} << 32) | want)) ++failures[t];
            }
        }
        FSCheckIn(l);
        FSFileClose(s, 0);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(Threads, StreamsAndTheirRegistrationAtOnce) {
    vt::TempDir dir;
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<int> failures(kThreads, 0);
    auto work = [&](int t) {
        FSClassEntry bytes = {0, 5, 8, 1, 256, 0, 1};
        FSFileParams p = vt::Params(0x4142, 0x0100);
        p.classCount = 1;
        p.classes = &bytes;
        p.workSpec = vt::Spec(dir.File(Named("s", t, "-")));
        FSSession* s = nullptr;
        uint16_t root = 0;
        if (FSCreate(&p, &s) != FSE_OK || FSMakeTable(s, 4, &root) != FSE_OK) {
            ++failures[t];
            return;
        }
        std::vector<uint8_t> data(1000), back(1000);
        for (int i = 0; i < kRounds; ++i) {
            // While this thread holds a use, the stream type stays registered.
            uint16_t type = 0;
            if (FSInstallSFM(&type) != FSE_OK) {
                ++failures[t];
                continue;
            }
            for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(t + i + k);
            const uintptr_t args[3] = {reinterpret_cast<uintptr_t>(s), 0, 4};
            VMStream* st = nullptr;
            if (VMStreamNew(type, args, &st) != VME_OK || VMStreamCreate(st) != FSE_OK ||
                VMStreamWrite(st, 0, 1000, data.data()) != FSE_OK ||
                VMStreamRead(st, 0, 1000, back.data()) != FSE_OK || back != data) {
                ++failures[t];
            }
            VMStreamClose(st);
            if (VMStreamDelete(st) != FSE_OK) ++failures[t];
            VMStreamFree(st);
            FSUninstallSFM();
        }
        FSFileClose(s, 0);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

    // Every use was given back: the registration is gone.
    uint16_t type = 0;
    ASSERT_EQ(FSInstallSFM(&type), FSE_OK);
    FSUninstallSFM();
    VMStream* st = nullptr;
    const uintptr_t args[3] = {0, 0, 0};
    EXPECT_EQ(VMStreamNew(type, args, &st), VME_BADHANDLE);
}

FSFileParams OneClass(const FSClassEntry* cls, const vt::TempDir& dir, const std::string& prefix) {
    FSFileParams p = vt::Params(0x4142, 0x0100);
    p.classCount = 1;
    p.classes = cls;
    p.workSpec = vt::Spec(dir.File(prefix));
    return p;
}

// A saved, properly closed document whose table 0 holds the records 0 .. n-1.
VMFileSpec Document(FSFileParams p, uint32_t n) {
    FSSession* s = nullptr;
    uint16_t tid = 0;
    FSLock* l = nullptr;
    EXPECT_EQ(FSCreate(&p, &s), FSE_OK);
    EXPECT_EQ(FSMakeTable(s, 4, &tid), FSE_OK);
    EXPECT_EQ(FSCheckOut(s, tid, 1, &l), FSE_OK);
    for (uint64_t v = 0; v < n; ++v) EXPECT_EQ(FSIAddPtr(l, FS_END_POS, 1, 0, &v), FSE_OK);
    FSCheckIn(l);
    EXPECT_EQ(FSISaveCommit(s, 1, 0), FSE_OK);
    VMFileSpec spec = *FSFileSpec(s);
    spec.fileId = 0;
    spec.flags = 0;
    FSFileClose(s, 1);
    return spec;
}

// Of several sessions that open one document in place at once, exactly one gets it.
TEST(Threads, OneWriterOfManyAtOnce) {
    vt::TempDir dir;
    FSClassEntry cls = {0, 5, 8, 8, 64, 16, 1};
    const FSFileParams p = OneClass(&cls, dir, "w");
    const VMFileSpec spec = Document(p, 10);
    constexpr int kThreads = 6;
    std::barrier tried(kThreads);
    std::vector<FSStatus> got(kThreads, 0xFFFF);
    auto work = [&](int t) {
        FSFileParams mine = p;
        FSSession* s = nullptr;
        got[t] = FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &mine, &s, nullptr);
        tried.arrive_and_wait();  // the winner holds the file until everybody has tried
        if (got[t] == FSE_OK) FSFileClose(s, 1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
    int winners = 0;
    for (FSStatus st : got) {
        if (st == FSE_OK) ++winners;
        else EXPECT_EQ(st, VME_INUSE);
    }
    EXPECT_EQ(winners, 1);
}

// Working copies made while a writer commits and saves are each the last save as it stood:
// every open succeeds and finds the records 0 .. n-1 of some save.
TEST(Threads, WorkingCopiesWhileAWriterSaves) {
    vt::TempDir dir;
    FSClassEntry cls = {0, 5, 8, 8, 16, 0, 1};
    FSFileParams p = OneClass(&cls, dir, "w");
    constexpr uint64_t kFirst = 3000;  // a file big enough that copying it takes a while
    const VMFileSpec spec = Document(p, kFirst);
    constexpr int kReaders = 3;
    constexpr uint64_t kRounds = 150;
    std::atomic<bool> done{false};
    std::atomic<int> writerFailures{0};
    std::thread writer([&] {
        FSFileParams mine = p;
        FSSession* s = nullptr;
        if (FSFileOpen(&spec, FS_OPEN_NORMAL, 0, &mine, &s, nullptr) != FSE_OK) {
            ++writerFailures;
            done = true;
            return;
        }
        for (uint64_t v = kFirst; v < kFirst + kRounds; ++v) {
            FSLock* l = nullptr;
            if (FSCheckOut(s, 0, 1, &l) != FSE_OK || FSIAddPtr(l, FS_END_POS, 1, 0, &v) != FSE_OK)
                ++writerFailures;
            FSCheckIn(l);
            // Commits between the saves move the committed state and rewrite the directory.
            if (FSISaveCommit(s, v % 3 == 0 ? 0 : 1, 0) != FSE_OK) ++writerFailures;
        }
        FSFileClose(s, 1);
        done = true;
    });
    std::vector<int> failures(kReaders, 0);
    std::vector<int> opens(kReaders, 0);
    auto read = [&](int t) {
        FSFileParams mine = p;
        mine.workSpec = vt::Spec(dir.File(Named("copy", t, "-")));
        uint64_t last = 0;
        while (!done || opens[t] == 0) {
            FSSession* s = nullptr;
            FSLock* l = nullptr;
            ++opens[t];
            if (FSFileOpen(&spec, FS_OPEN_SAVED, 1, &mine, &s, nullptr) != FSE_OK) {
                ++failures[t];
                continue;
            }
            if (FSCheckOut(s, 0, 0, &l) != FSE_OK) {
                ++failures[t];
            } else {
                std::vector<uint64_t> got(FSTableSize(l));
                if (got.empty() || FSFillPtr(l, 0, static_cast<uint32_t>(got.size()),
                                             got.data()) != FSE_OK)
                    ++failures[t];
                for (size_t i = 0; i < got.size(); ++i)
                    if (got[i] != i) ++failures[t];
                if (!got.empty() && got.size() < last) ++failures[t];  // saves only grow
                last = got.size();
                FSCheckIn(l);
            }
            FSFileClose(s, 0);
        }
    };
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) readers.emplace_back(read, t);
    writer.join();
    for (auto& th : readers) th.join();
    EXPECT_EQ(writerFailures, 0);
    for (int t = 0; t < kReaders; ++t) EXPECT_EQ(failures[t], 0) << "reader " << t << " of "
                                                                   << opens[t] << " opens";
}

}  // namespace

namespace {

// Two sessions save-as at the same time, each with a callback of its own: to a new file, then
// onto that file again; each named file then holds exactly its session's records.
TEST(Threads, SaveAsOnTwoThreadsAtOnce) {
    vt::TempDir dir;
    constexpr int kThreads = 2;
    constexpr uint32_t kRecords = 4000;
    std::vector<int> failures(kThreads, 0);
    std::vector<uint32_t> reports(kThreads, 0);
    auto progress = [](const void* a, const void* b) -> FSStatus {
        if (a) return 0;
        const auto* r = static_cast<const FSProgressReport*>(b);
        ++*reinterpret_cast<uint32_t*>(r->context);
        return 0;
    };
    auto work = [&](int t) {
        FSClassEntry cls = {0, 5, 8, 64, 960, 100, 1};
        FSFileParams p = vt::Params(0x4142, 0x0100);
        p.classCount = 1;
        p.classes = &cls;
        p.memBudget = 65536;
        p.workSpec = vt::Spec(dir.File(Named("t", t, "-")));
        FSSession* s = nullptr;
        uint16_t tid = 0;
        FSLock* l = nullptr;
        if (FSCreate(&p, &s) != FSE_OK || FSMakeTable(s, 4, &tid) != FSE_OK ||
            FSCheckOut(s, tid, 1, &l) != FSE_OK) {
            ++failures[t];
            return;
        }
        std::vector<uint64_t> rec(8);
        for (uint32_t i = 0; i < kRecords; ++i) {
            rec[0] = (uint64_t{static_cast<uint32_t>(t)} << 32) | i;
            if (FSIAddPtr(l, FS_END_POS, 1, 0, rec.data()) != FSE_OK) ++failures[t];
        }
        const VMFileSpec named = vt::Spec(dir.File(Named("named", t, "")));
        const uintptr_t context = reinterpret_cast<uintptr_t>(&reports[t]);
        if (FSSaveAsExt(progress, context, s, &named) != FSE_OK) ++failures[t];
        if (FSSaveAsExt(progress, context, s, &named) != FSE_OK) ++failures[t];
        FSFileClose(s, 1);
        if (FSFileOpen(&named, 1, 0, &p, &s, nullptr) != FSE_OK ||
            FSCheckOut(s, tid, 0, &l) != FSE_OK) {
            ++failures[t];
            return;
        }
        if (FSTableSize(l) != kRecords) ++failures[t];
        for (uint32_t i = 0; i < FSTableSize(l); ++i) {
            if (FSFillPtr(l, i, 1, rec.data()) != FSE_OK ||
                rec[0] != ((uint64_t{static_cast<uint32_t>(t)} << 32) | i))
                ++failures[t];
        }
        FSCheckIn(l);
        FSFileClose(s, 1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        EXPECT_GE(reports[t], 4u) << "start and end of both save-as";
    }
}

}  // namespace
