/*
 * Answers requests on network paths by splitting the path into server, share and location,
 * building an ordered list of logins and trying them until one is accepted. The tool work goes
 * through a NetworkTools object made for the call, while this code decides which login comes next
 * and what a failure means to the caller. Two locks are used: stateMutex guards the account
 * pointer, hooks, listener and closed flag, and mapMutex lets one mapping run at a time and is
 * taken before stateMutex. Tool runs happen without stateMutex, on a shared_ptr copy of the
 * account that stays alive when a device update replaces the member. Mounting and server search
 * also drop the thread's identity first and must put it back on the way out.
 */
#include "network/NetworkManager.h"

#include <exception>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/StringTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "device/IDeviceListener.h"
#include "network/NetworkTools.h"
#include "network/SMBServerList.h"
#include "network/ServerCache.h"

namespace tov_shared {

namespace {

// Stored as the user name when credentials arrive without one. It must stay equal to the text of
// LinuxNetwork::ANON_USER, since both stand for the same stored marker.
const char* const kAnonymousUser = "__ANON_USER_CRED__";

// Builds new tools for each operation, so concurrent requests share no tool object. An empty
// mountRoot selects the default constructor instead of passing an empty folder on.
NetworkTools toolsFor(const std::string& mountRoot) {
    return mountRoot.empty() ? NetworkTools() : NetworkTools(mountRoot);
}

}  // namespace

// Every exit of a mount or a server search puts the thread back under the
// device user's identity: done() on the normal road refuses the operation
// when the switch does not take; the destructor covers exceptions.
class IdentityRestore {
public:
    explicit IdentityRestore(NetworkManager& manager) : manager(manager) {}
    ~IdentityRestore() {
        if (pending) {
            // A destructor may run while another exception unwinds, and letting a second one
            // escape would end the process, so the failure is logged here instead.
            try {
                manager.restoreIdentity();
            } catch (const std::exception& e) {
                ZLOG_ERROR << "Unable to restore the device user's identity: " << e.what();
            }
        }
    }
    void done() {
        // Cleared before the call: if restoreIdentity throws, the destructor then does not try the
        // switch a second time during unwinding.
        pending = false;
        manager.restoreIdentity();
    }
    IdentityRestore(const IdentityRestore&) = delete;
    IdentityRestore& operator=(const IdentityRestore&) = delete;

private:
    NetworkManager& manager;
    bool pending = true;
};

NetworkManager::NetworkManager() = default;

NetworkManager::~NetworkManager() = default;

// Replaced under stateMutex because the hooks are also called under it. A hook must therefore not
// call back into a method that takes this lock, or the thread deadlocks.
void NetworkManager::setDeviceHooks(NetworkDeviceHooks value) {
    std::lock_guard<std::mutex> lock(stateMutex);
    hooks = std::move(value);
}

// Splits a path by its components: the first is skipped, the second is the server, the third the
// share, and the rest are joined with "/". Components {root, "srv", "docs", "a", "b"} give server
// "srv", share "docs" and location "a/b". server and share are overwritten, but location is
// appended to, so it must come in empty. displayPath serves the error texts alone.
void NetworkManager::parsePath(const std::string& path, const std::string& displayPath,
                               std::string& server, std::string& share, std::string& location) {
    if (path.compare(0, local_config::NETWORK_PREFIX.size(), local_config::NETWORK_PREFIX) != 0)
        throw invalid_argument_exception("Invalid network path: " + displayPath);
    const std::vector<std::string> parts = File(path).getPathComponents();
    if (parts.size() < 2) throw invalid_argument_exception("Incomplete network path: " + displayPath);
    server = parts[1];
    share = parts.size() > 2 ? parts[2] : std::string();
    for (size_t i = 3; i < parts.size(); ++i) {
        location += parts[i];
        if (i + 1 < parts.size()) location += "/";
    }
}

// Hands out a counted reference, so the caller can go on using the account without the lock even
// if updateDeviceLocked swaps the member meanwhile.
std::shared_ptr<CfgShare> NetworkManager::currentAccount() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return account;
}

IDeviceListener* NetworkManager::getListener() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return closed ? nullptr : listener;
}

// Gives 0 once the manager is closed or when no security hook is set. Takes stateMutex, so it must
// not be called with that lock held.
int32_t NetworkManager::readSecurity() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (closed || !hooks.security) return 0;
    return hooks.security();
}

