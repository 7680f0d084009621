// Queries against a real slapd (SlapdServer.h): both suffixes read through
// paged searches, the failures of bind, ACL, TLS and time-outs, and what the
// log may hold.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/Json.h"
#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogLines.h"
#include "common/tests/TestSupport.h"
#include "config/DataHandler.h"
#include "ldap/LDAPExecute.h"
#include "ldap/LDAPManager.h"
#include "ldap/LDAPServer.h"
#include "ldap/tests/DirectoryLogCapture.h"
#include "ldap/tests/EndlessPagesDirectory.h"
#include "ldap/tests/SlapdServer.h"
#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {
namespace {

using testing_support::countOf;
using testing_support::EndlessPagesDirectory;
using testing_support::readAll;
using testing_support::runForked;
using testing_support::SlapdServer;
using testing_support::TempDir;

using LogCapture = testing_support::DirectoryLogCapture;

// A fresh record starts as LDAP_QUERY_PENDING with empty results, so any other status seen after a
// query was written by that query.
std::shared_ptr<LDAPServer> record(const std::string& sid, const std::string& host, int port, bool ssl,
                                   const std::string& principal, const std::string& password,
                                   const std::string& security = "simple") {
    return std::make_shared<LDAPServer>(DeviceID("dev-ldap"), sid, host, port, ssl, security, principal,
                                        password);
}

// Names of a results text: per context "name:groups/users".
std::string summary(const std::string& json) {
    // A context with two groups and 24 users gives "dc=alpha,dc=test:2/24;". A text without
    // contexts gives an empty string, which is what the failure cases compare with.
    const JsonTree tree = parseTree(json);
    std::string out;
    for (JsonNode* context : Json::children(arrayMember(tree.get(), "context"))) {
        out += Json::getString(context, "name", "?") + ":" +
               std::to_string(Json::arraySize(arrayMember(context, "groups"))) + "/" +
               std::to_string(Json::arraySize(arrayMember(context, "users"))) + ";";
    }
    return out;
}

// Returns the first match, or null. The node still belongs to the tree, so the tree must outlive
// it. An item lacking the member reads as "", so an empty value would match it.
const JsonNode* findByMember(const JsonNode* array, const char* member, const std::string& value) {
    for (JsonNode* item : Json::children(array))
        if (Json::getString(item, member, "") == value) return item;
    return nullptr;
}

// Follows one successful query from paged search to stored JSON, then checks the log for the page
// sizes and for the absence of the password.
TEST(LDAPExecuteTest, ReadsBothSuffixesThroughSmallPages) {
    SlapdServer slapd;
    runForked([&] {
        LogCapture log;
        // Ten is smaller than alpha's 28 entries, so the query has to follow the paging cookie.
        // The setting changes in the forked child only and does not reach other tests.
        DataHandler::getSettings()->setLdapPageSize(10);
        auto server = record("sid-pages", "127.0.0.1", slapd.port(), false, SlapdServer::READER,
                             SlapdServer::READER_PASSWORD);
        LDAPExecute query;
        query.query(*server);
        EXPECT_EQ(server->getStatus(), LDAP_QUERY_SUCCESS);
        const std::string json = server->getResultsJson();
        // Fixes the order of the contexts as well as the counts: alpha comes before beta, which
        // the index 0 used for alpha below relies on.
        EXPECT_EQ(summary(json), "dc=alpha,dc=test:2/24;dc=beta,dc=test:1/3;");

        const JsonTree tree = parseTree(json);
        const JsonNode* alpha = Json::arrayItem(arrayMember(tree.get(), "context"), 0);
        const JsonNode* staff =
            findByMember(arrayMember(alpha, "groups"), "gid", "cn=staff,ou=groups,dc=alpha,dc=test");
        // An assertion that ends the child's body here, because the checks after it read from the
        // node.
        ASSERT_NE(staff, nullptr);
        EXPECT_EQ(Json::getString(staff, "name", ""), "staff");
        EXPECT_EQ(Json::getString(staff, "email", ""), "staff@alpha.test");
        // The member without a contact address is left out.
        EXPECT_EQ(Json::arraySize(arrayMember(staff, "listUid")), 5);
        const JsonNode* admins =
            findByMember(arrayMember(alpha, "groups"), "gid", "cn=admins,ou=groups,dc=alpha,dc=test");
        ASSERT_NE(admins, nullptr);
        // A group without a mail address has no "email" member at all. Reading it with a default
        // of "" could not tell a missing member from an empty one.
        EXPECT_EQ(Json::getItem(admins, "email"), nullptr);
        // Comparing the printed arrays checks content and count together: the nested group goes to
        // listGid and the person to listUid, with neither in both.
        EXPECT_EQ(Json::toString(arrayMember(admins, "listGid")), "[\"cn=staff,ou=groups,dc=alpha,dc=test\"]");
        EXPECT_EQ(Json::toString(arrayMember(admins, "listUid")), "[\"cn=User 06,ou=people,dc=alpha,dc=test\"]");
        const JsonNode* user =
            findByMember(arrayMember(alpha, "users"), "uid", "cn=User 17,ou=people,dc=alpha,dc=test");
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(Json::getString(user, "name", ""), "User 17");
        EXPECT_EQ(Json::getString(user, "email", ""), "user.17@alpha.test");

        const std::string text = log.text();
        // 28 entries under alpha in pages of 10, 10 and 8; beta's 4 in one.
        EXPECT_EQ(countOf(text, "LDAP search returned 10 item(s)"), 2u) << text;
        EXPECT_EQ(countOf(text, "LDAP search returned 8 item(s)"), 1u);
        EXPECT_NE(text.find("28 total entries found during LDAP search"), std::string::npos);
        EXPECT_NE(text.find("4 total entries found during LDAP search"), std::string::npos);
        EXPECT_NE(text.find("There are 2 naming context(s)"), std::string::npos);
        // The capture has every log level on, so this covers trace output of a successful bind
        // too.
        EXPECT_EQ(text.find(SlapdServer::READER_PASSWORD), std::string::npos);
        // Plain LDAP: the warning says what crosses the network.
        EXPECT_NE(text.find("the bind password crosses the network in clear"), std::string::npos);
    });
}

// Runs five failing queries against one slapd and one log. Each case checks the status and how
// much of the results survived; the log is read once after the last.
TEST(LDAPExecuteTest, FailuresStoreTheirStatusAndWhatWasReadCompletely) {
    SlapdServer slapd;
    runForked([&] {
        LogCapture log;
        // A port nothing listens on.
        const int closed = [] {
            // Binding with port 0 lets the kernel pick a free port, getsockname reads it back, and
            // closing the socket leaves it without a listener.
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t n = sizeof(a);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
            ::close(fd);
            return static_cast<int>(ntohs(a.sin_port));
        }();
        // The results column holds a summary() text, so "" means no context was stored. A closed
        // port is expected as a bind failure, not an init failure, while the anonymous account
        // gets past the bind and fails in the search.
        const struct {
            const char* name;
            std::string principal;
            std::string password;
            std::string security;
            int port;
            int32_t status;
            std::string results;
        } cases[] = {
            {"wrong password", SlapdServer::READER, "Not-The-Pw-9", "simple", slapd.port(),
             LDAP_QUERY_BIND_FAILED, ""},
            // The second suffix is hidden from this account: the first one's
            // results are kept.
            {"acl denied", SlapdServer::LIMITED, SlapdServer::LIMITED_PASSWORD, "simple", slapd.port(),
             LDAP_QUERY_SEARCH_FAILED, "dc=alpha,dc=test:2/24;"},
            {"anonymous sees no entries", "", "", "simple", slapd.port(), LDAP_QUERY_SEARCH_FAILED, ""},
            {"negotiate unsupported", SlapdServer::READER, SlapdServer::READER_PASSWORD, "GSS", slapd.port(),
             LDAP_QUERY_BIND_FAILED, ""},
            {"nothing listens", SlapdServer::READER, SlapdServer::READER_PASSWORD, "simple", closed,
             LDAP_QUERY_BIND_FAILED, ""},
        };
        for (const auto& c : cases) {
            // A new record and a new query for each case, so no status or result carries over from
            // the case before.
            auto server = record(std::string("sid-") + c.name, "127.0.0.1", c.port, false, c.principal,
                                 c.password, c.security);
            LDAPExecute query;
            query.query(*server);
            EXPECT_EQ(server->getStatus(), c.status) << c.name;
            EXPECT_EQ(summary(server->getResultsJson()), c.results) << c.name;
        }
        const std::string text = log.text();
        // The text is matched literally, including the two spaces before 49, so a change to the
        // message's padding fails here.
        EXPECT_NE(text.find("LDAP server bind failed, return code =  49, message = Invalid credentials"),
                  std::string::npos)
            << text;
        // Comes from the "GSS" case, which has valid credentials: its bind failure is due to the
        // method, not to the password.
        EXPECT_NE(text.find("_SASL_GSSAPI build setting is not set !"), std::string::npos);
        // Both a refused password and an accepted one are looked for, since error paths must keep
        // them out of the log as well.
        EXPECT_EQ(text.find("Not-The-Pw-9"), std::string::npos);
        EXPECT_EQ(text.find(SlapdServer::LIMITED_PASSWORD), std::string::npos);
    });
}

// Three queries over TLS with the same valid credentials. Only the trusted CA file and the host
// name vary, so a failed bind points to the certificate check.
TEST(LDAPExecuteTest, LdapsTrustsTheTestCaAndChecksTheConfiguredHost) {
    SlapdServer slapd;
    runForked([&] {
        LogCapture log;
        const struct {
            const char* name;
            const char* host;
            bool trustCa;
            int32_t status;
        } cases[] = {
            {"trusted", "127.0.0.1", true, LDAP_QUERY_SUCCESS},
            {"unknown CA", "127.0.0.1", false, LDAP_QUERY_BIND_FAILED},
            // The certificate names 127.0.0.1 only.
            {"other name", "localhost", true, LDAP_QUERY_BIND_FAILED},
        };
        for (const auto& c : cases) {
            // OpenSSL takes its default CA file from SSL_CERT_FILE. It is set or removed for each
            // case, so the second does not inherit trust from the first, and the third trusts the
            // CA again and can fail on the name alone.
            if (c.trustCa)
                ::setenv("SSL_CERT_FILE", slapd.caFile().c_str(), 1);
            else
                ::unsetenv("SSL_CERT_FILE");
            auto server = record(std::string("sid-tls-") + c.name, c.host, slapd.sslPort(), true,
                                 SlapdServer::READER, SlapdServer::READER_PASSWORD);
            LDAPExecute query;
            query.query(*server);
            EXPECT_EQ(server->getStatus(), c.status) << c.name;
            // The full summary shows that reading over TLS gives the same contexts and counts as
            // the plain connection does.
            if (c.status == LDAP_QUERY_SUCCESS) {
                EXPECT_EQ(summary(server->getResultsJson()), "dc=alpha,dc=test:2/24;dc=beta,dc=test:1/3;");
            }
        }
        const std::string text = log.text();
        EXPECT_NE(text.find("LDAP initialize server uri=ldaps://127.0.0.1:" + std::to_string(slapd.sslPort())),
                  std::string::npos);
        EXPECT_NE(text.find("LDAP initialize server uri=ldaps://localhost:"), std::string::npos);
        // Counterpart of the plain LDAP test: the warning about a clear-text password must stay
        // away when every connection uses ssl.
        EXPECT_EQ(text.find("crosses the network in clear"), std::string::npos);
    });
}

// A peer that accepts the connection and never answers.
class SilentPeer {
public:
    // Nothing ever calls accept(). The kernel completes the TCP handshake for a listening socket
    // by itself, so a client connects, sends its request and then waits for an answer that does
    // not come.
    SilentPeer() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("no listener");
        // Stored in host byte order, as the record expects it.
        port = ntohs(a.sin_port);
    }
    ~SilentPeer() { ::close(fd); }
    int fd;
    int port;
};

