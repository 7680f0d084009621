/*
 * Keeps a vector of services and a count of the running ones at its front: startAll moves the
 * count up, stopStarted moves it down. Both release the lock around the callbacks, and the flags
 * starting_ and stopping_ tell other threads what is under way meanwhile.
 */
#include "agent/ServiceRoot.h"

#include <exception>
#include <utility>

#include "common/ZLog.h"

namespace tov_shared {

ServiceRoot::~ServiceRoot() { stopAll(); }

void ServiceRoot::add(std::string name, std::function<void()> start, std::function<void()> stop) {
    std::lock_guard<std::mutex> lock(mtx_);
    services_.push_back(Service{std::move(name), std::move(start), std::move(stop)});
}

void ServiceRoot::startAll() {
    std::unique_lock<std::mutex> lock(mtx_);
    while (started_ < services_.size() && !stopping_) {
        const Service& service = services_[started_];
        // Copied, because add may grow the vector while the lock is released and leave service
        // dangling.
        const std::function<void()> start = service.start;
        const std::string name = service.name;
        starting_ = true;
        lock.unlock();
        try {
            ZLOG_INFO << "Starting service: " << name;
            if (start) start();
        } catch (...) {
            ZLOG_ERROR << "Service failed to start: " << name;
            lock.lock();
            // Cleared before stopStarted, which waits for it and would otherwise block this thread
            // for good. The failed service is not counted, so its stop is not run.
            starting_ = false;
            stopped_.notify_all();
            stopStarted(lock);
            throw;
        }
        lock.lock();
        starting_ = false;
        ++started_;
        stopped_.notify_all();
    }
}

void ServiceRoot::stopAll() {
    std::unique_lock<std::mutex> lock(mtx_);
    stopStarted(lock);
}

void ServiceRoot::stopStarted(std::unique_lock<std::mutex>& lock) {
    if (stopping_) {
        stopped_.wait(lock, [this] { return !stopping_; });
        return;
    }
    stopping_ = true;
    // A start under way finishes first, so its service is stopped too.
    stopped_.wait(lock, [this] { return !starting_; });
    while (started_ > 0) {
        const Service& service = services_[started_ - 1];
        const std::function<void()> stop = service.stop;
        const std::string name = service.name;
        lock.unlock();
        try {
            ZLOG_INFO << "Stopping service: " << name;
            if (stop) stop();
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Service " << name << " failed to stop: " << e.what();
        } catch (...) {
            ZLOG_WARNING << "Service " << name << " failed to stop";
        }
        lock.lock();
        // Lowered only after stop has ended, so started() counts the service until then. With
        // three running, the stops go to indices 2, 1, 0.
        --started_;
    }
    stopping_ = false;
    stopped_.notify_all();
}

size_t ServiceRoot::started() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return started_;
}

}  // namespace tov_shared
