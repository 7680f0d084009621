#include "common/TimeTools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/tests/ForkedTest.h"

using tov_shared::TimeTools;
using tov_shared::testing_support::runForked;

namespace {

// The zone is process-wide: each zone runs in a child of its own.
void inZone(const char* zone, const std::function<void()>& body) {
    runForked([&] {
        ::setenv("TZ", zone, 1);
        ::tzset();
        TimeTools::offset = -1;
        body();
    });
}

TEST(TimeToolsTest, ClockConversionsTruncate) {
    EXPECT_EQ(TimeTools::microsToMillis(1999999), 1000);
    EXPECT_EQ(TimeTools::microsToMillis(999999), 0);
    int64_t before = TimeTools::nowSeconds();
    int64_t millis = TimeTools::nowMillis();
    int64_t after = TimeTools::nowSeconds();
    EXPECT_GE(millis / 1000, before);
    EXPECT_LE(millis / 1000, after);
    EXPECT_EQ(TimeTools::clockMillis() % 1000, 0);
}

// The whole seconds and the milliseconds are one clock: just past a second's turn,
// the seconds never still show the second before, as time()'s coarse clock can.
TEST(TimeToolsTest, SecondsNeverLagTheMillisecondsReadBeforeThem) {
    const int64_t start = TimeTools::nowMillis();
    int64_t turns = 0;
    int64_t lastSecond = start / 1000;
    for (int64_t i = 0; i < 50000000 && turns < 3 && TimeTools::nowMillis() - start < 5000; ++i) {
        const int64_t millis = TimeTools::nowMillis();
        const int64_t seconds = TimeTools::nowSeconds();
        ASSERT_GE(seconds, millis / 1000) << "after " << turns << " turn(s)";
        if (millis / 1000 != lastSecond) {
            lastSecond = millis / 1000;
            ++turns;
        }
    }
}

TEST(TimeToolsTest, PtimeToSecondsTruncatesTowardZero) {
    using namespace boost::posix_time;
    using boost::gregorian::date;
    EXPECT_EQ(TimeTools::ptimeToSeconds(ptime(date(1970, 1, 2), milliseconds(1999))), 86401);
    EXPECT_EQ(TimeTools::ptimeToSeconds(ptime(date(1969, 12, 31), hours(23) + minutes(59) +
                                                                       seconds(59) + millisec(500))),
              0);
}

struct ZoneCase {
    const char* zone;
    int64_t offset;
};

TEST(TimeToolsTest, UtcOffsetAndLocalDateTexts) {
    // POSIX zone strings count west of UTC as positive.
    const ZoneCase cases[] = {{"UTC0", 0}, {"XXX-1", -3600}, {"XXX-2", -7200}, {"XXX+5", 18000}};
    for (const auto& c : cases) {
        inZone(c.zone, [&] {
            EXPECT_EQ(TimeTools::getUtcOffset(), c.offset) << c.zone;
            // Midnight 2020-03-01 UTC is 1583020800.
            EXPECT_EQ(TimeTools::parseDateTime("2020-03-01 00:00:00"), 1583020800 + c.offset) << c.zone;
            EXPECT_EQ(TimeTools::parseDateTime("2020-03-01 12:30:15.250"),
                      1583020800 + 12 * 3600 + 30 * 60 + 15 + c.offset);
            EXPECT_EQ(TimeTools::parseDateTime("2020-03-01"), 1583020800 + c.offset);
            EXPECT_EQ(TimeTools::parseDateTime("2020-Mar-01 00:00"), 1583020800 + c.offset);
        });
    }
}

TEST(TimeToolsTest, OnlyANonNegativeOffsetIsCached) {
    inZone("XXX+5", [] {
        EXPECT_EQ(TimeTools::getUtcOffset(), 18000);
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        EXPECT_EQ(TimeTools::getUtcOffset(), 18000);  // kept
    });
    inZone("XXX-1", [] {
        EXPECT_EQ(TimeTools::getUtcOffset(), -3600);
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        EXPECT_EQ(TimeTools::getUtcOffset(), 0);  // a negative value was not kept
    });
}

TEST(TimeToolsTest, UnreadableDateTextsThrow) {
    for (const char* text : {"2020-13-01 00:00:00", "1300-01-01", "2020-01-32", "garbage", "10%10201-3 10:20:30",
                             "99999999999-01-01", "2020-01-01 10:20:99999999999999", "2020-01-01 1:2:3:4", ""}) {
        EXPECT_ANY_THROW(TimeTools::parseDateTime(text)) << text;
    }
}

}  // namespace
