// What SSDP discovery tells its listeners (the UPnP layer). Called on the
// endpoints' threads, one call at a time, under the SSDP lock.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <map>
#include <string>

#include "common/URL.h"

namespace tov_shared {

class SSDPListener {
public:
    using Headers = std::map<std::string, std::string>;

    // A search answer: the location (on the sender's address), the sender and
    // every header of the answer, names upper-cased.
    virtual void rootDeviceFound(URL location, boost::asio::ip::udp::endpoint sender, const Headers& headers) = 0;
    // NOTIFY alive and byebye, with their headers (a byebye may carry no
    // LOCATION: its USN names the device).
    virtual void rootDeviceAlive(URL location, const Headers& headers) = 0;
    virtual void rootDeviceLost(URL location, const Headers& headers) = 0;

protected:
    ~SSDPListener() = default;
};

}  // namespace tov_shared
