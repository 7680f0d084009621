// The LAN announcement, received by a UDP listener joined to the group in a
// network namespace of the test's own (loopback with multicast and a veth
// pair with a private address), so nothing leaves the machine.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "agent/HostInfo.h"
#include "agent/MulticastBroadcast.h"
#include "agent/ProcessState.h"
#include "common/ZLog.h"
#include "common/tests/LogLines.h"
#include "common/tests/TestSupport.h"
#include "common/tests/ThreadCount.h"
#include "tests/peer/ServiceDouble.h"
#include "trigger/TriggerLogic.h"

using namespace tov_shared;
using service_double::TempDir;
using service_double::readText;
using service_double::writeText;

namespace {

// The listener's join and the broadcaster's interface argument both use this address, which puts
// the two ends on one interface; the datagram pattern in the first test repeats it as a literal.
const char* const kLocal = "10.213.0.1";  // the namespace's veth address

// A listener on the group's port, joined on the local address; -1 on failure.
int groupListener() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(30121);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The interface is named by its address. Left at zero, the kernel would pick one from the
    // routing table, and the namespace has no default route to pick by.
    ip_mreq join{};
    ::inet_pton(AF_INET, "239.255.0.1", &join.imr_multiaddr);
    ::inet_pton(AF_INET, kLocal, &join.imr_interface);
    // On either failure the descriptor is closed here, so a caller that gets -1 owns nothing, and
    // one that gets a descriptor must close it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes one datagram per call. An empty string stands for a time-out, a poll or recv error and a
// zero-length datagram alike, so callers can only read it as "nothing usable came".
std::string receive(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return std::string();
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is never cut
    // short.
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(MulticastBroadcastTest, AnnouncesOnTheInterfaceAndPublishesHostInfo) {
    TempDir dir;
    // The body reports through its return value and files in dir, and the texts are compared out
    // here. 10 means no listener, 11 no datagram; other tests add codes of their own.
    const int code = service_double::runInNamespace(
        [&]() -> int {
            // Set before the broadcaster starts, because the expected message below is built from
            // the same three values.
            _version = "5.6.7";
            _port = "8080";
            _sslport = "8443";
            // Joined before the broadcaster starts: UDP keeps nothing for a late listener, which
            // would have to wait for the next period.
            const int fd = groupListener();
            if (fd < 0) return 10;
            const auto broadcaster = MulticastBroadcast::start(&updateMulticastMessage, kLocal);
            const std::string datagram = receive(fd, 10000);
            writeText(dir.file("datagram"), datagram);
            // Read only after the datagram came in, when the message has certainly been built; the
            // check outside wants the same text in both.
            writeText(dir.file("hostinfo"), TriggerLogic::getHostInfo());
            writeText(dir.file("expected"), buildMulticastMessage("5.6.7", "8080", "8443", kLocal));
            ::close(fd);
            return datagram.empty() ? 11 : 0;
        },
        std::chrono::seconds(60), true);
    ASSERT_EQ(0, code);
    const std::string datagram = readText(dir.file("datagram"));
    EXPECT_EQ(readText(dir.file("expected")), datagram);
    EXPECT_EQ(datagram, readText(dir.file("hostinfo")));
    // The pattern runs from the opening to the closing bracket of the array, so a second interface
    // in the list, loopback included, would fail it.
    EXPECT_NE(std::string::npos,
              datagram.find("\"ip\": [{\"name\": \"vsd0\", \"mask\": \"255.255.255.0\", \"ip\": \"10.213.0.1\" }],"))
        << datagram;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(0u, datagram.rfind("{\"name\": \"vessolin\", \"version\": \"5.6.7\", ", 0));
}

TEST(MulticastBroadcastTest, DefaultRouteBroadcasterWithoutRouteKeepsGoing) {
    // No default route in the namespace: sends fail, the thread goes on, and
    // a second broadcaster on the interface still announces.
    const int code = service_double::runInNamespace(
        [&]() -> int {
            const int fd = groupListener();
            if (fd < 0) return 10;
            // Declared outside the try so that it is still alive, and failing to send, while the
            // second broadcaster announces; inside, it would be destroyed at the closing brace.
            std::unique_ptr<MulticastBroadcast> unrouted;
            try {
                unrouted = MulticastBroadcast::start(&updateMulticastMessage, "");
            } catch (...) {
                return 12;
            }
            const auto broadcaster = MulticastBroadcast::start(&updateMulticastMessage, kLocal);
            const std::string datagram = receive(fd, 10000);
            ::close(fd);
            return datagram.empty() ? 11 : 0;
        },
        std::chrono::seconds(60), true);
    EXPECT_EQ(0, code);
}

TEST(MulticastBroadcastTest, UnknownInterfaceAddressThrows) {
    const int code = service_double::runInNamespace(
        [&]() -> int {
            try {
                // The error has to come out of start itself, on the calling thread. Should start
                // succeed, the returned broadcaster is destroyed at the end of this statement and
                // the body returns 1.
                static_cast<void>(MulticastBroadcast::start(&updateMulticastMessage, "10.99.99.99"));
            } catch (const boost::system::system_error&) {
                return 0;
            }
            return 1;
        },
        std::chrono::seconds(60), true);
    EXPECT_EQ(0, code);
}

TEST(MulticastBroadcastTest, StartAnnouncementsCoversEachPrivateInterface) {
    TempDir dir;
    const int code = service_double::runInNamespace(
        [&]() -> int {
            _version = "5.6.7";
            ZLog::setCustomLogPath(dir.file("log"));
            ZLog::init("m", true, false, LOG_INFO, 5, 1 << 24);
            const int fd = groupListener();
            if (fd < 0) return 10;
            MulticastBroadcast::Broadcasters broadcasters;
            MulticastBroadcast::startAnnouncements(false, broadcasters);
            const std::string datagram = receive(fd, 10000);
            writeText(dir.file("datagram"), datagram);
            writeText(dir.file("count"), std::to_string(broadcasters.size()));
            ::close(fd);
            // The broadcasters go while the logger is still up, and the logger is shut down before
            // the log file is read outside.
            broadcasters.clear();
            ZLog::shutdown();
            return datagram.empty() ? 11 : 0;
        },
        std::chrono::seconds(60), true);
    ASSERT_EQ(0, code);
    EXPECT_NE(std::string::npos, readText(dir.file("datagram")).find("\"ip\": \"10.213.0.1\" }"));
    // The namespace's one private address (loopback is not announced on).
    EXPECT_EQ(readText(dir.file("count")), "1");
    const std::string log = readText(dir.file("log") + "/m.0.log");
    EXPECT_TRUE(testing_support::loggedAt(log, "INFO", "Setting up multicast on all detected interfaces")) << log;
    EXPECT_EQ(log.find("default route only"), std::string::npos) << log;
}

// With the default-route setting one announcer goes out, on no interface of
// its own, and start-up says so.
TEST(MulticastBroadcastTest, StartAnnouncementsOnTheDefaultRouteOnly) {
    TempDir dir;
    const int code = service_double::runInNamespace(
        [&]() -> int {
            ZLog::setCustomLogPath(dir.file("log"));
            ZLog::init("m", true, false, LOG_INFO, 5, 1 << 24);
            MulticastBroadcast::Broadcasters broadcasters;
            // No listener here: nothing can arrive without a default route, so the count and the
            // log lines carry the test.
            MulticastBroadcast::startAnnouncements(true, broadcasters);
            writeText(dir.file("count"), std::to_string(broadcasters.size()));
            broadcasters.clear();
            ZLog::shutdown();
            return 0;
        },
        std::chrono::seconds(60), true);
    ASSERT_EQ(0, code);
    EXPECT_EQ(readText(dir.file("count")), "1");
    const std::string log = readText(dir.file("log") + "/m.0.log");
    EXPECT_TRUE(testing_support::loggedAt(log, "INFO", "Setting up multicast on default route only")) << log;
    // Nothing stands between "interface=" and the comma, which shows that the announcer was given
    // an empty interface address.
    EXPECT_NE(log.find("Initiating multicast: address=239.255.0.1, interface=, port=30121"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("all detected interfaces"), std::string::npos) << log;
}

// Two stops at once while announcing: both return soon, no datagram follows
// and the process is back to its threads.
TEST(MulticastBroadcastTest, StopJoinsTheAnnouncementAndASecondStopWaits) {
    const int code = service_double::runInNamespace(
        [&]() -> int {
            const int fd = groupListener();
            if (fd < 0) return 10;
            // Counted before the broadcaster exists, so the later comparison fails if its thread
            // is left behind.
            const size_t before = testing_support::threadCount();
            auto broadcaster = MulticastBroadcast::start(&updateMulticastMessage, kLocal);
            // Proves that the thread is announcing, and takes that datagram off the socket so that
            // the silence check further down sees only what is sent after the stop.
            if (receive(fd, 10000).empty()) return 11;
            const auto started = std::chrono::steady_clock::now();
            std::thread other([&] { broadcaster->stop(); });
            broadcaster->stop();
            other.join();
            // Taken after the join, so the limit covers both calls to stop.
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) return 12;
            if (!testing_support::threadsBackTo(before)) return 13;
            // The period is 10 s: a broadcaster still running would send again.
            if (!receive(fd, (MulticastBroadcast::PERIOD_SECONDS + 3) * 1000).empty()) return 14;
            // Destroyed only after the silence check, so the silence is the work of stop and not
            // of the destructor.
            broadcaster.reset();
            ::close(fd);
            return 0;
        },
        std::chrono::seconds(60), true);
    EXPECT_EQ(0, code);
}