// Covers both ways out of a wait for a silent server: the configured time limits, which store a
// failure, and the stop callback, which leaves the record as it was.
TEST(LDAPExecuteTest, AServerThatNeverAnswersTimesOutOrStops) {
    SilentPeer peer;
    const auto started = std::chrono::steady_clock::now();
    auto server = record("sid-silent", "127.0.0.1", peer.port, false, SlapdServer::READER, "pw");
    LDAPExecute::Limits limits;
    // The operation limit of 800 ms is the shorter one. The connection itself succeeds here, so it
    // is the unanswered bind that has to run out.
    limits.network = std::chrono::seconds(2);
    limits.operation = std::chrono::milliseconds(800);
    LDAPExecute timed(limits);
    timed.query(*server);
    EXPECT_EQ(server->getStatus(), LDAP_QUERY_BIND_FAILED);
    // Ten seconds is a generous ceiling for a slow machine; the check is that the query returns,
    // not how exactly it keeps its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    // A stop cuts the wait short and stores nothing.
    std::atomic<bool> stop{false};
    // Read by the query on this thread and set by the stopper thread, hence atomic. Both lambdas
    // hold it by reference, so the stopper is joined before it goes out of scope.
    auto stopped = record("sid-stopped", "127.0.0.1", peer.port, false, SlapdServer::READER, "pw");
    // Default limits are used, so the stop set after 300 ms is what this part relies on to end the
    // wait.
    LDAPExecute cancellable(LDAPExecute::Limits(), [&] { return stop.load(); });
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const auto before = std::chrono::steady_clock::now();
    cancellable.query(*stopped);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    // Still the initial status: a cancelled query must not be recorded as a failure of the server.
    EXPECT_EQ(stopped->getStatus(), LDAP_QUERY_PENDING);
}

