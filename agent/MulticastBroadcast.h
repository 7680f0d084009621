// The LAN announcement: every 10 seconds one datagram with the current host
// information to the group 239.255.0.1 port 30121, on one interface address
// or on the default route. Each broadcaster runs on a thread it owns and
// stops and joins in stop() and its destructor (a second stop waits for the
// first); the caller keeps it for as long as the announcement is to go on.
#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ThreadOwner.h"

namespace tov_shared {

class MulticastBroadcast {
public:
    using MessageCallback = std::function<std::string(const std::string&)>;

    static constexpr const char* GROUP_ADDRESS = "239.255.0.1";
    static constexpr unsigned short GROUP_PORT = 30121;
    static constexpr int PERIOD_SECONDS = 10;

    using Broadcasters = std::vector<std::unique_ptr<MulticastBroadcast>>;

    // Creates a broadcaster and its thread and returns at once. interfaceText
    // is the local IPv4 address to announce on, or empty for the default
    // route. Socket and option failures throw boost::system::system_error.
    [[nodiscard]] static std::unique_ptr<MulticastBroadcast> start(const MessageCallback& callback,
                                                                   const std::string& interfaceText);

    // Start-up's step: the host information built once, then one broadcaster
    // on the default route when defaultOnly, else one per private interface
    // address, each added to into. Throws as start() does; the broadcasters
    // started before stay in into.
    static void startAnnouncements(bool defaultOnly, Broadcasters& into);

    MulticastBroadcast(const boost::asio::ip::address& group, const std::string& interfaceText);
    ~MulticastBroadcast();
    MulticastBroadcast(const MulticastBroadcast&) = delete;
    MulticastBroadcast& operator=(const MulticastBroadcast&) = delete;

    // Ends the announcement and joins its thread.
    void stop();

    void run();
    void handle_timeout();
    void handle_send_to(const boost::system::error_code& error);

private:
    boost::asio::io_context ioService;
    boost::asio::deadline_timer timer;
    boost::asio::ip::udp::endpoint destination;
    boost::asio::ip::udp::socket socket;
    MessageCallback callback;
    std::string interfaceText;
    std::shared_ptr<std::string> message;  // alive until its send completes
    ThreadOwner thread;  // last: joined before the members it uses go
};

}  // namespace tov_shared
