/* A program outside the source tree, built against an installed VEDIZ32: it makes a document,
 * stores a record, saves, opens the file again and reads the record back, and reads a status
 * text from the installed text library. Argument: a scratch folder. */
#include <stdio.h>
#include <string.h>

#include "vediz32.h"

/* Stores one 8-byte value in a new document, then closes and reopens it so that the value read
   back comes through a second session. Each library call needs the one before it, so the first
   failing status goes to fail, whose 1 becomes the exit code. A missing argument or unusable path
   gives 2 instead. */
static int fail(const char* what, FSStatus st) {
    char text[128];
    FSErrorStr(st, text, sizeof text);
    fprintf(stderr, "consumer: %s failed: 0x%04X %s\n", what, st, text);
    return 1;
}

int main(int argc, char** argv) {
    /* The fourth number is the record size: 8 bytes, to fit the uint64_t stored below. */
    FSClassEntry cls = {0, 5, 8, 8, 0, 0, 1};
    FSFileParams params;
    FSSession* s = NULL;
    FSLock* lock = NULL;
    VMFileSpec file;
    char prefix[VM_PATH_BYTES];
    char text[128];
    uint16_t tid = FS_NO_TABLE, root = FS_NO_TABLE;
    uint64_t value = 0x1122334455667788u, back = 0;
    FSStatus st;

    if (argc < 2) return 2;
    memset(&params, 0, sizeof params);
    params.fileType = 0x4355;
    params.appVersion = 0x0100;
    params.classCount = 1;
    params.classes = &cls;
    snprintf(prefix, sizeof prefix, "%s/consumer-", argv[1]);
    if (VMMakeSpec(prefix, &params.workSpec) != 0) return 2;

    if ((st = FSCreate(&params, &s)) != FSE_OK) return fail("create", st);
    if ((st = FSMakeTable(s, FS_FIRST_CLASS, &tid)) != FSE_OK) return fail("make table", st);
    if ((st = FSCheckOut(s, tid, FS_CHECKOUT_WRITE, &lock)) != FSE_OK) return fail("check-out", st);
    if ((st = FSIAddPtr(lock, FS_END_POS, 1, 0, &value)) != FSE_OK) return fail("add", st);
    FSCheckIn(lock);
    if ((st = FSISaveCommit(s, FS_SAVE, 0)) != FSE_OK) return fail("save", st);
    /* Copied while the session is open, since the path is needed after the close to reopen and
       then remove the file. */
    file = *FSFileSpec(s);
    file.fileId = 0;
    file.flags = 0;
    FSFileClose(s, FS_CLOSE_KEEP);

    if ((st = FSFileOpen(&file, FS_OPEN_NORMAL, FS_IN_PLACE, &params, &s, &root)) != FSE_OK)
        return fail("open", st);
    /* Goes through the root table the open reported, not the earlier tid, so the file itself must
       lead to the record. */
    if ((st = FSCheckOut(s, root, FS_CHECKOUT_READ, &lock)) != FSE_OK) return fail("check-out", st);
    if ((st = FSFillPtr(lock, 0, 1, &back)) != FSE_OK) return fail("read", st);
    FSCheckIn(lock);
    FSFileClose(s, FS_CLOSE_KEEP);
    /* Removed before the comparison, so a wrong value still leaves no file behind. */
    remove(file.path);
    if (back != value) {
        fprintf(stderr, "consumer: the record came back changed\n");
        return 1;
    }
    if (FSErrorStr(FSE_NOTDOC, text, sizeof text) != 1) {
        fprintf(stderr, "consumer: no status text: is DADUZA32.ZOZ installed beside the library?\n");
        return 1;
    }
    printf("consumer %s: ok (library %s, revision 0x%08X)\n", CONSUMER_KIND, VEDIZ32_VERSION_STRING,
           FSRevision());
    return 0;
}
