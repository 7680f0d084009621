// The progress records of one session's background requests (delete, copy,
// move), by request id, for MONITOR_UPDATE to poll. Records live as long as
// the session: reading never removes one, and none expires. Only the bound
// drops records: past it the record that completed first goes, so a long
// session keeps a bounded table; records still running are never dropped.
//
// Every operation holds the table's own lock, the innermost of the session's
// locks: nothing else is taken while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "shared/lightAPI/ResultRecords.h"
#include "shared/resource/MetaProgress.h"

namespace tov_shared {

class MonitoredRequestTable : public IMonitoredRequestTable {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 1000;

    explicit MonitoredRequestTable(std::size_t capacity = DEFAULT_CAPACITY);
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
        uint64_t completion = 0;  // order of first completion; 0 while running
    };
    // Drops completed records past the capacity; mtx held.
    void bound();

    const std::size_t capacity;
    uint64_t completions = 0;
    std::map<int64_t, Entry> records;
    std::mutex mtx;  // records, completions
};

}  // namespace tov_shared
