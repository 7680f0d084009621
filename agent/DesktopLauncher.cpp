#include "agent/DesktopLauncher.h"

#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "agent/Desktop.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"

namespace tov_shared {

namespace {

std::mutex retireMtx;            // one retirement decision at a time
std::set<Desktop*> retiring;     // adapters being retired, guarded by retireMtx
std::mutex relaunchMtx;
std::set<std::string> relaunching;  // device ids with a relaunch in flight

// Claims the device id for one relaunch; released when the claim goes.
class RelaunchClaim {
public:
    explicit RelaunchClaim(const std::string& id) : id(id) {
        std::lock_guard<std::mutex> lock(relaunchMtx);
        held = relaunching.insert(id).second;
    }
    ~RelaunchClaim() {
        if (!held) return;
        std::lock_guard<std::mutex> lock(relaunchMtx);
        relaunching.erase(id);
    }
    RelaunchClaim(const RelaunchClaim&) = delete;
    RelaunchClaim& operator=(const RelaunchClaim&) = delete;
    bool isHeld() const { return held; }

private:
    std::string id;
    bool held = false;
};

// Every exit of a launch leaves the thread with the process's own identity.
struct RevertOnExit {
    ~RevertOnExit() { User::revertThreadIdentity(); }
};

}  // namespace

bool DesktopLauncher::retire(Desktop* desktop) {
    if (!desktop) return false;
    {
        std::lock_guard<std::mutex> lock(retireMtx);
        if (!Desktop::isRegistered(desktop) || !retiring.insert(desktop).second) return false;
    }
    try {
        desktop->shutdown();  // unregisters it
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error shutting device down: " << e.what();
        Desktop::removeInstance(desktop);
    }
    {
        std::lock_guard<std::mutex> lock(retireMtx);
        retiring.erase(desktop);
    }
    delete desktop;
    return true;
}

DeviceAdapter* DesktopLauncher::launch(const DeviceID& id, const std::string& userName,
                                       const std::string& password, const std::string& domain,
                                       const std::string& mspId, bool startDisabledOnInvalidUser,
                                       int32_t security, const std::string& connectReason) {
    RevertOnExit revert;
    std::unique_ptr<User> user = std::make_unique<User>(userName, password, domain, false);
    bool disable = false;
    if (!user->isAuthenticated()) {
        if (!startDisabledOnInvalidUser) {
            ZLOG_WARNING << "Share prevented from starting due to user validation error: " << id;
            return nullptr;
        }
        ZLOG_WARNING << "Share starting as disabled due to user validation error: " << id;
        disable = true;
    }

    Desktop* desktop = nullptr;
    try {
        user->impersonate();
        // The resources command of the utility script runs here for this user
        // once the administration server's status command is part of the
        // agent.
        desktop = new Desktop(id, std::move(user), mspId, security, connectReason);
        Desktop::addInstance(desktop);
        if (disable) desktop->setDisabled(true, DeviceAdapter::DISABLED_INVALID_USER);
        desktop->start();
        return desktop;
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Share exception thrown during startup: " << id << ": " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Share exception thrown during startup: " << id;
    }
    // Never leave a half-started adapter registered.
    if (desktop) {
        User::revertThreadIdentity();
        if (!retire(desktop)) {
            // Not registered yet: it was never shared with anyone.
            delete desktop;
        }
    }
    return nullptr;
}

DeviceAdapter* DesktopLauncher::relaunch(DeviceAdapter* adapter, const std::string& connectReason) {
    // Only a registered adapter may be touched: one that is not has been
    // retired (and perhaps deleted) by someone else. Every registered
    // adapter is a Desktop.
    DeviceID id;
    if (!Desktop::registeredDeviceID(adapter, id)) {
        ZLOG_WARNING << "Relaunch of a device that is no longer registered refused";
        return nullptr;
    }
    Desktop* desktop = static_cast<Desktop*>(adapter);
    RelaunchClaim claim(id.getID());
    if (!claim.isHeld()) {
        ZLOG_WARNING << "Relaunch already in progress: " << id;
        return nullptr;
    }
    const std::shared_ptr<CfgShare> account = DataHandler::getSettings()->findAccount(id.getID());
    if (!account) {
        ZLOG_WARNING << "Unable to find device ID template: " << id;
        return nullptr;
    }
    if (!retire(desktop)) {
        ZLOG_WARNING << "Relaunch of a device that is no longer registered refused";
        return nullptr;
    }
    return launch(DeviceID(account->getCode()), account->getUser(), account->getUserPassword(),
                  account->getUserDomain(), std::string(), true, account->getSecurity(),
                  connectReason);
}

}  // namespace tov_shared
