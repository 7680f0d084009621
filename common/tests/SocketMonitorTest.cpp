/*
 * Checks an idle watchdog from the outside: a monitor is created for a listener with a limit in
 * milliseconds, started on a ThreadOwner, and then refreshed, closed or left to time out. The
 * callback arrives on another thread, so the listeners guard their state with a mutex and a
 * condition variable that the test thread waits on. Waits have an upper bound, so a callback that
 * never comes ends in a failed check. The later tests cover closing during a callback, closing
 * from inside one, and joining the watchdog threads.
 */
#include "common/SocketMonitor.h"

#include "common/ThreadOwner.h"
#include "common/tests/ThreadCount.h"

using tov_shared::testing_support::threadCount;
using tov_shared::testing_support::threadsBackTo;

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tov_shared {
namespace {

class CountingListener : public Listener {
public:
    void onMonitorTimeout() override {
        std::lock_guard<std::mutex> guard(mtx);
        ++calls;
        cond.notify_all();
    }
    // The predicate reads the counter, so a call that came before this wait began is not missed.
    // False means the limit passed with no call.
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
    ThreadOwner threads;
    CountingListener owner;
    auto monitor = SocketMonitor::create(owner, 100);
    // Taken before start, so the measured span covers the whole watch from its start to the
    // callback.
    const auto started = std::chrono::steady_clock::now();
    SocketMonitor::start(monitor, threads);
    ASSERT_TRUE(owner.waitForCall(std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_TRUE(monitor->isClosed());
    monitor->refresh();  // no effect once timed out
    // Three times the limit, which leaves room for a second callback to show up in the count
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(owner.count(), 1);
}

TEST(SocketMonitorTest, RefreshesPostponeTheCallback) {
    ThreadOwner threads;
    CountingListener owner;
    const auto limit = std::chrono::milliseconds(1000);
    auto monitor = SocketMonitor::create(owner, limit.count());
    auto lastRefresh = std::chrono::steady_clock::now();
    SocketMonitor::start(monitor, threads);
    int checked = 0;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A loaded machine may stall this thread past the limit: then a call
        // is allowed, and only gaps shorter than the limit are checked.
        const bool withinLimit = std::chrono::steady_clock::now() - lastRefresh < limit;
        // Read before the refresh, so the count belongs to the gap that has just ended.
        const int calls = owner.count();
        monitor->refresh();
        lastRefresh = std::chrono::steady_clock::now();
        if (!withinLimit) break;
        EXPECT_EQ(calls, 0) << i;
        ++checked;
    }
    // Without this, a stall in the first round would leave the loop early and pass with no gap
    // examined.
    EXPECT_GT(checked, 0);
    ASSERT_TRUE(owner.waitForCall(std::chrono::seconds(30)));
    // This is the check that proves a refresh counts. Ten rounds of 50 ms end at about 500 ms; a
    // monitor that ignored them would call at about 1000 ms, only some 500 ms after the last
    // refresh.
    EXPECT_GE(std::chrono::steady_clock::now() - lastRefresh, limit);
}

TEST(SocketMonitorTest, CloseEndsTheWatchWithoutCallback) {
    ThreadOwner threads;
    CountingListener owner;
    auto monitor = SocketMonitor::create(owner, 100);
    SocketMonitor::start(monitor, threads);
    // A weak pointer sees when the monitor is freed without keeping it alive itself.
    std::weak_ptr<SocketMonitor> watch = monitor;
    // close returns null here, so the assignment also drops the test's own strong reference.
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
    // Waiting on the condition lets go of the mutex, so waitInside, release and hasReturned can
    // run while the callback is held. The 30 second cap lets the watchdog thread go on even if a
    // failed test never calls release.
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
    ThreadOwner threads;
    HeldListener owner;
    // With a limit of 0 the callback is due at once, so the test need not wait out an idle period.
    auto monitor = SocketMonitor::create(owner, 0);
    SocketMonitor::start(monitor, threads);
    ASSERT_TRUE(owner.waitInside());
    // Atomic because it is read while the closer still runs. The plain bool below is read only
    // after join, which orders the two threads.
    std::atomic<bool> closeReturned{false};
    bool callbackReturnedFirst = false;
    std::thread closer([&] {
        monitor->close();
        // Sampled straight after close: had close returned while the callback was still held, this
        // would be false.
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
    ThreadOwner threads;
    struct SelfClosing : Listener {
        std::shared_ptr<SocketMonitor> monitor;
        std::atomic<bool> done{false};
        void onMonitorTimeout() override {
            monitor->close();
            done = true;
        }
    } owner;
    // The monitor must be stored before start, because the callback reaches it through this member
    // as soon as the watch fires.
    owner.monitor = SocketMonitor::create(owner, 0);
    SocketMonitor::start(owner.monitor, threads);
    for (int i = 0; i < 1000 && !owner.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(owner.done.load());
    owner.monitor.reset();
}

// The owner joins every watchdog: once the monitors are closed, joinAll
// returns at once and leaves no thread behind.
TEST(SocketMonitorTest, TheOwnerJoinsItsWatchdogsOnceTheyAreClosed) {
    // Counted before the ThreadOwner exists, so that whatever threads it adds have to be gone
    // again at the end.
    const size_t before = threadCount();
    ThreadOwner threads;
    CountingListener owner;
    std::vector<std::shared_ptr<SocketMonitor>> monitors;
    for (int i = 0; i < 20; ++i) {
        // Ten minutes: a watchdog that did not wake on close would hold joinAll far beyond the 30
        // seconds allowed below.
        monitors.push_back(SocketMonitor::create(owner, 600000));
        ASSERT_TRUE(SocketMonitor::start(monitors.back(), threads));
    }
    for (auto& monitor : monitors) monitor = monitor->close();
    const auto started = std::chrono::steady_clock::now();
    threads.joinAll();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(threads.running(), 0u);
    EXPECT_TRUE(threadsBackTo(before));
    EXPECT_EQ(owner.count(), 0);
    // A joining owner starts no watch.
    auto late = SocketMonitor::create(owner, 0);
    // The limit of 0 would make a callback due at once, but after joinAll start refuses and
    // returns false.
    EXPECT_FALSE(SocketMonitor::start(late, threads));
}

}  // namespace
}  // namespace tov_shared
