/*
 * Checks the IPv4 helpers of Interface and the records it returns, from pure text parsing up to a
 * listing of real kernel links. The parsing and classification tests are driven by tables of text
 * and expected result. The namespace tests first probe in a throw-away child whether a network
 * namespace can be made, and skip if not. They then do their work inside runForked, where unshare
 * gives the body an empty network that it fills with the ip tool. The adapter list is finally
 * compared with the interface list from the same namespace.
 */
#include "common/Interface.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <sstream>

#include "common/tests/ForkedTest.h"

namespace tov_shared {
namespace {

struct ParseCase {
    const char* text;
    // Strict refuses anything after the fourth number; loose accepts it, so "1.2.3.4.5" is valid
    // only when this is false.
    bool strict;
    bool valid;
    bool stored;  // bytes written although the text may be invalid
    // Compared only when stored is true; rows that store nothing leave it empty.
    std::array<unsigned char, 4> bytes;
};

// Signs are accepted as long as the value fits, so "-0.+7.1.2" gives 0, 7, 1, 2. A number outside
// 0..255 makes the text invalid, yet its low byte is still stored: 256 gives 0, 65537 gives 1 and
// -1 gives 255. Text with a missing, empty or non-numeric part, or a number as large as
// 99999999999, stores nothing.
const ParseCase kParseCases[] = {
    {"192.168.1.1", true, true, true, {192, 168, 1, 1}},
    {"0.0.0.0", true, true, true, {0, 0, 0, 0}},
    {"255.255.255.255", true, true, true, {255, 255, 255, 255}},
    {"-0.+7.1.2", true, true, true, {0, 7, 1, 2}},
    {"256.1.1.1", true, false, true, {0, 1, 1, 1}},
    {"65537.1.1.1", true, false, true, {1, 1, 1, 1}},
    {"-1.2.3.4", true, false, true, {255, 2, 3, 4}},
    {"192.168.1", true, false, false, {}},
    {"1.2.3.4.5", true, false, false, {}},
    {"1.2.3.4.5", false, true, true, {1, 2, 3, 4}},
    {"1.2.3.4.x", false, true, true, {1, 2, 3, 4}},
    {"1..2.3", true, false, false, {}},
    {" 1.2.3.4", true, false, false, {}},
    {"1.2.3.4 ", true, false, false, {}},
    {"1.2.3.a", true, false, false, {}},
    {"1.2.3.0x1", true, false, false, {}},
    {"1.2.3.99999999999", true, false, false, {}},
    {"", true, false, false, {}},
    {"...", true, false, false, {}},
};

TEST(InterfaceParseTest, DottedAddressTable) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(std::string(c.text) + (c.strict ? " strict" : " loose"));
        // No row expects a 9, so a surviving 9 shows that the byte was not written.
        std::array<unsigned char, 4> out = {9, 9, 9, 9};
        EXPECT_EQ(Interface::parseIPv4(c.text, c.strict, out.data()), c.valid);
        if (c.stored) {
            EXPECT_EQ(out, c.bytes);
        } else {
            EXPECT_EQ(out, (std::array<unsigned char, 4>{9, 9, 9, 9}));
        }
        // The call without an output buffer has to reach the same verdict.
        EXPECT_EQ(Interface::parseIPv4(c.text, c.strict), c.valid);
    }
}

TEST(InterfaceParseTest, IpToInt) {
    EXPECT_EQ(Interface::ipToInt("10.0.0.1"), (10u << 24) + 1u);
    EXPECT_EQ(Interface::ipToInt("255.255.255.255"), 0xFFFFFFFFu);
    EXPECT_EQ(Interface::ipToInt("192.168.1.2"), 0xC0A80102u);
    EXPECT_EQ(Interface::ipToInt("localhost"), 0u);
    EXPECT_EQ(Interface::ipToInt("256.0.0.1"), 0u);
    EXPECT_EQ(Interface::ipToInt(""), 0u);
}

