/*
 * Sends a search to the group, waits, and sends it again, while two sockets receive the answers
 * and the announcements. The constructor sets up the sockets and queues the first receives, but no
 * handler runs until run drives the I/O service on the endpoint's thread. From then on two chains
 * keep themselves going: send, timer, send; and receive, deliver, receive. Since the handlers
 * share that one thread, the buffers and the outgoing text need no lock.
 */
#include "SSDPMulticast.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/ZLog.h"

namespace tov_shared {

namespace {

void check(const boost::system::error_code& ec, const char* context) {
    if (ec) throw boost::system::system_error(ec, context);
}

}  // namespace

std::unique_ptr<SSDPMulticast> SSDPMulticast::start(SSDPMulticastListener* listener, const std::string& interfaceAddress,
                          const std::string& address, int32_t port, int32_t localPort, int32_t delay) {
    ZLOG_INFO << "Initiating SSDP multicast: address=" << address << ", interface=" << interfaceAddress
              << ", port=" << port << ", local port=" << localPort << ", delay=" << delay;
    const auto group = boost::asio::ip::make_address(address);
    auto endpoint = std::make_unique<SSDPMulticast>(group, interfaceAddress, port, localPort);
    // Delay and listener must be set before the thread starts, as run asks the listener for the
    // search text at once. The receives queued by the constructor cannot call the still null
    // listener, because their handlers wait for run.
    endpoint->delay = delay;
    endpoint->listener = listener;
    SSDPMulticast* const running = endpoint.get();
    // The raw pointer stays good because the destructor joins this thread. An exception from a
    // handler, the listener's included, ends this endpoint's I/O and is logged.
    endpoint->thread.start([running] {
        try {
            running->run();
        } catch (const std::exception& e) {
            ZLOG_ERROR << "SSDP multicast ended: " << e.what();
        }
    });
    return endpoint;
}

SSDPMulticast::~SSDPMulticast() { stop(); }

void SSDPMulticast::stop() {
    // Makes run return although a receive or the timer is still pending; joining alone could wait
    // forever. If the thread has not reached run yet, the service stays stopped and run returns at
    // once.
    io.stop();
    thread.joinAll();
}

SSDPMulticast::SSDPMulticast(const boost::asio::ip::address& group, const std::string& interfaceAddress_,
                             int32_t port, int32_t localPort)
    : timer(io), groupEndpoint(group, static_cast<unsigned short>(port)), main(io) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    main.socket.open(groupEndpoint.protocol(), ec);
    check(ec, "open");
    interfaceAddress = interfaceAddress_;
    if (interfaceAddress.empty()) return;
    const auto local = ip::make_address_v4(interfaceAddress);
    if (localPort >= 0) {
        main.socket.bind(ip::udp::endpoint(local, static_cast<unsigned short>(localPort)), ec);
        check(ec, "bind");
    }
    main.socket.set_option(ip::udp::socket::reuse_address(true), ec);
    check(ec, "set_option");
    main.socket.set_option(ip::multicast::enable_loopback(true), ec);
    check(ec, "set_option");
    main.socket.set_option(ip::multicast::join_group(group.to_v4(), local), ec);
    check(ec, "set_option");
    // Searches leave by this interface instead of the one the system would pick for multicast.
    main.socket.set_option(ip::multicast::outbound_interface(local), ec);
    check(ec, "set_option");
    startReceive();
    openNotifySocket(port);
}

// Announcements go to the group's port, not to the searching socket. Without
// this socket the endpoint still hears the answers to its searches.
void SSDPMulticast::openNotifySocket(int32_t port) {
    namespace ip = boost::asio::ip;
    auto receiver = std::make_unique<Receiver>(io);
    try {
        const auto local = ip::make_address_v4(interfaceAddress);
        const auto group = groupEndpoint.address().to_v4();
        receiver->socket.open(ip::udp::v4());
        // Must come before bind: the endpoints of the other adapters, and other UPnP programs on
        // the machine, bind the same group port.
        receiver->socket.set_option(ip::udp::socket::reuse_address(true));
        // Only the memberships of this socket (this interface), not every
        // group some other socket of the process joined.
        const int all = 0;
        if (::setsockopt(receiver->socket.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof(all)) != 0)
            throw boost::system::system_error(errno, boost::system::system_category(), "set_option");
        // Bound to the group address, the socket gets datagrams sent to the group and none sent to
        // the machine's own address.
        receiver->socket.bind(ip::udp::endpoint(group, static_cast<unsigned short>(port)));
        receiver->socket.set_option(ip::multicast::join_group(group, local));
    } catch (const std::exception& e) {
        ZLOG_WARNING << "SSDP multicast: no announcements on " << interfaceAddress << ", port " << port << ": "
                     << e.what();
        return;
    }
    // The endpoint keeps the receiver before receiving starts, since the pending receive writes
    // into its buffer and its handler holds a reference to it.
    notify = std::move(receiver);
    receiveOn(*notify);
}

void SSDPMulticast::run() {
    handle_timeout(boost::system::error_code());
    io.run();
}

void SSDPMulticast::handle_timeout(const boost::system::error_code&) {
    // Kept in a member because async_send_to does not copy the text, which must last until the
    // send completes. It is replaced only after that send and the delay.
    outgoing = listener->getSearchMessage(interfaceAddress);
    main.socket.async_send_to(boost::asio::buffer(outgoing), groupEndpoint,
                              boost::bind(&SSDPMulticast::handle_send_to, this, boost::asio::placeholders::error));
}

void SSDPMulticast::handle_send_to(const boost::system::error_code&) {
    // A failed send is treated like a good one, so the search is tried again after the delay. With
    // a delay of 40, a send completed at 12:00:00 is followed by the next at 12:00:40.
    timer.expires_at(boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(delay));
    timer.async_wait(boost::bind(&SSDPMulticast::handle_timeout, this, boost::asio::placeholders::error));
}

void SSDPMulticast::startReceive() { receiveOn(main); }

void SSDPMulticast::handle_receive(const boost::system::error_code& error, std::size_t bytes) {
    if (deliver(main, error, bytes)) startReceive();
}

// Queues a single receive; the handler queues the next only after deliver has copied the text,
// because both use the same buffer.
void SSDPMulticast::receiveOn(Receiver& receiver) {
    if (&receiver == &main) {
        main.socket.async_receive_from(boost::asio::buffer(main.buffer), main.sender,
                                       boost::bind(&SSDPMulticast::handle_receive, this,
                                                   boost::asio::placeholders::error,
                                                   boost::asio::placeholders::bytes_transferred));
        return;
    }
    receiver.socket.async_receive_from(boost::asio::buffer(receiver.buffer), receiver.sender,
                                       [this, &receiver](const boost::system::error_code& error, std::size_t bytes) {
                                           if (deliver(receiver, error, bytes)) receiveOn(receiver);
                                       });
}

bool SSDPMulticast::deliver(Receiver& receiver, const boost::system::error_code& error, std::size_t bytes) {
    // An oversized datagram is still read as far as it fitted; any other error ends receiving on
    // this socket.
    if (error && error != boost::asio::error::message_size) return false;
    const std::string text(receiver.buffer.data(), std::min(bytes, receiver.buffer.size()));
    const std::size_t end = text.find("\r\n\r\n");
    // The 4 keeps the empty line: found at 120, it gives 124 characters. A datagram without one is
    // dropped, and receiving goes on.
    if (end != std::string::npos) listener->onMessage(text.substr(0, end + 4), receiver.sender);
    return true;
}

}  // namespace tov_shared
