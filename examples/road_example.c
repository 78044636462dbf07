/* road_example: the life of a small document. Creates a document in a scratch folder, makes a
 * table of customer records, appends to it, commits, saves, gives the document its name with
 * FSSaveAs, closes, opens the named file again and prints what it finds. */
#include <stdio.h>
#include <string.h>

#include "vediz32.h"

typedef struct Customer {
    char name[24];
    uint32_t visits;
    uint32_t rid; /* the class carries record ids: the library stamps the last 4 bytes */
} Customer;

static int check(FSStatus st, const char* what) {
    char text[160];
    if (st == FSE_OK) return 0;
    FSErrorStr(st, text, sizeof text);
    fprintf(stderr, "%s failed: 0x%04X %s\n", what, st, text);
    return 1;
}

static int add(FSSession* s, uint16_t tid, const char* name, uint32_t visits) {
    FSLock* lock = NULL;
    void* rec = NULL;
    if (check(FSCheckOut(s, tid, 1, &lock), "check-out")) return 1;
    if (check(FSIAddLock(lock, FS_END_POS, 1, 0, &rec), "append")) return 1;
    Customer* c = (Customer*)rec;
    strncpy(c->name, name, sizeof c->name - 1);
    c->visits = visits;
    FSDirtyRec(lock);
    FSUnlock(lock);
    FSCheckIn(lock);
    return 0;
}

int main(int argc, char** argv) {
    const char* folder = argc > 1 ? argv[1] : ".";
    FSClassEntry customers = {FSC_RIDS, 5, 8, sizeof(Customer), 64, 8, 1};
    FSFileParams params;
    FSSession* s = NULL;
    uint16_t tid = 0xFFFF, root = 0xFFFF;
    char prefix[VM_PATH_BYTES];
    VMFileSpec file;

    memset(&params, 0, sizeof params);
    params.fileType = 0x4355;
    params.appVersion = 0x0100;
    params.classCount = 1;
    params.classes = &customers;
    params.memBudget = 1 << 20;
    snprintf(prefix, sizeof prefix, "%s/customers-", folder);
    if (VMMakeSpec(prefix, &params.workSpec) != 0) return 1;

    printf("VEDIZ32 revision 0x%08X\n", FSRevision());
    if (check(FSCreate(&params, &s), "create")) return 1;
    if (check(FSMakeTable(s, FS_FIRST_CLASS, &tid), "make table")) return 1;
    if (add(s, tid, "Ada", 3) || add(s, tid, "Grace", 7)) return 1;
    if (check(FSISaveCommit(s, 0, 0), "commit")) return 1;
    printf("committed: %u, saved: %u\n", FSCommitted(s) != 0, FSSaved(s) != 0);
    if (add(s, tid, "Edsger", 1)) return 1;
    if (check(FSISaveCommit(s, 1, 0), "save")) return 1;
    printf("saved: %u, committed after the save: %u\n", FSSaved(s) != 0, FSCommitted(s) != 0);
    /* The new document lives in a working file until it is given a name. */
    snprintf(prefix, sizeof prefix, "%s/customers.vdz", folder);
    if (VMMakeSpec(prefix, &file) != 0) return 1;
    if (check(FSSaveAs(s, &file), "save-as")) return 1;
    printf("document: %s (saved: %u)\n", VMSpecPath(FSFileSpec(s)), FSSaved(s) != 0);
    FSFileClose(s, 1);

    if (check(FSFileOpen(&file, FS_OPEN_NORMAL, 0, &params, &s, &root), "open")) return 1;
    FSLock* lock = NULL;
    if (check(FSCheckOut(s, root, 0, &lock), "check-out")) return 1;
    printf("table %u holds %u records:\n", root, FSTableSize(lock));
    for (Customer* c = (Customer*)FSIxLockQuiet(lock, 0); c; c = (Customer*)FSLockNext(lock))
        printf("  rid %u  %-10s visits %u\n", c->rid, c->name, c->visits);
    FSCheckIn(lock);
    FSFileClose(s, 1);
    return 0;
}
