/*
 * Checks that a ThreadOwner runs tasks on threads, counts the running ones, and on joinAll waits
 * for them and refuses more until it is reopened. Tasks are mostly held on a Gate, so a test knows
 * they still run until the gate opens, sometimes from a helper thread while the test itself blocks
 * in the owner. Tasks capture locals declared after the owner, which are destroyed before it, so a
 * test has to see its tasks end before it returns.
 */
#include "common/ThreadOwner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using tov_shared::ThreadOwner;

namespace {

// A latch a task waits on, with a generous bound so a fault fails, not hangs.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    // Returns false when 30 seconds pass unopened. The predicate lets a release that came before
    // the wait count, and ignores spurious wakeups.
    bool wait() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(30), [this] { return open; });
    }
};

TEST(ThreadOwnerTest, WaitEndedReturnsAtItsDeadlineOrWhenTheLastTaskEnds) {
    ThreadOwner owner;
    EXPECT_TRUE(owner.waitEnded(std::chrono::steady_clock::now()));  // none started
    Gate gate;
    ASSERT_TRUE(owner.start([&] { gate.wait(); }));
    // The gate is still shut, so the task cannot have ended: false here means the deadline passed.
    EXPECT_FALSE(owner.waitEnded(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    std::thread opener([&] {
        std::this_thread::yield();
        gate.release();
    });
    // Woken by the task's end, long before the bound.
    EXPECT_TRUE(owner.waitEnded(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(owner.running(), 0u);
    opener.join();
    owner.joinAll();
}

TEST(ThreadOwnerTest, JoinAllWaitsForEveryTaskAndRefusesNewOnes) {
    ThreadOwner owner;
    Gate gate;
    std::atomic<int> ended{0};
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(owner.start([&] {
            gate.wait();
            ++ended;
        }));
    }
    EXPECT_EQ(owner.running(), 8u);
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.release();
    });
    owner.joinAll();
    EXPECT_EQ(ended.load(), 8);
    EXPECT_EQ(owner.running(), 0u);
    // A refused task must not run, which the final count shows: 8 gated tasks plus the 1 started
    // after reopen make 9.
    EXPECT_FALSE(owner.start([&] { ++ended; }));
    opener.join();
    owner.reopen();
    EXPECT_TRUE(owner.start([&] { ++ended; }));
    owner.joinAll();
    EXPECT_EQ(ended.load(), 9);
}

TEST(ThreadOwnerTest, EndedThreadsAreJoinedAsNewOnesStart) {
    ThreadOwner owner;
    for (int i = 0; i < 200; ++i) {
        std::promise<void> ran;
        auto done = ran.get_future();
        ASSERT_TRUE(owner.start([&ran] { ran.set_value(); }));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    // Each start joins those already ended, so the list never grows with the count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A ready future shows only that the task set its promise; its thread may still be counted for
    // a moment.
    while (owner.running() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(owner.running(), 0u);
}

TEST(ThreadOwnerTest, ASecondJoinWaitsForTheFirstAndATaskMayJoinItsOwner) {
    ThreadOwner owner;
    Gate gate;
    std::atomic<bool> slowEnded{false};
    ASSERT_TRUE(owner.start([&] {
        gate.wait();
        slowEnded = true;
    }));
    // A task that shuts its owner down joins the others, not itself.
    std::promise<void> selfJoined;
    ASSERT_TRUE(owner.start([&] {
        gate.wait();
        owner.joinAll();
        selfJoined.set_value();
    }));
    std::thread first([&] { owner.joinAll(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.release();
    owner.joinAll();
    EXPECT_TRUE(slowEnded.load());
    first.join();
    EXPECT_EQ(selfJoined.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(ThreadOwnerTest, AThrowingTaskEndsItsThreadOnly) {
    ThreadOwner owner;
    ASSERT_TRUE(owner.start([] { throw std::runtime_error("boom"); }));
    // An int is not a std::exception: a handler for that type alone would miss it, and
    // std::terminate would end the whole test process.
    ASSERT_TRUE(owner.start([] { throw 7; }));
    owner.joinAll();
    EXPECT_EQ(owner.running(), 0u);
}

}  // namespace