// Builds the entry for a server or share from its name alone, without contacting the network. It
// reaches stateMutex through readSecurity, so callers must not hold it.
LightResourceInfo NetworkManager::describe(const std::string& name) {
    return LightResourceInfo(name, name, true, -1, 0, std::string(), LightResourceInfo::Properties(),
                             false, readSecurity(), false);
}

// The lock stays held while the User object is used. Callers must have released stateMutex before
// this runs, which includes the moment an IdentityRestore is destroyed.
void NetworkManager::restoreIdentity() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (closed || !hooks.user) return;
    User* user = hooks.user();
    if (user) user->impersonateChecked();
}

bool NetworkManager::sameCredentials(const CfgMount& a, const CfgMount& b) {
    return a.getUser() == b.getUser() && a.getPassword() == b.getPassword() &&
           a.getDomain() == b.getDomain();
}

// Keeps the first of several equal logins, so the order of the calls is the order of the attempts.
// Equality covers user, password and domain but not the location, because repeating a rejected
// login for the same target would gain nothing. Returns false for an invalid or repeated
// candidate.
bool NetworkManager::addCredential(std::vector<CfgMount>& list, const CfgMount& candidate) {
    if (!candidate.isValid()) return false;
    for (const CfgMount& earlier : list)
        if (sameCredentials(earlier, candidate)) return false;
    list.push_back(candidate);
    return true;
}

// Orders the logins from the closest match to the most general: the stored mount found for the
// location, mounts of the same share, mounts of the same server, then the account's own login.
// With stored logins A for srv/docs and B for srv/media, a request for srv/media/x puts B ahead of
// A, and the server-wide loop's second B is dropped by addCredential. Without an account the list
// is empty.
std::vector<CfgMount> NetworkManager::collectCredentials(const std::string& server,
                                                         const std::string& share,
                                                         const std::string& location) {
    std::vector<CfgMount> list;
    const std::shared_ptr<CfgShare> copy = currentAccount();
    if (copy) {
        addCredential(list, copy->findMount(server, share, location));
        const std::vector<CfgMount> mounts = copy->getMounts();
        // Rebinds a stored login to the requested server, share and location, so that a later
        // updateMount records it for this target and not for the place it came from.
        const auto derived = [&](const CfgMount& m) {
            return CfgMount(server, share, location, m.getUser(), m.getPassword(), m.getDomain(),
                            CfgMount::TYPE_DERIVED);
        };
        // Mounts of TYPE_DERIVED are skipped as sources in both loops, so a login that was itself
        // carried over from elsewhere is not spread further.
        for (const CfgMount& m : mounts)
            if (m.getType() != CfgMount::TYPE_DERIVED && m.getServer() == server && m.getShare() == share)
                addCredential(list, derived(m));
        for (const CfgMount& m : mounts)
            if (m.getType() != CfgMount::TYPE_DERIVED && m.getServer() == server)
                addCredential(list, derived(m));
        addCredential(list, CfgMount(server, share, location, copy->getUser(), copy->getUserPassword(),
                                     copy->getUserDomain(), CfgMount::TYPE_DERIVED));
    } else {
        ZLOG_WARNING << "No account for network credentials: server=" << server;
    }
    ZLOG_INFO << "Credential list:";
    for (const CfgMount& m : list) ZLOG_INFO << "    " << m;
    return list;
}

std::vector<CfgMount> NetworkManager::getCredentials(const std::string& path,
                                                     const std::string& displayPath) {
    std::string server, share, location;
    parsePath(path, displayPath, server, share, location);
    return collectCredentials(server, share, location);
}

