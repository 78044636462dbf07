/* probe_example: writes a few files by hand into a scratch folder and asks the library what
 * each one is, the way an application decides how to open a document. */
#include <stdio.h>
#include <string.h>

#include "vediz32.h"

/* Stores the low byte first, whatever the host's byte order: 0x99FF at 6 gives b[6] = 0xFF and
   b[7] = 0x99. Bits above the low 16 are dropped. */
static void put16(unsigned char* b, int at, unsigned v) {
    b[at] = (unsigned char)v;
    b[at + 1] = (unsigned char)(v >> 8);
}

/* Mode "wb" empties an existing file, so a rerun in the same folder starts afresh. */
static int write_file(const char* path, const unsigned char* bytes, size_t n) {
    FILE* f = fopen(path, "wb");
    if (!f) return -1;
    fwrite(bytes, 1, n, f);
    return fclose(f);
}

/* A bare 154-byte document header: signature, format version, file type, app version. */
static void make_header(unsigned char* h, unsigned version, unsigned type, unsigned app) {
    /* The caller reuses one buffer for several headers, so bytes from the previous one must be
       cleared. */
    memset(h, 0, 154);
    put16(h, 6, 0x99FF);
    put16(h, 10, version);
    put16(h, 12, 6);
    put16(h, 14, 12);
    put16(h, 16, 1);
    h[38] = 1;
    put16(h, 84, 0xF000);
    put16(h, 108, type);
    put16(h, 110, app);
}

static void probe(const char* folder, const char* name, const FSFileParams* params) {
    char path[VM_PATH_BYTES];
    char text[160];
    VMFileSpec spec;
    uint32_t foreign = 0, outdated = 0, writable = 0, inPlace;
    uint16_t app = 0;
    FSStatus st;

    snprintf(path, sizeof path, "%s/%s", folder, name);
    if (VMMakeSpec(path, &spec) != 0) {
        printf("%-12s path too long\n", name);
        return;
    }
    st = FSFileInfo(&spec, params, &foreign, &outdated, &writable, &app);
    /* Asked whatever st is, since any failure simply gives 0. It can be 0 while writable is 1,
       because an outdated file is not opened in place. */
    inPlace = FSIsFileWriteable(&spec, params, NULL);
    if (st == FSE_OK) {
        printf("%-12s document: app version 0x%04X, foreign %u, outdated %u, writable %u, "
               "opens in place %u\n",
               name, app, foreign, outdated, writable, inPlace);
    } else {
        /* A status without a text leaves an empty string, so text can be printed either way. */
        FSErrorStr(st, text, sizeof text);
        printf("%-12s refused: 0x%04X %s\n", name, st, text);
    }
}

int main(int argc, char** argv) {
    unsigned char h[154];
    FSFileParams params;
    const char* folder = argc > 1 ? argv[1] : ".";

    printf("VEDIZ32 revision 0x%08X\n", FSRevision());

    make_header(h, 0x0209, 0x4142, 0x0200);
    {
        char path[VM_PATH_BYTES];
        snprintf(path, sizeof path, "%s/current.doc", folder);
        write_file(path, h, sizeof h);
        /* Only the format version changes: major 1 against the library's 2. */
        make_header(h, 0x0100, 0x4142, 0x0200);
        snprintf(path, sizeof path, "%s/old.doc", folder);
        write_file(path, h, sizeof h);
        /* The format is current again, but application major 5 exceeds the 2 in params, which
           gives FSE_NEWER. */
        make_header(h, 0x0209, 0x4142, 0x0500);
        snprintf(path, sizeof path, "%s/newer.doc", folder);
        write_file(path, h, sizeof h);
        snprintf(path, sizeof path, "%s/notes.txt", folder);
        /* 15 counts the characters without the terminating NUL, far short of a 154-byte header. */
        write_file(path, (const unsigned char*)"just some text\n", 15);
    }

    /* Zeroed openFlags leave FSO_EXACT off, and classCount 0 means no classes are supplied. */
    memset(&params, 0, sizeof params);
    params.fileType = 0x4142;
    params.appVersion = 0x0200;
    probe(folder, "current.doc", &params);
    probe(folder, "old.doc", &params);
    probe(folder, "newer.doc", &params);
    probe(folder, "notes.txt", &params);
    /* Nothing above writes this name, so it shows the platform's status for an absent file. */
    probe(folder, "missing.doc", &params);
    return 0;
}
