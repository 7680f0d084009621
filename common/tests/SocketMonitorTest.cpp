#include "common/SocketMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tov_shared {
namespace {

class CountingListener : public Listener {
public:
    void onMonitorTimeout() override {
        std::lock_guard<std::mutex> guard(mtx);
        ++calls;
        cond.notify_all();
    }
    bool waitForCall(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(mtx);
        return cond.wait_for(guard, limit, [this] { return calls > 0; });
    }
    int count() {
        std::lock_guard<std::mutex> guard(mtx);
        return calls;
    }

private:
    std::mutex mtx;
    std::condition_variable cond;
    int calls = 0;
};

TEST(SocketMonitorTest, CallsOwnerOnceAfterIdleLimit) {
    CountingListener owner;
    auto monitor = SocketMonitor::create(owner, 100);
    const auto started = std::chrono::steady_clock::now();
    SocketMonitor::start(monitor);
    ASSERT_TRUE(owner.waitForCall(std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_TRUE(monitor->isClosed());
    monitor->refresh();  // no effect once timed out
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(owner.count(), 1);
}

TEST(SocketMonitorTest, RefreshesPostponeTheCallback) {
    CountingListener owner;
    auto monitor = SocketMonitor::create(owner, 300);
    SocketMonitor::start(monitor);
    auto lastRefresh = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        monitor->refresh();
        lastRefresh = std::chrono::steady_clock::now();
        EXPECT_EQ(owner.count(), 0) << i;
    }
    ASSERT_TRUE(owner.waitForCall(std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - lastRefresh, std::chrono::milliseconds(300));
}

TEST(SocketMonitorTest, CloseEndsTheWatchWithoutCallback) {
    CountingListener owner;
    auto monitor = SocketMonitor::create(owner, 100);
    SocketMonitor::start(monitor);
    std::weak_ptr<SocketMonitor> watch = monitor;
    monitor = monitor->close();
    EXPECT_EQ(monitor, nullptr);
    EXPECT_FALSE(owner.waitForCall(std::chrono::milliseconds(400)));
    // The watchdog thread frees the monitor when it ends.
    for (int i = 0; i < 200 && !watch.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tov_shared
