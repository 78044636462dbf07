/* The quick start of the README: a document with one table of doubles, one record stored,
 * read back and saved. Argument: the folder for the file (default /tmp). */
#include <stdio.h>
#include "vediz32.h"

int main(int argc, char** argv) {
    FSClassEntry cls = {0, 5, 8, sizeof(double), 0, 0, 1}; /* class 4: records of one double */
    FSFileParams p = {0};
    FSSession* s; FSLock* t; uint16_t tid; double x = 2.5, y = 0;
    char prefix[VM_PATH_BYTES];
    snprintf(prefix, sizeof prefix, "%s/quick-", argc > 1 ? argv[1] : "/tmp");
    p.classCount = 1; p.classes = &cls;
    if (VMMakeSpec(prefix, &p.workSpec)) return 1;   /* a new file <folder>/quick-XXXXXX */
    if (FSCreate(&p, &s) || FSMakeTable(s, FS_FIRST_CLASS, &tid)) return 1;
    if (FSCheckOut(s, tid, FS_CHECKOUT_WRITE, &t)) return 1;
    if (FSIAddPtr(t, FS_END_POS, 1, 0, &x) || FSFillPtr(t, 0, 1, &y)) return 1;
    FSCheckIn(t);
    if (FSISaveCommit(s, FS_SAVE, 0)) return 1;
    printf("%s holds %g\n", FSFileSpec(s)->path, y);
    FSFileClose(s, FS_CLOSE_KEEP);
    return 0;
}
