// The remote-response sender against the service double, in a forked child
// inside a network namespace of its own: the GET on the wire, the POST form,
// one attempt only on an error status, nothing sent for an empty URL, the
// compressed JSON post against a peer that gunzips it, and the senders'
// owners joining the sends under way.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "common/InstalledInstance.h"
#include "common/ThreadOwner.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/LogLines.h"
#include "common/tests/suite/TestPaths.h"
#include "trigger/RemoteResponse.h"
#include "tests/peer/NamespaceTest.h"
#include "tests/peer/ServiceDouble.h"

using namespace tov_shared;
using service_double::Certificate;
using service_double::ServiceDouble;
using service_double::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The process's senders are the test's own, joined before its peer goes;
// installSenders false leaves none installed.
void withDouble(const std::string& routes, const std::function<void(ServiceDouble&)>& body,
                bool installSenders = true) {
    service_double::inNamespace([&] {
        TempDir dir;
        Certificate certificate(dir);
        ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
        ServiceDouble peer(dir, certificate, routes);
        RemoteResponseSenders senders;
        std::unique_ptr<InstalledInstance<RemoteResponseSenders>::Scope> installed;
        if (installSenders) installed = std::make_unique<InstalledInstance<RemoteResponseSenders>::Scope>(senders);
        body(peer);
    });
}

}  // namespace

TEST(RemoteResponseTest, GetCarriesTheParametersAfterTheURLsOwnInByteOrder) {
    withDouble(R"({"/r": {"replies": [{"status": 200, "body": "ok"}]}})", [](ServiceDouble& peer) {
        sendRemoteResponse(static_cast<User*>(nullptr), peer.url("/r?a=1"),
                                           {{"b", "x y"}, {"a", "2"}, {"RID", "&=\xC3\xA9"}}, true);
        ASSERT_TRUE(peer.waitForRequestsTo("/r", 1, seconds(20)));
        const auto got = peer.requestsTo("/r");
        EXPECT_EQ("GET", got[0].method);
        // The URL's own value wins; values are percent-encoded, names are not.
        EXPECT_EQ("RID=%26%3D%C3%A9&a=1&b=x%20y", got[0].query);
    });
}

TEST(RemoteResponseTest, FormPostAndAnErrorStatusAreSentOnce) {
    withDouble(R"({"/p": {"replies": [{"status": 500, "body": "no"}]}})", [](ServiceDouble& peer) {
        auto owned = std::shared_ptr<User>();
        sendRemoteResponse(owned, peer.url("/p"), {{"status", "{ \"result\":true }"}}, false);
        ASSERT_TRUE(peer.waitForRequestsTo("/p", 1, seconds(20)));
        std::this_thread::sleep_for(milliseconds(500));
        const auto got = peer.requestsTo("/p");
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("POST", got[0].method);
        EXPECT_NE(std::string::npos, got[0].entry.find("status=")) << got[0].entry;
    });
}

// The sender thread says why it sent nothing and opens no connection.
static void expectEmptyURLRefused(testing_support::LogCapture& log) {
    ASSERT_TRUE(log.waitFor("Empty URL found during remote response")) << log.text();
    joinRemoteResponses();
    const std::string text = log.text();
    EXPECT_TRUE(testing_support::loggedAt(text, "WARNING", "Empty URL found during remote response")) << text;
    EXPECT_EQ(text.find("Sending remote response to"), std::string::npos) << text;
    EXPECT_EQ(text.find("Error sending remote response"), std::string::npos) << text;
}

TEST(RemoteResponseTest, EmptyURLSendsNothing) {
    withDouble(R"({"/r": {"replies": [{"status": 200}]}})", [](ServiceDouble& peer) {
        auto& log = testing_support::LogCapture::instance();
        log.mark();
        sendRemoteResponse(static_cast<User*>(nullptr), "", {{"DID", "d"}}, true);
        expectEmptyURLRefused(log);
        EXPECT_TRUE(peer.requests().empty());
    });
}

// Sends under way on a named owner and on the process's senders: two joins
// at once both return within the bound, only after every send is out, and
// leave no sender thread behind.
TEST(RemoteResponseTest, JoinsWaitForTheSendsUnderWayAndLeaveNoThread) {
    withDouble(R"({"/r": {"replies": [{"status": 200, "body": "ok"}]}})", [](ServiceDouble& peer) {
        const int before = service_double::threadCount();
        const int sends = 6;
        ThreadOwner senders;
        for (int i = 0; i < sends - 1; ++i)
            sendRemoteResponse(&senders, static_cast<User*>(nullptr), peer.url("/r"), {{"n", std::to_string(i)}},
                               true);
        sendRemoteResponse(static_cast<User*>(nullptr), peer.url("/r"), {{"n", "process"}}, true);
        std::atomic<int> returned{0};
        std::atomic<int> early{0};
        auto join = [&] {
            senders.joinAll();
            joinRemoteResponses();
            if (peer.requestsTo("/r").size() < static_cast<size_t>(sends)) ++early;
            ++returned;
        };
        std::thread first(join);
        std::thread second(join);
        const bool inTime = service_double::eventually([&] { return returned == 2; }, seconds(60));
        first.join();
        second.join();
        ASSERT_TRUE(inTime);
        EXPECT_EQ(0, early.load());
        EXPECT_EQ(0u, senders.running());
        EXPECT_EQ(before, service_double::threadCount());
        // A joined owner sends nothing more and starts no thread.
        sendRemoteResponse(&senders, static_cast<User*>(nullptr), peer.url("/r"), {{"n", "late"}}, true);
        sendRemoteResponse(static_cast<User*>(nullptr), peer.url("/r"), {{"n", "late"}}, true);
        EXPECT_EQ(before, service_double::threadCount());
    });
}

