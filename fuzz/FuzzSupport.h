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

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdint>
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

// Plain system calls: a stream's buffer, allocated for every file, costs a
// fresh page under the sanitizers, and a target writes a file per input.
inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

inline std::string readFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace fuzz_support
