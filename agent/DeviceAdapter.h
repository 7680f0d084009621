// The device of one registered account as the rest of the agent sees it:
// everything of IDeviceListener except the device name, which the concrete
// adapter (Desktop) supplies. Owns nothing but its own values; the launcher,
// resource handler, network manager and user belong to the concrete adapter.
//
// Pointers, name and registry key are fixed before start(); the disabled
// state is written only by the launching thread before and during start().
// The device id and the error code change while other threads read them
// (pairing, clearing, registry look-ups) and sit under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "device/IDeviceListener.h"

namespace tov_shared {

class Launcher;
class ServerCache;
class TriggerLogic;

class DeviceAdapter : public IDeviceListener {
public:
    // Disabled reason set by the desktop launcher: the local user failed its
    // check and the device was started disabled.
    static constexpr uint32_t DISABLED_INVALID_USER = 1;

    DeviceAdapter(Launcher* launcher, const std::string& name, User* user,
                  NetworkManager* networkManager, IResourceListener* resourceHandler,
                  const DeviceID& deviceId);
    ~DeviceAdapter() override = default;
    DeviceAdapter(const DeviceAdapter&) = delete;
    DeviceAdapter& operator=(const DeviceAdapter&) = delete;

    std::string getName() override { return name; }
    DeviceID getDeviceID() override;
    std::map<std::string, std::string> getDeviceRoots() override;
    IResourceListener* getFileResourceHandler() override { return resourceHandler; }
    NetworkManager* getNetworkManager() override { return networkManager; }
    void storeConfiguration(const std::string& code, const std::string& password, User* user,
                            const std::string& redirectURL, const std::string& translationURL,
                            const std::string& pkiURL, int32_t security,
                            const std::string& msp) override;
    void codeFailed() override;
    void clearCode() override;
    void shutdown() override;
    void update() override;
    void start() override;
    bool authenticate(const std::string& password) override;
    bool setPassword(const std::string& oldPassword, const std::string& newPassword) override;
    void setErrorCode(const std::string& code) override;
    // Pairs through the launcher's trigger logic once it is ready (or after
    // about 1.5 s); the logic's refusals propagate.
    std::string applyCode(const std::string& code) override;
    bool isDisabled() override { return disabled.load(); }
    uint32_t getDisabledReason() override { return disabledReason.load(); }

    virtual ServerCache* getServerCache() { return nullptr; }

    std::string getErrorCode() const;
    // Unique in the process; names the adapter to threads that must not hold
    // a pointer to it.
    uint64_t getKey() const { return key; }
    // The redirect URL of the service's INIT to the device's trigger logic
    // ("" when none came within 20 s).
    std::string awaitInit();
    void setDisabled(bool flag, uint32_t reason) {
        disabledReason.store(reason);
        disabled.store(flag);
    }
    User* getUser() const override { return user; }
    Launcher* getLauncher() const { return launcher; }

private:
    // Whether the account exists, has a code and stores this password.
    bool passwordMatches(const std::string& password);
    // Gives the trigger logic about 1.5 s to become ready; goes on either way.
    // Throws std::runtime_error "Trigger not ready" only when sleeping fails.
    void waitForTrigger();
    // The launcher's trigger logic; illegal_state_exception without one.
    TriggerLogic* triggerLogic();

    const std::string name;
    Launcher* const launcher;
    IResourceListener* const resourceHandler;
    NetworkManager* const networkManager;
    std::atomic<bool> disabled{false};
    std::atomic<uint32_t> disabledReason{0};
    User* const user;
    const uint64_t key;
    mutable std::mutex valuesMtx;  // deviceId, errorCode
    std::string errorCode;
    DeviceID deviceId;
};

}  // namespace tov_shared
