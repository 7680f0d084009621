/*
 * Builds the device adapter of one account, takes it down in a fixed order, keeps the registry of
 * live adapters and answers pairing and password requests with short JSON texts. Construction runs
 * in two stages: the parts are made and wired to each other first, then the adapter takes them
 * over and adds its caches. The static methods reach adapters through the registry, under its
 * lock, and mostly pass on registry keys instead of pointers, because an adapter may be deleted
 * once the lock is free. Starting, relaunching and deleting go through DesktopLauncher, which
 * calls back into the registry.
 */
#include "agent/Desktop.h"

#include <algorithm>
#include <exception>

#include "agent/DesktopLauncher.h"
#include "agent/DesktopShares.h"
#include "agent/DesktopThumbnails.h"
#include "agent/Launcher.h"
#include "common/Exceptions.h"
#include "common/FileTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "config/StatusCodeCmd.h"
#include "network/NetworkManager.h"
#include "network/ServerCache.h"
#include "network/ShareCache.h"
#include "search/SearchManager.h"
#include "server/commands/AccountAnswers.h"
#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {

// Entries stay in the order they were registered; DesktopLauncher::retireAll reverses that order
// to end the newest device first.
std::vector<Desktop*> Desktop::desktop_instances;
std::mutex Desktop::desktop_mtx;

namespace {

// Pairing answers, built exactly as the callers expect them; the service's
// redirect URL escaped, so that it cannot rewrite the answer's members.
using http::server::redirectAnswer;

// The code goes in without quotes, so it must be the text of a JSON number: "1005" gives {
// "result":false, "code":1005 }.
std::string codeAnswer(const std::string& code) {
    return "{ \"result\":false, \"code\":" + code + " }";
}

// 1001 answers a refused login or a launch that gave no adapter, 1005 an exception without a code
// of its own, 1010 a restart that left no usable successor, and 1011 an id with no registered
// adapter or no stored account.
const char* const CODE_INVALID_USER = "1001";
const char* const CODE_FAILED = "1005";
const char* const CODE_NO_ADAPTER = "1010";
const char* const CODE_UNKNOWN_DEVICE = "1011";
const char* const CONNECT_REASON_CONNECT = "Connect";
const char* const CONNECT_REASON_EDIT = "Edit";

}  // namespace

// The user is lent to makeParts as a plain pointer and passed on by reference, so it still owns
// the object while the parts and the base class are built with that pointer.
Desktop::Desktop(const DeviceID& id, std::unique_ptr<User> user, const std::string& mspId,
                 int32_t security, const std::string& connectReason)
    : Desktop(makeParts(id, user.get(), mspId, security, connectReason), id, user) {}

// The parts hold plain pointers to one another. These stay valid when Parts is moved, because
// moving a unique_ptr passes on ownership and leaves the object where it is.
Desktop::Parts Desktop::makeParts(const DeviceID& id, User* user, const std::string& mspId,
                                  int32_t security, const std::string& connectReason) {
    Parts parts;
    parts.network = std::make_unique<NetworkManager>();
    parts.shares = std::make_unique<DesktopShares>(user);
    // The generators found decide which types the handler offers thumbnails for.
    parts.thumbnails = std::make_unique<DesktopThumbnails>();
    StatusCodeCmd::setJpegThumbnails(DesktopThumbnails::jpegThumbnailsReported());
    StatusCodeCmd::setThumbnails(DesktopThumbnails::thumbnailsReported());
    parts.resources = std::make_unique<FileResourceHandler>(
        parts.shares.get(), parts.thumbnails->getMode() == DesktopThumbnails::MODE_ALL
                                ? FileResourceHandler::THUMBNAILS_ALL
                                : FileResourceHandler::THUMBNAILS_JPEG);
    parts.resources->setThumbnails(parts.thumbnails.get());
    parts.resources->setSMBManager(parts.shares.get());
    parts.resources->setNetworkManager(parts.network.get());
    // The security value stored with the account wins; the argument counts only when the settings
    // have no account under this id.
    const std::shared_ptr<CfgShare> account = DataHandler::getSettings()->findAccount(id.getID());
    parts.resources->setSecurity(account ? account->getSecurity() : security);
    parts.name = deviceNameFor(user);
    parts.launcher = std::make_unique<Launcher>(id.getID(), user, mspId, security, connectReason);
    parts.resources->setSearchManager(parts.launcher->getSearchManager());
    // Searches below the network root walk through the device's manager;
    // the launcher's shutdown joins them before the manager goes.
    if (SearchManager* search = parts.launcher->getSearchManager()) search->setNetworkManager(parts.network.get());
    return parts;
}

