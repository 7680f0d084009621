// SSDP discovery of the UPnP control point: one endpoint per private-address
// adapter sends the search, and every message received is read here and
// told to the listeners as a root device found (a search answer), alive or
// lost (NOTIFY). It never answers searches nor announces anything. Made by
// `initialize`, it lives until the process ends.
#pragma once

#include <list>
#include <mutex>
#include <string>

#include "SSDPListener.h"
#include "SSDPMulticastListener.h"

namespace tov_shared {

class SSDP : public SSDPMulticastListener {
public:
    static const std::string GROUP_ADDRESS;   // "239.255.255.250"
    static const std::string HTTP_VERSION;    // "1.1"
    static const std::string SEARCH_MESSAGE;  // the 158-byte M-SEARCH

    // A new SSDP with one running endpoint per adapter; owned by the caller.
    // An endpoint's set-up error is thrown (earlier endpoints keep running).
    static SSDP* initialize();

    SSDP() = default;
    virtual ~SSDP() = default;
    SSDP(const SSDP&) = delete;
    SSDP& operator=(const SSDP&) = delete;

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
};

}  // namespace tov_shared
