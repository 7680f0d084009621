/*
 * Tests the SOCKS4 and SOCKS5 client handshake, first with no socket and then against real peers.
 * The proxy object is a state machine: start gives the first bytes to write, each feed takes
 * received bytes and puts the next message in send, and it returns true once the tunnel is
 * granted. Failures come as io_exception, and the tests compare its text. The SocksProxyMachine
 * tests hand in replies directly, while the SocksProxyPeer tests run the same object over loopback
 * against a scripted peer and an installed microsocks.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <future>
#include <string>
#include <vector>

#include "ProxyTestDriver.h"
#include "common/Exceptions.h"
#include "common/SocksProxy.h"

namespace tov_shared {
namespace {

using testing_support::ProxyRun;

// Builds the string byte by byte, so zero bytes inside a message are kept; a plain C string would
// end at the first one.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// An empty result means that feed accepted the reply. Anything written to send is dropped, so use
// this only where the failure matters.
std::string failureOf(SocksProxy& proxy, const std::string& reply) {
    std::string send;
    try {
        proxy.feed(reply.data(), reply.size(), send);
    } catch (const io_exception& e) {
        return e.what();
    }
    return std::string();
}

TEST(SocksProxyMachine, Socks4RequestAndStatus) {
    SocksProxy proxy(SocksProxy::SOCKS4, "10.0.0.5", 443, "Anonymous", "", "");
    // The port goes out high byte first: 443 = 1 * 256 + 187. The user name has no length in front
    // and is ended by the zero byte.
    EXPECT_EQ(proxy.start(), bytes({4, 1, 1, 187, 10, 0, 0, 5}) + "Anonymous" + bytes({0}));
    // The status byte appears in the message as a character: 91 is '['.
    EXPECT_EQ(failureOf(proxy, bytes({0, 91, 0, 0, 0, 0, 0, 0})),
              "Socks4 proxy connection failed, error code=[");

    // A SOCKS4 request has room for four address bytes only, so start itself must resolve the
    // name. Names under .invalid are reserved and do not resolve.
    SocksProxy unresolvable(SocksProxy::SOCKS4, "no-such-host.invalid", 443, "x", "", "");
    try {
        unresolvable.start();
        FAIL() << "an unresolvable SOCKS4 target must fail before anything is written";
    } catch (const io_exception& e) {
        EXPECT_STREQ(e.what(), "Unable to resolve host for socks4 proxy: no-such-host.invalid");
    }
}

// One scripted conversation. Replies after the point of failure stay empty, because feed throws
// before they would be used.
struct Socks5Case {
    const char* what;
    std::string greetingReply;
    std::string authReply;  // empty: no user/password step
    std::string connectReply;
    const char* error;  // null: granted
    bool oneReceive;    // the connect reply arrives in one piece
};

TEST(SocksProxyMachine, Socks5RepliesAndCodes) {
    // Ten bytes: version, status 0, a reserved byte, address type 1, four address bytes and two
    // port bytes. Type 4 has 16 address bytes, so 22 in all; type 3 puts a length byte before the
    // name, so "abc" gives 4 + 1 + 3 + 2 = 10.
    const std::string ipv4Reply = bytes({5, 0, 0, 1, 1, 2, 3, 4, 1, 187});
    const Socks5Case cases[] = {
        {"no auth", bytes({5, 0}), "", ipv4Reply, nullptr, false},
        {"user/pass", bytes({5, 2}), bytes({1, 0}), ipv4Reply, nullptr, false},
        {"ipv6 bound address", bytes({5, 0}), "",
         bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), nullptr, false},
        {"domain bound address", bytes({5, 0}), "", bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80}),
         nullptr, false},
        {"bad version", bytes({4, 0}), "", "", "Socks5 proxy response invalid, ID!=SOCKS5_ID", false},
        {"no acceptable method", bytes({5, 255}), "", "",
         "Socks5 proxy authenticate unsupported type: \xff", false},
        {"user/pass refused", bytes({5, 2}), bytes({1, '1'}), "",
         "Socks5 proxy authenticate user/pass failed: code=1", false},
        {"connect refused", bytes({5, 0}), "", bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
         "Socks5 proxy connection failure code=5", false},
        {"reply bytes beyond the reply", bytes({5, 0}), "", ipv4Reply + "X",
         "Socks5 proxy reply too long", true},
    };
    for (const auto& c : cases) {
        SocksProxy proxy(SocksProxy::SOCKS5, "10.1.2.3", 443, "", "ann", "pw");
        // Two methods are offered: 0 is no authentication and 2 is user and password. The peer's
        // choice decides whether the authentication step follows.
        EXPECT_EQ(proxy.start(), bytes({5, 2, 0, 2}));
        std::string send;
        std::string failure;
        bool granted = false;
        try {
            proxy.feed(c.greetingReply.data(), c.greetingReply.size(), send);
            if (!c.authReply.empty()) {
                // Each field has its length in front: 3 for "ann", 2 for "pw".
                EXPECT_EQ(send, bytes({1, 3}) + "ann" + bytes({2}) + "pw") << c.what;
                proxy.feed(c.authReply.data(), c.authReply.size(), send);
            }
            // The whole string is compared, so after an authentication step this also shows that
            // feed replaces the old content of send and does not append to it.
            EXPECT_EQ(send, bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 187})) << c.what;
            // The bytewise loop stops at the grant and would never hand over the surplus "X". Only
            // a single feed of all eleven bytes lets the proxy see it.
            if (c.oneReceive) {
                granted = proxy.feed(c.connectReply.data(), c.connectReply.size(), send);
            } else {
                // One byte at a time: the reply's end is found from its address type.
                for (std::size_t i = 0; i < c.connectReply.size() && !granted; ++i)
                    granted = proxy.feed(&c.connectReply[i], 1, send);
            }
        } catch (const io_exception& e) {
            failure = e.what();
        }
        if (c.error) {
            EXPECT_EQ(failure, c.error) << c.what;
        } else {
            // An exception leaves granted false, so its text is printed here to show why the case
            // failed.
            EXPECT_TRUE(granted) << c.what << ": " << failure;
        }
    }
}

TEST(SocksProxyMachine, Socks5AddressTypesAndLimits) {
    std::string send;
    SocksProxy named(SocksProxy::SOCKS5, "svc.invalid", 8443, "", "", "");
    named.start();
    // The length is passed explicitly because the second byte is zero.
    named.feed("\x05\x00", 2, send);
    // The name is sent as it is, under address type 3 with its length 11, and is not resolved
    // here. The port 8443 is 0x20fb.
    EXPECT_EQ(send, bytes({5, 1, 0, 3, 11}) + "svc.invalid" + bytes({0x20, 0xfb}));

    SocksProxy local(SocksProxy::SOCKS5, "localhost", 443, "", "", "");
    local.start();
    local.feed("\x05\x00", 2, send);
    EXPECT_EQ(send, bytes({5, 1, 0, 1, 127, 0, 0, 1, 1, 187}));

    // 256 + 8 = 264 characters, too many for the one length byte. start still succeeds; the error
    // comes with the greeting reply, when the connect request is due.
    const std::string longName = std::string(256, 'a') + ".invalid";
    SocksProxy tooLong(SocksProxy::SOCKS5, longName, 443, "", "", "");
    tooLong.start();
    EXPECT_EQ(failureOf(tooLong, bytes({5, 0})),
              "Socks5 proxy host name longer than 255 bytes: " + longName);

    // The length of the user name matters only once the peer picks method 2, so start passes here
    // as well.
    SocksProxy longUser(SocksProxy::SOCKS5, "10.0.0.1", 443, "", std::string(256, 'u'), "pw");
    longUser.start();
    EXPECT_EQ(failureOf(longUser, bytes({5, 2})),
              "Socks5 proxy user or password longer than 255 bytes");
}

class SocksProxyPeer : public ::testing::Test {
protected:
    ProxyRun run(const std::string& scenario, SocksProxy::Version version,
                 const std::string& host = "10.0.0.5", const std::string& recordDir = std::string()) {
        return testing_support::runScripted(scenario, recordDir.empty() ? dir : recordDir, "ann", "pw", [&](int) {
            return SocksProxy(version, host, 443, "Anonymous", "ann", "pw");
        });
    }
    // Must stay declared before dir, which is initialised from its path.
    const testing_support::TempDir folder;
    const std::string dir = folder.path;
};

TEST_F(SocksProxyPeer, NegotiationsOverLoopback) {
    struct PeerCase {
        const char* scenario;
        SocksProxy::Version version;
        const char* error;
    } const cases[] = {
        {"socks4", SocksProxy::SOCKS4, nullptr},
        {"socks4-refuse", SocksProxy::SOCKS4, "Socks4 proxy connection failed, error code=["},
        {"socks5-none", SocksProxy::SOCKS5, nullptr},
        {"socks5", SocksProxy::SOCKS5, nullptr},
        {"socks5-reject", SocksProxy::SOCKS5, "Socks5 proxy authenticate unsupported type: \xff"},
        {"socks5-fail", SocksProxy::SOCKS5, "Socks5 proxy connection failure code=5"},
    };
    // Each run has a peer and a record file of its own, so all of them go at
    // once; the run with a host name records beside the table's "socks5".
    const testing_support::TempDir namedFolder;
    // A future from std::async waits in its destructor. Declared after cases and namedFolder, the
    // futures go first, so no task can outlive what it refers to.
    std::vector<std::future<ProxyRun>> runs;
    // Here c refers to an element of cases, not to a loop copy, so the captured reference stays
    // valid after the loop moves on.
    for (const auto& c : cases)
        runs.push_back(std::async(std::launch::async, [this, &c] { return run(c.scenario, c.version); }));
    std::future<ProxyRun> named = std::async(std::launch::async, [this, &namedFolder] {
        return run("socks5", SocksProxy::SOCKS5, "svc.invalid", namedFolder.path);
    });
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = cases[i];
        const ProxyRun r = runs[i].get();
        if (c.error) {
            EXPECT_EQ(r.failure, c.error) << c.scenario;
        } else {
            EXPECT_EQ(r.failure, "") << c.scenario;
            // The IPv6 bound address of the SOCKS5 peer is consumed whole:
            // "ping" reaches the peer intact and "pong" comes back.
            EXPECT_TRUE(r.tunnelWorks) << c.scenario;
        }
    }
    const ProxyRun r = named.get();
    // Asserted before indexing. Element 1 is the user and password message, element 2 the connect
    // request with the unresolved name.
    ASSERT_EQ(r.received.size(), 4u);
    EXPECT_EQ(r.received[1], bytes({1, 3}) + "ann" + bytes({2}) + "pw");
    EXPECT_EQ(r.received[2], bytes({5, 1, 0, 3, 11}) + "svc.invalid" + bytes({1, 187}));
}

// Interoperability: microsocks on loopback with a user and password, in
// front of an echo target.
TEST_F(SocksProxyPeer, MicrosocksWithUserPassword) {
    const std::string microsocks = "/usr/bin/microsocks";
    if (!boost::filesystem::exists(microsocks)) GTEST_SKIP() << "microsocks not installed";
    const int port = testing_support::freePort();
    testing_support::Daemon daemon(
        {microsocks, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "ann", "-P", "pw"}, port);
    ASSERT_TRUE(daemon.ready);
    struct Case {
        const char* password;
        const char* error;
    } const cases[] = {{"pw", nullptr}, {"wrong", "Socks5 proxy authenticate user/pass failed: code="}};
    // Every case gets an echo target of its own, while the one microsocks daemon serves them both.
    for (const auto& c : cases) {
        testing_support::PeerProcess target(
            {testing_support::PeerProcess::script("scripted_proxy.py"), "echo", dir + "/echo"});
        ASSERT_GT(target.port, 0);
        testing_support::ProxyRun r;
        testing_support::drive(
            port, SocksProxy(SocksProxy::SOCKS5, "127.0.0.1", target.port, "", "ann", c.password), r);
        if (c.error) {
            // Only the beginning is compared, so the test does not depend on the code that
            // follows. An empty failure text does not match either.
            EXPECT_EQ(r.failure.compare(0, std::string(c.error).size(), c.error), 0) << r.failure;
        } else {
            EXPECT_TRUE(r.tunnelWorks) << r.failure;
        }
    }
}

}  // namespace
}  // namespace tov_shared