// Works at three depths: a server is described without a lookup, a share is searched for in the
// server's share list, and a deeper location is queried with each login in turn. A rejected login
// moves on to the next candidate; other exceptions from the tools go straight to the caller.
LightResourceInfo NetworkManager::getInfo(const std::string& path, const std::string& displayPath) {
    std::string server, share, location;
    parsePath(path, displayPath, server, share, location);
    ZLOG_INFO << "Network getInfo request: server=" << server << ", share=" << share
              << ", location=" << location;
    if (share.empty() && location.empty()) {
        ZLOG_INFO << "GetInfo() requested on a network server root. Generating generalized information";
        return describe(server);
    }
    if (location.empty()) {
        ZLOG_INFO << "GetInfo() requested on a network share root. Converting to a filtered getChildren() on server";
        std::vector<LightResourceInfo> infos;
        // The comparison with the listed names is exact, including case. An empty list, which
        // getChildren also returns when there are no candidates, ends in the not-found exception
        // below.
        for (const std::string& name :
             getChildren(local_config::NETWORK_PREFIX + server, displayPath, infos)) {
            if (name == share) return describe(name);
        }
        throw file_not_found_exception("Network resource not found: " + displayPath);
    }
    const std::shared_ptr<CfgShare> copy = currentAccount();
    NetworkTools tools = toolsFor(mountRoot);
    for (CfgMount candidate : collectCredentials(server, share, location)) {
        std::vector<LightResourceInfo> infos;
        try {
            tools.listDirectory(server, copy.get(), &candidate, share, location, infos, true, 0);
        } catch (const network_authentication_exception&) {
            continue;
        }
        // The listing was asked to describe the location itself, so exactly one entry is expected.
        // None or several means the location was not identified, and no further login is tried.
        if (infos.size() != 1) {
            std::string shown = path;
            StringTools::toBackslashes(shown);
            throw file_not_found_exception("Unable to access file: " + shown);
        }
        return infos.front();
    }
    // Reached when every candidate was rejected, and also when there was no candidate at all.
    throw network_authentication_exception("Login failure for server: " + server);
}

// Appends the new entries to infos and returns the names of just those entries; what infos held
// before is kept. With no candidate login it returns an empty list instead of throwing. A login
// that works is stored in the account through updateMount, so later requests can find it.
std::vector<std::string> NetworkManager::getChildren(const std::string& path,
                                                     const std::string& displayPath,
                                                     std::vector<LightResourceInfo>& infos) {
    std::string server, share, location;
    parsePath(path, displayPath, server, share, location);
    ZLOG_INFO << "Network getChildren request: server=" << server << ", share=" << share
              << ", location=" << location;
    const std::vector<CfgMount> candidates = collectCredentials(server, share, location);
    const std::shared_ptr<CfgShare> copy = currentAccount();
    NetworkTools tools = toolsFor(mountRoot);
    std::vector<std::string> names;
    if (candidates.empty()) return names;

    if (!share.empty()) {
        for (CfgMount candidate : candidates) {
            const size_t before = infos.size();
            try {
                tools.listDirectory(server, copy.get(), &candidate, share, location, infos, false, 0);
            } catch (const network_authentication_exception&) {
                // Drops whatever the rejected attempt may have added. If infos held 2 entries and
                // the attempt added 3, the size goes from 5 back to 2, and the next login starts
                // from the caller's own entries.
                infos.resize(before);
                continue;
            }
            if (copy) copy->updateMount(candidate);
            for (size_t i = before; i < infos.size(); ++i) names.push_back(infos[i].getName());
            return names;
        }
        throw network_authentication_exception("Login failure for server: " + server);
    }

    // For a server, failures other than a rejected login also move on to the next candidate. The
    // flag remembers a rejection: if one candidate is rejected and another fails otherwise, the
    // login failure is reported; if none was rejected, the result is an empty list.
    bool loginFailed = false;
    for (CfgMount candidate : candidates) {
        try {
            names = tools.getAvailableShares(server, copy.get(), &candidate, 0);
            if (copy) copy->updateMount(candidate);
            // An empty share list still counts as a successful answer, so the remaining logins are
            // not tried.
            if (names.empty()) return names;
            for (const std::string& name : names) infos.push_back(describe(name));
            return names;
        } catch (const network_authentication_exception&) {
            loginFailed = true;
        } catch (const traversable_exception& e) {
            // Ends the attempts at once. The new exception carries the text alone, and its type is
            // traversable_exception itself even if a derived type was caught.
            throw traversable_exception(e.what());
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Share listing failed: server=" << server << ", " << e.what();
        }
    }
    if (loginFailed) throw network_authentication_exception("Login failure for server: " + server);
    return names;
}

