// The device adapter of one registered account on a Linux machine, and the
// process-wide registry of every live adapter. A Desktop owns its share
// list, its Launcher and its account's User; it creates the server and share
// caches, which end themselves when the adapter shuts them down.
// DesktopLauncher creates, registers, starts and deletes adapters, and
// nothing else does.
//
// The registry does not own its entries. desktop_mtx guards it; operations
// that relaunch work on a copy taken under the lock. Lock order: desktop_mtx,
// then an adapter's own valuesMtx (its id is read under the registry's lock);
// nothing else is taken or called under desktop_mtx.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/DeviceAdapter.h"
#include "device/IDeviceThumbnails.h"

namespace tov_shared {

class DesktopShares;
class DesktopThumbnails;
class FileResourceHandler;
class Launcher;
class NetworkManager;
class ShareCache;

class Desktop : public DeviceAdapter, public IDeviceThumbnails {
public:
    // Disabled reason: the account asks for antivirus checks the service
    // environment cannot meet.
    static constexpr uint32_t DISABLED_ANTIVIRUS_UNMET = 3;

    Desktop(const DeviceID& id, std::unique_ptr<User> user, const std::string& mspId,
            int32_t security, const std::string& connectReason);
    ~Desktop() override;

    // Full name, "@", the host name (the settings' override when set).
    std::string getDeviceName(User* user) override;
    // The launcher's shutdown, then the caches', then leaves the registry.
    // Once: a second call waits for the first to finish. Deleting is
    // DesktopLauncher::retire's alone.
    void shutdown() override;
    // Null once the adapter has shut down.
    ServerCache* getServerCache() override { return serverCache.get(); }
    DesktopShares* getShares() const { return shares.get(); }
    // The device's thumbnails (DesktopThumbnails), for its resource handler.
    std::unique_ptr<std::string> getThumbnail(const std::string& path,
                                              const GetResourceParams& params) override;
    // The thumbnail mode the resource handler is built with: 2 every
    // supported image type, 1 JPEG only.
    int getThumbnailMode() const;

    static void addInstance(Desktop* desktop);
    // True when the adapter was registered and is no longer.
    static bool removeInstance(Desktop* desktop);
    static bool isRegistered(const DeviceAdapter* adapter);
    // The registered adapter's id, read while it is known to be alive; false
    // when adapter is not registered.
    static bool registeredDeviceID(const DeviceAdapter* adapter, DeviceID& id);
    static bool registeredDeviceID(uint64_t key, DeviceID& id);
    // The registry key of adapter; false when it is not registered.
    static bool registeredKey(const DeviceAdapter* adapter, uint64_t& key);
    // The registered adapter with the key, or null. Alive only while the
    // caller keeps retirements off it (DesktopLauncher::withDevice).
    static Desktop* findByKey(uint64_t key);
    static int instanceCount();
    // Exact, case-sensitive match of the identifier text.
    static Desktop* findDesktop(const std::string& id);
    // The registry key of the adapter with this id, read under the lock; 0
    // when none is registered.
    static uint64_t findKey(const std::string& id);
    static std::vector<Desktop*> getInstances();
    // After a proxy change.
    static void relaunchAll();
    // After an antivirus setting change; 0.
    static int relaunchAntivirusDisabled(bool flag);

    // Pairs a new device for the local account. Never throws: the answer is
    // one of the fixed JSON texts; key receives the new adapter's registry
    // key, or 0; passwordRefused (when given) whether the account's password
    // failed its one check.
    // The caller answers with its status-200 reply and the JSON as body.
    static void addCode(const std::string& user, const std::string& password,
                        const std::string& domain, const std::string& mspId, const std::string& code,
                        int32_t security, const std::string& connectReason, std::string& json,
                        uint64_t* key, bool* passwordRefused = nullptr);
    // Changes the stored local password (and domain) of a device's owner and
    // restarts the device. Never throws; same convention.
    static void resetOwnerPassword(const std::string& deviceId, const std::string& password,
                                   std::string domain, std::string& json, bool* passwordRefused = nullptr);
    // Resolves the service URLs for the MSP id and checks the redirect
    // server's environment; the server's version.
    static std::string checkServerEnvironment(const std::string& mspId, bool& antivirusRequired,
                                              User* user);

private:
    // What the adapter part is built with, made in the order the device
    // needs them: network manager, share list, thumbnails, resource handler over both, device
    // name, launcher.
    struct Parts {
        std::unique_ptr<NetworkManager> network;
        std::unique_ptr<DesktopShares> shares;
        std::unique_ptr<DesktopThumbnails> thumbnails;
        std::unique_ptr<FileResourceHandler> resources;
        std::string name;
        std::unique_ptr<Launcher> launcher;
    };
    static Parts makeParts(const DeviceID& id, User* user, const std::string& mspId,
                           int32_t security, const std::string& connectReason);

    // user is taken over from the reference once the launcher exists.
    Desktop(Parts parts, const DeviceID& id, std::unique_ptr<User>& user);

    static std::string deviceNameFor(User* user);
    // Detaches the caches from the share list, shuts them down (closing the
    // network manager) and lets them go.
    void shutdownCaches();

    std::unique_ptr<DesktopShares> shares;
    std::unique_ptr<DesktopThumbnails> thumbnails;
    std::unique_ptr<FileResourceHandler> resources;
    std::unique_ptr<Launcher> launcher;
    // Shared with the two caches, whose threads use it.
    std::shared_ptr<NetworkManager> network;
    // Shared with the network manager's callers while they read it.
    std::shared_ptr<ServerCache> serverCache;
    std::unique_ptr<ShareCache> shareCache;
    std::unique_ptr<User> owner;
    std::once_flag shutdownOnce;

    // findDesktop with desktop_mtx held.
    static Desktop* findDesktopLocked(const std::string& id);

    static std::vector<Desktop*> desktop_instances;
    static std::mutex desktop_mtx;
};

}  // namespace tov_shared
