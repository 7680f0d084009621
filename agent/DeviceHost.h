// The agent's side of the device-host interface: the desktop registry,
// DesktopLauncher, the utility script runner and the exit protocol, for the
// service connection that may not know them.
#pragma once

#include "device/IDeviceHost.h"

namespace tov_shared {

class DeviceHost : public IDeviceHost {
public:
    // The host the agent's services installed (InstalledInstance); a test
    // builds and installs its own. Its only state is the device tasks.
    static DeviceHost& instance();
    DeviceHost() = default;
    // Joins the device tasks still under way.
    ~DeviceHost() override;

    bool retireDevice(uint64_t key) override;
    bool codeFailed(uint64_t key) override;
    bool relaunchDevice(uint64_t key, const std::string& connectReason) override;
    std::string addDevice(const std::string& user, const std::string& password,
                          const std::string& domain, const std::string& mspId,
                          const std::string& code, int32_t security,
                          const std::string& connectReason, std::string& json,
                          bool* passwordRefused = nullptr) override;
    void resetOwnerPassword(const std::string& deviceId, const std::string& password,
                            const std::string& domain, std::string& json,
                            bool* passwordRefused = nullptr) override;
    uint64_t findDevice(const std::string& deviceId) override;
    bool relaunchAndAwait(uint64_t key, const std::string& connectReason, std::string& redirectURL) override;
    void relaunchAll() override;
    bool relaunchAntivirusDisabled(bool all) override;
    std::string getLookupURL() override;
    bool resolveURLs(User* user, const std::string& mspId, std::string& redirectURL, std::string& translateURL,
                     std::string& pkiURL) override;
    void runHealthScript(User* user, std::atomic<int64_t>& lastRun) override;
    [[noreturn]] void exitProcess(int32_t code) override;
};

}  // namespace tov_shared
