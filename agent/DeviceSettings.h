// The per-device context handed to everything that works for one paired
// device: its production listener (the device adapter), the account's user,
// the service's version and antivirus obligation. Forwards the device
// operations to the listener so its users need not know the adapter.
// Owns neither the listener nor the user.
#pragma once

#include <mutex>
#include <string>

#include "agent/IDeviceListener.h"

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
    void setAntivirusRequired(bool value) { antivirusRequired = value; }
    bool isAntivirusRequired() const { return antivirusRequired; }

    // Forwarders: each throws invalid_argument_exception while no listener is
    // set; the listener's own exceptions pass through.
    DeviceID getDeviceID();
    FileResourceHandler* getFileResourceHandler();
    NetworkManager* getNetworkManager();
    void storeConfiguration(const std::string& code, const std::string& password, User* account,
                            const std::string& redirectURL, const std::string& translationURL,
                            const std::string& pkiURL, int32_t security, const std::string& msp);
    void codeFailed();
    void clearCode();
    void requestUpdate();
    bool authenticate(const std::string& password);
    bool setPassword(const std::string& oldPassword, const std::string& newPassword);

    // As the user, shuts the device down on the calling thread.
    void backgroundClose();
    // The same on a detached thread; returns at once.
    void startBackgroundClose();

    // Written by the trigger logic's thread, read by data and search threads.
    void setServerVersion(const std::string& version);
    std::string getServerVersion() const;
    // Whether content of this direction must be scanned for viruses.
    bool isAntivirusActive(bool download) const;

private:
    IDeviceListener* listener() const;

    IDeviceListener* productionListener = nullptr;
    User* const user;
    mutable std::mutex versionMtx;  // serverVersion
    std::string serverVersion;
    bool antivirusRequired = false;
};

}  // namespace tov_shared
