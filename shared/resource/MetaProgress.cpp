#include "shared/resource/MetaProgress.h"

namespace tov_shared {
namespace meta_progress {

namespace {

int64_t asCount(uint64_t value) { return static_cast<int64_t>(value); }

// The request's record as the table holds it, or a new one (totals -1, not
// complete) when it holds none. A pass reads the record after every entry:
// one per thread, read over again, keeps its strings' memory instead of
// building and freeing a record each time.
GetMonitoredResponse& readRecord(IMonitoredRequestTable& table, int64_t requestID) {
    thread_local GetMonitoredResponse record;
    if (record.getRequestID() != requestID) record = GetMonitoredResponse(requestID);
    // Left as it was when the table holds none: what an earlier read gave.
    if (!table.get(record)) record = GetMonitoredResponse(requestID);
    return record;
}

}  // namespace

// The record goes back as it was read with new counts: the paths, method,
// result, error and complete flag the command layer gave it stay.
void putTotals(IMonitoredRequestTable& table, int64_t requestID, const MetaCounts& counts) {
    GetMonitoredResponse& record = readRecord(table, requestID);
    GetMonitoredResponse::Counts totals;
    totals.totalFileCount = asCount(counts.files);
    totals.totalFolderCount = asCount(counts.folders);
    totals.totalByteCount = asCount(counts.bytes);
    record.setCounts(totals);
    record.setComplete(false);
    table.put(record);
}

void putCurrent(IMonitoredRequestTable& table, int64_t requestID, const MetaCounts& counts) {
    GetMonitoredResponse& record = readRecord(table, requestID);
    GetMonitoredResponse::Counts current = record.getCounts();
    current.currentFileCount = asCount(counts.files);
    current.currentFolderCount = asCount(counts.folders);
    current.currentByteCount = asCount(counts.bytes);
    record.setCounts(current);
    table.put(record);
}

}  // namespace meta_progress
}  // namespace tov_shared
