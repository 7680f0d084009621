// The request handler against a real document root and real local accounts
// (PAM, scripts/make-fixtures.sh): routing, static documents, the protected
// paths, the commands' hook, the plain listener's redirect and the
// credential cache with its lock-out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "server/CredentialCache.h"
#include "server/IConfigCommand.h"
#include "server/ProcessCommand.h"
#include "server/RequestHandler.h"
#include "server/tests/AdminRequests.h"

using namespace http::server;
using admin_test::ADMIN;
using admin_test::ALICE;
using admin_test::basic;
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
    }

    reply get(const std::string& uri, const std::string& authorization = "", const std::string& peer = "127.0.0.1",
              bool tls = false) {
        request req;
        req.method = "GET";
        req.uri = uri;
        req.peer_address = peer;
        req.peer_loopback = peer.rfind("127.", 0) == 0;
        req.local_address = "192.0.2.1";
        req.tls = tls;
        req.headers.push_back({"Host", "agent.example:8080"});
        if (!authorization.empty()) req.headers.push_back({"authorization", authorization});
        reply rep;
        handler.handle_request(req, rep);
        return rep;
    }

    static std::string headerOf(const reply& rep, const std::string& name) {
        for (const header& h : rep.headers)
            if (h.name == name) return h.value;
        return "<none>";
    }

    TempDir root;
    request_handler handler{root.path};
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
    {"UnknownCommand", "/?cmd=stat", false, 501, ""},
    {"NoCmdParameter", "/?xcmd=1", false, 501, ""},
    {"StatusAnyCase", "/?cmd=STATUS", false, 200, nullptr},
    {"RestartUnknownToken", "/?cmd=restart&token=x", false, 200, "{ \"result\":false, \"msg\":\"Invalid or missing token\" }"},
    {"DoublyEncodedQuestionMark", "/%253Fcmd=stat", false, 501, ""},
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
    cache.recordFailure("p");
    EXPECT_FALSE(cache.isLockedOut("p"));
    cache.recordFailure("p");
    EXPECT_TRUE(cache.isLockedOut("p"));
    EXPECT_FALSE(cache.isLockedOut("q"));
    EXPECT_TRUE(tov_shared::testing_support::waitUntil([&] { return !cache.isLockedOut("p"); },
                                                       std::chrono::seconds(5)));
    cache.recordSuccess("p");
    EXPECT_FALSE(cache.isLockedOut("p"));

    cache.accept("user:pw");
    EXPECT_TRUE(cache.isAccepted("user:pw"));
    EXPECT_FALSE(cache.isAccepted("user:pw2"));
    EXPECT_TRUE(tov_shared::testing_support::waitUntil([&] { return !cache.isAccepted("user:pw"); },
                                                       std::chrono::seconds(5)));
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

}  // namespace
