// A value that many threads read and write one at a time: get returns a
// copy and set replaces it, each under a lock held only while the value is
// copied. Used for the single-field accessors of the settings records.
#pragma once

#include <mutex>
#include <utility>

namespace tov_shared {

template <typename T>
class Synchronized {
public:
    Synchronized() = default;
    explicit Synchronized(T value) : value_(std::move(value)) {}
    Synchronized(const Synchronized&) = delete;
    Synchronized& operator=(const Synchronized&) = delete;

    T get() const {
        std::lock_guard<std::mutex> lock(mtx_);
        return value_;
    }
    void set(T value) {
        std::lock_guard<std::mutex> lock(mtx_);
        value_ = std::move(value);
    }
    // Runs fn on the stored value under the lock; fn must not call back.
    template <typename Fn>
    auto update(Fn fn) {
        std::lock_guard<std::mutex> lock(mtx_);
        return fn(value_);
    }

private:
    mutable std::mutex mtx_;
    T value_{};
};

}  // namespace tov_shared
