/*
 * Keeps process-wide status values and assembles the list of storage resources. The texts share
 * one mutex and the flags are atomics, so a resource scan does not hold up a status read. A scan
 * holds its own lock from start to end: it runs the installed script if the last run is old
 * enough, measures the application's volume, then reads the list file and appends its named
 * entries.
 */
#include "config/StatusCodeCmd.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <boost/algorithm/string/trim.hpp>

#include "common/Exceptions.h"
#include "common/FileTools.h"
#include "common/Json.h"
#include "common/TimeTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {

std::mutex StatusCodeCmd::textMtx;
std::string StatusCodeCmd::version = "0.0.0";
std::string StatusCodeCmd::build = "0";
std::string StatusCodeCmd::os = "<not set>";
std::string StatusCodeCmd::platform = "<not set>";
std::string StatusCodeCmd::server = "<not set>";
std::string StatusCodeCmd::pki = "<not set>";
std::atomic<bool> StatusCodeCmd::updateable{false};
std::atomic<bool> StatusCodeCmd::debug{false};
std::atomic<bool> StatusCodeCmd::thumbnails{false};
std::atomic<bool> StatusCodeCmd::jpegThumbnails{false};
std::atomic<bool> StatusCodeCmd::connected{false};
std::atomic<bool> StatusCodeCmd::network{false};
std::recursive_mutex StatusCodeCmd::mtx;
std::atomic<int64_t> StatusCodeCmd::lastScriptExecute{0};
StatusCodeCmd::ResourceScriptRunner StatusCodeCmd::runner;

namespace {

const char* const KEY_RESOURCES = "resources";

// The volume that holds the application folder, also the revision space.
DeviceEntry applicationVolume() {
    DeviceEntry entry;
    std::error_code error;
    // The error_code overload reports a failed query without throwing, and the entry then stays as
    // constructed.
    const std::filesystem::space_info space = std::filesystem::space(FileTools::getAppPath(), error);
    if (!error) entry.setSpace(space);
    return entry;
}

// The list file as the script left it; the file is the process's, read
// with the process's identity. Empty when it cannot be read.
bool readListFile(const std::string& path, User* user, std::string& text) {
    // Must be built before revertIdentity, while the thread still has the caller's identity, and
    // lives until the read is over.
    const ScopedIdentity callerIdentity;
    if (user) user->revertIdentity();
    uint64_t size = 0;
    const std::unique_ptr<char[]> bytes = FileTools::readFile(path, size);
    if (!bytes) return false;
    text.assign(bytes.get(), size);
    return true;
}

}  // namespace

void StatusCodeCmd::setResourceScriptRunner(ResourceScriptRunner value) {
    const std::lock_guard<std::recursive_mutex> lock(mtx);
    runner = std::move(value);
}

void StatusCodeCmd::setText(std::string& member, const std::string& value) {
    std::lock_guard<std::mutex> lock(textMtx);
    member = value;
}

std::string StatusCodeCmd::getText(const std::string& member) {
    // The returned copy is made before the lock is released, so a concurrent setText cannot change
    // it halfway.
    std::lock_guard<std::mutex> lock(textMtx);
    return member;
}

std::vector<DeviceEntry> StatusCodeCmd::getResources(User* user) {
    // The mutex is recursive, so a runner that calls back into this class on the same thread does
    // not deadlock. Other threads wait here while the script runs.
    const std::lock_guard<std::recursive_mutex> lock(mtx);
    const int64_t last = lastScriptExecute.load();
    // With 119999999 microseconds elapsed the present list is used as it is; with 120000000 the
    // script runs.
    const int64_t elapsed = TimeTools::nowMicros() - last;
    // A clock set back counts as time passed.
    if ((last == 0 || elapsed < 0 || elapsed >= SCRIPT_INTERVAL_MICROS) && runner) {
        // The runner stores the time of the run, not this method; if it leaves the value alone,
        // the next call runs the script again.
        runner(user, lastScriptExecute);
    }

    std::vector<DeviceEntry> resources{applicationVolume()};
    const std::string path = FileTools::getAppPath() + "/" + RESOURCES_FILE;
    ZLOG_INFO << "Checking for external resources list: " << path;
    try {
        std::string text;
        if (!readListFile(path, user, text)) return resources;
        ZLOG_INFO << "Parsing resources json: " << text.size() << " bytes";
        boost::algorithm::trim(text);
        const JsonTree root = parseTree(text);
        if (!root) throw json_exception("Invalid json found in resources.lst");
        const JsonNode* list = Json::getItem(root.get(), KEY_RESOURCES);
        if (!list) throw json_exception("Incomplete json found in resources.lst");
        // Entries are appended one at a time, so if the third throws, the first two are still
        // returned.
        for (const JsonNode* item = list->child; item; item = item->next) {
            const DeviceEntry entry = DeviceEntry::fromJSON(item);
            if (entry.getName().empty()) continue;
            ZLOG_INFO << "Adding device info: " << entry;
            resources.push_back(entry);
        }
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Resource list exception: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Resource list exception";
    }
    return resources;
}

}  // namespace tov_shared
