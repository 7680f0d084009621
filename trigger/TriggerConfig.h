// The service addresses and identity of one device, as the launcher builds
// them for its trigger logic.
#pragma once

#include <cstdint>
#include <string>

#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

// A plain value: each copy stands alone, and only the connect reason can be changed in place. To
// change anything else, such as the device id after pairing, a new object is built from the old
// one's fields and put in its place.
class TriggerConfig {
public:
    TriggerConfig() = default;
    // The three URLs come in a row with the same type, so a wrong order compiles unnoticed.
    TriggerConfig(std::string redirectURL, std::string translateURL, std::string pkiURL,
                  int32_t retryInterval, DeviceID deviceId, int32_t security, std::string mspId,
                  std::string connectReason)
        : redirectURL(std::move(redirectURL)),
          translateURL(std::move(translateURL)),
          pkiURL(std::move(pkiURL)),
          retryInterval(retryInterval),
          deviceId(std::move(deviceId)),
          security(security),
          mspId(std::move(mspId)),
          connectReason(std::move(connectReason)) {}

    const std::string& getRedirectURL() const { return redirectURL; }
    const std::string& getTranslateURL() const { return translateURL; }
    const std::string& getPKIURL() const { return pkiURL; }
    int32_t getRetryInterval() const { return retryInterval; }
    DeviceID getDeviceID() const { return deviceId; }
    int32_t getSecurity() const { return security; }
    const std::string& getMspId() const { return mspId; }
    // Returned by reference: resetConnectReason changes the text a caller still holds through it.
    const std::string& getConnectReason() const { return connectReason; }
    // After each redirect request that returned: later requests report "Connect".
    void resetConnectReason() { connectReason = "Connect"; }

private:
    std::string redirectURL;
    std::string translateURL;
    std::string pkiURL;
    int32_t retryInterval = -1;
    // A valid id marks the device as paired, and activation is then refused.
    DeviceID deviceId;
    int32_t security = 0;
    std::string mspId;
    std::string connectReason;
};

}  // namespace tov_shared
