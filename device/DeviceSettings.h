// The per-device context handed to everything that works for one paired
// device: its production listener (the device adapter), the host that runs
// the devices and the device's key in the host's registry, the account's
// user, the service's version and antivirus obligation. Forwards the device
// operations to the listener so its users need not know the adapter.
// Owns neither the listener, the host nor the user, and no thread.
//
// Locking: versionMtx guards serverVersion only and is taken last; nothing
// is called under it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "device/IDeviceHost.h"
#include "device/IDeviceListener.h"

namespace tov_shared {

class DeviceSettings {
public:
    explicit DeviceSettings(User* user) : user(user) {}
    DeviceSettings(const DeviceSettings&) = delete;
    DeviceSettings& operator=(const DeviceSettings&) = delete;

    User* getUser() const { return user; }
    // Set once, before the device's threads start.
    void setProductionListener(IDeviceListener* listener) { productionListener = listener; }
    IDeviceListener* getProductionListener() const { return productionListener; }
    // Set once, before the device's threads start. Threads that outlive a
    // call (background close, relaunches, failed-code reports) reach the
    // device through the host by key, never through this object.
    void setHost(IDeviceHost* deviceHost, uint64_t key) {
        host = deviceHost;
        deviceKey = key;
    }
    IDeviceHost* getHost() const { return host; }
    uint64_t getDeviceKey() const { return deviceKey; }
    void setAntivirusRequired(bool value) { antivirusRequired = value; }
    bool isAntivirusRequired() const { return antivirusRequired; }

    // Forwarders: each throws invalid_argument_exception while no listener is
    // set; the listener's own exceptions pass through.
    DeviceID getDeviceID();
    IResourceListener* getFileResourceHandler();
    NetworkManager* getNetworkManager();
    void storeConfiguration(const std::string& code, const std::string& password, User* account,
                            const std::string& redirectURL, const std::string& translationURL,
                            const std::string& pkiURL, int32_t security, const std::string& msp);
    void codeFailed();
    void clearCode();
    void requestUpdate();
    bool authenticate(const std::string& password);
    bool setPassword(const std::string& oldPassword, const std::string& newPassword);

    // Retires the device through the host on one of the host's device tasks,
    // which holds nothing of this object; returns at once. Without a host,
    // or with the host stopping, it only logs.
    void startBackgroundClose();

    // Written by the trigger logic's thread, read by data and search threads.
    void setServerVersion(const std::string& version);
    std::string getServerVersion() const;
    // Whether content of this direction must be scanned for viruses.
    bool isAntivirusActive(bool download) const;

private:
    IDeviceListener* listener() const;

    IDeviceListener* productionListener = nullptr;
    IDeviceHost* host = nullptr;
    uint64_t deviceKey = 0;
    User* const user;
    mutable std::mutex versionMtx;  // serverVersion
    std::string serverVersion;
    bool antivirusRequired = false;
};

}  // namespace tov_shared
