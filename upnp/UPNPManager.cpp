/*
 * Keeps the list of active media servers from what the layer reports and passes status changes on
 * to the registered listeners. A reported root device goes through rootDeviceFound to
 * checkMediaServer, which files its qualifying devices in activeServers, and getActiveServers and
 * findContentService serve callers from there. Status takes a separate path: updateStatus starts a
 * thread that calls the listeners one after another under notifyMutex. Reports begin once an
 * initialize has registered the manager with a layer, and shutdown ends both paths.
 */
#include "UPNPManager.h"

#include <algorithm>
#include <locale>

#include "common/InstalledInstance.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

// Set on a status thread while it calls a listener.
thread_local bool inStatusCall = false;

// Folds both characters with the global C++ locale, so "Nas" equals "NAS". The size test also
// keeps b[i] in range.
bool sameNameUpperCased(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    const std::locale locale;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(a[i], locale) != std::toupper(b[i], locale)) return false;
    return true;
}

}  // namespace

const std::string UPNPManager::MEDIA_SERVER_TYPE = "urn:schemas-upnp-org:device:MediaServer:1";

UPNPManager* UPNPManager::getInstance() { return &InstalledInstance<UPNPManager>::installedOrDefault(); }

UPNPManager::~UPNPManager() { shutdown(); }

void UPNPManager::shutdown() {
    {
        std::lock_guard<std::mutex> guard(layerMutex);
        stopped = true;
        // Its endpoints joined, the discovery reports to the layer no more.
        if (discovery) discovery->stop();
        // Its reader joined too: no thread of the client is left.
        if (madeLayer) madeLayer->stopReading();
        // The layer outlives the manager: it must not report to it again.
        if (UPNPLayer* current = layer) current->removeListener(this);
    }
    // Joined after layerMutex is released: a listener still running may call initialize, which
    // needs that mutex to see stopped and return.
    statusThreads.joinAll();
}

void UPNPManager::initialize() {
    std::lock_guard<std::mutex> guard(layerMutex);
    if (layer || stopped) return;
    discovery.reset(SSDP::initialize());
    madeLayer = std::make_unique<UPNPLayer>(discovery.get());
    initializeLocked(madeLayer.get());
}

void UPNPManager::initialize(UPNPLayer* made) {
    std::lock_guard<std::mutex> guard(layerMutex);
    if (layer || stopped) return;
    initializeLocked(made);
}

void UPNPManager::initializeLocked(UPNPLayer* made) {
    ZLOG_INFO << "Initializing UPNPManager singleton: " << static_cast<const void*>(this);
    // Stored before registering, because the replay in addListener can already start status
    // threads whose listeners call getActiveServers, which reads layer.
    layer = made;
    made->addListener(this);
}

std::vector<std::shared_ptr<UPNPDevice>> UPNPManager::getActiveServers() {
    // Devices whose max-age passed leave first, unless the layer is busy.
    if (UPNPLayer* current = layer) current->expire(false);
    // Taken only after expire has returned: expiring a device calls rootDeviceLost on this thread,
    // and that locks the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(serverMutex);
    std::vector<std::shared_ptr<UPNPDevice>> out;
    // The aliasing constructor makes a pointer to the device that shares ownership of its root, so
    // the raw device pointer stays valid after the server leaves the list.
    for (const auto& server : activeServers) out.emplace_back(server.root, server.device);
    return out;
}

std::list<UPNPService*> UPNPManager::getMediaServerServices(const UPNPDevice& device, const std::string& type) {
    if (!device.isDeviceType(MEDIA_SERVER_TYPE)) return {};
    return device.getServicesByType(type);
}

std::shared_ptr<ContentService> UPNPManager::findContentService(const std::string& name) {
    for (const auto& device : getActiveServers()) {
        if (!sameNameUpperCased(device->getFriendlyName(), name)) continue;
        const auto services = getMediaServerServices(*device, UPNPDevice::CONTENT_DIRECTORY_TYPE);
        // A server that matches by name but fails here is passed over, and a later one of the same
        // name can still be found. The emptiness test must come before front().
        if (services.empty() || !services.front()->isContentService()) continue;
        return std::shared_ptr<ContentService>(device, static_cast<ContentService*>(services.front()));
    }
    return nullptr;
}

