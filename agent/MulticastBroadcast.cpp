/*
 * Sends the host information to the multicast group from a chain of asynchronous steps. run()
 * queues the first datagram, its completion arms the timer, and the timer builds and sends the
 * next one, so one send at most is under way per broadcaster. The steps run on the broadcaster's
 * own thread and share the socket, timer and message without a lock. stop() breaks the chain by
 * stopping the io_context and then waits for the thread.
 */
#include "agent/MulticastBroadcast.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>

#include "agent/HostInfo.h"
#include "agent/ProcessState.h"
#include "common/Interface.h"
#include "common/ZLog.h"
#include "trigger/TriggerLogic.h"

namespace tov_shared {

namespace {

template <typename Option>
void setOption(boost::asio::ip::udp::socket& socket, const Option& option) {
    boost::system::error_code ec;
    socket.set_option(option, ec);
    if (ec) throw boost::system::system_error(ec, "set_option");
}

}  // namespace

std::unique_ptr<MulticastBroadcast> MulticastBroadcast::start(const MessageCallback& callback,
                                                              const std::string& interfaceText) {
    // This extra build serves only the log line; with info logging off, the callback first runs on
    // the broadcaster's thread.
    if (ZLog::isEnabled(LOG_INFO)) {
        const std::string initial = callback(interfaceText);
        ZLOG_INFO << "Initiating multicast: address=" << GROUP_ADDRESS
                  << ", interface=" << interfaceText << ", port=" << GROUP_PORT
                  << ", initial message=" << initial;
    }
    const boost::asio::ip::address group = boost::asio::ip::make_address(GROUP_ADDRESS);
    auto broadcaster = std::make_unique<MulticastBroadcast>(group, interfaceText);
    // Set before the thread starts, because run() calls it straight away.
    broadcaster->callback = callback;
    // The thread keeps a plain pointer. It stays valid when the unique_ptr is moved to the caller,
    // since the object itself does not move, and the destructor joins the thread.
    MulticastBroadcast* const running = broadcaster.get();
    broadcaster->thread.start([running] { running->run(); });
    return broadcaster;
}

void MulticastBroadcast::startAnnouncements(bool defaultOnly, Broadcasters& into) {
    // Stored before a broadcaster exists, so the trigger logic has host information even when no
    // interface is found; the empty text lists all interfaces.
    TriggerLogic::setHostInfo(buildMulticastMessage(_version, _port, _sslport, ""));
    if (defaultOnly) {
        ZLOG_INFO << "Setting up multicast on default route only";
        into.push_back(start(&updateMulticastMessage, ""));
        return;
    }
    ZLOG_INFO << "Setting up multicast on all detected interfaces";
    for (const NetworkInterface& nic : Interface::getInterfaces(false))
        into.push_back(start(&updateMulticastMessage, nic.getIP()));
}

MulticastBroadcast::~MulticastBroadcast() { stop(); }

void MulticastBroadcast::stop() {
    // Has to come before the join: the chain keeps arming new work, so run() would not return by
    // itself. The context stays stopped, so this also holds if the thread has not yet entered
    // ioService.run().
    ioService.stop();
    thread.joinAll();
}

MulticastBroadcast::MulticastBroadcast(const boost::asio::ip::address& group,
                                       const std::string& interfaceText_)
    : timer(ioService), destination(group, GROUP_PORT), socket(ioService) {
    boost::system::error_code ec;
    socket.open(destination.protocol(), ec);
    if (ec) throw boost::system::system_error(ec, "open");
    interfaceText = interfaceText_;
    if (!interfaceText.empty()) {
        // The options below take IPv4 addresses, so a group of another family is refused before
        // to_v4() is called.
        if (!group.is_v4()) {
            throw boost::system::system_error(
                make_error_code(boost::system::errc::address_family_not_supported), "set_option");
        }
        boost::system::error_code parseError;
        const boost::asio::ip::address_v4 local =
            boost::asio::ip::make_address_v4(interfaceText, parseError);
        if (parseError) throw boost::system::system_error(parseError, "set_option");
        setOption(socket, boost::asio::ip::multicast::join_group(group.to_v4(), local));
        // This option decides where the datagrams leave; joining the group concerns receiving.
        // With an empty interface text neither is set and the system's routing chooses.
        setOption(socket, boost::asio::ip::multicast::outbound_interface(local));
    }
}

void MulticastBroadcast::run() {
    // Queues work first, because ioService.run() returns at once when it has none.
    handle_timeout();
    ioService.run();
}

void MulticastBroadcast::handle_timeout() {
    try {
        message = std::make_shared<std::string>(callback(interfaceText));
    } catch (const std::exception& e) {
        // A failing build (interface enumeration, settings) must not end the
        // thread: the next period tries again.
        ZLOG_WARNING << "Multicast message not built: " << e.what();
        // Enters the chain where a finished send would, which arms the timer for the next try.
        handle_send_to(boost::system::error_code());
        return;
    }
    // The buffer only points at the text, so the handler holds its own reference until the send
    // completes.
    std::shared_ptr<std::string> keep = message;
    socket.async_send_to(boost::asio::buffer(*keep), destination,
                         [this, keep](const boost::system::error_code& error, std::size_t) {
                             handle_send_to(error);
                         });
}

// The result is ignored, so a failed send is simply followed by the next one. The wait is counted
// from here, which makes the real interval 10 seconds plus the time to build and send.
void MulticastBroadcast::handle_send_to(const boost::system::error_code&) {
    timer.expires_from_now(boost::posix_time::seconds(PERIOD_SECONDS));
    timer.async_wait([this](const boost::system::error_code&) { handle_timeout(); });
}

}  // namespace tov_shared
