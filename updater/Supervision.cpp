/*
 * Turns the command line into the server override and decides whether the agent may be started
 * once more. The decision walks the start times from the newest back, measuring each against the
 * start that followed it, so the vector must hold them oldest first. One long run among the newest
 * five is enough to permit a restart again.
 */
#include "Supervision.h"

#include <boost/algorithm/string/predicate.hpp>
#include <utility>

#include "UpdaterClock.h"
#include "common/FileTools.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {
const std::size_t kRestartThreshold = RESTART_THRESHOLD;
const uint64_t kQuickRunMillis = QUICK_RUN_MILLIS;
}  // namespace

std::string resolved_server;

void processArguments(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        // A null argv entry is read as empty text, since building a std::string from null is
        // undefined.
        const std::string argument = argv[i] ? argv[i] : "";
        std::string key;
        std::string value;
        FileTools::splitKeyValue(argument, "=", "", true, key, value);
        ZLOG_INFO << "Processing argument: " << key;
        if (boost::algorithm::iequals(key, "service")) {
            ZLOG_INFO << "Updater was spawned by service";
        } else if (boost::algorithm::iequals(key, "host")) {
            resolved_server = value;
            ZLOG_INFO << "Update host override set: " << value;
        } else {
            ZLOG_INFO << "Unknown argument: " << argument;
        }
    }
}

bool isRestartPermitted(std::vector<uint64_t> startTimes) {
    return isRestartPermitted(std::move(startTimes), UpdaterClock::get().nowMillis());
}

bool isRestartPermitted(std::vector<uint64_t> startTimes, uint64_t now) {
    // With fewer starts than the threshold the count below could not reach it either; the early
    // return gives the log its own reason.
    if (startTimes.size() < kRestartThreshold) {
        ZLOG_INFO << "Monitored restart count permitted, reason = below threshold, count=" << startTimes.size()
                  << " of " << kRestartThreshold;
        return true;
    }
    if (quickEndsInARow(startTimes, now) < kRestartThreshold) {
        ZLOG_INFO << "Monitored restart count permitted, reason = some runs below timer threshold";
        return true;
    }
    ZLOG_INFO << "Monitored restart count disallowed, reason = too many consecutive runs above timer threshold";
    return false;
}

// Starts 0, 200000 and 250000 with now 300000 give intervals of 50000, 50000 and 200000 from the
// newest back; the last exceeds 120000, so the result is 2.
std::size_t quickEndsInARow(const std::vector<uint64_t>& startTimes, uint64_t now) {
    std::size_t quick = 0;
    uint64_t later = now;
    for (auto start = startTimes.rbegin(); start != startTimes.rend() && quick < kRestartThreshold; ++start) {
        // Unsigned: a clock set back gives a long interval.
        if (later - *start > kQuickRunMillis) break;
        ++quick;
        later = *start;
    }
    return quick;
}

}  // namespace tov_shared
