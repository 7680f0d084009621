/*
 * Runs the idle watch as a loop that sleeps until the last activity plus the time limit, then
 * measures the idle time again and either sleeps on or fires. A refresh only moves the activity
 * time, while close sets the closed flag and wakes the loop. Whichever of close and expiry sets
 * that flag first, under the lock, decides whether the owner is called. A second flag marks the
 * call-back in progress, so close can wait for it although it runs unlocked.
 */
#include "SocketMonitor.h"

#include <exception>
#include <thread>

#include "ThreadOwner.h"
#include "ZLog.h"

namespace tov_shared {

// Idle time counts from construction, not from start, so a delay before start uses up part of the
// first period.
SocketMonitor::SocketMonitor(Listener& owner_, int64_t timeLimitMs)
    : owner(owner_), lastActivity(Clock::now()), timeLimit(timeLimitMs), closed(false) {}

std::shared_ptr<SocketMonitor> SocketMonitor::create(Listener& owner, int64_t timeLimitMs) {
    return std::make_shared<SocketMonitor>(owner, timeLimitMs);
}

std::shared_ptr<SocketMonitor> SocketMonitor::create(Listener& owner, int64_t timeLimitMs,
                                                     std::shared_ptr<void> ownerLife) {
    std::shared_ptr<SocketMonitor> monitor = std::make_shared<SocketMonitor>(owner, timeLimitMs);
    monitor->ownerLife = std::move(ownerLife);
    return monitor;
}

bool SocketMonitor::start(const std::shared_ptr<SocketMonitor>& monitor, ThreadOwner& threads) {
    std::shared_ptr<SocketMonitor> held = monitor;
    // Only the thread keeps the owner alive, so an owner that holds its
    // monitor makes no cycle once the watch has ended.
    std::shared_ptr<void> life = std::move(held->ownerLife);
    // The lambda copies both references, which keeps monitor and owner alive for the thread
    // function. ownerLife is empty afterwards even if the start is refused; the reference is then
    // dropped on return.
    if (threads.start([held, life]() { held->startThreaded(); })) return true;
    ZLOG_INFO << "Monitor not started, its owner is stopping: " << static_cast<const void*>(&monitor->owner);
    return false;
}

void SocketMonitor::refresh() {
    std::lock_guard<std::mutex> guard(lock);
    if (closed) return;
    // No wake-up: the watchdog reads the activity at its deadline anyway, and
    // a transfer refreshes once per block.
    lastActivity = Clock::now();
}

std::shared_ptr<SocketMonitor> SocketMonitor::close() {
    std::unique_lock<std::mutex> guard(lock);
    if (!closed) {
        closed = true;
        ZLOG_INFO << "Monitor closed for: " << static_cast<const void*>(&owner);
        wake.notify_all();
    }
    // The call-back itself may close its monitor: it does not wait for itself.
    if (std::this_thread::get_id() != watchdogThread)
        callbackEnded.wait(guard, [this] { return !callbackRunning; });
    return nullptr;
}

bool SocketMonitor::isClosed() {
    std::lock_guard<std::mutex> guard(lock);
    return closed;
}

void SocketMonitor::startThreaded() {
    const void* ownerAddress = &owner;
    ZLOG_INFO << "Starting monitor for socket handler: timer=" << timeLimit << ", owner=" << ownerAddress;
    bool callOwner = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        // Stored before a call-back can run, so close can tell a call from inside the call-back
        // from one by another thread.
        watchdogThread = std::this_thread::get_id();
        while (!closed) {
            // With a limit of 30000 ms and a refresh at 20000, the wait still ends at 30000, finds
            // 10000 ms idle and goes round again with a deadline of 50000.
            const Clock::time_point deadline = lastActivity + std::chrono::milliseconds(timeLimit);
            try {
                while (Clock::now() < deadline && !closed) wake.wait_until(guard, deadline);
            } catch (const std::exception& e) {
                ZLOG_WARNING << "Monitor socket exception while waiting: " << e.what()
                             << ", owner=" << ownerAddress;
                continue;
            } catch (...) {
                continue;
            }
            const int64_t idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity).count();
            if (idle >= timeLimit) {
                callOwner = interruptIdleLocked();
                break;
            }
        }
    }
    // The lock is released before the owner is called.
    if (callOwner) {
        // The destructor releases threads waiting in close; without the notification they would
        // stay blocked on callbackEnded.
        struct Ended {
            SocketMonitor& monitor;
            ~Ended() {
                std::lock_guard<std::mutex> guard(monitor.lock);
                monitor.callbackRunning = false;
                monitor.callbackEnded.notify_all();
            }
        } ended{*this};
        owner.onMonitorTimeout();
    }
    // Uses the address saved at the start, because the owner may already be freed once the
    // call-back has ended.
    ZLOG_INFO << "Socket monitor thread exiting and destroyed for: " << ownerAddress;
}

bool SocketMonitor::interruptIdleLocked() {
    if (closed) {
        ZLOG_INFO << "Monitored socket interrupted: (owner forced close)";
        return false;
    }
    ZLOG_INFO << "Monitored socket idle interrupted: " << static_cast<const void*>(&owner);
    closed = true;
    // Set in the same locked step as closed. Otherwise a close in between would see no call-back
    // running and return just before it begins.
    callbackRunning = true;
    return true;
}

}  // namespace tov_shared
