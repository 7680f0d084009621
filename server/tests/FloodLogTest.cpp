// The count log on a clock of the test's: the first event of a period in
// full, the others as one count line at its end, a quiet period dropped,
// and a bounded number of addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/tests/LogCapture.h"
#include "common/tests/TestSupport.h"
#include "server/FloodLog.h"

using http::server::FloodLog;
using tov_shared::testing_support::countOf;
using tov_shared::testing_support::LogCapture;

namespace {

// The tests drive FloodLog on a clock they move themselves and read the result from the captured
// log. first() returns true when the caller should write the event in full and false when it was
// only counted. Count lines come from flush(), from a late event or from the destructor. The clock
// lambda holds now by reference, so adding to now passes time without sleeping. Each test marks
// the log first, so that earlier output is not counted.
TEST(FloodLogTest, FirstAtOnceThenOneCountLinePerPeriod) {
    auto& log = LogCapture::instance();
    log.mark();
    FloodLog::Clock::time_point now = FloodLog::Clock::now();
    FloodLog flood([&now] { return now; });
    const char* refused = "connections refused from";
    EXPECT_TRUE(flood.first(refused, "192.0.2.1"));
    EXPECT_TRUE(flood.first("connections closed for newcomers from", "192.0.2.1"));
    // Three firsts in a row: text and address together form the key, so changing either starts a
    // separate run.
    EXPECT_TRUE(flood.first(refused, "192.0.2.2"));
    for (int i = 0; i < 58984; ++i) EXPECT_FALSE(flood.first(refused, "192.0.2.1"));
    now += std::chrono::seconds(9);
    flood.flush();
    EXPECT_EQ(0u, countOf(log.text(), "in the last 10 s")) << log.text();

    // 9 s + 1 s is exactly the period, so its end counts as over.
    now += std::chrono::seconds(1);
    flood.flush();
    EXPECT_EQ(1u, countOf(log.text(), "58,984 connections refused from 192.0.2.1 in the last 10 s\n")) << log.text();
    // One line in all: the two keys that had a first event but no repeat write no count.
    EXPECT_EQ(1u, countOf(log.text(), "in the last 10 s")) << log.text();
    // The next period counts again; a period without events ends the run.
    EXPECT_FALSE(flood.first(refused, "192.0.2.1"));
    now += std::chrono::seconds(10);
    flood.flush();
    EXPECT_EQ(1u, countOf(log.text(),  " 1 connections refused from 192.0.2.1 in the last 10 s\n")) << log.text();
    now += std::chrono::seconds(10);
    flood.flush();
    // The flush before this found a period without events, which ended the run, so the same key is
    // reported in full again.
    EXPECT_TRUE(flood.first(refused, "192.0.2.1"));
    EXPECT_EQ(2u, countOf(log.text(), "in the last 10 s")) << log.text();
}

// No flush() here: the event at 11 s makes the count line appear. The line says 2, as the first
// event was reported in full and the late one falls into the next count.
TEST(FloodLogTest, AnEventAfterThePeriodWritesTheCountFirst) {
    auto& log = LogCapture::instance();
    log.mark();
    FloodLog::Clock::time_point now = FloodLog::Clock::now();
    FloodLog flood([&now] { return now; });
    EXPECT_TRUE(flood.first("failed logins from", "198.51.100.4"));
    EXPECT_FALSE(flood.first("failed logins from", "198.51.100.4"));
    EXPECT_FALSE(flood.first("failed logins from", "198.51.100.4"));
    now += std::chrono::seconds(11);
    EXPECT_FALSE(flood.first("failed logins from", "198.51.100.4"));
    EXPECT_EQ(1u, countOf(log.text(), "2 failed logins from 198.51.100.4 in the last 10 s")) << log.text();
}

TEST(FloodLogTest, ManyAddressesAreCountedTogetherPastTheBound) {
    auto& log = LogCapture::instance();
    log.mark();
    FloodLog::Clock::time_point now = FloodLog::Clock::now();
    {
        // The inner scope runs the destructor before the log is read, while now, which the clock
        // still refers to, is alive.
        FloodLog flood([&now] { return now; });
        int written = 0;
        for (int i = 0; i < 5000; ++i)
            if (flood.first("connections refused from", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)))
                ++written;
        // The remaining 5000 - 1024 = 3976 addresses share the one count line checked below.
        EXPECT_EQ(1024, written);
    }
    // The destructor writes what is counted.
    EXPECT_EQ(1u, countOf(log.text(), "3,976 connections refused from other addresses in the last 10 s")) << log.text();
}

TEST(FloodLogTest, CountsAreGroupedByThousands) {
    const struct {
        uint64_t count;
        const char* text;
    } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {58984, "58,984"}, {1234567, "1,234,567"}};
    for (const auto& c : cases) EXPECT_EQ(c.text, FloodLog::grouped(c.count));
}

}  // namespace
