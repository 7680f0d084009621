// The "status" command's process-wide status values that lower layers set:
// the connected flag of the notification channel and whether network
// browsing is available; and the reader of the machine's storage resources
// (getResources), which the status command, the device start-up and the
// share description of a control session use. The command itself comes
// with the administration server, which reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/IConfigCommand.h"
#include "shared/lightAPI/DeviceEntry.h"

namespace tov_shared {

class User;

class StatusCodeCmd : public IConfigCommand {
public:
    // Written by the service connection's threads, read without a lock.
    static void setConnected(bool value) { connected.store(value); }
    static bool isConnected() { return connected.load(); }
    // The texts and switches start-up reports (installed version, build,
    // operating system, platform, redirect and PKI hosts, may-update and
    // debug), set before the administration servers run.
    static void setVersion(const std::string& value) { setText(version, value); }
    static std::string getVersion() { return getText(version); }
    static void setBuild(const std::string& value) { setText(build, value); }
    static std::string getBuild() { return getText(build); }
    static void setOs(const std::string& value) { setText(os, value); }
    static std::string getOs() { return getText(os); }
    static void setPlatform(const std::string& value) { setText(platform, value); }
    static std::string getPlatform() { return getText(platform); }
    static void setServer(const std::string& value) { setText(server, value); }
    static std::string getServer() { return getText(server); }
    static void setPki(const std::string& value) { setText(pki, value); }
    static std::string getPki() { return getText(pki); }
    static void setUpdateable(bool value) { updateable.store(value); }
    static bool isUpdateable() { return updateable.load(); }
    static void setDebug(bool value) { debug.store(value); }
    static bool isDebug() { return debug.load(); }
    // Reported by the device adapter's thumbnailer.
    static void setThumbnails(bool value) { thumbnails.store(value); }
    static bool isThumbnails() { return thumbnails.load(); }
    static void setJpegThumbnails(bool value) { jpegThumbnails.store(value); }
    static bool isJpegThumbnails() { return jpegThumbnails.load(); }
    // Written once at start-up by the network-browsing probe.
    static void setNetwork(bool value) { network.store(value); }
    static bool isNetwork() { return network.load(); }

    // Runs the utility script's resources command for the account (null:
    // none), which rewrites "resources.lst", and stores the time of the run
    // in lastRun (UTC microseconds). Leaves the calling thread as the
    // account. The agent installs it at start-up; until then no script runs.
    using ResourceScriptRunner = std::function<void(User* user, std::atomic<int64_t>& lastRun)>;
    static void setResourceScriptRunner(ResourceScriptRunner runner);

    // The resource list "resources.lst" is rewritten by the script at most
    // once in this time.
    static constexpr int64_t SCRIPT_INTERVAL_MICROS = 120000000;
    static constexpr const char* RESOURCES_FILE = "resources.lst";

    // The storage resources: first the volume of the application folder
    // (empty name; all 0 when it cannot be queried), then the named entries
    // of "<application folder>/resources.lst". The script runs first when
    // more than 120 s have passed since its last run (or it never ran).
    // Never throws: a missing or malformed list gives what was read so far.
    static std::vector<DeviceEntry> getResources(User* user);

    // The time of the last run, UTC microseconds; 0 for none yet.
    static int64_t getLastScriptExecute() { return lastScriptExecute.load(); }
    static void setLastScriptExecute(int64_t micros) { lastScriptExecute.store(micros); }

private:
    static void setText(std::string& member, const std::string& value);
    static std::string getText(const std::string& member);

    static std::mutex textMtx;  // guards the texts below
    static std::string version, build, os, platform, server, pki;
    static std::atomic<bool> updateable, debug, thumbnails, jpegThumbnails;
    static std::atomic<bool> connected;
    static std::atomic<bool> network;
    // Guards getResources, the runner and lastScriptExecute's runs.
    static std::recursive_mutex mtx;
    static std::atomic<int64_t> lastScriptExecute;
    static ResourceScriptRunner runner;  // guarded by mtx
};

}  // namespace tov_shared
