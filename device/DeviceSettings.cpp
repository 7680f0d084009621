/*
 * Hands device operations on to the listener, retires the device in the background and decides
 * whether content has to be scanned. The forwarders share one checked accessor, so a listener must
 * be set before any of them is called. The background close needs no listener and works through
 * the host and key instead. The stored server version feeds the scan decision, which stays false
 * while that version is empty.
 */
#include "device/DeviceSettings.h"

#include "common/Exceptions.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"

namespace tov_shared {

namespace {
const char* const NO_LISTENER =
    "The ProductionListener has not been set. Please call setProductionListener(..) prior to invoking the Launcher.";
}

// Never returns null, so the forwarders can dereference the result unchecked. The pointer is read
// without a lock and must be in place before other threads call in.
IDeviceListener* DeviceSettings::listener() const {
    if (!productionListener) throw invalid_argument_exception(NO_LISTENER);
    return productionListener;
}

DeviceID DeviceSettings::getDeviceID() { return listener()->getDeviceID(); }

IResourceListener* DeviceSettings::getFileResourceHandler() {
    return listener()->getFileResourceHandler();
}

NetworkManager* DeviceSettings::getNetworkManager() { return listener()->getNetworkManager(); }

void DeviceSettings::storeConfiguration(const std::string& code, const std::string& password,
                                        User* account, const std::string& redirectURL,
                                        const std::string& translationURL, const std::string& pkiURL,
                                        int32_t security, const std::string& msp) {
    listener()->storeConfiguration(code, password, account, redirectURL, translationURL, pkiURL,
                                   security, msp);
}

void DeviceSettings::codeFailed() { listener()->codeFailed(); }

void DeviceSettings::clearCode() { listener()->clearCode(); }

void DeviceSettings::requestUpdate() { listener()->update(); }

bool DeviceSettings::authenticate(const std::string& password) {
    return listener()->authenticate(password);
}

bool DeviceSettings::setPassword(const std::string& oldPassword, const std::string& newPassword) {
    return listener()->setPassword(oldPassword, newPassword);
}

void DeviceSettings::startBackgroundClose() {
    // Copied to locals because a lambda naming the members would capture this and read them after
    // the object is deleted.
    IDeviceHost* const deviceHost = host;
    const uint64_t key = deviceKey;
    if (!deviceHost) {
        ZLOG_WARNING << "Background close without a device host ignored";
        return;
    }
    // The retirement deletes this object: the task takes only the host,
    // which owns and joins it, and the key.
    const bool started = deviceHost->deviceTasks().start([deviceHost, key] {
        try {
            deviceHost->retireDevice(key);
        } catch (const std::exception& e) {
            // The caller has already moved on, so a failed retirement can only be logged.
            ZLOG_WARNING << "Background close failed: " << e.what();
        }
    });
    if (!started) ZLOG_WARNING << "Background close refused: the device host is stopping";
}

void DeviceSettings::setServerVersion(const std::string& version) {
    ZLOG_INFO << "Setting server version for " << listener()->getDeviceID() << " to version "
              << version;
    std::lock_guard<std::mutex> lock(versionMtx);
    serverVersion = version;
}

std::string DeviceSettings::getServerVersion() const {
    std::lock_guard<std::mutex> lock(versionMtx);
    // The copy is made before the lock is released, so a concurrent setServerVersion cannot change
    // it.
    return serverVersion;
}

bool DeviceSettings::isAntivirusActive(bool download) const {
    CfgSettings& settings = *DataHandler::getSettings();
    // Only the asked direction counts: with download on and upload off, isAntivirusActive(false)
    // ends here.
    const bool scanned = download ? settings.getAntivirusDownload() : settings.getAntivirusUpload();
    if (!scanned) return false;
    // getServerVersion takes versionMtx, which is not recursive, so never call this with it held.
    return !settings.getAntivirusResolvedCommand().empty() && !getServerVersion().empty() &&
           settings.getAntivirusEnabled() && settings.getAntivirusState();
}

}  // namespace tov_shared
