// What everything that works for one paired device may ask of it: the service
// connection, sessions, command handlers, the data channel and searches reach
// the device only through this interface (held by DeviceSettings as its
// production listener), never through the adapter that implements it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

class User;
class IResourceListener;
class NetworkManager;

class IDeviceListener {
public:
    virtual ~IDeviceListener() = default;

    // The name the service shows for the device of this account.
    virtual std::string getDeviceName(User* user) = 0;
    virtual std::string getName() = 0;
    // The local account the device acts as; not owned, may be null.
    virtual User* getUser() const = 0;
    virtual DeviceID getDeviceID() = 0;
    // Root name to local path.
    virtual std::map<std::string, std::string> getDeviceRoots() = 0;
    virtual IResourceListener* getFileResourceHandler() = 0;
    virtual NetworkManager* getNetworkManager() = 0;
    // Registers the pairing in the settings and writes them; write failures
    // propagate.
    virtual void storeConfiguration(const std::string& code, const std::string& password, User* user,
                                    const std::string& redirectURL, const std::string& translationURL,
                                    const std::string& pkiURL, int32_t security,
                                    const std::string& msp) = 0;
    // The service refused the device: forget the pairing and shut down.
    virtual void codeFailed() = 0;
    virtual void clearCode() = 0;
    virtual void shutdown() = 0;
    virtual void update() = 0;
    virtual void start() = 0;
    virtual bool authenticate(const std::string& password) = 0;
    virtual bool setPassword(const std::string& oldPassword, const std::string& newPassword) = 0;
    // Keeps the first pairing status code only.
    virtual void setErrorCode(const std::string& code) = 0;
    // Pairs with the activation code; the redirect URL.
    virtual std::string applyCode(const std::string& code) = 0;
    virtual bool isDisabled() = 0;
    virtual uint32_t getDisabledReason() = 0;
};

}  // namespace tov_shared
