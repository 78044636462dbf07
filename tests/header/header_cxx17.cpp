// vediz32.h as a C++17 caller sees it: it compiles with -std=c++17 -Wall -Wextra -pedantic, and
// its records have the sizes the file format fixes.
#include <cstdio>
#include <cstring>

#include "vediz32.h"

static_assert(sizeof(FSClassEntry) == 14, "FSClassEntry is 14 bytes");
static_assert(sizeof(FSStatus) == 2, "statuses are 16-bit");
static_assert(FS_LIMIT_PAGE_BYTES < 65536u, "a page size fits 16 bits");
static_assert(FS_LIMIT_PAGE_RECORDS(61440, 0) == 1u, "the largest record fills one page");

int main() {
    int failures = 0;
    char text[96];
    if (std::strcmp(VEDIZ_PROJECT_VERSION, VEDIZ32_VERSION_STRING) != 0) ++failures;
    if (FSRevision() != VEDIZ32_REVISION) ++failures;
    // A status read from a handle goes straight into FSErrorStr.
    const FSStatus st = FSE_NOTDOC;
    if (FSErrorStr(st, text, sizeof text) != 1) ++failures;
    if (failures) {
        std::fprintf(stderr, "vediz32.h as C++17: %d failures\n", failures);
        return 1;
    }
    std::puts("vediz32.h as C++17: ok");
    return 0;
}
