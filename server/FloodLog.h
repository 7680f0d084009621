// The log lines a peer can cause by the thousand (refused and evicted
// connections, failed handshakes, failed logins) written by count, so a
// flood cannot wash the log history away: per kind and address, the first
// line of a period is written in full at once, the others of the period
// are counted and written as one line when it ends ("58,984 connections
// refused from 127.0.0.2 in the last 10 s"). Thread-safe; the clock is
// handed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace http {
namespace server {

class FloodLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit FloodLog(std::function<Clock::time_point()> clock = Clock::now,
                      std::chrono::seconds period = std::chrono::seconds(10));
    // Writes what is still counted.
    ~FloodLog();
    FloodLog(const FloodLog&) = delete;
    FloodLog& operator=(const FloodLog&) = delete;

    // One event of the kind from the address; what names it in the count
    // line ("connections refused from"). True when the caller writes the
    // event's own line now; false when it is counted.
    bool first(const char* what, const std::string& address);
    // Writes the count line of every period that has ended; the listener
    // calls it every second.
    void flush();

    // "58984" -> "58,984".
    static std::string grouped(uint64_t count);

private:
    struct Period {
        Clock::time_point since;
        uint64_t counted = 0;
    };
    using Key = std::pair<std::string, std::string>;  // what, address
    void flushLocked(Clock::time_point now, bool all);
    void write(const Key& key, const Period& period) const;

    const std::function<Clock::time_point()> clock_;
    const std::chrono::seconds period_;
    std::mutex mtx_;  // periods_, nextFlush_; a leaf (the log takes no lock of ours)
    std::map<Key, Period> periods_;
    Clock::time_point nextFlush_;
};

}  // namespace server
}  // namespace http
