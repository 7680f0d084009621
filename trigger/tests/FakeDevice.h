// A device listener for the trigger logic's tests: fixed name and disabled
// state, and counts of refused-code reports, code clears, shutdowns and
// update requests.
#pragma once

#include <atomic>
#include <cstdlib>

#include "common/TimeTools.h"
#include "device/IDeviceHost.h"
#include "device/IDeviceListener.h"

namespace trigger_test {

// Stands in for a device and its host so that trigger code can run without real ones. FakeHost
// passes retirements and refused codes on to the one FakeDevice it was built with, whatever key it
// is given, while relaunches and health runs end in its own counters. The counters are atomic
// because host tasks may raise them on other threads while a test reads them.
class FakeDevice : public tov_shared::IDeviceListener {
public:
    std::string getDeviceName(tov_shared::User*) override { return name; }
    std::string getName() override { return name; }
    tov_shared::User* getUser() const override { return nullptr; }
    tov_shared::DeviceID getDeviceID() override { return tov_shared::DeviceID("DEV"); }
    std::map<std::string, std::string> getDeviceRoots() override { return {}; }
    tov_shared::IResourceListener* getFileResourceHandler() override { return nullptr; }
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

// The device host as the trigger logic sees it: retiring and refused codes
// reach the fake device, health-script runs and relaunches are counted.
class FakeHost : public tov_shared::IDeviceHost {
public:
    // Keeps only a reference, so the device must outlive this host, including the join in the
    // destructor.
    explicit FakeHost(tov_shared::IDeviceListener& device) : device(device) {}
    // Its tasks reach the device and the counts below.
    ~FakeHost() override { deviceTasks().joinAll(); }
    bool retireDevice(uint64_t) override {
        device.shutdown();
        return true;
    }
    bool codeFailed(uint64_t) override {
        device.codeFailed();
        return true;
    }
    // Does not touch the device: a test sees the request in the count alone, and the device under
    // test keeps running.
    bool relaunchDevice(uint64_t, const std::string&) override {
        ++relaunches;
        return true;
    }
    // Always refuses: the empty id and the failure text are what createShare then sends as CID and
    // status.
    std::string addDevice(const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::string&, int32_t, const std::string&,
                          std::string& json, bool*) override {
        json = "{ \"result\":false, \"code\":1005 }";
        return std::string();
    }
    // runPasswordReset forwards this text as the response's status, so a refusal still produces an
    // answer.
    void resetOwnerPassword(const std::string&, const std::string&, const std::string&,
                            std::string& json, bool*) override {
        json = "{ \"result\":false, \"code\":1011 }";
    }
    // Stamps the caller's throttle with the current time, so a run counts as just made and the
    // interval starts again.
    void runHealthScript(tov_shared::User*, std::atomic<int64_t>& lastRun) override {
        ++healthRuns;
        lastRun = tov_shared::TimeTools::nowMicros();
    }
    // _Exit ends the process without running static destructors or atexit handlers. The mask keeps
    // the low eight bits: -1 becomes 255, 256 becomes 0.
    [[noreturn]] void exitProcess(int32_t code) override { std::_Exit(code & 0xff); }

    tov_shared::IDeviceListener& device;
    std::atomic<int> relaunches{0};
    std::atomic<int> healthRuns{0};
};

}  // namespace trigger_test
