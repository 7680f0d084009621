// The manager's status notifications: each runs on a thread the manager
// owns, a removed listener is never called and its removal waits for a call
// in progress, and shutdown joins every notification and sends no more.
// In forked children: the manager is the process's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/URL.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "common/tests/ThreadCount.h"
#include "upnp/RootDevice.h"
#include "upnp/UPNPManager.h"
#include "upnp/tests/HeldStatusListener.h"

namespace tov_shared {
namespace {

using testing_support::threadCount;
using testing_support::threadsBackTo;
using testing_support::waitUntil;
using upnp_status_test::HeldListener;
using upnp_status_test::unreachableRoot;

TEST(StatusNotificationTest, RemovalWaitsForTheCallAndShutdownJoinsEveryNotification) {
    testing_support::runForked([] {
        UPNPManager* manager = UPNPManager::getInstance();
        const size_t before = threadCount();
        manager->rootDeviceFound(unreachableRoot());
        HeldListener held;
        manager->addStatusListener(&held);  // a found root: status 0 at once
        ASSERT_TRUE(waitUntil([&] { return held.callCount() == 1; }));

        std::atomic<bool> removed{false};
        std::thread remover([&] {
            manager->removeStatusListener(&held);
            removed = true;
        });
        // The call is still held: the removal cannot have returned.
        EXPECT_FALSE(waitUntil([&] { return removed.load(); }, std::chrono::milliseconds(300)));
        held.release();
        EXPECT_TRUE(waitUntil([&] { return removed.load(); }));
        remover.join();
        manager->rootDeviceFound(unreachableRoot());  // held is no longer listed

        HeldListener late;
        late.release();
        const auto started = std::chrono::steady_clock::now();
        std::thread other([&] { manager->shutdown(); });
        manager->shutdown();
        other.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        manager->addStatusListener(&late);  // after shutdown: no thread, no call
        EXPECT_TRUE(threadsBackTo(before));
        EXPECT_EQ(late.callCount(), 0);
        EXPECT_EQ(held.callCount(), 1);
        manager->removeStatusListener(&late);
    });
}

}  // namespace
}  // namespace tov_shared
