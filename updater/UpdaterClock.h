// The updater's time source: the wall clock and the waits of the update
// throttle and postponement go through it, so tests replace it and need no
// real waiting. Used on the updater's main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace tov_shared {

class UpdaterClock {
public:
    virtual ~UpdaterClock() = default;
    // Whole seconds since the epoch.
    virtual int64_t nowSeconds();
    // Milliseconds since the epoch.
    virtual uint64_t nowMillis();
    virtual void sleepSeconds(int64_t seconds);

    // A time in seconds since the epoch as the log names it to a reader:
    // "YYYY-MM-DD HH:MM:SS UTC".
    static std::string text(int64_t seconds);

    // The clock in use: the system's unless a test installed its own.
    static UpdaterClock& get();
    // Installs clock (nullptr restores the system's); the caller keeps it
    // alive while installed.
    static void install(UpdaterClock* clock);
};

}  // namespace tov_shared
