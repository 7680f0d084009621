#include "common/KeepAlivePump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/tests/TestSupport.h"
#include "common/tests/ThreadCount.h"

using tov_shared::KeepAlivePump;
using tov_shared::testing_support::threadCount;
using tov_shared::testing_support::threadsBackTo;
using tov_shared::testing_support::waitUntil;

namespace {

// A tick that holds until released, with a generous bound so a fault fails,
// not hangs.
struct HeldTick {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> entered{0};
    std::atomic<int> left{0};

    void operator()() {
        ++entered;
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(30), [this] { return released; });
        ++left;
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
};

// Stop waits for the running tick, every concurrent stop waits with it, and
// once they return the thread is gone and no tick follows.
TEST(KeepAlivePumpTest, StopsWaitForARunningTickAndNoTickFollows) {
    const size_t before = threadCount();
    KeepAlivePump pump;
    HeldTick held;
    ASSERT_TRUE(pump.start(1, [&held] { held(); }));
    ASSERT_TRUE(waitUntil([&] { return held.entered.load() == 1; }));

    auto first = std::async(std::launch::async, [&] { pump.stop(); });
    auto second = std::async(std::launch::async, [&] { pump.stop(); });
    EXPECT_EQ(std::future_status::timeout, first.wait_for(std::chrono::milliseconds(200)));
    EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(1)));

    held.release();
    ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(30)));
    ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(1, held.entered.load());
    EXPECT_EQ(1, held.left.load());
    EXPECT_TRUE(threadsBackTo(before));
    pump.stop();
    EXPECT_EQ(1, held.entered.load());
}

TEST(KeepAlivePumpTest, StartsOnceAndNeverAfterStop) {
    std::atomic<int> ticks{0};
    KeepAlivePump stopped;
    stopped.stop();
    EXPECT_FALSE(stopped.start(1, [&] { ++ticks; }));
    EXPECT_FALSE(stopped.started());

    KeepAlivePump running;
    ASSERT_TRUE(running.start(1, [&] { ++ticks; }));
    EXPECT_FALSE(running.start(1, [] { ADD_FAILURE() << "a second pump ran"; }));
    EXPECT_TRUE(waitUntil([&] { return ticks.load() > 0; }));
    running.stop();
    EXPECT_TRUE(running.started());
    EXPECT_FALSE(running.start(1, [] { ADD_FAILURE() << "a pump ran after stop"; }));
}

// A shorter cycle wakes the wait already running instead of waiting it out.
TEST(KeepAlivePumpTest, ANewIntervalTakesEffectDuringTheWait) {
    std::atomic<int> ticks{0};
    KeepAlivePump pump;
    ASSERT_TRUE(pump.start(3600 * 1000, [&] { ++ticks; }));
    pump.setInterval(5);
    EXPECT_TRUE(waitUntil([&] { return ticks.load() >= 2; }));
}

}  // namespace
