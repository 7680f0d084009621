/*
 * Workers block in io_.run() because a work guard keeps the context from running dry; joinAll
 * drops the guard, so each run() returns when its queue is empty, and then waits for the threads.
 */
#include "common/ThreadPool.h"

#include "common/ZLog.h"

namespace tov_shared {

ThreadPool::ThreadPool(uint64_t threadCount)
    : work_(std::make_unique<WorkGuard>(boost::asio::make_work_guard(io_))) {
    for (uint64_t i = 0; i < threadCount; ++i) {
        threads_.create_thread([this] { io_.run(); });
    }
    ZLOG_TRACE << "Added " << threadCount << " threads to thread pool "
               << static_cast<const void*>(this);
}

ThreadPool::~ThreadPool() { joinAll(); }

void ThreadPool::joinAll() {
    std::lock_guard<std::mutex> lock(mtx_);
    // Already joined, for example by an explicit call before the destructor.
    if (!work_) return;
    work_.reset();
    ZLOG_TRACE << "Joining all threads in thread pool " << static_cast<const void*>(this);
    threads_.join_all();
}

}  // namespace tov_shared
