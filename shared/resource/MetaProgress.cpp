#include "shared/resource/MetaProgress.h"

namespace tov_shared {
namespace meta_progress {

namespace {

int64_t asCount(uint64_t value) { return static_cast<int64_t>(value); }

// The request's record as the table holds it, with new counts and complete
// flag; the paths, method and result the command layer gave it stay.
GetMonitoredResponse withCounts(const GetMonitoredResponse& read, const GetMonitoredResponse::Counts& counts,
                                bool complete) {
    GetMonitoredResponse record(read.getRequestID(), counts, complete, read.getPaths(), read.getMethod(),
                                read.getResourceInfo());
    if (!read.getError().empty()) record.setError(read.getError(), read.getErrorType());
    return record;
}

}  // namespace

void putTotals(IMonitoredRequestTable& table, int64_t requestID, const MetaCounts& counts) {
    GetMonitoredResponse read(requestID);
    table.get(read);
    GetMonitoredResponse::Counts totals;
    totals.totalFileCount = asCount(counts.files);
    totals.totalFolderCount = asCount(counts.folders);
    totals.totalByteCount = asCount(counts.bytes);
    table.put(withCounts(read, totals, false));
}

void putCurrent(IMonitoredRequestTable& table, int64_t requestID, const MetaCounts& counts) {
    GetMonitoredResponse read(requestID);
    table.get(read);
    GetMonitoredResponse::Counts current = read.getCounts();
    current.currentFileCount = asCount(counts.files);
    current.currentFolderCount = asCount(counts.folders);
    current.currentByteCount = asCount(counts.bytes);
    table.put(withCounts(read, current, read.isComplete()));
}

}  // namespace meta_progress
}  // namespace tov_shared
