/*
 * Passes each request of the service connection on to the device registry, the launcher or the
 * script runner, and reduces their results to what the interface promises. Devices are named by
 * key rather than by pointer, so one that has gone shows up as a failed look-up. Key 0 stands for
 * no device throughout.
 */
#include "agent/DeviceHost.h"

#include <string>

#include "agent/Desktop.h"
#include "agent/DesktopLauncher.h"
#include "agent/ExitProtocol.h"
#include "agent/Launcher.h"
#include "agent/ScriptRunner.h"
#include "common/InstalledInstance.h"

namespace tov_shared {

DeviceHost& DeviceHost::instance() { return InstalledInstance<DeviceHost>::installedOrDefault(); }

// Joined here and not in the base class, so that a task calling back into the host still finds
// this class's overrides.
DeviceHost::~DeviceHost() { deviceTasks().joinAll(); }

bool DeviceHost::retireDevice(uint64_t key) { return DesktopLauncher::retire(key); }

bool DeviceHost::codeFailed(uint64_t key) { return DesktopLauncher::retire(key, true); }

// The launcher returns the successor's key, or 0 on failure. Only success is passed on, so a
// caller that needs the new key has to look it up by device id.
bool DeviceHost::relaunchDevice(uint64_t key, const std::string& connectReason) {
    return DesktopLauncher::relaunch(key, connectReason) != 0;
}

std::string DeviceHost::addDevice(const std::string& user, const std::string& password,
                                  const std::string& domain, const std::string& mspId,
                                  const std::string& code, int32_t security,
                                  const std::string& connectReason, std::string& json,
                                  bool* passwordRefused) {
    // Stays 0 unless addCode reports a device, in which case the registry is not asked and the
    // result is an empty id.
    uint64_t key = 0;
    Desktop::addCode(user, password, domain, mspId, code, security, connectReason, json, &key, passwordRefused);
    DeviceID id;
    // Read only while the device is registered: a relaunch elsewhere may
    // already have retired it.
    if (key != 0 && Desktop::registeredDeviceID(key, id)) return id.getID();
    return std::string();
}

void DeviceHost::resetOwnerPassword(const std::string& deviceId, const std::string& password,
                                    const std::string& domain, std::string& json, bool* passwordRefused) {
    Desktop::resetOwnerPassword(deviceId, password, domain, json, passwordRefused);
}

uint64_t DeviceHost::findDevice(const std::string& deviceId) {
    // A device that goes later is found missing by the key's users.
    return Desktop::findKey(deviceId);
}

bool DeviceHost::relaunchAndAwait(uint64_t key, const std::string& connectReason, std::string& redirectURL) {
    // Cleared first, so that a failure does not leave the caller with the URL of an earlier
    // attempt.
    redirectURL.clear();
    try {
        // True means that the successor was found, not that a URL came: awaitInit gives "" after
        // its 20 s. With up to 1.5 s for the trigger logic, the wait alone can block for about
        // 21.5 s.
        const uint64_t relaunched = DesktopLauncher::relaunch(key, connectReason);
        // The successor is used only while no retirement can delete it.
        return relaunched != 0 && DesktopLauncher::withDevice(relaunched, [&redirectURL](Desktop& device) {
                   redirectURL = device.awaitInit();
               });
    } catch (...) {
        // Covers a successor without trigger logic, whose illegal_state_exception becomes false;
        // redirectURL is still empty then.
        return false;
    }
}

void DeviceHost::relaunchAll() { Desktop::relaunchAll(); }

bool DeviceHost::relaunchAntivirusDisabled(bool all) { return Desktop::relaunchAntivirusDisabled(all) != 0; }

std::string DeviceHost::getLookupURL() { return Launcher::getLookupURL(); }

bool DeviceHost::resolveURLs(User* user, const std::string& mspId, std::string& redirectURL,
                             std::string& translateURL, std::string& pkiURL) {
    return Launcher::resolveURLs(user, mspId, redirectURL, translateURL, pkiURL);
}

void DeviceHost::runHealthScript(User* user, std::atomic<int64_t>& lastRun) {
    // A local copy, so the runner gets a string of this call's own beside the constant.
    std::string command = ScriptRunner::HEALTH_COMMAND;
    ScriptRunner::runHelperScript(user, command, lastRun, ScriptRunner::HEALTH_COMMAND);
}

// Declared noreturn, so requestExit must not come back: returning from here would be undefined
// behaviour.
void DeviceHost::exitProcess(int32_t code) { requestExit(code); }

}  // namespace tov_shared
