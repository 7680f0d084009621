#include "server/FloodLog.h"

#include "common/ZLog.h"

namespace http {
namespace server {

namespace {

// Bounds the memory a flood of distinct addresses can take: past it, new
// addresses are counted together.
const size_t MAX_PERIODS = 1024;
const char* const OTHER_ADDRESSES = "other addresses";

}  // namespace

FloodLog::FloodLog(std::function<Clock::time_point()> clock, std::chrono::seconds period)
    : clock_(std::move(clock)), period_(period) {}

FloodLog::~FloodLog() {
    std::lock_guard<std::mutex> lock(mtx_);
    flushLocked(clock_(), true);
}

std::string FloodLog::grouped(uint64_t count) {
    std::string digits = std::to_string(count);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

bool FloodLog::first(const char* what, const std::string& address) {
    std::lock_guard<std::mutex> lock(mtx_);
    const auto now = clock_();
    if (now >= nextFlush_) flushLocked(now, false);
    Key key(what, address);
    auto it = periods_.find(key);
    if (it != periods_.end()) {
        ++it->second.counted;
        return false;
    }
    if (periods_.size() < MAX_PERIODS) {
        periods_.emplace(std::move(key), Period{now, 0});
        return true;
    }
    key.second = OTHER_ADDRESSES;
    it = periods_.emplace(std::move(key), Period{now, 0}).first;
    ++it->second.counted;
    return false;
}

void FloodLog::flush() {
    std::lock_guard<std::mutex> lock(mtx_);
    flushLocked(clock_(), false);
}

// A period that ended with events counted is written and a new one begins;
// one that ended without is dropped, so the next event is written in full.
void FloodLog::flushLocked(Clock::time_point now, bool all) {
    nextFlush_ = now + std::chrono::seconds(1);
    for (auto it = periods_.begin(); it != periods_.end();) {
        Period& period = it->second;
        if (!all && now - period.since < period_) {
            ++it;
        } else if (period.counted == 0) {
            it = periods_.erase(it);
        } else {
            write(it->first, period);
            period = Period{now, 0};
            ++it;
        }
    }
}

void FloodLog::write(const Key& key, const Period& period) const {
    ZLOG_WARNING << grouped(period.counted) << " " << key.first << " " << key.second << " in the last "
                 << period_.count() << " s";
}

}  // namespace server
}  // namespace http
