// The one verdict on a request (admit), driven directly: the Host rule, the
// commands from other sites, links and browsers, the proof a command that
// changes something needs, the plain listener's redirect and the lock-out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/InstalledInstance.h"
#include "server/CredentialCache.h"
#include "server/RequestOrigin.h"
#include "server/tests/AdminRequests.h"

using namespace http::server;
using admin_test::ADMIN;
using admin_test::basic;

namespace {

// Requests are built by hand and passed straight to admit(), with no socket or handler in between,
// so a failure points at the verdict itself. Table rows reach a single test body through
// GetParam(), which compares verdict, refusal text and redirect target. The lock-out test stands
// apart because it needs failures recorded beforehand. Both tests install a fresh CredentialCache
// through a Scope before calling admit(), which keeps one test's failures out of the next.
const char* const CHROMIUM = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0";
// The same changing command outside and under /secure/. Rows use either one to show that a verdict
// depends on the headers or the peer, not on the path alone.
const char* const GLOBAL = "/?cmd=set-global&default-domain=X";
const char* const SECURE_GLOBAL = "/secure/?cmd=set-global&default-domain=X";

struct AdmissionCase {
    const char* name;
    const char* uri;
    // Only what the row adds: the test body appends the Authorization header, so even NoHeaders
    // arrives with credentials.
    std::vector<header> headers;
    admission::verdict_kind verdict;
    const char* refusal = nullptr;    // refuse: the text
    const char* peer = "127.0.0.1";
    bool tls = false;
    const char* location = nullptr;   // redirect: the Location
};

class AdmissionTest : public ::testing::TestWithParam<AdmissionCase> {
protected:
    // The supplier yields the one name the rows treat as the agent's own, in Host, Origin and
    // Referer. listener_rules takes a pointer to this member, so it has to live through the
    // admit() call.
    own_host_names names{[] { return std::vector<std::string>{"agent.example"}; }};
};

// Every row runs with the administrator's correct credentials, so a refusal here can't be put down
// to a missing or wrong login.
TEST_P(AdmissionTest, OneVerdict) {
    const AdmissionCase& c = GetParam();
    request req;
    req.method = "GET";
    req.uri = c.uri;
    req.peer_address = c.peer;
    req.peer_loopback = std::string(c.peer).rfind("127.", 0) == 0;
    // PlainFromTheLanWithoutHost expects this address in its Location, as there is no Host header
    // to take a name from. Port 4008 matches the one in the rows' own Host, Origin and Referer
    // values.
    req.local_address = "192.0.2.1";
    req.local_port = 4008;
    req.tls = c.tls;
    req.headers = c.headers;
    req.headers.push_back({"Authorization", basic(ADMIN)});
    // Each case counts its failures in a cache of its own.
    CredentialCache cache;
    // Declared after the cache, so it is destroyed first and the cache is still alive for as long
    // as it is installed.
    tov_shared::InstalledInstance<CredentialCache>::Scope installed{cache};
    const admission a = admit(req, listener_rules{&names, 4009});
    EXPECT_EQ(c.verdict, a.verdict);
    // Null stands for "no text" on either side and is mapped to "" first, because building a
    // std::string from a null pointer is undefined. Comparing strings also avoids comparing the
    // addresses of the literals.
    EXPECT_EQ(std::string(c.refusal ? c.refusal : ""), std::string(a.refusal ? a.refusal : ""));
    // Checked for every row, so one that is served or refused also asserts that no Location was
    // set.
    EXPECT_EQ(std::string(c.location ? c.location : ""), a.location);
}

// Many rows are a neighbour with one thing changed, and should stay that way. PageHeader is served
// with a Chromium agent, while BrowserWithoutHeader and EmptyPageHeader are refused. Rows with two
// grounds fix the precedence: ForeignHostBeforeEverything must give the Host refusal although its
// browser agent would earn the command refusal too.
const AdmissionCase CASES[] = {
    {"CurlDefaults", GLOBAL, {{"User-Agent", "curl/7.88.1"}, {"Accept", "*/*"}}, admission::serve},
    {"NoHeaders", GLOBAL, {}, admission::serve},
    {"PageHeader", GLOBAL,
     {{"Host", "agent.example:4008"}, {"User-Agent", CHROMIUM}, {"x-vessolin-request", "1"}, {"Referer", "http://agent.example:4008/"}},
     admission::serve},
    {"BrowserWithoutHeader", GLOBAL, {{"User-Agent", CHROMIUM}}, admission::refuse, FOREIGN_COMMAND_REFUSAL},
    {"EmptyPageHeader", GLOBAL, {{"User-Agent", CHROMIUM}, {"X-Vessolin-Request", ""}}, admission::refuse,
     FOREIGN_COMMAND_REFUSAL},
    {"OperaAgent", GLOBAL, {{"User-Agent", "Opera/9.80 (X11; Linux x86_64) Presto/2.12.388"}}, admission::refuse,
     FOREIGN_COMMAND_REFUSAL},
    {"UpgradeInsecureRequests", GLOBAL, {{"Upgrade-Insecure-Requests", "1"}}, admission::refuse,
     FOREIGN_COMMAND_REFUSAL},
    {"FetchDestOnly", GLOBAL, {{"Sec-Fetch-Dest", "image"}}, admission::refuse, FOREIGN_COMMAND_REFUSAL},
    {"ClientHint", GLOBAL, {{"sec-ch-ua-platform", "\"Linux\""}}, admission::refuse, FOREIGN_COMMAND_REFUSAL},
    {"OwnOriginOnly", GLOBAL, {{"Origin", "http://agent.example:4008"}, {"Host", "agent.example:4008"}},
     admission::refuse, FOREIGN_COMMAND_REFUSAL},
    {"OwnRefererOnly", GLOBAL, {{"Referer", "http://192.0.2.1:4008/"}}, admission::refuse, FOREIGN_COMMAND_REFUSAL},
    {"Cookie", GLOBAL, {{"Cookie", "a=1"}}, admission::refuse, FOREIGN_COMMAND_REFUSAL},
    {"UnknownCommandCountsAsChange", "/?cmd=frobnicate", {{"User-Agent", CHROMIUM}}, admission::refuse,
     FOREIGN_COMMAND_REFUSAL},
    {"EscapedQuestionMark", "/%3Fcmd=set-global", {{"User-Agent", CHROMIUM}}, admission::refuse,
     FOREIGN_COMMAND_REFUSAL},
    {"HeaderDoesNotOpenCrossSite", GLOBAL, {{"X-Vessolin-Request", "1"}, {"Sec-Fetch-Site", "cross-site"}},
     admission::refuse, FOREIGN_COMMAND_REFUSAL},
    {"HeaderDoesNotOpenForeignOrigin", GLOBAL, {{"X-Vessolin-Request", "1"}, {"Origin", "http://attacker.example"}},
     admission::refuse, FOREIGN_COMMAND_REFUSAL},
    {"HeaderDoesNotOpenNavigation", SECURE_GLOBAL, {{"X-Vessolin-Request", "1"}, {"Sec-Fetch-Mode", "navigate"}},
     admission::refuse, FOREIGN_COMMAND_REFUSAL},
    // Another site's preflight for the page's header: refused, and the reply
    // grants nothing (the server writes no CORS header at all).
    {"Preflight", GLOBAL,
     {{"Origin", "http://attacker.example"}, {"Access-Control-Request-Method", "GET"},
      {"Access-Control-Request-Headers", "x-vessolin-request"}, {"Sec-Fetch-Mode", "cors"}},
     admission::refuse, FOREIGN_COMMAND_REFUSAL},
    {"StatusFromABrowser", "/?cmd=status", {{"User-Agent", CHROMIUM}, {"Upgrade-Insecure-Requests", "1"}},
     admission::serve},
    {"AntivirusListFromABrowser", "/?cmd=get-antivirus-list&device=x", {{"User-Agent", CHROMIUM}}, admission::serve},
    {"StatusCrossSite", "/secure/?cmd=status", {{"Sec-Fetch-Site", "cross-site"}}, admission::refuse,
     FOREIGN_STATUS_REFUSAL},
    {"StatusForeignReferer", "/?cmd=STATUS", {{"Referer", "http://attacker.example/"}}, admission::refuse,
     FOREIGN_STATUS_REFUSAL},
    {"DocumentFromABrowser", "/index.html", {{"User-Agent", CHROMIUM}, {"Sec-Fetch-Site", "cross-site"}},
     admission::serve},
    {"ForeignHost", "/", {{"Host", "rebind.attacker.example"}}, admission::refuse, FOREIGN_HOST_REFUSAL},
    {"ForeignHostBeforeEverything", GLOBAL, {{"Host", "rebind.attacker.example"}, {"User-Agent", CHROMIUM}},
     admission::refuse, FOREIGN_HOST_REFUSAL},
    {"PlainFromTheLanMovesToTls", "/secure/?cmd=status", {{"Host", "agent.example:4008"}}, admission::redirect_to_tls,
     nullptr, "192.0.2.9", false, "https://agent.example:4009/secure/?cmd=status"},
    {"PlainFromTheLanWithoutHost", "/?cmd=update-share&device-password=x", {}, admission::redirect_to_tls, nullptr,
     "192.0.2.9", false, "https://192.0.2.1:4009/?cmd=update-share&device-password=x"},
    {"BrowserFromTheLanRefusedBeforeTheRedirect", GLOBAL, {{"User-Agent", CHROMIUM}}, admission::refuse,
     FOREIGN_COMMAND_REFUSAL, "192.0.2.9"},
    {"TlsFromTheLan", SECURE_GLOBAL, {}, admission::serve, nullptr, "192.0.2.9", true},
    {"LoopbackPlain", SECURE_GLOBAL, {}, admission::serve},
    {"UndecodableIsServedAsItsError", "/index.html%4", {{"User-Agent", CHROMIUM}}, admission::serve},
};

// The row's name becomes part of the test's name, so GoogleTest needs it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, AdmissionTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<AdmissionCase>& info) { return info.param.name; });

// A name locked out from a peer is refused at admission for protected paths,
// without asking PAM; other peers, other names and unprotected reads pass.
TEST(AdmissionLockOutTest, ProtectedPathsOfALockedName) {
    own_host_names names{[] { return std::vector<std::string>(); }};
    CredentialCache cache;
    tov_shared::InstalledInstance<CredentialCache>::Scope installed{cache};
    // Five failures are enough under the default limits. They are recorded for this pair of
    // address and name only, which the checks below vary one at a time.
    for (int i = 0; i < 5; ++i) cache.recordFailure("198.51.100.7", "vtest_admin");
    // TLS is set because the peers are not loopback: a plain request from such a peer can end in a
    // redirect, as the table shows, and would hide the verdict wanted here.
    const auto verdict = [&](const std::string& uri, const std::string& peer, const std::string& credentials) {
        request req;
        req.uri = uri;
        req.peer_address = peer;
        req.tls = true;
        req.headers = {{"Authorization", basic(credentials)}};
        return admit(req, listener_rules{&names, 0}).verdict;
    };
    // The password is the right one, yet the answer is locked_out: a correct guess must not end
    // the lock.
    EXPECT_EQ(admission::locked_out, verdict("/secure/", "198.51.100.7", ADMIN));
    EXPECT_EQ(admission::locked_out, verdict("/secure/?cmd=status", "198.51.100.7", ADMIN));
    EXPECT_EQ(admission::locked_out, verdict("/secure/?cmd=set-global", "198.51.100.7", "vtest_admin:other"));
    // Same name from the neighbouring address, then another name from the locked address: neither
    // inherits the lock.
    EXPECT_EQ(admission::serve, verdict("/secure/", "198.51.100.8", ADMIN));
    EXPECT_EQ(admission::serve, verdict("/secure/", "198.51.100.7", "vtest_alice:Alice-Pass-1"));
    // The locked pair again, but outside /secure/, where the credentials sent along don't matter.
    EXPECT_EQ(admission::serve, verdict("/?cmd=status", "198.51.100.7", ADMIN));
    EXPECT_EQ(admission::serve, verdict("/index.html", "198.51.100.7", ADMIN));
}

}  // namespace