// The launcher comes first: the adapter part is built with it.
Desktop::Desktop(Parts parts, const DeviceID& id, std::unique_ptr<User>& user)
    : DeviceAdapter(parts.launcher.get(), parts.name, user.get(), parts.network.get(),
                    parts.resources.get(), id),
      shares(std::move(parts.shares)),
      thumbnails(std::move(parts.thumbnails)),
      resources(std::move(parts.resources)),
      launcher(std::move(parts.launcher)),
      owner(std::move(user)) {
    // Moved only here, since the base class above was built from parts.network.get(). The manager
    // becomes shared because both caches hold it too; its address does not change, so the pointers
    // handed out earlier still fit.
    network = std::move(parts.network);
    ZLOG_INFO << "Desktop device adapter created";
    // The user and security hooks capture the objects themselves, which live until the destructor
    // releases them. The server cache hook reads the member on each call instead, as that pointer
    // is exchanged at shutdown; the shared pointer it returns keeps the cache alive for the
    // reader.
    User* const deviceUser = owner.get();
    FileResourceHandler* const handler = resources.get();
    NetworkDeviceHooks hooks;
    hooks.user = [deviceUser] { return deviceUser; };
    hooks.security = [handler] { return handler->getSecurity(); };
    hooks.serverCache = [this] { return std::atomic_load(&serverCache); };
    network->setDeviceHooks(std::move(hooks));
    network->setListener(this);
    // The share list is generated while the adapter is built and already
    // reads the caches, so they come first.
    try {
        // Stored atomically because the hook set above may already read this member from another
        // thread.
        std::atomic_store(&serverCache, std::make_shared<ServerCache>(this, network));
        shares->setServerCache(serverCache.get());
        shareCache = std::make_unique<ShareCache>(this, network);
        shares->setShareCache(shareCache.get());
        shares->setDevice(this);
    } catch (...) {
        // The destructor does not run when this constructor throws, so the caches must be shut
        // down here before the members are destroyed.
        shutdownCaches();
        throw;
    }
}

// The order is spelled out because the members' own order of destruction would release owner
// first, while the launcher still holds a plain pointer to that user. The thumbnails are left to
// go after this body, so they outlast the resource handler that points to them.
Desktop::~Desktop() {
    // Their threads ask this device for its ID: they end first.
    shutdownCaches();
    // The launcher's threads reach the resource handler, which reaches the
    // share list: they go in that order.
    launcher.reset();
    resources.reset();
    shares.reset();
    owner.reset();
}

// Static, because makeParts needs the name before any adapter exists. With no user the part before
// "@" is empty: the override "box" then gives "@box".
std::string Desktop::deviceNameFor(User* user) {
    std::string host = DataHandler::getSettings()->getHostOverride();
    if (!host.empty()) {
        ZLOG_INFO << "Host name overridden: " << host;
    } else {
        host = FileTools::getHostName();
    }
    const std::string name = (user ? user->getFullName() : std::string()) + "@" + host;
    ZLOG_INFO << "Device name resolves to: " << name;
    return name;
}

std::string Desktop::getDeviceName(User* user) { return deviceNameFor(user); }

std::unique_ptr<std::string> Desktop::getThumbnail(const std::string& path,
                                                   const GetResourceParams& params) {
    return thumbnails->getThumbnail(path, params);
}

int Desktop::getThumbnailMode() const { return thumbnails->getMode(); }

