// Manifest requests and archive downloads against the update-server double
// (TLS on loopback, its certificate trusted through SSL_CERT_FILE): bodies
// from files, chunked, cut, oversized and stalled replies, error statuses,
// an untrusted certificate, and what the double saw of each request.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "UpdaterTestSupport.h"
#include "common/tests/ForkedTest.h"
#include "tests/peer/ServiceDouble.h"
#include "updater/Download.h"

using namespace tov_shared;
using tov_shared::testing_support::pathExists;
using tov_shared::testing_support::readAll;
using tov_shared::testing_support::writeText;
namespace sd = service_double;

namespace {

// The double keys both its replies and its request log by path, so the route, the request and the
// log queries of a test must name the same one.
const char* const kManifestPath = "/zcweb/device/ajax/update";

// Turns text into a JSON string, quotes included, so that {"a":1} becomes "{\"a\":1}". Quotes,
// backslashes and newlines are escaped and other control characters pass unchanged, so text given
// here must hold none.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The generator's sequence is fixed by the standard, so one seed gives the same bytes in each run
// and a failure can be repeated. The low eight bits of each number are kept and zero bytes may
// occur, which code that treats the archive as a C string would trip over.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// Gives each test its own installation folder, certificate and, once start() is called, server
// double. manifest() and archive() take their URL from the running double, so start() must come
// first.
class DownloadTest : public updater_test::InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        // start() hands this certificate to the double and the client finds it through the
        // variable set next, so it has to exist before either is used.
        certificate = std::make_unique<sd::Certificate>(peerDir);
        ::setenv("SSL_CERT_FILE", certificate->cert.c_str(), 1);
    }
    void TearDown() override {
        // The double is ended while its folder and certificate still exist; both are members and
        // outlive this call.
        service.reset();
        ::unsetenv("SSL_CERT_FILE");
        InstallationTest::TearDown();
    }
    // routes: the members of the double's route object.
    void start(const std::string& routes) {
        // A new double: never the last one's port or log.
        service.reset();
        ::unlink(peerDir.file("ports.json").c_str());
        ::unlink(peerDir.file("requests.jsonl").c_str());
        // The braces are added here, so a caller joins several route() results with commas and
        // adds none of its own.
        service = std::make_unique<sd::ServiceDouble>(peerDir, *certificate, "{" + routes + "}");
    }
    // Builds one member of the route object. Replies joined by commas are served in turn, and a
    // single one also serves later requests: ArchiveIsStoredWhole fetches /a.zip twice from one
    // reply.
    static std::string route(const std::string& path, const std::string& reply) {
        return jsonString(path) + ": {\"replies\": [" + reply + "]}";
    }
    std::string archiveFile(const std::string& bytes) {
        const std::string path = peerDir.file("served.zip");
        writeText(path, bytes);
        return path;
    }
    // With the last argument false the body comes back as the result and no target is needed. An
    // empty result stands for a failure as well as for an empty body.
    std::string manifest(const std::string& info = "[]") {
        return download(URL(service->url(kManifestPath)), "", info, false);
    }
    // With the archive flag true the body goes to target() and the result is just "OK", or empty
    // on failure.
    std::string archive(const std::string& path, const DownloadLimits& limits = DownloadLimits()) {
        return download(URL(service->url(path)), target(), "", true, limits);
    }
    std::string target() const { return file("update.zip"); }

    // Members are destroyed from the last to the first, so the double and the certificate go
    // before the folder they use.
    sd::TempDir peerDir;
    std::unique_ptr<sd::Certificate> certificate;
    std::unique_ptr<sd::ServiceDouble> service;
};

