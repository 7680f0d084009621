/*
 * Runs a caller's function repeatedly on one owned thread. The launched loop sleeps on a condition
 * variable until a full interval has passed since the last tick began, then calls the tick with
 * the mutex released. Interval changes and stop requests are stored under that mutex before the
 * sleeper is notified, so none is missed between its check and its wait.
 */
#include "common/KeepAlivePump.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/User.h"
#include "common/ZLog.h"

namespace tov_shared {

KeepAlivePump::~KeepAlivePump() { stop(); }

bool KeepAlivePump::start(int64_t intervalMillis, std::function<void()> tick) {
    std::lock_guard<std::mutex> lock(mtx_);
    if (started_ || stopping_) return false;
    interval_ = std::chrono::milliseconds(std::max<int64_t>(1, intervalMillis));
    // Keeps the launch result, so a later call may try again after a failed one.
    started_ = thread_.start([this, tick = std::move(tick)] { run(tick); });
    return started_;
}

void KeepAlivePump::setInterval(int64_t intervalMillis) {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        interval_ = std::chrono::milliseconds(std::max<int64_t>(1, intervalMillis));
    }
    wake_.notify_all();
}

void KeepAlivePump::stop() {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.joinAll();
}

bool KeepAlivePump::started() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return started_;
}

void KeepAlivePump::run(const std::function<void()>& tick) {
    // The process's own work, whichever caller's thread started it.
    User::revertThreadIdentity();
    auto cycleStart = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mtx_);
            for (;;) {
                if (stopping_) return;
                const auto due = cycleStart + interval_;
                if (std::chrono::steady_clock::now() >= due) break;
                // Woken early only to re-read the interval or to stop.
                wake_.wait_until(lock, due);
            }
        }
        // Measured from the tick's start: at 1000 ms, a 300 ms tick leaves a 700 ms wait, and an
        // overrunning tick is followed by one at once.
        cycleStart = std::chrono::steady_clock::now();
        try {
            tick();
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Keep-alive failed: " << e.what();
        } catch (...) {
            ZLOG_WARNING << "Keep-alive failed: unknown error";
        }
    }
}

}  // namespace tov_shared