// A directory whose every page promises another: the search ends at the
// bound on pages (empty pages) or on entries, with the search-failed status
// and a warning naming the server and the bound. The test stops a search
// that is still paging after its own deadline.
TEST(LDAPExecuteTest, ADirectoryThatPagesForEverEndsAtTheBound) {
    // In each case one bound is out of reach. Empty pages add no entries, so only the 50 pages can
    // end the search. With ten entries a page the total is 30 after three pages and 40 after four,
    // so the bound of 35 falls in the fourth.
    const struct {
        const char* name;
        int entriesPerPage;
        int64_t maxEntries;
        int64_t maxPages;
        const char* warning;
    } cases[] = {
        {"empty pages", 0, 1000000, 50, "stopped at the bound of 50 pages"},
        {"full pages", 10, 35, 100000, "stopped at the bound of 35 entries"},
    };
    for (const auto& c : cases) {
        runForked([&] {
            LogCapture log;
            DataHandler::getSettings()->setLdapPageSize(10);
            // This directory ignores the requested page size and sends entriesPerPage entries. It
            // accepts any bind, so the record below needs no principal or password.
            EndlessPagesDirectory directory(c.entriesPerPage);
            auto server = record("sid-endless", "127.0.0.1", directory.port(), false, "", "");
            LDAPExecute::Limits limits;
            limits.maxEntries = c.maxEntries;
            limits.maxPages = c.maxPages;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // If the bound did not work, this callback would end the search after 20 seconds, and
            // the checks on time and status would fail instead of the test hanging.
            LDAPExecute query(limits, [&] { return std::chrono::steady_clock::now() > deadline; });
            query.query(*server);
            EXPECT_LT(std::chrono::steady_clock::now(), deadline)
                << c.name << ": still paging after 20 s, " << directory.pagesServed() << " pages";
            EXPECT_EQ(server->getStatus(), LDAP_QUERY_SEARCH_FAILED) << c.name;
            // The entries already received are not reported: the only context was not read to its
            // end, and an incomplete context is left out.
            EXPECT_EQ(server->getResultsJson(), "{\"context\":[]}") << c.name;
            const std::string text = log.text();
            const std::string warning =
                std::string("LDAP search of ") + EndlessPagesDirectory::CONTEXT + " on 127.0.0.1 " + c.warning;
            EXPECT_TRUE(testing_support::loggedAt(text, "WARNING", warning)) << c.name;
        }, 60);
    }
}

