// One SSDP endpoint on one local interface, with its own I/O service and
// thread: it sends the listener's search to the group at once and again a
// delay after each completed send, and hands each received message to the
// listener. Its main socket, bound to the interface address and the local
// port, receives the answers to the searches; a second, receive-only socket
// bound to the group's port and joined to the group on the interface
// receives the devices' NOTIFY announcements. The endpoint owns its thread
// and stops and joins it in stop() and its destructor, a second stop waiting
// for the first; the listener is called only on that thread, so once stop
// returns it is called no more.
#pragma once

#include <array>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "SSDPMulticastListener.h"
#include "common/ThreadOwner.h"

namespace tov_shared {

class SSDPMulticast {
public:
    static const std::size_t BUFFER_SIZE = 8192;

    // Creates, configures and starts one endpoint on a thread of its own, for
    // the caller to keep. Set-up errors (address, "open", "bind",
    // "set_option", a group that is not IPv4) are thrown and no thread is
    // started. The listener outlives the endpoint.
    [[nodiscard]] static std::unique_ptr<SSDPMulticast> start(SSDPMulticastListener* listener,
                                                              const std::string& interfaceAddress,
                                                              const std::string& address, int32_t port,
                                                              int32_t localPort, int32_t delay);

    // An empty interface leaves the socket unbound and receiving nothing; a
    // negative local port leaves it unbound but configured and receiving.
    SSDPMulticast(const boost::asio::ip::address& group, const std::string& interfaceAddress, int32_t port,
                  int32_t localPort);
    ~SSDPMulticast();
    SSDPMulticast(const SSDPMulticast&) = delete;
    SSDPMulticast& operator=(const SSDPMulticast&) = delete;

    // Ends the I/O and joins the thread.
    void stop();

    void run();
    void handle_timeout(const boost::system::error_code& error);
    void handle_send_to(const boost::system::error_code& error);
    void startReceive();
    void handle_receive(const boost::system::error_code& error, std::size_t bytes);

private:
    struct Receiver {
        explicit Receiver(boost::asio::io_context& io) : socket(io) {}
        boost::asio::ip::udp::socket socket;
        std::array<char, BUFFER_SIZE> buffer{};
        boost::asio::ip::udp::endpoint sender;
    };

    void openNotifySocket(int32_t port);
    void receiveOn(Receiver& receiver);
    // Passes the datagram on; false when receiving on it must end.
    bool deliver(Receiver& receiver, const boost::system::error_code& error, std::size_t bytes);

    boost::asio::io_context io;
    boost::asio::deadline_timer timer;
    boost::asio::ip::udp::endpoint groupEndpoint;
    Receiver main;
    std::unique_ptr<Receiver> notify;
    int32_t delay = 40;
    SSDPMulticastListener* listener = nullptr;
    std::string interfaceAddress;
    std::string outgoing;
    ThreadOwner thread;  // last: joined before the members it uses go
};

}  // namespace tov_shared
