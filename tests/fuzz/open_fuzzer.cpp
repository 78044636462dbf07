// open_fuzzer.cpp - one document file of arbitrary bytes, opened, walked, changed and committed.
//
// Built two ways: with libFuzzer (clang, VEDIZ_FUZZ=ON) as the fuzzing target, and as a plain
// program that runs the same body once for every file named on its command line, so that the
// seed corpus and the regression files are replayed by ctest in every build, the sanitizer build
// included. The body uses the public interface only, as a caller would. Any status is accepted;
// only a crash, a sanitizer report or a hang counts as a failure.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vediz32.h"
#include "zovir32.h"

namespace {

// A folder of this process's own for the file being tried.
const std::string& Folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/vediz-fuzz-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        return std::string(pattern);
    }();
    return folder;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// The stream-type id of the table streams, installed once for the process.
uint16_t StreamType() {
    static const uint16_t type = [] {
        uint16_t t = 0;
        if (FSInstallSFM(&t) != FSE_OK) std::abort();
        return t;
    }();
    return type;
}

// The table as a table stream (refused unless its records are one byte): read whole, written
// across its end, cut, reopened and read again.
void StreamAndChange(FSSession* s, uint16_t tid) {
    uint8_t cls = 0;
    if (FSTableClass(s, tid, &cls) != FSE_OK) return;
    const uintptr_t args[3] = {reinterpret_cast<uintptr_t>(s), tid, cls};
    VMStream* st = nullptr;
    if (VMStreamNew(StreamType(), args, &st) != 0) return;
    if (VMStreamOpen(st, 1) == FSE_OK) {
        const uint32_t size = VMStreamSize(st);
        std::string bytes(size < 100000 ? size : 100000, '\0');
        (void)VMStreamRead(st, 0, static_cast<uint32_t>(bytes.size()), bytes.data());
        const char more[100] = {1, 2, 3};
        (void)VMStreamWrite(st, size > 50 ? size - 50 : 0, sizeof more, more);
        (void)VMStreamSetSize(st, size / 2);
        (void)VMStreamReopen(st);
        (void)VMStreamRead(st, 0, 10, bytes.data());
    }
    VMStreamFree(st);
}

// A selection function that, at one of its calls, does what a careless caller might: checks the
// source or the destination in, closes the session, or saves it as another file. The library
// refuses all of it while the list operation runs.
struct Careless {
    static inline FSSession* session = nullptr;
    static inline FSLock* src = nullptr;
    static inline FSLock* dst = nullptr;
    static inline uint32_t calls = 0;
    static inline uint32_t at = 0;    // the call that misbehaves
    static inline uint32_t what = 0;  // and how
    static uint32_t Select(void* record) {
        if (++calls == at) {
            switch (what % 4) {
            case 0: FSCheckIn(src); break;
            case 1: FSCheckIn(dst); break;
            case 2: FSFileClose(session, FS_CLOSE_KEEP); break;
            default: {
                VMFileSpec spec;
                if (VMMakeSpec((Folder() + "/saved-as").c_str(), &spec) == 0)
                    (void)FSSaveAs(session, &spec);
                std::remove((Folder() + "/saved-as").c_str());
            }
            }
        }
        return *static_cast<const uint8_t*>(record) & 1;
    }
    // The list operations on l, within its table and into other, with the careless selection
    // function misbehaving at a call chosen by seed.
    static void Run(FSSession* s, FSLock* l, FSLock* other, uint32_t seed) {
        session = s;
        FSLock* const locks[2] = {l, other ? other : l};
        for (int op = 0; op < 3; ++op) {
            src = locks[op % 2];
            dst = locks[(op + 1) % 2];
            calls = 0;
            at = 1 + (seed >> (op * 5)) % 24;
            what = seed >> (op * 3 + 16);
            if (op == 0) (void)FSDelList(src, Select, 0);
            if (op == 1) (void)FSCopyList(src, Select, dst, FS_LAST_RIX, 0);
            if (op == 2) (void)FSMoveList(src, Select, dst, 1, 0);
        }
    }
};

// Every record of every table read forwards and backwards, then each table changed: records
// added at the end and in the middle, some deleted, some copied within the table, list
// operations with a careless selection function; and each table used as a table stream.
void WalkAndChange(FSSession* s, uint32_t seed) {
    const uint16_t slots = FSTableCount(s);
    for (uint16_t tid = 0; tid < slots && tid < 64; ++tid) {
        FSLock* l = nullptr;
        if (FSCheckOut(s, tid, FS_CHECKOUT_READ, &l) != FSE_OK) continue;
        uint32_t seen = 0;
        for (void* r = FSIxLockQuiet(l, 0); r && seen <= FSTableSize(l); r = FSLockNext(l)) ++seen;
        for (void* r = FSIxLockQuiet(l, FS_LAST_RIX); r && seen > 0; r = FSLockPrev(l)) --seen;
        FSUnlock(l);
        RIX2RID(l, FSTableSize(l) / 2);
        RID2RIX(l, 1);
        FSCheckIn(l);

        if (FSCheckOut(s, tid, FS_CHECKOUT_WRITE, &l) != FSE_OK) continue;
        (void)FSIAddLock(l, FS_END_POS, 3, 0, nullptr);
        (void)FSIAddLock(l, static_cast<int32_t>(FSTableSize(l) / 2), 20, 0, nullptr);
        (void)FSIRecOps(l, FS_OP_DELETE, 0, 1, nullptr, 0);
        (void)FSIRecOps(l, FS_OP_COPY, 0, FSTableSize(l) / 3, l, 1);
        (void)FSIRecOps(l, FS_OP_DELETE, 1, FSTableSize(l) * 3 / 4, nullptr, 0);
        FSLock* other = nullptr;
        if (tid > 0) (void)FSCheckOut(s, static_cast<uint16_t>(tid - 1), FS_CHECKOUT_WRITE, &other);
        Careless::Run(s, l, other, seed + tid);
        FSCheckIn(other);
        FSCheckIn(l);
        StreamAndChange(s, tid);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = Folder() + "/doc";
    if (!WriteFile(path, data, size)) return 0;
    VMFileSpec spec;
    VMFileSpec work;
    if (VMMakeSpec(path.c_str(), &spec) != 0 || VMMakeSpec((Folder() + "/w").c_str(), &work) != 0)
        return 0;

    FSFileParams params{};
    params.memBudget = 8192;  // small: pages are purged and read back
    params.workSpec = work;
    FSSession* s = nullptr;
    FSStatus st = FSFileOpen(&spec, FS_OPEN_SAVED, FS_IN_PLACE, &params, &s, nullptr);
    if (st != FSE_OK) st = FSFileOpen(&spec, FS_OPEN_COMMITTED, FS_IN_PLACE, &params, &s, nullptr);
    if (st == FSE_OK) {
        uint32_t seed = static_cast<uint32_t>(size);
        for (size_t i = 0; i < size; i += 97) seed = seed * 31 + data[i];
        WalkAndChange(s, seed);
        (void)FSISaveCommit(s, FS_COMMIT, 0);
        WalkAndChange(s, seed * 7);
        (void)FSISaveCommit(s, FS_SAVE, 0);
        FSFileClose(s, FS_CLOSE_KEEP);
    }
    std::remove(path.c_str());
    return 0;
}

#ifndef VEDIZ_LIBFUZZER
// The replayer: runs the body on each file named.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        FILE* f = std::fopen(argv[i], "rb");
        if (!f) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        std::string bytes;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    rmdir(Folder().c_str());
    return 0;
}
#endif