void Desktop::shutdown() {
    // If a step throws, call_once does not count the call as done and a later call starts again.
    // DesktopLauncher::retire then removes the registry entry itself. The entry goes last, so the
    // device can still be looked up by id while its threads end. A caller must not hold
    // desktop_mtx, which removeInstance takes.
    std::call_once(shutdownOnce, [this] {
        DeviceAdapter::shutdown();
        shutdownCaches();
        removeInstance(this);
    });
}

// Runs on a failed construction, at shutdown and again in the destructor, so each step allows for
// what is already gone. The network manager is closed but kept, which means a second pass closes
// it again.
void Desktop::shutdownCaches() {
    // The share list lets go of them first.
    if (shares) {
        shares->setShareCache(nullptr);
        shares->setServerCache(nullptr);
    }
    if (network) network->close();
    if (shareCache) shareCache->shutdown();
    shareCache.reset();
    // A reader of the manager may still hold the server cache: it goes with
    // the last share, already shut down.
    const std::shared_ptr<ServerCache> servers = std::atomic_exchange(&serverCache, std::shared_ptr<ServerCache>());
    // The exchange empties the member in one step: a concurrent reader gets either the old cache
    // or null, and a second pass finds null, so the cache's shutdown is called once.
    if (servers) servers->shutdown();
}

// DesktopLauncher::launch calls this while holding its own retireMtx. That lock therefore comes
// before desktop_mtx, and code holding desktop_mtx must not wait for it.
void Desktop::addInstance(Desktop* desktop) {
    std::lock_guard<std::mutex> lock(desktop_mtx);
    desktop_instances.push_back(desktop);
}

bool Desktop::removeInstance(Desktop* desktop) {
    std::lock_guard<std::mutex> lock(desktop_mtx);
    // std::remove closes the gaps and keeps the order: taking B from A, B, C leaves A, C and an
    // end one short of the old one. When nothing matched, end is unchanged and the answer is
    // false.
    const auto end = std::remove(desktop_instances.begin(), desktop_instances.end(), desktop);
    const bool removed = end != desktop_instances.end();
    desktop_instances.erase(end, desktop_instances.end());
    return removed;
}

// True only for the moment of the check; the adapter can be retired as soon as the lock is
// released.
bool Desktop::isRegistered(const DeviceAdapter* adapter) {
    DeviceID ignored;
    return registeredDeviceID(adapter, ignored);
}

bool Desktop::registeredDeviceID(const DeviceAdapter* adapter, DeviceID& id) {
    // Compared as base pointers: adapter may be stale and is only read once
    // it is found among the live entries.
    std::lock_guard<std::mutex> lock(desktop_mtx);
    for (Desktop* desktop : desktop_instances) {
        if (static_cast<const DeviceAdapter*>(desktop) == adapter) {
            id = desktop->getDeviceID();
            return true;
        }
    }
    return false;
}

// Works from the number alone, so the caller needs no pointer that could have gone stale. id is
// left untouched when the answer is false.
bool Desktop::registeredDeviceID(uint64_t key, DeviceID& id) {
    std::lock_guard<std::mutex> lock(desktop_mtx);
    for (Desktop* desktop : desktop_instances) {
        if (desktop->getKey() == key) {
            id = desktop->getDeviceID();
            return true;
        }
    }
    return false;
}

// Turns a possibly stale pointer into a key; DesktopLauncher does this first, then retires or
// relaunches by key.
bool Desktop::registeredKey(const DeviceAdapter* adapter, uint64_t& key) {
    std::lock_guard<std::mutex> lock(desktop_mtx);
    for (Desktop* desktop : desktop_instances) {
        if (static_cast<const DeviceAdapter*>(desktop) == adapter) {
            key = desktop->getKey();
            return true;
        }
    }
    return false;
}

Desktop* Desktop::findByKey(uint64_t key) {
    std::lock_guard<std::mutex> lock(desktop_mtx);
    for (Desktop* desktop : desktop_instances) {
        if (desktop->getKey() == key) return desktop;
    }
    return nullptr;
}

int Desktop::instanceCount() {
    std::lock_guard<std::mutex> lock(desktop_mtx);
    return static_cast<int>(desktop_instances.size());
}

