// Idle watchdog of one connection owner. The owner refreshes it on activity;
// when no refresh came for the whole time limit, the watchdog thread calls
// Listener::onMonitorTimeout once and ends. close() ends the watch without a
// call-back; while a call-back runs, close() from any other thread returns
// only after it, so the owner may then free what the call-back uses. The
// call-back runs without the monitor's lock, and whoever calls close() must
// not hold a lock that the call-back takes. Idle time is measured on the steady clock, so wall-clock steps
// neither fire nor delay it.
//
// Usage: auto m = SocketMonitor::create(owner, ms); SocketMonitor::start(m, threads);
// m->refresh() ...; m = m->close();  The watchdog runs on a thread of the
// ThreadOwner it is given, which joins it; the thread keeps the monitor alive
// until it ends, so the owner may drop its reference at any time. Whoever
// joins that ThreadOwner closes its monitors first, or waits out their limits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "Listener.h"

namespace tov_shared {

class ThreadOwner;

class SocketMonitor {
public:
    SocketMonitor(Listener& owner, int64_t timeLimitMs);
    SocketMonitor(const SocketMonitor&) = delete;
    SocketMonitor& operator=(const SocketMonitor&) = delete;

    static std::shared_ptr<SocketMonitor> create(Listener& owner, int64_t timeLimitMs);
    // As create, for an owner that another thread may free: the watchdog
    // thread holds ownerLife until it ends, so the owner outlives a call-back
    // in progress.
    static std::shared_ptr<SocketMonitor> create(Listener& owner, int64_t timeLimitMs,
                                                 std::shared_ptr<void> ownerLife);
    // Starts the watchdog on a thread of threads, which holds the monitor.
    // False (no watch) once threads is joining.
    static bool start(const std::shared_ptr<SocketMonitor>& monitor, ThreadOwner& threads);

    void refresh();
    // Always returns a null reference for the owner to store.
    std::shared_ptr<SocketMonitor> close();
    bool isClosed();

private:
    using Clock = std::chrono::steady_clock;

    void startThreaded();
    // With lock held: true when the owner is to be called back, which the
    // caller does after releasing lock.
    bool interruptIdleLocked();

    Listener& owner;
    std::shared_ptr<void> ownerLife;  // handed to the thread by start
    Clock::time_point lastActivity;
    int64_t timeLimit;
    bool closed;
    bool callbackRunning = false;
    std::thread::id watchdogThread;
    // Guards lastActivity, closed, callbackRunning and watchdogThread. Taken
    // alone: never held while the owner is called or another lock is taken.
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable callbackEnded;
};

}  // namespace tov_shared
