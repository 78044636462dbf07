/* vediz32.h as a C99 caller sees it: it compiles with -std=c99 -Wall -Wextra -pedantic, and its
 * constants agree with what the shipped library reports. */
#include <stdio.h>
#include <string.h>

#include "vediz32.h"

static int failures = 0;
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                        \
        }                                                                      \
    } while (0)

int main(void) {
    char text[96];
    char version[32];
    FSSession* none = NULL;

    snprintf(version, sizeof version, "%d.%d.%d", VEDIZ32_VERSION_MAJOR, VEDIZ32_VERSION_MINOR,
             VEDIZ32_VERSION_PATCH);
    CHECK(strcmp(version, VEDIZ32_VERSION_STRING) == 0);
    CHECK(strcmp(VEDIZ_PROJECT_VERSION, VEDIZ32_VERSION_STRING) == 0);
    CHECK(VEDIZ32_VERSION_NUMBER == 20900);
    CHECK(FSRevision() == VEDIZ32_REVISION);
    CHECK((FSRevision() >> 16) == VEDIZ32_FORMAT_VERSION);

    /* Position -2 and the last RIX are the same 32 bits. */
    CHECK((uint32_t)FS_END_POS == FS_LAST_RIX);
    CHECK(FS_OP_MOVE == (FS_OP_COPY | FS_OP_DELETE));

    /* The status type of FSErrorStr is the one every function returns: the general failure
     * passes without a cast and has a text. */
    CHECK(FSErrorStr(FSE_FAIL, text, sizeof text) == 1 && text[0] != '\0');
    CHECK(FSErrorStr(FSE_OK, text, sizeof text) == 0 && text[0] == '\0');

    CHECK(FSRootTable(none) == FS_NO_TABLE);
    CHECK(FSMaxChunk(none) == 0);
    CHECK(FS_LIMIT_PAGE_RECORDS(10, 0) == 6144u);
    CHECK(FS_LIMIT_PAGE_RECORDS(10, 64) == 64u);
    CHECK(FS_LIMIT_TABLE_RECORDS(40, 64) == 6144u * 64u);

    if (failures) return 1;
    puts("vediz32.h as C99: ok");
    return 0;
}
