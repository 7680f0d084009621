/*
 * Supplies time and waits through a replaceable object: callers reach it by get(), and install()
 * changes what get() returns, with the built-in clock as the fallback so that the pointer is never
 * null.
 */
#include "UpdaterClock.h"

#include <time.h>

#include "common/TimeTools.h"

namespace tov_shared {

namespace {
UpdaterClock systemClock;
UpdaterClock* current = &systemClock;
}  // namespace

int64_t UpdaterClock::nowSeconds() { return TimeTools::nowSeconds(); }

uint64_t UpdaterClock::nowMillis() { return TimeTools::nowMillis(); }

// A signal the updater handles (a stop) ends the wait early.
void UpdaterClock::sleepSeconds(int64_t seconds) {
    // A due time already reached, giving zero or a negative number, returns at once.
    if (seconds <= 0) return;
    struct timespec left {};
    left.tv_sec = static_cast<time_t>(seconds);
    ::nanosleep(&left, &left);
}

std::string UpdaterClock::text(int64_t seconds) {
    const time_t time = static_cast<time_t>(seconds);
    struct tm parts {};
    // Starts empty, so a time that gmtime_r cannot convert gives an empty text.
    char text[32] = "";
    if (::gmtime_r(&time, &parts)) ::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

UpdaterClock& UpdaterClock::get() { return *current; }

void UpdaterClock::install(UpdaterClock* clock) { current = clock ? clock : &systemClock; }

}  // namespace tov_shared
