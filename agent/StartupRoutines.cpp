/*
 * Prepares the environment, script permissions and callbacks for the agent, and unmounts devices.
 * The functions share no state of their own; they work on the environment, the file system or
 * registries of other classes. The resource script runner and createDeviceShare only pass their
 * work on, to DesktopShares and DesktopLauncher.
 */
#include "agent/StartupRoutines.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <vector>

#include "agent/DesktopLauncher.h"
#include "agent/DesktopShares.h"
#include "agent/ScriptRunner.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/Utilities.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "config/StatusCodeCmd.h"
#include "thumbs/Thumbnails.h"

namespace tov_shared {

namespace {
const int UMOUNT_BUFFER_SIZE = 32768;
// 3600000 ms is one hour, the limit handed over for each umount run.
const int64_t UMOUNT_TIMEOUT_MILLIS = 3600000;
const char* const SCRIPT_EXTENSION = ".sh";
}  // namespace

std::string getInstalledVersion() { return Utilities::getVersionFromFiles(Utilities::DEFAULT_VERSION); }

void prependEnvironmentPath(const std::string& name, const std::string& folder) {
    const char* current = std::getenv(name.c_str());
    const std::string value = current ? current : "";
    ZLOG_INFO << "current value for env " << name << ": " << value;
    std::string updated;
    if (value.empty()) {
        updated = folder;
    } else if (value.find(folder) == std::string::npos) {
        // With folder "/opt/a" and value "/usr/lib" the result is "/opt/a:/usr/lib", so the new
        // folder is searched first.
        updated = folder + ":" + value;
    }
    // Still empty when the value already holds the folder; the variable is then left as it is.
    if (updated.empty()) return;
    ZLOG_INFO << "setting env " << name << " to: " << updated;
    ::setenv(name.c_str(), updated.c_str(), 1);
}

void makeScriptExecutable(const std::string& script) {
    if (script.empty()) return;
    // The name comes from the settings; it names a file of the application
    // folder and never leads out of it.
    if (script.find('/') != std::string::npos || script == "." || script == "..") {
        ZLOG_WARNING << "Script name refused: " << script;
        return;
    }
    const std::string path = FileTools::getAppPath() + "/" + script + SCRIPT_EXTENSION;
    ZLOG_INFO << "Setting executable bit for " << path;
    // S_IRWXU gives the owner read, write and execute and takes these permissions from group and
    // others.
    if (File(path).exists()) ::chmod(path.c_str(), S_IRWXU);
}

void unmountDevices() { unmountDevicesBelow(FileTools::getMountRoot()); }

void unmountDevicesBelow(const std::string& mountRoot) {
    ZLOG_INFO << "Unmounting any mounted devices";
    std::vector<std::string> names;
    File(mountRoot).list(names, nullptr, false, false);
    for (const std::string& name : names) {
        const std::string path = mountRoot + "/" + name;
        // The try block is inside the loop, so an entry that throws is logged and the next ones
        // are still handled.
        try {
            if (!File(path).isDirectory()) continue;
            char buffer[UMOUNT_BUFFER_SIZE];
            FileTools::runCommand(CommandLine("umount").arg(path), buffer, sizeof buffer, nullptr, "",
                                  true, nullptr, UMOUNT_TIMEOUT_MILLIS);
            File(path).remove(true);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Error trying to unmount: " << e.what() << ", " << path;
        } catch (...) {
            ZLOG_WARNING << "Error trying to unmount: " << path;
        }
    }
}

void registerThumbnailTypes() {
    for (const char* extension : {"bmp", "bmp2", "bmp3", "jng", "jpg", "jpeg", "png", "tif", "tiff", "gif"})
        Thumbnails::addExtension(extension);
}

void installResourceScriptRunner() {
    StatusCodeCmd::setResourceScriptRunner([](User* user, std::atomic<int64_t>& lastRun) {
        // Read at each run, so a changed setting counts from the next one. The runner takes the
        // text by reference and may replace it, hence the local copy.
        std::string command = DataHandler::getSettings()->getResourceScriptCopy();
        DesktopShares::runHelperScript(user, command, lastRun, ScriptRunner::DEFAULT_RESOURCES_COMMAND);
    });
}

DeviceAdapter* createDeviceShare(std::string user, std::string password, std::string domain,
                                 std::string mspId, int32_t security, std::string connectReason) {
    return DesktopLauncher::launch(DeviceID(), user, password, domain, mspId, false, security,
                                   connectReason);
}

// The empty body is enough: once the wait has completed, main_service has no work left and its
// run() returns.
void signal_handler(const boost::system::error_code& /*error*/, int /*signal*/) {}

}  // namespace tov_shared
