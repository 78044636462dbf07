// make_seeds.cpp - writes the fuzzer's seed corpus: small document files made by the library,
// one for each shape a file takes (no table, a flat table, tables under an index with and
// without RIDs, a saved and a committed state, a file that was never saved, a table stream's
// table of one-byte records).
//
//   vediz_fuzz_seeds <folder>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vediz32.h"
#include "zovir32.h"

namespace {

std::string gFolder;
// 8-byte records 16 a page; 12-byte records with RIDs 8 a page; 2-byte records, used by no table
// of the seeds (a damaged reference may claim them).
FSClassEntry gClasses[3] = {
    {0, 5, 8, 8, 16, 4, 1}, {FSC_RIDS, 5, 8, 12, 8, 2, 1}, {0, 5, 8, 2, 0, 0, 1}};

FSFileParams Params() {
    FSFileParams p{};
    p.classCount = 3;
    p.classes = gClasses;
    p.memBudget = 4096;
    VMMakeSpec((gFolder + "/seed-").c_str(), &p.workSpec);
    return p;
}

bool Append(FSSession* s, uint16_t tid, uint32_t n, uint32_t first) {
    FSLock* l = nullptr;
    if (FSCheckOut(s, tid, FS_CHECKOUT_WRITE, &l) != FSE_OK) return false;
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; ++i) {
        void* rec = nullptr;
        ok = FSIAddLock(l, FS_END_POS, 1, 0, &rec) == FSE_OK;
        if (ok) {
            const uint32_t v = first + i;
            std::memcpy(rec, &v, sizeof v);
            FSDirtyRec(l);
            FSUnlock(l);
        }
    }
    FSCheckIn(l);
    return ok;
}

// Makes a file with tables of the given classes and record counts, stores it as asked, closes it
// and gives it its name.
bool Make(const char* name, const std::vector<std::pair<uint8_t, uint32_t>>& tables,
          bool save, bool commitMore) {
    FSFileParams p = Params();
    FSSession* s = nullptr;
    if (FSCreate(&p, &s) != FSE_OK) return false;
    std::vector<uint16_t> tids;
    bool ok = true;
    for (const auto& [cls, n] : tables) {
        uint16_t tid = 0;
        ok = ok && FSMakeTable(s, cls, &tid) == FSE_OK && Append(s, tid, n, 1000 * cls);
        tids.push_back(tid);
    }
    ok = ok && FSISaveCommit(s, save ? FS_SAVE : FS_COMMIT, 0) == FSE_OK;
    if (ok && commitMore && !tids.empty())
        ok = Append(s, tids[0], 5, 7) && FSISaveCommit(s, FS_COMMIT, 0) == FSE_OK;
    const std::string made = FSFileSpec(s)->path;
    FSFileClose(s, FS_CLOSE_KEEP);
    const std::string to = gFolder + "/" + name;
    return ok && std::rename(made.c_str(), to.c_str()) == 0;
}

// A file whose one table of one-byte records holds 300 bytes written through a table stream,
// with a root table before it.
bool MakeStream(const char* name) {
    FSClassEntry bytes = {0, 5, 8, 1, 64, 0, 1};
    FSFileParams p = Params();
    p.classCount = 1;
    p.classes = &bytes;
    FSSession* s = nullptr;
    uint16_t type = 0, root = 0, tid = 0;
    if (FSInstallSFM(&type) != FSE_OK) return false;
    bool ok = FSCreate(&p, &s) == FSE_OK && FSMakeTable(s, 4, &root) == FSE_OK &&
              FSMakeTable(s, 4, &tid) == FSE_OK;
    if (ok) {
        const uintptr_t args[3] = {reinterpret_cast<uintptr_t>(s), tid, 4};
        VMStream* st = nullptr;
        unsigned char data[300];
        for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i * 7);
        ok = VMStreamNew(type, args, &st) == 0 && VMStreamOpen(st, 1) == FSE_OK &&
             VMStreamWrite(st, 0, sizeof data, data) == FSE_OK;
        VMStreamFree(st);
    }
    ok = ok && FSISaveCommit(s, FS_SAVE, 0) == FSE_OK;
    FSUninstallSFM();
    if (!s) return false;
    const std::string made = FSFileSpec(s)->path;
    FSFileClose(s, FS_CLOSE_KEEP);
    const std::string to = gFolder + "/" + name;
    return ok && std::rename(made.c_str(), to.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    gFolder = argv[1];
    const bool ok = Make("no-table.doc", {}, true, false) &&
                    Make("flat.doc", {{4, 10}}, true, false) &&
                    Make("indexed.doc", {{4, 70}, {5, 30}}, true, true) &&
                    Make("committed-only.doc", {{5, 20}}, false, false) && MakeStream("stream.doc");
    if (!ok) std::fprintf(stderr, "a seed could not be made\n");
    return ok ? 0 : 1;
}
