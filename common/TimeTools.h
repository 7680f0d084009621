// Clock readings for time-outs, ages and time stamps, and conversion of
// date-time values and local date texts to seconds since the epoch.
#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace tov_shared {

class TimeTools {
public:
    TimeTools() = delete;

    static int64_t nowSeconds();
    static int64_t nowMillis();
    // UTC wall-clock time in microseconds.
    static int64_t nowMicros();
    // Whole seconds of the argument, in milliseconds.
    static int64_t microsToMillis(uint64_t micros);
    // Processor time of the process in whole seconds, as milliseconds.
    static int64_t clockMillis();
    // The negative of the local zone's distance from UTC now, in seconds;
    // read anew at every call, so a change of zone or of daylight saving
    // time shows at once.
    static int64_t getUtcOffset();
    static int64_t ptimeToSeconds(const boost::posix_time::ptime& time);
    // "YYYY-MM-DD[ HH:MM:SS[.fff]]" read as local wall-clock time: the
    // instant at which the zone's clock showed it, with the offset in force
    // on that date. Throws the date library's error for a text it cannot
    // read, std::out_of_range for a time the system cannot convert.
    static int64_t parseDateTime(const std::string& text);
};

}  // namespace tov_shared