Desktop* Desktop::findDesktop(const std::string& id) {
    std::lock_guard<std::mutex> lock(desktop_mtx);
    return findDesktopLocked(id);
}

// Separate from findDesktop because desktop_mtx is not recursive: findKey and resetOwnerPassword
// call this with the lock already held. The first match in order of registration wins.
Desktop* Desktop::findDesktopLocked(const std::string& id) {
    for (Desktop* desktop : desktop_instances) {
        if (desktop->getDeviceID().getID() == id) return desktop;
    }
    return nullptr;
}

uint64_t Desktop::findKey(const std::string& id) {
    std::lock_guard<std::mutex> lock(desktop_mtx);
    const Desktop* desktop = findDesktopLocked(id);
    return desktop ? desktop->getKey() : 0;
}

// The result is a copy, so later registrations and removals do not show in it, and its pointers
// are not kept alive by it.
std::vector<Desktop*> Desktop::getInstances() {
    std::lock_guard<std::mutex> lock(desktop_mtx);
    return desktop_instances;
}

void Desktop::relaunchAll() {
    // The keys are collected first because relaunch takes desktop_mtx itself and changes the list;
    // calling it under the lock would deadlock. A device retired in the meantime is refused by
    // relaunch, and the loop goes on with the next.
    std::vector<uint64_t> keys;
    {
        std::lock_guard<std::mutex> lock(desktop_mtx);
        for (Desktop* desktop : desktop_instances) keys.push_back(desktop->getKey());
    }
    for (uint64_t key : keys) DesktopLauncher::relaunch(key, CONNECT_REASON_CONNECT);
}

int Desktop::relaunchAntivirusDisabled(bool flag) {
    // Only a true flag can free devices held back by this reason; those disabled for another
    // reason are left alone.
    if (!flag) return 0;
    std::vector<uint64_t> keys;
    {
        std::lock_guard<std::mutex> lock(desktop_mtx);
        for (Desktop* desktop : desktop_instances)
            if (desktop->isDisabled() && desktop->getDisabledReason() == DISABLED_ANTIVIRUS_UNMET)
                keys.push_back(desktop->getKey());
    }
    // A relaunch elsewhere may have retired one since: relaunch refuses it.
    for (uint64_t key : keys) DesktopLauncher::relaunch(key, CONNECT_REASON_CONNECT);
    return 0;
}

// Of the three resolved URLs only the redirect URL is used, and the MSP id learned from the server
// is dropped. user may be null, as addCode passes it for a refused login. Exceptions go to the
// caller.
std::string Desktop::checkServerEnvironment(const std::string& mspId, bool& antivirusRequired,
                                            User* user) {
    std::string redirectURL, translateURL, pkiURL;
    Launcher::resolveURLs(user, mspId, redirectURL, translateURL, pkiURL);
    std::string learnedMsp;
    return Launcher::checkServerEnvironment(redirectURL, learnedMsp, antivirusRequired, user);
}