// networkLocation is both input and output: it holds the network location on entry and the mapped
// local name on success, and stays unchanged when an exception leaves. A mount already recorded
// for the same location, login and local account is reused before a new one is made.
void NetworkManager::mapShare(const std::string& server, const std::string& share,
                              const std::string& location, std::string& networkLocation) {
    // Held from the lookup to the recording of the new mount, so a second caller for the same
    // location waits and then finds the first one's mount instead of mounting again.
    std::lock_guard<std::mutex> mapLock(mapMutex);
    const std::shared_ptr<CfgShare> copy = currentAccount();
    const std::string localAccount = copy ? copy->getUser() : std::string();
    NetworkTools tools = toolsFor(mountRoot);
    std::string errorText;
    for (CfgMount candidate : collectCredentials(server, share, location)) {
        const LocalShare existing = copy ? copy->findLocalShare(networkLocation, candidate.getUser(),
                                                                candidate.getDomain(), localAccount)
                                         : LocalShare();
        if (existing.isValid()) {
            ZLOG_INFO << "Existing mount found: " << networkLocation
                      << " maps to mounted path=" << existing;
            networkLocation = existing.getMappedName();
            return;
        }
        LocalShare mounted;
        // The tools work on a copy, so a failed attempt cannot alter the location that the next
        // candidate is looked up and mounted with.
        std::string target = networkLocation;
        {
            // Created before the identity is dropped, so no exit after the revert escapes it. The
            // block ends before the account is changed, which puts addLocalShare back under the
            // device user's identity.
            IdentityRestore restore(*this);
            User::revertThreadIdentity();
            try {
                tools.mapShare(copy.get(), &candidate, server, share, target, mounted);
            } catch (const traversable_exception& e) {
                errorText = e.what();
                // Called explicitly so that a failed switch throws and stops the loop; left to the
                // destructor, it would merely be logged and the next candidate would be tried.
                restore.done();
                continue;
            } catch (const network_authentication_exception&) {
                restore.done();
                continue;
            }
            restore.done();
        }
        if (copy) copy->addLocalShare(mounted);
        networkLocation = mounted.getMappedName();
        return;
    }
    // A traversable failure takes precedence over rejected logins, whatever their order, and the
    // text of the latest one is kept. If the first candidate fails with such a text and the second
    // is rejected, the caller gets the first one's text.
    if (!errorText.empty()) throw traversable_exception(errorText);
    throw network_authentication_exception("Local share mapping failure: " + server);
}

// Returns false for the network root, which takes no login of its own, and true otherwise. An
// empty user means anonymous access and is stored as the marker with the domain cleared.
bool NetworkManager::setCredentials(const std::string& path, const GetResourceAuthorizeParams& params) {
    std::string user = params.getUser();
    std::string domain = params.getDomain();
    if (user.empty()) {
        user = kAnonymousUser;
        domain.clear();
    }
    // Has to come before parsePath, which would throw on a path with a single component instead of
    // letting this return false.
    if (File(path).getPathComponents().size() == 1) {
        ZLOG_WARNING << "Attempt to set master browse user blocked";
        return false;
    }
    std::string server, share, location;
    parsePath(path, params.getPath(), server, share, location);
    const std::shared_ptr<CfgShare> copy = currentAccount();
    if (!copy) throw illegal_state_exception("No account for network credentials: " + params.getPath());
    const CfgMount mount(server, share, location, user, params.getPassword(), domain, CfgMount::TYPE_USER);
    ZLOG_INFO << "Serializing configuration";
    // Taken after currentAccount, which locks the same mutex, and held through changeSettings. The
    // callback therefore works on copy and must not call a method that takes stateMutex.
    std::lock_guard<std::mutex> lock(stateMutex);
    // After close the login is changed in the account object alone; no settings change is started.
    if (closed) {
        copy->updateMount(mount);
        return true;
    }
    DataHandler::changeSettings(
        [&](SettingsChange& change) {
            // Must be read before updateMount replaces it, since the undo step needs the earlier
            // record. When updateMount reports no change, no undo is registered.
            const CfgMount before = copy->findMount(server, share, location);
            if (!copy->updateMount(mount)) return;
            // Captured by value because before is local to this callback and is gone when an undo
            // runs later. The undo removes the new mount first and then puts back the earlier one,
            // if there was one.
            change.onUndo([copy, mount, before] {
                copy->removeMount(mount.getServer(), mount.getShare(), mount.getPath());
                if (before.isValid()) copy->addMount(before);
            });
        },
        hooks.user ? hooks.user() : nullptr);
    return true;
}

