// The service connection of one device. Its loop thread asks the redirect
// server, with the device's identity, health and host information, where the
// device's notification channel lives; holds that channel while it lasts; and
// after a lost channel pauses 10 to 60 seconds and asks again. Created and
// stopped by the device's Launcher; owns neither the mailbox nor the device
// settings. The host information and the health-script throttle are shared
// by all devices.
//
// Threads: the loop and every channel's reader run on ThreadOwners of this
// object; stop() ends and joins them all, and a second stop waits for the
// first. Work that retires or relaunches this device (a refused code, a
// failed validation, a password reset, KILL/RESET/DELETE) and the remote
// responses go to the host's device tasks, which outlive the device.
//
// Locking, in the order taken: connectionMtx guards currentConnection;
// waitMtx guards configuration, provisioning and initRedirectURL and is the
// lock of the loop's waits (wakeUp); hostMtx guards hostInfo. None is held
// while calling out: a channel is shut down after its pointer was copied
// out, because its shutdown reports back through connectionClosed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/ThreadOwner.h"
#include "trigger/IPersistNotification.h"
#include "trigger/PersistentTrigger.h"
#include "trigger/ProvisionWrapper.h"
#include "trigger/TriggerConfig.h"

namespace tov_shared {

class DeviceSettings;
class IDeviceHost;
class HTTPSocket;
class SessionParams;
class User;

class TriggerLogic : public IPersistNotification {
public:
    // Name of the reply header that carries the service's version.
    static constexpr const char* VERSION_HEADER = "X-Zavic-VZQ-Version";
    static constexpr const char* DEFAULT_HEALTH = "{\"state\": \"NORMAL\"}";
    static constexpr int64_t NOT_A_TIME = INT64_MIN;

    TriggerLogic(PersistentTrigger* trigger, DeviceSettings* settings);
    // stop(); never on one of this object's own threads.
    ~TriggerLogic() override;
    TriggerLogic(const TriggerLogic&) = delete;
    TriggerLogic& operator=(const TriggerLogic&) = delete;

    void setConfig(const TriggerConfig& config);
    TriggerConfig getConfig();
    ProvisionWrapper getProvisioning();
    void start();
    bool isReady() const { return ready; }
    bool isWaiting() const { return waiting; }
    void abort();
    void interrupt();
    // abort() and join the loop and every channel reader; concurrent calls
    // all return after the joins. Called on one of its own threads, it joins
    // the others and leaves that one to the next stop or the destructor.
    void stop();
    // Threads of this object (loop, channel readers) whose work has not ended.
    size_t threadsRunning() const;

    static void setHostInfo(const std::string& text);
    static std::string getHostInfo();

    // The health text of the next redirect request (runs the health script at
    // most every 30 seconds across all devices).
    std::string readHealth();
    // The query parameters of the next redirect request.
    std::map<std::string, std::string> buildRedirectParams(const std::string& health);

    // True while a channel exists and reports itself connected.
    bool isConnected();

    void notify(TriggerEvent event, std::string line) override;
    void connectionClosed(PersistConnection* connection) override;

    // Pairing with an activation code (TriggerActivation.cpp): exchanges the
    // code, stores the account, gives the loop the new device id and returns
    // the redirect URL of the service's INIT ("" when none came in time).
    std::string setActivationCode(const std::string& code, User* user);
    // Wakes the loop and waits up to 20 s for INIT; its redirect URL or "".
    std::string awaitInit();
    static constexpr int DEFAULT_INIT_WAIT_SECONDS = 20;
    // Tests whose service never sends INIT: a shorter wait than the 20 s
    // (one test keeps the real one).
    static void setInitWaitSeconds(int seconds);

    // Handlers of the commands that carry credentials for this device's key
    // pair (TriggerRemoteCommands.cpp); each catches and logs its failures.
    void createPublicKey(const TriggerEvent& event);
    void createShare(const TriggerEvent& event);
    void resetPassword(const TriggerEvent& event);

    // The directory commands (TriggerLDAPCommands.cpp): each answers the
    // service with a remote response and catches and logs its failures.
    void ldapAdd(const TriggerEvent& event);
    void ldapUpdate(const TriggerEvent& event);
    void ldapRemove(const TriggerEvent& event);
    // LDAP_GET (sync false) and LDAP_SYNC_GET (sync true).
    void ldapGet(const TriggerEvent& event, bool sync);

    // The health-script throttle shared by all devices: time of the last run,
    // UTC microseconds; NOT_A_TIME before the first. The setter is for tests,
    // which start from a throttle they chose rather than one an earlier test
    // or device left.
    static int64_t lastHealthRun() { return lastScriptExecute.load(); }
    static void setLastHealthRun(int64_t micros) { lastScriptExecute = micros; }

private:
    static std::atomic<int64_t> lastScriptExecute;
    static std::atomic<int> initWaitSeconds;

    void startThreaded();
    void connectToRedirect();
    void waitFor(int64_t ms, const std::string& message);
    // Body of the host task that reports a refused device code; it touches
    // nothing of this object, which that report deletes, and reaches the
    // device through the host by key.
    static void executeFailedCode(IDeviceHost* host, uint64_t deviceKey);
    // Body of the host task after a failed periodic validation: the relaunch
    // retires this device, this object included, so it gets only the host
    // and the device's key.
    static void executeFailedValidation(IDeviceHost* host, uint64_t deviceKey);
    // Where remote responses run: the host's device tasks, or without a host
    // the process's senders (null).
    ThreadOwner* responseSenders() const;
    // Shuts the current channel down outside connectionMtx.
    void shutdownConnection();
    // Whether the account still authenticates, at most once per configured
    // interval; false when it failed (the relaunch is then under way).
    bool periodicValidation();
    void dispatch(const TriggerEvent& event, const SessionParams& params);
    bool isDisabled();

    TriggerConfig configuration;
    ProvisionWrapper provisioning;
    std::atomic<bool> aborted{false};
    std::shared_ptr<PersistConnection> currentConnection;
    PersistentTrigger* trigger;                      // not owned
    DeviceSettings* settings;                        // not owned
    std::atomic<bool> ready{false};
    std::atomic<bool> waiting{false};
    std::atomic<int64_t> noopCount{0};
    std::atomic<bool> initReceived{false};
    std::string initRedirectURL;
    std::mutex waitMtx;
    std::mutex connectionMtx;
    std::condition_variable wakeUp;
    int64_t lastValidation;  // the reader's only
    // Declared last: destroyed first, after stop() has joined them.
    ThreadOwner readers;
    ThreadOwner loop;

    static std::string hostInfo;
    static std::mutex hostMtx;
};

}  // namespace tov_shared
