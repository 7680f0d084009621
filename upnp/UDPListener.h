// A receive-only UDP port listener that logs what arrives. It receives on
// the constructing thread inside its constructor, until a receive fails.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>

namespace tov_shared {

class UDPListener {
public:
    explicit UDPListener(int32_t port);
    UDPListener(const UDPListener&) = delete;
    UDPListener& operator=(const UDPListener&) = delete;

    void startReceive();
    void handle_receive(const boost::system::error_code& error, std::size_t bytes);

private:
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint sender;
    std::array<char, 8192> buffer{};
    int32_t port;
};

}  // namespace tov_shared
