#include "agent/DesktopLauncher.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "agent/Desktop.h"
#include "common/InstalledInstance.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "config/StatusCodeCmd.h"

namespace tov_shared {

namespace {

using Book = DesktopLauncherBook;

// The agent's services own the book and install it.
Book& book() { return InstalledInstance<Book>::installedOrDefault(); }

// Claims the device id for one relaunch, waiting for one already in flight
// to finish; released when the claim goes.
class RelaunchClaim {
public:
    explicit RelaunchClaim(const std::string& id) : id(id) {
        std::unique_lock<std::mutex> lock(book().relaunchMtx);
        book().relaunchDone.wait(lock, [&id] { return book().relaunching.count(id) == 0; });
        book().relaunching.insert(id);
    }
    ~RelaunchClaim() {
        {
            std::lock_guard<std::mutex> lock(book().relaunchMtx);
            book().relaunching.erase(id);
        }
        book().relaunchDone.notify_all();
    }
    RelaunchClaim(const RelaunchClaim&) = delete;
    RelaunchClaim& operator=(const RelaunchClaim&) = delete;

private:
    std::string id;
};

// Every exit of a launch leaves the thread with the process's own identity.
struct RevertOnExit {
    ~RevertOnExit() { User::revertThreadIdentity(); }
};

}  // namespace

bool DesktopLauncher::retire(Desktop* desktop) {
    uint64_t key = 0;
    if (!desktop || !Desktop::registeredKey(desktop, key)) return false;
    return retire(key);
}

bool DesktopLauncher::retire(uint64_t key, bool clearCode) {
    Desktop* desktop = nullptr;
    {
        std::unique_lock<std::mutex> lock(book().retireMtx);
        // A retirement under way is waited for; so is every use of the
        // adapter, which must not see it deleted.
        book().retireDone.wait(lock, [key] {
            return book().retiring.count(key) == 0 && book().pins.count(key) == 0;
        });
        desktop = Desktop::findByKey(key);
        if (!desktop) return false;
        book().retiring.insert(key);
    }
    if (clearCode) {
        try {
            ZLOG_INFO << "Failed code detected: " << desktop->getDeviceID();
            desktop->clearCode();
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Error forgetting the device code: " << e.what();
        }
    }
    try {
        desktop->shutdown();  // unregisters it
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error shutting device down: " << e.what();
        Desktop::removeInstance(desktop);
    }
    delete desktop;
    {
        std::lock_guard<std::mutex> lock(book().retireMtx);
        book().retiring.erase(key);
    }
    book().retireDone.notify_all();
    return true;
}

int DesktopLauncher::retireAll(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> lock(book().retireMtx);
        book().closed = true;
    }
    std::vector<uint64_t> keys;
    for (Desktop* desktop : Desktop::getInstances()) keys.push_back(desktop->getKey());
    std::reverse(keys.begin(), keys.end());
    // The devices free now first: one whose start hangs delays no other.
    for (const auto until : {std::chrono::steady_clock::time_point::min(), deadline}) {
        std::vector<uint64_t> busy;
        for (const uint64_t key : keys) {
            {
                std::unique_lock<std::mutex> lock(book().retireMtx);
                if (!book().retireDone.wait_until(lock, until, [key] {
                        return book().retiring.count(key) == 0 && book().pins.count(key) == 0;
                    })) {
                    busy.push_back(key);
                    continue;
                }
            }
            // Another retirement may have taken it meanwhile: nothing is left.
            retire(key);
        }
        keys.swap(busy);
    }
    int left = 0;
    for (const uint64_t key : keys) {
        DeviceID id;
        if (!Desktop::registeredDeviceID(key, id)) continue;
        ZLOG_WARNING << "Device still in use or starting at shutdown, it ends with the process: " << id;
        ++left;
    }
    return left;
}

Desktop* DesktopLauncher::pin(uint64_t key) {
    std::unique_lock<std::mutex> lock(book().retireMtx);
    book().retireDone.wait(lock, [key] { return book().retiring.count(key) == 0; });
    Desktop* desktop = Desktop::findByKey(key);
    if (desktop) ++book().pins[key];
    return desktop;
}

void DesktopLauncher::unpin(uint64_t key) {
    {
        std::lock_guard<std::mutex> lock(book().retireMtx);
        auto it = book().pins.find(key);
        if (it != book().pins.end() && --it->second == 0) book().pins.erase(it);
    }
    book().retireDone.notify_all();
}

DeviceAdapter* DesktopLauncher::launch(const DeviceID& id, const std::string& userName,
                                       const std::string& password, const std::string& domain,
                                       const std::string& mspId, bool startDisabledOnInvalidUser,
                                       int32_t security, const std::string& connectReason) {
    RevertOnExit revert;
    const auto refuse = [&id] { ZLOG_WARNING << "Device launch refused: the agent is stopping: " << id; };
    {
        std::lock_guard<std::mutex> lock(book().retireMtx);
        if (book().closed) {
            refuse();
            return nullptr;
        }
    }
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
        // The account's storage resources are fresh before its device is
        // built; the list itself is not needed here.
        StatusCodeCmd::getResources(user.get());
        desktop = new Desktop(id, std::move(user), mspId, security, connectReason);
        // Registered, yet no retirement may begin before the start is done:
        // it would stop and delete what the start still builds. Registered
        // under the same lock as the stop's refusal, so the stop sees every
        // adapter a launch registered.
        bool refused = false;
        {
            std::lock_guard<std::mutex> lock(book().retireMtx);
            refused = book().closed;
            if (!refused) {
                ++book().pins[desktop->getKey()];
                Desktop::addInstance(desktop);
            }
        }
        if (refused) {
            refuse();
            User::revertThreadIdentity();
            delete desktop;  // never registered, never shared
            return nullptr;
        }
        struct Unpin {
            uint64_t key;
            ~Unpin() { unpin(key); }
        } started{desktop->getKey()};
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
    // retired (and perhaps deleted) by someone else.
    uint64_t key = 0;
    if (!Desktop::registeredKey(adapter, key)) {
        ZLOG_WARNING << "Relaunch of a device that is no longer registered refused";
        return nullptr;
    }
    const uint64_t successor = relaunch(key, connectReason);
    return successor ? Desktop::findByKey(successor) : nullptr;
}

uint64_t DesktopLauncher::relaunch(uint64_t key, const std::string& connectReason) {
    DeviceID id;
    if (!Desktop::registeredDeviceID(key, id)) {
        ZLOG_WARNING << "Relaunch of a device that is no longer registered refused";
        return 0;
    }
    // A relaunch of the device under way is waited for; it has retired the
    // adapter of this key, so this one is refused below.
    RelaunchClaim claim(id.getID());
    const std::shared_ptr<CfgShare> account = DataHandler::getSettings()->findAccount(id.getID());
    if (!account) {
        ZLOG_WARNING << "Unable to find device ID template: " << id;
        return 0;
    }
    if (!retire(key)) {
        ZLOG_WARNING << "Relaunch of a device that is no longer registered refused";
        return 0;
    }
    DeviceAdapter* successor =
        launch(DeviceID(account->getCode()), account->getUser(), account->getUserPassword(),
               account->getUserDomain(), std::string(), true, account->getSecurity(), connectReason);
    return successor ? successor->getKey() : 0;
}

}  // namespace tov_shared
