// The process-wide centre of the UPnP content client: the active media
// servers (devices of type MediaServer:1 with a ContentDirectory:1 service),
// status listeners, and the ContentInterface front of the "upnp://" tree.
// Dormant until initialize, which nothing in the agent calls: then it knows
// no servers. The agent's services own the process's manager.
//
// Each status notification runs on a thread of its own that the manager
// owns, and so are the discovery and the layer that initialize makes for it
// (the layer goes with the manager, before its discovery). shutdown, the
// agent services' stop step (and the destructor), refuses new notifications,
// stops its own discovery and joins its endpoints, lets go of the layer and
// joins the notifications running; a second shutdown waits for the first, and
// initialize after it does nothing.
//
// Locking, in this order: notifyMutex is held while a listener is called,
// so removeStatusListener (which takes it after letting go of the list)
// returns only once no call to the removed listener runs; a listener may
// remove itself from its own call. listenerMutex guards statusListeners,
// layerMutex the making of the layer, serverMutex activeServers; none of the
// three is held while a listener or the layer is called, except that the
// layer may report its devices to this manager from addListener under
// layerMutex, which the reports never take; layerMutex also guards
// discovery and stopped, and is held while shutdown stops the discovery
// and leaves the layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ContentInterface.h"
#include "ContentService.h"
#include "RootDevice.h"
#include "SSDP.h"
#include "UPNPDevice.h"
#include "UPNPLayer.h"
#include "UPNPListener.h"
#include "UPNPStatusListener.h"
#include "common/ThreadOwner.h"

namespace tov_shared {

class UPNPManager : public UPNPListener {
public:
    static const std::string MEDIA_SERVER_TYPE;  // "urn:schemas-upnp-org:device:MediaServer:1"
    static constexpr int32_t STATUS_ROOT_DEVICE = 0;
    static constexpr int32_t STATUS_MEDIA_SERVER = 3;

    // The manager the agent's services installed (InstalledInstance), else
    // the process's default one; never makes the layer.
    static UPNPManager* getInstance();
    UPNPManager() = default;
    ~UPNPManager();
    UPNPManager(const UPNPManager&) = delete;
    UPNPManager& operator=(const UPNPManager&) = delete;

    // Starts discovery once, owned by the manager; a second call, or one
    // after shutdown, does nothing.
    void initialize();
    // As initialize, with a layer the caller made (its events its own).
    void initialize(UPNPLayer* layer);

    const ContentInterface& getContentInterface() const { return contentInterface; }

    // Each server keeps its root device alive while a caller holds it.
    std::vector<std::shared_ptr<UPNPDevice>> getActiveServers();
    static std::list<UPNPService*> getMediaServerServices(const UPNPDevice& device, const std::string& type);
    // The first active server of that name (ASCII case ignored) whose first
    // ContentDirectory:1 service is a ContentService; null when none.
    std::shared_ptr<ContentService> findContentService(const std::string& name);

    void addStatusListener(UPNPStatusListener* listener);
    // Returns once no call to listener runs (at once from its own call).
    void removeStatusListener(UPNPStatusListener* listener);
    // Stops the manager's discovery and leaves the layer, sends no further
    // status and waits for the notifications running.
    void shutdown();

    void rootDeviceFound(const std::shared_ptr<RootDevice>& device) override;
    void rootDeviceLost(const std::shared_ptr<RootDevice>& device) override;

private:

    struct Server {
        std::shared_ptr<RootDevice> root;
        UPNPDevice* device;
    };

    void checkMediaServer(const std::shared_ptr<RootDevice>& root, UPNPDevice* device);
    // One owned thread per call; null listener: every registered one.
    void updateStatus(int32_t status, UPNPStatusListener* listener = nullptr);
    void initializeLocked(UPNPLayer* layer);
    void backgroundUpdateStatus(int32_t status, UPNPStatusListener* listener);

    ContentInterface contentInterface;
    std::mutex notifyMutex;
    std::mutex listenerMutex;
    std::mutex layerMutex;
    std::atomic<UPNPLayer*> layer{nullptr};
    std::unique_ptr<SSDP> discovery;  // the one initialize started
    std::unique_ptr<UPNPLayer> madeLayer;  // the one initialize made; goes before its discovery
    bool stopped = false;
    std::list<UPNPStatusListener*> statusListeners;
    std::atomic<int32_t> rootDeviceCount{0};
    std::mutex serverMutex;
    std::vector<Server> activeServers;
    ThreadOwner statusThreads;  // last: joined before the members they use go
};

}  // namespace tov_shared
