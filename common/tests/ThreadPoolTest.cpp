/*
 * Checks that a pool runs posted handlers on its own workers, and that joining it, whether once,
 * from two threads at a time or through its destructor, finishes the work posted before.
 */
#include "common/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

using tov_shared::ThreadPool;

namespace {

TEST(ThreadPoolTest, JoinRunsEveryPostedHandlerOnTheWorkers) {
    ThreadPool pool(4);
    std::atomic<int> done{0};
    std::mutex m;
    std::set<std::thread::id> workers;
    for (int i = 0; i < 10; ++i) {
        boost::asio::post(pool.getIOService(), [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            {
                std::lock_guard<std::mutex> g(m);
                workers.insert(std::this_thread::get_id());
            }
            ++done;
        });
    }
    pool.joinAll();
    EXPECT_EQ(done.load(), 10);
    EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u);
    // An upper bound only: one worker may take several handlers and another none.
    EXPECT_LE(workers.size(), 4u);
    pool.joinAll();  // a second join returns at once
    boost::asio::post(pool.getIOService(), [&] { ++done; });
    // Leaves a handler that is wrongly run the time to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.load(), 10);  // posted after the join: not run
}

TEST(ThreadPoolTest, ConcurrentJoinsAllReturnAfterTheWork) {
    ThreadPool pool(2);
    std::atomic<int> done{0};
    for (int i = 0; i < 6; ++i) {
        boost::asio::post(pool.getIOService(), [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ++done;
        });
    }
    std::atomic<int> seenAfterJoin{0};
    // Each thread adds 1 only if all six handlers are done when its own join returns, so a sum of
    // 2 shows that neither returned early.
    std::thread a([&] { pool.joinAll(); seenAfterJoin += done.load() == 6; });
    std::thread b([&] { pool.joinAll(); seenAfterJoin += done.load() == 6; });
    a.join();
    b.join();
    EXPECT_EQ(seenAfterJoin.load(), 2);
}

TEST(ThreadPoolTest, DestroyingAnUnjoinedPoolJoinsIt) {
    // Declared outside the block to outlive the pool, whose handlers may still write to it during
    // the destructor.
    std::atomic<int> done{0};
    {
        ThreadPool pool(3);
        for (int i = 0; i < 5; ++i) boost::asio::post(pool.getIOService(), [&] { ++done; });
    }
    EXPECT_EQ(done.load(), 5);
}

}  // namespace
