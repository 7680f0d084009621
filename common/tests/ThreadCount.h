// The process's thread count, for tests that check an owner joined every
// thread it started, and the threads' file-system identities.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace testing_support {

// The threads of this process now (entries of /proc/self/task).
inline size_t threadCount() {
    // A sanitizer starts a helper thread of its own with a process's first
    // thread (again after a fork): let that happen before counting. The
    // joined thread itself leaves /proc a moment after the join.
    long warmUp = 0;
    std::thread([&warmUp] { warmUp = ::syscall(SYS_gettid); }).join();
    const std::string warmUpEntry = "/proc/self/task/" + std::to_string(warmUp);
    waitUntil([&warmUpEntry] { return !boost::filesystem::exists(warmUpEntry); }, std::chrono::seconds(5));
    size_t count = 0;
    for (boost::filesystem::directory_iterator it("/proc/self/task"), end; it != end; ++it) ++count;
    return count;
}

// Whether the process is back to at most that many threads within the limit:
// a joined thread leaves /proc/self/task soon after.
inline bool threadsBackTo(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return waitUntil([count] { return threadCount() <= count; }, limit);
}

// The threads of this process whose file-system uid (the fourth id of the
// "Uid:" line of their status) is uid.
inline size_t threadsWorkingAs(uid_t uid) {
    size_t count = 0;
    for (boost::filesystem::directory_iterator it("/proc/self/task"), end; it != end; ++it) {
        std::ifstream status((it->path() / "status").string());
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) != 0) continue;
            std::istringstream ids(line.substr(4));
            uid_t real = 0, effective = 0, saved = 0, fs = 0;
            if (ids >> real >> effective >> saved >> fs && fs == uid) ++count;
            break;
        }
    }
    return count;
}

}  // namespace testing_support
}  // namespace tov_shared
