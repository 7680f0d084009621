/*
 * Remembers the failures of a single version in namespace variables and mirrors them to an ini
 * file. read() loads them, incrementFailure() changes them and saves at once, and
 * getPostponeDelay() turns them into a wait. A failure of a different version takes over the
 * record, so the earlier version's count and trial mark are lost.
 */
#include "UpdateStatus.h"

#include <boost/property_tree/ini_parser.hpp>
#include <exception>

#include "UpdaterClock.h"
#include "UpdaterFiles.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/ZLog.h"

namespace tov_shared {
namespace update_status {

namespace {
const char* const kVersionKey = "version";
const char* const kAttemptsKey = "attempts";
const char* const kFailedAtKey = "failed_at";
const char* const kFailedTrialKey = "failed_trial";
const uint64_t kDelayStep = 1800000;
const uint64_t kLongestDelay = 7200000;
}  // namespace

std::string version;
int32_t failCount = 0;
int64_t failedAt = 0;
bool failedTrial = false;

void read() {
    const std::string path = FileTools::getUpdateStatusFile();
    ZLOG_INFO << "Reading update status, path=" << path;
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::read_ini(path, tree);
        if (const auto text = tree.get_optional<std::string>(kVersionKey)) version = *text;
        // Negative counts are accepted here; getPostponeDelay() answers them with the longest
        // wait.
        if (const auto count = updater_files::numberAt(tree, kAttemptsKey, INT32_MIN, INT32_MAX))
            failCount = static_cast<int32_t>(*count);
        if (const auto at = updater_files::numberAt(tree, kFailedAtKey, 0, INT64_MAX)) failedAt = *at;
        if (const auto trial = updater_files::numberAt(tree, kFailedTrialKey, 0, 1)) failedTrial = *trial == 1;
    } catch (...) {
        // No file, or not one we can read: nothing to remember.
    }
}

void write() {
    const std::string path = FileTools::getUpdateStatusFile();
    boost::property_tree::ptree tree;
    tree.put(kVersionKey, version);
    tree.put(kAttemptsKey, std::to_string(failCount));
    // An unknown time is left out rather than stored as 0.
    if (failedAt > 0) tree.put(kFailedAtKey, std::to_string(failedAt));
    if (failedTrial) tree.put(kFailedTrialKey, "1");
    ZLOG_INFO << "Writing update status, path: " << path;
    updater_files::writeIni(path, tree, "Error writing update status: ");
}

void incrementFailure(const std::string& failedVersion, bool trial) {
    ZLOG_INFO << "Incrementing update failure count for version " << failedVersion;
    if (failedVersion == version) {
        // Stops at the maximum, because overflowing a signed integer is undefined.
        if (failCount < INT32_MAX) ++failCount;
    } else {
        version = failedVersion;
        failCount = 1;
        failedTrial = false;
    }
    // The mark sticks: a later ordinary failure of the same version does not lift it.
    failedTrial = failedTrial || trial;
    failedAt = UpdaterClock::get().nowSeconds();
    // If this throws, the variables already hold the new failure although the file does not.
    write();
}

void passTrial(const std::string& passedVersion) {
    if (passedVersion != version) return;
    // The variables are reset along with the file; otherwise the next write() would bring the old
    // record back.
    version.clear();
    failCount = 0;
    failedAt = 0;
    failedTrial = false;
    clear();
}

void clear() { File(FileTools::getUpdateStatusFile()).remove(true); }

// The trial mark is tested first because it overrides the count. One failure waits 30 seconds, two
// wait 2 * 1800000 = 3600000 ms, three 5400000, and from four on the cap of 7200000 holds.
uint64_t getPostponeDelay() {
    if (failedTrial) return kLongestDelay;
    if (failCount == 0) return 0;
    if (failCount == 1) return 30000;
    if (failCount < 0) return kLongestDelay;
    return std::min<uint64_t>(static_cast<uint64_t>(failCount) * kDelayStep, kLongestDelay);
}

}  // namespace update_status
}  // namespace tov_shared
