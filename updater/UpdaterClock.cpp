#include "UpdaterClock.h"

#include <chrono>
#include <thread>

#include "common/TimeTools.h"

namespace tov_shared {

namespace {
UpdaterClock systemClock;
UpdaterClock* current = &systemClock;
}  // namespace

int64_t UpdaterClock::nowSeconds() { return TimeTools::nowSeconds(); }

uint64_t UpdaterClock::nowMillis() { return TimeTools::nowMillis(); }

void UpdaterClock::sleepSeconds(int64_t seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

UpdaterClock& UpdaterClock::get() { return *current; }

void UpdaterClock::install(UpdaterClock* clock) { current = clock ? clock : &systemClock; }

}  // namespace tov_shared
