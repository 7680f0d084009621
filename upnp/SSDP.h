// SSDP discovery of the UPnP control point: one endpoint per private-address
// adapter sends the search, and every message received is read here and
// told to the listeners as a root device found (a search answer), alive or
// lost (NOTIFY). It never answers searches nor announces anything. Made by
// `initialize`; it owns its endpoints and stops them in stop() and its
// destructor, before anything they call goes.
//
// Locking: lock guards listeners and is held while they are told of a
// device, so a removed listener is not called afterwards. It stays
// recursive: a listener may add or remove listeners from its call, and the
// index loop then goes on with the list as it is. stopMutex keeps stops one
// at a time and is taken before endpointMutex, which guards endpoints only;
// the endpoints are stopped under stopMutex alone.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SSDPListener.h"
#include "SSDPMulticastListener.h"

namespace tov_shared {

class SSDPMulticast;

class SSDP : public SSDPMulticastListener {
public:
    static const std::string GROUP_ADDRESS;   // "239.255.255.250"
    static const std::string HTTP_VERSION;    // "1.1"
    static const std::string SEARCH_MESSAGE;  // the 158-byte M-SEARCH

    // A new SSDP with one running endpoint per adapter; owned by the caller.
    // An endpoint's set-up error is thrown (earlier endpoints keep running).
    static SSDP* initialize();

    SSDP();
    virtual ~SSDP();
    SSDP(const SSDP&) = delete;
    SSDP& operator=(const SSDP&) = delete;

    // Keeps an endpoint that calls this SSDP, until stop.
    void own(std::unique_ptr<SSDPMulticast> endpoint);
    // Stops and joins every endpoint; a second call waits for the first.
    void stop();

    void addListener(SSDPListener* listener);
    void removeListener(SSDPListener* listener);

    std::string getSearchMessage(const std::string& interfaceAddress) override;
    void onMessage(const std::string& message, const boost::asio::ip::udp::endpoint& sender) override;

private:
    void notifyFound(const URL& location, const boost::asio::ip::udp::endpoint& sender,
                     const SSDPListener::Headers& headers);
    void notifyAlive(const URL& location, const SSDPListener::Headers& headers);
    void notifyLost(const URL& location, const SSDPListener::Headers& headers);

    std::recursive_mutex lock;
    std::list<SSDPListener*> listeners;
    std::mutex stopMutex;
    std::mutex endpointMutex;
    std::vector<std::unique_ptr<SSDPMulticast>> endpoints;
};

}  // namespace tov_shared
