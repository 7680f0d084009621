// The process-wide centre of the UPnP content client: the active media
// servers (devices of type MediaServer:1 with a ContentDirectory:1 service),
// status listeners, and the ContentInterface front of the "upnp://" tree.
// Dormant until initialize, which nothing in the agent calls: then it knows
// no servers. The agent's services own the process's manager.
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
#include "UPNPDevice.h"
#include "UPNPLayer.h"
#include "UPNPListener.h"
#include "UPNPStatusListener.h"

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
    ~UPNPManager() = default;
    UPNPManager(const UPNPManager&) = delete;
    UPNPManager& operator=(const UPNPManager&) = delete;

    // Starts discovery once; a second call does nothing.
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
    void removeStatusListener(UPNPStatusListener* listener);

    void rootDeviceFound(const std::shared_ptr<RootDevice>& device) override;
    void rootDeviceLost(const std::shared_ptr<RootDevice>& device) override;

private:

    struct Server {
        std::shared_ptr<RootDevice> root;
        UPNPDevice* device;
    };

    void checkMediaServer(const std::shared_ptr<RootDevice>& root, UPNPDevice* device);
    // One detached thread per call; null listener: every registered one.
    void updateStatus(int32_t status, UPNPStatusListener* listener = nullptr);
    void backgroundUpdateStatus(int32_t status, UPNPStatusListener* listener);

    ContentInterface contentInterface;
    std::recursive_mutex listenerMutex;
    std::recursive_mutex layerMutex;
    std::atomic<UPNPLayer*> layer{nullptr};
    std::list<UPNPStatusListener*> statusListeners;
    std::atomic<int32_t> rootDeviceCount{0};
    std::recursive_mutex serverMutex;
    std::vector<Server> activeServers;
};

}  // namespace tov_shared
