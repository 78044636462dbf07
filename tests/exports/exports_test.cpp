// The shared library exports exactly the public names that are implemented, and nothing else:
// no internal operation, no run-time or template symbol leaks into its dynamic symbol table.
#include <gtest/gtest.h>

#include "vediz32.h"

#include <cstdio>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::set<std::string> ReadNames(const std::string& path) {
    std::set<std::string> names;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.insert(line);
    return names;
}

// Defined symbols of the dynamic symbol table, as nm prints them, each with the version node it
// is bound to ("" for none). The version nodes themselves (absolute symbols) are left out.
std::map<std::string, std::string> VersionedSymbols(const std::string& lib) {
    std::map<std::string, std::string> names;
    const std::string cmd = "nm -D --defined-only --with-symbol-versions '" + lib + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char address[64], type[8], name[400];
        if (sscanf(line, "%63s %7s %399s", address, type, name) != 3) continue;
        if (std::string(type) == "A") continue;
        std::string n = name, version;
        const size_t at = n.find('@');
        if (at != std::string::npos) {
            version = n.substr(n.find_first_not_of('@', at));
            n.erase(at);
        }
        names[n] = version;
    }
    pclose(p);
    return names;
}

std::set<std::string> DynamicSymbols(const std::string& lib) {
    std::set<std::string> names;
    for (const auto& [name, version] : VersionedSymbols(lib)) names.insert(name);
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

// The shipped platform layer exports what callers and libvediz32.so use, and no test switch
// (fault injection lives in the test build of the layer only) nor any C++ run-time symbol. The
// string loader and the block-address call, which only the layer itself uses and no installed
// header declares, stay inside it.
TEST(Exports, PlatformLayerExportsItsPublicInterfaceOnly) {
    const std::set<std::string> expected = {
        "GlobalAlloc", "GlobalFlags", "GlobalFree",  "GlobalLock",      "GlobalReAlloc",
        "GlobalSize",  "GlobalUnlock", "VMMakeSpec",  "VMRealTable",     "VMSetDiscardCap",
        "VMSpecPath",
        "VMStreamClose", "VMStreamCreate", "VMStreamData", "VMStreamDelete", "VMStreamFree",
        "VMStreamNew", "VMStreamOpen", "VMStreamPosition", "VMStreamRead", "VMStreamReopen",
        "VMStreamSame", "VMStreamSetSize", "VMStreamSize", "VMStreamWrite"};
    EXPECT_EQ(DynamicSymbols(VEDIZ_LIB_DIR "/libzovir32.so"), expected);
}

// Every exported name of both libraries is bound to the version node of its library, so that a
// later release can change a name under a new node without breaking programs linked today.
// What a program linked against the libraries asks for names the node too.
TEST(Exports, EveryNameCarriesItsVersionNode) {
    for (const auto& [lib, node] : {std::pair<std::string, std::string>{"libvediz32.so", "VEDIZ32_2"},
                                    {"libzovir32.so", "ZOVIR32_2"}}) {
        SCOPED_TRACE(lib);
        const auto names = VersionedSymbols(VEDIZ_LIB_DIR "/" + lib);
        ASSERT_FALSE(names.empty());
        for (const auto& [name, version] : names) EXPECT_EQ(version, node) << name;
    }
    // The VEDIZ32_2 node comes from the major version.
    EXPECT_EQ(VEDIZ32_VERSION_MAJOR, 2);
}

// The names libzovir32.so exports are the ones its installed header declares.
TEST(Exports, EveryPlatformExportIsDeclared) {
    std::ifstream in(VEDIZ_SOURCE_DIR "/include/zovir32.h");
    const std::string header((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(header.empty());
    for (const std::string& name : DynamicSymbols(VEDIZ_LIB_DIR "/libzovir32.so")) {
        bool declared = false;
        for (size_t at = header.find(name + "("); at != std::string::npos && !declared;
             at = header.find(name + "(", at + 1))
            declared = at > 0 && !std::isalnum(static_cast<unsigned char>(header[at - 1])) &&
                       header[at - 1] != '_';
        EXPECT_TRUE(declared) << name << " is not declared";
    }
}

// Every function vediz32.h declares is documented where it is declared: each run of declarations
// (a function and its continuation lines, or a group of functions sharing one comment) follows a
// comment.
TEST(Exports, EveryDeclarationHasItsComment) {
    std::ifstream in(VEDIZ_SOURCE_DIR "/include/vediz32.h");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    size_t declarations = 0;
    bool inDeclarations = false;  // the lines since the last comment are declarations
    std::string before;           // the last line that was not blank
    for (const std::string& line : lines) {
        const bool declaration = line.rfind("FS_API ", 0) == 0;
        const bool continuation = inDeclarations && !line.empty() && line[0] == ' ';
        if (declaration) {
            ++declarations;
            if (!inDeclarations) {
                EXPECT_TRUE(before.size() >= 2 && before.compare(before.size() - 2, 2, "*/") == 0)
                    << "no comment before: " << line;
            }
            inDeclarations = true;
            before = line;
        } else if (continuation) {
            before = line;
        } else {
            inDeclarations = false;
            if (!line.empty()) before = line;
        }
    }
    EXPECT_EQ(declarations, 78u);
}

// The dynamic section entries of a shared object, as "TAG value" lines of readelf.
std::string DynamicSection(const std::string& lib) {
    std::string out;
    FILE* p = popen(("readelf -d '" + lib + "'").c_str(), "r");
    if (!p) return out;
    char line[512];
    while (fgets(line, sizeof line, p)) out += line;
    pclose(p);
    return out;
}

// Both libraries carry the major version in their SONAME and the whole version on the file, so
// a program built against this release loads only a compatible one.
TEST(Exports, VersionedSonames) {
    const std::string major = std::to_string(VEDIZ32_VERSION_MAJOR);
    for (const std::string name : {"libvediz32.so", "libzovir32.so"}) {
        SCOPED_TRACE(name);
        const std::string dyn = DynamicSection(std::string(VEDIZ_LIB_DIR "/") + name);
        EXPECT_NE(dyn.find("Library soname: [" + name + "." + major + "]"), std::string::npos)
            << dyn;
        const std::string full = std::string(VEDIZ_LIB_DIR "/") + name + "." +
                                 VEDIZ32_VERSION_STRING;
        EXPECT_TRUE(std::ifstream(full).good()) << full;
    }
    EXPECT_NE(DynamicSection(VEDIZ_LIB_DIR "/libvediz32.so").find("[libzovir32.so." + major + "]"),
              std::string::npos);
}

}  // namespace
