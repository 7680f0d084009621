// A keep-alive pump: one thread, owned here, that calls a tick every
// interval until stop. Started once, by the first caller that needs it;
// stop ends and joins it, and after stop no pump starts again. The thread
// works as the process (its file-system identity reverted), whichever
// caller's thread started it.
//
// The tick runs on the pump's thread with no lock of the pump's held, so it
// may take its owner's locks, and its owner may call setInterval under them.
// stop waits for a running tick to end: never call it from inside the tick
// or while holding a lock the tick takes.
//
// Locking: mtx_ guards interval_, started_ and stopping_; wake_ is its
// condition. Order: a tick's or a caller's own locks before mtx_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/ThreadOwner.h"

namespace tov_shared {

class KeepAlivePump {
public:
    KeepAlivePump() = default;
    ~KeepAlivePump();  // stops
    KeepAlivePump(const KeepAlivePump&) = delete;
    KeepAlivePump& operator=(const KeepAlivePump&) = delete;

    // Starts the pump: tick every intervalMillis (at least 1), the first one
    // an interval from now. False, and nothing started, when a pump was
    // started already or stop has begun.
    bool start(int64_t intervalMillis, std::function<void()> tick);

    // The cycle from now on; the running wait is measured again from the
    // last tick.
    void setInterval(int64_t intervalMillis);

    // Ends the pump and joins it, after a running tick has returned; no tick
    // starts once stop has begun. A second call waits for the first.
    void stop();

    // Whether a start has run a pump (it stays true after stop).
    bool started() const;

private:
    void run(const std::function<void()>& tick);

    mutable std::mutex mtx_;
    std::condition_variable wake_;  // stop, or the interval changed
    std::chrono::milliseconds interval_{1};
    bool started_ = false;
    bool stopping_ = false;
    ThreadOwner thread_;  // last: joined before the members it uses go
};

}  // namespace tov_shared
