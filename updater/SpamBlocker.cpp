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
// Set by a check the throttle skipped: when its wait ends.
const char* const kDueKey = "next_check";
const int64_t kCloseCheckSeconds = 60;
const int32_t kFreeChecks = 2;
const int32_t kLongestCount = 20;
const int64_t kWaitStepSeconds = 30;
const int64_t kLongestWaitSeconds = kLongestCount * kWaitStepSeconds;

// What the throttle asks of the check about to run.
struct Verdict {
    int64_t wait = 0;      // seconds before the check may run
    bool pending = false;  // the wait of a check skipped before, already in the file
    int64_t last = 0;      // the stored time of the last check
};

// Reads the file and counts this check as the throttle does, without waiting.
Verdict judge() {
    const std::string path = FileTools::getUpdateLastFile();
    ZLOG_INFO << "Reading update throttle, path=" << path;
    UpdaterClock& clock = UpdaterClock::get();
    Verdict verdict;
    verdict.last = clock.nowSeconds();
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::read_ini(path, tree);
        const int64_t now = clock.nowSeconds();
        const int64_t last = updater_files::numberAt(tree, kTimeKey, INT64_MIN, INT64_MAX).value_or(now);
        verdict.last = last;
        count = static_cast<int32_t>(updater_files::numberAt(tree, kCountKey, INT32_MIN, INT32_MAX).value_or(0));
        // A due time beyond the longest wait (a clock set back) is no wait.
        const auto due = updater_files::numberAt(tree, kDueKey, 0, INT64_MAX);
        if (due && now >= 0 && *due - std::min(now, *due) <= kLongestWaitSeconds) {
            if (*due > now) {
                verdict.wait = *due - now;
                verdict.pending = true;
                return verdict;
            }
            // The skipped check's wait has passed: this is the check it waited
            // for, counted as after a wait, unless a quiet minute followed.
            if (now - *due >= kCloseCheckSeconds) {
                ZLOG_INFO << "Reseting counter for update throttle";
                count = 0;
            }
            return verdict;
        }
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
            if (count > kFreeChecks) verdict.wait = std::min(count, kLongestCount) * kWaitStepSeconds;
        }
    } catch (...) {
        // An unreadable file: record this check anyway.
    }
    return verdict;
}

// Records a check made now.
void recordCheck() {
    if (count < INT32_MAX) ++count;
    write();
}

}  // namespace

int32_t count = 0;

void check() {
    const Verdict verdict = judge();
    if (verdict.wait > 0) {
        if (!verdict.pending) ZLOG_INFO << "Caculated time to wait for update throttle=" << verdict.wait << " seconds";
        else ZLOG_INFO << "Waiting " << verdict.wait << " seconds for the update throttle";
        try {
            UpdaterClock::get().sleepSeconds(verdict.wait);
        } catch (...) {
            // An interrupted wait: record this check anyway.
        }
    }
    recordCheck();
}

int64_t admit() {
    const Verdict verdict = judge();
    if (verdict.wait <= 0) {
        recordCheck();
        return 0;
    }
    const int64_t due = UpdaterClock::get().nowSeconds() + verdict.wait;
    if (!verdict.pending) {
        // The check is not made: the last one's time and count stay, with the wait's end.
        const std::string path = FileTools::getUpdateLastFile();
        boost::property_tree::ptree tree;
        tree.put(kTimeKey, std::to_string(verdict.last));
        tree.put(kCountKey, std::to_string(count));
        tree.put(kDueKey, std::to_string(due));
        ZLOG_INFO << "Writing update throttle, path: " << path;
        updater_files::writeIni(path, tree, "Error writing update throttle: ");
    }
    return due;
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