// Four parts are needed for a private address, but only the first two must be numbers: "10.0.x.y"
// passes and "10.a.0.1" does not. For multicast the first number decides, 224 to 239, as
// "239.x.y.z" shows. The 172 rows sit on both sides of the limits 16 and 31.
TEST(InterfaceParseTest, PrivateAndMulticastClassification) {
    struct Case {
        const char* text;
        bool isPrivate;
        bool multicast;
    } cases[] = {
        {"10.0.0.1", true, false},        {"10.0.x.y", true, false},     {"10.a.0.1", false, false},
        {"172.16.0.1", true, false},      {"172.31.0.1", true, false},   {"172.15.0.1", false, false},
        {"172.32.0.1", false, false},     {"192.168.0.1", true, false},  {"192.169.0.1", false, false},
        {"10.0.0", false, false},         {"10.0.0.1.2", false, false},  {"8.8.8.8", false, false},
        {"127.0.0.1", false, false},      {"224.0.0.1", false, true},    {"239.255.0.1", false, true},
        {"240.0.0.1", false, false},      {"223.0.0.1", false, false},   {"239.x.y.z", false, true},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Interface::isPrivateAddress(c.text), c.isPrivate);
        EXPECT_EQ(Interface::isMulticastAddress(c.text), c.multicast);
    }
}

TEST(InterfaceParseTest, MaskToCidr) {
    struct Case {
        const char* mask;
        const char* cidr;
    } cases[] = {
        {"255.255.255.0", "24"}, {"255.255.240.0", "20"}, {"255.0.255.0", "16"}, {"255.255.255.255", "32"},
        {"0.0.0.0", "0"},        {"255.128.0.0", "9"},    {"not a mask", "24"},  {"", "24"},
        {"255.255.255.254", "31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(Interface::maskToCidr(c.mask), c.cidr);
    }
}

TEST(InterfaceRecordTest, SubnetTestAndLogForms) {
    NetworkAdapter masked("02-00-00-00-00-01", "192.168.1.10", "0.0.0.0", "255.255.255.0");
    EXPECT_TRUE(masked.isInSubnet("192.168.1.0"));
    EXPECT_TRUE(masked.isInSubnet("192.168.1.255"));
    EXPECT_FALSE(masked.isInSubnet("192.168.2.1"));
    EXPECT_FALSE(masked.isInSubnet("10.0.0.1"));

    // Adapters from getAdapters carry no mask: every address is "in" the subnet.
    NetworkAdapter unmasked("02-00-00-00-00-01", "192.168.1.10", "0.0.0.0", "");
    EXPECT_TRUE(unmasked.isInSubnet("8.8.8.8"));
    EXPECT_TRUE(unmasked.isInSubnet("no address"));

    std::ostringstream adapterText;
    adapterText << masked;
    EXPECT_EQ(adapterText.str(), "nic: mac=02-00-00-00-00-01, IP=192.168.1.10, gateway=0.0.0.0, mask=255.255.255.0");
    std::ostringstream nicText;
    nicText << NetworkInterface("eth0", "10.1.2.3", "255.0.0.0");
    EXPECT_EQ(nicText.str(), "nic: name=eth0, IP=10.1.2.3, mask=255.0.0.0");
    EXPECT_EQ(Interface::LOOPBACK, "127.0.0.1");
}

TEST(InterfaceResolveTest, LocalhostResolvesToLoopback) {
    unsigned char bytes[4] = {0, 0, 0, 0};
    ASSERT_TRUE(Interface::resolveHost("localhost", bytes));
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[3], 1);
    // A dotted address goes through the same call, and its bytes come back in written order, so
    // index 2 holds the 3.
    unsigned char literal[4] = {0, 0, 0, 0};
    ASSERT_TRUE(Interface::resolveHost("192.168.3.4", literal));
    EXPECT_EQ(literal[2], 3);
}

