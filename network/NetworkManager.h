// The device's one entry point below the network root "smb://" (see
// INetworkManager). It speaks no SMB itself: every listing, download, mount
// and search runs through NetworkTools; what it adds is the choice of
// credentials, an ordered list of candidates tried until the tools stop
// reporting an authentication failure. Credentials live only in the mount
// list of the manager's private copy of the account, in memory.
//
// Shared by the device and its server and share caches, so it lives as long
// as the last of them.
//
// Locking: stateMutex guards listener, hooks, account and closed. The hooks,
// the listener's getDeviceID, the settings and the device user's identity
// switch are called under it; none of them calls back into the manager. No
// tool runs under it. mapMutex keeps mounts one at a time and is taken
// before stateMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/INetworkManager.h"

namespace tov_shared {

class CfgShare;
class ServerCache;
class User;

// What the manager asks of the device above it; each is read only while the
// manager is open, and any may be empty.
struct NetworkDeviceHooks {
    std::function<User*()> user;                // the device user
    std::function<int32_t()> security;          // the resource handler's value
    std::function<std::shared_ptr<ServerCache>()> serverCache;  // null when there is none
};

class NetworkManager : public INetworkManager {
public:
    NetworkManager();
    ~NetworkManager() override;
    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    // Set before setListener.
    void setDeviceHooks(NetworkDeviceHooks hooks);

    void parsePath(const std::string& path, const std::string& displayPath, std::string& server,
                   std::string& share, std::string& location) override;
    void getCachedServers(SMBServerList& servers) override;
    void findServers(SMBServerList& servers) override;
    void setListener(IDeviceListener* listener) override;
    std::vector<CfgMount> getCredentials(const std::string& path,
                                         const std::string& displayPath) override;
    void mapShare(const std::string& server, const std::string& share, const std::string& location,
                  std::string& networkLocation) override;
    void updateDevice() override;
    LightResourceInfo getInfo(const std::string& path, const std::string& displayPath) override;
    std::vector<std::string> getChildren(const std::string& path, const std::string& displayPath,
                                         std::vector<LightResourceInfo>& infos) override;
    bool setCredentials(const std::string& path, const GetResourceAuthorizeParams& params) override;
    void startGet(const std::string& path, const std::string& displayPath,
                  const std::string& localPath) override;
    void removeTemporaryFile(const std::string& localPath) override;
    void close() override;
    bool isClosed() override;

    // Null once closed.
    IDeviceListener* getListener();
    std::vector<CfgMount> collectCredentials(const std::string& server, const std::string& share,
                                             const std::string& location);
    // Appends a valid candidate that no earlier one duplicates.
    static bool addCredential(std::vector<CfgMount>& list, const CfgMount& candidate);
    static bool sameCredentials(const CfgMount& a, const CfgMount& b);

    // Where mounts go (tests); empty for the default mount root.
    void setMountRoot(const std::string& root) { mountRoot = root; }

private:
    // The account copy, kept alive for the caller while updateDevice may
    // replace it.
    std::shared_ptr<CfgShare> currentAccount();
    int32_t readSecurity();
    LightResourceInfo describe(const std::string& name);
    // Puts the thread back under the device user's identity unless closed;
    // file_access_exception when the switch did not take.
    void restoreIdentity();
    void updateDeviceLocked();

    std::mutex stateMutex;
    std::mutex mapMutex;
    IDeviceListener* listener = nullptr;
    NetworkDeviceHooks hooks;
    std::shared_ptr<CfgShare> account;
    bool closed = false;
    // Set by close: a server search in progress starts no further query and
    // ends the running ones, so a shutdown does not wait for the whole scan.
    std::atomic<bool> searchStopped{false};
    std::string mountRoot;

    friend class IdentityRestore;
};

}  // namespace tov_shared
