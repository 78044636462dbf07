// record_pool.cpp - session and lock records that are never handed back.
//
// Each record is one fixed-memory block from the platform, taken the first time the pool runs
// short and kept on a free list ever after. Lock ids index the table of every lock record ever
// made, so an id stays bound to one record for the life of the process.
#include "base/record_pool.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/imports.h"

namespace {

std::mutex gMutex;
std::vector<FSSession*> gFreeSessions;
std::vector<FSLock*> gLocks;  // id - 1 -> record
std::vector<uint32_t> gFreeLockIds;

}  // namespace

FSSession* FSPoolNewSession() {
    {
        std::lock_guard<std::mutex> guard(gMutex);
        if (!gFreeSessions.empty()) {
            FSSession* s = gFreeSessions.back();
            gFreeSessions.pop_back();
            return s;  // zero-filled when it was freed
        }
    }
    void* p = FSVM()->Alloc(sizeof(FSSession));
    if (!p) return nullptr;
    std::memset(p, 0, sizeof(FSSession));
    return static_cast<FSSession*>(p);
}

void FSPoolFreeSession(FSSession* s) {
    if (!s) return;
    std::memset(static_cast<void*>(s), 0, sizeof(FSSession));
    std::lock_guard<std::mutex> guard(gMutex);
    gFreeSessions.push_back(s);
}

FSLock* FSPoolNewLock(uint32_t* id) {
    {
        std::lock_guard<std::mutex> guard(gMutex);
        if (!gFreeLockIds.empty()) {
            uint32_t n = gFreeLockIds.back();
            gFreeLockIds.pop_back();
            if (id) *id = n;
            return gLocks[n - 1];
        }
    }
    void* p = FSVM()->Alloc(sizeof(FSLock));
    if (!p) return nullptr;
    std::memset(p, 0, sizeof(FSLock));
    FSLock* l = static_cast<FSLock*>(p);
    std::lock_guard<std::mutex> guard(gMutex);
    try {
        gLocks.push_back(l);
    } catch (const std::bad_alloc&) {
        FSVM()->Free(p);
        return nullptr;
    }
    if (id) *id = static_cast<uint32_t>(gLocks.size());
    return l;
}

void FSPoolFreeLock(FSLock* l) {
    if (!l) return;
    uint32_t n = FSLockId(l);
    std::memset(static_cast<void*>(l), 0, sizeof(FSLock));
    if (n == 0) return;  // not a pool record: nothing to keep
    std::lock_guard<std::mutex> guard(gMutex);
    gFreeLockIds.push_back(n);
}

FSLock* FSLockById(uint32_t id) {
    std::lock_guard<std::mutex> guard(gMutex);
    if (id == 0 || id > gLocks.size()) return nullptr;
    return gLocks[id - 1];
}

uint32_t FSLockId(const FSLock* l) {
    if (!l) return 0;
    std::lock_guard<std::mutex> guard(gMutex);
    for (size_t i = 0; i < gLocks.size(); ++i)
        if (gLocks[i] == l) return static_cast<uint32_t>(i + 1);
    return 0;
}
