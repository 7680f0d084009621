// The process's thread count, for tests that check an owner joined every
// thread it started.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstddef>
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

}  // namespace testing_support
}  // namespace tov_shared
