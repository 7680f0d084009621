// The table of background request records: reads keep records, a later put
// replaces, completed records expire 10 minutes after completion, and the
// cap drops the oldest completed records but never a running one.
#include <gtest/gtest.h>

#include "session/MonitoredRequestTable.h"

namespace tov_shared {
namespace {

GetMonitoredResponse record(int64_t id, bool complete, int64_t currentFiles = 0) {
    GetMonitoredResponse::Counts counts;
    counts.currentFileCount = currentFiles;
    return GetMonitoredResponse(id, counts, complete);
}

TEST(MonitoredRequestTableTest, GetCopiesTheStoredRecordAndLeavesAMissOnItsOwn) {
    MonitoredRequestTable table;
    GetMonitoredResponse probe = record(5, false, 42);
    EXPECT_FALSE(table.contains(5));
    EXPECT_FALSE(table.get(probe));
    EXPECT_EQ(probe.getCurrentFileCount(), 42);

    table.put(record(5, false, 1));
    table.put(record(5, false, 2));
    GetMonitoredResponse out(5);
    ASSERT_TRUE(table.get(out));
    EXPECT_EQ(out.getCurrentFileCount(), 2);
    // Reading again still finds it: a read never removes.
    ASSERT_TRUE(table.get(out));
    EXPECT_TRUE(table.contains(5));
    EXPECT_EQ(table.size(), 1u);
}

TEST(MonitoredRequestTableTest, CompletedRecordsExpireTenMinutesAfterCompletion) {
    int64_t now = 1000;
    MonitoredRequestTable table(100, [&now] { return now; });
    table.put(record(1, false));
    table.put(record(2, true));
    now += MonitoredRequestTable::COMPLETED_LIFETIME_MS - 1;
    // Completion is timed from the first complete put, not from later ones.
    table.put(record(2, true, 9));
    EXPECT_TRUE(table.contains(2));
    now += 1;
    EXPECT_FALSE(table.contains(2));
    // A running request is kept however long it runs.
    now += 10 * MonitoredRequestTable::COMPLETED_LIFETIME_MS;
    EXPECT_TRUE(table.contains(1));
    table.put(record(1, true));
    now += MonitoredRequestTable::COMPLETED_LIFETIME_MS;
    EXPECT_FALSE(table.contains(1));
}

TEST(MonitoredRequestTableTest, TheCapDropsTheOldestCompletedFirstAndNeverARunningOne) {
    int64_t now = 0;
    MonitoredRequestTable table(3, [&now] { return now; });
    table.put(record(10, false));
    now = 1;
    table.put(record(11, true));
    now = 2;
    table.put(record(12, true));
    now = 3;
    table.put(record(13, true));  // over the cap: 11 completed first
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.contains(11));
    EXPECT_TRUE(table.contains(10));
    EXPECT_TRUE(table.contains(12));

    table.put(record(14, false));
    table.put(record(15, false));
    table.put(record(16, false));
    // Only running records are left; they stay, over the cap.
    EXPECT_TRUE(table.contains(10));
    EXPECT_TRUE(table.contains(14) && table.contains(15) && table.contains(16));
    EXPECT_FALSE(table.contains(12) || table.contains(13));
}

}  // namespace
}  // namespace tov_shared
