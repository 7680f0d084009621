// The delivered agent never initialises the UPnP client: run as a process in
// the test's veth namespace (a private IPv4 adapter, where the client would
// search), it sends nothing to the SSDP group.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "common/tests/suite/TestPaths.h"
#include "upnp/tests/UpnpTestSupport.h"

namespace tov_shared {
namespace {

using upnp_test::TempDir;

// A socket on the SSDP port joined to the group on the veth address, with a
// short receive time-out; -1 when it cannot be made.
int groupSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1900);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
    ip_mreq group{};
    ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    ::inet_pton(AF_INET, upnp_test::kLocalAddress, &group.imr_interface);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) return -1;
    const timeval wait{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    return fd;
}

TEST(AgentSilenceTest, DeliveredAgentSendsNoSSDP) {
    upnp_test::inVethNamespace([] {
        const int fd = groupSocket();
        ASSERT_GE(fd, 0);
        // The socket hears the group: a search of the test's own arrives.
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr local{};
        ::inet_pton(AF_INET, upnp_test::kLocalAddress, &local);
        ::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(1900);
        ::inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
        const std::string probe = "M-SEARCH * HTTP/1.1\r\nST: probe\r\n\r\n";
        ::sendto(sender, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        ::close(sender);
        char buf[2048];
        ASSERT_EQ(::recv(fd, buf, sizeof(buf), 0), static_cast<ssize_t>(probe.size()));

        TempDir dir;
        const std::string exe = dir.file("vessolin.connector");
        std::filesystem::copy_file(AGENT_EXECUTABLE, exe);
        std::filesystem::permissions(exe, std::filesystem::perms(0755));
        ASSERT_EQ(::mkdir(dir.file("vessolinapp").c_str(), 0755), 0);
        service_double::writeText(dir.file(".vessolin-config"),
                                  "[logging]\nconsole=true\nfile=false\nlevel=INFO\n");
        testing_support::ChildOptions options;
        options.outputPath = dir.file("agent.out");
        options.namespaces = 0;  // this namespace, with its private adapter
        testing_support::ChildProcess agent({exe}, options);
        ASSERT_TRUE(agent.waitForHandler(SIGTERM, std::chrono::seconds(30)))
            << service_double::readText(dir.file("agent.out"));
        // The client's endpoints would search at once and every 40 seconds.
        std::string heard;
        for (int i = 0; i < 25; ++i) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n > 0) heard += std::string(buf, static_cast<size_t>(n)) + "\n";
        }
        EXPECT_TRUE(agent.running()) << service_double::readText(dir.file("agent.out"));
        EXPECT_EQ(heard, "");
        ::close(fd);
    }, 90);
}

}  // namespace
}  // namespace tov_shared