TEST_F(DownloadTest, ManifestRequestCarriesTheModuleReport) {
    // Whitespace at both ends of the body is dropped. The http link inside the JSON stays as sent,
    // while the bare links of ManifestReplies become https.
    start(route(kManifestPath, R"({"status": 200, "body": "  \r\n{\"core\":\"http://x\"}\n\t "})"));
    const std::string info = R"([{"name":"doc_convert","version":"1.2.3"}])";
    EXPECT_EQ(manifest(info), R"({"core":"http://x"})");
    const auto requests = service->requestsTo(kManifestPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The double's decoding of the query: one parameter, the report as sent.
    EXPECT_NE(requests[0].entry.find("\"params\": [[\"updateInfo\", " + jsonString(info) + "]]"),
              std::string::npos)
        << requests[0].entry;
    EXPECT_NE(requests[0].entry.find("[\"Connection\", \"close\"]"), std::string::npos) << requests[0].entry;
}

TEST_F(DownloadTest, ManifestReplies) {
    struct Case {
        const char* reply;
        std::string result;
    } cases[] = {
        {R"({"status": 200, "body": "HTTP://a.test/x.zip http://b.test/y.zip"})",
         "HTTP://a.test/x.zip https://b.test/y.zip"},
        {R"({"status": 200, "body": "hTtP:x"})", "hTtP:x"},
        {R"({"status": 200, "body": "https://a.test/http:x"})", "https://a.test/http:x"},
        {R"({"status": 200, "body": " \n "})", ""},
        {R"({"status": 200, "body": ""})", ""},
        {R"({"status": 404, "body": "http://a.test"})", ""},
        {R"({"status": 200, "chunked": true, "chunk": 3, "body": "http://c.test/z.zip"})",
         "https://c.test/z.zip"},
        {R"({"status": 200, "body": "http://cut.test/z.zip", "cut": 5})", ""},
    };
    // One double answers the cases in turn, one connection each.
    std::string replies;
    for (const Case& c : cases) replies += (replies.empty() ? "" : ", ") + std::string(c.reply);
    start(route(kManifestPath, replies));
    // The requests run in the order of the replies. A second request by one download would shift
    // each later reply to the wrong case.
    for (const Case& c : cases) EXPECT_EQ(manifest(), c.result) << c.reply;
    // Waits for eight log entries first, so that the exact count below does not depend on how soon
    // the double logs its last request.
    EXPECT_TRUE(service->waitForRequestsTo(kManifestPath, std::size(cases), std::chrono::seconds(30)));
    EXPECT_EQ(service->requestsTo(kManifestPath).size(), std::size(cases));
}

TEST_F(DownloadTest, ManifestAboveOneMebibyteIsRefused) {
    // Dropping one character from this body leaves exactly the limit, so the pair tests both sides
    // of the bound: one byte more gives an empty result, the limit itself comes back whole.
    const std::string body(local_config::MAX_UPDATE_MANIFEST_SIZE + 1, 'a');
    writeText(peerDir.file("big"), body);
    writeText(peerDir.file("limit"), body.substr(1));
    // One double answers both in turn.
    start(route(kManifestPath, "{\"file\": " + jsonString(peerDir.file("big")) + "}, {\"file\": " +
                                   jsonString(peerDir.file("limit")) + "}"));
    EXPECT_EQ(manifest(), "");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print the whole mebibyte on a failure.
    EXPECT_TRUE(manifest() == body.substr(1));
}

TEST_F(DownloadTest, ArchiveIsStoredWhole) {
    // At 10007 bytes a chunk, 700000 bytes make 69 full chunks and a short last one of 9517.
    const std::string bytes = randomBytes(700000, 1);
    const std::string served = archiveFile(bytes);
    start(route("/a.zip", "{\"file\": " + jsonString(served) + "}") + ", " +
          route("/c.zip", "{\"file\": " + jsonString(served) + ", \"chunked\": true, \"chunk\": 10007}") + ", " +
          route("/e.zip", R"({"body": ""})"));
    for (const char* path : {"/a.zip", "/c.zip"}) {
        ::unlink(target().c_str());
        EXPECT_EQ(archive(path), "OK") << path;
        EXPECT_TRUE(readAll(target()) == bytes) << path;
    }
    // An empty body of a 200 is stored as it is (the extraction refuses it).
    EXPECT_EQ(archive("/e.zip"), "OK");
    // The target held the 700000 bytes of /c.zip until now, so an empty read shows that they were
    // replaced.
    EXPECT_EQ(readAll(target()), "");
    // An http link is fetched over https from the same host and port.
    ::unlink(target().c_str());
    // Cutting the five letters of "https" leaves "://host:port/a.zip", which gives an http link to
    // the double's TLS port.
    const std::string plain = "http" + service->url("/a.zip").substr(5);
    EXPECT_EQ(download(URL(plain), target(), "", true), "OK");
    EXPECT_TRUE(readAll(target()) == bytes);
    EXPECT_EQ(service->requestsTo("/a.zip").size(), 2u);
}

TEST_F(DownloadTest, IncompleteArchivesLeaveNoFile) {
    const std::string served = archiveFile(randomBytes(300000, 2));
    const std::string file = jsonString(served);
    start(route("/cut.zip", "{\"file\": " + file + ", \"cut\": 150000}") + ", " +
          route("/cutchunked.zip", "{\"file\": " + file + ", \"chunked\": true, \"cut\": 150000}") + ", " +
          route("/huge.zip", "{\"file\": " + file + ", \"length\": 3221225472, \"cut\": 1000}") + ", " +
          route("/missing.zip", R"({"status": 404, "body": "not here"})") + ", " +
          route("/moved.zip", R"({"status": 302, "headers": [["Location", "/a.zip"]], "body": "x"})") + ", " +
          route("/stall.zip", "{\"file\": " + file + ", \"cut\": 1000, \"stall\": 20}") + ", " +
          // Above the limit, whether announced or not (below).
          route("/a.zip", "{\"file\": " + file + "}") + ", " +
          route("/c.zip", "{\"file\": " + file + ", \"chunked\": true}"));
    // The stalled reply stops after 1000 bytes; this idle limit of 300 ms ends the wait well
    // inside the ten seconds allowed below.
    DownloadLimits quick;
    quick.idleMillis = 300;
    for (const char* path : {"/cut.zip", "/cutchunked.zip", "/huge.zip", "/missing.zip", "/moved.zip",
                             "/stall.zip", "/nothing.zip"}) {
        // A file from an earlier try is put in place, so its absence afterwards shows that a
        // failed download also removes what was there. For /moved.zip the empty result means the
        // redirect was not followed, since /a.zip would have been served; /nothing.zip has no
        // route at all.
        writeText(target(), "old");
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(archive(path, quick), "") << path;
        EXPECT_FALSE(pathExists(target())) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << path;
    }
    // Above the limit, whether announced or not.
    DownloadLimits small;
    // Both bodies are 300000 bytes. /a.zip announces its length and /c.zip does not, so there the
    // limit can only be noticed by counting what arrives.
    small.archiveBytes = 100000;
    for (const char* path : {"/a.zip", "/c.zip"}) {
        EXPECT_EQ(archive(path, small), "") << path;
        EXPECT_FALSE(pathExists(target())) << path;
    }
    // The limit is inclusive: a body of exactly 300000 bytes passes.
    small.archiveBytes = 300000;
    EXPECT_EQ(archive("/c.zip", small), "OK");
}

TEST_F(DownloadTest, RefusedSchemesAndUntrustedServers) {
    const std::string served = archiveFile("PK");
    start(route("/a.zip", "{\"file\": " + jsonString(served) + "}") + ", " +
          route(kManifestPath, R"({"body": "{}"})"));
    // The host, port and path are ones the double does serve, which leaves the scheme as the
    // reason for the refusal.
    EXPECT_EQ(download(URL("ftp://127.0.0.1:" + std::to_string(service->httpsPort()) + "/a.zip"),
                       target(), "", true),
              "");
    EXPECT_EQ(download(URL("file:///etc/passwd"), target(), "", true), "");
    EXPECT_TRUE(service->requests().empty());

    // Another certificate authority: the handshake fails, nothing is read.
    sd::TempDir otherDir;
    // The double keeps the first certificate while the client is now told to trust this one
    // instead.
    sd::Certificate other(otherDir);
    ::setenv("SSL_CERT_FILE", other.cert.c_str(), 1);
    EXPECT_EQ(archive("/a.zip"), "");
    EXPECT_FALSE(pathExists(target()));
    EXPECT_EQ(manifest(), "");
    EXPECT_TRUE(service->requests().empty());

    // A file that cannot be created.
    ::setenv("SSL_CERT_FILE", certificate->cert.c_str(), 1);
    EXPECT_EQ(download(URL(service->url("/a.zip")), file("no/such/folder/update.zip"), "", true), "");
}

TEST_F(DownloadTest, LogLines) {
    const std::string served = archiveFile(std::string(1234, 'z'));
    start(route("/a.zip", "{\"file\": " + jsonString(served) + "}") + ", " +
          route("/cut.zip", "{\"file\": " + jsonString(served) + ", \"cut\": 10}") + ", " +
          route(kManifestPath, R"({"body": " http://m.test/x "}, {"body": "{\"a\":1}"}, {"body": ""}, {"status": 404})"));
    const std::string closedPort = "https://127.0.0.1:1/x";
    // The logger is started in a forked child, so its state ends there and does not carry over
    // into other tests.
    testing_support::runForked([&] {
        const std::string logFile = startLog();
        // Four calls use up the four replies in turn: a link, JSON, an empty body and a 404.
        for (int i = 0; i < 4; ++i) manifest();
        archive("/a.zip");
        archive("/cut.zip");
        download(URL(service->url("/a.zip")), file("none/u.zip"), "", true);
        download(URL(closedPort), "", "", false);
        // Pending lines must reach the file before it is read. The search then asks that each line
        // is present, not in which order.
        ZLog::flush();
        const std::string log = readAll(logFile);
        for (const std::string& line : {
                 std::string("Forced HTTP to HTTPs for update resource URL: https://m.test/x"),
                 std::string("Update manifest returned: {\"a\":1}"),
                 std::string("Update server get request failed"),
                 std::string("Error checking for update archive: HTTP response returned with status code: 404"),
                 std::string("Downloading update archive URL: protocol=https"),
                 std::string("Download complete. Read 1234 bytes"),
                 "Archive created: " + target(),
                 std::string("Error checking for update archive: HTTP body cut short: 10 of 1234 bytes"),
                 "Error creating update file: " + file("none/u.zip"),
                 std::string("Unable to connect to update server"),
             })
            EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\n" << log;
    });
}

}  // namespace
