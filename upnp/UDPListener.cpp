/*
 * Logs each datagram that reaches the port on any IPv4 interface, one receive at a time, each
 * handler queuing the next.
 */
#include "UDPListener.h"

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <string>

#include "common/ZLog.h"

namespace tov_shared {

UDPListener::UDPListener(int32_t port_) : socket(io), port(port_) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    socket.open(ip::udp::v4(), ec);
    if (ec) throw boost::system::system_error(ec, "open");
    socket.bind(ip::udp::endpoint(ip::address_v4::any(), static_cast<unsigned short>(port)), ec);
    if (ec) throw boost::system::system_error(ec, "bind");
    ZLOG_INFO << "SETTING UP UDP LISTENER PORT: " << port;
    // A receive must be queued before run, which returns at once when it has no work.
    startReceive();
    io.run();
}

void UDPListener::startReceive() {
    socket.async_receive_from(boost::asio::buffer(buffer), sender,
                              boost::bind(&UDPListener::handle_receive, this, boost::asio::placeholders::error,
                                          boost::asio::placeholders::bytes_transferred));
}

void UDPListener::handle_receive(const boost::system::error_code& error, std::size_t bytes) {
    ZLOG_INFO << "UDP RECEIVE (" << port << "): " << bytes << " bytes" << ", error=" << error.category().name()
              << ":" << error.value();
    // Returning without a new receive leaves the service without work, so run and with it the
    // constructor return. A datagram too large for the buffer does not end the loop; the part that
    // fitted is logged.
    if (error && error != boost::asio::error::message_size) return;
    ZLOG_INFO << std::string(buffer.data(), std::min(bytes, buffer.size()));
    startReceive();
}

}  // namespace tov_shared
