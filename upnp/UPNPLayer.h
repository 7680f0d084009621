// The root devices that SSDP discovery found on the LAN, keyed by the UDN
// of their description. A device's location answering again from the same
// address refreshes it; a description whose UDN is known replaces the old
// device; byebye (by the UDN of its USN) and an expired max-age remove it.
// Listeners hear of each device added and removed. Made by the manager's
// initialize, it lives until the process ends.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "RootDevice.h"
#include "SSDP.h"
#include "SSDPListener.h"
#include "UPNPListener.h"

namespace tov_shared {

class UPNPLayer final : public SSDPListener {
public:
    using Clock = std::chrono::steady_clock;

    // Starts discovery; an endpoint's set-up error leaves the constructor.
    UPNPLayer();
    // Without discovery (the SSDP events come from the caller).
    explicit UPNPLayer(SSDP* discovery);
    UPNPLayer(const UPNPLayer&) = delete;
    UPNPLayer& operator=(const UPNPLayer&) = delete;

    // Registers the listener once and replays the known devices to it.
    void addListener(UPNPListener* listener);
    void removeListener(UPNPListener* listener);

    void rootDeviceFound(URL location, boost::asio::ip::udp::endpoint sender, const Headers& headers) override;
    void rootDeviceAlive(URL location, const Headers& headers) override;
    void rootDeviceLost(URL location, const Headers& headers) override;

    // Removes the devices whose max-age has passed. With wait false it gives
    // up when the layer is busy (a description being fetched).
    void expire(bool wait);
    std::list<std::shared_ptr<RootDevice>> getRootDevices();

    // "uuid:x" of "uuid:x::upnp:rootdevice"; empty for any other text.
    static std::string udnOfUSN(const std::string& usn);
    // Seconds of "max-age=<n>" in CACHE-CONTROL; -1 without one.
    static int64_t maxAgeOf(const Headers& headers);

private:
    struct Entry {
        std::shared_ptr<RootDevice> device;
        bool expires = false;
        Clock::time_point until;
    };
    using Map = std::map<std::string, Entry>;

    Map::iterator findByLocation(const std::string& location, const boost::asio::ip::address* sender);
    Map::iterator findByHeaders(const URL& location, const Headers& headers);
    static void refresh(Entry& entry, const Headers& headers);
    void remove(Map::iterator it);
    void expireLocked();

    // Guards devices and listeners, and is held while the listeners are told,
    // so they hear each device's changes in order. Recursive: a listener's
    // call may come back (expire, getRootDevices), and addListener replays
    // getRootDevices under it.
    std::recursive_mutex lock;
    Map devices;
    std::list<UPNPListener*> listeners;
    SSDP* discovery = nullptr;
};

}  // namespace tov_shared