// A root DSE that refuses the search or names no naming context ends the
// query before any context search, with its status, its warning and results
// that hold no context.
TEST(LDAPExecuteTest, ARootDSEThatFailsOrNamesNoContextEndsTheQuery) {
    using RootDSE = EndlessPagesDirectory::RootDSE;
    // 1104 and 1105 are LDAP_QUERY_ROOT_DSE_FAILED and LDAP_QUERY_NO_NAMING_CONTEXT. The 50 in the
    // first warning is the directory's own result code, a different number from the status stored
    // in the record.
    const struct {
        const char* name;
        RootDSE root;
        int32_t status;
        std::string warning;
    } cases[] = {
        {"refused", RootDSE::Refused, 1104,
         "ldap_search_s failed, status=" + std::to_string(EndlessPagesDirectory::REFUSED_CODE)},
        {"no context", RootDSE::NoContext, 1105, "No LDAP naming context found"},
    };
    for (const auto& c : cases) {
        runForked([&] {
            LogCapture log;
            EndlessPagesDirectory directory(1, c.root);
            auto server = record("sid-root-dse", "127.0.0.1", directory.port(), false, "", "");
            LDAPExecute query;
            query.query(*server);
            EXPECT_EQ(server->getStatus(), c.status) << c.name;
            EXPECT_EQ(server->getResultsJson(), "{\"context\":[]}") << c.name;
            // The directory counts only searches with a non-empty base DN. The root DSE search has
            // an empty one, so 0 proves that no context search followed.
            EXPECT_EQ(directory.pagesServed(), 0) << c.name;
            const std::string text = log.text();
            // Two warnings are expected for each case: one with the cause, then one with the
            // status the query ended with.
            EXPECT_TRUE(testing_support::loggedAt(text, "WARNING", c.warning)) << c.name << ":\n" << text;
            EXPECT_TRUE(testing_support::loggedAt(text, "WARNING", "LDAP query error, status=" +
                                                                      std::to_string(c.status)))
                << c.name;
        }, 60);
    }
}

