// The table of background request records: reads keep records, a later put
// replaces, no record expires, and the bound drops the record that completed
// first but never a running one.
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

// Records live as long as their session: however many are read and
// rewritten, a completed one stays until the bound needs its place.
TEST(MonitoredRequestTableTest, CompletedRecordsStayUntilTheBoundNeedsTheirPlace) {
    MonitoredRequestTable table;
    table.put(record(1, true));
    for (int64_t id = 2; id <= static_cast<int64_t>(MonitoredRequestTable::DEFAULT_CAPACITY); ++id) {
        table.put(record(id, id % 2 == 0));
        GetMonitoredResponse out(1);
        ASSERT_TRUE(table.get(out)) << id;
    }
    EXPECT_EQ(table.size(), MonitoredRequestTable::DEFAULT_CAPACITY);
    EXPECT_TRUE(table.contains(1));
    // One more: the record that completed first makes room.
    table.put(record(5000, false));
    EXPECT_FALSE(table.contains(1));
    EXPECT_TRUE(table.contains(2) && table.contains(3) && table.contains(5000));
}

TEST(MonitoredRequestTableTest, TheBoundDropsTheFirstCompletedAndNeverARunningOne) {
    MonitoredRequestTable table(3);
    table.put(record(10, false));
    table.put(record(13, true));
    table.put(record(11, true));
    table.put(record(13, true, 9));  // completion counts from the first complete put
    table.put(record(12, true));     // over the bound: 13 completed first
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.contains(13));
    EXPECT_TRUE(table.contains(10) && table.contains(11) && table.contains(12));

    // Running again, a record is no longer a candidate.
    table.put(record(11, false));
    table.put(record(14, false));
    EXPECT_FALSE(table.contains(12));
    table.put(record(15, false));
    table.put(record(16, false));
    // Only running records are left; they stay, over the bound.
    EXPECT_TRUE(table.contains(10) && table.contains(11));
    EXPECT_TRUE(table.contains(14) && table.contains(15) && table.contains(16));
    EXPECT_EQ(table.size(), 5u);
}

}  // namespace
}  // namespace tov_shared
