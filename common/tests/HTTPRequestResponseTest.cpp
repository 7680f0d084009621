// Requests and responses of the HTTPS client against a scripted TLS server
// (peer/http_script_server.py) that records the request bytes and answers
// with fixed pieces, and the plain-HTTP reader against the same server
// without TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "HTTPSocketTestSupport.h"
#include "LogCapture.h"
#include "ResponseHeadCases.h"
#include "TestSupport.h"
#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/SimpleHTTPReader.h"
#include "common/Utilities.h"

namespace tov_shared {
namespace {

using testing_support::PeerProcess;
using testing_support::TempDir;

const char* const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class HTTPExchangeTest : public testing_support::TLSPeerTest {
protected:

    // A server answering every connection with the given pieces.
    std::unique_ptr<PeerProcess> startServer(const std::vector<std::string>& pieces, bool tls = true,
                                             std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {PeerProcess::script("http_script_server.py"), "--record",
                                         recordPath()};
        if (tls) {
            for (const auto& a : {std::string("--cert"), certs->path("leaf", ".pem"),
                                  std::string("--key"), certs->path("leaf", ".key")})
                args.push_back(a);
        }
        for (const auto& p : pieces) {
            args.push_back("--piece");
            args.push_back(p);
        }
        for (auto& a : extra) args.push_back(a);
        auto peer = std::make_unique<PeerProcess>(args);
        EXPECT_GT(peer->port, 0) << "server did not start";
        return peer;
    }
    std::string recordPath() const { return dir.path + "/request"; }
    // The request the server stored (it stores it before answering).
    std::string recorded() const {
        for (int i = 0; i < 100 && !testing_support::pathExists(recordPath()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return testing_support::readAll(recordPath());
    }
    static URL urlFor(int port, const std::string& pathAndQuery) {
        return URL("https://127.0.0.1:" + std::to_string(port) + pathAndQuery);
    }

    TempDir dir;
};


std::string agentLine() { return "User-Agent: " + Utilities::getUserAgent() + "\r\n"; }

// Exact request bytes of each request kind.
struct RequestCase {
    const char* name;
    const char* pathAndQuery;
    std::function<void(HTTPSocket&, const std::string& dir)> run;
    std::function<std::string()> expected;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestBytesTest : public HTTPExchangeTest,
                         public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestBytesTest, SendsExactRequest) {
    const RequestCase& c = GetParam();
    auto server = startServer({kOk});
    {
        HTTPSocket socket(urlFor(server->port, c.pathAndQuery), nullptr);
        c.run(socket, dir.path);
    }
    EXPECT_EQ(recorded(), c.expected());
}

const HTTPSocket::HeaderMap kTwoValues = {{"X-Two", {"first", "second"}}};

const RequestCase kRequestCases[] = {
    {"GetSortsAndEncodesParameters", "/docs/list",
     [](HTTPSocket& s, const std::string&) { EXPECT_TRUE(s.get({{"b", "x y"}, {"a", "1"}})); },
     [] {
         return "GET /docs/list?a=1&b=x%20y HTTP/1.1\r\nConnection: close\r\n" + agentLine() +
                "Accept: */*\r\nHost: 127.0.0.1\r\n\r\n";
     }},
    {"GetKeepsUrlQueryOverGivenParameter", "/q?a=1",
     [](HTTPSocket& s, const std::string&) { EXPECT_TRUE(s.get({{"a", "2"}})); },
     [] {
         return "GET /q?a=1 HTTP/1.1\r\nConnection: close\r\n" + agentLine() +
                "Accept: */*\r\nHost: 127.0.0.1\r\n\r\n";
     }},
    {"GetWithoutPathHeadersAndKeepAlive", "",
     [](HTTPSocket& s, const std::string&) {
         s.setKeepAlive(true);
         EXPECT_TRUE(s.get({}, kTwoValues));
     },
     [] {
         return "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nX-Two: first\r\nX-Two: second\r\n" +
                agentLine() + "Accept: */*\r\nHost: 127.0.0.1\r\n\r\n";
     }},
    {"FormPostCarriesQueryInBodyAndAlwaysCloses", "/form path",
     [](HTTPSocket& s, const std::string&) {
         s.setKeepAlive(true);
         EXPECT_TRUE(s.post({{"a", "1"}}, kTwoValues));
     },
     [] {
         return "POST /form%20path HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                "X-Two: first\r\nX-Two: second\r\n" +
                agentLine() +
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1";
     }},
    {"FilePostUsesMimeTypeAndFileSize", "/up",
     [](HTTPSocket& s, const std::string& d) {
         testing_support::writeText(d + "/note.txt", "file body");
         EXPECT_TRUE(s.post({{"k", "v"}}, d + "/note.txt", kTwoValues));
     },
     [] {
         return "POST /up?k=v HTTP/1.1\r\nConnection: close\r\n" + agentLine() +
                "Accept: */*\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                "Content-Length: 9\r\n\r\nfile body";
     }},
    {"FilePostOfUnknownExtensionHasEmptyType", "/up",
     [](HTTPSocket& s, const std::string& d) {
         testing_support::writeText(d + "/blob.zzqq", "xy");
         EXPECT_TRUE(s.post({}, d + "/blob.zzqq"));
     },
     [] {
         return "POST /up HTTP/1.1\r\nConnection: close\r\n" + agentLine() +
                "Accept: */*\r\nHost: 127.0.0.1\r\nContent-Type: \r\nContent-Length: 2\r\n\r\nxy";
     }},
    {"BinaryUploadPutsLengthBeforeType", "/bin",
     [](HTTPSocket& s, const std::string&) {
         const uint8_t bytes[] = {0, 1, 2, 'z'};
         EXPECT_EQ(s.upload({{"id", "7"}}, kTwoValues, "application/octet-stream", bytes, 4), 4);
     },
     [] {
         return "POST /bin?id=7 HTTP/1.1\r\nConnection: close\r\nX-Two: first\r\nX-Two: second\r\n" +
                agentLine() +
                "Accept: */*\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                std::string("\0\1\2z", 4);
     }},
    {"ChunkedStreamingUpload", "/stream",
     [](HTTPSocket& s, const std::string&) {
         const std::string data(300, 'q');
         EXPECT_GT(s.beginUpload(true, {}, {}, "text/plain", 300), 0);
         EXPECT_EQ(s.writeChunk(true, reinterpret_cast<const uint8_t*>(data.data()), 300), 300);
         s.finishUpload(true);
         EXPECT_FALSE(s.isConnected());
     },
     [] {
         return "POST /stream HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n" +
                agentLine() + "Accept: */*\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n" +
                "12c\r\n" + std::string(300, 'q') + "\r\n0\r\n\r\n";
     }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, RequestBytesTest, ::testing::ValuesIn(kRequestCases),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                             return std::string(info.param.name);
                         });

// Response shapes read by get().
struct ResponseCase {
    const char* name;
    std::vector<std::string> pieces;
    const char* failure;  // start of the io_exception text, or nullptr
    bool result;
    const char* content;
    int32_t contentLength;
    std::vector<std::pair<std::string, std::list<std::string>>> headers;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ResponseShapeTest : public HTTPExchangeTest,
                          public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ResponseShapeTest, ReadsResponse) {
    const ResponseCase& c = GetParam();
    auto server = startServer(c.pieces);
    HTTPSocket socket(urlFor(server->port, "/"), nullptr);
    if (c.failure) {
        try {
            socket.get();
            ADD_FAILURE() << "no exception";
        } catch (const io_exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.failure, 0), 0u) << e.what();
        }
        return;
    }
    EXPECT_EQ(socket.get(), c.result);
    EXPECT_EQ(socket.getContent(), c.content);
    EXPECT_EQ(socket.getStatusCode(), 200);
    EXPECT_EQ(socket.getContentLength(), c.contentLength);
    const HTTPSocket::HeaderMap headers = socket.getHeaders();
    for (const auto& h : c.headers) {
        auto it = headers.find(h.first);
        ASSERT_NE(it, headers.end()) << h.first;
        EXPECT_EQ(it->second, h.second) << h.first;
    }
}

const ResponseCase kResponseCases[] = {
    {"MixedCaseContentLength", {"HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh: 42\r\n\r\nbody"}, nullptr, true,
     "body", 42, {{"cOnTeNt-LeNgTh", {"42"}}}},
    {"DuplicateHeadersKeepArrivalOrder",
     {"HTTP/1.1 200 OK\r\nSet-Cookie: b=2\r\nSet-Cookie: a=1\r\n\r\nx"}, nullptr, true, "x", 0,
     {{"Set-Cookie", {"b=2", "a=1"}}}},
    {"PiecesSplitAcrossReads",
     {"HTT", "P/1.1 200 OK\r", "\nConte", "nt-Length: 5\r\n", "\r", "\nhel", "lo"}, nullptr, true,
     "hello", 5, {{"Content-Length", {"5"}}}},
    {"EmptyValueDoesNotEndHead", {"HTTP/1.1 200 OK\r\nX-Empty:\r\nX-After: 1\r\n\r\nbody"},
     nullptr, true, "body", 0, {{"X-Empty", {""}}, {"X-After", {"1"}}}},
    {"StatusLineDirectlyFollowedByBlankLine", {"HTTP/1.1 200 OK\r\n\r\nbody"}, nullptr, true,
     "body", 0, {}},
    {"LineWithoutColonIsNameAndValue", {"HTTP/1.1 200 OK\r\n Weird \r\n\r\nb"}, nullptr, true, "b",
     0, {{"Weird", {"Weird"}}}},
    {"EmptyBodyIsFalseWithoutFailure", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, nullptr,
     false, "", 0, {}},
    {"BadContentLength", {"HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\nx"},
     "HTTP header read failed: invalid Content-Length", false, "", 0, {}},
    // Lengths are 64-bit: only what overflows that is refused.
    {"OverflowingContentLength", {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nx"},
     "HTTP header read failed: invalid Content-Length", false, "", 0, {}},
    {"NotFound", {"HTTP/1.1 404 Not Found\r\n\r\ngone"},
     "HTTP response returned with status code: 404", false, "", 0, {}},
    {"NotHttp", {"FTP/1.1 200 OK\r\n\r\nx"}, "Not an HTTP response: FTP/1.1", false, "", 0, {}},
    {"StatusNotNumeric", {"HTTP/1.1 abc OK\r\n\r\nx"}, "Not an HTTP response: HTTP/1.1", false, "",
     0, {}},
    {"ClosedBeforeStatusLine", {"HTTP/1.1 2"}, "HTTP status read failed: ", false, "", 0, {}},
    {"ClosedInsideHead", {"HTTP/1.1 200 OK\r\nA: b\r\n"}, "HTTP header read failed: ", false, "",
     0, {}},
    {"HeadOverLimit",
     {"HTTP/1.1 200 OK\r\n", "X-Big: " + std::string(HTTPSocket::maxHeadSize, 'b') + "\r\n\r\n"},
     "HTTP header read failed: header block too large", false, "", 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Shapes, ResponseShapeTest, ::testing::ValuesIn(kResponseCases),
                         [](const ::testing::TestParamInfo<ResponseCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HTTPExchangeTest, NotFoundLeavesConnectionOpen) {
    auto server = startServer({"HTTP/1.1 404 Not Found\r\n\r\n"}, true, {"--linger", "2"});
    HTTPSocket socket(urlFor(server->port, "/"), nullptr);
    EXPECT_THROW(socket.get(), io_exception);
    EXPECT_TRUE(socket.isConnected());
    EXPECT_EQ(socket.getStatusCode(), 404);
    socket.close(true);
}

// The peer ends TCP without close_notify after a body read to its end: no
// answer to the client's close notification can come, and none is awaited.
TEST_F(HTTPExchangeTest, CloseAfterAnEndWithoutCloseNotifyAwaitsNoAnswer) {
    auto& log = testing_support::LogCapture::instance();
    auto server = startServer({"HTTP/1.1 200 OK\r\n\r\nbody to the end"}, true, {"--half-close"});
    HTTPSocket socket(urlFor(server->port, "/"), nullptr);
    log.mark();
    std::string body;
    const int64_t n = socket.getStream(
        {},
        [&](const uint8_t* data, std::size_t size) {
            body.append(reinterpret_cast<const char*>(data), size);
            return true;
        },
        1 << 20, 0);
    EXPECT_EQ(n, 15);
    EXPECT_EQ(body, "body to the end");
    EXPECT_TRUE(socket.isEndTruncated());
    EXPECT_FALSE(socket.isConnected());
    EXPECT_TRUE(log.waitFor("HTTP socket close after the peer's end without close notification"));
    EXPECT_EQ(log.text().find("HTTP socket close not answered by the peer"), std::string::npos) << log.text();
}

TEST_F(HTTPExchangeTest, BytesBufferedAfterHeadReachLineReads) {
    auto server = startServer({"HTTP/1.1 200 OK\r\nA: b\r\n\r\nfirst\r\nsecond\n", "thi", "rd\n"});
    HTTPSocket socket(urlFor(server->port, "/events"), nullptr);
    ASSERT_GT(socket.sendGet({{"EntryToken", "secret"}}), 0);
    EXPECT_EQ(socket.readHeaders(), 0);
    std::string line;
    EXPECT_EQ(socket.readLine(line), 6);
    EXPECT_EQ(line, "first\r");
    EXPECT_EQ(socket.readLine(line), 6);
    EXPECT_EQ(line, "second");
    EXPECT_EQ(socket.readLine(line), 5);
    EXPECT_EQ(line, "third");
    EXPECT_EQ(socket.readLine(line), 0);
    EXPECT_EQ(line, "");
    EXPECT_NE(recorded().find("GET /events?EntryToken=secret HTTP/1.1\r\n"), std::string::npos);
}

TEST_F(HTTPExchangeTest, ExactBinaryReadCountsBufferedBytesOnTop) {
    auto server = startServer({"HTTP/1.1 200 OK\r\n\r\n" + std::string(20, 'a'),
                               std::string(100, 'b') + "tail"});
    HTTPSocket socket(urlFor(server->port, "/"), nullptr);
    ASSERT_GT(socket.sendGet(), 0);
    ASSERT_EQ(socket.readHeaders(), 0);
    ASSERT_EQ(socket.readBinary(100, false, 0), 120);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(socket.getBinaryContent()), 120),
              std::string(20, 'a') + std::string(100, 'b'));
    // The next open-ended read delivers what is left.
    ASSERT_EQ(socket.readBinary(0, false, 0), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(socket.getBinaryContent()), 4), "tail");
    socket.close(true);
}

TEST_F(HTTPExchangeTest, GetBinaryKeepsZeroBytesAndIgnoresStatus) {
    const std::string body("\0\xff\0z", 4);
    auto server = startServer({"HTTP/1.1 206 Partial\r\n\r\n\\x00\\xff\\x00z"});
    HTTPSocket socket(urlFor(server->port, "/file"), nullptr);
    ASSERT_EQ(socket.getBinary(), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(socket.getBinaryContent()), 4), body);
    EXPECT_EQ(socket.getStatusCode(), 206);
}

TEST_F(HTTPExchangeTest, StatusDeadlineExpiresThenObjectStaysBusy) {
    auto server = startServer({}, true, {"--linger", "5"});
    HTTPSocket socket(urlFor(server->port, "/"), nullptr);
    socket.setReadTimeout(300);
    ASSERT_GT(socket.sendGet(), 0);
    try {
        socket.read();
        ADD_FAILURE() << "no timeout";
    } catch (const io_exception& e) {
        EXPECT_STREQ(e.what(), "Read status timeout");
    }
    EXPECT_EQ(socket.getStatusCode(), 408);
    try {
        socket.read();
        ADD_FAILURE() << "read accepted on a busy object";
    } catch (const io_exception& e) {
        EXPECT_STREQ(e.what(), "HTTP service is already in use.");
    }
    socket.close(true);
}

TEST_F(HTTPExchangeTest, WriteBeforeConnectIsBusyAndAfterCloseUnconnected) {
    HTTPSocket fresh(URL("https://127.0.0.1:1/"), nullptr);
    EXPECT_THROW(fresh.write(std::string("x")), io_exception);

    auto server = startServer({kOk});
    HTTPSocket socket(urlFor(server->port, "/"), nullptr);
    EXPECT_TRUE(socket.get());
    EXPECT_EQ(socket.write(std::string("x")), -1);
}

// The plain-HTTP reader.
struct ReaderCase {
    const char* name;
    std::string body;  // non-empty: POST
    std::vector<std::string> pieces;
    bool result;
    const char* response;
    std::function<std::string(int port)> expectedRequest;  // empty: not checked
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class SimpleReaderTest : public HTTPExchangeTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(SimpleReaderTest, Exchanges) {
    const ReaderCase& c = GetParam();
    auto server = startServer(c.pieces, false);
    const URL url("http://127.0.0.1:" + std::to_string(server->port) + "/desc.xml?x=1&y=a%20b");
    SimpleHTTPReader reader(url, {{"SOAPAction", {"one", "two"}}}, c.body);
    reader.setTimeout(10000);
    EXPECT_EQ(reader.read(""), c.result);
    EXPECT_EQ(reader.getResponse().str(), c.response);
    if (c.expectedRequest) {
        EXPECT_EQ(recorded(), c.expectedRequest(server->port));
    }
}

const ReaderCase kReaderCases[] = {
    {"GetKeepsQueryAndSendsHostWithoutPort", "",
     {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"}, true, "hello",
     [](int) {
         return std::string(
             "GET /desc.xml?x=1&y=a%20b HTTP/1.1\r\nSOAPAction: one\r\nSOAPAction: two\r\n"
             "Host: 127.0.0.1\r\nAccept: */*\r\nConnection: close\r\n\r\n");
     }},
    {"PostTargetIsWholeUrl", "<a/>", {"HTTP/1.1 200 OK\r\n\r\ndone"}, true, "done",
     [](int port) {
         return "POST http://127.0.0.1:" + std::to_string(port) +
                "/desc.xml?x=1&y=a%20b HTTP/1.1\r\nSOAPAction: one\r\nSOAPAction: two\r\n"
                "Host: 127.0.0.1\r\nAccept: */*\r\nConnection: close\r\n\r\n<a/>";
     }},
    {"BodyCutShortFails", "", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"}, false,
     "hello", nullptr},
    {"NoContentWithoutHeaders", "", {"HTTP/1.1 204 No Content\r\n\r\n"}, true, "", nullptr},
    {"NotFoundDropsBody", "", {"HTTP/1.1 404 Not Found\r\n\r\ngone"}, false, "", nullptr},
    {"BadContentLengthFails", "", {"HTTP/1.1 200 OK\r\nContent-Length: x1\r\n\r\nb"}, false, "",
     nullptr},
    // A 64-bit length is read; the body is then cut short.
    {"LargeContentLengthCutShortFails", "",
     {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nb"}, false, "b", nullptr},
    {"OverflowingContentLengthFails", "",
     {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nb"}, false, "", nullptr},
    // The head ends at "\r\n\r\n" alone: bare line feeds read on to the close.
    {"BareLineFeedsReadToTheCloseFail", "", {"HTTP/1.1 200 OK\nA: b\n\nbody"}, false, "", nullptr},
    // A body's "\r\n\r\n" does not end a head of bare line feeds, whether it
    // comes with the head or later.
    {"BareLineFeedsFailWhateverTheBodyHolds", "", {"HTTP/1.1 200 OK\nA: b\n\nbo\r\n\r\ndy"}, false, "", nullptr},
    {"BareLineFeedsFailWhateverTheBodyHoldsLater", "", {"HTTP/1.1 200 OK\nA: b\n\nbo", "\r\n\r\ndy"}, false, "",
     nullptr},
    {"BlankLineOfCarriageReturnsEndsTheHead", "", {"HTTP/1.1 200 OK\nA: b\r\n\r\nbody"}, true, "body",
     nullptr},
    {"HeadOverLimitFails", "",
     {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(SimpleHTTPReader::maxHeadSize, 'b') + "\r\n\r\n"},
     false, "", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, SimpleReaderTest, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) {
                             return std::string(info.param.name);
                         });

// The plain reader reads its head with the shared parser: the same table of
// heads, each followed by a body of four bytes.
class SimpleReaderHeadTest : public HTTPExchangeTest,
                             public ::testing::WithParamInterface<testing_support::HeadCase> {};

TEST_P(SimpleReaderHeadTest, ReadsTheSharedHeads) {
    const testing_support::HeadCase& c = GetParam();
    auto server = startServer({c.head + "BODY"}, false);
    SimpleHTTPReader reader(URL("http://127.0.0.1:" + std::to_string(server->port) + "/"), {});
    reader.setTimeout(10000);
    // Its head ends only at "\r\n\r\n".
    const bool ends = c.head.find("\r\n\r\n") != std::string::npos;
    const bool success = !c.error && ends && c.status >= 200 && c.status < 300;
    EXPECT_EQ(reader.read(""), success && (c.contentLength < 0 || c.contentLength <= 4));
    EXPECT_EQ(reader.getResponse().str(), success ? "BODY" : "");
    if (!c.error && ends) {
        EXPECT_EQ(reader.getStatusCode(), c.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Heads, SimpleReaderHeadTest,
                         ::testing::ValuesIn(testing_support::headCases()),
                         [](const ::testing::TestParamInfo<testing_support::HeadCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HTTPExchangeTest, SimpleReaderWritesBodyToOutputFile) {
    auto server = startServer({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nA: 1\r\nA: 2\r\n\r\nme", "dia!"},
                              false);
    SimpleHTTPReader reader(URL("http://127.0.0.1:" + std::to_string(server->port) + "/m.mp3"), {});
    reader.setOutputFile(dir.path + "/out.bin");
    EXPECT_TRUE(reader.read(""));
    EXPECT_EQ(testing_support::readAll(dir.path + "/out.bin"), "media!");
    EXPECT_EQ(reader.getResponse().str(), "");
    EXPECT_EQ(reader.getStatusCode(), 200u);
    EXPECT_EQ(reader.getContentLength(), 6);
    EXPECT_EQ(reader.getHeaders().at("A"), (std::list<std::string>{"1", "2"}));

    SimpleHTTPReader unwritable(URL("http://127.0.0.1:" + std::to_string(server->port) + "/m"), {});
    unwritable.setOutputFile(dir.path + "/missing/out.bin");
    EXPECT_FALSE(unwritable.read(""));
}

}  // namespace
}  // namespace tov_shared
