// check_fuzzer.cpp - the integrity checker on whatever bytes it is given: a report, never a
// crash or an access out of bounds, and never more live bytes than the file holds. The same
// body serves the libFuzzer target vediz_fuzz_check and the replayer vediz_fuzz_check_replay.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "check/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FSMemorySource source(data, size);
    for (uint16_t states : {uint16_t{0}, ST_SAVED, ST_COMMITTED, ST_WORKING}) {
        const FSCheckReport r = FSCheckFile(source, states);
        if (r.liveBytes > size) std::abort();
    }
    return 0;
}

#ifndef VEDIZ_LIBFUZZER
// The replayer: runs the body on each file named.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        FILE* f = std::fopen(argv[i], "rb");
        if (!f) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        std::string bytes;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    return 0;
}
#endif