// Downloads one file to localPath with the first login that is accepted and stores that login in
// the account. A path that names just a server is refused.
void NetworkManager::startGet(const std::string& path, const std::string& displayPath,
                              const std::string& localPath) {
    std::string server, share, location;
    parsePath(path, displayPath, server, share, location);
    ZLOG_INFO << "Network start get request: server=" << server << ", share=" << share
              << ", location=" << location;
    const std::vector<CfgMount> candidates = collectCredentials(server, share, location);
    if (share.empty())
        throw invalid_argument_exception("Attempt to download non-specific network resource: " + displayPath);
    const std::shared_ptr<CfgShare> copy = currentAccount();
    NetworkTools tools = toolsFor(mountRoot);
    for (CfgMount candidate : candidates) {
        try {
            tools.getFile(server, copy.get(), &candidate, share, location, localPath, 0);
        } catch (const network_authentication_exception&) {
            continue;
        }
        if (copy) copy->updateMount(candidate);
        return;
    }
    throw network_authentication_exception("Login failure for server: " + server);
}

// A file that does not exist is no error, so cleaning up after a download that created nothing is
// allowed.
void NetworkManager::removeTemporaryFile(const std::string& localPath) {
    ZLOG_INFO << "Removing temporary file: " << localPath;
    const File file(localPath);
    if (file.exists()) file.remove(true);
}

// Adds cached names to servers without clearing it, and starts no search. The cache pointer is
// copied under the lock, so the cache is read and logged without blocking other requests.
void NetworkManager::getCachedServers(SMBServerList& servers) {
    ZLOG_INFO << "Request for cached server list";
    std::shared_ptr<ServerCache> cache;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!closed && hooks.serverCache) cache = hooks.serverCache();
    }
    if (!cache) {
        ZLOG_WARNING << "Server cache requested but not initialized";
        return;
    }
    for (const ShareEntry& entry : cache->getServers()) {
        ZLOG_INFO << "Found server: " << entry.getName();
        // The log line depends on the result of add, so an entry the list did not take is not
        // reported as added.
        if (servers.add(SMBServer("", entry.getName(), "", "")))
            ZLOG_INFO << "Added cached SMB server: server=" << entry.getName();
    }
}

void NetworkManager::findServers(SMBServerList& servers) {
    std::shared_ptr<CfgShare> copy;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (closed || !account) {
            ZLOG_WARNING << "Network server search aborted: owner share not found: "
                         << (listener ? listener->getDeviceID() : DeviceID());
            return;
        }
        // The lock must end with this block: IdentityRestore takes stateMutex again through
        // restoreIdentity, and the search itself may run long.
        copy = account;
    }
    IdentityRestore restore(*this);
    User::revertThreadIdentity();
    try {
        // searchStopped is a member, so it outlives the call as the search requires, and close()
        // can set it from another thread to end a running search.
        toolsFor(mountRoot).findServers(copy.get(), &servers, &searchStopped);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Network server search failed: " << e.what();
        restore.done();
        throw std::exception();
    } catch (...) {
    }
    restore.done();
}

// Loads the account for the new listener at once. With a null listener the previous account stays
// in place.
void NetworkManager::setListener(IDeviceListener* value) {
    std::lock_guard<std::mutex> lock(stateMutex);
    listener = value;
    updateDeviceLocked();
}

void NetworkManager::updateDevice() {
    std::lock_guard<std::mutex> lock(stateMutex);
    updateDeviceLocked();
}

// Requires stateMutex to be held by the caller. The listener is called under it and must not call
// back into the manager.
void NetworkManager::updateDeviceLocked() {
    if (closed || !listener) return;
    const std::string id = listener->getDeviceID().getID();
    const std::shared_ptr<CfgShare> found = DataHandler::getSettings()->findAccount(id);
    if (!found) {
        ZLOG_WARNING << "Update device failed for network manager: invalid code=" << id;
        return;
    }
    // A new object is published instead of changing the old one, so operations that hold the
    // earlier pointer finish on the data they began with. When no account is found, the previous
    // one stays.
    account = std::make_shared<CfgShare>(*found);
}

// Sets the flags and returns without waiting for running operations. Afterwards getListener gives
// null, hooks are no longer called and device updates do nothing.
void NetworkManager::close() {
    std::lock_guard<std::mutex> lock(stateMutex);
    closed = true;
    searchStopped = true;
}

bool NetworkManager::isClosed() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return closed;
}

}  // namespace tov_shared
