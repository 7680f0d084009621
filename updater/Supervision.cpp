#include "Supervision.h"

#include <boost/algorithm/string/predicate.hpp>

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
    if (startTimes.size() < kRestartThreshold) {
        ZLOG_INFO << "Monitored restart count permitted, reason = below threshold, count=" << startTimes.size()
                  << " of " << kRestartThreshold;
        return true;
    }
    startTimes.push_back(UpdaterClock::get().nowMillis());
    const std::size_t last = startTimes.size() - 1;
    for (std::size_t i = 0; i < kRestartThreshold; ++i) {
        // Unsigned: a clock set back gives a long interval.
        if (startTimes[last - i] - startTimes[last - i - 1] > kQuickRunMillis) {
            ZLOG_INFO << "Monitored restart count permitted, reason = some runs below timer threshold";
            return true;
        }
    }
    ZLOG_INFO << "Monitored restart count disallowed, reason = too many consecutive runs above timer threshold";
    return false;
}

}  // namespace tov_shared
