#include "common/ThreadOwner.h"

#include <exception>
#include <vector>

#include "common/ZLog.h"

namespace tov_shared {

namespace {
// The owner whose task the calling thread runs, if any.
thread_local const ThreadOwner* runningFor = nullptr;
}  // namespace

ThreadOwner::~ThreadOwner() { joinAll(); }

bool ThreadOwner::start(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mtx_);
    if (closed_) return false;
    reapLocked(lock);
    auto entry = threads_.emplace(threads_.end());
    // The entry outlives the thread: it is erased only after the thread is joined.
    entry->thread = std::thread([this, entry, task = std::move(task)] {
        runningFor = this;
        try {
            task();
        } catch (const std::exception& e) {
            ZLOG_ERROR << "Thread ended on an exception: " << e.what();
        } catch (...) {
            ZLOG_ERROR << "Thread ended on an unknown exception";
        }
        std::lock_guard<std::mutex> done(mtx_);
        entry->done = true;
        ended_.notify_all();
    });
    return true;
}

// Joins the ended threads outside the lock: a thread marks itself done under
// it, so joining one never waits on this lock.
void ThreadOwner::reapLocked(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> ended;
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done && it->thread.joinable()) {
            ended.push_back(std::move(it->thread));
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    if (ended.empty()) return;
    lock.unlock();
    for (auto& thread : ended) thread.join();
    lock.lock();
}

void ThreadOwner::joinAll() {
    std::unique_lock<std::mutex> lock(mtx_);
    closed_ = true;
    // One of its own threads never waits for another joiner: that one joins it.
    if (runningFor == this && joining_) return;
    joined_.wait(lock, [this] { return !joining_; });
    joining_ = true;
    const auto self = std::this_thread::get_id();
    std::list<Entry> mine;
    for (auto it = threads_.begin(); it != threads_.end();) {
        auto next = std::next(it);
        if (it->thread.get_id() != self) mine.splice(mine.end(), threads_, it);
        it = next;
    }
    lock.unlock();
    // The entries moved to mine stay alive until their threads are joined.
    for (auto& entry : mine) {
        if (entry.thread.joinable()) entry.thread.join();
    }
    lock.lock();
    joining_ = false;
    joined_.notify_all();
}

void ThreadOwner::reopen() {
    std::lock_guard<std::mutex> lock(mtx_);
    closed_ = false;
}

size_t ThreadOwner::running() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return runningLocked();
}

size_t ThreadOwner::runningLocked() const {
    size_t count = 0;
    for (const auto& entry : threads_) count += entry.done ? 0 : 1;
    return count;
}

bool ThreadOwner::waitEnded(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mtx_);
    return ended_.wait_until(lock, deadline, [this] { return runningLocked() == 0; });
}

}  // namespace tov_shared
