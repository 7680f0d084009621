// A device listener for the trigger logic's tests: fixed name and disabled
// state, and counts of refused-code reports, code clears, shutdowns and
// update requests.
#pragma once

#include <atomic>

#include "agent/IDeviceListener.h"

namespace trigger_test {

class FakeDevice : public tov_shared::IDeviceListener {
public:
    std::string getDeviceName(tov_shared::User*) override { return name; }
    std::string getName() override { return name; }
    tov_shared::DeviceID getDeviceID() override { return tov_shared::DeviceID("DEV"); }
    std::map<std::string, std::string> getDeviceRoots() override { return {}; }
    tov_shared::FileResourceHandler* getFileResourceHandler() override { return nullptr; }
    tov_shared::NetworkManager* getNetworkManager() override { return nullptr; }
    void storeConfiguration(const std::string&, const std::string&, tov_shared::User*,
                            const std::string&, const std::string&, const std::string&, int32_t,
                            const std::string&) override {}
    void codeFailed() override { ++codeFailures; }
    void clearCode() override { ++codeClears; }
    void shutdown() override { ++shutdowns; }
    void update() override { ++updates; }
    void start() override {}
    bool authenticate(const std::string&) override { return false; }
    bool setPassword(const std::string&, const std::string&) override { return false; }
    void setErrorCode(const std::string&) override {}
    std::string applyCode(const std::string&) override { return std::string(); }
    bool isDisabled() override { return disabled; }
    uint32_t getDisabledReason() override { return disabledReason; }

    std::string name = "My PC";
    std::atomic<bool> disabled{false};
    uint32_t disabledReason = 0;
    std::atomic<int> codeFailures{0};
    std::atomic<int> codeClears{0};
    std::atomic<int> shutdowns{0};
    std::atomic<int> updates{0};
};

}  // namespace trigger_test
