// A fixed set of worker threads running the handlers posted to a private
// I/O context. Meant for one batch: post the work, then joinAll, which runs
// every handler already posted before it returns. Handlers posted after the
// join are not run. joinAll must not be called from one of the workers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

namespace tov_shared {

class ThreadPool {
public:
    explicit ThreadPool(uint64_t threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    boost::asio::io_context& getIOService() { return io_; }
    void joinAll();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    boost::asio::io_context io_;
    std::unique_ptr<WorkGuard> work_;  // none once joined
    boost::thread_group threads_;
    // Guards work_ and is held through the join, so a second joinAll waits
    // for the first; no worker takes it.
    std::mutex mtx_;
};

}  // namespace tov_shared
