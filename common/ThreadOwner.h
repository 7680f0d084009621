// Owns the threads an object starts: lists each one, joins those whose task
// has ended, and joins them all in joinAll and in its destructor, so nothing
// an owned thread uses can be freed while it runs. How a task is asked to end
// (a flag, a closed socket, a condition) is the caller's: stop it first, then
// joinAll.
//
// Locking: mtx_ guards threads_ and closed_ only; no task runs under it.
// joinAll may be called by several threads: the second waits for the first.
// Called from one of its own threads, joinAll joins all the others and
// leaves that one to the next joinAll or the destructor, which must then run
// on another thread; while another joinAll runs, it returns at once (that
// joinAll joins it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tov_shared {

class ThreadOwner {
public:
    ThreadOwner() = default;
    ~ThreadOwner();
    ThreadOwner(const ThreadOwner&) = delete;
    ThreadOwner& operator=(const ThreadOwner&) = delete;

    // Runs task on a new thread; false (task not run) once joinAll has begun.
    // An exception leaving the task is logged, never ends the process.
    bool start(std::function<void()> task);

    // Refuses new tasks and joins every thread started.
    void joinAll();

    // Takes tasks again after joinAll (an owner that is started again).
    void reopen();

    // Threads started whose task has not ended.
    size_t running() const;

    // Waits until every thread started has ended its task (joined or not),
    // or until deadline; true when they all have.
    bool waitEnded(std::chrono::steady_clock::time_point deadline) const;

private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };

    void reapLocked(std::unique_lock<std::mutex>& lock);
    size_t runningLocked() const;

    mutable std::mutex mtx_;
    std::condition_variable joined_;
    mutable std::condition_variable ended_;  // a task ended
    std::list<Entry> threads_;
    bool closed_ = false;
    bool joining_ = false;
};

}  // namespace tov_shared
