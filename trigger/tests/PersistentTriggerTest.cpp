/*
 * Exercises the trigger mailbox as a single slot: release() fills or overwrites it, wait() blocks
 * until it can hand over what is there, and abort() ends waiting. A test that needs a blocked
 * reader runs wait() through std::async and checks its future, while the others call it directly
 * after a release or an abort. Readers recognise a package by its control host, and an empty one
 * means the wait was aborted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "trigger/PersistentTrigger.h"

using namespace tov_shared;

namespace {
SessionParams package(const std::string& control, const std::string& data) {
    return SessionParams(control, 1, data, 2, DeviceID("d"), "n", 10, 20);
}
}  // namespace

TEST(PersistentTriggerTest, SecondReleaseOverwritesTheFirst) {
    PersistentTrigger box;
    box.release(package("first", "d"));
    box.release(package("second", "d"));
    EXPECT_EQ("second", box.wait().getControlHost());
}

TEST(PersistentTriggerTest, InvalidPackageIsIgnored) {
    PersistentTrigger box;
    box.release(package("stored", "d"));
    // A package lacking either the data host or the control host must not displace the stored one.
    box.release(package("c", ""));
    box.release(package("", "d"));
    EXPECT_EQ("stored", box.wait().getControlHost());
}

TEST(PersistentTriggerTest, WaitBlocksUntilRelease) {
    PersistentTrigger box;
    auto taken = std::async(std::launch::async, [&box] { return box.wait(); });
    EXPECT_EQ(std::future_status::timeout, taken.wait_for(std::chrono::milliseconds(100)));
    box.release(package("late", "d"));
    ASSERT_EQ(std::future_status::ready, taken.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ("late", taken.get().getControlHost());
}

TEST(PersistentTriggerTest, AbortEndsWaitingForGood) {
    PersistentTrigger box;
    auto taken = std::async(std::launch::async, [&box] { return box.wait(); });
    box.release(package("x", "d"));  // may or may not be taken before the abort
    // The first reader has to empty the box before the second starts, or the second would return
    // "x" instead of blocking until the abort.
    taken.wait_for(std::chrono::seconds(10));
    auto blocked = std::async(std::launch::async, [&box] { return box.wait(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    box.abort();
    ASSERT_EQ(std::future_status::ready, blocked.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(blocked.get().getControlHost().empty());
    box.release(package("after", "d"));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(box.wait().isValid());
}

TEST(PersistentTriggerTest, AbortDropsAStoredPackage) {
    PersistentTrigger box;
    box.release(package("dropped", "d"));
    box.abort();
    EXPECT_TRUE(box.wait().getControlHost().empty());
}
