#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <boost/algorithm/hex.hpp>
#include <boost/asio.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "HTTPSocketTestSupport.h"
#include "common/Base64.h"
#include "common/Exceptions.h"
#include "common/HTTPProxy.h"
#include "common/HTTPSocket.h"
#include "common/ProxySettings.h"
#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "ProxyTestDriver.h"

namespace tov_shared {
namespace {

using testing_support::PeerProcess;
using testing_support::ProxyRun;

struct Answer {
    const char* what;
    std::string bytes;  // the proxy's whole answer
    const char* error;  // expected failure text, or null for a tunnel
};

// Feeds a canned answer in pieces of every size: the machine must not
// depend on how the bytes arrive.
TEST(HTTPProxyMachine, StatusAndFailureTexts) {
    const Answer answers[] = {
        {"tunnel", "HTTP/1.0 200 Connection established\r\n\r\n", nullptr},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
         "HTTP proxy response returned with status code: 403"},
        {"unsupported", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n",
         "HTTP proxy authenticate unsupported type: NTLM"},
        {"no challenge", "HTTP/1.1 407 Auth\r\nContent-Length: 0\r\n\r\n",
         "HTTP proxy authenticate unsupported type: "},
        {"empty challenge", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: \r\nContent-Length: 0\r\n\r\n",
         "HTTP proxy authenticate request without appropriate header"},
    };
    for (const auto& a : answers) {
        for (std::size_t piece : {std::size_t(1), std::size_t(7), a.bytes.size()}) {
            HTTPProxy::clearCache();
            HTTPProxy proxy("proxy.test", 3128, "svc.test", 443, "u", "p");
            proxy.request();
            std::string send;
            bool open = false;
            std::string failure;
            try {
                for (std::size_t i = 0; i < a.bytes.size() && !open; i += piece)
                    open = proxy.feed(a.bytes.data() + i, std::min(piece, a.bytes.size() - i), send);
            } catch (const io_exception& e) {
                failure = e.what();
            }
            if (a.error) {
                EXPECT_EQ(failure, a.error) << a.what;
            } else {
                EXPECT_TRUE(open) << a.what << ": " << failure;
            }
        }
    }
}

TEST(HTTPProxyMachine, FirstRequestCarriesBasicOnlyWithConfiguredUser) {
    HTTPProxy::clearCache();
    HTTPProxy withUser("proxy.test", 3128, "svc.test", 443, "Aladdin", "open sesame");
    EXPECT_EQ(withUser.request(),
              "CONNECT svc.test:443 HTTP/1.0\r\nConnection: Keep-Alive\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
    HTTPProxy anonymous("proxy.test", 3128, "svc.test", 8443, "", "");
    EXPECT_EQ(anonymous.request(),
              "CONNECT svc.test:8443 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    std::string send;
    const std::string basic =
        "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
    try {
        anonymous.feed(basic.data(), basic.size(), send);
        FAIL() << "no credentials must not be answered";
    } catch (const io_exception& e) {
        EXPECT_STREQ(e.what(), "HTTP proxy authenticate credentials not set");
    }
}

TEST(HTTPProxyMachine, AuthParametersKeepQuotedCommasAndEquals) {
    const auto p = HTTPProxy::parseAuthParameters(
        "realm=\"a, b\", nonce=\"x=y==\", qop=\"auth,auth-int\", stale=false, opaque='o'");
    EXPECT_EQ(p.at("realm"), "a, b");
    EXPECT_EQ(p.at("nonce"), "x=y==");
    EXPECT_EQ(p.at("qop"), "auth,auth-int");
    EXPECT_EQ(p.at("stale"), "false");
}

TEST(HTTPProxyMachine, RefusedCredentialsEndAfterBoundedChallenges) {
    HTTPProxy::clearCache();
    HTTPProxy proxy("proxy.test", 3128, "svc.test", 443, "u", "p");
    proxy.request();
    const std::string refusal =
        "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 2\r\n\r\nno";
    std::string send;
    int requests = 0;
    try {
        for (int i = 0; i < 20; ++i) {
            proxy.feed(refusal.data(), refusal.size(), send);
            ASSERT_FALSE(send.empty());
            EXPECT_NE(send.find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
            ++requests;
        }
        FAIL() << "refusals never ended the exchange";
    } catch (const io_exception& e) {
        EXPECT_STREQ(e.what(), "HTTP proxy authenticate failed with stored credentials");
    }
    EXPECT_EQ(requests, HTTPProxy::MAX_CHALLENGES);
}

// The nonce is what the next request's digest answers: it never reaches the
// log, at any level; the other challenge values do.
TEST(HTTPProxyMachine, ChallengeNonceIsNotLogged) {
    testing_support::runForked([] {
        const testing_support::TempDir logs;
        ZLog::setCustomLogPath(logs.path);
        ZLog::init("proxy", true, false, LOG_TRACE, 5, 1 << 20);
        HTTPProxy::clearCache();
        HTTPProxy proxy("proxy.test", 3128, "svc.test", 443, "u", "p");
        proxy.request();
        const std::string challenge =
            "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"the realm\", "
            "nonce=\"n0nce-SECRET-4f2a\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n";
        std::string send;
        proxy.feed(challenge.data(), challenge.size(), send);
        EXPECT_NE(send.find("nonce=\"n0nce-SECRET-4f2a\""), std::string::npos) << send;
        ZLog::flush();
        const std::string text = testing_support::readAll(logs / "proxy.0.log");
        EXPECT_NE(text.find("Authentication Token: realm = the realm"), std::string::npos) << text;
        EXPECT_NE(text.find("Generating new proxy request with authentication method: Digest"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("n0nce-SECRET-4f2a"), std::string::npos) << text;
        ZLog::shutdown();
    });
}

// Generated proxy credentials and challenge nonces, answered in Basic and
// Digest (with and without qop) and printed as settings: the log never holds
// the password, the Basic pair, the nonce or the whole header line, while the
// request carries them and the log keeps the user, host, realm and scheme.
TEST(HTTPProxyMachine, GeneratedSecretsNeverReachTheLog) {
    testing_support::runForked([] {
        const testing_support::TempDir logs;
        ZLog::setCustomLogPath(logs.path);
        ZLog::init("proxy", true, false, LOG_TRACE, 5, 1 << 26);
        std::mt19937 random(5316);
        auto text = [&](const std::string& alphabet, int least) {
            std::string t;
            const int length = least + static_cast<int>(random() % 24);
            while (static_cast<int>(t.size()) < length) t += alphabet[random() % alphabet.size()];
            return t;
        };
        const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        const std::string wide = letters + "!#$%&'()*+,-./:;<=>?@[]^_`{|}~ \\\"";
        struct Secrets {
            std::vector<std::string> hidden;
            std::vector<std::string> kept;
        };
        std::vector<Secrets> rounds;
        for (int round = 0; round < 150; ++round) {
            const std::string user = "U" + text(letters, 4);
            const std::string password = "P" + text(wide, 10);
            const std::string nonce = "N" + text(letters, 16);
            const std::string realm = "R" + text(letters, 6);
            const int scheme = round % 3;  // Basic, Digest with qop, Digest without
            Secrets secrets;
            HTTPProxy::clearCache();
            HTTPProxy proxy("proxy.test", 3128, "svc.test", 443, user, password);
            std::string first = proxy.request();
            std::string challenge = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: ";
            challenge += scheme == 0 ? "Basic realm=\"" + realm + "\""
                                     : "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"" +
                                           (scheme == 1 ? ", qop=\"auth\"" : "");
            challenge += "\r\nContent-Length: 0\r\n\r\n";
            std::string send;
            proxy.feed(challenge.data(), challenge.size(), send);
            const std::size_t auth = send.find("Proxy-Authorization: ");
            ASSERT_NE(auth, std::string::npos) << send;
            const std::string header = send.substr(auth, send.find("\r\n", auth) - auth);
            if (scheme == 0) {
                std::string pair;
                base64Encode((user + ":" + password).data(), user.size() + 1 + password.size(), pair, true);
                EXPECT_NE(header.find(pair), std::string::npos) << header;
                secrets.hidden.push_back(pair);
            } else {
                EXPECT_NE(header.find("nonce=\"" + nonce + "\""), std::string::npos) << header;
                // The digest answer itself is logged at TRACE ("Response MD5: ").
                secrets.hidden.push_back(nonce);
                secrets.kept.push_back("realm = " + realm);
            }
            secrets.hidden.push_back(password);
            secrets.hidden.push_back(header);
            secrets.kept.push_back(scheme == 0 ? "authentication method: Basic" : "authentication method: Digest");

            ProxySettings settings;
            settings.setHost("proxy-" + std::to_string(round) + ".lan");
            settings.setPort(3128);
            settings.setType(ProxySettings::HTTP);
            settings.setUser(user);
            settings.setPassword(password);
            ZLOG_INFO << settings;
            secrets.kept.push_back("host=proxy-" + std::to_string(round) + ".lan, port=3128, user=" + user +
                                   ", password=xxxxxx");
            rounds.push_back(secrets);
        }
        ZLog::flush();
        const std::string log = testing_support::readAll(logs / "proxy.0.log");
        for (const Secrets& secrets : rounds) {
            for (const std::string& secret : secrets.hidden)
                EXPECT_EQ(log.find(secret), std::string::npos) << secret;
            for (const std::string& kept : secrets.kept) EXPECT_NE(log.find(kept), std::string::npos) << kept;
        }
        ZLog::shutdown();
    });
}

class HTTPProxyPeer : public ::testing::Test {
protected:
    void SetUp() override {
        HTTPProxy::clearCache();
    }
    ProxyRun run(const std::string& scenario, const std::string& user, const std::string& password,
                 const std::string& host = "svc.test") {
        return testing_support::runScripted(
            scenario, dir, user, password, [&](int port) {
                return HTTPProxy("127.0.0.1", port, host, 443, user, password);
            });
    }
    const testing_support::TempDir folder;
    const std::string dir = folder.path;
};

TEST_F(HTTPProxyPeer, DigestWithQopAnsweredAsPeerRecomputesIt) {
    const ProxyRun r = run("digest", "ann", "s3cret:pw");
    EXPECT_EQ(r.failure, "");
    EXPECT_TRUE(r.tunnelWorks);
    ASSERT_EQ(r.received.size(), 3u);
    const std::string second = r.received[1];
    EXPECT_NE(second.find("Proxy-Authorization: Digest username=\"ann\", realm=\"proxy realm, "
                          "with comma\", nonce=\"abc,def==\", uri=\"svc.test:443\", qop=auth, nc="),
              std::string::npos)
        << second;
    EXPECT_EQ(second.find("Host:"), std::string::npos);
}

TEST_F(HTTPProxyPeer, DigestWithoutQopAndCachedHeaderForNextConnection) {
    ProxyRun r = run("digest-noqop", "bob", "pw");
    ASSERT_TRUE(r.tunnelWorks) << r.failure;
    const std::string sent = r.received[1];
    const std::string digest = sent.substr(sent.find("Proxy-Authorization"));
    // The next connection to that proxy with the same credentials sends the
    // working header first; other credentials or another proxy do not get it.
    HTTPProxy again("127.0.0.1", r.port, "svc.test", 443, "bob", "pw");
    EXPECT_EQ(again.request().substr(again.request().find("Proxy-Authorization")), digest);
    HTTPProxy other("127.0.0.1", r.port, "svc.test", 443, "eve", "pw");
    EXPECT_EQ(other.request().find("Digest"), std::string::npos);
    HTTPProxy elsewhere("127.0.0.2", r.port, "svc.test", 443, "bob", "pw");
    EXPECT_EQ(elsewhere.request().find("Digest"), std::string::npos);
    // A 407 to the cached header clears it.
    const std::string refusal = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n";
    std::string send;
    again.feed(refusal.data(), refusal.size(), send);
    EXPECT_NE(send.find("Proxy-Authorization: Basic Ym9iOnB3"), std::string::npos) << send;
}

TEST_F(HTTPProxyPeer, BasicChallengeAndRefusals) {
    ProxyRun r = run("basic", "u", "p");
    EXPECT_TRUE(r.tunnelWorks) << r.failure;
    r = run("refuse", "u", "p");
    EXPECT_EQ(r.failure, "HTTP proxy authenticate failed with stored credentials");
    r = run("status502", "u", "p");
    EXPECT_EQ(r.failure, "HTTP proxy response returned with status code: 502");
}

// Interoperability: tinyproxy on loopback with Basic authentication, in
// front of an echo target.
TEST_F(HTTPProxyPeer, TinyproxyWithBasic) {
    const std::string tinyproxy = "/usr/bin/tinyproxy";
    if (!boost::filesystem::exists(tinyproxy)) GTEST_SKIP() << "tinyproxy not installed";
    const int port = testing_support::freePort();
    const std::string conf = dir + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                        << "BasicAuth ann s3cret\nUser nobody\nGroup nogroup\n"
                        << "LogFile \"/dev/null\"\nLogLevel Critical\n";
    testing_support::Daemon daemon({tinyproxy, "-d", "-c", conf}, port);
    ASSERT_TRUE(daemon.ready);
    struct Case {
        const char* password;
        bool works;
    } const cases[] = {{"s3cret", true}, {"wrong", false}};
    for (const auto& c : cases) {
        HTTPProxy::clearCache();
        PeerProcess target({PeerProcess::script("scripted_proxy.py"), "echo", dir + "/echo"});
        ASSERT_GT(target.port, 0);
        testing_support::ProxyRun r;
        testing_support::drive(port, HTTPProxy("127.0.0.1", port, "127.0.0.1", target.port, "ann", c.password), r);
        EXPECT_EQ(r.tunnelWorks, c.works) << c.password << ": " << r.failure;
        if (!c.works) {
            EXPECT_FALSE(r.failure.empty());
        }
    }
}

// The HTTPS client through real proxies on loopback reaches a TLS service
// double, whose first line names the TLS version it negotiated.
class HTTPSocketThroughProxy : public HTTPProxyPeer, protected testing_support::VersionServiceBehindProxy {
protected:
    void SetUp() override {
        HTTPProxyPeer::SetUp();
        startService();
    }
    void TearDown() override {
        resetProxy();
        HTTPProxyPeer::TearDown();
    }
};

TEST_F(HTTPSocketThroughProxy, TinyproxyAndMicrosocks) {
    const int httpPort = testing_support::freePort();
    const std::string conf = dir + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << httpPort << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                        << "BasicAuth ann s3cret\nUser nobody\nGroup nogroup\n"
                        << "LogFile \"/dev/null\"\nLogLevel Critical\n";
    testing_support::Daemon tinyproxy({"/usr/bin/tinyproxy", "-d", "-c", conf}, httpPort);
    const int socksPort = testing_support::freePort();
    testing_support::Daemon microsocks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                        std::to_string(socksPort), "-u", "ann", "-P", "pw"},
                                       socksPort);
    ASSERT_TRUE(tinyproxy.ready && microsocks.ready);
    EXPECT_EQ(fetch(ProxySettings::HTTP, httpPort, "ann", "s3cret").compare(0, 3, "TLS"), 0);
    EXPECT_EQ(fetch(ProxySettings::SOCKS5, socksPort, "ann", "pw").compare(0, 3, "TLS"), 0);
    EXPECT_NE(fetch(ProxySettings::SOCKS5, socksPort, "ann", "bad").compare(0, 3, "TLS"), 0);
}

}  // namespace
}  // namespace tov_shared
