#include "common/TimeTools.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// A zone changed while the process runs (the system's, or daylight saving
// beginning) shows in the next reading, west of UTC as east of it.
TEST(TimeToolsTest, UtcOffsetFollowsAChangedZone) {
    for (const ZoneCase& c : {ZoneCase{"XXX+5", 18000}, ZoneCase{"XXX-1", -3600}}) {
        inZone(c.zone, [&] {
            EXPECT_EQ(TimeTools::getUtcOffset(), c.offset) << c.zone;
            ::setenv("TZ", "UTC0", 1);
            ::tzset();
            EXPECT_EQ(TimeTools::getUtcOffset(), 0) << c.zone;
        });
    }
}

// Seconds since the epoch of a "YYYY-MM-DD HH:MM:SS" text read as UTC.
int64_t utcSeconds(const char* text) {
    std::tm parts{};
    EXPECT_EQ(std::sscanf(text, "%d-%d-%d %d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                          &parts.tm_min, &parts.tm_sec),
              6)
        << text;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<int64_t>(::timegm(&parts));
}

// A wall-clock text means the instant the zone's clock showed it, with the
// offset in force on that date, not the one in force today. The zones are
// written as POSIX rules, so no zone database is needed: Berlin and New York
// on both sides of each 2026 change, and Sydney, whose summer spans the turn
// of the year.
TEST(TimeToolsTest, LocalDateTextsTakeTheOffsetInForceOnTheirDate) {
    const struct {
        const char* zone;
        const char* wall;
        const char* utc;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-01-15 12:00:00", "2026-01-15 11:00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-29 01:59:59", "2026-03-29 00:59:59"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-29 03:00:00", "2026-03-29 01:00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-01 12:00:00", "2026-07-01 10:00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-10-25 01:59:59", "2026-10-24 23:59:59"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-10-25 03:00:00", "2026-10-25 02:00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-18 00:00:00", "2026-12-17 23:00:00"},
        {"EST5EDT,M3.2.0,M11.1.0", "2026-01-15 12:00:00", "2026-01-15 17:00:00"},
        {"EST5EDT,M3.2.0,M11.1.0", "2026-03-08 01:59:59", "2026-03-08 06:59:59"},
        {"EST5EDT,M3.2.0,M11.1.0", "2026-03-08 03:00:00", "2026-03-08 07:00:00"},
        {"EST5EDT,M3.2.0,M11.1.0", "2026-07-01 12:00:00", "2026-07-01 16:00:00"},
        {"EST5EDT,M3.2.0,M11.1.0", "2026-11-01 00:59:59", "2026-11-01 04:59:59"},
        {"EST5EDT,M3.2.0,M11.1.0", "2026-11-01 02:00:00", "2026-11-01 07:00:00"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2026-01-15 12:00:00", "2026-01-15 01:00:00"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2026-04-05 01:59:59", "2026-04-04 14:59:59"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2026-04-05 03:00:00", "2026-04-04 17:00:00"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2026-07-01 12:00:00", "2026-07-01 02:00:00"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2026-10-04 01:59:59", "2026-10-03 15:59:59"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2026-10-04 03:00:00", "2026-10-03 16:00:00"},
    };
    for (const auto& c : cases) {
        inZone(c.zone, [&] {
            EXPECT_EQ(TimeTools::parseDateTime(c.wall), utcSeconds(c.utc)) << c.zone << ": " << c.wall;
        });
    }
    // The same zone read again after a change of zone: nothing of the first
    // reading is kept.
    inZone("EST5EDT,M3.2.0,M11.1.0", [] {
        EXPECT_EQ(TimeTools::parseDateTime("2026-07-01 12:00:00"), utcSeconds("2026-07-01 16:00:00"));
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
        EXPECT_EQ(TimeTools::parseDateTime("2026-07-01 12:00:00"), utcSeconds("2026-07-01 10:00:00"));
    });
}

TEST(TimeToolsTest, UnreadableDateTextsThrow) {
    for (const char* text : {"2020-13-01 00:00:00", "1300-01-01", "2020-01-32", "garbage", "10%10201-3 10:20:30",
                             "99999999999-01-01", "2020-01-01 10:20:99999999999999", "2020-01-01 1:2:3:4", ""}) {
        EXPECT_ANY_THROW(TimeTools::parseDateTime(text)) << text;
    }
}

}  // namespace
