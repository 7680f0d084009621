// Connects that must end: the connect deadline, abortConnect while the name
// lookup hangs, and what a connection leaves to the rest of the process (the
// trust store read with the process's identity, no descriptor for children).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "ForkedTest.h"
#include "HTTPSocketTestSupport.h"
#include "common/FileTools.h"
#include "common/HTTPSocket.h"
#include "common/User.h"

namespace tov_shared {
namespace {

using testing_support::PeerProcess;
using Clock = std::chrono::steady_clock;

// A loopback socket of the given type bound to port (0: any); -1 on failure.
int boundSocket(int type, uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

class HTTPSocketConnectTest : public testing_support::TLSPeerTest {};

// The kernel completes the TCP handshake for a listener that never accepts,
// so the TLS handshake waits for an answer that never comes.
TEST_F(HTTPSocketConnectTest, DeadlineEndsAConnectThatGetsNoTLSAnswer) {
    const int listener = boundSocket(SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    HTTPSocket socket(URL("https://127.0.0.1:" + std::to_string(portOf(listener)) + "/"), nullptr);
    socket.setConnectTimeout(300);
    const auto start = Clock::now();
    EXPECT_FALSE(socket.connect());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(socket.isConnected());
    EXPECT_FALSE(socket.isCertificateFailed());
    ::close(listener);
}

TEST_F(HTTPSocketConnectTest, DeadlineEndsASilentProxyNegotiation) {
    const int listener = boundSocket(SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    for (int type : {ProxySettings::HTTP, ProxySettings::SSL, ProxySettings::SOCKS5}) {
        ProxySettings proxy;
        proxy.setHost("127.0.0.1");
        proxy.setPort(portOf(listener));
        proxy.setType(type);
        HTTPSocket::setProxySettings(proxy);
        HTTPSocket socket(URL("https://127.0.0.1:1/"), nullptr);
        socket.setConnectTimeout(300);
        const auto start = Clock::now();
        EXPECT_FALSE(socket.connect()) << ProxySettings::typeToString(type);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << ProxySettings::typeToString(type);
    }
    ::close(listener);
}

// A private network and mount namespace whose resolver is a loopback UDP
// port that never answers: the connect hangs in the name lookup until
// abortConnect from another thread ends it.
TEST_F(HTTPSocketConnectTest, AbortConnectEndsAHangingNameLookup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    testing_support::runForked([] {
        ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        char buffer[256];
        ASSERT_EQ(FileTools::runCommand(CommandLine("ip").args({"link", "set", "lo", "up"}), buffer,
                                        sizeof(buffer), nullptr, ""),
                  0);
        const int silent = boundSocket(SOCK_DGRAM, 53);
        ASSERT_GE(silent, 0);
        const testing_support::TempDir dir;
        const std::string conf = dir.file("resolv.conf");
        std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
        ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);

        HTTPSocket socket(URL("https://never-answered.vessolin-test.example/"), nullptr);
        auto connect = std::async(std::launch::async, [&socket] { return socket.connect(); });
        // The resolver's query reaching the silent port says the connect is
        // inside the lookup.
        pollfd query{silent, POLLIN, 0};
        ASSERT_EQ(::poll(&query, 1, 5000), 1) << "no query reached the resolver";
        const auto aborted = Clock::now();
        socket.abortConnect();
        ASSERT_EQ(connect.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        EXPECT_FALSE(connect.get());
        EXPECT_LT(Clock::now() - aborted, std::chrono::seconds(1));
        ::umount("/etc/resolv.conf");
    });
}

// The trust store is the process's: a CA file only root can read verifies a
// connection made for an account by a thread that carries its identity.
TEST_F(HTTPSocketConnectTest, TrustStoreIsReadWithTheProcessIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch identities";
    User alice("vtest_alice", "Alice-Pass-1", "", false);
    if (!alice.isAuthenticated()) GTEST_SKIP() << "fixture user vtest_alice missing";
    const testing_support::TempDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0700), 0);
    const std::string ca = dir.file("ca.pem");
    {
        std::ifstream in(certs->caFile(), std::ios::binary);
        std::ofstream out(ca, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(::chmod(ca.c_str(), 0600), 0);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    PeerProcess peer({PeerProcess::script("tls_server.py"), "--cert", certs->path("leaf", ".pem"),
                      "--key", certs->path("leaf", ".key"), "--mode", "hold"});
    ASSERT_GT(peer.port, 0);
    const URL url("https://127.0.0.1:" + std::to_string(peer.port) + "/");
    const bool connected = std::async(std::launch::async, [&] {
                               alice.impersonate();
                               HTTPSocket socket(url, &alice);
                               const bool ok = socket.connect();
                               socket.close(true);
                               User::revertThreadIdentity();
                               return ok;
                           }).get();
    EXPECT_TRUE(connected);
}

// A command the runner starts while a TLS connection is open gets only the
// standard streams.
TEST_F(HTTPSocketConnectTest, ChildProcessesInheritNoDescriptor) {
    PeerProcess peer({PeerProcess::script("tls_server.py"), "--cert", certs->path("leaf", ".pem"),
                      "--key", certs->path("leaf", ".key"), "--mode", "hold"});
    ASSERT_GT(peer.port, 0);
    HTTPSocket socket(URL("https://127.0.0.1:" + std::to_string(peer.port) + "/"), nullptr);
    ASSERT_TRUE(socket.connect());
    // Opened without close-on-exec: the runner must close it all the same.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    char buffer[4096];
    std::vector<std::string> lines;
    // Probed one by one: listing the folder would itself open a descriptor.
    const std::string probe =
        "n=3; while [ $n -lt 1024 ]; do [ -e /proc/$$/fd/$n ] && echo $n; n=$((n+1)); done; echo end";
    ASSERT_EQ(FileTools::runCommand(CommandLine("sh").args({"-c", probe}), buffer, sizeof(buffer),
                                    &lines, ""),
              0);
    EXPECT_EQ(lines, std::vector<std::string>{"end\n"});
    ::close(leaky);
    socket.close(true);
}

}  // namespace
}  // namespace tov_shared
