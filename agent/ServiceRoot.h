// The composition root's ledger: the long-lived services in start-up order.
// startAll starts them in the order they were added; stopAll stops the ones
// that started, in reverse order. A start that throws stops the services
// already started (reverse order) and rethrows.
//
// Locking: mtx_ guards services_, started_, starting_ and stopping_; no
// start or stop runs under it. stopAll may be called by several threads and
// while startAll runs: it waits for the start under way, then stops; a second
// stopAll waits until the first has stopped everything (stopped_ signals
// both). startAll starts nothing once a stop has begun.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tov_shared {

class ServiceRoot {
public:
    ServiceRoot() = default;
    ~ServiceRoot();
    ServiceRoot(const ServiceRoot&) = delete;
    ServiceRoot& operator=(const ServiceRoot&) = delete;

    // Adds a service after the ones added so far; either step may be empty.
    void add(std::string name, std::function<void()> start, std::function<void()> stop);

    void startAll();
    // A stop that throws is logged; the others still run.
    void stopAll();

    // Services started and not yet stopped.
    size_t started() const;

private:
    struct Service {
        std::string name;
        std::function<void()> start;
        std::function<void()> stop;
    };

    void stopStarted(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mtx_;
    std::condition_variable stopped_;
    std::vector<Service> services_;
    size_t started_ = 0;  // services_[0, started_) are running
    bool starting_ = false;  // a start runs outside the lock
    bool stopping_ = false;
};

}  // namespace tov_shared
