#include "SpamBlocker.h"

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <exception>
#include <string>

#include "UpdaterClock.h"
#include "UpdaterFiles.h"
#include "common/FileTools.h"
#include "common/ZLog.h"

namespace tov_shared {
namespace spam_blocker {

namespace {
const char* const kTimeKey = "seconds_since_epoch";
const char* const kCountKey = "count";
const int64_t kCloseCheckSeconds = 60;
const int32_t kFreeChecks = 2;
const int32_t kLongestCount = 20;
const int64_t kWaitStepSeconds = 30;
}  // namespace

int32_t count = 0;

void check() {
    const std::string path = FileTools::getUpdateLastFile();
    ZLOG_INFO << "Reading update throttle, path=" << path;
    UpdaterClock& clock = UpdaterClock::get();
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::read_ini(path, tree);
        const int64_t now = clock.nowSeconds();
        const int64_t last = updater_files::numberAt(tree, kTimeKey, INT64_MIN, INT64_MAX).value_or(now);
        count = static_cast<int32_t>(updater_files::numberAt(tree, kCountKey, INT32_MIN, INT32_MAX).value_or(0));
        // Saturating: a stored time far off must not overflow.
        const int64_t current = clock.nowSeconds();
        const int64_t elapsed = (last < 0 && current > INT64_MAX + last) ? INT64_MAX
                                : (last > 0 && current < INT64_MIN + last) ? INT64_MIN
                                                                          : current - last;
        ZLOG_INFO << "Time since last update=" << elapsed << " seconds";
        if (elapsed >= kCloseCheckSeconds) {
            ZLOG_INFO << "Reseting counter for update throttle";
            count = 0;
        } else {
            ZLOG_INFO << "Incrementing counter for update throttle due to repeated request, count="
                      << static_cast<int64_t>(count) + 1;
            if (count > kFreeChecks) {
                const int64_t wait = std::min(count, kLongestCount) * kWaitStepSeconds;
                ZLOG_INFO << "Caculated time to wait for update throttle=" << wait << " seconds";
                clock.sleepSeconds(wait);
            }
        }
    } catch (...) {
        // An unreadable file or an interrupted wait: record this check anyway.
    }
    if (count < INT32_MAX) ++count;
    write();
}

void write() {
    const std::string path = FileTools::getUpdateLastFile();
    boost::property_tree::ptree tree;
    tree.put(kTimeKey, std::to_string(UpdaterClock::get().nowSeconds()));
    tree.put(kCountKey, std::to_string(count));
    ZLOG_INFO << "Writing update throttle, path: " << path;
    updater_files::writeIni(path, tree, "Error writing update throttle: ");
}

}  // namespace spam_blocker
}  // namespace tov_shared
