/* The public interface used from C, through the shipped shared libraries only. */
#define _DEFAULT_SOURCE 1
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vediz32.h"

/* Runs a few library calls from main and counts what goes wrong. CHECK prints a failed condition
   and carries on, so one run can show several failures, while a folder or file that can't be made
   ends the run at once. The exit code is 1 if anything was counted. */
static int failures = 0;
#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                              \
        }                                                            \
    } while (0)

int main(void) {
    char text[128];
    char dir[] = "/tmp/vediz-capi-XXXXXX";
    char path[256];
    unsigned char header[154];
    FILE* f;
    VMFileSpec spec;
    FSFileParams params;
    /* 9 is neither 0 nor 1, so a result that FSFileInfo leaves unwritten fails the checks below. */
    uint32_t foreign = 9, outdated = 9, writable = 9;
    uint16_t app = 0;

    CHECK(FSRevision() == 0x0209FFFFu);
    CHECK(FSErrorStr(FSE_NOTDOC, text, sizeof text) == 1 && text[0] != 0);
    CHECK(FSDirty(NULL) == 0);
    CHECK(sizeof(VMFileSpec) == 292 && sizeof(FSClassEntry) == 14);

    if (!mkdtemp(dir)) return 1;
    snprintf(path, sizeof path, "%s/doc", dir);
    memset(header, 0, sizeof header);
    header[6] = 0xFF; header[7] = 0x99;   /* signature */
    header[10] = 0x09; header[11] = 0x02; /* format version */
    /* Fields hold their low byte first: 0x42, 0x41 reads as 0x4142 and 0x00, 0x02 as 0x0200,
       matching fileType and appVersion below. */
    header[108] = 0x42; header[109] = 0x41;
    header[110] = 0x00; header[111] = 0x02;
    f = fopen(path, "wb");
    if (!f) return 1;
    fwrite(header, 1, sizeof header, f);
    fclose(f);

    memset(&params, 0, sizeof params);
    params.fileType = 0x4142;
    params.appVersion = 0x0200;
    CHECK(VMMakeSpec(path, &spec) == 0);
    CHECK(FSFileInfo(&spec, &params, &foreign, &outdated, &writable, &app) == FSE_OK);
    CHECK(foreign == 0 && outdated == 0 && writable == 1 && app == 0x0200);
    CHECK(FSIsFileWriteable(&spec, &params, NULL) == 1);

    /* The file goes first because rmdir removes only an empty folder. */
    unlink(path);
    rmdir(dir);
    if (failures) return 1;
    puts("C interface: ok");
    return 0;
}
