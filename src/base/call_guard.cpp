// call_guard.cpp - the guards of operations whose callbacks run (see call_guard.h).
#include "base/call_guard.h"

namespace {

// Counts a refusal in every guard of the session: each operation on the stack learns that its
// callback tried something it may not.
void Refused(FSSession* s) {
    for (FSCallGuard* g = s->callGuards; g; g = g->outer) ++g->refused;
}

}  // namespace

void FSGuardEnter(FSSession* s, FSCallGuard* g) {
    g->refused = 0;
    g->outer = s->callGuards;
    s->callGuards = g;
    ++s->callbackDepth;
}

void FSGuardLeave(FSSession* s, FSCallGuard* g) {
    s->callGuards = g->outer;
    g->outer = nullptr;
    --s->callbackDepth;
}

bool FSRefuseInCallback(FSSession* s) {
    if (s->callbackDepth == 0) return false;
    Refused(s);
    return true;
}

bool FSRefuseLockInCallback(const FSLock* l) {
    FSSession* s = l->session;
    if (!s || !s->callGuards) return false;
    for (const FSCallGuard* g = s->callGuards; g; g = g->outer) {
        for (const FSLock* mine : g->locks) {
            if (mine == l) {
                Refused(s);
                return true;
            }
        }
    }
    return false;
}

bool FSRefuseTableInCallback(const FSLock* l) {
    FSSession* s = l->session;
    if (!s || !s->callGuards) return false;
    for (const FSCallGuard* g = s->callGuards; g; g = g->outer) {
        for (uint8_t i = 0; i < g->tableCount; ++i) {
            if (g->tids[i] == l->tid) {
                Refused(s);
                return true;
            }
        }
    }
    return false;
}
