// A device listener that offers nothing: tests derive from it and override
// only what they exercise.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "device/IDeviceListener.h"

namespace tov_shared {
namespace testing_support {

// Each pure virtual of the interface gets a fixed answer or an empty body here, so the class can
// be created as it stands, as the antivirus test does. It holds no state: no call changes what a
// later one returns, and the order of calls is free.
class NullDeviceListener : public IDeviceListener {
public:
    std::string getDeviceName(User*) override { return "device"; }
    std::string getName() override { return "device"; }
    // Null is an answer the interface allows, so code under test that needs an account requires an
    // override.
    User* getUser() const override { return nullptr; }
    DeviceID getDeviceID() override { return DeviceID(); }
    std::map<std::string, std::string> getDeviceRoots() override { return {}; }
    IResourceListener* getFileResourceHandler() override { return nullptr; }
    NetworkManager* getNetworkManager() override { return nullptr; }
    void storeConfiguration(const std::string&, const std::string&, User*, const std::string&,
                            const std::string&, const std::string&, int32_t, const std::string&) override {}
    void codeFailed() override {}
    void clearCode() override {}
    void shutdown() override {}
    void update() override {}
    void start() override {}
    // Refuses every password, the empty one included.
    bool authenticate(const std::string&) override { return false; }
    bool setPassword(const std::string&, const std::string&) override { return false; }
    void setErrorCode(const std::string&) override {}
    std::string applyCode(const std::string&) override { return ""; }
    // Agrees with the reason 0 below; a test of a disabled device overrides both.
    bool isDisabled() override { return false; }
    uint32_t getDisabledReason() override { return 0; }
};

}  // namespace testing_support
}  // namespace tov_shared
