// The shared library exports exactly the public names that are implemented, and nothing else:
// no internal operation, no run-time or template symbol leaks into its dynamic symbol table.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

std::set<std::string> ReadNames(const std::string& path) {
    std::set<std::string> names;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.insert(line);
    return names;
}

// Defined symbols of the dynamic symbol table, as nm prints them.
std::set<std::string> DynamicSymbols(const std::string& lib) {
    std::set<std::string> names;
    const std::string cmd = "nm -D --defined-only '" + lib + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char address[64], type[8], name[400];
        if (sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
    }
    pclose(p);
    return names;
}

TEST(Exports, ExactlyTheImplementedPublicNames) {
    const std::string dir = VEDIZ_SOURCE_DIR "/tests/exports/";
    const auto publicNames = ReadNames(dir + "public_names.txt");
    const auto implemented = ReadNames(dir + "implemented.txt");
    ASSERT_EQ(publicNames.size(), 78u);
    for (const auto& n : implemented) EXPECT_TRUE(publicNames.count(n)) << n << " is not public";

    const auto exported = DynamicSymbols(VEDIZ_LIB_DIR "/libvediz32.so");
    ASSERT_FALSE(exported.empty()) << "nm found no symbols";
    EXPECT_EQ(exported, implemented);
}

}  // namespace
