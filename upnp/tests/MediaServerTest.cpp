// Discovery, descriptions and an action against real media servers,
// minidlna and gerbera, running in the peer namespace of a veth pair the
// test makes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <sys/time.h>
#include <boost/asio/ip/multicast.hpp>

#include "UpnpTestSupport.h"
#include "upnp/SSDP.h"
#include "upnp/UPNPActionInvocation.h"
#include "upnp/UPNPService.h"
#include "upnp/XmlChildren.h"

namespace tov_shared {
namespace {

using boost::asio::ip::udp;
using upnp_test::PeerNamespace;
using upnp_test::Process;
using upnp_test::TempDir;


// Follows two real servers from their first answer to their byebye, and on the way reads each
// description and invokes an action. Before the client starts, tcpOpen and then answerSearches
// confirm that the servers are up, so later waits do not include their start-up. Discovery events
// gather in an EventLog, which the test waits on by text or by count. A server is stopped by
// resetting the pointer that owns its process and started again by calling its lambda.
bool tcpOpen(const char* host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &address.sin_addr);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return open;
}

// Whether both locations answer a search sent from a socket of the test (a
// server's HTTP port opens before its SSDP socket has joined the group).
bool answerSearches(const std::vector<std::string>& locations) {
    // Nothing runs this context; the socket needs one to be built, and all its calls here are
    // synchronous.
    boost::asio::io_context io;
    udp::socket socket(io);
    socket.open(udp::v4());
    // Port 0 lets the system pick a free port. The answers come back to that port, so the socket
    // need not join the group or share port 1900.
    socket.bind(udp::endpoint(boost::asio::ip::make_address_v4("10.213.0.1"), 0));
    // Sends the multicast out of the interface with this address instead of leaving the choice to
    // the routing table.
    socket.set_option(boost::asio::ip::multicast::outbound_interface(boost::asio::ip::make_address_v4("10.213.0.1")));
    // 200000 microseconds: a recv without data gives up after 0.2 seconds, so a silent server
    // cannot block the loop.
    const timeval wait{0, 200000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    std::set<std::string> missing(locations.begin(), locations.end());
    // Searches are datagrams and can be lost, so each round sends a new one. In silence a round
    // lasts 20 waits of 0.2 seconds, 4 seconds in all, which covers the 3 seconds a server may
    // delay its answer; ten rounds give up after about 40.
    for (int round = 0; round < 10 && !missing.empty(); ++round) {
        socket.send_to(boost::asio::buffer(SSDP::SEARCH_MESSAGE),
                       udp::endpoint(boost::asio::ip::make_address(SSDP::GROUP_ADDRESS), 1900));
        // MX is 3: answers come within about three seconds.
        for (int i = 0; i < 20 && !missing.empty(); ++i) {
            char buf[8192];
            const ssize_t n = ::recv(socket.native_handle(), buf, sizeof(buf), 0);
            // A time-out uses up one of the 20 turns as well, which is what bounds the round.
            if (n <= 0) continue;
            const std::string text(buf, static_cast<size_t>(n));
            // Erasing invalidates the iterator, so the loop continues from the one erase returns.
            // Repeated answers from a server already seen find nothing to remove.
            for (auto it = missing.begin(); it != missing.end();)
                it = text.find(*it) != std::string::npos ? missing.erase(it) : std::next(it);
        }
    }
    return missing.empty();
}

// Reads the description at the location and invokes GetSearchCapabilities
// on its ContentDirectory service; the SearchCaps pair.
UPNPArgumentValue searchCapabilities(const std::string& location) {
    // Also the base against which the service resolves the relative URLs in its description.
    const URL base(location);
    DocumentWrapper description(base, {}, std::string(), DocumentWrapper::DESCRIPTION_LIMIT);
    EXPECT_TRUE(description.isValid()) << location;
    EXPECT_FALSE(description.getString("root.device.friendlyName").empty()) << location;
    std::unique_ptr<UPNPService> service;
    // The test on service keeps the first match, so a second ContentDirectory entry would not
    // replace it.
    forEachChildNamed(description.getDocument(), "root.device.serviceList", "service",
                      [&](const DocumentWrapper::Tree& entry) {
                          if (!service && asciiEqualsIgnoreCase(DocumentWrapper::getString(entry, "serviceType"),
                                                                "urn:schemas-upnp-org:service:ContentDirectory:1"))
                              service = std::make_unique<UPNPService>(base, entry);
                      });
    // ASSERT macros return void and cannot be used in a function with a result. The failure is
    // recorded by hand, and the empty pair then fails the caller's name check too.
    if (!service) {
        ADD_FAILURE() << "no ContentDirectory service at " << location;
        return UPNPArgumentValue("", "");
    }
    // ContentDirectory declares this action as Browse, so finding it in lower case shows that the
    // lookup ignores case.
    EXPECT_NE(service->getAction("browse"), nullptr) << location;
    EXPECT_FALSE(service->getStateVariables().empty()) << location;
    // The action is obtained from the service and not freed here; the service has to stay alive
    // until the invocation is done.
    UPNPAction* action = service->getAction("GetSearchCapabilities");
    if (!action) {
        ADD_FAILURE() << "no GetSearchCapabilities at " << location;
        return UPNPArgumentValue("", "");
    }
    UPNPActionInvocation invocation(service.get(), action, "u:GetSearchCapabilitiesResponse");
    // The lookup is in lower case, yet the pair comes back with the server's own spelling,
    // SearchCaps, which the caller checks.
    return UPNPActionInvocation::findValue("searchcaps", invocation.invoke());
}

TEST(MediaServerTest, MinidlnaAndGerberaAreFoundReadAndInvoked) {
    upnp_test::inVethNamespace([] {
        TempDir dir;
        PeerNamespace peer;
        ASSERT_TRUE(peer.ready);
        ASSERT_EQ(::mkdir(dir.file("media").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir.file("db").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir.file("gerbera").c_str(), 0755), 0);
        service_double::writeText(dir.file("media/song.mp3"), std::string(4096, 'm'));
        // The notify_interval of 10 seconds has to stay well under the 25 seconds the test later
        // waits for an alive message from this server.
        service_double::writeText(dir.file("minidlna.conf"),
                                  "media_dir=" + dir.file("media") + "\ndb_dir=" + dir.file("db") +
                                      "\nlog_dir=" + dir.path + "\nport=8200\nnetwork_interface=vsd1\n"
                                      "inotify=no\nnotify_interval=10\n");
        const auto minidlna = [&] {
            return std::make_unique<Process>(peer.command({"minidlnad", "-f", dir.file("minidlna.conf"), "-P",
                                                           dir.file("minidlna.pid"), "-S", "-R"}));
        };
        const auto gerbera = [&] {
            return std::make_unique<Process>(peer.command({"gerbera", "-m", dir.file("gerbera"), "-f", "cfg", "-e",
                                                           "vsd1", "-p", "49152", "-a", dir.file("media"), "-l",
                                                           dir.file("gerbera.log")}));
        };
        const std::string mini = "http://10.213.0.2:8200/rootDesc.xml";
        const std::string gerb = "http://10.213.0.2:49152/description.xml";

        auto mini1 = minidlna();
        auto gerb1 = gerbera();
        ASSERT_TRUE(service_double::eventually([] { return tcpOpen("10.213.0.2", 8200); }, std::chrono::seconds(20)));
        ASSERT_TRUE(service_double::eventually([] { return tcpOpen("10.213.0.2", 49152); }, std::chrono::seconds(20)));

        ASSERT_TRUE(answerSearches({mini, gerb}));

        upnp_test::EventLog events;
        {
            // An answer arriving between initialize and addListener would reach no listener. The
            // servers are therefore held for the whole block, and the listener is in place before
            // it ends.
            upnp_test::Held servers({mini1->pid, gerb1->pid});
            ASSERT_TRUE(servers.held);
            SSDP* ssdp = SSDP::initialize();  // lives until the child ends, as in the agent
            ssdp->addListener(&events);
        }
        EXPECT_TRUE(events.waitFor("found " + mini + " from 10.213.0.2", std::chrono::seconds(15))) << events.all();
        EXPECT_TRUE(events.waitFor("found " + gerb + " from 10.213.0.2", std::chrono::seconds(15))) << events.all();

        for (const auto& location : {mini, gerb}) {
            const auto caps = searchCapabilities(location);
            // Only the name is compared, because the capabilities themselves differ from server to
            // server.
            EXPECT_EQ(caps.getName(), "SearchCaps") << location;
        }

        // minidlna announces every notify_interval, gerbera when it starts;
        // both say byebye when they stop (minidlna with no location).
        EXPECT_TRUE(events.waitFor("alive " + mini, std::chrono::seconds(25))) << events.all();
        gerb1.reset();
        EXPECT_TRUE(events.waitFor("lost " + gerb, std::chrono::seconds(15))) << events.all();
        // Uses the same port as the first run, so the alive message carries the very location that
        // was just lost.
        auto gerb2 = gerbera();
        EXPECT_TRUE(events.waitFor("alive " + gerb, std::chrono::seconds(20)))
            << events.all() << service_double::readText(dir.file("gerbera.log"));
        // This byebye has no location to wait for, so lost events are counted instead: the first
        // gerbera gave one and this makes two, while the second gerbera is still running.
        mini1.reset();
        EXPECT_TRUE(events.waitForLost(2, std::chrono::seconds(15))) << events.all();
    }, 180);
}

}  // namespace
}  // namespace tov_shared
