// The request handler against a real document root and real local accounts
// (PAM, scripts/make-fixtures.sh): routing, static documents, the protected
// paths, the commands' hook, the plain listener's redirect and the
// credential cache with its lock-out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/FileTools.h"
#include "common/InstalledInstance.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/TestSupport.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"
#include "server/CredentialCache.h"
#include "server/IConfigCommand.h"
#include "server/ProcessCommand.h"
#include "server/RequestHandler.h"
#include "server/tests/AdminRequests.h"

using namespace http::server;
using admin_test::ADMIN;
using admin_test::ALICE;
using admin_test::basic;
using tov_shared::testing_support::countOf;
using tov_shared::testing_support::TempDir;
using tov_shared::testing_support::writeText;

namespace {

class RequestHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(root.file("secure").c_str(), 0755);
        ::mkdir(root.file("secure/cert").c_str(), 0755);
        writeText(root.file("index.html"), "<p>root</p>");
        writeText(root.file("insecure.html"), "insecure");
        writeText(root.file("style.css"), "p{}");
        writeText(root.file("secure/index.html"), "<p>secure</p>");
        writeText(root.file("secure/cert/eckey.pem"), "KEY");
        request_command::setProcessCommand(&process_command::processCommand);
        handler.set_own_host_names([] { return std::vector<std::string>{"agent.example", "agent.example.local"}; });
    }

    reply get(const std::string& uri, const std::string& authorization = "", const std::string& peer = "127.0.0.1",
              bool tls = false, const std::vector<header>& extra = {{"Host", "agent.example:8080"}}) {
        request req;
        req.method = "GET";
        req.uri = uri;
        req.peer_address = peer;
        req.peer_loopback = peer.rfind("127.", 0) == 0;
        req.local_address = "192.0.2.1";
        req.local_port = 8080;
        req.tls = tls;
        req.headers = extra;
        if (!authorization.empty()) req.headers.push_back({"authorization", authorization});
        reply rep;
        handler.handle_request(req, rep);
        delays += static_cast<int>(req.refused_logins);
        return rep;
    }

    static std::string headerOf(const reply& rep, const std::string& name) {
        for (const header& h : rep.headers)
            if (h.name == name) return h.value;
        return "<none>";
    }

    TempDir root;
    // Failures of one test never lock out another's.
    CredentialCache cache;
    tov_shared::InstalledInstance<CredentialCache>::Scope installed{cache};
    request_handler handler{root.path};
    int delays = 0;  // failed-login pauses the listener would take
};

struct RouteCase {
    const char* name;
    const char* uri;
    bool admin;
    int status;
    const char* content;  // null: not compared
};

class RouteTest : public RequestHandlerTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, StatusAndContent) {
    const RouteCase& c = GetParam();
    const reply rep = get(c.uri, c.admin ? basic(ADMIN) : "");
    EXPECT_EQ(c.status, rep.status) << c.uri;
    if (c.content) {
        EXPECT_EQ(c.content, rep.content) << c.uri;
    }
}

const RouteCase ROUTES[] = {
    {"Root", "/", false, 200, "<p>root</p>"},
    {"NonCommandQuery", "/?lang=en", false, 200, "<p>root</p>"},
    {"CommandWordIsCaseSensitive", "/?CMD=status", false, 200, "<p>root</p>"},
    {"DotsInQuery", "/index.html?v=1..2", false, 400, nullptr},
    {"EncodedDots", "/%2e%2e/x", false, 400, nullptr},
    {"BrokenEscape", "/index.html%4", false, 400, nullptr},
    {"Relative", "index.html", false, 400, nullptr},
    {"Missing", "/missing.html", false, 404, nullptr},
    {"SecureAsksFirst", "/secure/", false, 401, nullptr},
    {"SecureWithAdmin", "/secure/", true, 200, "<p>secure</p>"},
    {"SecureFolderWithoutSlash", "/secure", true, 200, "<p>secure</p>"},
    {"AnyPathWithSecure", "/insecure.html", false, 401, nullptr},
    {"CertificateFolderNeverServed", "/secure/cert/eckey.pem", true, 404, nullptr},
    {"CertificateFolderDoubledSlash", "/secure//cert/./eckey.pem", true, 404, nullptr},
    {"CertificateFolderItself", "/secure/cert/", true, 404, nullptr},
    {"UnknownCommand", "/?cmd=stat", false, 501, "Unknown command: stat"},
    {"NoCmdParameter", "/?xcmd=1", false, 501, "No command given"},
    {"StatusAnyCase", "/?cmd=STATUS", false, 200, nullptr},
    {"RestartUnknownToken", "/?cmd=restart&token=x", false, 200, "{ \"result\":false, \"msg\":\"Invalid or missing token\" }"},
    {"DoublyEncodedQuestionMark", "/%253Fcmd=stat", false, 501, "No command given"},
    {"SecureCommandAsksFirst", "/secure/?cmd=status", false, 401, nullptr},
    {"SecureCommandWithAdmin", "/secure/?cmd=status", true, 200, nullptr},
    {"UpdateNeedsAdmin", "/?cmd=update", false, 401, "User validation failed"},
};

