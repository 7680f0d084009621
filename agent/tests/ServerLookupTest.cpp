// The MSP server lookup: reading the lookup reply, converting a device's URLs
// against the service double over TLS on loopback (trusted through
// SSL_CERT_FILE), its failures, its log lines, and Launcher::resolveURLs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/Launcher.h"
#include "agent/ServerLookup.h"
#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "common/tests/ForkedTest.h"
#include "tests/peer/ServiceDouble.h"

using tov_shared::Launcher;
using tov_shared::LookupCode;
using tov_shared::lookupMSPID;
using tov_shared::testing_support::runForked;
namespace local_config = tov_shared::local_config;
namespace sd = service_double;

namespace {

// Used both as the route key in the double and to build the lookup URL, so the two ends cannot
// drift apart.
const char* const LOOKUP_PATH = "/portal/api/public/ajax/get_msp";
const char* const REDIRECT_PATH = "/zcweb/device/ajax/redirect";
const char* const CONFIRM_PATH = "/zcweb/device/ajax/confirm";

// ---------------------------------------------------------------------------
// Reading the reply

struct ParseCase {
    // Becomes part of the gtest test name, so it must be unique in its table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* reply;
    // This and the next three fields are the expected getter results. A member absent from the
    // reply is expected as an empty string.
    const char* url;
    const char* nameField;
    const char* id;
    const char* pki;
};

const ParseCase kParseCases[] = {
    {"FullEntry", R"({"lm":[{"u":"https://msp.test","up":"https://pki.msp.test:9000","n":"Acme","i":"42"}]})",
     "https://msp.test", "Acme", "42", "https://pki.msp.test:9000"},
    {"TrailingSlashesOfUrlAndPkiGo", R"({"lm":[{"u":"https://msp.test//","up":"https://pki.msp.test///"}]})",
     "https://msp.test", "", "", "https://pki.msp.test"},
    {"OnlySlashesLeaveNothing", R"({"lm":[{"u":"///","n":"/n/","i":"/"}]})", "", "/n/", "/", ""},
    {"OnlyTheFirstEntryCounts",
     R"({"lm":[{"u":"https://first.test","n":"First"},{"u":"https://second.test","n":"Second","up":"https://p.test"}]})",
     "https://first.test", "First", "", ""},
    {"MembersIgnoreCase", R"({"LM":[{"U":"https://msp.test","Up":"https://p.test","N":"Acme","I":"7"}]})",
     "https://msp.test", "Acme", "7", "https://p.test"},
    {"EntryWithoutUrl", R"({"lm":[{"n":"Acme","i":"7"}]})", "", "Acme", "7", ""},
    {"EmptyList", R"({"lm":[]})", "", "", "", ""},
    {"NoList", R"({"u":"https://msp.test","n":"Acme"})", "", "", "", ""},
    {"NotJson", "<html>502 Bad Gateway</html>", "", "", "", ""},
    {"EmptyText", "", "", "", "", ""},
};

// gtest finds this through the parameter's namespace, so it must stay in the same one as the type.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class LookupCodeParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(LookupCodeParseTest, ReadsTheFirstEntry) {
    const ParseCase& c = GetParam();
    const LookupCode code = LookupCode::parse(c.reply);
    EXPECT_EQ(code.getUrl(), c.url);
    EXPECT_EQ(code.getName(), c.nameField);
    EXPECT_EQ(code.getId(), c.id);
    EXPECT_EQ(code.getPki(), c.pki);
}

// The lambda puts the case name in place of an index, as in
// Replies/LookupCodeParseTest.ReadsTheFirstEntry/FullEntry, so one case can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Replies, LookupCodeParseTest, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// An empty field keeps its label, so a log line has the same shape whatever the reply held. The
// URL is printed as stored, with its trailing slash already cut.
TEST(LookupCodeTest, LogFormNamesIdNameUrlAndPki) {
    std::ostringstream text;
    text << LookupCode::parse(R"({"lm":[{"u":"https://msp.test/","n":"Acme","i":"42"}]})");
    EXPECT_EQ(text.str(), "LookupCode: id=42, name=Acme, url=https://msp.test, pki=");
    std::ostringstream empty;
    empty << LookupCode();
    EXPECT_EQ(empty.str(), "LookupCode: id=, name=, url=, pki=");
}

// ---------------------------------------------------------------------------
// Against the service double

// The text as a JSON string literal, for the double's route table.
std::string jsonString(const std::string& text) {
    // Escapes quotes and backslashes only, which is enough for the one-line bodies used here:
    // {"lm":[]} becomes "{\"lm\":[]}". A body with a line break or another control character would
    // not give valid JSON.
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

// Builds a table with one route and one reply. Status 200 and an empty body give {"replies":
// [{"status": 200, "body": ""}]} under the lookup path.
std::string lookupRoute(int status, const std::string& body) {
    return std::string("{\"") + LOOKUP_PATH + "\": {\"replies\": [{\"status\": " + std::to_string(status) +
           ", \"body\": " + jsonString(body) + "}]}}";
}

// A loopback port that is bound but never listens: connecting is refused.
class RefusingPort {
public:
    // The address is bound with port 0, so the kernel picks a free port and getsockname tells
    // which. The socket stays open for the object's lifetime, which keeps the port from being
    // taken by a process that would accept connections.
    RefusingPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
    }
    ~RefusingPort() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int fd;
    // Stays 0 if the socket, the bind or getsockname fails, so users must check it before building
    // a URL.
    int port = 0;
};

class LookupServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before start(), which dereferences the certificate. The environment variable
        // set next is process-wide, which is why TearDown removes it again.
        certificate = std::make_unique<sd::Certificate>(dir);
        ::setenv("SSL_CERT_FILE", certificate->cert.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // Each double gets a folder of its own for its ports and request log.
    std::unique_ptr<sd::ServiceDouble> start(const std::string& routes) {
        // The fixture owns the folders because a double keeps working in its folder after start()
        // returns. Doubles are locals of the test bodies, so they are destroyed before these
        // members. Holding pointers keeps a folder's address stable when the vector grows.
        serviceDirs.push_back(std::make_unique<sd::TempDir>());
        return std::make_unique<sd::ServiceDouble>(*serviceDirs.back(), *certificate, routes);
    }

    // Declared first and therefore destroyed last, after the certificate that was made in it.
    sd::TempDir dir;
    std::unique_ptr<sd::Certificate> certificate;
    std::vector<std::unique_ptr<sd::TempDir>> serviceDirs;
};

struct ConvertCase {
    const char* name;
    const char* reply;
    // The two "In" fields are the URLs handed to the lookup; redirect, translate and pki below are
    // what they must have become.
    const char* redirectIn;
    const char* translateIn;
    const char* redirect;
    const char* translate;
    const char* pki;
};

const ConvertCase kConvertCases[] = {
    {"DoubleSlashBaseWithoutPki", R"({"lm":[{"u":"https://msp.test//","n":"Acme","i":"42"}]})",
     "https://service.vessolin.com/zcweb/device/ajax/redirect",
     "https://service.vessolin.com/zcweb/device/ajax/confirm",
     "https://msp.test/zcweb/device/ajax/redirect", "https://msp.test/zcweb/device/ajax/confirm",
     "https://msp.test:4007"},
    {"PkiWithoutItsTrailingSlashes", R"({"lm":[{"u":"https://msp.test:8443","up":"https://pki.msp.test:9443//"}]})",
     "https://service.vessolin.com/zcweb/device/ajax/redirect",
     "https://service.vessolin.com/zcweb/device/ajax/confirm",
     "https://msp.test:8443/zcweb/device/ajax/redirect", "https://msp.test:8443/zcweb/device/ajax/confirm",
     "https://pki.msp.test:9443"},
    {"OnlyTheFirstEntryCounts",
     R"({"lm":[{"u":"https://first.test"},{"u":"https://second.test","up":"https://pki.second.test"}]})",
     "https://service.vessolin.com/zcweb/device/ajax/redirect",
     "https://service.vessolin.com/zcweb/device/ajax/confirm",
     "https://first.test/zcweb/device/ajax/redirect", "https://first.test/zcweb/device/ajax/confirm",
     "https://first.test:4007"},
    // Scheme, host, port and query of the incoming URLs go; their paths stay.
    {"IncomingPathsOnly", R"({"lm":[{"u":"https://msp.test"}]})", "http://old.test:81/own/redirect?x=1",
     "HTTPS://old.test", "https://msp.test/own/redirect", "https://msp.test/", "https://msp.test:4007"},
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface and not TestWithParam, because the latter derives from ::testing::Test
// too and the class would then have that base twice.
class LookupConvertTest : public LookupServiceTest, public ::testing::WithParamInterface<ConvertCase> {};

TEST_P(LookupConvertTest, RewritesTheUrlsOntoTheProvider) {
    const ConvertCase& c = GetParam();
    auto service = start(lookupRoute(200, c.reply));
    // All three are read and written by the call. The PKI address starts with an old host, so
    // leaving it untouched would fail the comparison.
    std::string redirect = c.redirectIn, translate = c.translateIn, pki = "https://pki.old.test:4007";
    lookupMSPID(nullptr, service->url(LOOKUP_PATH), "msp-1", redirect, translate, pki);
    EXPECT_EQ(redirect, c.redirect);
    EXPECT_EQ(translate, c.translate);
    EXPECT_EQ(pki, c.pki);
}

INSTANTIATE_TEST_SUITE_P(Replies, LookupConvertTest, ::testing::ValuesIn(kConvertCases),
                         [](const ::testing::TestParamInfo<ConvertCase>& info) { return info.param.name; });

TEST_F(LookupServiceTest, SendsTheMspIdAsTheQueryParameterIdMsp) {
    auto service = start(lookupRoute(200, R"({"lm":[{"u":"https://msp.test"}]})"));
    // Bare paths without scheme or host. Their conversion is not checked here, since this test
    // looks at the request alone.
    std::string redirect = REDIRECT_PATH, translate = CONFIRM_PATH, pki;
    lookupMSPID(nullptr, service->url(LOOKUP_PATH), "acme 7&x=1", redirect, translate, pki);
    const std::vector<sd::Request> requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, LOOKUP_PATH);
    // Encoded, so the id cannot add parameters of its own.
    EXPECT_EQ(requests[0].query, "idMsp=acme%207%26x%3D1");
}

// What a failure looks like to the caller: its text, and the URLs untouched.
struct FailureCase {
    const char* name;
    int status;  // 0: the double drops the connection without answering; 404: no route
    const char* body;
    const char* thrown;
};

// The first text is for a reply that arrived but cannot be used, the second for a connection that
// brought no reply.
const char* const kInvalid = "Invalid lookup code";
const char* const kUnreachable = "Error during lookup translation.";

// The 500 case carries a usable server list and must still fail, so the body of such a reply does
// not count. In OkPkiWithBadPort the server URL is fine and only "up" is bad, yet no URL may
// change: this holds only if nothing is assigned until every new value has been worked out.
const FailureCase kFailureCases[] = {
    {"NotFound", 404, "", kInvalid},
    {"ServerError", 500, R"({"lm":[{"u":"https://msp.test"}]})", kInvalid},
    {"OkWithoutBody", 200, "", kInvalid},
    {"OkWithoutServerList", 200, R"({"result":true})", kInvalid},
    {"OkWithEmptyServerList", 200, R"({"lm":[]})", kInvalid},
    {"OkWithEntryWithoutUrl", 200, R"({"lm":[{"n":"Acme","i":"42","up":"https://pki.test"}]})", kInvalid},
    {"OkNotJson", 200, "<html>maintenance</html>", kInvalid},
    // Server URLs whose port does not read: the URLs stay as they came.
    {"OkServerWithBadPort", 200, R"({"lm":[{"u":"https://msp.test:44x"}]})", kInvalid},
    {"OkServerWithHugePort", 200, R"({"lm":[{"u":"https://msp.test:99999999999"}]})", kInvalid},
    {"OkPkiWithBadPort", 200, R"({"lm":[{"u":"https://msp.test","up":"https://pki.test:x1"}]})", kInvalid},
    {"DroppedWithoutAnswer", 0, "", kUnreachable},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The double's routes for a case: 404 is its answer for a path without route.
std::string failureRoutes(const FailureCase& c) {
    // Drops the connection in place of a reply. An empty table, used for 404 below, has no route
    // for the lookup path.
    if (c.status == 0) return std::string("{\"") + LOOKUP_PATH + "\": {\"replies\": [{\"close\": true}]}}";
    if (c.status == 404) return "{}";
    return lookupRoute(c.status, c.body);
}

class LookupFailureTest : public LookupServiceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LookupFailureTest, ThrowsAndLeavesTheUrlsAsTheyCame) {
    const FailureCase& c = GetParam();
    auto service = start(failureRoutes(c));
    // Three different values, so a partial change or a mix-up between the parameters would show.
    std::string redirect = "https://r.test/r", translate = "https://t.test/t", pki = "https://p.test:4007";
    try {
        lookupMSPID(nullptr, service->url(LOOKUP_PATH), "msp-1", redirect, translate, pki);
        // Records the failure and goes on, so the URL checks below still run. An exception of
        // another type is not caught here and fails the test through gtest.
        ADD_FAILURE() << "the lookup did not fail";
    } catch (const tov_shared::invalid_argument_exception& e) {
        EXPECT_STREQ(e.what(), c.thrown);
    }
    EXPECT_EQ(redirect, "https://r.test/r");
    EXPECT_EQ(translate, "https://t.test/t");
    EXPECT_EQ(pki, "https://p.test:4007");
    // One request even after a dropped connection: a failed lookup is not repeated.
    EXPECT_EQ(service->requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Replies, LookupFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Needs no fixture or certificate, because the connection is refused before a TLS handshake could
// begin.
TEST(LookupUnreachableTest, RefusedConnectionIsALookupTranslationError) {
    RefusingPort refusing;
    // Port 0 means that no port could be reserved, and the URL built below would then test
    // something else.
    ASSERT_GT(refusing.port, 0);
    std::string redirect = "https://r.test/r", translate = "https://t.test/t", pki = "https://p.test:4007";
    try {
        lookupMSPID(nullptr, "https://127.0.0.1:" + std::to_string(refusing.port) + LOOKUP_PATH, "msp-1",
                    redirect, translate, pki);
        ADD_FAILURE() << "the lookup did not fail";
    } catch (const tov_shared::invalid_argument_exception& e) {
        EXPECT_STREQ(e.what(), kUnreachable);
    }
    EXPECT_EQ(redirect, "https://r.test/r");
    EXPECT_EQ(translate, "https://t.test/t");
    EXPECT_EQ(pki, "https://p.test:4007");
}

TEST_F(LookupServiceTest, UntrustedServerIsNeverAsked) {
    auto service = start(lookupRoute(200, R"({"lm":[{"u":"https://msp.test"}]})"));
    ::unsetenv("SSL_CERT_FILE");
    // SetUp made the double's certificate trusted; with the variable gone, the handshake must
    // fail. The caller sees the same text as for a refused connection, and the empty request list
    // shows that the MSP id was never sent.
    std::string redirect = "https://r.test/r", translate = "https://t.test/t", pki = "https://p.test:4007";
    try {
        lookupMSPID(nullptr, service->url(LOOKUP_PATH), "msp-1", redirect, translate, pki);
        ADD_FAILURE() << "the lookup did not fail";
    } catch (const tov_shared::invalid_argument_exception& e) {
        EXPECT_STREQ(e.what(), kUnreachable);
    }
    EXPECT_EQ(redirect, "https://r.test/r");
    EXPECT_TRUE(service->requests().empty());
}

// The logger is process-wide: the log cases run in a child.
TEST_F(LookupServiceTest, LogsTheReplyTheUrlsAndTheCauseOfAFailure) {
    // Three replies for one route, used up in order by the three lookups below: a good one, one
    // with an empty server list and one with an empty body. lookupRoute builds a single reply, so
    // the table is written out here.
    auto service = start(std::string("{\"") + LOOKUP_PATH +
                         "\": {\"replies\": [{\"status\": 200, \"body\": " +
                         jsonString(R"({"lm":[{"u":"https://msp.test","n":"Acme","i":"42"}]})") +
                         "}, {\"status\": 200, \"body\": " + jsonString(R"({"lm":[]})") +
                         "}, {\"status\": 200, \"body\": \"\"}]}}");
    const std::string logDir = dir.file("logs");
    ::mkdir(logDir.c_str(), 0700);
    const std::string lookupURL = service->url(LOOKUP_PATH);
    runForked([&] {
        // Set before init so that the log file is created in the test's own folder.
        tov_shared::ZLog::setCustomLogPath(logDir);
        tov_shared::ZLog::init("t", true, false, tov_shared::LOG_TRACE, 5, 1 << 20);
        std::string redirect = "https://r.test/zcweb/device/ajax/redirect";
        std::string translate = "https://r.test/zcweb/device/ajax/confirm";
        std::string pki;
        lookupMSPID(nullptr, lookupURL, "msp-9", redirect, translate, pki);
        // Takes the second reply, the empty list; the call after it takes the third, the empty
        // body. Changing the order of the calls would change which log lines are expected.
        EXPECT_THROW(lookupMSPID(nullptr, lookupURL, "msp-9", redirect, translate, pki),
                     tov_shared::invalid_argument_exception);
        EXPECT_THROW(lookupMSPID(nullptr, lookupURL, "msp-9", redirect, translate, pki),
                     tov_shared::invalid_argument_exception);
        // Lines may still be buffered, so they are written out before the file is read. The file
        // name begins with the "t" given to init.
        tov_shared::ZLog::flush();
        const std::string log = sd::readText(logDir + "/t.0.log");
        // Each line is searched from the start of the log, so their order is not checked. Both
        // failures throw the same exception type; the log is where this test tells them apart, by
        // "Lookup reply names no server" for the empty list and "Error with lookup code" for the
        // empty body. The elements are spelled as std::string because a braced list needs one
        // common type.
        for (const std::string& line : {
                 "Connection to lookup: " + lookupURL,
                 std::string(R"(Lookup raw json: {"lm":[{"u":"https://msp.test","n":"Acme","i":"42"}]})"),
                 std::string("Lookup reported: LookupCode: id=42, name=Acme, url=https://msp.test, pki="),
                 std::string("Redirect URL for MSP msp-9: https://msp.test/zcweb/device/ajax/redirect"),
                 std::string("Translation URL for MSP msp-9: https://msp.test/zcweb/device/ajax/confirm"),
                 std::string("PKI URL for MSP msp-9: https://msp.test:4007"),
                 std::string("Lookup reported: LookupCode: id=, name=, url=, pki="),
                 std::string("Invalid lookup code: Lookup reply names no server"),
                 std::string("JSON parsing problem: \n"),
                 std::string("Invalid lookup code: Error with lookup code"),
             }) {
            EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\nlog:\n" << log;
        }
        // The MSP id of the request line stays out of the log.
        EXPECT_EQ(log.find("idMsp=msp-9"), std::string::npos) << log;
    });
}

// ---------------------------------------------------------------------------
// Launcher::resolveURLs

class ResolveURLsTest : public LookupServiceTest {
protected:
    // The overrides are globals, and one left set would change the URLs selected in the next test.
    // The base version must be called by hand, since this override replaces it and SSL_CERT_FILE
    // would otherwise stay set.
    void TearDown() override {
        local_config::OVERRIDE_REDIRECT_URL.clear();
        local_config::OVERRIDE_TRANSLATE_URL.clear();
        local_config::OVERRIDE_PKI_URL.clear();
        local_config::OVERRIDE_LOOKUP_URL.clear();
        LookupServiceTest::TearDown();
    }
};

TEST_F(ResolveURLsTest, ConvertsTheSelectedUrlsForAnMspId) {
    auto service = start(lookupRoute(200, R"({"lm":[{"u":"https://msp.test/","up":"https://pki.msp.test/"}]})"));
    local_config::OVERRIDE_LOOKUP_URL = service->url(LOOKUP_PATH);
    // Shows that an override is selected first and converted afterwards: host and port 9 go, the
    // path /own/confirm stays. The redirect URL has no override and ends in REDIRECT_PATH.
    local_config::OVERRIDE_TRANSLATE_URL = "https://t.test:9/own/confirm";
    std::string redirect, translate, pki;
    EXPECT_TRUE(Launcher::resolveURLs(nullptr, "msp-1", redirect, translate, pki));
    EXPECT_EQ(redirect, std::string("https://msp.test") + REDIRECT_PATH);
    EXPECT_EQ(translate, "https://msp.test/own/confirm");
    EXPECT_EQ(pki, "https://pki.msp.test");
    const std::vector<sd::Request> requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "idMsp=msp-1");
}

TEST_F(ResolveURLsTest, FailedLookupAnswersFalseWithTheSelectedUrls) {
    const struct {
        const char* name;
        // The first table has no route, so the lookup gets a 404; the second gets a good status
        // with no server in it. Both must lead to the same result.
        std::string routes;
    } cases[] = {
        {"NotFound", "{}"},
        {"NoServerList", lookupRoute(200, R"({"lm":[]})")},
    };
    for (const auto& c : cases) {
        auto service = start(c.routes);
        local_config::OVERRIDE_LOOKUP_URL = service->url(LOOKUP_PATH);
        // "stale" shows that the outputs are written even when the answer is false: they must hold
        // the selected URLs, not what the caller passed in.
        std::string redirect = "stale", translate = "stale", pki = "stale";
        EXPECT_FALSE(Launcher::resolveURLs(nullptr, "msp-1", redirect, translate, pki)) << c.name;
        EXPECT_EQ(redirect, Launcher::getRedirectURL()) << c.name;
        EXPECT_EQ(translate, Launcher::getTranslateURL()) << c.name;
        EXPECT_EQ(pki, Launcher::getPKIURL()) << c.name;
        service.reset();
    }
    // A lookup URL whose port is not a number fails before any request.
    local_config::OVERRIDE_LOOKUP_URL = "https://127.0.0.1:44x3/lookup";
    std::string redirect, translate, pki;
    EXPECT_FALSE(Launcher::resolveURLs(nullptr, "msp-1", redirect, translate, pki));
    EXPECT_EQ(redirect, Launcher::getRedirectURL());
}

// An empty MSP id counts as success and gives the selected URLs unconverted. The double has no
// route, so a lookup made by mistake would fail with a 404 and also appear in the request list.
TEST_F(ResolveURLsTest, WithoutMspIdNothingIsAsked) {
    auto service = start("{}");
    local_config::OVERRIDE_LOOKUP_URL = service->url(LOOKUP_PATH);
    std::string redirect, translate, pki;
    EXPECT_TRUE(Launcher::resolveURLs(nullptr, "", redirect, translate, pki));
    EXPECT_EQ(redirect, Launcher::getRedirectURL());
    EXPECT_EQ(translate, Launcher::getTranslateURL());
    EXPECT_EQ(pki, Launcher::getPKIURL());
    EXPECT_TRUE(service->requests().empty());
}

}  // namespace
