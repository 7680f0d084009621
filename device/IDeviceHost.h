// What the service connection of a device asks of the program that runs the
// devices: retiring, relaunching and pairing devices, the device health
// script and the end of the process. The agent implements it and its
// launcher hands it to each device's DeviceSettings.
//
// Devices are named by their registry key (DeviceSettings::getDeviceKey),
// never by pointer: the host looks the device up while it is known to be
// alive, so a caller on another thread never touches a device that has
// gone. The host lives as long as the process.
//
// Work on a device from outside it (retiring it, relaunching it, reporting
// its refused code, answering the service for it) runs on the host's device
// tasks: a device's own threads neither run that work, which stops and joins
// them, nor outlive it. The implementer joins the tasks (deviceTasks().joinAll())
// when it stops, before any of its own members go; the tasks reach the
// host through its pointer and the device only by key.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/ThreadOwner.h"

namespace tov_shared {

class User;

class IDeviceHost {
public:
    virtual ~IDeviceHost() = default;

    // Shuts the device down, unregisters and deletes it. A retirement of the
    // device already under way is waited for. False when no device has the
    // key (any more). Never from a thread the device's shutdown joins.
    virtual bool retireDevice(uint64_t key) = 0;
    // The service refused the device's code: the pairing is forgotten and
    // the device retired, as retireDevice.
    virtual bool codeFailed(uint64_t key) = 0;
    // Replaces the device by one built from its stored account; false when
    // nothing was relaunched.
    virtual bool relaunchDevice(uint64_t key, const std::string& connectReason) = 0;
    // Pairs a new device for the local account. Never throws: json receives
    // one of the fixed answers; returns the new device's id, "" when none.
    // passwordRefused (when given) tells whether the account's password
    // failed its check, for the caller's lock-out.
    virtual std::string addDevice(const std::string& user, const std::string& password,
                                  const std::string& domain, const std::string& mspId,
                                  const std::string& code, int32_t security,
                                  const std::string& connectReason, std::string& json,
                                  bool* passwordRefused = nullptr) = 0;
    // Changes the stored password (and domain) of a device's owner and
    // relaunches that device. Never throws; json receives the answer;
    // passwordRefused as for addDevice.
    virtual void resetOwnerPassword(const std::string& deviceId, const std::string& password,
                                    const std::string& domain, std::string& json,
                                    bool* passwordRefused = nullptr) = 0;
    // The registry key of the running device with this id (exact match), 0
    // when none runs.
    virtual uint64_t findDevice(const std::string& deviceId) {
        (void)deviceId;
        return 0;
    }
    // Replaces the device by one built from its stored account and waits for
    // the new device's first contact; redirectURL receives the URL that
    // contact delivered (empty when none came in time). False when no new
    // device started. Never throws.
    virtual bool relaunchAndAwait(uint64_t key, const std::string& connectReason, std::string& redirectURL) {
        (void)key;
        (void)connectReason;
        redirectURL.clear();
        return false;
    }
    // Restarts every registered device with connect reason "Connect".
    virtual void relaunchAll() {}
    // Relaunches the devices disabled for the antivirus requirement; true
    // when the agent should be restarted for the new settings to hold.
    virtual bool relaunchAntivirusDisabled(bool all) {
        (void)all;
        return false;
    }
    // The lookup server's URL (override, debug or production).
    virtual std::string getLookupURL() { return std::string(); }
    // The redirect, translation and PKI URLs for the MSP id; false when a
    // non-empty id could not be converted (the defaults are then given).
    virtual bool resolveURLs(User* user, const std::string& mspId, std::string& redirectURL,
                             std::string& translateURL, std::string& pkiURL) {
        (void)user;
        (void)mspId;
        redirectURL.clear();
        translateURL.clear();
        pkiURL.clear();
        return false;
    }
    // Runs the utility script's health command for the account (null: the
    // default user); lastRun receives the time of the run. The calling thread
    // ends as the account. Never throws.
    virtual void runHealthScript(User* user, std::atomic<int64_t>& lastRun) = 0;
    // Ends the agent with the exit code; does not return.
    [[noreturn]] virtual void exitProcess(int32_t code) = 0;

    // The threads of the work above when it must leave the calling device's threads.
    ThreadOwner& deviceTasks() { return tasks; }

private:
    ThreadOwner tasks;
};

}  // namespace tov_shared