INSTANTIATE_TEST_SUITE_P(Routing, RouteTest, ::testing::ValuesIn(ROUTES),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

TEST_F(RequestHandlerTest, DocumentHeadersAndChallenge) {
    const reply css = get("/style.css");
    ASSERT_EQ(3u, css.headers.size());
    EXPECT_EQ("3", headerOf(css, "Content-Length"));
    EXPECT_EQ("text/css", headerOf(css, "Content-Type"));
    EXPECT_EQ("close", headerOf(css, "Connection"));
    // A folder served through its index keeps the folder's (empty) type.
    EXPECT_EQ("", headerOf(get("/secure", basic(ADMIN)), "Content-Type"));

    const reply challenge = get("/secure/");
    ASSERT_EQ(1u, challenge.headers.size());
    EXPECT_EQ("WWW-Authenticate", challenge.headers[0].name);
    EXPECT_EQ("Basic realm=vessolin", challenge.headers[0].value);
    EXPECT_EQ(reply::stock_reply(401).content, challenge.content);

    // A command's answer is its JSON body with the three headers, also a 401.
    const reply refused = get("/?cmd=update");
    EXPECT_EQ("application/json", headerOf(refused, "Content-Type"));
    EXPECT_EQ("<none>", headerOf(refused, "WWW-Authenticate"));
}

TEST_F(RequestHandlerTest, CredentialsThroughPam) {
    struct Case {
        std::string authorization;
        bool accepted;
    } cases[] = {
        {basic(ADMIN), true},
        {"basic  " + basic(ADMIN).substr(6), true},          // any case, two spaces
        {basic(ALICE), false},                                // not an administrator
        {basic("vtest_admin:wrong"), false},
        {basic("vtest_admin:"), false},                       // empty password
        {basic(":Admin-Pass-3"), false},                      // empty name
        {basic("vtest_admin::Admin-Pass-3"), false},          // the colon is the password's
        {"Digest " + basic(ADMIN).substr(6), false},
        {basic(ADMIN) + " extra", false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        // One peer per case: failures do not add up to a lock-out here.
        const std::string peer = "10.9.0." + std::to_string(i + 1);
        EXPECT_EQ(cases[i].accepted ? 200 : 401, get("/secure/", cases[i].authorization, peer).status)
            << cases[i].authorization;
    }
}

TEST_F(RequestHandlerTest, PlainRequestsFromOtherMachinesMoveToTls) {
    handler.set_redirect_port(8443);
    const std::string peer = "192.0.2.7";
    struct Case {
        std::string uri;
        std::string authorization;
        int status;
    } cases[] = {
        {"/", "", 200},
        {"/?cmd=status", "", 200},
        {"/secure/", "", 307},
        {"/?cmd=add&code=1", "", 307},
        {"/?cmd=Update-Share", "", 307},
        {"/?cmd=stat&device-password=x", "", 307},
        {"/", basic(ADMIN), 307},
    };
    for (const Case& c : cases) {
        const reply rep = get(c.uri, c.authorization, peer);
        EXPECT_EQ(c.status, rep.status) << c.uri;
        if (c.status == 307) {
            EXPECT_EQ("https://agent.example:8443" + c.uri, headerOf(rep, "Location"));
            EXPECT_EQ(0u, rep.to_string().find("HTTP/1.0 307 Temporary Redirect\r\n"));
        }
    }
    // Loopback peers and the TLS listener are served as they are.
    EXPECT_EQ(401, get("/secure/", "", "127.0.0.1").status);
    EXPECT_EQ(401, get("/secure/", "", peer, true).status);
}

TEST_F(RequestHandlerTest, UpdateRunsTheCallbackForAnAdministratorOnly) {
    tov_shared::testing_support::runForked([&] {
        EXPECT_EQ(0u, IConfigCommand::runCreateDeviceShare("u", "p", "", "", 0, "New"));
        int updates = 0;
        IConfigCommand::setUpdateRequest([&updates](bool forced, bool delay) {
            EXPECT_FALSE(forced);
            EXPECT_FALSE(delay);
            ++updates;
        });
        EXPECT_EQ(401, get("/?cmd=update", basic(ALICE), "10.9.1.1").status);
        EXPECT_EQ(0, updates);
        const reply done = get("/?cmd=Update", basic(ADMIN), "10.9.1.2");
        EXPECT_EQ(200, done.status);
        EXPECT_EQ("", done.content);
        EXPECT_EQ(1, updates);
    });
}

TEST(CredentialCacheTest, LockOutGrowsAndEndsWithItsWindow) {
    CredentialCache::Limits limits;
    limits.lifetime = std::chrono::seconds(1);
    limits.failuresBeforeLockout = 2;
    limits.firstLockout = std::chrono::seconds(1);
    limits.longestLockout = std::chrono::seconds(60);
    CredentialCache cache(limits);
    cache.recordFailure("192.0.2.1", "n");
    EXPECT_FALSE(cache.isLockedOut("192.0.2.1", "n"));
    cache.recordFailure("192.0.2.1", "n");
    EXPECT_TRUE(cache.isLockedOut("192.0.2.1", "n"));
    EXPECT_FALSE(cache.isLockedOut("192.0.2.2", "n"));
    EXPECT_FALSE(cache.isLockedOut("192.0.2.1", "m"));
    EXPECT_TRUE(tov_shared::testing_support::waitUntil([&] { return !cache.isLockedOut("192.0.2.1", "n"); },
                                                       std::chrono::seconds(5)));
    cache.recordSuccess("192.0.2.1", "n");
    EXPECT_FALSE(cache.isLockedOut("192.0.2.1", "n"));

    cache.accept("user:pw");
    EXPECT_TRUE(cache.isAccepted("user:pw"));
    EXPECT_FALSE(cache.isAccepted("user:pw2"));
    EXPECT_TRUE(tov_shared::testing_support::waitUntil([&] { return !cache.isAccepted("user:pw"); },
                                                       std::chrono::seconds(5)));
}

TEST(CredentialCacheTest, AddressesCountAsTheirPeer) {
    const struct {
        const char* address;
        const char* peer;
    } cases[] = {
        {"127.0.0.1", "loopback"},      {"127.0.0.11", "loopback"},  {"127.255.1.2", "loopback"},
        {"::1", "loopback"},            {"::ffff:127.0.0.5", "loopback"},
        {"192.0.2.9", "192.0.2.9"},     {"::ffff:192.0.2.9", "192.0.2.9"}, {"::FFFF:C000:0209", "192.0.2.9"},
        {"fe80::1", "fe80::1"},         {"FE80:0::1", "fe80::1"},     {"not-an-address", "not-an-address"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.peer, CredentialCache::peerKey(c.address)) << c.address;
}

// A flood of throw-away names, from the locked-out peer itself or from many
// others, never clears a lock-out; the flooding peer's guesses stay counted.
TEST(CredentialCacheTest, FloodsOfNamesKeepLockOuts) {
    CredentialCache::Clock::time_point now = CredentialCache::Clock::now();
    CredentialCache cache(CredentialCache::Limits(), [&now] { return now; });
    // Every guess a little later than the one before: the oldest records
    // are the administrator's.
    const auto failFiveTimes = [&](const std::string& peer, const std::string& name) {
        for (int i = 0; i < 5; ++i) {
            now += std::chrono::microseconds(100);
            cache.recordFailure(peer, name);
        }
    };
    failFiveTimes("192.0.2.1", "vtest_admin");
    failFiveTimes("192.0.2.2", "vtest_admin");
    ASSERT_TRUE(cache.isLockedOut("192.0.2.1", "vtest_admin"));

    for (int n = 0; n < 4096; ++n) failFiveTimes("192.0.2.1", "throw-away-" + std::to_string(n));
    EXPECT_TRUE(cache.isLockedOut("192.0.2.1", "vtest_admin"));
    EXPECT_TRUE(cache.isLockedOut("192.0.2.2", "vtest_admin"));
    // Past its share the peer's new names count together: one more guess
    // under a fresh name is already locked out.
    EXPECT_TRUE(cache.isLockedOut("192.0.2.1", "fresh-name"));
    EXPECT_FALSE(cache.isLockedOut("192.0.2.3", "fresh-name"));

    // Many peers filling the table evict no locked record of another.
    for (int peer = 0; peer < 80; ++peer)
        for (int n = 0; n < 64; ++n)
            failFiveTimes("198.51.100." + std::to_string(peer), "throw-away-" + std::to_string(n));
    EXPECT_TRUE(cache.isLockedOut("192.0.2.1", "vtest_admin"));
    EXPECT_TRUE(cache.isLockedOut("192.0.2.2", "vtest_admin"));

    // The windows still end.
    now += std::chrono::seconds(31);
    EXPECT_FALSE(cache.isLockedOut("192.0.2.2", "vtest_admin"));
    now += std::chrono::seconds(900);
    EXPECT_FALSE(cache.isLockedOut("192.0.2.1", "vtest_admin"));
    EXPECT_FALSE(cache.isLockedOut("192.0.2.1", "fresh-name"));
}

// 64 peers fill the table with locked records (as 64 names each of empty
// passwords do) and fresh peers keep failing once each; a 65th peer's
// guesses still count and lock it out, while a peer that never failed is
// free and the windows end.
TEST(CredentialCacheTest, AFullTableStillCountsEveryGuess) {
    CredentialCache::Clock::time_point now = CredentialCache::Clock::now();
    CredentialCache cache(CredentialCache::Limits(), [&now] { return now; });
    const auto fail = [&](const std::string& peer, const std::string& name) {
        now += std::chrono::microseconds(100);
        cache.recordFailure(peer, name);
    };
    for (int peer = 0; peer < 64; ++peer)
        for (int n = 0; n < 64; ++n)
            for (int i = 0; i < 5; ++i) fail("198.51.100." + std::to_string(peer), "name-" + std::to_string(n));
    int fresh = 0;
    // One failure of a peer new to the table.
    const auto floodOnce = [&] {
        fail("198.51.101." + std::to_string(fresh), "x");
        ++fresh;
    };
    const std::string guesser = "203.0.113.7";
    for (int guess = 1; guess <= 5; ++guess) {
        EXPECT_FALSE(cache.isLockedOut(guesser, "vtest_admin")) << "guess " << guess;
        fail(guesser, "vtest_admin");
        floodOnce();
    }
    for (int guess = 0; guess < 20; ++guess) {
        EXPECT_TRUE(cache.isLockedOut(guesser, "vtest_admin")) << "guess " << guess;
        EXPECT_TRUE(cache.isLockedOut(guesser, "another-name")) << "guess " << guess;
        floodOnce();
    }
    EXPECT_FALSE(cache.isLockedOut("203.0.113.8", "vtest_admin"));
    EXPECT_FALSE(cache.isLockedOut("127.0.0.1", "vtest_admin"));

    now += std::chrono::seconds(31);
    EXPECT_FALSE(cache.isLockedOut(guesser, "vtest_admin"));
    now += std::chrono::seconds(900);
    for (int peer = 0; peer < 64; ++peer)
        EXPECT_FALSE(cache.isLockedOut("198.51.100." + std::to_string(peer), "name-0")) << peer;
}

// Past every bound the failures still count: when the address records are
// full, a peer counts under its network (/24, /64) with its neighbours.
TEST(CredentialCacheTest, PastTheAddressRecordsNeighboursShareTheirNetwork) {
    CredentialCache::Clock::time_point now = CredentialCache::Clock::now();
    CredentialCache cache(CredentialCache::Limits(), [&now] { return now; });
    const auto fail = [&](const std::string& peer, const std::string& name) {
        now += std::chrono::microseconds(10);
        cache.recordFailure(peer, name);
    };
    for (int peer = 0; peer < 64; ++peer)
        for (int n = 0; n < 64; ++n) fail("198.51.100." + std::to_string(peer), "name-" + std::to_string(n));
    // 4096 address records, from 10.0.0.0/8.
    for (int peer = 0; peer < 4096; ++peer)
        fail("10.0." + std::to_string(peer / 256) + "." + std::to_string(peer % 256), "x");
    const struct {
        const char* guesser;
        const char* neighbour;
        const char* stranger;
    } cases[] = {{"192.0.2.7", "192.0.2.200", "192.0.3.7"},
                 {"2001:db8:0:1::7", "2001:db8:0:1:ffff::1", "2001:db8:0:2::7"}};
    for (const auto& c : cases) {
        for (int guess = 0; guess < 5; ++guess) fail(c.guesser, "guess-" + std::to_string(guess));
        EXPECT_TRUE(cache.isLockedOut(c.guesser, "vtest_admin")) << c.guesser;
        EXPECT_TRUE(cache.isLockedOut(c.neighbour, "vtest_admin")) << c.neighbour;
        EXPECT_FALSE(cache.isLockedOut(c.stranger, "vtest_admin")) << c.stranger;
    }
    // Loopback keeps a record of its own.
    for (int guess = 0; guess < 4; ++guess) fail("127.0.0.1", "vtest_admin");
    EXPECT_FALSE(cache.isLockedOut("127.0.0.1", "vtest_admin"));
    fail("127.0.0.1", "vtest_admin");
    EXPECT_TRUE(cache.isLockedOut("127.0.0.1", "vtest_admin"));
}

// A guessing run writes its first failure and its first lock-out refusal in
// full, then counts them per peer; the counts are written when the period
// ends or the handler goes.
TEST(RequestHandlerLogTest, AGuessingRunIsLoggedByCount) {
    CredentialCache cache;
    tov_shared::InstalledInstance<CredentialCache>::Scope installed(cache);
    TempDir root;
    ::mkdir(root.file("secure").c_str(), 0755);
    writeText(root.file("secure/index.html"), "<p>secure</p>");
    auto& log = tov_shared::testing_support::LogCapture::instance();
    log.mark();
    {
        request_handler handler(root.path, [](const std::string&, const std::string&) {
            return request_handler::account_verdict{false, false};
        });
        handler.set_own_host_names([] { return std::vector<std::string>{"agent.example"}; });
        for (int i = 0; i < 30; ++i) {
            request req;
            req.method = "GET";
            req.uri = "/secure/";
            req.peer_address = "192.0.2.9";
            req.tls = true;
            req.headers = {{"Host", "agent.example"},
                           {"Authorization", basic("vtest_admin:guess-" + std::to_string(i))}};
            reply rep;
            handler.handle_request(req, rep);
            EXPECT_EQ(401, rep.status) << i;
        }
    }
    const std::string text = log.text();
    EXPECT_EQ(1u, countOf(text, "Invalid credentials for resource authorization, user= vtest_admin, peer=192.0.2.9"))
        << text;
    EXPECT_EQ(1u, countOf(text, "Authorization refused during lock-out of user= vtest_admin, peer=192.0.2.9")) << text;
    EXPECT_EQ(1u, countOf(text, " 4 failed logins from 192.0.2.9 in the last 10 s")) << text;
    EXPECT_EQ(1u, countOf(text, " 24 logins refused during lock-out from 192.0.2.9 in the last 10 s")) << text;
}

// Failures count per peer and account name: a local user can neither lock
// the administrator out by failing with other names or broken headers, nor
// spread guesses for one name over loopback addresses; an IPv4-mapped
// address is its IPv4 peer.
TEST_F(RequestHandlerTest, LockOutIsPerPeerAndName) {
    tov_shared::testing_support::runForked([&] {
        const std::string broken[] = {"Basic", "Digest " + basic(ADMIN).substr(6), basic(ADMIN) + " extra",
                                      "Basic " + basic("no-colon").substr(6), basic(":Admin-Pass-3"), "Basic !!!"};
        for (int round = 0; round < 2; ++round)
            for (const std::string& header : broken) EXPECT_EQ(401, get("/secure/", header, "127.0.0.1").status);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(401, get("/secure/", basic("vtest_bob:wrong" + std::to_string(i)), "127.0.0.1").status);
        EXPECT_EQ(200, get("/secure/", basic(ADMIN), "127.0.0.1").status);

        // Guesses for one name over ten loopback addresses: one peer, locked out.
        for (int i = 2; i <= 11; ++i)
            EXPECT_EQ(401, get("/secure/", basic("vtest_carol:guess" + std::to_string(i)),
                               "127.0.0." + std::to_string(i)).status);
        auto& log = tov_shared::testing_support::LogCapture::instance();
        log.mark();
        EXPECT_EQ(401, get("/secure/", basic("vtest_carol:Carol-Pass-4"), "127.0.0.1").status);
        EXPECT_EQ(401, get("/secure/", basic("vtest_carol:Carol-Pass-4"), "::1").status);
        EXPECT_EQ(std::string::npos, log.text().find("AUTH START")) << log.text();
        // The name from another peer, and another name from loopback, still pass.
        EXPECT_EQ(200, get("/secure/", basic(ADMIN), "127.0.0.12").status);

        // The IPv4-mapped form of a LAN address is the same peer.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(401, get("/secure/", basic("vtest_admin:guess" + std::to_string(i)), "::ffff:192.0.2.77").status);
        log.mark();
        EXPECT_EQ(401, get("/secure/", basic("vtest_admin:Admin-Pass-3-x"), "192.0.2.77").status);
        EXPECT_NE(std::string::npos, log.text().find("Authorization refused during lock-out of user= vtest_admin"))
            << log.text();
        EXPECT_EQ(200, get("/secure/", basic(ADMIN), "192.0.2.78").status);
    });
}

TEST_F(RequestHandlerTest, RepeatedFailuresRefuseEvenGoodCredentialsWithoutPam) {
    tov_shared::testing_support::runForked([&] {
        const std::string peer = "198.51.100.9";
        // Malformed credentials count as failures without a (slow) PAM refusal.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(401, get("/secure/", basic("vtest_admin:"), peer).status);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(401, get("/secure/", basic(ADMIN), peer).status);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        // Another peer is not concerned.
        EXPECT_EQ(200, get("/secure/", basic(ADMIN), "198.51.100.10").status);
    });
}

// A page of another site must not drive the server: a rebound DNS name shows
// in Host, a cross-site request in Sec-Fetch-Site, Origin or Referer. Local
// tools send none of these and are served.
// READS: the status answers, a change is refused (a link or navigation).
// FOREIGN_HOST: refused for its Host header, REFUSED for its origin.
// PAGE: the header of the agent's own page, which a browser sends only for
// that page; it opens none of these refusals.
enum Verdict { SERVED, READS, REFUSED, FOREIGN_HOST };
const header PAGE = {"X-Vessolin-Request", "1"};

struct OriginCase {
    const char* name;
    std::vector<header> headers;
    bool tls;
    Verdict verdict;
};

class OriginTest : public RequestHandlerTest, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(OriginTest, ForeignRequestsRunNothing) {
    const OriginCase& c = GetParam();
    tov_shared::testing_support::runForked([&] {
        TempDir install;
        tov_shared::FileTools::setPaths(install.path + "/vessolin.connector", "vessolinapp");
        auto& log = tov_shared::testing_support::LogCapture::instance();
        tov_shared::CfgSettings* settings = tov_shared::DataHandler::getSettings();
        settings->setHostOverride("nas.override.test");
        settings->setDefaultDomain("BEFORE");
        log.mark();
        const reply status = get("/?cmd=status", "", "127.0.0.1", c.tls, c.headers);
        const reply global = get("/?cmd=set-global&default-domain=AFTER", basic(ADMIN), "127.0.0.1", c.tls, c.headers);
        const std::string logAfterGlobal = log.text();
        const reply secure = get("/secure/?cmd=status", basic(ADMIN), "127.0.0.1", c.tls, c.headers);
        const std::string reason = c.verdict == FOREIGN_HOST ? "Request refused: the Host header does not name this machine"
                                        : "Request refused: command requests from other sites or links are refused";
        const std::string statusReason =
            c.verdict == FOREIGN_HOST ? reason : "Request refused: other sites may not read the status";
        if (c.verdict == REFUSED || c.verdict == FOREIGN_HOST) {
            for (const reply* r : {&status, &global, &secure}) {
                EXPECT_EQ(403, r->status);
                EXPECT_EQ(r == &global ? reason : statusReason, r->content);
                EXPECT_EQ("text/plain", headerOf(*r, "Content-Type"));
            }
        } else {
            EXPECT_EQ(200, status.status);
            EXPECT_EQ(0u, status.content.find("{ \"version\": "));
            EXPECT_EQ(200, secure.status);
        }
        if (c.verdict == SERVED) {
            EXPECT_EQ("{ \"result\":true, \"restart\":false }", global.content);
            EXPECT_EQ("AFTER", settings->getDefaultDomain());
        } else {
            if (c.verdict == READS) {
                EXPECT_EQ(403, global.status);
                EXPECT_EQ(reason, global.content);
            }
            EXPECT_EQ("BEFORE", settings->getDefaultDomain());
            // Refused before any credential check.
            EXPECT_EQ(std::string::npos, logAfterGlobal.find("AUTH START")) << logAfterGlobal;
        }
    });
}

const OriginCase ORIGINS[] = {
    {"NoHost", {}, false, SERVED},
    {"EmptyHost", {{"Host", ""}}, false, SERVED},
    {"IPv4Host", {{"Host", "127.0.0.1:8080"}}, false, SERVED},
    {"IPv6Host", {{"Host", "[::1]:8080"}}, false, SERVED},
    {"LocalhostHost", {{"Host", "LOCALHOST"}}, false, SERVED},
    {"MachineName", {{"Host", "agent.example.:8080"}}, false, SERVED},
    {"MachineNameDotLocal", {{"Host", "Agent.Example.local:8080"}}, false, SERVED},
    {"HostOverride", {{"Host", "nas.override.test:8080"}}, false, SERVED},
    {"ForeignHost", {{"Host", "rebind.attacker.example:8080"}}, false, FOREIGN_HOST},
    {"LocalhostSuffix", {{"Host", "localhost.attacker.example"}}, false, FOREIGN_HOST},
    {"SecondHostForeign", {{"Host", "127.0.0.1:8080"}, {"Host", "attacker.example"}}, false, FOREIGN_HOST},
    {"UnbracketedIPv6", {{"Host", "::1"}}, false, FOREIGN_HOST},
    {"OwnOrigin", {PAGE, {"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, false, SERVED},
    {"OwnOriginTls", {PAGE, {"Host", "agent.example:8443"}, {"Origin", "https://agent.example:8443"}}, true, SERVED},
    {"OwnOriginDefaultPort", {PAGE, {"Host", "agent.example"}, {"Origin", "https://agent.example:443"}}, true, SERVED},
    {"OwnOriginWithoutHost", {PAGE, {"Origin", "http://192.0.2.1:8080"}}, false, SERVED},
    {"ForeignOrigin", {PAGE, {"Host", "127.0.0.1:8080"}, {"Origin", "http://attacker.example"}}, false, REFUSED},
    {"NullOrigin", {PAGE, {"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, false, REFUSED},
    {"OriginOtherScheme", {PAGE, {"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}}, false, REFUSED},
    {"OriginOtherPort", {PAGE, {"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:9090"}}, false, REFUSED},
    {"OriginOtherOwnName", {PAGE, {"Host", "127.0.0.1:8080"}, {"Origin", "http://192.168.1.9:8080"}}, false, REFUSED},
    {"OwnReferer", {PAGE, {"Host", "127.0.0.1:8080"}, {"Referer", "http://127.0.0.1:8080/index.html?x=1"}}, false, SERVED},
    {"ForeignReferer", {PAGE, {"Host", "127.0.0.1:8080"}, {"Referer", "http://attacker.example/127.0.0.1:8080/"}}, false,
     REFUSED},
    {"RefererWithUserInfo", {PAGE, {"Host", "127.0.0.1:8080"}, {"Referer", "http://127.0.0.1:8080@attacker.example/"}},
     false, REFUSED},
    {"SameOriginFetch", {PAGE, {"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}}, false, SERVED},
    {"TypedIntoTheBar", {PAGE, {"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "none"}}, false, READS},
    {"LinkNavigation", {PAGE, {"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Mode", "navigate"}}, false, READS},
    {"UserActivated", {PAGE, {"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-User", "?1"}}, false,
     READS},
    {"PageFetch", {PAGE, {"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}}, false,
     SERVED},
    {"CrossSiteFetch", {PAGE, {"Host", "127.0.0.1:8080"}, {"sec-fetch-site", "Cross-Site"}}, false, REFUSED},
    {"SameSiteFetch", {PAGE, {"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-site"}}, false, REFUSED},
    // A browser over plain HTTP to the machine's name sends no Fetch Metadata.
    {"BrowserWithoutThePagesHeader",
     {{"Host", "agent.example:8080"}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}, {"Upgrade-Insecure-Requests", "1"}},
     false, READS},
};

INSTANTIATE_TEST_SUITE_P(Requests, OriginTest, ::testing::ValuesIn(ORIGINS),
                         [](const ::testing::TestParamInfo<OriginCase>& info) { return info.param.name; });

TEST_F(RequestHandlerTest, DocumentsFollowTheHostRuleOnly) {
    EXPECT_EQ(403, get("/", "", "127.0.0.1", false, {{"Host", "rebind.attacker.example"}}).status);
    // A foreign page may link to the page or its style sheet.
    EXPECT_EQ(200, get("/style.css", "", "127.0.0.1", false,
                       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://attacker.example"},
                        {"Sec-Fetch-Site", "cross-site"}})
                       .status);
}

// PAM's own delay, paid per service tried, is suppressed; the refusal costs
// the one delay of the handler.
TEST_F(RequestHandlerTest, WrongAdministratorPasswordTriesEveryServiceAndPaysOneDelay) {
    tov_shared::testing_support::runForked([&] {
        auto& log = tov_shared::testing_support::LogCapture::instance();
        log.mark();
        EXPECT_EQ(401, get("/secure/", basic("vtest_admin:wrong-password"), "10.9.2.1").status);
        EXPECT_EQ(1, delays);
        const std::string text = log.text();
        for (const char* service : {"vessolin", "common-auth", "login", "sshd", "netatalk", "system-auth"})
            EXPECT_EQ(1u, tov_shared::testing_support::countOf(
                              text, std::string("AUTH START: user=vtest_admin, service=") + service + "\n"))
                << service << "\n" << text;
        EXPECT_EQ(6u, tov_shared::testing_support::countOf(text, "PAM fail delay suppressed: ")) << text;
        EXPECT_NE(std::string::npos,
                  text.find("Invalid credentials for resource authorization, user= vtest_admin, peer=10.9.2.1"))
            << text;
        // PAM's conversation is logged at INFO, as the sign-in's other lines.
        const size_t conversation = text.find("AUTH_CONV, count=");
        ASSERT_NE(std::string::npos, conversation) << text;
        const size_t lineStart = text.rfind('\n', conversation);
        EXPECT_NE(std::string::npos, text.substr(lineStart + 1, conversation - lineStart).find(" [INFO] ")) << text;
        // An empty password asks nobody, and is paused like a wrong one.
        EXPECT_EQ(401, get("/secure/", basic("vtest_admin:"), "10.9.2.2").status);
        EXPECT_EQ(2, delays);
    });
}

}  // namespace