// Whether this kernel lets us make a network namespace at all.
bool canUnshareNetwork() {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    // The trial runs in a child because unshare would move the test process itself out of its
    // network. _exit skips the exit handlers and stdio buffers inherited from the parent.
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal counts as a refusal too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True only for exit status 0. A shell is needed, since one caller uses its built-in "command -v".
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

TEST(InterfaceNamespaceTest, UnresolvableNameLeavesBytesUntouched) {
    if (!canUnshareNetwork()) GTEST_SKIP() << "kernel refuses a network namespace (unshare CLONE_NEWNET)";
    testing_support::runForked([] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);  // no route: the lookup fails fast
        // Non-zero start values make any write by the failed lookup visible.
        unsigned char bytes[4] = {7, 7, 7, 7};
        EXPECT_FALSE(Interface::resolveHost("no-such-host.invalid", bytes));
        EXPECT_EQ(bytes[0], 7);
        EXPECT_EQ(bytes[3], 7);
    });
}

// Builds veth links in a fresh namespace: only the private IPv4 addresses of
// non-vmnet interfaces may be listed, in the system's order.
TEST(InterfaceNamespaceTest, ListsPrivateInterfacesOfVethLinks) {
    if (!canUnshareNetwork()) GTEST_SKIP() << "kernel refuses a network namespace (unshare CLONE_NEWNET)";
    if (!sh("command -v ip")) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
    testing_support::runForked([] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        ASSERT_TRUE(sh("ip link set lo up"));
        if (!sh("ip link add pva address 02:11:22:33:44:55 type veth peer name pvb")) {
            ADD_FAILURE() << "veth links refused inside the namespace";
            return;
        }
        // Two addresses on one link must give two records with the same name. The dotted mask on
        // the next line equals /20.
        ASSERT_TRUE(sh("ip addr add 192.168.77.1/24 dev pva"));
        ASSERT_TRUE(sh("ip addr add 10.9.8.7/255.255.240.0 dev pva"));
        ASSERT_TRUE(sh("ip addr add 8.8.4.1/24 dev pvb"));  // public: left out
        ASSERT_TRUE(sh("ip link add vmnet8 type veth peer name pvc"));
        ASSERT_TRUE(sh("ip addr add 172.16.5.5/16 dev vmnet8"));  // vmnet: left out
        ASSERT_TRUE(sh("ip -6 addr add fd00::1/64 dev pvc"));      // IPv6 only: left out
        // The fixed hardware addresses here and on pva let the MAC check below compare exact text.
        ASSERT_TRUE(sh("ip link add pvd address 02:aa:bb:cc:dd:0e type veth peer name pve"));
        ASSERT_TRUE(sh("ip addr add 172.20.0.9/12 dev pvd"));

        std::vector<NetworkInterface> nics = Interface::getInterfaces(true);
        ASSERT_EQ(nics.size(), 3u);
        std::vector<std::string> seen;
        for (const NetworkInterface& nic : nics) seen.push_back(nic.getName() + " " + nic.getIP() + " " + nic.getMask());
        // Sorting a copy of the texts keeps this check free of the kernel's order; nics itself
        // stays unsorted for the comparison by index below.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"pva 10.9.8.7 255.255.240.0", "pva 192.168.77.1 255.255.255.0",
                                                  "pvd 172.20.0.9 255.240.0.0"}));

        std::vector<NetworkAdapter> adapters = Interface::getAdapters();
        // Has to hold before the loop, which uses one index for both lists.
        ASSERT_EQ(adapters.size(), nics.size());
        for (std::size_t i = 0; i < adapters.size(); ++i) {
            SCOPED_TRACE(adapters[i].getIP());
            // Both calls must list the addresses in the same order, not merely the same set.
            EXPECT_EQ(adapters[i].getIP(), nics[i].getIP());
            EXPECT_EQ(adapters[i].getGateway(), "0.0.0.0");
            EXPECT_EQ(adapters[i].getMask(), "");
            EXPECT_TRUE(adapters[i].isValid());
            // MACs come back in upper case with hyphens: 02:aa:bb:cc:dd:0e becomes
            // 02-AA-BB-CC-DD-0E. Both pva records share one MAC.
            EXPECT_EQ(adapters[i].getMac(),
                      nics[i].getName() == "pva" ? "02-11-22-33-44-55" : "02-AA-BB-CC-DD-0E");
        }
    });
}

}  // namespace
}  // namespace tov_shared