void Desktop::addCode(const std::string& user, const std::string& password,
                      const std::string& domain, const std::string& mspId, const std::string& code,
                      int32_t security, const std::string& connectReason, std::string& json,
                      uint64_t* key, bool* passwordRefused) {
    // The caller's thread gets back the identity it came with.
    ScopedIdentity identity;
    // Handed to the caller only at the end, so every failure path reports 0.
    uint64_t created = 0;
    if (passwordRefused) *passwordRefused = false;
    try {
        std::unique_ptr<User> account = std::make_unique<User>(user, password, domain, false);
        // A refused account is checked once: the launch would only ask PAM
        // again and refuse it the same way.
        const bool refused = !account->isAuthenticated();
        if (refused) {
            account.reset();
            if (passwordRefused) *passwordRefused = true;
        }

        // The environment check runs either way (without an account for a
        // refused one); its results do not change the answer.
        bool antivirusRequired = false;
        // Has its own handler so that a failed check, reported as a std::exception, is only logged
        // and the pairing goes on instead of ending in 1005.
        try {
            checkServerEnvironment(mspId, antivirusRequired, account.get());
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Server environment check failed: " << e.what();
        }
        if (account) {
            // The first account is reverted and dropped before the launch, which makes a User of
            // its own from the same credentials and impersonates that one.
            account->revertIdentity();
            account.reset();
        }

        DeviceAdapter* adapter = refused ? nullptr
                                         : DesktopLauncher::launch(DeviceID(), user, password, domain, mspId,
                                                                   false, security, connectReason);
        // Null covers more than a refused login: launch also returns it while the agent is
        // stopping or when the start threw.
        if (!adapter) {
            json = codeAnswer(CODE_INVALID_USER);
        } else {
            try {
                json = redirectAnswer(adapter->applyCode(code));
                created = adapter->getKey();
            } catch (...) {
                // The error code is read before retire deletes the adapter. An adapter reporting
                // 1234 is answered with that code, one reporting nothing with 1005.
                std::string failure = adapter->getErrorCode();
                if (failure.empty()) failure = CODE_FAILED;
                json = codeAnswer(failure);
                // launch creates only Desktop objects, which makes the downcast valid. Retiring
                // keeps a device whose pairing failed from staying registered.
                DesktopLauncher::retire(static_cast<Desktop*>(adapter));
            }
        }
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Add code failed: " << e.what();
        json = codeAnswer(CODE_FAILED);
    } catch (...) {
        json = codeAnswer(CODE_FAILED);
    }
    if (key) *key = created;
    ZLOG_INFO << "Add code return json: " << json;
}

void Desktop::resetOwnerPassword(const std::string& deviceId, const std::string& password,
                                 std::string domain, std::string& json, bool* passwordRefused) {
    ZLOG_INFO << "Reset owner password parameters: device-id=" << deviceId
              << ", device-password=<masked>, device-domain=" << domain;
    ScopedIdentity identity;
    if (passwordRefused) *passwordRefused = false;
    try {
        uint64_t key = 0;
        {
            std::lock_guard<std::mutex> lock(desktop_mtx);
            // Only the key leaves the lock, since the adapter may be retired before it is needed;
            // 0 stands for not found.
            if (Desktop* desktop = findDesktopLocked(deviceId)) key = desktop->getKey();
        }
        const std::shared_ptr<CfgShare> account = DataHandler::getSettings()->findAccount(deviceId);
        if (key == 0 || !account) {
            json = codeAnswer(CODE_UNKNOWN_DEVICE);
        } else {
            if (domain.empty()) domain = account->getUserDomain();
            // The new password must log in before it is stored, so a wrong one leaves the settings
            // and the running device as they are.
            User check(account->getUser(), password, domain, false);
            if (!check.isAuthenticated()) {
                if (passwordRefused) *passwordRefused = true;
                json = codeAnswer(CODE_INVALID_USER);
            } else {
                // Stored before the relaunch, which reads the user, password and domain back from
                // the settings; the other way round the device would start with the old password.
                DataHandler::changeSettings(
                    [&](SettingsChange& change) {
                        change.set(account, &CfgShare::getUserPassword, &CfgShare::setUserPassword, password);
                        change.set(account, &CfgShare::getUserDomain, &CfgShare::setUserDomain, domain);
                    },
                    &check);
                const uint64_t relaunched = DesktopLauncher::relaunch(key, CONNECT_REASON_EDIT);
                std::string redirectURL;
                // The successor is used only while no retirement can delete it.
                if (!relaunched ||
                    !DesktopLauncher::withDevice(relaunched, [&redirectURL](Desktop& device) {
                        redirectURL = device.awaitInit();
                    })) {
                    // Reached when the relaunch returned 0 or the successor was gone before it
                    // could be used. The new password stays stored in either case.
                    json = codeAnswer(CODE_NO_ADAPTER);
                } else {
                    json = redirectAnswer(redirectURL);
                    ZLOG_INFO << "Reset owner password return json: " << json;
                }
            }
        }
    } catch (...) {
        json = codeAnswer(CODE_FAILED);
    }
    ZLOG_INFO << "Reset password json=" << json;
}

}  // namespace tov_shared
