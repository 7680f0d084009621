// In-process tests against the service double: the body runs in a forked
// child inside a network namespace of its own (loopback only), and the small
// waits and process counts those tests share.
#pragma once

#include <dirent.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/tests/ForkedTest.h"
#include "common/tests/ThreadCount.h"
#include "tests/peer/ServiceDouble.h"

namespace service_double {

inline void inNamespace(const std::function<void()>& body, int timeoutSeconds = 120) {
    tov_shared::testing_support::runForked(
        [&] {
            ASSERT_EQ(0, ::unshare(CLONE_NEWNET));
            ASSERT_TRUE(prepareNamespace(false));
            body();
        },
        timeoutSeconds);
}

// Polls the condition until it holds or the limit passes; its last answer.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
    return tov_shared::testing_support::waitUntil(condition, limit);
}

// Entries of a /proc folder, "." and ".." left out.
inline int countEntries(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (!dir) return -1;
    int n = 0;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

inline int threadCount() { return static_cast<int>(tov_shared::testing_support::threadCount()); }
// The descriptor of the listing itself is counted too, the same every time.
inline int descriptorCount() { return countEntries("/proc/self/fd"); }

// Waits (bounded) until the process is back to its thread and descriptor
// counts: detached readers and watchdogs end a little after their channel.
inline bool backTo(int threads, int descriptors, std::chrono::milliseconds limit) {
    return eventually([&] { return threadCount() == threads && descriptorCount() == descriptors; }, limit);
}

}  // namespace service_double
