// The progress of a meta command (delete, copy, move): the counters one pass
// over a tree keeps, and the table its progress record is written to. The
// table is the session's (MonitoredRequestTable); the resource layer sees it
// only through this interface.
#pragma once

#include <cstdint>

#include "shared/lightAPI/ResultRecords.h"

namespace tov_shared {

// One pass over a tree (counting, deleting or copying), shared by the whole
// recursion; every pass starts from zero.
struct MetaCounts {
    uint64_t files = 0;
    uint64_t folders = 0;
    uint64_t bytes = 0;  // the sizes of the files met
};

class IMonitoredRequestTable {
public:
    virtual ~IMonitoredRequestTable() = default;
    // record.getRequestID() names the record; on true it receives the
    // stored one, otherwise it is left as it was.
    virtual bool get(GetMonitoredResponse& record) = 0;
    // Stores the record under its request id, replacing an earlier one.
    virtual void put(const GetMonitoredResponse& record) = 0;
};

namespace meta_progress {

// A record with the counts as totals, current counts 0, not complete: what
// the counting pass writes after every entry.
void putTotals(IMonitoredRequestTable& table, int64_t requestID, const MetaCounts& counts);
// The request's record with counts as its current counts; the totals and
// the complete flag stay as the table holds them (totals -1, not complete,
// when it holds none). What a deleting or copying pass writes after every
// entry.
void putCurrent(IMonitoredRequestTable& table, int64_t requestID, const MetaCounts& counts);

}  // namespace meta_progress
}  // namespace tov_shared
