/* stream_example: a byte buffer of a few MB kept as a table stream. Creates a document in a
 * scratch folder, writes the buffer into a new table through the stream calls, saves, closes,
 * opens the file again, reads the stream back and compares it with the buffer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vediz32.h"

#define BUFFER_BYTES (3u << 20)
#define CHUNK_BYTES (256u << 10)

static int check(FSStatus st, const char* what) {
    char text[160];
    if (st == FSE_OK) return 0;
    if (!FSErrorStr((int16_t)st, text, sizeof text)) snprintf(text, sizeof text, "(no text)");
    fprintf(stderr, "%s failed: 0x%04X %s\n", what, st, text);
    return 1;
}

/* A stream over table tid of session s. */
static FSStatus new_stream(uint16_t type, FSSession* s, uint16_t tid, VMStream** out) {
    uintptr_t args[3];
    args[0] = (uintptr_t)s;
    args[1] = tid;
    args[2] = FS_FIRST_CLASS;
    return VMStreamNew(type, args, out);
}

int main(int argc, char** argv) {
    const char* folder = argc > 1 ? argv[1] : ".";
    /* One-byte records, as many to a page as fit; pages grow in 4 KiB steps. */
    FSClassEntry bytes = {0, 12, 12, 1, 0, 0, 1};
    FSFileParams params;
    FSSession* s = NULL;
    VMStream* st = NULL;
    VMFileSpec file;
    char prefix[VM_PATH_BYTES];
    uint16_t type = 0, root = 0xFFFF, tid = 0xFFFF;
    unsigned char* data = malloc(BUFFER_BYTES);
    unsigned char* back = malloc(BUFFER_BYTES);
    uint32_t i, x = 12345, at;
    int same;

    if (!data || !back) return 1;
    for (i = 0; i < BUFFER_BYTES; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = (unsigned char)(x >> 16);
    }
    memset(&params, 0, sizeof params);
    params.fileType = 0x5354;
    params.appVersion = 0x0100;
    params.classCount = 1;
    params.classes = &bytes;
    params.memBudget = 8u << 20;
    snprintf(prefix, sizeof prefix, "%s/stream-", folder);
    if (VMMakeSpec(prefix, &params.workSpec) != 0) return 1;

    if (check(FSInstallSFM(&type), "install the table streams")) return 1;
    if (check(FSCreate(&params, &s), "create")) return 1;
    /* The first table of a document is its root table; the stream gets a table of its own. */
    if (check(FSMakeTable(s, FS_FIRST_CLASS, &root), "make the root table")) return 1;
    if (check(FSMakeTable(s, FS_FIRST_CLASS, &tid), "make the stream's table")) return 1;
    if (check(new_stream(type, s, tid, &st), "new stream")) return 1;
    if (check(VMStreamOpen(st, 1), "open the stream for writing")) return 1;
    for (at = 0; at < BUFFER_BYTES; at += CHUNK_BYTES)
        if (check(VMStreamWrite(st, at, CHUNK_BYTES, data + at), "write")) return 1;
    printf("wrote %u bytes, stream size %u, position %u\n", BUFFER_BYTES, VMStreamSize(st),
           VMStreamPosition(st));
    /* The stream's table is checked out while it is open; a save needs every table in. */
    VMStreamFree(st);
    st = NULL;
    if (check(FSISaveCommit(s, 1, 0), "save")) return 1;
    file = *FSFileSpec(s);
    file.fileId = 0;
    file.flags = 0;
    FSFileClose(s, 1);
    s = NULL;

    if (check(FSFileOpen(&file, FS_OPEN_NORMAL, 0, &params, &s, &root), "open")) return 1;
    if (check(new_stream(type, s, tid, &st), "new stream")) return 1;
    if (check(VMStreamOpen(st, 0), "open the stream")) return 1;
    printf("reopened: stream size %u\n", VMStreamSize(st));
    memset(back, 0, BUFFER_BYTES);
    if (check(VMStreamRead(st, 0, BUFFER_BYTES, back), "read")) return 1;
    same = VMStreamSize(st) == BUFFER_BYTES && memcmp(data, back, BUFFER_BYTES) == 0;
    printf("read back %u bytes: %s\n", BUFFER_BYTES, same ? "identical" : "DIFFERENT");
    VMStreamFree(st);
    FSFileClose(s, 1);
    FSUninstallSFM();
    remove(file.path);
    free(data);
    free(back);
    return same ? 0 : 1;
}
