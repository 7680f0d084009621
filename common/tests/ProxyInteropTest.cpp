// Interoperability with real Debian proxies started on loopback ports by
// peer/real_proxy.py: squid with Basic and with Digest authentication
// (CONNECT), danted with the SOCKS5 username method checked against the
// system's accounts, and SOCKS4. The negotiation machines are driven over a
// real connection to an echo target behind the proxy; the HTTPS client goes
// through the same proxies to a TLS service double.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HTTPSocketTestSupport.h"
#include "ProxyTestDriver.h"
#include "common/Exceptions.h"
#include "common/HTTPProxy.h"
#include "common/HTTPSocket.h"
#include "common/ProxySettings.h"
#include "common/SocksProxy.h"
#include "peer/RealProxy.h"

namespace tov_shared {
namespace {

using testing_support::PeerProcess;
using testing_support::ProxyRun;
using testing_support::RealProxy;
using namespace std::chrono_literals;

// The dante cases authenticate as this fixture account (scripts/make-fixtures.sh).
const char* const kAccount = "vtest_carol";
const char* const kAccountPassword = "Carol-Pass-4";

// The target behind the proxies: answers "ping" with "pong" on every tunnel.
std::unique_ptr<PeerProcess> echoTarget() {
    return std::make_unique<PeerProcess>(std::vector<std::string>{PeerProcess::script("echo_target.py")});
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// True when one line of text holds every part.
bool lineWithAll(const std::string& text, const std::vector<std::string>& parts) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// Waits (bounded) until the proxy's logs hold text at least n times.
bool waitForCount(const RealProxy& proxy, const std::string& text, std::size_t n) {
    for (int i = 0; i < 200; ++i) {
        if (count(proxy.log(), text) >= n) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class ProxyInterop : public ::testing::Test {
protected:
    void SetUp() override { HTTPProxy::clearCache(); }
    void TearDown() override { HTTPProxy::clearCache(); }
};

struct SquidCase {
    const char* kind;
    const char* scheme;         // of the header that worked, cached for the next connection
    std::size_t firstDenials;   // 407 answers before the first tunnel stands
};

class SquidInterop : public ProxyInterop, public ::testing::WithParamInterface<SquidCase> {};

// A tunnel with the right credentials; the next connection sends the cached
// header first, as it is, and squid takes it without a new challenge; wrong
// credentials end in a clear failure after a bounded number of challenges.
TEST_P(SquidInterop, TunnelCachedHeaderAndRefusal) {
    const SquidCase c = GetParam();
    auto target = echoTarget();
    ASSERT_GT(target->port, 0);
    RealProxy squid(c.kind, "ann", "s3cret:pw", {target->port});
    ASSERT_TRUE(squid.ready()) << squid.failure();
    const std::string tunnel = "TCP_TUNNEL/200";
    const std::string denied = "TCP_DENIED/407";
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(target->port) + " ann ";
    auto machine = [&](const std::string& password) {
        return HTTPProxy("127.0.0.1", squid.port, "127.0.0.1", target->port, "ann", password);
    };

    ProxyRun r;
    testing_support::drive(squid.port, machine("s3cret:pw"), r);
    EXPECT_EQ(r.failure, "");
    EXPECT_TRUE(r.tunnelWorks);
    ASSERT_TRUE(waitForCount(squid, tunnel, 1)) << squid.log();
    std::string log = squid.log();
    EXPECT_EQ(count(log, denied), c.firstDenials) << log;
    EXPECT_TRUE(lineWithAll(log, {tunnel, connect})) << log;

    HTTPProxy again = machine("s3cret:pw");
    EXPECT_NE(again.request().find(std::string("Proxy-Authorization: ") + c.scheme + " "), std::string::npos);
    r = ProxyRun();
    testing_support::drive(squid.port, std::move(again), r);
    EXPECT_TRUE(r.tunnelWorks) << r.failure;
    ASSERT_TRUE(waitForCount(squid, tunnel, 2)) << squid.log();
    EXPECT_EQ(count(squid.log(), denied), c.firstDenials) << "the cached header was challenged: " << squid.log();

    HTTPProxy::clearCache();
    r = ProxyRun();
    testing_support::drive(squid.port, machine("wrong"), r);
    EXPECT_FALSE(r.tunnelWorks);
    EXPECT_EQ(r.failure, "HTTP proxy authenticate failed with stored credentials");
    // squid refused each answer (naming the user) and opened no tunnel.
    ASSERT_TRUE(waitForCount(squid, denied, c.firstDenials + 1)) << squid.log();
    EXPECT_EQ(count(squid.log(), tunnel), 2u) << squid.log();
}

INSTANTIATE_TEST_SUITE_P(Schemes, SquidInterop,
                         ::testing::Values(SquidCase{"squid-basic", "Basic", 0},
                                           // The first request carries Basic
                                           // credentials, which a Digest-only
                                           // squid challenges once.
                                           SquidCase{"squid-digest", "Digest", 1}),
                         [](const ::testing::TestParamInfo<SquidCase>& info) {
                             return std::string(info.param.scheme);
                         });

bool haveAccount() { return ::getpwnam(kAccount) != nullptr && ::geteuid() == 0; }

// danted checks the SOCKS5 user and password against the system's accounts;
// its rule lets only the fixture account through. SOCKS4 has no password
// step and passes by address.
TEST_F(ProxyInterop, DanteUsernameMethodAndSocks4) {
    if (!haveAccount()) GTEST_SKIP() << "needs root and the fixture account " << kAccount << " (scripts/make-fixtures.sh)";
    RealProxy dante("dante", kAccount, "");
    ASSERT_TRUE(dante.ready()) << dante.failure();
    struct Case {
        const char* what;
        SocksProxy::Version version;
        const char* user;
        const char* password;
        const char* error;  // prefix of the failure, null for a tunnel
    } const cases[] = {
        {"account", SocksProxy::SOCKS5, kAccount, kAccountPassword, nullptr},
        {"wrong password", SocksProxy::SOCKS5, kAccount, "Carol-Pass-5",
         "Socks5 proxy authenticate user/pass failed: code="},
        {"no such account", SocksProxy::SOCKS5, "vtest_nobody_here", "x",
         "Socks5 proxy authenticate user/pass failed: code="},
        // Another account with its right password: not in the rule.
        {"other account", SocksProxy::SOCKS5, "vtest_alice", "Alice-Pass-1",
         "Socks5 proxy connection failure code=2"},
        {"socks4", SocksProxy::SOCKS4, "", "", nullptr},
    };
    auto target = echoTarget();
    ASSERT_GT(target->port, 0);
    for (const auto& c : cases) {
        ProxyRun r;
        testing_support::drive(
            dante.port, SocksProxy(c.version, "127.0.0.1", target->port, "Anonymous", c.user, c.password), r);
        if (c.error) {
            EXPECT_FALSE(r.tunnelWorks) << c.what;
            EXPECT_EQ(r.failure.compare(0, std::string(c.error).size(), c.error), 0)
                << c.what << ": " << r.failure;
        } else {
            EXPECT_TRUE(r.tunnelWorks) << c.what << ": " << r.failure;
        }
    }
    EXPECT_TRUE(dante.waitForLog(std::string("username%") + kAccount + "@", 5s)) << dante.log();
}

// The HTTPS client end to end: through each proxy, the TLS service double's
// first line names the TLS version it negotiated with the client.
class HTTPSocketThroughRealProxy : public ProxyInterop, protected testing_support::VersionServiceBehindProxy {
protected:
    void SetUp() override {
        ProxyInterop::SetUp();
        startService();
    }
    void TearDown() override {
        resetProxy();
        ProxyInterop::TearDown();
    }
};

TEST_F(HTTPSocketThroughRealProxy, SquidBasicAndDigest) {
    for (const char* kind : {"squid-basic", "squid-digest"}) {
        HTTPProxy::clearCache();
        RealProxy squid(kind, "ann", "s3cret", {service->port});
        ASSERT_TRUE(squid.ready()) << squid.failure();
        EXPECT_EQ(fetch(ProxySettings::HTTP, squid.port, "ann", "s3cret").compare(0, 3, "TLS"), 0) << kind;
        // Again, with the header cached from the first connection.
        EXPECT_EQ(fetch(ProxySettings::HTTP, squid.port, "ann", "s3cret").compare(0, 3, "TLS"), 0) << kind;
        HTTPProxy::clearCache();
        // connect() logs the negotiation's failure and reports its own text.
        EXPECT_EQ(fetch(ProxySettings::HTTP, squid.port, "ann", "bad"), "Error setting up SSL socket") << kind;
    }
}

TEST_F(HTTPSocketThroughRealProxy, DanteSocks5AndSocks4) {
    if (!haveAccount()) GTEST_SKIP() << "needs root and the fixture account " << kAccount << " (scripts/make-fixtures.sh)";
    RealProxy dante("dante", kAccount, "");
    ASSERT_TRUE(dante.ready()) << dante.failure();
    EXPECT_EQ(fetch(ProxySettings::SOCKS5, dante.port, kAccount, kAccountPassword).compare(0, 3, "TLS"), 0);
    EXPECT_EQ(fetch(ProxySettings::SOCKS5, dante.port, kAccount, "bad"), "Error setting up SSL socket");
    EXPECT_EQ(fetch(ProxySettings::SOCKS4, dante.port, "", "").compare(0, 3, "TLS"), 0);
}

// The Digest nonce count is shared by the whole process, and the cached
// header is sent again as it is: squid (nonce_max_count 50) must take fresh
// challenges once that count has passed the uses it allows one nonce, and
// the cached header, once squid calls its nonce stale, is replaced after
// the new challenge.
TEST_F(HTTPSocketThroughRealProxy, DigestPastTheProxysNonceUseLimit) {
    RealProxy squid("squid-digest", "ann", "s3cret", {service->port});
    ASSERT_TRUE(squid.ready()) << squid.failure();
    for (int i = 0; i < 55; ++i) {
        HTTPProxy::clearCache();  // a new challenge, so a new nonce, each time
        ASSERT_EQ(fetch(ProxySettings::HTTP, squid.port, "ann", "s3cret").compare(0, 3, "TLS"), 0)
            << "fresh challenge " << i;
    }
    const std::size_t denied = count(squid.log(), "TCP_DENIED/407");
    for (int i = 0; i < 55; ++i) {
        ASSERT_EQ(fetch(ProxySettings::HTTP, squid.port, "ann", "s3cret").compare(0, 3, "TLS"), 0)
            << "cached header " << i;
    }
    EXPECT_GT(count(squid.log(), "TCP_DENIED/407"), denied) << "no nonce went stale";
}

// The SSL proxy type: TLS to the proxy (squid's https_port, stunnel in front
// of tinyproxy), CONNECT inside that session, the service's TLS inside the
// tunnel.
TEST_F(HTTPSocketThroughRealProxy, SslProxyTypeCarriesTheServiceTLSInsideTheProxys) {
    const std::string cert = certs->path("leaf", ".pem");
    const std::string key = certs->path("leaf", ".key");
    for (const char* kind : {"squid-basic", "squid-digest", "stunnel-tinyproxy"}) {
        HTTPProxy::clearCache();
        RealProxy proxy(kind, "ann", "s3cret", {service->port}, cert, key);
        ASSERT_TRUE(proxy.ready()) << kind << ": " << proxy.failure();
        EXPECT_EQ(fetch(ProxySettings::SSL, proxy.port, "ann", "s3cret").compare(0, 3, "TLS"), 0) << kind;
        HTTPProxy::clearCache();
        EXPECT_EQ(fetch(ProxySettings::SSL, proxy.port, "ann", "bad"), "Error setting up SSL socket")
            << kind;
    }
}

TEST_F(HTTPSocketThroughRealProxy, SslProxyCertificateForAnotherHostIsRefusedBeforeConnect) {
    RealProxy squid("squid-basic", "ann", "s3cret", {service->port}, certs->path("wronghost", ".pem"),
                    certs->path("wronghost", ".key"));
    ASSERT_TRUE(squid.ready()) << squid.failure();
    EXPECT_EQ(fetch(ProxySettings::SSL, squid.port, "ann", "s3cret"), "not connected");
    EXPECT_EQ(squid.log().find("CONNECT"), std::string::npos) << squid.log();
}

TEST_F(HTTPSocketThroughRealProxy, SslProxyTargetIsVerifiedInsideTheTunnel) {
    PeerProcess untrusted({PeerProcess::script("tls_server.py"), "--cert",
                           certs->path("selfsigned", ".pem"), "--key", certs->path("selfsigned", ".key"),
                           "--mode", "version"});
    ASSERT_GT(untrusted.port, 0);
    RealProxy squid("squid-basic", "ann", "s3cret", {untrusted.port}, certs->path("leaf", ".pem"),
                    certs->path("leaf", ".key"));
    ASSERT_TRUE(squid.ready()) << squid.failure();
    ProxySettings proxy;
    proxy.setHost("127.0.0.1");
    proxy.setPort(squid.port);
    proxy.setType(ProxySettings::SSL);
    proxy.setUser("ann");
    proxy.setPassword("s3cret");
    HTTPSocket::setProxySettings(proxy);
    HTTPSocket socket(URL("https://127.0.0.1:" + std::to_string(untrusted.port) + "/"), nullptr);
    EXPECT_FALSE(socket.connect());
    EXPECT_TRUE(socket.isCertificateFailed());
    // The proxy did open the tunnel: the refusal came from inside it.
    EXPECT_TRUE(squid.waitForLog("CONNECT", 5s)) << squid.log();
}

}  // namespace
}  // namespace tov_shared
