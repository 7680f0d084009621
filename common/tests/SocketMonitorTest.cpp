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

// A call-back that stays inside until it is let go.
class HeldListener : public Listener {
public:
    void onMonitorTimeout() override {
        std::unique_lock<std::mutex> guard(mtx);
        inside = true;
        cond.notify_all();
        cond.wait_for(guard, std::chrono::seconds(30), [this] { return released; });
        returned = true;
    }
    bool waitInside() {
        std::unique_lock<std::mutex> guard(mtx);
        return cond.wait_for(guard, std::chrono::seconds(10), [this] { return inside; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mtx);
        released = true;
        cond.notify_all();
    }
    bool hasReturned() {
        std::lock_guard<std::mutex> guard(mtx);
        return returned;
    }

private:
    std::mutex mtx;
    std::condition_variable cond;
    bool inside = false;
    bool released = false;
    bool returned = false;
};

// The owner may free what its call-back uses as soon as close returns.
TEST(SocketMonitorTest, CloseFromAnotherThreadReturnsOnlyAfterARunningCallback) {
    HeldListener owner;
    auto monitor = SocketMonitor::create(owner, 0);
    SocketMonitor::start(monitor);
    ASSERT_TRUE(owner.waitInside());
    std::atomic<bool> closeReturned{false};
    bool callbackReturnedFirst = false;
    std::thread closer([&] {
        monitor->close();
        callbackReturnedFirst = owner.hasReturned();
        closeReturned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(closeReturned.load());
    owner.release();
    closer.join();
    EXPECT_TRUE(callbackReturnedFirst);
}

// A call-back that closes its own monitor does not wait for itself.
TEST(SocketMonitorTest, CloseFromTheCallbackReturnsAtOnce) {
    struct SelfClosing : Listener {
        std::shared_ptr<SocketMonitor> monitor;
        std::atomic<bool> done{false};
        void onMonitorTimeout() override {
            monitor->close();
            done = true;
        }
    } owner;
    owner.monitor = SocketMonitor::create(owner, 0);
    SocketMonitor::start(owner.monitor);
    for (int i = 0; i < 1000 && !owner.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(owner.done.load());
    owner.monitor.reset();
}

}  // namespace
}  // namespace tov_shared
