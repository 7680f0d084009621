// What an SSDP endpoint asks of its owner: the search text to send and the
// handling of each message received. Called on the endpoint's thread.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <string>

namespace tov_shared {

class SSDPMulticastListener {
public:
    virtual std::string getSearchMessage(const std::string& interfaceAddress) = 0;
    // The message up to and including its first empty line.
    virtual void onMessage(const std::string& message, const boost::asio::ip::udp::endpoint& sender) = 0;

protected:
    // Never deleted through this interface.
    ~SSDPMulticastListener() = default;
};

}  // namespace tov_shared