// Without installed senders a request that names no owner sends nothing and
// starts no thread; a named owner still sends.
TEST(RemoteResponseTest, WithoutInstalledSendersOnlyANamedOwnerSends) {
    withDouble(
        R"({"/r": {"replies": [{"status": 200, "body": "ok"}]}})",
        [](ServiceDouble& peer) {
            const int before = service_double::threadCount();
            sendRemoteResponse(static_cast<User*>(nullptr), peer.url("/r"), {{"n", "unowned"}}, true);
            sendRemoteResponseGZip(static_cast<User*>(nullptr), peer.url("/r"), {{"n", "unowned"}}, "{}");
            EXPECT_EQ(before, service_double::threadCount());
            joinRemoteResponses();
            ThreadOwner senders;
            sendRemoteResponse(&senders, static_cast<User*>(nullptr), peer.url("/r"), {{"n", "owned"}}, true);
            senders.joinAll();
            const auto got = peer.requestsTo("/r");
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ("n=owned", got[0].query);
        },
        false);
}

namespace {

// The gzip peer (peer/gzip_sink.py) in the test's namespace: it writes each
// request with its body gunzipped to request-<n>.txt.
void withGzipSink(const std::function<void(const TempDir&, int port)>& body) {
    service_double::inNamespace([&] {
        TempDir dir;
        Certificate certificate(dir);
        ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
        tov_shared::testing_support::ChildProcess peer(
            {"python3", std::string(PROJECT_SOURCE_DIR) + "/trigger/tests/peer/gzip_sink.py", "--cert",
             certificate.cert, "--key", certificate.key, "--dir", dir.path});
        const std::string portFile = dir.file("port");
        ASSERT_TRUE(service_double::waitUntil([&] { return !service_double::readText(portFile).empty(); },
                                              seconds(30)));
        {
            RemoteResponseSenders senders;
            InstalledInstance<RemoteResponseSenders>::Scope installed(senders);
            body(dir, std::stoi(service_double::readText(portFile).substr(5)));
        }
        peer.signal(SIGTERM);
        peer.waitExit(seconds(10));
    });
}

}  // namespace

TEST(RemoteResponseTest, GZipPostCarriesTheCompressedJsonAndTheParametersAsQuery) {
    withGzipSink([](const TempDir& dir, int port) {
        const std::string json = "{ \"entries\": [\"\xC3\xA9t\xC3\xA9\", \"" + std::string(5000, 'x') + "\"] }";
        auto account = std::shared_ptr<User>();
        sendRemoteResponseGZip(account, "https://127.0.0.1:" + std::to_string(port) + "/ldap/r?a=1",
                               {{"DID", "d 1"}, {"a", "2"}}, json);
        const std::string file = dir.file("request-1.txt");
        ASSERT_TRUE(service_double::waitUntil([&] { return !service_double::readText(file).empty(); },
                                              seconds(20)));
        const std::string got = service_double::readText(file);
        const size_t split = got.find("\n\n");
        ASSERT_NE(std::string::npos, split) << got;
        const std::string head = got.substr(0, split);
        EXPECT_EQ(json, got.substr(split + 2));
        EXPECT_EQ(0u, head.find("POST /ldap/r?DID=d%201&a=1 HTTP/1.1\n")) << head;
        EXPECT_NE(std::string::npos, head.find("\nContent-Encoding: gzip\n")) << head;
        EXPECT_NE(std::string::npos, head.find("\nContent-Type: application/json")) << head;
        // The body went compressed: far shorter than the text.
        const size_t at = head.find("Content-Length: ");
        ASSERT_NE(std::string::npos, at) << head;
        EXPECT_LT(std::stoul(head.substr(at + 16)), json.size() / 4);
    });
}

TEST(RemoteResponseTest, GZipWithAnEmptyURLSendsNothing) {
    withGzipSink([](const TempDir& dir, int) {
        auto& log = testing_support::LogCapture::instance();
        log.mark();
        sendRemoteResponseGZip(static_cast<User*>(nullptr), "", {{"DID", "d"}}, "{}");
        expectEmptyURLRefused(log);
        EXPECT_TRUE(service_double::readText(dir.file("request-1.txt")).empty());
    });
}

// The double writes a large request's log line in parts (a gunzipped answer
// runs to tens of kilobytes): until its newline is out it is no request yet,
// so a reader polling the log never sees a cut entry.
TEST(ServiceDoubleLogTest, ALineStillBeingWrittenIsNoRequestYet) {
    withDouble("{}", [](ServiceDouble& peer) {
        const std::string log = peer.file("requests.jsonl");
        const std::string entry = R"({"method": "POST", "path": "/big", "query": "", "params": [], "headers": [], )"
                                  R"("body": "", "gunzipped": ")" + std::string(40000, 'n') + "\"}";
        const auto append = [&log](const std::string& text) {
            std::ofstream out(log, std::ios::binary | std::ios::app);
            out << text;
        };
        append(entry.substr(0, 8192));
        EXPECT_TRUE(peer.requestsTo("/big").empty());
        EXPECT_FALSE(peer.waitForRequests(1, milliseconds(100)));
        append(entry.substr(8192) + "\n");
        const auto got = peer.requestsTo("/big");
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(entry, got[0].entry);
    });
}

