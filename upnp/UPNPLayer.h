// The root devices that SSDP discovery found on the LAN, keyed by the UDN
// of their description. A device's location answering again from the same
// address refreshes it; a description whose UDN is known replaces the old
// device; byebye (by the UDN of its USN) and an expired max-age remove it.
// Listeners hear of each device added and removed. Made by the manager's
// initialize, it lives until the process ends.
//
// A description is read outside the layer's lock, and, for answers that
// discovery reports, on one of the layer's READERS reader threads: an
// endpoint's thread only queues it and is free for the next message, and a
// sender slow to answer holds up one reader, not the others' descriptions.
// One description per sender address is queued or read at a time, at most
// MAX_PENDING in all;
// an answer left out comes again with the next search. What one sender's
// root devices bring in is bounded: MAX_BYTES_PER_SENDER of descriptions
// for all its devices kept and the one being read, RootDevice::MAX_DEVICES
// devices per root, UPNPDevice::MAX_SERVICES services per device.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "RootDevice.h"
#include "SSDP.h"
#include "SSDPListener.h"
#include "UPNPListener.h"
#include "common/ThreadOwner.h"

namespace tov_shared {

class UPNPLayer final : public SSDPListener {
public:
    using Clock = std::chrono::steady_clock;
    static const std::size_t MAX_PENDING = 16;
    static const std::size_t READERS = 4;
    static const int64_t MAX_BYTES_PER_SENDER = 8 << 20;

    // Starts discovery; an endpoint's set-up error leaves the constructor.
    UPNPLayer();
    // Listens to discovery and reads what it reports on the reader threads;
    // without discovery the SSDP events come from the caller, and
    // rootDeviceFound reads a description on the caller's thread.
    explicit UPNPLayer(SSDP* discovery);
    // Leaves discovery, then stops the readers.
    ~UPNPLayer();
    // Stops the readers (a read in progress ends at its current request) and
    // joins it; answers reported afterwards are left. A second call waits
    // for the first.
    void stopReading();
    UPNPLayer(const UPNPLayer&) = delete;
    UPNPLayer& operator=(const UPNPLayer&) = delete;

    // Registers the listener once and replays the known devices to it.
    void addListener(UPNPListener* listener);
    void removeListener(UPNPListener* listener);

    void rootDeviceFound(URL location, boost::asio::ip::udp::endpoint sender, const Headers& headers) override;
    void rootDeviceAlive(URL location, const Headers& headers) override;
    void rootDeviceLost(URL location, const Headers& headers) override;

    // Removes the devices whose max-age has passed. With wait false it gives
    // up when the layer's lock is taken.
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
    struct Answer {
        URL location;
        boost::asio::ip::udp::endpoint sender;
        Headers headers;
    };

    void readerLoop();
    // Reads the answer's description and adds the device it describes.
    // Runs without the lock.
    void readDescription(const Answer& answer);
    // What the sender may still bring in: the bound less what its devices
    // kept at other locations hold. Under the lock.
    int64_t allowanceLocked(const Answer& answer) const;
    void admitLocked(const std::shared_ptr<RootDevice>& device, const Answer& answer);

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
    // Also under lock: the answers waiting for the reader and the sender
    // addresses queued or being read.
    std::condition_variable_any wake;
    std::deque<Answer> waiting;
    std::set<std::string> reading;
    std::atomic<bool> stopping{false};
    ThreadOwner reader;  // the reader threads; last: joined before what they use goes
};

}  // namespace tov_shared
