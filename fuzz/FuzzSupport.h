// Shared by the fuzz targets: a crash with a message when a property every
// input must keep is broken (libFuzzer reports the abort and keeps the input).
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                         \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/JsonNode.h"

namespace fuzz_support {

struct TreeDeleter {
    void operator()(tov_shared::JsonNode* node) const { tov_shared::Json::deleteTree(node); }
};
// A parsed JSON tree, deleted with the scope.
using Tree = std::unique_ptr<tov_shared::JsonNode, TreeDeleter>;

// A private folder for the targets that read files, removed at exit. It is
// on tmpfs where the machine has one, so that a file written and synced per
// input costs memory copies, not disk writes.
class ScratchDir {
public:
    ScratchDir() {
        char inMemory[] = "/dev/shm/vessolin-fuzz-XXXXXX";
        char onDisk[] = "/tmp/vessolin-fuzz-XXXXXX";
        const char* made = ::mkdtemp(inMemory);
        if (!made) made = ::mkdtemp(onDisk);
        if (!made) std::abort();
        path = made;
    }
    ~ScratchDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace fuzz_support
