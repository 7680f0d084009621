// The service side of one paired device. The launcher owns the device's
// DeviceSettings, session-request mailbox, trigger logic, session manager
// and, once started, trigger manager (the search manager joins them with the
// resource layer). start() picks the service endpoints, asks the service
// about its environment, marks the device disabled where needed and starts
// the trigger logic and the trigger manager; shutdown() stops the trigger
// logic, the trigger manager and the session manager, in this order.
//
// The URL selection, the environment check and the update request are static:
// the pairing and the log submission use them without a launcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device/DeviceSettings.h"
#include "search/SearchManager.h"
#include "trigger/PersistentTrigger.h"
#include "trigger/TriggerLogic.h"

namespace tov_shared {

class DeviceAdapter;
class SessionManager;
class TriggerManager;
class User;

class Launcher {
public:
    // Disabled reasons written by start() (the numbering is reported to the
    // service).
    static constexpr uint32_t DISABLED_ENCLAVE_UNAVAILABLE = 2;
    static constexpr uint32_t DISABLED_ANTIVIRUS_UNMET = 3;
    static constexpr uint32_t DISABLED_MSP_LOOKUP_FAILED = 4;
    // Security bits the launcher tests.
    static constexpr int32_t SECURITY_ANTIVIRUS = 1;
    static constexpr int32_t SECURITY_ENCLAVE = 2;

    Launcher(const std::string& deviceId, User* user, const std::string& mspId, int32_t security,
             const std::string& connectReason);
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    DeviceSettings* getDeviceSettings() { return deviceSettings.get(); }
    TriggerLogic* getTriggerLogic() { return triggerLogic.get(); }
    SessionManager* getSessionManager() { return sessionManager.get(); }
    SearchManager* getSearchManager() { return searchManager.get(); }
    // Null until start().
    TriggerManager* getTriggerManager() { return triggerManager.get(); }
    std::string getMspId() const { return mspId; }
    int32_t getSecurity() const { return security; }

    // Per endpoint: the override when set, else the development URL in debug
    // mode, else the production URL.
    static std::string getRedirectURL();
    static std::string getTranslateURL();
    static std::string getPKIURL();
    static std::string getLookupURL();

    // The three service URLs for the MSP id; false when converting a
    // non-empty MSP id failed (the outputs then hold the default URLs).
    static bool resolveURLs(User* user, const std::string& mspId, std::string& redirectURL,
                            std::string& translateURL, std::string& pkiURL);
    // Asks the service behind serverURL for its environment; returns its
    // version ("" when unknown) and writes the MSP id it names. The agent
    // never reports an antivirus obligation: antivirusRequired ends false.
    // Throws for a URL whose port is not a number.
    static std::string checkServerEnvironment(const std::string& serverURL, std::string& mspIdOut,
                                              bool& antivirusRequired, User* user);
    // The environment URL the check asks: protocol, host, explicit port and
    // "/zcweb/app/public/ajax/env_info".
    static std::string environmentURL(const std::string& serverURL);

    // Once, from DeviceAdapter::start; leaves the calling thread as the user.
    void start(DeviceAdapter* device);
    // Stops the device's services in order, once: a second call returns
    // when the first has finished.
    void shutdown();

    // Leaves the update signal file and ends the agent with 0; returns only
    // when updates are not allowed, or when the file could not be made and
    // the request is not forced.
    static void update(bool forced, bool delay);

private:
    // Declared so that each object goes before what it refers to.
    std::unique_ptr<DeviceSettings> deviceSettings;
    std::unique_ptr<PersistentTrigger> trigger;
    std::unique_ptr<SessionManager> sessionManager;
    std::unique_ptr<SearchManager> searchManager;
    std::unique_ptr<TriggerLogic> triggerLogic;
    std::unique_ptr<TriggerManager> triggerManager;
    std::string deviceId;
    User* user;
    std::string mspId;
    int32_t security;
    std::string connectReason;
    std::once_flag shutdownOnce;
};

}  // namespace tov_shared
