/*
 * Keeps the latest record for each request id and numbers requests in the order they complete, so
 * that an overfull table drops the lowest number first. Zero marks a running request and exempts
 * it from dropping. Only put adds entries, and it applies the bound before releasing the lock.
 */
#include "session/MonitoredRequestTable.h"

namespace tov_shared {

MonitoredRequestTable::MonitoredRequestTable(std::size_t capacity) : capacity(capacity) {}

bool MonitoredRequestTable::contains(int64_t requestID) {
    std::lock_guard<std::mutex> lock(mtx);
    return records.count(requestID) != 0;
}

bool MonitoredRequestTable::get(GetMonitoredResponse& record) {
    std::lock_guard<std::mutex> lock(mtx);
    const auto found = records.find(record.getRequestID());
    if (found == records.end()) return false;
    record = found->second.record;
    return true;
}

void MonitoredRequestTable::put(const GetMonitoredResponse& record) {
    std::lock_guard<std::mutex> lock(mtx);
    // An unknown id gets a new entry here, with completion 0.
    Entry& entry = records[record.getRequestID()];
    entry.record = record;
    // If ids 7 and 8 complete as 1 and 2, storing 7 complete again keeps 1. An unfinished record
    // resets it to 0, and its next completion gets 3.
    if (!record.isComplete()) entry.completion = 0;
    else if (entry.completion == 0) entry.completion = ++completions;
    bound();
}

std::size_t MonitoredRequestTable::size() {
    std::lock_guard<std::mutex> lock(mtx);
    return records.size();
}

void MonitoredRequestTable::bound() {
    // With capacity 2 and two running requests, a third that completes is itself dropped. If all
    // three are running, nothing qualifies and the table stays at 3.
    while (records.size() > capacity) {
        auto oldest = records.end();
        for (auto it = records.begin(); it != records.end(); ++it) {
            const uint64_t completion = it->second.completion;
            if (completion != 0 && (oldest == records.end() || completion < oldest->second.completion))
                oldest = it;
        }
        if (oldest == records.end()) break;  // only running requests left
        records.erase(oldest);
    }
}

}  // namespace tov_shared
