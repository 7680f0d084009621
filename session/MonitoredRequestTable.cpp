#include "session/MonitoredRequestTable.h"

#include <chrono>
#include <utility>

namespace tov_shared {

namespace {

int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

MonitoredRequestTable::MonitoredRequestTable(std::size_t capacity, std::function<int64_t()> clock)
    : capacity(capacity), clock(clock ? std::move(clock) : steadyMillis) {}

bool MonitoredRequestTable::contains(int64_t requestID) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    prune(clock());
    return records.count(requestID) != 0;
}

bool MonitoredRequestTable::get(GetMonitoredResponse& record) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    prune(clock());
    const auto found = records.find(record.getRequestID());
    if (found == records.end()) return false;
    record = found->second.record;
    return true;
}

void MonitoredRequestTable::put(const GetMonitoredResponse& record) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    const int64_t now = clock();
    Entry& entry = records[record.getRequestID()];
    const bool wasComplete = entry.completedAt >= 0;
    entry.record = record;
    if (!record.isComplete()) entry.completedAt = -1;
    else if (!wasComplete) entry.completedAt = now;
    prune(now);
}

std::size_t MonitoredRequestTable::size() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return records.size();
}

void MonitoredRequestTable::prune(int64_t now) {
    for (auto it = records.begin(); it != records.end();) {
        const int64_t completed = it->second.completedAt;
        if (completed >= 0 && now - completed >= COMPLETED_LIFETIME_MS) it = records.erase(it);
        else ++it;
    }
    while (records.size() > capacity) {
        auto oldest = records.end();
        for (auto it = records.begin(); it != records.end(); ++it) {
            const int64_t completed = it->second.completedAt;
            if (completed >= 0 && (oldest == records.end() || completed < oldest->second.completedAt))
                oldest = it;
        }
        if (oldest == records.end()) break;  // only running requests left
        records.erase(oldest);
    }
}

}  // namespace tov_shared
