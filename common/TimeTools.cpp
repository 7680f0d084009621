#include "common/TimeTools.h"

#include <sys/time.h>

#include <ctime>
#include <regex>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace tov_shared {

namespace {

// The one clock all three read: time() would read a coarse one that can still
// show the last second for a few milliseconds after gettimeofday has turned.
struct timeval timeOfDay() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return tv;
}

}  // namespace

int64_t TimeTools::nowSeconds() { return static_cast<int64_t>(timeOfDay().tv_sec); }

int64_t TimeTools::nowMillis() {
    const struct timeval tv = timeOfDay();
    return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

int64_t TimeTools::nowMicros() {
    const struct timeval tv = timeOfDay();
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
}

int64_t TimeTools::microsToMillis(uint64_t micros) {
    return static_cast<int64_t>(micros / 1000000) * 1000;
}

int64_t TimeTools::clockMillis() {
    return static_cast<int64_t>(std::clock()) / 1000000 * 1000;
}

int64_t TimeTools::getUtcOffset() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&now, &local)) return 0;
    return -static_cast<int64_t>(local.tm_gmtoff);
}

int64_t TimeTools::ptimeToSeconds(const boost::posix_time::ptime& time) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return (time - epoch).total_seconds();
}

int64_t TimeTools::parseDateTime(const std::string& text) {
    std::string datePart = text;
    std::string timePart;
    size_t blank = text.find(' ');
    if (blank != std::string::npos) {
        datePart = text.substr(0, blank);
        timePart = text.substr(blank + 1);
    }
    // Boost's number reading overflows on long digit runs: only texts of the
    // expected shape reach it.
    static const std::regex dateShape(R"(\d{1,4}-(\d{1,2}|[A-Za-z]{3,9})-\d{1,2})");
    static const std::regex timeShape(R"(\d{1,2}:\d{1,2}(:\d{1,2}(\.\d{1,9})?)?)");
    if (!std::regex_match(datePart, dateShape) || (!timePart.empty() && !std::regex_match(timePart, timeShape)))
        throw std::invalid_argument("Unreadable date: " + text);
    boost::gregorian::date day = boost::gregorian::from_string(datePart);
    boost::posix_time::time_duration timeOfDay =
        timePart.empty() ? boost::posix_time::time_duration(0, 0, 0)
                         : boost::posix_time::duration_from_string(timePart);
    // The wall-clock fields (a time of day past 24 hours rolls into the next
    // days), handed to mktime with the daylight saving state left to the
    // zone's rules for that date.
    const std::time_t wall = static_cast<std::time_t>(ptimeToSeconds(boost::posix_time::ptime(day, timeOfDay)));
    std::tm fields{};
    if (!::gmtime_r(&wall, &fields)) throw std::out_of_range("Date out of range: " + text);
    fields.tm_isdst = -1;
    // mktime's -1 is also a real instant: a changed weekday tells success.
    fields.tm_wday = -1;
    const std::time_t local = std::mktime(&fields);
    if (local == static_cast<std::time_t>(-1) && fields.tm_wday == -1)
        throw std::out_of_range("Date out of range: " + text);
    return static_cast<int64_t>(local);
}

}  // namespace tov_shared