void UPNPManager::rootDeviceFound(const std::shared_ptr<RootDevice>& root) {
    ZLOG_INFO << "UPNPManager: root device found: " << root->getLocation();
    // Raised before the status goes out: a listener registering meanwhile is either in the list
    // the status thread copies or sees a count above 0 and is told separately, possibly both. It
    // counts reports and is not lowered when a device leaves.
    ++rootDeviceCount;
    const auto devices = root->getDevices();
    updateStatus(STATUS_ROOT_DEVICE);
    for (UPNPDevice* device : devices) checkMediaServer(root, device);
}

void UPNPManager::rootDeviceLost(const std::shared_ptr<RootDevice>& root) {
    ZLOG_INFO << "UPNPManager: root device lost: " << root->getLocation();
    std::lock_guard<std::mutex> guard(serverMutex);
    // One root can have several entries, one per media server device in it, and all of them go.
    activeServers.erase(std::remove_if(activeServers.begin(), activeServers.end(),
                                       [&](const Server& server) { return server.root == root; }),
                        activeServers.end());
}

void UPNPManager::checkMediaServer(const std::shared_ptr<RootDevice>& root, UPNPDevice* device) {
    const auto services = getMediaServerServices(*device, UPNPDevice::CONTENT_DIRECTORY_TYPE);
    if (services.empty()) return;
    // Runs before serverMutex is taken, so however long these calls last, getActiveServers is not
    // held up by them.
    for (UPNPService* service : services)
        if (service->isContentService()) static_cast<ContentService*>(service)->getSearchCapabilities();
    std::lock_guard<std::mutex> guard(serverMutex);
    // The layer reports a root device once; a replay to this listener again
    // must not list it twice.
    for (const auto& server : activeServers)
        if (server.device == device) return;
    activeServers.push_back({root, device});
    ZLOG_INFO << "Found active media server: " << *device;
    // Sent after the entry is listed, so a listener that reacts by calling getActiveServers can
    // find it. That call waits on the status thread until serverMutex is free here.
    updateStatus(STATUS_MEDIA_SERVER);
}

void UPNPManager::addStatusListener(UPNPStatusListener* listener) {
    std::lock_guard<std::mutex> guard(listenerMutex);
    if (std::find(statusListeners.begin(), statusListeners.end(), listener) != statusListeners.end()) return;
    statusListeners.push_back(listener);
    // A late listener is caught up on root devices only; it learns of servers already listed by
    // asking getActiveServers.
    if (rootDeviceCount > 0) updateStatus(STATUS_ROOT_DEVICE, listener);
}

void UPNPManager::removeStatusListener(UPNPStatusListener* listener) {
    {
        std::lock_guard<std::mutex> guard(listenerMutex);
        statusListeners.remove(listener);
    }
    // A call already past its check ends before this returns.
    if (!inStatusCall) {
        // Locking and releasing at once is just a wait for the notification in progress. A status
        // thread skips it because it already holds this mutex and would block on itself.
        std::lock_guard<std::mutex> calls(notifyMutex);
    }
}

// Each status gets its own thread, so two sent back to back may reach the listeners in either
// order.
void UPNPManager::updateStatus(int32_t status, UPNPStatusListener* listener) {
    statusThreads.start([this, status, listener] { backgroundUpdateStatus(status, listener); });
}

void UPNPManager::backgroundUpdateStatus(int32_t status, UPNPStatusListener* listener) {
    std::lock_guard<std::mutex> calls(notifyMutex);
    std::list<UPNPStatusListener*> targets;
    {
        std::lock_guard<std::mutex> guard(listenerMutex);
        // Works on a copy, so listeners can be added or removed during the calls without breaking
        // the loop.
        targets = listener ? std::list<UPNPStatusListener*>{listener} : statusListeners;
    }
    inStatusCall = true;
    for (UPNPStatusListener* target : targets) {
        // Checked again before each call: a removed listener is never called.
        {
            std::lock_guard<std::mutex> guard(listenerMutex);
            if (std::find(statusListeners.begin(), statusListeners.end(), target) == statusListeners.end()) continue;
        }
        // An exception leaving the thread's function would end the process; caught here, it costs
        // only this listener's call and the next one still gets its turn.
        try {
            target->statusUpdated(status);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "UPNPManager: status listener failed: " << e.what();
        } catch (...) {
            ZLOG_WARNING << "UPNPManager: status listener failed";
        }
    }
    inStatusCall = false;
}

}  // namespace tov_shared
