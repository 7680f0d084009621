// Which processes a test binary caused: each binary puts a mark of its own
// into its environment at start, every process it starts inherits it (the
// test children that start with a cleared environment get it too), and at
// the end of the run the binary looks for live processes that carry it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tov_shared {
namespace testing_support {

constexpr const char* OWNER_VARIABLE = "VESSOLIN_TEST_OWNER";

// "VESSOLIN_TEST_OWNER=<mark>" of this binary, or "" before it is set.
inline std::string ownerEntry() {
    const char* mark = ::getenv(OWNER_VARIABLE);
    return mark ? std::string(OWNER_VARIABLE) + "=" + mark : std::string();
}

struct MarkedProcess {
    pid_t pid;
    std::string commandLine;
};

// The live processes other than this one whose environment holds entry.
inline std::vector<MarkedProcess> processesWith(const std::string& entry) {
    std::vector<MarkedProcess> found;
    if (entry.empty()) return found;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    // A process may end while it is read (ESRCH): what was read is taken.
    // Plain reads, since a stream's read error throws from its buffer.
    auto readWhole = [](const std::string& path) {
        std::string text;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        char chunk[4096];
        for (int reads = 0; reads < 1024; ++reads) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) break;
            text.append(chunk, static_cast<size_t>(got));
        }
        ::close(fd);
        return text;
    };
    while (const dirent* item = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const std::string base = std::string("/proc/") + item->d_name;
        // A zombie has ended; its environment reads empty anyway.
        const std::string stat = readWhole(base + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        const std::string environment = readWhole(base + "/environ");
        bool marked = false;
        for (size_t at = 0; at < environment.size() && !marked;) {
            size_t nul = environment.find('\0', at);
            if (nul == std::string::npos) nul = environment.size();
            marked = environment.compare(at, nul - at, entry) == 0;
            at = nul + 1;
        }
        if (!marked) continue;
        std::string command = readWhole(base + "/cmdline");
        for (char& c : command)
            if (c == '\0') c = ' ';
        found.push_back({static_cast<pid_t>(pid), command});
    }
    ::closedir(proc);
    return found;
}

}  // namespace testing_support
}  // namespace tov_shared
