// The progress records of one session's background requests (delete, copy,
// move), by request id, for MONITOR_UPDATE to poll. Reading never removes a
// record; a completed record goes 10 minutes after it completed, and past
// the cap the oldest completed records go first, so a long session keeps a
// bounded table. Records still running are never dropped.
//
// Every operation holds the table's own lock, the innermost of the session's
// locks: nothing else is taken while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "shared/lightAPI/ResultRecords.h"
#include "shared/resource/MetaProgress.h"

namespace tov_shared {

class MonitoredRequestTable : public IMonitoredRequestTable {
public:
    static constexpr int64_t COMPLETED_LIFETIME_MS = 10 * 60 * 1000;
    static constexpr std::size_t DEFAULT_CAPACITY = 1000;

    // clock gives milliseconds on a steady scale (the steady clock by default).
    explicit MonitoredRequestTable(std::size_t capacity = DEFAULT_CAPACITY,
                                   std::function<int64_t()> clock = nullptr);
    MonitoredRequestTable(const MonitoredRequestTable&) = delete;
    MonitoredRequestTable& operator=(const MonitoredRequestTable&) = delete;

    bool contains(int64_t requestID);
    // record.getRequestID() names the record; on true it receives the
    // stored one, otherwise it is left as it was.
    bool get(GetMonitoredResponse& record) override;
    // Stores the record under its request id, replacing an earlier one.
    void put(const GetMonitoredResponse& record) override;
    std::size_t size();

private:
    struct Entry {
        GetMonitoredResponse record;
        int64_t completedAt = -1;  // clock reading when first seen complete
    };
    void prune(int64_t now);

    std::size_t capacity;
    std::function<int64_t()> clock;
    std::map<int64_t, Entry> records;
    std::recursive_mutex mtx;
};

}  // namespace tov_shared