// Checks the helpers that need no server: URI building, choice of the bind method and the host
// name rule, then that query() applies that rule.
TEST(LDAPExecuteTest, UriAndAuthentication) {
    EXPECT_EQ(LDAPExecute::uriFor("dc1.example.test", 389, false), "ldap://dc1.example.test:389");
    EXPECT_EQ(LDAPExecute::uriFor("10.1.2.3", 636, true), "ldaps://10.1.2.3:636");
    // An IPv6 address gets brackets, since its colons could not be told from the one before the
    // port.
    EXPECT_EQ(LDAPExecute::uriFor("::1", 389, false), "ldap://[::1]:389");
    const struct {
        const char* security;
        int method;
    } cases[] = {{"gss", 0x4FF}, {"GsS", 0x4FF}, {"gssapi", 0x80}, {"", 0x80}, {"simple", 0x80}};
    // Only the whole word "gss", in any case, selects the other method. "gssapi" merely begins
    // with it and is treated like "simple" or an empty setting.
    for (const auto& c : cases)
        EXPECT_EQ(LDAPExecute::authMethod(*record("s", "h", 1, false, "", "", c.security)), c.method) << c.security;
    // A bare IPv6 address and an underscore are accepted. The bracketed form is refused in the
    // next list because uriFor() adds the brackets itself.
    for (const char* host : {"dc1.example.test", "10.1.2.3", "fe80::1", "dc_1"})
        EXPECT_TRUE(LDAPExecute::isHostName(host)) << host;
    // A space or comma could turn one host into a list of servers, and slash, question mark and
    // percent have a meaning of their own in a URI.
    for (const char* host : {"", "a.test ldap://b.test", "a.test,b.test", "a/b", "a?b", "[::1]", "a%20"})
        EXPECT_FALSE(LDAPExecute::isHostName(host)) << host;
    // A host field that holds a second server must end as LDAP_QUERY_INIT_FAILED, not as a
    // connection to either address.
    auto listed = record("s-list", "127.0.0.1 ldap://127.0.0.2", 389, false, "", "");
    LDAPExecute refused;
    refused.query(*listed);
    EXPECT_EQ(listed->getStatus(), LDAP_QUERY_INIT_FAILED);
    // The port rule of the record reaches the URI.
    auto defaults = record("s", "10.0.0.9", -1, true, "", "");
    // The record turned -1 with ssl into 636 when it was constructed, so uriFor() receives a real
    // port and needs no default of its own.
    EXPECT_EQ(LDAPExecute::uriFor(defaults->getHost(), defaults->getPort(), true), "ldaps://10.0.0.9:636");
}

}  // namespace
}  // namespace tov_shared
